// The scenario file: a document with every member read into the values it
// names, fields left out at their records' defaults; malformed documents
// refused with the place and the fault; the built-in and generated
// scenarios.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "Scenario.h"
#include "support/TempDir.h"

namespace {

using Tools::Scenario;
using Tools::ScenarioError;
using Tools::scenarioFromText;

// The result of parse() is dereferenced unchecked here and in ip() below, so both helpers take
// only well-formed literals. Malformed names and addresses belong in the documents given to
// scenarioFromText, which reports them.
Velto::IntfId intf(char const* n) { return *Velto::IntfId::parse(n); }
Velto::IpAddr ip(char const* t) { return *Velto::IpAddr::parse(t); }

// Most tables pair a full entry with a sparse one, so a single document shows both what is read
// and what is filled in. The second argument of scenarioFromText is the name that an error message
// starts with, and it plays no part in the values.
TEST(Scenario, EveryMemberIsReadAndLeftOutFieldsTakeTheirDefaults) {
  Scenario const s = scenarioFromText(R"({
    "membership": [{"src": "10.1.1.1", "grp": "232.1.1.1", "intf": "Ethernet1", "filterMode": "include"},
                   {"grp": "239.1.1.1", "intf": "Ethernet2"}],
    "groupRecord": [{"grp": "239.1.1.1", "intf": "Ethernet2", "filterMode": "exclude", "compatibilityMode": 2,
                     "creationTime": 900, "expiryTime": "inf", "lastReporter": "10.0.2.9"},
                    {"grp": "232.1.1.1", "intf": "Ethernet1"}],
    "sourceRecord": [{"src": "10.1.1.1", "grp": "232.1.1.1", "intf": "Ethernet1", "expiryTime": 1200.5}],
    "intfStatusTable": ["Ethernet1", "Ethernet2"],
    "igmpIntfStatus": {"Ethernet1": {"enabled": true}, "Ethernet2": {}},
    "intfConfig": {"Ethernet1": {"routerAlertConfigOption": "routerAlertMandatory",
                                 "gmpQuerierConfig": {"version": "igmpVersion2", "queryInterval": 60,
                                                      "maxResponseTime": 5, "lastMemberQueryCount": 3,
                                                      "lastMemberQueryInterval": 2, "startupQueryCount": 4}},
                   "Ethernet2": {"gmpQuerierConfig": {}}},
    "querierRecord": {"Ethernet1": {"state": "querierStateQuerier", "electedQuerierAddr": "10.0.1.1",
                                    "robustness": 3, "startupQueryInterval": 31.25,
                                    "generalQueryExpiryTime": 1045, "otherQuerierExpiryTime": "inf", "joins": 7}},
    "ipStatus": {"Ethernet1": {"addr": "10.0.1.1"}, "Ethernet2": {"addr": "10.0.2.1", "vrf": "red"}},
    "mfibVrfConfig": {"default": true, "red": false}
  })",
                                      "lab.json");
  // Sizes are checked with ASSERT because the lines after them index into the list; EXPECT would
  // carry on and read past the end of a short one.
  ASSERT_EQ(s.membership.size(), 2u);
  EXPECT_EQ(s.membership[0].filterMode(), Routing::Gmp::Quipu::filterModeInclude);
  EXPECT_EQ(s.membership[1].key().src(), Velto::IpGenAddr()) << "no source: the group itself";
  // The second entry writes no filterMode and comes back as exclude, while the first had to write
  // "include" to differ.
  EXPECT_EQ(s.membership[1].filterMode(), Routing::Gmp::Quipu::filterModeExclude);

  ASSERT_EQ(s.groupRecord.size(), 2u);
  Igmp::Quipu::GroupRecord const& g = s.groupRecord[0];
  // The same word "exclude" ends up in two enum types: Routing::Gmp::Quipu for a membership,
  // Gmp::Igmp for a group record. Each table needs its own conversion.
  EXPECT_EQ(g.filterMode(), Gmp::Igmp::filterModeExclude);
  // The document gives the plain number 2 here, not the enumerator's name.
  EXPECT_EQ(g.compatibilityMode(), Gmp::Igmp::igmpVersion2);
  EXPECT_EQ(g.creationTime(), 900);
  // JSON has no literal for infinity, so the document writes it as the string "inf".
  EXPECT_TRUE(std::isinf(g.expiryTime()));
  EXPECT_EQ(g.lastReporter(), ip("10.0.2.9"));
  Igmp::Quipu::GroupIntfKey const k1(ip("232.1.1.1"), intf("Ethernet1"));
  // Comparing with a record built from its key alone takes the expected defaults from the record
  // type itself, so a changed default needs no edit here.
  EXPECT_EQ(s.groupRecord[1], Igmp::Quipu::GroupRecord(k1)) << "every field left out at the record's default";

  ASSERT_EQ(s.sourceRecord.size(), 1u);
  EXPECT_EQ(s.sourceRecord[0].creationTime(), 0);
  // Times may carry fractions. 1200.5, like 31.25 further down, is exact in binary, so comparing
  // for equality is sound.
  EXPECT_EQ(s.sourceRecord[0].expiryTime(), 1200.5);
  EXPECT_EQ(s.intfStatusTable, (std::vector<Velto::IntfId>{intf("Ethernet1"), intf("Ethernet2")}));
  ASSERT_EQ(s.igmpIntfStatus.size(), 2u);
  // The table is an object in the document but an indexed list of pairs here. Document order and
  // name order agree for Ethernet1 and Ethernet2, so this test does not tell the two apart.
  EXPECT_TRUE(s.igmpIntfStatus[0].second);
  // Ethernet2 is an empty object: a left-out "enabled" reads as false, yet the interface still
  // gets its entry.
  EXPECT_FALSE(s.igmpIntfStatus[1].second);

  ASSERT_EQ(s.intfConfig.size(), 2u);
  EXPECT_EQ(s.intfConfig[0].routerAlertConfigOption, Routing::Igmp::routerAlertMandatory);
  ASSERT_TRUE(s.intfConfig[0].gmpQuerierConfig);
  // The reference is bound only after the ASSERT above, since there is nothing to dereference when
  // the document has no querier object.
  Scenario::QuerierSettings const& q = *s.intfConfig[0].gmpQuerierConfig;
  EXPECT_EQ(q.version, Gmp::Igmp::igmpVersion2);
  EXPECT_EQ(q.queryInterval, 60);
  EXPECT_EQ(q.maxResponseTime, 5);
  EXPECT_EQ(q.lastMemberQueryCount, 3u);
  EXPECT_EQ(q.lastMemberQueryInterval, 2);
  EXPECT_EQ(q.startupQueryCount, 4u);
  // These settings stay unset when left out instead of taking a value, so a reader can tell "not
  // written" from any written choice. The version checked below behaves the same way.
  EXPECT_FALSE(s.intfConfig[1].routerAlertConfigOption);
  ASSERT_TRUE(s.intfConfig[1].gmpQuerierConfig) << "an empty querier object is a querier at its defaults";
  EXPECT_FALSE(s.intfConfig[1].gmpQuerierConfig->version);

  ASSERT_EQ(s.querierRecord.size(), 1u);
  Igmp::Quipu::QuerierStatisticsRecord const& r = s.querierRecord[0];
  EXPECT_EQ(r.state(), Gmp::Igmp::QuerierStatus::querierStateQuerier);
  EXPECT_EQ(r.electedQuerierAddr(), ip("10.0.1.1"));
  EXPECT_EQ(r.robustness(), 3u);
  EXPECT_EQ(r.startupQueryInterval(), 31.25);
  EXPECT_EQ(r.generalQueryExpiryTime(), 1045);
  EXPECT_TRUE(std::isinf(r.otherQuerierExpiryTime()));
  EXPECT_EQ(r.joins(), 7u);
  EXPECT_EQ(r.queryInterval(), 0) << "left out";

  ASSERT_EQ(s.ipStatus.size(), 2u);
  EXPECT_EQ(s.ipStatus[0].vrf, L3::VrfName("default")) << "the default VRF when none is named";
  EXPECT_EQ(s.ipStatus[1].vrf, L3::VrfName("red"));
  ASSERT_EQ(s.mfibVrfConfig.size(), 2u);
  // Both names occur in several tables of the document, but interfaces() lists each of them once.
  EXPECT_EQ(s.interfaces(), (std::vector<Velto::IntfId>{intf("Ethernet1"), intf("Ethernet2")}));

  // Every top-level member is optional, so the smallest document accepted is an empty object.
  Scenario const empty = scenarioFromText("{}", "empty.json");
  EXPECT_TRUE(empty.membership.empty() && empty.groupRecord.empty() && empty.ipStatus.empty());
}

// Each document holds one fault. The place in the message is a path: object members are joined by
// dots and list entries take an index, as in membership[0].intf, while the top level is called
// "the document".
TEST(Scenario, MalformedDocumentsAreRefusedWithThePlaceAndTheFault) {
  struct Case {
    char const* doc;
    // Only the start of the message. Cases stop early where the rest is left open, such as the
    // JSON parser's own words after "not valid JSON: " or the end of a long list of choices.
    char const* error;
  };
  // Several cases sit just outside a limit: 4294967296 is 2^32, one more than a 32-bit field can
  // hold, and -1 is below the zero allowed for an interval. The querier's version takes just 1, 2
  // or 3, although a group record's compatibilityMode takes any 32-bit number.
  Case const cases[] = {
      {"", "f.json: not valid JSON: "},
      {"[1]", "f.json: the document: must be an object, not [1]"},
      {R"({"groups": []})", "f.json: the document.groups: unknown member"},
      {R"({"membership": {}})", "f.json: membership: must be a list, not {}"},
      {R"({"membership": [{"grp": "239.1.1.1"}]})", "f.json: membership[0].intf: is missing"},
      {R"({"membership": [{"grp": "239.1.1", "intf": "Ethernet1"}]})",
       "f.json: membership[0].grp: \"239.1.1\" is not a dotted-quad address"},
      {R"({"membership": [{"grp": "239.1.1.1", "intf": "Ethernet1", "filterMode": "both"}]})",
       "f.json: membership[0].filterMode: must be one of \"include\", \"exclude\""},
      {R"({"membership": [{"grp": "239.1.1.1", "intf": ""}]})",
       "f.json: membership[0].intf: \"\" is not an interface name"},
      {R"({"groupRecord": [{"grp": "239.1.1.1", "intf": "Ethernet1", "creationTime": "soon"}]})",
       "f.json: groupRecord[0].creationTime: must be seconds or \"inf\", \"-inf\" or \"nan\", not \"soon\""},
      {R"({"groupRecord": [{"grp": "239.1.1.1", "intf": "Ethernet1", "compatibilityMode": 4294967296}]})",
       "f.json: groupRecord[0].compatibilityMode: must be one of \"igmpVersionUnknown\", \"igmpVersion1\", "
       "\"igmpVersion2\", \"igmpVersion3\" or a whole number from 0 to 4294967295, not 4294967296"},
      {R"({"intfConfig": {"Ethernet1": {"gmpQuerierConfig": {"version": 4}}}})",
       "f.json: intfConfig.Ethernet1.gmpQuerierConfig.version: must be 1, 2 or 3, not 4"},
      {R"({"groupRecord": [{"grp": "239.1.1.1", "intf": "Ethernet1", "expiry": 5}]})",
       "f.json: groupRecord[0].expiry: unknown member"},
      {R"({"sourceRecord": [{"grp": "239.1.1.1", "intf": "Ethernet1"}]})", "f.json: sourceRecord[0].src: is missing"},
      {R"({"intfStatusTable": ["Ethernet1", 7]})", "f.json: intfStatusTable[1]: must be a string, not 7"},
      {R"({"igmpIntfStatus": {"Ethernet1": {"enabled": "yes"}}})",
       "f.json: igmpIntfStatus.Ethernet1.enabled: must be true or false, not \"yes\""},
      {R"({"intfConfig": {"Ethernet1": {"gmpQuerierConfig": {"queryInterval": -1}}}})",
       "f.json: intfConfig.Ethernet1.gmpQuerierConfig.queryInterval: must be seconds (0 or more), \"inf\" or "
       "\"nan\", not -1"},
      {R"({"intfConfig": {"Ethernet1": {"gmpQuerierConfig": {"startupQueryCount": 2.5}}}})",
       "f.json: intfConfig.Ethernet1.gmpQuerierConfig.startupQueryCount: must be a whole number from 0 to"},
      {R"({"querierRecord": {"Ethernet1": {"robustnes": 2}}})", "f.json: querierRecord.Ethernet1.robustnes: unknown member"},
      {R"({"querierRecord": {"Ethernet1": {"state": "leader"}}})",
       "f.json: querierRecord.Ethernet1.state: must be one of \"querierStateInitial\""},
      {R"({"ipStatus": {"Ethernet1": {"vrf": ""}}})", "f.json: ipStatus.Ethernet1.vrf: \"\" is not a VRF name"},
      {R"({"mfibVrfConfig": {"default": 1}})", "f.json: mfibVrfConfig.default: must be true or false, not 1"},
  };
  for (Case const& c : cases) {
    // Adds the document to any failure reported in this pass, which is what tells one case of the
    // table from another.
    SCOPED_TRACE(c.doc);
    try {
      (void)scenarioFromText(c.doc, "f.json");
      // Reached only when nothing was thrown. ADD_FAILURE does not end the test, so the remaining
      // cases still run.
      ADD_FAILURE() << "accepted";
    } catch (ScenarioError const& e) {
      // rfind with position 0 can match only at the start, so it returns 0 for a message beginning
      // with the expected text and npos for any other.
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
  }
}

// The counterpart of the refusals above: numbers without an enumerator name, the ends of the
// integer ranges and the non-finite times must all be accepted, so that any record can be
// expressed as a document. Enum fields are written here both as numbers and as full enumerator
// names such as "filterModeExclude".
TEST(Scenario, EveryValueARecordCanHoldCanBeWritten) {
  double const inf = std::numeric_limits<double>::infinity();
  Scenario const s = scenarioFromText(R"({
    "groupRecord": [{"grp": "239.1.1.1", "intf": "Ethernet1", "filterMode": 2, "compatibilityMode": 0,
                     "creationTime": "-inf", "expiryTime": "nan"},
                    {"grp": "239.1.1.2", "intf": "Ethernet1", "filterMode": "filterModeExclude",
                     "compatibilityMode": "igmpVersionUnknown", "creationTime": -1.7976931348623157e308,
                     "expiryTime": "inf"}],
    "membership": [{"grp": "239.1.1.1", "intf": "Ethernet1", "filterMode": 4294967295}],
    "querierRecord": {"Ethernet1": {"state": 3, "querierVersion": 4294967295, "robustness": 4294967295,
                                    "joins": 18446744073709551615, "queryInterval": "inf",
                                    "startupQueryInterval": "nan"}}
  })",
                                      "f.json");
  ASSERT_EQ(s.groupRecord.size(), 2u);
  EXPECT_EQ(s.groupRecord[0].filterMode(), Gmp::Igmp::IgmpFilterMode(2));
  EXPECT_EQ(s.groupRecord[0].compatibilityMode(), Gmp::Igmp::igmpVersionUnknown);
  EXPECT_EQ(s.groupRecord[0].creationTime(), -inf);
  // NaN compares unequal even to itself, so EXPECT_EQ would fail on a correct value.
  EXPECT_TRUE(std::isnan(s.groupRecord[0].expiryTime()));
  EXPECT_EQ(s.groupRecord[1].filterMode(), Gmp::Igmp::filterModeExclude);
  // The document's 17 significant digits are enough to give back exactly this double, the lowest
  // finite one.
  EXPECT_EQ(s.groupRecord[1].creationTime(), -std::numeric_limits<double>::max());
  EXPECT_EQ(s.groupRecord[1].expiryTime(), inf);
  ASSERT_EQ(s.membership.size(), 1u);
  EXPECT_EQ(s.membership[0].filterMode(), Routing::Gmp::Quipu::FilterMode(4294967295u));
  ASSERT_EQ(s.querierRecord.size(), 1u);
  Igmp::Quipu::QuerierStatisticsRecord const& q = s.querierRecord[0];
  EXPECT_EQ(q.state(), Igmp::Quipu::QuerierStatisticsRecord::QuerierState(3));
  EXPECT_EQ(q.querierVersion(), Gmp::Igmp::IgmpVersion(4294967295u));
  EXPECT_EQ(q.robustness(), 4294967295u);
  // 2^64 - 1 cannot pass through a double, which would round it to 2^64, so this value shows that
  // whole numbers are read as integers.
  EXPECT_EQ(q.joins(), UINT64_MAX);
  EXPECT_EQ(q.queryInterval(), inf);
  EXPECT_TRUE(std::isnan(q.startupQueryInterval()));
}

TEST(Scenario, GeneratedGroupsLeaveTheScenariosOwnGroupsAlone) {
  // The lastReporter marks this record: if a generated group replaced it, the address would be
  // gone.
  Scenario s = scenarioFromText(R"({
    "groupRecord": [{"grp": "225.0.0.2", "intf": "Ethernet1", "lastReporter": "10.9.9.9"}]
  })",
                                "f.json");
  Tools::addGeneratedGroups(s, 3, 1000);
  // One record of its own plus three generated: a skipped address does not count towards the
  // number asked for.
  ASSERT_EQ(s.groupRecord.size(), 4u);
  EXPECT_EQ(s.groupRecord[0].lastReporter(), ip("10.9.9.9")) << "the scenario's own record stands";
  // A set drops repeated keys, so its size equals the record count only if no group and interface
  // pair occurs twice.
  std::set<Igmp::Quipu::GroupIntfKey> keys;
  for (auto const& g : s.groupRecord) keys.insert(g.key());
  EXPECT_EQ(keys.size(), 4u) << "225.0.0.2 is skipped, 225.0.0.4 taken instead";
  EXPECT_EQ(s.groupRecord[3].key().grp(), ip("225.0.0.4"));
}

TEST(Scenario, AFileThatCannotBeReadIsNamed) {
  TestSupport::TempDir dir("scenario");
  try {
    (void)Tools::scenarioFromFile(dir.file("absent.json"));
    ADD_FAILURE() << "accepted";
  } catch (ScenarioError const& e) {
    // The whole message is compared here, including the system's text for a missing file.
    EXPECT_EQ(std::string(e.what()), dir.file("absent.json") + ": cannot be read: No such file or directory");
  }
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // next line reads it.
  std::ofstream(dir.file("lab.json")) << R"({"intfStatusTable": ["Ethernet7"]})";
  EXPECT_EQ(Tools::scenarioFromFile(dir.file("lab.json")).intfStatusTable, std::vector<Velto::IntfId>{intf("Ethernet7")});
}

TEST(Scenario, BuiltInAndGeneratedScenarios) {
  Scenario s = Tools::builtinScenario(1000);
  // Taken before addGeneratedGroups changes the same scenario, as the later count is relative to
  // it.
  size_t const groups = s.groupRecord.size();
  EXPECT_GE(groups, 4u);
  // Every group record has its membership, every source its group.
  for (auto const& g : s.groupRecord) {
    bool member = false;
    // A membership matches on both group and interface. Its key holds the generic address type, so
    // the record's IPv4 group is converted before comparing.
    for (auto const& m : s.membership) member = member || (m.key().grp() == Velto::IpGenAddr(g.key().grp()) && m.key().intfId() == g.key().intfId());
    EXPECT_TRUE(member) << g;
  }
  Tools::addGeneratedGroups(s, 1000, 1000);
  EXPECT_EQ(s.groupRecord.size(), groups + 1000);
  std::set<Igmp::Quipu::GroupIntfKey> keys;
  for (auto const& g : s.groupRecord) keys.insert(g.key());
  EXPECT_EQ(keys.size(), s.groupRecord.size()) << "generated groups are apart from the built-in ones";

  // A scenario without any interface still gets its groups, and the last of them is found on
  // Ethernet1.
  Scenario none;
  Tools::addGeneratedGroups(none, 3, 1000);
  ASSERT_EQ(none.groupRecord.size(), 3u);
  EXPECT_EQ(none.groupRecord[2].key().intfId(), intf("Ethernet1"));
}

}  // namespace
