// A child process that obeys one-line commands, for tests that drive a
// table writer (or any other party) in a process of its own.
//
// The child runs body(up, down): it reads commands from `down` and answers
// on `up`, one line each. This process sends with send(), and answer()
// waits for the child's next line while this process's event loop turns,
// so that what this process serves meanwhile (a reader's wake-ups, its
// reports to the writer) goes on. The destructor asks a child still running
// to "quit" and waits for it (Child kills it when it does not end).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Dovra/EventLoop.h"
#include "support/Process.h"

namespace TestSupport {

class CommandChild {
 public:
  using Body = std::function<int(Pipe& up, Pipe& down)>;

  explicit CommandChild(Body const& body) {
    child_ = Child::start([&] {
      up_.useForWriting();
      down_.useForReading();
      return body(up_, down_);
    });
    up_.useForReading();
    down_.useForWriting();
  }
  ~CommandChild() {
    if (child_.running()) {
      down_.writeLine("quit");
      child_.wait(10);
    }
  }
  CommandChild(CommandChild const&) = delete;
  CommandChild& operator=(CommandChild const&) = delete;

  void send(std::string const& line) { down_.writeLine(line); }
  // The child's next line, nullopt after `timeout` seconds.
  std::optional<std::string> answer(double timeout = 120) {
    std::optional<std::string> line;
    Dovra::Platform::EventLoop::current().runUntil(
        [&] {
          line = up_.tryReadLine();
          return line.has_value();
        },
        timeout);
    return line;
  }
  // The child's next line if one is complete now.
  std::optional<std::string> poll() { return up_.tryReadLine(); }
  // The same without turning this process's event loop meanwhile.
  std::optional<std::string> answerWaiting(double timeout = 120) { return up_.readLine(timeout); }
  std::optional<std::string> ask(std::string const& line, double timeout = 120) {
    send(line);
    return answer(timeout);
  }
  std::optional<int> quit() {
    down_.writeLine("quit");
    return child_.wait(30);
  }
  // Waits for the child to end by itself (it was told to die): its exit
  // code, or 128 + the signal that ended it; nullopt after `timeout` s.
  std::optional<int> wait(double timeout = 30) { return child_.wait(timeout); }
  // Ends the child with `signal` and reaps it.
  void kill(int signal) {
    child_.kill(signal);
    child_.wait(30);
  }

 private:
  Pipe up_, down_;
  Child child_;
};

}  // namespace TestSupport
