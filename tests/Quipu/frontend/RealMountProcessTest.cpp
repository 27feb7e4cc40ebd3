// Table front ends in reader, shadow and keyshadow mode, with the real
// reader and shadows, in this process; their writer (a writer-mode front
// end with its sentry) in a child process. Opened before the writer runs,
// each serves the placeholder, attaches through the fenix watch when the
// writer appears (this process runs the manual clock: no retry timer
// helps), becomes ready from its first attach or first full walk, hears of
// the writer's changes, follows a kill and restart with the files kept
// (the same id: a comparing walk) and anew (a new id: a full reload), and finds
// damaged files: the marker carries the header check's reason, the writer
// re-formats, and the table follows the new incarnation without a crash.
#include <signal.h>
#include <unistd.h>

#include "Quipu/frontend/FrontEndFixture.h"
#include "Quipu/shadowtable/ShadowProcessParts.h"

namespace ShadowTableTest {
namespace {

using Quipu::QuipuType;

struct RealMount : ::testing::Test {
  TestSupport::TempDir dir{"realmount"};
  FrontEndTest::SyslogCapture systemLog;
  Dovra::Platform::CaptureSink traces;
  std::unique_ptr<ShadowMap> t;
  CheckingOwner owner;
  QuipuType mode = QuipuType::reader;

  void SetUp() override {
    Quipu::RootPath::baseDirectoryIs(dir.path());
    EventLoop::current().manualClockIs(true);
    Dovra::Platform::levelMaskIs(std::string("Quipu-") + PROCESS_TABLE, 0x3);
  }
  void TearDown() override {
    t.reset();
    loopTurns();
    EventLoop::current().manualClockIs(false);
    Dovra::Platform::levelMaskIs(std::string("Quipu-") + PROCESS_TABLE, 0x1);
    Quipu::RootPath(handler(), PROCESS_TABLE, false).cleanup();
    Quipu::RootPath::baseDirectoryIs("");
  }
  // Asynchronous: the owner's callbacks take over, and its collection
  // callback runs, when the table is first ready.
  void open(QuipuType m) {
    mode = m;
    owner = CheckingOwner();
    owner.contentsAtCollection = [this] { return walkOf(*t->impl()); };
    t = std::make_unique<ShadowMap>();
    t->pathIs(PROCESS_TABLE);
    t->entityNotifyIs(owner.callbacks());
    Quipu::MapDescriptor md;
    md.mode = m;
    md.localMem = false;
    md.asynchronous = true;
    t->init(md);
  }
  std::string root() const { return dir.path() + "/" + PROCESS_TABLE; }
  bool waitFor(std::function<bool()> const& done) { return EventLoop::current().runUntil(done, 30.0); }
  // The table shows the writer's settled contents.
  bool shows(Settled const& s) {
    return waitFor([&] {
      if (mode != QuipuType::reader && !(t->sequence() == s.sequence && t->quiesced())) return false;
      return digestOf(walkOf(*t->impl())) == s.digest;
    });
  }
};

TEST_F(RealMount, ATableFollowsItsWriterProcessThroughStartsRestartsAndDamage) {
  for (QuipuType m : {QuipuType::reader, QuipuType::shadow, QuipuType::keyshadow}) {
    SCOPED_TRACE(testing::Message() << m);
    TearDown();
    SetUp();
    open(m);
    bool const shadowing = m != QuipuType::reader;
    // No writer yet: the placeholder serves.
    EXPECT_EQ(t->mountStatus(), 0u);
    bool found = true;
    t->safeLookup(IdKey{1}, found, nullptr);
    EXPECT_FALSE(found);
    EXPECT_EQ(owner.collections, 0u);

    // The writer appears: the watch attaches the table; ready once.
    TablePlan plan;
    plan.initial = 300;
    auto w = std::make_unique<TableWriterProcess>(plan);
    ASSERT_TRUE(waitFor([&] { return t->fenixId() == w->fenix(); }));
    ASSERT_TRUE(waitFor([&] { return owner.collections == 1; }));
    EXPECT_EQ(t->mountStatus(), shadowing ? 2u : 1u);
    w->order("run 3000");
    auto s = w->settle();
    ASSERT_TRUE(s);
    ASSERT_TRUE(shows(*s));
    // Changes the writer made before the shadow read them come as one.
    if (shadowing) {
      EXPECT_GT(owner.values + owner.keys + owner.removals, 0u);
    }
    for (auto const& f : owner.faults) ADD_FAILURE() << f;

    // Killed and restarted with its files: the same id, the same
    // implementation, one comparing walk.
    uint32_t const fenix = w->fenix();
    uint32_t const events = t->readerCounters().mounterEvents;
    w->kill();
    plan.initial = 0;
    plan.seed = 2;
    w = std::make_unique<TableWriterProcess>(plan);
    ASSERT_EQ(w->fenix(), fenix);
    w->order("run 1000");
    s = w->settle();
    ASSERT_TRUE(s);
    ASSERT_TRUE(shows(*s));
    Quipu::ReaderCounters c = t->readerCounters();
    EXPECT_GT(c.mounterEvents, events);
    if (shadowing) {
      EXPECT_EQ(c.connections, 2u);
      EXPECT_EQ(c.resyncs, 1u);
    }
    EXPECT_EQ(owner.collections, 1u);

    // Killed, its id gone, started anew: a new incarnation read whole.
    w->kill();
    ASSERT_EQ(::unlink((root() + "/fenix").c_str()), 0);
    ASSERT_TRUE(waitFor([&] { return t->mountStatus() == 0u; }));
    plan.initial = 120;
    plan.generationBase = 1u << 24;
    w = std::make_unique<TableWriterProcess>(plan);
    ASSERT_NE(w->fenix(), fenix);
    s = w->settle();
    ASSERT_TRUE(s);
    ASSERT_TRUE(waitFor([&] { return t->fenixId() == w->fenix(); }));
    ASSERT_TRUE(shows(*s));
    EXPECT_EQ(t->impl()->members(), 120u);

    // A damaged header, found by the next attach of this table: the marker
    // holds the check's reason, the writer re-formats at its report, and
    // the table follows the new incarnation.
    uint32_t const damagedFenix = w->fenix();
    char const* file = shadowing ? "/conquer.2" : "/slots";
    uint32_t const junk = 0x4b4e554a;
    fileBytesIs(root() + file, 0, &junk, sizeof junk);  // the magic's first word
    t->detach();
    t->tryAttach();
    // What went into the marker (the writer may have acted on it already).
    bool marked = false;
    for (auto const& text : traces.texts(1)) {
      marked |= text.rfind("Util::writeCorruptionFile() " + root() + ": ", 0) == 0 &&
                text.find("bad magic") != std::string::npos;
    }
    EXPECT_TRUE(marked);
    ASSERT_TRUE(waitFor([&] { return t->fenixId() != 0 && t->fenixId() != damagedFenix; }));
    ASSERT_TRUE(waitFor([&] { return t->mountStatus() == (shadowing ? 2u : 1u); }));
    EXPECT_EQ(t->impl()->members(), 0u);  // re-formatted empty
    w->order("touch 0 10 10");
    s = w->settle();
    ASSERT_TRUE(s);
    ASSERT_TRUE(shows(*s));
    for (auto const& [priority, line] : systemLog.lines) EXPECT_EQ(line.rfind("CANARY: ", 0), 0u) << line;
  }
}

// The restarted writer is a process forked from the shadow's, and runs its
// event loop on the thread that forked it, with the event loop and the file
// watches that thread had here: it must leave this process the watch event
// of its own start. Nothing else tells the shadow (its reconnect at the
// lost connection found no writer, and the manual clock fires no retry).
TEST_F(RealMount, AWriterForkedFromTheShadowsProcessLeavesItTheWatchEventOfItsStart) {
  for (QuipuType m : {QuipuType::shadow, QuipuType::keyshadow}) {
    SCOPED_TRACE(testing::Message() << m);
    TearDown();
    SetUp();
    open(m);
    TablePlan plan;
    plan.initial = 50;
    auto w = std::make_unique<TableWriterProcess>(plan);
    ASSERT_TRUE(waitFor([&] { return t->fenixId() == w->fenix() && t->mountStatus() == 2u; }));
    uint32_t const fenix = w->fenix();
    w->kill();
    ASSERT_TRUE(waitFor([&] { return t->mountStatus() == 1u && t->mounter()->timerArmed(); }));

    plan.initial = 0;
    plan.onForkingThread = true;
    // This process's loop stands still until the writer has started and
    // turned its own loop for a while.
    w = std::make_unique<TableWriterProcess>(plan, false);
    ASSERT_EQ(w->fenix(), fenix);
    w->order("turn 20");
    EXPECT_TRUE(waitFor([&] { return t->mountStatus() == 2u; })) << "the watch event of the writer's start was lost";
    EXPECT_EQ(t->readerCounters().remountTimeouts, 0u);
    auto s = w->settle();
    ASSERT_TRUE(s);
    EXPECT_TRUE(shows(*s));
  }
}

}  // namespace
}  // namespace ShadowTableTest
