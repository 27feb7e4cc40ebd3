// A reader process follows the bucket file while the writer process doubles
// it from 2 to a million buckets and halves it back, every remap moving its
// mapping: the reader never dies of SIGBUS, never sees a torn or stray bucket
// word under an unchanged count, and counts its remaps.
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "BucketFixture.h"
#include "support/Process.h"

namespace {

using namespace BucketTest;
using TestSupport::Child;
using TestSupport::Pipe;

constexpr uint32_t LARGE = 1u << 20;
constexpr int CYCLES = 3;

// Process-shared control words (an anonymous shared mapping made before
// the fork).
struct Control {
  std::atomic<uint32_t> done{0};
  std::atomic<uint32_t> readerCount{0};  // the count the reader mapped last
  std::atomic<uint64_t> checkedWords{0};
  std::atomic<uint64_t> staleWords{0};   // mismatches the count's version explained
  std::atomic<uint64_t> retries{0};      // walks checkResize sent back
};

// Waits until the reader has mapped `count` (a hand-shake, not a timing
// assumption: it only ensures the reader really overlaps every phase).
bool waitForReader(Control const& control, uint32_t count) {
  auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (control.readerCount.load() != count) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// One pass of the reader: follow the count, then check a spread of bucket
// words (all of them every 16th pass) against the writer's pattern. A word
// that differs is acceptable only when the count's version moved meanwhile.
int readerPass(Quipu::BucketReaderTable& r, Control& control, uint32_t pass) {
  r.doResize();
  uint32_t n = r.numBuckets().value();
  control.readerCount.store(n);
  uint32_t stride = pass % 16 == 0 || n <= 4096 ? 1 : n / 4096;
  uint32_t mismatches = 0;
  uint64_t checked = 0;
  for (uint32_t b = 0; b < n; b += stride) {
    Quipu::BucketTable::Link l = r[b]->loadAtomic();
    ++checked;
    if (l.ref != pattern(b) || l.version % 4 != 0) ++mismatches;
  }
  Quipu::BucketTable::Link last = r[n - 1]->loadAtomic();
  if (last.ref != pattern(n - 1)) ++mismatches;
  control.checkedWords += checked;
  try {
    r.checkResize();
  } catch (Dovra::CorruptionDetectedException const&) {
    ++control.retries;
    control.staleWords += mismatches;
    return 0;
  }
  return mismatches == 0 ? 0 : 1;
}

TEST_F(BucketFile, ReaderFollowsGrowthAndShrinkWithMovingMappings) {
  void* shared = ::mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* control = new (shared) Control;

  auto w = writer();
  ASSERT_FALSE(w->attach(FENIX));
  fillPattern(*w);
  Mem::Local::forceMoveOnResizeIs(true);  // inherited by the reader

  Pipe fromReader;
  Child readerProcess = Child::start([&] {
    fromReader.useForWriting();
    Quipu::ReaderCounters counters;
    Quipu::BucketReaderTable r(handler(), *root, &counters);
    if (!r.attach()) return 2;
    std::string reason;
    if (!r.validate(FENIX, reason)) return 3;
    fromReader.writeLine("attached");
    for (uint32_t pass = 0; control->done.load() == 0; ++pass) {
      if (readerPass(r, *control, pass) != 0) return 1;
    }
    // One last pass over the final state, with no writer left to race.
    if (readerPass(r, *control, 0) != 0) return 1;
    fromReader.writeLine(std::to_string(counters.word(4)) + " " + std::to_string(counters.word(5)));
    return 0;
  });
  fromReader.useForReading();
  ASSERT_EQ(fromReader.readLine(30), "attached");

  for (int cycle = 0; cycle < CYCLES; ++cycle) {
    ASSERT_TRUE(waitForReader(*control, 2));
    while (w->numBuckets() < LARGE) grow(*w);
    ASSERT_TRUE(waitForReader(*control, LARGE));
    while (w->numBuckets() > 2) shrink(*w);
  }
  control->done.store(1);
  auto counts = fromReader.readLine(60);
  EXPECT_EQ(readerProcess.wait(60), 0) << "1: a stray word under an unchanged count; 135: SIGBUS";
  ASSERT_TRUE(counts.has_value());

  unsigned resizes = 0, moves = 0;
  ASSERT_EQ(std::sscanf(counts->c_str(), "%u %u", &resizes, &moves), 2);
  EXPECT_GE(resizes, 2u * CYCLES) << "the reader remapped at least at both ends of every cycle";
  EXPECT_EQ(moves, resizes) << "every remap moved the mapping";
  EXPECT_GT(control->checkedWords.load(), 0u);
  EXPECT_EQ(w->header()->numBuckets.version, 2u * 19 * CYCLES);
  EXPECT_EQ(writerCounters.bucketResizes, 2u * 19 * CYCLES);
  EXPECT_EQ(writerCounters.bucketRemaps, writerCounters.bucketResizes);
  RecordProperty("stale_words", std::to_string(control->staleWords.load()));
  RecordProperty("reader_retries", std::to_string(control->retries.load()));
  control->~Control();
  ::munmap(shared, sizeof(Control));
}

}  // namespace
