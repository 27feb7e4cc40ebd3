#include "Dovra/EventLoop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace Dovra::Platform {

TimeoutHandler::~TimeoutHandler() = default;
CallbackHandler::~CallbackHandler() = default;
FdEventHandler::~FdEventHandler() = default;

namespace {

double monotonicSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

thread_local std::unique_ptr<EventLoop> tCurrentLoop;

// Raised in every child a fork() makes (only the forking thread lives on
// there, so a plain counter will do).
uint64_t gForkGeneration = 0;
void countFork() { ++gForkGeneration; }
int const gForkCounting = ::pthread_atfork(nullptr, nullptr, countFork);

}  // namespace

uint64_t forkGeneration() {
  (void)gForkCounting;
  return gForkGeneration;
}

// ---------------------------------------------------------------- controls

TimerControl::~TimerControl() { cancel(); }

void TimerControl::timeoutIs(double seconds) {
  if (EventLoop* l = loop()) deadlineIs(l->now() + (std::isfinite(seconds) && seconds > 0 ? seconds : 0.0));
}

void TimerControl::deadlineIs(double when) {
  EventLoop* l = loop();
  if (l == nullptr) return;
  l->claim();
  cancel();
  key_ = {when, l->nextSeq_++};
  l->timers_.emplace(key_, this);
  armed_ = true;
}

void TimerControl::cancel() {
  if (EventLoop* l = loop()) l->claim();
  if (!armed_) return;
  armed_ = false;
  if (EventLoop* l = loop()) l->timers_.erase(key_);
}

CallbackControl::~CallbackControl() { cancel(); }

void CallbackControl::schedule() {
  EventLoop* l = loop();
  if (l == nullptr) return;
  l->claim();
  if (scheduled_) return;
  seq_ = l->nextSeq_++;
  l->callbacks_.emplace(seq_, this);
  scheduled_ = true;
}

void CallbackControl::cancel() {
  if (EventLoop* l = loop()) l->claim();
  if (!scheduled_) return;
  scheduled_ = false;
  if (EventLoop* l = loop()) l->callbacks_.erase(seq_);
}

FdControl::~FdControl() {
  if (EventLoop* l = loop()) l->epollRemove(this);
}

void FdControl::readInterestIs(bool on) {
  if (read_ == on) return;
  read_ = on;
  if (EventLoop* l = loop()) l->epollUpdate(this, false);
}

void FdControl::writeInterestIs(bool on) {
  if (write_ == on) return;
  write_ = on;
  if (EventLoop* l = loop()) l->epollUpdate(this, false);
}

// ---------------------------------------------------------------- the loop

EventLoop::EventLoop() : self_(std::make_shared<EventLoop*>(this)) {
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(errno));
  generation_ = forkGeneration();
}

// A child forked from a process that used this loop inherits the loop, with
// every timer, callback and descriptor the parent had armed, scheduled or
// watched, and the parent's epoll descriptor. None of it is the child's:
// the inherited descriptors share their open files with the parent, so
// whichever process reads first takes the other's events (a file watch's
// events, a connection's messages), and the handlers are the child's copies
// of the parent's objects. The child's first use of the loop therefore
// gives it a private epoll set and forgets them all: the child serves only
// what it arms, schedules or watches itself. An inherited control stays a
// valid handle (cancelling or releasing it does nothing); armed or
// scheduled again in the child it serves there, and an inherited descriptor
// is watched in the child only when registered anew.
void EventLoop::claim() {
  if (generation_ == forkGeneration()) return;
  generation_ = forkGeneration();
  int const fresh = ::epoll_create1(EPOLL_CLOEXEC);
  if (fresh < 0) throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(errno));
  ::close(epollFd_);
  epollFd_ = fresh;
  for (auto& [key, timer] : timers_) timer->armed_ = false;
  for (auto& [seq, cb] : callbacks_) cb->scheduled_ = false;
  timers_.clear();
  callbacks_.clear();
  fds_.clear();
}

int EventLoop::epollFd() {
  claim();
  return epollFd_;
}

EventLoop::~EventLoop() {
  // Controls that outlive the loop find it gone and do nothing.
  *self_ = nullptr;
  for (auto& [key, timer] : timers_) timer->armed_ = false;
  for (auto& [seq, cb] : callbacks_) cb->scheduled_ = false;
  ::close(epollFd_);
}

EventLoop& EventLoop::current() {
  if (!tCurrentLoop) tCurrentLoop = std::make_unique<EventLoop>();
  return *tCurrentLoop;
}

double EventLoop::now() const { return manual_ ? manualNow_ : monotonicSeconds(); }

void EventLoop::manualClockIs(bool manual) {
  if (manual == manual_) return;
  // Keep time continuous across the switch so armed deadlines stay meaningful.
  manualNow_ = monotonicSeconds();
  manual_ = manual;
}

void EventLoop::advance(double seconds) {
  if (!manual_) throw std::logic_error("EventLoop::advance() needs the manual clock");
  double const target = manualNow_ + (seconds > 0 ? seconds : 0.0);
  for (;;) {
    runOnce(0.0);
    if (timers_.empty() || timers_.begin()->first.first > target) break;
    manualNow_ = std::max(manualNow_, timers_.begin()->first.first);
  }
  manualNow_ = target;
  runOnce(0.0);
}

std::shared_ptr<TimerControl> EventLoop::newTimerControl(TimeoutHandler* handler) {
  return std::shared_ptr<TimerControl>(new TimerControl(self_, handler));
}

std::shared_ptr<CallbackControl> EventLoop::newCallbackControl(CallbackHandler* handler) {
  return std::shared_ptr<CallbackControl>(new CallbackControl(self_, handler));
}

std::shared_ptr<FdControl> EventLoop::newFdControl(FdEventHandler* handler, int fd) {
  std::shared_ptr<FdControl> control(new FdControl(self_, handler, fd));
  control->id_ = nextSeq_++;
  // In a forked child, take the private epoll set before the new descriptor
  // joins the watch list.
  claim();
  fds_.emplace(control->id_, control.get());
  epollUpdate(control.get(), true);
  return control;
}

void EventLoop::epollUpdate(FdControl* control, bool add) {
  claim();
  // An inherited descriptor the child does not watch.
  if (!add && fds_.count(control->id_) == 0) return;
  epoll_event ev{};
  ev.events = (control->read_ ? EPOLLIN : 0u) | (control->write_ ? EPOLLOUT : 0u);
  ev.data.u64 = control->id_;
  if (::epoll_ctl(epollFd(), add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, control->fd_, &ev) != 0) {
    int const err = errno;
    if (add) fds_.erase(control->id_);
    throw std::runtime_error("epoll_ctl fd " + std::to_string(control->fd_) + ": " + std::strerror(err));
  }
}

void EventLoop::epollRemove(FdControl* control) {
  if (fds_.erase(control->id_) == 0) return;
  // The descriptor may already be closed by its owner; epoll then dropped it.
  ::epoll_ctl(epollFd(), EPOLL_CTL_DEL, control->fd_, nullptr);
}

size_t EventLoop::fireDueTimers(double upTo) {
  // Only timers armed before this round: a handler re-arming with no delay
  // runs again next round.
  uint64_t const roundSeq = nextSeq_;
  size_t fired = 0;
  while (!timers_.empty()) {
    auto it = timers_.begin();
    if (it->first.first > upTo || it->first.second >= roundSeq) break;
    TimerControl* timer = it->second;
    timers_.erase(it);
    timer->armed_ = false;
    TimeoutHandler* handler = timer->handler_;
    ++fired;
    try {
      handler->timeout();
    } catch (...) {
      if (!handler->handleTimeoutException()) throw;
    }
  }
  return fired;
}

size_t EventLoop::runCallbacks() {
  uint64_t const roundSeq = nextSeq_;
  size_t ran = 0;
  while (!callbacks_.empty()) {
    auto it = callbacks_.begin();
    if (it->first >= roundSeq) break;
    CallbackControl* cb = it->second;
    callbacks_.erase(it);
    cb->scheduled_ = false;
    CallbackHandler* handler = cb->handler_;
    ++ran;
    try {
      handler->callback();
    } catch (...) {
      if (!handler->handleCallbackException()) throw;
    }
  }
  return ran;
}

size_t EventLoop::pollFds(double maxWait) {
  int timeoutMs = 0;
  if (maxWait > 0) {
    double wait = maxWait;
    if (!manual_ && !timers_.empty()) wait = std::min(wait, std::max(0.0, timers_.begin()->first.first - now()));
    timeoutMs = int(std::ceil(std::min(wait, 3600.0) * 1000.0));
  }
  epoll_event events[64];
  int n;
  do {
    n = ::epoll_wait(epollFd(), events, 64, timeoutMs);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw std::runtime_error(std::string("epoll_wait: ") + std::strerror(errno));
  size_t dispatched = 0;
  for (int i = 0; i < n; ++i) {
    uint64_t const id = events[i].data.u64;
    uint32_t const what = events[i].events;
    // Looked up again before each call: an earlier handler may have removed it.
    auto it = fds_.find(id);
    if (it == fds_.end()) continue;
    FdControl* control = it->second;
    int const fd = control->fd_;
    FdEventHandler* handler = control->handler_;
    bool const readable = what & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP);
    if (readable && control->read_) {
      ++dispatched;
      try {
        handler->readFdEvent(fd);
      } catch (...) {
        if (!handler->handleFdException(fd)) throw;
      }
      it = fds_.find(id);
      if (it == fds_.end()) continue;
      control = it->second;
    }
    if ((what & (EPOLLOUT | EPOLLERR)) && control->write_) {
      ++dispatched;
      try {
        handler->writeFdEvent(fd);
      } catch (...) {
        if (!handler->handleFdException(fd)) throw;
      }
    }
  }
  return dispatched;
}

size_t EventLoop::runOnce(double maxWait) {
  claim();
  size_t n = fireDueTimers(now());
  n += runCallbacks();
  bool const moreReady = !callbacks_.empty() ||
                         (!timers_.empty() && timers_.begin()->first.first <= now());
  n += pollFds(n > 0 || moreReady ? 0.0 : maxWait);
  return n;
}

bool EventLoop::runUntil(std::function<bool()> const& done, double timeout) {
  double const end = monotonicSeconds() + timeout;
  while (!done()) {
    double const left = end - monotonicSeconds();
    if (left <= 0) return done();
    runOnce(std::min(left, 0.05));
  }
  return true;
}

void EventLoop::run() {
  stopped_ = false;
  while (!stopped_) runOnce(1.0);
}

std::shared_ptr<TimerControl> getTimerControl(TimeoutHandler* handler) {
  return EventLoop::current().newTimerControl(handler);
}

std::shared_ptr<CallbackControl> getCallbackControl(CallbackHandler* handler) {
  return EventLoop::current().newCallbackControl(handler);
}

std::shared_ptr<FdControl> getFdControl(FdEventHandler* handler, int fd) {
  return EventLoop::current().newFdControl(handler, fd);
}

}  // namespace Dovra::Platform

namespace Dovra {
double time() { return Platform::EventLoop::current().now(); }
}  // namespace Dovra
