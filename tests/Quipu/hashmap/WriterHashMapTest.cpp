// The writer's hash chains and its own walk, one behaviour at a time: where
// find places keys, what growing and shrinking the bucket count stores, how
// damaged chains are reported, and how next resumes after changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "HashMapFixture.h"
#include "support/Reasons.h"

namespace {

using namespace HashMapTest;
using TestSupport::reasonOf;
using T = TestTable<PairKey, PairRecord>;
using Model = std::map<PairKey, PairRecord, TableOrder<PairKey>>;
using Quipu::IterHint;
using Quipu::SlotLink;

constexpr uint32_t CONTINUE = T::Map::CONTINUE;
constexpr uint32_t END = T::Map::END;

// The `skip`-th even id whose hash % n is `bucket` (even ids: no two of the
// keys returned share a hash).
PairKey keyIn(uint32_t bucket, uint32_t n, uint32_t skip = 0) {
  for (uint32_t id = 0;; id += 2) {
    if ((PairKey{id}.hash() & (n - 1)) == bucket && skip-- == 0) return PairKey{id};
  }
}

// A key of `bucket` (under n buckets) that sorts after `last`.
PairKey keyAfter(PairKey last, uint32_t bucket, uint32_t n) {
  for (uint32_t i = 0;; ++i) {
    if (PairKey k = keyIn(bucket, n, i); before(last, k)) return k;
  }
}

struct HashChains : ::testing::Test, TableDir {
  std::unique_ptr<T> t;
  Model model;

  void SetUp() override {
    // A fresh pair of files each time (a test may set up again).
    t.reset();
    std::remove(dir.file("slots").c_str());
    std::remove(dir.file("buckets").c_str());
    model.clear();
    t = std::make_unique<T>(root, false);
    t->attach();
  }
  void TearDown() override {
    Mem::Local::failAllocations(0);
    Mem::Local::forceMoveOnResizeIs(false);
  }

  void put(PairKey k, uint32_t gen = 1) {
    PairRecord r(k, gen);
    t->write(r);
    model[k] = r;
  }
  void del(PairKey k) {
    ASSERT_TRUE(t->remove(k));
    model.erase(k);
  }
  std::string fault() { return chainFault(*t, model); }
  uint32_t slotOf(PairKey k) {
    SlotLink* prev;
    SlotLink* curr;
    EXPECT_TRUE(t->map.find(k, t->map.bucketOf(k.hash()), &prev, &curr, k.hash()));
    return prev->ref;
  }
  uint32_t countVersion() { return t->map.buckets().header()->numBuckets.version; }
};

TEST_F(HashChains, EmptyTableFindsNothingAtTheBucketWord) {
  for (uint32_t b = 0; b < 2; ++b) {
    PairKey k = keyIn(b, 2);
    SlotLink* prev = nullptr;
    SlotLink* curr = nullptr;
    EXPECT_FALSE(t->map.find(k, b, &prev, &curr, k.hash()));
    EXPECT_EQ(prev, &t->bucketWord(b));
    EXPECT_EQ(curr, &t->bucketWord(b));
  }
  // lookup of an absent key leaves the caller's buffer alone.
  PairRecord buffer(PairKey{77}, 5);
  bool found = true;
  EXPECT_EQ(t->map.lookup(PairKey{1}, found, &buffer), nullptr);
  EXPECT_FALSE(found);
  EXPECT_EQ(buffer, PairRecord(PairKey{77}, 5));
  EXPECT_EQ(fault(), "");
}

TEST_F(HashChains, FindPlacesKeysInTableOrder) {
  // Eight keys of bucket 0 under 8 buckets stay in one chain while the
  // count grows to 8; pairs of equal rhash are ordered by the key.
  std::vector<PairKey> keys;
  for (uint32_t i = 0; i < 4; ++i) {
    PairKey even = keyIn(0, 8, i);
    keys.push_back(even);
    keys.push_back(PairKey{even.id + 1});
  }
  std::vector<uint32_t> order = {5, 0, 7, 2, 6, 1, 4, 3};
  for (uint32_t i : order) {
    put(keys[i]);
    ASSERT_EQ(fault(), "") << "after inserting " << keys[i];
  }
  EXPECT_EQ(t->map.numBuckets(), 8u);

  // A key sorting after every entry of its chain: prev is the chain's last
  // link, holding the marker, and curr the same slot.
  Model::iterator last = std::prev(model.end());
  for (auto it = model.begin(); it != model.end(); ++it) {
    if (t->map.bucketOf(it->first.hash()) == 0) last = it;
  }
  PairKey after = keyAfter(last->first, 0, 8);
  SlotLink* prev;
  SlotLink* curr;
  EXPECT_FALSE(t->map.find(after, 0, &prev, &curr, after.hash()));
  EXPECT_EQ(prev, curr);
  EXPECT_EQ(prev, &t->slot(slotOf(last->first)).next);
  EXPECT_EQ(prev->ref, CONTINUE + 4);
  uint32_t s = t->map.insert(PairRecord(after, 1), after.hash(), prev, curr);
  model[after] = PairRecord(after, 1);
  EXPECT_EQ(prev->ref, s);
  EXPECT_EQ(t->slot(s).next.ref, CONTINUE + 4) << "the new last entry carries the marker";
  EXPECT_EQ(fault(), "");

  // A present key: prev leads to its slot, curr is that slot's link word.
  PairKey k = keys[3];
  ASSERT_TRUE(t->map.find(k, 0, &prev, &curr, k.hash()));
  EXPECT_EQ(curr, &t->slot(prev->ref).next);
  EXPECT_EQ(t->slot(prev->ref).value.key(), k);
  bool found = false;
  EXPECT_EQ(t->map.lookup(k, found, nullptr), &t->slot(prev->ref).value);
  EXPECT_TRUE(found);
}

TEST_F(HashChains, ThirdInsertionDoublesAndLastRemovalHalves) {
  uint32_t v0 = countVersion();
  put(keyIn(0, 4));
  put(keyIn(1, 4));
  EXPECT_EQ(t->map.numBuckets(), 2u);
  put(keyIn(2, 4));
  EXPECT_EQ(t->map.numBuckets(), 4u);
  EXPECT_EQ(t->map.bucketGrowThreshold(), 4u);
  EXPECT_EQ(t->map.bucketShrinkThreshold(), 1u);
  EXPECT_EQ(countVersion(), v0 + 1);
  // The walk from bucket 0 runs through buckets 0, 2, 1, 3.
  std::vector<uint32_t> buckets;
  PairRecord value;
  IterHint hint;
  for (bool more = t->map.first(0, value, hint); more; more = t->map.next(value.key(), value, hint)) {
    buckets.push_back(hint.bucket);
  }
  EXPECT_EQ(buckets, (std::vector<uint32_t>{0, 2, 1}));
  EXPECT_EQ(t->bucketWord(3).ref, END);
  EXPECT_EQ(fault(), "");

  del(keyIn(0, 4));
  del(keyIn(2, 4));
  EXPECT_EQ(t->map.numBuckets(), 4u);
  del(keyIn(1, 4));
  EXPECT_EQ(t->map.numBuckets(), 2u);
  EXPECT_EQ(countVersion(), v0 + 2);
  EXPECT_EQ(fault(), "");
  // A 2-bucket table never shrinks.
  t->map.shrinkBuckets();
  EXPECT_EQ(t->map.numBuckets(), 2u);
  EXPECT_EQ(countVersion(), v0 + 2);
}

TEST_F(HashChains, GrowthOnlyCutsChainsInFrontOfTheirSecondHalf) {
  for (uint32_t id = 0; id < 14; ++id) put(PairKey{id * 7});
  t->map.shrinkBuckets();  // 16 -> 8 buckets, chains of about two entries
  uint32_t n = t->map.numBuckets();
  ASSERT_EQ(n, 8u);
  // Snapshot of every link word and slot.
  uint32_t capacity = t->slots.capacity();
  std::vector<SlotLink> slotLinks, bucketLinks;
  std::vector<T::Table::Slot> slots;
  for (uint32_t s = 0; s < capacity; ++s) {
    slotLinks.push_back(t->slot(s).next);
    slots.push_back(t->slot(s));
  }
  for (uint32_t b = 0; b < n; ++b) bucketLinks.push_back(t->bucketWord(b));
  uint32_t v = countVersion();

  t->map.growBuckets();
  ASSERT_EQ(t->map.numBuckets(), 2 * n);
  EXPECT_EQ(countVersion(), v + 1);
  // Expected: for each chain b, the link in front of its first entry of
  // b + n (or its last link) now holds the marker of b + n, and bucket word
  // b + n the ref that link held.
  uint32_t changed = 0;
  for (uint32_t b = 0; b < n; ++b) {
    // The link (as it was) in front of the split, and the slot holding it.
    SlotLink const* link = &bucketLinks[b];
    int32_t holder = -1;
    while (!(link->ref & CONTINUE) && t->map.bucketOf(slots[link->ref].value.key().hash()) == b) {
      holder = static_cast<int32_t>(link->ref);
      link = &slotLinks[link->ref];
    }
    SlotLink const& now = holder < 0 ? t->bucketWord(b) : t->slot(holder).next;
    EXPECT_EQ(now.ref, CONTINUE + b + n) << "chain " << b;
    EXPECT_EQ(now.version, link->version + 4) << "chain " << b;
    EXPECT_EQ(t->bucketWord(b + n).ref, link->ref) << "bucket " << b + n;
    ++changed;
  }
  // Nothing else changed: no other link word, no status, no value.
  uint32_t unchangedLinks = 0;
  for (uint32_t s = 0; s < capacity; ++s) {
    EXPECT_EQ(t->slot(s).status, slots[s].status);
    EXPECT_EQ(std::memcmp(&t->slot(s).value, &slots[s].value, sizeof(PairRecord)), 0);
    if (t->slot(s).next == slotLinks[s]) ++unchangedLinks;
  }
  for (uint32_t b = 0; b < n; ++b) {
    if (t->bucketWord(b) == bucketLinks[b]) ++unchangedLinks;
  }
  EXPECT_EQ(unchangedLinks + changed, capacity + n);
  EXPECT_EQ(fault(), "");
}

TEST_F(HashChains, EveryGrowthAndShrinkPublishesOnce) {
  uint32_t v = countVersion();
  uint64_t resizes = t->counters.bucketResizes;
  std::vector<uint32_t> counts;
  for (uint32_t id = 0; id < 300; ++id) {
    uint32_t n = t->map.numBuckets();
    put(PairKey{id});
    if (t->map.numBuckets() != n) counts.push_back(t->map.numBuckets());
  }
  for (uint32_t id = 0; id < 300; ++id) {
    uint32_t n = t->map.numBuckets();
    del(PairKey{id});
    if (t->map.numBuckets() != n) counts.push_back(t->map.numBuckets());
    ASSERT_EQ(fault(), "") << "after removing " << id;
  }
  EXPECT_EQ(counts, (std::vector<uint32_t>{4, 8, 16, 32, 64, 128, 256, 512, 256, 128, 64, 32, 16, 8, 4, 2}));
  EXPECT_EQ(countVersion(), v + counts.size());
  EXPECT_EQ(t->counters.bucketResizes - resizes, counts.size());
}

TEST_F(HashChains, RefusedRemapsKeepTheTableSound) {
  put(PairKey{0});
  put(PairKey{2});
  // The doubling's remap is refused: it raises before anything changed.
  Mem::Local::failAllocations(1);
  EXPECT_NE(reasonOf([&] { put(PairKey{4}); }).find("Dovra::MemoryResourceException(\"BucketWriter::resize()"),
            std::string::npos);
  model[PairKey{4}] = PairRecord(PairKey{4}, 1);  // linked before the doubling
  EXPECT_EQ(t->map.numBuckets(), 2u);
  EXPECT_EQ(t->map.bucketGrowThreshold(), 2u);
  EXPECT_EQ(fault(), "");
  put(PairKey{6});
  EXPECT_EQ(t->map.numBuckets(), 4u);
  EXPECT_EQ(fault(), "");

  // The halving's remap is refused: the smaller count, already published,
  // is the writer's all the same, so the joined chains stay searchable.
  for (uint32_t id = 8; id < 40; id += 2) put(PairKey{id});
  ASSERT_EQ(t->map.numBuckets(), 32u);
  for (uint32_t id = 8; id < 38; id += 2) del(PairKey{id});
  ASSERT_EQ(t->map.numBuckets(), 16u);
  del(PairKey{0});
  ASSERT_EQ(t->map.numBuckets(), 16u);
  Mem::Local::failAllocations(1);
  del(PairKey{2});
  EXPECT_EQ(t->map.numBuckets(), 8u);
  EXPECT_EQ(t->map.buckets().header()->numBuckets.value(), 8u);
  EXPECT_EQ(fault(), "");
  for (auto const& [k, v] : model) EXPECT_NE(t->lookup(k), nullptr) << k;
}

TEST_F(HashChains, NewSlotsKeepPrevAndCurrWhenTheSlotFileMoves) {
  Mem::Local::forceMoveOnResizeIs(true);
  uint32_t initial = t->slots.capacity();
  // Fill the slot file; the next new key lands between two slots of one
  // chain while the file grows and its mapping moves.
  for (uint32_t id = 0; id < 2 * initial; id += 2) put(PairKey{id});
  ASSERT_EQ(t->slots.capacity(), initial);
  ASSERT_EQ(t->occupied(), initial);
  PairKey k{1};  // sorts right after key 0, its pair
  SlotLink* prev;
  SlotLink* curr;
  ASSERT_FALSE(t->map.find(k, t->map.bucketOf(k.hash()), &prev, &curr, k.hash()));
  ASSERT_EQ(prev, &t->slot(slotOf(PairKey{0})).next);
  uint32_t s = t->map.insert(PairRecord(k, 1), k.hash(), prev, curr);
  model[k] = PairRecord(k, 1);
  EXPECT_GT(t->slots.capacity(), initial);
  EXPECT_GT(t->counters.slotRemaps, 0u);
  EXPECT_EQ(prev, &t->slot(slotOf(PairKey{0})).next) << "prev follows the moved mapping";
  EXPECT_EQ(prev->ref, s);
  EXPECT_EQ(fault(), "");
}

// A 40-byte record of the group-table shape goes through the same paths.
TEST(HashChainsGroupShape, InsertFindWalkRemove) {
  using G = TestTable<SlotTest::GroupLikeKey, SlotTest::GroupLikeRecord>;
  TableDir dir;
  G g(dir.root, true);
  g.attach();
  std::map<SlotTest::GroupLikeKey, SlotTest::GroupLikeRecord, TableOrder<SlotTest::GroupLikeKey>> model;
  for (uint32_t i = 0; i < 200; ++i) {
    SlotTest::GroupLikeKey k{Velto::IpAddr::fromHostOrder(0xE0000000u + i), Velto::IntfId::fromWords(1, i % 7)};
    SlotTest::GroupLikeRecord r(k);
    r.creationTime = i * 0.5;
    g.write(r);
    model[k] = r;
  }
  std::vector<SlotTest::GroupLikeRecord> walked = g.walk();
  ASSERT_EQ(walked.size(), model.size());
  auto it = model.begin();
  for (auto const& r : walked) {
    EXPECT_TRUE(r.key() == it->first);
    EXPECT_EQ(double(r.creationTime), double(it->second.creationTime));  // copies: the fields are packed
    ++it;
  }
  for (auto const& [k, r] : model) ASSERT_TRUE(g.remove(k));
  EXPECT_EQ(g.map.numBuckets(), 2u);
  EXPECT_TRUE(g.walk().empty());
}

// ---- damage ----------------------------------------------------------------

// A 2-bucket table whose chain 0 holds three keys that stay in bucket 0
// under 4 buckets too.
struct DamagedChains : HashChains {
  std::vector<PairKey> chain;
  std::vector<uint32_t> slotsOf;
  void SetUp() override {
    HashChains::SetUp();
    chain.clear();
    slotsOf.clear();
    for (uint32_t i = 0; i < 3; ++i) chain.push_back(keyIn(0, 4, i));
    std::sort(chain.begin(), chain.end(), before<PairKey>);
    // Inserted directly, without the doubling a third entry triggers.
    for (PairKey k : chain) {
      SlotLink* prev;
      SlotLink* curr;
      t->map.find(k, 0, &prev, &curr, k.hash());
      slotsOf.push_back(t->map.insert(PairRecord(k, 1), k.hash(), prev, curr));
      model[k] = PairRecord(k, 1);
    }
    ASSERT_EQ(fault(), "");
  }
  std::string capacityText() {
    return "slotCount:" + std::to_string(t->slots.capacity() + 1) + " capacity:" + std::to_string(t->slots.capacity());
  }
  std::string findReason(PairKey k) {
    return reasonOf([&] {
      SlotLink* prev;
      SlotLink* curr;
      t->map.find(k, t->map.bucketOf(k.hash()), &prev, &curr, k.hash());
    });
  }
  std::string lookupReason(PairKey k) {
    return reasonOf([&] {
      bool found;
      t->map.lookup(k, found, nullptr);
    });
  }
  std::string nextReason(PairKey k) {
    return reasonOf([&] {
      PairRecord v;
      IterHint hint;
      t->map.next(k, v, hint);
    });
  }
  std::string firstReason() {
    return reasonOf([&] {
      PairRecord v;
      IterHint hint;
      t->map.first(0, v, hint);
    });
  }
  static std::string corruption(std::string const& text) { return "Dovra::CorruptionDetectedException(\"" + text + "\")"; }
};

TEST_F(DamagedChains, CycleIsFoundByEveryWalkWithinTheCapacity) {
  // The last entry of chain 0 links back to the first.
  t->slot(slotsOf[2]).next.setRefAtomic(slotsOf[0], 4);
  PairKey beyond = keyAfter(chain[2], 0, 4);
  EXPECT_EQ(findReason(beyond), corruption("WriterHashMap::find() hash chain cycle detected, " + capacityText()));
  EXPECT_EQ(lookupReason(beyond), corruption("WriterHashMap::lookup() hash chain cycle detected, " + capacityText()));
  EXPECT_EQ(nextReason(beyond), corruption("WriterHashMap::next() hash chain cycle detected, " + capacityText()));

  // Doubling walks the cycle before it publishes anything, and goes back to
  // the old count.
  SlotLink b0 = t->bucketWord(0), b1 = t->bucketWord(1);
  uint32_t v = countVersion();
  EXPECT_EQ(reasonOf([&] { t->map.growBuckets(); }),
            corruption("WriterHashMap::growBuckets() hash chain cycle detected, " + capacityText()));
  EXPECT_EQ(t->map.numBuckets(), 2u);
  EXPECT_EQ(countVersion(), v);
  EXPECT_EQ(t->map.bucketGrowThreshold(), 2u);
  EXPECT_TRUE(t->bucketWord(0) == b0 && t->bucketWord(1) == b1);

  // Halving a table with a cycle: no chain is joined.
  t->slot(slotsOf[2]).next.setRefAtomic(CONTINUE + 1, 4);
  t->map.growBuckets();
  ASSERT_EQ(t->map.numBuckets(), 4u);
  model.clear();
  for (PairKey k : chain) model[k] = PairRecord(k, 1);
  ASSERT_EQ(fault(), "");
  t->slot(slotsOf[2]).next.setRefAtomic(slotsOf[1], 4);
  std::vector<SlotLink> words;
  for (uint32_t b = 0; b < 4; ++b) words.push_back(t->bucketWord(b));
  EXPECT_EQ(reasonOf([&] { t->map.shrinkBuckets(); }),
            corruption("WriterHashMap::shrinkBuckets() hash chain cycle detected, " + capacityText()));
  EXPECT_EQ(t->map.numBuckets(), 4u);
  for (uint32_t b = 0; b < 4; ++b) EXPECT_TRUE(t->bucketWord(b) == words[b]) << b;
}

TEST_F(DamagedChains, DamagedEntriesAreReportedWithTheirSlot) {
  struct Case {
    char const* what;
    void (*damage)(DamagedChains&);
    uint32_t slot;  // index into slotsOf of the slot reported
    std::string (*find)(std::string const& s);
    std::string (*lookup)(std::string const& s);
    std::string (*first)(std::string const& s);
    std::string (*next)(std::string const& s);
  };
  Case const cases[] = {
      {"entry without OCCUPIED", [](DamagedChains& d) { d.t->slot(d.slotsOf[0]).status &= ~1u; }, 0,
       [](std::string const& s) { return "WriterHashMap::find() slot: " + s + " not marked as occupied"; },
       [](std::string const& s) { return "WriterHashMap::lookup() slot: " + s + " not marked as occupied"; },
       [](std::string const& s) { return "WriterHashMap::first() slot: " + s + " from bucket: 0 not marked as occupied"; },
       [](std::string const& s) { return "WriterHashMap::next() slot: " + s + " not marked as occupied"; }},
      {"key of another bucket",
       [](DamagedChains& d) { d.t->slot(d.slotsOf[0]).value.key_ = keyIn(1, 2, 3); }, 0,
       [](std::string const& s) { return "WriterHashMap::find() corrupt key detected, slot: " + s; },
       [](std::string const& s) { return "WriterHashMap::lookup() corrupt key detected, slot: " + s; },
       [](std::string const& s) { return "WriterHashMap::first() corrupt key detected, slot: " + s; },
       [](std::string const& s) { return "WriterHashMap::next() corrupt key detected, slot: " + s; }},
      {"slot index beyond the file", [](DamagedChains& d) { d.t->bucketWord(0).setRefAtomic(1000, 4); }, 0,
       [](std::string const&) { return std::string("SlotWriter::Slots::operator[] out-of-range index: 1000 max:63"); },
       [](std::string const&) { return std::string("SlotWriter::Slots::operator[] out-of-range index: 1000 max:63"); },
       [](std::string const&) { return std::string("SlotWriter::Slots::operator[] out-of-range index: 1000 max:63"); },
       [](std::string const&) { return std::string("SlotWriter::Slots::operator[] out-of-range index: 1000 max:63"); }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    c.damage(*this);
    std::string s = std::to_string(slotsOf[c.slot]);
    EXPECT_EQ(findReason(chain[2]), corruption(c.find(s)));
    EXPECT_EQ(lookupReason(chain[2]), corruption(c.lookup(s)));
    EXPECT_EQ(firstReason(), corruption(c.first(s)));
    EXPECT_EQ(nextReason(chain[2]), corruption(c.next(s)));
  }
}

TEST_F(DamagedChains, EndMarkerOutsideTheLastBucketIsDamage) {
  std::string const text = "WriterHashMap::next() thinks we've reached the end of the table, but we're in bucket 0 "
                           "when there are numBuckets: 2";
  // The chain of bucket 0 ends the table: found by walking the chain.
  t->slot(slotsOf[2]).next.setRefAtomic(END, 4);
  EXPECT_EQ(nextReason(chain[2]), "Dovra::CorruptionDetectedException(\"" + text + "\")");
  // Bucket 0 itself holds the end marker.
  t->bucketWord(0).setRefAtomic(END, 4);
  EXPECT_EQ(nextReason(chain[2]), "Dovra::CorruptionDetectedException(\"" + text + "\")");
  EXPECT_EQ(firstReason(), corruption("WriterHashMap::first() thinks we've reached the end of the table, but we're "
                                      "in bucket 0 when there are numBuckets: 2"));
}

TEST_F(DamagedChains, StoredRhashIsCheckedForTheAnswerAndUnderAValidator) {
  t->slot(slotsOf[1]).rhash ^= 1;
  std::string s = std::to_string(slotsOf[1]);
  std::ostringstream text;
  text << "slot: " << s << " slot.rhash:" << std::hex << t->slot(slotsOf[1]).rhash
       << " rhash:" << Dovra::Util::reverse(chain[1].hash());
  EXPECT_EQ(nextReason(chain[0]), corruption("WriterHashMap::next() corrupt rhash detected, " + text.str()));

  // first checks it only while a validator runs.
  t->slot(slotsOf[1]).rhash ^= 1;
  t->slot(slotsOf[0]).rhash ^= 1;
  EXPECT_EQ(firstReason(), "no exception");
  struct Marks {
    std::vector<uint32_t> slots;
    void markOccupied(uint32_t s) { slots.push_back(s); }
  } marks;
  t->map.validatorIs(&marks);
  std::ostringstream firstText;
  firstText << "WriterHashMap::first() corrupt rhash detected, slot: " << slotsOf[0] << " slot.rhash:" << std::hex
            << t->slot(slotsOf[0]).rhash << " rhash:" << Dovra::Util::reverse(chain[0].hash());
  EXPECT_EQ(firstReason(), corruption(firstText.str()));
  t->slot(slotsOf[0]).rhash ^= 1;
  // A sound walk reports every entry once to the validator.
  EXPECT_EQ(t->walk().size(), 3u);
  EXPECT_EQ(marks.slots, slotsOf);
  t->map.validatorIs(nullptr);
  EXPECT_EQ(t->walk().size(), 3u);
  EXPECT_EQ(marks.slots.size(), 3u);
}

// ---- iteration -------------------------------------------------------------

TEST_F(HashChains, FreshTableWalkEndsAtOnce) {
  PairRecord value(PairKey{9}, 9);
  IterHint hint{1, 2, 3};
  EXPECT_FALSE(t->map.first(0, value, hint));
  EXPECT_EQ(value, PairRecord(PairKey{9}, 9));
  EXPECT_EQ(hint, (IterHint{1, 2, 3}));
}

TEST_F(HashChains, VerifyNextBucketAcceptsOnlyTheSuccessor) {
  t->map.growBuckets();
  t->map.growBuckets();
  ASSERT_EQ(t->map.numBuckets(), 8u);
  uint32_t const follows[8] = {4, 5, 6, 7, 2, 3, 1, 0};  // 0 4 2 6 1 5 3 7 (0)
  for (uint32_t b = 0; b < 8; ++b) {
    for (uint32_t n = 0; n < 9; ++n) {
      std::string reason = reasonOf([&] { t->map.verifyNextBucket(b, n); });
      if (n == follows[b]) {
        EXPECT_EQ(reason, "no exception") << b << " " << n;
      } else {
        EXPECT_EQ(reason, "Dovra::CorruptionDetectedException(\"WriterHashMap::verifyNextBucket() has bucket: " +
                              std::to_string(b) + " with next bucket: " + std::to_string(n) +
                              " and numBuckets: 8\")");
      }
    }
  }
}

TEST_F(HashChains, BucketMarkersThatLoopAreACycle) {
  t->map.growBuckets();
  // 0 -> 2 -> 1 -> 3 -> 0: each marker is the right successor, but the last
  // bucket leads back to the first.
  t->bucketWord(3).setRefAtomic(CONTINUE + 0, 4);
  PairRecord v;
  IterHint hint;
  EXPECT_EQ(reasonOf([&] { t->map.first(0, v, hint); }),
            "Dovra::CorruptionDetectedException(\"WriterHashMap::first() has bucket cycle detected, bucketCount: 4 "
            "numBuckets: 4\")");
}

struct Walks : HashChains {
  std::vector<PairRecord> all;
  void SetUp() override {
    HashChains::SetUp();
    for (uint32_t id = 0; id < 40; ++id) put(PairKey{id * 3});
    for (auto const& [k, v] : model) all.push_back(v);
  }
  // The walk position after handing out all[i].
  IterHint hintAt(size_t i) {
    PairRecord v;
    IterHint hint;
    EXPECT_TRUE(t->map.first(0, v, hint));
    for (size_t j = 0; j < i; ++j) EXPECT_TRUE(t->map.next(v.key(), v, hint));
    EXPECT_EQ(v, all[i]);
    return hint;
  }
  uint64_t slow() const { return t->counters.slowIterations; }
};

TEST_F(Walks, WalkVisitsEveryEntryOnceInTableOrder) {
  uint64_t slowBefore = slow();
  EXPECT_EQ(t->walk(), all);
  EXPECT_EQ(slow(), slowBefore) << "an undisturbed walk follows its hints";
}

TEST_F(Walks, UnfilledHintTakesTheSlowPathToTheSameEntry) {
  for (size_t i : {size_t(0), size_t(7), all.size() - 2}) {
    IterHint valid = hintAt(i);
    PairRecord fast, slowValue;
    IterHint h1 = valid, h2;
    uint64_t s0 = slow();
    ASSERT_TRUE(t->map.next(all[i].key(), fast, h1));
    EXPECT_EQ(slow(), s0);
    ASSERT_TRUE(t->map.next(all[i].key(), slowValue, h2));
    EXPECT_EQ(slow(), s0 + 1);
    EXPECT_EQ(fast, all[i + 1]);
    EXPECT_EQ(slowValue, all[i + 1]);
    EXPECT_EQ(h1, h2);
  }
  // After the last entry: false, value and hint as they were.
  IterHint h = hintAt(all.size() - 1);
  IterHint kept = h;
  PairRecord v(PairKey{1}, 1);
  EXPECT_FALSE(t->map.next(all.back().key(), v, h));
  EXPECT_EQ(h, kept);
  EXPECT_EQ(v, PairRecord(PairKey{1}, 1));
  IterHint none;
  EXPECT_FALSE(t->map.next(all.back().key(), v, none));
}

TEST_F(Walks, RemovedKeyResumesAtWhatNowFollowsIt) {
  // Removing the entry handed out last, and the one after it: the walk goes
  // on at the first entry that still follows, wherever its bucket is.
  for (size_t i : {size_t(3), size_t(10), all.size() - 3}) {
    IterHint hint = hintAt(i);
    del(all[i].key());
    del(all[i + 1].key());
    PairRecord v;
    ASSERT_TRUE(t->map.next(all[i].key(), v, hint));
    EXPECT_EQ(v, all[i + 2]);
    put(all[i].key());
    put(all[i + 1].key());
  }
  // The last entry removed: nothing follows.
  IterHint hint = hintAt(all.size() - 1);
  del(all.back().key());
  PairRecord v;
  EXPECT_FALSE(t->map.next(all.back().key(), v, hint));
}

TEST_F(Walks, InsertedAfterTheHintIsNextByTheFastPath) {
  // An entry with an even id: the odd id of its pair has the same rhash and
  // sorts right after it.
  size_t i = 5;
  while (all[i].key().id % 2 != 0) ++i;
  IterHint hint = hintAt(i);
  PairKey k = all[i].key();
  PairKey inserted{k.id + 1};
  ASSERT_EQ(model.count(inserted), 0u);
  put(inserted);
  uint64_t s0 = slow();
  PairRecord v;
  ASSERT_TRUE(t->map.next(k, v, hint));
  EXPECT_EQ(v.key(), inserted);
  EXPECT_EQ(slow(), s0);
  // And from the inserted one on, the entry that followed all[i] before.
  ASSERT_TRUE(t->map.next(v.key(), v, hint));
  EXPECT_EQ(v, all[i + 1]);
  EXPECT_EQ(slow(), s0);
}

TEST_F(Walks, RewrittenHintedEntryTakesTheSlowPath) {
  IterHint hint = hintAt(8);
  put(all[8].key(), 2);  // overwrite: the status word changes
  uint64_t s0 = slow();
  PairRecord v;
  ASSERT_TRUE(t->map.next(all[8].key(), v, hint));
  EXPECT_EQ(v, all[9]);
  EXPECT_EQ(slow(), s0 + 1);
}

TEST_F(Walks, EmptyBucketOfTheKeyContinuesInTheNextBucket) {
  uint32_t n = t->map.numBuckets();
  // Every empty bucket: next of a key of it gives the first entry after it
  // in walk order, or false after the last.
  uint32_t empty = 0;
  for (uint32_t b = 0; b < n; ++b) {
    if (!(t->bucketWord(b).ref & CONTINUE)) continue;
    ++empty;
    PairKey absent = keyIn(b, n);
    auto after = model.upper_bound(absent);
    PairRecord v;
    IterHint none;
    bool more = t->map.next(absent, v, none);
    ASSERT_EQ(more, after != model.end()) << b;
    if (more) {
      EXPECT_EQ(v, after->second);
      EXPECT_NE(t->map.bucketOf(v.key().hash()), b);
    }
  }
  EXPECT_GT(empty, 0u);
}

TEST_F(Walks, CountChangesBetweenStepsEndInTheSlowPath) {
  Dovra::Platform::CaptureSink sink;
  uint32_t mask = handler().levelMask();
  handler().levelMaskIs(mask | 1u << 5);
  // For every entry: hand it out, double (or halve) the count, step on. The
  // step must give the next entry whatever the hint's bucket has become.
  size_t fastFailures = 0;
  for (size_t i = 0; i + 1 < all.size(); ++i) {
    IterHint hint = hintAt(i);
    if (i % 2 == 0) {
      t->map.growBuckets();
    } else {
      t->map.shrinkBuckets();
    }
    PairRecord v;
    sink.clear();
    ASSERT_TRUE(t->map.next(all[i].key(), v, hint)) << i;
    EXPECT_EQ(v, all[i + 1]) << i;
    for (auto const& text : sink.texts(5)) {
      if (text.find("WriterHashMap::next() saw exception in fast path: Dovra::CorruptionDetectedException(") == 0 &&
          text.find("This might be okay, dropping to slow path to find out") != std::string::npos) {
        ++fastFailures;
      }
    }
    model.clear();
    for (auto const& r : all) model[r.key()] = r;
    ASSERT_EQ(fault(), "") << i;
  }
  handler().levelMaskIs(mask);
  EXPECT_GT(fastFailures, 0u) << "a stale bucket in a hint fails the fast path's checks";
}

}  // namespace
