// Attaching, reconnecting, detaching and taking a table out of service.
#include <syslog.h>
#include <unistd.h>

#include "FrontEndFixture.h"

namespace FrontEndTest {
namespace {

// Runs a table in the reader modes through attach, reconnect, detach and controlDetach, with
// counted FakeImpl objects in place of real readers and shadows. SetUp binds t to a process-local
// writer; open() then initialises it, and each readiness signal is appended to `ready` in the
// order it arrives. Where an attach is meant to succeed, publish() has to come first, since a
// fake's initialize() fails while it reads 0 as the writer id. Replaced implementations may
// outlive the call that replaced them, so the tests run loopTurn() before they compare
// Fakes::built with Fakes::destroyed.
struct Attach : FrontEnd {
  Table t;
  std::vector<bool> ready;
  void SetUp() override {
    FrontEnd::SetUp();
    bind(t);
  }
  // Opens t in `mode`, asynchronous, readiness recorded.
  void open(QuipuType mode, bool notifyFlush = true) {
    Quipu::MapDescriptor md = descriptor(mode, false);
    // init() refuses an onReadyFn in synchronous mode, so the recording callback needs this set.
    md.asynchronous = true;
    md.notifyFlush = notifyFlush;
    md.onReadyFn = [this](Quipu::ControlBase*, bool r) { ready.push_back(r); };
    t.init(md);
  }
};

TEST_F(Attach, AReaderAttachesToALiveWriterAndAFailedAttachKeepsThePlaceholder) {
  open(QuipuType::reader);
  TBase const* const placeholder = t.impl();
  EXPECT_EQ(t.mountStatus(), 0u);
  Dovra::Platform::CaptureSink sink;
  t.debugHandler().levelMaskIs(0x7);
  t.attach();  // no writer yet
  EXPECT_EQ(t.impl(), placeholder);
  EXPECT_TRUE(sink.contains("QuipuMap::attach() attempting to attach " + root() + " as reader"));
  EXPECT_TRUE(sink.contains("QuipuMap::attach() initialize failed for " + root()));
  loopTurn();
  // open() and the failed attach() together built a single fake, and after the loop turn it is
  // gone.
  EXPECT_EQ(Fakes::built, 1);
  EXPECT_EQ(Fakes::destroyed, 1);

  publish(0x10001);
  t.attach();
  EXPECT_TRUE(sink.contains("QuipuMap::attach() successful"));
  EXPECT_EQ(t.mountStatus(), 1u);
  EXPECT_EQ(t.fenixId(), 0x10001u);
  // One signal in all: neither open() without a writer nor the failed attach() reported false.
  EXPECT_EQ(ready, std::vector<bool>{true});
  // The settings reach the implementation before it initialises.
  EXPECT_EQ(Fakes::last()->yieldTime, 0.05);
  EXPECT_EQ(Fakes::last()->sample, 8u);
  EXPECT_TRUE(Fakes::last()->notifyingFlag);
}

TEST_F(Attach, TheShadowFlagsWord) {
  struct Case {
    QuipuType mode;
    bool async, notifyFlush;
    uint32_t flags;
  };
  // Each option adds its own bit: keyshadow 1, asynchronous 2, notifyFlush 4. The first four rows
  // show 0 and each bit alone, the last 1 + 2 + 4 = 7.
  std::vector<Case> cases = {{QuipuType::shadow, false, false, 0}, {QuipuType::keyshadow, false, false, 1},
                             {QuipuType::shadow, true, false, 2},  {QuipuType::shadow, false, true, 4},
                             {QuipuType::keyshadow, true, true, 7}};
  publish(0x10001);
  for (auto const& c : cases) {
    Table s;
    s.bindForTest(table);
    Quipu::MapDescriptor md = descriptor(c.mode, false);
    md.asynchronous = c.async;
    md.notifyFlush = c.notifyFlush;
    s.init(md);
    // last() is null when no fake is alive, so this stops the test before the flags are read
    // through it.
    ASSERT_NE(Fakes::last(), nullptr);
    EXPECT_EQ(Fakes::last()->flags, c.flags) << c.mode << " async:" << c.async << " notifyFlush:" << c.notifyFlush;
  }
}

TEST_F(Attach, AnAttachedShadowReconnectsInPlaceAndIsReplacedWhenThatFails) {
  publish(0x10001);
  open(QuipuType::shadow);
  TBase const* const shadow = t.impl();
  FakeState* s = Fakes::last();
  EXPECT_EQ(t.mountStatus(), 2u);
  // The fake stays initialised, so its next initialize() takes the reconnect branch: connected
  // becomes true again because connectShadows is set and fenix is still 0x10001.
  s->connected = false;
  t.attach();
  EXPECT_EQ(t.impl(), shadow) << "no new shadow for a reconnect";
  EXPECT_EQ(s->initializeCalls, 2);
  EXPECT_EQ(t.mountStatus(), 2u);
  EXPECT_EQ(ready, std::vector<bool>{true}) << "a reconnect signals nothing";

  s->connected = false;
  // Now the reconnect branch returns false, so attach() has to give this shadow up.
  Fakes::connectShadows = false;
  t.attach();
  EXPECT_NE(t.impl(), shadow);
  EXPECT_EQ(t.impl()->type(), QuipuType::reader) << "a fresh placeholder";
  EXPECT_EQ(t.mountStatus(), 0u);
  // Read s before the loop turn: the shadow is destroyed by then and the pointer dangles.
  EXPECT_EQ(s->detachCalls, 1) << "the replaced shadow stops its work at once";
  loopTurn();
  EXPECT_EQ(Fakes::destroyed, 1);
}

TEST_F(Attach, DetachChainsPlaceholdersAndTheNextAttachFreesThemAll) {
  publish(0x10001);
  open(QuipuType::reader);
  ASSERT_EQ(Fakes::built, 1);
  t.detach();
  t.detach();
  // The second detach() reports false again, although nothing was attached any more.
  EXPECT_EQ(ready, (std::vector<bool>{true, false, false}));
  auto const* outer = dynamic_cast<Table::Placeholder const*>(t.impl());
  ASSERT_NE(outer, nullptr);
  // Each detach() wraps what was there before, which gives outer -> inner -> the reader. The
  // reader is therefore still alive and destroyed is 0 until the next attach() lets the chain go.
  auto const* inner = dynamic_cast<Table::Placeholder const*>(outer->previous());
  ASSERT_NE(inner, nullptr);
  // FakeState is no base of TBase; the cast crosses over through FakeImpl, which inherits from
  // both.
  EXPECT_NE(dynamic_cast<FakeState const*>(inner->previous()), nullptr);
  EXPECT_EQ(Fakes::destroyed, 0);
  t.attach();
  loopTurn();
  EXPECT_EQ(Fakes::built, 2);
  EXPECT_EQ(Fakes::destroyed, 1);
  EXPECT_EQ(t.mountStatus(), 1u);
}

TEST_F(Attach, AnAttachWhoseInitializeRaisesKeepsThePreviousImplementation) {
  publish(0x10001);
  // A writer id is already published, so without this scripted false open() would mount the table
  // and no placeholder would be left to compare with.
  Fakes::onInitialize = [](FakeState&) -> std::optional<bool> { return false; };
  open(QuipuType::reader);
  TBase const* const placeholder = t.impl();
  Fakes::onInitialize = [](FakeState&) -> std::optional<bool> {
    throw Dovra::InvalidInitializeException("Hardware does not support Atomics", true);
  };
  EXPECT_EQ(raised([&] { t.attach(); }), "Dovra::InvalidInitializeException: Hardware does not support Atomics");
  EXPECT_EQ(t.impl(), placeholder);
  loopTurn();
  EXPECT_EQ(Fakes::built, Fakes::destroyed);
}

TEST_F(Attach, ControlDetachAndCleanupAndDetach) {
  // The leading "assert:" is how raised() marks an AssertException, as opposed to a
  // Dovra::Exception, which it prints with its name.
  EXPECT_EQ(raised([&] { t.cleanupAndDetach(); }),
            "assert: QuipuMap::cleanupAndDetach() trying to cleanup uninitialized quipu. initialized_:0");

  // A reader refuses cleanup: the table stays attached and open.
  publish(0x10001);
  open(QuipuType::reader);
  EXPECT_EQ(raised([&] { t.cleanupAndDetach(); }),
            "Dovra::NoPermissionException: cleanup to read-only Quipu table");
  EXPECT_TRUE(t.initialized());
  EXPECT_EQ(t.mountStatus(), 1u);

  // controlDetach: placeholder, no watcher, not initialised; init may then
  // choose another mode.
  t.controlDetach();
  EXPECT_FALSE(t.initialized());
  EXPECT_EQ(t.watcher(), nullptr);
  EXPECT_EQ(t.mountStatus(), 0u);
  ::unlink((root() + "/fenix").c_str());
  t.init(descriptor(QuipuType::writer, false));
  ASSERT_NE(t.watcher(), nullptr);
  t.impl()->write(TRecord(1, 1), true);
  // Proves that the write created the file, so that its absence after cleanupAndDetach() means it
  // was removed.
  ASSERT_EQ(::access((root() + "/slots").c_str(), F_OK), 0);
  t.cleanupAndDetach();
  EXPECT_FALSE(t.initialized());
  EXPECT_EQ(t.watcher(), nullptr);
  EXPECT_NE(::access((root() + "/slots").c_str(), F_OK), 0);
  EXPECT_NE(::access((root() + "/fenix").c_str(), F_OK), 0);
}

TEST_F(Attach, TryAttachMountsAndReportsOnceToTheSystemLog) {
  // Takes over from the fixture's own capture and hands the log back when the test ends, so
  // log.lines holds just this test's lines.
  SyslogCapture log;
  // No watcher: nothing but the first trace.
  t.tryAttach();
  open(QuipuType::reader);
  t.tryAttach();  // no writer: no report
  EXPECT_TRUE(log.lines.empty());
  publish(0x10001);
  t.tryAttach();
  // Three tryAttach() calls so far, one line: only the call that mounted the table wrote to the
  // log.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].first, LOG_LOCAL5 | LOG_DEBUG);
  EXPECT_EQ(log.lines[0].second, "CANARY: mounted " + root() + " mountStatus:1");
  Dovra::Platform::CaptureSink sink;
  t.debugHandler().levelMaskIs(1u << 5);
  t.tryAttach();  // mounted: only traces
  EXPECT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(sink.contains("QuipuMap::tryAttach() " + root() + " is already mounted, mountStatus:1"));

  // A writer table does nothing.
  Table w;
  // A path of its own keeps this writer away from the id published for t.
  w.bindForTest("status/w");
  w.init(descriptor(QuipuType::writer, false));
  w.tryAttach();
  EXPECT_EQ(log.lines.size(), 1u);
}

}  // namespace
}  // namespace FrontEndTest
