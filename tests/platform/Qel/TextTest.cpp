// Text forms and parsers of the runtime's built-in types, enumerations and
// the network types.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Gmp/IgmpTypes.h"
#include "L3/VrfName.h"
#include "Qel/EnumType.h"
#include "Qel/Exception.h"
#include "support/Errors.h"
#include "Qel/Text.h"
#include "Velto/IntfId.h"
#include "Velto/IpAddr.h"

namespace {

using Qel::String;

// Checks that values survive the trip to text and back, and that bad text raises a RangeException
// with a useful message. Helper parse() reads one value from a C string, and rangeError() yields
// the message, so tests can check its wording. The same pattern covers built-in types, addresses,
// interface ids and VRF names; enumerations are also tested through their type descriptor.
template <typename T>
T parse(char const* text) {
  return Qel::valueFromStrep<T>(String(text));
}

// Takes a callable because the failing call has to run inside errorText, which catches the
// exception and returns its text.
template <typename F>
std::string rangeError(F&& f) {
  return errorText<Qel::RangeException>(f);
}

TEST(TextTest, BuiltinTextFormsReadBack) {
  EXPECT_EQ(Qel::valueToStrep(4294967295ull), String("4294967295"));
  EXPECT_EQ(parse<unsigned int>("4294967295"), 4294967295u);
  EXPECT_EQ(parse<int>("-2147483648"), std::numeric_limits<int>::min());
  EXPECT_EQ(Qel::valueToStrep(true), String("True"));
  EXPECT_FALSE(parse<bool>("False"));
  // Exact equality is intended: 0.1 + 0.2 is 0.30000000000000004, which reads back only if the
  // text carries 17 significant digits.
  for (double d : {0.005, -1.5, 1e300, 0.1 + 0.2}) EXPECT_EQ(parse<double>(Qel::valueToStrep(d).charPtr()), d);
  // NaN compares unequal even to itself, so EXPECT_EQ would fail here.
  EXPECT_TRUE(std::isnan(parse<double>("nan")));
  EXPECT_EQ(parse<double>("-inf"), -std::numeric_limits<double>::infinity());
  // Eight bytes holding a quote, a backslash and a control character, each of which needs escaping
  // in the quoted form.
  String const odd("it's \\ \x01", 8);
  EXPECT_EQ(Qel::valueToStrep(odd), String("'it\\'s \\\\ \\x01'"));
  EXPECT_EQ(parse<String>(Qel::valueToStrep(odd).charPtr()), odd);
}

TEST(TextTest, BadTextRaisesRangeErrors) {
  // This is 2^32, one past the largest value accepted above.
  EXPECT_NE(rangeError([] { parse<unsigned int>("4294967296"); }).find("out of range"), std::string::npos);
  EXPECT_NE(rangeError([] { parse<unsigned short>("-1"); }).find("expected U16"), std::string::npos);
  EXPECT_NE(rangeError([] { parse<unsigned int>("12x"); }).find("after the value"), std::string::npos);
  EXPECT_NE(rangeError([] { parse<String>("'open"); }).find("unterminated"), std::string::npos);
  String const text("abc");
  Qel::StrIter it = text.begin();
  EXPECT_EQ(rangeError([&] { Qel::needString(it, text.end(), "abd"); }), "expected 'abd' but found 'abc'");
  // A failed match must leave the iterator where it was; the deserializeAttr check below relies on
  // that to find 'abc' again.
  EXPECT_EQ(it, text.begin());
  // deserializeAttr names the attribute.
  EXPECT_EQ(rangeError([&] { Qel::deserializeAttr<unsigned int>(it, text.end(), "val"); }),
            "val: expected U32 but found 'abc'");
  EXPECT_EQ(Qel::format("%s-%u", "a", 7u), String("a-7"));
}

TEST(TextTest, NetworkTypesAndVrfNames) {
  // The highest byte is the first octet, so 0x0a010101 gives 10.1.1.1. Output is quoted, while the
  // parser takes quoted and bare addresses alike.
  EXPECT_EQ(Velto::valueToStrep(Velto::IpAddr::fromHostOrder(0x0a010101)), String("'10.1.1.1'"));
  EXPECT_EQ(parse<Velto::IpAddr>("'239.1.1.1'"), Velto::IpAddr::fromHostOrder(0xef010101));
  EXPECT_EQ(parse<Velto::IpAddr>("10.0.0.1"), Velto::IpAddr::fromHostOrder(0x0a000001));
  EXPECT_EQ(rangeError([] { parse<Velto::IpAddr>("10.0.0.256"); }), "invalid IPv4 address '10.0.0.256'");
  EXPECT_EQ(parse<Velto::IntfId>("'Ethernet1/2'"), *Velto::IntfId::parse("Ethernet1/2"));
  // Quoted empty text is valid and gives the empty id, unlike an unknown name, which throws.
  EXPECT_EQ(parse<Velto::IntfId>("''"), Velto::IntfId());
  EXPECT_EQ(Velto::IntfId(String("Vlan10")), *Velto::IntfId::parse("Vlan10"));
  EXPECT_TRUE(Velto::IntfId(String()).isEmpty());
  EXPECT_EQ(rangeError([] { Velto::IntfId(String("Bogus1")); }), "invalid interface name 'Bogus1'");

  std::string const hundred(100, 'v');
  EXPECT_EQ(L3::VrfName(hundred).length(), 100u);
  // 100 bytes is the longest name allowed, so one more must throw. Parsing has to enforce the same
  // limit as the constructor, with the same message.
  EXPECT_EQ(rangeError([&] { L3::VrfName(hundred + "v"); }), "VrfName::bytes > VrfName::maxLength not allowed");
  EXPECT_EQ(rangeError([&] { parse<L3::VrfName>(("'" + hundred + "v'").c_str()); }),
            "VrfName::bytes > VrfName::maxLength not allowed");
  EXPECT_EQ(parse<L3::VrfName>("'red'"), L3::VrfName("red"));
}

TEST(EnumTypeTest, NamesNumbersAndUnknowns) {
  using E = Qel::EnumType<unsigned int>;
  Qel::QelType const* const t = &Gmp::Igmp::_qelType_IgmpVersion;
  EXPECT_EQ(E::stringValue(t, 3), String("igmpVersion3"));
  EXPECT_EQ(E::valueToStrep(t, 2), String("'igmpVersion2'"));
  EXPECT_EQ(E::instance(t, String("igmpVersion1")), 1u);
  EXPECT_EQ(E::instance(t, 99), 99u);  // numbers are kept as they are
  // A number without an enumerator prints as its digits, whereas an unknown name is an error.
  EXPECT_EQ(E::stringValue(t, 99), String("99"));
  EXPECT_EQ(rangeError([&] { E::instance(t, String("igmpVersion9")); }),
            "'igmpVersion9' is not an enumerator of Gmp::Igmp::IgmpVersion");
  // Enumerators can be read from a quoted name, a bare name or a number.
  EXPECT_EQ(parse<Gmp::Igmp::IgmpVersion>("'igmpVersion2'"), Gmp::Igmp::igmpVersion2);
  EXPECT_EQ(parse<Gmp::Igmp::IgmpVersion>("igmpVersion3"), Gmp::Igmp::igmpVersion3);
  EXPECT_EQ(parse<Gmp::Igmp::IgmpFilterMode>("1"), Gmp::Igmp::filterModeInclude);
}

}  // namespace
