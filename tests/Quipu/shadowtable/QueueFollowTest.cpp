// Shadow-mode table front ends following a real writer on the same loop
// through the moments when the writer's queue changes under them without a
// new notification: the writer switching queue files after a shadow's last
// consumption, and the notification a shadow consumed last dropped from
// the queue.
#include <string>

#include "Quipu/ConquerTable.h"
#include "ShadowTableFixture.h"

namespace ShadowTableTest {
namespace {

struct QueueFollow : ShadowTable {
  std::unique_ptr<Writer> writer;

  void SetUp() override {
    ShadowTable::SetUp();
    writer = std::make_unique<Writer>();
  }
  void TearDown() override {
    loopTurns();
    if (writer) writer->writer().cleanup();
    writer.reset();
    ShadowTable::TearDown();
  }

  // Stops the writer and starts it again on its files, with the newest
  // notification of the active queue file turned into a tombstone: what a
  // writer killed after it tombstoned a slot's notification and before it
  // appended the next one leaves (here without the change of the slot, so
  // that the table holds what the shadows hold). The restarted writer keeps
  // the files and the fenix id, and its newest entry is that tombstone.
  void restartWithTheNewestTombstoned() {
    writer->stop();
    Quipu::RootPath root(handler(), Writer::TABLE, false);
    Quipu::Conquer files(handler(), root, false);
    for (auto id : {Quipu::Conquer::CONQUER_1, Quipu::Conquer::CONQUER_2}) {
      void* at = files.file(id).attach(files.file(id).memSize(), Mem::Mode::readWrite, true);
      ASSERT_NE(at, nullptr);
      files.mappedIs(id, at);
    }
    files.getTable();
    Quipu::Conquer::Table* active = files.currentTable();
    ASSERT_GT(active->currentPos, 0u);
    active->tombstoneAt(active->currentPos - 1);
    writer->start();
  }
  uint64_t newest() { return writer->writer().sequence(); }
};

// Two shadows follow a shrink of the writer's slot file. The writer
// releases the shrink's corral when the second of them acknowledged its
// end, and compacts its queue into the other file then: the first one had
// its acknowledgement answered before that switch and hears of nothing
// after it. Each is quiesced once it applied the writer's newest change,
// whichever file that now lies in.
TEST_F(QueueFollow, EveryShadowIsQuiescedAfterTheWriterSwitchedFilesOnTheLastAcknowledgement) {
  auto counters = [&] { return writer->writer().writerCounters(); };
  for (uint32_t k = 0; k < 300; ++k) writer->put(k);
  FollowingTable a, b;
  a.open();
  b.open();
  ASSERT_TRUE(a.following(*writer) && b.following(*writer));
  // One shrink, whose corral b holds until a has acknowledged its end.
  b.table.notifying(false);
  uint64_t const shrinks = counters().slotShrinks;
  for (uint32_t k = 0; counters().slotShrinks == shrinks; ++k) writer->drop(k);
  ASSERT_NE(writer->writer().conquerWriter().corralStart(), 0u);
  ASSERT_TRUE(run([&] { return a.table.sequence() == writer->writer().sequence(); }));
  loopTurns(5);
  EXPECT_TRUE(a.table.quiesced());
  uint64_t const switches = counters().conquerSwitches;
  // b's acknowledgement releases the corral: the queue goes into the other
  // file, and nothing is notified after it.
  b.table.notifying(true);
  ASSERT_TRUE(b.following(*writer));
  loopTurns(5);
  ASSERT_EQ(counters().conquerSwitches, switches + 1);
  ASSERT_EQ(counters().slotShrinks, shrinks + 1);
  ASSERT_EQ(writer->writer().conquerWriter().corralStart(), 0u);

  for (FollowingTable* f : {&a, &b}) {
    EXPECT_EQ(f->owner.rows, writer->contents());
    EXPECT_EQ(f->table.sequence(), writer->writer().sequence());
    EXPECT_TRUE(f->table.quiesced());
  }
  // And they go on from the new file.
  writer->put(500);
  ASSERT_TRUE(run([&] { return a.table.quiesced() && b.table.quiesced(); }));
  EXPECT_EQ(a.owner.rows, writer->contents());
  EXPECT_EQ(b.owner.rows, writer->contents());
}

// The notification a shadow consumed last is the one the restarted writer
// leaves out of its next compaction (a tombstone): every entry of the new
// file lies below what the shadow consumed. The shadow is caught up there,
// no corruption, and it applies the writer's next change.
TEST_F(QueueFollow, AShadowWhoseLastNotificationTheWriterDroppedIsCaughtUp) {
  for (uint32_t k = 0; k < 10; ++k) writer->put(k);
  writer->put(3);
  writer->put(5);
  FollowingTable a;
  a.open();
  ASSERT_TRUE(a.following(*writer));
  uint64_t const last = newest();
  restartWithTheNewestTombstoned();
  ASSERT_EQ(newest(), last);
  ASSERT_TRUE(a.following(*writer));
  ASSERT_EQ(a.table.sequence(), last);
  ASSERT_EQ(a.table.readerCounters().connections, 2u) << "the same shadow reconnected";

  // The compaction of a corral release while another reader's
  // acknowledgement holds the prune point two below: the live entry before
  // the tombstone stays, the tombstone goes.
  writer->writer().conquerWriter().compact(last - 2);
  auto* shadow = a.table.shadow();
  ASSERT_NE(shadow, nullptr);
  // An acknowledgement makes the shadow look for its place in the new file.
  shadow->conquer().sendSequence(shadow->conquer().previousSeqSent);
  loopTurns(10);
  EXPECT_EQ(a.table.shadow(), shadow) << "still attached";
  EXPECT_EQ(a.table.mountStatus(), 2u);
  EXPECT_EQ(marker(), "");
  EXPECT_TRUE(a.table.quiesced());
  EXPECT_EQ(shadow->conquer().currentPos(), 1u);

  writer->put(7);
  ASSERT_TRUE(a.following(*writer));
  EXPECT_EQ(a.table.sequence(), newest());
  EXPECT_EQ(a.owner.rows, writer->contents());
  // The reconnect's comparing walk, and no other.
  EXPECT_EQ(a.table.readerCounters().resyncs, 1u);
}

// A compaction that leaves the active file empty (every reader acknowledged
// the tombstone): a shadow attaching then takes the prune point as the
// writer's newest sequence and walks the whole table, and one that follows
// stays quiesced.
TEST_F(QueueFollow, AShadowAttachingWhileTheActiveFileIsEmptyAfterACompactionWalksTheWholeTable) {
  for (uint32_t k = 0; k < 10; ++k) writer->put(k);
  FollowingTable a;
  a.open();
  ASSERT_TRUE(a.following(*writer));
  restartWithTheNewestTombstoned();
  ASSERT_TRUE(a.following(*writer));
  writer->writer().conquerWriter().compact(newest());
  ASSERT_EQ(writer->writer().conquerWriter().currentTable()->currentPos, 0u);

  FollowingTable b;
  b.open();
  ASSERT_TRUE(b.following(*writer));
  EXPECT_EQ(b.owner.rows, writer->contents());
  EXPECT_EQ(b.table.sequence(), newest());
  for (FollowingTable* f : {&a, &b}) EXPECT_TRUE(f->table.quiesced());

  writer->put(20);
  ASSERT_TRUE(a.following(*writer) && b.following(*writer));
  EXPECT_EQ(a.owner.rows, writer->contents());
  EXPECT_EQ(b.owner.rows, writer->contents());
}

}  // namespace
}  // namespace ShadowTableTest
