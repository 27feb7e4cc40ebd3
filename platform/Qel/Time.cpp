#include "Qel/Time.h"

#include <atomic>
#include <ctime>

namespace Qel {

namespace {

std::atomic<ClockFn> monotonicOverride{nullptr};
std::atomic<ClockFn> wallClockOverride{nullptr};

Seconds readClock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return Seconds(ts.tv_sec) + Seconds(ts.tv_nsec) * 1e-9;
}

}  // namespace

Seconds now() {
  if (ClockFn const f = monotonicOverride.load(std::memory_order_relaxed)) return f();
  return readClock(CLOCK_MONOTONIC);
}

Seconds utcNow() {
  if (ClockFn const f = wallClockOverride.load(std::memory_order_relaxed)) return f();
  return readClock(CLOCK_REALTIME);
}

void clockIs(ClockFn monotonic, ClockFn wallClock) {
  monotonicOverride.store(monotonic, std::memory_order_relaxed);
  wallClockOverride.store(wallClock, std::memory_order_relaxed);
}

}  // namespace Qel
