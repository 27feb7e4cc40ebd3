/*
 * Pins down small network value types: text is parsed, printed back, compared and hashed, and some
 * values are looked at word by word or byte by byte. The parsers return an optional, so a refused
 * text shows as an empty result, whereas the VRF name throws from its constructor. One test works
 * out ids and hashes in a second process and compares them through a pipe. The layout checks fail
 * when a field moves, even if parsing and printing still agree with each other.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "L3/VrfName.h"
#include "Qel/Exception.h"
#include "Velto/IntfId.h"
#include "Velto/IpAddr.h"
#include "Velto/IpGenAddr.h"
#include "support/Process.h"

namespace {

using Velto::IntfId;
using Velto::IpAddr;
using Velto::IpGenAddr;

TEST(IpAddrTest, ParsesOnlyCanonicalDottedQuads) {
  struct Case {
    char const* text;
    bool ok;
    uint32_t host;
  };
  Case const cases[] = {
      {"0.0.0.0", true, 0},
      {"10.0.0.1", true, 0x0a000001},
      {"224.0.0.22", true, 0xe0000016},
      {"255.255.255.255", true, 0xffffffff},
      {"", false, 0},
      {"1.2.3", false, 0},
      {"1.2.3.4.5", false, 0},
      {"256.1.1.1", false, 0},
      {"01.2.3.4", false, 0},
      {"1..3.4", false, 0},
      {"1.2.3.4 ", false, 0},
      {"a.b.c.d", false, 0},
      {"1.2.3.1234", false, 0},
  };
  for (auto const& c : cases) {
    auto parsed = IpAddr::parse(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(parsed->hostOrder(), c.host) << c.text;
      EXPECT_EQ(parsed->stringValue(), c.text);
    }
  }
}

TEST(IpAddrTest, HeldInNetworkOrderAndOrderedNumerically) {
  IpAddr const a = *IpAddr::parse("10.0.0.2");
  IpAddr const b = *IpAddr::parse("10.0.0.10");
  IpAddr const c = *IpAddr::parse("9.255.255.255");
  unsigned char bytes[4];
  std::memcpy(bytes, &a, 4);
  EXPECT_EQ(bytes[0], 10);
  EXPECT_EQ(bytes[3], 2);
  EXPECT_LT(a, b);
  EXPECT_LT(c, a);
  EXPECT_TRUE(IpAddr::parse("239.1.1.1")->isMulticast());
  EXPECT_FALSE(IpAddr::parse("10.1.1.1")->isMulticast());
  std::ostringstream os;
  os << b;
  EXPECT_EQ(os.str(), "10.0.0.10");
}

TEST(IntfIdTest, NamesRoundTripAndBadNamesAreRefused) {
  // Several names sit on a field's upper limit: 16777215 fills 24 bits, while 1022, 254 and 16382
  // are one below what 10, 8 and 14 bits hold, since those numbers are stored plus one and zero
  // marks an absent field.
  for (char const* name : {"", "Ethernet1", "Ethernet0", "Ethernet3/1", "Ethernet3/1/2", "Ethernet16777215",
                           "Port-Channel5.100", "Vlan4094", "Loopback0", "Management1/1", "Tunnel7", "Vxlan1",
                           "Bridge1", "Ethernet1/2/3.4", "Ethernet1.16382", "Ethernet1/1022/254"}) {
    auto id = IntfId::parse(name);
    ASSERT_TRUE(id.has_value()) << name;
    EXPECT_EQ(id->stringValue(), name);
    EXPECT_TRUE(IntfId::validWords(id->word0(), id->word1())) << name;
  }
  // The same limits from the other side: 16777216, /1023, /1/255 and .16383 are each one too large
  // for their field.
  for (char const* name : {"Ethernet", "ethernet1", "Ethernet01", "Ethernet1/", "Ethernet1//2", "Ethernet1/2/3/4",
                           "Ethernet1.", "Ethernet16777216", "Ethernet1/1023", "Ethernet1/1/255", "Ethernet1.16383",
                           "Bogus1", " Ethernet1", "Ethernet1 "}) {
    EXPECT_FALSE(IntfId::parse(name).has_value()) << name;
  }
  EXPECT_TRUE(IntfId::parse("")->isEmpty());
  EXPECT_EQ(*IntfId::parse(""), IntfId());
  EXPECT_FALSE(IntfId::validWords(0x09000001, 0));          // unknown type
  // Words that no name gives still have a text, every field at its largest.
  EXPECT_EQ(IntfId::fromWords(0xffffffff, 0xffffffff).stringValue(), "Unknown255-16777215/1022/254.16382");
  EXPECT_FALSE(IntfId::validWords(0x01000001, 1u << 14));   // a third number without a second
}

TEST(IntfIdTest, OrdersByTypeThenNumerically) {
  std::vector<std::string> names = {"Vlan1",     "Ethernet10", "Ethernet2/1", "Ethernet2",
                                    "Ethernet1", "Loopback0",  "Ethernet2.5", "Port-Channel1"};
  std::vector<IntfId> ids;
  for (auto const& n : names) ids.push_back(*IntfId::parse(n));
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> sorted;
  for (auto const& id : ids) sorted.push_back(id.stringValue());
  // The order follows from the packed words: Ethernet2 has zero in word1, Ethernet2.5 only low
  // bits, and Ethernet2/1 has 2 << 22. Types sort by their code and not by their spelling, which
  // is why Vlan1 comes before Loopback0.
  EXPECT_EQ(sorted, (std::vector<std::string>{"Ethernet1", "Ethernet2", "Ethernet2.5", "Ethernet2/1", "Ethernet10",
                                              "Port-Channel1", "Vlan1", "Loopback0"}));
}

TEST(IntfIdTest, IdsAndHashesAreTheSameInAnotherProcess) {
  std::vector<std::string> const names = {"Ethernet1", "Ethernet48/1", "Vlan100", "Port-Channel7.12", ""};
  // Parses afresh on every call, so the child and the parent each work out their own values and
  // nothing is passed on ready-made.
  auto describe = [&] {
    std::string out;
    for (auto const& n : names) {
      IntfId const id = *IntfId::parse(n);
      out += std::to_string(id.word0()) + ":" + std::to_string(id.word1()) + ":" + std::to_string(id.hash()) + ";";
    }
    IpAddr const a = *IpAddr::parse("239.255.0.1");
    out += std::to_string(a.hash());
    return out;
  };
  TestSupport::Pipe pipe;
  auto child = TestSupport::Child::start([&] {
    pipe.useForWriting();
    pipe.writeLine(describe());
    return 0;
  });
  pipe.useForReading();
  auto line = pipe.readLine();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, describe());
  EXPECT_EQ(child.wait(), 0);
  // Fixed values: ids and hashes are stored in shared tables.
  EXPECT_EQ(IntfId::parse("Ethernet1")->word0(), 0x01000001u);
  // The second number 1 is stored as 2, in the bits from 22 up, so that zero can mean there is
  // none.
  EXPECT_EQ(IntfId::parse("Ethernet3/1")->word1(), 2u << 22);
  EXPECT_EQ(IntfId().hash(), 0u);
}

TEST(IpGenAddrTest, BothFamiliesParsePrintAndOrder) {
  auto v4 = IpGenAddr::parse("10.1.2.3");
  auto v6 = IpGenAddr::parse("ff02::16");
  ASSERT_TRUE(v4 && v6);
  EXPECT_TRUE(v4->isV4());
  EXPECT_EQ(v4->v4Addr(), *IpAddr::parse("10.1.2.3"));
  // Asking an IPv6 address for its IPv4 part gives the zero address and no error, so callers must
  // look at isV4() to tell it from a real 0.0.0.0.
  EXPECT_TRUE(v6->v4Addr().isZero());
  EXPECT_FALSE(v6->isV4());
  EXPECT_EQ(v6->stringValue(), "ff02::16");
  EXPECT_LT(*v4, *v6);
  EXPECT_EQ(*IpGenAddr::parse("FF02:0::16"), *v6);
  EXPECT_FALSE(IpGenAddr::parse("ff02:::16").has_value());
  EXPECT_FALSE(IpGenAddr::parse("").has_value());
  EXPECT_NE(v4->hash(), v6->hash());
  EXPECT_EQ(v4->hash(), IpAddr::parse("10.1.2.3")->hash());
  EXPECT_EQ(Velto::valueToStrep(*v6), Qel::String("'ff02::16'"));
}

TEST(IpGenAddrTest, TwentyDefinedBytesOrderedNumerically) {
  // Held in shared tables: family word, then the address bytes, no padding,
  // nothing left undefined (the IPv4 tail is zero).
  IpGenAddr const a = *IpGenAddr::parse("10.0.0.2");
  unsigned char bytes[20];
  std::memcpy(bytes, &a, sizeof bytes);
  uint32_t family;
  std::memcpy(&family, bytes, 4);
  EXPECT_EQ(family, 4u);
  EXPECT_EQ(std::vector<unsigned char>(bytes + 4, bytes + 20),
            (std::vector<unsigned char>{10, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  IpGenAddr const defaulted;
  EXPECT_TRUE(defaulted.isV4());
  EXPECT_EQ(defaulted, IpGenAddr(IpAddr()));
  EXPECT_EQ(defaulted.stringValue(), "0.0.0.0");
  EXPECT_LT(a, *IpGenAddr::parse("10.0.0.10"));
  EXPECT_LT(*IpGenAddr::parse("9.255.255.255"), a);
  EXPECT_LT(*IpGenAddr::parse("::1"), *IpGenAddr::parse("::2"));
  // The family is compared before the bytes, so the highest IPv4 address still sorts below the
  // all-zero IPv6 one.
  EXPECT_LT(*IpGenAddr::parse("255.255.255.255"), *IpGenAddr::parse("::"));
  // The IPv6 address :: and the IPv4 address 0.0.0.0 differ by family alone.
  EXPECT_NE(*IpGenAddr::parse("::"), defaulted);
}

TEST(VrfNameTest, AcceptsUpToOneHundredBytes) {
  EXPECT_EQ(L3::VrfName(std::string(100, 'v')).stringValue().size(), 100u);
  try {
    L3::VrfName name(std::string(101, 'v'));
    // Reached only when the constructor did not throw; FAIL() records the failure and returns, so
    // the catch below cannot hide it.
    FAIL() << "101 bytes accepted";
  } catch (Qel::RangeException const& e) {
    EXPECT_STREQ(e.what(), "VrfName::bytes > VrfName::maxLength not allowed");
  }
  EXPECT_TRUE(L3::VrfName().empty());
  EXPECT_LT(L3::VrfName("blue"), L3::VrfName("default"));
  EXPECT_EQ(L3::VrfName("red").hash(), L3::VrfName(std::string("red")).hash());
}

}  // namespace
