// The shadow store's storage against a real "slots" file: construction and
// initialisation, growth to the shared file's capacity (and only when it
// covers the slot asked for), the shrink rules and their thresholds, flush
// with and without reporting, failures to get memory, and the version
// anchor of the last answer.
//
// Entries enter the private copy here through the test store's put and
// erase, which do with the storage what a delivery does (grow for a slot
// beyond the array, index, unlink, default, tryShrink) without reading
// shared values; delivery itself is tested in DeliveryTest.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "Dovra/Assert.h"
#include "Dovra/Exception.h"
#include "Mem/Local.h"
#include "Quipu/ShadowStore.h"
#include "ShadowFixture.h"
#include "../slots/TestRecords.h"

namespace {

using namespace ShadowTest;

// Fixes the map, reader and conquer parameters for these tests, so that only the record types,
// slot kind and cache kind vary. The slot is instantiated with the same TestMap as the store,
// since both have to name one map type.
template <typename K, typename V, typename Ops, template <class, class, class, class> class SlotT,
          template <class, class, class> class CacheT>
using StoreBase = Quipu::ShadowStore<K, V, SlotT<K, V, Ops, TestMap<K, V>>, Ops, CacheT<K, V, Ops>, TestMap<K, V>,
                                     TestReader<K, V, Ops>, NoConquer>;

// Opens the store's storage steps to the tests: the using-declarations make grow, shrink and
// tryShrink callable from outside, and put and erase work on the inherited array and index
// directly. Names inherited from the template base need `this->` to be found.
template <typename K, typename V, typename Ops, template <class, class, class, class> class SlotT,
          template <class, class, class> class CacheT>
class TestStore : public StoreBase<K, V, Ops, SlotT, CacheT> {
  using Base = StoreBase<K, V, Ops, SlotT, CacheT>;

 public:
  using Base::Base;
  using KeyType = K;
  using ValueType = V;
  using OpsType = Ops;
  using Slot = typename Base::SlotType;
  using Base::grow;
  using Base::shrink;
  using Base::tryShrink;

  // Slot i takes record v, as a delivery of a new entry does; false when
  // the shared file does not reach slot i.
  bool put(uint32_t i, V const& v) {
    // Growing comes before the reference to the slot is taken, because a resize may move the
    // array. A slot already inside the array never reaches grow, so put returns false here just
    // for a slot that grow could not cover.
    if (i >= this->numSlots_ && !this->grow(i)) return false;
    Slot& slot = this->slots_[i];
    // A value slot keeps the whole record, a key slot the key alone. Either way the slot is filled
    // before the index gets it, as index_.write receives the slot and no separate key.
    if constexpr (Slot::holdsValue) {
      slot.value = v;
    } else {
      slot.key = v.key();
    }
    return this->index_.write(i, slot, true);
  }
  // Slot i empties, as a delivery of a freed slot does.
  void erase(uint32_t i) {
    // No bounds check: i has to be below numSlots_, so a test may erase only slots the array still
    // has after earlier shrinks.
    Slot& slot = this->slots_[i];
    // Unlinking comes before clear, while the slot still holds the key it was indexed under. When
    // the index removes nothing, the slot stays as it is and no shrink is tried.
    if (!this->index_.remove(i, slot)) return;
    slot.clear(*this->ops_);
    // Must stay the last step: it can move or release the array, and `slot` would then refer to
    // memory that is gone.
    this->tryShrink();
  }

  // Slot indexes in index order; every chain link checked on the way.
  std::vector<uint32_t> walk() const {
    std::vector<uint32_t> out;
    // The order is that of buckets and chains, not of slot numbers. Tests compare two walks
    // element by element, so a resize of the array has to keep the chains' order as well as their
    // members.
    for (Slot const* s = this->index_.first(0); s != nullptr; s = this->index_.next(s->slotKey(), s)) {
      EXPECT_GE(s, this->slots_);
      EXPECT_LT(s, this->slots_ + this->numSlots_);
      // pprev holds the address of the pointer that leads to this slot. A link left pointing into
      // the old array after a move fails here or in the range checks above.
      EXPECT_EQ(*s->pprev, s);
      out.push_back(static_cast<uint32_t>(s - this->slots_));
    }
    return out;
  }
};

// Slot and cache kinds go together: the value slot with the value cache, the key slot with the key
// cache. The aliases below give each test one name for a matching pair.
template <template <class, class, class, class> class SlotT, template <class, class, class> class CacheT>
using GroupStore = TestStore<GroupKey, GroupRecord, GroupOps, SlotT, CacheT>;
using ValueStore = GroupStore<Quipu::ValueShadowSlot, Quipu::ValueShadowCache>;
using KeysStore = GroupStore<Quipu::KeyShadowSlot, Quipu::KeyShadowCache>;
// A 68-byte record, the packet-statistics table's size.
using StatsStore = TestStore<SlotTest::IdKey, SlotTest::SelfCheckRecord, SlotTest::CheckOps, Quipu::ValueShadowSlot,
                             Quipu::ValueShadowCache>;

// The default record gets a filterMode of 9 so that it is not all zeros. A test that finds it in
// unused slots thereby shows that the slots were filled from the ops and not merely zeroed.
GroupOps groupOps() {
  GroupRecord fallback(groupKey(0, 0));
  fallback.filterMode = 9;
  return GroupOps(fallback.key(), fallback);
}

// Owns everything one store needs. The order of the members matters: the reader is built from
// shared.root and the store from the addresses of reader and map, so shared comes first and store
// is destroyed first.
template <typename Store>
struct Fixture {
  using K = typename Store::KeyType;
  using V = typename Store::ValueType;
  using Ops = typename Store::OpsType;

  SharedSlots<K, V, Ops> shared;
  TestReader<K, V, Ops> reader;
  TestMap<K, V> map;
  Store store;

  // The reader is not attached here. A test that needs slots calls reader.attach() itself; before
  // that, grow has no shared file to follow and put returns false.
  explicit Fixture(bool notifyFlush = false, Ops const& ops = Ops())
      : reader(shared.root, ops), store(handler(), &reader, nullptr, &map, notifyFlush) {
    // EXPECT and not ASSERT, because a fatal assertion returns from the function, which a
    // constructor does not permit.
    EXPECT_TRUE(store.initialize());
  }
  Quipu::ReaderCounters const& stats() const { return reader.stats; }
};

// Trace levels, forced moves and injected allocation failures are process-wide settings. Resetting
// them in TearDown keeps a test that stopped early at an ASSERT from changing the tests after it.
struct Levels : ::testing::Test {
  void SetUp() override { Dovra::Platform::levelMaskIs("ShadowTest", 0x1); }
  void TearDown() override {
    Dovra::Platform::levelMaskIs("ShadowTest", 0x1);
    Mem::Local::forceMoveOnResizeIs(false);
    Mem::Local::failAllocations(0);
  }
  static void traceLevels(uint32_t mask) { Dovra::Platform::levelMaskIs("ShadowTest", mask); }
};

using ShadowStoreTest = Levels;

TEST_F(ShadowStoreTest, StartsEmptyAndInitializesOnce) {
  SharedSlots<GroupKey, GroupRecord, GroupOps> shared;
  TestReader<GroupKey, GroupRecord, GroupOps> reader(shared.root, groupOps());
  // A count other than zero, so that the check below can see the store's constructor reset it.
  reader.stats.members = 42;
  TestMap<GroupKey, GroupRecord> map;
  KeysStore store(handler(), &reader, nullptr, &map, true);
  EXPECT_EQ(reader.stats.members, 0u) << "the store's index starts the count";
  EXPECT_FALSE(store.isInitialized());
  EXPECT_TRUE(store.notifyFlush());
  EXPECT_EQ(store.numSlots(), 0u);
  EXPECT_EQ(store.slots(), nullptr);
  EXPECT_EQ(store.index().numBuckets(), 2u);
  EXPECT_EQ(store.index().buckets(), nullptr) << "no bucket array before initialize";
  EXPECT_EQ(store.cache().updatingValue_, nullptr);
  EXPECT_EQ(store.cache().deletingKey_, nullptr);
  EXPECT_EQ(store.cache().ops_, &reader.ops());
  EXPECT_EQ(store.cache().counters_, &reader.stats);
  EXPECT_EQ(store.cache().value, groupOps().defaultValue());
  EXPECT_EQ(store.cache().length, 0u);
  if (Mem::pageSize_ == 4096) {
    // A shift of 5 means ranges of 2^5 = 32 slots, which is also the smallest array a shrink
    // leaves for group records.
    EXPECT_EQ(store.slotCounters().shift(), 5u);
  }

  ASSERT_TRUE(store.initialize());
  EXPECT_TRUE(store.isInitialized());
  EXPECT_NE(store.index().buckets(), nullptr);
  EXPECT_TRUE(store.initialize()) << "a second call changes nothing";
  EXPECT_EQ(store.numSlots(), 0u);
}

template <typename Store>
struct GrowthTest : Levels {};
using Kinds = ::testing::Types<ValueStore, KeysStore>;
TYPED_TEST_SUITE(GrowthTest, Kinds);

TYPED_TEST(GrowthTest, GrowsToTheSharedCapacityOnlyWhenItCoversTheSlot) {
  Fixture<TypeParam> f(false, groupOps());
  TypeParam& store = f.store;
  // Declared outside the block because the checks after it use the capacity too, while the capture
  // ends with the block.
  uint32_t shared = 0;
  {
    // Bit n of the mask turns on level n: 0x25 is levels 0, 2 and 5. The usual 0x1 leaves level 0
    // alone.
    this->traceLevels(0x25);
    Dovra::Platform::CaptureSink capture;
    EXPECT_FALSE(store.grow(0)) << "the reader maps nothing";
    EXPECT_TRUE(capture.contains("ShadowStore::grow() complete. Never learned of slotIndex:0 so it is safe to ignore."));

    ASSERT_TRUE(f.reader.attach());
    shared = f.reader.capacity();
    ASSERT_GE(shared, 32u);
    // Slots run from 0 to shared - 1, so this is the first one the file does not cover. The
    // refusal must leave the array unallocated, not grown part of the way.
    EXPECT_FALSE(store.grow(shared));
    EXPECT_EQ(store.numSlots(), 0u);
    EXPECT_EQ(store.slots(), nullptr);
    EXPECT_EQ(f.stats().shadowGrows, 0u);
    EXPECT_EQ(f.reader.buckets.calls, 2u) << "each attempt remaps both files first";

    ASSERT_TRUE(store.put(3, groupRecord(3, 1)));
    EXPECT_TRUE(capture.contains("ShadowStore::grow() resize shadow slots from 0 to " + std::to_string(shared) +
                                 " due to out of range slot 3"));
    this->traceLevels(0x1);
  }
  EXPECT_EQ(store.numSlots(), shared) << "exactly the shared file's size";
  EXPECT_EQ(f.stats().shadowGrows, 1u);
  EXPECT_EQ(f.stats().indexPatches, 0u) << "there was no old array";
  for (uint32_t i = 0; i < shared; ++i) {
    auto const& slot = store.slots()[i];
    if (i == 3) continue;
    EXPECT_FALSE(slot.inUse()) << i;
    EXPECT_EQ(slot.rhash, 0u) << i;
    if constexpr (TypeParam::Slot::holdsValue) {
      EXPECT_EQ(slot.value, groupOps().defaultValue()) << i;
    } else {
      EXPECT_EQ(slot.key, groupOps().defaultKey()) << i;
    }
  }

  // The writer grows; the next slot beyond the array takes the array to the
  // new capacity in one step, and the moved array is re-based.
  for (uint32_t i = 0; i < shared; i += 3) ASSERT_TRUE(store.put(i, groupRecord(i, 2)));
  // Taken before the move, as the reference for the chains' order afterwards.
  std::vector<uint32_t> before = store.walk();
  // Four times the size and a slot past the double: with 64 slots, slot 129 in a file of 256. An
  // array that merely doubled to 128 would not reach it.
  f.shared.growTo(4 * shared);
  // Without this the block might grow in place, and the re-basing counted by indexPatches would
  // not be exercised.
  Mem::Local::forceMoveOnResizeIs(true);
  ASSERT_TRUE(store.put(2 * shared + 1, groupRecord(7777, 1)));
  Mem::Local::forceMoveOnResizeIs(false);
  EXPECT_EQ(store.numSlots(), 4 * shared);
  EXPECT_EQ(f.stats().shadowGrows, 2u);
  EXPECT_EQ(f.stats().indexPatches, 1u);
  std::vector<uint32_t> after = store.walk();
  EXPECT_EQ(after.size(), before.size() + 1);
  std::erase(after, 2 * shared + 1);
  EXPECT_EQ(after, before) << "every chain reaches the same slots";
  EXPECT_FALSE(store.put(4 * shared, groupRecord(1, 1))) << "beyond the shared file";
  EXPECT_EQ(store.numSlots(), 4 * shared);
}

// The shrink rules on a group-record table of 64 shared slots.
TEST_F(ShadowStoreTest, ShrinksAtAQuarterAndNeverBelowTheSharedFile) {
  if (Mem::pageSize_ != 4096) GTEST_SKIP() << "figures for 4096-byte pages";
  Fixture<ValueStore> f;
  ValueStore& store = f.store;
  ASSERT_TRUE(f.reader.attach());
  ASSERT_EQ(f.reader.capacity(), 64u);
  // 18 entries, so that the erasures below pass the threshold one at a time: a quarter of 64 is
  // 16, thus 17 left is too many and 16 left is just enough.
  for (uint32_t i = 0; i < 18; ++i) ASSERT_TRUE(store.put(i, groupRecord(i, 1)));
  ASSERT_EQ(store.numSlots(), 64u);
  traceLevels(0x25);
  Dovra::Platform::CaptureSink capture;

  store.erase(17);
  EXPECT_FALSE(capture.contains("tryShrink")) << "17 of 64 in use";
  store.erase(16);
  EXPECT_TRUE(capture.contains("ShadowStore::tryShrink() shadow slot occupancy <= 25% and can shrink to 32 slots."))
      << "16 of 64";
  EXPECT_TRUE(capture.contains("ShadowStore::tryShrink() skip shrinking of shadow table to 32 slots because shared "
                               "memory has grown to 64 slots"));
  EXPECT_EQ(store.numSlots(), 64u);
  EXPECT_EQ(f.stats().shadowShrinks, 0u);

  // Shrinking the file does not touch the private array by itself. The next erase looks again,
  // finds 15 of 64 in use and a file of 32 slots, and can now go to 32.
  f.shared.shrinkTo(32);
  store.erase(15);
  EXPECT_EQ(store.numSlots(), 32u) << "the writer's file no longer reaches further";
  EXPECT_EQ(f.stats().shadowShrinks, 1u);
  EXPECT_EQ(store.walk().size(), 15u);

  // Leaves slot 14 alone in use: far below a quarter of 32, yet the array stays, since the
  // smallest non-zero target is 32 already.
  for (uint32_t i = 0; i < 14; ++i) store.erase(i);
  EXPECT_EQ(store.numSlots(), 32u) << "a shrink target of 32 is no smaller";
  store.erase(14);
  EXPECT_EQ(store.numSlots(), 0u) << "the last entry gone: the array is released, whatever the shared size";
  EXPECT_EQ(store.slots(), nullptr);
  EXPECT_EQ(f.stats().shadowShrinks, 2u);

  ASSERT_TRUE(store.put(5, groupRecord(5, 1)));
  EXPECT_EQ(store.numSlots(), 32u) << "back to the shared capacity";
}

// The smallest non-zero array a shrink leaves: 2^shift slots.
TEST_F(ShadowStoreTest, SmallestShrinkTargetPerRecordSize) {
  if (Mem::pageSize_ != 4096) GTEST_SKIP() << "figures for 4096-byte pages";
  // Each put stays within 128 slots, so the first one sizes the array. Erasing slot 100 leaves two
  // low entries that would fit a smaller array, but the file holds it at 128.
  auto smallest = [](auto& f, auto record) {
    EXPECT_TRUE(f.reader.attach());
    f.shared.growTo(128);
    EXPECT_TRUE(f.store.put(0, record(0)));
    EXPECT_TRUE(f.store.put(1, record(1)));
    EXPECT_TRUE(f.store.put(100, record(100)));
    f.store.erase(100);
    EXPECT_EQ(f.store.numSlots(), 128u) << "the shared file still has 128 slots";
    // With the file down to 2 slots it no longer sets the limit, so the size returned after the
    // next erase is the store's own minimum.
    f.shared.shrinkTo(2);
    f.store.erase(1);
    return f.store.numSlots();
  };
  Fixture<ValueStore> group;
  EXPECT_EQ(smallest(group, [](uint32_t i) { return groupRecord(i, 1); }), 32u) << "group records";
  Fixture<StatsStore> stats;
  EXPECT_EQ(smallest(stats, [](uint32_t i) { return SlotTest::SelfCheckRecord(SlotTest::IdKey{i}, 1); }), 16u)
      << "statistics-sized records";
}

TEST_F(ShadowStoreTest, FlushEmptiesTheStoreReportingEachKeyWhenAsked) {
  for (bool notifyFlush : {true, false}) {
    SCOPED_TRACE(notifyFlush ? "notifyFlush" : "silent");
    Fixture<ValueStore> f(notifyFlush);
    std::vector<GroupKey> removed;
    uint32_t others = 0;
    // Only the last callback, the removal, may run during a flush. The other three share one
    // counter, which has to stay at zero.
    f.map.active = Quipu::Notify<GroupKey, GroupRecord>([&] { ++others; }, [&](GroupRecord const&) { ++others; },
                                                        [&](GroupKey const&) { ++others; },
                                                        [&](GroupKey const& k) { removed.push_back(k); });
    ASSERT_TRUE(f.reader.attach());
    // Filled out of order, so that the ascending report below cannot come from the order of
    // insertion.
    for (uint32_t i : {30u, 2u, 7u}) ASSERT_TRUE(f.store.put(i, groupRecord(i, 1)));
    f.store.flush();
    if (notifyFlush) {
      EXPECT_EQ(removed, (std::vector<GroupKey>{groupKey(2, 1), groupKey(7, 1), groupKey(30, 1)}))
          << "ascending slot order";
    } else {
      EXPECT_TRUE(removed.empty());
    }
    EXPECT_EQ(others, 0u);
    EXPECT_EQ(f.store.numSlots(), 0u);
    EXPECT_EQ(f.stats().members, 0u);
    EXPECT_FALSE(f.store.isInitialized());
    EXPECT_EQ(f.store.index().numBuckets(), 2u);
    EXPECT_EQ(f.stats().shadowShrinks, 1u);
  }
}

// A flush that reports nothing empties the index in one go; what the table
// then tells (its counters, the index's halvings and their traces) is what
// the reporting flush, one entry at a time, leaves. With the per-entry
// traces on it goes one entry at a time and traces each.
TEST_F(ShadowStoreTest, ASilentFlushLeavesWhatAReportingFlushLeaves) {
  struct Outcome {
    Quipu::ReaderCounters stats;
    std::vector<std::string> traces;
    std::vector<std::string> slotTraces;
  };
  // Runs one flush on a fresh fixture, so that the counters of two runs start alike and can be
  // compared whole. `entries` may be at most 256: 37 is odd, so n * 37 modulo 256 gives a
  // different slot for each n below that.
  auto flushed = [&](bool notifyFlush, uint32_t levels, uint32_t entries, bool moving) {
    Fixture<ValueStore> f(notifyFlush);
    EXPECT_TRUE(f.reader.attach());
    if (f.reader.capacity() < 256) f.shared.growTo(256);
    // Slots spread over the array, in no order, so that the slot counters
    // cover several ranges.
    for (uint32_t n = 0; n < entries; ++n) EXPECT_TRUE(f.store.put((n * 37) % 256, groupRecord(n, 1)));
    // Set after the filling, so that the capture holds the traces of the flush alone and none from
    // growth.
    traceLevels(levels);
    Mem::Local::forceMoveOnResizeIs(moving);
    Dovra::Platform::CaptureSink capture;
    f.store.flush();
    traceLevels(0x1);
    Mem::Local::forceMoveOnResizeIs(false);
    EXPECT_FALSE(f.store.isInitialized());
    EXPECT_EQ(f.store.numSlots(), 0u);
    EXPECT_EQ(f.store.index().numBuckets(), 2u);
    // Copies the counters now, before the refill below changes them.
    Outcome o{f.stats(), {}, {}};
    // Addresses (the blocks' moves) vary from run to run.
    static std::regex const address("0x[0-9a-f]+");
    for (std::string const& text : capture.texts()) {
      std::string const t = std::regex_replace(text, address, "0x");
      (t.find("flush() slotIndex") != std::string::npos ? o.slotTraces : o.traces).push_back(t);
    }
    // The array may be had again, and fills as before.
    EXPECT_TRUE(f.store.initialize());
    EXPECT_TRUE(f.store.put(5, groupRecord(5, 1)));
    EXPECT_EQ(f.store.walk(), std::vector<uint32_t>{5});
    // If the flush had left a slot counted in some range, the array could not go back to zero
    // slots here.
    f.store.erase(5);
    EXPECT_EQ(f.store.numSlots(), 0u) << "no slot counted any more";
    return o;
  };
  for (uint32_t entries : {0u, 1u, 3u, 200u}) {
    for (bool moving : {false, true}) {
      SCOPED_TRACE(std::to_string(entries) + (moving ? " entries, moving blocks" : " entries"));
      Outcome const reported = flushed(true, 0x25, entries, moving);
      Outcome const silent = flushed(false, 0x25, entries, moving);
      // Compares the counters byte for byte, so a counter added later is covered without a check
      // of its own.
      EXPECT_EQ(std::memcmp(&reported.stats, &silent.stats, sizeof(Quipu::ReaderCounters)), 0);
      EXPECT_EQ(silent.stats.members, 0u);
      EXPECT_EQ(silent.traces, reported.traces);
      EXPECT_TRUE(silent.slotTraces.empty());
      // 0x325 adds levels 8 and 9 to 0x25. Level 9 makes the silent flush take the entry-by-entry
      // path, and the counters must still come out the same.
      Outcome const traced = flushed(false, 0x325, entries, moving);
      EXPECT_EQ(traced.slotTraces.size(), entries) << "one trace per entry at level 9";
      EXPECT_EQ(std::memcmp(&reported.stats, &traced.stats, sizeof(Quipu::ReaderCounters)), 0);
    }
  }
  // 200 entries: 256 buckets, halved seven times.
  EXPECT_EQ(flushed(false, 0x1, 200, false).stats.indexShrinks, 7u);
}

// flush calls shrink even when there is no array, and shadowShrinks counts that call although the
// size goes from 0 to 0.
TEST_F(ShadowStoreTest, FlushOfAStoreWithoutSlotsStillShrinks) {
  Fixture<KeysStore> f(true);
  traceLevels(0x25);
  Dovra::Platform::CaptureSink capture;
  f.store.flush();
  EXPECT_FALSE(f.store.isInitialized());
  EXPECT_EQ(f.stats().shadowShrinks, 1u);
  EXPECT_TRUE(capture.contains("ShadowStore::shrink() resize shadow slots from 0 to 0"));
  EXPECT_TRUE(capture.contains("ShadowStore::shrink() complete."));
}

TEST_F(ShadowStoreTest, AFailedResizeRaisesAndKeepsTheArray) {
  Fixture<ValueStore> f;
  ASSERT_TRUE(f.reader.attach());
  uint32_t const shared = f.reader.capacity();
  Mem::Local::failAllocations(1);
  try {
    f.store.put(1, groupRecord(1, 1));
    ADD_FAILURE() << "no exception";
  } catch (Dovra::MemoryResourceException const& e) {
    EXPECT_EQ(e.message(), std::string("ShadowStore::grow() failed to resize ") + Mem::Local::ANONYMOUS +
                               " from 0 to " + std::to_string(shared) + " slots - injected allocation failure");
  }
  // The size and the counter change only after the resize succeeded, so a failed first growth
  // leaves the store as it was and the puts below can start over.
  EXPECT_EQ(f.store.numSlots(), 0u);
  EXPECT_EQ(f.stats().shadowGrows, 0u);

  for (uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(f.store.put(i, groupRecord(i, 1)));
  std::vector<uint32_t> before = f.store.walk();
  f.shared.growTo(2 * shared);
  Mem::Local::failAllocations(1, 1);  // the reader's remap succeeds, the array's resize fails
  EXPECT_THROW(f.store.put(shared, groupRecord(99, 1)), Dovra::MemoryResourceException);
  EXPECT_EQ(f.store.numSlots(), shared);
  EXPECT_EQ(f.store.walk(), before) << "the old array and its index are intact";
  // The same put again: the injected failure is used up, and nothing of the failed attempt stands
  // in its way.
  ASSERT_TRUE(f.store.put(shared, groupRecord(99, 1))) << "memory again";
  EXPECT_EQ(f.store.numSlots(), 2 * shared);

  // Emptying the store never raises, whatever the blocks do: the bucket
  // array's halvings fail (traced) and the array is released.
  Mem::Local::failAllocations(10);
  // The store holds 11 entries here, slots 0 to 9 and slot `shared`, in 16 buckets. Each failed
  // halving leaves one level 0 trace, and the flush goes on to the next.
  Dovra::Platform::CaptureSink capture;
  EXPECT_NO_THROW(f.store.flush());
  EXPECT_EQ(f.store.numSlots(), 0u);
  EXPECT_EQ(f.stats().members, 0u);
  EXPECT_EQ(capture.texts(0).size(), 3u) << "16 to 8, 8 to 4 and 4 to 2 buckets";
  EXPECT_TRUE(capture.contains("ShadowHashMap::shrink() failed to resize "));
}

TEST_F(ShadowStoreTest, TheCacheAnchorIsTheReadersLastRead) {
  Fixture<ValueStore> f;
  // Before any read the anchor has version 0 and no offset. Validating it is a usage error, hence
  // an assertion and not a version mismatch.
  EXPECT_EQ(f.store.getCacheVersionAnchor(), (Mem::CacheVersionAnchor{0, Mem::VersionAnchor::UNSET}));
  EXPECT_THROW(f.store.validateVersionAnchor(), Dovra::AssertException) << "nothing was ever read";

  ASSERT_TRUE(f.reader.attach());
  using Table = Quipu::SlotTable<GroupRecord>;
  // Writes a record straight into the shared file. The reader then fetches it by slot number, so
  // no lookup through the store or its private copy is involved.
  uint32_t slot = f.shared.writer.alloc(groupKey(4, 1).hash());
  Table::fillFreeSlot(*f.shared.writer.slots()[slot], Table::END, groupRecord(4, 1));
  GroupRecord out;
  // getValue returns the version it read the record at, and the store's anchor has to name that
  // same version.
  uint32_t status = f.reader.slotTable().getValue(slot, &out).first;
  Mem::CacheVersionAnchor anchor = f.store.getCacheVersionAnchor();
  EXPECT_EQ(anchor.version, status);
  EXPECT_NE(anchor.offset, Mem::VersionAnchor::UNSET);
  EXPECT_NO_THROW(f.store.validateVersionAnchor());

  // The key stays and the record changes in place, which moves the slot's version past the one in
  // the anchor. The anchor is not refreshed by the write, so validation now throws.
  Table::rewriteValue(*f.shared.writer.header(), *f.shared.writer.slots()[slot], groupRecord(4, 1, 2));
  EXPECT_THROW(f.store.validateVersionAnchor(), Mem::VersionMismatchException) << "the slot changed since";
}

}  // namespace
