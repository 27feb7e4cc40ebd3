// The model's value types: order, hash, text and short forms, parsing, the
// attribute-log form and the reflective hooks; and the range errors.
#include <gtest/gtest.h>

#include <sstream>

#include "Qel/AllocTrack.h"
#include "Qel/Exception.h"
#include "support/Errors.h"
#include "Qel/GenericIfImpl.h"
#include "Qel/NboAttrLog.h"
#include "igmp/IgmpConfig.h"

namespace {

using Qel::GenericIf;
using Qel::Ptr;
using Qel::String;
using Routing::Igmp::Robustness;
using Routing::Igmp::SourceGroup;

// Dereferences the parse result without a check, so only well-formed address literals may be
// passed.
Velto::IpAddr ip(char const* text) { return *Velto::IpAddr::parse(text); }
SourceGroup sg(char const* source, char const* group) { return SourceGroup(ip(source), ip(group)); }

// A second, self-contained computation of the hash, so the expected values do not come from the
// code under test. The arithmetic relies on uint32_t wrapping modulo 2^32. Zero bytes leave h at
// 0, so eight of them hash to 0.
uint32_t oneAtATime(std::initializer_list<uint8_t> bytes) {
  uint32_t h = 0;
  for (uint8_t b : bytes) {
    h += b;
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}

// Fixes the expected exception type, so the tests below have only the message text to compare.
template <typename F>
std::string rangeError(F&& f) {
  return errorText<Qel::RangeException>(f);
}

TEST(SourceGroupTest, OrdersByGroupThenSource) {
  SourceGroup const a = sg("10.0.0.9", "10.0.0.1"), b = sg("10.0.0.1", "10.0.0.2");
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(b > a);
  EXPECT_FALSE(b <= a);
  SourceGroup const c = sg("10.0.0.2", "10.0.0.2");
  EXPECT_TRUE(b < c);  // same group: by source, numerically
  EXPECT_TRUE(sg("10.0.0.9", "1.0.0.1") < sg("10.0.0.10", "1.0.0.1"));
  SourceGroup const same = b;
  EXPECT_TRUE(same == b);
  EXPECT_FALSE(same != b);
  EXPECT_FALSE(same < b);
  EXPECT_FALSE(same > b);
  EXPECT_TRUE(same <= b);
  EXPECT_TRUE(same >= b);
}

// The order of the bytes matters: group octets first, then source octets, each address from its
// leading octet. The all-zero value cannot show a swap of the two addresses, so the second case
// uses eight different bytes.
TEST(SourceGroupTest, HashIsOneAtATimeOverGroupThenSource) {
  EXPECT_EQ(SourceGroup().hash(), oneAtATime({0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(sg("10.1.2.3", "239.4.5.6").hash(), oneAtATime({239, 4, 5, 6, 10, 1, 2, 3}));
}

TEST(SourceGroupTest, TextShortAndLogFormsRoundTrip) {
  SourceGroup const value = sg("10.1.1.1", "239.1.1.1");
  String const text = Routing::Igmp::valueToStrep(value);
  EXPECT_EQ(text, String("Value('Routing::Igmp::SourceGroup', ** {'sourceAddr': '10.1.1.1', 'groupAddr': '239.1.1.1'})"));
  EXPECT_EQ(Qel::valueFromStrep<SourceGroup>(text), value);
  // Streaming a pointer to the value selects the short form.
  std::ostringstream shortForm;
  shortForm << &value;
  EXPECT_EQ(shortForm.str(), "( S:10.1.1.1, G:239.1.1.1 )");

  // The log form is the bare eight address octets, with no names or length. Its order, source then
  // group, is the reverse of the order the hash uses.
  Ptr<Qel::NboAttrLog::Out> out(new Qel::NboAttrLog::Out);
  out << value;
  std::vector<uint8_t> const bytes = out->bytesTaken();
  EXPECT_EQ(bytes, (std::vector<uint8_t>{10, 1, 1, 1, 239, 1, 1, 1}));  // source, then group
  Ptr<Qel::NboAttrLog::In> in(new Qel::NboAttrLog::In);
  in->bytesIs(bytes.data(), uint32_t(bytes.size()));
  EXPECT_EQ(SourceGroup(in.ptr(), Qel::StreamBogon::count), value);
}

// Each case spoils one part of the text and pins the exact message, so rewording an error in the
// parser shows up here.
TEST(SourceGroupTest, MalformedTextIsRefused) {
  std::string const good = "Value('Routing::Igmp::SourceGroup', ** {'sourceAddr': '10.1.1.1', 'groupAddr': '239.1.1.1'})";
  // Cutting two characters removes just the closing "})", so parsing gets through both addresses
  // before it fails.
  EXPECT_EQ(rangeError([&] { Qel::valueFromStrep<SourceGroup>(String(good.substr(0, good.size() - 2))); }),
            "expected '})' but found end of text");
  EXPECT_EQ(rangeError([&] {
              Qel::valueFromStrep<SourceGroup>(
                  String("Value('Routing::Igmp::SourceGroup', ** {'sourceAddr': '10.1.1', 'groupAddr': '1.1.1.1'})"));
            }),
            "sourceAddr: invalid IPv4 address '10.1.1'");
  // The blank before x is skipped and is not part of the quoted remainder.
  EXPECT_EQ(rangeError([&] { Qel::valueFromStrep<SourceGroup>(String(good + " x")); }),
            "unexpected text after the value: 'x'");
  // The quoted text is cut after 20 characters, "Value('Routing::Igmp", and closed with dots.
  EXPECT_EQ(rangeError([&] { Qel::valueFromStrep<SourceGroup>(String("Value('Routing::Igmp::Robustness', 2)")); }),
            "expected 'Value('Routing::Igmp::SourceGroup', ** {' but found 'Value('Routing::Igmp...'");
}

// Valid values run from 1 to 65535, and the cases sit on both ends and one step outside each. The
// constructor that reads from the log skips the check, so 0 can exist in a value received from a
// peer.
TEST(RobustnessTest, RangeIsCheckedExceptOnTheLog) {
  std::string const text = "Robustness::val < Robustness::min or > Robustness::max not allowed";
  EXPECT_EQ(rangeError([] { Robustness(0); }), text);
  EXPECT_EQ(rangeError([] { Robustness(65536); }), text);
  EXPECT_EQ(Robustness(1).val(), 1u);
  EXPECT_EQ(Robustness(65535).val(), 65535u);
  // "0" parses as a number and then fails the same range check as the constructor, while "x"
  // already fails as a number and gets a message naming the field.
  EXPECT_EQ(rangeError([] { Qel::valueFromStrep<Robustness>(String("0")); }), text);
  EXPECT_EQ(rangeError([] { Qel::valueFromStrep<Robustness>(String("x")); }), "val: expected U32 but found 'x'");
  EXPECT_EQ(Qel::valueFromStrep<Robustness>(String("7")), Robustness(7));
  EXPECT_EQ(Routing::Igmp::valueToStrep(Robustness(7)), String("7"));

  Ptr<Qel::NboAttrLog::Out> out(new Qel::NboAttrLog::Out);
  out << Robustness(300);
  out->u32Is(0);  // a peer's zero is taken as it comes
  std::vector<uint8_t> const bytes = out->bytesTaken();
  // 300 is 1 * 256 + 44, so its big-endian word is 0, 0, 1, 44.
  EXPECT_EQ(bytes[2], 1);
  EXPECT_EQ(bytes[3], 44);
  Ptr<Qel::NboAttrLog::In> in(new Qel::NboAttrLog::In);
  in->bytesIs(bytes.data(), uint32_t(bytes.size()));
  // Each construction consumes four bytes of the stream, so these two checks must stay in the
  // order of the writes: 300 first, then the zero.
  EXPECT_EQ(Robustness(in.ptr(), Qel::StreamBogon::count), Robustness(300));
  EXPECT_EQ(Robustness(in.ptr(), Qel::StreamBogon::count).val(), 0u);
}

// An enumerator has two text forms: the bare name from stringValue and operator<<, and the name in
// single quotes from valueToStrep. It can be built from its name or its number.
TEST(RouterAlertConfigOptionTest, NamesAndNumbers) {
  using namespace Routing::Igmp;
  EXPECT_EQ(stringValue(routerAlertOptionalConnected), String("routerAlertOptionalConnected"));
  EXPECT_EQ(valueToStrep(routerAlertOptional), String("'routerAlertOptional'"));
  EXPECT_EQ(RouterAlertConfigOptionInstance(String("routerAlertMandatory")), routerAlertMandatory);
  EXPECT_EQ(RouterAlertConfigOptionInstance(2u), routerAlertOptionalConnected);
  EXPECT_EQ(Qel::valueFromStrep<RouterAlertConfigOption>(String("'routerAlertOptional'")), routerAlertOptional);
  EXPECT_EQ(rangeError([] { RouterAlertConfigOptionInstance(String("always")); }),
            "'always' is not an enumerator of Routing::Igmp::RouterAlertConfigOption");
  std::ostringstream os;
  os << routerAlertMandatory;
  EXPECT_EQ(os.str(), "routerAlertMandatory");
  // The bare name is accepted here, yet the wrapper prints the quoted form.
  Ptr<GenericIf const> w = _qelType_RouterAlertConfigOption.fromStrRep(String("routerAlertOptional"));
  EXPECT_EQ(w->strRep(), String("'routerAlertOptional'"));
  EXPECT_EQ(w->hash(), 1u);
}

TEST(ValueHooksTest, SourceGroupReflection) {
  auto& wrappers = Qel::AllocTrackTypeInfo::of<GenericIf>();
  // Baseline for the leak check after the inner block, which exists so that its wrappers are
  // released before the count is compared.
  int64_t const live = wrappers.live();
  {
    Qel::QelType const& t = SourceGroup::_qelType;
    // A null value pointer yields a wrapper around the default value, and the second argument
    // comes back as flag().
    Ptr<GenericIf const> def = t.genericIf(nullptr, true);
    EXPECT_TRUE(def->flag());
    EXPECT_EQ(Qel::genericValue<SourceGroup>(*def), SourceGroup());
    EXPECT_TRUE(Qel::genericValue<bool>(*def->typeOp(GenericIf::opIsDefault)));
    EXPECT_EQ(wrappers.live(), live + 1);  // the answer of the operation is gone already

    // The arguments go in constructor order, source then group; a list that is one short throws a
    // TypeException below.
    GenericIf::Args const args{Qel::genericIfOf(ip("10.0.0.1")), Qel::genericIfOf(ip("239.0.0.1"))};
    Ptr<GenericIf const> made = t.fromCtorArgs(args);
    SourceGroup value = Qel::genericValue<SourceGroup>(*made);
    EXPECT_EQ(value, sg("10.0.0.1", "239.0.0.1"));
    EXPECT_EQ(made->hash(), value.hash());
    EXPECT_EQ(made->strRep(), Routing::Igmp::valueToStrep(value));
    // Asking a SourceGroup wrapper for its storage as another type throws instead of handing out a
    // wrongly typed pointer.
    EXPECT_THROW(made->voidPtrIs(&Robustness::_qelType), Qel::TypeException);
    EXPECT_THROW(t.fromCtorArgs(GenericIf::Args{args[0]}), Qel::TypeException);
    EXPECT_EQ(Qel::genericValue<SourceGroup>(*t.fromStrRep(made->strRep())), value);

    // Same group and a source one higher, so with the wrapped value as the left operand opEqual is
    // false and opLess is true.
    SourceGroup other = sg("10.0.0.2", "239.0.0.1");
    EXPECT_FALSE(Qel::genericValue<bool>(*made->typeOp(GenericIf::opEqual, &other)));
    EXPECT_TRUE(Qel::genericValue<bool>(*made->typeOp(GenericIf::opLess, &other)));
    EXPECT_EQ(Qel::genericValue<Velto::IpAddr>(*made->attributeOp("groupAddr", GenericIf::opRead)),
              ip("239.0.0.1"));
    // A write changes the wrapped copy.
    Velto::IpAddr const fresh = ip("10.9.9.9");
    // The new value is passed by non-const address, hence the cast, and a write answers null
    // because it has no result. The local value was copied out earlier and keeps its old source.
    EXPECT_EQ(made->attributeOp("sourceAddr", GenericIf::opWrite, nullptr, const_cast<Velto::IpAddr*>(&fresh)),
              nullptr);
    EXPECT_EQ(Qel::genericValue<SourceGroup>(*made).sourceAddr(), fresh);
    GenericIf::Args none;
    // hash is exposed as a method, so it takes opCall with an argument list, even an empty one,
    // and refuses opRead.
    EXPECT_EQ(Qel::genericValue<unsigned int>(*made->attributeOp("hash", GenericIf::opCall, nullptr, &none)),
              Qel::genericValue<SourceGroup>(*made).hash());
    EXPECT_THROW(made->attributeOp("hash", GenericIf::opRead), Qel::OpNotSupportedException);
    EXPECT_THROW(made->attributeOp("sourceAddr", GenericIf::opDelete), Qel::OpNotSupportedException);
    // Starts false so that the check below proves the hook set it. For an attribute it does not
    // know, the hook answers null and reports through this flag instead of throwing.
    bool notHandled = false;
    Qel::QelAttr const unknown{"x", 5, &t, nullptr, nullptr, nullptr, nullptr, 0};
    EXPECT_EQ(t.genericIfAttributeOp(&value, false, {&unknown, 0}, nullptr, nullptr, &notHandled), nullptr);
    EXPECT_TRUE(notHandled);
  }
  EXPECT_EQ(wrappers.live(), live);
}

// Unlike SourceGroup, a wrapped Robustness has neither hash nor ordering; both requests throw. Its
// limits and default are readable as attributes, and writing min is refused.
TEST(ValueHooksTest, RobustnessReflection) {
  Qel::QelType const& t = Robustness::_qelType;
  Ptr<GenericIf const> def = t.genericIf(nullptr);
  EXPECT_EQ(Qel::genericValue<Robustness>(*def).val(), 2u);
  EXPECT_TRUE(Qel::genericValue<bool>(*def->typeOp(GenericIf::opIsDefault)));
  EXPECT_THROW(def->hash(), Qel::UnhashableException);
  EXPECT_THROW(def->typeOp(GenericIf::opLess, nullptr), Qel::OpNotSupportedException);
  EXPECT_EQ(Qel::genericValue<unsigned int>(*def->attributeOp("min", GenericIf::opRead)), 1u);
  EXPECT_EQ(Qel::genericValue<unsigned int>(*def->attributeOp("max", GenericIf::opRead)), 65535u);
  EXPECT_EQ(Qel::genericValue<unsigned int>(*def->attributeOp("defaultVal", GenericIf::opRead)), 2u);
  EXPECT_THROW(def->attributeOp("min", GenericIf::opWrite), Qel::OpNotSupportedException);

  // Both writes go to the same wrapper: 0 is refused and leaves the earlier 2 in place, then 9 is
  // stored.
  unsigned int bad = 0, good = 9;
  EXPECT_THROW(def->attributeOp("val", GenericIf::opWrite, nullptr, &bad), Qel::RangeException);
  EXPECT_EQ(Qel::genericValue<Robustness>(*def).val(), 2u);  // kept
  def->attributeOp("val", GenericIf::opWrite, nullptr, &good);
  EXPECT_EQ(Qel::genericValue<unsigned int>(*def->attributeOp("val", GenericIf::opRead)), 9u);

  // Building from arguments or from text keeps the range check, so 0 and 70000 throw. Blanks
  // around the text are ignored and do not come back in strRep.
  EXPECT_EQ(Qel::genericValue<Robustness>(*t.fromCtorArgs({Qel::genericIfOf(5u)})).val(), 5u);
  EXPECT_THROW(t.fromCtorArgs({Qel::genericIfOf(0u)}), Qel::RangeException);
  EXPECT_THROW(t.fromStrRep(String("70000")), Qel::RangeException);
  EXPECT_EQ(t.fromStrRep(String(" 3 "))->strRep(), String("3"));
}

}  // namespace
