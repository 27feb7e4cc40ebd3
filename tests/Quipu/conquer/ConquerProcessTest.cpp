// A reader process consumes the queue files while the writer process fills
// them, tombstones entries and compacts into the other file, in the order of
// stores the files promise: entries before currentPos, the other file whole
// and the prune point before the switch word. The reader checks every entry
// it accepts and accepts only what the switch generation confirms.
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "ConquerFixture.h"
#include "support/Process.h"

namespace {

using namespace ConquerTest;
using TestSupport::Child;
using TestSupport::Pipe;
using Notification = Conquer::Notification;

constexpr uint64_t TOTAL = 300000;   // notifications the writer issues
constexpr uint32_t KEPT = 40;        // entries a compaction carries over
constexpr uint32_t CAPACITY = 335;

uint32_t slotOf(uint64_t sequence) { return uint32_t(sequence * 2654435761u) >> 12; }

struct Tally {
  std::atomic<uint64_t> last{0};      // the reader's last consumed sequence
  std::atomic<uint32_t> finished{0};  // the reader returned
  uint64_t consumed = 0;
  uint64_t skipped = 0;    // pruned before the reader got to them
  uint64_t discarded = 0;  // passes the generation check threw away
  uint64_t switches = 0;
};

// The writer: appends {sequence, slotOf(sequence)}, now and then tombstones
// an older entry, and when the active file is full copies its newest KEPT
// entries into the other file and switches to it. Before three compactions
// in four it waits until the reader has consumed the full file's first
// entry (a hand-shake that makes the two really overlap); before the fourth
// it does not, so the reader also falls behind the prune point.
bool writeQueue(Conquer& q, Tally const& tally) {
  Conquer::Header* c1 = q.header(Conquer::CONQUER_1);
  for (uint64_t seq = 1; seq <= TOTAL; ++seq) {
    Conquer::Table* a = q.currentTable();
    uint32_t pos = a->currentPos;
    if (pos == CAPACITY) {
      if (q.generation() % 4 != 3) {
        auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (tally.last.load() < a->sequence(0)) {
          if (tally.finished.load() || std::chrono::steady_clock::now() > end) return false;
        }
      }
      Conquer::Table* b = q.otherTable();
      b->currentPosIs(0);
      for (uint32_t i = 0; i < KEPT; ++i) b->store(i, a->load(pos - KEPT + i));
      b->currentPosIs(KEPT);
      c1->minSeqIs(a->sequence(pos - KEPT) - 1);
      q.switchTable(static_cast<Conquer::ConquerTableId>((q.currentTableId() + 1) & 1));
      a = q.currentTable();
      pos = KEPT;
    }
    a->store(pos, Notification{seq, slotOf(seq)});
    a->currentPosIs(pos + 1);
    if (seq % 7 == 0 && pos >= 3) a->tombstoneAt(pos - 3);
  }
  return true;
}

// The reader: positions after the last sequence it consumed, reads the
// entries below currentPos, and keeps them only when the generation did not
// change meanwhile. Returns a non-zero code at the first broken promise.
int readQueue(Conquer& r, Tally& tally) {
  Conquer::Header const* c1 = r.header(Conquer::CONQUER_1);
  uint64_t last = 0;
  uint32_t generation = ~0u;
  std::vector<Notification> batch;
  auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (last < TOTAL) {
    if (std::chrono::steady_clock::now() > end) return 9;
    r.getTable();
    if (r.generation() != generation) ++tally.switches;
    generation = r.generation();
    uint64_t minSeq = c1->loadMinSeq();
    Conquer::Table const* t = r.currentTable();
    uint32_t n = t->loadCurrentPos();
    uint32_t capacity = t->loadNotifications().value();
    if (n > capacity) return 2;
    batch.clear();
    for (uint32_t i = 0; i < n; ++i) batch.push_back(t->load(i));
    if (c1->loadSwitch().generation != generation) {
      ++tally.discarded;
      continue;
    }
    // A confirmed view: consecutive sequences, each with its own slot or a
    // tombstone, starting no later than right after the prune point (which
    // the writer stores before the switch that makes this file active; it
    // may already be the next compaction's, never an older one).
    for (uint32_t i = 0; i < batch.size(); ++i) {
      Notification const& e = batch[i];
      if (e.sequence != batch[0].sequence + i) return 3;
      if (!e.tombstone() && e.slot != slotOf(e.sequence)) return 4;
    }
    if (!batch.empty() && minSeq != 0 && batch[0].sequence > minSeq + 1) return 5;
    for (Notification const& e : batch) {
      if (e.sequence <= last) continue;
      if (e.sequence != last + 1) {
        // A gap is only allowed where the writer pruned.
        if (e.sequence - 1 > minSeq) return 6;
        tally.skipped += e.sequence - last - 1;
      }
      last = e.sequence;
      ++tally.consumed;
    }
    tally.last.store(last);
  }
  return 0;
}

TEST_F(QueueFile, ReaderProcessConsumesWhatTheSwitchConfirms) {
  void* shared = ::mmap(nullptr, sizeof(Tally), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* tally = new (shared) Tally;

  auto w = queue();
  formatBoth(*w, CAPACITY);

  Pipe toReader, fromReader;
  Child reader = Child::start([&] {
    toReader.useForReading();
    fromReader.useForWriting();
    auto r = queue();
    if (!mapForReading(*r, Conquer::CONQUER_1) || !mapForReading(*r, Conquer::CONQUER_2)) return 7;
    for (auto id : {Conquer::CONQUER_1, Conquer::CONQUER_2}) {
      std::string reason;
      if (!r->header(id)->validate(handler(), r->file(id).fileSize(), FENIX, reason)) return 8;
    }
    fromReader.writeLine("ready");
    if (toReader.readLine(30) != "go") return 10;
    int result = readQueue(*r, *tally);
    tally->finished.store(1);
    return result;
  });
  toReader.useForWriting();
  fromReader.useForReading();
  ASSERT_EQ(fromReader.readLine(30), "ready");
  toReader.writeLine("go");
  EXPECT_TRUE(writeQueue(*w, *tally)) << "the reader stopped consuming";

  EXPECT_EQ(reader.wait(90), 0) << "2 currentPos beyond capacity, 3 not consecutive, 4 wrong slot, "
                                   "5 file starts beyond the prune point, 6 gap not pruned, 9 stuck";
  EXPECT_EQ(tally->consumed + tally->skipped, TOTAL);
  EXPECT_GT(tally->consumed, 0u);
  EXPECT_GT(tally->switches, 1u);
  EXPECT_EQ(w->generation(), (TOTAL - CAPACITY - 1) / (CAPACITY - KEPT) + 1);
  RecordProperty("skipped", std::to_string(tally->skipped));
  RecordProperty("discarded", std::to_string(tally->discarded));
  tally->~Tally();
  ::munmap(shared, sizeof(Tally));
}

}  // namespace
