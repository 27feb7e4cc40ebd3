// The writer's hash chains against a std::map: random inserts, overwrites
// and removals that take the table through many doublings and halvings of
// its bucket count. After every change the chains are in split order and
// hold exactly the model's entries; complete walks hand out the model in
// table order; walks resumed after changes between their steps visit every
// key present throughout exactly once, in order, and nothing twice.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

#include "HashMapFixture.h"

namespace {

using namespace HashMapTest;
using T = TestTable<PairKey, PairRecord>;
using Model = std::map<PairKey, PairRecord, TableOrder<PairKey>>;

constexpr uint32_t HIGH = 1200;     // entries at which a cycle turns to removing
constexpr uint32_t LOW = 1;         // ... and back to inserting
constexpr uint32_t CYCLES = 8;
constexpr uint32_t KEY_SPACE = 4 * HIGH;

struct RandomChanges : ::testing::TestWithParam<bool>, TableDir {
  std::unique_ptr<T> t;
  Model model;
  std::vector<PairKey> present;                   // the model's keys, for random picks
  std::unordered_map<uint32_t, size_t> position;  // id -> index in present
  std::mt19937 rng{20240611u};
  uint32_t generation = 0;
  bool growing = true;
  uint32_t doublings = 0, halvings = 0;

  void SetUp() override {
    // Shared files with every remap moving its mapping, or process memory.
    if (!GetParam()) Mem::Local::forceMoveOnResizeIs(true);
    t = std::make_unique<T>(root, GetParam());
    t->attach();
  }
  void TearDown() override { Mem::Local::forceMoveOnResizeIs(false); }

  uint32_t random(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }

  void added(PairKey k) {
    position[k.id] = present.size();
    present.push_back(k);
  }
  void dropped(PairKey k) {
    size_t i = position[k.id];
    present[i] = present.back();
    position[present[i].id] = i;
    present.pop_back();
    position.erase(k.id);
  }

  // One random change; a removed key goes to `removed` when given.
  void change(std::set<uint32_t>* removed = nullptr) {
    uint32_t n = t->map.numBuckets();
    ASSERT_NO_FATAL_FAILURE(randomChange(removed));
    if (t->map.numBuckets() > n) ++doublings;
    if (t->map.numBuckets() < n) ++halvings;
  }
  void randomChange(std::set<uint32_t>* removed) {
    uint32_t r = random(100);
    uint32_t insertShare = growing ? 65 : 20;
    if (present.empty() || r < insertShare) {
      PairKey k{random(KEY_SPACE)};
      bool isNew = model.count(k) == 0;
      PairRecord v(k, ++generation);
      ASSERT_EQ(t->write(v), isNew) << k;
      model[k] = v;
      if (isNew) added(k);
    } else if (r < insertShare + 15) {
      PairKey k = present[random(static_cast<uint32_t>(present.size()))];
      PairRecord v(k, ++generation);
      ASSERT_FALSE(t->write(v)) << k;
      model[k] = v;
    } else if (r < 97) {
      PairKey k = present[random(static_cast<uint32_t>(present.size()))];
      ASSERT_TRUE(t->remove(k)) << k;
      model.erase(k);
      dropped(k);
      if (removed) removed->insert(k.id);
    } else {
      PairKey k{random(KEY_SPACE)};
      ASSERT_EQ(t->remove(k), model.erase(k) == 1) << k;
      if (position.count(k.id)) dropped(k);
      if (removed) removed->insert(k.id);
    }
    if (growing && model.size() >= HIGH) growing = false;
    if (!growing && model.size() <= LOW) growing = true;
  }

  // Removes or overwrites a present key.
  void touch(PairKey k, bool remove, std::set<uint32_t>* removed) {
    uint32_t n = t->map.numBuckets();
    if (remove) {
      ASSERT_TRUE(t->remove(k));
      model.erase(k);
      dropped(k);
      removed->insert(k.id);
    } else {
      PairRecord v(k, ++generation);
      ASSERT_FALSE(t->write(v));
      model[k] = v;
    }
    if (t->map.numBuckets() < n) ++halvings;
  }

  // A walk with up to three random changes between its steps, and often a
  // change of the entry just handed out or of the one after it.
  void resumedWalk() {
    std::set<uint32_t> atStart, removed;
    for (auto const& [k, v] : model) atStart.insert(k.id);
    std::vector<PairKey> visited;
    std::set<uint32_t> seen;
    PairRecord value;
    Quipu::IterHint hint;
    for (bool more = t->map.first(0, value, hint); more;) {
      PairKey k = value.key();
      auto it = model.find(k);
      ASSERT_TRUE(it != model.end() && it->second == value) << "handed out " << value << " not in the table";
      ASSERT_TRUE(visited.empty() || before(visited.back(), k)) << visited.back() << " then " << k;
      visited.push_back(k);
      seen.insert(k.id);
      ASSERT_LE(visited.size(), KEY_SPACE);
      for (uint32_t n = random(4); n > 0; --n) {
        ASSERT_NO_FATAL_FAILURE(change(&removed));
      }
      uint32_t r = random(100);
      if (r < 40 && model.count(k)) {
        ASSERT_NO_FATAL_FAILURE(touch(k, r < 25, &removed));
      } else if (r < 50) {
        auto after = model.upper_bound(k);
        if (after != model.end()) {
          ASSERT_NO_FATAL_FAILURE(touch(after->first, true, &removed));
        }
      }
      more = t->map.next(k, value, hint);
    }
    for (uint32_t id : atStart) {
      if (!removed.count(id)) {
        ASSERT_TRUE(seen.count(id)) << "k" << id << " was present throughout but not visited";
      }
    }
  }
};

TEST_P(RandomChanges, ChainsWalksAndResumedWalksFollowTheModel) {
  uint32_t cycles = 0, resumed = 0;
  uint32_t n = t->map.numBuckets();
  bool wasGrowing = true;
  for (uint64_t op = 0; cycles < CYCLES; ++op) {
    ASSERT_NO_FATAL_FAILURE(change());
    if (growing && !wasGrowing) ++cycles;
    wasGrowing = growing;

    uint32_t now = t->map.numBuckets();
    if (now != n || now <= 64 || op % 7 == 0) {
      ASSERT_EQ(chainFault(*t, model), "") << "after change " << op;
    }
    n = now;

    if (op % 97 == 0) {
      std::vector<PairRecord> walked = t->walk();
      ASSERT_EQ(walked.size(), model.size());
      auto it = model.begin();
      for (PairRecord const& r : walked) ASSERT_EQ(r, (it++)->second);
    }
    if (op % 211 == 0) {
      ASSERT_NO_FATAL_FAILURE(resumedWalk());
      ++resumed;
      ASSERT_EQ(chainFault(*t, model), "");
      n = t->map.numBuckets();
    }
  }
  std::fprintf(stderr, "%u doublings, %u halvings, %u resumed walks, %llu slow steps, %u slots\n", doublings, halvings,
               resumed, static_cast<unsigned long long>(t->counters.slowIterations), t->slots.capacity());
  EXPECT_GE(doublings, 40u);
  EXPECT_GE(halvings, 40u);
  EXPECT_GT(t->counters.slowIterations, 0u);
}

INSTANTIATE_TEST_SUITE_P(Tables, RandomChanges, ::testing::Values(false, true),
                         [](auto const& info) { return info.param ? "ProcessMemory" : "SharedFiles"; });

}  // namespace
