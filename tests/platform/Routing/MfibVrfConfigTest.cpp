// The multicast-forwarding VRF configuration: the per-VRF collection (made
// once, found without allocation, taken out, in name order), the members'
// parent links, and the notifications of the root and of each member.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Qel/AllocTrack.h"
#include "Routing/MfibVrfConfig.h"

namespace {

using Routing::Multicast::Fib::Vrf;
using Routing::Multicast::Fib::VrfConfig;

struct RootLog : VrfConfig::NotifieeConst {
  std::vector<std::string> seen;
  void onVrf(L3::VrfName const& name) override { seen.push_back(name.charPtr()); }
};
struct VrfLog : Vrf::NotifieeConst {
  int changes = 0;
  void onRoutingEnabled() override { ++changes; }
};

TEST(MfibVrfConfigTest, PerVrfCollection) {
  auto& tracker = Qel::AllocTrackTypeInfo::of<Vrf>();
  int64_t const live = tracker.live();
  {
    Qel::Ptr<VrfConfig> const config = Routing::Multicast::Fib::vrfConfigFactory("mfib");
    RootLog log;
    log.notifierIs(config);
    log.isRegisteredNotifieeIs(true);

    L3::VrfName const red("red"), blue("blue"), none;
    EXPECT_EQ(config->vrf(red), nullptr);  // absent: null, nothing made
    EXPECT_EQ(config->vrfCount(), 0u);
    Qel::Ptr<Vrf> const r = config->vrfIs(red);
    EXPECT_EQ(config->vrfIs(red), r);  // made once
    config->vrfIs(blue);
    config->vrfIs(none);               // the default VRF has the empty name
    EXPECT_EQ(log.seen, (std::vector<std::string>{"red", "blue", ""}));
    EXPECT_EQ(config->vrf(red), r.ptr());
    EXPECT_EQ(r->vrfName(), red);
    EXPECT_FALSE(r->routingEnabled());
    EXPECT_EQ(r->parent(), config.ptr());
    EXPECT_EQ(r->parentAttrName(), Qel::String("vrf"));
    EXPECT_EQ(tracker.live(), live + 3);

    std::vector<std::string> order;
    for (auto const& [name, member] : *config) order.push_back(name.charPtr());
    EXPECT_EQ(order, (std::vector<std::string>{"", "blue", "red"}));

    VrfLog vlog;
    vlog.notifierIs(r);
    vlog.isRegisteredNotifieeIs(true);
    r->routingEnabledIs(true);
    r->routingEnabledIs(true);  // no change, no notification
    EXPECT_TRUE(config->vrf(red)->routingEnabled());
    EXPECT_EQ(vlog.changes, 1);

    // Taken out: detached, told, and alive while held.
    Qel::Ptr<Vrf> const gone = config->vrfDel(red);
    EXPECT_EQ(gone, r);
    EXPECT_EQ(r->parent(), nullptr);
    EXPECT_EQ(config->vrf(red), nullptr);
    EXPECT_EQ(config->vrfDel(red), nullptr);
    EXPECT_EQ(log.seen.back(), "red");
    EXPECT_EQ(log.seen.size(), 4u);
    EXPECT_EQ(config->vrfCount(), 2u);
    log.isRegisteredNotifieeIs(false);
    vlog.isRegisteredNotifieeIs(false);
  }
  EXPECT_EQ(tracker.live(), live);  // the root let every member go
}

TEST(MfibVrfConfigTest, MembersOutliveTheirRootDetached) {
  Qel::Ptr<Vrf> kept;
  {
    Qel::Ptr<VrfConfig> const config = Routing::Multicast::Fib::vrfConfigFactory("mfib");
    kept = config->vrfIs(L3::VrfName("green"));
    kept->routingEnabledIs(true);
  }
  EXPECT_EQ(kept->parent(), nullptr);
  EXPECT_TRUE(kept->routingEnabled());
  EXPECT_STREQ(VrfConfig::_qelType.name, "Routing::Multicast::Fib::VrfConfig");
  EXPECT_STREQ(VrfConfig::_qelType.attr("vrf")->keyName, "vrfName");
}

}  // namespace
