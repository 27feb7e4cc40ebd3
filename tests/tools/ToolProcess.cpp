/*
 * Runs programs as child processes and hands their output back to the tests in two ways. A
 * ToolProcess lives alongside the test: its standard output comes through a pipe into a buffer
 * that readLine() and drain() share, while standard error goes to a capture. run() captures both
 * streams and returns once the program has ended or been killed at the timeout. The fixture's
 * publisher() and show() build on these two and append the same socket, so that both programs meet
 * there.
 */
#include "ToolProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace ToolsTest {

namespace {

// In the child: the descriptors, the environment, then the program.
[[noreturn]] void exec(std::string const& program, std::vector<std::string> const& args, Env const& env, int out,
                       int err) {
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  ::signal(SIGPIPE, SIG_DFL);
  for (std::string const& setting : env) {
    // Splits at the first '=', so a value may itself contain one.
    auto const eq = setting.find('=');
    ::setenv(setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str(), 1);
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (std::string const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  ::_exit(127);
}

}  // namespace

ToolProcess::ToolProcess(std::string const& program, std::vector<std::string> const& args, Env const& env,
                         bool discardOutput) {
  // Close-on-exec keeps stray copies of the write end out of started programs; dup2 clears the
  // flag on the child's standard output. Together with the parent closing its own copy, this lets
  // read() see the end of the output.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int const errFd = err_.fd();
  child_ = TestSupport::Child::start([&]() -> int {
    int const out = discardOutput ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : fds[1];
    exec(program, args, env, out, errFd);
  });
  ::close(fds[1]);
  out_ = fds[0];
}

ToolProcess::~ToolProcess() {
  child_ = TestSupport::Child();  // killed and reaped
  ::close(out_);
}

std::optional<std::string> ToolProcess::readLine(double timeout) {
  auto const end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  for (;;) {
    if (auto const nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    // Whole milliseconds, so the last fraction polls with 0 until the deadline passes. The clamp
    // below matters because a negative timeout would make poll wait forever.
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // At least one look, however short the timeout.
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, int(std::max<int64_t>(left.count(), 0))) <= 0) {
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      continue;
    }
    char chunk[4096];
    ssize_t const n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, size_t(n));
  }
}

size_t ToolProcess::drain() {
  size_t dropped = buffer_.size();
  buffer_.clear();
  char chunk[65536];
  for (pollfd p{out_, POLLIN, 0}; ::poll(&p, 1, 0) > 0;) {
    ssize_t const n = ::read(out_, chunk, sizeof chunk);
    // At the end of the output poll keeps reporting the pipe as ready, so only this break ends the
    // loop.
    if (n <= 0) break;
    dropped += size_t(n);
  }
  return dropped;
}

std::optional<int> ToolProcess::wait(double timeout) { return child_.wait(timeout); }

Ran run(std::string const& program, std::vector<std::string> const& args, Env const& env, double timeout) {
  TestSupport::Capture out;
  TestSupport::Capture err;
  int const outFd = out.fd();
  int const errFd = err.fd();
  TestSupport::Child child = TestSupport::Child::start([&]() -> int { exec(program, args, env, outFd, errFd); });
  Ran r;
  r.code = child.wait(timeout);
  // Ends a program that outlived the timeout before its output is read.
  child = TestSupport::Child();
  r.out = out.text();
  r.err = err.text();
  return r;
}

char const* const kPublish = IGMP_PUBLISH;
char const* const kShow = IGMP_SHOW;

bool exists(std::string const& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symlink counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::string joined(std::vector<std::string> const& args) {
  std::string text;
  for (auto const& a : args) text += (text.empty() ? "" : " ") + a;
  return text;
}

std::string Programs::scenarioFile(char const* json, std::string const& name) {
  std::string const path = dir.file(name);
  std::ofstream(path) << json;
  return path;
}

// Uses EXPECT because ASSERT cannot be used in a function returning a value; the process is handed
// back even if it never said "ready".
std::unique_ptr<ToolProcess> Programs::publisher(std::vector<std::string> args) {
  args.insert(args.end(), {"--socket", socket});
  auto p = std::make_unique<ToolProcess>(kPublish, args, env);
  std::optional<std::string> const line = p->readLine(20);
  EXPECT_EQ(line, "ready") << p->err();
  return p;
}

Ran Programs::show(std::vector<std::string> args) {
  args.insert(args.end(), {"--socket", socket});
  return run(kShow, args, env);
}

}  // namespace ToolsTest
