// The queue writer in one process: notifications and tombstones, attach and
// validation, resizes, compaction and pruning behind readers, the corral, and
// a randomised run checked against a rebuild from the files. Readers here
// register and acknowledge over the real wake-up socket on this thread's
// loop; ConquerWriterProcessTest.cpp runs them as processes.
#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "ConquerWriterFixture.h"
#include "Dovra/Assert.h"
#include "Dovra/Exception.h"
#include "support/Reasons.h"

namespace {

using namespace ConquerTest;

constexpr uint32_t TOMB = Conquer::TOMBSTONE;

bool same(std::vector<Notification> const& got, std::vector<std::pair<uint64_t, uint32_t>> const& want) {
  if (got.size() != want.size()) return false;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].sequence != want[i].first || got[i].slot != want[i].second) return false;
  }
  return true;
}

std::string show(std::vector<Notification> const& entries) {
  std::string out;
  for (auto const& n : entries) {
    out += "{" + std::to_string(n.sequence) + "," + (n.tombstone() ? "T" : std::to_string(n.slot)) + "}";
  }
  return out;
}

TEST_F(QueueWriter, NotificationsTombstonePreviousOnesAndTrackPositions) {
  make();
  w->notify(7);
  EXPECT_TRUE(same(entries(), {{1, 7}})) << show(entries());
  EXPECT_EQ(w->conquerPos(7), 0u);
  EXPECT_EQ(counters.uniqueNotifications, 1u);
  EXPECT_EQ(counters.sequence, 1u);

  w->notify(7);  // the same slot again: the old entry keeps its sequence
  w->notify(3);
  EXPECT_TRUE(same(entries(), {{1, TOMB}, {2, 7}, {3, 3}})) << show(entries());
  EXPECT_EQ(w->conquerPos(7), 1u);
  EXPECT_EQ(w->conquerPos(3), 2u);
  EXPECT_EQ(w->conquerPos(4), ConquerWriter::NO_POSITION);
  EXPECT_EQ(counters.uniqueNotifications, 2u);
  EXPECT_EQ(counters.notifications, 3u);
  EXPECT_EQ(counters.tombstones, 1u);
  EXPECT_EQ(w->currentSequence(), 3u);

  EXPECT_TRUE(w->tombstone(3));
  EXPECT_FALSE(w->tombstone(3)) << "nothing left to tombstone";
  EXPECT_FALSE(w->tombstone(100000)) << "a slot past the position cells has no notification";
  EXPECT_TRUE(same(entries(), {{1, TOMB}, {2, 7}, {3, TOMB}}));
  --counters.uniqueNotifications;  // as the slot shrink does for the slot it empties
  expectConsistent();

  // A tracked position that names another slot is damage, found before
  // anything is stored.
  active()->store(1, Notification{2, 8});
  EXPECT_EQ(reasonOf([&] { w->notify(7); }),
            "Dovra::CorruptionDetectedException(\"ConquerWriter::tombstone() conquer slot mismatch, slot:8 index:7\")");
  EXPECT_EQ(active()->currentPos, 3u);
  EXPECT_EQ(w->currentSequence(), 3u);
}

TEST_F(QueueWriter, AttachKeepsFormatsOrReplacesTheFiles) {
  w = std::make_unique<ConquerWriter>(handler(), *root, counters, false, true, shrinker);
  EXPECT_FALSE(w->attachConquer(Conquer::CONQUER_1, FENIX)) << "a missing file is formatted";
  EXPECT_FALSE(w->attachConquer(Conquer::CONQUER_2, FENIX));
  std::string reason;
  ASSERT_TRUE(w->validate(FENIX, MOST_SLOTS, reason)) << reason;
  EXPECT_EQ(capacity(), Conquer::initialCapacity());
  notifyAll({5, 6, 5});

  // Same fenix: kept, and validation restores positions and the sequence.
  w = std::make_unique<ConquerWriter>(handler(), *root, counters, false, true, shrinker);
  counters = {};
  EXPECT_FALSE(w->attachConquer(Conquer::CONQUER_1, FENIX));
  EXPECT_FALSE(w->attachConquer(Conquer::CONQUER_2, FENIX));
  ASSERT_TRUE(w->validate(FENIX, MOST_SLOTS, reason)) << reason;
  EXPECT_TRUE(same(entries(), {{1, TOMB}, {2, 6}, {3, 5}})) << show(entries());
  EXPECT_EQ(w->currentSequence(), 3u);
  EXPECT_EQ(counters.uniqueNotifications, 2u);
  EXPECT_EQ(w->conquerPos(5), 2u);
  w->notify(6);
  EXPECT_TRUE(same(entries(), {{1, TOMB}, {2, TOMB}, {3, 5}, {4, 6}})) << show(entries());

  // A reader maps the file as it is now.
  auto reader = queue();
  ASSERT_TRUE(mapForReading(*reader, Conquer::CONQUER_1));

  // Another fenix: re-formatted into a new file; the reader keeps the old.
  w->detachConquer();
  counters = {};  // as the table writer's attach does
  EXPECT_TRUE(w->attachConquer(Conquer::CONQUER_1, FENIX + 0x10000));
  EXPECT_EQ(w->currentSequence(), 0u);
  EXPECT_TRUE(w->attachConquer(Conquer::CONQUER_2, FENIX + 0x10000));
  ASSERT_TRUE(w->validate(FENIX + 0x10000, MOST_SLOTS, reason)) << reason;
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(reader->header(Conquer::CONQUER_1)->fenix, FENIX);
  EXPECT_EQ(reader->table(Conquer::CONQUER_1)->loadCurrentPos(), 4u);
  w->notify(9);
  EXPECT_TRUE(same(entries(), {{1, 9}})) << "the sequence starts again";
}

TEST_F(QueueWriter, ValidationRebuildsPositionsAndRefusesDamage) {
  make();
  Conquer::Table* t = active();
  t->store(0, Notification{5, 3});
  t->store(1, Notification{6, TOMB});
  t->store(2, Notification{7, 4});
  t->currentPosIs(3);
  counters = {};
  std::string reason;
  ASSERT_TRUE(w->validate(FENIX, 10, reason)) << reason;
  EXPECT_EQ(w->conquerPos(3), 0u);
  EXPECT_EQ(w->conquerPos(4), 2u);
  EXPECT_EQ(counters.uniqueNotifications, 2u);
  EXPECT_EQ(w->currentSequence(), 7u);
  EXPECT_EQ(counters.sequence, 7u);
  EXPECT_FALSE(w->validate(FENIX, 4, reason));
  EXPECT_EQ(reason, "ConquerWriter::validate() pos:2 slotId:4 mostSlots:4");

  Conquer::Header* c1 = w->header(Conquer::CONQUER_1);
  struct Case {
    char const* what;
    std::function<void()> damage;
    char const* reason;
  };
  std::vector<Case> const cases = {
      {"currentPos past the capacity", [&] { t->currentPos = capacity() + 1; },
       "ConquerWriter::validate() table->currentPos:336 out of range: 335"},
      {"first sequence 0", [&] { t->store(0, Notification{0, 3}); }, "ConquerWriter::validate() pos:0 prevSeq:0 bad order: 0"},
      {"descending", [&] { t->store(2, Notification{6, 4}); }, "ConquerWriter::validate() pos:2 prevSeq:6 bad order: 6"},
      {"all-ones sequence", [&] { t->store(2, Notification{~uint64_t(0), 4}); },
       "ConquerWriter::validate() pos:2 sequence:18446744073709551615"},
      {"duplicate live entry", [&] { t->store(2, Notification{7, 3}); },
       "ConquerWriter::validate() pos:2 sequence:7 duplicate notification at pos:0"},
      {"prune point past the last entry", [&] { c1->minSeqIs(8); }, "ConquerWriter::validate() minSeq:8 sequence:7"},
      {"open corral", [&] { c1->corralStart = 6; }, "ConquerWriter::validate() bad corralStart:6 corralEnd:0"},
      {"corral below the prune point",
       [&] {
         c1->corralStart = 5;
         c1->corralEnd = 6;
         c1->minSeqIs(6);
       },
       "ConquerTable::validate() corralStart:5 less than minSeq:6"},
      {"corral past the last entry",
       [&] {
         c1->corralStart = 6;
         c1->corralEnd = 9;
       },
       "ConquerWriter::validate() corralEnd:9 sequence:7"},
      {"live count off", [&] { counters.uniqueNotifications = 5; },
       "ConquerWriter::validate() unique notifications mismatch, old:5 new:2"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    t->store(0, Notification{5, 3});
    t->store(1, Notification{6, TOMB});
    t->store(2, Notification{7, 4});
    t->currentPos = 3;
    c1->minSeqIs(0);
    c1->corralStart = c1->corralEnd = 0;
    counters.uniqueNotifications = 0;
    ASSERT_TRUE(w->validate(FENIX, 10, reason)) << reason;
    counters.uniqueNotifications = 0;
    c.damage();
    EXPECT_FALSE(w->validate(FENIX, 10, reason));
    EXPECT_EQ(reason, c.reason);
  }
}

TEST_F(QueueWriter, ResizesUseWholePagesAndNeverTheActiveFile) {
  if (Mem::pageSize_ != 4096) GTEST_SKIP() << "figures for 4 KiB pages";
  make();
  w->resize(Conquer::CONQUER_2, 670);
  EXPECT_EQ(w->table(Conquer::CONQUER_2)->notifications.value(), 676u);
  EXPECT_EQ(w->table(Conquer::CONQUER_2)->notifications.version, 2u);
  EXPECT_EQ(w->file(Conquer::CONQUER_2).size(), 8184u);
  EXPECT_EQ(w->shrinkCapacity(Conquer::CONQUER_2), 335u) << "half of two pages";
  EXPECT_EQ(counters.conquerResizes, 1u);
  w->resize(Conquer::CONQUER_2, 10);
  EXPECT_EQ(w->table(Conquer::CONQUER_2)->notifications.value(), 335u);
  EXPECT_EQ(w->shrinkCapacity(Conquer::CONQUER_2), 0u) << "a file of one page does not shrink";
  EXPECT_EQ(w->file(Conquer::CONQUER_2).memSize(), 8184u) << "the file keeps its length";
  EXPECT_THROW(w->resize(Conquer::CONQUER_1, 1000), Dovra::AssertException);
  EXPECT_EQ(reasonOf([&] { w->resize(Conquer::CONQUER_2, 0x20000000); }).substr(0, 55),
            "Dovra::MemoryResourceException(\"ConquerWriter::resize()");
  EXPECT_EQ(w->table(Conquer::CONQUER_2)->notifications.value(), 335u) << "a failed resize changes nothing";
}

TEST_F(QueueWriter, FindingTheFirstEntryToKeep) {
  // Entries 1..n of the active file compacted with a prune point: the
  // entries after it stay, and the newest entry always does.
  uint32_t const n = Conquer::initialCapacity();
  std::vector<std::pair<uint32_t, uint64_t>> const cases = {{n, 0}, {n, n}, {n, 1}, {n, 100}, {1, 0},
                                                            {1, 1}, {2, 2}, {3, 1}};
  for (auto [count, minSeq] : cases) {
    SCOPED_TRACE("entries:" + std::to_string(count) + " minSeq:" + std::to_string(minSeq));
    make(false);
    for (uint32_t i = 0; i < count; ++i) w->notify(i);
    w->compact(minSeq);
    std::vector<uint64_t> kept;
    for (auto const& e : entries()) kept.push_back(e.sequence);
    uint64_t const first = minSeq == 0 ? 1 : std::min<uint64_t>(minSeq + 1, count);
    std::vector<uint64_t> want;
    for (uint64_t q = first; q <= count; ++q) want.push_back(q);
    EXPECT_EQ(kept, want);
    EXPECT_EQ(counters.uniqueNotifications, kept.size());
    EXPECT_EQ(counters.prunedNotifications, count - kept.size());
    EXPECT_EQ(w->minSeq(), minSeq);
    EXPECT_EQ(w->currentTableId(), 1u);
    for (uint32_t i = 0; i < kept.size(); ++i) EXPECT_EQ(w->conquerPos(uint32_t(kept[i] - 1)), i);
    expectConsistent();
    w.reset();
    std::remove(root->file("conquer.1").c_str());
    std::remove(root->file("conquer.2").c_str());
  }
  // A prune point past the last entry is a caller's error, and the
  // compaction stops before the switch.
  make(false);
  notifyAll({1, 2, 3});
  EXPECT_THROW(w->compact(4), Dovra::AssertException);
  EXPECT_EQ(w->currentTableId(), 0u);
  expectConsistent();
}

TEST_F(QueueWriter, FullQueueCompactsIntoTheOtherFile) {
  uint32_t const n = Conquer::initialCapacity();
  // Without pruning only tombstones go: n live slots need a larger file.
  make(false);
  for (uint32_t s = 0; s < n; ++s) w->notify(s);
  EXPECT_EQ(active()->currentPos, n);
  w->notify(0);  // full: compacts first
  EXPECT_EQ(w->currentTableId(), 1u);
  EXPECT_EQ(w->generation(), 1u);
  EXPECT_EQ(counters.conquerSwitches, 1u);
  uint32_t const bytes = uint32_t(Conquer::bytesFor(2 * n));
  EXPECT_EQ(capacity(), 2 * n + (Mem::roundUpToWholePage(bytes) - bytes) / 12);
  EXPECT_EQ(active()->currentPos, n + 1);
  EXPECT_EQ(entries()[0].slot, TOMB) << "slot 0's old entry, copied, then tombstoned";
  EXPECT_EQ(entries().back().sequence, n + 1);
  EXPECT_EQ(w->minSeq(), 0u);
  EXPECT_EQ(counters.prunes, 0u);
  expectConsistent();

  // With pruning and no reader connected, everything issued may go; the
  // newest entry stays.
  w.reset();
  std::remove(root->file("conquer.1").c_str());
  std::remove(root->file("conquer.2").c_str());
  make(true);
  for (uint32_t s = 0; s < n; ++s) w->notify(s);
  EXPECT_EQ(w->prune(), n);
  w->notify(5);
  EXPECT_TRUE(same(entries(), {{n, n - 1}, {n + 1, 5}})) << show(entries());
  EXPECT_EQ(w->minSeq(), n);
  EXPECT_EQ(counters.prunedNotifications, n - 1);
  EXPECT_EQ(w->conquerPos(0), ConquerWriter::NO_POSITION) << "a pruned notification is no longer tracked";
  expectConsistent();
}

TEST_F(QueueWriter, ReserveMakesTheNextNotificationsInfallible) {
  make();
  uint32_t const n = Conquer::initialCapacity();
  for (uint32_t s = 0; s + 1 < n; ++s) w->notify(s);
  // Room for two, and a position cell for slot 5000: compacts now, before
  // the caller publishes anything.
  w->reserve(5000, 2);
  EXPECT_EQ(w->currentTableId(), 1u);
  EXPECT_GE(w->conquerPosCells(), 5001u);
  Mem::Local::failAllocations(1000);
  w->notify(5000);
  EXPECT_TRUE(w->tombstone(5000));
  w->notify(4999);
  Mem::Local::failAllocations(0);
  EXPECT_EQ(entries().back().slot, 4999u);

  // Without a reservation a notify that cannot get memory stores nothing.
  uint32_t const pos = active()->currentPos;
  uint64_t const seq = w->currentSequence();
  Mem::Local::failAllocations(1);
  EXPECT_THROW(w->notify(20000), Dovra::MemoryResourceException);
  EXPECT_EQ(active()->currentPos, pos);
  EXPECT_EQ(w->currentSequence(), seq);
  --counters.uniqueNotifications;  // the slot emptied above
  expectConsistent();
}

TEST_F(QueueWriter, PruneFollowsTheSlowestConnectedReader) {
  make();
  EXPECT_EQ(w->prune(), 0u) << "nothing issued";
  listen();
  notifyAll({1, 2, 3, 4, 5, 6, 7, 8});
  AckReader& fast = connect("fast");
  AckReader& slow = connect("slow");
  ack(fast, 8);
  ack(slow, 3);
  EXPECT_EQ(w->prune(), 3u);
  EXPECT_FALSE(w->quiesced());
  EXPECT_TRUE(w->clientQuiesced("fast"));
  EXPECT_FALSE(w->clientQuiesced("slow"));
  w->compact(w->prune());
  EXPECT_TRUE(same(entries(), {{4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}})) << show(entries());
  EXPECT_EQ(w->minSeq(), 3u);
  // An acknowledgement below the prune point never lowers it.
  ack(fast, 8);
  EXPECT_EQ(w->prune(), 3u);
  ack(slow, 8);
  EXPECT_TRUE(w->quiesced());
  EXPECT_EQ(w->prune(), 8u);
  drop(slow);
  drop(fast);
  EXPECT_TRUE(w->quiesced()) << "no reader connected";
  EXPECT_FALSE(w->clientQuiesced("fast"));

  // Without pruning the prune point stays 0 whatever the readers say.
  ConquerWriter keep(handler(), *root, counters, false, false, shrinker);
  EXPECT_EQ(keep.prune(), 0u);
}

TEST_F(QueueWriter, RestartedWriterWaitsForTheReadersOnRecordBeforePruning) {
  make();
  listen();
  notifyAll({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  AckReader& a = connect("a");
  AckReader& b = connect("b");
  ack(a, 10);
  ack(b, 10);
  EXPECT_EQ(w->numReaders(), 2u) << "the reader count is on record in conquer.1";
  w->compact(w->prune());
  EXPECT_EQ(w->minSeq(), 10u);

  // The writer restarts over its kept files; the readers lose it meanwhile.
  w.reset();
  ASSERT_TRUE(run([&] { return !a.connected && !b.connected; }));
  make();
  EXPECT_EQ(w->numReaders(), 2u);
  EXPECT_EQ(w->currentSequence(), 10u);
  listen();
  EXPECT_TRUE(w->waitingForReadersNow());
  notifyAll({1, 2, 3});
  EXPECT_EQ(w->prune(), 10u) << "nothing is pruned while the readers on record are away";
  a.doConnect();
  ASSERT_TRUE(run([&] { return w->connectedReaders() == 1; }));
  EXPECT_TRUE(w->waitingForReadersNow());
  EXPECT_EQ(w->numReaders(), 2u) << "kept while waiting";
  b.doConnect();
  ASSERT_TRUE(run([&] { return !w->waitingForReadersNow(); }));
  EXPECT_EQ(w->numReaders(), 2u);
  ack(a, 13);
  ack(b, 12);
  EXPECT_EQ(w->prune(), 12u);
  drop(b);
  EXPECT_EQ(w->numReaders(), 1u) << "follows the connected count again";
}

TEST_F(QueueWriter, AnAcknowledgementAboveTheWritersSequenceIsHarmless) {
  make();
  listen();
  notifyAll({1, 2, 3});
  // A reader left from an earlier queue registers and acknowledges far
  // ahead of this writer.
  AckReader& stale = connect("stale", 1000);
  ack(stale, 5000);
  EXPECT_EQ(w->lowestSequence(""), 3u);
  EXPECT_EQ(w->prune(), 3u);
  EXPECT_GE(w->stats().staleAcknowledgements, 1u);
  // The hook itself takes it as the writer's sequence.
  w->updateSequence(0, 5000);
  // Filling the queue compacts with a prune point the file holds.
  for (uint32_t i = 0; i < 2 * Conquer::initialCapacity(); ++i) w->notify(i % 50);
  EXPECT_LE(w->minSeq(), w->currentSequence());
  EXPECT_GE(counters.conquerSwitches, 1u);
  expectConsistent();
}

TEST_F(QueueWriter, StuckReaderKeepsItsNotificationsAndTheQueueBounded) {
  make();
  listen();
  AckReader& stuck = connect("stuck");
  AckReader& live = connect("live");
  // 40 slots changed over and over: the queue holds at most twice the live
  // notifications, whatever the stuck reader does.
  std::map<uint32_t, uint64_t> last;
  for (int round = 0; round < 60; ++round) {
    for (uint32_t s = 0; s < 40; ++s) {
      w->notify(s);
      last[s] = w->currentSequence();
    }
    ack(live, w->currentSequence());
  }
  (void)stuck;
  EXPECT_EQ(w->minSeq(), 0u) << "the stuck reader acknowledged nothing";
  EXPECT_GE(counters.conquerSwitches, 5u);
  EXPECT_EQ(capacity(), Conquer::initialCapacity()) << "no growth for 40 live notifications";
  EXPECT_EQ(counters.uniqueNotifications, 40u);
  // Every slot's latest change is still announced.
  std::map<uint32_t, uint64_t> seen;
  for (auto const& e : entries()) {
    if (!e.tombstone()) seen[e.slot] = e.sequence;
  }
  EXPECT_EQ(seen, last);
  expectConsistent();
}

TEST_F(QueueWriter, CorralMarksAndAdjustments) {
  make();
  listen();
  for (uint32_t i = 0; i < 41; ++i) w->notify(i % 4);
  w->markShrinkStart();
  EXPECT_EQ(w->corralStart(), 0u) << "no reader: no corral";
  w->markShrinkEnd();
  EXPECT_EQ(w->corralStart(), 0u);

  AckReader& r = connect("r");
  w->markShrinkStart();
  EXPECT_EQ(w->corralStart(), 42u);
  EXPECT_EQ(w->corralEnd(), 0u);
  EXPECT_TRUE(w->corralOpen());
  w->markShrinkEnd();  // nothing issued: cleared
  EXPECT_EQ(w->corralStart(), 0u);
  EXPECT_EQ(w->corralEnd(), 0u);

  // Moves 10->0 .. 12->2: notifications 42..47, untracked, never tombstoned.
  w->notify(10);
  w->notify(11);
  w->notify(12);
  uint32_t const live = counters.uniqueNotifications;
  w->markShrinkStart();
  EXPECT_EQ(w->corralStart(), 45u);
  for (uint32_t s : {0u, 1u, 2u}) {
    w->notify(s);
    w->notify(s);  // a second change of the same slot tombstones nothing
  }
  w->markShrinkEnd();
  EXPECT_EQ(w->corralStart(), 45u);
  EXPECT_EQ(w->corralEnd(), 50u);
  EXPECT_EQ(w->conquerPos(0), ConquerWriter::NO_POSITION);
  EXPECT_EQ(counters.uniqueNotifications, live + 6 - 3) << "the slots' pre-corral entries were tombstoned";
  uint32_t corralEntries = 0;
  for (auto const& e : entries()) corralEntries += (e.sequence >= 45 && !e.tombstone());
  EXPECT_EQ(corralEntries, 6u);
  expectConsistent();

  w->adjustCorral(46);
  EXPECT_EQ(w->corralStart(), 47u);
  EXPECT_EQ(w->corralEnd(), 50u);
  w->adjustCorral(50);
  EXPECT_EQ(w->corralStart(), 0u);
  EXPECT_EQ(w->corralEnd(), 0u);
  (void)r;
}

TEST_F(QueueWriter, CorralOpenedByAShrinkIsReleasedByTheReadersAcknowledgements) {
  make();
  listen();
  for (uint32_t s = 0; s < 41; ++s) w->notify(s);
  AckReader& a = connect("a");
  AckReader& b = connect("b");
  ack(a, 41);
  ack(b, 41);
  // The shrink moves slots 40 and 39 down to 0 and 1: 42..45.
  shrinkMoves({{40, 0}, {39, 1}});
  EXPECT_EQ(w->corralStart(), 42u);
  EXPECT_EQ(w->corralEnd(), 45u);
  ack(a, 45);
  EXPECT_EQ(shrinker.calls, 0) << "b has not acknowledged the corral";
  EXPECT_EQ(w->corralEnd(), 45u);
  ack(b, 44);
  EXPECT_EQ(shrinker.calls, 0);
  // The acknowledgement that carries the slowest reader past the corral
  // compacts past it, clears it and lets the table writer shrink again.
  shrinker.body = [&] { EXPECT_EQ(w->corralStart(), 0u) << "cleared before shrink() runs"; };
  ack(b, 45);
  EXPECT_EQ(shrinker.calls, 1);
  EXPECT_EQ(w->corralStart(), 0u);
  EXPECT_EQ(w->corralEnd(), 0u);
  EXPECT_EQ(w->minSeq(), 45u);
  EXPECT_TRUE(same(entries(), {{45, 39}})) << show(entries());
  expectConsistent();
  EXPECT_EQ(w->conquerPos(39), 0u) << "the kept newest entry is tracked once the corral is gone";
  // The slot it names changes again: its old entry becomes a tombstone.
  w->notify(39);
  EXPECT_TRUE(same(entries(), {{45, TOMB}, {46, 39}})) << show(entries());
  expectConsistent();
  // Later acknowledgements find no corral.
  ack(a, 46);
  EXPECT_EQ(shrinker.calls, 1);
}

TEST_F(QueueWriter, CorralHeldByAReaderThatDisconnectsIsReleased) {
  make();
  listen();
  for (uint32_t s = 0; s < 20; ++s) w->notify(s);
  AckReader& a = connect("a");
  AckReader& gone = connect("gone");
  ack(a, 20);
  shrinkMoves({{19, 0}});
  ack(a, w->currentSequence());
  EXPECT_EQ(shrinker.calls, 0);
  drop(gone);
  EXPECT_TRUE(run([&] { return shrinker.calls == 1; })) << "the corral outlived the reader holding it";
  EXPECT_EQ(w->corralStart(), 0u);
  expectConsistent();

  // A reader dropped while the moves run leaves no open corral behind.
  AckReader& last = connect("last");
  ack(last, w->currentSequence());
  drop(a);
  w->markShrinkStart();
  EXPECT_TRUE(w->corralOpen());
  drop(last);
  w->notify(3);
  w->markShrinkEnd();
  EXPECT_FALSE(w->corralOpen());
  EXPECT_TRUE(run([&] { return shrinker.calls == 2; }));
  EXPECT_EQ(w->corralStart(), 0u);
  expectConsistent();
}

TEST_F(QueueWriter, ProcessMemoryQueueHasNoReaders) {
  make(true, true);
  w->createKickSocket();
  w->doEnableListen();
  for (uint32_t i = 0; i < 3 * Conquer::initialCapacity(); ++i) w->notify(i % 7);
  EXPECT_EQ(w->file(Conquer::CONQUER_1).getFilename(), Mem::Local::ANONYMOUS);
  EXPECT_TRUE(w->quiesced());
  EXPECT_TRUE(w->validateFile());
  w->markShrinkStart();
  EXPECT_EQ(w->corralStart(), 0u);
  expectConsistent();
}

// Random notifications, shrinks and acknowledgements by three readers that
// come and go: after every step the positions and the live count equal a
// rebuild from the file, the prune point never decreases nor passes a
// connected reader, and every slot's latest change is in the active file
// unless a reader that was connected all along acknowledged it.
TEST_F(QueueWriter, RandomisedRunAgreesWithARebuildFromTheFiles) {
  make();
  listen();
  std::mt19937 rng(20240611);
  std::map<uint32_t, uint64_t> last;  // slot -> sequence of its latest notification
  std::vector<std::string> const names = {"r0", "r1", "r2"};
  std::map<std::string, AckReader*> connected;
  std::map<std::string, uint64_t> acked;
  uint64_t prevMinSeq = 0;
  uint32_t prevGeneration = w->generation();
  uint64_t prevSwitches = counters.conquerSwitches;
  int shrinks = 0;
  shrinker.body = [&] { ++shrinks; };
  for (int step = 0; step < 3000; ++step) {
    uint32_t const what = rng() % 100;
    if (what < 70) {
      uint32_t const slot = rng() % 64;
      w->notify(slot);
      last[slot] = w->currentSequence();
    } else if (what < 75 && !w->corralStart()) {
      // A shrink moves a few slots from the top down: each move announces
      // the new slot, then the emptied one.
      std::vector<std::pair<uint32_t, uint32_t>> moves;
      for (uint32_t i = 0; i < 1 + rng() % 4; ++i) moves.push_back({63 - i, i});
      uint64_t const before = w->currentSequence();
      shrinkMoves(moves);
      for (size_t k = 0; k < moves.size(); ++k) {
        last[moves[k].second] = before + 2 * k + 1;
        last[moves[k].first] = before + 2 * k + 2;
      }
    } else if (what < 93 && !connected.empty()) {
      auto it = connected.begin();
      std::advance(it, rng() % connected.size());
      uint64_t const from = acked[it->first];
      uint64_t const to = from + rng() % (w->currentSequence() - from + 1);
      ack(*it->second, to);
      acked[it->first] = std::max(from, std::min(to, w->currentSequence()));
    } else if (what < 97) {
      std::string const& name = names[rng() % names.size()];
      if (!connected.count(name)) {
        connected[name] = &connect(name + "." + std::to_string(step), w->currentSequence());
        acked[name] = w->currentSequence();
      }
    } else if (!connected.empty()) {
      auto it = connected.begin();
      std::advance(it, rng() % connected.size());
      drop(*it->second);
      acked.erase(it->first);
      connected.erase(it);
      run([] { return false; }, 0.001);  // the deferred corral check
    }
    auto check = [&] {
      uint64_t const minSeq = w->minSeq();
      ASSERT_GE(minSeq, prevMinSeq);
      prevMinSeq = minSeq;
      for (auto const& [name, seq] : acked) ASSERT_LE(minSeq, seq) << name;
      ASSERT_EQ(w->generation() - prevGeneration, counters.conquerSwitches - prevSwitches);
      uint64_t prev = 0;
      for (auto const& e : entries()) {
        ASSERT_GT(e.sequence, prev);
        prev = e.sequence;
      }
      if (!w->corralOpen()) expectConsistent();
    };
    ASSERT_NO_FATAL_FAILURE(check()) << "step " << step;
  }
  EXPECT_GT(counters.conquerSwitches, 10u);
  EXPECT_GT(counters.prunes, 0u);
  EXPECT_GT(shrinks, 0);
  // A reader connected from here on that acknowledged nothing would still
  // find every slot's latest notification after the prune point.
  std::set<uint32_t> announced;
  for (auto const& e : entries()) {
    if (!e.tombstone()) announced.insert(e.slot);
  }
  for (auto const& [slot, seq] : last) {
    if (seq > w->minSeq()) {
      EXPECT_TRUE(announced.count(slot)) << "slot " << slot << " seq " << seq;
    }
  }
}

}  // namespace
