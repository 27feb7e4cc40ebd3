// The queue reader with a small owner of its own, standing in for the
// shadow table: what the queue reader uses of a shadow and nothing more.
//
// TestShadow has a store whose doSlot the test decides, a front end that
// records corruption reports and lost connections (and detaches the owner,
// as the front end does in the reader modes), the time slice settings, the
// reader counters, and the two operations an acknowledgement leads to. Its
// initialize() and detach() follow the shadow's: attach the queue, take the
// newest sequence, report it, count the first walk as done; close the
// connection, stop consuming, unmap.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Dovra/Debug.h"
#include "Quipu/ConquerReader.h"
#include "Quipu/RootPath.h"
#include "Quipu/Util.h"
#include "Quipu/slots/TestRecords.h"

namespace QueueReaderTest {

inline Dovra::Platform::DebugHandler& handler() { return Dovra::Platform::namedDebugHandler("QueueReaderTest"); }

class TestShadow;

// The front end as the queue reader sees it.
struct TestMap {
  TestShadow* owner = nullptr;
  std::vector<std::string> reports;
  int disconnects = 0;
  std::function<void()> onDisconnect;

  void corruptionDetected(std::string const& reason);
  void handleDisconnect() {
    ++disconnects;
    if (auto hook = onDisconnect) hook();
  }
};

// The store: records every delivery and answers what `answer` says (true
// by default); `during` runs inside the delivery, before the answer.
struct TestStore {
  struct Delivery {
    uint32_t slot;
    uint64_t sequence;
  };
  std::vector<Delivery> deliveries;
  std::function<void(uint32_t slot, uint64_t sequence)> during;
  std::function<bool(uint32_t slot, uint64_t sequence)> answer;

  virtual ~TestStore() = default;
  virtual bool doSlot(uint32_t slot, uint64_t sequence, bool /*compare*/) {
    deliveries.push_back({slot, sequence});
    if (during) during(slot, sequence);
    return answer ? answer(slot, sequence) : true;
  }
  virtual std::string failedKey() const { return std::string(); }
  std::vector<uint64_t> sequences() const {
    std::vector<uint64_t> out;
    for (auto const& d : deliveries) out.push_back(d.sequence);
    return out;
  }
};

class TestShadow {
 public:
  using Reader = Quipu::ConquerReader<SlotTest::IdKey, SlotTest::SelfCheckRecord, TestMap, SlotTest::CheckOps,
                                      TestShadow>;

  TestShadow(std::string const& table, TestStore* store, TestMap* map)
      : store_(store), map_(map), root_(handler(), table, false), conquer_(this, handler(), root_, &counters) {
    map->owner = this;
  }

  // As the shadow's first initialize: the queue attached, its newest
  // sequence taken and reported, the first walk (`walk`, nothing by
  // default) done and counted as applied up to that sequence.
  bool initialize() {
    if (!conquer_.initialize()) return false;
    uint64_t latest = 0;
    try {
      latest = conquer_.latestSequence();
    } catch (Dovra::CorruptionDetectedException const& e) {
      map_->corruptionDetected(e.msg());
      return false;
    }
    if (conquer_.connected) conquer_.sendSequence(latest);
    if (walk) walk();
    counters.sequenceIs(latest);
    syncDone = true;
    initialized = true;
    maybeEnableConquer();
    return true;
  }

  // As the shadow's detach: the connection closed, consumption off, the
  // queue files unmapped.
  void detach() {
    if (!initialized) return;
    if (conquer_.connected) conquer_.doCloseWriterConnection(true);
    conquer_.notifying(false);
    conquer_.detachConquer();
    initialized = false;
    ++detaches;
  }

  void resync() { ++resyncs; }
  bool compareOwed() const { return false; }
  void maybeEnableConquer() {
    if (syncDone && conquer_.conquerReady) {
      conquer_.enabled = true;
      conquer_.handleEnabled();
    }
  }

  Reader& reader() { return conquer_; }

  // What the queue reader reads of its owner.
  TestStore* store_;
  TestMap* map_;
  double yieldTime_ = 0.05;
  uint32_t sample_ = 8;

  Quipu::ReaderCounters counters;
  std::function<void()> walk;
  bool syncDone = false;
  bool initialized = false;
  int resyncs = 0;
  int detaches = 0;

 private:
  Quipu::RootPath root_;
  Reader conquer_;
};

inline void TestMap::corruptionDetected(std::string const& reason) {
  reports.push_back(reason);
  if (owner == nullptr) return;
  owner->detach();
  Quipu::Util::writeCorruptionFile(handler(), owner->reader().rootPath().path(), reason);
}

}  // namespace QueueReaderTest
