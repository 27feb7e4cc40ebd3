// Plain reader processes against a writer process. Torn-read stress: reader
// processes look keys up, walk the whole table and read slots by index
// while the writer inserts, overwrites and removes entries (growing and
// shrinking the slot file, doubling and halving the bucket count) and
// restarts now and then. Every value a reader accepts must check out
// (self-checking records), every walk must come in table order without
// repeats, and keys the writer never removes must be found by every lookup
// and every walk. Each reader prints its count of reads, retries, lookaside
// reads and chain restarts. Run with MEM_FORCE_REMAP_MOVE=1 too (a CTest
// entry of its own), so that every remap moves its mapping.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../hashmap/HashMapFixture.h"
#include "Quipu/QuipuReader.h"
#include "Quipu/QuipuWriter.h"
#include "Quipu/RootPath.h"
#include "SharedMem/FenixFile.h"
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

Dovra::Platform::DebugHandler& handler() { return Dovra::Platform::namedDebugHandler("ReaderProcessTest"); }

using Writer = Quipu::QuipuWriter<IdKey, SelfCheckRecord, CheckOps>;
using Table = Quipu::SlotTable<SelfCheckRecord>;
constexpr char const* TABLE = "stress/table";
using Reader = Quipu::QuipuReader<IdKey, SelfCheckRecord, CheckOps>;

// Keys below STABLE are written once and then only overwritten; the others
// come and go.
constexpr uint32_t STABLE = 64;
constexpr uint32_t KEYS = 24000;

enum Word : uint32_t {
  STOP = 0,
  FAULTS = 1,
  LOOKASIDES = 2,
  RESTARTS = 3,
  SAFE_READS = 4,
  LOW = 5,
  GROWN = 6,
  CYCLE = 7
};

bool inOrder(SelfCheckRecord const& a, SelfCheckRecord const& b) { return HashMapTest::before(a.key(), b.key()); }

// What one reader process saw.
struct Tally {
  uint64_t lookups = 0, found = 0, walks = 0, walked = 0, safeReads = 0, safeFound = 0, faults = 0;
};

// Looks up `key` and checks what came back; counts a fault for a torn or
// foreign value and for a stable key not found.
void checkLookup(Reader& reader, uint32_t key, Tally& t) {
  SelfCheckRecord out;
  bool found = false;
  reader.lookup(IdKey{key}, found, &out);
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

// Reads slot `slot` by index, never raising; what it hands out must check
// out.
void checkSafeRead(Reader& reader, uint32_t slot, Tally& t) {
  SelfCheckRecord out;
  ++t.safeReads;
  if (!reader.safeValue(slot, &out, nullptr)) return;
  ++t.safeFound;
  if (!out.consistent()) {
    std::fprintf(stderr, "safe read %u: torn value for %u\n", slot, out.key().id);
    ++t.faults;
  }
}

// One walk over the table with the reader's first/next, handing next the
// key in the very buffer it fills.
void checkWalk(Reader& reader, Tally& t) {
  SelfCheckRecord value, previous;
  Quipu::IterHint hint;
  uint32_t stable = 0;
  uint64_t steps = 0;
  for (bool more = reader.first(value, hint); more; more = reader.next(value.key(), value, hint)) {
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
    md.maxSize = 1u << 18;
    md.shrinkSlots = true;
    auto writer = std::make_unique<Writer>(h, TABLE, CheckOps(), md, "ReaderProcessTest");
    writer->initialize();
    return writer;
  }

  // A reader process: looks up random keys and reads random slots by index,
  // walks the table every `walkEvery` lookups, until told to stop.
  // Started before the writer (a process forked from the writer would hold
  // its lock, and the writer could not restart), it attaches once the
  // writer has published the table, and says "ready" on `ready`.
  Child startReader(uint32_t id, uint32_t walkEvery, bool forceMoves, Pipe& ready) {
    return Child::start([&, id, walkEvery, forceMoves] {
      ready.useForWriting();
      if (forceMoves) Mem::Local::forceMoveOnResizeIs(true);
      SharedWords shared(handler(), dir.path());
      Reader reader(handler(), TABLE, CheckOps());
      auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // The stable keys are in place before the reads begin.
      while (!shared.ok() || shared.get(GROWN) == 0 || !reader.initialize()) {
        if (std::chrono::steady_clock::now() > until) return 2;
        ::usleep(2000);
      }
      ready.writeLine("ready");
      std::minstd_rand random(id * 7919u + 1);
      Tally t;
      while (shared.get(STOP) == 0) {
        for (uint32_t i = 0; i < walkEvery; ++i) {
          checkLookup(reader, uint32_t(random() % KEYS), t);
          if (i % 4 == 0) checkSafeRead(reader, uint32_t(random() % (reader.capacity() + 8)), t);
        }
        checkWalk(reader, t);
      }
      checkWalk(reader, t);
      Quipu::ReaderCounters const s = reader.readerCounters();
      std::fprintf(stderr,
                   "reader %u: %llu lookups (%llu found), %llu walks over %llu entries, %llu safe reads (%llu found), "
                   "%u chain restarts, %u lookaside reads, %u slow nexts, %u slot and %u bucket remaps (%u and %u "
                   "moved), %llu faults\n",
                   id, (unsigned long long)t.lookups, (unsigned long long)t.found, (unsigned long long)t.walks,
                   (unsigned long long)t.walked, (unsigned long long)t.safeReads, (unsigned long long)t.safeFound,
                   s.chainRestarts, s.lookasideReads, s.slowNexts, s.slotResizes, s.bucketResizes, s.slotBaseMoves,
                   s.bucketBaseMoves, (unsigned long long)t.faults);
      shared.add(FAULTS, t.faults);
      shared.add(LOOKASIDES, s.lookasideReads);
      shared.add(RESTARTS, s.chainRestarts);
      shared.add(SAFE_READS, t.safeFound);
      return t.faults == 0 && t.walks > 0 ? 0 : 1;
    });
  }
};

// Three reader processes (one with every remap moving its mapping) against
// a writer that cycles the table between a few dozen and 24000 entries,
// overwriting as it goes, and restarts (keeping its files) after every
// cycle.
TEST_F(TableProcesses, NoTornReadsWhileTheWriterChangesTheTable) {
  Pipe ready[3];
  std::vector<Child> readers;
  readers.push_back(startReader(1, 200, false, ready[0]));
  readers.push_back(startReader(2, 2000, false, ready[1]));
  readers.push_back(startReader(3, 500, true, ready[2]));
  auto w = makeWriter();
  uint32_t generation = 0;
  for (uint32_t k = 0; k < STABLE; ++k) w->write(SelfCheckRecord(IdKey{k}, ++generation), true);
  words->set(GROWN, 1);
  for (auto& r : ready) {
    r.useForReading();
    ASSERT_EQ(r.readLine(30), "ready");
  }

  std::minstd_rand random(11);
  uint64_t inserts = 0, overwrites = 0, removes = 0, cycles = 0;
  uint32_t mostSlots = 0, fewestSlots = ~0u, mostBuckets = 0, fewestBuckets = ~0u;
  // Every third change goes through a direct write filled in the slot (or,
  // for a present key, in the lookaside slot) and committed, so readers meet
  // those stores too.
  uint64_t changes = 0, directs = 0;
  uint64_t restarts = 0;
  auto put = [&](uint32_t key) {
    Writer& writer = *w;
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
    Writer& writer = *w;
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
    // A restart that keeps the files: the readers read on.
    SharedMem::FenixId const fenix = writer.fenixId();
    w.reset();
    w = makeWriter();
    ASSERT_EQ(w->fenixId(), fenix);
    ++restarts;
  }
  Writer& writer = *w;
  words->set(STOP, 1);
  for (auto& r : readers) EXPECT_EQ(r.wait(120), 0);
  std::fprintf(stderr,
               "writer: %llu cycles, %llu restarts, %llu inserts, %llu overwrites (%llu of all writes direct), %llu "
               "removes; slots between %u and %u, buckets between %u and %u, %llu slot shrinks\n",
               (unsigned long long)cycles, (unsigned long long)restarts, (unsigned long long)inserts,
               (unsigned long long)overwrites, (unsigned long long)directs,
               (unsigned long long)removes, fewestSlots, mostSlots, fewestBuckets, mostBuckets,
               (unsigned long long)writer.writerCounters().slotShrinks);
  EXPECT_TRUE(writer.validate());
  EXPECT_EQ(words->get(FAULTS), 0u);
  // Whether a reader met a slot in the middle of its rewrite (and so read
  // through the lookaside slot) depends on the CPU share each process got:
  // the count is printed, and ReaderFixture's lookaside tests force that
  // moment.
  EXPECT_GT(words->get(SAFE_READS), 0u);
  std::fprintf(stderr, "readers: %llu chain restarts, %llu lookaside reads in all\n",
               (unsigned long long)words->get(RESTARTS), (unsigned long long)words->get(LOOKASIDES));
  EXPECT_GT(mostBuckets, 4 * fewestBuckets);
  EXPECT_GT(mostSlots, 4 * fewestSlots);
  EXPECT_GT(directs, 0u);
}

// A slot shrink copies every entry above the new count into a lower free
// slot, switches the predecessor's link to the copy and clears the old
// slot's OCCUPIED, leaving the old slot's link as it was. A reader standing
// on such an old slot follows its unchanged link to a successor that has been
// moved as well; it must take that for a changed chain and start again, not
// for damage. Here a reader process's walk (next from a key, searching its
// chain) stops on an entry above the new count; the writer shrinks, and just
// before it publishes the smaller count (so no remap explains anything) the
// reader goes on. (When the
// successor moves first, the standing entry's link changes and any reader
// restarts; the fault needs the standing entry to move first.)
TEST_F(TableProcesses, AReaderStandingOnAnEntryAShrinkMovedStartsItsWalkAgain) {
  auto& writerHandler = Dovra::Platform::namedDebugHandler("ReaderProcessTest.shrink");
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
    // The walk traces each slot it compares and each step it confirms: it
    // stops on the step from `first`, the entry the shrink moves.
    auto& walkHandler = Dovra::Platform::namedDebugHandler("ReaderProcessTest.walk");
    Reader reader(walkHandler, TABLE, CheckOps());
    if (!reader.initialize()) return 2;
    bool found = false;
    reader.lookup(first, found, nullptr);  // maps the files
    bool standing = false, stopped = false;
    std::string const comparing = " comparing slot " + std::to_string(firstSlot) + " ";
    auto previous = Dovra::Platform::debugSinkIs([&](Dovra::Platform::DebugRecord const& r) {
      if (stopped || r.handler != walkHandler.name()) return;
      if (r.text.find(" comparing slot ") != std::string::npos) standing = r.text.find(comparing) != std::string::npos;
      if (!standing || r.text.find(" next slot ") == std::string::npos) return;
      stopped = true;
      toWriter.writeLine("standing");
      toReader.readLine(30);
    });
    walkHandler.levelMaskIs(walkHandler.levelMask() | (1u << 9));
    std::string result;
    try {
      SelfCheckRecord out;
      Quipu::IterHint hint;
      bool const more = reader.next(first, out, hint);
      result = !more ? "missing" : out == sought ? "found" : "wrong value";
    } catch (std::exception const& e) {
      result = std::string("raised ") + e.what();
    }
    Dovra::Platform::debugSinkIs(previous);
    toWriter.writeLine(result + ", " + std::to_string(reader.readerCounters().chainRestarts) + " restarts");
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

// The writer's progress in ReadersFollowGrowthToAHundredThousandAndBack, as
// a reader reads it before and after one of its reads: how many keys are
// surely present (keys below LOW) and in which cycle (CYCLE).
struct Progress {
  uint64_t cycle = 0, low = 0;

  // Before a read: the cycle first, so that a LOW of a later cycle is
  // never taken for one of the cycle read.
  static Progress before(SharedWords const& shared) {
    Progress p;
    p.cycle = shared.get(CYCLE);
    p.low = shared.get(LOW);
    return p;
  }
  // After a read: LOW first, so that a LOW of a later cycle comes with
  // that cycle.
  static Progress after(SharedWords const& shared) {
    Progress p;
    p.low = shared.get(LOW);
    p.cycle = shared.get(CYCLE);
    return p;
  }
  // The keys below the result were present throughout a read made between
  // the readings `from` and `to`. Within one cycle LOW only rises (the
  // writer grows the table) and then only falls (it shrinks it), so its
  // lowest value over the read is at one end. A read across the trough
  // between two cycles saw the writer remove every key down to `floor`
  // before it inserted them again: keys below both readings were missing
  // for a while, and a walk that passed their place then does not return
  // them.
  static uint64_t presentThroughout(Progress const& from, Progress const& to, uint64_t floor) {
    uint64_t const low = std::min(from.low, to.low);
    return from.cycle == to.cycle ? low : std::min(low, floor);
  }
};

// From a few entries to 100k and back, twice: the writer publishes how many
// keys are surely present (keys below LOW: it inserts in ascending order,
// raising LOW after each insert, and removes in descending order down to
// FLOOR, lowering LOW before each removal) and counts its cycles in CYCLE.
// Reader processes always find every key present throughout a lookup, and
// each full walk is ascending and holds every key present throughout it
// (Progress::presentThroughout).
TEST_F(TableProcesses, ReadersFollowGrowthToAHundredThousandAndBack) {
  constexpr uint32_t MOST = 100000;
  constexpr uint32_t FLOOR = 4;
  auto w = makeWriter();
  words->set(LOW, 0);
  words->set(CYCLE, 0);
  std::vector<Child> readers;
  for (uint32_t id = 1; id <= 3; ++id) {
    Pipe ready;
    readers.push_back(Child::start([&, id] {
      ready.useForWriting();
      SharedWords shared(handler(), dir.path());
      Reader reader(handler(), TABLE, CheckOps());
      if (!shared.ok() || !reader.initialize()) return 2;
      ready.writeLine("ready");
      std::minstd_rand random(id);
      uint64_t faults = 0, lookups = 0, walks = 0;
      while (shared.get(STOP) == 0 && faults < 10) {
        for (int i = 0; i < 500; ++i, ++lookups) {
          Progress const from = Progress::before(shared);
          if (from.low == 0) continue;
          uint32_t const key = uint32_t(random() % from.low);
          SelfCheckRecord out;
          bool found = false;
          reader.lookup(IdKey{key}, found, &out);
          // A key the writer may have removed during the lookup proves
          // nothing when missing.
          bool const stable = key < Progress::presentThroughout(from, Progress::after(shared), FLOOR);
          if ((!found && stable) || (found && (!out.consistent() || out.key().id != key))) {
            std::fprintf(stderr, "reader %u: key %u below %llu %s\n", id, key, (unsigned long long)from.low,
                         found ? "torn" : "missing");
            ++faults;
          }
        }
        Progress const from = Progress::before(shared);
        std::vector<uint32_t> seen;
        SelfCheckRecord v;
        Quipu::IterHint hint;
        bool ordered = true;
        SelfCheckRecord last;
        for (bool more = reader.first(v, hint); more && seen.size() <= 2 * MOST;
             more = reader.next(v.key(), v, hint)) {
          if (!seen.empty() && !HashMapTest::before(last.key(), v.key())) ordered = false;
          if (!v.consistent()) ordered = false;
          seen.push_back(v.key().id);
          last = v;
        }
        uint64_t const low = Progress::presentThroughout(from, Progress::after(shared), FLOOR);
        std::sort(seen.begin(), seen.end());
        uint64_t below = std::lower_bound(seen.begin(), seen.end(), uint32_t(low)) - seen.begin();
        if (!ordered || below != low) {
          std::fprintf(stderr, "reader %u: walk %s, %llu of the %llu stable keys\n", id,
                       ordered ? "ordered" : "out of order", (unsigned long long)below, (unsigned long long)low);
          ++faults;
        }
        ++walks;
      }
      Quipu::ReaderCounters const c = reader.readerCounters();
      std::fprintf(stderr, "reader %u: %llu lookups, %llu walks, %u slot and %u bucket remaps, %u restarts\n", id,
                   (unsigned long long)lookups, (unsigned long long)walks, c.slotResizes, c.bucketResizes,
                   c.chainRestarts);
      shared.add(FAULTS, faults);
      return faults == 0 && walks > 0 ? 0 : 1;
    }));
    ready.useForReading();
    ASSERT_EQ(ready.readLine(30), "ready");
  }
  uint32_t most = 0, fewest = ~0u, low = 0;
  for (int cycle = 0; cycle < 2; ++cycle) {
    words->set(CYCLE, cycle + 1);
    for (uint32_t k = 0; k < MOST; ++k) {
      w->write(SelfCheckRecord(IdKey{k}, uint32_t(cycle + 1)), true);
      // Rewriting a key the last shrink left keeps LOW where it is.
      if (k + 1 > low) words->set(LOW, low = k + 1);
    }
    most = std::max(most, w->capacity());
    for (uint32_t k = MOST; k-- > FLOOR;) {
      words->set(LOW, low = k);
      w->remove(IdKey{k}, nullptr);
    }
    fewest = std::min(fewest, w->capacity());
  }
  words->set(STOP, 1);
  for (auto& r : readers) EXPECT_EQ(r.wait(120), 0);
  EXPECT_EQ(words->get(FAULTS), 0u);
  EXPECT_GE(most, MOST);
  EXPECT_LE(fewest, 128u);
}

// Damaged table files: each attach or read gives one clear verdict (false
// with the reason in the corruption file, or one
// Dovra::CorruptionDetectedException), never a crash or a hang. A reader
// process reads each damaged table: damage made before it attaches is
// found by the attach, damage made after by the reads.
struct DamagedFiles : TableProcesses {
  enum When { beforeAttach, afterAttach };
  struct Case {
    char const* what;
    When when;
    std::function<void(DamagedFiles&, Writer&)> damage;
    char const* verdict;  // a fragment of the reason or the exception's text
  };

  std::string file(char const* name) const { return root->file(name); }
  template <typename T>
  void poke(char const* name, uint64_t offset, T value) {
    int fd = ::open(file(name).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &value, sizeof value, off_t(offset)), ssize_t(sizeof value));
    ::close(fd);
  }
  static uint64_t slotAt(uint32_t s) { return Table::headerSize + uint64_t(s) * Table::slotSize; }
  static uint32_t slotOf(Writer& writer, uint32_t id) {
    IdKey const key{id};
    uint32_t const hash = CheckOps::hash(key);
    Quipu::SlotLink* prev;
    Quipu::SlotLink* curr;
    if (!writer.hashMap().find(key, writer.hashMap().bucketOf(hash), &prev, &curr, hash)) return ~0u;
    return prev->ref;
  }

  // The reader process's verdict on the table: "refused: <reason>",
  // "raised: <text>" or "clean".
  std::string verdict(Case const& c, Writer& writer) {
    Pipe toReader, toParent;
    // Damage meant for the attach is made before the reader process exists:
    // made after the fork, it raced the reader's initialize().
    if (c.when == beforeAttach) c.damage(*this, writer);
    Child child = Child::start([&] {
      toReader.useForReading();
      toParent.useForWriting();
      Reader reader(handler(), TABLE, CheckOps());
      auto answer = [&](std::string const& line) {
        toParent.writeLine(line);
        return 0;
      };
      bool const attached = reader.initialize();
      toParent.writeLine("attached");
      toReader.readLine(30);
      if (!attached) {
        std::ifstream in(file("corruption-detected"));
        std::string reason;
        std::getline(in, reason);
        return answer("refused: " + reason);
      }
      try {
        SelfCheckRecord v;
        bool found = false;
        for (uint32_t k = 0; k < 300; ++k) reader.lookup(IdKey{k}, found, &v);
        Quipu::IterHint hint;
        size_t steps = 0;
        for (bool more = reader.first(v, hint); more; more = reader.next(v.key(), v, hint)) {
          if (++steps > 100000) return answer("endless walk");
        }
      } catch (Dovra::CorruptionDetectedException const& e) {
        return answer(std::string("raised: ") + e.what());
      }
      return answer("clean");
    });
    toReader.useForWriting();
    toParent.useForReading();
    auto attached = toParent.readLine(30);
    if (c.when == afterAttach) c.damage(*this, writer);
    toReader.writeLine("go");
    auto line = toParent.readLine(30);
    auto code = child.wait(30);
    if (!attached || !line) return "no answer (hang?)";
    if (code != 0) return "reader ended with " + std::to_string(code.value_or(-1));
    return *line;
  }
};

TEST_F(DamagedFiles, EachDamageGivesOneClearVerdict) {
  using W = Writer;
  std::vector<Case> cases = {
      {"slots: bad magic", beforeAttach, [](DamagedFiles& f, W&) { f.poke("slots", 0, uint64_t(42)); },
       "refused: SlotTable::Header::validate() bad magic"},
      {"slots: bad version", beforeAttach, [](DamagedFiles& f, W&) { f.poke("slots", 8, uint32_t(99)); },
       "refused: SlotTable::Header::validate() bad version: 99"},
      {"slots: bad fenix", beforeAttach, [](DamagedFiles& f, W& w) { f.poke("slots", 12, w.fenixId() + 1); },
       "refused: SlotTable::validate() bad fenix:"},
      {"buckets: bad magic", beforeAttach, [](DamagedFiles& f, W&) { f.poke("buckets", 0, uint64_t(42)); },
       "refused: BucketTable::validate() bad magic"},
      {"buckets: bad version", beforeAttach, [](DamagedFiles& f, W&) { f.poke("buckets", 8, uint32_t(99)); },
       "refused: BucketTable::validate() bad version: 99"},
      {"buckets: bad fenix", beforeAttach, [](DamagedFiles& f, W& w) { f.poke("buckets", 12, w.fenixId() + 1); },
       "refused: BucketTable::validate() bad fenix:"},
      {"slots: a count whose size wraps 32 bits", beforeAttach,
       [](DamagedFiles& f, W&) { f.poke("slots", 176, Mem::VerU32(77, 0x7FFFFFFF).word()); },
       "refused: SlotTable::Header::validate() bad"},
      {"slots: shorter than its count", beforeAttach,
       [](DamagedFiles& f, W&) { ASSERT_EQ(::truncate(f.file("slots").c_str(), off_t(slotAt(20))), 0); },
       "refused: SlotTable::Header::validate() bad shmem size:"},
      {"buckets: count 3", beforeAttach,
       [](DamagedFiles& f, W&) { f.poke("buckets", 16, Mem::VerU32(77, 3).word()); },
       "refused: BucketTable::validate() bad numBuckets:"},
      {"slots: count wraps 32 bits after attach", afterAttach,
       [](DamagedFiles& f, W&) { f.poke("slots", 176, Mem::VerU32(77, 0x7FFFFFFF).word()); },
       "raised: SlotReader::doResize() requesting to map"},
      {"slots: count past the file's end after attach", afterAttach,
       [](DamagedFiles& f, W& w) { f.poke("slots", 176, Mem::VerU32(77, 4 * w.capacity()).word()); },
       "raised: SlotReader::doResize() requesting to map"},
      {"buckets: count 0 after attach", afterAttach,
       [](DamagedFiles& f, W&) { f.poke("buckets", 16, Mem::VerU32(77, 0).word()); },
       "raised: BucketReader::doResize() found invalid numBuckets:0"},
      {"buckets: count 1 after attach", afterAttach,
       [](DamagedFiles& f, W&) { f.poke("buckets", 16, Mem::VerU32(77, 1).word()); },
       "raised: BucketReader::doResize() found invalid numBuckets:1"},
      {"buckets: count 2^31 after attach", afterAttach,
       [](DamagedFiles& f, W&) { f.poke("buckets", 16, Mem::VerU32(77, 0x80000000u).word()); },
       "raised: BucketReader::doResize() bad shmem size:"},
      {"buckets: count 6 after attach", afterAttach,
       [](DamagedFiles& f, W&) { f.poke("buckets", 16, Mem::VerU32(77, 6).word()); },
       "raised: BucketReader::doResize() found invalid numBuckets:6"},
      {"a chain cycle", afterAttach,
       [](DamagedFiles& f, W& w) {
         uint32_t const s = slotOf(w, 5);
         f.poke("slots", slotAt(s), Quipu::SlotLink(w.slotTable().slots()[s]->next.version, s).word());
       },
       "raised: QuipuReader::"},
      {"a key in the wrong bucket", afterAttach,
       [](DamagedFiles& f, W& w) {
         uint32_t const s = slotOf(w, 7);
         uint32_t const b = w.hashMap().bucketOf(CheckOps::hash(IdKey{7}));
         uint32_t other = 1000;
         while (Reader::belongs(CheckOps::hash(IdKey{other}), b, w.hashMap().numBuckets())) ++other;
         f.poke("slots", slotAt(s) + 16, other);
       },
       "raised: QuipuReader::"},
      {"a slot whose rhash is not its key's", afterAttach,
       [](DamagedFiles& f, W& w) {
         uint32_t const s = slotOf(w, 11);
         f.poke("slots", slotAt(s) + 12, w.slotTable().slots()[s]->rhash ^ 0x10u);
       },
       " does not match key:"},
      {"an unoccupied slot on a stable link", afterAttach,
       [](DamagedFiles& f, W& w) {
         uint32_t const s = slotOf(w, 9);
         f.poke("slots", slotAt(s) + 8, w.slotTable().slots()[s]->status & ~Table::OCCUPIED);
       },
       "not marked as occupied key:"},
      {"a cycle of bucket markers", afterAttach,
       [](DamagedFiles& f, W& w) {
         uint32_t const n = w.hashMap().numBuckets();
         for (uint32_t b = 0; b < n; ++b) {
           uint32_t const next = Reader::successor(b, Quipu::BucketTable::bitsOf(n));
           f.poke("buckets", 32 + 8 * uint64_t(b), Quipu::SlotLink(100, 0x80000000u | next).word());
         }
       },
       "raised: QuipuReader::first() has bucket cycle detected"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::removeTree(root->path());
    auto w = makeWriter();
    for (uint32_t k = 0; k < 200; ++k) w->write(SelfCheckRecord(IdKey{k}, 1), true);
    std::string const got = verdict(c, *w);
    EXPECT_NE(got.find(c.verdict), std::string::npos) << c.what << ": " << got;
  }
}
}  // namespace
