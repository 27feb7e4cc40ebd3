/*
 * Drives a reader's socket connection to a writer as a state machine on the event loop.
 * doConnect() registers the reader and resets the per-connection state; readFdEvent() then turns
 * incoming kicks into scheduled passes, and callback() runs one pass and sends its result through
 * report(). Hooks called from these handlers may close, replace or destroy the machine, so a stack
 * copy of alive_ and the connection state are checked again afterwards. A lost connection goes
 * through loseConnection(), which calls handleConnected() directly or leaves it to callback().
 */
#include "Mem/ReaderKickSm.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "Dovra/Assert.h"

namespace Mem {

namespace {

constexpr int kMessagesPerEvent = 64;

// "<program>.<pid>", cut and cleaned to a valid name.
std::string defaultReaderName() {
  // The pid is kept whole and the program name gives way: with a limit of 47, ".12345" leaves 41
  // characters for the program.
  std::string const pid = "." + std::to_string(::getpid());
  std::string program = program_invocation_short_name != nullptr ? program_invocation_short_name : "";
  if (program.empty()) program = "reader";
  for (char& c : program) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '_';
  }
  if (program.size() + pid.size() > kKickMaxNameLength) program.resize(kKickMaxNameLength - pid.size());
  return program + pid;
}

}  // namespace

// rootPath_ is declared before socketPath_, so the moved-in member is ready when the socket path
// is built from it; swapping the declarations would break this.
ReaderKickSm::ReaderKickSm(Dovra::Platform::DebugHandler& handler, std::string rootPath, std::string socknamePrefix)
    : Debuggable(handler),
      rootPath_(std::move(rootPath)),
      socketPath_(kickSocketPath(rootPath_, socknamePrefix)),
      name_(defaultReaderName()),
      alive_(std::make_shared<bool>(true)) {
  initialized = kickSocketPathFits(socketPath_);
  if (!initialized) {
    DOVRA_TRACE(handler, 0, "ReaderKickSm::ReaderKickSm() socket path does not fit a socket address: " << socketPath_);
  }
}

// Clearing *alive_ tells a callback() or readFdEvent() still on the stack, which holds its own
// copy of the pointer, that a hook destroyed the machine.
ReaderKickSm::~ReaderKickSm() {
  *alive_ = false;
  passControl_.reset();
  reportControl_.reset();
  closeSocket();
}

void ReaderKickSm::readerNameIs(std::string const& name) {
  std::string reason;
  DOVRA_ASSERT(debugHandler(), validKickName(name, reason), "ReaderKickSm::readerNameIs() " << reason);
  name_ = name;
}

// ---------------------------------------------------------------- hooks

void ReaderKickSm::readerKicksCounterInc(unsigned int) {}
uint64_t ReaderKickSm::doProcessNotifications() { return previousSeqSent; }
void ReaderKickSm::handleConnected() {}
void ReaderKickSm::handleAck() {}
void ReaderKickSm::handleEnabled() {}

// ---------------------------------------------------------------- connection

void ReaderKickSm::doConnect() {
  if (connected) return;
  auto& h = debugHandler();
  if (!initialized) {
    DOVRA_TRACE(h, 0, "ReaderKickSm::doConnect() unusable socket path " << socketPath_);
    return;
  }
  int const fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ++stats_.connectFailures;
    DOVRA_TRACE(h, 0, "ReaderKickSm::doConnect() socket: " << std::strerror(errno));
    return;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath_.data(), socketPath_.size());
  // Non-blocking: a writer that does not accept (a full backlog) makes this
  // fail at once instead of holding up the reader's event loop.
  if (::connect(fd, reinterpret_cast<sockaddr const*>(&addr), sizeof addr) != 0) {
    // Saved because close() may overwrite errno.
    int const err = errno;
    ::close(fd);
    ++stats_.connectFailures;
    DOVRA_TRACE(h, 5, "ReaderKickSm::doConnect() no writer at " << socketPath_ << ": " << std::strerror(err));
    return;
  }
  KickMessage hello;
  hello.type = KickType::Hello;
  hello.name = name_;
  hello.sequence = previousSeqSent;
  if (int const err = sendKickMessage(fd, hello); err != 0) {
    ::close(fd);
    ++stats_.connectFailures;
    DOVRA_TRACE(h, 1, "ReaderKickSm::doConnect() cannot register at " << socketPath_ << ": " << std::strerror(err));
    return;
  }
  try {
    fdControl_ = Dovra::Platform::getFdControl(this, fd);
  } catch (std::exception const& e) {
    ::close(fd);
    ++stats_.connectFailures;
    DOVRA_TRACE(h, 0, "ReaderKickSm::doConnect() cannot watch the connection: " << e.what());
    return;
  }
  fd_ = fd;
  // Lets callback() notice that a slice closed its connection and opened another, when connected
  // alone would look unchanged.
  ++connectionSerial_;
  connected = true;
  conquerReady = false;
  waiting_ = false;
  // Cancels the deferred report of an earlier loss; if its callback still fires, callback() treats
  // it as an ordinary pass.
  lossPending_ = false;
  pendingKicks_ = 0;
  writerSequence_ = 0;
  ++stats_.connects;
  DOVRA_TRACE(h, 1,
              "ReaderKickSm::doConnect() connected to " << socketPath_ << " as " << name_
                                                        << " previousSeqSent:" << previousSeqSent);
  handleConnected();
}

void ReaderKickSm::closeSocket() {
  // The watch is dropped before the descriptor is closed, since the kernel may give the same
  // number to the next file opened.
  fdControl_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void ReaderKickSm::doCloseWriterConnection(bool graceful) {
  if (fd_ >= 0 && graceful) {
    KickMessage bye;
    bye.type = KickType::Bye;
    sendKickMessage(fd_, bye);
  }
  closeSocket();
  connected = false;
  conquerReady = false;
  waiting_ = false;
  lossPending_ = false;
  DOVRA_TRACE(debugHandler(), 2, "ReaderKickSm::doCloseWriterConnection() " << socketPath_);
}

void ReaderKickSm::loseConnection(std::string const& why, bool deferReport) {
  // Taken now because the hook may destroy this machine, and the catch block still has to trace.
  auto& h = debugHandler();
  closeSocket();
  connected = false;
  conquerReady = false;
  waiting_ = false;
  ++stats_.disconnects;
  DOVRA_TRACE(h, 1, "ReaderKickSm::loseConnection() " << socketPath_ << " " << why);
  // passControl_ and reportControl_ both lead to callback(); lossPending_ tells it which job is
  // due.
  if (deferReport) {
    lossPending_ = true;
    if (!reportControl_) reportControl_ = Dovra::Platform::getCallbackControl(this);
    reportControl_->schedule();
    return;
  }
  lossPending_ = false;
  // Last statement: the hook may destroy this machine.
  try {
    handleConnected();
  } catch (std::exception const& e) {
    DOVRA_TRACE(h, 0, "ReaderKickSm::loseConnection() handleConnected() failed: " << e.what());
  }
}

// ---------------------------------------------------------------- reports and passes

void ReaderKickSm::report(KickType type, uint64_t seq, uint32_t flags) {
  KickMessage m;
  m.type = type;
  m.sequence = seq;
  m.flags = flags;
  if (int const err = sendKickMessage(fd_, m); err != 0) {
    loseConnection("cannot send " + kickTypeName(uint16_t(type)) + ": " + std::strerror(err), true);
    return;
  }
  ++stats_.reports;
  previousSeqSent = seq;
  waiting_ = type == KickType::Sleep || (flags & kKickFlagWaiting) != 0;
  DOVRA_TRACE(debugHandler(), 9,
              "ReaderKickSm::report() " << kickTypeName(uint16_t(type)) << " previousSeqSent:" << previousSeqSent
                                        << " waiting:" << waiting_);
}

void ReaderKickSm::sendSequence(uint64_t const& seq) {
  if (!connected) {
    DOVRA_TRACE(debugHandler(), 5, "ReaderKickSm::sendSequence() not connected, seq:" << seq);
    return;
  }
  report(KickType::Seq, seq, 0);
}

void ReaderKickSm::doConquer() {
  if (!passControl_) passControl_ = Dovra::Platform::getCallbackControl(this);
  passControl_->schedule();
}

// Only the pass is cancelled; a deferred loss report still runs, as callback() handles it before
// looking at stop.
void ReaderKickSm::notifying(bool on) {
  stop = !on;
  if (!on) {
    if (passControl_) passControl_->cancel();
  } else if (enabled) {
    doConquer();
  }
}

void ReaderKickSm::callback() {
  auto& h = debugHandler();
  if (lossPending_) {
    lossPending_ = false;
    try {
      handleConnected();  // may destroy this machine
    } catch (std::exception const& e) {
      DOVRA_TRACE(h, 0, "ReaderKickSm::callback() handleConnected() failed: " << e.what());
    }
    return;
  }
  if (stop || !enabled || !connected) return;
  std::shared_ptr<bool> const alive = alive_;
  uint64_t const serial = connectionSerial_;
  ++stats_.passes;
  // Taken and zeroed before the hooks run, so a KICK that arrives afterwards counts towards the
  // next pass.
  unsigned int const kicks = pendingKicks_;
  pendingKicks_ = 0;
  readerKicksCounterInc(kicks);
  if (!*alive) return;
  // Cleared so that a yield left from an earlier slice does not schedule another pass.
  yield = false;
  uint64_t seq = 0;
  try {
    seq = doProcessNotifications();
  } catch (std::exception const& e) {
    DOVRA_TRACE(h, 0, "ReaderKickSm::callback() doProcessNotifications() failed: " << e.what());
    if (!*alive) return;
    ++stats_.hookFailures;
    if (connected) loseConnection("after a failed pass", false);
    return;
  }
  // The slice may have detached the reader (closing the connection, maybe
  // opening another) or switched notifications off.
  if (!*alive || !connected || stop || connectionSerial_ != serial) return;
  // If 120 was reported and the slice returns 115, this is no advance: nothing is sent when
  // yielding, and a caught-up reader sends SLEEP with 120 unless it is already waiting.
  bool const advanced = seq > previousSeqSent;
  if (yield) {
    if (advanced) report(KickType::Seq, seq, 0);
    if (connected) doConquer();
    return;
  }
  if (advanced) {
    report(KickType::Seq, seq, kKickFlagWaiting);
  } else if (!waiting_) {
    report(KickType::Sleep, previousSeqSent, 0);
  }
}

void ReaderKickSm::readFdEvent(int fd) {
  if (fd != fd_ || fd_ < 0) return;
  auto& h = debugHandler();
  std::shared_ptr<bool> const alive = alive_;
  // At most 64 messages are taken per event, so a busy writer cannot hold the loop. fd_ is tested
  // again because handleAck() may have closed the connection.
  for (int i = 0; i < kMessagesPerEvent && fd_ >= 0; ++i) {
    KickMessage m;
    std::string reason;
    switch (recvKickMessage(fd_, m, reason)) {
      case KickRecv::WouldBlock:
        return;
      case KickRecv::Closed:
        return loseConnection("closed by the writer", false);
      case KickRecv::Failed:
        return loseConnection(reason, false);
      case KickRecv::Malformed:
        ++stats_.protocolErrors;
        return loseConnection("invalid message from the writer: " + reason, false);
      case KickRecv::Message:
        break;
    }
    // An ACK for sequence 50 with a writer sequence of 48 fails this test and falls through to the
    // last branch as a protocol error.
    if (m.type == KickType::Ack && m.sequence <= m.writerSequence) {
      ++stats_.acks;
      conquerReady = true;
      writerSequence_ = m.writerSequence;
      DOVRA_TRACE(h, 9, "ReaderKickSm::readFdEvent() ACK seq:" << m.sequence << " writerSeq:" << m.writerSequence);
      try {
        handleAck();
      } catch (std::exception const& e) {
        DOVRA_TRACE(h, 0, "ReaderKickSm::readFdEvent() handleAck() failed: " << e.what());
        if (!*alive) return;
        ++stats_.hookFailures;
        if (connected) loseConnection("after a failed acknowledgement", false);
        return;
      }
      if (!*alive) return;
    } else if (m.type == KickType::Kick) {
      ++stats_.kicks;
      ++pendingKicks_;
      // Clears the waiting state so that the next pass can send SLEEP again even if it finds
      // nothing new.
      waiting_ = false;
      writerSequence_ = m.sequence;
      if (enabled && !stop) doConquer();
    } else {
      ++stats_.protocolErrors;
      return loseConnection("invalid message from the writer: " + kickTypeName(uint16_t(m.type)) +
                                (m.type == KickType::Ack ? " beyond the writer's sequence" : ""),
                            false);
    }
  }
}

}  // namespace Mem
