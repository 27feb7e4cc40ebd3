/*
 * Answers each clock reading from the first source that applies: a replacement function, then the
 * pinned pair from the environment, then the system clock. The replacements are two atomic
 * pointers set by clockIs, while the pinned pair is parsed once and kept for the life of the
 * process. A reading served by a replacement returns before the environment is looked at.
 */
#include "Qel/Time.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace Qel {

namespace {

// Null means no replacement, so the reading falls through to the next source.
std::atomic<ClockFn> monotonicOverride{nullptr};
std::atomic<ClockFn> wallClockOverride{nullptr};

Seconds readClock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  // Joins both fields into one double: 5 s and 250000000 ns give 5.25.
  return Seconds(ts.tv_sec) + Seconds(ts.tv_nsec) * 1e-9;
}

// One finite number filling the whole of `text`.
std::optional<Seconds> number(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // strtod needs a terminated string, which a view does not promise.
  std::string const copy(text);
  char* end = nullptr;
  errno = 0;
  double const v = std::strtod(copy.c_str(), &end);
  // errno catches overflow such as 1e999, the end test catches trailing text, and isfinite refuses
  // "inf" and "nan", which strtod accepts.
  if (errno != 0 || end != copy.c_str() + copy.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// QEL_FIXED_CLOCK, read once.
std::optional<FixedClock> const& fixedClock() {
  // Static initialisation runs once even when threads race here. A failed parse is stored as
  // nullopt too, so the message is not repeated.
  static std::optional<FixedClock> const fixed = [] {
    char const* const text = std::getenv("QEL_FIXED_CLOCK");
    if (!text) return std::optional<FixedClock>();
    std::optional<FixedClock> parsed = parseFixedClock(text);
    if (!parsed) {
      std::fprintf(stderr, "QEL_FIXED_CLOCK='%s' is not NOW,UTCNOW in seconds: the system clocks serve\n", text);
    }
    return parsed;
  }();
  return fixed;
}

}  // namespace

// Splits at the first comma. Both halves must be numbers, so "1000," fails on its empty second
// half.
std::optional<FixedClock> parseFixedClock(std::string_view text) {
  size_t const comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::optional<Seconds> const monotonic = number(text.substr(0, comma));
  std::optional<Seconds> const wall = number(text.substr(comma + 1));
  if (!monotonic || !wall) return std::nullopt;
  return FixedClock{*monotonic, *wall};
}

Seconds now() {
  if (ClockFn const f = monotonicOverride.load(std::memory_order_relaxed)) return f();
  if (auto const& fixed = fixedClock()) return fixed->now;
  return readClock(CLOCK_MONOTONIC);
}

Seconds utcNow() {
  if (ClockFn const f = wallClockOverride.load(std::memory_order_relaxed)) return f();
  if (auto const& fixed = fixedClock()) return fixed->utcNow;
  return readClock(CLOCK_REALTIME);
}

// Each argument acts on its own clock, so a null for one restores that one only. Relaxed order
// covers just the pointers: data that a replacement function reads needs its own synchronisation.
void clockIs(ClockFn monotonic, ClockFn wallClock) {
  monotonicOverride.store(monotonic, std::memory_order_relaxed);
  wallClockOverride.store(wallClock, std::memory_order_relaxed);
}

}  // namespace Qel
