// Clocks of the object runtime: seconds as doubles.
//
// Tests may replace both clocks with their own functions (clockIs); null
// restores the system clocks. Thread safety: the clocks may be read from any
// thread; replacing them is meant for single-threaded test set-up.
#pragma once

namespace Qel {

using Seconds = double;

// Monotonic seconds (CLOCK_MONOTONIC).
Seconds now();
// Wall-clock seconds since the epoch (CLOCK_REALTIME).
Seconds utcNow();

using ClockFn = Seconds (*)();
void clockIs(ClockFn monotonic, ClockFn wallClock);

}  // namespace Qel
