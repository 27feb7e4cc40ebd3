// The IP status stand-in: the per-interface collection with each
// interface's IPv4 address and VRF name, its parent links and
// notifications.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Ip/Status.h"
#include "Qel/AllocTrack.h"

namespace {

using Ip::IntfStatus;
using Velto::IntfId;

IntfId intf(char const* name) { return IntfId(Qel::String(name)); }

// Creation and deletion arrive through the same callback, which carries only the id; telling them
// apart would take a lookup in the collection.
struct RootLog : Ip::Status::NotifieeConst {
  std::vector<std::string> seen;
  void onIntfStatus(IntfId id) override { seen.push_back(id.stringValue()); }
};
struct IntfLog : IntfStatus::NotifieeConst {
  int addrs = 0, vrfs = 0;
  void onAddr() override { ++addrs; }
  void onVrfName() override { ++vrfs; }
};

TEST(IpStatusTest, PerInterfaceAddressAndVrf) {
  auto& tracker = Qel::AllocTrackTypeInfo::of<IntfStatus>();
  // The baseline is taken outside the block, so the comparison at the end covers every object made
  // in it: one is deleted by hand, and the other two must go with the last references.
  int64_t const live = tracker.live();
  {
    Qel::Ptr<Ip::Status> const status = Ip::statusFactory("ip");
    EXPECT_EQ(status->name(), Qel::Name("ip"));
    RootLog log;
    log.notifierIs(status);
    log.isRegisteredNotifieeIs(true);

    EXPECT_EQ(status->intfStatus(intf("Ethernet1")), nullptr);
    Qel::Ptr<IntfStatus> const e1 = status->intfStatusIs(intf("Ethernet1"));
    // Asking for an existing interface returns the same object and notifies nobody: four calls to
    // intfStatusIs leave three entries in the log.
    EXPECT_EQ(status->intfStatusIs(intf("Ethernet1")), e1);
    status->intfStatusIs(intf("Vlan10"));
    status->intfStatusIs(intf("Ethernet2"));
    EXPECT_EQ(log.seen, (std::vector<std::string>{"Ethernet1", "Vlan10", "Ethernet2"}));
    EXPECT_EQ(status->intfStatusCount(), 3u);

    // Defaults: no address, the empty VRF name.
    EXPECT_TRUE(e1->addr().isZero());
    EXPECT_TRUE(e1->vrfName().empty());
    EXPECT_EQ(e1->intfId(), intf("Ethernet1"));
    EXPECT_EQ(e1->parent(), status.ptr());

    IntfLog ilog;
    ilog.notifierIs(e1);
    ilog.isRegisteredNotifieeIs(true);
    e1->addrIs(*Velto::IpAddr::parse("10.1.1.1"));
    // Writing an equal value is no change, so two writes count as one notification; the same holds
    // for the VRF name.
    e1->addrIs(*Velto::IpAddr::parse("10.1.1.1"));
    e1->vrfNameIs(L3::VrfName("red"));
    e1->vrfNameIs(L3::VrfName("red"));
    EXPECT_EQ(ilog.addrs, 1);
    EXPECT_EQ(ilog.vrfs, 1);
    IntfStatus const* const found = status->intfStatus(intf("Ethernet1"));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->addr().stringValue(), "10.1.1.1");
    EXPECT_EQ(found->vrfName(), L3::VrfName("red"));

    std::vector<std::string> order;
    // The creation order was Ethernet1, Vlan10, Ethernet2, so this shows that iteration sorts by
    // id.
    for (auto const& [id, member] : *status) order.push_back(id.stringValue());
    EXPECT_EQ(order, (std::vector<std::string>{"Ethernet1", "Ethernet2", "Vlan10"}));  // interface order

    EXPECT_EQ(status->intfStatusDel(intf("Vlan10"))->intfId(), intf("Vlan10"));
    EXPECT_EQ(status->intfStatusDel(intf("Vlan10")), nullptr);
    // Three creations and one deletion; the second deletion found nothing and stayed silent.
    EXPECT_EQ(log.seen.size(), 4u);
    ilog.isRegisteredNotifieeIs(false);
    log.isRegisteredNotifieeIs(false);
  }
  EXPECT_EQ(tracker.live(), live);
}

}  // namespace
