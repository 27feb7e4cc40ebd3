#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Dovra/EventLoop.h"

namespace {

using namespace Dovra::Platform;

class EventLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { loop().manualClockIs(true); }
  void TearDown() override {
    loop().runOnce(0);
    loop().manualClockIs(false);
  }
  static EventLoop& loop() { return EventLoop::current(); }
};

struct Timer : TimeoutHandler {
  std::vector<std::string>* log;
  std::string name;
  std::shared_ptr<TimerControl> control = getTimerControl(this);
  Timer(std::vector<std::string>* l, std::string n) : log(l), name(std::move(n)) {}
  // The time since `base` to the nearest second: clock values are large, so
  // a deadline 60 s after `base` can read back as 59.999... .
  void timeout() override { log->push_back(name + "@" + std::to_string(std::lround(Dovra::time() - base))); }
  static inline double base = 0;
};

TEST_F(EventLoopTest, TimersFireInDeadlineOrderAtTheirOwnTime) {
  std::vector<std::string> log;
  Timer::base = loop().now();
  Timer a(&log, "a"), b(&log, "b"), c(&log, "c");
  c.control->timeoutIs(60.0);
  a.control->timeoutIs(5.0);
  b.control->timeoutIs(5.0);
  loop().advance(4.0);
  EXPECT_TRUE(log.empty());
  loop().advance(100.0);
  EXPECT_EQ(log, (std::vector<std::string>{"a@5", "b@5", "c@60"}));
  EXPECT_FALSE(a.control->armed());
}

TEST_F(EventLoopTest, RearmingReplacesAndCancelStops) {
  std::vector<std::string> log;
  Timer::base = loop().now();
  Timer a(&log, "a"), b(&log, "b");
  a.control->timeoutIs(10.0);
  loop().advance(8.0);
  a.control->timeoutIs(10.0);  // the latest arming counts: now due at 18
  b.control->timeoutIs(1.0);
  b.control->cancel();
  loop().advance(9.0);
  EXPECT_TRUE(log.empty());
  loop().advance(1.0);
  EXPECT_EQ(log, (std::vector<std::string>{"a@18"}));
  EXPECT_EQ(loop().pendingTimers(), 0u);
}

TEST_F(EventLoopTest, ReleasingTheLastHandleCancelsATimer) {
  std::vector<std::string> log;
  auto t = std::make_unique<Timer>(&log, "gone");
  t->control->timeoutIs(1.0);
  EXPECT_EQ(loop().pendingTimers(), 1u);
  t.reset();
  EXPECT_EQ(loop().pendingTimers(), 0u);
  loop().advance(2.0);
  EXPECT_TRUE(log.empty());
}

struct Callback : CallbackHandler {
  int calls = 0;
  std::function<void()> onCall;
  std::shared_ptr<CallbackControl> control = getCallbackControl(this);
  void callback() override {
    ++calls;
    if (onCall) onCall();
  }
};

TEST_F(EventLoopTest, DeferredCallbackRunsOnceAndIsCancelledByHandleRelease) {
  Callback a;
  a.control->schedule();
  a.control->schedule();  // still one pending run
  EXPECT_EQ(loop().runOnce(0), 1u);
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(loop().runOnce(0), 0u);

  auto b = std::make_unique<Callback>();
  b->control->schedule();
  std::shared_ptr<CallbackControl> extra = b->control;  // a second handle
  b->control.reset();
  EXPECT_TRUE(extra->scheduled());  // still held: still pending
  extra->cancel();
  EXPECT_FALSE(extra->scheduled());
  extra->schedule();
  extra.reset();  // last handle gone: the pending run is dropped
  EXPECT_EQ(loop().pendingCallbacks(), 0u);
  EXPECT_EQ(loop().runOnce(0), 0u);
  EXPECT_EQ(b->calls, 0);
}

TEST_F(EventLoopTest, CallbackThatReschedulesItselfRunsInTheNextRound) {
  Callback a;
  a.onCall = [&] {
    if (a.calls < 3) a.control->schedule();
  };
  a.control->schedule();
  EXPECT_EQ(loop().runOnce(0), 1u);
  EXPECT_EQ(loop().runOnce(0), 1u);
  EXPECT_EQ(loop().runOnce(0), 1u);
  EXPECT_EQ(loop().runOnce(0), 0u);
  EXPECT_EQ(a.calls, 3);
}

struct SelfDestroyer : CallbackHandler {
  std::unique_ptr<SelfDestroyer>* owner;
  std::unique_ptr<Callback>* victim;
  std::shared_ptr<CallbackControl> control = getCallbackControl(this);
  void callback() override {
    victim->reset();  // another handler, pending in the same round
    owner->reset();   // this handler and its control
  }
};

TEST_F(EventLoopTest, HandlerMayDestroyItselfAndAnotherPendingHandlerMidDispatch) {
  auto victim = std::make_unique<Callback>();
  auto self = std::make_unique<SelfDestroyer>();
  self->owner = &self;
  self->victim = &victim;
  Callback survivor;
  self->control->schedule();
  victim->control->schedule();
  survivor.control->schedule();
  EXPECT_EQ(loop().runOnce(0), 2u);  // self, then survivor; victim was dropped
  EXPECT_EQ(self, nullptr);
  EXPECT_EQ(victim, nullptr);
  EXPECT_EQ(survivor.calls, 1);
}

struct Reader : FdEventHandler {
  int fd;
  std::string got;
  std::function<void()> onRead;
  std::shared_ptr<FdControl> control;
  explicit Reader(int f) : fd(f), control(getFdControl(this, f)) {}
  void readFdEvent(int f) override {
    char buf[64];
    ssize_t n = ::read(f, buf, sizeof buf);
    if (n > 0) got.append(buf, size_t(n));
    if (onRead) onRead();
  }
};

struct SocketPair {
  int fds[2];
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

TEST_F(EventLoopTest, FdReadinessOnARealSocketPair) {
  SocketPair sp;
  Reader r(sp.fds[1]);
  EXPECT_EQ(loop().runOnce(0), 0u);
  ASSERT_EQ(::write(sp.fds[0], "kick", 4), 4);
  EXPECT_TRUE(loop().runUntil([&] { return r.got == "kick"; }, 5.0));
  r.control->readInterestIs(false);
  ASSERT_EQ(::write(sp.fds[0], "x", 1), 1);
  EXPECT_EQ(loop().runOnce(0.01), 0u);
  r.control->readInterestIs(true);
  EXPECT_TRUE(loop().runUntil([&] { return r.got == "kickx"; }, 5.0));
}

TEST_F(EventLoopTest, FdHandlerDestroyingAnotherReadyHandlerSkipsIt) {
  SocketPair a, b;
  auto ra = std::make_unique<Reader>(a.fds[1]);
  auto rb = std::make_unique<Reader>(b.fds[1]);
  bool destroyed = false;
  // Whichever is dispatched first destroys the other.
  ra->onRead = [&] { rb.reset(), destroyed = true; };
  rb->onRead = [&] { ra.reset(), destroyed = true; };
  ASSERT_EQ(::write(a.fds[0], "1", 1), 1);
  ASSERT_EQ(::write(b.fds[0], "2", 1), 1);
  EXPECT_EQ(loop().runOnce(0.5), 1u);
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE((ra == nullptr) != (rb == nullptr));
  EXPECT_EQ(loop().watchedFds(), 1u);
}

struct Thrower : TimeoutHandler {
  bool swallow = false;
  int hooks = 0;
  std::shared_ptr<TimerControl> control = getTimerControl(this);
  void timeout() override { throw std::runtime_error("boom"); }
  bool handleTimeoutException() override {
    ++hooks;
    return swallow;
  }
};

TEST_F(EventLoopTest, ExceptionHookDecidesWhetherAnExceptionLeavesTheLoop) {
  Thrower t;
  t.control->timeoutIs(1.0);
  EXPECT_THROW(loop().advance(2.0), std::runtime_error);
  EXPECT_EQ(t.hooks, 1);
  t.swallow = true;
  t.control->timeoutIs(1.0);
  EXPECT_NO_THROW(loop().advance(2.0));
  EXPECT_EQ(t.hooks, 2);
}

TEST(EventLoopRealClockTest, RealTimerWaitsAboutItsDelay) {
  EventLoop& loop = EventLoop::current();
  ASSERT_FALSE(loop.manualClock());
  std::vector<std::string> log;
  Timer t(&log, "t");
  double const start = loop.now();
  t.control->timeoutIs(0.05);
  EXPECT_TRUE(loop.runUntil([&] { return !log.empty(); }, 5.0));
  EXPECT_GE(loop.now() - start, 0.05);
}

}  // namespace

namespace {

// A child forked from a process whose loop watches a descriptor must get a
// private epoll set: what the child registers or drops never reaches the
// parent's loop.
TEST(EventLoopForkTest, ChildChangesNeverReachTheParentsWatchList) {
  auto& loop = EventLoop::current();
  SocketPair sp;
  SocketPair other;
  auto reader = std::make_unique<Reader>(sp.fds[1]);
  pid_t const child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's first act is a watch of its own (registered once in its
    // private set), then it drops the inherited one.
    int code = 0;
    try {
      Reader mine(other.fds[1]);
      reader.reset();
      code = loop.watchedFds() == 1 ? 0 : 1;
    } catch (...) {
      code = 2;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(::write(sp.fds[0], "still", 5), 5);
  EXPECT_TRUE(loop.runUntil([&] { return reader->got == "still"; }, 5.0));
  ASSERT_EQ(::write(other.fds[0], "x", 1), 1);
  EXPECT_EQ(loop.runOnce(0.01), 0u);
}

struct Call : CallbackHandler {
  int calls = 0;
  std::shared_ptr<CallbackControl> control = getCallbackControl(this);
  void callback() override { ++calls; }
};
struct Expiry : TimeoutHandler {
  int fired = 0;
  std::shared_ptr<TimerControl> control = getTimerControl(this);
  void timeout() override { ++fired; }
};

// A child forked without exec: its loop serves nothing the parent had
// watched, armed or scheduled (a descriptor readable in both processes is
// left to the parent, whose bytes they are), and serves what the child arms
// and schedules itself, inherited handles included.
TEST(EventLoopForkTest, AChildsLoopServesNothingItInherited) {
  auto& loop = EventLoop::current();
  SocketPair sp;
  Reader reader(sp.fds[1]);
  Call call;
  Expiry expiry;
  call.control->schedule();
  expiry.control->timeoutIs(0);
  ASSERT_EQ(::write(sp.fds[0], "parent's", 8), 8);
  pid_t const child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    for (int i = 0; i < 5; ++i) loop.runOnce(0.01);
    if (!reader.got.empty() || call.calls != 0 || expiry.fired != 0) code |= 1;
    if (call.control->scheduled() || expiry.control->armed()) code |= 2;
    // Handles inherited from the parent serve once used here.
    call.control->schedule();
    expiry.control->timeoutIs(0);
    for (int i = 0; i < 3; ++i) loop.runOnce(0.01);
    if (call.calls != 1 || expiry.fired != 1) code |= 4;
    if (!reader.got.empty()) code |= 8;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(loop.runUntil([&] { return reader.got == "parent's" && call.calls == 1 && expiry.fired == 1; }, 5.0));
}

}  // namespace
