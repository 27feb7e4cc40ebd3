/*
 * Moves committed output of a Demuxer to its peer, by direct copy within the process or through a
 * non-blocking socket. Bytes leave the output log once they are copied or taken by the socket, so
 * a partial send continues with what remains. On the socket side, readable, writable and callback
 * events lead to flush(), and flow-out rounds alternate with it while there is room. A negative
 * fd_ means shut down with fdControl_ already released, which is why it is tested again after
 * calls that may have ended the connection.
 */
#include "Qel/AttrLogTransport.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "Dovra/Exception.h"

namespace Qel::NboAttrLog {

// ---- in-memory pump ----

MemoryPump::MemoryPump(Ptr<Demuxer> a, Ptr<Demuxer> b) : a_(std::move(a)), b_(std::move(b)) {
  a_->stateIs(Demuxer::stateOpen);
  b_->stateIs(Demuxer::stateOpen);
}

MemoryPump::~MemoryPump() = default;

size_t MemoryPump::move(Demuxer& from, Demuxer& to, size_t maxBytes) {
  Out& out = *from.out();
  size_t const n = std::min(out.committedBytes(), maxBytes);
  if (n == 0) return 0;
  // The copy is needed because committedBytesDel() gives up the bytes that committedData() points
  // at.
  std::vector<uint8_t> const bytes(out.committedData(), out.committedData() + n);
  out.committedBytesDel(n);
  to.bytesIs(bytes.data(), bytes.size());
  moved_ += n;
  return n;
}

size_t MemoryPump::transfer(size_t maxBytes) { return move(*a_, *b_, maxBytes) + move(*b_, *a_, maxBytes); }

size_t MemoryPump::run(uint32_t budget, size_t chunk) {
  size_t passes = 0;
  while (true) {
    ++passes;
    // Counted before the transfer, so that messages an end writes while taking input also count as
    // progress. The last pass is an idle one, so the result is at least 1; chunk must not be 0, or
    // committed bytes would never drain.
    uint64_t const written = a_->out()->messages() + b_->out()->messages();
    size_t const moved = transfer(chunk);
    a_->runFlowOuts(budget);
    b_->runFlowOuts(budget);
    if (moved == 0 && a_->out()->messages() + b_->out()->messages() == written &&
        a_->out()->committedBytes() == 0 && b_->out()->committedBytes() == 0) {
      return passes;
    }
  }
}

// ---- Unix stream socket ----

namespace {

[[noreturn]] void systemError(char const* what) {
  throw Dovra::Exception(std::string("UnixStreamConnection: ") + what + ": " + std::strerror(errno), true);
}

void nonBlocking(int fd) {
  int const flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) systemError("fcntl");
}

}  // namespace

std::pair<int, int> UnixStreamConnection::socketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) systemError("socketpair");
  return {fds[0], fds[1]};
}

UnixStreamConnection::UnixStreamConnection(int fd, Ptr<Demuxer> demuxer, uint32_t budget)
    : fd_(fd), demuxer_(std::move(demuxer)), budget_(std::max(budget, 1u)) {
  nonBlocking(fd_);
  fdControl_ = Dovra::Platform::getFdControl(this, fd_);
  callbackControl_ = Dovra::Platform::getCallbackControl(this);
  demuxer_->stateIs(Demuxer::stateOpen);
  // The wakeup uses callbackControl_ through this: the control must exist by now, and the
  // destructor clears the wakeup before releasing it.
  demuxer_->wakeupIs([this] { callbackControl_->schedule(); });
  callbackControl_->schedule();
}

UnixStreamConnection::~UnixStreamConnection() {
  demuxer_->wakeupIs(nullptr);
  fdControl_.reset();
  callbackControl_.reset();
  if (fd_ >= 0) ::close(fd_);
}

void UnixStreamConnection::shutDown(char const* why, int error) {
  if (fd_ < 0) return;
  DOVRA_TRACE(demuxer_->debug(), 1, "UnixStreamConnection::shutDown() peer: " << demuxer_->peerName()
                                                                          << " why: " << why << " errno: " << error);
  // The watch ends before the close, since the system may give the same number to the next
  // descriptor opened.
  fdControl_.reset();
  ::close(fd_);
  // Set before the calls below, so that a flush() or shutDown() they lead to returns at once.
  fd_ = -1;
  demuxer_->inputEnded();
  if (demuxer_->stateWord() < Demuxer::stateClosing) demuxer_->stateIs(Demuxer::stateClosing);
  if (closedHandler_) closedHandler_();
}

void UnixStreamConnection::readFdEvent(int) {
  uint8_t buffer[64 * 1024];
  // A bounded number of reads per event, so that one busy peer cannot hold
  // the loop.
  for (int i = 0; i < 16 && fd_ >= 0; ++i) {
    ssize_t const n = ::read(fd_, buffer, sizeof(buffer));
    if (n > 0) {
      received_ += uint64_t(n);
      demuxer_->bytesIs(buffer, size_t(n));
      continue;
    }
    if (n == 0) {
      shutDown("end of input", 0);
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    shutDown("read", errno);
    return;
  }
  if (fd_ >= 0) flush();
}

void UnixStreamConnection::flush() {
  if (fd_ < 0) return;
  Out& out = *demuxer_->out();
  while (out.committedBytes() > 0) {
    // With MSG_NOSIGNAL a peer that has closed yields EPIPE, handled below, instead of a SIGPIPE
    // that would by default end the process.
    ssize_t const n = ::send(fd_, out.committedData(), out.committedBytes(), MSG_NOSIGNAL);
    if (n > 0) {
      out.committedBytesDel(size_t(n));
      sent_ += uint64_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      fdControl_->writeInterestIs(true);
      return;
    }
    shutDown("send", errno);
    return;
  }
  // Interest left on with nothing to send would keep waking the loop, as an idle socket is
  // writable.
  fdControl_->writeInterestIs(false);
  // Room again: waiting flow-outs may go on.
  if (demuxer_->flowOuts() > 0 && out.hasSufficientBuffer()) callbackControl_->schedule();
}

void UnixStreamConnection::writeFdEvent(int) { flush(); }

void UnixStreamConnection::callback() {
  flush();
  if (fd_ < 0) return;
  bool const more = demuxer_->runFlowOuts(budget_);
  flush();
  // With the output still full nothing is scheduled here; flush() does it once the socket has
  // drained the log.
  if (fd_ >= 0 && more && demuxer_->out()->hasSufficientBuffer()) callbackControl_->schedule();
}

}  // namespace Qel::NboAttrLog
