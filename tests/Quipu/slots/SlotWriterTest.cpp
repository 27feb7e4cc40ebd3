// The writer's slot table: attach (adopt or format), allocation and the
// free list, growth, shrink, and the failures of each.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Dovra/Assert.h"
#include "Quipu/SlotWriter.h"
#include "TestRecords.h"
#include "support/TempDir.h"

namespace {

using namespace SlotTest;
using TestSupport::TempDir;

// The tests switch trace levels with levelMaskIs() by this same name, so the string here and the
// ones passed there must stay equal.
Dovra::Platform::DebugHandler& handler() { return Dovra::Platform::namedDebugHandler("SlotWriterTest"); }

using Writer = Quipu::SlotWriterTable<IdKey, SelfCheckRecord, CheckOps>;
using Table = Quipu::SlotTable<SelfCheckRecord>;
constexpr uint32_t END = Table::END;
constexpr uint32_t FENIX = 0x00020042;

// gtest builds a fresh fixture for each test, so each starts in an empty directory with zeroed use
// of the counters. root takes its path from dir, so dir has to be declared first. All writers a
// test makes with these members share one directory, which is how a later writer meets an earlier
// one's file.
struct WriterFixture : ::testing::Test {
  TempDir dir{"slotwriter"};
  Mem::RootPath root{handler(), dir.path()};
  CheckOps ops;
  Quipu::Writer::Counters counters;

  // The flags come in another order than in the constructor, which takes local before fixed and
  // shrink. The writer returned is still detached: until attach() it has capacity 0 and rejects
  // every slot index.
  Writer make(uint32_t maxSlots, bool fixed = false, bool shrink = true, bool local = false) {
    return Writer(handler(), root, maxSlots, ops, counters, local, fixed, shrink, "");
  }
  // Allocates a slot for key `id` and publishes a self-checking value in it.
  static uint32_t put(Writer& w, uint32_t id, uint32_t generation = 1) {
    IdKey key{id};
    // alloc() gets only the hash, and the value with its end-of-chain link is filled in
    // afterwards. No key is looked up, so putting the same id twice takes two slots.
    uint32_t s = w.alloc(key.hash());
    Table::fillFreeSlot(*w.slots()[s], END, SelfCheckRecord(key, generation));
    return s;
  }
  static std::vector<uint32_t> freeList(Writer& w) {
    std::vector<uint32_t> list;
    // The size bound ends the loop on a circular list: with 32 slots it stops after 33 entries,
    // one more than a sound list can hold.
    for (uint32_t s = w.header()->freeSlots; s != END && list.size() <= w.capacity(); s = w.slots()[s]->next.ref) {
      list.push_back(s);
    }
    return list;
  }
  static uint32_t fileLength(Writer& w) { return w.memory().memSize(); }
};

TEST_F(WriterFixture, AllocationTakesNewSlotsInOrderAndFreedSlotsFirst) {
  Writer w = make(1000);
  // attach() returns true only where an existing file was replaced. Creating the first file in an
  // empty directory gives false, and so does adopting a matching one.
  ASSERT_FALSE(w.attach(FENIX));
  uint32_t initial = Table::initialSlotCount();
  EXPECT_EQ(w.capacity(), initial);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(put(w, 100 + i), i);
  // fillFreeSlot() is not given the hash, so this value must come from alloc(), which stores it
  // bit-reversed.
  EXPECT_EQ(w.slots()[1]->rhash, Dovra::Util::reverse(IdKey{101}.hash()));
  EXPECT_EQ(w.header()->occupiedSlots, 3u);
  EXPECT_EQ(counters.allocs, 3u);

  w.freeSlot(1);
  EXPECT_EQ(w.slots()[1]->status & Table::OCCUPIED, 0u) << "freed slots stop being occupied";
  // Slot 3 was the head of the free list after three allocations, so the freed slot links to it.
  // The version 12 fits a formatted slot at 4 (as slot 39 shows in the growth test), then one step
  // of 4 for filling and one for freeing.
  EXPECT_EQ(w.slots()[1]->next, (Quipu::SlotLink{12, 3})) << "pushed on the head, link version + 4";
  EXPECT_EQ(w.header()->occupiedSlots, 2u);
  EXPECT_EQ(put(w, 200), 1u) << "the slot just freed is taken next";
  EXPECT_EQ(put(w, 201), 3u);
  // Four slots are occupied by now, which leaves 28 of the 32 on the free list; a slot lost or
  // listed twice would break the sum.
  EXPECT_EQ(freeList(w).size() + w.header()->occupiedSlots, w.capacity());
}

TEST_F(WriterFixture, GrowthDoublesUpToMaxSlotsThenAddsATenth) {
  EXPECT_EQ(Writer::nextSize(64, 100), 100u);
  // The factor is a float but the product must keep more precision. Rounded to float, 100 * 1.1f
  // would be exactly 110 and the result 110 instead of 111; the 12 and 1101 below depend on the
  // same thing.
  EXPECT_EQ(Writer::nextSize(100, 100), 111u) << "1.1 in single precision rounds 110.0000024 up";
  EXPECT_EQ(Writer::nextSize(111, 100), 123u);
  EXPECT_EQ(Writer::nextSize(10, 10), 12u);
  EXPECT_EQ(Writer::nextSize(1000, 1000), 1101u);
  EXPECT_EQ(Writer::nextSize(1, 0), 2u) << "a table without maxSlots grows by a tenth, at least one slot";

  Writer w = make(40);
  ASSERT_FALSE(w.attach(FENIX));
  // Bit n of the mask enables level n, so 0x5 adds level 2 to level 0 while the growth is
  // captured.
  Dovra::Platform::levelMaskIs("SlotWriterTest", 0x5);
  Dovra::Platform::CaptureSink capture;
  // The first 32 puts use up the initial slots. The 33rd finds the free list empty and grows the
  // table, where doubling to 64 is cut to the maximum of 40.
  for (uint32_t i = 0; i <= 32; ++i) put(w, i);
  Dovra::Platform::levelMaskIs("SlotWriterTest", 0x1);
  EXPECT_EQ(w.capacity(), 40u);
  EXPECT_EQ(w.header()->numSlots, (Mem::VerU32{1, 40})) << "published once, version + 1";
  EXPECT_EQ(w.header()->mostSlots, 40u);
  EXPECT_EQ(counters.slotGrows, 1u);
  EXPECT_TRUE(capture.contains("SlotWriter::grow() " + dir.path() + " from 0:32 slots to 1:40"));
  // The new slots are formatted and listed in ascending order.
  EXPECT_EQ(freeList(w), (std::vector<uint32_t>{33, 34, 35, 36, 37, 38, 39}));
  EXPECT_EQ(w.slots()[39]->next, (Quipu::SlotLink{4, END}));
  EXPECT_EQ(w.slots()[39]->status, 0u);
  for (uint32_t i = 0; i <= 32; ++i) EXPECT_TRUE(w.slots()[i]->value.consistent()) << "values survive the remap";
  // These 15 puts bring the table to 48 entries. The 41st entry forces growth to 45 slots and the
  // 46th growth to 50.
  for (uint32_t i = 33; i < 48; ++i) put(w, i);
  EXPECT_EQ(w.capacity(), 50u) << "past maxSlots by a tenth: ceil(40 * 1.1f) = 45, ceil(45 * 1.1f) = 50";
}

TEST_F(WriterFixture, FixedCapacityTableIsFullAfterItsSlots) {
  Writer w = make(4, true);
  ASSERT_FALSE(w.attach(FENIX));
  EXPECT_EQ(w.capacity(), 4u);
  for (uint32_t i = 0; i < 4; ++i) put(w, i);
  EXPECT_FALSE(w.grow());
  try {
    put(w, 9);
    FAIL() << "a fifth key fitted into four slots";
  } catch (Quipu::TableFullException const& e) {
    EXPECT_EQ(e.message(), "SlotWriter::alloc() Quipu table full (occupancy:4 tableSize:4) " + dir.path());
  }
  // The refused allocation must leave count and version untouched, otherwise the reuse of slot 2
  // below would start from wrong bookkeeping.
  EXPECT_EQ(w.header()->occupiedSlots, 4u);
  EXPECT_EQ(w.header()->numSlots, (Mem::VerU32{0, 4}));
  w.freeSlot(2);
  EXPECT_EQ(put(w, 9), 2u) << "the table goes on after a full allocation";

  Writer none = make(0, true);
  EXPECT_THROW(none.attach(FENIX), Dovra::InvalidInitializeException) << "no slots at all";
}

TEST_F(WriterFixture, AttachAdoptsAGrownFileOfItsFenixAndReformatsOthers) {
  {
    Writer w = make(1000);
    ASSERT_FALSE(w.attach(FENIX));
    // 300 entries need four doublings: 32, 64, 128, 256, 512.
    for (uint32_t i = 0; i < 300; ++i) put(w, i, 7);
    EXPECT_EQ(w.capacity(), 512u);
  }
  // A restart under the same fenix keeps the grown table and its entries.
  {
    Writer w = make(1000);
    EXPECT_FALSE(w.attach(FENIX));
    EXPECT_EQ(w.capacity(), 512u);
    EXPECT_EQ(w.header()->occupiedSlots, 300u);
    EXPECT_EQ(w.slots()[299]->value, SelfCheckRecord(IdKey{299}, 7));
    EXPECT_EQ(w.shrinkThresholdValue(), 256u);
    EXPECT_EQ(put(w, 1000), 300u) << "the free list carries on";
  }
  // Another fenix, or the same one on a damaged file: a new, empty file.
  uint32_t fenix = FENIX + 1;
  // The first pass meets a sound file of the previous fenix. In the second the fenix matches,
  // because the first pass wrote it, and only the damaged header can cause the re-format.
  for (bool damage : {false, true}) {
    if (damage) {
      Writer w = make(1000);
      ASSERT_FALSE(w.attach(fenix));
      w.header()->maxSlots = 5;  // checksum no longer matches
    }
    Writer w = make(1000);
    EXPECT_TRUE(w.attach(fenix));
    EXPECT_EQ(w.capacity(), Table::initialSlotCount());
    EXPECT_EQ(w.header()->occupiedSlots, 0u);
    EXPECT_EQ(w.header()->fenix, fenix);
    // The new header carries this writer's own maximum, not the 5 written as damage.
    EXPECT_EQ(w.header()->maxSlots, 1000u);
  }
  // A fixed-capacity table whose file has another count.
  {
    Writer w = make(8, true);
    // The fenix matches the file left by the loop, but that file has 32 slots and a fixed table
    // insists on its 8. The second writer then finds 8 and adopts them.
    EXPECT_TRUE(w.attach(FENIX + 1));
    EXPECT_EQ(w.capacity(), 8u);
    Writer same = make(8, true);
    EXPECT_FALSE(same.attach(FENIX + 1));
  }
}

// A re-format that fails leaves the old file as it was, and no new file.
TEST_F(WriterFixture, FailedReformatLeavesTheOldFile) {
  Writer w = make(100);
  ASSERT_FALSE(w.attach(FENIX));
  put(w, 1);
  Writer other(handler(), root, 100, ops, counters, false, false, true, std::string(64, 'x'));
  EXPECT_THROW(other.attach(FENIX + 1), Dovra::InvalidInitializeException) << "class name too long";
  EXPECT_EQ(other.header(), nullptr);
  EXPECT_EQ(other.capacity(), 0u);
  std::string why;
  // This checks the old file through w's mapping, while the writer below opens it again by path;
  // together they show it was neither altered nor replaced.
  EXPECT_TRUE(w.header()->validate(handler(), fileLength(w), FENIX, why)) << why;
  Writer again = make(100);
  EXPECT_FALSE(again.attach(FENIX)) << "the old file is still there and still valid";
  EXPECT_EQ(again.header()->occupiedSlots, 1u);
  EXPECT_EQ(::access(dir.file("slots.tmp." + std::to_string(::getpid())).c_str(), F_OK), -1);
}

TEST_F(WriterFixture, ShrinkThresholdFollowsTheCount) {
  Writer w = make(100);
  ASSERT_FALSE(w.attach(FENIX));
  EXPECT_EQ(w.shrinkThresholdValue(), 0u) << "at the initial count";
  for (uint32_t i = 0; i <= Table::initialSlotCount(); ++i) put(w, i);
  EXPECT_EQ(w.capacity(), 64u);
  EXPECT_EQ(w.shrinkThresholdValue(), 32u);
  for (uint32_t i = 0; i <= 32; ++i) put(w, 100 + i);
  EXPECT_EQ(w.capacity(), 100u);
  // The threshold is not simply half the count: for 100 slots it is 64, the size the table had
  // before its last growth, and not 50.
  EXPECT_EQ(w.shrinkThresholdValue(), 64u);

  Writer off = make(100, false, false);
  // True, since the new fenix replaces the file that w attached first.
  ASSERT_TRUE(off.attach(FENIX + 5));
  for (uint32_t i = 0; i <= Table::initialSlotCount(); ++i) put(off, i);
  EXPECT_EQ(off.shrinkThresholdValue(), 0u) << "shrinking off";
}

TEST_F(WriterFixture, SlotsRejectIndexesBeyondTheView) {
  Writer w = make(100);
  EXPECT_THROW(w.slots()[0], Dovra::CorruptionDetectedException) << "detached: no index at all";
  ASSERT_FALSE(w.attach(FENIX));
  uint32_t max = w.capacity() - 1;
  EXPECT_NO_THROW(w.slots()[max]);
  try {
    w.slots()[max + 1];
    FAIL();
  } catch (Dovra::CorruptionDetectedException const& e) {
    EXPECT_EQ(e.message(), "SlotWriter::Slots::operator[] out-of-range index: 32 max:31");
  }
  // A damaged free-list head is caught by the same check.
  w.header()->freeSlots = 4000;
  // alloc() reaches the head slot through the checked index, so a bad head raises instead of
  // touching memory outside the table.
  EXPECT_THROW(w.alloc(1), Dovra::CorruptionDetectedException);
  w.detach();
  EXPECT_EQ(w.capacity(), 0u);
  EXPECT_THROW(w.slots()[0], Dovra::CorruptionDetectedException);
}

TEST_F(WriterFixture, PurgeRemovesHighFreeSlotsInOrder) {
  Writer w = make(128);
  ASSERT_FALSE(w.attach(FENIX));
  for (uint32_t i = 0; i < 128; ++i) put(w, i);
  // Free everything but ten slots below 64, in an order that mixes halves.
  std::vector<uint32_t> freed;
  for (uint32_t i = 0; i < 128; ++i) {
    // 37 and 128 have no common factor, so this visits every slot exactly once: 0, 37, 74, 111, 20
    // and so on.
    uint32_t s = (i * 37) % 128;
    if (s >= 10) {
      w.freeSlot(s);
      freed.push_back(s);
    }
  }
  std::vector<uint32_t> expected;
  // Freeing pushes on the head, so the list runs from the last slot freed to the first. The purge
  // has to keep that order among the slots it leaves.
  for (auto it = freed.rbegin(); it != freed.rend(); ++it) {
    if (*it < 64) expected.push_back(*it);
  }
  Dovra::Platform::levelMaskIs("SlotWriterTest", 0x81);
  Dovra::Platform::CaptureSink capture;
  w.purgeFreeSlots(64);
  Dovra::Platform::levelMaskIs("SlotWriterTest", 0x1);
  EXPECT_EQ(freeList(w), expected);
  EXPECT_EQ(expected.size(), 54u);
  // Level 7 is bit 0x80 of the mask set above. One line is traced for each slot removed, here the
  // 64 slots from 64 to 127.
  EXPECT_EQ(capture.texts(7).size(), 64u);
  EXPECT_TRUE(capture.contains("SlotWriter::purgeFreeSlots() removing slot id 127 from free-list"));

  EXPECT_THROW(w.purgeFreeSlots(128), Dovra::AssertException) << "threshold not below the count";
  // A free list that runs in a circle, or one that does not add up, is damage.
  w.slots()[expected.back()]->next.setRefAtomic(expected.front(), 4);
  try {
    w.purgeFreeSlots(64);
    FAIL();
  } catch (Dovra::CorruptionDetectedException const& e) {
    // 129 is one more than the 128 slots, the point where the walk gives up on the circle. rfind()
    // with position 0 matches only at the start, so the rest of the message is free to vary.
    EXPECT_EQ(e.message().rfind("SlotWriter::purgeFreeSlots() numSlots mismatch, length of freeList: 129", 0), 0u)
        << e.message();
  }
  // The list gets its end back first, so that the next failure comes from the counts and not from
  // the circle.
  w.slots()[expected.back()]->next.setRefAtomic(END, 4);
  w.header()->occupiedSlots += 1;
  EXPECT_THROW(w.purgeFreeSlots(64), Dovra::CorruptionDetectedException);
}

TEST_F(WriterFixture, FailedRemapKeepsTheTableUsable) {
  Writer w = make(1000);
  ASSERT_FALSE(w.attach(FENIX));
  uint32_t initial = w.capacity();
  for (uint32_t i = 0; i < initial; ++i) put(w, i);
  // The 33rd entry needs a resize, which meets the injected failure. Nothing may have been
  // published by then, so the count stays at version 0.
  Mem::Local::failAllocations(1);
  try {
    put(w, 5000);
    FAIL() << "the injected failure was not met";
  } catch (Dovra::MemoryResourceException const& e) {
    // 5904 bytes are 64 slots of 88 bytes, 5632 in all, plus 272 bytes besides the slots.
    EXPECT_EQ(e.message().rfind("SlotWriter::resize() failed to resize " + dir.file("slots") + " from 32 to 64 slots, "
                                "needed 5904 bytes. Reason: injected allocation failure",
                                0),
              0u)
        << e.message();
  }
  Mem::Local::failAllocations(0);
  ASSERT_NE(w.header(), nullptr) << "the old mapping stays";
  EXPECT_EQ(w.capacity(), initial);
  EXPECT_EQ(w.header()->numSlots, (Mem::VerU32{0, initial}));
  EXPECT_EQ(put(w, 5000), initial) << "the next allocation grows";
  EXPECT_TRUE(w.slots()[0]->value.consistent());
}

// Growth from the initial count to a million slots and back down, with every
// remap moving the mapping. The file never gets shorter.
TEST_F(WriterFixture, GrowsToAMillionSlotsAndShrinksBack) {
  constexpr uint32_t MILLION = 1u << 20;
  Mem::Local::forceMoveOnResizeIs(true);
  Writer w = make(MILLION);
  ASSERT_FALSE(w.attach(FENIX));
  for (uint32_t i = 0; i < MILLION; ++i) ASSERT_EQ(put(w, i), i);
  EXPECT_EQ(w.capacity(), MILLION);
  EXPECT_EQ(counters.slotGrows, 15u) << "32 doubled fifteen times";
  EXPECT_EQ(counters.slotRemaps, 15u);
  EXPECT_EQ(w.shrinkThresholdValue(), MILLION / 2);
  for (uint32_t i = 0; i < MILLION; i += 4099) ASSERT_EQ(w.slots()[i]->value, SelfCheckRecord(IdKey{i}, 1)) << i;
  uint32_t grownLength = fileLength(w);
  EXPECT_EQ(grownLength, Table::bytesFor(MILLION));

  // Keep three entries high up, free the rest, move them down as a slot
  // shrink does, then cut.
  uint32_t keep[] = {7, MILLION / 2 + 1, MILLION - 1};
  for (uint32_t i = 0; i < MILLION; ++i) {
    if (i != keep[0] && i != keep[1] && i != keep[2]) w.freeSlot(i);
  }
  uint32_t target = Table::initialSlotCount();
  w.purgeFreeSlots(target);
  // Of the 32 slots below the target only slot 7 is occupied, so 31 stay listed. Purging comes
  // before the moves, so that the head is sure to be a slot that survives the cut.
  EXPECT_EQ(freeList(w).size(), target - 1);
  for (uint32_t from : {keep[1], keep[2]}) {
    // The head of the free list is the destination: 31 for the first entry, as it was the last one
    // freed below the target, and then 30.
    uint32_t to = w.move(from, w.header()->freeSlots);
    EXPECT_EQ(w.slots()[to]->value, SelfCheckRecord(IdKey{from}, 1));
    EXPECT_EQ(w.slots()[to]->status & 3u, Table::OCCUPIED);
    // move() copies and the caller retires the source. Both entries must be out of the upper slots
    // before shrink() cuts them off.
    Table::markFree(*w.slots()[from]);
  }
  Mem::VerU32 before = w.header()->numSlots;
  w.shrink(target);
  EXPECT_EQ(w.capacity(), target);
  EXPECT_EQ(w.header()->numSlots, (Mem::VerU32{before.version + 1, target}));
  EXPECT_EQ(w.header()->mostSlots, MILLION) << "the high-water mark stays";
  EXPECT_EQ(w.header()->occupiedSlots, 3u);
  EXPECT_EQ(freeList(w).size(), target - 3);
  EXPECT_EQ(w.shrinkThresholdValue(), 0u);
  EXPECT_EQ(counters.slotShrinks, 1u);
  // On a file mapping, touching pages beyond a shortened file's end raises SIGBUS, so a reader
  // still using the larger size would crash.
  EXPECT_EQ(fileLength(w), grownLength) << "a shrink never cuts the file readers may map";
  std::string why;
  EXPECT_TRUE(w.header()->validate(handler(), fileLength(w), FENIX, why)) << why;

  // And up again: the released tail is formatted afresh.
  for (uint32_t i = 0; i < 2 * target; ++i) put(w, MILLION + i, 2);
  EXPECT_EQ(w.capacity(), 4 * target);
  EXPECT_EQ(w.header()->numSlots.version, before.version + 3);
  Mem::Local::forceMoveOnResizeIs(false);
}

TEST_F(WriterFixture, ProcessMemoryTable) {
  for (bool heap : {false, true}) {
    Quipu::MapDescriptor md;
    md.maxSize = 100;
    md.useHeap = heap;
    md.heapCheckEnabled = heap;
    Writer w(handler(), root, md, ops, counters, "Test::Local");
    EXPECT_FALSE(w.attach(FENIX));
    EXPECT_EQ(w.memory().getFilename(), heap ? Mem::Local::HEAP : Mem::Local::ANONYMOUS);
    for (uint32_t i = 0; i < 150; ++i) EXPECT_EQ(put(w, i), i);
    // The steps past 100 are 111, 123, 136 and 150, each rounded up, so the last entry exactly
    // fills the table.
    EXPECT_EQ(w.capacity(), 150u) << "32, 64, 100, then a tenth more each time up to 150";
    EXPECT_EQ(w.slots()[149]->value, SelfCheckRecord(IdKey{149}, 1));
    EXPECT_STREQ(w.header()->classType, "Test::Local");
    EXPECT_FALSE(w.attach(FENIX)) << "process memory does not outlive a detach: a new table";
    EXPECT_EQ(w.header()->occupiedSlots, 0u);
  }
  struct stat st {};
  EXPECT_NE(::stat(dir.file("slots").c_str(), &st), 0) << "no file for a process-memory table";
}

}  // namespace
