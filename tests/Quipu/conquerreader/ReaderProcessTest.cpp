// The queue reader in this process following a table writer in another:
// a long run of changes with and without pruning, a slow consumer on a loop
// that must keep its timers, and queue files damaged under the reader.
//
// QUEUE_READER_CHANGES sets the number of changes of the long run (default
// 200000).
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>

#include "Dovra/EventLoop.h"
#include "ProcessParts.h"
#include "QueueReaderFixture.h"
#include "support/TempDir.h"

namespace QueueReaderTest {
namespace {

uint64_t longRunChanges() {
  char const* text = std::getenv("QUEUE_READER_CHANGES");
  return text ? std::strtoull(text, nullptr, 10) : 200000;
}

// The fields of a "settled ..." answer.
struct Settled {
  uint64_t sequence = 0, digest = 0, keys = 0, switches = 0, queueResizes = 0, prunes = 0, slotShrinks = 0;
  static std::optional<Settled> parse(std::optional<std::string> const& line) {
    if (!line) return std::nullopt;
    std::istringstream in(*line);
    std::string verb;
    Settled s;
    in >> verb >> s.sequence >> s.digest >> s.keys >> s.switches >> s.queueResizes >> s.prunes >> s.slotShrinks;
    if (verb != "settled" || !in) return std::nullopt;
    return s;
  }
};

struct Processes : ::testing::Test {
  TestSupport::TempDir dir{"queueprocess"};
  void SetUp() override { Quipu::RootPath::baseDirectoryIs(dir.path()); }
  void TearDown() override {
    Dovra::Platform::EventLoop::current().runOnce(0);
    Quipu::RootPath::baseDirectoryIs("");
  }
};

// The reader's side: the queue reader with its owner and a copying store.
struct Follower {
  TestMap map;
  TestShadow shadow{PROCESS_TABLE, nullptr, &map};
  Quipu::RootPath root{handler(), PROCESS_TABLE, false};
  CopyStore store{root, &shadow.counters};

  Follower() {
    shadow.store_ = &store;
    store.liveIs(&shadow.reader());
    shadow.walk = [this] { store.walk(); };
  }
  // Attaches to the writer that answered `ready`.
  bool attach(std::optional<std::string> const& ready) {
    if (!ready || ready->rfind("ready ", 0) != 0) return false;
    uint32_t const fenix = uint32_t(std::stoul(ready->substr(6)));
    return store.attach(fenix) && shadow.initialize() && shadow.reader().connected;
  }
  TestShadow::Reader& reader() { return shadow.reader(); }
};

void followLongRun(bool prune) {
  WriterPlan plan;
  plan.keys = 6000;
  plan.initial = 1000;
  plan.prune = prune;
  plan.seed = prune ? 7 : 8;
  WriterProcess writer(plan);
  Follower f;
  ASSERT_TRUE(f.attach(writer.answer()));
  uint64_t const changes = longRunChanges();
  writer.send("run " + std::to_string(changes) + " churn");
  ASSERT_TRUE(writer.answer(600));
  writer.send("settle");
  auto const settled = Settled::parse(writer.answer(600));
  ASSERT_TRUE(settled) << "the reader did not acknowledge the writer's last sequence";

  // The writer's last sequence is acknowledged: everything is consumed.
  EXPECT_EQ(f.reader().previousSeqSent, settled->sequence);
  EXPECT_TRUE(run([&] { return f.reader().quiesced(); }));
  EXPECT_EQ(f.store.fault(), "");
  EXPECT_EQ(f.store.contents().size(), settled->keys);
  EXPECT_EQ(digest(f.store.contents()), settled->digest) << "each key's last value is the writer's";
  EXPECT_TRUE(f.map.reports.empty());
  EXPECT_EQ(f.shadow.resyncs, 0);

  // The run went through what it was meant to.
  EXPECT_GT(settled->switches, 20u);
  EXPECT_GT(settled->queueResizes, 0u);
  EXPECT_GT(settled->slotShrinks, 0u);
  if (prune) {
    EXPECT_GT(settled->prunes, 0u);
  } else {
    EXPECT_EQ(settled->prunes, 0u);
  }
  Quipu::ReaderCounters const& c = f.shadow.counters;
  std::cout << changes << " changes (sequence " << settled->sequence << ", " << settled->keys << " keys left): "
            << c.notificationsApplied << " applied, " << c.notificationsSkipped << " passed over, "
            << c.slotsRejected << " declined; the writer switched files " << settled->switches << " times, resized "
            << settled->queueResizes << ", pruned " << settled->prunes << ", shrank the slot file "
            << settled->slotShrinks << " times\n";
  // The reader followed switches and resizes; how many of the writer's it
  // saw one by one depends on how far behind it ran, that is on the CPU
  // share each process got.
  EXPECT_GT(c.conquerSwaps, 0u);
  EXPECT_GT(c.conquerResizes, 0u);
  EXPECT_GT(c.notificationsApplied, 1000u);
  EXPECT_EQ(c.sequence(), settled->sequence);
  EXPECT_EQ(writer.quit(), 0);
}

TEST_F(Processes, EveryChangeOfALongRunReachesTheReaderInOrderWithPruning) { followLongRun(true); }
TEST_F(Processes, EveryChangeOfALongRunReachesTheReaderInOrderWithoutPruning) { followLongRun(false); }

// A timer that re-arms itself every millisecond; it counts the deliveries
// made while it was overdue, and the most of them before one of its fires.
struct Ticker : Dovra::Platform::TimeoutHandler {
  std::shared_ptr<Dovra::Platform::TimerControl> control = Dovra::Platform::getTimerControl(this);
  double due = 0;
  double worst = 0;  // seconds, for the report
  uint64_t fired = 0;
  uint32_t overdueDeliveries = 0;
  uint32_t worstOverdueDeliveries = 0;
  void start() {
    due = Dovra::time() + 0.001;
    control->deadlineIs(due);
  }
  void delivering() {
    if (Dovra::time() > due) ++overdueDeliveries;
  }
  void timeout() override {
    double const now = Dovra::time();
    worst = std::max(worst, now - due);
    worstOverdueDeliveries = std::max(worstOverdueDeliveries, overdueDeliveries);
    overdueDeliveries = 0;
    ++fired;
    due = now + 0.001;
    control->deadlineIs(due);
  }
};

// A backlog of slow notifications is consumed in slices of 1 ms, and the
// loop runs its due timer between every two of them. What is checked does
// not depend on the CPU share the test gets: every delivery takes at least
// 20 us of wall-clock time, so a slice (a look at the clock after every 8)
// holds at most 56 of them, the backlog takes at least 357 slices, and a
// timer that falls due is never overdue for more than one slice.
TEST_F(Processes, ASlowConsumerYieldsAndItsLoopKeepsItsTimers) {
  constexpr uint32_t BACKLOG = 20000;
  constexpr uint32_t MOST_PER_SLICE = 56;  // 8 * 7: 7 * 8 * 20 us passes 1 ms
  WriterPlan plan;
  plan.keys = BACKLOG + 1;
  WriterProcess writer(plan);
  Follower f;
  ASSERT_TRUE(f.attach(writer.answer()));
  f.shadow.yieldTime_ = 0.001;
  f.shadow.sample_ = 8;
  // The whole backlog is written before the reader consumes any of it.
  f.reader().notifying(false);
  writer.send("run " + std::to_string(BACKLOG) + " tombstones 0");  // fresh keys: nothing is tombstoned
  ASSERT_TRUE(writer.answer());

  Ticker ticker;
  uint32_t yieldsSeen = 0;
  uint32_t slicesAfterAYield = 0;
  uint32_t withoutATimer = 0;  // slices after a yield that the timer did not precede
  uint64_t firedBefore = 0;
  f.store.during = [&](uint32_t, uint64_t seq) {
    uint32_t const yields = f.shadow.counters.conquerYields;
    if (yields != yieldsSeen) {
      // The first delivery of a slice that follows a yield.
      ++slicesAfterAYield;
      if (ticker.fired == firedBefore) ++withoutATimer;
      yieldsSeen = yields;
    }
    firedBefore = ticker.fired;
    ticker.delivering();
    // 20 to 50 microseconds of wall-clock time per notification.
    auto const until = std::chrono::steady_clock::now() + std::chrono::microseconds(20 + seq * 7 % 31);
    while (std::chrono::steady_clock::now() < until) {
    }
  };
  ticker.start();
  double const start = Dovra::time();
  f.reader().notifying(true);
  writer.send("settle");
  auto const settled = Settled::parse(writer.answer());
  ASSERT_TRUE(settled);
  double const took = Dovra::time() - start;
  ticker.control->cancel();

  EXPECT_EQ(f.store.delivered(), BACKLOG);
  EXPECT_TRUE(run([&] { return f.reader().quiesced(); }));
  EXPECT_EQ(digest(f.store.contents()), settled->digest);
  uint32_t const yields = f.shadow.counters.conquerYields;
  std::cout << "consumed " << BACKLOG << " slow notifications in " << took << " s, " << yields
            << " slices ended by the clock; the 1 ms timer fired " << ticker.fired << " times, at worst "
            << ticker.worst * 1000 << " ms and " << ticker.worstOverdueDeliveries << " deliveries late\n";
  EXPECT_GE(yields, BACKLOG / MOST_PER_SLICE);
  // Every yield but perhaps the last (after the backlog's last delivery) is
  // followed by a slice that delivers, and the timer ran before each.
  EXPECT_GE(slicesAfterAYield + 1, yields);
  EXPECT_EQ(withoutATimer, 0u) << "a slice followed another without the due timer between them";
  EXPECT_LE(ticker.worstOverdueDeliveries, MOST_PER_SLICE) << "overdue for more than one slice";
}

// ---------------------------------------------------------------- damage

TEST_F(Processes, QueueFilesDamagedUnderTheReaderGiveOneCorruptionReportEach) {
  struct Case {
    char const* what;
    std::function<void(Conquer&)> damage;
    char const* text;
  } const cases[] = {
      {"a table id of 2",
       [](Conquer& q) {
         auto* c1 = q.header(Conquer::CONQUER_1);
         c1->switchIs({c1->loadSwitch().generation + 1, 2});
       },
       "ConquerTable::getTable() bad tableId: 2"},
      {"currentPos past the capacity",
       [](Conquer& q) {
         Conquer::Table* t = q.currentTable();
         t->currentPosIs(t->notifications.value() + 5);
       },
       "ConquerReader::"},
      {"a sequence going backwards",
       [](Conquer& q) {
         Conquer::Table* t = q.currentTable();
         uint32_t const pos = t->currentPos;
         t->store(pos, Notification{t->sequence(pos - 1) - 1, 1});
         t->currentPosIs(pos + 1);
       },
       // found consuming, or by the checks of a remap
       "sequence"},
      {"the other file cut short of its capacity",
       [](Conquer& q) {
         auto const other = Conquer::ConquerTableId(q.currentTableId() ^ 1);
         q.table(other)->notifications.setRefAtomic(100000, 1);
         auto* c1 = q.header(Conquer::CONQUER_1);
         c1->switchIs({c1->loadSwitch().generation + 1, other});
       },
       "ConquerReader::doResize() requesting to map "},
  };
  int index = 0;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    // A table of its own for each case.
    TestSupport::TempDir base("queuedamage");
    Quipu::RootPath::baseDirectoryIs(base.path());
    WriterPlan plan;
    plan.keys = 800;
    plan.initial = 100;
    plan.seed = uint32_t(++index);
    WriterProcess writer(plan);
    Follower f;
    ASSERT_TRUE(f.attach(writer.answer()));
    writer.send("run 1500 churn");
    ASSERT_TRUE(writer.answer());
    writer.send("settle");
    ASSERT_TRUE(Settled::parse(writer.answer()));

    // The damage, by a third party mapping the files read-write.
    Quipu::Conquer files(handler(), f.root, false);
    for (auto id : {Conquer::CONQUER_1, Conquer::CONQUER_2}) {
      void* at = files.file(id).attach(files.file(id).memSize(), Mem::Mode::readWrite, true);
      ASSERT_NE(at, nullptr);
      files.mappedIs(id, at);
    }
    files.getTable();
    c.damage(files);
    // The next pass meets it (an acknowledgement starts one).
    f.reader().sendSequence(f.reader().previousSeqSent);
    ASSERT_TRUE(run([&] { return !f.map.reports.empty(); }));
    EXPECT_NE(f.map.reports[0].find(c.text), std::string::npos) << f.map.reports[0];
    run([] { return false; }, 0.1);
    EXPECT_EQ(f.map.reports.size(), 1u);
    EXPECT_FALSE(f.reader().connected);
    EXPECT_FALSE(f.reader().attached());
    std::string content, error;
    Mem::readSmallFile(f.root.path(), Quipu::Util::CORRUPTION_FILE, 4096, content, error);
    EXPECT_EQ(content, f.map.reports[0] + "\n");
    EXPECT_EQ(writer.quit(), 0) << "the writer is not disturbed by a reader's corruption report";
  }
}

}  // namespace
}  // namespace QueueReaderTest
