// The groups show command: golden text and JSON of one scenario in summary
// and detail mode (include and exclude groups, infinite, running and passed
// expiries, a membership without a group record, a source without its
// record, an interface without an address), the filters, empty tables and
// an uptime of exactly 0.0.
#include "ShowFixture.h"

namespace ShowTest {
namespace {

using Gmp::Igmp::filterModeExclude;
using Gmp::Igmp::filterModeInclude;

// The extra 59 minutes check that the text cuts rather than rounds: 277140 seconds print as 3d4h,
// not 3d5h, while JSON gives the full instant, 1700000000 - 277140 = 1699722860.
constexpr double kThreeDaysFourHours = 3 * 86400.0 + 4 * 3600.0 + 59 * 60.0;

// A test that needs one more row adds it before it renders; a listed group added in SetUp would
// change the goldens, filter lists and counts together.
struct Groups : ShowFixture {
  World w;

  void SetUp() override {
    ShowFixture::SetUp();
    w.member("10.1.1.1", "224.1.1.1", "Ethernet1", GmpQ::filterModeInclude);
    w.member("10.1.1.2", "224.1.1.1", "Ethernet1", GmpQ::filterModeInclude);
    // An include-mode group drops the expiry of its record: kNow + 100 shows as never in text and
    // 0 in JSON. The uptime of 307.5 seconds prints as 0:05:07 with the fraction cut, whereas JSON
    // keeps it in 1699999692.5.
    w.group("224.1.1.1", "Ethernet1", filterModeInclude, kNow - 307.5, kNow + 100, "10.0.0.2");
    w.source("10.1.1.1", "224.1.1.1", "Ethernet1", kNow - 60, kNow + 200);  // 10.1.1.2 has no record
    w.member("", "239.1.1.1", "Ethernet1", GmpQ::filterModeExclude);        // the group itself: no source
    w.member("10.2.2.2", "239.1.1.1", "Ethernet1", GmpQ::filterModeExclude);
    w.group("239.1.1.1", "Ethernet1", filterModeExclude, kNow - kThreeDaysFourHours, kNow + 200, "10.0.0.3");
    w.source("10.2.2.2", "239.1.1.1", "Ethernet1", kNow - 10, kInf);
    w.member("", "224.1.1.1", "Ethernet2", GmpQ::filterModeExclude);
    w.group("224.1.1.1", "Ethernet2", filterModeExclude, kNow, kInf, "10.0.0.4");  // never expires
    w.member("", "225.0.0.1", "Ethernet2", GmpQ::filterModeExclude);               // no group record: not listed
    w.member("", "239.2.2.2", "Vlan10", GmpQ::filterModeExclude);
    // For an exclude group with a passed expiry the text stops at 0:00:00 rather than going
    // negative, but JSON passes the true instant on, 1699999000 + 995 = 1699999995.
    w.group("239.2.2.2", "Vlan10", filterModeExclude, kNow - 1, kNow - 5, "10.0.0.5");  // expired already
    w.member("", "230.0.0.1", "Vlan10", GmpQ::filterModeExclude);
    // Such a mode is labelled exclude in the output, yet its expiry of kNow + 50 is dropped as for
    // an include group, so an expiry shows for filterModeExclude alone.
    w.group("230.0.0.1", "Vlan10", Gmp::Igmp::IgmpFilterMode(2), kNow - 20, kNow + 50, "10.0.0.6");  // neither mode
    w.address("Ethernet1", "10.0.0.1", "default");
    w.address("Ethernet2", "10.0.1.1", "default");  // Vlan10 has none
  }

  // Renders the scenario once and returns what was written together with what was raised. The
  // default arguments leave both filters open, which lists all five groups that have a record.
  Rendered render(uint32_t fmt, bool detail, IntfId intfId = IntfId(), IpAddr grpAddr = IpAddr()) {
    auto show = w.groupsShow();
    return capture([&](uint32_t fd) { show->render(fd, fmt, detail, intfId, grpAddr); });
  }
};

std::string const kSummaryText = golden(R"(
NOTE: static-group information not shown below.  Use the
      'show ip igmp static-groups' command.
IGMP Connected Group Membership
Group Address    Interface                Uptime    Expires   Last Reporter       |
224.1.1.1        Ethernet1                0:05:07   never     10.0.0.2            |
224.1.1.1        Ethernet2                0:00:00   never     10.0.0.4            |
230.0.0.1        Vlan10                   0:00:20   never     10.0.0.6            |
239.1.1.1        Ethernet1                3d4h      0:03:20   10.0.0.3            |
239.2.2.2        Vlan10                   0:00:01   0:00:00   10.0.0.5            |
)");

// Times are wall-clock seconds: 1699999000 + the monotonic instant.
char const* const kSummaryJson = R"({"groupList": [
  {"filterMode": "filterModeInclude", "groupAddress": "224.1.1.1", "interfaceName": "Ethernet1",
   "uptime": 1699999692.5, "expires": 0, "lastReporter": "10.0.0.2"},
  {"filterMode": "filterModeExclude", "groupAddress": "224.1.1.1", "interfaceName": "Ethernet2",
   "uptime": 1700000000, "expires": 0, "lastReporter": "10.0.0.4"},
  {"filterMode": "filterModeExclude", "groupAddress": "230.0.0.1", "interfaceName": "Vlan10",
   "uptime": 1699999980, "expires": 0, "lastReporter": "10.0.0.6"},
  {"filterMode": "filterModeExclude", "groupAddress": "239.1.1.1", "interfaceName": "Ethernet1",
   "uptime": 1699722860, "expires": 1700000200, "lastReporter": "10.0.0.3"},
  {"filterMode": "filterModeExclude", "groupAddress": "239.2.2.2", "interfaceName": "Vlan10",
   "uptime": 1699999999, "expires": 1699999995, "lastReporter": "10.0.0.5"}
]})";

std::string const kDetailText = golden(R"(
Interface: Ethernet1 (10.0.0.1)
  Group: 224.1.1.1
  Uptime: 0:05:07
  Expires: never
  Group mode: include
  Last reporter: 10.0.0.2
    Source: 10.1.1.1
    Uptime: 0:01:00
    Expires: 0:03:20
    Source: 10.1.1.2
    Uptime: 0:16:40
    Expires: 0:00:00
Interface: Ethernet2 (10.0.1.1)
  Group: 224.1.1.1
  Uptime: 0:00:00
  Expires: never
  Group mode: exclude
  Last reporter: 10.0.0.4
Interface: Vlan10 (0.0.0.0)
  Group: 230.0.0.1
  Uptime: 0:00:20
  Expires: never
  Group mode: exclude
  Last reporter: 10.0.0.6
Interface: Ethernet1 (10.0.0.1)
  Group: 239.1.1.1
  Uptime: 3d4h
  Expires: 0:03:20
  Group mode: exclude
  Last reporter: 10.0.0.3
    Source: 10.2.2.2
    Uptime: 0:00:10
    Expires: never
Interface: Vlan10 (0.0.0.0)
  Group: 239.2.2.2
  Uptime: 0:00:01
  Expires: 0:00:00
  Group mode: exclude
  Last reporter: 10.0.0.5
)");

// A source without its record keeps the record's default times: created
// and expiring at monotonic 0.
char const* const kDetailJson = R"({"groupList": [
  {"filterMode": "filterModeInclude", "interfaceName": "Ethernet1", "interfaceAddress": "10.0.0.1",
   "groupAddress": "224.1.1.1", "uptime": 1699999692.5, "expires": 0, "lastReporter": "10.0.0.2",
   "groupDetail": {"interfaceAddress": "10.0.0.1", "sources": {
     "10.1.1.1": {"sourceAddress": "10.1.1.1", "uptime": 1699999940, "expires": 1700000200},
     "10.1.1.2": {"sourceAddress": "10.1.1.2", "uptime": 1699999000, "expires": 1699999000}}}},
  {"filterMode": "filterModeExclude", "interfaceName": "Ethernet2", "interfaceAddress": "10.0.1.1",
   "groupAddress": "224.1.1.1", "uptime": 1700000000, "expires": 0, "lastReporter": "10.0.0.4",
   "groupDetail": {"interfaceAddress": "10.0.1.1", "sources": {}}},
  {"filterMode": "filterModeExclude", "interfaceName": "Vlan10", "interfaceAddress": "0.0.0.0",
   "groupAddress": "230.0.0.1", "uptime": 1699999980, "expires": 0, "lastReporter": "10.0.0.6",
   "groupDetail": {"interfaceAddress": "0.0.0.0", "sources": {}}},
  {"filterMode": "filterModeExclude", "interfaceName": "Ethernet1", "interfaceAddress": "10.0.0.1",
   "groupAddress": "239.1.1.1", "uptime": 1699722860, "expires": 1700000200, "lastReporter": "10.0.0.3",
   "groupDetail": {"interfaceAddress": "10.0.0.1", "sources": {
     "10.2.2.2": {"sourceAddress": "10.2.2.2", "uptime": 1699999990, "expires": 0}}}},
  {"filterMode": "filterModeExclude", "interfaceName": "Vlan10", "interfaceAddress": "0.0.0.0",
   "groupAddress": "239.2.2.2", "uptime": 1699999999, "expires": 1699999995, "lastReporter": "10.0.0.5",
   "groupDetail": {"interfaceAddress": "0.0.0.0", "sources": {}}}
]})";

// Text is compared byte for byte but JSON after parsing, so spacing in the JSON goldens is free
// while the order of the groupList array still counts.
TEST_F(Groups, SummaryAndDetailInTextAndJson) {
  Rendered const summary = render(cliprint::formatText, false);
  EXPECT_EQ(summary.raised, "");
  EXPECT_EQ(summary.text, kSummaryText);
  Rendered const detail = render(cliprint::formatText, true);
  EXPECT_EQ(detail.raised, "");
  EXPECT_EQ(detail.text, kDetailText);
  EXPECT_EQ(render(cliprint::formatJson, false).json(), Json::parse(kSummaryJson));
  EXPECT_EQ(render(cliprint::formatJson, true).json(), Json::parse(kDetailJson));
}

// The (group, interface) pairs a render lists, from its JSON.
std::vector<std::string> listed(Rendered const& r) {
  std::vector<std::string> out;
  Json const json = r.json();
  for (auto const& g : json["groupList"]) {
    // Joining both names in array order lets one vector comparison check which groups are listed,
    // how often and in which order.
    out.push_back(g["groupAddress"].get<std::string>() + " " + g["interfaceName"].get<std::string>());
  }
  return out;
}

TEST_F(Groups, FiltersByInterfaceAndGroup) {
  struct Case {
    char const* intfName;
    char const* grp;
    std::vector<std::string> listed;
  };
  std::vector<Case> const cases = {
      {"", "0.0.0.0",
       {"224.1.1.1 Ethernet1", "224.1.1.1 Ethernet2", "230.0.0.1 Vlan10", "239.1.1.1 Ethernet1",
        "239.2.2.2 Vlan10"}},
      {"", "224.1.1.1", {"224.1.1.1 Ethernet1", "224.1.1.1 Ethernet2"}},
      {"Ethernet1", "0.0.0.0", {"224.1.1.1 Ethernet1", "239.1.1.1 Ethernet1"}},
      {"Ethernet2", "224.1.1.1", {"224.1.1.1 Ethernet2"}},
      {"Ethernet2", "225.0.0.1", {}},  // a membership without a group record
      {"Vlan99", "0.0.0.0", {}},
  };
  for (Case const& c : cases) {
    for (bool detail : {false, true}) {
      EXPECT_EQ(listed(render(cliprint::formatJson, detail, intf(c.intfName), ip(c.grp))), c.listed)
          << c.intfName << " " << c.grp << " detail " << detail;
    }
  }
  // Text with nothing left: the frills alone in summary mode, nothing in
  // detail mode.
  std::string const frills = kSummaryText.substr(0, kSummaryText.find("224.1.1.1"));
  EXPECT_EQ(render(cliprint::formatText, false, intf("Vlan99")).text, frills);
  EXPECT_EQ(render(cliprint::formatText, true, intf("Vlan99")).text, "");
}

// Built on ShowFixture rather than Groups, so none of the scenario's rows exist. One show object
// serves all four renders, which also covers its reuse across modes and formats.
TEST_F(ShowFixture, GroupsOfEmptyTables) {
  World empty;
  auto show = empty.groupsShow();
  auto text = [&](bool detail) {
    return capture([&](uint32_t fd) { show->render(fd, cliprint::formatText, detail, IntfId(), IpAddr()); });
  };
  EXPECT_EQ(text(false).text, golden(R"(
NOTE: static-group information not shown below.  Use the
      'show ip igmp static-groups' command.
IGMP Connected Group Membership
Group Address    Interface                Uptime    Expires   Last Reporter       |
)"));
  EXPECT_EQ(text(true).text, "");
  for (bool detail : {false, true}) {
    Rendered const r = capture([&](uint32_t fd) { show->render(fd, cliprint::formatJson, detail, IntfId(), IpAddr()); });
    EXPECT_EQ(r.json(), Json::parse(R"({"groupList": []})"));
    EXPECT_EQ(r.raised, "");
  }
  ASSERT_TRUE(show->capiModel());
  EXPECT_EQ(show->capiModel()->groupMap().members(), 0u);
}

// A creation time that converts to wall-clock 0.0 exactly prints no time,
// not the uptime of the group before it.
TEST_F(Groups, AnUptimeOfExactlyZeroPrintsNoTime) {
  w.member("", "239.3.3.3", "Ethernet1", GmpQ::filterModeExclude);
  w.group("239.3.3.3", "Ethernet1", filterModeInclude, kNow - kUtcNow, 0, "10.0.0.8");
  std::string const text = render(cliprint::formatText, false).text;
  // Both lines are searched as one string, so they must also follow each other directly. The
  // expiry is never because the group record is in include mode, although the membership says
  // exclude.
  EXPECT_NE(text.find("239.2.2.2        Vlan10                   0:00:01   0:00:00   10.0.0.5            \n"
                      "239.3.3.3        Ethernet1                0:00:00   never     10.0.0.8            \n"),
            std::string::npos)
      << text;
  Json const json = render(cliprint::formatJson, false).json();
  EXPECT_EQ(json["groupList"][5]["uptime"], 0);
}

// Several memberships of one group on one interface are one group; the
// group's attributes come from its record, its sources from every entry.
TEST_F(Groups, TheTreeHoldsOneGroupPerKeyWithItsSources) {
  auto show = w.groupsShow();
  show->setup(true, intf("Ethernet1"), ip("224.1.1.1"));
  EXPECT_EQ(show->incomplete(), "");
  ASSERT_EQ(show->capiModel()->groupMap().members(), 1u);
  Qel::Ptr<IgmpCapiModel::IgmpGroup> const g = show->capiModel()->group(IgmpQuipu::GroupIntfKey(ip("224.1.1.1"), intf("Ethernet1")));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->filterMode(), filterModeInclude);
  // Times in this tree are already on the wall clock: 1000 - 307.5 = 692.5 becomes 1699999692.5,
  // the number the JSON prints.
  EXPECT_EQ(g->uptime(), wall(kNow - 307.5));
  EXPECT_EQ(g->expires(), 0.0) << "an include-mode group keeps no expiry";
  ASSERT_TRUE(g->groupDetail());
  EXPECT_EQ(g->groupDetail()->sourceMap().members(), 2u);
  // The same model set up again in summary mode: a fresh tree, no details.
  show->setup(false, IntfId(), IpAddr());
  // With the filters open the count goes from 1 to 5, so the filter of the first setup does not
  // linger.
  EXPECT_EQ(show->capiModel()->groupMap().members(), 5u);
  EXPECT_FALSE(show->capiModel()->group(IgmpQuipu::GroupIntfKey(ip("224.1.1.1"), intf("Ethernet1")))->groupDetail());
}

}  // namespace
}  // namespace ShowTest
