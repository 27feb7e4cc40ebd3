// The shadow's private hash index against an ordered model: random inserts,
// rewrites, key moves and removals that take the bucket array through many
// doublings and halvings, with the slot array moved (and the index patched)
// on the way, and in every other cycle the bucket array moved by every
// resize. After every change the chains hold exactly the model's
// entries, in the model's (rhash, key) order, with every back link, bucket
// placement, member count and occupancy count right. Then the boundaries
// and the single cases: growth and shrink points, whole chains moving in a
// split, rewrites, moves, successors, and failures to get memory.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Dovra/Assert.h"
#include "Mem/Local.h"
#include "Quipu/ShadowHashMap.h"
#include "Quipu/ShadowIndexLoader.h"
#include "Quipu/ShadowSlots.h"
#include "ShadowFixture.h"

namespace {

using namespace ShadowTest;

using ValueSlot = Quipu::ValueShadowSlot<HashKey, HashRecord, HashOps>;
using KeySlot = Quipu::KeyShadowSlot<HashKey, HashRecord, HashOps>;

// (rhash, key): the index's order.
struct Position {
  uint32_t rhash;
  HashKey key;
  bool operator<(Position const& o) const { return rhash != o.rhash ? rhash < o.rhash : key < o.key; }
};
Position positionOf(HashKey const& k) { return {Dovra::Util::reverse(k.hash()), k}; }

template <typename Slot>
struct Index {
  using Map = Quipu::ShadowHashMap<HashKey, HashRecord, Slot, HashOps>;

  HashOps ops{HashKey{0xDEFA017u, 0}, HashRecord(HashKey{0xDEFA017u, 0}, 77)};
  Quipu::ReaderCounters stats;
  Quipu::SlotCounters<HashRecord> occupancy{handler()};
  Map map{handler(), &stats, &occupancy, &ops};
  std::vector<Slot> slots;
  std::map<Position, uint32_t> model;  // entry -> slot index

  explicit Index(uint32_t n) : slots(n, Slot(ops)) { EXPECT_TRUE(map.initialize()); }

  static HashKey keyOf(Slot const& s) { return s.slotKey(); }
  void put(uint32_t i, HashKey k, uint32_t payload = 0) {
    if constexpr (Slot::holdsValue) {
      slots[i].value = HashRecord(k, payload);
    } else {
      slots[i].key = k;
    }
  }
  bool isDefault(Slot const& s) const {
    if constexpr (Slot::holdsValue) {
      return s.value == ops.defaultValue();
    } else {
      return s.key == ops.defaultKey();
    }
  }
  bool write(uint32_t i, bool changed = true) { return map.write(i, slots[i], changed); }
  // A new key into slot i, in the index and in the model.
  void add(uint32_t i, HashKey k, uint32_t payload = 0) {
    put(i, k, payload);
    EXPECT_TRUE(write(i)) << "a new key is a change";
    model[positionOf(k)] = i;
  }
  bool remove(uint32_t i) { return map.remove(i, slots[i]); }
  uint32_t indexOf(Slot const* s) const { return static_cast<uint32_t>(s - slots.data()); }

  // The slot array moves elsewhere with its contents, as a resize of the
  // store's block may move it.
  void moveArray() {
    std::vector<Slot> moved(slots);
    map.patch(static_cast<std::ptrdiff_t>(reinterpret_cast<std::uintptr_t>(moved.data()) -
                                          reinterpret_cast<std::uintptr_t>(slots.data())));
    slots.swap(moved);
  }

  // Every invariant of the index, against the model.
  ::testing::AssertionResult sound() const {
    std::ostringstream why;
    auto fail = [&]() { return ::testing::AssertionFailure() << why.str(); };
    if (map.numBuckets() != 1u << map.bucketFactor() || map.bucketFactor() < 1) {
      why << "bucket count " << map.numBuckets() << " factor " << map.bucketFactor();
      return fail();
    }
    Slot* const* buckets = map.buckets();
    std::vector<uint32_t> order;
    std::optional<Position> last;
    for (uint32_t b = 0; b < map.numBuckets(); ++b) {
      Slot const* s = buckets[b];
      if (s != nullptr && s->pprev != &buckets[b]) {
        why << "head of bucket " << b << " does not point back at its entry";
        return fail();
      }
      for (; s != nullptr; s = s->next) {
        uint32_t i = indexOf(s);
        Position p = positionOf(keyOf(*s));
        if (i >= slots.size()) why << "bucket " << b << " reaches outside the array";
        else if (s->rhash != p.rhash) why << "slot " << i << " rhash " << s->rhash << " for key " << p.key;
        else if (map.bucketOf(s->rhash) != b) why << "slot " << i << " in bucket " << b;
        else if (*s->pprev != s) why << "slot " << i << " pprev does not designate it";
        else if (s->next != nullptr && s->next->pprev != &s->next) why << "slot " << i << " successor's pprev";
        else if (last && !(*last < p)) why << "slot " << i << " out of order after " << last->key;
        if (!why.str().empty()) return fail();
        last = p;
        order.push_back(i);
      }
    }
    std::vector<uint32_t> expected;
    for (auto const& [p, i] : model) expected.push_back(i);
    if (order != expected) {
      why << "walk of " << order.size() << " entries differs from the model's " << expected.size();
      return fail();
    }
    if (stats.members != model.size()) {
      why << "members " << stats.members << " model " << model.size();
      return fail();
    }
    Quipu::SlotCounters<HashRecord> counted(handler());
    for (auto const& [p, i] : model) counted.increment(i);
    for (uint32_t k = 0; k < Quipu::SlotCounters<HashRecord>::RANGES; ++k) {
      if (counted.counter(k) != occupancy.counter(k)) {
        why << "occupancy counter " << k << " is " << occupancy.counter(k) << " for " << counted.counter(k);
        return fail();
      }
    }
    if (counted.nonZeroCounters() != occupancy.nonZeroCounters()) {
      why << "occupancy mask";
      return fail();
    }
    std::vector<bool> linked(slots.size());
    for (uint32_t i : order) linked[i] = true;
    for (uint32_t i = 0; i < slots.size(); ++i) {
      if (!linked[i] && slots[i].inUse()) {
        why << "slot " << i << " is not in the index but has links";
        return fail();
      }
    }
    return ::testing::AssertionSuccess();
  }

  // The entry after `k` in the model's order, as a slot index.
  std::optional<uint32_t> successor(HashKey const& k) const {
    auto it = model.upper_bound(positionOf(k));
    if (it == model.end()) return std::nullopt;
    return it->second;
  }
  std::optional<uint32_t> next(HashKey const& k, Slot const* hint) const {
    Slot const* s = map.next(k, hint);
    if (s == nullptr) return std::nullopt;
    return indexOf(s);
  }
};

template <typename Slot>
struct ShadowHashMapRandom : ::testing::Test {};
using SlotKinds = ::testing::Types<ValueSlot, KeySlot>;
TYPED_TEST_SUITE(ShadowHashMapRandom, SlotKinds);

TYPED_TEST(ShadowHashMapRandom, AgreesWithAnOrderedModelThroughGrowthShrinkAndMoves) {
  constexpr uint32_t SLOTS = 1500;
  constexpr uint32_t HIGH = 1100;
  constexpr uint32_t CYCLES = 3;
  Index<TypeParam> x(SLOTS);
  std::mt19937 rng(20240917u);
  auto random = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  // A few reversed hashes that many keys share, so that chains hold runs of
  // equal rhash ordered by key.
  uint32_t const shared[] = {0x00000000u, 0x40000000u, 0x40000001u, 0xC0000000u, 0xFFFFFFFFu, 0x12345678u};
  uint32_t nextId = 1;
  std::vector<uint32_t> freeSlots, usedSlots;
  for (uint32_t i = 0; i < SLOTS; ++i) freeSlots.push_back(i);
  auto take = [&](std::vector<uint32_t>& from, uint32_t at) {
    uint32_t s = from[at];
    from[at] = from.back();
    from.pop_back();
    return s;
  };
  uint32_t grows = 0, shrinks = 0, moves = 0, patches = 0;

  struct NoForcedMoves {
    ~NoForcedMoves() { Mem::Local::forceMoveOnResizeIs(false); }
  } restore;
  for (uint32_t cycle = 0; cycle < CYCLES; ++cycle) {
    // Every other cycle each resize moves the bucket array.
    Mem::Local::forceMoveOnResizeIs(cycle % 2 == 1);
    for (bool growing : {true, false}) {
      while (growing ? x.model.size() < HIGH : !x.model.empty()) {
        uint32_t before = x.map.numBuckets();
        uint32_t r = random(100);
        uint32_t insertShare = growing ? 55 : 15;
        Quipu::ReaderCounters stats = x.stats;
        if (usedSlots.empty() || r < insertShare) {
          uint32_t slot = take(freeSlots, random(static_cast<uint32_t>(freeSlots.size())));
          uint32_t rhash = random(4) == 0 ? shared[random(6)] : static_cast<uint32_t>(rng());
          HashKey k = HashKey::withRhash(rhash, nextId++);
          x.put(slot, k, random(3));
          ASSERT_TRUE(x.write(slot, random(2) == 0));
          x.model[positionOf(k)] = slot;
          usedSlots.push_back(slot);
          ASSERT_LE(x.stats.members, x.map.numBuckets()) << "after an insertion the entries fit the buckets";
        } else if (r < insertShare + 10) {
          // The same key rewritten in place: the caller's flag comes back.
          uint32_t slot = usedSlots[random(static_cast<uint32_t>(usedSlots.size()))];
          HashKey k = x.keyOf(x.slots[slot]);
          x.put(slot, k, random(3));
          bool changed = random(2) == 0;
          ASSERT_EQ(x.write(slot, changed), changed);
          stats.indexWrites += 1;
          ASSERT_EQ(x.stats, stats) << "a rewrite in place counts one write and nothing else";
        } else if (r < insertShare + 25 && !freeSlots.empty()) {
          // The key arrives in another slot (the writer moved the entry).
          uint32_t at = random(static_cast<uint32_t>(usedSlots.size()));
          uint32_t from = usedSlots[at];
          uint32_t to = take(freeSlots, random(static_cast<uint32_t>(freeSlots.size())));
          HashKey k = x.keyOf(x.slots[from]);
          uint32_t oldPayload = 0;
          if constexpr (TypeParam::holdsValue) oldPayload = x.slots[from].value.payload;
          uint32_t payload = random(2) == 0 ? oldPayload : oldPayload + 1;
          x.put(to, k, payload);
          bool reported = x.write(to, false);
          ASSERT_EQ(reported, !TypeParam::holdsValue || payload != oldPayload);
          ASSERT_FALSE(x.slots[from].inUse());
          ASSERT_TRUE(x.isDefault(x.slots[from])) << "the slot the key left holds the default";
          ASSERT_EQ(x.stats.indexKeyMoves, stats.indexKeyMoves + 1);
          ASSERT_EQ(x.stats.members, stats.members);
          usedSlots[at] = to;
          freeSlots.push_back(from);
          x.model[positionOf(k)] = to;
          ++moves;
        } else if (r < insertShare + 30) {
          // Removing a slot that is not linked changes nothing.
          if (freeSlots.empty()) continue;
          uint32_t slot = freeSlots[random(static_cast<uint32_t>(freeSlots.size()))];
          ASSERT_FALSE(x.remove(slot));
          ASSERT_EQ(x.stats, stats);
        } else {
          uint32_t slot = take(usedSlots, random(static_cast<uint32_t>(usedSlots.size())));
          HashKey k = x.keyOf(x.slots[slot]);
          ASSERT_TRUE(x.remove(slot));
          ASSERT_EQ(x.keyOf(x.slots[slot]), k) << "removal leaves the key in the slot";
          x.model.erase(positionOf(k));
          freeSlots.push_back(slot);
          ASSERT_TRUE(x.stats.members > x.map.numBuckets() / 4 || x.map.numBuckets() == 2)
              << "after a removal the array halves once a quarter or fewer are used";
        }
        uint32_t after = x.map.numBuckets();
        ASSERT_TRUE(after == before || after == 2 * before || 2 * after == before);
        grows += after > before;
        shrinks += after < before;
        if (random(200) == 0) {
          x.moveArray();
          ++patches;
        }
        ASSERT_TRUE(x.sound());

        // Successors from a present key with its slot as hint (one step),
        // from any key without a usable hint (a search), and from a key the
        // index does not hold.
        if (!usedSlots.empty()) {
          uint32_t slot = usedSlots[random(static_cast<uint32_t>(usedSlots.size()))];
          HashKey k = x.keyOf(x.slots[slot]);
          uint32_t slow = x.stats.slowNexts;
          ASSERT_EQ(x.next(k, &x.slots[slot]), x.successor(k));
          ASSERT_EQ(x.stats.slowNexts, slow) << "a hint holding the key is followed";
          ASSERT_EQ(x.next(k, nullptr), x.successor(k));
          ASSERT_EQ(x.stats.slowNexts, slow + 1);
        }
        HashKey absent = HashKey::withRhash(random(3) == 0 ? shared[random(6)] : static_cast<uint32_t>(rng()), 0);
        ASSERT_EQ(x.next(absent, nullptr), x.successor(absent));

        // Exact lookups: every present key finds its slot; a key the index
        // does not hold finds nothing, also among keys of equal rhash.
        if (!usedSlots.empty()) {
          uint32_t slot = usedSlots[random(static_cast<uint32_t>(usedSlots.size()))];
          HashKey k = x.keyOf(x.slots[slot]);
          ASSERT_EQ(x.map.find(k), &x.slots[slot]);
          ASSERT_EQ(x.map.find(HashKey{k.h, k.id + nextId}), nullptr);
        }
        ASSERT_EQ(x.map.find(absent), nullptr);
        ASSERT_EQ(x.map.find(HashKey::withRhash(shared[random(6)], nextId + random(5))), nullptr);
      }
    }
    EXPECT_EQ(x.map.numBuckets(), 2u) << "every entry removed";
    EXPECT_EQ(x.map.bucketFactor(), 1u);
  }
  EXPECT_EQ(x.stats.indexGrows, grows);
  EXPECT_EQ(x.stats.indexShrinks, shrinks);
  EXPECT_EQ(x.stats.indexPatches, patches);
  EXPECT_GE(grows, CYCLES * 9) << "2 to 2048 buckets every cycle";
  EXPECT_GT(moves, 100u);
  EXPECT_GT(patches, 5u);
}

// A load in one go (Quipu::ShadowIndexLoader) against inserting the same
// slots one by one from the top down: the same chains in the same order,
// the same bucket count and the same counters, with keys sharing an rhash,
// keys held by two slots (kept in the lower one, the other slot back to its
// default), radix passes and several windows of slots, in one step or in
// small ones. A load given up part-way leaves an empty index.
TYPED_TEST(ShadowHashMapRandom, ALoadInOneGoEqualsInsertingOneByOne) {
  using Loader = Quipu::ShadowIndexLoader<HashKey, HashRecord, TypeParam, HashOps>;
  struct Case {
    char const* what;
    uint32_t slots;
    uint32_t entries;
    uint32_t budget;  // pairs of work per step
  };
  Case const cases[] = {
      {"empty", 8, 0, UINT32_MAX},           {"one entry", 8, 1, UINT32_MAX},
      {"a few, sorted directly", 64, 40, 3}, {"radix passes", 3000, 2500, UINT32_MAX},
      {"sliced", 3000, 2500, 7},             {"several windows", 9000, 8000, 1000},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Index<TypeParam> loaded(c.slots), inserted(c.slots);
    std::mt19937 rng(c.slots + c.entries);
    // Slot i holds entry i (from the top down, some slots left empty); every
    // 7th key shares its rhash with its neighbour's, every 50th is the key of
    // a higher slot again.
    std::vector<std::optional<HashKey>> keys(c.slots);
    uint32_t placed = 0;
    for (uint32_t i = c.slots; i-- > 0 && placed < c.entries;) {
      if (rng() % 8 == 0) continue;
      HashKey k{static_cast<uint32_t>(rng()), i};
      if (placed % 7 == 1) k = HashKey{keys[i + 1 < c.slots && keys[i + 1] ? i + 1 : i].value_or(k).h, i};
      if (placed % 50 == 3 && i + 2 < c.slots && keys[i + 2]) k = *keys[i + 2];
      keys[i] = k;
      ++placed;
    }
    Loader load(loaded.map, loaded.occupancy, loaded.ops, c.slots);
    for (uint32_t i = c.slots; i-- > 0;) {
      if (!keys[i]) continue;
      loaded.put(i, *keys[i], i);
      loaded.slots[i].rhash = Dovra::Util::reverse(keys[i]->hash());
      load.add(loaded.slots[i].rhash, i);
      inserted.put(i, *keys[i], i);
      inserted.write(i);
      inserted.model[positionOf(*keys[i])] = i;  // the lower slot wins
    }
    loaded.model = inserted.model;
    int steps = 0;
    for (;;) {
      uint32_t budget = c.budget;
      ++steps;
      if (load.step(loaded.slots.data(), budget)) break;
      ASSERT_LT(steps, 1000000);
    }
    EXPECT_TRUE(loaded.sound());
    EXPECT_TRUE(inserted.sound());
    EXPECT_EQ(loaded.map.numBuckets(), inserted.map.numBuckets());
    for (uint32_t i = 0; i < c.slots; ++i) {
      EXPECT_EQ(loaded.slots[i].inUse(), inserted.slots[i].inUse()) << "slot " << i;
      if (!loaded.slots[i].inUse() && keys[i]) {
        EXPECT_TRUE(loaded.isDefault(loaded.slots[i])) << "slot " << i;
      }
    }
    EXPECT_EQ(loaded.stats.members, inserted.stats.members);
    EXPECT_EQ(loaded.stats.indexWrites, inserted.stats.indexWrites);
    EXPECT_EQ(loaded.stats.indexGrows, inserted.stats.indexGrows);
    EXPECT_EQ(loaded.stats.indexKeyMoves, inserted.stats.indexKeyMoves);
    if (c.entries > 1000) {
      EXPECT_GT(inserted.stats.indexKeyMoves, 0u);
    }

    // The same load given up after a few steps: nothing stays linked.
    Index<TypeParam> dropped(c.slots);
    Loader again(dropped.map, dropped.occupancy, dropped.ops, c.slots);
    for (uint32_t i = c.slots; i-- > 0;) {
      if (!keys[i]) continue;
      dropped.put(i, *keys[i], i);
      dropped.slots[i].rhash = Dovra::Util::reverse(keys[i]->hash());
      again.add(dropped.slots[i].rhash, i);
    }
    for (int k = 0; k < steps / 2; ++k) {
      uint32_t budget = c.budget;
      again.step(dropped.slots.data(), budget);
    }
    again.abandon();
    for (auto& slot : dropped.slots) slot = TypeParam(dropped.ops);
    EXPECT_TRUE(dropped.sound());
    EXPECT_EQ(dropped.map.numBuckets(), 2u);
  }
}

TEST(ShadowHashMap, BucketCountFollowsTheEntriesAtItsBoundaries) {
  Index<ValueSlot> x(16);
  EXPECT_EQ(x.map.numBuckets(), 2u) << "fresh";
  // Buckets after the 1st, 2nd, ... 9th insertion, then after each removal.
  uint32_t const afterInsert[] = {2, 2, 4, 4, 8, 8, 8, 8, 16};
  uint32_t const afterRemove[] = {16, 16, 16, 16, 8, 8, 4, 2, 2};
  for (uint32_t i = 0; i < 9; ++i) {
    HashKey k = HashKey::withRhash(Dovra::Util::fmix32(i + 1), i + 1);
    x.add(i, k);
    EXPECT_EQ(x.map.numBuckets(), afterInsert[i]) << "after insertion " << i + 1;
  }
  for (uint32_t i = 0; i < 9; ++i) {
    x.model.erase(positionOf(x.keyOf(x.slots[i])));
    ASSERT_TRUE(x.remove(i));
    EXPECT_EQ(x.map.numBuckets(), afterRemove[i]) << "with " << 8 - i << " entries left";
    ASSERT_TRUE(x.sound());
  }
  EXPECT_EQ(x.map.bucketFactor(), 1u);
  EXPECT_EQ(x.stats.indexGrows, 3u);
  EXPECT_EQ(x.stats.indexShrinks, 3u);
}

TEST(ShadowHashMap, AGrowMovesWholeChainsToEitherHalf) {
  Index<ValueSlot> x(8);
  // Bucket 1 of 2 holds two entries whose top two bits are 11: after the
  // grow they all belong to bucket 3 and bucket 2 stays empty. Bucket 0
  // holds one whose top bits are 00: bucket 1 of 4 stays empty.
  uint32_t const rhashes[] = {0xC0000001u, 0xF0000000u, 0x10000000u};
  for (uint32_t i = 0; i < 3; ++i) x.add(i, HashKey::withRhash(rhashes[i], i));
  ASSERT_EQ(x.map.numBuckets(), 4u);
  ASSERT_TRUE(x.sound());
  ValueSlot* const* b = x.map.buckets();
  EXPECT_EQ(b[0], &x.slots[2]);
  EXPECT_EQ(b[1], nullptr);
  EXPECT_EQ(b[2], nullptr);
  EXPECT_EQ(b[3], &x.slots[0]);
  EXPECT_EQ(x.slots[0].next, &x.slots[1]);
}

TEST(ShadowHashMap, WriteAndRemoveOfSlotsAlreadyInTheirState) {
  Index<ValueSlot> x(4);
  HashKey a = HashKey::withRhash(0x80000000u, 1);
  x.put(0, a, 5);
  ASSERT_TRUE(x.write(0, false)) << "a new key is a change whatever the caller says";
  Quipu::ReaderCounters before = x.stats;
  uint32_t mask = x.occupancy.nonZeroCounters();
  for (bool changed : {false, true}) EXPECT_EQ(x.write(0, changed), changed);
  before.indexWrites += 2;
  EXPECT_EQ(x.stats, before);
  EXPECT_FALSE(x.remove(1)) << "never linked";
  EXPECT_EQ(x.stats, before);
  EXPECT_EQ(x.occupancy.nonZeroCounters(), mask);

  // A linked slot rewritten with another key must leave the index first.
  x.put(0, HashKey::withRhash(0x10000000u, 2));
  EXPECT_THROW(x.write(0), Dovra::AssertException);
}

TEST(ShadowHashMap, AKeyMovedToAnotherSlotReportsWhatDiffers) {
  struct Case {
    bool values;  // value slots, else key slots
    uint32_t newPayload;
    bool reported;
  };
  // The old slot holds payload 5.
  Case const cases[] = {{true, 5, false}, {true, 6, true}, {false, 5, true}};
  for (Case const& c : cases) {
    SCOPED_TRACE(::testing::Message() << "values:" << c.values << " payload:" << c.newPayload);
    auto run = [&](auto& x) {
      HashKey k = HashKey::withRhash(0x40000000u, 9);
      HashKey neighbour = HashKey::withRhash(0x40000000u, 10);  // same rhash, after k
      x.add(1, k, 5);
      x.add(2, neighbour, 1);
      x.put(3, k, c.newPayload);
      EXPECT_EQ(x.write(3, false), c.reported);
      EXPECT_EQ(x.stats.indexKeyMoves, 1u);
      EXPECT_EQ(x.stats.members, 2u);
      EXPECT_FALSE(x.slots[1].inUse());
      EXPECT_TRUE(x.isDefault(x.slots[1]));
      x.model = {{positionOf(k), 3}, {positionOf(neighbour), 2}};
      EXPECT_TRUE(x.sound());
    };
    if (c.values) {
      Index<ValueSlot> x(4);
      run(x);
    } else {
      Index<KeySlot> x(4);
      run(x);
    }
  }
}

TEST(ShadowHashMap, SuccessorsOfKeysGoneHintsAstrayAndTheLastEntry) {
  Index<KeySlot> x(8);
  // Buckets of 4 after three entries: 0x1.. in 0, 0x9.. and 0xA.. in 2.
  uint32_t const rhashes[] = {0x10000000u, 0x90000000u, 0xA0000000u};
  for (uint32_t i = 0; i < 3; ++i) {
    x.add(i, HashKey::withRhash(rhashes[i], i));
  }
  ASSERT_EQ(x.map.numBuckets(), 4u);
  HashKey gone = x.keyOf(x.slots[0]);
  ASSERT_TRUE(x.remove(0));
  EXPECT_EQ(x.next(gone, &x.slots[0]), 1u) << "the hint is no longer in use: a search from the key";
  EXPECT_EQ(x.stats.slowNexts, 1u);
  EXPECT_EQ(x.next(x.keyOf(x.slots[1]), &x.slots[2]), 2u) << "a hint holding another key is not followed";
  EXPECT_EQ(x.stats.slowNexts, 2u);
  EXPECT_EQ(x.next(x.keyOf(x.slots[2]), &x.slots[2]), std::nullopt) << "after the last entry";
  EXPECT_EQ(x.next(HashKey::withRhash(0xFFFFFFFFu, 99), nullptr), std::nullopt);
  EXPECT_EQ(x.next(HashKey::withRhash(0, 0), nullptr), 1u) << "from below every entry";
}

// Allocation failures: the index traces them, completes the change that
// caused them and stays sound.
struct Failures : ::testing::Test {
  void TearDown() override { Mem::Local::failAllocations(0); }
};

TEST_F(Failures, InitializeWithoutABucketArrayFails) {
  HashOps ops;
  Quipu::ReaderCounters stats;
  Quipu::SlotCounters<HashRecord> occupancy{handler()};
  Quipu::ShadowHashMap<HashKey, HashRecord, ValueSlot, HashOps> map{handler(), &stats, &occupancy, &ops};
  Dovra::Platform::CaptureSink capture;
  Mem::Local::failAllocations(1);
  EXPECT_FALSE(map.initialize());
  EXPECT_TRUE(capture.contains("ShadowHashMap::initialize() bucketsMem_.attachAs() failed"));
  EXPECT_TRUE(map.initialize()) << "memory again";
}

TEST_F(Failures, AFailedGrowKeepsTheOldArrayAndTheEntryWritten) {
  Index<ValueSlot> x(8);
  for (uint32_t i = 0; i < 2; ++i) {
    x.add(i, HashKey::withRhash(i << 30, i));
  }
  Mem::Local::failAllocations(1);
  x.put(2, HashKey::withRhash(3u << 30, 2));
  {
    Dovra::Platform::CaptureSink capture;
    EXPECT_TRUE(x.write(2)) << "the entry is written all the same";
    EXPECT_EQ(capture.texts(0), (std::vector<std::string>{std::string("ShadowHashMap::grow() failed to resize ") +
                                                          Mem::Local::ANONYMOUS +
                                                          " from 2 to 4 buckets : injected allocation failure"}));
  }
  x.model[positionOf(x.keyOf(x.slots[2]))] = 2;
  EXPECT_EQ(x.map.numBuckets(), 2u);
  EXPECT_TRUE(x.sound()) << "the entry is linked in the old array";
  x.add(3, HashKey::withRhash(1u << 31, 3));
  EXPECT_EQ(x.map.numBuckets(), 4u) << "the next insertion grows";
  EXPECT_TRUE(x.sound());
}

TEST_F(Failures, AFailedShrinkGoesOnWithHalfTheBuckets) {
  Index<ValueSlot> x(8);
  for (uint32_t i = 0; i < 5; ++i) {
    x.add(i, HashKey::withRhash(i << 29, i));
  }
  ASSERT_EQ(x.map.numBuckets(), 8u);
  for (uint32_t i = 0; i < 2; ++i) {
    x.model.erase(positionOf(x.keyOf(x.slots[i])));
    ASSERT_TRUE(x.remove(i));
  }
  Mem::Local::failAllocations(1);
  x.model.erase(positionOf(x.keyOf(x.slots[2])));
  {
    Dovra::Platform::CaptureSink capture;
    EXPECT_TRUE(x.remove(2));
    EXPECT_EQ(capture.texts(0), (std::vector<std::string>{std::string("ShadowHashMap::shrink() failed to resize ") +
                                                          Mem::Local::ANONYMOUS +
                                                          " from 8 to 4 buckets : injected allocation failure"}));
  }
  EXPECT_EQ(x.map.numBuckets(), 4u);
  EXPECT_TRUE(x.sound());
  HashKey k = HashKey::withRhash(0xE0000000u, 7);
  x.add(7, k);
  EXPECT_TRUE(x.sound());
}

}  // namespace
