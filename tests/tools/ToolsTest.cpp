// igmp-publish and igmp-show as real processes against each other: every
// command renders in the show process exactly what the show models render
// from the same scenario in this process (shadows and readers alike), the
// groups command matches its golden; --watch prints the changes as they
// come and follows a publisher that was killed and started again; SIGTERM
// stops the publisher cleanly; bad arguments, malformed scenarios and
// sockets that cannot be had are refused with a message and an exit code;
// the tables' directory is made when missing and refused when it is a link;
// a second publisher of the same tables is refused in one line.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "IgmpState.h"
#include "Qel/Time.h"
#include "ToolProcess.h"
#include "cliprint/Printer.h"
#include "igmp/IgmpCapiModelShow.h"
#include "support/Capture.h"
#include "support/TempDir.h"

namespace ToolsTest {
namespace {

// Plain functions because Qel::clockIs takes their addresses. They fix the time this process
// renders against, so ages and expiry times don't move between the expected text and the runs
// compared with it.
double pinnedNow() { return kNow; }
double pinnedUtcNow() { return kUtcNow; }

// Mirrors the groups command's golden scenario (the show-model tests' one,
// less its group of an unknown filter mode).
char const* const kGoldenScenario = R"({
  "membership": [
    {"src": "10.1.1.1", "grp": "224.1.1.1", "intf": "Ethernet1", "filterMode": "include"},
    {"src": "10.1.1.2", "grp": "224.1.1.1", "intf": "Ethernet1", "filterMode": "include"},
    {"grp": "239.1.1.1", "intf": "Ethernet1", "filterMode": "exclude"},
    {"src": "10.2.2.2", "grp": "239.1.1.1", "intf": "Ethernet1", "filterMode": "exclude"},
    {"grp": "224.1.1.1", "intf": "Ethernet2"},
    {"grp": "225.0.0.1", "intf": "Ethernet2"},
    {"grp": "239.2.2.2", "intf": "Vlan10"}],
  "groupRecord": [
    {"grp": "224.1.1.1", "intf": "Ethernet1", "filterMode": "include", "creationTime": 692.5, "expiryTime": 1100,
     "lastReporter": "10.0.0.2"},
    {"grp": "239.1.1.1", "intf": "Ethernet1", "filterMode": "exclude", "creationTime": -276140, "expiryTime": 1200,
     "lastReporter": "10.0.0.3"},
    {"grp": "224.1.1.1", "intf": "Ethernet2", "filterMode": "exclude", "creationTime": 1000, "expiryTime": "inf",
     "lastReporter": "10.0.0.4"},
    {"grp": "239.2.2.2", "intf": "Vlan10", "filterMode": "exclude", "creationTime": 999, "expiryTime": 995,
     "lastReporter": "10.0.0.5"}],
  "sourceRecord": [
    {"src": "10.1.1.1", "grp": "224.1.1.1", "intf": "Ethernet1", "creationTime": 940, "expiryTime": 1200},
    {"src": "10.2.2.2", "grp": "239.1.1.1", "intf": "Ethernet1", "creationTime": 990, "expiryTime": "inf"}],
  "intfStatusTable": ["Ethernet1", "Ethernet2", "Vlan10"],
  "igmpIntfStatus": {"Ethernet1": {"enabled": true}, "Ethernet2": {"enabled": true}, "Vlan10": {"enabled": false}},
  "intfConfig": {"Ethernet1": {"routerAlertConfigOption": "routerAlertOptional",
                               "gmpQuerierConfig": {"version": 3, "queryInterval": 60, "maxResponseTime": 5}},
                 "Ethernet2": {"gmpQuerierConfig": {"version": 2}}},
  "querierRecord": {"Ethernet1": {"state": "querierStateQuerier", "querierVersion": 3,
                                  "electedQuerierAddr": "10.0.0.1", "robustness": 2, "queryInterval": 60,
                                  "queryResponseInterval": 5, "startupQueryInterval": 15,
                                  "generalQueryExpiryTime": 1045},
                    "Ethernet2": {"state": "querierStateNonQuerier", "electedQuerierAddr": "10.0.1.9",
                                  "otherQuerierExpiryTime": 1100}},
  "ipStatus": {"Ethernet1": {"addr": "10.0.0.1"}, "Ethernet2": {"addr": "10.0.1.1", "vrf": "blue"}},
  "mfibVrfConfig": {"default": true, "blue": false}
})";

// The groups command's golden text (trailing blanks kept).
char const* const kGroupsText =
    "NOTE: static-group information not shown below.  Use the\n"
    "      'show ip igmp static-groups' command.\n"
    "IGMP Connected Group Membership\n"
    "Group Address    Interface                Uptime    Expires   Last Reporter       \n"
    "224.1.1.1        Ethernet1                0:05:07   never     10.0.0.2            \n"
    "224.1.1.1        Ethernet2                0:00:00   never     10.0.0.4            \n"
    "239.1.1.1        Ethernet1                3d4h      0:03:20   10.0.0.3            \n"
    "239.2.2.2        Vlan10                   0:00:01   0:00:00   10.0.0.5            \n";

// One command: its arguments and its render through the models in this
// process.
struct Command {
  // The command's own words, without --json or --reader; the test puts those in front of a copy.
  std::vector<std::string> args;
  // Takes the state as an argument and not as a capture, so the list can be built without one. The
  // output goes to fd in the cliprint format fmt.
  std::function<void(Tools::IgmpState const&, uint32_t fd, uint32_t fmt)> render;
};

// Pairs each command line with the model call it has to match. A default-constructed interface or
// address stands for a filter that was not given, so a new option needs both halves of its entry
// to say the same thing.
std::vector<Command> commands() {
  using namespace IgmpCapiModel;
  // Dereferences the parse result unchecked, so it is only for literals known to be interface
  // names; a misspelt one would read an empty optional.
  auto intf = [](char const* n) { return *Velto::IntfId::parse(n); };
  // Each of these helpers returns a second lambda that runs long after the helper has returned. It
  // therefore captures the filters by value; references would dangle.
  auto groups = [](bool detail, Velto::IntfId i, Velto::IpAddr g) {
    return [=](Tools::IgmpState const& s, uint32_t fd, uint32_t fmt) {
      showIpIgmpGroupsFactory(s.tables.gmp, s.tables.igmp, s.ip)->render(fd, fmt, detail, i, g);
    };
  };
  auto interface = [](Velto::IntfId i) {
    return [=](Tools::IgmpState const& s, uint32_t fd, uint32_t fmt) {
      showIpIgmpInterfaceFactory(s.tables.gmp, s.tables.igmp, s.config, s.igmpStatus, s.ip, s.mfib)
          ->render(fd, fmt, i);
    };
  };
  auto membership = [](Velto::IntfId i, Velto::IpGenAddr g) {
    return [=](Tools::IgmpState const& s, uint32_t fd, uint32_t fmt) {
      showIpIgmpMembershipFactory(s.tables.gmp)->render(fd, fmt, i, g);
    };
  };
  Velto::IpAddr const g239 = *Velto::IpAddr::parse("239.1.1.1");
  return {
      {{"groups"}, groups(false, Velto::IntfId(), Velto::IpAddr())},
      {{"groups", "--detail"}, groups(true, Velto::IntfId(), Velto::IpAddr())},
      {{"groups", "--interface", "Ethernet2"}, groups(false, intf("Ethernet2"), Velto::IpAddr())},
      {{"groups", "--detail", "--group", "239.1.1.1"}, groups(true, Velto::IntfId(), g239)},
      {{"interface"}, interface(Velto::IntfId())},
      {{"interface", "Ethernet2"}, interface(intf("Ethernet2"))},
      {{"membership"}, membership(Velto::IntfId(), Velto::IpGenAddr())},
      {{"membership", "--interface", "Ethernet1", "--group", "224.1.1.1"},
       membership(intf("Ethernet1"), Velto::IpGenAddr(*Velto::IpAddr::parse("224.1.1.1")))},
  };
}

// Runs 8 commands in 2 formats and 2 ways of reading, 32 show processes in all, against one
// publisher. The scenario is applied to a local state as well, and both sides have to agree byte
// for byte.
TEST_F(Programs, EveryCommandShowsWhatTheModelsRenderFromTheSameScenario) {
  auto const pub = publisher({"--static", "--scenario", scenarioFile(kGoldenScenario)});
  Tools::IgmpState local;
  local.apply(Tools::scenarioFromText(kGoldenScenario, "golden"));
  // The clock is set for the whole process, so it has to be put back after the loop. The loop uses
  // EXPECT and not ASSERT, so a failed comparison still reaches the line that restores it.
  Qel::clockIs(&pinnedNow, &pinnedUtcNow);
  for (Command const& c : commands()) {
    for (bool json : {false, true}) {
      TestSupport::Capture expected;
      // Rendered once per format and used for both ways of reading, so shadows and readers are
      // held to the same text as well as to the models.
      c.render(local, uint32_t(expected.fd()), json ? cliprint::formatJson : cliprint::formatText);
      for (char const* mode : {"", "--reader"}) {
        std::vector<std::string> args = c.args;
        // Both options are inserted at the front, the mode last: {"groups"} becomes {"--json",
        // "groups"} and then {"--reader", "--json", "groups"}. The empty mode is skipped, since an
        // empty string would be passed on as an argument of its own.
        if (json) args.insert(args.begin(), "--json");
        if (*mode) args.insert(args.begin(), mode);
        SCOPED_TRACE(joined(args));
        Ran const r = show(args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, expected.text());
      }
    }
  }
  Qel::clockIs(nullptr, nullptr);
  // The loop can't notice a mistake the models make in both processes alike; a fixed text can. For
  // example, created at 692.5 and shown at 1000 is 307.5 seconds, printed as 0:05:07.
  EXPECT_EQ(show({"groups"}).out, kGroupsText);
  nlohmann::json const doc = nlohmann::json::parse(show({"--json", "groups"}).out);
  // An ASSERT, because the lines below index into the list. The scenario has four group records.
  ASSERT_EQ(doc["groupList"].size(), 4u);
  EXPECT_EQ(doc["groupList"][0]["uptime"], 1699999692.5);
  EXPECT_EQ(doc["groupList"][2]["expires"], 1700000200);
}

// Follows one watch process through a publisher's life, its death by SIGKILL and its successor.
// The publisher runs without --static here, because the test depends on the changes it makes by
// itself.
TEST_F(Programs, WatchPrintsEachChangeAndFollowsARestartedPublisher) {
  auto pub = publisher({});
  ToolProcess watch(kShow, {"--watch", "--socket", socket, "groups"}, env);
  // The output of the command, then the changes the publisher makes every
  // second: the group that joins and leaves in turn, the counters. seen()
  // waits up to `timeout` seconds for a line that begins with `wanted`
  // among those after the last line an earlier seen() matched.
  std::vector<std::string> lines;
  // Index of the first line not yet used up by a match. Lines stay in the vector after they are
  // read, so the index can be set back to search them again.
  size_t from = 0;
  // Looks through the lines already read first and reads more only when those run out. Lines that
  // don't match are passed over. On a timeout `from` stays as it was, so the next call searches
  // the same lines again.
  auto seen = [&](std::string const& wanted, double timeout) {
    auto const end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    for (size_t at = from;; ++at) {
      while (at == lines.size()) {
        // The deadline is checked only when a new line is needed, so a match among lines already
        // read counts even after it. Reading in slices of 0.2 seconds keeps a silent watch from
        // holding the loop far beyond the deadline.
        if (std::chrono::steady_clock::now() >= end) return false;
        if (std::optional<std::string> line = watch.readLine(0.2)) lines.push_back(std::move(*line));
      }
      if (lines[at].rfind(wanted, 0) == 0) {
        // Moves past the matched line, so that one line can't satisfy two calls and successive
        // calls also check the order of the output.
        from = std::max(from, at + 1);
        return true;
      }
    }
  };
  // The order matters: the removal has to follow this change, and the counters have to follow the
  // removal, because each call starts after the line the last one matched.
  EXPECT_TRUE(seen("groupRecord changed 239.255.0.1 Ethernet1", 10)) << watch.err();
  EXPECT_TRUE(seen("membership removed 0.0.0.0 239.255.0.1 Ethernet1", 5)) << watch.err();
  EXPECT_TRUE(seen("packetStatisticsRecord changed Ethernet1", 5)) << watch.err();

  // The tables stay open while no writer is there, and attach again to the
  // restarted one (which keeps its files and their writer id: they were
  // whole).
  pub->signal(SIGKILL);
  // A process ended by a signal is reported as 128 plus the signal's number, here 128 + 9 = 137.
  // SIGKILL can't be caught, so the publisher has no chance to clean up after itself.
  EXPECT_EQ(pub->wait(10), 128 + SIGKILL);
  EXPECT_TRUE(seen("groupRecord detached", 5));
  // Remembers the place just after the detach, where the search for both signs of the new
  // publisher has to begin.
  size_t const restart = from;
  pub = publisher({});
  EXPECT_TRUE(seen("groupRecord attached 0x", 10)) << watch.err();
  // Without going back, a "stream connected" printed before "groupRecord attached" would already
  // lie behind the index and be missed. The change expected next then has to come after the stream
  // line.
  from = restart;  // the two come in either order
  EXPECT_TRUE(seen("stream connected", 5));
  EXPECT_TRUE(seen("groupRecord changed 239.255.0.1 Ethernet1", 10));

  watch.signal(SIGINT);
  EXPECT_EQ(watch.wait(10), 0) << watch.err();
  // Unlike the kill above, SIGTERM lets the publisher finish: exit code 0 and no socket left. The
  // socket is looked for only after wait() has seen the process end.
  pub->signal(SIGTERM);
  EXPECT_EQ(pub->wait(10), 0) << pub->err();
  EXPECT_FALSE(exists(socket)) << "the publisher removes its socket";
}

// Runs each refused command line as a process of its own. Exit code 2 stands for arguments or a
// scenario that can't be used, 1 for a socket that can't be had or a publisher that isn't there.
TEST_F(Programs, ArgumentsAndScenariosThatCannotBeUsedAreRefused) {
  // Well-formed JSON with an address of three parts, so the refusal has to come from the check of
  // the field and name its place, groupRecord[0].grp.
  std::string const bad = dir.file("bad.json");
  std::ofstream(bad) << R"({"groupRecord": [{"grp": "239.1.1", "intf": "Ethernet1"}]})";
  std::string const plainFile = dir.file("plain");
  std::ofstream(plainFile) << "not a socket";
  struct Case {
    char const* program;
    std::vector<std::string> args;
    int code;
    std::string error;  // the start of standard error
  };
  // Several cases sit just outside a limit: 10000001 groups against 10000000, timeouts of 0.0009
  // and 3601 against 0.001 to 3600. The name of 120 characters is longer than the 108 bytes Linux
  // has for a socket path.
  std::vector<Case> const cases = {
      {kPublish, {"--frobnicate"}, 2, "igmp-publish: unknown argument \"--frobnicate\"\nusage: igmp-publish"},
      {kPublish, {"--groups", "many"}, 2, "igmp-publish: --groups takes a whole number from 0 to 10000000"},
      {kPublish, {"--groups", "10000001"}, 2, "igmp-publish: --groups takes a whole number"},
      {kPublish, {"--scenario"}, 2, "igmp-publish: --scenario needs a value"},
      {kPublish, {"--scenario", dir.file("absent.json")}, 2,
       "igmp-publish: " + dir.file("absent.json") + ": cannot be read: No such file or directory"},
      {kPublish, {"--scenario", bad}, 2,
       "igmp-publish: " + bad + ": groupRecord[0].grp: \"239.1.1\" is not a dotted-quad address (nothing published)"},
      {kPublish, {"--socket", dir.file(std::string(120, 's'))}, 1, "igmp-publish: socket path "},
      {kPublish, {"--socket", plainFile}, 1, "igmp-publish: " + plainFile + " exists and is not a socket"},
      {kPublish, {"--socket", dir.file("no/such/dir.sock")}, 1, "igmp-publish: socket " + dir.file("no/such/dir.sock")},
      {kShow, {}, 2, "igmp-show: no command (groups, interface or membership)\nusage: igmp-show"},
      {kShow, {"groups", "--frobnicate"}, 2, "igmp-show: unknown argument \"--frobnicate\""},
      {kShow, {"interface", "--detail"}, 2, "igmp-show: unknown argument \"--detail\""},
      {kShow, {"interface", "Ethernet1", "Ethernet2"}, 2, "igmp-show: unknown argument \"Ethernet2\""},
      {kShow, {"groups", "--group", "239.1"}, 2, "igmp-show: \"239.1\" is not a group address"},
      {kShow, {"groups", "--group", "0.0.0.0"}, 2,
       "igmp-show: \"0.0.0.0\" is not a group address (a multicast address, 224.0.0.0 to 239.255.255.255)\n"},
      {kShow, {"groups", "--group", "10.1.1.1"}, 2, "igmp-show: \"10.1.1.1\" is not a group address"},
      {kShow, {"membership", "--group", "::"}, 2,
       "igmp-show: \"::\" is not a group address (a multicast address, 224.0.0.0 to 239.255.255.255, or IPv6 in "
       "ff00::/8)\n"},
      {kShow, {"groups", "--interface", ""}, 2, "igmp-show: \"\" is not an interface name"},
      {kShow, {"interface", "eth0"}, 2,
       "igmp-show: \"eth0\" is not an interface name (Ethernet, Port-Channel, Vlan, Loopback, Management, Tunnel, "
       "Vxlan or Bridge and a number, up to two more after '/' and a subinterface after '.', such as Ethernet1, "
       "Ethernet3/1/2, Port-Channel5.10)\nusage: igmp-show"},
      {kShow, {"--timeout", "0", "groups"}, 2, "igmp-show: --timeout takes seconds above 0 (0.001 to 3600), not \"0\""},
      {kShow, {"--timeout", "1e-300", "groups"}, 2, "igmp-show: --timeout takes seconds above 0"},
      {kShow, {"--timeout", "0.0009", "groups"}, 2, "igmp-show: --timeout takes seconds above 0"},
      {kShow, {"--timeout", "nan", "groups"}, 2, "igmp-show: --timeout takes seconds above 0"},
      {kShow, {"--timeout", "3601", "groups"}, 2, "igmp-show: --timeout takes seconds above 0"},
      {kShow, {"--watch", "--reader", "groups"}, 2, "igmp-show: --watch follows the changes shadows deliver"},
      {kShow, {"--timeout", "0.3", "--socket", socket, "groups"}, 1, "igmp-show: no publisher at " + socket},
      {kShow, {"--socket", dir.file(std::string(120, 's')), "groups"}, 1, "igmp-show: socket path "},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + joined(c.args));
    Ran const r = run(c.program, c.args, env);
    EXPECT_EQ(r.code, c.code);
    // Only the start is compared, since the usage or a system message may follow. An error text
    // shorter than the expected start fails too, because substr then returns less than c.error.
    EXPECT_EQ(r.err.substr(0, c.error.size()), c.error) << r.err;
    // Nothing may reach standard output, so a script that reads it never takes part of a refused
    // run for a result.
    EXPECT_EQ(r.out, "");
    // A usage error ends with the usage and where the rest is said.
    if (c.code == 2 && r.err.find("usage: ") != std::string::npos) {
      // Compares the text, as a std::string, and not the two pointers.
      std::string const name = c.program == std::string(kShow) ? "igmp-show" : "igmp-publish";
      EXPECT_TRUE(r.err.ends_with("(" + name + " --help says more)\n")) << r.err;
    }
  }
  // The directory igmp itself is not checked, because PublisherLock makes it before any table is
  // opened; the tables' own directories below it are what must be missing.
  EXPECT_FALSE(exists(dir.file("igmp/quipuStatus"))) << "a refused publisher published no table";
  EXPECT_FALSE(exists(dir.file("igmp/gmpStatus"))) << "a refused publisher published no table";
  EXPECT_FALSE(exists(socket));
}

// Help has to win wherever it stands, even after a complete command or beside --static, and the
// run must end with code 0 without showing or publishing anything.
TEST_F(Programs, HelpAnywhereOnTheLinePrintsTheWholeUsage) {
  for (auto const& [program, args] : std::vector<std::pair<char const*, std::vector<std::string>>>{
           {kShow, {"--help"}},
           {kShow, {"groups", "--help"}},
           {kShow, {"interface", "Ethernet1", "-h"}},
           {kShow, {"--json", "membership", "--interface", "Ethernet1", "--help"}},
           {kPublish, {"--static", "--help"}},
           {kPublish, {"-h"}}}) {
    SCOPED_TRACE(std::string(program) + " " + joined(args));
    Ran const r = run(program, args, env);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    std::string const name = program == std::string(kShow) ? "igmp-show" : "igmp-publish";
    // rfind with position 0 can match only at the start, so this says that the output begins with
    // the usage.
    EXPECT_EQ(r.out.rfind("usage: " + name + " ", 0), 0u) << r.out;
    // The exit codes and the environment are part of it.
    EXPECT_NE(r.out.find(name == "igmp-show" ? "3 the output is partial" : "2 bad arguments"), std::string::npos);
    EXPECT_NE(r.out.find("QUIPU_SHM_DIR"), std::string::npos);
  }
  Ran const usage = run(kShow, {"--help"}, env);
  // The wanted text spans a line break and the indentation of the help's second column, so laying
  // the help out anew means changing it here too.
  EXPECT_NE(usage.out.find("one JSON\n                    document per line for each change"), std::string::npos)
      << "--json --watch is one document, then one per line";
  // Help is answered before the program's body runs, so not even the publisher's lock directory
  // has been made.
  EXPECT_FALSE(exists(dir.file("igmp")));
}

// Two parts: a missing directory is created with its parents while a show already waits for it,
// and a path that runs into a link or a file is refused by both programs.
TEST_F(Programs, TheTablesDirectoryIsMadeWhenMissingAndALinkOrAFileIsRefused) {
  // A folder that does not exist yet, two levels deep: the show waits for
  // the publisher, which makes it.
  std::string const base = dir.file("fresh/shm");
  Env const fresh = {"QUIPU_SHM_DIR=" + base, "QEL_FIXED_CLOCK=1000,1700000000"};
  // Started before the publisher on purpose: at this point neither the directory nor the socket
  // need exist, and the show has to keep trying within its 60 seconds.
  ToolProcess waiting(kShow, {"--timeout", "60", "membership"}, fresh);
  ToolProcess pub(kPublish, {"--static"}, fresh);
  ASSERT_EQ(pub.readLine(20), "ready") << pub.err();
  std::optional<std::string> const header = waiting.readLine(30);
  // Compares the optional itself, so that a line that never came fails the check and prints the
  // process's errors instead of reading an empty optional.
  EXPECT_EQ(header, "Interface----------------Group Address----IncludeSrc----------ExcludeSrc----------")
      << waiting.err();
  EXPECT_EQ(waiting.wait(30), 0) << waiting.err();
  struct stat st {};
  for (std::string const& made : {dir.file("fresh"), base}) {
    // lstat and not stat, so that a symbolic link would be seen as a link and fail the directory
    // check. Both levels are checked, the parent as well as the base.
    ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
    // The mask 07777 keeps the set-id and sticky bits along with the permissions, so the mode has
    // to be exactly 0755 with none of them set.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << made;
  }
  EXPECT_TRUE(exists(base + "/igmp.sock"));
  EXPECT_TRUE(exists(base + "/igmp/quipuStatus/groupRecord/fenix"));
  pub.signal(SIGTERM);
  EXPECT_EQ(pub.wait(10), 0) << pub.err();

  // A link as the folder, and a file: refused at once by both programs,
  // nothing made through the link.
  TestSupport::TempDir elsewhere("elsewhere");
  // The link leads to a directory that exists and can be used, so the refusal can only be due to
  // the link itself, and anything written through it would show up in `elsewhere`.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), dir.file("link").c_str()), 0);
  std::ofstream(dir.file("file")) << "x";
  struct Case {
    std::string base;
    std::string reason;
  } const cases[] = {
      {dir.file("link"), dir.file("link") + " is a symbolic link, which is not followed"},
      {dir.file("file"), dir.file("file") + " exists and is not a directory"},
      {dir.file("file/shm"), dir.file("file") + " exists and is not a directory"},
  };
  // In the third case the base lies below a plain file. The message has to name the part of the
  // path that stands in the way, "file", and not the whole "file/shm".
  for (Case const& c : cases) {
    Env const e = {"QUIPU_SHM_DIR=" + c.base};
    for (auto const& [program, name] : {std::pair{kPublish, "igmp-publish"}, std::pair{kShow, "igmp-show"}}) {
      SCOPED_TRACE(std::string(name) + " on " + c.base);
      // The show may wait 60 seconds for a publisher but the run is given 20, so a show that
      // waited instead of refusing at once would fail here.
      Ran const r = run(program, program == kShow ? std::vector<std::string>{"--timeout", "60", "groups"}
                                                  : std::vector<std::string>{"--static"},
                        e, 20);
      EXPECT_EQ(r.code, 1);
      // The whole text is compared, which also rules out a usage: this is an error of the
      // environment, with code 1, and not of the arguments.
      EXPECT_EQ(r.err, std::string(name) + ": the tables' directory (QUIPU_SHM_DIR): " + c.reason + "\n");
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_FALSE(exists(elsewhere.file("igmp")));
  EXPECT_FALSE(exists(elsewhere.file("igmp.sock")));
}

// The lock belongs to the tables and not to the socket, so a socket of its own doesn't help the
// second publisher, and neither does leaving out --static.
TEST_F(Programs, ASecondPublisherOfTheSameTablesIsRefusedInOneLine) {
  auto const first = publisher({"--static"});
  // The text PublisherLock::Held carries, with the first publisher's process id, so the test also
  // proves that the holder is named correctly.
  std::string const holder = "another publisher (process " + std::to_string(first->pid()) + ") holds the tables in " +
                             dir.path() + "/igmp";
  // On the same socket, and on a socket of its own: the tables are what
  // they share.
  for (std::vector<std::string> const& args :
       {std::vector<std::string>{"--static", "--socket", socket},
        std::vector<std::string>{"--static", "--socket", dir.file("other.sock")}, std::vector<std::string>{}}) {
    SCOPED_TRACE(joined(args));
    Ran const second = run(kPublish, args, env);
    EXPECT_EQ(second.code, 1);
    EXPECT_EQ(second.err, "igmp-publish: " + holder + "\n");
    EXPECT_EQ(second.out, "");
  }
  // A publisher refused for its tables leaves no socket behind either.
  EXPECT_FALSE(exists(dir.file("other.sock")));
  EXPECT_EQ(show({"membership"}).code, 0) << "the first publisher still serves";
  first->signal(SIGTERM);
  // The next publisher may start only after this wait, since the lock is held for as long as the
  // first one lives.
  EXPECT_EQ(first->wait(10), 0) << first->err();
  // Gone, it holds nothing: the next one starts.
  auto const next = publisher({"--static"});
  next->signal(SIGTERM);
  EXPECT_EQ(next->wait(10), 0) << next->err();
}

// A socket file alone doesn't show that its owner lives. The two halves differ only in whether
// someone answers on it: the dead one is replaced, the live one is respected.
TEST_F(Programs, ASocketIsTakenFromADeadPublisherButNotFromALiveOne) {
  // A socket nobody answers on, as a killed publisher leaves it.
  {
    // Bound but never listened on, then closed. Closing does not remove the file, so the path
    // stays and a connection to it is refused.
    int const fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  ASSERT_TRUE(exists(socket));
  // Starts although the path is taken, which means that the file left above was replaced.
  auto const pub = publisher({"--static"});
  // A publisher of other tables on the same socket.
  TestSupport::TempDir other("tools-other");
  // A directory of its own gives this publisher tables of its own. With the shared one it would be
  // refused by the tables' lock and never get as far as the socket.
  Ran const second = run(kPublish, {"--static", "--socket", socket}, {"QUIPU_SHM_DIR=" + other.path()});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.err, "igmp-publish: socket " + socket + " is in use by a running publisher\n");
  EXPECT_EQ(show({"membership"}).code, 0) << "the first publisher still serves";
  pub->signal(SIGTERM);
  EXPECT_EQ(pub->wait(10), 0);
  EXPECT_FALSE(exists(socket));
}

}  // namespace
}  // namespace ToolsTest
