// The programs of tools/ run as real processes for the tests: arguments and
// environment in, standard output and error back.
//
//   ToolProcess pub(kPublish, {"--static", "--socket", sock}, env);
//   ASSERT_EQ(pub.readLine(10), "ready");
//   Ran const r = run(kShow, {"groups"}, env);   // to completion
//
// A process still running when its object goes is killed (SIGKILL) and
// reaped. Standard error (and, for run(), standard output) goes to in-memory
// files, so a program never blocks on a full pipe; a ToolProcess's standard
// output is a pipe read line by line.
//
// Programs, a fixture: a fresh QUIPU_SHM_DIR with the socket in it and the
// clocks pinned (QEL_FIXED_CLOCK=1000,1700000000), scenario files written
// there, publishers waited for until "ready", show processes run to their
// end.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/Capture.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace ToolsTest {

// NAME=VALUE settings added to the program's environment.
using Env = std::vector<std::string>;

class ToolProcess {
 public:
  // With `discardOutput` standard output goes to /dev/null (for programs
  // that print more than a test reads).
  ToolProcess(std::string const& program, std::vector<std::string> const& args, Env const& env,
              bool discardOutput = false);
  ~ToolProcess();
  ToolProcess(ToolProcess const&) = delete;
  ToolProcess& operator=(ToolProcess const&) = delete;

  pid_t pid() const { return child_.pid(); }
  // The next line of standard output, without its newline; nullopt after
  // `timeout` seconds or at the end of the output.
  std::optional<std::string> readLine(double timeout);
  // Reads and drops what standard output holds now, without waiting (for a
  // program that prints more than a test reads); returns the bytes dropped.
  size_t drain();
  // Exit code, or 128 + the signal that ended it; nullopt on timeout.
  std::optional<int> wait(double timeout);
  void signal(int signal) { child_.kill(signal); }
  std::string err() const { return err_.text(); }

 private:
  TestSupport::Capture err_;
  int out_ = -1;
  std::string buffer_;
  TestSupport::Child child_;
};

struct Ran {
  std::optional<int> code;  // nullopt: killed after the timeout
  std::string out;
  std::string err;
};
Ran run(std::string const& program, std::vector<std::string> const& args, Env const& env, double timeout = 30);

// The programs of this build (IGMP_PUBLISH, IGMP_SHOW).
extern char const* const kPublish;
extern char const* const kShow;
// The clocks both programs run on in Programs.
inline constexpr double kNow = 1000;
inline constexpr double kUtcNow = 1.7e9;

bool exists(std::string const& path);
std::string joined(std::vector<std::string> const& args);

struct Programs : ::testing::Test {
  TestSupport::TempDir dir{"tools"};
  std::string socket = dir.file("igmp.sock");
  Env env = {"QUIPU_SHM_DIR=" + dir.path(), "QEL_FIXED_CLOCK=1000,1700000000"};

  // Writes `json` to `name` in the folder; its path.
  std::string scenarioFile(char const* json, std::string const& name = "scenario.json");
  // A publisher that said "ready", on the fixture's socket.
  std::unique_ptr<ToolProcess> publisher(std::vector<std::string> args);
  // A show process run to its end on the fixture's socket.
  Ran show(std::vector<std::string> args);
};

}  // namespace ToolsTest
