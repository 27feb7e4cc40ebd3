// The command-line printer: printf-style text output with type-checked
// arguments, the JSON document built by the structure operations (parsed
// back to prove it valid), refusals that print nothing, buffered writes,
// and control-C.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "Dovra/Assert.h"
#include "cliprint/Printer.h"
#include "support/Capture.h"
#include "support/Errors.h"

namespace {

using cliprint::Printer;
using cliprint::PrinterException;
using Json = nlohmann::ordered_json;

// Formatters that take any value directly, so these tests need none of the
// model's formatters.
struct Value32 : cliprint::Attr32Info {
  Value32(Printer const& p, char const* name, uint32_t kind) : Attr32Info(p, name, kind) {}
  // Returns the formatter itself so that a value can be set inside the call that prints it, as in
  // p.addAttributes("%s", 1, v.text(s)).
  Value32& text(char const* s) {
    textIs(s);
    return *this;
  }
  Value32& integer(long long v) {
    integerIs(v);
    return *this;
  }
};
// The kind is fixed to double, yet text() lets it hold a text: text output accepts that, as for a
// time already formatted, while JSON output refuses it because kind and value disagree.
struct Value64 : cliprint::Attr64Info {
  Value64(Printer const& p, char const* name) : Attr64Info(p, name, cliprint::kindDouble) {}
  Value64& number(double v) {
    numberIs(v);
    return *this;
  }
  Value64& text(char const* s) {
    textIs(s);
    return *this;
  }
};

cliprint::PrinterConfig config(int fd, uint32_t fmt) {
  cliprint::PrinterConfig c;
  cliprint::initPrinterConfig(c, uint32_t(fd), fmt);
  return c;
}

// What `body` prints on a started printer of format `fmt`, ended after it.
std::string render(uint32_t fmt, std::function<void(Printer&)> const& body) {
  // Declared outside the block so that it outlives the printer, whose destructor can still write
  // to this descriptor; the text is read only once the printer is gone.
  TestSupport::Capture out;
  {
    Printer printer(config(out.fd(), fmt));
    printer.start();
    body(printer);
    printer.end();
  }
  return out.text();
}

// Json::parse() throws on malformed input, so a test that goes through here also fails when the
// output is not valid JSON. The ordered type keeps members in the order they were printed.
Json document(std::function<void(Printer&)> const& body) { return Json::parse(render(cliprint::formatJson, body)); }

// ---- text output ----

struct TextCase {
  char const* format;
  std::vector<cliprint::Arg> args;
  std::string expected;
};

TEST(PrinterText, FramesPrintTheirFormatWithTypedArguments) {
  std::vector<TextCase> const cases = {
      {"%-17s%-25s%-10s\n", {"Group Address", "Interface", "Uptime"},
       "Group Address    Interface                Uptime    \n"},
      {"%-5s|", {"longer than five"}, "longer than five|"},
      {"%d/%i/%u/%x/%X/%o", {-3, 42, 7u, 255, 255, 8}, "-3/42/7/ff/FF/10"},
      {"%.0f deciseconds", {5.0}, "5 deciseconds"},
      {"%.0f|%.0f", {2.5, 312.5}, "2|312"},  // printf's rounding to even
      {"%6.2f|%e|%g", {3.14159, 1500.0, 0.5}, "  3.14|1.500000e+03|0.5"},
      {"100%% %c", {'x'}, "100% x"},
      {"%ld %lld %hd", {1, 2, 3}, "1 2 3"},  // length modifiers follow the argument's own type
      {"no conversions\n", {}, "no conversions\n"},
      {"%s", {""}, ""},
  };
  for (TextCase const& c : cases) {
    std::string const text = render(cliprint::formatText, [&](Printer& p) { p.addFrillsArgs(c.format, c.args); });
    EXPECT_EQ(text, c.expected) << c.format;
  }
}

// Texts padded to a width and plain integers are formatted without printf:
// what they give must be printf's, byte for byte.
TEST(PrinterText, PaddedTextsAndIntegersAreWhatPrintfGives) {
  std::string const longText(120, 'x');
  std::vector<std::string> const specs = {"%s", "%0s", "%1s", "%5s", "%17s", "%-s", "%-1s", "%-5s", "%-17s", "%-25s",
                                          "%--9s", "%.3s", "%-10.2s", "%d", "%i", "%5d", "%-5d", "%+d", "%05d", "% d"};
  std::vector<char const*> const texts = {"", "a", "Ethernet1", "239.255.255.255", "exactly seventeen", longText.c_str()};
  // 4294967295 does not fit a 32-bit int, so an integer narrowed on the way would print as -1; the
  // limits of long long test the same at 64 bits, where negating the smallest value would
  // overflow.
  std::vector<long long> const integers = {0, 1, -1, 42, -2147483648LL, 4294967295LL,
                                           std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max()};
  for (std::string const& spec : specs) {
    std::string const format = "[" + spec + "]";
    if (spec.back() == 's') {
      for (char const* text : texts) {
        char expected[256];
        std::snprintf(expected, sizeof expected, format.c_str(), text);
        std::string out;
        cliprint::Arg const arg(text);
        cliprint::formatArgs(out, format.c_str(), std::span(&arg, 1));
        EXPECT_EQ(out, expected) << format << " with \"" << text << "\"";
      }
    } else {
      // Only the snprintf side needs the ll modifier, because the printer goes by the type the
      // argument holds. The last two characters are replaced: [%05d] becomes [%05lld]. For %i this
      // gives %lld, which prints the same.
      std::string const wide = format.substr(0, format.size() - 2) + "lld]";
      for (long long v : integers) {
        char expected[64];
        std::snprintf(expected, sizeof expected, wide.c_str(), v);
        std::string out;
        cliprint::Arg const arg(v);
        cliprint::formatArgs(out, format.c_str(), std::span(&arg, 1));
        EXPECT_EQ(out, expected) << format << " with " << v;
      }
    }
  }
}

TEST(PrinterText, FormattersPrintWhatTheyHold) {
  std::string const text = render(cliprint::formatText, [](Printer& p) {
    Value32 name(p, "interfaceName", cliprint::kindString);
    Value32 ttl(p, "multicastTTL", cliprint::kindInt);
    Value64 deci(p, "maxQueryResponse");
    Value64 uptime(p, "uptime");  // a time formatter holds its text in text output
    name.text("Ethernet1");
    ttl.integer(-1);
    deci.number(100.0);
    uptime.text("0:05:07");
    // The number after the format must equal the count of formatters that follow; a wrong one is
    // refused. Each conversion is checked against what the formatter holds, so the 64-bit uptime
    // goes under %s because it holds a text.
    p.addAttributes("%s is up %d %.0f %s\n", 4, name, ttl, deci, uptime);
    p.addFrills("[%-10s]\n", name);
  });
  EXPECT_EQ(text, "Ethernet1 is up -1 100 0:05:07\n[Ethernet1 ]\n");
}

// The nesting is still followed in text output, so these calls have to pair up as in JSON even
// though only addFrills() adds to the text.
TEST(PrinterText, StructureAndJsonOnlyOperationsPrintNothing) {
  std::string const text = render(cliprint::formatText, [](Printer& p) {
    Value32 key(p, "", cliprint::kindString);
    Value32 mode(p, "filterMode", cliprint::kindString);
    mode.text("filterModeInclude");
    p.startList("groupList");
    p.startListEntry();
    p.addAttributesJson(1, mode);
    p.startSubmodel("groupDetail");
    p.startDict("sources");
    key.text("10.1.1.1");
    key.isKey = true;
    p.startDictEntry(key);
    p.addFrills("row\n");
    p.endDictEntry();
    p.endDict();
    p.endSubmodel();
    p.endListEntry();
    p.endList();
  });
  EXPECT_EQ(text, "row\n");
}

TEST(PrinterText, MismatchedArgumentsAreRefusedBeforeAnythingIsPrinted) {
  struct Refusal {
    char const* format;
    std::vector<cliprint::Arg> args;
    char const* reason;
  };
  // The reasons are parts of the full message. No argument is converted to suit its conversion,
  // not even the integer 5 for %.0f. In "%s %s" the first conversion alone would succeed, so the
  // whole format has to be checked before output begins.
  std::vector<Refusal> const cases = {
      {"%s", {42}, "%s needs a text, argument 1 is an integer"},
      {"%d", {"42"}, "%d needs an integer, argument 1 is a text"},
      {"%.0f", {5}, "%f needs a double, argument 1 is an integer"},
      {"%x", {1.0}, "%x needs an integer, argument 1 is a double"},
      {"%s %s", {"one"}, "more conversions than the 1 argument(s) given"},
      {"%s", {"one", "two"}, "1 conversion(s) for 2 argument(s)"},
      {"%n", {1}, "conversion %n is not supported"},
      {"%p", {"x"}, "conversion %p is not supported"},
      {"%*d", {3, 4}, "conversion %* is not supported"},
      {"50%", {}, "ends inside a conversion"},
      {"%99999d", {1}, "width too large"},
      {"%s", {static_cast<char const*>(nullptr)}, "argument 1 is a null text"},
  };
  for (Refusal const& c : cases) {
    TestSupport::Capture out;
    Printer p(config(out.fd(), cliprint::formatText));
    p.start();
    // Printed first to show that a refusal loses no earlier output, adds nothing of its own and
    // leaves the printer fit to be ended.
    p.addFrills("before|");
    std::string const error = errorText<PrinterException>([&] { p.addFrillsArgs(c.format, c.args); });
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.format << ": " << error;
    p.end();
    EXPECT_EQ(out.text(), "before|") << c.format;
  }
}

TEST(PrinterText, FormattersMustHoldAValueAndBelongToThePrinter) {
  TestSupport::Capture out;
  Printer p(config(out.fd(), cliprint::formatText));
  Value32 early(p, "early", cliprint::kindString);  // made before start(): no handle
  early.text("x");
  p.start();
  Value32 empty(p, "interfaceName", cliprint::kindString);
  Value64 noTime(p, "uptime");
  // The whole message is compared, so the path, line number and signature quoted in it are part of
  // the tested behaviour.
  EXPECT_EQ(errorText<Dovra::AssertException>([&] { p.addAttributes("%s", 1, empty); }),
            "/usr/include/Cli/CliPrint:257: uintptr_t cliprint::Attr32Info::getArg(): Assertion `hasValue' failed.");
  EXPECT_EQ(errorText<Dovra::AssertException>([&] { p.addFrills("%s", noTime); }),
            "/usr/include/Cli/CliPrint:291: uint64_t cliprint::Attr64Info::getArg(): Assertion `hasValue' failed.");
  // The formatter was made for this very printer but before start(), when handle() was still 0, so
  // it is refused as if it belonged elsewhere.
  EXPECT_NE(errorText<PrinterException>([&] { p.addAttributes("%s", 1, early); }).find("another printer"),
            std::string::npos);
  empty.text("y");
  EXPECT_NE(errorText<PrinterException>([&] { p.addAttributes("%s", 2, empty); }).find("count 2"),
            std::string::npos);
  p.end();
  EXPECT_EQ(out.text(), "");
}

TEST(PrinterText, GetArgAnswersByFormat) {
  TestSupport::Capture out;
  Printer text(config(out.fd(), cliprint::formatText));
  Printer json(config(out.fd(), cliprint::formatJson));
  Value32 unstarted(text, "", cliprint::kindString);
  text.start();
  json.start();
  Value32 t(text, "a", cliprint::kindString);
  Value32 j(json, "a", cliprint::kindString);
  Value64 d(json, "b");
  t.text("x");
  j.text("x");
  d.number(1.5);
  unstarted.text("x");
  // In text output getArg() gives a pointer to the text as an integer; the comparison with a
  // string_view is by characters, not by address.
  EXPECT_EQ(reinterpret_cast<char const*>(t.getArg()), std::string_view("x"));
  // In JSON output it gives the formatter's own address instead. The cast names the base class,
  // because the address of a base part need not equal that of the whole object.
  EXPECT_EQ(j.getArg(), reinterpret_cast<uintptr_t>(static_cast<cliprint::Attr32Info*>(&j)));
  EXPECT_EQ(d.getArg(), uint64_t(reinterpret_cast<uintptr_t>(static_cast<cliprint::Attr64Info*>(&d))));
  // This formatter does hold a value, so the failure is not the hasValue one but the one for a
  // formatter made before start().
  EXPECT_EQ(errorText<Dovra::AssertException>([&] { unstarted.getArg(); }),
            "/usr/include/Cli/CliPrint:262: uintptr_t cliprint::Attr32Info::getArg(): Assertion `0' failed.");
  json.end();
  text.end();
}

// ---- JSON output ----

TEST(PrinterJson, StructureOperationsShapeOneDocument) {
  Json const doc = document([](Printer& p) {
    Value32 mode(p, "filterMode", cliprint::kindString);
    Value32 group(p, "groupAddress", cliprint::kindString);
    Value32 key(p, "", cliprint::kindString);
    Value32 element(p, "", cliprint::kindString);
    Value32 count(p, "robustness", cliprint::kindInt);
    Value32 on(p, "igmpEnabled", cliprint::kindBool);
    Value64 uptime(p, "uptime");
    p.startList("groupList");
    p.startListEntry();
    mode.text("filterModeExclude");
    group.text("224.1.1.1");
    uptime.number(1700000000.25);
    p.addAttributesJson(1, mode);
    // In JSON the format is not used: each formatter becomes a member under its own name, here
    // groupAddress and uptime, with the double written as a number and not as text.
    p.addAttributes("%-17s%s", 2, group, uptime);
    p.addFrills("frills are text only\n");
    p.startSubmodel("groupDetail");
    p.startDict("sources");
    key.text("10.1.1.1");
    key.isKey = true;
    p.startDictEntry(key);
    p.addAttributes("    Source: %s\n", 1, key);  // an unnamed value inside an object is left out
    p.endDictEntry();
    p.endDict();
    p.endSubmodel();
    p.endListEntry();
    p.endList();
    p.startDict("IgmpInterfaces");
    p.endDict();
    p.startList("multicastGroups");
    element.text("239.1.1.1");
    p.addAttributes("    %s\n", 1, element);  // an unnamed value inside a list is a plain element
    count.integer(2);
    p.addAttributes("%d", 1, count);  // a named one becomes an element object
    p.endList();
    // A boolean is held as an integer; the 1 comes out as true because the formatter's kind is
    // kindBool.
    on.integer(1);
    p.addAttributes("%s", 1, on);
  });
  Json const expected = Json::parse(R"({
    "groupList": [{"filterMode": "filterModeExclude", "groupAddress": "224.1.1.1", "uptime": 1700000000.25,
                   "groupDetail": {"sources": {"10.1.1.1": {}}}}],
    "IgmpInterfaces": {},
    "multicastGroups": ["239.1.1.1", {"robustness": 2}],
    "igmpEnabled": true
  })");
  EXPECT_EQ(doc, expected);
  EXPECT_EQ(doc.dump(), expected.dump());  // members in the order they were added
}

TEST(PrinterJson, LayoutIsIndentedAndEndsTheLine) {
  std::string const text = render(cliprint::formatJson, [](Printer& p) {
    Value32 name(p, "interfaceName", cliprint::kindString);
    name.text("Ethernet1");
    p.startList("groupList");
    p.startListEntry();
    p.addAttributesJson(1, name);
    p.endListEntry();
    p.endList();
    p.startDict("members");
    p.endDict();
  });
  // Two spaces are added per level, and an empty container closes on its own line as {} instead of
  // being spread over two. The empty document below follows the same rule.
  EXPECT_EQ(text,
            "{\n"
            "  \"groupList\": [\n"
            "    {\n"
            "      \"interfaceName\": \"Ethernet1\"\n"
            "    }\n"
            "  ],\n"
            "  \"members\": {}\n"
            "}\n");
  EXPECT_EQ(render(cliprint::formatJson, [](Printer&) {}), "{}\n");
}

TEST(PrinterJson, TextsAreEscapedIntoValidJson) {
  // The second text is what a JSON parser reads back, not the raw output, so escapes do not show.
  // Bytes that are not valid UTF-8 each become U+FFFD, bytes ef bf bd: the cut-off e2 82 gives two
  // of them and the encoded surrogate ed a0 80 gives three.
  std::vector<std::pair<std::string, std::string>> const cases = {
      {"plain", "plain"},
      {"quote \" and back\\slash", "quote \" and back\\slash"},
      {"line\nend\ttab\rcr\b\f", "line\nend\ttab\rcr\b\f"},
      {std::string("\x01\x1f", 2), std::string("\x01\x1f", 2)},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate \xed\xa0\x80", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (auto const& [input, expected] : cases) {
    Json const doc = document([&](Printer& p) {
      Value32 v(p, "name \"quoted\"", cliprint::kindString);
      Value32 key(p, "", cliprint::kindString);
      v.text(input.c_str());
      key.text(input.c_str());
      p.addAttributes("%s", 1, v);
      p.startDict("byKey");
      p.startDictEntry(key);
      p.endDictEntry();
      p.endDict();
    });
    EXPECT_EQ(doc["name \"quoted\""], expected);
    EXPECT_TRUE(doc["byKey"].contains(expected));
  }
}

TEST(PrinterJson, AnyBytesMakeValidJsonAndValidUtf8ComesBackUnchanged) {
  // A constant seed makes the same 3000 texts on every run, so a failing index can be looked at
  // again.
  std::mt19937 random(11);
  std::vector<std::string> texts;
  for (int n = 0; n < 3000; ++n) {
    std::string t(random() % 12, '\0');
    for (char& c : t) c = char(random());  // zeros too: the text ends at the first
    texts.push_back(t);
  }
  Json const doc = document([&](Printer& p) {
    Value32 v(p, "", cliprint::kindString);
    p.startList("texts");
    for (std::string const& t : texts) p.addAttributes("%s", 1, v.text(t.c_str()));
    p.endList();
  });
  ASSERT_EQ(doc["texts"].size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    // Built again from the C string so that it ends at the first zero byte, as the text given to
    // the printer did.
    std::string const sent(texts[i].c_str());
    std::string const back = doc["texts"][i].get<std::string>();
    bool validUtf8 = true;
    // dump() with its default settings throws on invalid UTF-8, which makes the library the judge
    // of validity. For an invalid text only the successful parse of the whole document is
    // required; a valid one must come back byte for byte.
    try {
      (void)Json(sent).dump();
    } catch (nlohmann::json::exception const&) {
      validUtf8 = false;
    }
    if (validUtf8) {
      EXPECT_EQ(back, sent) << i;
    }
  }
}

TEST(PrinterJson, NumbersReadBackExactlyAndNonFiniteOnesAreNull) {
  double const inf = std::numeric_limits<double>::infinity();
  // Covers both ends of the range, from the smallest subnormal 4.9e-324 to the largest double. The
  // %f below plays no part in JSON: printf would turn 1e-7 into 0.000000, yet the value must read
  // back exactly.
  std::vector<double> const finite = {0.0,  -0.0,   0.5,    5.0,    1e-7, 0.1, 1700000000.123456, 1e15, 1e16,
                                      1e300, -2.5e-300, 4.9e-324, 1.7976931348623157e308, 12345.6789};
  Json const doc = document([&](Printer& p) {
    Value64 v(p, "");
    p.startList("finite");
    for (double d : finite) p.addAttributes("%f", 1, v.number(d));
    p.endList();
    p.startList("other");
    for (double d : {inf, -inf, std::nan("")}) p.addAttributes("%f", 1, v.number(d));
    p.endList();
  });
  ASSERT_EQ(doc["finite"].size(), finite.size());
  for (size_t i = 0; i < finite.size(); ++i) EXPECT_EQ(doc["finite"][i].get<double>(), finite[i]) << i;
  EXPECT_EQ(doc["other"], Json::parse("[null, null, null]"));
  EXPECT_EQ(render(cliprint::formatJson,
                   [](Printer& p) {
                     Value64 v(p, "x");
                     // An empty format passes in JSON output though a formatter follows, because
                     // names and values come from the formatters. The number is printed as the
                     // short 0.1, without the further digits of its binary value.
                     p.addAttributes("", 1, v.number(0.1));
                     Value32 i(p, "y", cliprint::kindInt);
                     p.addAttributes("", 1, i.integer(-2147483647 - 1));
                   }),
            "{\n  \"x\": 0.1,\n  \"y\": -2147483648\n}\n");
}

TEST(PrinterJson, KindAndValueMustAgree) {
  TestSupport::Capture out;
  Printer p(config(out.fd(), cliprint::formatJson));
  p.start();
  Value32 textAsInt(p, "a", cliprint::kindInt);
  Value64 timeText(p, "b");
  Value32 odd(p, "c", 3);
  Value32 fine(p, "d", cliprint::kindString);
  fine.text("kept");
  textAsInt.text("x");
  timeText.text("0:00:01");
  odd.integer(1);
  for (cliprint::Arg const& a : std::vector<cliprint::Arg>{textAsInt, timeText, odd}) {
    // The good value comes first, so a printer that wrote as it went would leave "kept" in the
    // document before reaching the bad one. The check has to cover the arguments as a whole before
    // output starts.
    std::array<cliprint::Arg, 2> const args{fine, a};
    EXPECT_NE(errorText<PrinterException>([&] { p.addAttributesArgs("", 2, args); }).find("holds"),
              std::string::npos);
  }
  Value32 noValue(p, "", cliprint::kindString);
  p.startDict("d");
  // The refused entry is not opened, so the dictionary is still the innermost structure and
  // endDict() below is in place.
  EXPECT_THROW(p.startDictEntry(noValue), Dovra::AssertException);
  p.endDict();
  p.end();
  EXPECT_EQ(Json::parse(out.text()), Json::parse(R"({"d": {}})"));  // the refused calls wrote nothing
}

// ---- structure, life and refusals ----

TEST(PrinterStructure, OperationsOutOfPlaceAreRefused) {
  struct Misuse {
    char const* what;
    std::function<void(Printer&)> body;
  };
  std::vector<Misuse> const cases = {
      {"endList() inside the document", [](Printer& p) { p.endList(); }},
      {"startListEntry() inside the document", [](Printer& p) { p.startListEntry(); }},
      {"startDictEntry() inside a list", [](Printer& p) {
         Value32 k(p, "", cliprint::kindString);
         k.text("k");
         p.startList("l");
         p.startDictEntry(k);
       }},
      {"startList() inside a list", [](Printer& p) {
         p.startList("l");
         p.startList("m");
       }},
      {"startSubmodel() inside a dictionary", [](Printer& p) {
         p.startDict("d");
         p.startSubmodel("s");
       }},
      {"endDict() inside a submodel", [](Printer& p) {
         p.startSubmodel("s");
         p.endDict();
       }},
      {"endListEntry() inside a list", [](Printer& p) {
         p.startList("l");
         p.endListEntry();
       }},
      {"end() with a list entry still open", [](Printer& p) {
         p.startList("l");
         p.startListEntry();
         p.end();
       }},
  };
  // Both formats run the same cases: text output prints nothing for structure, yet must refuse the
  // same misplaced calls.
  for (uint32_t fmt : {cliprint::formatText, cliprint::formatJson}) {
    for (Misuse const& c : cases) {
      TestSupport::Capture out;
      Printer p(config(out.fd(), fmt));
      p.start();
      EXPECT_NE(errorText<PrinterException>([&] { c.body(p); }).find(c.what), std::string::npos) << c.what;
    }
  }
}

TEST(PrinterStructure, PrinterLifeIsStartOperationsEnd) {
  TestSupport::Capture out;
  Printer p(config(out.fd(), cliprint::formatText));
  EXPECT_EQ(p.handle(), 0u);
  EXPECT_NE(errorText<PrinterException>([&] { p.addFrills("x"); }).find("outside start() and end()"),
            std::string::npos);
  EXPECT_THROW(p.end(), PrinterException);
  p.start();
  EXPECT_EQ(p.handle(), cliprint::formatText);
  EXPECT_THROW(p.start(), PrinterException);
  p.end();
  EXPECT_THROW(p.end(), PrinterException);
  EXPECT_THROW(p.startList("late"), PrinterException);
}

TEST(PrinterStructure, OnlyTextAndJsonAreAccepted) {
  for (uint32_t fmt : {0u, 3u, 4u, 0xffffffffu}) {
    cliprint::PrinterConfig c;
    c.fd = 7;
    c.format = 1;
    EXPECT_EQ(errorText<cliprint::InvalidFormatException>([&] { cliprint::initPrinterConfig(c, 1, fmt); }),
              "output format " + std::to_string(fmt) + " is not supported: use 1 (text) or 2 (JSON)");
    EXPECT_EQ(c.fd, 7);  // left unchanged
    EXPECT_EQ(c.format, 1u);
    // Filled by hand, past initPrinterConfig(): the constructor must check the format itself.
    cliprint::PrinterConfig raw;
    raw.fd = 1;
    raw.format = fmt;
    EXPECT_THROW(Printer{raw}, cliprint::InvalidFormatException);
  }
  cliprint::PrinterConfig c;
  // 0x80000000 is one more than the largest int, so it cannot be a descriptor; it is refused with
  // the same exception type as a wrong format.
  EXPECT_THROW(cliprint::initPrinterConfig(c, 0x80000000u, 1), cliprint::InvalidFormatException);
  EXPECT_THROW(Printer{c}, cliprint::InvalidFormatException);  // never filled
}

TEST(PrinterOutput, LargeOutputArrivesWholeAndInOrder) {
  std::string expected;
  std::string const text = render(cliprint::formatText, [&](Printer& p) {
    for (int i = 0; i < 20000; ++i) {
      p.addFrills("%-17s%d\n", "224.1.1.1", i);
      // The address has nine characters, so the width of 17 adds eight spaces. The 20000 lines
      // come to 448890 bytes, and the running number in each makes a lost or misplaced piece
      // visible.
      expected += "224.1.1.1        " + std::to_string(i) + "\n";
    }
  });
  EXPECT_EQ(text.size(), expected.size());
  EXPECT_EQ(text, expected);
}

TEST(PrinterOutput, ADestroyedPrinterWritesWhatItGathered) {
  TestSupport::Capture out;
  {
    Printer p(config(out.fd(), cliprint::formatJson));
    p.start();
    // Neither endList() nor end() follows: the destructor writes the gathered text but closes no
    // brackets, so the output stops in the middle of the document.
    p.startList("groupList");
  }
  EXPECT_EQ(out.text(), "{\n  \"groupList\": [");
}

TEST(PrinterOutput, AFailedWriteIsReported) {
  // Writing to a descriptor opened only for reading fails with EBADF, whatever it refers to.
  int const readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  {
    Printer p(config(readOnly, cliprint::formatText));
    p.start();
    // No error here: the short text is only gathered, and the failed write surfaces at end().
    p.addFrills("lost\n");
    EXPECT_NE(errorText<PrinterException>([&] { p.end(); }).find("writing to descriptor"), std::string::npos);
  }
  ::close(readOnly);
}

// ---- control-C ----

struct sigaction sigintAction() {
  // With a null new action, sigaction() only reports the current one and changes nothing.
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  return now;
}

TEST(PrinterSigint, ControlCRaisesOutOfTheNextOperationOnce) {
  struct sigaction const before = sigintAction();
  TestSupport::Capture out;
  {
    Printer p(config(out.fd(), cliprint::formatText));
    p.start();
    p.addFrills("one\n");
    ::raise(SIGINT);  // caught: the process goes on
    // The pending interruption is thrown before the operation prints, so "two" is missing from the
    // output while the text gathered earlier is kept.
    try {
      p.addFrills("two\n");
      ADD_FAILURE() << "no sigintException";
    } catch (cliprint::sigintException const& e) {
      EXPECT_STREQ(e.what(), "interrupted by control-c");
    }
    p.addFrills("three\n");  // the interruption was reported once
    p.end();
    EXPECT_EQ(sigintAction().sa_handler, before.sa_handler);  // restored at end()
  }
  EXPECT_EQ(out.text(), "one\nthree\n");
}

TEST(PrinterSigint, AnIgnoredSigintStaysIgnoredAndTheOldHandlerComesBack) {
  struct sigaction ignore {};
  // An ignored SIGINT must not be replaced by a handler: the signal then has no effect and no
  // operation throws.
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved {};
  ::sigaction(SIGINT, &ignore, &saved);
  {
    TestSupport::Capture out;
    Printer p(config(out.fd(), cliprint::formatText));
    p.start();
    EXPECT_EQ(sigintAction().sa_handler, SIG_IGN);
    ::raise(SIGINT);
    EXPECT_NO_THROW(p.addFrills("still here\n"));
  }
  ::sigaction(SIGINT, &saved, nullptr);
  EXPECT_EQ(sigintAction().sa_handler, saved.sa_handler);
  {
    TestSupport::Capture out;
    Printer p(config(out.fd(), cliprint::formatText));
    p.start();
    EXPECT_NE(sigintAction().sa_handler, saved.sa_handler);
  }  // destroyed without end(): restored all the same
  EXPECT_EQ(sigintAction().sa_handler, saved.sa_handler);
}

TEST(PrinterSigint, TheTestSeamInterruptsTheNthOperation) {
  TestSupport::Capture out;
  Printer p(config(out.fd(), cliprint::formatJson));
  p.start();
  // The count starts here: startList() is the first operation, startListEntry() the second and
  // endListEntry() the third, which throws.
  cliprint::testing::interruptAfter(3);
  p.startList("groupList");
  p.startListEntry();
  EXPECT_THROW(p.endListEntry(), cliprint::sigintException);
  // The interrupted call changed nothing, so the list entry is still open and the same call can be
  // repeated.
  EXPECT_NO_THROW(p.endListEntry());
  // Zero switches the seam off; its state lies outside the printer and could otherwise reach later
  // tests.
  cliprint::testing::interruptAfter(0);
}

TEST(PrinterSigint, ACatchHeldBeforeAPrinterIsPolled) {
  struct sigaction const before = sigintAction();
  {
    // Catches SIGINT without a printer. The constructor installs the handler, throwIfInterrupted()
    // does the polling that printer operations do for themselves, and the destructor restores the
    // old handler.
    cliprint::SigintCatch const held;
    EXPECT_NE(sigintAction().sa_handler, before.sa_handler);
    EXPECT_NO_THROW(cliprint::throwIfInterrupted());
    ::raise(SIGINT);
    EXPECT_THROW(cliprint::throwIfInterrupted(), cliprint::sigintException);
    EXPECT_NO_THROW(cliprint::throwIfInterrupted());  // reported once
    // A printer started meanwhile shares the catch and keeps it held.
    TestSupport::Capture out;
    {
      Printer p(config(out.fd(), cliprint::formatText));
      p.start();
      p.end();
    }
    // end() has given up the printer's share, but the outer catch still holds the handler; it is
    // restored when the last holder goes.
    EXPECT_NE(sigintAction().sa_handler, before.sa_handler);
  }
  EXPECT_EQ(sigintAction().sa_handler, before.sa_handler);
}

// ---- output cut short ----

TEST(PrinterPartial, TheJsonDocumentIsClosedAtAnyDepthAndSaysWhy) {
  // `body` may leave its structures open; `expected` is the closed document without the two
  // members that endPartial() adds.
  struct Case {
    char const* what;
    std::function<void(Printer&)> body;
    Json expected;
  };
  std::vector<Case> const cases = {
      {"nothing open", [](Printer&) {}, Json::object()},
      {"inside a list entry",
       [](Printer& p) {
         Value32 v(p, "groupAddress", cliprint::kindString);
         p.startList("groupList");
         p.startListEntry();
         p.addAttributesJson(1, v.text("224.1.1.1"));
         p.endListEntry();
         p.startListEntry();
       },
       Json::parse(R"({"groupList": [{"groupAddress": "224.1.1.1"}, {}]})")},
      {"inside a dictionary entry of a submodel",
       [](Printer& p) {
         Value32 key(p, "", cliprint::kindString);
         p.startList("groupList");
         p.startListEntry();
         p.startSubmodel("groupDetail");
         p.startDict("sources");
         key.isKey = true;
         p.startDictEntry(key.text("10.1.1.1"));
       },
       Json::parse(R"({"groupList": [{"groupDetail": {"sources": {"10.1.1.1": {}}}}]})")},
  };
  for (Case const& c : cases) {
    TestSupport::Capture out;
    {
      Printer p(config(out.fd(), cliprint::formatJson));
      p.start();
      c.body(p);
      // The first text is for text output and must not appear here; the second becomes
      // partialReason, with its quotes escaped. Unlike end(), endPartial() accepts open
      // structures, closes them from the inside out and then ends the printer, so the next
      // operation is refused.
      p.endPartial("not in JSON\n", "interrupted by \"control-c\"");
      EXPECT_THROW(p.addFrills("x"), PrinterException) << c.what;
    }
    Json expected = c.expected;
    expected["partial"] = true;
    expected["partialReason"] = "interrupted by \"control-c\"";
    EXPECT_EQ(Json::parse(out.text()), expected) << c.what << "\n" << out.text();
  }
}

TEST(PrinterPartial, TextGetsItsLineOnALineOfItsOwn) {
  // Runs once with the output at the start of a line and once in the middle of one: a newline is
  // put in first only in the latter case, so neither a joined nor an empty line appears.
  for (bool midLine : {false, true}) {
    TestSupport::Capture out;
    {
      Printer p(config(out.fd(), cliprint::formatText));
      p.start();
      p.startList("groupList");
      p.addFrills(midLine ? "224.1.1.1        " : "224.1.1.1\n");
      // The next operation throws, so "Ethernet1" is lost and the list is still open when
      // endPartial() runs.
      cliprint::testing::interruptAfter(1);
      EXPECT_THROW(p.addFrills("Ethernet1\n"), cliprint::sigintException);
      p.endPartial("exiting interrupted by control-c\n", "interrupted by control-c");  // not interrupted again
      cliprint::testing::interruptAfter(0);
    }
    EXPECT_EQ(out.text(), midLine ? "224.1.1.1        \nexiting interrupted by control-c\n"
                                  : "224.1.1.1\nexiting interrupted by control-c\n");
  }
}

}  // namespace
