// A shadow table over a real writer on the same event loop, with a front
// end that records what the shadow tells it.
//
//  - Writer: a Quipu::QuipuWriter of IdKey -> SelfCheckRecord under a
//    private base directory, with the live contents it wrote;
//  - TestFrontEnd: the part of the table front end a shadow and its store
//    use: the active Notify set (recording every change), readiness,
//    corruption reports (which detach the shadow and write the marker, as
//    the front end does in the reader modes) and lost connections;
//  - ModelStores: a store policy whose store copies slots by index with the
//    reader's getValue, reports what changed, and can be told to fail;
//    the shadow's own logic is tested against it, independent of the real
//    store's;
//  - Contents: the copy the callbacks build, compared with the writer's;
//  - FrontEndTable: the real table front end (ShadowMap) over a Writer,
//    with the owner's Contents.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Dovra/Debug.h"
#include "Dovra/EventLoop.h"
#include "Dovra/Exception.h"
#include "Mem/RootPath.h"
#include "Quipu/MapDescriptor.h"
#include "Quipu/Notify.h"
#include "Quipu/QuipuMap.h"
#include "Quipu/QuipuShadow.h"
#include "Quipu/QuipuWriter.h"
#include "Quipu/RootPath.h"
#include "Quipu/SlotTable.h"
#include "Quipu/Util.h"
#include "Quipu/slots/TestRecords.h"
#include "support/TempDir.h"

namespace ShadowTableTest {

using Dovra::Platform::EventLoop;
using SlotTest::CheckOps;
using SlotTest::IdKey;
using SlotTest::SelfCheckRecord;
using CheckWriter = Quipu::QuipuWriter<IdKey, SelfCheckRecord, CheckOps>;
using Notifications = Quipu::Notify<IdKey, SelfCheckRecord>;

inline Dovra::Platform::DebugHandler& handler() { return Dovra::Platform::namedDebugHandler("ShadowTableTest"); }

inline bool run(std::function<bool()> const& done, double timeout = 10.0) {
  return EventLoop::current().runUntil(done, timeout);
}
inline void loopTurns(int n = 3) {
  for (int i = 0; i < n; ++i) EventLoop::current().runOnce(0);
}

// The 32-bit word at `offset` of the file at `path`, and a write of `size`
// bytes there, through the file (every mapping sees it at once).
inline uint32_t fileWord(std::string const& path, off_t offset) {
  uint32_t w = 0;
  int const fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << path;
  EXPECT_EQ(::pread(fd, &w, sizeof w, offset), ssize_t(sizeof w));
  ::close(fd);
  return w;
}
inline void fileBytesIs(std::string const& path, off_t offset, void const* bytes, size_t size) {
  int const fd = ::open(path.c_str(), O_WRONLY);
  EXPECT_GE(fd, 0) << path;
  EXPECT_EQ(::pwrite(fd, bytes, size, offset), ssize_t(size));
  ::close(fd);
}

// The slot of the writer's "slots" file under `root` that holds `key`
// (read through the file), all ones when none does.
inline uint32_t slotOfKey(std::string const& root, uint32_t key) {
  using Table = Quipu::SlotTable<SelfCheckRecord>;
  std::string const slots = root + "/slots";
  uint32_t const n = fileWord(slots, offsetof(Table::Header, numSlots) + 4);
  for (uint32_t i = 0; i < n; ++i) {
    off_t const at = Table::headerSize + off_t(i) * Table::slotSize;
    if ((fileWord(slots, at + offsetof(Table::Slot, status)) & Table::OCCUPIED) &&
        fileWord(slots, at + offsetof(Table::Slot, value)) == key) {
      return i;
    }
  }
  return ~0u;
}

// The keys a walk of `table` (first, then next) returns.
template <typename Table>
std::set<uint32_t> walkKeys(Table const& table) {
  std::set<uint32_t> keys;
  SelfCheckRecord v;
  Quipu::IterHint hint;
  for (bool more = table.first(v, hint); more; more = table.next(v.key_, v, hint)) keys.insert(v.key_.id);
  return keys;
}

// What the change callbacks told: the contents they build and every call.
struct Contents {
  std::map<uint32_t, uint32_t> rows;  // key -> generation
  uint32_t added = 0;
  uint32_t changed = 0;
  uint32_t removed = 0;
  uint32_t keyReports = 0;
  uint32_t unknownRemovals = 0;
  std::function<void(char const* what, uint32_t key)> during;

  Notifications callbacks() {
    return Notifications(
        [] {},
        [this](SelfCheckRecord const& v) {
          EXPECT_TRUE(v.consistent()) << v;
          auto [it, fresh] = rows.insert({v.key_.id, v.generation});
          if (fresh) {
            ++added;
          } else {
            it->second = v.generation;
            ++changed;
          }
          if (during) during("value", v.key_.id);
        },
        [this](IdKey const& k) {
          ++keyReports;
          rows[k.id] = 0;
          if (during) during("key", k.id);
        },
        [this](IdKey const& k) {
          if (rows.erase(k.id) == 0) ++unknownRemovals;
          ++removed;
          if (during) during("removed", k.id);
        });
  }
  uint32_t reports() const { return added + changed + removed + keyReports; }
  void clearCounts() { added = changed = removed = keyReports = unknownRemovals = 0; }
};

// The front end as a shadow sees it.
struct TestFrontEnd {
  Contents contents;
  Notifications active = contents.callbacks();
  std::vector<std::string> corruptions;
  std::vector<bool> readySignals;
  int disconnects = 0;
  std::string rootPath;
  // What a corruption report and a lost connection do besides recording:
  // by default the report detaches the shadow and writes the marker.
  std::function<void()> detachShadow;
  std::function<void()> onDisconnect;
  std::function<void(bool)> onReady;

  TestFrontEnd() = default;
  // The callbacks point into this object.
  TestFrontEnd(TestFrontEnd const&) = delete;
  TestFrontEnd& operator=(TestFrontEnd const&) = delete;
  // Forgets everything recorded (the root path and the hooks stay).
  void reset() {
    contents = Contents();
    active = contents.callbacks();
    corruptions.clear();
    readySignals.clear();
    disconnects = 0;
  }

  Dovra::Platform::DebugHandler& debugHandler() const { return handler(); }
  Notifications const& notifySet() const { return active; }
  Notifications& notify() { return active; }
  void collectionReadyIs(bool ready) {
    readySignals.push_back(ready);
    if (onReady) onReady(ready);
  }
  void corruptionDetected(std::string const& reason) {
    corruptions.push_back(reason);
    if (detachShadow) detachShadow();
    Quipu::Util::writeCorruptionFile(handler(), rootPath, reason);
  }
  void handleDisconnect() {
    ++disconnects;
    if (onDisconnect) onDisconnect();
  }
};

// A store that keeps, per slot, the record last read there. Deliveries
// read the slot with the reader's getValue (damage raises); a live
// notification that would remove or re-key an entry is declined while the
// queue reader says it is no longer live. `failAt` makes the delivery of a
// slot raise.
template <typename Shadow>
class ModelStore : public Quipu::ShadowStoreBase<IdKey, SelfCheckRecord> {
 public:
  explicit ModelStore(Shadow& shadow) : shadow_(shadow) {}

  static inline std::function<bool(uint32_t slot)> failAt;
  static inline std::function<bool(uint32_t slot)> corruptAt;
  static inline bool failInitialize = false;
  static inline int built = 0;
  static inline int destroyed = 0;
  static void reset() {
    failAt = nullptr;
    corruptAt = nullptr;
    failInitialize = false;
    built = destroyed = 0;
  }
  ~ModelStore() override { ++destroyed; }

  bool initialize() override { return !failInitialize; }
  void flush() override {
    for (auto& s : slots_) {
      if (!s) continue;
      IdKey const k = s->key_;
      s.reset();
      shadow_.reader().counters().members -= 1;
      if (shadow_.flags() & 4u) shadow_.map()->notify().keyRemoved(k);
    }
    slots_.clear();
  }
  bool doSlot(unsigned slot, unsigned long long sequence, bool compare) override {
    if (failAt && failAt(slot)) throw Dovra::MemoryResourceException("ModelStore::doSlot() no memory", true);
    if (corruptAt && corruptAt(slot)) {
      throw Dovra::CorruptionDetectedException("ModelStore::doSlot() damaged slot " + std::to_string(slot), true);
    }
    if (slot >= slots_.size()) slots_.resize(slot + 1);
    SelfCheckRecord v;
    bool const occupied = shadow_.reader().getValue(slot, v, nullptr);
    std::optional<SelfCheckRecord>& mine = slots_[slot];
    bool const live = sequence != ~0ull;
    bool const rekeyed = mine && (!occupied || !(mine->key_ == v.key_));
    if (live && rekeyed && !shadow_.conquer().validateNotif()) return false;
    auto& notify = shadow_.map()->notify();
    if (rekeyed) {
      IdKey const gone = mine->key_;
      mine.reset();
      shadow_.reader().counters().members -= 1;
      notify.keyRemoved(gone);
    }
    if (!occupied) return true;
    if (compare && mine && *mine == v) return true;
    if (!mine) shadow_.reader().counters().members += 1;
    mine = v;
    if (shadow_.flags() & 1u) {
      notify.keyChanged(v.key_);
    } else {
      notify.valueChanged(v);
    }
    return true;
  }
  SelfCheckRecord const& directLookup(IdKey const& key, bool& found, void* out) const override {
    return lookup(key, found, out);
  }
  SelfCheckRecord const& lookup(IdKey const& key, bool& found, void* out) const override {
    for (auto const& s : slots_) {
      if (s && s->key_ == key) {
        found = true;
        if (out) *static_cast<SelfCheckRecord*>(out) = *s;
        return *s;
      }
    }
    found = false;
    return shadow_.ops().defaultValue();
  }
  bool first(unsigned, SelfCheckRecord& value, Quipu::IterHint&) const override {
    return after(nullptr, value);
  }
  bool next(IdKey const& key, SelfCheckRecord& value, Quipu::IterHint&) const override {
    return after(&key, value);
  }
  uint32_t numSlots() const override { return uint32_t(slots_.size()); }
  void validateVersionAnchor() const override {}
  Mem::CacheVersionAnchor getCacheVersionAnchor() const override { return {}; }
  std::string failedKey() const override { return std::string(); }

 private:
  // The entry with the smallest key above `key` (all when null).
  bool after(IdKey const* key, SelfCheckRecord& value) const {
    SelfCheckRecord const* best = nullptr;
    for (auto const& s : slots_) {
      if (!s || (key && !(*key < s->key_))) continue;
      if (!best || s->key_ < best->key_) best = &*s;
    }
    if (best) value = *best;
    return best != nullptr;
  }

  Shadow& shadow_;
  std::vector<std::optional<SelfCheckRecord>> slots_;
};

template <typename Shadow>
struct ModelStores {
  // Runs before each store is made: after the reader attached, before the
  // queue is.
  static inline std::function<void()> beforeStore;
  static std::unique_ptr<typename Shadow::StoreType> newStore(Shadow& shadow, bool, bool) {
    if (beforeStore) beforeStore();
    ++ModelStore<Shadow>::built;
    return std::make_unique<ModelStore<Shadow>>(shadow);
  }
};

using ModelShadow = Quipu::QuipuShadow<IdKey, SelfCheckRecord, TestFrontEnd, CheckOps, ModelStores>;
using Model = ModelStore<ModelShadow>;

// The writer of the test's table, with the contents it wrote.
class Writer {
 public:
  static constexpr char const* TABLE = "status/shadowed";

  explicit Writer(bool prune = true, uint32_t maxSize = 1u << 16) {
    md_.localMem = false;
    md_.maxSize = maxSize;
    md_.pruneConquer = prune;
    start();
  }
  void start() {
    w_ = std::make_unique<CheckWriter>(handler(), TABLE, CheckOps(), md_, "ShadowTableTest");
    w_->initialize();
  }
  void stop() { w_.reset(); }

  void put(uint32_t key) { w_->write(SelfCheckRecord(IdKey{key}, ++generation_[key]), true); }
  void drop(uint32_t key) {
    w_->remove(IdKey{key}, nullptr);
    generation_.erase(key);
  }
  std::map<uint32_t, uint32_t> const& contents() const { return generation_; }
  CheckWriter& writer() { return *w_; }
  uint32_t fenix() const { return w_->fenixId(); }
  // Every reader acknowledged the writer's last notification.
  bool acknowledged() const {
    auto const& q = w_->conquerWriter();
    return q.lowestSequence("") == q.currentSequence();
  }

 private:
  Quipu::MapDescriptor md_;
  std::unique_ptr<CheckWriter> w_;
  std::map<uint32_t, uint32_t> generation_;
};

// The table front end with the path an owner would give it.
struct ShadowMap : Quipu::QuipuMap<IdKey, SelfCheckRecord, CheckOps> {
  using Base = Quipu::QuipuMap<IdKey, SelfCheckRecord, CheckOps>;
  using Shadow = Quipu::QuipuShadow<IdKey, SelfCheckRecord, Base, CheckOps>;
  void pathIs(std::string const& path) { path_ = path; }
  // The shadow serving the table now, null when none does.
  Shadow* shadow() const { return dynamic_cast<Shadow*>(impl_.get()); }
};

// A shadow-mode table front end of the test's table with an owner whose
// callbacks build its contents.
struct FollowingTable {
  ShadowMap table;
  Contents owner;

  FollowingTable() {
    table.pathIs(Writer::TABLE);
    table.entityNotifyIs(owner.callbacks());
  }
  void open(Quipu::QuipuType mode = Quipu::QuipuType::shadow) {
    Quipu::MapDescriptor md;
    md.mode = mode;
    md.localMem = false;
    md.notifyFlush = true;
    table.init(md);
  }
  // Consuming, with everything the writer issued acknowledged.
  bool following(Writer const& writer) {
    return run([&] {
      auto* s = table.shadow();
      return s != nullptr && s->conquer().enabled && writer.acknowledged();
    });
  }
};

// A private base directory and a front end; shadows are built by the test.
struct ShadowTable : ::testing::Test {
  TestSupport::TempDir dir{"shadowtable"};
  TestFrontEnd frontEnd;
  Dovra::Platform::CaptureSink traces;

  void SetUp() override {
    Dovra::Platform::levelMaskIs("ShadowTableTest", 0x3f);
    Quipu::RootPath::baseDirectoryIs(dir.path());
    frontEnd.rootPath = dir.path() + "/" + Writer::TABLE;
    Model::reset();
    ModelStores<ModelShadow>::beforeStore = nullptr;
  }
  void TearDown() override {
    loopTurns();
    if (HasFailure()) {
      // What the table code traced, to see why.
      for (auto const& r : traces.records()) {
        if (r.level <= 2) std::cerr << r.handler << "/" << r.level << " " << r.text << "\n";
      }
    }
    Quipu::RootPath::baseDirectoryIs("");
    Model::reset();
    ModelStores<ModelShadow>::beforeStore = nullptr;
    Dovra::Platform::levelMaskIs("ShadowTableTest", 0x1);
  }

  // A shadow of the test's table owned by the test; a corruption report
  // detaches it, as the front end would.
  template <typename Shadow = ModelShadow>
  std::unique_ptr<Shadow> newShadow(uint32_t flags = 0) {
    auto s = std::make_unique<Shadow>(handler(), Writer::TABLE, CheckOps(), &frontEnd, flags);
    Shadow* raw = s.get();
    frontEnd.detachShadow = [raw] { raw->detach(); };
    return s;
  }
  std::string marker() const {
    std::string content, error;
    Mem::readSmallFile(frontEnd.rootPath, Quipu::Util::CORRUPTION_FILE, 4096, content, error);
    return content;
  }
};

// A table front end `t` (built by the test) following a real writer, with
// the owner's copy its callbacks build.
struct FrontEndTable : ShadowTable {
  std::unique_ptr<Writer> writer;
  std::unique_ptr<ShadowMap> t;
  Contents owner;

  void SetUp() override {
    ShadowTable::SetUp();
    owner = Contents();
    writer = std::make_unique<Writer>();
  }
  void TearDown() override {
    t.reset();
    loopTurns();
    if (writer) writer->writer().cleanup();
    writer.reset();
    ShadowTable::TearDown();
  }
};

}  // namespace ShadowTableTest
