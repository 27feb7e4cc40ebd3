// A writer process and a reader process on one slot file: the reader's
// copies are never torn while the writer rewrites the slots, and the reader
// keeps reading without a fault while the writer grows and shrinks the file
// with every remap moving its mapping.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "Quipu/SlotReader.h"
#include "Quipu/SlotWriter.h"
#include "TestRecords.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace {

using namespace SlotTest;
using TestSupport::Child;
using TestSupport::Pipe;
using TestSupport::TempDir;

Dovra::Platform::DebugHandler& handler() { return Dovra::Platform::namedDebugHandler("SlotProcessTest"); }

using Writer = Quipu::SlotWriterTable<IdKey, SelfCheckRecord, CheckOps>;
using Reader = Quipu::SlotReaderTable<IdKey, SelfCheckRecord, CheckOps>;
using Table = Quipu::SlotTable<SelfCheckRecord>;
constexpr uint32_t FENIX = 0x00040009;

// Words the two processes use to pace each other, in a file of their own.
class Progress {
 public:
  enum Word { writerChanges, readerDone, readerCapacity, writerDone };
  explicit Progress(std::string const& dir)
      : file_(handler(), dir, "progress", false, Mem::Shared::SHARED_DEFAULT_FLAGS, false) {
    words_ = static_cast<uint64_t*>(file_.attach(4096, Mem::Mode::readWrite, true));
  }
  bool ok() const { return words_ != nullptr; }
  uint64_t get(Word w) const { return Mem::Atomics::load64(words_ + w); }
  void set(Word w, uint64_t v) { Mem::Atomics::store64(words_ + w, v); }

 private:
  Mem::Shared file_;
  uint64_t* words_ = nullptr;
};

// Whether an occupied copy of `slot` is whole: the value checks out and the
// rhash is that of its key.
bool whole(SelfCheckRecord const& value, uint32_t rhash) {
  return value.consistent() && rhash == Dovra::Util::reverse(value.key().hash());
}

// A slot file and the pacing words, and a reader process started on them.
struct SlotProcesses : ::testing::Test {
  TempDir dir{"slotprocs"};
  Mem::RootPath root{handler(), dir.path()};
  CheckOps ops;
  Quipu::Writer::Counters counters;
  std::unique_ptr<Progress> progress;

  void SetUp() override {
    progress = std::make_unique<Progress>(dir.path());
    ASSERT_TRUE(progress->ok());
  }

  // Starts a reader process that attaches a reader table and runs `body`
  // on it; returns once the reader is attached.
  Child startReader(std::function<int(Reader&, Progress&, Quipu::ReaderCounters&)> body) {
    Pipe ready;
    Child child = Child::start([&] {
      ready.useForWriting();
      Progress shared(dir.path());
      Quipu::ReaderCounters stats;
      Reader table(handler(), root, ops, &stats);
      if (!shared.ok() || !table.attach()) return 2;
      ready.writeLine("ready");
      return body(table, shared, stats);
    });
    ready.useForReading();
    EXPECT_EQ(ready.readLine(30), "ready");
    return child;
  }
};

// The writer rewrites four hot slots in a tight loop, mixing the three ways
// a value changes in place or comes back: an overwrite through the lookaside
// slot, a commit of a value prepared in the lookaside slot, and a removal
// followed by a new entry in the same slot. The reader copies the slots until
// it has made a million copies and seen a hundred thousand changes; every
// occupied copy must be whole and no older than the one before it.
TEST_F(SlotProcesses, NoTornCopiesWhileTheWriterRewritesSlots) {
  constexpr uint32_t HOT = 4;
  Writer writer(handler(), root, 64, ops, counters, false, false, true, "");
  ASSERT_FALSE(writer.attach(FENIX));
  uint32_t generation[HOT] = {};
  for (uint32_t i = 0; i < HOT; ++i) {
    uint32_t s = writer.alloc(IdKey{i}.hash());
    ASSERT_EQ(s, i);
    Table::fillFreeSlot(*writer.slots()[s], Table::END, SelfCheckRecord(IdKey{i}, generation[i] = 1));
  }
  Child reader = startReader([&](Reader& table, Progress& shared, Quipu::ReaderCounters& stats) {
    if (!table.doResize()) return 2;
    uint64_t reads = 0, torn = 0, backwards = 0, occupied = 0;
    uint32_t last[HOT] = {};
    uint64_t start = shared.get(Progress::writerChanges);
    for (; reads < 1000000 || shared.get(Progress::writerChanges) - start < 100000; ++reads) {
      if (reads > 400000000) break;  // only keeps a broken writer from hanging the test
      uint32_t slot = static_cast<uint32_t>(reads % HOT);
      SelfCheckRecord copy;
      auto [status, rhash] = table.getValue(slot, &copy);
      if (!(status & Table::OCCUPIED)) continue;
      ++occupied;
      if (!whole(copy, rhash) || copy.key().id != slot) {
        ++torn;
        continue;
      }
      if (copy.generation < last[slot]) ++backwards;
      last[slot] = copy.generation;
    }
    shared.set(Progress::readerDone, 1);
    std::fprintf(stderr, "reader: %llu copies, %llu occupied, %u from the lookaside slot, %llu torn, %llu backwards\n",
                 (unsigned long long)reads, (unsigned long long)occupied, stats.lookasideReads,
                 (unsigned long long)torn, (unsigned long long)backwards);
    if (torn != 0) return 1;
    if (backwards != 0) return 3;
    return reads >= 1000000 && occupied > 0 ? 0 : 4;
  });

  Table::Header& header = *writer.header();
  uint64_t changes = 0;
  for (uint32_t n = 0; n < 0x7FFFFFFFu && progress->get(Progress::readerDone) == 0; ++n) {
    uint32_t slot = n % HOT;
    SelfCheckRecord next(IdKey{slot}, ++generation[slot]);
    Table::Slot& s = *writer.slots()[slot];
    switch ((n / HOT) % 3) {
      case 0:
        Table::rewriteValue(header, s, next);
        break;
      case 1:
        std::memcpy(Table::valueBytes(header.lookaside), &next, sizeof next);
        Table::rewriteFromLookaside(header, s);
        break;
      default:
        writer.freeSlot(slot);
        ASSERT_EQ(writer.alloc(IdKey{slot}.hash()), slot) << "a freed slot is taken next";
        Table::fillFreeSlot(*writer.slots()[slot], Table::END, next);
        break;
    }
    progress->set(Progress::writerChanges, ++changes);
  }
  EXPECT_EQ(reader.wait(120), 0);
}

// The writer grows the file from its initial count to 16384 slots and
// shrinks it back, four times, moving the entries that lie high up down
// before each cut; every remap on either side moves the mapping. Eight
// sentinels stay in slots 0-7 throughout. The reader remaps whenever the
// count changes and copies the sentinels and slots spread over its whole
// mapping; a copy of an occupied slot must be whole, and the reader must
// never fault, also when it reads a tail the writer has just released.
TEST_F(SlotProcesses, ReaderFollowsGrowthAndShrinkWithoutFault) {
  constexpr uint32_t BIG = 16384;
  constexpr uint32_t CYCLES = 4;
  Mem::Local::forceMoveOnResizeIs(true);
  Writer writer(handler(), root, BIG, ops, counters, false, false, true, "");
  ASSERT_FALSE(writer.attach(FENIX));
  uint32_t const initial = writer.capacity();
  auto put = [&](uint32_t id) {
    uint32_t s = writer.alloc(IdKey{id}.hash());
    Table::fillFreeSlot(*writer.slots()[s], Table::END, SelfCheckRecord(IdKey{id}, id));
    return s;
  };
  for (uint32_t i = 0; i < 8; ++i) ASSERT_EQ(put(i), i);
  Child reader = startReader([&](Reader& table, Progress& shared, Quipu::ReaderCounters& stats) {
    uint64_t rounds = 0, copies = 0, bad = 0, corrupt = 0;
    uint32_t cursor = 0;
    while (shared.get(Progress::writerDone) == 0 && rounds < 100000000) {
      ++rounds;
      try {
        table.doResize();
      } catch (Dovra::CorruptionDetectedException const& e) {
        // Never with a sound writer: the file is grown before a larger
        // count is published.
        std::fprintf(stderr, "reader: %s\n", e.msg().c_str());
        ++corrupt;
      }
      uint32_t capacity = table.capacity();
      shared.set(Progress::readerCapacity, capacity);
      for (uint32_t k = 0; k < 8 + 32 && capacity > 0; ++k) {
        uint32_t slot = k < 8 ? k : (cursor = (cursor + 2654435761u) % capacity);
        SelfCheckRecord copy;
        auto [status, rhash] = table.getValue(slot, &copy);
        ++copies;
        bool occupiedCopy = (status & Table::OCCUPIED) != 0;
        if (k < 8 ? !(occupiedCopy && copy == SelfCheckRecord(IdKey{k}, k)) : occupiedCopy && !whole(copy, rhash)) {
          ++bad;
        }
      }
    }
    std::fprintf(stderr, "reader: %llu rounds, %llu copies, %u remaps (%u moved), %llu bad, %llu corrupt\n",
                 (unsigned long long)rounds, (unsigned long long)copies, stats.slotResizes, stats.slotBaseMoves,
                 (unsigned long long)bad, (unsigned long long)corrupt);
    if (bad != 0) return 1;
    if (corrupt != 0) return 3;
    return stats.slotResizes >= 2 * CYCLES && stats.slotBaseMoves > 0 ? 0 : 4;
  });

  // Waits until the reader has mapped `count` slots (a bound keeps a dead
  // reader from hanging the test).
  auto readerMapped = [&](uint32_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (progress->get(Progress::readerCapacity) != count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
    return true;
  };
  uint32_t nextId = 8;
  for (uint32_t cycle = 0; cycle < CYCLES; ++cycle) {
    while (writer.capacity() < BIG || writer.header()->freeSlots != Table::END) put(nextId++);
    ASSERT_TRUE(readerMapped(BIG)) << "cycle " << cycle;
    // Keep a few entries high up; free the rest but the sentinels.
    uint32_t kept[] = {BIG / 2 + cycle, BIG - 1 - cycle, BIG / 4};
    for (uint32_t s = 8; s < BIG; ++s) {
      if (s != kept[0] && s != kept[1] && s != kept[2]) writer.freeSlot(s);
    }
    writer.purgeFreeSlots(initial);
    for (uint32_t from : kept) {
      uint32_t to = writer.move(from, writer.header()->freeSlots);
      ASSERT_LT(to, initial);
      Table::markFree(*writer.slots()[from]);
    }
    writer.shrink(initial);
    ASSERT_TRUE(readerMapped(initial)) << "cycle " << cycle;
    // Back to the sentinels alone, for the next cycle.
    for (uint32_t s = 8; s < initial; ++s) {
      if (writer.slots()[s]->status & Table::OCCUPIED) writer.freeSlot(s);
    }
  }
  progress->set(Progress::writerDone, 1);
  Mem::Local::forceMoveOnResizeIs(false);
  EXPECT_EQ(reader.wait(120), 0);
  EXPECT_EQ(counters.slotShrinks, CYCLES);
  EXPECT_EQ(writer.memory().memSize(), Table::bytesFor(BIG)) << "the file never got shorter";
}

}  // namespace
