// The writer's end of a table's wake-up channel.
//
// Mem::WriterKickSm is the base of the table's queue writer. It owns the
// table's wake-up socket (protocol: Mem/KickProtocol.h), accepts reader
// connections on the event loop, registers each reader under its name with
// its last acknowledged sequence, records every acknowledgement, answers the
// lowest acknowledged sequence, and wakes readers that wait for new
// notifications. Three hooks tell the derived queue writer what happens:
//
//   numReaders()          how many readers the table has on record (the queue
//                         writer keeps the count in its queue file, so it
//                         survives a writer restart);
//   updateNumReaders()    called after every registration and disconnection
//                         of a reader, and when waiting for readers ends;
//   updateSequence(p, s)  called when a reader's acknowledged sequence
//                         advances from p to s (after it is recorded, before
//                         the reader's ACK is sent, so whatever the hook
//                         publishes is visible to the reader when it handles
//                         that ACK).
//
// Waking readers without a system call per write: a reader declares that it
// waits (SEQ with the waiting flag, or SLEEP) when a pass over the queue found
// nothing more. doKickSleepers(), called after every notification, sends one
// KICK to each waiting reader and marks it awake; later notifications send
// nothing to it until it waits again. A reader that declares it waits while
// the writer has issued notifications it has not acknowledged, and that it
// was not already woken for, is kicked at once, so no wake-up is lost between
// its last look at the queue and its declaration.
//
// Waiting for readers after a restart: when listening starts and the table
// has more readers on record (numReaders()) than are connected, the machine
// sets `waitingForReaders` until that many readers have registered again (the
// derived writer's updateNumReaders() completes and releases it) or until
// readerWaitTimeout() seconds have passed (timeout() releases it and calls
// updateNumReaders()). While the waiter exists the queue writer keeps its
// queue unpruned, so returning readers can catch up from it.
//
// Faults of readers never stop the writer: a reader that closes, dies, sends
// a malformed message or one not valid in its state, does not register
// within helloTimeout() seconds, or lets its receive queue fill up, is
// disconnected, traced (level 1) and counted; sends never block. An
// acknowledgement above the writer's own sequence (a reader left from an
// earlier queue incarnation) is recorded as the writer's sequence and counted
// as stale.
//
// Files: "<root>/<prefix>.sock", mode 0644 (only the owner and root may
// connect, since connecting needs write permission), and "<root>/<prefix>.lock",
// mode 0644, exclusively locked (flock) for as long as the socket exists, so
// that a second writer of the table fails in createKickSocket() instead of
// taking over the socket. A file at the socket path is replaced only when it
// is a socket (a stale one: the lock proves no writer owns it); anything else
// makes createKickSocket() fail and is left alone. deleteKickSocket() removes
// the socket only if it is still the one this machine bound.
//
// With localMem every operation does nothing: a table in process memory has
// no readers.
//
// Threads and processes: one event-loop thread; hooks run on it, from inside
// readFdEvent(), timeout() and doKickSleepers(). The hooks may call back into
// the machine (doKickSleepers() from updateSequence(), for instance); the
// machine re-checks its connection table after every hook call. The socket,
// lock and connection descriptors are close-on-exec; a child forked without
// exec keeps them open (and the lock held) until it exits or closes them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Dovra/Debug.h"
#include "Dovra/EventLoop.h"
#include "Mem/KickProtocol.h"
#include "Mem/WriterLock.h"

namespace Mem {

class WriterKickSm : public Dovra::Platform::TimeoutHandler,
                     public Dovra::Platform::FdEventHandler,
                     public Dovra::Debuggable {
 public:
  // The writer waits for the readers on record to come back. Held through a
  // shared pointer by the machine (`waitingForReaders`); the queue writer may
  // hold it briefly while it decides.
  class ReaderWaiter {
   public:
    ReaderWaiter(WriterKickSm& machine, uint32_t expected, double since, double deadline)
        : machine_(&machine), expected_(expected), since_(since), deadline_(deadline) {}
    ReaderWaiter(ReaderWaiter const&) = delete;
    ReaderWaiter& operator=(ReaderWaiter const&) = delete;

    // The completion operation: ends the wait (its deadline no longer
    // fires), traces how it ended and counts it. Idempotent. Whoever holds
    // `waitingForReaders` releases the waiter afterwards; a completed waiter
    // that was not released is released when listening is enabled again.
    void complete();
    bool completed() const { return completed_; }
    uint32_t expected() const { return expected_; }
    double since() const { return since_; }
    double deadline() const { return deadline_; }

   private:
    friend class WriterKickSm;
    WriterKickSm* machine_;  // null once the machine is gone
    uint32_t expected_;
    double since_;
    double deadline_;
    bool completed_ = false;
  };

  // Counters of the machine; they wrap at 2^32. The first four, in this order,
  // are the wake-up words of the writer's statistics block.
  struct Stats {
    uint32_t kicksSent = 0;         // KICKs sent to waiting readers
    uint32_t kicksCoalesced = 0;    // doKickSleepers() calls with readers connected and none waiting
    uint32_t connectedReaders = 0;  // registered readers now
    uint32_t readersDropped = 0;    // readers disconnected for a fault (see `protocolErrors`, `sendFailures`)
    uint32_t connections = 0;       // connections accepted
    uint32_t rejected = 0;          // connections refused at the connection limit
    uint32_t registrations = 0;     // HELLOs accepted
    uint32_t acknowledgements = 0;  // SEQ and SLEEP messages recorded
    uint32_t staleAcknowledgements = 0;  // acknowledgements above the writer's sequence
    uint32_t departures = 0;        // readers that closed or said BYE
    uint32_t protocolErrors = 0;    // malformed or out-of-state messages, missing HELLO
    uint32_t sendFailures = 0;      // ACK or KICK that could not be sent
    uint32_t waits = 0;             // waits for readers started
    uint32_t waitsCompleted = 0;    // ... ended because the readers came back
    uint32_t waitTimeouts = 0;      // ... ended by the timeout
  };

  // One connected, registered reader (diagnostics and tests).
  struct ReaderInfo {
    std::string name;
    int pid = 0;  // from the kernel (SO_PEERCRED), not from the message
    uint64_t sequence = 0;
    bool waiting = false;
  };

  static constexpr uint64_t kNoSequence = ~uint64_t(0);

  WriterKickSm(Dovra::Platform::DebugHandler& handler, std::string rootPath, bool localMem,
               std::string socknamePrefix = "quipu");
  ~WriterKickSm() override;
  WriterKickSm(WriterKickSm const&) = delete;
  WriterKickSm& operator=(WriterKickSm const&) = delete;

  // Takes the table's writer lock and binds the socket (not yet listening, so
  // readers cannot connect before the table files are attached). Throws
  // Dovra::InvalidInitializeException when the path is unusable, another
  // writer holds the lock, or a non-socket file sits at the socket path.
  // Does nothing when the socket exists already.
  void createKickSocket();
  // Starts listening and accepting readers on the current event loop, and
  // starts waiting for the readers on record (see above). Requires
  // createKickSocket(); asserts otherwise.
  void doEnableListen();
  // Disconnects every reader, removes the socket (when it is still ours),
  // ends any wait and releases the lock. The reader count on record is left
  // as it is (no hook is called), so that a writer started later waits for
  // these readers.
  void deleteKickSocket();
  // True when the socket file is in place and is the one this machine bound
  // (always true with localMem). A failure is traced at level 0.
  bool validateSocket() const;

  // Wakes every waiting reader once (see above). Cheap when none waits: that
  // test is inline, as it runs after every notification.
  void doKickSleepers() {
    if (sleeping_ == 0) {
      if (connectedReaders_ != 0) ++stats_.kicksCoalesced;
      return;
    }
    kickSleepers();
  }
  // Lowest acknowledged sequence of the registered readers named
  // `readerName`, or of all of them for the empty name, never above
  // sequence_; kNoSequence (all ones) when there is no such reader.
  uint64_t lowestSequence(std::string const& readerName) const;

  uint32_t connectedReaders() const { return connectedReaders_; }
  uint32_t waitingReaders() const { return sleeping_; }
  Stats stats() const;
  std::vector<ReaderInfo> readers() const;
  bool localMem() const { return localMem_; }
  bool listening() const { return listenControl_ != nullptr; }
  std::string const& socketPath() const { return socketPath_; }
  std::string const& lockPath() const { return lock_.lockFile(); }
  // The descriptor holding the table's writer lock while the socket exists,
  // -1 otherwise (hand it to the writer lock instead of locking again).
  int lockDescriptor() const { return lock_.fd(); }

  // Settings (seconds); take effect for waits and connections started later.
  void readerWaitTimeoutIs(double seconds) { readerWaitTimeout_ = seconds; }
  double readerWaitTimeout() const { return readerWaitTimeout_; }
  void helloTimeoutIs(double seconds) { helloTimeout_ = seconds; }
  double helloTimeout() const { return helloTimeout_; }
  void maxConnectionsIs(uint32_t n) { maxConnections_ = n; }
  uint32_t maxConnections() const { return maxConnections_; }

  // Event-loop handlers.
  void timeout() override;          // handleReaderConnectionTimeout()
  void readFdEvent(int fd) override;  // the listening socket: handleReaderConnection()
  void writeFdEvent(int) override {}

  // Hooks (see above). The defaults keep no record: numReaders() is the
  // connected count, so the base alone never waits; updateNumReaders()
  // completes and releases a waiter once the expected readers are connected;
  // updateSequence() does nothing.
  virtual uint32_t numReaders() const;
  virtual void updateNumReaders();
  virtual void updateSequence(uint64_t const& prevSeq, uint64_t const& seq);

 protected:
  // Drops readers that did not register in time, ends an expired wait, and
  // re-arms the timer for the next deadline.
  void handleReaderConnectionTimeout();
  // Accepts the pending connections.
  void handleReaderConnection();
  // Reads and handles the pending messages of one reader connection.
  void handleReaderMessage(int fd);

  // The last sequence the queue writer issued; it sets and raises it.
  uint64_t sequence_ = 0;
  // Present while the writer waits for the readers on record.
  std::shared_ptr<ReaderWaiter> waitingForReaders;

 private:
  struct Connection {
    uint64_t serial = 0;
    int fd = -1;
    int pid = 0;
    std::shared_ptr<Dovra::Platform::FdControl> control;
    bool registered = false;
    bool waiting = false;
    double helloDeadline = 0.0;
    std::string name;
    uint64_t sequence = 0;  // acknowledged
    uint64_t kickedAt = 0;  // sequence_ when this reader was last woken
  };
  enum class DropKind { Departure, Fault };

  bool ownSocketInPlace(std::string* problem) const;
  void closeListener();
  Connection* find(int fd, uint64_t serial);
  void handleMessage(Connection& conn, KickMessage const& message);
  bool record(Connection& conn, uint64_t seq);
  void declareWaiting(Connection& conn);
  bool sendKick(Connection& conn);
  void dropConnection(int fd, DropKind kind, std::string const& why);
  void closeAll();
  void armTimer();
  void waiterCompleted(ReaderWaiter& waiter);
  void startWaiting(uint32_t expected);

  bool localMem_;
  std::string rootPath_;
  std::string socketPath_;
  WriterLock lock_;  // the table's writer lock, "<prefix>.lock"
  int listenFd_ = -1;
  uint64_t socketDev_ = 0;
  uint64_t socketIno_ = 0;
  std::shared_ptr<Dovra::Platform::FdControl> listenControl_;
  std::shared_ptr<Dovra::Platform::TimerControl> timer_;
  bool acceptPaused_ = false;
  double acceptRetryAt_ = 0.0;
  std::unordered_map<int, Connection> connections_;
  uint64_t nextSerial_ = 1;
  // doKickSleepers() when some reader waits.
  void kickSleepers();

  uint32_t connectedReaders_ = 0;
  uint32_t sleeping_ = 0;
  Stats stats_;
  double readerWaitTimeout_ = 30.0;
  double helloTimeout_ = 10.0;
  uint32_t maxConnections_ = 256;
};

}  // namespace Mem
