// The queue reader with its test owner (TestShadow.h), fed queue files laid
// out by hand (exact positions, switches, remaps and damage); the channel
// tests add a real queue writer on the same event loop.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Dovra/EventLoop.h"
#include "Quipu/ConquerWriter.h"
#include "SharedMem/FenixFile.h"
#include "TestShadow.h"
#include "support/TempDir.h"

namespace QueueReaderTest {

using Quipu::Conquer;
using Notification = Conquer::Notification;
constexpr uint32_t FENIX = 0x00020003;
constexpr uint32_t TOMB = Conquer::TOMBSTONE;

inline bool run(std::function<bool()> const& done, double timeout = 10.0) {
  return Dovra::Platform::EventLoop::current().runUntil(done, timeout);
}

// Queue files written by hand, mapped read-write beside the reader.
class QueueMaker {
 public:
  explicit QueueMaker(Mem::RootPath const& root) : q_(handler(), root, false), root_(root) {}

  // Both files formatted for `capacity` entries, conquer.1 active, the
  // fenix file written.
  void format(uint32_t capacity = 16) {
    for (auto id : {Conquer::CONQUER_1, Conquer::CONQUER_2}) {
      void* base = q_.file(id).attach(uint32_t(Conquer::bytesFor(capacity)), Mem::Mode::readWrite, true);
      ASSERT_NE(base, nullptr) << q_.file(id).errorText();
      static_cast<Conquer::Header*>(base)->format(FENIX, capacity);
      q_.mappedIs(id, base);
    }
    q_.getTable();
    SharedMem::FenixFile::write(handler(), root_.path(), FENIX);
  }
  Conquer::Header* header(Conquer::ConquerTableId id) { return q_.header(id); }
  Conquer::Table* table(Conquer::ConquerTableId id) { return q_.table(id); }
  Conquer::Table* active() { return q_.currentTable(); }
  Conquer::ConquerTableId activeId() const { return Conquer::ConquerTableId(q_.currentTableId()); }
  Conquer::ConquerTableId otherId() const { return Conquer::ConquerTableId(q_.currentTableId() ^ 1); }

  // Appends {sequence, slot} to file `id` and publishes it.
  void append(Conquer::ConquerTableId id, uint64_t sequence, uint32_t slot) {
    Conquer::Table* t = table(id);
    uint32_t const pos = t->currentPos;
    t->store(pos, Notification{sequence, slot});
    t->currentPosIs(pos + 1);
  }
  void append(uint64_t sequence, uint32_t slot) { append(activeId(), sequence, slot); }
  // Replaces the contents of file `id` by `entries` (not active: as a
  // compaction fills the other file).
  void fill(Conquer::ConquerTableId id, std::vector<Notification> const& entries) {
    Conquer::Table* t = table(id);
    t->currentPosIs(0);
    for (auto const& n : entries) append(id, n.sequence, n.slot);
  }
  void tombstone(Conquer::ConquerTableId id, uint32_t pos) { table(id)->tombstoneAt(pos); }
  // Makes `id` the active file (switch version + 1), after the prune point.
  void switchTo(Conquer::ConquerTableId id, uint64_t minSeq = 0) {
    if (minSeq != 0) header(Conquer::CONQUER_1)->minSeqIs(minSeq);
    q_.switchTable(id);
  }
  // Resizes file `id` for `capacity` entries: the file first, then the
  // announcement, as the writer does.
  void resize(Conquer::ConquerTableId id, uint32_t capacity) {
    void* base = q_.file(id).resize(uint32_t(Conquer::bytesFor(capacity)));
    ASSERT_NE(base, nullptr) << q_.file(id).errorText();
    q_.mappedIs(id, base);
    table(id)->notifications.setRefAtomic(capacity, 1);
  }
  // Announces `capacity` without touching the file.
  void announce(Conquer::ConquerTableId id, uint32_t capacity) { table(id)->notifications.setRefAtomic(capacity, 1); }
  Conquer& queue() { return q_; }

 private:
  Conquer q_;
  Mem::RootPath const& root_;
};

// A table directory under a base directory of the test's own, the maker's
// root path, and a queue reader with its owner.
struct ReaderFixture : ::testing::Test {
  TestSupport::TempDir dir{"conquerreader"};
  std::unique_ptr<Quipu::RootPath> root;
  std::unique_ptr<QueueMaker> maker;
  TestStore store;
  TestMap map;
  std::unique_ptr<TestShadow> shadow;

  void SetUp() override {
    store = TestStore();
    map = TestMap();
    Quipu::RootPath::baseDirectoryIs(dir.path());
    root = std::make_unique<Quipu::RootPath>(handler(), "table", true);
    maker = std::make_unique<QueueMaker>(*root);
    shadow = std::make_unique<TestShadow>("table", &store, &map);
  }
  void TearDown() override {
    shadow.reset();
    maker.reset();
    // The next SetUp (a loop over cases runs several) starts from nothing.
    if (root) root->cleanup();
    Dovra::Platform::EventLoop::current().runOnce(0);
    Quipu::RootPath::baseDirectoryIs("");
  }

  // One way of damaging the queue files, and the text it must lead to.
  struct Damage {
    char const* what;
    std::function<void(QueueMaker&)> apply;
    char const* text;
  };
  // Runs `body` once per case, each from a fresh table directory.
  template <typename Case, size_t N, typename Body>
  void eachCase(Case const (&cases)[N], Body body) {
    for (Case const& c : cases) {
      SCOPED_TRACE(c.what);
      TearDown();
      SetUp();
      body(c);
    }
  }

  TestShadow::Reader& reader() { return shadow->reader(); }
  // The reader's queue state as if it had consumed up to `sequence`.
  void consumedUpTo(uint64_t sequence) {
    shadow->counters.sequenceIs(sequence);
    reader().enabled = true;
    reader().handleEnabled();
    reader().enabled = false;
  }
  std::string corruptionFile() const {
    std::string content, error;
    Mem::readSmallFile(root->path(), Quipu::Util::CORRUPTION_FILE, 4096, content, error);
    return content;
  }
};

}  // namespace QueueReaderTest
