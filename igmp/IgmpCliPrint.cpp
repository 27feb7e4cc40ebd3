/*
 * Turns IGMP flags, intervals and times into the values the command-line printer shows, choosing
 * the form from format() at the moment of the call. Text output gets words, scaled numbers or a
 * compact time, while JSON gets the raw number. Both time setters reach the same pure formatter,
 * timeDeltaInfo, which writes into a caller's buffer, and the text is then handed on with textIs.
 * A format that is neither text nor JSON raises the record belonging to that setter.
 */
#include "igmp/IgmpCliPrint.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace cliprint {

namespace {

constexpr AssertRecord kEnabledFormat{"0", "IgmpCliPrint", 28,
                                      "virtual void cliprint::EnabledAttrInfo::setValue(bool)"};
constexpr AssertRecord kDeciSecondsFormat{"0", "IgmpCliPrint", 48,
                                          "virtual void cliprint::DeciSecondsAttrInfo::setValue(double)"};
constexpr AssertRecord kUptimeFormat{"0", "IgmpCliPrint", 72,
                                     "virtual void cliprint::TimeDeltaAttrInfo::setUptime(double, double)"};
constexpr AssertRecord kExpiresFormat{"0", "IgmpCliPrint", 90,
                                      "virtual void cliprint::TimeDeltaAttrInfo::setExpires(double, double)"};
constexpr AssertRecord kTimeDeltaValue{"0", "IgmpCliPrint", 95,
                                       "virtual void cliprint::TimeDeltaAttrInfo::setValue(double)"};

constexpr double kSecondsPerDay = 86400.0;
// The most days printed: "99999d23h" is nine characters and leaves a blank
// in the ten-character time columns of the groups table; longer times print
// as kBeyond, which fits too.
constexpr uint64_t kMostDays = 99999;
constexpr char const* kBeyond = ">99999d";

}  // namespace

void EnabledAttrInfo::setValue(bool b) { store(b, "enabled", "disabled", kEnabledFormat); }

void DeciSecondsAttrInfo::setValue(double s) {
  switch (format()) {
    case formatText:
      // An interval of 2.5 seconds becomes 25 here, while the JSON branch passes 2.5 on.
      numberIs(s * 10.0f);
      break;
    case formatJson:
      numberIs(s);
      break;
    default:
      assertFailed(kDeciSecondsFormat);
  }
}

void TimeDeltaAttrInfo::setValue(double) { assertFailed(kTimeDeltaValue); }

void TimeDeltaAttrInfo::textOf(char const* text) {
  // Text longer than 99 bytes is cut so that the terminating zero still fits in the member buffer.
  size_t const n = std::min(std::strlen(text), sizeof buffer - 1);
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
  textIs(buffer);
}

void TimeDeltaAttrInfo::timeDeltaIs(double d) {
  static_assert(sizeof buffer >= timeDeltaRoom);
  timeDeltaInfo(d, buffer);
  textIs(buffer);
}

void TimeDeltaAttrInfo::setUptime(double start, double now) {
  switch (format()) {
    case formatText:
      timeDeltaIs(now - start);
      break;
    case formatJson:
      numberIs(start);
      break;
    default:
      assertFailed(kUptimeFormat);
  }
}

void TimeDeltaAttrInfo::setExpires(double expiry, double now) {
  switch (format()) {
    case formatText:
      // Both values are tested before the subtraction: 0.0 - now would be negative and print as
      // "0:00:00" instead of "never".
      if (expiry == 0.0 || expiry == std::numeric_limits<double>::infinity()) {
        textOf("never");
      } else {
        timeDeltaIs(expiry - now);
      }
      break;
    case formatJson:
      numberIs(expiry);
      break;
    default:
      assertFailed(kExpiresFormat);
  }
}

namespace {

// Appends the decimal digits of v.
char* decimal(char* out, uint64_t v) { return std::to_chars(out, out + 20, v).ptr; }

// Appends v (below 100) as two digits.
char* twoDigits(char* out, uint64_t v) {
  *out++ = char('0' + v / 10);
  *out++ = char('0' + v % 10);
  return out;
}

}  // namespace

size_t TimeDeltaAttrInfo::timeDeltaInfo(double d, char* out) {
  // A difference at or below zero, or no number at all, is no time.
  if (!(d > 0.0)) d = 0.0;
  char* p = out;
  // This must come before the cast below, because converting infinity or a value too large for
  // uint64_t is undefined. The limit is 100000 * 86400 = 8640000000 seconds.
  if (d >= double(kMostDays + 1) * kSecondsPerDay) {
    size_t const n = std::strlen(kBeyond);
    std::memcpy(out, kBeyond, n + 1);
    return n;
  }
  uint64_t const t = static_cast<uint64_t>(d);
  // The untruncated d is compared, so 86400.0 prints "24:00:00" but 86400.5 prints "1d0h".
  if (d > kSecondsPerDay) {
    p = decimal(p, t / 86400);
    *p++ = 'd';
    // For 273600 seconds, 273600 / 86400 gives 3 days and the remaining 14400 / 3600 gives 4,
    // hence "3d4h".
    p = decimal(p, t % 86400 / 3600);
    *p++ = 'h';
  } else {
    p = decimal(p, t / 3600);
    *p++ = ':';
    p = twoDigits(p, t % 3600 / 60);
    *p++ = ':';
    p = twoDigits(p, t % 60);
  }
  *p = '\0';
  return size_t(p - out);
}

std::string TimeDeltaAttrInfo::timeDeltaInfo(double d) {
  char text[timeDeltaRoom];
  size_t const n = timeDeltaInfo(d, text);
  return std::string(text, n);
}

}  // namespace cliprint
