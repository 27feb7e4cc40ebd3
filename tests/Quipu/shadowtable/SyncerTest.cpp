// The resynchroniser with a small owner: the order and position of a walk,
// starting and restarting, pausing (also a walk over no slot), time slices,
// declined and failing deliveries (never a skipped slot, and given up after
// a bounded number of attempts), corruption, and a scheduled call that
// never outlives its Syncer.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Dovra/Assert.h"
#include "Dovra/Debug.h"
#include "Dovra/EventLoop.h"
#include "Dovra/Exception.h"
#include "Quipu/ConsistentRead.h"
#include "Quipu/ShadowStore.h"
#include "Quipu/Syncer.h"
#include "Quipu/slots/TestRecords.h"

namespace ShadowTableTest {
namespace {

using Dovra::Platform::EventLoop;
using SlotTest::IdKey;
using SlotTest::SelfCheckRecord;

Dovra::Platform::DebugHandler& handler() { return Dovra::Platform::namedDebugHandler("SyncerTest"); }

// A store that records the slots handed to it; `during` runs inside each
// delivery and decides its answer (true when unset).
struct WalkStore : Quipu::ShadowStoreBase<IdKey, SelfCheckRecord> {
  struct Call {
    uint32_t slot;
    unsigned long long sequence;
    bool compare;
  };
  std::vector<Call> calls;
  std::function<bool(uint32_t slot)> during;

  bool initialize() override { return true; }
  void flush() override {}
  bool doSlot(unsigned slot, unsigned long long sequence, bool compare) override {
    calls.push_back({slot, sequence, compare});
    return during ? during(slot) : true;
  }
  SelfCheckRecord const& directLookup(IdKey const&, bool& found, void*) const override { return none(found); }
  SelfCheckRecord const& lookup(IdKey const&, bool& found, void*) const override { return none(found); }
  bool first(unsigned, SelfCheckRecord&, Quipu::IterHint&) const override { return false; }
  bool next(IdKey const&, SelfCheckRecord&, Quipu::IterHint&) const override { return false; }
  uint32_t numSlots() const override { return 0; }
  void validateVersionAnchor() const override {}
  Mem::CacheVersionAnchor getCacheVersionAnchor() const override { return {}; }
  std::string failedKey() const override { return failed; }
  std::string failed;  // what failedKey() answers

  std::vector<uint32_t> slots() const {
    std::vector<uint32_t> out;
    for (auto const& c : calls) out.push_back(c.slot);
    return out;
  }

 private:
  SelfCheckRecord const& none(bool& found) const {
    found = false;
    return empty_;
  }
  SelfCheckRecord empty_;
};

struct WalkMap {
  std::vector<std::string> reports;
  std::function<void()> onReport;
  void corruptionDetected(std::string const& reason) {
    reports.push_back(reason);
    if (onReport) onReport();
  }
};

// What the Syncer reads of a shadow, and what its completion does.
struct WalkShadow {
  WalkStore* store_;
  WalkMap* map_;
  uint32_t sample_ = 8;
  double yieldTime_ = 0.05;
  uint32_t flags_ = 0;
  bool initialized = false;
  int completions = 0;
  std::function<void()> onComplete;
  std::function<bool(uint32_t)> occupied;  // every slot when unset
  Quipu::ReaderCounters counters;
  Quipu::Syncer<WalkShadow> syncer{this, handler(), &counters};

  WalkShadow(WalkStore* store, WalkMap* map) : store_(store), map_(map) {}
  bool isInitialized() const { return initialized; }
  bool sharedSlotOccupied(uint32_t slot) const { return !occupied || occupied(slot); }
  void syncComplete() {
    syncer.cancel();
    ++completions;
    if (onComplete) onComplete();
  }
  // As a detach does to the walk.
  void detach() {
    initialized = false;
    syncer.notifying(false);
  }
};

void loopTurns(int n = 3) {
  for (int i = 0; i < n; ++i) EventLoop::current().runOnce(0);
}

std::vector<uint32_t> downFrom(uint32_t n) {
  std::vector<uint32_t> out;
  for (uint32_t i = n; i-- > 0;) out.push_back(i);
  return out;
}

struct SyncerTest : ::testing::Test {
  WalkStore store;
  WalkMap map;
  std::unique_ptr<WalkShadow> shadow = std::make_unique<WalkShadow>(&store, &map);
  Dovra::Platform::CaptureSink traces;

  void SetUp() override { Dovra::Platform::levelMaskIs("SyncerTest", 0x3ff); }
  void TearDown() override {
    shadow.reset();
    loopTurns();
    Dovra::Platform::levelMaskIs("SyncerTest", 0x1);
  }
  Quipu::Syncer<WalkShadow>& syncer() { return shadow->syncer; }
  // Time slices that end after every slot of an initialized shadow, each
  // delivery taking `micros` microseconds.
  void sliceEverySlot(int micros) {
    shadow->yieldTime_ = 1e-9;
    shadow->sample_ = 0;
    store.during = [micros](uint32_t) {
      std::this_thread::sleep_for(std::chrono::microseconds(micros));
      return true;
    };
  }
};

TEST_F(SyncerTest, AWalkHandsEverySlotFromTheTopDownWithTheSynchronisationSequence) {
  struct Case {
    char const* what;
    bool asynchronous;
    uint32_t slots;
    bool compare;
  };
  Case const cases[] = {
      {"synchronous, 5 slots", false, 5, false},
      {"synchronous, comparing", false, 3, true},
      {"asynchronous, 5 slots", true, 5, false},
      {"synchronous, no slot", false, 0, false},
      {"asynchronous, no slot", true, 0, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    store.calls.clear();
    shadow = std::make_unique<WalkShadow>(&store, &map);
    shadow->flags_ = c.asynchronous ? 2u : 0u;
    syncer().sync(c.slots, c.compare);
    if (c.asynchronous) {
      // Scheduled, not run in the caller's frame.
      EXPECT_TRUE(store.calls.empty());
      EXPECT_EQ(shadow->completions, 0);
      EXPECT_TRUE(syncer().scheduled());
      loopTurns(1);
    }
    EXPECT_EQ(store.slots(), downFrom(c.slots));
    for (auto const& call : store.calls) {
      EXPECT_EQ(call.sequence, std::numeric_limits<unsigned long long>::max());
      EXPECT_EQ(call.compare, c.compare);
    }
    EXPECT_EQ(shadow->completions, 1);
    EXPECT_TRUE(syncer().done());
    EXPECT_FALSE(syncer().scheduled());
    loopTurns();
    EXPECT_EQ(shadow->completions, 1);
  }
}

TEST_F(SyncerTest, ARequestWhileAWalkIsPendingRestartsAtOnceFromTheNewTop) {
  shadow->flags_ = 2;  // asynchronous: the first request only schedules
  syncer().sync(10, false);
  syncer().sync(4, true);
  EXPECT_TRUE(traces.contains("Syncer::sync() Interrupting and restarting synchronization resync:1 asynchronous:1 "
                              "numSlots:4"));
  // Run at once, in the caller's frame, and the old walk is gone.
  EXPECT_EQ(store.slots(), downFrom(4));
  EXPECT_TRUE(store.calls.front().compare);
  EXPECT_EQ(shadow->completions, 1);
  loopTurns();
  EXPECT_EQ(store.calls.size(), 4u);
  EXPECT_EQ(shadow->completions, 1);
}

TEST_F(SyncerTest, AComparingWalkHandsTheOccupiedSlotsFirstThenTheEmptyOnes) {
  shadow->occupied = [](uint32_t slot) { return slot % 3 == 1; };
  syncer().sync(8, true);
  EXPECT_EQ(store.slots(), (std::vector<uint32_t>{7, 4, 1, 6, 5, 3, 2, 0}));
  EXPECT_EQ(shadow->completions, 1);
  // Sliced, the second pass goes on where the slice stopped.
  store.calls.clear();
  shadow->initialized = true;
  sliceEverySlot(20);
  syncer().sync(8, true);
  for (int i = 0; i < 50 && !syncer().done(); ++i) EventLoop::current().runOnce(0);
  EXPECT_EQ(store.slots(), (std::vector<uint32_t>{7, 4, 1, 6, 5, 3, 2, 0}));
  EXPECT_EQ(shadow->completions, 2);
  // A walk that does not compare is one pass.
  store.calls.clear();
  shadow->initialized = false;
  syncer().sync(4, false);
  EXPECT_EQ(store.slots(), downFrom(4));
}

TEST_F(SyncerTest, WhileNotificationsAreOffNoWalkRunsAndOneOverNoSlotCompletesWhenTheyComeBack) {
  for (uint32_t slots : {0u, 3u}) {
    SCOPED_TRACE(slots);
    store.calls.clear();
    shadow = std::make_unique<WalkShadow>(&store, &map);
    syncer().notifying(false);
    syncer().sync(slots, false);
    loopTurns();
    EXPECT_TRUE(store.calls.empty());
    EXPECT_EQ(shadow->completions, 0);
    EXPECT_FALSE(syncer().done());
    EXPECT_TRUE(traces.contains("Syncer::doSync() notifications temporarily disabled"));
    syncer().notifying(true);
    loopTurns();
    EXPECT_EQ(store.slots(), downFrom(slots));
    EXPECT_EQ(shadow->completions, 1);
    EXPECT_TRUE(syncer().done());
  }
  // With nothing pending, switching notifications on schedules nothing.
  syncer().notifying(false);
  syncer().notifying(true);
  EXPECT_FALSE(syncer().scheduled());
}

TEST_F(SyncerTest, AnInitializedShadowsWalkYieldsWhenItsTimeSliceIsUsedUp) {
  shadow->initialized = true;
  shadow->yieldTime_ = 0.002;
  shadow->sample_ = 2;
  store.during = [](uint32_t) {
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    return true;
  };
  uint32_t const slots = 60;
  // Slots handed over by each slice: the first in sync(), the rest from the loop.
  std::vector<size_t> perSlice;
  syncer().sync(slots, false);
  perSlice.push_back(store.calls.size());
  while (!syncer().done() && perSlice.size() < 1000) {
    size_t const before = store.calls.size();
    EventLoop::current().runOnce(0);
    perSlice.push_back(store.calls.size() - before);
  }
  EXPECT_EQ(store.slots(), downFrom(slots));
  EXPECT_EQ(shadow->completions, 1);
  EXPECT_GT(shadow->counters.syncYields, 2u);
  // A slice ends at the first look at the clock past its 2 ms: with at
  // least 0.3 ms a slot and a look every 2 slots, never more than 10.
  for (size_t n : perSlice) EXPECT_LE(n, 10u);

  // yieldTime 0 switches slicing off: one call runs the whole walk.
  store.calls.clear();
  shadow->yieldTime_ = 0;
  uint32_t const yields = shadow->counters.syncYields;
  syncer().sync(slots, true);
  EXPECT_EQ(store.calls.size(), slots);
  EXPECT_EQ(shadow->counters.syncYields, yields);
  EXPECT_EQ(shadow->completions, 2);

  // A NaN yield time keeps slicing on but never ends a slice.
  store.calls.clear();
  shadow->yieldTime_ = std::nan("");
  syncer().sync(slots, true);
  EXPECT_EQ(store.calls.size(), slots);
  EXPECT_EQ(shadow->counters.syncYields, yields);
}

TEST_F(SyncerTest, TheFirstSynchronousWalkOfAShadowNotYetInitializedIsNeverSliced) {
  sliceEverySlot(50);
  syncer().sync(20, false);
  EXPECT_EQ(store.calls.size(), 20u);
  EXPECT_EQ(shadow->counters.syncYields, 0u);
  EXPECT_EQ(shadow->completions, 1);
}

TEST_F(SyncerTest, DeclinedSlotsAreCountedAndTheWalkGoesOn) {
  store.during = [](uint32_t slot) { return slot % 3 != 0; };
  syncer().sync(9, true);
  EXPECT_EQ(store.slots(), downFrom(9));
  EXPECT_EQ(shadow->counters.slotsRejected, 3u);
  EXPECT_EQ(shadow->completions, 1);
}

TEST_F(SyncerTest, ADetachFromInsideADeliveryStopsTheWalkAfterThatSlot) {
  store.during = [&](uint32_t slot) {
    if (slot == 6) shadow->detach();
    return true;
  };
  syncer().sync(10, false);
  EXPECT_EQ(store.slots(), (std::vector<uint32_t>{9, 8, 7, 6}));
  EXPECT_TRUE(traces.contains("Syncer::doSync() Interrupted shadow synchronization, synced 4 slots (6 slots remaining)"));
  EXPECT_EQ(shadow->completions, 0);
  // Scheduled once; the call finds notifications off and returns at once.
  EXPECT_TRUE(syncer().scheduled());
  loopTurns();
  EXPECT_EQ(store.calls.size(), 4u);
  EXPECT_FALSE(syncer().scheduled());

  // Switching notifications off in the last delivery keeps the walk
  // pending: completion waits until they are on again. (The new walk
  // drops the one interrupted above.)
  syncer().notifying(true);
  store.calls.clear();
  store.during = [&](uint32_t slot) {
    if (slot == 0) syncer().notifying(false);
    return true;
  };
  syncer().sync(2, false);
  EXPECT_EQ(store.calls.size(), 2u);
  EXPECT_EQ(shadow->completions, 0);
  syncer().notifying(true);
  loopTurns();
  EXPECT_EQ(store.calls.size(), 2u);
  EXPECT_EQ(shadow->completions, 1);
}

TEST_F(SyncerTest, AFailedDeliveryIsRetriedFromTheSameSlotAndNoSlotIsSkipped) {
  shadow->initialized = true;
  shadow->flags_ = 2;
  int failuresLeft = 3;
  store.during = [&](uint32_t slot) -> bool {
    if (slot == 4 && failuresLeft > 0) {
      --failuresLeft;
      throw Dovra::MemoryResourceException("ShadowStore::grow() failed to resize HEAP", true);
    }
    if (slot == 2 && failuresLeft == 0) {
      --failuresLeft;
      throw std::runtime_error("an owner callback failed");
    }
    return true;
  };
  syncer().sync(8, true);
  for (int i = 0; i < 10 && !syncer().done(); ++i) EventLoop::current().runOnce(0);
  EXPECT_EQ(store.slots(), (std::vector<uint32_t>{7, 6, 5, 4, 4, 4, 4, 3, 2, 2, 1, 0}));
  EXPECT_EQ(shadow->completions, 1);
  EXPECT_TRUE(traces.contains("Syncer::doSync() delivery of slot 4 failed (attempt 1), retrying: "
                              "ShadowStore::grow() failed to resize HEAP"));
}

TEST_F(SyncerTest, ADeliveryThatKeepsFailingIsGivenUpAndReportedWithItsKey) {
  shadow->initialized = true;
  shadow->flags_ = 2;
  store.failed = "7";
  store.during = [](uint32_t slot) -> bool {
    if (slot == 2) throw std::runtime_error("an owner callback failed");
    return true;
  };
  syncer().sync(4, false);
  uint32_t const attempts = Quipu::ReadBounds::deliveryAttempts;
  loopTurns(3 * int(attempts));
  ASSERT_EQ(map.reports.size(), 1u);
  EXPECT_EQ(map.reports[0], "Syncer::doSync() delivery of slot:2 key:7 failed " + std::to_string(attempts) +
                                " times: an owner callback failed");
  std::vector<uint32_t> expected{3};
  expected.insert(expected.end(), attempts, 2u);
  EXPECT_EQ(store.slots(), expected);
  // The slot stays pending, nothing is scheduled: the front end's detach
  // and remount take over.
  EXPECT_FALSE(syncer().scheduled());
  EXPECT_FALSE(syncer().done());
  EXPECT_EQ(shadow->completions, 0);
}

TEST_F(SyncerTest, AFailedDeliveryOfTheFirstSynchronousWalkReachesTheCallerWithTheSlotStillPending) {
  store.during = [](uint32_t slot) -> bool {
    if (slot == 1) throw Dovra::MemoryResourceException("no memory", true);
    return true;
  };
  EXPECT_THROW(syncer().sync(3, false), Dovra::MemoryResourceException);
  EXPECT_EQ(shadow->completions, 0);
  EXPECT_FALSE(syncer().done());
  EXPECT_EQ(syncer().currentSlot, 2u);  // slot 1 is next
  EXPECT_FALSE(syncer().scheduled());
  store.during = nullptr;
  shadow->initialized = true;
  syncer().notifying(true);
  loopTurns();
  EXPECT_EQ(store.slots(), (std::vector<uint32_t>{2, 1, 1, 0}));
  EXPECT_EQ(shadow->completions, 1);

  // A broken invariant is never taken for a failed delivery.
  store.calls.clear();
  store.during = [](uint32_t) -> bool { DOVRA_FAIL(nullptr, "broken"); };
  EXPECT_THROW(syncer().sync(2, false), Dovra::AssertException);
}

TEST_F(SyncerTest, CorruptionIsReportedOnceAndLeavesTheSlotPendingWithNothingScheduled) {
  shadow->flags_ = 2;
  shadow->initialized = true;
  store.during = [](uint32_t slot) -> bool {
    if (slot == 3) throw Dovra::CorruptionDetectedException("QuipuReader::getValue() bad slot", true);
    return true;
  };
  syncer().sync(6, false);
  loopTurns();
  ASSERT_EQ(map.reports.size(), 1u);
  EXPECT_EQ(map.reports[0], "Dovra::CorruptionDetectedException(\"QuipuReader::getValue() bad slot\")");
  EXPECT_TRUE(traces.contains("Syncer::doSync() corruption detected: Dovra::CorruptionDetectedException"));
  EXPECT_EQ(store.slots(), (std::vector<uint32_t>{5, 4, 3}));
  EXPECT_FALSE(syncer().scheduled());
  EXPECT_EQ(syncer().currentSlot, 4u);
  EXPECT_EQ(shadow->completions, 0);
  loopTurns();
  EXPECT_EQ(map.reports.size(), 1u);
}

TEST_F(SyncerTest, AScheduledCallNeverOutlivesItsSyncer) {
  shadow->flags_ = 2;
  syncer().sync(5, false);
  EXPECT_TRUE(syncer().scheduled());
  shadow.reset();  // the walk was scheduled
  loopTurns();
  EXPECT_TRUE(store.calls.empty());
}

}  // namespace
}  // namespace ShadowTableTest
