// The interface show command: golden text and JSON of interfaces with and
// without a querier record, configuration and querier settings present and
// absent, multicast routing on, off and unconfigured, the router versions
// and router-alert options, set, unset, passed, infinite and NaN timers;
// which candidates are listed; the interface filter; empty tables.
#include "ShowFixture.h"

namespace ShowTest {
namespace {

using IgmpQuipu::QuerierStatisticsRecord;
// Goes into Vlan30's general query timer. JSON has no number for NaN, so it appears there as null;
// the text shows 0:00:00.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The output takes the elected address, robustness, startup interval and both timers from this
// record, and the version, the other intervals and the counts from the configuration. The timers
// are monotonic instants, the startup interval is a length in seconds.
QuerierStatisticsRecord querier(char const* name, char const* elected, uint32_t robustness, double startup,
                                double general, double other) {
  QuerierStatisticsRecord q(intf(name));
  q.stateIs(Gmp::Igmp::QuerierStatus::querierStateQuerier);
  q.electedQuerierAddrIs(ip(elected));
  q.robustnessIs(robustness);
  q.queryIntervalIs(999.0);  // the settings shown come from the configuration
  q.startupQueryIntervalIs(startup);
  q.generalQueryExpiryTimeIs(general);
  q.otherQuerierExpiryTimeIs(other);
  return q;
}

// Seven interfaces, of which five are listed. The golden strings, the filter cases and the member
// count of 5 all rest on this setup and have to change with it.
struct Interfaces : ShowFixture {
  World w;

  void SetUp() override {
    ShowFixture::SetUp();
    // Multicast routing follows the VRF named in an interface's address row: default gives enabled
    // and red disabled. The VRF blue, used by Vlan20, has no entry here, and Vlan10 has no address
    // row at all; both show disabled.
    w.vrf("default", true);
    w.vrf("red", false);

    // Everything present; groups written out of order.
    w.interface("Ethernet1");
    w.address("Ethernet1", "10.0.0.1", "default");
    auto q1 = w.querierConfig("Ethernet1");
    q1->versionIs(Gmp::Igmp::igmpVersion3);
    // The query interval is cut to whole seconds in text and JSON alike: 125.9 becomes 125.
    q1->queryIntervalIs(125.9);
    q1->maxQueryResponseTimeIs(10);
    q1->lastMemberQueryIntervalIs(1);
    q1->lastMemberQueryCountIs(2);
    q1->startupQueryCountIs(2);
    // 31.25 seconds are 312.5 deciseconds and print as 312, the fraction cut; JSON keeps 31.25.
    // The timers print as the time left, 0:00:45 and 0:04:15, but JSON gives the instants 1045 and
    // 1255.
    w.querier(querier("Ethernet1", "10.0.0.1", 2, 31.25, kNow + 45, kNow + 255));
    w.group("239.1.1.1", "Ethernet1", Gmp::Igmp::filterModeExclude, 0, 0, "10.0.0.9");
    w.group("224.1.1.1", "Ethernet1", Gmp::Igmp::filterModeExclude, 0, 0, "10.0.0.9");

    // No querier record: IGMP shows disabled and the settings at 0, although
    // configured.
    w.interface("Ethernet2");
    w.address("Ethernet2", "10.0.1.1", "red");
    // The configured version 2 must not show: without a querier record the setting is not copied,
    // and the unknown version left in the tree prints as 1.
    w.querierConfig("Ethernet2")->versionIs(Gmp::Igmp::igmpVersion2);
    w.group("224.1.1.1", "Ethernet2", Gmp::Igmp::filterModeInclude, 0, 0, "10.0.0.9");

    // Not listed: IGMP disabled, or no IGMP status at all.
    w.interface("Ethernet3", false);
    // Ethernet3 has a querier record and a group, so it is the disabled flag that keeps it out of
    // the list.
    w.querier(querier("Ethernet3", "10.0.0.3", 2, 0, 0, 0));
    w.group("224.1.1.1", "Ethernet3", Gmp::Igmp::filterModeInclude, 0, 0, "10.0.0.9");
    w.candidate("Ethernet4");
    w.querier(querier("Ethernet4", "10.0.0.4", 2, 0, 0, 0));

    // A querier record without any configuration or address; an infinite
    // and an unset timer.
    w.interface("Vlan10");
    // Neither timer gets a text line or a JSON member, while the elected address and robustness
    // show without any configuration.
    w.querier(querier("Vlan10", "10.0.2.1", 3, 0, kInf, 0));

    // A configuration without querier settings; a VRF without multicast
    // configuration; a passed and a long timer.
    w.interface("Vlan20");
    w.address("Vlan20", "10.0.3.1", "blue");
    // The router-alert option sits on the interface's configuration, outside the querier settings,
    // so it shows even though version, intervals and counts stay at their defaults.
    w.config->intfConfigIs(intf("Vlan20"))->routerAlertConfigOptionIs(Routing::Igmp::routerAlertOptional);
    // The passed timer stops at 0:00:00 in the text but stays 990 in JSON. 100000 seconds are 1
    // day, 3 hours, 46 minutes and 40 seconds and print as 1d3h, the minutes dropped.
    w.querier(querier("Vlan20", "10.0.3.2", 2, 0, kNow - 10, kNow + 100000));

    // Version 2, fractions of seconds, router alert mandatory, a NaN timer.
    w.interface("Vlan30");
    w.address("Vlan30", "10.0.4.1", "default");
    auto q3 = w.querierConfig("Vlan30");
    q3->versionIs(Gmp::Igmp::igmpVersion2);
    q3->queryIntervalIs(60);
    q3->maxQueryResponseTimeIs(0.5);
    // A tenth of a second has no exact binary form, yet must print as 1 decisecond and not be cut
    // to 0; JSON shows 0.1.
    q3->lastMemberQueryIntervalIs(0.1);
    q3->lastMemberQueryCountIs(3);
    q3->startupQueryCountIs(4);
    // Vlan10 prints this same option with no configuration at all, whereas Ethernet1, whose
    // configuration leaves the option alone, shows routerAlertOptionalConnected.
    w.config->intfConfigIs(intf("Vlan30"))->routerAlertConfigOptionIs(Routing::Igmp::routerAlertMandatory);
    w.querier(querier("Vlan30", "10.0.4.2", 2, 15, kNaN, 0));
  }

  Rendered render(uint32_t fmt, IntfId filter = IntfId()) {
    auto show = w.interfaceShow();
    return capture([&](uint32_t fd) { show->render(fd, fmt, filter); });
  }
};

// The raw string starts right after the parenthesis, because a newline there would become part of
// the expected text.
std::string const kEthernet1 = R"(Ethernet1 is up
  IGMP on this interface: enabled
  Interface address: 10.0.0.1
  Multicast routing on this interface: enabled
  Multicast TTL threshold: 0
  Current IGMP router version: 3
  IGMP query interval: 125 seconds
  IGMP max query response time: 100 deciseconds
  Last member query response interval: 10 deciseconds
  Last member query response count: 2
  IGMP querier: 10.0.0.1
  Robustness: 2
  Require router alert: routerAlertOptionalConnected
  Startup query interval: 312 deciseconds
  Startup query count: 2
  General query timer expiry: 0:00:45
  Other querier present timer expiry: 0:04:15
  Multicast groups joined:
    224.1.1.1
    239.1.1.1
)";
// There are no timer lines and the querier values are at their defaults, while the address and the
// joined group come through, as neither depends on the querier record.
std::string const kEthernet2 = R"(Ethernet2 is up
  IGMP on this interface: disabled
  Interface address: 10.0.1.1
  Multicast routing on this interface: disabled
  Multicast TTL threshold: 0
  Current IGMP router version: 1
  IGMP query interval: 0 seconds
  IGMP max query response time: 0 deciseconds
  Last member query response interval: 0 deciseconds
  Last member query response count: 0
  IGMP querier: 0.0.0.0
  Robustness: 0
  Require router alert: routerAlertMandatory
  Startup query interval: 0 deciseconds
  Startup query count: 0
  Multicast groups joined:
    224.1.1.1
)";
// The heading of the joined groups prints even when no group follows. Vlan30 has a general query
// line because NaN counts as a set timer, unlike the 0 of its other timer, which prints nothing.
std::string const kOthers = R"(Vlan10 is up
  IGMP on this interface: enabled
  Interface address: 0.0.0.0
  Multicast routing on this interface: disabled
  Multicast TTL threshold: 0
  Current IGMP router version: 1
  IGMP query interval: 0 seconds
  IGMP max query response time: 0 deciseconds
  Last member query response interval: 0 deciseconds
  Last member query response count: 0
  IGMP querier: 10.0.2.1
  Robustness: 3
  Require router alert: routerAlertMandatory
  Startup query interval: 0 deciseconds
  Startup query count: 0
  Multicast groups joined:
Vlan20 is up
  IGMP on this interface: enabled
  Interface address: 10.0.3.1
  Multicast routing on this interface: disabled
  Multicast TTL threshold: 0
  Current IGMP router version: 1
  IGMP query interval: 0 seconds
  IGMP max query response time: 0 deciseconds
  Last member query response interval: 0 deciseconds
  Last member query response count: 0
  IGMP querier: 10.0.3.2
  Robustness: 2
  Require router alert: routerAlertOptional
  Startup query interval: 0 deciseconds
  Startup query count: 0
  General query timer expiry: 0:00:00
  Other querier present timer expiry: 1d3h
  Multicast groups joined:
Vlan30 is up
  IGMP on this interface: enabled
  Interface address: 10.0.4.1
  Multicast routing on this interface: enabled
  Multicast TTL threshold: 0
  Current IGMP router version: 2
  IGMP query interval: 60 seconds
  IGMP max query response time: 5 deciseconds
  Last member query response interval: 1 deciseconds
  Last member query response count: 3
  IGMP querier: 10.0.4.2
  Robustness: 2
  Require router alert: routerAlertMandatory
  Startup query interval: 150 deciseconds
  Startup query count: 4
  General query timer expiry: 0:00:00
  Multicast groups joined:
)";

// Deci-second values are seconds here, the timers monotonic seconds.
char const* const kJson = R"({"IgmpInterfaces": {
  "Ethernet1": {"igmpEnabled": true, "interfaceAddress": "10.0.0.1", "multicastRoutingEnabled": true,
    "multicastTTL": 0, "routerVersion": "3", "igmpQueryInterval": 125, "maxQueryResponse": 10,
    "lastMemberQueryResponseInterval": 1, "lastMemberQueryResponseCount": 2, "igmpQuerier": "10.0.0.1",
    "robustness": 2, "routerAlert": "routerAlertOptionalConnected", "startupQueryInterval": 31.25,
    "startupQueryCount": 2, "generalQueryExpiryTime": 1045, "otherQuerierExpiryTime": 1255,
    "multicastGroups": ["224.1.1.1", "239.1.1.1"]},
  "Ethernet2": {"igmpEnabled": false, "interfaceAddress": "10.0.1.1", "multicastRoutingEnabled": false,
    "multicastTTL": 0, "routerVersion": "1", "igmpQueryInterval": 0, "maxQueryResponse": 0,
    "lastMemberQueryResponseInterval": 0, "lastMemberQueryResponseCount": 0, "igmpQuerier": "0.0.0.0",
    "robustness": 0, "routerAlert": "routerAlertMandatory", "startupQueryInterval": 0, "startupQueryCount": 0,
    "multicastGroups": ["224.1.1.1"]},
  "Vlan10": {"igmpEnabled": true, "interfaceAddress": "0.0.0.0", "multicastRoutingEnabled": false,
    "multicastTTL": 0, "routerVersion": "1", "igmpQueryInterval": 0, "maxQueryResponse": 0,
    "lastMemberQueryResponseInterval": 0, "lastMemberQueryResponseCount": 0, "igmpQuerier": "10.0.2.1",
    "robustness": 3, "routerAlert": "routerAlertMandatory", "startupQueryInterval": 0, "startupQueryCount": 0,
    "multicastGroups": []},
  "Vlan20": {"igmpEnabled": true, "interfaceAddress": "10.0.3.1", "multicastRoutingEnabled": false,
    "multicastTTL": 0, "routerVersion": "1", "igmpQueryInterval": 0, "maxQueryResponse": 0,
    "lastMemberQueryResponseInterval": 0, "lastMemberQueryResponseCount": 0, "igmpQuerier": "10.0.3.2",
    "robustness": 2, "routerAlert": "routerAlertOptional", "startupQueryInterval": 0, "startupQueryCount": 0,
    "generalQueryExpiryTime": 990, "otherQuerierExpiryTime": 101000, "multicastGroups": []},
  "Vlan30": {"igmpEnabled": true, "interfaceAddress": "10.0.4.1", "multicastRoutingEnabled": true,
    "multicastTTL": 0, "routerVersion": "2", "igmpQueryInterval": 60, "maxQueryResponse": 0.5,
    "lastMemberQueryResponseInterval": 0.1, "lastMemberQueryResponseCount": 3, "igmpQuerier": "10.0.4.2",
    "robustness": 2, "routerAlert": "routerAlertMandatory", "startupQueryInterval": 15, "startupQueryCount": 4,
    "generalQueryExpiryTime": null, "multicastGroups": []}
}})";

// The whole text is compared, which fixes the order Ethernet1, Ethernet2, Vlan10, Vlan20, Vlan30
// and proves that nothing of Ethernet3 or Ethernet4 gets in.
TEST_F(Interfaces, EveryEnabledInterfaceInTextAndJson) {
  Rendered const text = render(cliprint::formatText);
  EXPECT_EQ(text.raised, "");
  EXPECT_EQ(text.text, kEthernet1 + kEthernet2 + kOthers);
  Rendered const json = render(cliprint::formatJson);
  EXPECT_EQ(json.raised, "");
  EXPECT_EQ(json.json(), Json::parse(kJson));
}

TEST_F(Interfaces, TheFilterSelectsOneInterfaceAndItsGroups) {
  struct Case {
    char const* name;
    std::string text;
  };
  std::vector<Case> const cases = {
      {"Ethernet2", kEthernet2},
      {"Ethernet1", kEthernet1},
      {"Ethernet3", ""},  // IGMP disabled there
      {"Ethernet4", ""},  // no IGMP status
      {"Vlan99", ""},     // not a candidate
  };
  for (Case const& c : cases) {
    EXPECT_EQ(render(cliprint::formatText, intf(c.name)).text, c.text) << c.name;
    Json const json = render(cliprint::formatJson, intf(c.name)).json();
    // The size is enough here, as the values of all listed interfaces are compared in the
    // unfiltered test.
    EXPECT_EQ(json["IgmpInterfaces"].size(), c.text.empty() ? 0u : 1u) << c.name;
  }
}

// Unlike the groups summary, this command prints no headings ahead of its rows, so empty tables
// give an empty text; JSON still gives the outer object.
TEST_F(ShowFixture, InterfacesOfEmptyTables) {
  World empty;
  auto show = empty.interfaceShow();
  EXPECT_EQ(capture([&](uint32_t fd) { show->render(fd, cliprint::formatText, IntfId()); }).text, "");
  EXPECT_EQ(capture([&](uint32_t fd) { show->render(fd, cliprint::formatJson, IntfId()); }).json(),
            Json::parse(R"({"IgmpInterfaces": {}})"));
}

// The tree as setup leaves it: the fields of an interface without a querier
// record keep their defaults, its groups are there all the same.
TEST_F(Interfaces, TheTreeHoldsTheListedInterfacesOnly) {
  auto show = w.interfaceShow();
  show->setup(IntfId());
  EXPECT_EQ(show->incomplete(), "");
  auto const& listed = show->capiModel()->igmpMap();
  EXPECT_EQ(listed.members(), 5u);
  EXPECT_FALSE(show->capiModel()->igmp(intf("Ethernet3")));
  Qel::Ptr<IgmpCapiModel::IgmpInterface> const e2 = show->capiModel()->igmp(intf("Ethernet2"));
  ASSERT_TRUE(e2);
  EXPECT_FALSE(e2->igmpEnabled());
  // The tree stores the version as unknown; it is the rendering that turns this into 1.
  EXPECT_EQ(e2->routerVersion(), Gmp::Igmp::igmpVersionUnknown);
  EXPECT_TRUE(e2->multicastGroup(ip("224.1.1.1")));
  Qel::Ptr<IgmpCapiModel::IgmpInterface> const e1 = show->capiModel()->igmp(intf("Ethernet1"));
  EXPECT_EQ(e1->igmpQueryInterval(), 125u);
  // The tree holds seconds; the factor of ten for deciseconds comes in when the text is printed.
  EXPECT_EQ(e1->maxQueryResponse(), 10.0f);
  EXPECT_EQ(e1->generalQueryExpiryTime(), kNow + 45) << "timers stay on the monotonic clock";
  // An unset timer holds 0.0 as well, so in the tree an infinite timer and an unset one can no
  // longer be told apart.
  EXPECT_EQ(show->capiModel()->igmp(intf("Vlan10"))->generalQueryExpiryTime(), 0.0) << "an infinite timer is not copied";
}

}  // namespace
}  // namespace ShowTest
