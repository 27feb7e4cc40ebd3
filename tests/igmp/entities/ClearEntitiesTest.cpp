// The per-VRF clear requests and completions: the "default" entry of a new
// request collection, doInit, VRF name limits and the collections.
#include <gtest/gtest.h>

#include <string>

#include "Observe.h"
#include "Qel/Exception.h"
#include "igmp/IgmpConfig.h"
#include "support/Errors.h"

namespace {

using namespace Routing::Igmp;
using IgmpTest::Events;
using IgmpTest::Watch;

TEST(ClearEntitiesTest, RequestCollectionStartsWithDefault) {
  Qel::Ptr<ClearConfigColl> coll = clearConfigCollFactory("clear");
  EXPECT_EQ(coll->name(), Qel::Name("clear"));
  // A new request collection already has one member, made during construction and not by any call
  // here.
  ASSERT_EQ(coll->vrfClearConfigMap().members(), 1u);
  Qel::Ptr<ClearConfig> const d = coll->vrfClearConfig(L3::VrfName("default"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->vrfName(), L3::VrfName("default"));
  EXPECT_EQ(d->parent(), coll.ptr());
  EXPECT_EQ(d->parentAttrId(), 258);
  EXPECT_EQ(d->gAddrToClear(), Velto::IpAddr());
  EXPECT_EQ(d->intfIdToClear(), Velto::IntfId(Qel::String()));
  EXPECT_EQ(d->clearGrpRequestTime(), 0.0);
  EXPECT_EQ(d->clearStatsRequestTime(), 0.0);
  EXPECT_TRUE(d->name().empty());
  // The path is made of the collection's name, the attribute and the key. The member's own name is
  // empty, so the key is what identifies it.
  EXPECT_EQ(d->fullName(), Qel::String("clear/vrfClearConfig/default"));

  Qel::Ptr<ClearStatusColl> status = clearStatusCollFactory("cleared");
  // A completion collection starts empty, unlike the request collection; its "default" entry
  // appears only when asked for.
  EXPECT_EQ(status->vrfClearStatusMap().members(), 0u);
  Qel::Ptr<ClearStatus> const s = status->vrfClearStatusIs(L3::VrfName("default"));
  EXPECT_EQ(s->lastGrpClearTime(), 0.0);
  EXPECT_EQ(s->lastStatsClearTime(), 0.0);
}

TEST(ClearEntitiesTest, DoInitMakesDefaultAgain) {
  Qel::Ptr<ClearConfigColl> coll = clearConfigCollFactory("clear");
  Watch watch(coll);
  coll->doInit();
  // With the entry in place doInit changes nothing and notifies nobody, so it can be repeated.
  EXPECT_TRUE(watch.take().empty());
  Qel::Ptr<ClearConfig> const old = coll->vrfClearConfigDel(L3::VrfName("default"));
  EXPECT_EQ(old->parent(), nullptr);
  EXPECT_EQ(watch.take(), Events{"vrfClearConfig('default')"});
  coll->doInit();
  EXPECT_EQ(watch.take(), Events{"vrfClearConfig('default')"});
  Qel::Ptr<ClearConfig> const fresh = coll->vrfClearConfig(L3::VrfName("default"));
  ASSERT_TRUE(fresh);
  // The removed entry is still held by old, so its address cannot be reused and a different
  // pointer proves that a new object was made.
  EXPECT_NE(fresh, old);
}

TEST(ClearEntitiesTest, DelAllOnNewCollectionRemovesDefault) {
  Qel::Ptr<ClearConfigColl> coll = clearConfigCollFactory("clear");
  Watch watch(coll);
  // The "default" entry has no special protection: it goes like any other member and is not made
  // again by itself.
  coll->vrfClearConfigDelAll();
  EXPECT_EQ(watch.take(), Events{"vrfClearConfig('default')"});
  EXPECT_EQ(coll->vrfClearConfigMap().members(), 0u);
}

TEST(ClearEntitiesTest, VrfNamesUpTo100Bytes) {
  Qel::Ptr<ClearStatusColl> coll = clearStatusCollFactory("cleared");
  std::string const longest(100, 'v');
  Qel::Ptr<ClearStatus> const s = coll->vrfClearStatusIs(L3::VrfName(longest.c_str()));
  EXPECT_EQ(s->vrfName().length(), 100u);
  std::string const tooLong(101, 'v');
  // One byte over the limit is refused with an error and not cut short. The count below stays at
  // 1, so nothing was inserted on the way.
  EXPECT_EQ(errorText<Qel::RangeException>([&] { coll->vrfClearStatusIs(L3::VrfName(tooLong.c_str())); }),
            "VrfName::bytes > VrfName::maxLength not allowed");
  EXPECT_EQ(coll->vrfClearStatusMap().members(), 1u);
}

TEST(ClearEntitiesTest, CollectionsByName) {
  Qel::Ptr<ClearStatusColl> coll = clearStatusCollFactory("cleared");
  Watch watch(coll);
  for (char const* vrf : {"red", "blue", "green"}) coll->vrfClearStatusIs(L3::VrfName(vrf));
  // "red" already exists, so four calls give three notifications.
  coll->vrfClearStatusIs(L3::VrfName("red"));
  EXPECT_EQ(watch.take().size(), 3u);
  // The map hashes names with Paul Hsieh's hash; it walks in bit-reversed
  // hash order.
  uint32_t last = 0;
  int members = 0;
  for (auto it = coll->vrfClearStatusIteratorConst(); it; it.advance(), ++members) {
    uint32_t const h = Qel::bitReverse(Qel::paulHsiehHash(it->vrfName().charPtr(), it->vrfName().length()));
    // Equal values are allowed, since two names may share a hash. The bits are reversed to compare
    // in the order the map walks.
    EXPECT_GE(h, last);
    last = h;
  }
  EXPECT_EQ(members, 3);
  EXPECT_EQ(coll->vrfClearStatusDel(L3::VrfName("blue"))->parent(), nullptr);
  // The second removal finds nothing and returns null without notifying, which is why one event is
  // expected below for two calls.
  EXPECT_EQ(coll->vrfClearStatusDel(L3::VrfName("blue")), nullptr);
  EXPECT_EQ(watch.take(), Events{"vrfClearStatus('blue')"});
  coll->vrfClearStatusDelAll();
  EXPECT_EQ(watch.take().size(), 2u);
}

TEST(ClearEntitiesTest, DestructionLeavesNothing) {
  int64_t const before = IgmpTest::liveObjects();
  {
    Qel::Ptr<ClearConfigColl> coll = clearConfigCollFactory("clear");
    // With "default" this makes two members, hence the two removals announced when the collection
    // goes.
    coll->vrfClearConfigIs(L3::VrfName("red"))->clearGrpRequestTimeIs(5.0);
    Qel::Ptr<ClearStatusColl> status = clearStatusCollFactory("cleared");
    status->vrfClearStatusIs(L3::VrfName("red"));
    Watch watch(coll, /*weak=*/true, /*detachAfter=*/2);
    coll = nullptr;
    EXPECT_EQ(watch.take().size(), 2u);
  }
  // Compared with the count taken at the start and not with zero, as other objects may be alive.
  // The inner scope has by then released every handle.
  EXPECT_EQ(IgmpTest::liveObjects(), before);
}

}  // namespace
