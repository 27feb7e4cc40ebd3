// Routing::Igmp::Status, IntfStatus and StaticSourceGroup: members, the
// querier-status child made on demand, reference counts and the order of the
// notifications a destruction makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "Observe.h"
#include "igmp/IgmpConfig.h"

namespace {

using namespace Routing::Igmp;
using IgmpTest::intf;
using IgmpTest::sg;
using IgmpTest::Events;
using IgmpTest::Watch;

// Builds the text Watch puts in the brackets for a SourceGroup key, so it has to match the value's
// strRep character for character.
std::string sgText(char const* source, char const* group) {
  return "Value('Routing::Igmp::SourceGroup', ** {'sourceAddr': '" + std::string(source) + "', 'groupAddr': '" + group +
         "'})";
}

TEST(StatusEntitiesTest, Defaults) {
  Qel::Ptr<Status> status = statusFactory("igmp");
  EXPECT_EQ(status->name(), Qel::Name("igmp"));
  EXPECT_FALSE(status->initialized());
  EXPECT_EQ(status->intfStatusMap().members(), 0u);

  Qel::Ptr<IntfStatus> i = intfStatusFactory(intf("Ethernet1"));
  EXPECT_EQ(i->intfId(), intf("Ethernet1"));
  EXPECT_TRUE(i->name().empty());
  EXPECT_FALSE(i->enabled());
  EXPECT_FALSE(IntfStatus::enabledDefault());
  EXPECT_FALSE(i->gmpQuerierStatus());
  EXPECT_EQ(i->staticSourceGroupMap().members(), 0u);
  EXPECT_EQ(i->parent(), nullptr);
}

TEST(StatusEntitiesTest, InterfaceMembers) {
  Qel::Ptr<Status> status = statusFactory("igmp");
  Watch watch(status);
  Qel::Ptr<IntfStatus> const m = status->intfStatusIs(intf("Ethernet7"));
  EXPECT_EQ(status->intfStatusIs(intf("Ethernet7")), m);
  EXPECT_EQ(watch.take(), Events{"intfStatus('Ethernet7')"});
  EXPECT_EQ(m->parent(), status.ptr());
  EXPECT_EQ(m->parentAttrId(), 258);
  EXPECT_EQ(m->fullName(), Qel::String("igmp/intfStatus/Ethernet7"));

  EXPECT_EQ(status->intfStatusDel(intf("Ethernet8")), nullptr);
  EXPECT_TRUE(watch.take().empty());
  EXPECT_EQ(status->intfStatusDel(intf("Ethernet7")), m);
  EXPECT_EQ(m->parent(), nullptr);
  EXPECT_EQ(status->intfStatus(intf("Ethernet7")), nullptr);
  // A removal logs the same text as an addition, since a listener is told only the attribute and
  // the key; it has to look the key up to learn which happened.
  EXPECT_EQ(watch.take(), Events{"intfStatus('Ethernet7')"});

  status->intfStatusDelAll();  // empty: nothing
  // newIntfStatus adds members without telling the notifiees, yet their removal below is
  // announced, one event for each of the five.
  for (int n = 1; n <= 5; ++n) status->newIntfStatus(intf(("Ethernet" + std::to_string(n)).c_str()));
  EXPECT_TRUE(watch.take().empty());
  status->intfStatusDelAll();
  EXPECT_EQ(watch.take().size(), 5u);
  EXPECT_EQ(status->intfStatusMap().members(), 0u);
}

TEST(StatusEntitiesTest, QuerierStatusChildIsMadeOnceOnDemand) {
  Qel::Ptr<IntfStatus> i = intfStatusFactory(intf("Ethernet1"));
  Watch watch(i);
  // The plain accessor does not make the child, so there is still none to delete on the next line,
  // and a delete of nothing returns null without an event.
  EXPECT_FALSE(i->gmpQuerierStatus());
  EXPECT_EQ(i->gmpQuerierStatusDel(), nullptr);
  EXPECT_TRUE(watch.take().empty());

  Qel::Ptr<Gmp::Igmp::QuerierStatus> const child = i->gmpQuerierStatusIs();
  EXPECT_EQ(child->parent(), i.ptr());
  EXPECT_EQ(child->parentAttrId(), 261);
  EXPECT_EQ(i->gmpQuerierStatusIs(), child);
  EXPECT_EQ(i->gmpQuerierStatus(), child);
  EXPECT_EQ(watch.take(), Events{"gmpQuerierStatus"});

  EXPECT_EQ(i->gmpQuerierStatusDel(), child);
  EXPECT_EQ(child->parent(), nullptr);
  EXPECT_EQ(watch.take(), Events{"gmpQuerierStatus"});
  Qel::Ptr<Gmp::Igmp::QuerierStatus> const next = i->gmpQuerierStatusIs();
  // child still holds the old object, so the new one cannot have been given the same address and
  // the comparison is meaningful.
  EXPECT_NE(next, child);
  EXPECT_EQ(watch.take(), Events{"gmpQuerierStatus"});

  // newGmpQuerierStatus parents a child without storing it.
  Qel::Ptr<Gmp::Igmp::QuerierStatus> const loose = i->newGmpQuerierStatus();
  EXPECT_EQ(loose->parent(), i.ptr());
  EXPECT_EQ(i->gmpQuerierStatus(), next);
  EXPECT_TRUE(watch.take().empty());
}

TEST(StatusEntitiesTest, StaticSourceGroups) {
  Qel::Ptr<IntfStatus> i = intfStatusFactory(intf("Ethernet1"));
  Watch watch(i);
  // Same group, different sources: different members.
  Qel::Ptr<StaticSourceGroup> const a = i->staticSourceGroupIs(sg("10.0.0.1", "239.1.1.1"));
  Qel::Ptr<StaticSourceGroup> const b = i->staticSourceGroupIs(sg("10.0.0.2", "239.1.1.1"));
  EXPECT_NE(a, b);
  EXPECT_EQ(i->staticSourceGroupIs(sg("10.0.0.1", "239.1.1.1")), a);
  // Three calls, two events: the key is the pair of source and group, and the third call repeated
  // the first pair.
  EXPECT_EQ(watch.take(), (Events{"staticSourceGroup(" + sgText("10.0.0.1", "239.1.1.1") + ")",
                                  "staticSourceGroup(" + sgText("10.0.0.2", "239.1.1.1") + ")"}));
  EXPECT_EQ(a->parent(), i.ptr());
  EXPECT_EQ(a->parentAttrId(), 262);
  EXPECT_EQ(a->sourceGroup(), sg("10.0.0.1", "239.1.1.1"));
  EXPECT_TRUE(a->name().empty());

  EXPECT_EQ(i->staticSourceGroupDel(sg("1.1.1.1", "239.1.1.1")), nullptr);
  EXPECT_TRUE(watch.take().empty());
  EXPECT_EQ(i->staticSourceGroupDel(i->staticSourceGroupIteratorConst(sg("10.0.0.2", "239.1.1.1"))), b);
  EXPECT_EQ(b->parent(), nullptr);
  EXPECT_EQ(watch.take(), (Events{"staticSourceGroup(" + sgText("10.0.0.2", "239.1.1.1") + ")"}));
}

// result is start + delta modulo 65536, and notifies is false only where delta is 0, as the count
// then stays the same.
struct RefCountCase {
  uint16_t start;
  uint16_t delta;
  uint16_t result;
  bool notifies;
};
void PrintTo(RefCountCase const& c, std::ostream* os) { *os << c.start << " + " << c.delta; }

class RefCountTest : public ::testing::TestWithParam<RefCountCase> {};

TEST_P(RefCountTest, IncrementWrapsModulo65536) {
  RefCountCase const& c = GetParam();
  Qel::Ptr<IntfStatus> i = intfStatusFactory(intf("Ethernet1"));
  Qel::Ptr<StaticSourceGroup> const s = i->staticSourceGroupIs(sg("10.0.0.1", "239.1.1.1"));
  // Set before the watch exists, so that only the increment can be logged.
  s->refCountIs(c.start);
  Watch watch(s);
  EXPECT_EQ(s->refCountInc(c.delta), c.result);
  EXPECT_EQ(s->refCount(), c.result);
  EXPECT_EQ(watch.take().size(), c.notifies ? 1u : 0u);
}

// 65535 + 1 is 65536 and wraps to 0; 5 + 65535 is 65540 and leaves 4. 0xfff6 is 65526, that is
// 65536 - 10, so adding it to 100 gives 65626 and leaves 90: a large delta works as a subtraction.
INSTANTIATE_TEST_SUITE_P(Deltas, RefCountTest,
                         ::testing::Values(RefCountCase{7, 0, 7, false}, RefCountCase{0, 1, 1, true},
                                           RefCountCase{65535, 1, 0, true}, RefCountCase{5, 65535, 4, true},
                                           RefCountCase{0, 65535, 65535, true}, RefCountCase{100, 0xfff6, 90, true}));

// Destroying an IntfStatus announces its querier child's removal, then each
// static source group's, to the notifiees still registered.
TEST(StatusEntitiesTest, IntfStatusDestructionOrder) {
  int64_t const before = IgmpTest::liveObjects();
  // Declared outside the block so that one group outlives its interface and its parent can be
  // checked after that.
  Qel::Ptr<StaticSourceGroup> kept;
  {
    Qel::Ptr<IntfStatus> i = intfStatusFactory(intf("Ethernet1"));
    i->gmpQuerierStatusIs();
    for (char const* source : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) i->staticSourceGroupIs(sg(source, "239.9.9.9"));
    kept = i->staticSourceGroup(sg("10.0.0.3", "239.9.9.9"));
    // The watch must be weak, as a counted one would keep the interface alive past i = nullptr. It
    // is made after the additions, so 4 is exactly the removals to come: one querier child and
    // three groups. The watch leaves at the last of them; with a larger number it would still be
    // registered when the entity is gone.
    Watch watch(i, /*weak=*/true, /*detachAfter=*/4);
    i = nullptr;
    Events events = watch.take();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events.front(), "gmpQuerierStatus");
    // Only the tail is sorted: the querier child has to come first, while the order among the
    // groups is left open.
    std::sort(events.begin() + 1, events.end());
    EXPECT_EQ(events, (Events{"gmpQuerierStatus", "staticSourceGroup(" + sgText("10.0.0.1", "239.9.9.9") + ")",
                              "staticSourceGroup(" + sgText("10.0.0.2", "239.9.9.9") + ")",
                              "staticSourceGroup(" + sgText("10.0.0.3", "239.9.9.9") + ")"}));
  }
  EXPECT_EQ(kept->parent(), nullptr);
  // Must go before the count, or this group would still be alive in it.
  kept = nullptr;
  EXPECT_EQ(IgmpTest::liveObjects(), before);
}

TEST(StatusEntitiesTest, StatusDestructionRemovesEveryMember) {
  int64_t const before = IgmpTest::liveObjects();
  {
    Qel::Ptr<Status> status = statusFactory("igmp");
    for (char const* n : {"Ethernet1", "Ethernet2"}) status->intfStatusIs(intf(n))->gmpQuerierStatusIs();
    // Two members, two events: the querier children are removed from their own interfaces, which
    // this watch does not listen to, so they do not add to the number.
    Watch watch(status, /*weak=*/true, /*detachAfter=*/2);
    status = nullptr;
    EXPECT_EQ(watch.take().size(), 2u);
  }
  EXPECT_EQ(IgmpTest::liveObjects(), before);
}

TEST(StatusEntitiesTest, NameFromBackupReplacesOnlyAnotherText) {
  Qel::Ptr<Status> status = statusFactory("igmp");
  // A copy, so it keeps the old text whatever the calls below do to the entity's name.
  Qel::Name const same = status->name();
  status->nameIsFromBackup(same);
  EXPECT_TRUE(status->name().sameText(same));
  status->nameIsFromBackup("igmp2");
  EXPECT_EQ(status->name(), Qel::Name("igmp2"));
}

}  // namespace
