// A slot shrink that fails part-way must not leave the table half-moved.
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <string>

#include "Mem/Local.h"
#include "WriterFixture.h"

namespace WriterTest {
namespace {

using ShrinkFailureTest = WriterFixture;

// A restarted writer tracks only the notifications still in the queue, so
// the position cells of the slots a shrink moves are allocated during the
// moves. An allocation failure there used to stop the shrink after the
// first move: the moved-from slot was neither occupied nor on the free
// list, and the table no longer validated.
TEST_F(ShrinkFailureTest, AllocationFailureDuringShrinkLeavesTableSound) {
  Quipu::MapDescriptor md = shared();
  md.shrinkSlots = false;
  auto w = make(md);
  ASSERT_TRUE(w->initialize());
  for (uint32_t id = 0; id < 200; ++id) w->write(record(id), true);
  uint32_t const capacity = w->capacity();
  ASSERT_GE(capacity, 256u);
  // Keep id 0 (slot 0) and the upper keys 160..199.
  for (uint32_t id = 1; id < 160; ++id) ASSERT_TRUE(w->remove(IdKey{id}, nullptr));
  // Fill the queue with rewrites of id 0 until compactions (no readers:
  // everything acknowledged) leave only its notifications.
  uint64_t const switches = w->counters().conquerSwitches;
  for (uint32_t gen = 2; w->counters().conquerSwitches < switches + 2; ++gen) w->write(record(0, gen), true);
  w.reset();

  md.shrinkSlots = true;
  w = make(md);
  ASSERT_TRUE(w->initialize());
  ASSERT_EQ(w->capacity(), capacity);
  ASSERT_LT(w->conquerWriter().conquerPosCells(), 160u) << "the restarted writer should track few slots";

  // The removal of id 0 starts a shrink that moves the 40 upper entries; the
  // second allocation from here on fails.
  Mem::Local::failAllocations(1, 1);
  try {
    w->remove(IdKey{0}, nullptr);
  } catch (Dovra::MemoryResourceException const&) {
    // Allowed: the shrink may refuse for want of memory, the removal stays.
  }
  Mem::Local::failAllocations(0);

  EXPECT_TRUE(w->validate());
  auto const all = contents(*w);
  EXPECT_EQ(all.size(), 40u);
  for (uint32_t id = 160; id < 200; ++id) {
    bool found = false;
    w->lookup(IdKey{id}, found, nullptr);
    EXPECT_TRUE(found) << id;
  }
  EXPECT_EQ(all.count(0), 0u);
  // The table goes on working: a new key, another removal (shrinking now).
  w->write(record(500), true);
  EXPECT_TRUE(w->remove(IdKey{160}, nullptr));
  EXPECT_TRUE(w->validate());
  EXPECT_EQ(contents(*w).size(), 40u);
}

}  // namespace
}  // namespace WriterTest
