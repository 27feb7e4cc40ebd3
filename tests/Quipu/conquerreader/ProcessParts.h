// The two processes of the queue reader's process tests and benchmark: a
// table writer in a child process that makes changes on command, and, in
// the reader's process, a store that copies every notified slot out of the
// shared "slots" file, as a shadow's store does, checking what it sees.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Dovra/EventLoop.h"
#include "Quipu/QuipuWriter.h"
#include "Quipu/SlotReader.h"
#include "TestShadow.h"
#include "support/CommandChild.h"
#include "support/Process.h"

namespace QueueReaderTest {

using SlotTest::CheckOps;
using SlotTest::IdKey;
using SlotTest::SelfCheckRecord;
using CheckWriter = Quipu::QuipuWriter<IdKey, SelfCheckRecord, CheckOps>;
constexpr char const* PROCESS_TABLE = "status/check";

// FNV-1a over (key, generation) pairs in key order.
inline uint64_t digest(std::map<uint32_t, uint32_t> const& contents) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](uint32_t w) {
    for (int i = 0; i < 4; ++i) {
      h ^= (w >> (8 * i)) & 0xffu;
      h *= 1099511628211ull;
    }
  };
  for (auto const& [key, generation] : contents) {
    mix(key);
    mix(generation);
  }
  return h;
}

// What the writer child does.
struct WriterPlan {
  uint32_t keys = 5000;          // key space
  uint32_t initial = 0;          // keys inserted before the reader attaches
  bool prune = true;             // the queue writer prunes what readers acknowledged
  uint32_t seed = 1;
  uint32_t loopEvery = 64;       // changes between two turns of its event loop
};

// Runs in the child (on a thread of its own, so with an event loop of its
// own): a writer of PROCESS_TABLE that obeys one-line commands from `down`
// and answers on `up`:
//   (start)        "ready <fenix>" once initialized and `initial` keys in
//   "run <n> <mix>" n changes, then "ran <sequence>"; mix "churn" inserts,
//                  overwrites and removes at random (removing down to a few
//                  keys in its middle tenth, so that the slot file shrinks),
//                  "overwrite" only rewrites existing keys, "tombstones <p>"
//                  rewrites one key in p% of the changes and a fresh one in
//                  the rest
//   "settle"       runs until every reader acknowledged the last sequence,
//                  then "settled <sequence> <digest> <keys> <switches>
//                  <queueResizes> <prunes> <slotShrinks>"
//   "quit"         exits
// The event loop turns between changes and while it waits for a command.
inline int runWriter(TestSupport::Pipe& up, TestSupport::Pipe& down, WriterPlan const& plan) {
  int rc = 1;
  std::thread([&] {
    auto& loop = Dovra::Platform::EventLoop::current();
    Quipu::MapDescriptor md;
    md.localMem = false;
    md.maxSize = 1u << 20;
    md.pruneConquer = plan.prune;
    CheckWriter w(handler(), PROCESS_TABLE, CheckOps(), md, "QueueReaderTest");
    w.initialize();
    std::vector<uint32_t> generation(plan.keys, 0);
    std::vector<uint32_t> live;
    std::vector<int64_t> at(plan.keys, -1);
    std::mt19937 rng(plan.seed);
    auto put = [&](uint32_t key) {
      w.write(SelfCheckRecord(IdKey{key}, ++generation[key]), true);
      if (at[key] < 0) {
        at[key] = int64_t(live.size());
        live.push_back(key);
      }
    };
    auto drop = [&](uint32_t key) {
      w.remove(IdKey{key}, nullptr);
      uint32_t const last = live.back();
      live[size_t(at[key])] = last;
      at[last] = at[key];
      live.pop_back();
      at[key] = -1;
    };
    for (uint32_t k = 0; k < plan.initial; ++k) put(k);
    up.writeLine("ready " + std::to_string(w.fenixId()));
    for (;;) {
      std::istringstream in(down.nextLine([&] { loop.runOnce(0.001); }));
      std::string verb;
      in >> verb;
      if (verb == "quit") break;
      if (verb == "run") {
        uint64_t n = 0;
        std::string mix;
        uint32_t percent = 0;
        in >> n >> mix >> percent;
        for (uint64_t i = 0; i < n; ++i) {
          uint32_t const r = rng() % 100;
          if (mix == "overwrite") {
            put(live.empty() ? rng() % plan.keys : live[rng() % live.size()]);
          } else if (mix == "tombstones") {
            put(r < percent ? 0 : 1 + uint32_t(i % (plan.keys - 1)));
          } else if (i >= n * 9 / 20 && i < n * 11 / 20) {
            // The middle tenth removes down to a few keys, then rewrites them.
            if (live.size() > 16) {
              drop(live[rng() % live.size()]);
            } else {
              put(live.empty() ? rng() % plan.keys : live[rng() % live.size()]);
            }
          } else if (r < 40 && !live.empty()) {
            put(live[rng() % live.size()]);
          } else if (r < 80 || live.empty()) {
            put(rng() % plan.keys);
          } else {
            drop(live[rng() % live.size()]);
          }
          if (i % plan.loopEvery == 0) loop.runOnce(0);
        }
        up.writeLine("ran " + std::to_string(w.sequence()));
      } else if (verb == "settle") {
        auto& q = w.conquerWriter();
        loop.runUntil([&] { return q.lowestSequence("") == q.currentSequence(); }, 120.0);
        std::map<uint32_t, uint32_t> contents;
        for (uint32_t key : live) contents[key] = generation[key];
        auto const c = w.writerCounters();
        std::ostringstream out;
        out << "settled " << q.lowestSequence("") << " " << digest(contents) << " " << contents.size() << " "
            << c.conquerSwitches << " " << c.conquerResizes << " " << c.prunes << " " << c.slotShrinks;
        up.writeLine(out.str());
      }
    }
    rc = 0;
  }).join();
  return rc;
}

// The writer child seen from the reader's process.
class WriterProcess : public TestSupport::CommandChild {
 public:
  explicit WriterProcess(WriterPlan const& plan)
      : CommandChild([&plan](TestSupport::Pipe& up, TestSupport::Pipe& down) { return runWriter(up, down, plan); }) {}
};

// A store that copies each notified slot from the shared "slots" file into
// a private copy and checks that deliveries rise in sequence, that every
// copy is consistent, and that no key's generation ever goes back. `during`
// (if set) runs in every queue delivery.
class CopyStore : public TestStore {
 public:
  using Slots = Quipu::SlotReaderTable<IdKey, SelfCheckRecord, CheckOps>;

  CopyStore(Mem::RootPath const& root, Quipu::ReaderCounters* counters) : slots_(handler(), root, CheckOps(), counters) {}

  bool attach(uint32_t fenix) {
    std::string reason;
    if (!slots_.attach() || !slots_.validateHeader(fenix, reason)) return false;
    slots_.doResize();
    return true;
  }
  // The first walk: every slot as it is now.
  void walk() {
    for (uint32_t s = 0; s < slots_.capacity(); ++s) copy(s, nullptr);
  }
  void liveIs(TestShadow::Reader* reader) { reader_ = reader; }

  bool doSlot(uint32_t slot, uint64_t sequence, bool) override {
    // A notification declined while the queue switched comes again.
    if (sequence < lastSequence_ || (sequence == lastSequence_ && lastAccepted_)) {
      fault("delivery " + std::to_string(sequence) + " after " + std::to_string(lastSequence_));
    }
    lastSequence_ = sequence;
    ++delivered_;
    if (during) during(slot, sequence);
    lastAccepted_ = copy(slot, reader_);
    return lastAccepted_;
  }

  std::map<uint32_t, uint32_t> contents() const {
    std::map<uint32_t, uint32_t> out;
    for (auto const& [key, slot] : where_) out[key] = copy_[slot]->generation;
    return out;
  }
  std::string const& fault() const { return fault_; }
  uint64_t delivered() const { return delivered_; }

 private:
  static constexpr uint32_t OCCUPIED = Quipu::SlotTable<SelfCheckRecord>::OCCUPIED;

  void fault(std::string const& what) {
    if (fault_.empty()) fault_ = what;
  }
  // Reads slot `slot` and applies what it holds; false (nothing changed)
  // when the change found is not the notification's and `live` says the
  // notification may have been tombstoned.
  bool copy(uint32_t slot, TestShadow::Reader* live) {
    for (;;) {
      if (slot >= slots_.capacity()) {
        if (slots_.doResize()) continue;
        return vacate(slot, live);  // beyond a shrunk table: nothing there
      }
      try {
        SelfCheckRecord value;
        uint32_t const status = slots_.getValue(slot, &value).first;
        if (!(status & OCCUPIED)) return vacate(slot, live);
        if (!value.consistent()) fault("torn copy of slot " + std::to_string(slot));
        return place(slot, value, live);
      } catch (Dovra::CorruptionDetectedException const&) {
        if (!slots_.doResize()) throw;
      }
    }
  }
  bool vacate(uint32_t slot, TestShadow::Reader* live) {
    if (slot >= copy_.size() || !copy_[slot]) return true;
    if (live && !live->validateNotif()) return false;
    where_.erase(copy_[slot]->key().id);
    copy_[slot].reset();
    return true;
  }
  bool place(uint32_t slot, SelfCheckRecord const& value, TestShadow::Reader* live) {
    if (slot >= copy_.size()) copy_.resize(slot + 1);
    uint32_t const key = value.key().id;
    if (copy_[slot] && copy_[slot]->key().id != key) {
      if (live && !live->validateNotif()) return false;
      where_.erase(copy_[slot]->key().id);
    }
    if (auto it = where_.find(key); it != where_.end() && it->second != slot) copy_[it->second].reset();  // moved
    uint32_t& seen = generation_[key];
    if (value.generation < seen) {
      fault("key " + std::to_string(key) + " went back from generation " + std::to_string(seen) + " to " +
            std::to_string(value.generation));
    }
    seen = std::max(seen, value.generation);
    copy_[slot] = value;
    where_[key] = slot;
    return true;
  }

  Slots slots_;
  TestShadow::Reader* reader_ = nullptr;
  std::vector<std::optional<SelfCheckRecord>> copy_;
  std::unordered_map<uint32_t, uint32_t> where_;
  std::unordered_map<uint32_t, uint32_t> generation_;
  uint64_t lastSequence_ = 0;
  bool lastAccepted_ = false;
  uint64_t delivered_ = 0;
  std::string fault_;
};

}  // namespace QueueReaderTest
