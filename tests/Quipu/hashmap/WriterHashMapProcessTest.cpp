// A reader process walks the chains while the writer process grows the
// table to thousands of entries and empties it again, six times, so that the
// bucket count doubles up to 4096 and halves back to 32 each time, the slot
// file grows, and every remap on either side moves its mapping. Eight
// sentinel keys stay in the table throughout (their values rewritten now and
// then): every lookup of the reader finds them with a whole value, and every
// walk of the reader over the table meets all of them, in table order.
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "HashMapFixture.h"
#include "Quipu/QuipuReader.h"
#include "Quipu/RootPath.h"
#include "SharedMem/FenixFile.h"
#include "support/Process.h"

namespace {

using namespace HashMapTest;
using SlotTest::CheckOps;
using SlotTest::IdKey;
using SlotTest::SelfCheckRecord;
using TestSupport::Child;
using TestSupport::Pipe;
using Writer = TestTable<IdKey, SelfCheckRecord>;
using Reader = Quipu::QuipuReader<IdKey, SelfCheckRecord, CheckOps>;

constexpr uint32_t SENTINELS = 8;
constexpr uint32_t ENTRIES = 3000;
constexpr uint32_t CYCLES = 6;

IdKey sentinel(uint32_t i) { return IdKey{1000000u + 7919u * i}; }

// Process-shared words (an anonymous shared mapping made before the fork).
struct Control {
  std::atomic<uint32_t> done{0};
  std::atomic<uint32_t> failed{0};      // the reader gave up
  std::atomic<uint64_t> rounds{0};
  std::atomic<uint64_t> lookups{0};
  std::atomic<uint64_t> walks{0};
  std::atomic<uint64_t> walkSteps{0};
  std::atomic<uint64_t> misses{0};      // sentinel lookups that found nothing
  std::atomic<uint64_t> walkMisses{0};  // sentinels a walk did not meet
  std::atomic<uint64_t> badValues{0};   // torn or foreign values handed out
  std::atomic<uint64_t> disorder{0};    // walk steps not in table order
  std::atomic<uint32_t> bucketRemaps{0};
  std::atomic<uint32_t> slotRemaps{0};
  std::atomic<uint32_t> restarts{0};
};

// Waits until the reader has finished another round since `seen`: the
// writer's phases then surely overlap reader activity (a hand-shake, not a
// timing assumption).
bool readerMovedOn(Control const& control, uint64_t& seen) {
  auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (control.rounds.load() <= seen) {
    if (control.failed.load() || std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  seen = control.rounds.load();
  return true;
}

// One round of the reader: every sentinel looked up; every fourth round a
// walk over the whole table.
void readerRound(Reader& reader, Control& control, uint64_t round) {
  for (uint32_t i = 0; i < SENTINELS; ++i) {
    SelfCheckRecord v;
    ++control.lookups;
    bool found = false;
    reader.lookup(sentinel(i), found, &v);
    if (!found) {
      ++control.misses;
    } else if (!(v.key() == sentinel(i)) || !v.consistent()) {
      ++control.badValues;
    }
  }
  if (round % 4 != 0) return;
  bool met[SENTINELS] = {};
  SelfCheckRecord v;
  IdKey last{};
  uint64_t steps = 0;
  Quipu::IterHint hint;
  for (bool more = reader.first(v, hint); more && steps < 10 * ENTRIES; more = reader.next(last, v, hint)) {
    if (steps++ > 0 && !before(last, v.key())) ++control.disorder;
    if (!v.consistent()) ++control.badValues;
    for (uint32_t i = 0; i < SENTINELS; ++i) met[i] |= v.key() == sentinel(i);
    last = v.key();
  }
  for (bool m : met) control.walkMisses += m ? 0 : 1;
  ++control.walks;
  control.walkSteps += steps;
}

struct ReaderAgainstWriter : ::testing::Test, TableDir {
  Control* control = nullptr;
  void SetUp() override {
    void* shared = ::mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    control = new (shared) Control;
  }
  void TearDown() override {
    Mem::Local::forceMoveOnResizeIs(false);
    Quipu::RootPath::baseDirectoryIs("");
    if (control) ::munmap(control, sizeof(Control));
  }
  // The table reader's name for the directory: its last component, under
  // the directory above it; the writer's restart identifier on record.
  std::string readerName() {
    std::string const& path = dir.path();
    Quipu::RootPath::baseDirectoryIs(path.substr(0, path.rfind('/')));
    SharedMem::FenixFile::write(handler(), path, FENIX);
    return path.substr(path.rfind('/') + 1);
  }
};

TEST_F(ReaderAgainstWriter, ReaderNeverMissesAKeyPresentThroughout) {
  Writer writer(root, false, 1u << 16);
  writer.attach();
  uint32_t generation[SENTINELS] = {};
  for (uint32_t i = 0; i < SENTINELS; ++i) writer.write(SelfCheckRecord(sentinel(i), generation[i] = 1));
  Mem::Local::forceMoveOnResizeIs(true);  // inherited by the reader
  std::string const name = readerName();

  Pipe ready;
  Child reader = Child::start([&] {
    ready.useForWriting();
    Reader table(handler(), name, CheckOps());
    if (!table.initialize()) return 2;
    ready.writeLine("ready");
    try {
      for (uint64_t round = 0; control->done.load() == 0; ++round) {
        readerRound(table, *control, round);
        control->bucketRemaps = table.readerCounters().bucketResizes;
        control->slotRemaps = table.readerCounters().slotResizes;
        control->restarts = table.readerCounters().chainRestarts;
        ++control->rounds;
      }
    } catch (Dovra::Exception const& e) {
      std::fprintf(stderr, "reader: %s\n", e.msg().c_str());
      control->failed = 1;
      return 3;
    }
    return 0;
  });
  ready.useForReading();
  ASSERT_EQ(ready.readLine(30), "ready");

  uint64_t seen = 0;
  uint32_t most = 0, least = ~0u;
  auto step = [&](uint32_t op, bool removing) {
    if (op % 97 == 0) {
      uint32_t i = op % SENTINELS;
      writer.write(SelfCheckRecord(sentinel(i), ++generation[i]));
    }
    if (op % 500 == 0) {
      ASSERT_TRUE(readerMovedOn(*control, seen)) << "the reader stopped making progress";
    }
    most = std::max(most, writer.map.numBuckets());
    if (removing) least = std::min(least, writer.map.numBuckets());
  };
  for (uint32_t cycle = 0; cycle < CYCLES; ++cycle) {
    for (uint32_t id = 0; id < ENTRIES; ++id) {
      writer.write(SelfCheckRecord(IdKey{id}, cycle));
      ASSERT_NO_FATAL_FAILURE(step(id, false));
    }
    for (uint32_t id = 0; id < ENTRIES; ++id) {
      ASSERT_TRUE(writer.remove(IdKey{id}));
      ASSERT_NO_FATAL_FAILURE(step(id, true));
    }
  }
  ASSERT_TRUE(readerMovedOn(*control, seen));
  control->done = 1;
  EXPECT_EQ(reader.wait(120), 0);

  std::fprintf(stderr,
               "reader: %llu rounds, %llu lookups, %llu walks of %llu steps, %u bucket remaps, %u slot remaps, "
               "%u chain restarts; buckets %u..%u\n",
               (unsigned long long)control->rounds.load(), (unsigned long long)control->lookups.load(),
               (unsigned long long)control->walks.load(), (unsigned long long)control->walkSteps.load(),
               control->bucketRemaps.load(), control->slotRemaps.load(), control->restarts.load(), least, most);
  EXPECT_EQ(control->misses.load(), 0u);
  EXPECT_EQ(control->walkMisses.load(), 0u);
  EXPECT_EQ(control->badValues.load(), 0u);
  EXPECT_EQ(control->disorder.load(), 0u);
  EXPECT_EQ(most, 4096u);
  EXPECT_EQ(least, 32u);
  EXPECT_GE(control->bucketRemaps.load(), CYCLES) << "the reader followed the writer's bucket counts";
  EXPECT_GT(control->walks.load(), 0u);
}

}  // namespace
