// Building and destroying models of 10,000 interfaces: every member, child,
// tree node and key text goes again, and whole-collection removals stay
// linear (the walk re-finds its place after each removal by hash).
#include <gtest/gtest.h>

#include <string>

#include "Observe.h"
#include "igmp/IgmpConfig.h"

namespace {

using namespace Routing::Igmp;

constexpr int kInterfaces = 10000;

Velto::IntfId ethernet(int n) {
  return Velto::IntfId(Qel::String("Ethernet" + std::to_string(n / 48 + 1) + "/" + std::to_string(n % 48 + 1)));
}

Velto::IpAddr addr(uint32_t a) { return Velto::IpAddr::fromHostOrder(a); }

TEST(LargeModelTest, ConfigAndStatusOfTenThousandInterfaces) {
  int64_t const before = IgmpTest::liveObjects();
  {
    Qel::Ptr<Config> config = configFactory("igmp");
    Qel::Ptr<Status> status = statusFactory("igmp");
    Qel::Ptr<ClearConfigColl> clear = clearConfigCollFactory("clear");
    config->serviceAclTypeVrfMapIs("acl");
    for (int n = 0; n < kInterfaces; ++n) {
      Qel::Ptr<IntfConfig> const c = config->intfConfigIs(ethernet(n));
      c->enabledIs(true);
      c->gmpQuerierConfigIs("querier")->versionIs(Gmp::Igmp::igmpVersion2);
      c->staticJoinAclIs("acl-" + std::to_string(n % 7), true);
      c->staticJoinSourceGroupIs(SourceGroup(addr(0x0a000000u + n), addr(0xef000001u)), true);
      Qel::Ptr<IntfStatus> const s = status->intfStatusIs(ethernet(n));
      s->gmpQuerierStatusIs();
      s->staticSourceGroupIs(SourceGroup(addr(0x0a000000u + n), addr(0xef000001u)))->refCountInc(1);
      s->staticSourceGroupIs(SourceGroup(addr(0), addr(0xef000002u)));
      if (n % 10 == 0) clear->vrfClearConfigIs(L3::VrfName(("vrf" + std::to_string(n)).c_str()));
    }
    ASSERT_EQ(config->intfConfigMap().members(), uint32_t(kInterfaces));
    ASSERT_EQ(status->intfStatusMap().members(), uint32_t(kInterfaces));
    EXPECT_EQ(clear->vrfClearConfigMap().members(), uint32_t(kInterfaces / 10 + 1));

    // Every member reachable by its key, and each walk sees each member once.
    for (int n = 0; n < kInterfaces; n += 97) ASSERT_TRUE(config->intfConfig(ethernet(n))) << n;
    int walked = 0;
    for (auto it = status->intfStatusIteratorConst(); it; it.advance()) ++walked;
    EXPECT_EQ(walked, kInterfaces);

    // Half removed by a walk that deletes every other member as it goes.
    IgmpTest::Watch watch(config);
    bool odd = false;
    for (auto it = config->intfConfigIteratorConst(); it; it.advance()) {
      if ((odd = !odd)) config->intfConfigDel(it);
    }
    EXPECT_EQ(watch.take().size(), size_t(kInterfaces / 2));
    EXPECT_EQ(config->intfConfigMap().members(), uint32_t(kInterfaces / 2));
    config->intfConfigDelAll();
    EXPECT_EQ(watch.take().size(), size_t(kInterfaces / 2));
    // The rest goes with the roots.
  }
  EXPECT_EQ(IgmpTest::liveObjects(), before);
}

}  // namespace
