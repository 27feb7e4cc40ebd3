// Clocks of the object runtime: seconds as doubles.
//
// Two ways to pin the clocks, both test aids:
//   - the environment variable QEL_FIXED_CLOCK=NOW,UTCNOW (two numbers of
//     seconds, for example "1000,1700000000.5") makes now() answer NOW and
//     utcNow() answer UTCNOW for the whole life of the process, so that a
//     program's output with times in it is the same on every run; it is read
//     once, at the first reading of either clock; a value that is not two
//     finite numbers is reported once on stderr and the system clocks serve;
//   - clockIs replaces both clocks with functions of the caller's (null
//     restores what served before: the fixed clock or the system clocks).
//
// Thread safety: the clocks may be read from any thread; replacing them is
// meant for single-threaded test set-up.
#pragma once

#include <optional>
#include <string_view>

namespace Qel {

using Seconds = double;

// Monotonic seconds (CLOCK_MONOTONIC).
Seconds now();
// Wall-clock seconds since the epoch (CLOCK_REALTIME).
Seconds utcNow();

using ClockFn = Seconds (*)();
void clockIs(ClockFn monotonic, ClockFn wallClock);

struct FixedClock {
  Seconds now;
  Seconds utcNow;
};
// The two instants of a QEL_FIXED_CLOCK value, or nullopt when it is not
// "NOW,UTCNOW" with two finite numbers.
std::optional<FixedClock> parseFixedClock(std::string_view text);

}  // namespace Qel
