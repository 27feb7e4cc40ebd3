// The IGMP attribute formatters of the command-line printer, beside the
// general ones of igmp/CliPrint.h:
//
//   EnabledAttrInfo::setValue(bool b)       text "enabled" / "disabled"; JSON b
//   DeciSecondsAttrInfo::setValue(double s) text s * 10 (deciseconds, printed
//                                           with "%.0f"); JSON s (seconds)
//   TimeDeltaAttrInfo::setUptime(start, now)
//                                           text timeDeltaInfo(now - start);
//                                           JSON start
//   TimeDeltaAttrInfo::setExpires(expiry, now)
//                                           text "never" for an expiry of 0.0
//                                           or +infinity, else
//                                           timeDeltaInfo(expiry - now);
//                                           JSON expiry
//
// DeciSecondsAttrInfo and TimeDeltaAttrInfo keep DoubleAttrInfo's
// setValue(float), which stores the widened value with no scaling and no
// text form; TimeDeltaAttrInfo::setValue(double) always refuses (a time is
// set through setUptime or setExpires). Every setter here refuses a format
// other than text or JSON (the printer not started) by raising its
// assertion record.
//
// timeDeltaInfo(d), the text of a time difference of d seconds:
//   - more than a day (d > 86400): whole days and hours, "3d4h";
//   - otherwise hours, minutes and seconds, "0:05:07", "24:00:00";
//   - a negative difference (an uptime that starts later than now, an expiry
//     already past) and a NaN print as "0:00:00";
//   - 100000 days or more, +infinity included, print as ">99999d", so that
//     every time fits the ten-character columns of the groups table.
// Seconds are truncated toward zero.
//
// Thread safety: a formatter belongs to the render that made it.
#pragma once

#include <string>

#include "igmp/CliPrint.h"

namespace cliprint {

class EnabledAttrInfo : public BoolAttrInfo {
 public:
  using BoolAttrInfo::BoolAttrInfo;

  void setValue(bool b) override;
};

class DeciSecondsAttrInfo : public DoubleAttrInfo {
 public:
  using DoubleAttrInfo::DoubleAttrInfo;
  using DoubleAttrInfo::setValue;

  void setValue(double s) override;
};

class TimeDeltaAttrInfo : public DoubleAttrInfo {
 public:
  TimeDeltaAttrInfo(Printer const& printer, char const* name) : DoubleAttrInfo(printer, name) {}
  // `value` may point into the formatter's own buffer.
  TimeDeltaAttrInfo(TimeDeltaAttrInfo const&) = delete;
  TimeDeltaAttrInfo& operator=(TimeDeltaAttrInfo const&) = delete;

  using DoubleAttrInfo::setValue;
  // Always refuses: a time has no value of its own to print.
  void setValue(double) override;
  virtual void setUptime(double start, double now);
  virtual void setExpires(double expiry, double now);

  static std::string timeDeltaInfo(double d);
  // The same text written to `out` (at least timeDeltaRoom bytes), with its
  // terminating zero; returns its length.
  static constexpr size_t timeDeltaRoom = 32;
  static size_t timeDeltaInfo(double d, char* out);

  char buffer[100] = {};

 private:
  void textOf(char const* text);
  void timeDeltaIs(double d);
};

}  // namespace cliprint
