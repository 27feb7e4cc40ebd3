// Reader processes looking keys up and walking the whole table while the
// writer inserts, overwrites and removes entries, which grows and shrinks
// the slot file and doubles and halves the bucket count under them. Every
// value a reader accepts must check out (self-checking records), every walk
// must come in table order without repeats, and keys the writer never
// removes must be found by every lookup and every walk. Each reader prints
// its count of reads, chain restarts and remaps.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../hashmap/HashMapFixture.h"
#include "Quipu/QuipuWriter.h"
#include "Quipu/RootPath.h"
#include "../support/ChainReader.h"
#include "../support/SharedWords.h"
#include "Mem/Local.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace {

using namespace SlotTest;
using HashMapTest::TableOrder;
using QuipuTest::SharedWords;
using TestSupport::Child;
using TestSupport::Pipe;

Dovra::Platform::DebugHandler& handler() { return Dovra::Platform::namedDebugHandler("TornReadStress"); }

using Writer = Quipu::QuipuWriter<IdKey, SelfCheckRecord, CheckOps>;
constexpr char const* TABLE = "stress/table";
using Reader = QuipuTest::ChainReader<IdKey, SelfCheckRecord>;

// Keys below STABLE are written once and then only overwritten; the others
// come and go.
constexpr uint32_t STABLE = 64;
constexpr uint32_t KEYS = 24000;

enum Word : uint32_t { STOP = 0, FAULTS = 1 };

bool inOrder(SelfCheckRecord const& a, SelfCheckRecord const& b) { return HashMapTest::before(a.key(), b.key()); }

// What one reader process saw.
struct Tally {
  uint64_t lookups = 0, found = 0, walks = 0, walked = 0, faults = 0;
};

// Looks up `key` and checks what came back; counts a fault for a torn or
// foreign value and for a stable key not found.
void checkLookup(Reader& reader, uint32_t key, Tally& t) {
  SelfCheckRecord out;
  bool found = reader.lookup(IdKey{key}, out);
  ++t.lookups;
  if (found) {
    ++t.found;
    if (!out.consistent() || out.key().id != key) {
      std::fprintf(stderr, "lookup %u: bad value %u gen %u\n", key, out.key().id, out.generation);
      ++t.faults;
    }
  } else if (key < STABLE) {
    std::fprintf(stderr, "lookup %u: stable key missing\n", key);
    ++t.faults;
  }
}

// One walk over the table with the reader's first/next.
void checkWalk(Reader& reader, Tally& t) {
  SelfCheckRecord value, previous;
  Quipu::IterHint hint;
  uint32_t stable = 0;
  uint64_t steps = 0;
  for (bool more = reader.first(value, hint); more; more = reader.next(previous.key(), value, hint)) {
    if (!value.consistent()) {
      std::fprintf(stderr, "walk: torn value for %u\n", value.key().id);
      ++t.faults;
    }
    if (steps > 0 && !inOrder(previous, value)) {
      std::fprintf(stderr, "walk: %u after %u out of order\n", value.key().id, previous.key().id);
      ++t.faults;
      break;
    }
    if (value.key().id < STABLE) ++stable;
    previous = value;
    if (++steps > 4 * KEYS) {
      std::fprintf(stderr, "walk: endless\n");
      ++t.faults;
      break;
    }
  }
  ++t.walks;
  t.walked += steps;
  if (stable != STABLE) {
    std::fprintf(stderr, "walk: %u of %u stable keys seen\n", stable, STABLE);
    ++t.faults;
  }
}

struct TableProcesses : ::testing::Test {
  TestSupport::TempDir dir{"tornread"};
  std::unique_ptr<Quipu::RootPath> root;
  std::unique_ptr<SharedWords> words;

  void SetUp() override {
    Quipu::RootPath::baseDirectoryIs(dir.path());
    root = std::make_unique<Quipu::RootPath>(handler(), TABLE, false);
    words = std::make_unique<SharedWords>(handler(), dir.path());
    ASSERT_TRUE(words->ok());
  }
  void TearDown() override { Quipu::RootPath::baseDirectoryIs(""); }

  // The table's writer, shrinking its slot file as entries go.
  std::unique_ptr<Writer> makeWriter(Dovra::Platform::DebugHandler& h = handler()) {
    Quipu::MapDescriptor md;
    md.localMem = false;
    md.maxSize = 1u << 16;
    md.shrinkSlots = true;
    auto writer = std::make_unique<Writer>(h, TABLE, CheckOps(), md, "TornReadStress");
    writer->initialize();
    return writer;
  }

  // A reader process: looks up random keys, walks the table every
  // `walkEvery` lookups, until told to stop.
  Child startReader(uint32_t id, uint32_t walkEvery, bool forceMoves) {
    Pipe ready;
    Child child = Child::start([&, id, walkEvery, forceMoves] {
      ready.useForWriting();
      Mem::Local::forceMoveOnResizeIs(forceMoves);
      SharedWords shared(handler(), dir.path());
      Reader reader(handler(), *root);
      if (!shared.ok() || !reader.attach()) return 2;
      ready.writeLine("ready");
      std::minstd_rand random(id * 7919u + 1);
      Tally t;
      while (shared.get(STOP) == 0) {
        for (uint32_t i = 0; i < walkEvery; ++i) checkLookup(reader, uint32_t(random() % KEYS), t);
        checkWalk(reader, t);
      }
      checkWalk(reader, t);
      auto& s = reader.stats();
      std::fprintf(stderr,
                   "reader %u: %llu lookups (%llu found), %llu walks over %llu entries, %u chain restarts, "
                   "%u lookaside reads, %u slot and %u bucket remaps (%u and %u moved), %llu faults\n",
                   id, (unsigned long long)t.lookups, (unsigned long long)t.found, (unsigned long long)t.walks,
                   (unsigned long long)t.walked, s.chainRestarts, s.lookasideReads, s.slotResizes, s.bucketResizes,
                   s.slotBaseMoves, s.bucketBaseMoves, (unsigned long long)t.faults);
      shared.add(FAULTS, t.faults);
      return t.faults == 0 && t.walks > 0 ? 0 : 1;
    });
    ready.useForReading();
    EXPECT_EQ(ready.readLine(30), "ready");
    return child;
  }
};

// The reader's lookups and walks agree with the writer's contents after
// every batch of changes, through growth to thousands of entries and back.
TEST_F(TableProcesses, ReaderAgreesWithTheWriterBetweenChanges) {
  auto w = makeWriter();
  Writer& writer = *w;
  Reader reader(handler(), *root);
  ASSERT_TRUE(reader.attach()) << reader.reason();
  std::map<IdKey, SelfCheckRecord, TableOrder<IdKey>> model;
  std::minstd_rand random(5);
  uint32_t generation = 0;
  for (uint32_t round = 0; round < 24; ++round) {
    bool growing = round % 8 < 4;
    for (uint32_t i = 0; i < 400; ++i) {
      uint32_t key = uint32_t(random() % 3000);
      if (growing || random() % 4 == 0) {
        SelfCheckRecord v(IdKey{key}, ++generation);
        writer.write(v, true);
        model[v.key()] = v;
      } else {
        writer.remove(IdKey{key}, nullptr);
        model.erase(IdKey{key});
      }
    }
    for (uint32_t key = 0; key < 3000; key += 7) {
      SelfCheckRecord out;
      auto it = model.find(IdKey{key});
      ASSERT_EQ(reader.lookup(IdKey{key}, out), it != model.end()) << key;
      if (it != model.end()) {
        EXPECT_EQ(out, it->second);
      }
    }
    std::vector<SelfCheckRecord> walked;
    SelfCheckRecord v;
    Quipu::IterHint hint;
    for (bool more = reader.first(v, hint); more && walked.size() <= model.size();
         more = reader.next(v.key(), v, hint)) {
      walked.push_back(v);
    }
    ASSERT_EQ(walked.size(), model.size()) << "round " << round;
    auto it = model.begin();
    for (auto const& w : walked) EXPECT_EQ(w, (it++)->second);
    EXPECT_EQ(reader.numBuckets(), writer.hashMap().numBuckets());
    EXPECT_EQ(reader.capacity(), writer.capacity());
  }
  // next() from a key no longer present continues at its place.
  auto mid = std::next(model.begin(), model.size() / 2);
  IdKey gone = mid->first;
  SelfCheckRecord after = std::next(mid)->second;
  writer.remove(gone, nullptr);
  SelfCheckRecord out;
  Quipu::IterHint hint;
  ASSERT_TRUE(reader.next(gone, out, hint));
  EXPECT_EQ(out, after);
}

// Three reader processes (one with every remap moving its mapping) against
// a writer that cycles the table between a few dozen and 24000 entries,
// overwriting as it goes.
TEST_F(TableProcesses, NoTornReadsWhileTheWriterChangesTheTable) {
  auto w = makeWriter();
  Writer& writer = *w;
  uint32_t generation = 0;
  for (uint32_t k = 0; k < STABLE; ++k) writer.write(SelfCheckRecord(IdKey{k}, ++generation), true);

  std::vector<Child> readers;
  readers.push_back(startReader(1, 200, false));
  readers.push_back(startReader(2, 2000, false));
  readers.push_back(startReader(3, 500, true));

  std::minstd_rand random(11);
  uint64_t inserts = 0, overwrites = 0, removes = 0, cycles = 0;
  uint32_t mostSlots = 0, fewestSlots = ~0u, mostBuckets = 0, fewestBuckets = ~0u;
  // Every third change goes through a direct write filled in the slot (or,
  // for a present key, in the lookaside slot) and committed, so readers meet
  // those stores too.
  uint64_t changes = 0, directs = 0;
  auto put = [&](uint32_t key) {
    SelfCheckRecord const value(IdKey{key}, ++generation);
    if (++changes % 3 != 0) {
      writer.write(value, true);
      return;
    }
    bool found = false;
    writer.lookup(IdKey{key}, found, nullptr);
    *(found ? writer.directUpdate(IdKey{key}) : writer.directWrite(IdKey{key})) = value;
    writer.directCommit();
    ++directs;
  };
  auto start = std::chrono::steady_clock::now();
  // About eight seconds of changes (not a timed check: only the length of
  // the run).
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(8)) {
    ++cycles;
    // Grow: insert fresh keys, overwriting now and then.
    for (uint32_t i = 0; i < KEYS; ++i) {
      uint32_t key = STABLE + uint32_t(random() % (KEYS - STABLE));
      uint32_t before = writer.members();
      put(key);
      if (writer.members() > before) {
        ++inserts;
      } else {
        ++overwrites;
      }
      if (i % 8 == 0) {
        put(uint32_t(random() % STABLE));
        ++overwrites;
      }
    }
    mostSlots = std::max(mostSlots, writer.capacity());
    mostBuckets = std::max(mostBuckets, writer.hashMap().numBuckets());
    // Shrink: remove every key that comes and goes.
    for (uint32_t key = STABLE; key < KEYS; ++key) {
      if (writer.remove(IdKey{key}, nullptr)) ++removes;
      if (key % 8 == 0) {
        put(uint32_t(random() % STABLE));
        ++overwrites;
      }
    }
    fewestBuckets = std::min(fewestBuckets, writer.hashMap().numBuckets());
    fewestSlots = std::min(fewestSlots, writer.capacity());
  }
  words->set(STOP, 1);
  for (auto& r : readers) EXPECT_EQ(r.wait(120), 0);
  std::fprintf(stderr,
               "writer: %llu cycles, %llu inserts, %llu overwrites (%llu of all writes direct), %llu removes; slots "
               "between %u and %u, buckets between %u and %u, %llu slot shrinks\n",
               (unsigned long long)cycles, (unsigned long long)inserts, (unsigned long long)overwrites,
               (unsigned long long)directs,
               (unsigned long long)removes, fewestSlots, mostSlots, fewestBuckets, mostBuckets,
               (unsigned long long)writer.writerCounters().slotShrinks);
  EXPECT_TRUE(writer.validate());
  EXPECT_EQ(words->get(FAULTS), 0u);
  EXPECT_GT(mostBuckets, 4 * fewestBuckets);
  EXPECT_GT(mostSlots, 4 * fewestSlots);
  EXPECT_GT(directs, 0u);
}

// A slot shrink copies every entry above the new count into a lower free
// slot, switches the predecessor's link to the copy and clears the old
// slot's OCCUPIED, leaving the old slot's link as it was. A reader standing
// on such an old slot follows its unchanged link to a successor that has been
// moved as well; it must take that for a changed chain and start again, not
// for damage. Here a reader process stops on an entry above the new count;
// the writer shrinks, and just before it publishes the smaller count (so no
// remap explains anything) the reader goes on with its lookup. (When the
// successor moves first, the standing entry's link changes and any reader
// restarts; the fault needs the standing entry to move first.)
TEST_F(TableProcesses, AReaderStandingOnAnEntryAShrinkMovedStartsItsWalkAgain) {
  auto& writerHandler = Dovra::Platform::namedDebugHandler("TornReadStress.shrink");
  auto w = makeWriter(writerHandler);
  Writer& writer = *w;
  uint32_t const low = writer.capacity();
  ASSERT_GE(low, 8u);

  // Two keys that share a chain under any bucket count up to 65536: their
  // hashes agree in the low 16 bits.
  std::map<uint32_t, uint32_t> byLowBits;
  IdKey first, second;
  for (uint32_t id = 1u << 20;; ++id) {
    auto [at, fresh] = byLowBits.emplace(IdKey{id}.hash() & 0xFFFF, id);
    if (!fresh) {
      first = IdKey{at->second};
      second = IdKey{id};
      break;
    }
  }
  if (HashMapTest::before(second, first)) std::swap(first, second);

  // The first `low` keys fill the initial slots; the pair and the fillers
  // after it go above them, into the grown file.
  uint32_t generation = 0;
  for (uint32_t k = 0; k < low; ++k) writer.write(SelfCheckRecord(IdKey{k}, ++generation), true);
  writer.write(SelfCheckRecord(first, ++generation), true);
  SelfCheckRecord const sought(second, ++generation);
  writer.write(sought, true);
  std::vector<uint32_t> fillers;
  for (uint32_t k = low; fillers.size() + 2 < low; ++k) {
    writer.write(SelfCheckRecord(IdKey{k}, ++generation), true);
    fillers.push_back(k);
  }
  ASSERT_EQ(writer.capacity(), 2 * low);
  auto slotOf = [&](IdKey const& key) {
    uint32_t const hash = CheckOps::hash(key);
    Quipu::SlotLink* prev;
    Quipu::SlotLink* curr;
    EXPECT_TRUE(writer.hashMap().find(key, writer.hashMap().bucketOf(hash), &prev, &curr, hash));
    return prev->ref;
  };
  // Every other entry left lies above `first`, so the shrink moves first's
  // successor after `first`, and nothing changes first's link.
  uint32_t const firstSlot = slotOf(first);
  ASSERT_GE(firstSlot, low);
  ASSERT_GT(slotOf(second), firstSlot);
  // Down to half the initial count, all of it above the new count; one
  // removal more starts the shrink.
  for (uint32_t k = 0; k < low; ++k) ASSERT_TRUE(writer.remove(IdKey{k}, nullptr));
  while (writer.members() > low / 2) {
    ASSERT_TRUE(writer.remove(IdKey{fillers.back()}, nullptr));
    fillers.pop_back();
  }
  ASSERT_EQ(writer.capacity(), 2 * low);
  ASSERT_FALSE(fillers.empty());

  Pipe toReader, toWriter;
  Child child = Child::start([&] {
    toReader.useForReading();
    toWriter.useForWriting();
    Reader reader(handler(), *root);
    if (!reader.attach()) return 2;
    bool stopped = false;
    reader.stepHookIs([&](uint32_t slot) {
      if (stopped || slot != firstSlot) return;
      stopped = true;
      toWriter.writeLine("standing");
      toReader.readLine(30);
    });
    std::string result;
    try {
      SelfCheckRecord out;
      bool const found = reader.lookup(second, out);
      result = !found ? "missing" : out == sought ? "found" : "wrong value";
    } catch (std::exception const& e) {
      result = std::string("raised ") + e.what();
    }
    toWriter.writeLine(result + ", " + std::to_string(reader.stats().chainRestarts) + " restarts");
    return 0;
  });
  toReader.useForWriting();
  toWriter.useForReading();
  ASSERT_EQ(toWriter.readLine(30), "standing");

  // The writer traces its shrink at level 5 just before it publishes the
  // smaller count: the reader finishes its lookup there.
  std::optional<std::string> seen;
  bool stoppedBeforeCount = false;
  auto previous = Dovra::Platform::debugSinkIs([&](Dovra::Platform::DebugRecord const& r) {
    if (r.handler != writerHandler.name() || r.text.rfind("SlotWriter::shrink() newNumSlots:", 0) != 0) return;
    stoppedBeforeCount = true;
    toReader.writeLine("go");
    seen = toWriter.readLine(30);
  });
  uint32_t const mask = writerHandler.levelMask();
  writerHandler.levelMaskIs(mask | (1u << 5));
  bool const removed = writer.remove(IdKey{fillers.back()}, nullptr);
  writerHandler.levelMaskIs(mask);
  Dovra::Platform::debugSinkIs(previous);

  ASSERT_TRUE(removed);
  EXPECT_EQ(writer.capacity(), low);
  ASSERT_TRUE(stoppedBeforeCount);
  EXPECT_EQ(seen.value_or("no answer"), "found, 1 restarts");
  EXPECT_EQ(child.wait(30), 0);
  EXPECT_TRUE(writer.validate());
}

}  // namespace
