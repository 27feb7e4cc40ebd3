/*
 * Keeps allocation counts per tracker and a process-wide, mutex-guarded list of the trackers, over
 * which the live total is summed.
 */
#include "Qel/AllocTrack.h"

#include <mutex>

namespace Qel {

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<AllocTrackTypeInfo*> trackers;
};

Registry& registry() {
  static Registry* const r = new Registry;  // trackers outlive every static object
  return *r;
}

}  // namespace

AllocTrackTypeInfo::AllocTrackTypeInfo(std::string name) : name_(std::move(name)) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // The list holds the bare pointer and has no removal, so a registered tracker must never be
  // destroyed.
  r.trackers.push_back(this);
}

void AllocTrackTypeInfo::trackAllocation(AllocTrackTypeInfo& tracker, std::type_info const&, size_t size) {
  tracker.allocations_.fetch_add(1, std::memory_order_relaxed);
  tracker.bytes_.fetch_add(size, std::memory_order_relaxed);
}

void AllocTrackTypeInfo::trackDeallocation(AllocTrackTypeInfo& tracker, std::type_info const&) {
  tracker.deallocations_.fetch_add(1, std::memory_order_relaxed);
}

std::vector<AllocTrackTypeInfo*> AllocTrackTypeInfo::all() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Returned as a copy, so callers can walk it without the mutex.
  return r.trackers;
}

int64_t AllocTrackTypeInfo::liveTotal() {
  int64_t total = 0;
  // The counters are read one after another, so the sum is exact only while no other thread
  // allocates or releases.
  for (AllocTrackTypeInfo const* t : all()) total += t->live();
  return total;
}

}  // namespace Qel
