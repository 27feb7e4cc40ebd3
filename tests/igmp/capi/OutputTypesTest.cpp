// The output types of the show commands: defaults, get-or-create and
// replacement, removal by key and by iterator, sets of flags, the owned
// child, ascending iteration (also while members leave), and members that
// outlive their owners.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "Qel/AllocTrack.h"
#include "Qel/Exception.h"
#include "CapiValues.h"
#include "igmp/IgmpCapiModel.h"

namespace {

using namespace IgmpCapiModel;
using Velto::IntfId;
using Velto::IpAddr;
using Velto::IpGenAddr;

using namespace CapiValues;

// Walks the map with its const iterator and copies each key, so the result shows both content and
// order. The key type comes from first() inside decltype, which is not evaluated, so an empty map
// simply gives an empty vector.
template <typename Map>
auto keysOf(Map const& map) {
  std::vector<std::remove_cvref_t<decltype(map.first()->key())>> keys;
  for (typename Map::IteratorConst it(map); it; it.advance()) keys.push_back(it->key());
  return keys;
}

TEST(OutputTypes, ConstructorsGiveTheDefaults) {
  IntfId const none = intf("");
  Qel::Ptr<IgmpGroups> groups = igmpGroupsFactory();
  EXPECT_FALSE(groups->detail());
  EXPECT_EQ(groups->groupMap().members(), 0u);
  EXPECT_EQ(groups->groupMap().version(), 1u);
  EXPECT_TRUE(groups->hasNotificationActive());

  Qel::Ptr<IgmpGroup> group = igmpGroupFactory(key("239.1.1.1", "Ethernet1"));
  EXPECT_EQ(group->grpIntfKey(), key("239.1.1.1", "Ethernet1"));
  EXPECT_EQ(group->filterMode(), 0u);  // exclude, though the enumeration's own default is include
  EXPECT_EQ(group->lastReporter(), IpAddr());
  EXPECT_EQ(group->uptime(), 0.0);
  EXPECT_EQ(group->expires(), 0.0);
  EXPECT_EQ(group->groupDetail(), nullptr);

  Qel::Ptr<IgmpGroupDetail> detail = igmpGroupDetailFactory();
  EXPECT_EQ(detail->interfaceAddress(), IpAddr());
  EXPECT_EQ(detail->sourceMap().members(), 0u);
  Qel::Ptr<IgmpGroupSource> source = igmpGroupSourceFactory(ip("10.1.1.1"));
  EXPECT_EQ(source->src(), ip("10.1.1.1"));
  EXPECT_EQ(source->uptime(), 0.0);
  EXPECT_EQ(source->expires(), 0.0);

  EXPECT_EQ(igmpInterfacesFactory()->igmpMap().members(), 0u);
  Qel::Ptr<IgmpInterface> i = igmpInterfaceFactory(intf("Vlan10"));
  EXPECT_EQ(i->intfId(), intf("Vlan10"));
  EXPECT_EQ(i->interfaceAddress(), IpAddr());
  EXPECT_FALSE(i->igmpEnabled());
  EXPECT_FALSE(i->multicastRoutingEnabled());
  EXPECT_EQ(i->multicastTTL(), 0u);
  EXPECT_EQ(i->routerVersion(), 0u);
  EXPECT_EQ(i->igmpQueryInterval(), 0u);
  EXPECT_EQ(i->maxQueryResponse(), 0.0f);
  EXPECT_EQ(i->lastMemberQueryResponseInterval(), 0.0);
  EXPECT_EQ(i->lastMemberQueryResponseCount(), 0u);
  EXPECT_EQ(i->igmpQuerier(), IpAddr());
  EXPECT_EQ(i->robustness(), 0u);
  EXPECT_EQ(i->routerAlert(), Routing::Igmp::routerAlertMandatory);
  EXPECT_EQ(i->startupQueryInterval(), 0.0);
  EXPECT_EQ(i->startupQueryCount(), 0u);
  EXPECT_EQ(i->generalQueryExpiryTime(), 0.0);
  EXPECT_EQ(i->otherQuerierExpiryTime(), 0.0);
  EXPECT_EQ(i->multicastGroupMap().members(), 0u);

  EXPECT_EQ(igmpMembershipFactory()->membersMap().members(), 0u);
  Qel::Ptr<IgmpMemIntf> memIntf = igmpMemIntfFactory(intf("Ethernet2"));
  EXPECT_EQ(memIntf->intf(), intf("Ethernet2"));
  EXPECT_EQ(memIntf->groupMap().members(), 0u);
  Qel::Ptr<IgmpMemGrp> memGrp = igmpMemGrpFactory(gen("ff02::1"));
  EXPECT_EQ(memGrp->groupAddress(), gen("ff02::1"));
  EXPECT_EQ(memGrp->interfaceName(), none);
  EXPECT_EQ(memGrp->includeSrcsMap().members(), 0u);
  EXPECT_EQ(memGrp->excludeSrcsMap().members(), 0u);
}

// Each value differs from its default, so a setter that stored nothing would be caught. The four
// double attributes get four different values, which also exposes a store into the wrong one. The
// fractions used, such as 10.5 and 31.25, are exact in binary, so plain equality works.
TEST(OutputTypes, SettersStoreEveryValue) {
  Qel::Ptr<IgmpInterface> i = igmpInterfaceFactory(intf("Ethernet1"));
  i->interfaceAddressIs(ip("10.0.0.1"));
  i->igmpEnabledIs(true);
  i->multicastRoutingEnabledIs(true);
  i->multicastTTLIs(7);
  i->routerVersionIs(Gmp::Igmp::igmpVersion2);
  i->igmpQueryIntervalIs(125);
  i->maxQueryResponseIs(10.5f);
  i->lastMemberQueryResponseIntervalIs(1.0);
  i->lastMemberQueryResponseCountIs(2);
  i->igmpQuerierIs(ip("10.0.0.2"));
  i->robustnessIs(3);
  i->routerAlertIs(Routing::Igmp::routerAlertOptionalConnected);
  i->startupQueryIntervalIs(31.25);
  i->startupQueryCountIs(4);
  i->generalQueryExpiryTimeIs(45.5);
  i->otherQuerierExpiryTimeIs(255.0);
  EXPECT_EQ(i->interfaceAddress(), ip("10.0.0.1"));
  EXPECT_TRUE(i->igmpEnabled() && i->multicastRoutingEnabled());
  EXPECT_EQ(i->multicastTTL(), 7u);
  EXPECT_EQ(i->routerVersion(), Gmp::Igmp::igmpVersion2);
  EXPECT_EQ(i->igmpQueryInterval(), 125u);
  EXPECT_EQ(i->maxQueryResponse(), 10.5f);
  EXPECT_EQ(i->lastMemberQueryResponseInterval(), 1.0);
  EXPECT_EQ(i->lastMemberQueryResponseCount(), 2u);
  EXPECT_EQ(i->igmpQuerier(), ip("10.0.0.2"));
  EXPECT_EQ(i->robustness(), 3u);
  EXPECT_EQ(i->routerAlert(), Routing::Igmp::routerAlertOptionalConnected);
  EXPECT_EQ(i->startupQueryInterval(), 31.25);
  EXPECT_EQ(i->startupQueryCount(), 4u);
  EXPECT_EQ(i->generalQueryExpiryTime(), 45.5);
  EXPECT_EQ(i->otherQuerierExpiryTime(), 255.0);
}

TEST(OutputCollections, GetOrCreateFindsAndNewReplaces) {
  Qel::Ptr<IgmpGroups> groups = igmpGroupsFactory();
  Qel::Ptr<IgmpGroup> first = groups->groupIs(key("239.1.1.1", "Ethernet1"));
  EXPECT_EQ(groups->groupIs(key("239.1.1.1", "Ethernet1")), first);
  EXPECT_EQ(groups->group(key("239.1.1.1", "Ethernet1")), first);
  // The first member gets a non-default mode and a detail, so a replacement that took over its
  // attributes would show below.
  first->filterModeIs(Gmp::Igmp::filterModeInclude);
  first->groupDetailIs()->interfaceAddressIs(ip("10.0.0.1"));

  // Replacing leaves the member count at 1, so the count cannot tell that anything changed; the
  // version has to.
  uint32_t const version = groups->groupMap().version();
  Qel::Ptr<IgmpGroup> replacement = groups->newGroup(key("239.1.1.1", "Ethernet1"));
  // first still holds the old member, so its memory cannot have been reused and unequal pointers
  // really mean a new object.
  EXPECT_NE(replacement, first);
  EXPECT_NE(groups->groupMap().version(), version);
  EXPECT_EQ(groups->groupMap().members(), 1u);
  EXPECT_EQ(groups->group(key("239.1.1.1", "Ethernet1")), replacement);
  EXPECT_EQ(replacement->filterMode(), 0u);  // a new member, with default attributes
  EXPECT_EQ(replacement->groupDetail(), nullptr);
  // The replaced member lives on, detached, with what it held.
  EXPECT_EQ(first->groupDetail()->interfaceAddress(), ip("10.0.0.1"));
  // A detached member must not keep links into the tree it left, as those nodes may be freed while
  // it lives on.
  EXPECT_EQ(first->qelLinks.parent(), nullptr);
  EXPECT_FALSE(first->qelLinks.left || first->qelLinks.right);
}

TEST(OutputCollections, RemovalByKeyAndByIterator) {
  Qel::Ptr<IgmpMembership> m = igmpMembershipFactory();
  for (char const* name : {"Ethernet3", "Ethernet1", "Ethernet2"}) m->membersIs(intf(name));
  EXPECT_EQ(m->membersDel(intf("Ethernet9")), nullptr);
  // Deletion hands the removed member back, so the caller can go on using it after the map has let
  // go. Deleting the same key a second time finds nothing and returns null.
  Qel::Ptr<IgmpMemIntf> gone = m->membersDel(intf("Ethernet2"));
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->intf(), intf("Ethernet2"));
  EXPECT_EQ(m->membersMap().members(), 2u);
  EXPECT_EQ(m->membersDel(intf("Ethernet2")), nullptr);

  IgmpMembership::MembersIterator const empty;
  EXPECT_EQ(m->membersDel(empty), nullptr);
  Qel::Ptr<IgmpMembership> other = igmpMembershipFactory();
  // The other map gets Ethernet1, a key that m holds too. Deletion by iterator must therefore go
  // by the member it stands on: a lookup by key alone would remove m's own Ethernet1 and leave one
  // member instead of two.
  other->membersIs(intf("Ethernet1"));
  EXPECT_EQ(m->membersDel(other->membersIteratorConst()), nullptr);  // another map's member stays put
  EXPECT_EQ(other->membersMap().members(), 1u);
  EXPECT_EQ(m->membersMap().members(), 2u);

  // m now holds Ethernet1 and Ethernet3, and a new iterator starts at the smaller key. It stays
  // usable after the member it stands on is deleted, so a loop may delete as it goes.
  IgmpMembership::MembersIterator it = m->membersIteratorConst();
  Qel::Ptr<IgmpMemIntf> removed = m->membersDel(it);
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->intf(), intf("Ethernet1"));
  it.advance();  // the iterator finds the next key after the removal
  ASSERT_TRUE(it);
  EXPECT_EQ(it->intf(), intf("Ethernet3"));
}

TEST(OutputCollections, IterationIsInAscendingKeyOrderWhateverTheInsertionOrder) {
  std::vector<GroupIntfKey> keys;
  for (char const* grp : {"224.0.0.22", "239.1.1.1", "225.1.2.3", "239.1.1.10", "239.1.1.2"}) {
    for (char const* name : {"Ethernet10", "Ethernet2", "Vlan1", "Ethernet2/1"}) keys.push_back(key(grp, name));
  }
  std::vector<GroupIntfKey> sorted = keys;
  // The sort uses the key's own operator<, so this vector alone would accept any consistent order;
  // the two checks after it pin the order to fixed keys.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted.front(), key("224.0.0.22", "Ethernet2"));  // group first, then interface
  EXPECT_EQ(sorted[1], key("224.0.0.22", "Ethernet2/1"));
  std::mt19937 random(7);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(keys.begin(), keys.end(), random);
    Qel::Ptr<IgmpGroups> groups = igmpGroupsFactory();
    for (GroupIntfKey const& k : keys) groups->groupIs(k);
    EXPECT_EQ(keysOf(groups->groupMap()), sorted);
    // The walk could be in order even if the tree were badly shaped, so the structure is checked
    // separately; a negative result is a failure.
    EXPECT_GE(groups->groupMap().checkStructure(), 0);
  }

  Qel::Ptr<IgmpMemIntf> memIntf = igmpMemIntfFactory(intf("Ethernet1"));
  for (char const* g : {"ff02::2", "239.1.1.1", "ff02::1", "224.0.0.1"}) memIntf->groupIs(gen(g));
  EXPECT_EQ(keysOf(memIntf->groupMap()),
            (std::vector<IpGenAddr>{gen("224.0.0.1"), gen("239.1.1.1"), gen("ff02::1"), gen("ff02::2")}));

  Qel::Ptr<IgmpGroupDetail> detail = igmpGroupDetailFactory();
  for (char const* s : {"10.0.0.10", "10.0.0.2", "9.255.255.255"}) detail->sourceIs(ip(s));
  EXPECT_EQ(keysOf(detail->sourceMap()), (std::vector<IpAddr>{ip("9.255.255.255"), ip("10.0.0.2"), ip("10.0.0.10")}));
  IgmpGroupDetail::SourceIteratorConst from = detail->sourceIteratorConst(ip("10.0.0.3"));
  ASSERT_TRUE(from);
  EXPECT_EQ(from->src(), ip("10.0.0.10"));  // the smallest greater key
}

TEST(OutputCollections, DeleteAllEmptiesInKeyOrderAndMembersOutliveTheirOwner) {
  Qel::Ptr<IgmpInterfaces> interfaces = igmpInterfacesFactory();
  std::vector<Qel::Ptr<IgmpInterface>> held;
  // Members go in from 20 down to 1, and each is also held outside the map so that it can be
  // inspected after the deletion.
  for (int n = 20; n > 0; --n) held.push_back(interfaces->igmpIs(intf(("Ethernet" + std::to_string(n)).c_str())));
  interfaces->igmpDelAll();
  EXPECT_EQ(interfaces->igmpMap().members(), 0u);
  EXPECT_EQ(interfaces->igmpMap().root(), nullptr);
  for (Qel::Ptr<IgmpInterface> const& i : held) {
    EXPECT_EQ(i->qelLinks.parent(), nullptr);
    EXPECT_FALSE(i->qelLinks.left || i->qelLinks.right);
    EXPECT_EQ(i->references(), 1u);  // only ours: each left its map once
  }

  // An owner's destruction lets every member go the same way.
  Qel::Ptr<IgmpMemIntf> keep;
  {
    Qel::Ptr<IgmpMembership> m = igmpMembershipFactory();
    for (char const* name : {"Ethernet1", "Ethernet2", "Ethernet3"}) m->membersIs(intf(name))->groupIs(gen("239.1.1.1"));
    // The membership and its other two members end with this block. keep then has the last
    // reference to Ethernet2, together with the group inside it.
    keep = m->members(intf("Ethernet2"));
  }
  EXPECT_EQ(keep->references(), 1u);
  EXPECT_FALSE(keep->qelLinks.left || keep->qelLinks.right);
  EXPECT_EQ(keep->groupMap().members(), 1u);  // with everything it holds
}

TEST(OutputSets, FlagsPerKey) {
  Qel::Ptr<IgmpMemGrp> g = igmpMemGrpFactory(gen("239.1.1.1"));
  g->includeSrcsIs(gen("10.0.0.1"), true);
  g->includeSrcsIs(gen("10.0.0.1"), false);
  EXPECT_EQ(g->includeSrcsMap().members(), 1u);
  // The getter returns false for a stored false and for an absent key alike. The lookup with []
  // tells them apart: it is non-null here because the key is present.
  EXPECT_FALSE(g->includeSrcs(gen("10.0.0.1")));
  EXPECT_NE(g->includeSrcsMap()[gen("10.0.0.1")], nullptr);
  EXPECT_FALSE(g->includeSrcs(gen("10.0.0.9")));

  EXPECT_FALSE(g->includeSrcsDel(gen("10.0.0.9")));  // absent
  g->includeSrcsIs(gen("10.0.0.2"), true);
  EXPECT_TRUE(g->includeSrcsDel(gen("10.0.0.2")));   // present: its flag
  // A result of false does not say whether anything was removed; only the member count of 0
  // afterwards shows that this entry did go.
  EXPECT_FALSE(g->includeSrcsDel(gen("10.0.0.1")));  // present with flag false
  EXPECT_EQ(g->includeSrcsMap().members(), 0u);

  auto element = g->newExcludeSrcs(gen("10.0.0.5"), true);
  auto replacement = g->newExcludeSrcs(gen("10.0.0.5"), false);
  EXPECT_NE(element, replacement);
  EXPECT_EQ(g->excludeSrcsMap().members(), 1u);
  EXPECT_FALSE(g->excludeSrcs(gen("10.0.0.5")));
  EXPECT_EQ(g->includeSrcsMap().members(), 0u);  // the two sets are apart

  for (char const* s : {"2001:db8::1", "10.0.0.7", "10.0.0.6"}) g->excludeSrcsIs(gen(s), true);
  EXPECT_EQ(keysOf(g->excludeSrcsMap()),
            (std::vector<IpGenAddr>{gen("10.0.0.5"), gen("10.0.0.6"), gen("10.0.0.7"), gen("2001:db8::1")}));
  IgmpMemGrp::ExcludeSrcsIterator it = g->excludeSrcsIteratorConst();
  EXPECT_FALSE(g->excludeSrcsDel(it));  // 10.0.0.5 holds false
  EXPECT_FALSE(g->excludeSrcsDel(IgmpMemGrp::ExcludeSrcsIterator()));
  g->excludeSrcsDelAll();
  EXPECT_EQ(g->excludeSrcsMap().members(), 0u);

  Qel::Ptr<IgmpInterface> i = igmpInterfaceFactory(intf("Ethernet1"));
  for (char const* grp : {"239.1.1.1", "224.0.0.1", "239.1.1.1"}) i->multicastGroupIs(ip(grp), true);
  EXPECT_EQ(keysOf(i->multicastGroupMap()), (std::vector<IpAddr>{ip("224.0.0.1"), ip("239.1.1.1")}));
}

TEST(OutputChild, TheGroupDetail) {
  Qel::Ptr<IgmpGroup> g = igmpGroupFactory(key("239.1.1.1", "Ethernet1"));
  EXPECT_EQ(g->groupDetailDel(), nullptr);  // none yet
  // newGroupDetail() hands out a detail without attaching it, unlike newGroup() on a collection,
  // so groupDetailIs() below still finds none and creates its own.
  Qel::Ptr<IgmpGroupDetail> loose = g->newGroupDetail();
  EXPECT_NE(loose, nullptr);
  EXPECT_EQ(g->groupDetail(), nullptr);  // made, not attached
  Qel::Ptr<IgmpGroupDetail> detail = g->groupDetailIs();
  EXPECT_NE(detail, loose);
  EXPECT_EQ(g->groupDetailIs(), detail);
  EXPECT_EQ(g->groupDetail(), detail);
  EXPECT_EQ(g->groupDetailDel(), detail);
  EXPECT_EQ(g->groupDetail(), nullptr);
}

TEST(OutputTypes, TreesLeaveNothingBehind) {
  // The total is compared with a starting value, so objects alive before the test do not count
  // against it. The per-type checks at the end are absolute and require that none is alive
  // anywhere.
  int64_t const before = Qel::AllocTrackTypeInfo::liveTotal();
  {
    Qel::Ptr<IgmpGroups> groups = igmpGroupsFactory();
    for (int g = 0; g < 50; ++g) {
      // The remainder binds tighter than the addition, so only the offset wraps at 4096: g = 1
      // gives 7919 % 4096 = 3823, address 239.0.14.239. 7919 is odd and so shares no factor with
      // 4096, which keeps all 50 groups distinct.
      GroupIntfKey const k(IpAddr::fromHostOrder(0xef000000u + uint32_t(g) * 7919u % 4096u), intf("Ethernet1"));
      Qel::Ptr<IgmpGroupDetail> d = groups->groupIs(k)->groupDetailIs();
      for (int s = 0; s < 5; ++s) d->sourceIs(IpAddr::fromHostOrder(0x0a000000u + uint32_t(s)));
    }
    // The offset for g = 0 is 0, so this key is already in use. The member it replaces has a
    // detail and five sources that nothing else holds, and all of that has to be freed too.
    groups->newGroup(GroupIntfKey(IpAddr::fromHostOrder(0xef000000u), intf("Ethernet1")));
    Qel::Ptr<IgmpMembership> m = igmpMembershipFactory();
    Qel::Ptr<IgmpMemGrp> grp = m->membersIs(intf("Ethernet1"))->groupIs(gen("239.1.1.1"));
    grp->includeSrcsIs(gen("10.0.0.1"), true);
    grp->excludeSrcsIs(gen("10.0.0.2"), true);
    // The collection is a temporary that goes at the end of this statement. i then holds the
    // interface alone, and it still accepts groups.
    Qel::Ptr<IgmpInterface> i = igmpInterfacesFactory()->igmpIs(intf("Ethernet1"));
    i->multicastGroupIs(ip("239.1.1.1"), true);
    // Shows that the counter moves at all; without this, equal totals after the block would say
    // nothing.
    EXPECT_GT(Qel::AllocTrackTypeInfo::liveTotal(), before);
  }
  EXPECT_EQ(Qel::AllocTrackTypeInfo::liveTotal(), before);
  EXPECT_EQ(Qel::AllocTrackTypeInfo::of<IgmpGroup>().live(), 0);
  EXPECT_EQ(Qel::AllocTrackTypeInfo::of<IgmpGroupSource>().live(), 0);
  EXPECT_EQ(Qel::AllocTrackTypeInfo::of<IgmpMemGrp::QelIncludeSrcs>().live(), 0);
}

}  // namespace
