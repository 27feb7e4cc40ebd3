// The render frame of the three commands: control-C at every point of a
// render (while the tables are read, and at each printer operation) ends
// the output properly and is reported after it; missing inputs render what
// the others give and say so; bad formats print nothing; every render shows
// the state of its own moment.
#include <signal.h>

#include <cstring>

#include "ShowFixture.h"

namespace ShowTest {
namespace {

constexpr char const* kExiting = "exiting interrupted by control-c\n";
constexpr char const* kInterrupted = "IgmpCapiModel::PartialOutputException(\"interrupted by control-c\")";

struct Frame : ShowFixture {
  World w;

  void SetUp() override {
    ShowFixture::SetUp();
    for (char const* name : {"Ethernet1", "Ethernet2"}) {
      w.interface(name);
      w.address(name, "10.0.0.1", "default");
      IgmpQuipu::QuerierStatisticsRecord q(intf(name));
      q.robustnessIs(2);
      q.generalQueryExpiryTimeIs(kNow + 10);
      w.querier(q);
      w.querierConfig(name);
      for (char const* grp : {"224.1.1.1", "239.1.1.1"}) {
        w.member("10.1.1.1", grp, name, GmpQ::filterModeInclude);
        w.member("10.1.1.2", grp, name, GmpQ::filterModeExclude);
        w.group(grp, name, Gmp::Igmp::filterModeExclude, kNow - 5, kNow + 5, "10.0.0.2");
        w.source("10.1.1.1", grp, name, kNow - 5, kNow + 5);
      }
    }
    w.vrf("default", true);
  }

  // The renders of the three commands, in both modes of the groups command.
  std::vector<std::pair<char const*, std::function<void(uint32_t, uint32_t)>>> renders() {
    return {
        {"groups", [this](uint32_t fd, uint32_t fmt) { w.groupsShow()->render(fd, fmt, false, IntfId(), IpAddr()); }},
        {"groups detail",
         [this](uint32_t fd, uint32_t fmt) { w.groupsShow()->render(fd, fmt, true, IntfId(), IpAddr()); }},
        {"interface", [this](uint32_t fd, uint32_t fmt) { w.interfaceShow()->render(fd, fmt, IntfId()); }},
        {"membership",
         [this](uint32_t fd, uint32_t fmt) { w.membershipShow()->render(fd, fmt, IntfId(), IpGenAddr()); }},
    };
  }
};

// Interrupted at each printer operation in turn, a render leaves what it
// printed before (a prefix of the whole output), ends it (the exiting line
// on a line of its own; JSON closed and marked partial) and raises; the next
// render is whole again.
TEST_F(Frame, ControlCAtEveryPrinterOperationEndsTheOutputProperly) {
  for (auto const& [what, render] : renders()) {
    for (uint32_t fmt : {cliprint::formatText, cliprint::formatJson}) {
      SCOPED_TRACE(std::string(what) + (fmt == cliprint::formatText ? " text" : " JSON"));
      Rendered const whole = capture([&](uint32_t fd) { render(fd, fmt); });
      ASSERT_EQ(whole.raised, "");
      int interrupted = 0;
      for (unsigned n = 1;; ++n) {
        cliprint::testing::interruptAfter(n);
        Rendered const r = capture([&](uint32_t fd) { render(fd, fmt); });
        cliprint::testing::interruptAfter(0);
        if (r.raised.empty()) {
          EXPECT_EQ(r.text, whole.text) << "after " << n << " operations";
          break;
        }
        ++interrupted;
        EXPECT_EQ(r.raised, kInterrupted);
        if (fmt == cliprint::formatText) {
          ASSERT_GE(r.text.size(), strlen(kExiting));
          std::string const ending = r.text.substr(r.text.size() - strlen(kExiting));
          EXPECT_EQ(ending, kExiting) << n;
          std::string body = r.text.substr(0, r.text.size() - strlen(kExiting));
          if (whole.text.compare(0, body.size(), body) != 0 && !body.empty() && body.back() == '\n') body.pop_back();
          EXPECT_EQ(whole.text.compare(0, body.size(), body), 0) << n << ": " << r.text;
        } else {
          Json const doc = Json::parse(r.text);  // a valid document however far it got
          EXPECT_EQ(doc["partial"], true) << n;
          EXPECT_EQ(doc["partialReason"], "interrupted by control-c") << n;
        }
      }
      EXPECT_GT(interrupted, 5);
    }
  }
}

// Control-C that comes while the tables are read stops the render before
// it prints anything but the ending.
TEST_F(Frame, ControlCWhileTheTablesAreReadStopsBeforePrinting) {
  for (auto const& [what, render] : renders()) {
    for (uint32_t fmt : {cliprint::formatText, cliprint::formatJson}) {
      SCOPED_TRACE(what);
      // Held here, so that the signal waits for the render's first poll.
      cliprint::SigintCatch const held;
      ::raise(SIGINT);
      Rendered const r = capture([&](uint32_t fd) { render(fd, fmt); });
      EXPECT_EQ(r.raised, kInterrupted);
      if (fmt == cliprint::formatText) {
        EXPECT_EQ(r.text, kExiting);
      } else {
        EXPECT_EQ(r.json(), Json::parse(R"({"partial": true, "partialReason": "interrupted by control-c"})"));
      }
    }
  }
}

// A missing input: what the others give is shown, its fields at their
// defaults, and the output says that it is partial.
TEST_F(Frame, MissingInputsRenderWhatIsThereAndSaySo) {
  struct Case {
    char const* what;
    std::function<void(uint32_t fd, uint32_t fmt)> render;
    char const* missing;   // "" when nothing the render reads is missing
    char const* fragment;  // in the text output
  };
  Qel::Ptr<Ip::Status const> noIp;
  std::vector<Case> const cases = {
      {"groups without the membership",
       [&](uint32_t fd, uint32_t fmt) {
         IgmpCapiModel::showIpIgmpGroupsFactory(nullptr, w.igmp, w.ipStatus)->render(fd, fmt, false, IntfId(), IpAddr());
       },
       "no input gmpStatus", "Group Address    Interface"},
      {"groups without the IGMP tables",
       [&](uint32_t fd, uint32_t fmt) {
         IgmpCapiModel::showIpIgmpGroupsFactory(w.gmp, nullptr, w.ipStatus)->render(fd, fmt, true, IntfId(), IpAddr());
       },
       "no input igmpQuipuStatus", ""},
      {"groups without the IP status, in summary mode (not read)",
       [&](uint32_t fd, uint32_t fmt) {
         IgmpCapiModel::showIpIgmpGroupsFactory(w.gmp, w.igmp, noIp)->render(fd, fmt, false, IntfId(), IpAddr());
       },
       "", "239.1.1.1        Ethernet2"},
      {"groups without the IP status, in detail mode",
       [&](uint32_t fd, uint32_t fmt) {
         IgmpCapiModel::showIpIgmpGroupsFactory(w.gmp, w.igmp, noIp)->render(fd, fmt, true, IntfId(), IpAddr());
       },
       "no input ipStatus", "Interface: Ethernet2 (0.0.0.0)\n"},
      {"interface without anything",
       [&](uint32_t fd, uint32_t fmt) {
         IgmpCapiModel::showIpIgmpInterfaceFactory(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)
             ->render(fd, fmt, IntfId());
       },
       "no input gmpStatus; no input igmpQuipuStatus; no input igmpConfig; no input igmpStatus; no input ipStatus; "
       "no input mfibVrfConfig",
       ""},
      {"interface without the configuration",
       [&](uint32_t fd, uint32_t fmt) {
         IgmpCapiModel::showIpIgmpInterfaceFactory(w.gmp, w.igmp, nullptr, w.igmpStatus, w.ipStatus, w.vrfs)
             ->render(fd, fmt, IntfId());
       },
       "no input igmpConfig", "  Robustness: 2\n  Require router alert: routerAlertMandatory\n"},
      {"interface without the IGMP tables",
       [&](uint32_t fd, uint32_t fmt) {
         IgmpCapiModel::showIpIgmpInterfaceFactory(w.gmp, nullptr, w.config, w.igmpStatus, w.ipStatus, w.vrfs)
             ->render(fd, fmt, IntfId());
       },
       "no input igmpQuipuStatus", "Ethernet2 is up\n  IGMP on this interface: disabled\n"},
      {"interface without the VRF configuration",
       [&](uint32_t fd, uint32_t fmt) {
         IgmpCapiModel::showIpIgmpInterfaceFactory(w.gmp, w.igmp, w.config, w.igmpStatus, w.ipStatus, nullptr)
             ->render(fd, fmt, IntfId());
       },
       "no input mfibVrfConfig", "  Multicast routing on this interface: disabled\n"},
      {"membership without the membership",
       [&](uint32_t fd, uint32_t fmt) {
         IgmpCapiModel::showIpIgmpMembershipFactory(nullptr)->render(fd, fmt, IntfId(), IpGenAddr());
       },
       "no input gmpQuipuStatus", "Interface----------------Group Address"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Rendered const text = capture([&](uint32_t fd) { c.render(fd, cliprint::formatText); });
    EXPECT_NE(text.text.find(c.fragment), std::string::npos) << text.text;
    Rendered const json = capture([&](uint32_t fd) { c.render(fd, cliprint::formatJson); });
    if (*c.missing) {
      std::string const expected = std::string("IgmpCapiModel::PartialOutputException(\"") + c.missing + "\")";
      EXPECT_EQ(text.raised, expected);
      EXPECT_EQ(text.text.substr(text.text.rfind("% ")), std::string("% Output is partial: ") + c.missing + "\n");
      EXPECT_EQ(json.raised, expected);
      EXPECT_EQ(json.json()["partial"], true);
      EXPECT_EQ(json.json()["partialReason"], c.missing);
    } else {
      EXPECT_EQ(text.raised, "");
      EXPECT_FALSE(json.json().contains("partial"));
    }
  }
}

// Formats other than text and JSON are refused before anything is printed.
TEST_F(Frame, OtherFormatsPrintNothing) {
  for (auto const& [what, render] : renders()) {
    for (uint32_t fmt : {0u, 3u, 0xffffffffu}) {
      Rendered const r = capture([&](uint32_t fd) { render(fd, fmt); });
      EXPECT_EQ(r.raised, std::string("other: output format ") + std::to_string(fmt) +
                              " is not supported: use 1 (text) or 2 (JSON)")
          << what;
      EXPECT_EQ(r.text, "") << what;
    }
  }
}

// A model renders the state of each moment: what left the tables in between
// does not come back, and the tree of the last render stays readable.
TEST_F(Frame, EachRenderShowsItsOwnMoment) {
  auto groups = w.groupsShow();
  auto membership = w.membershipShow();
  auto interface = w.interfaceShow();
  auto renderAll = [&] {
    capture([&](uint32_t fd) { groups->render(fd, cliprint::formatText, false, IntfId(), IpAddr()); });
    capture([&](uint32_t fd) { membership->render(fd, cliprint::formatText, IntfId(), IpGenAddr()); });
    capture([&](uint32_t fd) { interface->render(fd, cliprint::formatText, IntfId()); });
  };
  EXPECT_FALSE(groups->capiModel());
  renderAll();
  Qel::Ptr<IgmpCapiModel::IgmpGroups> const first = groups->capiModel();
  EXPECT_EQ(first->groupMap().members(), 4u);
  EXPECT_EQ(membership->capiModel()->membersMap().members(), 2u);
  EXPECT_TRUE(interface->capiModel()->igmp(intf("Ethernet2"))->multicastGroup(ip("239.1.1.1")));

  for (char const* src : {"10.1.1.1", "10.1.1.2"}) {
    w.gmp->membershipDel(GmpQ::RouteIntfKey(gen(src), gen("239.1.1.1"), intf("Ethernet2")));
    w.gmp->membershipDel(GmpQ::RouteIntfKey(gen(src), gen("224.1.1.1"), intf("Ethernet2")));
  }
  w.igmp->groupRecordDel(IgmpQuipu::GroupIntfKey(ip("239.1.1.1"), intf("Ethernet2")));
  renderAll();
  EXPECT_NE(groups->capiModel(), first);
  EXPECT_EQ(groups->capiModel()->groupMap().members(), 2u);
  EXPECT_EQ(first->groupMap().members(), 4u) << "a tree still held stays as it was";
  EXPECT_EQ(membership->capiModel()->membersMap().members(), 1u);
  EXPECT_FALSE(interface->capiModel()->igmp(intf("Ethernet2"))->multicastGroup(ip("239.1.1.1")));
}

// Each render and setup is traced at level 8 with its signature.
TEST_F(Frame, RendersAndSetupsAreTraced) {
  Dovra::Platform::CaptureSink records;
  Dovra::Platform::levelMaskIs("IgmpCapiModel", 1u << 8);
  for (auto const& [what, render] : renders()) capture([&](uint32_t fd) { render(fd, cliprint::formatText); });
  Dovra::Platform::levelMaskIs("IgmpCapiModel", 1u);
  std::vector<std::string> lines;
  for (Dovra::Platform::DebugRecord const& r : records.records()) {
    if (r.handler != "IgmpCapiModel" || r.text.find(" mode ") != std::string::npos) continue;
    lines.push_back(r.file + ":" + std::to_string(r.line) + " " + r.function + " " + r.text);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "IgmpCapiModel:89 render void IgmpCapiModel::ShowIpIgmpGroups::render(U32, U32, bool, "
                       "Velto::IntfId, Velto::IpAddr)",
                       "IgmpCapiModel:0 setup void IgmpCapiModel::ShowIpIgmpGroups::setup(bool, Velto::IntfId, "
                       "Velto::IpAddr)",
                       "IgmpCapiModel:89 render void IgmpCapiModel::ShowIpIgmpGroups::render(U32, U32, bool, "
                       "Velto::IntfId, Velto::IpAddr)",
                       "IgmpCapiModel:0 setup void IgmpCapiModel::ShowIpIgmpGroups::setup(bool, Velto::IntfId, "
                       "Velto::IpAddr)",
                       "IgmpCapiModel:288 render void IgmpCapiModel::ShowIpIgmpInterface::render(U32, U32, "
                       "Velto::IntfId)",
                       "IgmpCapiModel:211 setup void IgmpCapiModel::ShowIpIgmpInterface::setup(Velto::IntfId)",
                       "IgmpCapiModel:486 render void IgmpCapiModel::ShowIpIgmpMembership::render(U32, U32, "
                       "Velto::IntfId, const Velto::IpGenAddr&)",
                       "IgmpCapiModel:451 setup void IgmpCapiModel::ShowIpIgmpMembership::setup(Velto::IntfId, "
                       "const Velto::IpGenAddr&)",
                   }));
}

}  // namespace
}  // namespace ShowTest
