// Mem::Local: one block of this process's memory, and the base of every
// memory handle of the shared-memory layer.
//
// A block comes from an anonymous private mapping (the default) or, with
// useHeapIs(true), from the heap. An anonymous block of 2 MiB or more asks
// the system for transparent huge pages (a hint: one fault and one TLB
// entry per 2 MiB where the system grants them). Mem::Shared derives from it and keeps a
// mapping of a named file in the same base/size cell, so a handle that may
// hold either (Quipu/SharedMemWrapper.h) is one object with one region().
//
// Contract of attach and resize:
//  - they return the base of at least `size` bytes, or null with a reason in
//    errorText(); size 0 releases the block and returns null without error;
//  - resize keeps the contents up to the smaller size; bytes a block gains
//    read as zero; the base may move;
//  - a failed resize leaves the old block as it was (base() and size() still
//    give it), so the caller may go on with the smaller block;
//  - size() is the size last asked for, not the page-rounded mapping length.
//
// region() is a cell that always holds the current {base, size}; it stays at
// the same address for the handle's life, so a remembered read can confirm a
// word through the current mapping (Quipu/VersionAnchor.h) instead of through
// a base that may have been unmapped.
//
// Heap check (enableHeapCheck, heap blocks only): eight guard bytes follow the
// block and are verified at every resize and detach; damage stops on the
// assertion (in resize) or is traced at level 0 (in detach, which destructors
// call).
//
// Test hooks (process-wide, see below): injected allocation failures, and a
// mode in which every resize moves the block, so that callers' re-basing is
// exercised. The environment variable MEM_FORCE_REMAP_MOVE=1 switches the
// latter on at start-up.
//
// Not thread-safe: a handle belongs to one object used by one thread.
#pragma once

#include <cstdint>
#include <string>

#include "Dovra/Debug.h"
#include "Mem/Page.h"

namespace Mem {

// How a handle maps its memory: 0 read and write (the table's writer), 1 read
// only (readers). Process memory is always writable.
enum class Mode : uint32_t { readWrite = 0, readOnly = 1 };

// The current mapping of a handle.
struct MappedRegion {
  void* base = nullptr;
  uint32_t size = 0;
};

class Local : public Dovra::Debuggable {
 public:
  // Names that stand for the block in messages, in place of a file name.
  static constexpr char const* HEAP = "<heap>";
  static constexpr char const* ANONYMOUS = "<anonymous>";

  // Flags word: bit 0 takes the block from the heap (the same as
  // useHeapIs(true)). The default is an anonymous mapping.
  static constexpr uint32_t USE_HEAP_FLAG = 1u;
  static constexpr uint32_t LOCAL_DEFAULT_FLAGS = 0u;

  // `notOwning`: the handle does not own the memory it maps; destroying it
  // leaves the mapping in place (detach() still releases it).
  Local(Dovra::Platform::DebugHandler& handler, bool notOwning, uint32_t flags);
  // The same, tracing through the handler named "Mem::Local".
  Local(bool notOwning, uint32_t flags);
  virtual ~Local();
  Local(Local const&) = delete;
  Local& operator=(Local const&) = delete;

  // The name used in messages: HEAP or ANONYMOUS.
  virtual std::string getFilename() const;

  // A block of `size` bytes, zeroed. On a handle that holds a block already
  // this is resize(size). `mode` is accepted for symmetry with Mem::Shared.
  void* attach(uint32_t size, Mode mode);
  template <typename T>
  T* attachAs(uint32_t count);
  void* resize(uint32_t size);
  void detach();

  void* base() const { return region_.base; }
  uint32_t size() const { return region_.size; }
  MappedRegion const& region() const { return region_; }
  bool attached() const { return region_.base != nullptr; }
  // Reason of the last failed attach or resize (empty after a success).
  std::string const& errorText() const { return error_; }

  // Options, set before the first attach.
  void useHeapIs(bool heap);
  bool useHeap() const { return (flags_ & USE_HEAP_FLAG) != 0; }
  void enableHeapCheck() { heapCheck_ = true; }
  bool heapCheckEnabled() const { return heapCheck_; }
  // True when the heap guard is intact (or not in use).
  bool heapCheckPasses() const;

  bool notOwning() const { return notOwning_; }
  void notOwningIs(bool notOwning) { notOwning_ = notOwning; }

  // Test hooks. failAllocations(n, after): after `after` more allocations
  // (attach, resize, shared attach and resize) have succeeded, the next n
  // fail with the reason "injected allocation failure". forceMoveOnResizeIs(true): every successful resize returns a
  // base different from the old one.
  static void failAllocations(uint32_t count, uint32_t after = 0);
  static void forceMoveOnResizeIs(bool on);
  static bool forceMoveOnResize();

 protected:
  enum class Kind : uint8_t { none, heap, anonymous, file };

  // Consumes one injected failure; true when the caller must fail.
  bool injectedFailure();
  void failed(std::string reason) { error_ = std::move(reason); }
  // Releases the block whatever its kind (a file mapping is unmapped).
  void release();

  MappedRegion region_;
  Kind kind_ = Kind::none;
  std::string error_;

 private:
  void* allocate(uint32_t size);
  void* reallocate(uint32_t size);

  uint32_t flags_;
  bool notOwning_;
  bool heapCheck_ = false;
};

template <typename T>
T* Local::attachAs(uint32_t count) {
  DOVRA_TRACE(debugHandler(), 5, "Mem::Local::attachAs() size:" << count << " elements");
  return static_cast<T*>(attach(multiplyOverflowCheck(count, sizeof(T)), Mode::readWrite));
}

// Length of the mapping that holds `size` bytes (whole pages).
inline size_t mappedLength(uint32_t size) {
  return static_cast<size_t>((static_cast<uint64_t>(size) + pageSize_ - 1) / pageSize_ * pageSize_);
}

}  // namespace Mem
