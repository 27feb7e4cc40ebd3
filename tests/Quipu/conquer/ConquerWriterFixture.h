// A queue writer over a table directory of its own, and readers in the same
// process that register and acknowledge over the real wake-up socket, all on
// this thread's event loop.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ConquerFixture.h"
#include "Dovra/EventLoop.h"
#include "Mem/ReaderKickSm.h"
#include "Quipu/ConquerWriter.h"

namespace ConquerTest {

using Quipu::ConquerWriter;
using Notification = Conquer::Notification;
constexpr uint32_t MOST_SLOTS = 1u << 20;

struct CountingShrinker : Quipu::QuipuShrinker {
  int calls = 0;
  std::function<void()> body;
  void shrink() override {
    ++calls;
    if (body) body();
  }
};

// A reader that only registers and acknowledges what it is told to.
class AckReader : public Mem::ReaderKickSm {
 public:
  AckReader(std::string const& rootPath, std::string const& name, uint64_t start)
      : ReaderKickSm(handler(), rootPath) {
    readerNameIs(name);
    previousSeqSent = start;
  }
  void handleAck() override { ++acks; }
  int acks = 0;
};

inline bool run(std::function<bool()> const& done, double timeout = 10.0) {
  return Dovra::Platform::EventLoop::current().runUntil(done, timeout);
}

struct QueueWriter : QueueFile {
  Quipu::Writer::Counters counters;
  CountingShrinker shrinker;
  std::unique_ptr<ConquerWriter> w;
  std::vector<std::unique_ptr<AckReader>> readers;

  void TearDown() override {
    readers.clear();
    w.reset();
    Dovra::Platform::EventLoop::current().runOnce(0);
    Mem::Local::failAllocations(0);
    QueueFile::TearDown();
  }

  void make(bool prune = true, bool localMem = false) {
    w = std::make_unique<ConquerWriter>(handler(), *root, counters, localMem, prune, shrinker);
    attach();
  }
  void attach(uint32_t fenix = FENIX) {
    w->detachConquer();
    counters = {};
    w->attachConquer(Conquer::CONQUER_1, fenix);
    w->attachConquer(Conquer::CONQUER_2, fenix);
    std::string reason;
    ASSERT_TRUE(w->validate(fenix, MOST_SLOTS, reason)) << reason;
  }
  void listen() {
    w->createKickSocket();
    w->doEnableListen();
  }
  // A registered reader that reported `start`.
  AckReader& connect(std::string const& name, uint64_t start = 0) {
    uint32_t const before = w->connectedReaders();
    readers.push_back(std::make_unique<AckReader>(root->path(), name, start));
    AckReader& r = *readers.back();
    r.doConnect();
    EXPECT_TRUE(r.connected);
    EXPECT_TRUE(run([&] { return w->connectedReaders() == before + 1; }));
    return r;
  }
  // `r` reports `seq` and the writer has answered.
  void ack(AckReader& r, uint64_t seq) {
    int const acks = r.acks;
    r.sendSequence(seq);
    EXPECT_TRUE(run([&] { return r.acks > acks; })) << r.readerName() << " got no ACK for " << seq;
  }
  void drop(AckReader& r) {
    uint32_t const before = w->connectedReaders();
    r.doCloseWriterConnection(true);
    EXPECT_TRUE(run([&] { return w->connectedReaders() + 1 == before; }));
  }

  Conquer::Table* active() const { return w->currentTable(); }
  std::vector<Notification> entries() const {
    std::vector<Notification> out;
    for (uint32_t i = 0; i < active()->currentPos; ++i) out.push_back(active()->load(i));
    return out;
  }
  uint32_t capacity() const { return active()->notifications.value(); }
  void notifyAll(std::vector<uint32_t> const& slots) {
    for (uint32_t s : slots) w->notify(s);
  }
  // A shrink's moves: each moved entry announces its new and its old slot.
  void shrinkMoves(std::vector<std::pair<uint32_t, uint32_t>> const& moves) {
    w->markShrinkStart();
    for (auto [from, to] : moves) {
      w->reserve(from, 2);
      w->notify(to);
      if (w->tombstone(from)) --counters.uniqueNotifications;
      w->notify(from);
    }
    w->markShrinkEnd();
  }

  // The writer's positions and live count are what a rebuild from the
  // queue file gives (validate rebuilds them).
  void expectConsistent() {
    ASSERT_FALSE(w->corralOpen());
    std::vector<uint32_t> before;
    uint32_t const cells = w->conquerPosCells();
    for (uint32_t s = 0; s < cells; ++s) before.push_back(w->conquerPos(s));
    uint32_t const live = counters.uniqueNotifications;
    uint64_t const seq = w->currentSequence();
    std::string reason;
    ASSERT_TRUE(w->validate(0, MOST_SLOTS, reason)) << reason;
    EXPECT_EQ(counters.uniqueNotifications, live);
    EXPECT_EQ(w->currentSequence(), seq);
    for (uint32_t s = 0; s < std::max(cells, w->conquerPosCells()); ++s) {
      ASSERT_EQ(w->conquerPos(s), s < before.size() ? before[s] : ConquerWriter::NO_POSITION) << "slot " << s;
    }
  }
};

}  // namespace ConquerTest
