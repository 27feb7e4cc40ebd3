// The programs of two builds against each other: a publisher of this build
// with the show command of another (a 64-bit one beside this 32-bit one, or
// the reverse), and the other way round. The shared tables' files and the
// attribute-log stream carry no trace of the build that wrote them, so every
// pairing prints what this build's own pair prints, read from shadows and in
// place alike. The other build's tools/ folder is given at configure time
// (IGMP_PEER_TOOLS_DIR; scripts/test i386 names the release build's); the
// test is skipped when its programs are not there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ToolProcess.h"
#include "support/TempDir.h"

namespace ToolsTest {
namespace {

struct Build {
  std::string name;
  std::string publish;
  std::string show;
};

Build const kOwn{"this build", IGMP_PUBLISH, IGMP_SHOW};
Build const kPeer{"the peer build", std::string(IGMP_PEER_TOOLS_DIR) + "/igmp-publish",
                  std::string(IGMP_PEER_TOOLS_DIR) + "/igmp-show"};

bool runnable(std::string const& program) { return ::access(program.c_str(), X_OK) == 0; }

std::vector<std::vector<std::string>> const kCommands = {
    {"groups"},
    {"groups", "--detail"},
    {"interface"},
    {"membership"},
    {"--json", "groups", "--detail"},
    {"--json", "interface"},
    {"--json", "membership"},
};

struct CrossBuild : ::testing::Test {
  TestSupport::TempDir dir{"crossbuild"};
  std::string socket = dir.file("igmp.sock");
  // The built-in scenario with enough generated groups that every table
  // grows past its first files, on a pinned clock.
  Env env = {"QUIPU_SHM_DIR=" + dir.path(), "QEL_FIXED_CLOCK=1000,1700000000"};

  std::unique_ptr<ToolProcess> publisher(Build const& b) {
    auto p = std::make_unique<ToolProcess>(b.publish, std::vector<std::string>{"--static", "--groups", "3000",
                                                                               "--socket", socket},
                                           env);
    EXPECT_EQ(p->readLine(30), "ready") << b.name << ": " << p->err();
    return p;
  }
  // Every command, from shadows and from readers, by `b`'s show program.
  std::vector<std::string> outputs(Build const& b) {
    std::vector<std::string> out;
    for (auto const& command : kCommands) {
      for (char const* mode : {"", "--reader"}) {
        std::vector<std::string> args = command;
        if (*mode) args.insert(args.begin(), mode);
        args.insert(args.end(), {"--socket", socket});
        Ran const r = run(b.show, args, env);
        EXPECT_EQ(r.code, 0) << b.name << " show " << args[0] << ": " << r.err;
        out.push_back(r.out);
      }
    }
    return out;
  }
};

TEST_F(CrossBuild, EachBuildShowsWhatTheOtherPublished) {
  if (!runnable(kPeer.publish) || !runnable(kPeer.show)) {
    GTEST_SKIP() << "no peer build's programs in '" << IGMP_PEER_TOOLS_DIR << "'";
  }
  std::vector<std::string> expected;
  {
    auto const pub = publisher(kOwn);
    expected = outputs(kOwn);
    ASSERT_GT(expected[0].size(), 3000u * 40) << "the generated groups are shown";
    EXPECT_EQ(outputs(kPeer), expected) << "a show of the peer build over this build's publisher";
  }
  {
    auto const pub = publisher(kPeer);
    EXPECT_EQ(outputs(kOwn), expected) << "a show of this build over the peer build's publisher";
  }
}

}  // namespace
}  // namespace ToolsTest
