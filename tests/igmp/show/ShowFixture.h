// Test support for the show commands: the entities they read (built in this
// process, their tables served by process-local writers unless a test opens
// them), a pinned clock, and renders captured as text and as parsed JSON.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "igmp/IgmpCapiModelShow.h"

#include "Dovra/EventLoop.h"
#include "Ip/Status.h"
#include "Qel/Entity.h"
#include "Qel/Time.h"
#include "Routing/MfibVrfConfig.h"
#include "cliprint/Printer.h"
#include "igmp/IgmpStatusEntity.h"
#include "igmp/runtime/Allocate.h"
#include "services/Routing/GmpStatus.h"
#include "support/Capture.h"
#include "support/RootEntity.h"
#include "support/TempDir.h"
#include "Quipu/RootPath.h"

namespace ShowTest {

// Documents compare member by member in order.
using Json = nlohmann::ordered_json;
using IgmpCapiModel::PartialOutputException;
using Velto::IntfId;
using Velto::IpAddr;
using Velto::IpGenAddr;
namespace GmpQ = Routing::Gmp::Quipu;
namespace IgmpQuipu = Igmp::Quipu;

inline IpAddr ip(char const* text) { return *IpAddr::parse(text); }
inline IntfId intf(char const* name) { return IntfId(Qel::String(name)); }
inline IpGenAddr gen(char const* text) { return *IpGenAddr::parse(text); }

// The pinned clocks: monotonic 1000 s, wall clock 1.7e9 s, so that a
// monotonic instant t shows as wall-clock 1699999000 + t.
inline constexpr double kNow = 1000.0;
inline constexpr double kUtcNow = 1.7e9;
inline double pinnedNow() { return kNow; }
inline double pinnedUtcNow() { return kUtcNow; }
inline double wall(double t) { return kUtcNow + t - kNow; }
inline double const kInf = std::numeric_limits<double>::infinity();

// The root entity that parents the status entities when their tables are
// shared (their paths are then "<root>/<entity>/<table>").
using Root = TestSupport::RootEntity;

// Every input of the three commands, with ways to fill them.
struct World {
  Qel::Ptr<GmpQ::Status> gmp = GmpQ::statusFactory("gmpStatus");
  Qel::Ptr<IgmpQuipu::Status> igmp = IgmpQuipu::statusFactory("quipuStatus");
  Qel::Ptr<Routing::Igmp::Config> config = Routing::Igmp::configFactory("config");
  Qel::Ptr<Routing::Igmp::Status> igmpStatus = Routing::Igmp::statusFactory("status");
  Qel::Ptr<Ip::Status> ipStatus = Ip::statusFactory("ip");
  Qel::Ptr<Routing::Multicast::Fib::VrfConfig> vrfs = Routing::Multicast::Fib::vrfConfigFactory("mfib");

  // A membership of the group-management table; src "" is the group itself.
  void member(char const* src, char const* grp, char const* name, GmpQ::FilterMode mode) {
    gmp->membershipIs(GmpQ::Membership(GmpQ::RouteIntfKey(*src ? gen(src) : IpGenAddr(), gen(grp), intf(name)), mode));
  }
  void group(char const* grp, char const* name, Gmp::Igmp::IgmpFilterMode mode, double created, double expiry,
             char const* reporter) {
    igmp->groupRecordIs(IgmpQuipu::GroupRecord(IgmpQuipu::GroupIntfKey(ip(grp), intf(name)), mode,
                                               Gmp::Igmp::igmpVersion3, created, expiry, ip(reporter)));
  }
  void source(char const* src, char const* grp, char const* name, double created, double expiry) {
    igmp->sourceRecordIs(
        IgmpQuipu::SourceRecord(IgmpQuipu::SrcGrpIntfKey(ip(src), ip(grp), intf(name)), created, expiry));
  }
  // An interface of the group-management interface table.
  void candidate(char const* name) { gmp->intfStatusIs(GmpQ::IntfStatus(intf(name), true)); }
  // The same, with its IGMP status enabled (or not).
  void interface(char const* name, bool enabled = true) {
    candidate(name);
    igmpStatus->intfStatusIs(intf(name))->enabledIs(enabled);
  }
  void address(char const* name, char const* addr, char const* vrf) {
    Qel::Ptr<Ip::IntfStatus> const s = ipStatus->intfStatusIs(intf(name));
    s->addrIs(ip(addr));
    s->vrfNameIs(L3::VrfName(vrf));
  }
  void vrf(char const* name, bool routing) { vrfs->vrfIs(L3::VrfName(name))->routingEnabledIs(routing); }
  // The interface's configuration with its querier settings.
  Qel::Ptr<Gmp::Igmp::QuerierConfig> querierConfig(char const* name) {
    return config->intfConfigIs(intf(name))->gmpQuerierConfigIs("querier");
  }
  void querier(IgmpQuipu::QuerierStatisticsRecord const& record) { igmp->querierStatisticsRecordIs(record); }

  Qel::Ptr<IgmpCapiModel::ShowIpIgmpGroups> groupsShow() const {
    return IgmpCapiModel::showIpIgmpGroupsFactory(gmp, igmp, ipStatus);
  }
  Qel::Ptr<IgmpCapiModel::ShowIpIgmpInterface> interfaceShow() const {
    return IgmpCapiModel::showIpIgmpInterfaceFactory(gmp, igmp, config, igmpStatus, ipStatus, vrfs);
  }
  Qel::Ptr<IgmpCapiModel::ShowIpIgmpMembership> membershipShow() const {
    return IgmpCapiModel::showIpIgmpMembershipFactory(gmp);
  }
};

// A golden text written with its trailing blanks visible: a '|' that ends a
// line marks where the line ends, and the first line end (after the opening
// R"( of the literal) is dropped.
inline std::string golden(std::string text) {
  if (!text.empty() && text.front() == '\n') text.erase(0, 1);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '|' && (i + 1 == text.size() || text[i + 1] == '\n')) continue;
    out += text[i];
  }
  return out;
}

// One render's output, and what it raised ("" when it returned).
struct Rendered {
  std::string text;
  std::string raised;
  Json json() const { return Json::parse(text); }
};

inline Rendered capture(std::function<void(uint32_t fd)> const& render) {
  TestSupport::Capture out;
  Rendered r;
  try {
    render(uint32_t(out.fd()));
  } catch (PartialOutputException const& e) {
    r.raised = e.msg();
  } catch (std::exception const& e) {
    r.raised = std::string("other: ") + e.what();
  }
  r.text = out.text();
  return r;
}

// The clocks pinned and the trace handle's records captured for each test.
struct ShowFixture : ::testing::Test {
  void SetUp() override { Qel::clockIs(&pinnedNow, &pinnedUtcNow); }
  void TearDown() override {
    Qel::clockIs(nullptr, nullptr);
    cliprint::testing::interruptAfter(0);
    Dovra::Platform::EventLoop::current().runOnce(0);
  }
};

// The same, with shared tables kept in a private directory.
struct SharedTablesFixture : ShowFixture {
  TestSupport::TempDir dir{"show"};
  void SetUp() override {
    ShowFixture::SetUp();
    Quipu::RootPath::baseDirectoryIs(dir.path());
  }
  void TearDown() override {
    ShowFixture::TearDown();
    Quipu::RootPath::baseDirectoryIs("");
  }
};

}  // namespace ShowTest
