// Test processes for the wake-up channel: a writer agent and a reader agent,
// each a forked child that runs its own event loop and obeys one-line
// commands from the test (the parent), answering with one line.
//
// The parent never touches an event loop: every machine lives in a child
// forked from a loop-free process, so no child shares an epoll instance.
//
// The writer agent stands in for the queue writer: its "queue" is one file
// holding the last issued sequence, and the reader count on record lives in
// another file, as the real writer keeps it in its queue file; both survive
// a writer restart. The reader agent's consumption reads that sequence file.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "support/Process.h"

namespace KickTest {

struct WriterOptions {
  bool manualClock = false;
  double readerWaitTimeout = 30.0;
  double helloTimeout = 10.0;
};

// A running agent, seen from the parent.
class Remote {
 public:
  Remote() = default;
  Remote(Remote&& other) noexcept;
  Remote& operator=(Remote&& other) noexcept;
  ~Remote();

  static Remote writer(std::string const& dir, WriterOptions const& options = {});
  static Remote reader(std::string const& dir, std::string const& name, bool autoReconnect = false);

  // Sends one command and returns the answer ("timeout" when none came).
  std::string call(std::string const& command, double timeout = 30.0);
  // "key=value" field of a "stats" answer, as a number (-1 when absent).
  long long stat(std::string const& key);
  void kill(int signal) { child_.kill(signal); }
  std::optional<int> wait(double timeout = 30.0) { return child_.wait(timeout); }
  pid_t pid() const { return child_.pid(); }

 private:
  void close();

  TestSupport::Child child_;
  int commandFd_ = -1;
  std::unique_ptr<TestSupport::Pipe> replies_;
};

// A field of a "k=v k=v" line, -1 when absent.
long long field(std::string const& line, std::string const& key);

}  // namespace KickTest
