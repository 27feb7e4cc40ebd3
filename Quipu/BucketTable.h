// Quipu::BucketTable: the "buckets" file of a shared table, and what its
// writer's view (Quipu/BucketWriter.h) and its readers' views
// (Quipu/BucketReader.h) share: the file handle, the mapped header,
// validation, trace and detach.
//
// File layout (host byte order, little-endian; the same on the 32-bit and the
// 64-bit build):
//
//   offset  width  field
//   0       8      magic       "QUIPUBKT" (as a u64: 0x544B425550495551)
//   8       4      version     2
//   12      4      fenix       restart id of the writer that formatted it
//   16      8      numBuckets  Mem::VerU32 {version, count}: {0, 2} when
//                              formatted; the count is a power of two from 2
//                              to 0x80000000; +1 version per change
//   24      4      writer pid  of the formatting process; never read back
//   28      4      (unused)    never written
//   32+8i   8      bucket i    link word {version, ref}, i < count
//
// A file may be longer than 32 + 8 * count bytes (files never get shorter).
//
// Bucket words are link words: the version grows by 4 with every change and
// every change after formatting is one 64-bit atomic store. The ref is the
// first slot of the bucket's chain (bit 31 clear), the continue marker
// 0x80000000 + b (chain empty, go on with bucket b) or the end marker
// 0xFFFFFFFF. A formatted file holds bucket 0 = {4, 0x80000001} and bucket
// 1 = {4, 0xFFFFFFFF}.
//
// Order of stores the readers rely on (the writer's hash chains keep it): the
// file is enlarged before a larger count is published and a smaller count is
// published before the writer's mapping shrinks, so a published count never
// needs more bytes than the file has while the count's version stays the
// same. Everything read from the file is treated as input from another
// process: sizes are computed in 64 bits, counts that are 0, 1, above
// 0x80000000 or no power of two are refused, and bucket indexes are bounds
// checked against the count the view has mapped; damage raises
// Dovra::CorruptionDetectedException.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "Dovra/Debug.h"
#include "Dovra/Exception.h"
#include "Mem/Atomics.h"
#include "Mem/RootPath.h"
#include "Quipu/SharedMemWrapper.h"
#include "Quipu/VersionedRef.h"

namespace Quipu {

class BucketTable : public Dovra::Debuggable {
 public:
  // A bucket word: {u32 version; u32 ref}, the same form as a slot's link.
  using Link = Mem::VersionedRef<uint32_t>;

  static constexpr uint64_t MAGIC = 0x544B425550495551ull;  // "QUIPUBKT"
  static constexpr uint32_t VERSION = 2;
  static constexpr uint32_t HEADER_SIZE = 32;
  static constexpr uint32_t LINK_SIZE = 8;
  static constexpr uint32_t INITIAL_BUCKETS = 2;
  static constexpr uint32_t MAX_BUCKETS = 0x80000000u;
  static constexpr uint32_t CONTINUE_MARKER = 0x80000000u;
  static constexpr uint32_t END_MARKER = 0xFFFFFFFFu;
  static constexpr uint32_t LINK_STEP = 4;

  struct Header {
    uint64_t magic;
    uint32_t version;
    uint32_t fenix;
    Mem::VerU32 numBuckets;
    uint32_t writerPid;
    uint32_t unused;

    // Checks this header (in place or a copy) against the file's size and
    // the wanted fenix (0 accepts any). On failure the reason goes to
    // `reason`, is traced at level 0, and the result is false.
    bool validate(Dovra::Platform::DebugHandler& handler, uint32_t fileSize, uint32_t wantedFenix,
                  std::string& reason) const;
    // Level 3: the header's fields.
    void trace(Dovra::Platform::DebugHandler& handler) const;
    // A copy whose count is one 64-bit atomic snapshot (the count is the only
    // field that changes after formatting).
    Header copy() const;
    // The count's version, one 32-bit load.
    uint32_t countVersion() const { return __atomic_load_n(&numBuckets.version, __ATOMIC_ACQUIRE); }
  };

  // Bytes a file needs for `count` buckets, computed without wrapping.
  static constexpr uint64_t bytesFor(uint32_t count) { return HEADER_SIZE + uint64_t(LINK_SIZE) * count; }
  // A count a sound file can hold: a power of two from 2 to MAX_BUCKETS.
  static constexpr bool soundCount(uint32_t count) {
    return count >= INITIAL_BUCKETS && count <= MAX_BUCKETS && (count & (count - 1)) == 0;
  }
  // Base-2 logarithm of a power of two; all ones for 0.
  static constexpr uint32_t bitsOf(uint32_t count) {
    return count == 0 ? 0xFFFFFFFFu : 31u - static_cast<uint32_t>(__builtin_clz(count));
  }

  BucketTable(Dovra::Platform::DebugHandler& handler, Mem::RootPath const& root, bool localMem)
      : Dovra::Debuggable(handler), rootPath_(&root), region_(handler, root, "buckets", localMem) {}
  virtual ~BucketTable() = default;
  BucketTable(BucketTable const&) = delete;
  BucketTable& operator=(BucketTable const&) = delete;

  // Unmaps the file. The view's count keeps its value.
  bool detach() {
    DOVRA_TRACE(debugHandler(), 5, "BucketTable::detach()");
    region_.detach();
    header_ = nullptr;
    bucketBits_ = 0;
    return true;
  }

  Header* header() const { return header_; }
  bool attached() const { return header_ != nullptr; }
  // log2 of the count the view maps (all ones for 0); 0 while detached.
  uint32_t bucketBits() const { return bucketBits_; }
  Mem::SharedMemWrapper& region() { return region_; }
  Mem::SharedMemWrapper const& region() const { return region_; }
  Mem::RootPath const& rootPath() const { return *rootPath_; }

 protected:
  Link* link(uint32_t index) const {
    return reinterpret_cast<Link*>(reinterpret_cast<char*>(header_) + HEADER_SIZE + size_t(LINK_SIZE) * index);
  }

  Mem::RootPath const* rootPath_;
  Mem::SharedMemWrapper region_;
  Header* header_ = nullptr;
  uint32_t bucketBits_ = 0;
};

static_assert(sizeof(BucketTable::Header) == BucketTable::HEADER_SIZE);
static_assert(offsetof(BucketTable::Header, magic) == 0);
static_assert(offsetof(BucketTable::Header, version) == 8);
static_assert(offsetof(BucketTable::Header, fenix) == 12);
static_assert(offsetof(BucketTable::Header, numBuckets) == 16);
static_assert(offsetof(BucketTable::Header, writerPid) == 24);
static_assert(offsetof(BucketTable::Header, unused) == 28);
static_assert(sizeof(BucketTable::Link) == BucketTable::LINK_SIZE && alignof(BucketTable::Link) == 8);

inline bool BucketTable::Header::validate(Dovra::Platform::DebugHandler& handler, uint32_t fileSize,
                                          uint32_t wantedFenix, std::string& reason) const {
  std::ostringstream text;
  if (fileSize < HEADER_SIZE) {
    text << "BucketTable::validate() bad header file size: " << fileSize << " wanted:" << HEADER_SIZE;
  } else if (magic != MAGIC) {
    text << "BucketTable::validate() bad magic: " << std::hex << magic << std::dec;
  } else if (version != VERSION) {
    text << "BucketTable::validate() bad version: " << version;
  } else if (wantedFenix != 0 && fenix != wantedFenix) {
    text << "BucketTable::validate() bad fenix:" << std::hex << fenix << " wanted:" << wantedFenix << std::dec;
  } else if (!soundCount(numBuckets.value())) {
    text << "BucketTable::validate() bad numBuckets:" << numBuckets;
  } else if (fileSize < bytesFor(numBuckets.value())) {
    text << "BucketTable::validate() bad shmem size:" << fileSize << " wanted:" << bytesFor(numBuckets.value())
         << " for numBuckets:" << numBuckets.value();
  } else {
    return true;
  }
  reason = text.str();
  DOVRA_TRACE(handler, 0, reason);
  return false;
}

inline void BucketTable::Header::trace(Dovra::Platform::DebugHandler& handler) const {
  DOVRA_TRACE(handler, 3, "BucketTable::Header() "
                              << " magic:" << std::hex << magic << std::dec << " version:" << version
                              << " fenix:" << std::hex << fenix << std::dec << " numBuckets:" << numBuckets);
}

inline BucketTable::Header BucketTable::Header::copy() const {
  Header c{};
  c.magic = Mem::Atomics::load64(&magic);
  c.numBuckets = numBuckets.loadAtomic();
  c.version = version;
  c.fenix = fenix;
  c.writerPid = writerPid;
  c.unused = unused;
  return c;
}

}  // namespace Quipu
