/*
 * Runs a kick writer or reader in a forked process and lets a test drive it with text commands
 * over a pipe. The test's side, Remote, sends one line and reads one line back; in the child, an
 * Agent collects the lines on the event loop and hands them to runWriter's or runReader's
 * dispatcher. Writer and readers share a directory: the writer stores its sequence number in a
 * file there before it kicks, and a kicked reader loads that number as its consumption. An agent
 * replies "ready" once it is set up, and Remote waits for that before any command goes out.
 */
#include "KickAgents.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "Dovra/EventLoop.h"
#include "Mem/ReaderKickSm.h"
#include "Mem/WriterKickSm.h"

namespace KickTest {

namespace {

using Dovra::Platform::EventLoop;

// A missing or short file reads as 0, so a writer or reader in a fresh directory starts from zero
// without a special case.
uint64_t readNumber(std::string const& path) {
  uint64_t value = 0;
  int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // A short read may have filled some of the bytes already, so the value is put back to 0.
  if (::pread(fd, &value, sizeof value, 0) != ssize_t(sizeof value)) value = 0;
  ::close(fd);
  return value;
}

void writeNumber(std::string const& path, uint64_t value) {
  // Opened without O_TRUNC: the eight bytes are overwritten in place, so a process reading
  // meanwhile does not find an emptied file and take the sequence for 0.
  int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || ::pwrite(fd, &value, sizeof value, 0) != ssize_t(sizeof value)) {
    throw std::runtime_error("cannot write " + path);
  }
  ::close(fd);
}

std::string sequenceFile(std::string const& dir) { return dir + "/queue"; }
std::string recordFile(std::string const& dir) { return dir + "/numReaders"; }

std::string printable(uint64_t v) { return v == Mem::WriterKickSm::kNoSequence ? "none" : std::to_string(v); }

// The child's end of the command link: commands arrive on the event loop.
class Agent : public Dovra::Platform::FdEventHandler {
 public:
  Agent(int commandFd, TestSupport::Pipe& replies) : commandFd_(commandFd), replies_(replies) {}

  // Only queues complete lines and runs no command. Handlers turn the loop themselves through
  // until(), so a command arriving meanwhile waits in lines_ until the current one has been
  // answered.
  void readFdEvent(int) override {
    char buf[512];
    ssize_t const n = ::read(commandFd_, buf, sizeof buf);
    if (n <= 0) {
      // A read of 0 means that no write end of the pipe is open any more; an interrupted read is
      // simply tried again on the next event.
      if (n == 0 || errno != EINTR) quit_ = true;  // the test went away
      return;
    }
    buffer_.append(buf, size_t(n));
    // A read may end anywhere in a line. After "sta" and then "ts\nexit\n", the queue holds
    // "stats" and "exit" and the buffer is empty; an unfinished rest stays for the next read.
    for (size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
      lines_.push_back(buffer_.substr(0, nl));
      buffer_.erase(0, nl + 1);
    }
  }

  void reply(std::string const& line) {
    try {
      replies_.writeLine(line);
    } catch (std::exception const&) {
      quit_ = true;  // the test went away
    }
  }

  // Runs the loop, handing each command to `handle`, until told to quit.
  int serve(std::function<void(std::string const& verb, std::istringstream& args)> const& handle) {
    // Held for as long as serve runs, so that commands are also received during the nested loop
    // runs of until().
    auto control = Dovra::Platform::getFdControl(this, commandFd_);
    while (!quit_) {
      EventLoop::current().runOnce(0.05);
      while (!lines_.empty() && !quit_) {
        std::istringstream in(lines_.front());
        lines_.pop_front();
        std::string verb;
        in >> verb;
        if (verb == "exit") return 0;
        handle(verb, in);
      }
    }
    return 0;
  }

  void until(std::function<bool()> const& done, double timeout = 20.0) {
    reply(EventLoop::current().runUntil(done, timeout) ? "ok" : "timeout");
  }

 private:
  int commandFd_;
  TestSupport::Pipe& replies_;
  std::string buffer_;
  std::deque<std::string> lines_;
  bool quit_ = false;
};

// ---------------------------------------------------------------- writer

class TestWriter : public Mem::WriterKickSm {
 public:
  // Both numbers come from files that outlive the process, so a writer started again in the same
  // directory knows how many readers its predecessor had and goes on from the last sequence.
  TestWriter(Dovra::Platform::DebugHandler& h, std::string const& dir)
      : WriterKickSm(h, dir, false), dir_(dir), recorded_(uint32_t(readNumber(recordFile(dir)))) {
    // As the queue writer restores its sequence from the kept queue file.
    sequence_ = readNumber(sequenceFile(dir));
  }

  uint32_t numReaders() const override { return recorded_; }

  // The queue writer's rule: the count on record follows the connected
  // count, except while waiting for the readers on record to come back.
  void updateNumReaders() override {
    ++updateNumReadersCalls;
    // With 2 readers on record after a restart, the first one back changes nothing and the file
    // keeps its 2; the second makes the counts equal and completes the wait. Without a waiter the
    // record drops or rises to the connected count at once.
    if (!waitingForReaders) {
      recorded_ = connectedReaders();
      writeNumber(recordFile(dir_), recorded_);
    } else if (recorded_ == connectedReaders()) {
      waitingForReaders->complete();
      waitingForReaders.reset();
    }
  }

  // Logs pairs as "prev:seq" joined by commas, for example "0:3,3:5".
  void updateSequence(uint64_t const& prev, uint64_t const& seq) override {
    updates += (updates.empty() ? "" : ",") + std::to_string(prev) + ":" + std::to_string(seq);
  }

  void publish(int n) {
    for (int i = 0; i < n; ++i) {
      ++sequence_;
      // The number must be on file before the kick: a reader that wakes up reads it from there,
      // and would otherwise find the old one and go back to sleep.
      writeNumber(sequenceFile(dir_), sequence_);
      doKickSleepers();
    }
  }

  uint64_t sequence() const { return sequence_; }
  bool waiting() const { return waitingForReaders != nullptr; }
  uint32_t recorded() const { return recorded_; }

  std::string updates;
  int updateNumReadersCalls = 0;

 private:
  std::string dir_;
  uint32_t recorded_;
};

// The clock and the timeouts are set before the socket opens, so they hold from the first
// connection on. "ready" goes out last, when readers can already connect.
int runWriter(int commandFd, TestSupport::Pipe& replies, std::string const& dir, WriterOptions const& options) {
  auto handler = Dovra::Platform::getDebugHandler("KickTest-writer");
  EventLoop::current().manualClockIs(options.manualClock);
  TestWriter writer(*handler, dir);
  writer.readerWaitTimeoutIs(options.readerWaitTimeout);
  writer.helloTimeoutIs(options.helloTimeout);
  writer.createKickSocket();
  writer.doEnableListen();
  Agent agent(commandFd, replies);
  agent.reply("ready");
  return agent.serve([&](std::string const& verb, std::istringstream& args) {
    if (verb == "publish") {
      // A bare "publish" leaves n at 1, because extraction from a stream already at its end does
      // not touch the variable.
      int n = 1;
      args >> n;
      writer.publish(n);
      agent.reply("ok " + std::to_string(writer.sequence()));
    } else if (verb == "stats") {
      auto const s = writer.stats();
      std::ostringstream out;
      // One line of key=value items separated by spaces, the form field() takes apart; the values
      // must stay numeric, as Remote::stat converts them.
      out << "readers=" << s.connectedReaders << " waiting=" << writer.waitingReaders() << " kicks=" << s.kicksSent
          << " coalesced=" << s.kicksCoalesced << " dropped=" << s.readersDropped << " departures=" << s.departures
          << " proto=" << s.protocolErrors << " sendFailures=" << s.sendFailures
          << " stale=" << s.staleAcknowledgements << " registrations=" << s.registrations << " waits=" << s.waits
          << " waitsCompleted=" << s.waitsCompleted << " waitTimeouts=" << s.waitTimeouts
          << " waiter=" << writer.waiting() << " recorded=" << writer.recorded()
          << " updNum=" << writer.updateNumReadersCalls << " connections=" << s.connections;
      agent.reply(out.str());
    } else if (verb == "lowest") {
      std::string name;
      args >> name;
      // Arguments are split at white space, so an empty name cannot be sent as such; "-" stands
      // for it.
      agent.reply(printable(writer.lowestSequence(name == "-" ? "" : name)));
    } else if (verb == "names") {
      std::string out;
      for (auto const& r : writer.readers()) out += (out.empty() ? "" : ",") + r.name;
      agent.reply(out.empty() ? "-" : out);
    } else if (verb == "updates") {
      agent.reply(writer.updates.empty() ? "-" : writer.updates);
      // Cleared once reported, so each "updates" command shows just what came since the previous
      // one.
      writer.updates.clear();
    } else if (verb == "wait-readers") {
      uint32_t n = 0;
      args >> n;
      agent.until([&] { return writer.connectedReaders() == n; });
    } else if (verb == "wait-waiting") {
      uint32_t n = 0;
      args >> n;
      agent.until([&] { return writer.waitingReaders() == n; });
    } else if (verb == "wait-lowest") {
      std::string name;
      uint64_t v = 0;
      args >> name >> v;
      agent.until([&] { return writer.lowestSequence(name == "-" ? "" : name) == v; });
    } else if (verb == "wait-connections") {
      uint32_t n = 0;
      args >> n;
      // At least n is enough here, while the other waits ask for an exact value.
      agent.until([&] { return writer.stats().connections >= n; });
    } else if (verb == "advance") {
      double seconds = 0;
      args >> seconds;
      EventLoop::current().advance(seconds);
      agent.reply("ok");
    } else if (verb == "validate") {
      agent.reply(writer.validateSocket() ? "valid" : "invalid");
    } else if (verb == "delete") {
      writer.deleteKickSocket();
      agent.reply("ok");
    } else {
      agent.reply("unknown " + verb);
    }
  });
}

// ---------------------------------------------------------------- reader

class TestReader : public Mem::ReaderKickSm, public Dovra::Platform::TimeoutHandler {
 public:
  TestReader(Dovra::Platform::DebugHandler& h, std::string const& dir, std::string const& name, bool autoReconnect)
      : ReaderKickSm(h, dir), dir_(dir), autoReconnect_(autoReconnect) {
    readerNameIs(name);
    enabled = true;
  }

  // Tries to connect; once connected, reports the sequence applied so far
  // (a new reader: everything in the queue, as after a full walk).
  bool tryConnect() {
    doConnect();
    if (!connected) return false;
    // Only the first connection takes the queue's current number. Later ones report what was
    // really applied: a reader at 5 that was cut off while the writer went on to 8 sends 5, so the
    // writer learns that it is behind.
    if (!synced_) {
      applied_ = readNumber(sequenceFile(dir_));
      synced_ = true;
    }
    sendSequence(applied_);
    // Read again instead of returning true, since the connection may have been lost while sending.
    return connected;
  }

  // Called for both directions; the connected flag tells which one it was.
  void handleConnected() override {
    if (connected) {
      ++connections;
      return;
    }
    ++disconnections;
    // Just arms a timer, so the next attempt starts from the loop and not from inside this
    // callback.
    if (autoReconnect_) retry();
  }

  // As the shadow does: every acknowledgement switches consumption off and,
  // being in step, on again.
  void handleAck() override {
    enabled = false;
    enabled = true;
    // Called once the flag is back on, because handleEnabled starts doConquer only then.
    handleEnabled();
  }
  void handleEnabled() override {
    if (enabled) doConquer();
  }

  void readerKicksCounterInc(unsigned int n) override { kicksCounted += n; }

  // One pass catches up with everything published so far: with applied_ at 5 and 9 on file, it
  // goes straight to 9 and returns that as the sequence reached.
  uint64_t doProcessNotifications() override {
    applied_ = readNumber(sequenceFile(dir_));
    return applied_;
  }

  // Arms itself again after each failure, so attempts follow every 0.02 seconds until one
  // succeeds.
  void timeout() override {
    if (!tryConnect()) retry();
  }

  void retry() {
    if (!timer_) timer_ = Dovra::Platform::getTimerControl(this);
    timer_->timeoutIs(0.02);
  }

  uint64_t applied() const { return applied_; }

  int connections = 0;
  int disconnections = 0;
  unsigned int kicksCounted = 0;

 private:
  std::string dir_;
  bool autoReconnect_;
  bool synced_ = false;
  uint64_t applied_ = 0;
  std::shared_ptr<Dovra::Platform::TimerControl> timer_;
};

int runReader(int commandFd, TestSupport::Pipe& replies, std::string const& dir, std::string const& name,
              bool autoReconnect) {
  auto handler = Dovra::Platform::getDebugHandler("KickTest-reader");
  TestReader reader(*handler, dir, name, autoReconnect);
  Agent agent(commandFd, replies);
  agent.reply("ready");
  return agent.serve([&](std::string const& verb, std::istringstream& args) {
    if (verb == "connect") {
      // The condition is tried repeatedly, so the writer may come up after the command was sent.
      // An existing connection satisfies it without a second tryConnect.
      agent.until([&] { return reader.connected || reader.tryConnect(); });
    } else if (verb == "stats") {
      auto const& s = reader.stats();
      std::ostringstream out;
      out << "connected=" << reader.connected << " ready=" << reader.conquerReady << " acks=" << s.acks
          << " kicks=" << s.kicks << " kicksCounted=" << reader.kicksCounted << " passes=" << s.passes
          << " sent=" << reader.previousSeqSent << " waiting=" << reader.waitingForKick()
          << " connections=" << reader.connections << " disconnections=" << reader.disconnections
          << " proto=" << s.protocolErrors << " writerSeq=" << reader.writerSequence();
      agent.reply(out.str());
    } else if (verb == "wait-asleep") {
      uint64_t v = 0;
      args >> v;
      // Both halves are needed: the sequence alone could match before the reader has gone to wait
      // for a kick.
      agent.until([&] { return reader.previousSeqSent == v && reader.waitingForKick(); });
    } else if (verb == "wait-disconnected") {
      // The count tells a lost connection from one that was never made.
      agent.until([&] { return reader.disconnections > 0 && !reader.connected; });
    } else if (verb == "wait-connected") {
      agent.until([&] { return reader.connected && reader.conquerReady; });
    } else if (verb == "hold") {
      reader.notifying(false);
      agent.reply("ok");
    } else if (verb == "release") {
      reader.notifying(true);
      agent.reply("ok");
    } else if (verb == "close") {
      reader.doCloseWriterConnection(true);
      agent.reply("ok");
    } else {
      agent.reply("unknown " + verb);
    }
  });
}


}  // namespace

long long field(std::string const& line, std::string const& key) {
  std::istringstream in(line);
  std::string item;
  while (in >> item) {
    // The "=" is part of the comparison, so "waits" finds "waits=1" but not "waitsCompleted=1". A
    // key that is not there gives -1, and so does a reply such as "timeout" or "gone".
    if (item.compare(0, key.size() + 1, key + "=") == 0) return std::stoll(item.substr(key.size() + 1));
  }
  return -1;
}

Remote::Remote(Remote&& other) noexcept
    : child_(std::move(other.child_)),
      commandFd_(std::exchange(other.commandFd_, -1)),
      replies_(std::move(other.replies_)) {}

Remote& Remote::operator=(Remote&& other) noexcept {
  // Without this check a self-assignment would shut down its own agent in close().
  if (this != &other) {
    close();
    child_ = std::move(other.child_);
    commandFd_ = std::exchange(other.commandFd_, -1);
    replies_ = std::move(other.replies_);
  }
  return *this;
}

Remote::~Remote() { close(); }

// May be called repeatedly: afterwards the descriptor is -1 and the reply pipe is gone. The agent
// gets five seconds to end by itself before it is killed.
void Remote::close() {
  if (commandFd_ >= 0) {
    // An agent forked later can carry a copy of this descriptor, in which case closing it here
    // would not reach the older agent as end of file; the line does.
    std::string const bye = "exit\n";
    if (::write(commandFd_, bye.data(), bye.size()) < 0) {
      // the agent is gone already
    }
    ::close(commandFd_);
  }
  if (child_.running() && !child_.wait(5.0)) child_.kill(SIGKILL);
  commandFd_ = -1;
  replies_.reset();
}

namespace {

// Forks `body` with the child's end of a command pipe and of the reply pipe.
void start(std::function<int(int, TestSupport::Pipe&)> const& body, TestSupport::Child& child, int& commandFd,
           std::unique_ptr<TestSupport::Pipe>& replies) {
  ::signal(SIGPIPE, SIG_IGN);  // a killed agent must not take the test with it
  int command[2];
  if (::pipe2(command, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  replies = std::make_unique<TestSupport::Pipe>();
  // The child closes its copy of the write end first; if it kept that open, its own read could
  // never report that the test has gone.
  child = TestSupport::Child::start([&] {
    ::close(command[1]);
    replies->useForWriting();
    return body(command[0], *replies);
  });
  ::close(command[0]);
  replies->useForReading();
  commandFd = command[1];
}

}  // namespace

Remote Remote::writer(std::string const& dir, WriterOptions const& options) {
  Remote r;
  start([&](int c, TestSupport::Pipe& p) { return runWriter(c, p, dir, options); }, r.child_, r.commandFd_,
        r.replies_);
  // An empty command sends nothing and just takes the next reply line, here the agent's "ready".
  // When that fails, the exception destroys r, which ends the child.
  std::string const ready = r.call("", 30.0);
  if (ready != "ready") throw std::runtime_error("writer agent did not start: " + ready);
  return r;
}

Remote Remote::reader(std::string const& dir, std::string const& name, bool autoReconnect) {
  Remote r;
  start([&](int c, TestSupport::Pipe& p) { return runReader(c, p, dir, name, autoReconnect); }, r.child_,
        r.commandFd_, r.replies_);
  std::string const ready = r.call("", 30.0);
  if (ready != "ready") throw std::runtime_error("reader agent did not start: " + ready);
  return r;
}

std::string Remote::call(std::string const& command, double timeout) {
  if (!command.empty()) {
    std::string const data = command + "\n";
    // With SIGPIPE ignored, writing to a dead agent fails with an error and is reported as "gone".
    // "timeout" can come from here, when no line arrived, or from the agent, when a wait of its
    // own ran out.
    if (::write(commandFd_, data.data(), data.size()) != ssize_t(data.size())) return "gone";
  }
  return replies_->readLine(timeout).value_or("timeout");
}

long long Remote::stat(std::string const& key) { return field(call("stats"), key); }

}  // namespace KickTest
