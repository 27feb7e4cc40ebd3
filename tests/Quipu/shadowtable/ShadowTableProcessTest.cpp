// A shadow-mode table front end in this process following a writer in a
// child process: random changes with growth, slot shrinks and queue
// switches; the writer killed and restarted with its files (the same
// fenix id: a reconnect and one comparing walk, also after a change it
// stored and never queued), anew (a new id: flush and full
// reload), and with its files from an earlier moment (its sequence went
// back: corruption and a remount); a queue overrun (one comparing walk that
// reports only what changed).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ShadowProcessParts.h"

namespace ShadowTableTest {
namespace {

struct ShadowTableProcess : ShadowProcessFixture {
  ShadowTableProcess() : ShadowProcessFixture("shadowprocess") {}

  std::string root() const { return dir.path() + "/" + PROCESS_TABLE; }
  void open(Quipu::QuipuType mode = Quipu::QuipuType::shadow, bool notifyFlush = true) {
    Quipu::MapDescriptor md;
    md.mode = mode;
    md.localMem = false;
    md.notifyFlush = notifyFlush;
    t->init(md);
  }
  // The table applied everything up to the writer's settled sequence.
  bool caughtUp(Settled const& s, double timeout = 60) {
    return EventLoop::current().runUntil([&] { return t->sequence() == s.sequence && t->quiesced(); }, timeout);
  }
  uint64_t tableDigest() const { return digestOf(walkOf(*t->impl())); }
  void expectNoFaults() {
    for (auto const& f : owner.faults) ADD_FAILURE() << f;
  }
};

TEST_F(ShadowTableProcess, TheShadowEqualsTheWriterAfterRandomChangesWithGrowthShrinksAndSwitches) {
  for (auto mode : {Quipu::QuipuType::shadow, Quipu::QuipuType::keyshadow}) {
    SCOPED_TRACE(mode == Quipu::QuipuType::shadow ? "shadow" : "keyshadow");
    startOver();
    TablePlan plan;
    plan.initial = 500;
    TableWriterProcess w(plan);
    ASSERT_NE(w.fenix(), 0u);
    open(mode);
    ASSERT_EQ(t->fenixId(), w.fenix());
    for (int round = 0; round < 3; ++round) w.order("run 20000");
    auto s = w.settle();
    ASSERT_TRUE(s);
    ASSERT_TRUE(caughtUp(*s));
    EXPECT_GT(s->switches, 0u);
    EXPECT_GT(s->slotShrinks, 0u);
    EXPECT_GT(s->slotGrows, 0u);
    EXPECT_EQ(tableDigest(), s->digest);
    EXPECT_EQ(t->impl()->members(), s->size);
    EXPECT_EQ(owner.rows.size(), s->size);
    if (mode == Quipu::QuipuType::shadow) {
      EXPECT_EQ(digestOf(owner.rows), s->digest);
    }
    expectNoFaults();
    Quipu::ReaderCounters const c = t->readerCounters();
    EXPECT_EQ(c.resyncs, 0u);
    EXPECT_EQ(c.connections, 1u);
    EXPECT_GT(c.notificationsApplied, 0u);
  }
}

TEST_F(ShadowTableProcess, AWriterKilledAndRestartedWithItsFilesIsFollowedAfterOneComparingWalk) {
  TablePlan plan;
  plan.initial = 300;
  plan.prune = false;
  auto w = std::make_unique<TableWriterProcess>(plan);
  open();
  w->order("run 20000");
  uint32_t const fenix = w->fenix();
  // Killed with changes the shadow has not consumed yet.
  w->kill();
  ASSERT_TRUE(EventLoop::current().runUntil([&] { return t->mountStatus() == 1u; }, 20));
  plan.initial = 0;
  plan.seed = 2;
  w = std::make_unique<TableWriterProcess>(plan);
  EXPECT_EQ(w->fenix(), fenix);
  w->order("run 5000");
  auto s = w->settle();
  ASSERT_TRUE(s);
  ASSERT_TRUE(caughtUp(*s));
  EXPECT_EQ(t->mountStatus(), 2u);
  EXPECT_EQ(tableDigest(), s->digest);
  EXPECT_EQ(digestOf(owner.rows), s->digest);
  // The walk at the reconnect reported nothing twice (the owner checks).
  expectNoFaults();
  Quipu::ReaderCounters const c = t->readerCounters();
  EXPECT_EQ(c.resyncs, 1u);
  EXPECT_EQ(c.connections, 2u);
  EXPECT_EQ(owner.collections, 0u);
}

// The writer dies between storing a change and queueing its notification
// (its notify's trace is the kill point), and its successor keeps the files:
// the same fenix id, a queue that never announces the change. The shadow
// compares its copy with the slot file when it reconnects, and ends equal
// to the table, told of each real change once.
TEST_F(ShadowTableProcess, AChangeItsKilledWriterStoredButNeverQueuedReachesTheShadow) {
  struct Moment {
    char const* what;
    char const* order;  // what the writer was doing when it died
    uint32_t dieAt;     // at this notification of the order
    bool tombstone;     // after tombstoning the slot's older notification
    bool paused;        // the shadow consumed nothing of the order
  };
  std::vector<Moment> const moments = {
      {"a new key", "touch 1000 1001 1", 1, false, false},
      {"an overwrite", "touch 5 6 1", 1, false, false},
      {"a removal", "drop 7 8", 1, false, false},
      // The queue ends in a tombstone: nothing to apply, nothing newer.
      {"a second overwrite, the first one unconsumed", "touch 9 10 2", 2, true, true},
  };
  for (auto mode : {Quipu::QuipuType::shadow, Quipu::QuipuType::keyshadow}) {
    for (auto const& m : moments) {
      SCOPED_TRACE(std::string(mode == Quipu::QuipuType::shadow ? "shadow, " : "keyshadow, ") + m.what);
      startOver();
      TablePlan plan;
      plan.initial = 300;
      plan.dieAtNotification = m.dieAt;
      plan.tombstoneBeforeDying = m.tombstone;
      auto w = std::make_unique<TableWriterProcess>(plan);
      open(mode);
      auto s = w->settle();
      ASSERT_TRUE(s);
      ASSERT_TRUE(caughtUp(*s));
      uint32_t const fenix = w->fenix();
      if (m.paused) t->notifying(false);
      ASSERT_TRUE(w->orderToDie(m.order));
      plan = TablePlan();
      w = std::make_unique<TableWriterProcess>(plan);
      ASSERT_EQ(w->fenix(), fenix) << "the files were kept";
      if (m.paused) t->notifying(true);
      s = w->settle();
      ASSERT_TRUE(s);
      EXPECT_TRUE(caughtUp(*s, 20));
      EXPECT_EQ(t->mountStatus(), 2u);
      EXPECT_EQ(tableDigest(), s->digest);
      EXPECT_EQ(t->impl()->members(), s->size);
      std::set<uint32_t> told, held;
      for (auto const& [k, g] : owner.rows) told.insert(k);
      for (auto const& [k, g] : walkOf(*t->impl())) held.insert(k);
      EXPECT_EQ(told, held);
      if (mode == Quipu::QuipuType::shadow) {
        EXPECT_EQ(digestOf(owner.rows), s->digest);
      }
      expectNoFaults();
      EXPECT_EQ(t->readerCounters().resyncs, 1u);
    }
  }
}

TEST_F(ShadowTableProcess, AWriterRestartedUnderANewIdIsReloadedWholeWithTheKeysFlushedAsConfigured) {
  for (bool notifyFlush : {true, false}) {
    SCOPED_TRACE(notifyFlush ? "notifyFlush" : "no notifyFlush");
    startOver();
    TablePlan plan;
    plan.initial = 200;
    auto w = std::make_unique<TableWriterProcess>(plan);
    open(Quipu::QuipuType::shadow, notifyFlush);
    w->order("run 2000");
    auto s = w->settle();
    ASSERT_TRUE(s);
    ASSERT_TRUE(caughtUp(*s));
    uint64_t const before = s->size;
    uint32_t const fenix = w->fenix();
    owner.clearCounts();

    w->kill();
    ASSERT_EQ(::unlink((root() + "/fenix").c_str()), 0);
    plan.initial = 150;
    plan.generationBase = 1u << 24;
    w = std::make_unique<TableWriterProcess>(plan);
    ASSERT_NE(w->fenix(), fenix);
    EXPECT_EQ(w->startSize(), 150u);  // re-formatted
    auto s2 = w->settle();
    ASSERT_TRUE(s2);
    ASSERT_TRUE(EventLoop::current().runUntil([&] { return t->fenixId() == w->fenix(); }, 20));
    ASSERT_TRUE(caughtUp(*s2));
    EXPECT_EQ(tableDigest(), s2->digest);
    EXPECT_EQ(owner.removals, notifyFlush ? before : 0u);
    EXPECT_EQ(owner.values, 150u);
    if (notifyFlush) {
      EXPECT_EQ(digestOf(owner.rows), s2->digest);
    }
    expectNoFaults();
  }
}

TEST_F(ShadowTableProcess, AWriterWhoseSequenceWentBackUnderTheSameIdIsCorruptionAndTheTableRemounts) {
  EventLoop::current().manualClockIs(true);  // the 60 s retry runs when the test moves time
  TablePlan plan;
  plan.initial = 100;
  plan.prune = false;
  auto w = std::make_unique<TableWriterProcess>(plan);
  open();
  w->order("run 2000");
  ASSERT_TRUE(w->settle());
  w->kill();
  // The files as they are now, to be put back later.
  std::string const saved = dir.path() + "/saved";
  std::filesystem::create_directory(saved);
  for (char const* name : {"slots", "buckets", "conquer.1", "conquer.2"}) {
    std::filesystem::copy_file(root() + "/" + name, saved + "/" + name);
  }
  plan.initial = 0;
  plan.seed = 2;
  w = std::make_unique<TableWriterProcess>(plan);
  uint32_t const fenix = w->fenix();
  w->order("run 3000");
  auto s = w->settle();
  ASSERT_TRUE(s);
  ASSERT_TRUE(caughtUp(*s));
  w->kill();
  // The earlier contents written over the files in place (the shadow maps
  // them; nothing is cut off under it).
  for (char const* name : {"slots", "buckets", "conquer.1", "conquer.2"}) {
    std::ifstream in(saved + "/" + name, std::ios::binary);
    std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fileBytesIs(root() + "/" + name, 0, bytes.data(), bytes.size());
  }
  w = std::make_unique<TableWriterProcess>(plan);
  ASSERT_EQ(w->fenix(), fenix);
  ASSERT_LT(w->startSequence(), s->sequence);
  ASSERT_TRUE(EventLoop::current().runUntil([&] { return t->mountStatus() == 0u; }, 20));
  EXPECT_TRUE(traces.contains("QuipuShadow::doInitialize() bad reader sequence:" + std::to_string(s->sequence) +
                              " writer sequence:" + std::to_string(w->startSequence())));
  // The retry attaches a new shadow, which walks the table whole.
  EventLoop::current().advance(60.0);
  auto s2 = w->settle();
  ASSERT_TRUE(s2);
  ASSERT_TRUE(caughtUp(*s2));
  EXPECT_EQ(t->mountStatus(), 2u);
  EXPECT_EQ(tableDigest(), s2->digest);
}

TEST_F(ShadowTableProcess, AQueueOverrunLeadsToOneComparingWalkThatReportsOnlyTheChangedKeys) {
  TablePlan plan;
  plan.initial = 400;
  TableWriterProcess w(plan);
  open();
  auto s = w.settle();
  ASSERT_TRUE(s);
  ASSERT_TRUE(caughtUp(*s));
  // The shadow goes quiet (its connection closed unseen); the writer, no
  // longer held back, prunes past many files' worth of changes to 50 keys.
  t->shadow()->conquer().doCloseWriterConnection(true);
  owner.clearCounts();
  uint32_t const page = Quipu::Conquer::initialCapacity();
  w.order("touch 0 50 " + std::to_string(10 * page));
  w.order("drop 390 400");
  s = w.settle();
  ASSERT_TRUE(s);
  ASSERT_GT(s->prunes, 0u);
  t->mounter()->notify("test", 0);  // the remount decision of a lost connection
  ASSERT_TRUE(caughtUp(*s));
  Quipu::ReaderCounters const c = t->readerCounters();
  EXPECT_EQ(c.resyncs, 1u);
  EXPECT_EQ(owner.values, 50u);
  EXPECT_EQ(owner.removals, 10u);
  EXPECT_EQ(digestOf(owner.rows), s->digest);
  // Consumption goes on after the walk.
  owner.clearCounts();
  w.order("touch 100 110 10");
  s = w.settle();
  ASSERT_TRUE(s);
  ASSERT_TRUE(caughtUp(*s));
  EXPECT_EQ(owner.values, 10u);
  EXPECT_EQ(t->readerCounters().resyncs, 1u);
  EXPECT_EQ(tableDigest(), s->digest);
  expectNoFaults();
}

}  // namespace
}  // namespace ShadowTableTest
