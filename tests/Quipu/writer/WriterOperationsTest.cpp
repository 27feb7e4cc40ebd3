// Table writer operations: write, overwrite, remove and lookup against a
// model through growth and shrink, the slot shrink inside the corral, and
// direct writes.
#include <random>

#include "WriterFixture.h"

namespace WriterTest {
namespace {

struct Operations : WriterFixture {
  std::unique_ptr<CheckWriter> w;
  void start(Quipu::MapDescriptor const& md = shared()) {
    w = make(md);
    ASSERT_TRUE(w->initialize());
  }
  Table::Slot& slot(uint32_t s) { return *w->slotTable().slots()[s]; }
  uint32_t slotOf(uint32_t id) {
    bool found = false;
    auto const* v = w->lookup(IdKey{id}, found, nullptr);
    EXPECT_TRUE(found) << id;
    return static_cast<uint32_t>((reinterpret_cast<char const*>(v) - reinterpret_cast<char const*>(&slot(0))) /
                                 Table::slotSize);
  }
  uint32_t queued() const { return w->conquerWriter().currentTable()->currentPos; }
  Quipu::Conquer::Notification lastNotification() const {
    auto const* t = w->conquerWriter().currentTable();
    return t->load(t->currentPos - 1);
  }
};

TEST_F(Operations, ModelThroughGrowthAndShrink) {
  start();
  std::map<uint32_t, SelfCheckRecord> model;
  std::mt19937 rng(11);
  uint32_t generation = 0;
  auto check = [&] {
    ASSERT_EQ(contents(*w), model);
    ASSERT_EQ(w->members(), model.size());
    ASSERT_TRUE(w->validate());
  };
  // Up to 3000 keys, down to a handful, up again.
  for (uint32_t round = 0; round < 2; ++round) {
    for (uint32_t i = 0; i < 3000; ++i) {
      uint32_t id = rng() % 4000;
      auto value = record(id, ++generation);
      auto const* stored = w->write(value, true);
      ASSERT_EQ(*stored, value);
      model[id] = value;
      if (i % 7 == 0) {
        uint32_t gone = rng() % 4000;
        SelfCheckRecord removed;
        bool const present = model.count(gone) != 0;
        ASSERT_EQ(w->remove(IdKey{gone}, removed), present);
        if (present) {
          EXPECT_EQ(removed, model[gone]);
          model.erase(gone);
        }
      }
    }
    check();
    uint32_t const grown = w->capacity();
    EXPECT_GE(grown, 2048u);
    while (model.size() > 5) {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      ASSERT_TRUE(w->remove(IdKey{it->first}, nullptr));
      model.erase(it);
      bool found = true;
      SelfCheckRecord buffer(IdKey{1}, 5);
      auto const* missing = w->lookup(IdKey{99999}, found, &buffer);
      ASSERT_FALSE(found);
      ASSERT_EQ(missing, &w->ops().defaultValue());
      ASSERT_EQ(buffer, SelfCheckRecord());
    }
    check();
    EXPECT_LT(w->capacity(), grown) << "no reader: the slot file shrank with the removals";
    EXPECT_EQ(w->capacity(), Table::initialSlotCount());
    EXPECT_LE(w->hashMap().bucketShrinkThreshold(), w->members());
  }
  auto const c = w->writerCounters();
  EXPECT_GT(c.slotShrinks, 0u);
  EXPECT_GT(c.slotGrows, 0u);
  EXPECT_GT(c.removes, 0u);
  // Restart keeps the shrunk table.
  uint32_t fenix = w->fenixId();
  w.reset();
  start();
  EXPECT_EQ(w->fenixId(), fenix);
  EXPECT_EQ(contents(*w), model);
}

TEST_F(Operations, WriteOverwriteAndRemoveEdgeCases) {
  start();
  w->write(record(1, 1), true);
  uint32_t const s = slotOf(1);
  uint32_t const status = slot(s).status;
  uint32_t const pos = queued();

  // overwrite false: nothing stored, nothing notified.
  auto const* kept = w->write(record(1, 2), false);
  EXPECT_EQ(*kept, record(1, 1));
  EXPECT_EQ(slot(s).status, status);
  EXPECT_EQ(queued(), pos);

  // an equal value still advances the change count by one and notifies.
  w->write(record(1, 1), true);
  EXPECT_EQ(slot(s).status, status + 4);
  EXPECT_EQ(queued(), pos + 1);
  EXPECT_EQ(lastNotification().slot, s);
  EXPECT_TRUE(slot(s).status & Table::OCCUPIED);
  EXPECT_FALSE(slot(s).status & Table::LOOKASIDE);

  // removing an absent key: false, destination untouched, no notification.
  SelfCheckRecord untouched = record(50, 50);
  EXPECT_FALSE(w->remove(IdKey{2}, untouched));
  EXPECT_EQ(untouched, record(50, 50));
  EXPECT_EQ(queued(), pos + 1);

  // removing without a destination; the freed slot is reused first.
  EXPECT_TRUE(w->remove(IdKey{1}, nullptr));
  EXPECT_FALSE(slot(s).status & Table::OCCUPIED);
  EXPECT_EQ(lastNotification().slot, s);
  EXPECT_EQ(w->writerCounters().removes, 1u);
  w->write(record(3), true);
  EXPECT_EQ(slotOf(3), s);

  Quipu::IterHint hint;
  SelfCheckRecord v;
  EXPECT_TRUE(w->first(v, hint));
  w->remove(IdKey{3}, nullptr);
  hint = {};
  EXPECT_FALSE(w->first(v, hint)) << "empty table";
}

TEST_F(Operations, BucketCountDoublesBeforeTheNotificationAndHalvesAtZero) {
  start();
  ASSERT_EQ(w->hashMap().numBuckets(), 2u);
  w->write(record(1), true);
  w->write(record(2), true);
  EXPECT_EQ(w->hashMap().numBuckets(), 2u);
  w->write(record(3), true);
  EXPECT_EQ(w->hashMap().numBuckets(), 4u) << "3 entries > 2 buckets";
  EXPECT_EQ(lastNotification().slot, slotOf(3));
  w->remove(IdKey{1}, nullptr);
  w->remove(IdKey{2}, nullptr);
  EXPECT_EQ(w->hashMap().numBuckets(), 4u);
  w->remove(IdKey{3}, nullptr);
  EXPECT_EQ(w->hashMap().numBuckets(), 2u) << "0 entries < 4 / 4";
}

TEST_F(Operations, FullFixedTableRefusesANewKeyAndStaysUsable) {
  Quipu::MapDescriptor md = shared(4);
  md.fixedCapacity = true;
  start(md);
  for (uint32_t i = 0; i < 4; ++i) w->write(record(i), true);
  uint32_t const pos = queued();
  EXPECT_EQ(TestSupport::reasonOf([&] { w->write(record(9), true); }),
            "Quipu::TableFullException(\"SlotWriter::alloc() Quipu table full (occupancy:4 tableSize:4) " +
                w->rootPath().path() + "\")");
  EXPECT_EQ(queued(), pos);
  EXPECT_EQ(w->members(), 4u);
  EXPECT_TRUE(w->validate());
  w->write(record(2, 9), true);
  w->remove(IdKey{0}, nullptr);
  w->write(record(9), true);
  EXPECT_EQ(contents(*w).size(), 4u);
  EXPECT_TRUE(w->validate());
}

TEST_F(Operations, ShrinkThresholdsAndTheSuperShrink) {
  if (Mem::pageSize_ != 4096) GTEST_SKIP() << "figures for 4 KiB pages";
  Dovra::Platform::CaptureSink sink;
  handler().levelMaskIs(0x21);
  start();
  // 68-byte records: 32 initial slots. Grow to 128 slots, shrink threshold 64.
  for (uint32_t i = 0; i < 100; ++i) w->write(record(i), true);
  ASSERT_EQ(w->capacity(), 128u);
  ASSERT_EQ(w->slotTable().shrinkThresholdValue(), 64u);
  // Removing down to 32 entries does not shrink; the removal that leaves 31 does.
  uint32_t id = 0;
  while (w->members() > 32) w->remove(IdKey{id++}, nullptr);
  EXPECT_EQ(w->capacity(), 128u);
  sink.clear();
  w->remove(IdKey{id++}, nullptr);
  EXPECT_EQ(w->capacity(), 64u) << "31 entries: the smallest power of two above 62";
  EXPECT_TRUE(sink.contains("QuipuWriter::doMaybeShrinkSlots() threshold:64 shrinkThreshold:64"));
  EXPECT_FALSE(sink.contains("SUPER SHRINK!"));
  EXPECT_EQ(w->members(), 31u);
  EXPECT_TRUE(w->validate());
  // Free list after a shrink: exactly new - occupied slots, all below new.
  uint32_t free = 0;
  for (uint32_t s = w->slotTable().header()->freeSlots; s != Table::END; s = slot(s).next.ref) {
    ASSERT_LT(s, 64u);
    ++free;
  }
  EXPECT_EQ(free, 64u - 31u);

}

TEST_F(Operations, TableWithShrinkingOffNeverShrinks) {
  Quipu::MapDescriptor md = shared();
  md.shrinkSlots = false;
  start(md);
  for (uint32_t i = 0; i < 200; ++i) w->write(record(i), true);
  uint32_t const grown = w->capacity();
  for (uint32_t i = 0; i < 200; ++i) w->remove(IdKey{i}, nullptr);
  EXPECT_EQ(w->capacity(), grown);
  EXPECT_EQ(w->writerCounters().slotShrinks, 0u);
}

TEST_F(Operations, ShrinkRunsInsideTheCorralAndAgainWhenTheReaderHasPassedIt) {
  start();
  for (uint32_t i = 0; i < 300; ++i) w->write(record(i), true);
  AckReader& reader = connect(*w, "shadow");
  ack(reader, w->sequence());
  uint32_t const grown = w->capacity();
  ASSERT_EQ(grown, 512u);
  std::map<uint32_t, SelfCheckRecord> model;
  for (uint32_t i = 0; i < 300; ++i) model[i] = record(i);

  // Remove until the first shrink runs: its moves lie in the corral.
  uint32_t id = 0;
  while (w->capacity() == grown) {
    w->remove(IdKey{id}, nullptr);
    model.erase(id++);
  }
  uint64_t const start = w->conquerWriter().corralStart();
  uint64_t const end = w->conquerWriter().corralEnd();
  ASSERT_NE(start, 0u);
  ASSERT_GE(end, start);
  EXPECT_EQ(w->writerCounters().slotShrinks, 1u);
  // Each moved entry announced its new slot, then its emptied old one.
  auto const* t = w->conquerWriter().currentTable();
  uint32_t moves = 0;
  for (uint32_t p = 0; p < t->currentPos; ++p) {
    auto n = t->load(p);
    if (n.sequence < start || n.sequence > end) continue;
    if (n.slot < w->capacity()) {
      ++moves;
      auto next = t->load(p + 1);
      EXPECT_GE(next.slot, w->capacity()) << "the old slot follows the new one";
      EXPECT_EQ(next.sequence, n.sequence + 1);
    }
  }
  EXPECT_GT(moves, 0u);
  EXPECT_EQ(contents(*w), model);
  EXPECT_TRUE(w->validate()) << "corral entries are not tracked";

  // Further removals leave fewer than half the new threshold, but the corral
  // holds the next shrink back.
  uint32_t const afterFirst = w->capacity();
  while (w->members() > 10) {
    w->remove(IdKey{id}, nullptr);
    model.erase(id++);
  }
  EXPECT_EQ(w->capacity(), afterFirst);
  EXPECT_EQ(w->writerCounters().slotShrinks, 1u);

  // The reader passes the corral: the queue writer calls shrink() back, and
  // the table goes down to its initial size at once.
  Dovra::Platform::CaptureSink sink;
  handler().levelMaskIs(0x21);
  ack(reader, w->sequence());
  EXPECT_TRUE(run([&] { return w->writerCounters().slotShrinks == 2; }));
  EXPECT_EQ(w->capacity(), Table::initialSlotCount());
  EXPECT_TRUE(sink.contains("SUPER SHRINK!"));
  EXPECT_EQ(contents(*w), model);
  ack(reader, w->sequence());
  EXPECT_TRUE(w->validate());
}

// ---------------------------------------------------------------- direct writes

TEST_F(Operations, DirectWriteOfANewKeyIsInvisibleUntilItsCommit) {
  start();
  w->write(record(1), true);
  uint32_t const pos = queued();
  SelfCheckRecord* buffer = w->directWrite(IdKey{7});
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(*buffer, SelfCheckRecord(IdKey{7})) << "pre-filled with Value(key)";
  EXPECT_EQ(w->members(), 2u) << "the slot is counted at once";
  bool found = true;
  w->lookup(IdKey{7}, found, nullptr);
  EXPECT_FALSE(found) << "not linked before the commit";
  EXPECT_EQ(queued(), pos);
  *buffer = record(7, 3);
  w->directCommit();
  EXPECT_EQ(*w->lookup(IdKey{7}, found, nullptr), record(7, 3));
  EXPECT_TRUE(found);
  EXPECT_EQ(queued(), pos + 1);
  EXPECT_EQ(lastNotification().slot, slotOf(7));
  EXPECT_FALSE(w->directOpen());
  EXPECT_TRUE(w->validate());
}

TEST_F(Operations, DirectWriteAndUpdateOfAPresentKeyGoThroughTheLookasideSlot) {
  start();
  w->write(record(1, 1), true);
  w->write(record(2, 2), true);
  uint32_t const s = slotOf(1);
  uint32_t const status = slot(s).status;

  // directWrite: Value(key), not the current value; committing it unchanged
  // resets the record.
  SelfCheckRecord* buffer = w->directWrite(IdKey{1});
  EXPECT_EQ(buffer, &w->slotTable().header()->lookaside.value);
  EXPECT_EQ(*buffer, SelfCheckRecord(IdKey{1}));
  bool found = false;
  EXPECT_EQ(*w->lookup(IdKey{1}, found, nullptr), record(1, 1)) << "readers keep the old value until the commit";
  w->directCommit();
  EXPECT_EQ(*w->lookup(IdKey{1}, found, nullptr), SelfCheckRecord(IdKey{1}));
  EXPECT_EQ(slot(s).status, status + 4);

  // directUpdate starts from the key's current value, whatever the last
  // rewrite of another slot left in the lookaside slot.
  w->write(record(2, 5), true);
  buffer = w->directUpdate(IdKey{1});
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(*buffer, SelfCheckRecord(IdKey{1}));
  buffer->generation = 42;
  w->directCommit();
  EXPECT_EQ(w->lookup(IdKey{1}, found, nullptr)->generation, 42u);

  EXPECT_EQ(w->directUpdate(IdKey{99}), nullptr) << "a missing key opens nothing";
  EXPECT_FALSE(w->directOpen());
  EXPECT_THROW(w->directCommit(), Dovra::AssertException) << "not in direct mode";

  auto const c = w->writerCounters();
  EXPECT_EQ(c.directWrites, 2u);
  EXPECT_EQ(c.directCommits, 2u);
  EXPECT_TRUE(w->validate());
}

TEST_F(Operations, UnpairedAndMismatchedDirectWritesAreRefused) {
  start();
  w->write(record(1), true);
  w->directWrite(IdKey{5});
  for (auto const& [what, call] : std::vector<std::pair<char const*, std::function<void()>>>{
           {"second directWrite", [&] { w->directWrite(IdKey{6}); }},
           {"directUpdate", [&] { w->directUpdate(IdKey{1}); }},
           {"write", [&] { w->write(record(6), true); }},
           {"remove", [&] { w->remove(IdKey{1}, nullptr); }},
       }) {
    SCOPED_TRACE(what);
    try {
      call();
      ADD_FAILURE() << "no assertion";
    } catch (Dovra::AssertException const& e) {
      EXPECT_NE(std::string(e.what()).find("unbalanced directSlot:"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("Make sure the DirectIs/Commit are properly paired!"),
                std::string::npos);
    }
  }
  w->directCommit();
  EXPECT_EQ(w->members(), 2u);

  // A buffer whose key is not the opened one is refused, and the direct
  // write abandoned: a new key's slot goes back, a present key keeps its value.
  uint32_t const members = w->members();
  uint32_t const pos = queued();
  *w->directWrite(IdKey{8}) = record(9);
  EXPECT_THROW(w->directCommit(), Dovra::AssertException);
  EXPECT_EQ(w->members(), members);
  EXPECT_EQ(queued(), pos);
  EXPECT_FALSE(w->directOpen());
  w->directUpdate(IdKey{1})->key_ = IdKey{5};
  EXPECT_THROW(w->directCommit(), Dovra::AssertException);
  bool found = false;
  EXPECT_EQ(*w->lookup(IdKey{1}, found, nullptr), record(1));
  EXPECT_TRUE(w->validate());
  w->write(record(10), true);
}

TEST_F(Operations, DirectCommitGrowsTheBucketsWhenDue) {
  start();
  w->write(record(1), true);
  w->write(record(2), true);
  *w->directWrite(IdKey{3}) = record(3);
  EXPECT_EQ(w->hashMap().numBuckets(), 2u);
  w->directCommit();
  EXPECT_EQ(w->hashMap().numBuckets(), 4u);
  EXPECT_EQ(contents(*w).size(), 3u);
  EXPECT_TRUE(w->validate());
}

}  // namespace
}  // namespace WriterTest
