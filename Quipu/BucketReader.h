// Quipu::BucketReaderTable: a reader's view of the "buckets" file (layout and
// store order in Quipu/BucketTable.h). Readers live in other processes than
// the writer, map the file read-only and follow its count without locks.
//
// attach() maps the header only and sets the mapped count to {0xFFFFFFFF, 0},
// so every bucket access fails until the first doResize() maps the buckets.
// doResize() remaps when the header's count version differs from the mapped
// one; checkResize() raises when it does, which a walk that ended on a
// marker uses to tell a real miss from one a count change may explain.
//
// Everything is read as untrusted input: the count is taken with one 64-bit
// atomic load, a count a sound file cannot hold (0, 1, above 0x80000000, no
// power of two) or one the file is too small for while its version stays
// the same raises Dovra::CorruptionDetectedException, and every bucket index
// is checked against the mapped count. Sizes are those of the file this view
// has open, so a file renamed over the path by a re-formatting writer never
// confuses a view that still maps the old one.
//
// Counts into the reader's Quipu::ReaderCounters: word 4 (bucketResizes) for
// every remap, word 5 (bucketBaseMoves) for every remap whose base moved.
#pragma once

#include <sstream>
#include <string>

#include "Quipu/BucketTable.h"
#include "Quipu/ConsistentRead.h"
#include "Quipu/ReaderCounters.h"

namespace Quipu {

class BucketReaderTable : public BucketTable {
 public:
  // Rounds of doResize that may find the file too small while the writer
  // keeps changing the count, before that counts as damage.
  static constexpr uint32_t MAX_RESIZE_ROUNDS = ReadBounds::copyRounds;
  // The bounds of the header's bucket count: a power of two from 2 to
  // 0x80000000 that the file holds.
  static constexpr FileCount bucketCount{HEADER_SIZE, LINK_SIZE, INITIAL_BUCKETS, MAX_BUCKETS, true};

  BucketReaderTable(Dovra::Platform::DebugHandler& handler, Mem::RootPath const& root, ReaderCounters* counters)
      : BucketTable(handler, root, false), counters_(counters) {}
  ~BucketReaderTable() override = default;

  // Maps the header; false (traced at level 0) when there is no file or it
  // cannot be mapped. Raises nothing.
  bool attach();
  // Validates a consistent copy of the header against the file's size and
  // the wanted fenix (0 accepts any); the reason goes to `reason`.
  bool validate(uint32_t fenix, std::string& reason) const;
  // Follows a change of the writer's count; true when it remapped. The
  // check every read makes is one load and a branch; the remap is out of
  // line.
  bool doResize() {
    if (current()) [[likely]] return false;
    return remap();
  }
  // True when doResize would not remap: nothing attached, or the header's
  // count has the version mapped. One load.
  bool current() const { return header_ == nullptr || countUnchanged(); }
  // current() where the header is known to be mapped (a count is mapped).
  bool countUnchanged() const { return header_->countVersion() == numBuckets_.version; }
  // Raises Dovra::CorruptionDetectedException when the writer's count
  // changed since the last doResize.
  void checkResize() const;
  // Bucket `index`, below the mapped count.
  Link const* operator[](uint32_t index) const;
  // Bucket `index` where the caller derived it from a nonzero mapped count
  // (a hash modulo numBuckets()), so that the range check of operator[]
  // cannot fail and is not made.
  Link const* linkBelowCount(uint32_t index) const { return link(index); }
  // Unmaps the file and forgets the mapped count ({0, 0}).
  bool detach() {
    BucketTable::detach();
    numBuckets_ = Mem::VerU32(0, 0);
    return true;
  }

  // The header's count as last mapped: {0, 0} before attach, {0xFFFFFFFF, 0}
  // after it until the first doResize.
  Mem::VerU32 numBuckets() const { return numBuckets_; }

 private:
  bool remap();
  // The failure of operator[], out of line so that the check stays a
  // compare and a branch.
  [[noreturn, gnu::cold, gnu::noinline]] static void outOfRange(uint32_t index, uint32_t count) {
    std::ostringstream text;
    text << "BucketReader::operator[] out-of-range, index:" << index << " max:" << uint32_t(count - 1);
    throw Dovra::CorruptionDetectedException(text.str(), true);
  }
  uint32_t fileSize() const { return region_.fileSize(); }

  ReaderCounters* counters_;
  Mem::VerU32 numBuckets_{0, 0};
};

inline bool BucketReaderTable::attach() {
  if (region_.memSize() == 0) {
    DOVRA_TRACE(debugHandler(), 0, "BucketReader::attach() no shared memory region");
    return false;
  }
  void* base = region_.attach(HEADER_SIZE, Mem::Mode::readOnly, true);
  if (base == nullptr) {
    header_ = nullptr;
    numBuckets_ = Mem::VerU32(0, 0);  // nothing mapped, no bucket to address
    DOVRA_TRACE(debugHandler(), 0, "BucketReader::attach() cannot attach to shmem " << region_.getFilename()
                                                                                   << " of size:" << HEADER_SIZE);
    return false;
  }
  header_ = static_cast<Header*>(base);
  header_->copy().trace(debugHandler());
  numBuckets_ = Mem::VerU32(0xFFFFFFFFu, 0);
  return true;
}

inline bool BucketReaderTable::validate(uint32_t fenix, std::string& reason) const {
  if (header_ == nullptr) {
    reason = "BucketReader::validate() not attached";
    DOVRA_TRACE(debugHandler(), 0, reason);
    return false;
  }
  return header_->copy().validate(debugHandler(), fileSize(), fenix, reason);
}

[[gnu::noinline]] inline bool BucketReaderTable::remap() {

  Header copy{};
  uint64_t needed = 0;
  for (uint32_t round = 0;; ++round) {
    copy = header_->copy();
    uint32_t const count = copy.numBuckets.value();
    uint32_t const size = fileSize();
    needed = bucketCount.bytesFor(count);
    if (needed > size) {
      // The writer enlarges the file before it publishes a larger count, so
      // a count the file cannot hold is damage unless the count moved on
      // since.
      if (header_->countVersion() != copy.numBuckets.version && round + 1 < MAX_RESIZE_ROUNDS) continue;
      std::ostringstream text;
      text << "BucketReader::doResize() bad shmem size:" << size << " wanted:" << needed;
      throw Dovra::CorruptionDetectedException(text.str(), true);
    }
    if (bucketCount.check(count, size) != FileCount::none) {
      std::ostringstream text;
      text << "BucketReader::doResize() found invalid " << "numBuckets:" << copy.numBuckets.value();
      throw Dovra::CorruptionDetectedException(text.str(), true);
    }
    break;
  }
  DOVRA_TRACE(debugHandler(), 2, "BucketReader::doResize() " << rootPath_->path() << " from " << numBuckets_.value()
                                                            << " buckets to " << copy.numBuckets.value());
  Header* old = header_;
  void* base = region_.resize(uint32_t(needed));
  if (base == nullptr) {
    // The old mapping is still in place, and so is the old count.
    std::ostringstream text;
    text << "BucketReader::doResize() failed to resize " << region_.getFilename() << " from " << numBuckets_.value()
         << " to " << copy.numBuckets.value() << " buckets, needed " << needed << " bytes."
         << " Reason: " << region_.errorText();
    throw Dovra::MemoryResourceException(text.str(), true);
  }
  if (base != old) {
    DOVRA_TRACE(debugHandler(), 5, "BucketReader::doResize() changed base address mapping from "
                                       << static_cast<void*>(old) << " to " << base);
    if (counters_) ++counters_->bucketBaseMoves;
  }
  if (counters_) ++counters_->bucketResizes;
  header_ = static_cast<Header*>(base);
  copy.trace(debugHandler());
  numBuckets_ = copy.numBuckets;
  bucketBits_ = bitsOf(numBuckets_.value());
  return true;
}

inline void BucketReaderTable::checkResize() const {
  if (header_ == nullptr) return;
  if (header_->countVersion() == numBuckets_.version) return;
  std::ostringstream text;
  text << "BucketReader::compareNumBuckets() found mismatch, local " << "numBuckets:" << numBuckets_
       << " header numBuckets:" << header_->numBuckets.loadAtomic();
  throw Dovra::CorruptionDetectedException(text.str(), true);
}

inline BucketTable::Link const* BucketReaderTable::operator[](uint32_t index) const {
  uint32_t count = header_ ? numBuckets_.value() : 0;
  if (index >= count) [[unlikely]] outOfRange(index, count);
  return link(index);
}

}  // namespace Quipu
