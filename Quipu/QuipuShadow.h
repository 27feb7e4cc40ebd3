// Quipu::QuipuShadow: a table implementation that keeps a private copy of a
// table another process writes, in mode "shadow" (keys and values) or
// "keyshadow" (keys only; values are read from the writer's file per call),
// and reports every change through the front end's callbacks.
//
// It owns, in this order:
//   rootPath_  the table's directory
//   reader_    a plain reader (Quipu/QuipuReader.h) of the writer's "slots"
//              and "buckets" files, holding the one Quipu::ReaderCounters
//              block of the whole shadow
//   syncer_    the full (re)synchronisation (Quipu/Syncer.h)
//   conquer_   the consumer of the writer's notification queue with its
//              wake-up channel (Quipu/ConquerReader.h)
//   store_     the private copy (Quipu/ShadowStore.h; the keys-only one in
//              mode keyshadow), made by the first initialize()
// Every change enters the store through doSlot(): the queue reader for each
// live notification, the Syncer for every slot of a walk. The shadow itself
// calls no change callback.
//
// API (from the front end, Quipu/QuipuMap.h; everything on the thread that
// runs the event loop):
//
//   QuipuShadow<K, V, Map, Ops> s(handler, "status/groupRecord", ops, &map, flags);
//       flags: bit 0 keyshadow, bit 1 asynchronous (the first walk runs
//       from the event loop), bit 2 notifyFlush (a detach reports every key
//       it drops)
//   s.yieldTimeIs(t); s.sampleIs(n); s.notifying(on);   before and after
//   s.initialize()   first call: attach the reader, make the store, attach
//                    the queue, take the writer's newest sequence, report it,
//                    start the first walk; later calls reconnect (and a
//                    comparing walk follows)
//   s.detach()       stop, close, unmap, flush; the store object stays
//   lookup / first / next / directLookup, members(), capacity(),
//   readerCounters(), sequence(), quiesced(), mountStatus() (0 built,
//   1 initialized, 2 connected), fenixId(), version anchors
//
// What the Map gives the shadow: debugHandler(), corruptionDetected(reason),
// collectionReadyIs(ready), handleDisconnect(), and what its store calls.
//
// Course of a shadow: the first initialize() runs the first walk (whole
// and at once, or from the event loop when asynchronous); its completion
// records the start sequence as applied, switches queue consumption on as
// soon as the writer acknowledged this reader, and then tells the front end
// once that the collection is ready (an exception of the owner's ready or
// collection callback is traced at level 0 and goes no further: the shadow
// goes on following the writer). Every acknowledgement switches
// consumption off again; when the writer pruned its queue beyond what this
// reader reported, a comparing walk (resync) brings the copy up to date and
// switches consumption back on when it completes; otherwise consumption
// resumes at once after the last applied change. A reconnect to the same
// writer (initialize() on an initialized shadow, after the connection was
// lost) sends the applied sequence, and the writer's first acknowledgement
// starts a comparing walk before consumption goes on: a writer killed
// between a change and its notification and restarted on its kept files
// (the same fenix id) has changes no notification announces. A writer whose
// newest sequence lies below the applied one is corruption. quiesced() is
// false from the reconnect until that walk completes.
//
// The writer's newest sequence is the last entry of its active queue file,
// or its prune point when a compaction left that file empty; 0 means the
// queue never held a notification and the table is empty.
//
// Failures of a first initialize() leave nothing live: whatever was
// attached (files, connection, walk) is released again before it returns
// false or raises, also when the front end detached the shadow from inside
// it (a corruption the walk reported, an owner callback). Corruption raised
// inside initialize() is reported once to the front end
// (map_->corruptionDetected, which detaches the table and records the
// reason) and initialize() returns false; corruption met by a
// resynchronisation is reported the same way. Other exceptions pass through
// (the front end frees the shadow); a resynchronisation that cannot start
// for another reason ends the connection (the reconnect tries again), and
// is reported the same way after RESYNC_ATTEMPTS tries in a row.
//
// Re-entrancy: a store callback may detach the shadow in the middle of a
// delivery, a walk or a flush (a detach from inside detach only traces); the
// front end never destroys the shadow under its own stack (replaced
// implementations are freed on the next loop turn).
//
// Lookups from inside a first walk's callbacks: the walk reports its
// entries once the private index holds them all, so a lookup or walk made
// from a callback finds every entry of the walk (Quipu/ShadowStore.h).
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>

#include "Dovra/Assert.h"
#include "Dovra/Debug.h"
#include "Dovra/Exception.h"
#include "Quipu/ConquerReader.h"
#include "Quipu/ConsistentRead.h"
#include "Quipu/KeyShadowStore.h"
#include "Quipu/QuipuBase.h"
#include "Quipu/QuipuReader.h"
#include "Quipu/RootPath.h"
#include "Quipu/ShadowStore.h"
#include "Quipu/Syncer.h"

namespace Quipu {

// Held by every shadow, never called: a handler named
// "Quipu-DummyShadowNotifier" exists while a shadow does.
template <typename Key, typename Value>
class DummyShadowNotifier : public Dovra::Debuggable {
 public:
  DummyShadowNotifier() : Dovra::Debuggable(std::string("Quipu-DummyShadowNotifier")) {}
  ~DummyShadowNotifier() = default;
};

// Declared with its default store policy in Quipu/ConquerReader.h.
template <typename Key, typename Value, typename Map, typename OpsT, template <typename> class Stores>
class QuipuShadow : public QuipuBase<Key, Value, OpsT>, public Dovra::Debuggable {
  using Base = QuipuBase<Key, Value, OpsT>;

 public:
  using ReaderType = QuipuReader<Key, Value, OpsT>;
  using ConquerType = ConquerReader<Key, Value, Map, OpsT, QuipuShadow>;
  using SyncerType = Syncer<QuipuShadow>;
  using StoreType = ShadowStoreBase<Key, Value>;
  using MapType = Map;

  static constexpr uint32_t KEYSHADOW = 1u;
  static constexpr uint32_t ASYNCHRONOUS = 2u;
  static constexpr uint32_t NOTIFY_FLUSH = 4u;
  // resync() calls in a row whose walk cannot start (other than for
  // damaged files) before the shadow reports it through the front end.
  static constexpr uint32_t RESYNC_ATTEMPTS = 5;

  QuipuShadow(Dovra::Platform::DebugHandler& handler, std::string const& name, OpsT const& ops, Map* map,
              uint32_t flags)
      : Base(ops),
        Dovra::Debuggable(handler),
        rootPath_(handler, name, false),
        reader_(handler, name, ops),
        syncer_(this, handler, &reader_.counters()),
        conquer_(this, handler, rootPath_, &reader_.counters()),
        map_(map),
        flags_(flags) {}
  // Frees the store first, then the parts in reverse order; runs no
  // detach(), closes nothing gracefully and calls no callback.
  ~QuipuShadow() override { store_.reset(); }

  // ------------------------------------------------------------ lifecycle

  bool initialize() override;
  void detach() override;

  // ------------------------------------------------------------ reads

  Value const* lookup(Key const& key, bool& found, void* out) const override {
    if (!store_) return notFound(found, out);
    return &store_->lookup(key, found, out);
  }
  bool first(Value& value, IterHint& hint) const override { return store_ && store_->first(0, value, hint); }
  bool next(Key const& key, Value& value, IterHint& hint) const override {
    return store_ && store_->next(key, value, hint);
  }
  Value const* directLookup(Key const& key, bool& found, void* out) const override {
    if (!store_) return notFound(found, out);
    return &store_->directLookup(key, found, out);
  }
  uint32_t members() const override { return reader_.counters().members; }
  uint32_t minSize() const override { return 0; }
  uint32_t maxSize() const override { return reader_.maxSize(); }
  uint32_t capacity() const override { return reader_.capacity(); }
  QuipuType type() const override { return QuipuType::shadow; }
  ReaderCounters readerCounters() const override { return reader_.readerCounters(); }
  uint64_t sequence() const override { return reader_.counters().sequence(); }
  // Not while a walk is owed or pending: the copy is complete only once it
  // ends.
  bool quiesced() const override {
    return reader_.isInitialized() && !compareOwed_ && syncer_.done() && conquer_.quiesced();
  }
  RootPath rootPath() const override { return rootPath_; }
  std::string quipuName() const override { return rootPath_.quipuName(); }
  int mountStatus() const override {
    int const status = conquer_.connected ? 2 : (this->initialized ? 1 : 0);
    DOVRA_TRACE(debugHandler(), 5, "QuipuShadow::mountStatus(): " << status);
    return status;
  }
  uint32_t fenixId() const override { return reader_.fenixId(); }
  void validateVersionAnchor() const override {
    if (!store_) throw Base::unimplemented("validateVersionAnchor");
    store_->validateVersionAnchor();
  }
  Mem::CacheVersionAnchor getCacheVersionAnchor() const override {
    if (!store_) throw Base::unimplemented("getCacheVersionAnchor");
    return store_->getCacheVersionAnchor();
  }

  // ------------------------------------------------------------ settings

  void notifying(bool on) override;
  void yieldTimeIs(double const& t) override {
    DOVRA_TRACE(debugHandler(), 5, "QuipuShadow()::yieldTimeIs() yieldTime: " << t);
    yieldTime_ = t;
  }
  void sampleIs(uint32_t n) override {
    DOVRA_TRACE(debugHandler(), 5, "QuipuShadow()::sampleIs() sample: " << n);
    sample_ = n;
  }

  // ------------------------------------------------------------ the course of a shadow

  // The first attach, or a reconnect (initialize() without the corruption
  // report).
  bool doInitialize();
  // The last slot of a walk was handed over (the Syncer).
  void syncComplete();
  // Switches queue consumption on when the walk is done and the writer has
  // acknowledged this reader.
  void maybeEnableConquer();
  // The writer pruned its queue past this reader's report, or the shadow
  // reconnected (compareOwed()): a comparing walk, which records the
  // writer's newest sequence as applied when it completes; queue
  // consumption stays off until then.
  void resync();
  // A reconnect made since the last comparing walk started: the writer's
  // next acknowledgement starts one.
  bool compareOwed() const { return compareOwed_; }
  // Whether the writer's slot `slot` holds an entry (a status read that
  // never raises corruption: damage and slots beyond the writer's count
  // read as empty).
  bool sharedSlotOccupied(uint32_t slot) const { return reader_.safeValue(slot, nullptr, nullptr); }

  // ------------------------------------------------------------ parts

  ReaderType& reader() { return reader_; }
  ReaderType const& reader() const { return reader_; }
  ConquerType& conquer() { return conquer_; }
  ConquerType const& conquer() const { return conquer_; }
  SyncerType const& syncer() const { return syncer_; }
  StoreType* store() const { return store_.get(); }
  Map* map() const { return map_; }
  uint32_t flags() const { return flags_; }
  bool notifyingFlag() const { return notifying_; }
  double yieldTime() const { return yieldTime_; }
  uint32_t sample() const { return sample_; }
  uint64_t syncStartSequence() const { return syncStartSequence_; }
  bool collectionReady() const { return collectionReady_; }
  RootPath const& root() const { return rootPath_; }

 private:
  friend ConquerType;
  friend SyncerType;

  Value const* notFound(bool& found, void* out) const {
    found = false;
    if (out != nullptr) *static_cast<Value*>(out) = this->ops_.defaultValue();
    return &this->ops_.defaultValue();
  }
  // The writer's newest queue sequence with both shared files remapped to
  // the counts the writer published meanwhile (repeated until neither
  // remapped, a bounded number of times).
  uint64_t settledLatestSequence(char const* function);
  // Stops the walk and the queue consumer, closes the connection, unmaps
  // the queue and the reader's files, flushes the copy.
  void release();
  bool firstInitialize();

  RootPath rootPath_;
  ReaderType reader_;
  SyncerType syncer_;
  ConquerType conquer_;
  DummyShadowNotifier<Key, Value> notifier_;
  Map* map_;
  std::unique_ptr<StoreType> store_;
  uint32_t flags_;
  bool notifying_ = true;
  double yieldTime_ = 0.05;
  uint32_t sample_ = 8;
  uint64_t syncStartSequence_ = 0;
  bool collectionReady_ = false;
  bool compareOwed_ = false;
  // resync() calls in a row whose walk could not start.
  uint32_t failedResyncs_ = 0;
  // The reader, store or queue are attached (from the first initialize()
  // until a detach), including while that initialize() still runs.
  bool attached_ = false;
};

// ==================================================================== the stores

// The stores of a shadow: the value store, or in keyshadow mode the
// keys-only store. Tests pass a policy of their own.
template <typename Shadow>
struct ShadowStores {
  static std::unique_ptr<typename Shadow::StoreType> newStore(Shadow& shadow, bool keysOnly, bool notifyFlush);
};

// ==================================================================== lifecycle

template <typename K, typename V, typename M, typename O, template <typename> class S>
bool QuipuShadow<K, V, M, O, S>::initialize() {
  try {
    return doInitialize();
  } catch (Dovra::CorruptionDetectedException const& e) {
    DOVRA_TRACE(debugHandler(), 0, "QuipuShadow::initialize() corruption detected: " << e.msg());
    map_->corruptionDetected(e.msg());
    return false;
  }
}

template <typename K, typename V, typename M, typename O, template <typename> class S>
bool QuipuShadow<K, V, M, O, S>::doInitialize() {
  if (!this->initialized) return firstInitialize();

  // A reconnect to the writer this shadow attached to. The connection was
  // lost because that writer stopped (or dropped this reader), and a writer
  // restarted on its kept files may hold changes its queue never announced:
  // its predecessor was killed after storing a change and before queueing
  // its notification, or after turning the slot's older notification into a
  // tombstone and before appending the new one (the queue then ends in a
  // tombstone). So the copy owes a comparing walk, which the writer's first
  // acknowledgement starts (resync()) before consumption goes on.
  if (conquer_.connected) return true;
  conquer_.doConnect();
  if (!conquer_.connected) return true;
  compareOwed_ = true;
  uint64_t const applied = reader_.counters().sequence();
  uint64_t const latest = conquer_.latestSequence();
  if (latest < applied) {
    std::ostringstream text;
    text << "QuipuShadow::doInitialize() bad reader "
         << "sequence:" << applied << " writer sequence:" << latest;
    throw Dovra::CorruptionDetectedException(text.str(), true);
  }
  conquer_.sendSequence(applied);
  DOVRA_TRACE(debugHandler(), 1, "QuipuShadow::doInitialize() now connected, seq:" << applied
                                                                                << " latestSeq:" << latest);
  return true;
}

template <typename K, typename V, typename M, typename O, template <typename> class S>
bool QuipuShadow<K, V, M, O, S>::firstInitialize() {
  auto& h = debugHandler();
  if (!reader_.initialize()) {
    DOVRA_TRACE(h, 0, "QuipuShadow::initialize() quipu.initialize() Failed");
    return false;
  }
  attached_ = true;
  try {
    // A shadow initialized again after a detach starts from a new store and
    // a walk of its own.
    syncer_.reset(!notifying_);
    conquer_.enabled = false;
    conquer_.notifying(notifying_);
    store_.reset();
    store_ = S<QuipuShadow>::newStore(*this, (flags_ & KEYSHADOW) != 0, (flags_ & NOTIFY_FLUSH) != 0);
    if (!store_->initialize()) {
      release();
      return false;
    }
    if (!conquer_.initialize()) {
      DOVRA_TRACE(h, 0, "QuipuShadow::initialize() conquer_.initialize() Failed");
      release();
      return false;
    }
    uint64_t const latest = settledLatestSequence("initialize");
    syncStartSequence_ = latest;
    uint32_t n = reader_.capacity();
    if (conquer_.connected) conquer_.sendSequence(latest);
    DOVRA_TRACE(h, 1, "QuipuShadow::initialize() Synchronizing into local shadow,"
                          << " latestSeq:" << latest << " numSlots:" << n << " connected:" << conquer_.connected
                          << " asynchronous:" << ((flags_ & ASYNCHRONOUS) != 0));
    if (latest == 0) {
      n = 0;
    } else if (n == 0) {
      // The writer's files say it has changed slots it has none of.
      throw Dovra::CorruptionDetectedException("QuipuShadow::initialize() slot capacity must be greater than 0",
                                               true);
    }
    syncer_.sync(n, false);
  } catch (...) {
    if (attached_) release();
    throw;
  }
  if (!attached_) {
    // Detached from inside the walk (its corruption report, an owner
    // callback): nothing is left attached, and the front end keeps the
    // shadow in its placeholder.
    DOVRA_TRACE(h, 1, "QuipuShadow::initialize() detached during the first synchronization");
    return false;
  }
  this->initialized = true;
  return true;
}

template <typename K, typename V, typename M, typename O, template <typename> class S>
void QuipuShadow<K, V, M, O, S>::detach() {
  if (!attached_) {
    DOVRA_TRACE(debugHandler(), 5, "QuipuShadow::detach() already detached");
    return;
  }
  release();
  DOVRA_TRACE(debugHandler(), 2, "QuipuShadow::detach() detached");
}

template <typename K, typename V, typename M, typename O, template <typename> class S>
void QuipuShadow<K, V, M, O, S>::release() {
  // Marked detached first: a callback of the flush below that detaches
  // again finds nothing to do.
  attached_ = false;
  this->initialized = false;
  syncer_.notifying(false);
  if (conquer_.connected) conquer_.doCloseWriterConnection(true);
  conquer_.notifying(false);
  conquer_.detachConquer();
  reader_.detach();
  if (store_) store_->flush();
}

// ==================================================================== settings

template <typename K, typename V, typename M, typename O, template <typename> class S>
void QuipuShadow<K, V, M, O, S>::notifying(bool on) {
  DOVRA_TRACE(debugHandler(), 5, "QuipuShadow()::notifying() notifying: " << on);
  notifying_ = on;
  syncer_.notifying(on);
  conquer_.notifying(notifying_);
}

// ==================================================================== synchronisation

template <typename K, typename V, typename M, typename O, template <typename> class S>
uint64_t QuipuShadow<K, V, M, O, S>::settledLatestSequence(char const* function) {
  for (uint32_t pass = 1;; ++pass) {
    uint64_t const latest = conquer_.latestSequence();
    bool const slots = reader_.slotTable().doResize();
    bool const buckets = reader_.bucketTable().doResize();
    if (!slots && !buckets) return latest;
    if (pass >= ReadBounds::remapPasses) {
      std::ostringstream text;
      text << "QuipuShadow::" << function << "() gave up after " << pass
           << " passes, the writer changed the table's counts before each";
      throw Dovra::CorruptionDetectedException(text.str(), true);
    }
  }
}

template <typename K, typename V, typename M, typename O, template <typename> class S>
void QuipuShadow<K, V, M, O, S>::syncComplete() {
  syncer_.cancel();
  ReaderCounters& c = reader_.counters();
  c.syncSequenceIs(syncStartSequence_);
  c.sequenceIs(syncStartSequence_);
  DOVRA_TRACE(debugHandler(), 1, "QuipuShadow::syncComplete() Synchronization complete, seq:" << syncStartSequence_);
  // The walk is complete and consumption is switched on before the front
  // end hears of readiness: whatever its callbacks do (raise, detach), the
  // shadow goes on applying changes (a detach stops it in its own way).
  bool const first = !collectionReady_;
  collectionReady_ = true;  // the front end hears of readiness once per shadow
  maybeEnableConquer();
  if (!first) return;
  try {
    map_->collectionReadyIs(true);
  } catch (Dovra::AssertException const&) {
    throw;
  } catch (std::exception const& e) {
    // An owner's ready or collection callback: it has been told, and its
    // exception has nowhere to go but out of the event loop.
    DOVRA_TRACE(debugHandler(), 0, "QuipuShadow::syncComplete() the ready signal failed: " << e.what());
  }
}

template <typename K, typename V, typename M, typename O, template <typename> class S>
void QuipuShadow<K, V, M, O, S>::maybeEnableConquer() {
  bool const done = syncer_.done();
  bool const ready = conquer_.conquerReady;
  DOVRA_TRACE(debugHandler(), 5,
              "QuipuShadow::maybeEnableConquer() syncer done:" << done << ", conquer ready:" << ready);
  if (!done || !ready) return;
  conquer_.enabled = true;
  conquer_.handleEnabled();
}

template <typename K, typename V, typename M, typename O, template <typename> class S>
void QuipuShadow<K, V, M, O, S>::resync() {
  uint64_t latest = 0;
  try {
    latest = settledLatestSequence("resync");
  } catch (Dovra::CorruptionDetectedException const& e) {
    // Damaged files: the table detaches and records it (its remount
    // validates the files again), rather than reconnecting to the same
    // damage over and over.
    DOVRA_TRACE(debugHandler(), 0, "QuipuShadow::resync() corruption detected: " << e.msg());
    map_->corruptionDetected(e.msg());
    return;
  } catch (Dovra::AssertException const&) {
    throw;
  } catch (std::exception const& e) {
    // Anything else (a remap without memory) leaves the acknowledgement
    // hook, and the state machine ends the connection: the reconnect, whose
    // acknowledgement comes here again, tries again. A walk that cannot
    // start a few times in a row is reported instead, as damage is: the
    // table detaches and its remount timer tries later, rather than the
    // shadow reconnecting on every turn of the event loop.
    if (++failedResyncs_ < RESYNC_ATTEMPTS) throw;
    std::ostringstream text;
    text << "QuipuShadow::resync() failed " << failedResyncs_ << " times: " << e.what();
    failedResyncs_ = 0;
    DOVRA_TRACE(debugHandler(), 0, text.str());
    map_->corruptionDetected(text.str());
    return;
  }
  failedResyncs_ = 0;
  compareOwed_ = false;
  syncStartSequence_ = latest;
  uint32_t const n = std::max(reader_.capacity(), store_ ? store_->numSlots() : 0u);
  reader_.counters().resyncs += 1;
  DOVRA_TRACE(debugHandler(), 1, "QuipuShadow::resync() Out-of-sync, re-synchronizing local shadow "
                                     << " latestSeq:" << latest << " numSlots:" << n
                                     << " connected:" << conquer_.connected);
  syncer_.sync(n, true);
}

// ==================================================================== default stores

template <typename Shadow>
std::unique_ptr<typename Shadow::StoreType> ShadowStores<Shadow>::newStore(Shadow& shadow, bool keysOnly,
                                                                           bool notifyFlush) {
  using K = typename Shadow::KeyType;
  using V = typename Shadow::ValueType;
  using O = typename Shadow::OpsType;
  using M = typename Shadow::MapType;
  using R = typename Shadow::ReaderType;
  using C = typename Shadow::ConquerType;
  Dovra::Platform::DebugHandler& h = shadow.debugHandler();
  if (keysOnly) {
    return std::make_unique<KeyShadowStore<K, V, O, M, R, C>>(h, &shadow.reader(), &shadow.conquer(), shadow.map(),
                                                              notifyFlush, shadow.root());
  }
  return std::make_unique<ShadowStore<K, V, ValueShadowSlot<K, V, O, M>, O, ValueShadowCache<K, V, O>, M, R, C>>(
      h, &shadow.reader(), &shadow.conquer(), shadow.map(), notifyFlush);
}

}  // namespace Quipu
