/*
 * Runs the writer's listening socket and its table of reader connections as one event-driven
 * machine. createKickSocket() locks and binds, doEnableListen() then listens, and from there
 * readFdEvent() either accepts connections or passes messages to handleMessage(), which records
 * acknowledgements and marks readers waiting or wakes them. One timer, set by armTimer(), serves
 * HELLO deadlines, accept retries and the wait for readers. connectedReaders_ and sleeping_ must
 * match the registered and waiting entries of connections_. Hooks and dropConnection() can erase
 * entries, so a connection is looked up again by descriptor and serial after them.
 */
#include "Mem/WriterKickSm.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Dovra/Assert.h"
#include "Dovra/Exception.h"

namespace Mem {

namespace {

constexpr int kListenBacklog = 64;
// This limit and the next bound the work done for one event, so that a burst of connections or one
// busy reader cannot hold the event loop.
constexpr int kAcceptsPerEvent = 32;
constexpr int kMessagesPerEvent = 64;
constexpr double kAcceptRetrySeconds = 1.0;
constexpr mode_t kFileMode = 0644;

std::string errnoText(int err) { return std::strerror(err); }

// Copies without a length check: the caller must have tested the path with kickSocketPathFits().
// The bytes after the path stay zero from the initialisation.
sockaddr_un socketAddress(std::string const& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Releases nothing, so callers close descriptors and drop the lock before calling it.
[[noreturn]] void fail(Dovra::Platform::DebugHandler& handler, std::string const& text) {
  DOVRA_TRACE(handler, 0, text);
  throw Dovra::InvalidInitializeException(text, true);
}

}  // namespace

// ---------------------------------------------------------------- waiter

void WriterKickSm::ReaderWaiter::complete() {
  if (completed_) return;
  // Set before the machine is told: waiterCompleted() ends in armTimer(), which would otherwise
  // count this waiter's deadline again.
  completed_ = true;
  if (machine_ != nullptr) machine_->waiterCompleted(*this);
}

void WriterKickSm::waiterCompleted(ReaderWaiter& waiter) {
  double const now = Dovra::time();
  // The clock decides how the wait is counted, not the caller. With since 100 and deadline 130,
  // completion at 112 counts in waitsCompleted and completion at 130 or later in waitTimeouts.
  bool const expired = now >= waiter.deadline();
  if (expired) {
    ++stats_.waitTimeouts;
  } else {
    ++stats_.waitsCompleted;
  }
  DOVRA_TRACE(debugHandler(), 1,
              "WriterKickSm::ReaderWaiter::complete() " << socketPath_ << " readers:" << connectedReaders_
                                                       << " expected:" << waiter.expected()
                                                       << " waited:" << (now - waiter.since())
                                                       << (expired ? " timed out" : ""));
  armTimer();
}

// ---------------------------------------------------------------- lifecycle

WriterKickSm::WriterKickSm(Dovra::Platform::DebugHandler& handler, std::string rootPath, bool localMem,
                           std::string socknamePrefix)
    : Debuggable(handler),
      localMem_(localMem),
      rootPath_(std::move(rootPath)),
      socketPath_(kickSocketPath(rootPath_, socknamePrefix)),
      lock_(handler, RootPath(handler, rootPath_), socknamePrefix) {}

WriterKickSm::~WriterKickSm() {
  // No hook runs here: the derived writer is already gone.
  if (waitingForReaders) waitingForReaders->machine_ = nullptr;
  // Another holder of the shared pointer can keep the waiter alive after this. With machine_
  // cleared, a later complete() only sets its flag and does not reach into the destroyed machine.
  waitingForReaders.reset();
  timer_.reset();
  closeAll();
  closeListener();
  // Released last, so that the socket file is checked and removed while the lock still keeps
  // another writer from binding the same path.
  lock_.unlock();
}

// Compares device and inode with those stored by createKickSocket(), since a file of the same name
// may be a different one. lstat() looks at a symbolic link itself rather than its target.
// `problem` may be null.
bool WriterKickSm::ownSocketInPlace(std::string* problem) const {
  struct stat st{};
  if (::lstat(socketPath_.c_str(), &st) != 0) {
    if (problem) *problem = "missing: " + errnoText(errno);
    return false;
  }
  if (!S_ISSOCK(st.st_mode) || uint64_t(st.st_dev) != socketDev_ || uint64_t(st.st_ino) != socketIno_) {
    if (problem) *problem = "replaced by another file";
    return false;
  }
  return true;
}

void WriterKickSm::closeListener() {
  if (listenFd_ < 0) return;
  // The event loop must stop watching the descriptor before it is closed, because the kernel may
  // give the same number to the next file opened.
  listenControl_.reset();
  if (ownSocketInPlace(nullptr)) {
    ::unlink(socketPath_.c_str());
  } else {
    DOVRA_TRACE(debugHandler(), 1, "WriterKickSm::deleteKickSocket() " << socketPath_ << " is not ours, left alone");
  }
  ::close(listenFd_);
  listenFd_ = -1;
  DOVRA_TRACE(debugHandler(), 2, "WriterKickSm::deleteKickSocket() " << socketPath_);
}

void WriterKickSm::createKickSocket() {
  if (localMem_ || listenFd_ >= 0) return;
  auto& h = debugHandler();
  if (!kickSocketPathFits(socketPath_)) {
    fail(h, "WriterKickSm::createKickSocket() socket path does not fit a socket address: " + socketPath_);
  }

  // The lock first: holding it proves that no other writer owns the socket.
  std::string owner;
  if (!lock_.tryLock(owner)) {
    fail(h, "WriterKickSm::createKickSocket() another writer holds " + lock_.lockFile() + ": " + owner);
  }

  int const fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // Saved before the cleanup, whose own calls may overwrite errno. The other failure paths here
    // do the same.
    int const err = errno;
    lock_.unlock();
    fail(h, "WriterKickSm::createKickSocket() socket: " + errnoText(err));
  }
  auto closeBoth = [&] {
    ::close(fd);
    lock_.unlock();
  };
  sockaddr_un const addr = socketAddress(socketPath_);
  if (::bind(fd, reinterpret_cast<sockaddr const*>(&addr), sizeof addr) != 0) {
    int err = errno;
    // bind() reports EADDRINUSE for any existing file at the path, even a socket nobody listens
    // on. A socket is unlinked and bind() tried once more; the second result, or any other first
    // error, goes to the common check below.
    if (err == EADDRINUSE) {
      struct stat st{};
      if (::lstat(socketPath_.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        closeBoth();
        fail(h, "WriterKickSm::createKickSocket() " + socketPath_ + " exists and is not a socket");
      }
      DOVRA_TRACE(h, 1, "WriterKickSm::createKickSocket() replacing stale socket " << socketPath_);
      ::unlink(socketPath_.c_str());
      err = ::bind(fd, reinterpret_cast<sockaddr const*>(&addr), sizeof addr) == 0 ? 0 : errno;
    }
    if (err != 0) {
      closeBoth();
      fail(h, "WriterKickSm::createKickSocket() bind " + socketPath_ + ": " + errnoText(err));
    }
  }
  // Not listening yet, so nobody can connect before the mode is right.
  struct stat st{};
  // bind() creates the file with a mode that depends on the umask, hence the explicit chmod(). The
  // lstat() supplies the identity that ownSocketInPlace() compares later.
  if (::chmod(socketPath_.c_str(), kFileMode) != 0 || ::lstat(socketPath_.c_str(), &st) != 0) {
    int const err = errno;
    ::unlink(socketPath_.c_str());
    closeBoth();
    fail(h, "WriterKickSm::createKickSocket() cannot set up " + socketPath_ + ": " + errnoText(err));
  }
  socketDev_ = uint64_t(st.st_dev);
  socketIno_ = uint64_t(st.st_ino);
  // Set only when everything has succeeded: a failure above closes the local descriptor and leaves
  // the machine without a socket, so createKickSocket() can be called again.
  listenFd_ = fd;
  DOVRA_TRACE(h, 2, "WriterKickSm::createKickSocket() " << socketPath_);
}

void WriterKickSm::doEnableListen() {
  if (localMem_) return;
  DOVRA_ASSERT(debugHandler(), listenFd_ >= 0,
               "WriterKickSm::doEnableListen() no socket, createKickSocket() must come first");
  if (!listenControl_) {
    if (::listen(listenFd_, kListenBacklog) != 0) {
      // The socket and the lock stay held after this failure; deleteKickSocket() or the destructor
      // releases them.
      fail(debugHandler(), "WriterKickSm::doEnableListen() listen " + socketPath_ + ": " + errnoText(errno));
    }
    listenControl_ = Dovra::Platform::getFdControl(this, listenFd_);
    acceptPaused_ = false;
    DOVRA_TRACE(debugHandler(), 2, "WriterKickSm::doEnableListen() listening on " << socketPath_);
  }
  // A repeated call skips the listen step but decides about waiting again. A completed waiter is
  // released here, while one still running keeps its original deadline.
  if (waitingForReaders && waitingForReaders->completed()) waitingForReaders.reset();
  if (waitingForReaders) return;
  uint32_t const expected = numReaders();
  // With 3 readers on record and 1 connected, a wait for 3 starts. With none on record the hook is
  // called at once, so the derived writer learns that there is nothing to wait for.
  if (expected > connectedReaders_) {
    startWaiting(expected);
  } else {
    updateNumReaders();
  }
}

void WriterKickSm::startWaiting(uint32_t expected) {
  double const now = Dovra::time();
  // The deadline is fixed here as a point in time, so changing readerWaitTimeout_ does not move a
  // wait already running.
  waitingForReaders = std::make_shared<ReaderWaiter>(*this, expected, now, now + readerWaitTimeout_);
  ++stats_.waits;
  DOVRA_TRACE(debugHandler(), 1,
              "WriterKickSm::doEnableListen() waiting for readers:" << expected << " connected:" << connectedReaders_
                                                                   << " timeout:" << readerWaitTimeout_);
  armTimer();
}

void WriterKickSm::deleteKickSocket() {
  if (localMem_) return;
  // closeAll() rather than dropConnection(), which would call updateNumReaders() for each
  // registered reader and so disturb the count on record.
  closeAll();
  closeListener();
  if (auto waiter = waitingForReaders) {
    waiter->complete();
    waitingForReaders.reset();
  }
  // Must follow complete(), which calls armTimer() and may set the timer again for a paused
  // accept.
  if (timer_) timer_->cancel();
  lock_.unlock();
}

bool WriterKickSm::validateSocket() const {
  if (localMem_) return true;
  std::string problem = "no socket created";
  if (listenFd_ >= 0 && ownSocketInPlace(&problem)) return true;
  DOVRA_TRACE(debugHandler(), 0, "WriterKickSm::validateSocket() " << socketPath_ << " " << problem);
  return false;
}

void WriterKickSm::closeAll() {
  for (auto& [fd, conn] : connections_) {
    conn.control.reset();
    ::close(fd);
  }
  connections_.clear();
  // Both counts go to zero together with the table; a leftover sleeping_ would send
  // doKickSleepers() through an empty table after every notification.
  connectedReaders_ = 0;
  sleeping_ = 0;
}

// ---------------------------------------------------------------- hooks

uint32_t WriterKickSm::numReaders() const { return connectedReaders_; }

void WriterKickSm::updateNumReaders() {
  // The local copy keeps the waiter alive through complete(), even if waitingForReaders is
  // released meanwhile.
  if (auto waiter = waitingForReaders; waiter && connectedReaders_ >= waiter->expected()) {
    waiter->complete();
    waitingForReaders.reset();
  }
}

void WriterKickSm::updateSequence(uint64_t const&, uint64_t const&) {}

// ---------------------------------------------------------------- queries

uint64_t WriterKickSm::lowestSequence(std::string const& readerName) const {
  // Starts at the largest value, so any recorded sequence replaces it and an unchanged result
  // means that no reader matched.
  uint64_t low = kNoSequence;
  for (auto const& [fd, conn] : connections_) {
    // An unregistered connection still has sequence 0 and would pull the minimum down to 0.
    // Connections sharing a name are taken together: with sequences 40 and 55 the result is 40. A
    // lone reader at 55 while sequence_ is 50 gives 50.
    if (!conn.registered || (!readerName.empty() && conn.name != readerName)) continue;
    low = std::min(low, conn.sequence);
  }
  // Recorded sequences are never above sequence_ when recorded, but the
  // queue writer lowers sequence_ when it re-formats its queue: a reader
  // still following the old queue must not appear to be ahead of the new one.
  return low == kNoSequence ? low : std::min(low, sequence_);
}

WriterKickSm::Stats WriterKickSm::stats() const {
  Stats s = stats_;
  // stats_ does not maintain this field; the live count is filled into the copy.
  s.connectedReaders = connectedReaders_;
  return s;
}

std::vector<WriterKickSm::ReaderInfo> WriterKickSm::readers() const {
  std::vector<ReaderInfo> out;
  for (auto const& [fd, conn] : connections_) {
    if (conn.registered) out.push_back({conn.name, conn.pid, conn.sequence, conn.waiting});
  }
  // The hash table has no useful order; sorting by name, then pid, gives a stable listing.
  std::sort(out.begin(), out.end(), [](ReaderInfo const& a, ReaderInfo const& b) {
    return a.name != b.name ? a.name < b.name : a.pid < b.pid;
  });
  return out;
}

// ---------------------------------------------------------------- wake-ups

void WriterKickSm::kickSleepers() {
  // Failed sends are collected first, because dropConnection() erases from connections_ and may
  // run a hook, either of which could invalidate the loop above it.
  std::vector<std::pair<int, uint64_t>> failed;
  for (auto& [fd, conn] : connections_) {
    if (!conn.waiting) continue;
    if (!sendKick(conn)) failed.emplace_back(fd, conn.serial);
  }
  for (auto const& [fd, serial] : failed) {
    // A hook run for an earlier entry may already have dropped this one; the serial tells.
    if (find(fd, serial) != nullptr) dropConnection(fd, DropKind::Fault, "cannot send KICK");
  }
}

bool WriterKickSm::sendKick(Connection& conn) {
  // The reader counts as awake even if the send fails, so a following dropConnection() does not
  // lower sleeping_ a second time. Dropping the connection is left to the caller.
  if (conn.waiting) {
    conn.waiting = false;
    --sleeping_;
  }
  conn.kickedAt = sequence_;
  KickMessage kick;
  kick.type = KickType::Kick;
  kick.sequence = sequence_;
  if (int const err = sendKickMessage(conn.fd, kick); err != 0) {
    ++stats_.sendFailures;
    return false;
  }
  ++stats_.kicksSent;
  return true;
}

void WriterKickSm::declareWaiting(Connection& conn) {
  if (conn.waiting) return;
  // Notifications the reader has not acknowledged and was not woken for: it
  // looked at the queue before they were published, so wake it now.
  if (sequence_ > conn.sequence && sequence_ > conn.kickedAt) {
    // With sequence_ 12, acknowledged 10 and last kick at 11, the reader is kicked now and
    // kickedAt becomes 12. If it declares again, still at 10, it is marked waiting instead, which
    // stops an endless exchange of kicks. After a drop `conn` is gone, so nothing may use it.
    if (!sendKick(conn)) dropConnection(conn.fd, DropKind::Fault, "cannot send KICK");
    return;
  }
  conn.waiting = true;
  ++sleeping_;
}

// ---------------------------------------------------------------- events

void WriterKickSm::timeout() { handleReaderConnectionTimeout(); }

void WriterKickSm::readFdEvent(int fd) {
  if (fd == listenFd_) {
    handleReaderConnection();
  } else {
    handleReaderMessage(fd);
  }
}

// Picks the earliest of all pending deadlines, or cancels the timer when there is none. It has to
// run after each change to a deadline: with a waiter due at 130, a HELLO at 110 and an accept
// retry at 105, the timer is set to 105.
void WriterKickSm::armTimer() {
  double next = 0.0;
  bool any = false;
  auto consider = [&](double when) {
    if (!any || when < next) next = when;
    any = true;
  };
  if (waitingForReaders && !waitingForReaders->completed()) consider(waitingForReaders->deadline());
  for (auto const& [fd, conn] : connections_) {
    if (!conn.registered) consider(conn.helloDeadline);
  }
  if (acceptPaused_) consider(acceptRetryAt_);
  if (!any) {
    if (timer_) timer_->cancel();
    return;
  }
  if (!timer_) timer_ = Dovra::Platform::getTimerControl(this);
  timer_->deadlineIs(next);
}

void WriterKickSm::handleReaderConnectionTimeout() {
  double const now = Dovra::time();
  // Collected first, since dropConnection() erases from the table being walked.
  std::vector<int> late;
  for (auto const& [fd, conn] : connections_) {
    if (!conn.registered && conn.helloDeadline <= now) late.push_back(fd);
  }
  for (int fd : late) {
    ++stats_.protocolErrors;
    dropConnection(fd, DropKind::Fault, "no HELLO within " + std::to_string(helloTimeout_) + "s");
  }
  if (acceptPaused_ && acceptRetryAt_ <= now && listenControl_) {
    acceptPaused_ = false;
    listenControl_->readInterestIs(true);
  }
  // Read only now, because the hooks run by the drops above may have ended the wait already.
  if (auto waiter = waitingForReaders; waiter && !waiter->completed() && waiter->deadline() <= now) {
    DOVRA_TRACE(debugHandler(), 1,
                "WriterKickSm::handleReaderConnectionTimeout() stopped waiting for readers, connected:"
                    << connectedReaders_ << " expected:" << waiter->expected());
    waiter->complete();
    waitingForReaders.reset();
    // Called after the release, so the hook finds waitingForReaders empty and can act on the
    // readers that did return.
    updateNumReaders();
  }
  armTimer();
}

void WriterKickSm::handleReaderConnection() {
  for (int i = 0; i < kAcceptsPerEvent && listenFd_ >= 0; ++i) {
    int const fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int const err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      // These errors concern one call or one pending connection, so the next one is tried; each
      // still uses up a turn of the loop.
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      // Out of descriptors or memory: the pending connection stays queued and
      // the listening socket stays readable, so pause accepting for a while
      // rather than spin on it.
      DOVRA_TRACE(debugHandler(), 0, "WriterKickSm::handleReaderConnection() accept: " << errnoText(err));
      if (listenControl_) listenControl_->readInterestIs(false);
      acceptPaused_ = true;
      acceptRetryAt_ = Dovra::time() + kAcceptRetrySeconds;
      armTimer();
      return;
    }
    // Unregistered connections count towards the limit too. The excess one is accepted and closed
    // so that it does not stay queued and keep the listening socket readable.
    if (connections_.size() >= maxConnections_) {
      ::close(fd);
      ++stats_.rejected;
      DOVRA_TRACE(debugHandler(), 1,
                  "WriterKickSm::handleReaderConnection() refused a reader, connections:" << connections_.size());
      continue;
    }
    Connection conn;
    conn.serial = nextSerial_++;
    conn.fd = fd;
    ucred cred{};
    socklen_t len = sizeof cred;
    // On failure pid stays 0; it is used only for traces and listings.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) conn.pid = int(cred.pid);
    conn.helloDeadline = Dovra::time() + helloTimeout_;
    try {
      conn.control = Dovra::Platform::getFdControl(this, fd);
    } catch (std::exception const& e) {
      ::close(fd);
      DOVRA_TRACE(debugHandler(), 0, "WriterKickSm::handleReaderConnection() cannot watch a reader: " << e.what());
      continue;
    }
    ++stats_.connections;
    DOVRA_TRACE(debugHandler(), 5, "WriterKickSm::handleReaderConnection() connection from pid:" << conn.pid);
    connections_.emplace(fd, std::move(conn));
    armTimer();
  }
}

// The kernel reuses descriptor numbers, so the number alone does not identify a connection. If
// descriptor 9 with serial 4 is dropped and a new reader gets 9 with serial 5, find(9, 4) answers
// null.
WriterKickSm::Connection* WriterKickSm::find(int fd, uint64_t serial) {
  auto it = connections_.find(fd);
  return it != connections_.end() && it->second.serial == serial ? &it->second : nullptr;
}

void WriterKickSm::handleReaderMessage(int fd) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  uint64_t const serial = it->second.serial;
  for (int i = 0; i < kMessagesPerEvent; ++i) {
    Connection* conn = find(fd, serial);
    if (conn == nullptr) return;  // dropped, possibly from inside a hook
    KickMessage message;
    std::string reason;
    switch (recvKickMessage(fd, message, reason)) {
      case KickRecv::WouldBlock:
        return;
      case KickRecv::Closed:
        dropConnection(fd, DropKind::Departure, "closed the connection");
        return;
      case KickRecv::Failed:
        dropConnection(fd, DropKind::Fault, reason);
        return;
      case KickRecv::Malformed:
        ++stats_.protocolErrors;
        dropConnection(fd, DropKind::Fault, reason);
        return;
      case KickRecv::Message:
        handleMessage(*conn, message);
        break;
    }
  }
}

void WriterKickSm::handleMessage(Connection& conn, KickMessage const& message) {
  // Copied because a hook or a drop may destroy `conn`, leaving the reference dangling; the code
  // below relies on these copies.
  int const fd = conn.fd;
  uint64_t const serial = conn.serial;
  auto protocolError = [&](std::string const& why) {
    ++stats_.protocolErrors;
    dropConnection(fd, DropKind::Fault, why);
  };
  if (!isReaderToWriter(message.type)) return protocolError("sent " + kickTypeName(uint16_t(message.type)));
  if (!conn.registered && message.type != KickType::Hello) {
    return protocolError(kickTypeName(uint16_t(message.type)) + " before HELLO");
  }
  switch (message.type) {
    case KickType::Hello: {
      if (conn.registered) return protocolError("second HELLO");
      conn.registered = true;
      conn.name = message.name;
      conn.sequence = message.sequence;
      // A HELLO above what was issued is lowered: 80 with sequence_ at 50 is recorded as 50.
      if (conn.sequence > sequence_) {
        ++stats_.staleAcknowledgements;
        conn.sequence = sequence_;
      }
      ++connectedReaders_;
      ++stats_.registrations;
      DOVRA_TRACE(debugHandler(), 1,
                  "WriterKickSm::handleReaderMessage() reader " << conn.name << " pid:" << conn.pid
                                                                << " registered, sequence:" << message.sequence
                                                                << " readers:" << connectedReaders_);
      // The HELLO deadline of this connection no longer applies.
      armTimer();
      updateNumReaders();
      return;
    }
    case KickType::Seq: {
      if (!record(conn, message.sequence)) return;
      Connection* c = find(fd, serial);
      if (c == nullptr) return;
      KickMessage ack;
      ack.type = KickType::Ack;
      // Carries the recorded value, which may be lower than the one sent. writerSequence is read
      // after the hook and so includes what the hook issued.
      ack.sequence = c->sequence;
      ack.writerSequence = sequence_;
      if (sendKickMessage(fd, ack) != 0) {
        ++stats_.sendFailures;
        return dropConnection(fd, DropKind::Fault, "cannot send ACK");
      }
      // Comes after the ACK is sent, so a KICK caused by this declaration follows it.
      if (message.flags & kKickFlagWaiting) declareWaiting(*c);
      return;
    }
    case KickType::Sleep: {
      // Handled like a SEQ with the waiting flag, but no ACK is sent.
      if (!record(conn, message.sequence)) return;
      if (Connection* c = find(fd, serial)) declareWaiting(*c);
      return;
    }
    case KickType::Bye:
      return dropConnection(fd, DropKind::Departure, "said BYE");
    default:
      return protocolError("sent " + kickTypeName(uint16_t(message.type)));
  }
}

// Answers whether the connection still exists after the hook; on false the caller must not touch
// `conn`.
bool WriterKickSm::record(Connection& conn, uint64_t seq) {
  int const fd = conn.fd;
  uint64_t const serial = conn.serial;
  if (seq > sequence_) {
    // A reader cannot have consumed what was never issued: it still follows
    // an earlier incarnation of the queue. Never let it raise the lowest
    // acknowledged sequence above what exists.
    ++stats_.staleAcknowledgements;
    DOVRA_TRACE(debugHandler(), 1,
                "WriterKickSm::handleReaderMessage() reader " << conn.name << " acknowledged " << seq
                                                              << " beyond sequence_:" << sequence_);
    seq = sequence_;
  }
  uint64_t const prev = conn.sequence;
  conn.sequence = seq;
  // Any acknowledgement shows that the reader is awake, so it must declare again before it is next
  // kicked.
  if (conn.waiting) {
    conn.waiting = false;
    --sleeping_;
  }
  ++stats_.acknowledgements;
  DOVRA_TRACE(debugHandler(), 9,
              "WriterKickSm::handleReaderMessage() reader " << conn.name << " prevSeq:" << prev << " seq:" << seq);
  // An equal or lower value is recorded without calling the hook: from 10 to 8 stores 8 silently.
  // The hook receives references to locals, which stay valid even if it drops the connection.
  if (seq > prev) updateSequence(prev, seq);
  return find(fd, serial) != nullptr;
}

void WriterKickSm::dropConnection(int fd, DropKind kind, std::string const& why) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  // Moved out and erased before the descriptor is closed and the hook runs, so find() no longer
  // returns it and a reused number finds its slot free.
  Connection conn = std::move(it->second);
  connections_.erase(it);
  conn.control.reset();
  ::close(fd);
  if (kind == DropKind::Departure) {
    ++stats_.departures;
  } else {
    ++stats_.readersDropped;
  }
  DOVRA_TRACE(debugHandler(), 1,
              "WriterKickSm::dropConnection() reader " << (conn.registered ? conn.name : std::string("(unregistered)"))
                                                       << " pid:" << conn.pid << " " << why
                                                       << (kind == DropKind::Fault ? ", disconnected" : ""));
  // Closing a descriptor may have removed the shortage that paused accepting, so it resumes
  // without waiting for the retry time.
  if (acceptPaused_ && listenControl_) {
    acceptPaused_ = false;
    listenControl_->readInterestIs(true);
  }
  if (conn.waiting) --sleeping_;
  armTimer();
  if (conn.registered) {
    --connectedReaders_;
    // Called last, when both counts, the table and the timer are up to date, because the hook may
    // call back into the machine. An unregistered connection was never counted and causes no call.
    updateNumReaders();
  }
}

}  // namespace Mem
