// A reader's end of a table's wake-up channel.
//
// Mem::ReaderKickSm is the base of a shadow's notification-queue reader. It
// connects to the writer's wake-up socket (protocol: Mem/KickProtocol.h),
// registers under the reader's name, reports the reader's sequence, receives
// acknowledgements and wake-ups on the event loop, runs consumption passes,
// and calls the derived reader back through five hooks:
//
//   handleConnected()          after every change of `connected` (a
//                              connection made by doConnect(), or lost);
//   handleAck()                on every acknowledgement from the writer;
//                              `conquerReady` is set before the first call;
//   readerKicksCounterInc(n)   at the start of each pass, with the number of
//                              wake-ups received since the last pass;
//   doProcessNotifications()   one consumption slice; its result is the
//                              reader's sequence, reported to the writer;
//                              it sets `yield` when it ran out of time;
//   handleEnabled()            not called by the machine; the derived reader
//                              calls it when it switches consumption on.
//
// Connecting: doConnect() is complete when it returns. A connect to a
// listening writer succeeds at once (the kernel queues the connection and
// the HELLO until the writer accepts), or fails at once; nothing completes
// later behind the caller's back. So whoever sees `connected` after
// doConnect() sends the reader's first sequence right away, and the writer
// answers it when it gets round to accepting, however late that is.
//
// Passes: doConquer() schedules one pass on the event loop (never runs it in
// the caller's frame). A pass runs only while `enabled` and connected, and
// not while `stop` is set. After the slice:
//   - `yield` set: the result is reported (SEQ) when it is above
//     previousSeqSent, and another pass is scheduled;
//   - otherwise the reader has caught up: a result above previousSeqSent is
//     reported with the waiting flag (SEQ), anything else as SLEEP (once,
//     with previousSeqSent), and the writer wakes the reader with a KICK at
//     its next notification. A KICK schedules a pass while `enabled` and not
//     `stop`.
// A pass never reports a sequence that is not an advance. Every ACK may
// re-enable consumption and start another pass, which a SEQ of the same
// sequence would answer with another ACK, for ever; and a reader that starts
// again from its last applied change (after an ACK) passes over skipped
// notifications a second time, ending below what it reported before, which
// the writer must not take for a step back. sendSequence() reports whatever
// it is given (a reconnecting reader's applied sequence).
// Nothing is reported after a slice during which the connection was closed
// or replaced (a detach from inside the slice): the result belongs to the
// old connection.
//
// Failures: a writer that closes the connection or sends anything that is
// not a valid writer message ends the connection: the socket is closed,
// `connected` and `conquerReady` are cleared, and handleConnected() runs as
// the last thing the machine does in that event (the hook may destroy the
// machine). A send that fails (the writer is gone, or stopped reading) also
// ends the connection; so that no caller sees a hook re-entered from its own
// call, that handleConnected() is deferred to the event loop. An exception
// from handleAck() or doProcessNotifications() is traced at level 0 and also
// ends the connection, so that the reader's remount machinery reconnects and
// resynchronises rather than stall; it never reaches the event loop.
//
// Threads: one event-loop thread (the one that called doConnect()). The
// debug handler must outlive the machine (traces after a hook that destroyed
// the machine still use it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Dovra/Debug.h"
#include "Dovra/EventLoop.h"
#include "Mem/KickProtocol.h"

namespace Mem {

class ReaderKickSm : public Dovra::Platform::CallbackHandler,
                     public Dovra::Platform::FdEventHandler,
                     public Dovra::Debuggable {
 public:
  struct Stats {
    uint32_t connects = 0;         // connections made
    uint32_t connectFailures = 0;  // doConnect() that found no listening writer
    uint32_t disconnects = 0;      // connections lost (closed by the writer or ended by a fault)
    uint32_t acks = 0;             // ACKs received
    uint32_t kicks = 0;            // KICKs received
    uint32_t passes = 0;           // consumption passes run
    uint32_t reports = 0;          // SEQ and SLEEP messages sent
    uint32_t protocolErrors = 0;   // invalid messages from the writer
    uint32_t hookFailures = 0;     // exceptions from handleAck() or doProcessNotifications()
  };

  // `rootPath`: the table's directory; the socket is "<rootPath>/<prefix>.sock".
  // The reader's name defaults to "<program>.<pid>" (see readerNameIs).
  ReaderKickSm(Dovra::Platform::DebugHandler& handler, std::string rootPath, std::string socknamePrefix = "quipu");
  ~ReaderKickSm() override;
  ReaderKickSm(ReaderKickSm const&) = delete;
  ReaderKickSm& operator=(ReaderKickSm const&) = delete;

  // State, read and partly written by the derived reader and its shadow.
  bool initialized = false;   // usable: the socket path fits a socket address
  bool connected = false;     // connection to the writer up
  bool conquerReady = false;  // an ACK arrived on this connection
  bool enabled = false;       // consumption on (set and cleared by the reader)
  bool yield = false;         // set by doProcessNotifications(): slice ran out of time
  bool stop = false;          // consumption off (notifying(false))
  uint64_t previousSeqSent = 0;  // last sequence reported to the writer

  // The name the writer knows this reader by (1..47 printable characters,
  // see Mem/KickProtocol.h; asserts otherwise). Takes effect at the next
  // connection.
  void readerNameIs(std::string const& name);
  std::string const& readerName() const { return name_; }

  // Connects now if the writer listens, and registers (HELLO with
  // previousSeqSent). `connected` gives the outcome; handleConnected() runs
  // when it became true. Does nothing while connected.
  void doConnect();
  // Reports `seq` (SEQ); its ACK calls handleAck(). Sets previousSeqSent.
  // Does nothing while not connected.
  void sendSequence(uint64_t const& seq);
  // Schedules a consumption pass.
  void doConquer();
  // false: `stop` set and a scheduled pass cancelled; true: `stop` cleared
  // and, while enabled, a pass scheduled.
  void notifying(bool on);
  // Closes the connection without calling handleConnected(); `graceful`
  // first tells the writer (BYE), so it counts a departure, not a fault.
  void doCloseWriterConnection(bool graceful);

  // The writer's sequence from its last ACK or KICK on this connection.
  uint64_t writerSequence() const { return writerSequence_; }
  // Declared waiting and not woken since.
  bool waitingForKick() const { return waiting_; }
  std::string const& socketPath() const { return socketPath_; }
  Stats const& stats() const { return stats_; }

  // Event-loop handlers: a consumption pass (or a deferred connection-loss
  // report), and the writer's messages.
  void callback() override;
  void readFdEvent(int fd) override;
  void writeFdEvent(int) override {}

  // Hooks (see above); the defaults do nothing, and doProcessNotifications()
  // returns previousSeqSent.
  virtual void readerKicksCounterInc(unsigned int n);
  virtual uint64_t doProcessNotifications();
  virtual void handleConnected();
  virtual void handleAck();
  virtual void handleEnabled();

 private:
  void report(KickType type, uint64_t seq, uint32_t flags);
  void closeSocket();
  // Ends the connection and calls handleConnected(), now or from the loop.
  void loseConnection(std::string const& why, bool deferReport);

  std::string rootPath_;
  std::string socketPath_;
  std::string name_;
  int fd_ = -1;
  std::shared_ptr<Dovra::Platform::FdControl> fdControl_;
  std::shared_ptr<Dovra::Platform::CallbackControl> passControl_;
  std::shared_ptr<Dovra::Platform::CallbackControl> reportControl_;
  std::shared_ptr<bool> alive_;
  uint64_t connectionSerial_ = 0;  // raised by every connection made
  bool lossPending_ = false;
  bool waiting_ = false;
  unsigned int pendingKicks_ = 0;
  uint64_t writerSequence_ = 0;
  Stats stats_;
};

}  // namespace Mem
