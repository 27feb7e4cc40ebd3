// The host's event loop: timers, deferred callbacks and file-descriptor
// events, dispatched on one thread.
//
// Components never own a loop. They ask for a control bound to a handler
// (getTimerControl, getCallbackControl, getFdControl); the control belongs to
// the calling thread's current loop (EventLoop::current()). The host runs the
// loop; tests run it step by step with runOnce() or runUntil().
//
// Lifetime rules, which make re-entrancy safe:
//  - Releasing the last handle of a control cancels what it had pending and
//    removes its descriptor from epoll. No handler is called after its
//    control is gone.
//  - A handler may, while being dispatched, destroy its own control, itself,
//    or any other handler and control: the loop looks each pending item up
//    again right before calling it and never touches an item after the call.
//  - Work armed or scheduled during a dispatch round runs in a later round,
//    so a handler that re-arms itself with no delay cannot starve the loop.
//
// An exception escaping a handler is offered to the handler's exception hook
// (handleTimeoutException, handleCallbackException, handleFdException); the
// hooks return false by default, and the exception then leaves runOnce().
//
// Clock: the loop reads a monotonic clock in seconds. A loop may be switched
// to a manual clock (manualClockIs(true)); time then moves only by advance(),
// which fires the timers that fall due in deadline order, each at its own
// deadline, so that long timers are tested without waiting.
//
// Fork: a child forked without exec inherits the forking thread's loop with
// everything the parent had armed, scheduled or watched. The child's loop
// serves none of it (an inherited descriptor shares its open file with the
// parent, and reading it would take the parent's events); from its first
// use in the child it serves only what the child arms, schedules or watches.
//
// Not thread-safe: a loop and its controls are used from one thread. Each
// thread has its own current loop.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <unordered_map>

namespace Dovra::Platform {

class TimeoutHandler {
 public:
  virtual ~TimeoutHandler();
  virtual void timeout() = 0;
  virtual bool handleTimeoutException() { return false; }
};

class CallbackHandler {
 public:
  virtual ~CallbackHandler();
  virtual void callback() = 0;
  virtual bool handleCallbackException() { return false; }
};

class FdEventHandler {
 public:
  virtual ~FdEventHandler();
  virtual void readFdEvent(int fd) = 0;
  virtual void writeFdEvent(int) {}
  virtual bool handleFdException(int) { return false; }
};

class EventLoop;

class TimerControl {
 public:
  ~TimerControl();
  TimerControl(TimerControl const&) = delete;
  TimerControl& operator=(TimerControl const&) = delete;

  // Arms the timer to fire `seconds` from now, replacing any earlier arming.
  void timeoutIs(double seconds);
  // Arms the timer for an absolute time on the loop's clock.
  void deadlineIs(double when);
  void cancel();
  bool armed() const { return armed_; }
  double deadline() const { return key_.first; }

 private:
  friend class EventLoop;
  TimerControl(std::shared_ptr<EventLoop*> loop, TimeoutHandler* handler)
      : loop_(std::move(loop)), handler_(handler) {}
  EventLoop* loop() const { return *loop_; }
  std::shared_ptr<EventLoop*> loop_;  // null inside once the loop is gone
  TimeoutHandler* handler_;
  bool armed_ = false;
  std::pair<double, uint64_t> key_{0.0, 0};
};

class CallbackControl {
 public:
  ~CallbackControl();
  CallbackControl(CallbackControl const&) = delete;
  CallbackControl& operator=(CallbackControl const&) = delete;

  // Schedules one later call of callback(); scheduling again while a call is
  // pending does nothing.
  void schedule();
  void cancel();
  bool scheduled() const { return scheduled_; }

 private:
  friend class EventLoop;
  CallbackControl(std::shared_ptr<EventLoop*> loop, CallbackHandler* handler)
      : loop_(std::move(loop)), handler_(handler) {}
  EventLoop* loop() const { return *loop_; }
  std::shared_ptr<EventLoop*> loop_;
  CallbackHandler* handler_;
  bool scheduled_ = false;
  uint64_t seq_ = 0;
};

class FdControl {
 public:
  ~FdControl();
  FdControl(FdControl const&) = delete;
  FdControl& operator=(FdControl const&) = delete;

  int fd() const { return fd_; }
  void readInterestIs(bool on);
  void writeInterestIs(bool on);
  bool readInterest() const { return read_; }
  bool writeInterest() const { return write_; }

 private:
  friend class EventLoop;
  FdControl(std::shared_ptr<EventLoop*> loop, FdEventHandler* handler, int fd)
      : loop_(std::move(loop)), handler_(handler), fd_(fd) {}
  EventLoop* loop() const { return *loop_; }
  std::shared_ptr<EventLoop*> loop_;
  FdEventHandler* handler_;
  int fd_;
  uint64_t id_ = 0;
  bool read_ = true;
  bool write_ = false;
};

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(EventLoop const&) = delete;
  EventLoop& operator=(EventLoop const&) = delete;

  // The calling thread's loop, made on first use.
  static EventLoop& current();

  double now() const;
  void manualClockIs(bool manual);
  bool manualClock() const { return manual_; }
  // Manual clock only: moves time forward by `seconds`, firing the timers
  // that fall due (and the callbacks and descriptor events ready meanwhile).
  void advance(double seconds);

  // One dispatch round: due timers, then pending callbacks, then descriptor
  // events, waiting up to `maxWait` seconds for a descriptor when nothing
  // else is ready (a real-clock timer shortens the wait). Returns the number
  // of handlers called.
  size_t runOnce(double maxWait = 0.0);
  // Runs rounds until `done()` is true (returns true) or `timeout` seconds of
  // real time have passed (returns false).
  bool runUntil(std::function<bool()> const& done, double timeout);
  // Runs until stop() is called from a handler.
  void run();
  void stop() { stopped_ = true; }

  size_t pendingTimers() const { return timers_.size(); }
  size_t pendingCallbacks() const { return callbacks_.size(); }
  size_t watchedFds() const { return fds_.size(); }

  std::shared_ptr<TimerControl> newTimerControl(TimeoutHandler* handler);
  std::shared_ptr<CallbackControl> newCallbackControl(CallbackHandler* handler);
  std::shared_ptr<FdControl> newFdControl(FdEventHandler* handler, int fd);

 private:
  friend class TimerControl;
  friend class CallbackControl;
  friend class FdControl;

  size_t fireDueTimers(double upTo);
  size_t runCallbacks();
  size_t pollFds(double maxWait);
  void epollUpdate(FdControl* control, bool add);
  void epollRemove(FdControl* control);
  int epollFd();
  // In a child forked since this loop was last used: what the parent had
  // armed, scheduled or watched is dropped, and epoll is the child's own.
  void claim();

  std::shared_ptr<EventLoop*> self_;
  int epollFd_ = -1;
  uint64_t generation_ = 0;  // forkGeneration() when epollFd_ was made
  bool manual_ = false;
  double manualNow_ = 0.0;
  bool stopped_ = false;
  uint64_t nextSeq_ = 1;
  std::map<std::pair<double, uint64_t>, TimerControl*> timers_;
  std::map<uint64_t, CallbackControl*> callbacks_;  // by scheduling order
  std::unordered_map<uint64_t, FdControl*> fds_;     // by registration id
};

// How many fork()s lie between the process that started the program and
// this one: 0 in the program's first process, and one more in each child
// (objects compare it to tell that they were inherited through a fork).
uint64_t forkGeneration();

std::shared_ptr<TimerControl> getTimerControl(TimeoutHandler* handler);
std::shared_ptr<CallbackControl> getCallbackControl(CallbackHandler* handler);
// Watches `fd` for reading (write interest off) on the current loop. The
// descriptor stays owned by the caller.
std::shared_ptr<FdControl> getFdControl(FdEventHandler* handler, int fd);

}  // namespace Dovra::Platform

namespace Dovra {
// The platform clock: seconds on the current thread's loop clock (monotonic).
double time();
}  // namespace Dovra
