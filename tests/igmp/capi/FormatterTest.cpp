// The attribute formatters: each one over a table of values in text output
// (what a format prints) and in JSON output (the document parsed back),
// the time-difference text, text copies and their heap copies, and the
// refusals when a formatter's printer was not started.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Dovra/Assert.h"
#include "igmp/CliPrint.h"
#include "igmp/IgmpCliPrint.h"
#include "support/Capture.h"
#include "support/Errors.h"

namespace {

using cliprint::Printer;
using cliprint::TimeDeltaAttrInfo;
using Json = nlohmann::ordered_json;

double const inf = std::numeric_limits<double>::infinity();
double const nan = std::numeric_limits<double>::quiet_NaN();

// A started printer writing to memory.
struct Output {
  // config() reads out.fd() while printer is being built, so out has to exist by then. Members are
  // initialised in declaration order, which is why out stands above printer.
  explicit Output(uint32_t fmt) : printer(config(fmt)) { printer.start(); }
  cliprint::PrinterConfig config(uint32_t fmt) {
    cliprint::PrinterConfig c;
    cliprint::initPrinterConfig(c, uint32_t(out.fd()), fmt);
    return c;
  }
  // The printer is ended before the capture is read, so every attribute has to be added before
  // text() or json() is called.
  std::string text() {
    printer.end();
    return out.text();
  }
  // Parsing throws if the output is not one complete JSON document. ordered_json keeps members in
  // the order they were written, so comparing whole objects also checks the order of the
  // attributes.
  Json json() { return Json::parse(text()); }

  TestSupport::Capture out;
  Printer printer;
};

// ---- time differences ----

TEST(TimeDeltaInfo, PrintsHoursMinutesSecondsOrDaysAndHours) {
  struct Case {
    double seconds;
    char const* text;
  };
  // Fractions are cut, not rounded: 307.9 s is 5 min 7 s. Past 86400 s the minutes go as well, so
  // 3 days 4 h 59 min gives 3d4h. For 4294967301 s, 49710 days take 4294944000 s and the remaining
  // 23301 s hold 6 whole hours; a 32-bit count would have wrapped to 5 s. Negative values and NaN
  // both give zero.
  std::vector<Case> const cases = {
      {0.0, "0:00:00"},
      {0.9, "0:00:00"},
      {59.999, "0:00:59"},
      {307.9, "0:05:07"},
      {3599.0, "0:59:59"},
      {3600.0, "1:00:00"},
      {36000.0 + 9 * 60 + 10, "10:09:10"},
      {86400.0, "24:00:00"},         // a day exactly stays in hours
      {86400.5, "1d0h"},             // more than a day: days and hours
      {3 * 86400.0 + 4 * 3600 + 59 * 60, "3d4h"},
      {4294967296.0 + 5, "49710d6h"},  // past a 32-bit count
      {100000 * 86400.0 - 1, "99999d23h"},  // the most days a time column holds
      {100000 * 86400.0, ">99999d"},        // more days: still within the column
      {1e30, ">99999d"},
      {std::numeric_limits<double>::max(), ">99999d"},
      {-0.0, "0:00:00"},
      {-5.0, "0:00:00"},            // an expiry already past, an uptime that starts later
      {-1e12, "0:00:00"},
      {-inf, "0:00:00"},
      {nan, "0:00:00"},
      {inf, ">99999d"},  // an uptime from the infinite past (an infinite expiry says "never")
  };
  for (Case const& c : cases) EXPECT_EQ(TimeDeltaAttrInfo::timeDeltaInfo(c.seconds), c.text) << c.seconds;
}

TEST(TimeDeltaFormatter, UptimeAndExpiryInTextAndJson) {
  struct Case {
    char const* what;
    // A function rather than stored numbers, because rows differ in which setter they call, and
    // the same call has to run on both the text and the JSON formatter.
    std::function<void(TimeDeltaAttrInfo&)> set;
    char const* text;
    Json json;
  };
  double const now = 1000.0;
  // Text shows the distance from now, JSON the absolute time passed in: a start of 0.0 with now at
  // 1000 prints 0:16:40 but is written as 0.0. Infinity and NaN have no JSON number and become
  // null, while an expiry of 0.0 prints never and stays a number. The two-day row is 180000 s
  // away, 2 days and 7200 s, hence 2d2h.
  std::vector<Case> const cases = {
      {"uptime 307.9 s", [&](TimeDeltaAttrInfo& t) { t.setUptime(now - 307.9, now); }, "0:05:07", now - 307.9},
      {"uptime now", [&](TimeDeltaAttrInfo& t) { t.setUptime(now, now); }, "0:00:00", now},
      {"uptime from 0", [&](TimeDeltaAttrInfo& t) { t.setUptime(0.0, now); }, "0:16:40", 0.0},
      {"uptime in the future", [&](TimeDeltaAttrInfo& t) { t.setUptime(now + 5, now); }, "0:00:00", now + 5},
      {"no expiry", [&](TimeDeltaAttrInfo& t) { t.setExpires(0.0, now); }, "never", 0.0},
      {"infinite expiry", [&](TimeDeltaAttrInfo& t) { t.setExpires(inf, now); }, "never", nullptr},
      {"expiry in 260 s", [&](TimeDeltaAttrInfo& t) { t.setExpires(now + 260, now); }, "0:04:20", now + 260},
      {"expiry passed", [&](TimeDeltaAttrInfo& t) { t.setExpires(now - 3, now); }, "0:00:00", now - 3},
      {"NaN expiry", [&](TimeDeltaAttrInfo& t) { t.setExpires(nan, now); }, "0:00:00", nullptr},
      {"expiry in 2 days", [&](TimeDeltaAttrInfo& t) { t.setExpires(now + 2 * 86400 + 7200, now); }, "2d2h",
       now + 2 * 86400 + 7200},
  };
  for (Case const& c : cases) {
    Output text(cliprint::formatText);
    TimeDeltaAttrInfo t(text.printer, "expires");
    c.set(t);
    EXPECT_FALSE(t.isKey);
    EXPECT_EQ(t.kind, uint32_t(cliprint::kindDouble));
    text.printer.addAttributes("%-10s|", 1, t);
    // Builds the padding %-10s should give: never has 5 characters, so 5 spaces precede the bar.
    // The min keeps the unsigned subtraction from wrapping should a row's text exceed 10
    // characters.
    EXPECT_EQ(text.text(), (std::string(c.text) + std::string(10 - std::min<size_t>(10, strlen(c.text)), ' ') + "|"))
        << c.what;

    Output json(cliprint::formatJson);
    TimeDeltaAttrInfo j(json.printer, "expires");
    c.set(j);
    json.printer.addAttributes("%-10s|", 1, j);
    EXPECT_EQ(json.json()["expires"], c.json) << c.what;
  }
}

TEST(TimeDeltaFormatter, HasNoPlainValue) {
  for (uint32_t fmt : {cliprint::formatText, cliprint::formatJson}) {
    Output o(fmt);
    TimeDeltaAttrInfo t(o.printer, "uptime");
    // The literal 5.0 is a double and so picks the overload that refuses. The whole report is
    // compared, so a change to its label, number or signature has to be matched here.
    EXPECT_EQ(errorText<Dovra::AssertException>([&] { t.setValue(5.0); }),
              "IgmpCliPrint:95: virtual void cliprint::TimeDeltaAttrInfo::setValue(double): Assertion `0' failed.");
    // A refused call must leave the formatter unset, because hasValue is what getArg() asserts
    // before the printer gets a value.
    EXPECT_FALSE(t.hasValue);
    t.setValue(2.5f);  // the float setter of the double formatter stays: widened, no text
    EXPECT_EQ(t.valueForm, cliprint::ValueForm::number);
  }
}

// ---- numbers and booleans ----

TEST(DoubleFormatters, DeciSecondsAreScaledInTextOnly) {
  struct Case {
    double seconds;
    char const* text;
    double json;
  };
  // The value is multiplied by ten and then rounded by %.0f, which takes exact halves to the even
  // neighbour: 31.25 becomes 312.5 and prints 312, 1.05 becomes 10.5 and prints 10.
  std::vector<Case> const cases = {
      {0.5, "5", 0.5}, {10.0, "100", 10.0}, {31.25, "312", 31.25}, {0.0, "0", 0.0}, {1.05, "10", 1.05},
  };
  for (Case const& c : cases) {
    Output text(cliprint::formatText);
    cliprint::DeciSecondsAttrInfo d(text.printer, "maxQueryResponse");
    d.setValue(c.seconds);
    text.printer.addAttributes("%.0f", 1, d);
    EXPECT_EQ(text.text(), c.text) << c.seconds;

    Output json(cliprint::formatJson);
    cliprint::DeciSecondsAttrInfo j(json.printer, "maxQueryResponse");
    j.setValue(c.seconds);
    json.printer.addAttributes("%.0f", 1, j);
    EXPECT_EQ(json.json()["maxQueryResponse"].get<double>(), c.json);
  }
  Output text(cliprint::formatText);
  cliprint::DeciSecondsAttrInfo f(text.printer, "x");
  f.setValue(10.0f);  // the float setter is the double formatter's: no scaling
  text.printer.addAttributes("%.0f", 1, f);
  EXPECT_EQ(text.text(), "10");
}

TEST(DoubleFormatters, PlainDoublesAndIntegers) {
  Output text(cliprint::formatText);
  cliprint::DoubleAttrInfo d(text.printer, "d");
  cliprint::IntAttrInfo i(text.printer, "i", -7);
  d.setValue(2.75f);
  text.printer.addAttributes("%.2f %d", 2, d, i);
  EXPECT_EQ(text.text(), "2.75 -7");

  Output json(cliprint::formatJson);
  cliprint::DoubleAttrInfo jd(json.printer, "d");
  cliprint::IntAttrInfo ji(json.printer, "i");
  cliprint::DoubleAttrInfo jinf(json.printer, "inf");
  jd.setValue(0.1);
  ji.setValue(std::numeric_limits<int>::min());
  jinf.setValue(inf);
  // This call takes no format string, only the count and the formatters. Infinity has to come out
  // as null, or the document could not be parsed.
  json.printer.addAttributesJson(3, jd, ji, jinf);
  EXPECT_EQ(json.json(), Json::parse(R"({"d": 0.1, "i": -2147483648, "inf": null})"));
}

TEST(IntFormatter, UnsignedCountsAreNeverNegative) {
  // The values from 2147483648 up do not fit an int. Read as signed 32-bit, 4294967295 would print
  // as -1; the unsigned setter has to keep it positive although the format says %d.
  for (unsigned const v : {0u, 7u, 2147483648u, 3000000000u, 4294967295u}) {
    Output text(cliprint::formatText);
    cliprint::IntAttrInfo i(text.printer, "robustness");
    i.setValue(v);
    text.printer.addAttributes("%d", 1, i);
    EXPECT_EQ(text.text(), std::to_string(v));

    Output json(cliprint::formatJson);
    cliprint::IntAttrInfo j(json.printer, "robustness");
    j.setValue(v);
    json.printer.addAttributesJson(1, j);
    EXPECT_EQ(json.json()["robustness"].get<uint64_t>(), v);
  }
}

TEST(BoolFormatters, WordsInTextBooleansInJson) {
  struct Case {
    bool value;
    char const* plain;
    char const* enabled;
  };
  for (Case const& c : {Case{true, "True", "enabled"}, Case{false, "False", "disabled"}}) {
    Output text(cliprint::formatText);
    cliprint::BoolAttrInfo b(text.printer, "b");
    cliprint::EnabledAttrInfo e(text.printer, "igmpEnabled");
    b.setValue(c.value);
    e.setValue(c.value);
    text.printer.addAttributes("%s %s", 2, b, e);
    EXPECT_EQ(text.text(), std::string(c.plain) + " " + c.enabled);

    Output json(cliprint::formatJson);
    cliprint::BoolAttrInfo jb(json.printer, "b");
    cliprint::EnabledAttrInfo je(json.printer, "igmpEnabled");
    jb.setValue(c.value);
    je.setValue(c.value);
    json.printer.addAttributes("%s %s", 2, jb, je);
    // json() ends the printer, so the document is parsed once and kept for both checks. Comparing
    // with a bool fails if a word was written as a string.
    Json const doc = json.json();
    EXPECT_EQ(doc["b"], c.value);
    EXPECT_EQ(doc["igmpEnabled"], c.value);
  }
}

// ---- texts ----

TEST(StringFormatter, ShortTextsStayInsideLongOnesGoToTheHeap) {
  Output o(cliprint::formatText);
  cliprint::StringAttrInfo s(o.printer, "interfaceName");
  std::string t99(99, 'a');
  std::string t100(100, 'b');
  std::string const t5000(5000, 'c');

  s.setValue(t99.data(), unsigned(t99.size()));
  EXPECT_FALSE(s.heapCopy);
  EXPECT_EQ(reinterpret_cast<char const*>(s.value), s.buffer);
  EXPECT_EQ(std::string(s.buffer), t99);

  // data() on a non-const string gives a char*, and that setter copies. The char const* setter
  // used further down keeps the pointer instead, so the constness of the argument decides whether
  // the caller's text must outlive the formatter.
  s.setValue(t100.data());
  EXPECT_TRUE(s.heapCopy);
  EXPECT_NE(reinterpret_cast<char const*>(s.value), s.buffer);
  EXPECT_EQ(std::string(reinterpret_cast<char const*>(s.value)), t100);
  t100.assign(100, 'x');  // a copy: the caller's text may change
  o.printer.addAttributes("%s|", 1, s);

  s.setValue(Qel::String(t5000));  // the previous heap copy is freed (ASan would see a leak)
  EXPECT_TRUE(s.heapCopy);
  o.printer.addAttributes("%s|", 1, s);

  // Going from a long text to a short one has to clear heapCopy and point value back at the
  // buffer, or the formatter would go on using the released copy.
  s.setValue(Qel::String(""));
  EXPECT_FALSE(s.heapCopy);
  EXPECT_EQ(reinterpret_cast<char const*>(s.value), s.buffer);
  o.printer.addAttributes("[%-3s]", 1, s);

  char const* const constant = "filterModeInclude";
  s.setValue(constant);  // kept, not copied
  EXPECT_EQ(reinterpret_cast<char const*>(s.value), constant);

  char partial[] = "Ethernet12";
  // Only 9 of the 10 characters are taken, so the setter has to put its own terminator after
  // Ethernet1.
  s.setValue(partial, 9);
  EXPECT_STREQ(s.buffer, "Ethernet1");
  o.printer.addAttributes("%s", 1, s);

  // The temporary string is gone at the end of this statement, so its text has to be copied. It is
  // not printed and therefore absent from the expected output.
  s.setValue(std::string(150, 'd').data());  // destroyed holding a heap copy: freed
  EXPECT_EQ(o.text(), std::string(100, 'b') + "|" + t5000 + "|[   ]Ethernet1");
}

TEST(StringFormatter, TextsAreTheSameInJson) {
  Output o(cliprint::formatJson);
  cliprint::StringAttrInfo a(o.printer, "interfaceName");
  cliprint::StringAttrInfo b(o.printer, "groupAddress");
  cliprint::StringAttrInfo c(o.printer, "empty");
  cliprint::StringAttrInfo d(o.printer, "made", "with a value");
  a.setValue(Qel::String(std::string(120, 'e')));
  b.setValue("224.1.1.1");
  // A writable array selects the copying setter, so an empty text goes through the copy here,
  // unlike the literal given to b.
  char none[] = "";
  c.setValue(none);
  o.printer.addAttributes("%s %s %s %s", 4, a, b, c, d);
  EXPECT_EQ(o.json(), (Json{{"interfaceName", std::string(120, 'e')},
                            {"groupAddress", "224.1.1.1"},
                            {"empty", ""},
                            {"made", "with a value"}}));
}

// ---- refusals ----

TEST(Formatters, SettersThatNeedTheFormatRefuseAnUnstartedPrinter) {
  TestSupport::Capture out;
  cliprint::PrinterConfig c;
  cliprint::initPrinterConfig(c, uint32_t(out.fd()), cliprint::formatText);
  // Configured for text, but start() is not called, so the setters that choose between text and
  // number by the printer's format have nothing to go by.
  Printer unstarted(c);
  cliprint::BoolAttrInfo b(unstarted, "b");
  cliprint::EnabledAttrInfo e(unstarted, "e");
  cliprint::DeciSecondsAttrInfo d(unstarted, "d");
  TimeDeltaAttrInfo t(unstarted, "t");
  struct Case {
    std::function<void()> set;
    char const* report;
  };
  std::vector<Case> const cases = {
      {[&] { b.setValue(true); },
       "/usr/include/Cli/CliPrint:654: virtual void cliprint::BoolAttrInfo::setValue(bool): Assertion `0' failed."},
      {[&] { e.setValue(true); },
       "IgmpCliPrint:28: virtual void cliprint::EnabledAttrInfo::setValue(bool): Assertion `0' failed."},
      {[&] { d.setValue(1.0); },
       "IgmpCliPrint:48: virtual void cliprint::DeciSecondsAttrInfo::setValue(double): Assertion `0' failed."},
      {[&] { t.setUptime(1.0, 2.0); },
       "IgmpCliPrint:72: virtual void cliprint::TimeDeltaAttrInfo::setUptime(double, double): Assertion `0' "
       "failed."},
      {[&] { t.setExpires(1.0, 2.0); },
       "IgmpCliPrint:90: virtual void cliprint::TimeDeltaAttrInfo::setExpires(double, double): Assertion `0' "
       "failed."},
  };
  for (Case const& k : cases) EXPECT_EQ(errorText<Dovra::AssertException>(k.set), k.report);
  // The refusals must not have stored anything. format() reads 0 although the configuration asked
  // for text, because the printer has not started.
  for (cliprint::AttrInfo const* f : std::initializer_list<cliprint::AttrInfo const*>{&b, &e, &d, &t}) {
    EXPECT_FALSE(f->hasValue);
    EXPECT_EQ(f->format(), 0u);
  }
}

TEST(Formatters, AFormatterWithoutAValueIsRefusedByThePrinter) {
  for (uint32_t fmt : {cliprint::formatText, cliprint::formatJson}) {
    Output o(fmt);
    TimeDeltaAttrInfo uptime(o.printer, "uptime");  // a group whose uptime was never set
    cliprint::StringAttrInfo group(o.printer, "groupAddress");
    group.setValue("224.1.1.1");
    // group has a value and comes first, yet none of it may reach the output: a refused call must
    // not leave part of a line behind.
    EXPECT_EQ(errorText<Dovra::AssertException>([&] { o.printer.addAttributes("%s%s", 2, group, uptime); }),
              "/usr/include/Cli/CliPrint:291: uint64_t cliprint::Attr64Info::getArg(): Assertion `hasValue' failed.");
    EXPECT_EQ(errorText<Dovra::AssertException>([&] { uptime.getArg(); }),
              "/usr/include/Cli/CliPrint:291: uint64_t cliprint::Attr64Info::getArg(): Assertion `hasValue' failed.");
    std::string const written = o.text();
    // The JSON printer still closes its object, so the refused call leaves an empty but valid
    // document.
    EXPECT_EQ(written, fmt == cliprint::formatText ? "" : "{}\n");
  }
}

}  // namespace
