// The group-management membership key and record: layout, defaults, order,
// hash (fixed across processes and builds), text forms, and their use as the
// key and value of a real shared table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Dovra/Util.h"
#include "Routing/GmpMembership.h"
#include "support/Process.h"
#include "support/WrittenTable.h"

namespace {

using Routing::Gmp::Quipu::Membership;
using Routing::Gmp::Quipu::RouteIntfKey;
using Velto::IntfId;
using Velto::IpGenAddr;

// Builds membership keys from text and checks their bytes, order, hash and printed form before
// storing them in a shared table. The helpers here dereference the parse result directly, so their
// callers must pass valid addresses. A key of source, group and interface identifies a record,
// while the filter mode is the part that may change under the same key. The fixed layout and hash
// matter because separate processes work on the same table bytes. The last test takes records
// through write, find, walk, overwrite and remove, in that order.
IpGenAddr addr(char const* text) { return *IpGenAddr::parse(text); }
IntfId intf(char const* name) { return IntfId(Qel::String(name)); }
RouteIntfKey key(char const* src, char const* grp, char const* name) {
  return RouteIntfKey(addr(src), addr(grp), intf(name));
}

TEST(GmpMembershipTest, LayoutAndDefaults) {
  Membership const m(key("10.0.0.1", "239.1.1.1", "Ethernet3"), Routing::Gmp::Quipu::filterModeInclude);
  // 52 is the sum of the parts: source at 0 and group at 20, with 20 bytes each, interface id at
  // 40 with 8, and mode at 48 with 4. Moving or resizing a field breaks the copies below.
  unsigned char bytes[52];
  std::memcpy(bytes, &m, sizeof bytes);
  IpGenAddr src, grp;
  IntfId id;
  uint32_t mode;
  std::memcpy(&src, bytes, 20);
  std::memcpy(&grp, bytes + 20, 20);
  std::memcpy(&id, bytes + 40, 8);
  std::memcpy(&mode, bytes + 48, 4);
  EXPECT_EQ(src, addr("10.0.0.1"));
  EXPECT_EQ(grp, addr("239.1.1.1"));
  EXPECT_EQ(id, intf("Ethernet3"));
  EXPECT_EQ(mode, 1u);

  Membership const none;
  EXPECT_TRUE(!none);
  EXPECT_TRUE(!none.key());
  EXPECT_EQ(none.key().src(), IpGenAddr());
  EXPECT_EQ(none.key().grp(), IpGenAddr());
  EXPECT_EQ(none.key().intfId(), IntfId(Qel::String("")));
  EXPECT_EQ(uint32_t(none.filterMode()), 0u);
  // A record made from a key alone starts with filter mode 0.
  EXPECT_EQ(Membership(RouteIntfKey()), none);
  EXPECT_FALSE(!m);
  // A record is null only when key and mode are both at their defaults; a mode on a null key is
  // enough to make it count as set.
  EXPECT_FALSE(!Membership(RouteIntfKey(), Routing::Gmp::Quipu::filterModeInclude));
  // Likewise, an interface alone makes a key with two zero addresses count as set.
  EXPECT_FALSE(!key("0.0.0.0", "0.0.0.0", "Vlan1"));
}

TEST(GmpMembershipTest, OrderAndEquality) {
  std::vector<RouteIntfKey> const ordered = {
      key("0.0.0.0", "239.1.1.1", "Ethernet1"),   // the group itself, no source
      key("0.0.0.0", "239.1.1.1", "Ethernet2"),
      key("0.0.0.0", "239.1.1.2", "Ethernet1"),
      key("10.0.0.1", "224.0.0.1", "Ethernet1"),
      key("10.0.0.2", "224.0.0.1", "Ethernet1"),
      key("10.0.0.10", "224.0.0.1", "Ethernet1"),  // numerically
      key("::1", "ff02::16", "Ethernet1"),         // IPv6 after IPv4
  };
  // Goes through the pairs in both directions, and with i equal to j also checks that no key is
  // less than itself.
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      EXPECT_EQ(ordered[i] < ordered[j], i < j) << i << " " << j;
      EXPECT_EQ(ordered[i] == ordered[j], i == j) << i << " " << j;
      EXPECT_EQ(ordered[i] != ordered[j], i != j) << i << " " << j;
    }
  }
  Membership const a(ordered[0], Routing::Gmp::Quipu::filterModeInclude);
  // Equality of records covers the mode too: here the keys are the same and the modes differ.
  EXPECT_NE(a, Membership(ordered[0]));
  EXPECT_NE(a, Membership(ordered[1], Routing::Gmp::Quipu::filterModeInclude));
  EXPECT_EQ(a, Membership(key("0.0.0.0", "239.1.1.1", "Ethernet1"), Routing::Gmp::Quipu::filterModeInclude));
}

// Returns the hashes as one line of text, so that a child process can send its result back for
// comparison.
std::string hashLine() {
  std::string out;
  for (RouteIntfKey const& k : {RouteIntfKey(), key("0.0.0.0", "239.1.1.1", "Ethernet1"),
                                key("10.0.0.1", "239.1.1.1", "Vlan10"), key("2001:db8::1", "ff3e::1234", "Ethernet2/1")}) {
    // The space follows the last number as well, which is why the expected text below ends with
    // one.
    out += std::to_string(k.hash()) + " ";
  }
  return out;
}

TEST(GmpMembershipTest, HashIsFixedAcrossProcessesAndBuilds) {
  // The child computes the hashes on its own, so a hash that used addresses or a per-process seed
  // would differ here.
  EXPECT_EQ(TestSupport::lineFromChild(hashLine), hashLine());
  // The written-out numbers catch a change of the hash between builds, which comparing two
  // processes of one build cannot. The default key hashes to 0.
  EXPECT_EQ(hashLine(), "0 3135659984 290932372 2793189793 ");
  // A source equal to its group does not cancel out, unlike a plain XOR.
  EXPECT_NE(key("10.1.1.1", "10.1.1.1", "Ethernet1").hash(), key("10.2.2.2", "10.2.2.2", "Ethernet1").hash());
  // Swapping source and group changes the hash.
  EXPECT_NE(key("10.1.1.1", "239.1.1.1", "Ethernet1").hash(), key("239.1.1.1", "10.1.1.1", "Ethernet1").hash());
}

TEST(GmpMembershipTest, TextForms) {
  Membership const m(key("10.0.0.1", "ff02::16", "Ethernet3"), Routing::Gmp::Quipu::filterModeInclude);
  std::string const keyText =
      "Value('Routing::Gmp::Quipu::RouteIntfKey', ** {'src': '10.0.0.1', 'grp': 'ff02::16', 'intfId': 'Ethernet3'})";
  EXPECT_EQ(valueToStrep(m.key()).stringValue(), keyText);
  EXPECT_EQ(valueToStrep(m).stringValue(),
            "Value('Routing::Gmp::Quipu::Membership', ** {'key': " + keyText + ", 'filterMode': 'filterModeInclude'})");
  std::ostringstream os;
  // 7 matches no named mode, so it is printed as a bare number without quotes.
  os << Membership(m.key(), Routing::Gmp::Quipu::FilterMode(7));
  EXPECT_EQ(os.str(), "Value('Routing::Gmp::Quipu::Membership', ** {'key': " + keyText + ", 'filterMode': 7})");
  EXPECT_EQ(stringValue(Routing::Gmp::Quipu::filterModeExclude), Qel::String("filterModeExclude"));
}

// A writer publishes memberships; lookups find each under its key, the walk
// yields each once in chain order, overwrites and removals take effect.
TEST(GmpMembershipTest, KeysAndFillsASharedTable) {
  TestSupport::WrittenTable<RouteIntfKey, Membership> table("gmp/membership");
  std::vector<Membership> written;
  // 40 groups with two records each, plus the IPv6 one below, make 81. The second record of a
  // group is on Ethernet1 for odd g and on Vlan7 for even g.
  for (int g = 1; g <= 40; ++g) {
    std::string const group = "239.0.0." + std::to_string(g);
    written.emplace_back(key("0.0.0.0", group.c_str(), "Ethernet1"), Routing::Gmp::Quipu::filterModeExclude);
    written.emplace_back(key("10.0.0.1", group.c_str(), g % 2 ? "Ethernet1" : "Vlan7"),
                         Routing::Gmp::Quipu::filterModeInclude);
  }
  written.emplace_back(key("2001:db8::1", "ff3e::1", "Ethernet2"), Routing::Gmp::Quipu::filterModeInclude);
  for (Membership const& m : written) table.writer().write(m, true);
  // The count matches only if no two records share a key, since a second write under a key
  // replaces the first.
  ASSERT_EQ(table.writer().members(), written.size());
  for (Membership const& m : written) {
    Membership const* const found = table.find(m.key());
    // Stops the test on a miss, before the null pointer would be dereferenced below.
    ASSERT_NE(found, nullptr) << m;
    EXPECT_EQ(*found, m);
  }
  // Group and interface are in the table, but not with this source, so the lookup must compare the
  // whole key.
  EXPECT_EQ(table.find(key("10.0.0.2", "239.0.0.1", "Ethernet1")), nullptr);

  std::vector<Membership> const walked = table.walk();
  ASSERT_EQ(walked.size(), written.size());
  // Chains run by reversed hash, then key.
  EXPECT_TRUE(std::is_sorted(walked.begin(), walked.end(), [](Membership const& a, Membership const& b) {
    uint32_t const ra = Dovra::Util::reverse(a.key().hash()), rb = Dovra::Util::reverse(b.key().hash());
    // Keys with equal hashes fall back to key order, so the expected place of a record is never
    // ambiguous.
    return ra != rb ? ra < rb : a.key() < b.key();
  }));
  // The walk does not follow the order of writing, so copies of both lists are sorted by key
  // first. As the keys are unique, equal lists then mean that nothing was lost, doubled or
  // altered.
  std::vector<Membership> sortedWritten = written, sortedWalked = walked;
  auto byKey = [](Membership const& a, Membership const& b) { return a.key() < b.key(); };
  std::sort(sortedWritten.begin(), sortedWritten.end(), byKey);
  std::sort(sortedWalked.begin(), sortedWalked.end(), byKey);
  EXPECT_EQ(sortedWalked, sortedWritten);

  Membership changed = written.front();
  changed.filterModeIs(Routing::Gmp::Quipu::filterModeInclude);
  table.writer().write(changed, true);
  EXPECT_EQ(*table.find(changed.key()), changed);
  Membership removed;
  // remove() hands out the record it took, which must be the overwritten one and not the one first
  // written.
  EXPECT_TRUE(table.writer().remove(changed.key(), &removed));
  EXPECT_EQ(removed, changed);
  EXPECT_EQ(table.find(changed.key()), nullptr);
  // 81 - 1 = 80: the overwrite added no record, and the removal took one.
  EXPECT_EQ(table.writer().members(), written.size() - 1);
}

}  // namespace
