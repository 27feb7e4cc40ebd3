// Test tables for the writer's hash chains: a slot writer table and a hash
// map over one table directory, driven the way the table writer drives them
// (write, overwrite and remove with the bucket-count changes they trigger),
// and checks of the chain discipline and of complete walks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "Dovra/Util.h"
#include "Mem/RootPath.h"
#include "Quipu/Operations.h"
#include "Quipu/WriterHashMap.h"
#include "../slots/TestRecords.h"
#include "support/TempDir.h"

namespace HashMapTest {

inline Dovra::Platform::DebugHandler& handler() { return Dovra::Platform::namedDebugHandler("HashMapTest"); }

constexpr uint32_t FENIX = 0x00030007;

// A key whose hash it shares with its neighbour (ids 2k and 2k + 1), so that
// every chain holds pairs of equal rhash that only operator< orders.
struct PairKey {
  uint32_t id = 0;
  uint32_t hash() const { return Dovra::Util::fmix32(id >> 1); }
  bool operator==(PairKey const& o) const { return id == o.id; }
  bool operator<(PairKey const& o) const { return id < o.id; }
};
inline std::ostream& operator<<(std::ostream& out, PairKey const& k) { return out << "k" << k.id; }

struct PairRecord {
  PairKey key_;
  uint32_t generation = 0;
  uint32_t payload[2] = {};

  PairRecord() = default;
  explicit PairRecord(PairKey const& key) : key_(key) {}
  PairRecord(PairKey const& key, uint32_t gen) : key_(key), generation(gen), payload{key.id ^ gen, gen * 3u} {}
  PairKey const& key() const { return key_; }
  bool operator==(PairRecord const& o) const {
    return key_ == o.key_ && generation == o.generation && payload[0] == o.payload[0] && payload[1] == o.payload[1];
  }
};
static_assert(sizeof(PairRecord) == 16);
inline std::ostream& operator<<(std::ostream& out, PairRecord const& r) {
  return out << "PairRecord{" << r.key_ << " gen:" << r.generation << "}";
}

// Table order: rhash ascending, then operator<.
template <typename Key>
bool before(Key const& a, Key const& b) {
  uint32_t ra = Dovra::Util::reverse(a.hash()), rb = Dovra::Util::reverse(b.hash());
  return ra != rb ? ra < rb : a < b;
}

template <typename Key>
struct TableOrder {
  bool operator()(Key const& a, Key const& b) const { return before(a, b); }
};

// The writer's side of one table: its slot table and hash map, and the
// write and remove paths as the table writer runs them (without the queue).
template <typename Key, typename Value>
struct TestTable {
  using Ops = Quipu::Ops<Key, Value>;
  using Slots = Quipu::SlotWriterTable<Key, Value, Ops>;
  using Map = Quipu::WriterHashMap<Key, Value, Ops>;
  using Table = Quipu::SlotTable<Value>;

  Ops ops;
  Quipu::Writer::Counters counters;
  Slots slots;
  Map map;

  TestTable(Mem::RootPath const& root, bool localMem, uint32_t maxSlots = 1u << 20)
      : slots(handler(), root, maxSlots, ops, counters, localMem, false, false, ""),
        map(handler(), root, localMem, &counters, ops, &slots) {}

  void attach(uint32_t fenix = FENIX) {
    slots.attach(fenix);
    map.attach(fenix);
  }

  uint32_t occupied() const { return slots.header()->occupiedSlots; }

  // Inserts or overwrites; true for a new key.
  bool write(Value const& value) {
    Key const& key = Ops::keyOf(value);
    uint32_t hash = key.hash();
    Quipu::SlotLink* prev;
    Quipu::SlotLink* curr;
    if (map.find(key, map.bucketOf(hash), &prev, &curr, hash)) {
      Table::rewriteValue(*slots.header(), *slots.slots()[prev->ref], value);
      return false;
    }
    map.insert(value, hash, prev, curr);
    if (occupied() > map.bucketGrowThreshold()) map.growBuckets();
    return true;
  }

  // Removes; false for an absent key.
  bool remove(Key const& key) {
    uint32_t hash = key.hash();
    Quipu::SlotLink* prev;
    Quipu::SlotLink* curr;
    if (!map.find(key, map.bucketOf(hash), &prev, &curr, hash)) return false;
    map.unlink(prev, curr);
    if (occupied() < map.bucketShrinkThreshold()) map.shrinkBuckets();
    return true;
  }

  Value const* lookup(Key const& key) const {
    bool found = false;
    Value const* v = map.lookup(key, found, nullptr);
    return found ? v : nullptr;
  }

  // Every entry, by the writer's walk from bucket 0.
  std::vector<Value> walk() const {
    std::vector<Value> out;
    Value value;
    Quipu::IterHint hint;
    for (bool more = map.first(0, value, hint); more; more = map.next(Ops::keyOf(value), value, hint)) {
      out.push_back(value);
      if (out.size() > slots.capacity()) break;  // a broken walk must not run forever
    }
    return out;
  }

  Quipu::SlotLink& bucketWord(uint32_t b) { return *map.buckets()[b]; }
  typename Table::Slot& slot(uint32_t s) { return *slots.slots()[s]; }
};

// Checks the chain discipline of `t` against `model` (keys in table order):
// every chain holds exactly its bucket's entries, occupied, with the rhash of
// their keys, in ascending order, and ends with the marker of the bucket that
// follows it; taken in walk order the chains hold the model's entries in
// table order. Returns what is wrong, or "".
template <typename Key, typename Value>
std::string chainFault(TestTable<Key, Value>& t, std::map<Key, Value, TableOrder<Key>> const& model) {
  using T = TestTable<Key, Value>;
  std::ostringstream why;
  uint32_t n = t.map.numBuckets();
  if (t.map.buckets().header()->numBuckets.value() != n) {
    why << "published count " << t.map.buckets().header()->numBuckets << " != " << n;
    return why.str();
  }
  if (t.map.bucketGrowThreshold() != n || t.map.bucketShrinkThreshold() != n / 4) {
    why << "thresholds " << t.map.bucketGrowThreshold() << "/" << t.map.bucketShrinkThreshold() << " for " << n;
    return why.str();
  }
  auto expected = model.begin();
  uint32_t b = 0;
  uint32_t bits = t.map.buckets().bucketBits();
  for (uint32_t visitedBuckets = 0; visitedBuckets < n; ++visitedBuckets) {
    uint32_t ref = t.bucketWord(b).ref;
    uint32_t length = 0;
    while (!(ref & T::Map::CONTINUE)) {
      if (++length > t.slots.capacity()) return "chain longer than the capacity";
      auto& s = t.slot(ref);
      Key const& k = s.value.key();
      if (!(s.status & T::Table::OCCUPIED) || (s.status & T::Table::LOOKASIDE)) {
        why << "slot " << ref << " status " << s.status;
        return why.str();
      }
      if (t.map.bucketOf(k.hash()) != b || s.rhash != Dovra::Util::reverse(k.hash())) {
        why << "slot " << ref << " key " << k << " in bucket " << b;
        return why.str();
      }
      if (expected == model.end() || !(expected->first == k) || !(expected->second == s.value)) {
        why << "bucket " << b << " slot " << ref << " holds " << s.value << ", expected ";
        if (expected == model.end()) {
          why << "nothing";
        } else {
          why << expected->second;
        }
        return why.str();
      }
      ++expected;
      ref = s.next.ref;
    }
    uint32_t follows = T::Map::successor(b, bits);
    uint32_t marker = b == n - 1 ? T::Map::END : T::Map::CONTINUE + follows;
    if (ref != marker) {
      why << "chain " << b << " of " << n << " ends with " << std::hex << ref << " instead of " << marker;
      return why.str();
    }
    b = follows;
  }
  if (expected != model.end()) {
    why << "entries missing from the chains, first " << expected->second;
    return why.str();
  }
  if (t.occupied() != model.size()) {
    why << "occupiedSlots " << t.occupied() << " != " << model.size();
    return why.str();
  }
  return "";
}

// A root for the tests' tables in a private directory.
struct TableDir {
  TestSupport::TempDir dir{"hashmap"};
  Mem::RootPath root{handler(), dir.path()};
};

}  // namespace HashMapTest
