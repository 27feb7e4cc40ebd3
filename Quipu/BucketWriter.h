// Quipu::BucketWriterTable: the writer's view of the "buckets" file (layout
// and store order in Quipu/BucketTable.h).
//
// attach(fenix) keeps a valid file of the same fenix with its buckets and
// count, and formats anything else. A file that existed is never formatted in
// place: the new file is made and formatted under a temporary name and then
// renamed over the old one, so readers still mapping the old file keep it
// whole until they remount, and no reader opens a half-formatted file.
//
// resize(n) remaps the file for n buckets and makes n the writer's count;
// publishing the header's count is the caller's (the hash chains publish a
// larger count after the resize, a smaller one before it). The file never
// gets shorter: a smaller mapping releases the tail's pages, and readers
// still mapping them read zeros until the count's version sends them to
// remap. A failed growth raises and keeps the old mapping and the old
// count; a smaller count never fails: when the remap is refused the larger
// mapping stays and the count is taken all the same, since the caller has
// already published it.
//
// Counts into the writer's Quipu::Writer::Counters: bucketResizes for every
// successful resize, bucketRemaps for every one whose mapping moved.
#pragma once

#include <unistd.h>

#include <sstream>
#include <string>

#include "Quipu/BucketTable.h"
#include "Quipu/WriterCounters.h"

namespace Quipu {

class BucketWriterTable : public BucketTable {
 public:
  BucketWriterTable(Dovra::Platform::DebugHandler& handler, Mem::RootPath const& root, bool localMem,
                    Writer::Counters* counters)
      : BucketTable(handler, root, localMem), counters_(counters) {}
  ~BucketWriterTable() override = default;

  // Maps the file for writing; true only when a file that existed was
  // formatted anew. Raises Dovra::InvalidInitializeException when the file
  // cannot be mapped, Dovra::MemoryResourceException when a resize fails.
  bool attach(uint32_t fenix);
  // Whether attach(fenix) would keep the file now at the path, judged from
  // its header and length without mapping or changing it.
  bool keeps(uint32_t fenix) const;
  // Remaps the file for n buckets; the header's count is left alone.
  void resize(uint32_t n);
  // Bucket `index`, below the writer's count.
  Link* operator[](uint32_t index) const;
  // Removes the file; always true.
  bool cleanup();

  // The writer's count: the N of every bucket index hash % N.
  uint32_t numBuckets() const { return numBuckets_; }

 private:
  // Writes a fresh header and two empty buckets into the mapped region
  // (at least 48 bytes after the call).
  void format(uint32_t fenix);
  // Kept out of line so that operator[] stays small.
  [[noreturn, gnu::cold, gnu::noinline]] static void outOfRange(uint32_t index, uint32_t count) {
    std::ostringstream text;
    text << "BucketWriter::operator[] out-of-range, index:" << index << " max:" << uint32_t(count - 1);
    throw Dovra::CorruptionDetectedException(text.str(), true);
  }
  [[noreturn]] void failedResize(char const* function, uint64_t bytes, char const* separator) const;

  Writer::Counters* counters_;
  uint32_t numBuckets_ = 0;
};

inline void BucketWriterTable::failedResize(char const* function, uint64_t bytes, char const* separator) const {
  std::ostringstream text;
  text << "BucketWriter::" << function << "() failed shmem " << region_.getFilename() << " to resize to " << bytes
       << " bytes. Reason:" << separator << region_.errorText();
  throw Dovra::MemoryResourceException(text.str(), true);
}

inline bool BucketWriterTable::attach(uint32_t fenix) {
  region_.detach();
  header_ = nullptr;
  uint64_t request = bytesFor(numBuckets_);
  uint32_t existing = region_.localMem() ? region_.size() : region_.memSize();
  void* base = request > UINT32_MAX ? nullptr : region_.attach(uint32_t(request), Mem::Mode::readWrite, true);
  if (base == nullptr) {
    std::ostringstream text;
    text << "BucketWriter::attach() cannot attach to shmem " << region_.getFilename() << " of size:" << request
         << " bytes." << " Reason: " << region_.errorText();
    throw Dovra::InvalidInitializeException(text.str(), true);
  }
  header_ = static_cast<Header*>(base);

  if (existing == 0) {
    format(fenix);
    if (!region_.localMem()) {
      DOVRA_TRACE(debugHandler(), 2, "BucketWriter::attach() to new file " << region_.getFilename());
    }
    header_->trace(debugHandler());
    return false;
  }

  std::string reason;
  if (header_->fenix == fenix && header_->validate(debugHandler(), existing, header_->fenix, reason)) {
    Mem::VerU32 count = header_->numBuckets;
    uint64_t bytes = bytesFor(count.value());
    void* adopted = region_.resize(uint32_t(bytes));  // validation bounded bytes by the file's size
    if (adopted == nullptr) {
      header_ = nullptr;
      failedResize("attach", bytes, "");
    }
    header_ = static_cast<Header*>(adopted);
    numBuckets_ = count.value();
    bucketBits_ = bitsOf(numBuckets_);
    DOVRA_TRACE(debugHandler(), 2, "BucketWriter::attach() to existing " << region_.getFilename()
                                                                         << "numBuckets: " << count);
    header_->trace(debugHandler());
    return false;
  }

  // Another writer's file, or a damaged one: readers may still map it, so the
  // new file takes its place by rename instead of being written over it.
  header_ = nullptr;
  uint64_t bytes = bytesFor(INITIAL_BUCKETS);
  base = region_.attachReplacement(uint32_t(bytes));
  if (base == nullptr) failedResize("attach", bytes, " ");
  header_ = static_cast<Header*>(base);
  format(fenix);
  if (!region_.publishReplacement()) {
    header_ = nullptr;
    std::string error = region_.errorText();
    region_.detach();
    std::ostringstream text;
    text << "BucketWriter::attach() failed shmem " << region_.getFilename() << " to replace the file. Reason: "
         << error;
    throw Dovra::MemoryResourceException(text.str(), true);
  }
  DOVRA_TRACE(debugHandler(), 1, "BucketWriter::attach() re-formatted " << region_.getFilename());
  header_->trace(debugHandler());
  return true;
}

inline bool BucketWriterTable::keeps(uint32_t fenix) const {
  uint32_t existing = region_.localMem() ? 0 : region_.memSize();
  Header h;
  if (existing == 0 || region_.readHead(&h, sizeof h) == 0) return false;
  std::string reason;
  return h.fenix == fenix && h.validate(debugHandler(), existing, fenix, reason);
}

inline void BucketWriterTable::format(uint32_t fenix) {
  uint64_t bytes = bytesFor(INITIAL_BUCKETS);
  if (region_.size() < bytes) {
    void* base = region_.resize(uint32_t(bytes));
    if (base == nullptr) failedResize("attach", bytes, " ");
    header_ = static_cast<Header*>(base);
  }
  numBuckets_ = INITIAL_BUCKETS;
  bucketBits_ = bitsOf(INITIAL_BUCKETS);
  header_->version = VERSION;
  header_->fenix = fenix;
  header_->numBuckets = Mem::VerU32(0, INITIAL_BUCKETS);
  header_->writerPid = static_cast<uint32_t>(::getpid());
  Link* b0 = link(0);
  Link* b1 = link(1);
  *b0 = Link(0, END_MARKER);
  *b1 = Link(0, END_MARKER);
  b0->setRefAtomic(CONTINUE_MARKER + 1, LINK_STEP);
  b1->setRefAtomic(END_MARKER, LINK_STEP);
  // The magic goes last, with a release store: whoever sees it sees a
  // complete header and both buckets.
  Mem::Atomics::store64(&header_->magic, MAGIC);
}

inline void BucketWriterTable::resize(uint32_t n) {
  uint64_t bytes = bytesFor(n);
  Header* old = header_;
  void* base = bytes > UINT32_MAX ? nullptr : region_.resize(uint32_t(bytes));
  if (base == nullptr) {
    std::ostringstream text;
    text << "BucketWriter::resize() failed shmem " << region_.getFilename() << " from " << numBuckets_ << " to " << n
         << " buckets, needed " << bytes << " bytes. Reason: "
         << (bytes > UINT32_MAX ? std::string("size exceeds 32 bits") : region_.errorText());
    if (region_.base() == nullptr) header_ = nullptr;  // the mapping layer could not keep the old mapping
    if (n > numBuckets_ || header_ == nullptr) throw Dovra::MemoryResourceException(text.str(), true);
    // A smaller count fits the mapping in place: keep it rather than leave
    // the writer's count above the one it has published.
    DOVRA_TRACE(debugHandler(), 0, text.str() << " Keeping the larger mapping.");
    base = old;
  }
  if (base != old) {
    DOVRA_TRACE(debugHandler(), 5,
                "BucketWriter::resize() base address changed from " << static_cast<void*>(old) << " to " << base);
    if (counters_) ++counters_->bucketRemaps;
  }
  numBuckets_ = n;
  header_ = static_cast<Header*>(base);
  bucketBits_ = bitsOf(n);
  if (counters_) ++counters_->bucketResizes;
}

inline BucketTable::Link* BucketWriterTable::operator[](uint32_t index) const {
  uint32_t count = header_ ? numBuckets_ : 0;
  if (index >= count) [[unlikely]] outOfRange(index, count);
  return link(index);
}


inline bool BucketWriterTable::cleanup() {
  DOVRA_TRACE(debugHandler(), 3, "BucketWriter::cleanup() removing file: " << region_.getFilename());
  // A table in process memory has no file; the path may be a shared table's.
  if (!region_.localMem()) region_.removeFile();
  return true;
}

}  // namespace Quipu
