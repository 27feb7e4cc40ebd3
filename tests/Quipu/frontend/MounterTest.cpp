// The remount watcher: its decision table, its 60 s retry on the loop's
// manual clock, the fenix watch, and paused notifications.
#include <syslog.h>
#include <unistd.h>

#include "FrontEndFixture.h"
#include "Mem/InotifyMgr.h"

namespace FrontEndTest {
namespace {

// Fixture that puts the loop on the manual clock, so timers expire only when a test calls
// advance(), and collects in `ready` the argument of each onReadyFn call from the tables opened
// through open().
struct Mounter : FrontEnd {
  std::vector<bool> ready;
  void SetUp() override {
    FrontEnd::SetUp();
    EventLoop::current().manualClockIs(true);
  }
  void TearDown() override {
    // The failing-watch switch is static and would carry over into later tests, so it is put back
    // here even when an ASSERT ended the test early.
    Mem::InotifyMgr::failWatchesIs(false);
    FrontEnd::TearDown();
  }
  // The callback captures the fixture, so a table opened here must not outlive it. As an onReadyFn
  // is set, a ready report does not advertise the collection; a test that needs that calls
  // advertiseCollectionReady() itself.
  void open(Table& t, QuipuType mode) {
    Quipu::MapDescriptor md = descriptor(mode, false);
    md.asynchronous = true;
    md.onReadyFn = [this](Quipu::ControlBase*, bool r) { ready.push_back(r); };
    t.init(md);
  }
};

// Each row opens a table on `mountedOn`, changes the fenix file to `published` and calls the
// watcher's notify() by hand. The loop is not turned in between, so the decision seen is the one
// made in that call.
TEST_F(Mounter, DecisionTable) {
  struct Case {
    char const* what;
    QuipuType mode;
    uint32_t mountedOn;  // 0: placeholder
    // Forced onto the fake after open(); without effect in rows that start on the placeholder.
    bool connected;
    uint32_t published;
    char const* action;  // "nothing", "attach", "reconnect", "remount"
    // 0 is the placeholder, 1 attached, 2 a connected shadow. The retry timer is expected to be
    // armed exactly when this is 0.
    uint32_t statusAfter;
  };
  std::vector<Case> cases = {
      {"no writer, nothing mounted", QuipuType::reader, 0, false, 0, "nothing", 0},
      {"same writer, reader", QuipuType::reader, 0x10001, false, 0x10001, "nothing", 1},
      {"same writer, shadow connected", QuipuType::shadow, 0x10001, true, 0x10001, "nothing", 2},
      {"same writer, shadow not connected", QuipuType::keyshadow, 0x10001, false, 0x10001, "reconnect", 2},
      {"a writer appears", QuipuType::reader, 0, false, 0x10001, "attach", 1},
      {"the writer restarted", QuipuType::reader, 0x10001, false, 0x20001, "remount", 1},
      {"the writer restarted, shadow", QuipuType::shadow, 0x10001, true, 0x10002, "remount", 2},
      {"the writer is gone", QuipuType::reader, 0x10001, false, 0, "remount", 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    Fakes::reset();
    Table t;
    t.bindForTest(table);
    // All rows share one directory, so a row that starts with no writer must first remove the id
    // an earlier row left, or open() would find it.
    if (c.mountedOn) publish(c.mountedOn);
    else ::unlink((root() + "/fenix").c_str());
    open(t, c.mode);
    // Null when nothing is mounted, hence the checks before it is used.
    FakeState* before = Fakes::last();
    if (before) before->connected = c.connected;
    int const built = Fakes::built;
    int const initializes = before ? before->initializeCalls : 0;
    if (c.published) publish(c.published);
    else ::unlink((root() + "/fenix").c_str());
    // Opening on a live id may already have reported ready; only the reports of the decision
    // itself are compared below.
    ready.clear();
    t.watcher()->notify("fenix", 0);
    std::string const action = c.action;
    if (action == "nothing") {
      EXPECT_EQ(Fakes::built, built);
      if (before) {
        EXPECT_EQ(before->initializeCalls, initializes);
      }
      EXPECT_TRUE(ready.empty());
    } else if (action == "reconnect") {
      EXPECT_EQ(Fakes::built, built);
      // Reconnecting initializes the same object again instead of building another one.
      EXPECT_EQ(before->initializeCalls, initializes + 1);
    } else if (action == "attach") {
      EXPECT_EQ(Fakes::built, built + 1);
      EXPECT_EQ(t.fenixId(), c.published);
      EXPECT_EQ(ready, std::vector<bool>{true});
    } else {
      EXPECT_EQ(before->detachCalls, 1);
      // One more build is expected even when the writer is gone; that row still ends with fenix id
      // 0 and status 0.
      EXPECT_EQ(Fakes::built, built + 1);
      EXPECT_EQ(t.fenixId(), c.published);
      // Letting the old incarnation go reports false and attaching to the new one reports true, so
      // 0x10001 to 0x20001 gives {false, true} and 0x10001 to 0 gives just {false}.
      EXPECT_EQ(ready, c.published ? (std::vector<bool>{false, true}) : (std::vector<bool>{false}));
    }
    EXPECT_EQ(t.mountStatus(), c.statusAfter);
    EXPECT_EQ(t.mounter()->timerArmed(), c.statusAfter == 0);
    loopTurn();
  }
}

TEST_F(Mounter, ReaderBeforeWriterRetriesEverySixtySecondsOnTheManualClock) {
  // No file watch: only the timer can attach the table here.
  Mem::InotifyMgr::failWatchesIs(true);
  Table t;
  bind(t);
  Dovra::Platform::CaptureSink sink;
  SyslogCapture log;
  open(t, QuipuType::reader);
  // Bit n of the mask turns on level n, so 0x3 gives levels 0 and 1; the retry message is looked
  // for at level 1.
  t.debugHandler().levelMaskIs(0x3);
  EXPECT_EQ(t.mountStatus(), 0u);
  ASSERT_TRUE(t.mounter()->timerArmed());
  EventLoop& loop = EventLoop::current();
  // 59.9 s is just short of the period. The next 0.1 s completes the first 60 s, and two more full
  // periods make three timeouts.
  loop.advance(59.9);
  EXPECT_EQ(t.readerCounters().remountTimeouts, 0u);
  loop.advance(0.1);
  loop.advance(60.0);
  loop.advance(60.0);
  Quipu::ReaderCounters c = t.readerCounters();
  EXPECT_EQ(c.word(34), 3u);
  EXPECT_EQ(c.word(33), 4u) << "init's event and three timeouts";
  size_t starts = 0;
  for (auto const& text : sink.texts(1)) {
    // The concatenation binds tighter than ==, and == tighter than +=, so each exact match adds 1.
    starts += text == "ReaderMounter::timeout() start retrying to mount " + table +
                          ". This message can be safely ignored if the writer is not running.";
  }
  EXPECT_EQ(starts, 1u);
  EXPECT_TRUE(log.lines.empty());

  // The writer's files appear: the next expiry attaches and says so once.
  publish(0x10001);
  // This is the fourth expiry, which is the number the report gives; a successful attach then sets
  // the count back to 0.
  loop.advance(60.0);
  EXPECT_EQ(t.mountStatus(), 1u);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].first, LOG_LOCAL5 | LOG_DEBUG);
  EXPECT_EQ(log.lines[0].second, "CANARY: Quipu-" + table + " ReaderMounter::timeout() remounted after 4 timeouts");
  EXPECT_EQ(t.readerCounters().remountTimeouts, 0u);
  // Without a watch the timer goes on checking, and says nothing more.
  EXPECT_TRUE(t.mounter()->timerArmed());
  // Ten more periods on an attached table: neither the log nor the timeout count grows.
  loop.advance(600.0);
  EXPECT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(t.readerCounters().remountTimeouts, 0u);
}

TEST_F(Mounter, TheFenixWatchAttachesAsSoonAsTheWriterPublishes) {
  // The table's directory does not exist yet: the watch waits above it.
  Table t;
  bind(t);
  SyslogCapture log;
  open(t, QuipuType::reader);
  EXPECT_FALSE(t.mounter()->watch().watching());
  publish(0x10001);
  // Nobody advances the manual clock here, so the retry timer cannot be what attaches the table.
  EXPECT_TRUE(EventLoop::current().runUntil([&] { return t.mountStatus() == 1; }, 10.0));
  EXPECT_TRUE(t.mounter()->watch().watching());
  EXPECT_FALSE(t.mounter()->timerArmed());
  EXPECT_TRUE(log.lines.empty()) << "no report for an attach the timer did not make";
  EXPECT_EQ(ready, std::vector<bool>{true});

  // A restart with a new id: detach, then attach.
  publish(0x20001);
  EXPECT_TRUE(EventLoop::current().runUntil([&] { return t.fenixId() == 0x20001; }, 10.0));
  EXPECT_EQ(ready, (std::vector<bool>{true, false, true}));
}

TEST_F(Mounter, PausedNotificationsOnlyCountUnlessTheWriterChanged) {
  publish(0x10001);
  Table t;
  bind(t);
  open(t, QuipuType::shadow);
  // An asynchronous table refuses notifying() until it has advertised, so this has to come first.
  t.advertiseCollectionReady();
  t.notifying(false);
  FakeState* first = Fakes::last();
  first->connected = false;  // would ask for a reconnect
  Dovra::Platform::CaptureSink sink;
  t.debugHandler().levelMaskIs(1u << 5);
  uint32_t const events = t.readerCounters().mounterEvents;
  t.watcher()->notify("fenix", 0);
  // The paused notify is counted as an event, but initializeCalls stays at the 1 from open().
  EXPECT_EQ(t.readerCounters().mounterEvents, events + 1);
  EXPECT_EQ(first->initializeCalls, 1);
  EXPECT_TRUE(sink.contains("ReaderMounter::notify() ignoring notify, advertised:1 notifying:0"));

  // A writer restart is acted on all the same: the old incarnation's files
  // are let go, the new shadow gets notifications off.
  publish(0x20001);
  t.watcher()->notify("fenix", 0);
  EXPECT_EQ(first->detachCalls, 1);
  EXPECT_EQ(t.fenixId(), 0x20001u);
  // The table keeps the setting and hands it to the implementation it builds for 0x20001.
  EXPECT_FALSE(Fakes::last()->notifyingFlag);

  // Notifications on: the decision runs at once.
  Fakes::last()->connected = false;
  // Taken after the remount, so the one extra call can only come from switching notifications on.
  int const calls = Fakes::last()->initializeCalls;
  t.notifying(true);
  EXPECT_EQ(Fakes::last()->initializeCalls, calls + 1);
  EXPECT_EQ(t.mountStatus(), 2u);
}

TEST_F(Mounter, AReaderWithoutAWorkingWatchKeepsItsRetryRunning) {
  Mem::InotifyMgr::failWatchesIs(true);
  publish(0x10001);
  Table t;
  bind(t);
  open(t, QuipuType::reader);
  EXPECT_FALSE(t.mounter()->watch().watching());
  EXPECT_EQ(t.mountStatus(), 1u);
  EXPECT_TRUE(t.mounter()->timerArmed()) << "nothing else would tell it of a writer restart";
  SyslogCapture log;
  publish(0x20001);
  // One period is enough: the expiry compares the ids, finds 0x20001 in place of 0x10001 and
  // remounts.
  EventLoop::current().advance(60.0);
  EXPECT_EQ(t.fenixId(), 0x20001u);
  EXPECT_TRUE(t.mounter()->timerArmed());
  EXPECT_TRUE(log.lines.empty()) << "a check of an attached table is no remount report";

  // A shadow learns of a restart from its connection: no periodic check.
  Table s;
  s.bindForTest("status/s");
  Quipu::RootPath sp(testHandler(), "status/s", true);
  // publish() serves the fixture's own table, so the id of this second table is written directly
  // into its directory.
  SharedMem::FenixFile::write(testHandler(), sp.path(), 0x10001);
  open(s, QuipuType::shadow);
  EXPECT_EQ(s.mountStatus(), 2u);
  EXPECT_FALSE(s.mounter()->timerArmed());
}

TEST_F(Mounter, AShadowAttachedButNotConnectedIsRetriedUntilItIs) {
  publish(0x10001);
  Fakes::connectShadows = false;
  Table t;
  bind(t);
  open(t, QuipuType::shadow);
  EXPECT_EQ(t.mountStatus(), 1u);
  EXPECT_TRUE(t.mounter()->timerArmed());
  SyslogCapture log;
  // The reconnect fails: the shadow goes, a placeholder waits.
  EventLoop::current().advance(60.0);
  EXPECT_EQ(t.mountStatus(), 0u);
  // Still the one built by open(): the failed reconnect puts a placeholder in place without
  // building a new shadow.
  EXPECT_EQ(Fakes::built, 1);
  Fakes::connectShadows = true;
  // The second expiry finds only the placeholder and builds a new shadow, which connects. The
  // report counts both expiries, the failed reconnect included.
  EventLoop::current().advance(60.0);
  EXPECT_EQ(t.mountStatus(), 2u);
  EXPECT_FALSE(t.mounter()->timerArmed());
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].second, "CANARY: Quipu-" + table + " ReaderMounter::timeout() remounted after 2 timeouts");
  EXPECT_EQ(Fakes::built, 2);
}

}  // namespace
}  // namespace FrontEndTest
