// The keys of the IGMP tables: defaults, order, hash, text and short forms,
// parsing and its errors. The hashes are pinned to fixed values because the
// table files order their chains by them: every process and every build
// (this test also runs in the 32-bit build) must compute the same ones.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "Qel/Exception.h"
#include "Qel/Text.h"
#include "StatusValues.h"
#include "support/Errors.h"
#include "support/Process.h"

namespace {

using namespace StatusValues;
using Qel::String;

template <typename Key>
Key parsed(std::string const& t, std::string* rest = nullptr) {
  String const s(t);
  String::IteratorConst it = s.begin();
  Key const key(it, s.end());
  if (rest) *rest = std::string(it.ptr(), size_t(s.end() - it));
  return key;
}

// Every comparison agrees that a < b, and that a key equals a copy of itself.
template <typename Key>
void expectOrdered(Key const& a, Key const& b) {
  SCOPED_TRACE(text(a) + " < " + text(b));
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_TRUE(a <= b && b > a && b >= a && a != b);
  EXPECT_FALSE(a == b || a > b || a >= b || b <= a);
  Key const same = a;
  EXPECT_TRUE(same == a && same <= a && same >= a);
  EXPECT_FALSE(same != a || same < a || same > a);
}

TEST(StatusKeysTest, DefaultKeyMarksAMissingEntry) {
  EXPECT_TRUE(!GroupIntfKey());
  EXPECT_TRUE(!SrcGrpIntfKey());
  EXPECT_EQ(GroupIntfKey().intfId(), IntfId(String("")));
  EXPECT_EQ(SrcGrpIntfKey().intfId(), IntfId(String("")));
  EXPECT_TRUE(GroupIntfKey().grp().isZero());
  // Any non-default member makes a real key.
  EXPECT_FALSE(!gk("0.0.0.1", ""));
  EXPECT_FALSE(!gk("0.0.0.0", "Ethernet1"));
  EXPECT_FALSE(!sk("0.0.0.1", "0.0.0.0", ""));
  EXPECT_FALSE(!sk("0.0.0.0", "0.0.0.1", ""));
  EXPECT_FALSE(!sk("0.0.0.0", "0.0.0.0", "Vlan1"));
}

TEST(StatusKeysTest, OrderIsLexicographicInFieldOrder) {
  struct Case {
    GroupIntfKey a, b;  // a < b
  };
  Case const groups[] = {
      {gk("239.1.1.1", "Ethernet1"), gk("239.1.1.1", "Ethernet2")},   // same group: by interface
      {gk("239.1.1.1", "Vlan9"), gk("239.1.1.2", "Ethernet1")},       // smaller group first, whatever the interface
      {gk("224.0.0.9", "Ethernet2"), gk("224.0.0.10", "Ethernet1")},  // groups numerically
      {GroupIntfKey(), gk("0.0.0.0", "Ethernet1")},
  };
  for (auto const& c : groups) expectOrdered(c.a, c.b);
  struct SCase {
    SrcGrpIntfKey a, b;
  };
  SCase const sources[] = {
      {sk("10.0.0.1", "239.9.9.9", "Vlan9"), sk("10.0.0.2", "224.0.0.1", "Ethernet1")},  // source first
      {sk("10.0.0.1", "239.1.1.1", "Vlan9"), sk("10.0.0.1", "239.1.1.2", "Ethernet1")},  // then group
      {sk("10.0.0.1", "239.1.1.1", "Ethernet1"), sk("10.0.0.1", "239.1.1.1", "Ethernet1/1")},  // then interface
  };
  for (auto const& c : sources) expectOrdered(c.a, c.b);
}

TEST(StatusKeysTest, HashIsTheXorOfTheMemberHashes) {
  GroupIntfKey const g = gk("239.1.2.3", "Ethernet4/1");
  EXPECT_EQ(g.hash(), ip("239.1.2.3").hash() ^ intf("Ethernet4/1").hash());
  SrcGrpIntfKey const s = sk("10.9.8.7", "239.1.2.3", "Vlan100");
  EXPECT_EQ(s.hash(), ip("10.9.8.7").hash() ^ ip("239.1.2.3").hash() ^ intf("Vlan100").hash());
  // A source equal to its group cancels out: only the interface is left.
  for (char const* a : {"0.0.0.0", "10.1.1.1", "239.255.255.250"}) {
    EXPECT_EQ(sk(a, a, "Ethernet7").hash(), intf("Ethernet7").hash()) << a;
  }
  EXPECT_EQ(sk("1.1.1.1", "1.1.1.1", "Ethernet7").hash(), sk("2.2.2.2", "2.2.2.2", "Ethernet7").hash());
}

// Keys and their hashes, one line of text, the same in any process of any
// build.
std::string hashLine() {
  std::string out;
  for (GroupIntfKey const& k : {GroupIntfKey(), gk("239.1.1.1", "Ethernet1"), gk("224.0.0.22", "Port-Channel5.100")}) {
    out += std::to_string(k.hash()) + " ";
  }
  for (SrcGrpIntfKey const& k : {SrcGrpIntfKey(), sk("10.0.0.1", "239.1.1.1", "Ethernet1"),
                                 sk("192.168.7.9", "232.5.6.7", "Vlan4094")}) {
    out += std::to_string(k.hash()) + " ";
  }
  return out;
}

TEST(StatusKeysTest, HashesAreFixedAcrossProcessesAndBuilds) {
  EXPECT_EQ(TestSupport::lineFromChild(hashLine), hashLine());
  EXPECT_EQ(hashLine(), "0 1385086679 3473003549 0 1233460568 49857808 ");
}

TEST(StatusKeysTest, TextFormsAreExactAndReadBack) {
  GroupIntfKey const g = gk("239.1.1.1", "Ethernet1");
  EXPECT_EQ(text(g), "Value('Igmp::Quipu::GroupIntfKey', ** {'grp': '239.1.1.1', 'intfId': 'Ethernet1'})");
  SrcGrpIntfKey const s = sk("10.0.0.1", "239.1.1.1", "Ethernet3/1");
  EXPECT_EQ(text(s),
            "Value('Igmp::Quipu::SrcGrpIntfKey', ** {'src': '10.0.0.1', 'grp': '239.1.1.1', 'intfId': 'Ethernet3/1'})");
  EXPECT_EQ(text(GroupIntfKey()), "Value('Igmp::Quipu::GroupIntfKey', ** {'grp': '0.0.0.0', 'intfId': ''})");

  // Read back, leaving the read position behind the closing "})".
  std::string rest;
  EXPECT_EQ(parsed<GroupIntfKey>(text(g) + ", more", &rest), g);
  EXPECT_EQ(rest, ", more");
  EXPECT_EQ(parsed<SrcGrpIntfKey>(text(s), &rest), s);
  EXPECT_EQ(rest, "");
  EXPECT_EQ(parsed<GroupIntfKey>(text(GroupIntfKey())), GroupIntfKey());
  EXPECT_EQ(Qel::valueFromStrep<SrcGrpIntfKey>(String(text(s))), s);

  std::ostringstream os;
  os << g << "|" << &g << "|" << &s;
  EXPECT_EQ(os.str(), text(g) + "|(239.1.1.1, Ethernet1)|(10.0.0.1, 239.1.1.1, Ethernet3/1)");
}

TEST(StatusKeysTest, ParseErrorsNameTheMember) {
  auto error = [](auto parse) { return errorText<Qel::RangeException>(parse); };
  struct Case {
    std::string input;
    std::string startsWith;  // of the error text
  };
  std::string const g = "Value('Igmp::Quipu::GroupIntfKey', ** {";
  std::string const s = "Value('Igmp::Quipu::SrcGrpIntfKey', ** {";
  Case const groupCases[] = {
      {g + "'grp': 'nonsense', 'intfId': 'Ethernet1'})", "grp: "},
      {g + "'grp': 239.1.1.1, 'intfId': 'Bogus1'})", "intfId: "},
      {g + "'grp': '239.1.1.1', 'intf': 'Ethernet1'})", "expected ', 'intfId': '"},
      {"Value('Igmp::Quipu::SrcGrpIntfKey', ** {'grp': '239.1.1.1', 'intfId': ''})", "expected 'Value('Igmp"},
      {g + "'grp': '239.1.1.1', 'intfId': 'Ethernet1'}", "expected '})'"},
      {"", "expected 'Value("},
  };
  for (auto const& c : groupCases) {
    std::string const e = error([&] { parsed<GroupIntfKey>(c.input); });
    EXPECT_EQ(e.substr(0, c.startsWith.size()), c.startsWith) << c.input << " -> " << e;
  }
  Case const sourceCases[] = {
      {s + "'src': '10.0.0.256', 'grp': '239.1.1.1', 'intfId': ''})", "src: "},
      {s + "'src': '10.0.0.1', 'grp': '', 'intfId': ''})", "grp: "},
      {s + "'src': '10.0.0.1', 'grp': '239.1.1.1', 'intfId': 'Ethernet1/'})", "intfId: "},
  };
  for (auto const& c : sourceCases) {
    std::string const e = error([&] { parsed<SrcGrpIntfKey>(c.input); });
    EXPECT_EQ(e.substr(0, c.startsWith.size()), c.startsWith) << c.input << " -> " << e;
  }
}

}  // namespace
