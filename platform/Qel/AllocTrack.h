// Qel::AllocTrackTypeInfo: per-type allocation accounts of the object runtime.
//
// Every tracked allocation names a tracker (usually the allocated type's own,
// AllocTrackTypeInfo::of<T>(); some families share one, for example every
// reflective value wrapper is counted under Qel::GenericIf). The tracker
// keeps how many objects were allocated and released and how many bytes were
// allocated, so tests can check that a scenario leaves no object behind.
//
// Thread safety: the counters are atomics and the registry of trackers is
// guarded by a mutex; trackers live until the process ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "Dovra/Util.h"
#include "Qel/PtrInterface.h"

namespace Qel {

class AllocTrackTypeInfo {
 public:
  // Makes and registers a tracker under `name`; trackers are never freed.
  explicit AllocTrackTypeInfo(std::string name);
  AllocTrackTypeInfo(AllocTrackTypeInfo const&) = delete;
  AllocTrackTypeInfo& operator=(AllocTrackTypeInfo const&) = delete;

  // The tracker of T, named by T's readable type name (one per process).
  template <typename T>
  static AllocTrackTypeInfo& of() {
    static AllocTrackTypeInfo* const tracker = new AllocTrackTypeInfo(Dovra::typeName<T>());
    return *tracker;
  }

  static void trackAllocation(AllocTrackTypeInfo& tracker, std::type_info const& type, size_t size);
  static void trackDeallocation(AllocTrackTypeInfo& tracker, std::type_info const& type);

  std::string const& name() const { return name_; }
  uint64_t allocations() const { return allocations_.load(std::memory_order_relaxed); }
  uint64_t deallocations() const { return deallocations_.load(std::memory_order_relaxed); }
  int64_t live() const { return int64_t(allocations()) - int64_t(deallocations()); }
  uint64_t bytesAllocated() const { return bytes_.load(std::memory_order_relaxed); }

  // A counted object of type T made in the runtime's memory
  // (PtrInterface::qelMemAlloc) and recorded under `tracker`; when the
  // constructor throws, the record is undone and the memory freed. Its
  // maybeDelete() records the deallocation with the same tracker.
  template <typename T, typename... Args>
  static T* newObject(AllocTrackTypeInfo& tracker, Args&&... args) {
    trackAllocation(tracker, typeid(T), sizeof(T));
    void* memory = nullptr;
    T* object;
    try {
      memory = PtrInterface::qelMemAlloc(sizeof(T));
      object = new (memory) T(std::forward<Args>(args)...);
    } catch (...) {
      // The record is undone whether the memory or the construction failed.
      trackDeallocation(tracker, typeid(T));
      if (memory) PtrInterface::qelMemFree(memory);
      throw;
    }
    object->qelAllocTrackerIs(&tracker);
    return object;
  }

  // Every tracker made so far.
  static std::vector<AllocTrackTypeInfo*> all();
  // Objects allocated and not yet released, over every tracker.
  static int64_t liveTotal();

 private:
  std::string name_;
  std::atomic<uint64_t> allocations_{0};
  std::atomic<uint64_t> deallocations_{0};
  std::atomic<uint64_t> bytes_{0};
};

}  // namespace Qel
