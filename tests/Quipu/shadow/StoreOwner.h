// A shadow store fed by the real queue reader, with a small owner of the
// tests' own standing in for the shadow table: a plain reader of the
// table's files, the queue reader with its wake-up channel, and a store of
// either kind, wired as the shadow wires them and nothing more.
//
// StoreOwner::initialize() follows the shadow's first attach: the reader
// attached, the store made and initialised, the queue attached, its newest
// sequence taken and reported to the writer, one full walk from the highest
// slot down (synchronisation deliveries), consumption switched on by the
// writer's acknowledgement. detach() follows the shadow's: the connection
// closed, consumption off, the queue files unmapped, the reader detached,
// the store flushed. OwnerMap is the front end as the store and the queue
// reader see it: the active callbacks, corruption reports (which detach the
// owner, as the front end does in the reader modes) and lost connections.
//
// Records are the slot tests' self-checking ones, keyed by IdKey.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "Dovra/Debug.h"
#include "Dovra/EventLoop.h"
#include "Quipu/ConquerReader.h"
#include "Quipu/KeyShadowStore.h"
#include "Quipu/QuipuReader.h"
#include "Quipu/RootPath.h"
#include "Quipu/ShadowStore.h"
#include "../slots/TestRecords.h"

namespace OwnerTest {

inline Dovra::Platform::DebugHandler& handler() { return Dovra::Platform::namedDebugHandler("OwnerTest"); }

using SlotTest::CheckOps;
using SlotTest::IdKey;
using SlotTest::SelfCheckRecord;
using Notify = Quipu::Notify<IdKey, SelfCheckRecord>;
constexpr unsigned long long SYNC = Quipu::ShadowStoreBase<IdKey, SelfCheckRecord>::SYNC_SEQUENCE;

inline bool run(std::function<bool()> const& done, double timeout = 30.0) {
  return Dovra::Platform::EventLoop::current().runUntil(done, timeout);
}

// The two kinds, for typed tests: std::true_type the value store,
// std::false_type the keys-only (key shadow) store.
using Kinds = ::testing::Types<std::true_type, std::false_type>;
struct KindNames {
  template <typename T>
  static std::string GetName(int) {
    return T::value ? "values" : "keys";
  }
};

template <bool Values>
class StoreOwner;

template <bool Values>
struct OwnerMap {
  StoreOwner<Values>* owner = nullptr;
  Notify active;
  std::vector<std::string> reports;
  int disconnects = 0;
  // Runs inside corruptionDetected, before the owner detaches.
  std::function<void()> onReport;

  Notify const& notifySet() const { return active; }
  void corruptionDetected(std::string const& reason) {
    reports.push_back(reason);
    if (onReport) onReport();
    if (owner != nullptr) owner->detach();
  }
  void handleDisconnect() { ++disconnects; }
};

template <bool Values>
class StoreOwner {
 public:
  using Map = OwnerMap<Values>;
  using Reader = Quipu::QuipuReader<IdKey, SelfCheckRecord, CheckOps>;
  using Conquer = Quipu::ConquerReader<IdKey, SelfCheckRecord, Map, CheckOps, StoreOwner>;
  using Store = std::conditional_t<
      Values,
      Quipu::ShadowStore<IdKey, SelfCheckRecord, Quipu::ValueShadowSlot<IdKey, SelfCheckRecord, CheckOps, Map>,
                         CheckOps, Quipu::ValueShadowCache<IdKey, SelfCheckRecord, CheckOps>, Map, Reader, Conquer>,
      Quipu::KeyShadowStore<IdKey, SelfCheckRecord, CheckOps, Map, Reader, Conquer>>;

  StoreOwner(std::string const& table, Map* map, bool notifyFlush = true)
      : map_(map),
        notifyFlush_(notifyFlush),
        root_(handler(), table, false),
        reader_(handler(), table, CheckOps()),
        conquer_(this, handler(), root_, &reader_.counters()) {
    map->owner = this;
  }
  ~StoreOwner() { map_->owner = nullptr; }

  bool initialize() {
    if (!reader_.initialize()) return false;
    if constexpr (Values) {
      store_ = std::make_unique<Store>(handler(), &reader_, &conquer_, map_, notifyFlush_);
    } else {
      store_ = std::make_unique<Store>(handler(), &reader_, &conquer_, map_, notifyFlush_, root_);
    }
    if (!store_->initialize() || !conquer_.initialize()) return false;
    try {
      uint64_t latest = 0;
      do {
        latest = conquer_.latestSequence();
      } while (reader_.slotTable().doResize() | reader_.bucketTable().doResize());
      if (conquer_.connected) conquer_.sendSequence(latest);
      initialized_ = true;
      for (uint32_t s = reader_.capacity(); s-- > 0 && initialized_;) store_->doSlot(s, SYNC, false);
      counters().sequenceIs(latest);
    } catch (Dovra::CorruptionDetectedException const& e) {
      map_->corruptionDetected(e.msg());
      return false;
    }
    syncDone_ = true;
    maybeEnableConquer();
    return initialized_;
  }

  void detach() {
    if (!initialized_) return;
    initialized_ = false;
    if (conquer_.connected) conquer_.doCloseWriterConnection(true);
    conquer_.notifying(false);
    conquer_.detachConquer();
    reader_.detach();
    store_->flush();
    ++detaches;
  }

  // What an acknowledgement leads to.
  void resync() { ++resyncs; }
  bool compareOwed() const { return false; }
  void maybeEnableConquer() {
    if (syncDone_ && conquer_.conquerReady) {
      conquer_.enabled = true;
      conquer_.handleEnabled();
    }
  }

  Store& store() { return *store_; }
  Reader& reader() { return reader_; }
  Conquer& queue() { return conquer_; }
  Quipu::ReaderCounters& counters() { return reader_.counters(); }
  bool initialized() const { return initialized_; }

  // The private copy by the store's walk: key -> generation (the keys-only
  // store's walk reads each record from the shared slot).
  std::map<uint32_t, uint32_t> contents() const {
    std::map<uint32_t, uint32_t> out;
    SelfCheckRecord v;
    Quipu::IterHint hint;
    for (bool more = store_->first(0, v, hint); more; more = store_->next(v.key(), v, hint)) {
      EXPECT_TRUE(v.consistent());
      EXPECT_TRUE(out.emplace(v.key().id, v.generation).second) << "key " << v.key().id << " walked twice";
    }
    return out;
  }

  // What the queue reader reads of its owner.
  std::unique_ptr<Store> store_;
  Map* map_;
  double yieldTime_ = 0.05;
  uint32_t sample_ = 8;

  int resyncs = 0;
  int detaches = 0;

 private:
  bool notifyFlush_;
  bool initialized_ = false;
  bool syncDone_ = false;
  Quipu::RootPath root_;
  Reader reader_;
  Conquer conquer_;
};

// A client of the callbacks: its own view of the table built from them
// alone (key -> generation), checking each report as it comes. The
// keys-only store reports keys; the client looks each one up from inside
// the callback, as a client of such a table does.
template <bool Values>
struct Client {
  std::map<uint32_t, uint32_t> view;
  // "put k:g" (a new record), "again k:g" (the record held, reported
  // again), "del k"
  std::vector<std::string> events;
  std::string fault;
  StoreOwner<Values>* owner = nullptr;
  // Runs inside every callback, after it was handled.
  std::function<void()> during;

  void install(OwnerMap<Values>& map, StoreOwner<Values>& o) {
    owner = &o;
    map.active = Notify(
        nullptr, [this](SelfCheckRecord const& v) { changed(v); },
        [this](IdKey const& k) {
          bool found = false;
          SelfCheckRecord const& v = owner->store().lookup(k, found, nullptr);
          if (!found) note("key " + std::to_string(k.id) + " reported but not found");
          changed(v);
        },
        [this](IdKey const& k) {
          if (view.erase(k.id) != 1) note("removal of key " + std::to_string(k.id) + " not held");
          events.push_back("del " + std::to_string(k.id));
          if (auto hook = during) hook();
        });
  }
  void changed(SelfCheckRecord const& v) {
    if (!v.consistent()) note("torn record of key " + std::to_string(v.key().id));
    auto [it, fresh] = view.emplace(v.key().id, v.generation);
    bool const again = !fresh && v.generation == it->second;
    if (!fresh) {
      if (v.generation < it->second) note("key " + std::to_string(v.key().id) + " went back");
      it->second = v.generation;
    }
    events.push_back((again ? "again " : "put ") + std::to_string(v.key().id) + ":" + std::to_string(v.generation));
    if (auto hook = during) hook();
  }
  void note(std::string const& what) {
    if (fault.empty()) fault = what;
  }
  std::vector<std::string> take() {
    std::vector<std::string> out;
    out.swap(events);
    return out;
  }
};

}  // namespace OwnerTest
