// Occupancy counters: the smallest power-of-two slot count that holds every
// counted slot.
#include <gtest/gtest.h>

#include <initializer_list>

#include "Dovra/Assert.h"
#include "Quipu/SlotCounters.h"
#include "TestRecords.h"

namespace {

using namespace SlotTest;

// Checks that counting slots in and out yields the smallest power-of-two slot count that still
// covers each counted slot, and 0 when none is left. The tests drive increment() and decrement()
// in matched pairs, then read the result through largestOccupied(), the counters and the debug
// trace.
Dovra::Platform::DebugHandler& handler() { return Dovra::Platform::namedDebugHandler("SlotCountersTest"); }

using GroupCounters = Quipu::SlotCounters<GroupLikeRecord>;

// The shift is the base-2 logarithm of half the initial slot count: 64 / 2 = 32 = 2^5 gives 5. It
// bottoms out at 0 for records that leave room for one slot or none.
TEST(SlotCounters, ShiftIsHalfTheInitialSlotCount) {
  if (Mem::pageSize_ != 4096) GTEST_SKIP() << "figures for 4096-byte pages";
  EXPECT_EQ(GroupCounters(handler()).shift(), 5u) << "64 initial slots";
  EXPECT_EQ(Quipu::SlotCounters<SelfCheckRecord>(handler()).shift(), 4u) << "32 initial slots";
  EXPECT_EQ(Quipu::SlotCounters<SizedRecord<2000>>(handler()).shift(), 0u) << "room for one slot";
  EXPECT_EQ(Quipu::SlotCounters<SizedRecord<4000>>(handler()).shift(), 0u) << "header larger than a page";
}

TEST(SlotCounters, LargestOccupiedPerRange) {
  if (Mem::pageSize_ != 4096) GTEST_SKIP() << "figures for 4096-byte pages";
  struct Case {
    std::initializer_list<uint32_t> slots;
    uint32_t expected;
  };
  // With shift 5 the first range is slots 0 to 31, and each later range ends at the next power of
  // two: 100 lies in 64 to 127, so 128. The last case gives 2^31, which still fits in uint32_t.
  Case cases[] = {{{}, 0}, {{0}, 32}, {{31}, 32}, {{32}, 64}, {{100}, 128}, {{3, 64, 100}, 128}, {{0x7FFFFFFF}, 0x80000000u}};
  for (Case const& c : cases) {
    GroupCounters counters(handler());
    for (uint32_t s : c.slots) counters.increment(s);
    EXPECT_EQ(counters.largestOccupied(), c.expected);
    // Counting out the same slots must bring each range back to zero, duplicates of a range
    // included.
    for (uint32_t s : c.slots) counters.decrement(s);
    EXPECT_EQ(counters.largestOccupied(), 0u);
    EXPECT_EQ(counters.nonZeroCounters(), 0u);
  }
}

TEST(SlotCounters, CountingInAndOut) {
  GroupCounters counters(handler());
  counters.increment(3);
  counters.increment(100);
  counters.increment(101);
  EXPECT_EQ(counters.largestOccupied(), 128u);
  counters.decrement(100);
  EXPECT_EQ(counters.largestOccupied(), 128u) << "101 still holds the range";
  // An entry moved down: counted out of 101, into 4.
  counters.decrement(101);
  // Slots 3 and 4 now share the first range, hence its count of 2.
  counters.increment(4);
  EXPECT_EQ(counters.largestOccupied(), 32u);
  EXPECT_EQ(counters.counter(0), 2u);
  EXPECT_THROW(counters.decrement(100), Dovra::AssertException) << "never counted in";

  // Mask 0x201 sets bits 0 and 9; level 9 carries the texts compared below.
  Dovra::Platform::levelMaskIs("SlotCountersTest", 0x201);
  Dovra::Platform::CaptureSink capture;
  counters.largestOccupied();
  GroupCounters empty(handler());
  empty.largestOccupied();
  Dovra::Platform::levelMaskIs("SlotCountersTest", 0x1);
  // The empty counters trace only their mask, with no shrink line.
  EXPECT_EQ(capture.texts(9), (std::vector<std::string>{
                                  "SlotCounters::largestOccupied() nonZeroCounters_:0x01000000",
                                  "SlotCounters::largestOccupied() shrinkable to newNumSlots:32 msb:0",
                                  "SlotCounters::largestOccupied() nonZeroCounters_:0x00000000",
                              }));
}

}  // namespace
