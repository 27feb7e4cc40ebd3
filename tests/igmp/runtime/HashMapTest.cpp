// The model's hash map of entities over the runtime's split-ordered map:
// lookups, a total iteration order that growth and shrink keep, iterators
// that survive changes, and counted members that are released exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "Qel/AllocTrack.h"
#include "Qel/Entity.h"
#include "Qel/Exception.h"
#include "Velto/IpAddr.h"
#include "igmp/runtime/Allocate.h"
#include "igmp/runtime/HashMap.h"

namespace {

using Qel::Ptr;

// A key whose hash the test chooses: `bucketBits` leaves only that many
// distinct hashes, so chains hold many members with equal hashes.
struct Key {
  uint32_t value = 0;
  uint32_t spread = 0;  // 0: mixed hash; n: hash is value % n
  uint32_t hash() const { return spread ? value % spread : Velto::mix32(value); }
  bool operator==(Key const& o) const { return value == o.value; }
  bool operator<(Key const& o) const { return value < o.value; }
};

struct Member : Qel::Entity {
  explicit Member(Key k) : key(k) {}
  Key qelMapKey() const { return key; }
  Ptr<Member>& qelMapLink() { return link; }
  Key key;
  Ptr<Member> link;
};

using Map = Qel::HashMap<Member, Key>;

Ptr<Member> add(Map& map, uint32_t value, uint32_t spread = 0) {
  Ptr<Member> m = Qel::allocate<Member>(Key{value, spread});
  map.newMember(m.ptr());
  return m;
}

std::vector<uint32_t> walk(Map const& map) {
  std::vector<uint32_t> out;
  for (Map::IteratorConst it(map); it; ++it) out.push_back(it->key.value);
  return out;
}

// The order the map promises: by bit-reversed key hash, then by key.
std::vector<uint32_t> expectedOrder(std::vector<uint32_t> values, uint32_t spread = 0) {
  auto rank = [spread](uint32_t v) { return std::make_pair(Qel::bitReverse(Key{v, spread}.hash()), v); };
  std::sort(values.begin(), values.end(), [&](uint32_t a, uint32_t b) { return rank(a) < rank(b); });
  return values;
}

TEST(HashMapTest, LookupInsertAndRemove) {
  Map map;
  EXPECT_EQ(map.buckets(), 4u);
  EXPECT_EQ(map[Key{1}], nullptr);
  Ptr<Member> one = add(map, 1);
  EXPECT_EQ(map[Key{1}], one.ptr());
  EXPECT_EQ(one->references(), 2u);  // the map holds one
  uint32_t const version = map.version();
  EXPECT_THROW(add(map, 1), Qel::NameInUseException);
  EXPECT_EQ(map.version(), version);  // a refused insertion changes nothing
  EXPECT_EQ(map.members(), 1u);
  EXPECT_TRUE(map.deleteMember(one.ptr()));
  EXPECT_FALSE(map.deleteMember(one.ptr()));
  EXPECT_EQ(map[Key{1}], nullptr);
  EXPECT_EQ(one->references(), 1u);
  EXPECT_NE(map.version(), version);
}

TEST(HashMapTest, OrderIsTotalAndKeptAcrossGrowthAndShrink) {
  for (uint32_t spread : {0u, 5u}) {  // distinct hashes; many equal hashes
    SCOPED_TRACE(spread);
    Map map;
    std::vector<uint32_t> kept;
    for (uint32_t v = 0; v < 300; ++v) {
      add(map, v * 7, spread);
      kept.push_back(v * 7);
    }
    std::vector<uint32_t> const before = walk(map);
    EXPECT_EQ(before, expectedOrder(kept, spread));
    uint32_t const grownFrom = map.buckets();

    std::vector<Ptr<Member>> extra;
    for (uint32_t v = 0; v < 2000; ++v) extra.push_back(add(map, v * 7 + 1, spread));
    EXPECT_GT(map.buckets(), grownFrom);
    for (auto& m : extra) map.deleteMember(m.ptr());
    EXPECT_LT(map.buckets(), 4096u);
    EXPECT_EQ(walk(map), before);  // same members, same order

    // Shrinking all the way down and growing again keeps the order too.
    std::vector<Ptr<Member>> all;
    for (Map::IteratorConst it(map); it; ++it) all.push_back(it.ptr());
    for (size_t i = 0; i + 1 < all.size(); ++i) map.deleteMember(all[i].ptr());
    EXPECT_EQ(map.buckets(), 4u);
    for (size_t i = 0; i + 1 < all.size(); ++i) map.newMember(all[i].ptr());
    EXPECT_EQ(walk(map), before);
  }
}

TEST(HashMapTest, IteratorsSurviveRemovalAndGrowth) {
  Map map;
  std::vector<uint32_t> values;
  for (uint32_t v = 1; v <= 64; ++v) {
    add(map, v);
    values.push_back(v);
  }
  std::vector<uint32_t> const order = walk(map);

  // Remove the current member at every step, as a delete-all does.
  std::vector<uint32_t> seen;
  for (Map::IteratorConst it(map); it; ++it) {
    seen.push_back(it->key.value);
    map.deleteMember(it.ptr());
  }
  EXPECT_EQ(seen, order);
  EXPECT_EQ(map.members(), 0u);

  // Members added in the middle of a walk (which make the map grow) do not
  // make it repeat or lose one of the members it had.
  for (uint32_t v : values) add(map, v);
  std::vector<uint32_t> walked;
  uint32_t next = 1000;
  for (Map::IteratorConst it(map); it; ++it) {
    walked.push_back(it->key.value);
    if (next < 1100) add(map, next++);
  }
  std::vector<uint32_t> original;
  for (uint32_t v : walked) {
    if (v < 1000) original.push_back(v);
  }
  EXPECT_EQ(original, order);
  EXPECT_EQ(std::set<uint32_t>(walked.begin(), walked.end()).size(), walked.size());
}

TEST(HashMapTest, IteratorAtKeyStandsAtTheKeyOrItsFollower) {
  Map map;
  for (uint32_t v = 1; v <= 40; ++v) add(map, v * 2);
  std::vector<uint32_t> const order = walk(map);
  // Present key: the walk continues from it.
  Map::IteratorConst at(map, Key{order[10]});
  ASSERT_TRUE(at);
  EXPECT_EQ(at->key.value, order[10]);
  // A key that is gone: where it would stand.
  Ptr<Member> gone(map[Key{order[20]}]);
  map.deleteMember(gone.ptr());
  Map::IteratorConst resumed(map, Key{order[20]});
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->key.value, order[21]);
  // An iterator whose member was removed under it moves to the follower.
  Map::IteratorConst it(map, Key{order[30]});
  map.deleteMember(it.ptr());
  ++it;
  EXPECT_EQ(it->key.value, order[31]);
  // At the end it stays at the end.
  Map::IteratorConst last(map, Key{order.back()});
  ++last;
  EXPECT_FALSE(last);
  ++last;
  EXPECT_FALSE(last);
  EXPECT_FALSE(Map::IteratorConst(Map()));
}

TEST(HashMapTest, BucketIndexAndKeyOrderOperations) {
  EXPECT_EQ(Qel::HashMapGeneric::bucketIndex(0xffffffffu, 0), 0u);  // one bucket holds every key
  EXPECT_EQ(Qel::HashMapGeneric::bucketIndex(0xc0000000u, 2), 3u);   // the top bits
  EXPECT_EQ(Qel::HashMapGeneric::bucketIndex(0x40000000u, 2), 1u);
  Qel::HashMapGeneric single(1);
  EXPECT_EQ(single.bucketLog(), 0);

  auto const* table = Map::VTable::instance();
  EXPECT_EQ(table, Map::VTable::instance());  // one per instantiation
  Ptr<Member> a = Qel::allocate<Member>(Key{1}), b = Qel::allocate<Member>(Key{2});
  Key const k{1};
  EXPECT_TRUE(table->keyLessThan(nullptr, a.ptr(), nullptr));  // neither key nor b
  EXPECT_TRUE(table->keyLessThan(nullptr, b.ptr(), a.ptr()));  // a's key < b's key
  EXPECT_FALSE(table->keyLessThan(&k, a.ptr(), nullptr));
  EXPECT_TRUE(table->keyEquals(&k, a.ptr()));
  EXPECT_EQ(table->hash(a.ptr()), Qel::bitReverse(Key{1}.hash()));
  table->setNext(a.ptr(), b.ptr());
  EXPECT_EQ(a->link, b);
  EXPECT_EQ(b->references(), 2u);
  table->setNext(a.ptr(), nullptr);
  EXPECT_EQ(b->references(), 1u);
}

struct Vrf : Qel::Entity {
  explicit Vrf(L3::VrfName n) : name(std::move(n)) {}
  L3::VrfName const& qelMapKey() const { return name; }
  Ptr<Vrf>& qelMapLink() { return link; }
  L3::VrfName name;
  Ptr<Vrf> link;
};

TEST(HashMapTest, VrfNamesHashAsTheirText) {
  using VrfMap = Qel::HashMap<Vrf, L3::VrfName>;
  VrfMap map;
  for (char const* n : {"default", "red", "blue"}) map.newMember(Qel::allocate<Vrf>(L3::VrfName(n)).ptr());
  EXPECT_EQ(VrfMap::VTable::keyHash(L3::VrfName("red")), Qel::bitReverse(Qel::String("red").hash()));
  ASSERT_NE(map[L3::VrfName("red")], nullptr);
  EXPECT_EQ(map[L3::VrfName("red")]->name, L3::VrfName("red"));
  EXPECT_EQ(map[L3::VrfName("green")], nullptr);
}

TEST(HashMapTest, MembersAreReleasedOnceWithoutRecursion) {
  auto& tracker = Qel::AllocTrackTypeInfo::of<Member>();
  int64_t const live = tracker.live();
  {
    Map map;
    for (uint32_t v = 0; v < 4000; ++v) add(map, v, 1);  // one long chain
    Ptr<Member> held(map[Key{5, 1}]);
    ASSERT_TRUE(held);
    EXPECT_EQ(map.members(), 4000u);
    map.emptyAllBuckets();
    EXPECT_EQ(map.members(), 0u);
    EXPECT_EQ(held->references(), 1u);
    EXPECT_EQ(held->link, nullptr);
    for (uint32_t v = 0; v < 100; ++v) add(map, v);
  }  // the map's destructor releases what is left
  EXPECT_EQ(tracker.live(), live);
}

}  // namespace
