/*
 * Obtains, resizes and frees one memory block, taken from malloc or from an anonymous mapping.
 * attach() and resize() hand over to each other depending on whether region_ holds a base, then
 * call allocate() or reallocate() for the raw memory. region_ changes only after that succeeds, so
 * a failure leaves the old block correctly described. kind_ records where the block came from and
 * selects the matching way to resize and free it, even if useHeapIs() is called later.
 */
#include "Mem/Local.h"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Dovra/Assert.h"

namespace Mem {

namespace {

std::atomic<uint32_t> injectedFailures{0};
std::atomic<uint32_t> allocationsBeforeFailure{0};

// An unset or empty variable and exactly "0" give false; other text, such as "1" or "00", gives
// true. Read once during static initialisation, so later changes to the environment have no
// effect.
bool initialForceMove() {
  char const* env = std::getenv("MEM_FORCE_REMAP_MOVE");
  return env && *env && std::strcmp(env, "0") != 0;
}
std::atomic<bool> forceMove{initialForceMove()};

// Guard bytes written after a heap block when the heap check is on.
constexpr unsigned char guardBytes[8] = {0xde, 0xad, 0xbe, 0xef, 0xfe, 0xed, 0xfa, 0xce};
constexpr uint32_t guardSize = sizeof(guardBytes);

}  // namespace

Local::Local(Dovra::Platform::DebugHandler& handler, bool notOwning, uint32_t flags)
    : Dovra::Debuggable(handler), flags_(flags), notOwning_(notOwning) {}

Local::Local(bool notOwning, uint32_t flags)
    : Dovra::Debuggable(std::string("Mem::Local")), flags_(flags), notOwning_(notOwning) {}

Local::~Local() {
  if (!notOwning_) release();
}

std::string Local::getFilename() const { return useHeap() ? HEAP : ANONYMOUS; }

void Local::useHeapIs(bool heap) {
  if (heap) {
    flags_ |= USE_HEAP_FLAG;
  } else {
    flags_ &= ~USE_HEAP_FLAG;
  }
}

// The skip count is stored first because injectedFailure() reads injectedFailures before it: a
// call that sees the new failure count also finds the new skip count.
void Local::failAllocations(uint32_t count, uint32_t after) {
  allocationsBeforeFailure.store(after);
  injectedFailures.store(count);
}
void Local::forceMoveOnResizeIs(bool on) { forceMove.store(on); }
bool Local::forceMoveOnResize() { return forceMove.load(std::memory_order_relaxed); }

// With failAllocations(2, 1), the first call lowers the skip count from 1 to 0 and returns false,
// the next two return true, and the fourth finds no failures left. A failed compare-exchange
// reloads its first argument, so the loops retry with the current count and cannot take it below
// zero.
bool Local::injectedFailure() {
  uint32_t left = injectedFailures.load();
  if (left == 0) return false;
  for (uint32_t skip = allocationsBeforeFailure.load(); skip > 0;) {
    if (allocationsBeforeFailure.compare_exchange_weak(skip, skip - 1)) return false;
  }
  while (left > 0) {
    if (injectedFailures.compare_exchange_weak(left, left - 1)) {
      failed("injected allocation failure");
      return true;
    }
  }
  return false;
}

// The guard is looked up at region_.size, so this must run before region_ takes a new size. A
// block allocated before enableHeapCheck() has no guard there, which is why the option has to come
// first.
bool Local::heapCheckPasses() const {
  if (kind_ != Kind::heap || !heapCheck_ || region_.base == nullptr) return true;
  return std::memcmp(static_cast<char const*>(region_.base) + region_.size, guardBytes, guardSize) == 0;
}

void* Local::attach(uint32_t size, Mode) {
  if (region_.base != nullptr) return resize(size);
  error_.clear();
  if (size == 0) return nullptr;
  if (injectedFailure()) return nullptr;
  void* base = allocate(size);
  if (base == nullptr) return nullptr;
  // Fresh anonymous pages read as zero already; clearing them would only
  // fault every page in before the caller writes it.
  if (kind_ == Kind::heap) std::memset(base, 0, size);
  region_ = {base, size};
  return base;
}

namespace {

// Large anonymous blocks (a shadow's slot and bucket arrays, scratch of its
// walks) ask for transparent huge pages: a 2 MiB page costs one fault where
// 4 KiB pages cost 512, and one TLB entry. A hint only: where the system
// gives none, the block keeps small pages.
void adviseHugePages(void* base, size_t length) {
  constexpr size_t huge = size_t(2) << 20;
  if (length >= huge) (void)::madvise(base, length, MADV_HUGEPAGE);
}

}  // namespace

void* Local::allocate(uint32_t size) {
  if (useHeap()) {
    // Added in 64 bits: a size of 0xfffffffc plus the 8 guard bytes would wrap to 4 in 32 bits,
    // and malloc would return a tiny block.
    uint64_t bytes = static_cast<uint64_t>(size) + (heapCheck_ ? guardSize : 0);
    void* base = bytes <= SIZE_MAX ? std::malloc(static_cast<size_t>(bytes)) : nullptr;
    if (base == nullptr) {
      failed("malloc of " + std::to_string(size) + " bytes failed");
      return nullptr;
    }
    if (heapCheck_) std::memcpy(static_cast<char*>(base) + size, guardBytes, guardSize);
    kind_ = Kind::heap;
    return base;
  }
  void* base = ::mmap(nullptr, mappedLength(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) {
    failed(std::string("mmap of ") + std::to_string(size) + " bytes failed: " + std::strerror(errno));
    return nullptr;
  }
  adviseHugePages(base, mappedLength(size));
  kind_ = Kind::anonymous;
  return base;
}

void* Local::resize(uint32_t size) {
  error_.clear();
  if (region_.base == nullptr) return attach(size, Mode::readWrite);
  if (kind_ == Kind::file) {
    failed("Mem::Local::resize() called on a file mapping");
    return nullptr;
  }
  if (size == 0) {
    release();
    return nullptr;
  }
  if (!heapCheckPasses()) {
    DOVRA_FAIL(debugHandler(), "Mem::Local::resize() heap check failed: guard after " << region_.size
                                   << " bytes at " << region_.base << " was overwritten");
  }
  if (injectedFailure()) return nullptr;
  void* base = reallocate(size);
  if (base == nullptr) return nullptr;
  // region_.size is still the old size here. Growing from 100 to 160 clears bytes 100 to 159,
  // which removes the old guard and stops just short of the new one at 160.
  if (kind_ == Kind::heap && size > region_.size) {
    std::memset(static_cast<char*>(base) + region_.size, 0, size - region_.size);
  }
  region_ = {base, size};
  return base;
}

// Leaves region_ for the caller to update, and each failing path leaves the old block in place,
// which lets resize() simply return null.
void* Local::reallocate(uint32_t size) {
  void* old = region_.base;
  uint32_t keep = size < region_.size ? size : region_.size;
  if (kind_ == Kind::heap) {
    uint64_t bytes = static_cast<uint64_t>(size) + (heapCheck_ ? guardSize : 0);
    void* base = nullptr;
    if (bytes <= SIZE_MAX) {
      if (forceMoveOnResize()) {
        base = std::malloc(static_cast<size_t>(bytes));
        if (base != nullptr) {
          std::memcpy(base, old, keep);
          std::free(old);
        }
      } else {
        base = std::realloc(old, static_cast<size_t>(bytes));
      }
    }
    if (base == nullptr) {
      failed("realloc to " + std::to_string(size) + " bytes failed");
      return nullptr;
    }
    if (heapCheck_) std::memcpy(static_cast<char*>(base) + size, guardBytes, guardSize);
    return base;
  }
  size_t oldLength = mappedLength(region_.size);
  size_t newLength = mappedLength(size);
  if (forceMoveOnResize()) {
    void* base = ::mmap(nullptr, newLength, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
      failed(std::string("mmap of ") + std::to_string(size) + " bytes failed: " + std::strerror(errno));
      return nullptr;
    }
    adviseHugePages(base, newLength);
    std::memcpy(base, old, keep);
    ::munmap(old, oldLength);
    return base;
  }
  // An anonymous block keeps every byte past its size zero (fresh pages are),
  // so growth needs no clearing; a shrink clears what it gives up in the
  // last page it keeps.
  void* base = old;
  // Going from 5000 to 6000 bytes with 4096-byte pages stays at 8192, so no system call is made.
  if (oldLength != newLength) {
    base = ::mremap(old, oldLength, newLength, MREMAP_MAYMOVE);
    if (base == MAP_FAILED) {
      failed(std::string("mremap to ") + std::to_string(size) + " bytes failed: " + std::strerror(errno));
      return nullptr;
    }
    if (newLength > oldLength) adviseHugePages(base, newLength);
  }
  // With 4096-byte pages, shrinking from 10000 to 5000 keeps 8192 bytes and clears 5000 to 8191;
  // shrinking from 7000 clears only up to 6999, as the rest is zero already. Without this, growing
  // again would expose old contents.
  if (size < region_.size) {
    size_t end = region_.size < newLength ? region_.size : newLength;
    std::memset(static_cast<char*>(base) + size, 0, end - size);
  }
  return base;
}

void Local::detach() { release(); }

// An empty handle returns at once, so an explicit detach() followed by the destructor frees the
// block only once.
void Local::release() {
  if (region_.base == nullptr) return;
  switch (kind_) {
    case Kind::heap:
      if (!heapCheckPasses()) {
        DOVRA_TRACE(debugHandler(), 0, "Mem::Local::detach() heap check failed: guard after "
                                           << region_.size << " bytes at " << region_.base << " was overwritten");
      }
      std::free(region_.base);
      break;
    case Kind::anonymous:
    case Kind::file:
      ::munmap(region_.base, mappedLength(region_.size));
      break;
    case Kind::none:
      break;
  }
  region_ = {};
  kind_ = Kind::none;
}

}  // namespace Mem
