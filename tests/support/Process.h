// Child processes for tests that run real processes against each other.
//
// Child::start forks and runs a function in the child; the child exits with
// the function's result (125 when it throws, after printing what it threw).
// A Child that is still running when destroyed is killed with SIGKILL and
// reaped, so a failing test never leaves processes behind.
//
// Pipe carries short lines between parent and child, with a timeout on
// reads, for hand-shakes ("ready", "go", counts).
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace TestSupport {

class Child {
 public:
  Child() = default;
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(Child const&) = delete;
  Child& operator=(Child const&) = delete;

  static Child start(std::function<int()> body);

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Waits for the child; returns its exit code, or 128 + signal number when
  // a signal ended it, or nullopt when `timeout` seconds passed first.
  std::optional<int> wait(double timeout = 60.0);
  void kill(int signal);

 private:
  pid_t pid_ = -1;
};

class Pipe {
 public:
  Pipe();
  ~Pipe();
  Pipe(Pipe const&) = delete;
  Pipe& operator=(Pipe const&) = delete;

  void writeLine(std::string const& line);
  // One line without its newline; nullopt on timeout or end of input.
  std::optional<std::string> readLine(double timeout = 30.0);
  // A line if one is complete now, without waiting (for callers that turn
  // an event loop meanwhile).
  std::optional<std::string> tryReadLine();
  // The next line, calling `idle` (a turn of the caller's event loop)
  // for as long as none is complete.
  std::string nextLine(std::function<void()> const& idle);
  // Closes the end this process does not use, after fork.
  void useForReading();
  void useForWriting();

 private:
  std::optional<std::string> takeLine();
  // Waits up to `milliseconds` for input and keeps it; false on timeout or
  // end of input.
  bool fill(int milliseconds);

  int fds_[2] = {-1, -1};
  std::string buffer_;
};

// The line `line()` gives in a child process, for checks that a value is
// the same in another process (hashes stored in shared tables); nullopt when
// the child gave none or did not end well.
std::optional<std::string> lineFromChild(std::function<std::string()> const& line);

}  // namespace TestSupport
