// The shadow store's queries over the files of a real writer: lookups made
// from inside the callbacks of a delivery, walks in index order with and
// without a usable hint, the keys-only kind meeting slots the writer gave
// to another key or emptied before telling it, directLookup, and the
// version anchor each answer leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Dovra/Assert.h"
#include "Dovra/Util.h"
#include "DeliveryFixture.h"

namespace DeliveryTest {
namespace {

template <typename Store>
struct Queries : StoreFixture<Store> {
  static constexpr bool VALUES = Store::SlotType::holdsValue;

  // Keys in index order: ascending (reversed hash, key).
  static std::vector<uint32_t> indexOrder(std::vector<uint32_t> ids) {
    std::sort(ids.begin(), ids.end(), [](uint32_t a, uint32_t b) {
      uint32_t const ra = Dovra::Util::reverse(CheckOps::hash(IdKey{a}));
      uint32_t const rb = Dovra::Util::reverse(CheckOps::hash(IdKey{b}));
      return ra != rb ? ra < rb : a < b;
    });
    return ids;
  }
  static Lines texts(std::vector<uint32_t> const& ids, uint32_t gen = 1) {
    Lines out;
    for (uint32_t id : ids) out.push_back(std::to_string(id) + ":" + std::to_string(gen));
    return out;
  }
};
TYPED_TEST_SUITE(Queries, Kinds, KindNames);

// Inside the key-removal callback the key being removed reads as absent;
// inside the change callback the key being delivered reads as its new
// record, taken from the delivery and not from shared memory (the writer
// changes it again meanwhile). Other keys come from the index. Only
// lookups made during a delivery count as delivery lookups.
TYPED_TEST(Queries, LookupsInsideCallbacksSeeTheChangeTheyAreToldAbout) {
  auto& f = *this;
  uint32_t const slot = f.restartWith({1, 3});
  Lines seen;
  SelfCheckRecord buffer;
  f.events.during = [&] {
    seen.push_back("1=" + f.find(1) + " 3=" + f.find(3) + " 2=" + f.find(2));
    if (!f.VALUES) {
      f.find(1, &buffer);
      seen.push_back("buffer " + text(buffer));
    }
  };
  f.put(1, 2);
  f.events.during = [&, inner = f.events.during] {
    f.put(1, 3);  // not delivered: a shared read would see generation 3
    inner();
  };
  ASSERT_TRUE(f.deliver(slot));
  EXPECT_EQ(f.events.take(), Lines{changed<TypeParam>(1, 2)});
  Lines expected{"1=1:2 3=3:1 2="};
  if (!f.VALUES) expected.push_back("buffer 1:2");
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(f.stats().deliveryLookupHits, f.VALUES ? 1u : 2u);
  EXPECT_EQ(f.stats().deliveryLookupMisses, 2u);

  // The re-keyed slot: its old key is removed while the new one is not yet
  // in the index.
  seen.clear();
  f.events.during = [&] { seen.push_back("1=" + f.find(1) + " 2=" + f.find(2) + " 3=" + f.find(3)); };
  f.emptyOrRekey(slot, true);
  ASSERT_TRUE(f.deliver(slot));
  EXPECT_EQ(f.events.take(), (Lines{removed(1), changed<TypeParam>(2, 1)}));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "1= 2= 3=3:1") << "removal of key 1: key 2 is not indexed yet";
  EXPECT_EQ(seen[1], "1= 2=2:1 3=3:1") << "change of key 2";

  f.events.during = nullptr;
  uint32_t const hits = f.stats().deliveryLookupHits;
  uint32_t const misses = f.stats().deliveryLookupMisses;
  EXPECT_EQ(f.find(2), "2:1");
  EXPECT_EQ(f.find(1), "");
  EXPECT_EQ(f.stats().deliveryLookupHits, hits);
  EXPECT_EQ(f.stats().deliveryLookupMisses, misses) << "outside deliveries neither counter moves";
}

TYPED_TEST(Queries, AWalkVisitsEveryKeyOnceInIndexOrder) {
  auto& f = *this;
  std::vector<uint32_t> ids;
  for (uint32_t id = 1; id <= 60; ++id) {
    f.apply(id, 1);
    ids.push_back(id);
  }
  EXPECT_EQ(f.walk(), f.texts(f.indexOrder(ids)));
  uint32_t const slowNexts = f.stats().slowNexts;
  EXPECT_EQ(f.walk().size(), ids.size());
  EXPECT_EQ(f.stats().slowNexts, slowNexts) << "a walk from valid hints takes no slow step";

  SelfCheckRecord v;
  Quipu::IterHint hint;
  EXPECT_FALSE(f.store->first(f.store->index().numBuckets(), v, hint)) << "from beyond the last bucket";
  EXPECT_EQ(v, f.reader->defaultValue());

  std::vector<uint32_t> const order = f.indexOrder(ids);
  // A hint beyond the array: the entry after the key all the same, found
  // from the key (counted by the store and by the index).
  hint.slot = f.store->numSlots();
  ASSERT_TRUE(f.store->next(IdKey{order[10]}, v, hint));
  EXPECT_EQ(v.key().id, order[11]);
  EXPECT_EQ(f.stats().slowNexts, slowNexts + 2);
  // The key after the last.
  EXPECT_FALSE(f.store->next(IdKey{order.back()}, v, hint));
  EXPECT_EQ(v, f.reader->defaultValue());
  // A key that has left gives its successor.
  f.applyDrop(order[20]);
  ASSERT_TRUE(f.store->next(IdKey{order[20]}, v, hint));
  EXPECT_EQ(v.key().id, order[21]);
}

// The writer gives key 2's slot to key 9 and empties key 3's, and the
// keys-only store has not heard of either: both read as absent and walks
// pass over them, mismatches counted; a caller's buffer then holds the
// default record, never another key's.
using KeyQueries = StoreFixture<KeyStore>;

TEST_F(KeyQueries, KeysTheWriterChangedUnnoticedAreNotFoundAndWalksSkipThem) {
  restartWith({1, 2, 3});
  drop(2);
  put(9, 1);
  drop(3);
  SelfCheckRecord buffer = record(77, 7);
  EXPECT_EQ(find(2, &buffer), "");
  EXPECT_EQ(buffer, reader->defaultValue());
  EXPECT_EQ(stats().keyMismatches, 1u);
  buffer = record(77, 7);
  EXPECT_EQ(find(3, &buffer), "");
  EXPECT_EQ(buffer, reader->defaultValue()) << "empty shared slot";
  EXPECT_EQ(stats().keyMismatches, 1u) << "an empty slot is no mismatch";
  buffer = record(77, 7);
  EXPECT_EQ(find(5, &buffer), "");
  EXPECT_EQ(buffer, reader->defaultValue()) << "a key the index does not hold";
  EXPECT_EQ(find(1, &buffer), "1:1");
  EXPECT_EQ(buffer, record(1, 1)) << "the shared record of an indexed key";

  EXPECT_EQ(walk(), Lines{"1:1"});
  EXPECT_EQ(stats().keyMismatches, 2u);
  EXPECT_EQ(stats().members, 3u) << "the index still holds all three";
}

// directLookup reads the shared files, whatever the private copy holds.
TYPED_TEST(Queries, DirectLookupReadsSharedMemory) {
  auto& f = *this;
  f.restartWith({1});
  f.put(1, 2);
  f.put(4, 1);
  bool found = false;
  EXPECT_EQ(text(f.store->directLookup(IdKey{4}, found, nullptr)), "4:1");
  EXPECT_TRUE(found);
  EXPECT_EQ(text(f.store->directLookup(IdKey{1}, found, nullptr)), "1:2");
  EXPECT_EQ(f.store->directLookup(IdKey{5}, found, nullptr), f.reader->defaultValue());
  EXPECT_FALSE(found);
  EXPECT_EQ(f.find(4), "") << "the private copy has not heard of key 4";
}

// The anchor describes the answer of the last lookup: the key's own slot
// at the version the answer came from, unchanged by later deliveries of
// other slots; nothing after a miss.
TYPED_TEST(Queries, TheAnchorNamesTheSlotOfTheKeyAnswered) {
  auto& f = *this;
  uint32_t const slot = f.restartWith({1, 2});
  auto direct = [&](uint32_t id) {
    bool found = false;
    f.store->directLookup(IdKey{id}, found, nullptr);
    return f.store->getCacheVersionAnchor();
  };
  Mem::CacheVersionAnchor const ofKey1 = direct(1);
  EXPECT_EQ(ofKey1.offset, Quipu::SlotTable<SelfCheckRecord>::bytesFor(slot) + 8) << "slot 1's status word";

  ASSERT_EQ(f.find(1), "1:1");
  EXPECT_EQ(f.store->getCacheVersionAnchor(), ofKey1);
  EXPECT_NO_THROW(f.store->validateVersionAnchor());
  f.apply(2, 2);
  f.apply(5, 1);
  EXPECT_EQ(f.store->getCacheVersionAnchor(), ofKey1) << "deliveries of other slots leave it";
  EXPECT_NO_THROW(f.store->validateVersionAnchor());

  // One growth of the writer's slot file keeps the slot: still valid.
  uint32_t const capacity = f.reader->capacity();
  for (uint32_t id = 100; f.writer->capacity() == capacity; ++id) f.put(id, 1);
  EXPECT_NO_THROW(f.store->validateVersionAnchor());

  f.put(1, 2);  // not delivered
  EXPECT_THROW(f.store->validateVersionAnchor(), Mem::VersionMismatchException);

  EXPECT_EQ(f.find(6), "");
  EXPECT_EQ(f.store->getCacheVersionAnchor().offset, Mem::VersionAnchor::UNSET) << "a miss records nothing";
  EXPECT_THROW(f.store->validateVersionAnchor(), Dovra::AssertException);

  // An answer from inside the change callback names the delivered slot.
  Mem::CacheVersionAnchor inside;
  f.events.during = [&] {
    f.find(1);
    inside = f.store->getCacheVersionAnchor();
  };
  ASSERT_TRUE(f.deliver(slot));
  f.events.during = nullptr;
  EXPECT_EQ(inside, direct(1));
  EXPECT_NE(inside, ofKey1);
}

}  // namespace
}  // namespace DeliveryTest
