// Delivery into a shadow store of either kind (doSlot), over the files of a
// real writer: what each shape of a shared slot does to the private copy
// and which callbacks it calls, live notifications that may have been
// tombstoned, synchronisation deliveries with and without compare, keys the
// writer moved to another slot, slots beyond the private array, callbacks
// that detach the shadow, and damaged shared memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "Dovra/Debug.h"
#include "Dovra/Exception.h"
#include "DeliveryFixture.h"

namespace DeliveryTest {
namespace {

template <typename Store>
struct Delivery : StoreFixture<Store> {};
TYPED_TEST_SUITE(Delivery, Kinds, KindNames);

TYPED_TEST(Delivery, InsertsOverwritesAndRemovalsEachReportOnce) {
  auto& f = *this;
  uint32_t const slot = f.put(1, 1);
  ASSERT_TRUE(f.deliver(slot));
  EXPECT_EQ(f.events.take(), Lines{changed<TypeParam>(1, 1)});
  EXPECT_EQ(f.find(1), "1:1");
  EXPECT_EQ(f.stats().sequence(), f.writer->sequence()) << "a live delivery records its sequence";
  EXPECT_EQ(f.stats().members, 1u);

  ASSERT_EQ(f.put(1, 2), slot);
  ASSERT_TRUE(f.deliver(slot));
  EXPECT_EQ(f.events.take(), Lines{changed<TypeParam>(1, 2)});
  EXPECT_EQ(f.find(1), "1:2");

  ASSERT_EQ(f.drop(1), slot);
  ASSERT_TRUE(f.deliver(slot));
  EXPECT_EQ(f.events.take(), Lines{removed(1)});
  EXPECT_EQ(f.find(1), "");
  EXPECT_FALSE(f.inUse(slot));
  EXPECT_EQ(f.stats().members, 0u);
  EXPECT_EQ(f.stats().sequence(), f.writer->sequence());

  // The slot is empty and so is the private one: nothing to do.
  uint64_t const before = f.stats().sequence();
  EXPECT_TRUE(f.store->doSlot(slot, before + 7, false));
  EXPECT_TRUE(f.events.take().empty());
  EXPECT_EQ(f.stats().sequence(), before) << "nothing was applied";
  EXPECT_EQ(f.store->cache().updatingValue_, nullptr);
  EXPECT_EQ(f.store->cache().deletingKey_, nullptr);
}

// A slot that holds another key, or nothing, since the private copy took
// it: applied unless a live notification may have been tombstoned.
TYPED_TEST(Delivery, ASlotReKeyedOrEmptiedIsRefusedOnlyWhenTheNotificationMayBeStale) {
  struct Case {
    char const* what;
    bool rekey;        // the slot gets key 2 (else it is left empty)
    bool sync;         // a synchronisation delivery (else live)
    bool queueLive;    // validateNotif()'s answer
    bool result;
    Lines events;
    char const* key1;  // lookups afterwards
    char const* key2;
  };
  Case const cases[] = {
      {"re-keyed, live", true, false, true, true, {removed(1), changed<TypeParam>(2, 1)}, "", "2:1"},
      {"re-keyed, tombstoned", true, false, false, false, {}, "1:1", ""},
      {"re-keyed, synchronising", true, true, false, true, {removed(1), changed<TypeParam>(2, 1)}, "", "2:1"},
      {"emptied, live", false, false, true, true, {removed(1)}, "", ""},
      {"emptied, tombstoned", false, false, false, false, {}, "1:1", ""},
      {"emptied, synchronising", false, true, false, true, {removed(1)}, "", ""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    auto& f = *this;
    uint32_t const slot = f.restartWith({1});
    uint64_t const applied = f.stats().sequence();
    f.emptyOrRekey(slot, c.rekey);
    f.queue.live = c.queueLive;
    f.queue.asked = 0;
    EXPECT_EQ(c.sync ? f.sync(slot) : f.deliver(slot), c.result);
    EXPECT_EQ(f.events.take(), c.events);
    EXPECT_EQ(f.queue.asked, c.sync ? 0 : 1) << "only a live delivery asks the queue";
    // A refused delivery keeps key 1 in the private copy; the keys-only
    // kind, which reads records from the shared slot, no longer finds it
    // there.
    EXPECT_EQ(f.find(1), TypeParam::SlotType::holdsValue || c.result ? c.key1 : "");
    EXPECT_EQ(f.find(2), c.key2);
    uint64_t const expected = (c.sync || !c.result) ? applied : f.writer->sequence();
    EXPECT_EQ(f.stats().sequence(), expected);
    EXPECT_EQ(f.stats().members, c.result && !c.rekey ? 0u : 1u);
  }
}

// A synchronisation delivery with compare reports only records that
// differ; without, every record. The keys-only kind cannot compare.
TYPED_TEST(Delivery, CompareModeReportsOnlyChangedRecords) {
  auto& f = *this;
  uint32_t const slot = f.put(1, 1);
  ASSERT_TRUE(f.sync(slot, true));
  EXPECT_EQ(f.events.take(), Lines{changed<TypeParam>(1, 1)}) << "a new key";
  ASSERT_TRUE(f.sync(slot, true));
  EXPECT_EQ(f.events.take(), TypeParam::SlotType::holdsValue ? Lines{} : Lines{changed<TypeParam>(1, 1)})
      << "unchanged";
  ASSERT_TRUE(f.sync(slot, false));
  EXPECT_EQ(f.events.take(), Lines{changed<TypeParam>(1, 1)}) << "unchanged, without compare";
  f.put(1, 2);
  ASSERT_TRUE(f.sync(slot, true));
  EXPECT_EQ(f.events.take(), Lines{changed<TypeParam>(1, 2)}) << "changed";
  EXPECT_EQ(f.find(1), "1:2");
  EXPECT_EQ(f.stats().sequence(), 0u) << "synchronisation deliveries record no sequence";
}

// A second live notification of a slot that has not changed since the
// first was delivered (the writer's slot shrink notifies a slot that a
// removal's notification already showed in its new state) reports
// nothing; the value store knows the version it delivered.
using ValueDelivery = StoreFixture<ValueStore>;

TEST_F(ValueDelivery, ALiveNotificationOfTheVersionDeliveredReportsNothing) {
  uint32_t const slot = put(1, 1);
  ASSERT_TRUE(deliver(slot));
  EXPECT_EQ(events.take(), Lines{"value 1:1"});
  ASSERT_TRUE(store->doSlot(slot, writer->sequence() + 1, false));
  EXPECT_TRUE(events.take().empty());
  EXPECT_EQ(stats().sequence(), writer->sequence() + 1) << "still applied";
  // The writer's file grows (a new generation) and the reader follows it:
  // the slot's status word and record tell that nothing changed.
  uint32_t const capacity = reader->capacity();
  uint32_t id = 2;
  while (put(id, 1) < capacity) ++id;
  ASSERT_TRUE(deliver(slotOf(*writer, IdKey{id})));
  ASSERT_GT(reader->capacity(), capacity);
  events.take();
  ASSERT_TRUE(store->doSlot(slot, writer->sequence() + 1, false));
  EXPECT_TRUE(events.take().empty());
  put(1, 1);  // the same record, written again: a new version of the slot
  ASSERT_TRUE(deliver(slot));
  EXPECT_EQ(events.take(), Lines{"value 1:1"});
}

// The writer moves key 1 from slot a to slot b (removals put a and then b
// at the head of its free list, the next write takes b); the private copy
// hears of slot b first.
TYPED_TEST(Delivery, AKeyMovedToAnotherSlotFollowsWithoutARemoval) {
  auto& f = *this;
  uint32_t const a = f.put(1, 1);
  uint32_t const b = f.put(2, 1);
  ASSERT_TRUE(f.deliver(a));
  ASSERT_TRUE(f.deliver(b));
  f.events.take();
  f.drop(1);
  f.drop(2);
  ASSERT_EQ(f.put(1, 1), b);

  ASSERT_TRUE(f.deliver(b));
  // Key 2 left slot b and key 1 arrived there with the record it had: the
  // value store has nothing to report for key 1, the keys-only one reports
  // it again.
  Lines expected{removed(2)};
  if (!TypeParam::SlotType::holdsValue) expected.push_back(changed<TypeParam>(1, 1));
  EXPECT_EQ(f.events.take(), expected);
  EXPECT_EQ(f.stats().indexKeyMoves, 1u);
  EXPECT_FALSE(f.inUse(a)) << "the old slot lost the key";
  EXPECT_EQ(f.privateKey(a), f.reader->ops().defaultKey());
  EXPECT_EQ(f.find(1), "1:1");
  EXPECT_EQ(f.stats().members, 1u);

  ASSERT_TRUE(f.deliver(a));
  EXPECT_TRUE(f.events.take().empty()) << "slot a: empty here and there";
  EXPECT_EQ(f.find(1), "1:1");
}

TYPED_TEST(Delivery, ASlotBeyondTheArrayGrowsItToTheSharedFileOrIsIgnored) {
  auto& f = *this;
  handler().levelMaskIs(0x25);
  Dovra::Platform::CaptureSink capture;
  uint32_t const first = f.put(1, 1);
  ASSERT_TRUE(f.deliver(first));
  uint32_t const capacity = f.reader->capacity();
  EXPECT_EQ(f.store->numSlots(), capacity) << "grown from nothing to the shared file's size";

  EXPECT_TRUE(f.store->doSlot(capacity + 3, 99, false));
  EXPECT_TRUE(capture.contains("ShadowStore::doSlot() skip growing of shadow table to accomodate slotIndex:" +
                               std::to_string(capacity + 3) + " because shared memory has shrunk to " +
                               std::to_string(capacity) + " slots"));
  EXPECT_EQ(f.stats().sequence(), f.writer->sequence()) << "nothing applied";

  // The writer's file grows; a slot in its new part grows the array to it.
  uint32_t id = 2;
  uint32_t slot = 0;
  while ((slot = f.put(id, 1)) < capacity) ++id;
  ASSERT_TRUE(f.deliver(slot));
  EXPECT_GT(f.store->numSlots(), capacity);
  EXPECT_EQ(f.store->numSlots(), f.reader->capacity());
  EXPECT_EQ(f.find(id), std::to_string(id) + ":1");
  EXPECT_EQ(f.stats().shadowGrows, 2u);
}

// A callback that detaches the shadow (the front end's detach: reader
// detached, store flushed) ends the delivery at once; the callback's
// arguments and what it looked up stay readable until it returns.
TYPED_TEST(Delivery, ACallbackThatDetachesEndsTheDelivery) {
  using Store = TypeParam;
  struct Case {
    char const* what;
    bool rekey;   // re-key slot 1's slot (else: rewrite or empty it)
    bool empty;   // empty it
    Lines events;
    Lines flushed;  // what the flush reports
  };
  Case const cases[] = {
      {"removal of a re-keyed slot's old key", true, false, {removed(1)}, {"3"}},
      {"removal of an emptied slot's key", false, true, {removed(1)}, {"3"}},
      {"change of a record", false, false, {changed<Store>(1, 2)}, {"1", "3"}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    auto& f = *this;
    uint32_t const slot = f.restartWith({1, 3});
    if (c.rekey || c.empty) {
      f.emptyOrRekey(slot, c.rekey);
    } else {
      f.put(1, 2);
    }

    bool detached = false;
    std::string seenAfter;
    Lines flushed;
    auto detach = [&] {
      if (detached) return;
      detached = true;
      f.reader->detach();
      f.store->flush();
    };
    auto lookAfter = [&](IdKey const& key) {
      bool found = false;
      SelfCheckRecord const& v = f.store->lookup(key, found, nullptr);
      seenAfter += std::to_string(key.id) + (found ? " found " + text(v) : " absent");
    };
    f.map.active = Notify(
        nullptr,
        [&](SelfCheckRecord const& v) {
          f.events.seen.push_back("value " + text(v));
          detach();
          seenAfter = "arg " + text(v) + ", ";
          lookAfter(v.key());
        },
        [&](IdKey const& k) {
          f.events.seen.push_back("key " + std::to_string(k.id));
          detach();
          seenAfter = "arg " + std::to_string(k.id) + ", ";
          lookAfter(k);
        },
        [&](IdKey const& k) {
          if (detached) {
            flushed.push_back(std::to_string(k.id));
            return;
          }
          f.events.seen.push_back(removed(k.id));
          detach();
          seenAfter = "arg " + std::to_string(k.id) + ", ";
          lookAfter(k);
        });
    EXPECT_TRUE(f.deliver(slot));
    EXPECT_EQ(f.events.take(), c.events) << "nothing after the detach";
    EXPECT_TRUE(detached);
    if (c.events.front().rfind("removed", 0) == 0) {
      EXPECT_EQ(seenAfter, "arg 1, 1 absent");
    } else {
      EXPECT_EQ(seenAfter, Store::SlotType::holdsValue ? "arg 1:2, 1 found 1:2" : "arg 1, 1 found 1:2");
    }
    EXPECT_EQ(flushed, c.flushed) << "the flush reports the keys still held";
    EXPECT_FALSE(f.store->isInitialized());
    EXPECT_EQ(f.store->numSlots(), 0u) << "the array went when the delivery returned";
    EXPECT_EQ(f.store->slots(), nullptr);
    EXPECT_EQ(f.stats().members, 0u);
    EXPECT_EQ(f.store->cache().updatingValue_, nullptr);
    EXPECT_EQ(f.store->cache().deletingKey_, nullptr);
    EXPECT_TRUE(f.store->doSlot(slot, SYNC, false)) << "a flushed store takes no deliveries";
    EXPECT_TRUE(f.events.take().empty());
  }
}

// A client that detaches again from the removal callbacks of a flush (the
// detach that flushes reaches it once more): every key is reported once and
// the array goes.
TYPED_TEST(Delivery, AFlushEnteredAgainFromItsOwnCallbackReportsEachKeyOnce) {
  auto& f = *this;
  f.restartWith({1, 2, 3, 4});
  Lines reported;
  f.map.active = Notify(nullptr, nullptr, nullptr, [&](IdKey const& k) {
    reported.push_back(std::to_string(k.id));
    if (reported.size() == 1) f.store->flush();
  });
  f.store->flush();
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (Lines{"1", "2", "3", "4"}));
  EXPECT_EQ(f.store->numSlots(), 0u);
  EXPECT_FALSE(f.store->isInitialized());
  EXPECT_EQ(f.stats().members, 0u);
}

// A callback that raises leaves the change applied and the delivery
// pointers cleared; the exception reaches the feeder.
TYPED_TEST(Delivery, ACallbackThatRaisesLeavesTheChangeApplied) {
  auto& f = *this;
  f.events.during = [] { throw Dovra::MemoryResourceException("client out of memory", true); };
  uint32_t const slot = f.put(1, 1);
  EXPECT_THROW(f.deliver(slot), Dovra::MemoryResourceException);
  f.events.during = nullptr;
  EXPECT_EQ(f.store->cache().updatingValue_, nullptr);
  EXPECT_EQ(f.find(1), "1:1");
  EXPECT_EQ(f.stats().sequence(), f.writer->sequence());
}

// Damage met while a slot is read is no removal: the delivery raises and
// the private copy, the callbacks and the applied sequence are untouched.
TYPED_TEST(Delivery, ADamagedSharedSlotRaisesAndKeepsThePrivateEntry) {
  auto& f = *this;
  uint32_t const slot = f.put(1, 1);
  ASSERT_TRUE(f.deliver(slot));
  f.events.take();
  uint64_t const applied = f.stats().sequence();
  ASSERT_EQ(f.drop(1), slot);
  // The slot count, announced anew, far beyond what the file holds.
  Mem::VerU32 const count = f.writer->slotTable().header()->numSlots.loadAtomic();
  ReaderTest::pokeWord(f.file("slots"), 176, Mem::VerU32(count.version + 1, 1u << 24));

  Dovra::Platform::CaptureSink capture;
  EXPECT_THROW(f.deliver(slot), Dovra::CorruptionDetectedException);
  EXPECT_TRUE(capture.contains("ShadowStore::doSlot() slotIndex:" + std::to_string(slot) +
                               " unreadable, private copy kept: "));
  EXPECT_TRUE(f.events.take().empty()) << "no removal reported";
  EXPECT_TRUE(f.inUse(slot)) << "the private entry stays";
  EXPECT_EQ(f.privateKey(slot), IdKey{1});
  EXPECT_EQ(f.stats().members, 1u);
  if constexpr (TypeParam::SlotType::holdsValue) {
    EXPECT_EQ(f.find(1), "1:1");
  }
  EXPECT_EQ(f.stats().sequence(), applied);
  EXPECT_EQ(f.store->cache().updatingValue_, nullptr);
  EXPECT_EQ(f.store->cache().deletingKey_, nullptr);

  // A new key meeting the same damage leaves its empty slot empty.
  EXPECT_THROW(f.store->doSlot(slot + 1, SYNC, false), Dovra::CorruptionDetectedException);
  EXPECT_FALSE(f.inUse(slot + 1));
  if constexpr (TypeParam::SlotType::holdsValue) {
    EXPECT_EQ(f.store->slots()[slot + 1].value, f.reader->defaultValue());
  }
}

}  // namespace
}  // namespace DeliveryTest
