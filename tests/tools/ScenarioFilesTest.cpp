// Scenario files given to igmp-publish as a user writes them: every value
// out of its field's type or range, every member or record given twice,
// every address of the wrong kind is refused with the file, the place, the
// fault and "(nothing published)", exit code 2, and nothing is made; the
// values at the edges of each field's range, the numbered values of the
// enumerations among them, are published.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ToolProcess.h"

namespace ToolsTest {
namespace {

// Only files that are meant to be refused go through publish(), because it waits for the program
// to end by itself. A publisher that accepts its file goes on serving until it gets a signal,
// which is why the second test starts its publishers another way.
struct ScenarioFiles : Programs {
  // Runs the publisher on `json`; its exit code and standard error.
  Ran publish(char const* json) {
    // The refusal test works out the path expected in the messages from this same name, so the two
    // must change together. Each call reuses the name, and one scenario at a time lies there.
    std::string const file = scenarioFile(json, "lab.json");
    // The socket is passed by name so that the test can look for that very path afterwards and
    // find that it was not created.
    return run(kPublish, {"--static", "--scenario", file, "--socket", socket}, env, 30);
  }
};

// Each case is a process of its own, but all share one directory and one socket path, and nothing
// is cleared between them. The two checks for leftovers after the loop therefore speak for the
// whole table as well as for the folder run.
TEST_F(ScenarioFiles, EveryValueOutOfItsRangeIsRefusedWithItsPlace) {
  struct Case {
    char const* json;
    // Starts with the place as a path of members and indexes, such as groupRecord[0].grp, then the
    // fault. The closing "(nothing published)" is left out because the loop checks it apart.
    std::string fault;  // after "<file>: "
  };
  std::vector<Case> const cases = {
      // Numbers that no field can hold, and numbers out of a field's range.
      {R"({"groupRecord": [{"grp": "239.1.1.1", "intf": "Ethernet1", "creationTime": 1e400}]})",
       "groupRecord[0].creationTime: 1e400 is beyond the range of a number"},
      {R"({"querierRecord": {"Ethernet1": {"queryInterval": -1e400}}})",
       "querierRecord.Ethernet1.queryInterval: -1e400 is beyond the range of a number"},
      {R"({"sourceRecord": [{"src": "10.1.1.1", "grp": "232.1.1.1", "intf": "Ethernet1"}, 1e999]})",
       "sourceRecord[1]: 1e999 is beyond the range of a number"},
      {R"({"querierRecord": {"Ethernet1": {"robustness": -1}}})",
       "querierRecord.Ethernet1.robustness: must be a whole number from 0 to 4294967295, not -1"},
      {R"({"querierRecord": {"Ethernet1": {"robustness": 4294967296}}})",
       "querierRecord.Ethernet1.robustness: must be a whole number from 0 to 4294967295, not 4294967296"},
      {R"({"querierRecord": {"Ethernet1": {"joins": 18446744073709551616}}})",
       "querierRecord.Ethernet1.joins: must be a whole number from 0 to 18446744073709551615, not "
       "1.8446744073709552e+19"},
      {R"({"intfConfig": {"Ethernet1": {"gmpQuerierConfig": {"lastMemberQueryCount": 2.5}}}})",
       "intfConfig.Ethernet1.gmpQuerierConfig.lastMemberQueryCount: must be a whole number from 0 to 4294967295, "
       "not 2.5"},
      {R"({"intfConfig": {"Ethernet1": {"gmpQuerierConfig": {"startupQueryCount": 3000000000.5}}}})",
       "intfConfig.Ethernet1.gmpQuerierConfig.startupQueryCount: must be a whole number from 0 to 4294967295, not "
       "3000000000.5"},
      {R"({"intfConfig": {"Ethernet1": {"gmpQuerierConfig": {"maxResponseTime": -0.5}}}})",
       "intfConfig.Ethernet1.gmpQuerierConfig.maxResponseTime: must be seconds (0 or more), \"inf\" or \"nan\", not "
       "-0.5"},
      {R"({"querierRecord": {"Ethernet1": {"startupQueryInterval": "-inf"}}})",
       "querierRecord.Ethernet1.startupQueryInterval: must be seconds (0 or more), \"inf\" or \"nan\", not \"-inf\""},
      {R"({"groupRecord": [{"grp": "239.1.1.1", "intf": "Ethernet1", "expiryTime": "never"}]})",
       "groupRecord[0].expiryTime: must be seconds or \"inf\", \"-inf\" or \"nan\", not \"never\""},
      {R"({"groupRecord": [{"grp": "239.1.1.1", "intf": "Ethernet1", "filterMode": -1}]})",
       "groupRecord[0].filterMode: must be one of \"include\", \"exclude\", \"filterModeInclude\", "
       "\"filterModeExclude\" or a whole number from 0 to 4294967295, not -1"},
      {R"({"membership": [{"grp": "239.1.1.1", "intf": "Ethernet1", "filterMode": 4294967296}]})",
       "membership[0].filterMode: must be one of \"include\", \"exclude\", \"filterModeInclude\", "
       "\"filterModeExclude\" or a whole number from 0 to 4294967295, not 4294967296"},
      {R"({"querierRecord": {"Ethernet1": {"state": 1.5}}})",
       "querierRecord.Ethernet1.state: must be one of \"querierStateInitial\", \"querierStateQuerier\", "
       "\"querierStateNonQuerier\" or a whole number from 0 to 4294967295, not 1.5"},
      {R"({"intfConfig": {"Ethernet1": {"routerAlertConfigOption": 1}}})",
       "intfConfig.Ethernet1.routerAlertConfigOption: must be one of \"routerAlertMandatory\", "
       "\"routerAlertOptional\" or \"routerAlertOptionalConnected\", not 1"},
      {R"({"ipStatus": {"Ethernet1": {"vrf": "red\u0007"}}})",
       "ipStatus.Ethernet1.vrf: \"red\\u0007\" is not a VRF name (1 to 100 bytes, no control characters)"},
      {R"({"intfStatusTable": ["eth0"]})",
       "intfStatusTable[0]: \"eth0\" is not an interface name (Ethernet, Port-Channel, Vlan, Loopback, Management, "
       "Tunnel, Vxlan or Bridge and a number, up to two more after '/' and a subinterface after '.', such as "
       "Ethernet1, Ethernet3/1/2, Port-Channel5.10)"},
      // Members and records given twice.
      {R"({"membership": [], "membership": []})", "membership: is given twice"},
      {R"({"groupRecord": [{"grp": "239.1.1.1", "grp": "239.1.1.2", "intf": "Ethernet1"}]})",
       "groupRecord[0].grp: is given twice"},
      {R"({"querierRecord": {"Ethernet1": {"robustness": 1}, "Ethernet2": {"robustness": 1, "robustness": 2}}})",
       "querierRecord.Ethernet2.robustness: is given twice"},
      {R"({"querierRecord": {"Ethernet1": {}, "Ethernet1": {}}})", "querierRecord.Ethernet1: is given twice"},
      {R"({"membership": [{"grp": "239.1.1.1", "intf": "Ethernet1"}, {"src": "0.0.0.0", "grp": "239.1.1.1",
                          "intf": "Ethernet1", "filterMode": "include"}]})",
       "membership[1]: same src, grp and intf as membership[0]"},
      {R"({"groupRecord": [{"grp": "239.1.1.1", "intf": "Ethernet1"}, {"grp": "239.1.1.2", "intf": "Ethernet1"},
                           {"grp": "239.1.1.1", "intf": "Ethernet1", "filterMode": "exclude"}]})",
       "groupRecord[2]: same grp and intf as groupRecord[0]"},
      {R"({"sourceRecord": [{"src": "10.1.1.1", "grp": "232.1.1.1", "intf": "Ethernet1"},
                            {"src": "10.1.1.1", "grp": "232.1.1.1", "intf": "Ethernet1", "expiryTime": 5}]})",
       "sourceRecord[1]: same src, grp and intf as sourceRecord[0]"},
      {R"({"intfStatusTable": ["Ethernet1", "Vlan10", "Ethernet1"]})",
       "intfStatusTable[2]: same interface as intfStatusTable[0]"},
      // Groups are multicast, hosts are not.
      {R"({"groupRecord": [{"grp": "10.1.1.1", "intf": "Ethernet1"}]})",
       "groupRecord[0].grp: \"10.1.1.1\" is not a multicast group address (224.0.0.0 to 239.255.255.255)"},
      {R"({"membership": [{"grp": "240.0.0.1", "intf": "Ethernet1"}]})",
       "membership[0].grp: \"240.0.0.1\" is not a multicast group address (224.0.0.0 to 239.255.255.255)"},
      {R"({"sourceRecord": [{"src": "10.1.1.1", "grp": "0.0.0.0", "intf": "Ethernet1"}]})",
       "sourceRecord[0].grp: \"0.0.0.0\" is not a multicast group address (224.0.0.0 to 239.255.255.255)"},
      {R"({"sourceRecord": [{"src": "232.1.1.2", "grp": "232.1.1.1", "intf": "Ethernet1"}]})",
       "sourceRecord[0].src: \"232.1.1.2\" is a multicast group address, not a host's"},
      {R"({"membership": [{"src": "224.0.0.1", "grp": "232.1.1.1", "intf": "Ethernet1"}]})",
       "membership[0].src: \"224.0.0.1\" is a multicast group address, not a host's"},
      {R"({"groupRecord": [{"grp": "239.1.1.1", "intf": "Ethernet1", "lastReporter": "239.255.255.255"}]})",
       "groupRecord[0].lastReporter: \"239.255.255.255\" is a multicast group address, not a host's"},
      {R"({"querierRecord": {"Ethernet1": {"electedQuerierAddr": "224.0.0.2"}}})",
       "querierRecord.Ethernet1.electedQuerierAddr: \"224.0.0.2\" is a multicast group address, not a host's"},
      {R"({"ipStatus": {"Ethernet1": {"addr": "225.1.1.1"}}})",
       "ipStatus.Ethernet1.addr: \"225.1.1.1\" is a multicast group address, not a host's"},
      // Not a document at all.
      {R"({"membership": [)", "not valid JSON: parse error at line 1, column 17: syntax error"},
  };
  // Has to be the path publish() writes to, since every message opens with it.
  std::string const file = dir.file("lab.json");
  for (Case const& c : cases) {
    // The EXPECT checks below let the loop run on after a failure, so the trace is what tells
    // which scenario a failure belongs to.
    SCOPED_TRACE(c.json);
    Ran const r = publish(c.json);
    // 2 is the code for a refused scenario; a publisher that took its file ends with 0 after
    // SIGTERM.
    EXPECT_EQ(r.code, 2);
    std::string const start = "igmp-publish: " + file + ": " + c.fault;
    // Only the beginning is compared, so a message may say more after the fault, as a parser's own
    // wording can. substr cuts to what is there, so a shorter or empty output compares unequal
    // instead of throwing.
    EXPECT_EQ(r.err.substr(0, start.size()), start) << r.err;
    // The newline is part of the ending, so nothing may be printed after the notice.
    EXPECT_TRUE(r.err.ends_with(" (nothing published)\n")) << r.err;
    // find gives the first newline, which must also be the last character: in 80 bytes of output,
    // index 79. On empty output both sides wrap to the same largest value and agree, so it is the
    // comparison with the start above that catches silence.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    // A refused publisher must not announce itself as ready to whoever waits on its standard
    // output.
    EXPECT_EQ(r.out, "");
  }
  // A folder given as the file.
  Ran const folder = run(kPublish, {"--static", "--scenario", dir.path(), "--socket", socket}, env);
  // A directory can be opened by path like a file, so it needs a refusal of its own, with the same
  // exit code as bad contents.
  EXPECT_EQ(folder.code, 2);
  // Compared whole, unlike the cases above, since no parser's wording can follow here.
  EXPECT_EQ(folder.err, "igmp-publish: " + dir.path() + ": is a directory, not a scenario file (nothing published)\n");
  // The tables' files live under igmp in the shared memory directory, so its absence shows that
  // each refusal came before any table was created.
  EXPECT_FALSE(exists(dir.file("igmp"))) << "nothing was made";
  EXPECT_FALSE(exists(socket));
}

TEST_F(ScenarioFiles, TheEdgesOfEveryRangeAndEveryValueOfTheEnumerationsArePublished) {
  // Each is published alone, so that the publisher says which it refused.
  std::vector<std::string> const accepted = {
      R"({"groupRecord": [{"grp": "224.0.0.0", "intf": "Ethernet1", "filterMode": 2, "compatibilityMode": 0,
                           "creationTime": -1.7976931348623157e308, "expiryTime": 1.7976931348623157e308,
                           "lastReporter": "0.0.0.0"},
                          {"grp": "239.255.255.255", "intf": "Ethernet1", "filterMode": 4294967295,
                           "compatibilityMode": "igmpVersionUnknown", "creationTime": "-inf", "expiryTime": "nan"},
                          {"grp": "239.0.0.1", "intf": "Ethernet1", "compatibilityMode": 4294967295,
                           "creationTime": "nan", "expiryTime": "inf", "lastReporter": "223.255.255.255"}]})",
      R"({"membership": [{"src": "255.255.255.255", "grp": "224.0.0.0", "intf": "Ethernet1", "filterMode": 7},
                         {"src": "0.0.0.0", "grp": "224.0.0.0", "intf": "Ethernet2", "filterMode": 0}]})",
      R"({"sourceRecord": [{"src": "0.0.0.0", "grp": "232.0.0.1", "intf": "Ethernet1", "creationTime": "-inf",
                            "expiryTime": "nan"}]})",
      R"({"querierRecord": {"Ethernet1": {"state": 4294967295, "querierVersion": 0, "joins": 18446744073709551615,
                                          "groups": 0, "robustness": 4294967295, "queryInterval": "inf",
                                          "queryResponseInterval": "nan", "startupQueryInterval": 0,
                                          "generalQueryExpiryTime": "-inf", "otherQuerierExpiryTime": "nan"}}})",
      R"({"intfConfig": {"Ethernet1": {"gmpQuerierConfig": {"version": "igmpVersion1", "queryInterval": 0,
                                                            "maxResponseTime": "inf", "lastMemberQueryCount": 0,
                                                            "lastMemberQueryInterval": "nan",
                                                            "startupQueryCount": 4294967295}}}})",
      // The longest VRF name.
      R"({"ipStatus": {"Ethernet1": {"addr": "255.255.255.255", "vrf": ")" + std::string(100, 'v') +
          R"("}}, "mfibVrfConfig": {")" + std::string(100, 'v') + R"(": true}})",
  };
  // Each publisher is stopped and waited for before the next starts, so two never serve at once.
  for (std::string const& json : accepted) {
    SCOPED_TRACE(json);
    std::string const file = scenarioFile(json.c_str(), "edges.json");
    auto const pub = publisher({"--static", "--scenario", file});
    // The signal has to come before the wait: an accepted scenario keeps the publisher running,
    // and the wait would otherwise run out.
    pub->signal(SIGTERM);
    // 0 means it was up and shut down in order. A refusal would give 2, death by an unhandled
    // SIGTERM 128 + 15 = 143, and a publisher still running after 10 seconds no code at all.
    EXPECT_EQ(pub->wait(10), 0) << pub->err();
    // Silence matters as well as the exit code: a value at the edge of its range must not draw
    // even a warning.
    EXPECT_EQ(pub->err(), "");
  }
}

}  // namespace
}  // namespace ToolsTest
