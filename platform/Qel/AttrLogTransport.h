// Transports of the attribute log: what carries one connection's bytes
// between its two ends (Qel::NboAttrLog::Demuxer).
//
// MemoryPump joins two ends in one process for deterministic tests: it moves
// complete messages from each end's output into the other end's input, in
// chunks of a chosen size (so frames also arrive in pieces), and runs the
// flow-out schedulers of both ends between moves.
//
// UnixStreamConnection carries one end over a connected Unix stream socket,
// driven by the thread's event loop (Dovra/EventLoop.h): readable bytes go
// to the demultiplexer as they come; complete messages are written as the
// socket takes them (a message waits in the output log while the socket is
// full, which is what makes hasSufficientBuffer() answer false); a scheduled
// callback runs flow-out rounds while the output has room. When the peer
// closes, or the socket fails, the end is marked closing (no transaction step
// runs any more), the closed handler is called and nothing more is read or
// written; the owner decides when to close() the demultiplexer.
//
// Thread safety: none; both belong to the thread of the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "Dovra/EventLoop.h"
#include "Qel/Demuxer.h"

namespace Qel::NboAttrLog {

class MemoryPump {
 public:
  MemoryPump(Ptr<Demuxer> a, Ptr<Demuxer> b);
  ~MemoryPump();
  MemoryPump(MemoryPump const&) = delete;
  MemoryPump& operator=(MemoryPump const&) = delete;

  Ptr<Demuxer> const& a() const { return a_; }
  Ptr<Demuxer> const& b() const { return b_; }

  // Moves up to `maxBytes` of complete messages in each direction; returns
  // the bytes moved.
  size_t transfer(size_t maxBytes = SIZE_MAX);
  // Transfers and runs one flow-out round on both ends (budget messages per
  // walk), again and again, until a pass moves no byte and writes no
  // message. Returns the number of passes.
  size_t run(uint32_t budget = UINT32_MAX, size_t chunk = SIZE_MAX);
  uint64_t bytesMoved() const { return moved_; }

 private:
  size_t move(Demuxer& from, Demuxer& to, size_t maxBytes);

  Ptr<Demuxer> a_;
  Ptr<Demuxer> b_;
  uint64_t moved_ = 0;
};

class UnixStreamConnection : public Dovra::Platform::FdEventHandler, public Dovra::Platform::CallbackHandler {
 public:
  // A connected pair of non-blocking Unix stream sockets (close-on-exec);
  // raises Dovra::Exception when the system refuses.
  static std::pair<int, int> socketPair();

  // Takes over `fd` (a connected stream socket; made non-blocking) for the
  // end `demuxer`, which it marks open. `budget`: messages per walk and
  // round.
  UnixStreamConnection(int fd, Ptr<Demuxer> demuxer, uint32_t budget = 64);
  ~UnixStreamConnection() override;
  UnixStreamConnection(UnixStreamConnection const&) = delete;
  UnixStreamConnection& operator=(UnixStreamConnection const&) = delete;

  Ptr<Demuxer> const& demuxer() const { return demuxer_; }
  bool closed() const { return fd_ < 0; }
  void closedHandlerIs(std::function<void()> handler) { closedHandler_ = std::move(handler); }
  uint64_t bytesSent() const { return sent_; }
  uint64_t bytesReceived() const { return received_; }
  // Writes what the socket takes now (also done from the event loop).
  void flush();

  void readFdEvent(int fd) override;
  void writeFdEvent(int fd) override;
  void callback() override;

 private:
  void shutDown(char const* why, int error);

  int fd_;
  Ptr<Demuxer> demuxer_;
  uint32_t budget_;
  std::shared_ptr<Dovra::Platform::FdControl> fdControl_;
  std::shared_ptr<Dovra::Platform::CallbackControl> callbackControl_;
  std::function<void()> closedHandler_;
  uint64_t sent_ = 0;
  uint64_t received_ = 0;
};

}  // namespace Qel::NboAttrLog
