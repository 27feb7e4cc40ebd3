#include "igmp/IgmpCliPrint.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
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

void TimeDeltaAttrInfo::textOf(std::string const& text) {
  size_t const n = std::min(text.size(), sizeof buffer - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  textIs(buffer);
}

void TimeDeltaAttrInfo::setUptime(double start, double now) {
  switch (format()) {
    case formatText:
      textOf(timeDeltaInfo(now - start));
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
      if (expiry == 0.0 || expiry == std::numeric_limits<double>::infinity()) {
        textOf("never");
      } else {
        textOf(timeDeltaInfo(expiry - now));
      }
      break;
    case formatJson:
      numberIs(expiry);
      break;
    default:
      assertFailed(kExpiresFormat);
  }
}

std::string TimeDeltaAttrInfo::timeDeltaInfo(double d) {
  // A difference at or below zero, or no number at all, is no time.
  if (!(d > 0.0)) d = 0.0;
  if (d >= double(kMostDays + 1) * kSecondsPerDay) return kBeyond;
  uint64_t const t = static_cast<uint64_t>(d);
  char text[64];
  if (d > kSecondsPerDay) {
    std::snprintf(text, sizeof text, "%llud%lluh", static_cast<unsigned long long>(t / 86400),
                  static_cast<unsigned long long>(t % 86400 / 3600));
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(t / 3600),
                  static_cast<unsigned long long>(t % 3600 / 60), static_cast<unsigned long long>(t % 60));
  }
  return text;
}

}  // namespace cliprint
