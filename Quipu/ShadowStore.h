// Quipu::ShadowStore: the private copy a shadow keeps of a table that
// another process writes, and Quipu::ShadowStoreBase, the interface through
// which the shadow's feeders deliver slots and the shadow answers reads.
//
// The store is an array of slots in private memory in which slot i mirrors
// slot i of the table's "slots" file, with a private hash index
// (Quipu/ShadowHashMap.h) over the slots in use. Two kinds exist for every
// table:
//   value store     ShadowStore<K, V, ValueShadowSlot, Ops, ValueShadowCache,
//                   Map>: key and record of every entry (shadow mode);
//   keys-only store ShadowStore<K, V, KeyShadowSlot, Ops, KeyShadowCache,
//                   Map>: keys only, records read from shared memory when
//                   asked (keyshadow mode; built as the base of the key
//                   shadow store, Quipu/KeyShadowStore.h).
//
// API (everything from one thread, the host's event loop):
//
//   ShadowStore<...> store(handler, &reader, &conquer, &map, notifyFlush);
//   store.initialize()       usable: the index has two empty buckets, the
//                            array is still empty; false when the index
//                            cannot get its bucket array
//   store.doSlot(slot, sequence, compare)
//                            the only way changes enter the store: the
//                            queue reader for each live notification, the
//                            resynchroniser for every slot of a full walk
//                            (sequence SYNC_SEQUENCE, all 64 bits set)
//   store.lookup(key, found, out), first(bucket, value, hint),
//   next(key, value, hint)   the shadow's reads of the private copy
//   store.directLookup(key, found, out)   the plain reader's lookup in the
//                            shared files
//   store.flush()            every entry leaves (each removed key reported
//                            through the active Notify set when notifyFlush),
//                            the array is released; called at detach
//   store.numSlots()         slots in the private array
//   store.failedKey()        the key whose callback raised in the last
//                            delivery that raised (text; empty: none)
//   store.getCacheVersionAnchor(), validateVersionAnchor()
//                            the anchor of the last lookup's answer
//   store.walkBegin(n, compare), walkStep(step), walkAbandon()
//                            the walks the store makes itself, in steps
//                            the resynchroniser times (Quipu/Syncer.h)
//
// Delivery (doSlot). A notification only says "look at slot s": the store
// reads shared slot s consistently through the reader and makes private
// slot s what it finds, reporting the difference through the front end's
// active Quipu::Notify set:
//   - slot s holds the key private slot s held: the record is refreshed and
//     reported (valueChanged; keyChanged for the keys-only kind);
//   - slot s holds a new key: the old key leaves the index and is reported
//     (keyRemoved), then the new one enters and is reported; a key that the
//     index holds in another slot (the writer moved it) takes its new slot
//     and is reported only when its record differs;
//   - slot s is empty (or beyond the writer's count): the key leaves and is
//     reported (keyRemoved), and the array may shrink.
// A live notification (any sequence but SYNC_SEQUENCE) is recorded as the
// applied sequence (ReaderCounters::sequence) once the private copy holds
// the change it stands for, before that change's callback runs (which so
// sees it): for a re-keyed slot, after the old key left and the new one
// came in, so not yet while the old key's removal is reported. One
// that finds its slot re-keyed or emptied is refused (false, nothing
// changed) when the queue reader says it may have been tombstoned
// (ConquerReader::validateNotif: the entry at its position is a tombstone,
// or the queue switched files): the writer notified the slot again, and the
// later notification applies the change. A synchronisation delivery is
// never refused and records no sequence; with `compare` set it reports
// only records that differ from the private ones.
//
// What a delivery never does:
//   - report one version of a shared slot twice (value kind): a live
//     notification that finds the slot at the very version it delivered
//     last reports nothing. That happens when several notifications of a
//     slot arrive after its last change (the writer's slot shrink moves an
//     entry into a slot whose removal it has just notified; consumption
//     restarts from the last change a full walk took in). The status word
//     tells, with the slot-file generation, or, across a growth of the
//     file, with an equal record;
//   - turn damage into a removal: a shared slot that cannot be read
//     consistently even after the reader's remaps, or whose copy through
//     the lookaside slot is another slot's record, raises
//     Dovra::CorruptionDetectedException out of doSlot with the private
//     slot, the index and the applied sequence as they were; both feeders
//     report it to the front end's corruption handling;
//   - touch private memory after a callback that detached the shadow: a
//     flush from inside a delivery (the front end's detach) empties the
//     index and clears `initialized_` at once, but keeps the array's memory
//     until the delivery returns, so the callback's arguments and the
//     references lookups handed out stay valid to its end.
// Both delivery pointers are cleared on every way out, an exception
// included. An exception of a callback passes to the feeder, with the
// callback's key kept for failedKey(), and what the private copy holds
// stays. A change callback that raised has received its change: its
// notification counts as applied (consumption resumes after it), while a
// walk hands the same slot over again (and reports it again unless the walk
// compares). A re-keyed slot whose removal callback raised holds neither
// key, and its notification is not applied: the next delivery of the slot
// finds it free and brings the new key in. Each feeder gives a delivery up
// after Quipu::ReadBounds::deliveryAttempts attempts and reports it.
//
// Walks the store makes itself (walkBegin, walkStep): both hand every slot
// of the walk to the copy as doSlot with the synchronisation sequence would,
// reading each shared slot once with the reader's consistent copy
// (SlotReaderTable::copySlot, with its checks and the reader's remap and
// retry), and report the same changes through the same callbacks; what
// differs is what is done in one go.
//   - The first walk into an empty copy (load): the array is sized once to
//     the writer's capacity; the slots are copied from the highest down,
//     straight into the private slots, each under its status word and in
//     runs of COPY_RUN under one check that neither file was remapped (a
//     run that finds a remap or damage is read again slot by slot, with
//     readForWalk's remap and retry); the index is built in one go from
//     the copies (Quipu/ShadowIndexLoader.h: the same chains, bucket count
//     and counters as one insertion per slot); then every entry is reported
//     through the change callback, from the highest slot down, as the walk
//     did slot by slot. A key the walk met in two slots (the writer moved
//     it meanwhile) is taken from the lower one, the later copy, and
//     reported once.
//   - A comparing walk: a slot whose private copy is still linked under the
//     key the shared slot holds is compared in place, and reported only
//     when its record differs (a keys-only copy reports it, as a delivery
//     does); the index has nothing to do for it. Any other occupied slot is
//     delivered (doSlot). A slot found empty while its private copy is in
//     use is delivered after every other slot of the walk, so that a key the
//     writer moved to a slot met later is followed there rather than
//     reported removed and added again.
// What a first walk's callback sees (the table's contract): the callbacks
// run once the index is whole, so a lookup or walk from inside one finds
// every entry the walk took in, those not reported yet included, and the
// key it is told about reads as its reported record (in a keys-only copy,
// a lookup reads the record from the shared file, as outside a delivery).
// Before the reports begin (between the slices of a walk copying or
// indexing) the copy holds no entry, or the part of the index built so far.
// A walk that is given up (a restart, a flush) leaves nothing in the copy
// that no callback reported: entries not reported yet leave the index
// silently (a flush with notifyFlush reports only keys the owner was told
// of), and the slots the walk wrote get their defaults again.
//
// Delivery caches. While doSlot runs, cache_.updatingValue_ points to the
// record being delivered and cache_.deletingKey_ to a copy of the key being
// removed, so that a lookup made from inside a change callback sees the
// change it is told about (the key being removed reads as absent, the key
// being delivered as its new record); both are null whenever doSlot is not
// running. The keys-only cache also holds the one record read for the
// delivery.
//
// Queries. The value kind answers lookup, first and next from private
// memory alone: one bucket-chain walk per lookup, one pointer step per walk
// step from a valid hint, no allocation, no shared read. The keys-only
// kind finds the entry in its index and reads the record of the same slot
// from the shared file (QuipuReader::safeValue), accepting it only while
// the shared key equals the local one (keyMismatches counts the others):
// lookup then reports the key absent, walks pass over it. Whenever a lookup
// does not find its key, a caller's buffer receives the table's default
// record, never another key's record or a partial copy.
//
// Anchors. getCacheVersionAnchor and validateVersionAnchor describe the
// answer of the last lookup (or directLookup), never what later deliveries,
// which read other slots, leave in the reader's anchors:
//   - a value-kind hit names the key's own shared slot at the version the
//     private record it returned was delivered from (the lookup notes the
//     slot only, and reads no shared memory); the answer refers to that
//     record, so a later delivery of the same slot moves the anchor with
//     it, and a slot that lost its entry names nothing valid;
//   - a keys-only hit and a directLookup hit name the slot just read (a
//     copy of the read anchor taken then);
//   - an answer from the delivery in progress names the delivered slot;
//   - anything not found leaves the reset anchor (validate then stops on
//     the assertion for an anchor that records nothing).
// validateVersionAnchor carries the answer's generation over one change of
// the slot file's count that kept the slot, as the reader carries its own
// anchors over a remap (Quipu/SlotReader.h).
//
// Storage. The array never has more slots than the shared file had at the
// store's last growth. A delivery for a slot beyond the array grows it in
// one resize to the shared file's current capacity (grow), so a growing
// writer costs one resize per growth of its file. After a removal the array
// shrinks (tryShrink) once at most a quarter of it is in use, to the
// smallest power of two, at least 2^shift, above every slot in use (taken
// in constant time from the occupancy counters, Quipu/SlotCounters.h), but
// never to a non-zero size below the shared file's current count: the array
// then only shrinks below the shared file when it is empty, or after the
// writer shrank its file. Every resize may move the array; the index, which
// holds raw pointers into it, is re-based by one patch pass.
//
// What the store uses of its template parameters:
//   Reader   the shadow's plain reader: ops() (Ops&: default key, default
//            record), capacity() (slots it maps), getValue(), safeValue()
//            and lookup() (Quipu/QuipuReader.h), slotTable() (a
//            Quipu::SlotReaderTable: counters(), header(), doResize(),
//            readAnchor(), secondAnchor() as the delivery anchor,
//            scratchValue(), memory().region()), bucketTable() (doResize())
//   Conquer  the shadow's queue reader: validateNotif()
//   Map      the table front end: notifySet(), its active Quipu::Notify set
//
// Failures. A resize of the array that yields no memory raises
// Dovra::MemoryResourceException ("ShadowStore::grow() failed to resize
// <block> from <old> to <new> slots - <reason>", the same for shrink); the
// store then keeps its old array and count, and the index stays sound.
// Exceptions of the reader's remaps in grow propagate unchanged; so do the
// queue reader's from validateNotif. A shrink to 0 never raises.
//
// The store writes only private memory. Its direct reads of shared memory
// are tryShrink's load of the shared slot count (a hint only), doSlot's
// load of the same count when a slot lies beyond the array, and
// validateVersionAnchor's; everything else goes through the reader.
// Destruction releases both blocks, calls no callback and does not throw.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ios>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <type_traits>

#include "Dovra/Debug.h"
#include "Dovra/EventLoop.h"
#include "Dovra/Exception.h"
#include "Mem/Local.h"
#include "Mem/Page.h"
#include "Quipu/ConquerReader.h"
#include "Quipu/IterHint.h"
#include "Quipu/Notify.h"
#include "Quipu/QuipuReader.h"
#include "Quipu/ReaderCounters.h"
#include "Quipu/ShadowHashMap.h"
#include "Quipu/ShadowIndexLoader.h"
#include "Quipu/ShadowSlots.h"
#include "Quipu/SlotCounters.h"
#include "Quipu/SlotTable.h"
#include "Quipu/VersionAnchor.h"

namespace Quipu {

template <typename K, typename V>
class ShadowStoreBase {
 public:
  // The sequence of a synchronisation delivery: never refused, never
  // recorded as applied.
  static constexpr unsigned long long SYNC_SEQUENCE = ~0ull;

  virtual ~ShadowStoreBase() = default;
  virtual bool initialize() = 0;
  virtual void flush() = 0;
  virtual bool doSlot(unsigned slotIndex, unsigned long long sequence, bool compare) = 0;
  virtual V const& directLookup(K const& key, bool& found, void* out) const = 0;
  virtual V const& lookup(K const& key, bool& found, void* out) const = 0;
  virtual bool first(unsigned startBucket, V& value, IterHint& hint) const = 0;
  virtual bool next(K const& key, V& value, IterHint& hint) const = 0;
  virtual uint32_t numSlots() const = 0;
  virtual void validateVersionAnchor() const = 0;
  virtual Mem::CacheVersionAnchor getCacheVersionAnchor() const = 0;
  // The text form of the key whose callback raised in the last doSlot that
  // raised; empty when that delivery failed before a callback (growing the
  // array, remapping or reading the shared files). The feeders name it
  // when they give a delivery up.
  virtual std::string failedKey() const = 0;

  // A walk the store makes itself, in steps (Quipu/Syncer.h). walkBegin
  // starts one over slots numSlots - 1 down to 0 and answers true, or
  // answers false when the store leaves the walk to the feeder (one doSlot
  // per slot), which is what a store does that has no walk of its own.
  // walkStep does at most step.budget units of it (a slot looked at or
  // copied, an entry reported, or WalkStep::ENTRIES_PER_UNIT entries of an
  // index build) and returns early after an owner callback that set
  // *step.stop or began or ended a walk; step.position is the slot
  // the walk stands at (the next one is position - 1, 0 while no slot is
  // concerned), also when the step raises. An exception leaves the walk
  // where it stood: the next step takes it up again. walkAbandon drops the
  // walk in progress (a restart), leaving the copy as sound as a walk
  // ended there would, and nothing in it that no callback reported.
  struct WalkStep {
    static constexpr uint32_t ENTRIES_PER_UNIT = 32;
    uint32_t budget = 0;    // in
    bool const* stop = nullptr;  // in: set by a callback, ends the step after it
    uint32_t units = 0;     // out: units done
    uint32_t position = 0;  // out
    bool done = false;      // out: nothing is left of the walk
  };
  virtual bool walkBegin(uint32_t /*numSlots*/, bool /*compare*/) { return false; }
  virtual void walkStep(WalkStep& step) { step.done = true; }
  virtual void walkAbandon() {}
};

// The delivery cache of the value store: the record being delivered lives
// in a slot, so only pointers are kept.
template <typename K, typename V, typename Ops>
struct ValueShadowCache {
  Ops const* ops_ = nullptr;
  ReaderCounters* counters_ = nullptr;
  V const* updatingValue_ = nullptr;
  K const* deletingKey_ = nullptr;

  ValueShadowCache(Ops const* ops, ReaderCounters* counters) : ops_(ops), counters_(counters) {}
};

// The delivery cache of the keys-only store, with the one record a delivery
// reads from shared memory (`length` of its bytes hold a record read).
template <typename K, typename V, typename Ops>
struct KeyShadowCache : ValueShadowCache<K, V, Ops> {
  V value;
  uint32_t length = 0;

  KeyShadowCache(Ops const* ops, ReaderCounters* counters)
      : ValueShadowCache<K, V, Ops>(ops, counters), value(ops->defaultValue()) {}
};

template <typename K, typename V, typename Slot, typename Ops, typename Cache, typename Map,
          typename Reader = QuipuReader<K, V, Ops>, typename Conquer = ConquerReader<K, V, Map, Ops>>
class ShadowStore : public ShadowStoreBase<K, V>, public Dovra::Debuggable {
 public:
  using SlotType = Slot;
  using IndexType = ShadowHashMap<K, V, Slot, Ops>;
  using ShadowStoreBase<K, V>::SYNC_SEQUENCE;

  static_assert(std::is_trivially_copyable_v<Slot>, "a resize moves the slot array byte for byte");

  ShadowStore(Dovra::Platform::DebugHandler& handler, Reader* reader, Conquer* conquer, Map* map, bool notifyFlush)
      : Dovra::Debuggable(handler),
        reader_(reader),
        ops_(&reader->ops()),
        conquer_(conquer),
        slotCounters_(handler),
        map_(map),
        index_(handler, reader->slotTable().counters(), &slotCounters_, ops_),
        slotsMem_(handler, false, Mem::Local::LOCAL_DEFAULT_FLAGS),
        cache_(ops_, reader->slotTable().counters()),
        notifyFlush_(notifyFlush),
        readAnchor_(&reader->slotTable().readAnchor()),
        deliveryAnchor_(&reader->slotTable().secondAnchor()),
        cacheAnchor_(readAnchor_),
        removalsMem_(handler, false, Mem::Local::LOCAL_DEFAULT_FLAGS),
        walkValue_(ops_->defaultValue()) {}

  ~ShadowStore() override = default;
  ShadowStore(ShadowStore const&) = delete;
  ShadowStore& operator=(ShadowStore const&) = delete;

  bool initialize() override {
    if (initialized_) return true;
    if (!index_.initialize()) return false;
    slots_ = nullptr;
    numSlots_ = 0;
    initialized_ = true;
    return true;
  }

  void flush() override {
    // A first walk's entries before they are reported go without a report.
    if (walk_ == Walk::load && loader_) dropLoad();
    // Nothing to report and nobody to see the entries go (no callback runs,
    // no delivery holds the array, the per-entry traces are off): the index
    // is emptied in one go, the same counters and halvings as below, and
    // the array released without its slots read. Emptying a million-entry
    // copy one slot at a time costs a random access per entry.
    bool const silent = !notifyFlush_ && delivering_ == 0 && !debugHandler().enabled(8) && !debugHandler().enabled(9);
    if (silent) index_.removeAll();
    for (uint32_t i = 0; !silent && i < numSlots_; ++i) {
      Slot& slot = slots_[i];
      if (!slot.inUse()) continue;
      K const key = slot.slotKey();
      DOVRA_TRACE(debugHandler(), 9, "ShadowStore::flush() slotIndex " << i << " key: " << key);
      index_.remove(i, slot);
      // A key a first walk took in but has not reported yet was never the
      // owner's: its removal is not reported either.
      if (notifyFlush_ && !unreported(i)) map_->notifySet().keyRemoved(key);
    }
    initialized_ = false;
    endWalk();
    // Inside a delivery (a callback detached the shadow) the delivery still
    // holds references into the array: its memory goes when it returns.
    if (delivering_ != 0) {
      releasePending_ = true;
      return;
    }
    shrink(0);
  }

  bool doSlot(unsigned slotIndex, unsigned long long sequence, bool compare) override;

  using WalkStep = typename ShadowStoreBase<K, V>::WalkStep;
  bool walkBegin(uint32_t numSlots, bool compare) override;
  void walkStep(WalkStep& step) override;
  void walkAbandon() override;

  V const& lookup(K const& key, bool& found, void* out) const override;
  bool first(unsigned startBucket, V& value, IterHint& hint) const override {
    return answerWalk(index_.first(startBucket), value, hint);
  }
  bool next(K const& key, V& value, IterHint& hint) const override {
    K const from = key;  // the key may lie in `value`, which the walk overwrites
    Slot const* at = nullptr;
    if (hint.slot < numSlots_) {
      at = &slots_[hint.slot];
    } else {
      counters()->slowNexts += 1;
    }
    return answerWalk(index_.next(from, at), value, hint);
  }
  V const& directLookup(K const& key, bool& found, void* out) const override {
    answer(Mem::VersionAnchor());
    V const& result = *reader_->lookup(key, found, out);
    answer(*readAnchor_);
    return result;
  }

  uint32_t numSlots() const override { return numSlots_; }
  std::string failedKey() const override {
    if (!keyFailed_) return std::string();
    std::ostringstream text;
    text << failedKey_;
    return text.str();
  }

  Mem::CacheVersionAnchor getCacheVersionAnchor() const override { return lastAnswer().cache(); }
  void validateVersionAnchor() const override;

  // Brings the array to the reader's current capacity when that covers
  // `slotIndex`; false, changing nothing, when it does not.
  bool grow(uint32_t slotIndex) {
    DOVRA_TRACE(debugHandler(), 5, "ShadowStore::grow() for slotIndex:" << slotIndex);
    reader_->slotTable().doResize();
    reader_->bucketTable().doResize();
    uint32_t const cap = reader_->capacity();
    if (slotIndex >= cap) {
      DOVRA_TRACE(debugHandler(), 5,
                  "ShadowStore::grow() complete. Never learned of slotIndex:" << slotIndex
                                                                              << " so it is safe to ignore.");
      return false;
    }
    uint32_t const old = numSlots_;
    Slot* const oldBase = slots_;
    DOVRA_TRACE(debugHandler(), 2,
                "ShadowStore::grow() resize shadow slots from " << old << " to " << cap << " due to out of range slot "
                                                                << slotIndex);
    Slot* const base = resizeSlots(cap, "ShadowStore::grow() failed to resize ");
    DOVRA_TRACE(debugHandler(), 5,
                "ShadowStore::grow() Passed resize " << cap << " and got " << static_cast<void*>(base) << " back.");
    for (uint32_t i = old; i < cap; ++i) new (&base[i]) Slot(*ops_);
    if (oldBase != nullptr && oldBase != base) index_.patch(distance(oldBase, base));
    counters()->shadowGrows += 1;
    DOVRA_TRACE(debugHandler(), 5, "ShadowStore::grow() complete.");
    return true;
  }

  // Cuts the array to `newNumSlots`. The slots cut off are dropped with the
  // memory: REQUIRES none of them is in use.
  void shrink(uint32_t newNumSlots) {
    DOVRA_TRACE(debugHandler(), 5, "ShadowStore::shrink() newNumSlots:" << newNumSlots);
    uint32_t const old = numSlots_;
    Slot* const oldBase = slots_;
    DOVRA_TRACE(debugHandler(), 2, "ShadowStore::shrink() resize shadow slots from " << old << " to " << newNumSlots);
    Slot* const base = resizeSlots(newNumSlots, "ShadowStore::shrink() failed to resize ");
    DOVRA_TRACE(debugHandler(), 5,
                "ShadowStore::shrink() Passed resize " << newNumSlots << " and got " << static_cast<void*>(base)
                                                       << " back.");
    if (base != nullptr && base != oldBase) index_.patch(distance(oldBase, base));
    counters()->shadowShrinks += 1;
    DOVRA_TRACE(debugHandler(), 5, "ShadowStore::shrink() complete.");
  }

  // After a removal: shrinks the array when at most a quarter of it is in
  // use, unless the smaller array would no longer cover the shared file.
  void tryShrink() {
    if (counters()->members > numSlots_ / 4) return;
    uint32_t const n = slotCounters_.largestOccupied();
    if (n >= numSlots_) return;
    DOVRA_TRACE(debugHandler(), 5,
                "ShadowStore::tryShrink() shadow slot occupancy <= 25% and "
                    << "can shrink to " << n << " slots.");
    if (uint32_t const shared = sharedSlotCount(); n > 0 && n < shared) {
      DOVRA_TRACE(debugHandler(), 5,
                  "ShadowStore::tryShrink() skip shrinking of shadow table to "
                      << n << " slots because shared memory has grown to " << shared << " slots");
      return;
    }
    shrink(n);
  }

  // The parts, for the shadow, the key shadow store and tests.
  IndexType const& index() const { return index_; }
  SlotCounters<V> const& slotCounters() const { return slotCounters_; }
  Slot const* slots() const { return slots_; }
  Cache const& cache() const { return cache_; }
  bool isInitialized() const { return initialized_; }
  bool notifyFlush() const { return notifyFlush_; }
  Mem::Local const& slotsMemory() const { return slotsMem_; }

 protected:
  using Table = SlotTable<V>;

  ReaderCounters* counters() const { return reader_->slotTable().counters(); }

  // The slot count in the shared file's header at this moment (one atomic
  // load), 0 while the reader maps no header. A hint: the writer may change
  // it at any time.
  uint32_t sharedSlotCount() const {
    auto const* header = reader_->slotTable().header();
    return header == nullptr ? 0 : header->numSlots.loadAtomic().value();
  }

  // The array resized to `count` slots; `count` 0 releases it and gives
  // null. A block that cannot be had raises with `what` and leaves the array
  // and its count as they were.
  Slot* resizeSlots(uint32_t count, char const* what) {
    void* base = slotsMem_.resize(Mem::multiplyOverflowCheck(count, sizeof(Slot)));
    if (base == nullptr && count != 0) {
      std::ostringstream text;
      text << what << slotsMem_.getFilename() << " from " << numSlots_ << " to " << count << " slots - "
           << slotsMem_.errorText();
      throw Dovra::MemoryResourceException(text.str(), true);
    }
    slots_ = static_cast<Slot*>(base);
    numSlots_ = count;
    return slots_;
  }

  static std::ptrdiff_t distance(Slot const* from, Slot const* to) {
    return static_cast<std::ptrdiff_t>(reinterpret_cast<std::uintptr_t>(to) -
                                       reinterpret_cast<std::uintptr_t>(from));
  }

  uint32_t indexOf(Slot const* slot) const { return static_cast<uint32_t>(slot - slots_); }

  // The delivery pointers of one doSlot, cleared (restored, for a delivery
  // made from inside another one's callback) on every way out; the array a
  // flush released meanwhile goes with the outermost delivery.
  class Delivery {
   public:
    explicit Delivery(ShadowStore& store)
        : store_(store), updating_(store.cache_.updatingValue_), deleting_(store.cache_.deletingKey_) {
      store_.delivering_ += 1;
    }
    ~Delivery() {
      store_.cache_.updatingValue_ = updating_;
      store_.cache_.deletingKey_ = deleting_;
      if (--store_.delivering_ == 0 && store_.releasePending_) {
        store_.releasePending_ = false;
        store_.shrink(0);
      }
    }
    Delivery(Delivery const&) = delete;
    Delivery& operator=(Delivery const&) = delete;

   private:
    ShadowStore& store_;
    V const* updating_;
    K const* deleting_;
  };

  // ------------------------------------------------ walks the store makes

  using Loader = ShadowIndexLoader<K, V, Slot, Ops>;
  // A first walk into an empty copy (load): the slots are copied, the index
  // built in one go, then every entry reported; a comparing walk (compare):
  // each slot read once, slots still linked under the key they hold
  // compared in place, the others delivered, the emptied ones last.
  enum class Walk : uint8_t { none, load, compare };
  enum class WalkPhase : uint8_t { prepare, copy, build, report, scan, removals };

  // One consistent read of shared slot `slot` for a walk: its status, and
  // the slot count's version (the generation) it was read under.
  struct SharedRead {
    uint32_t status = 0;
    uint32_t generation = 0;
  };
  SharedRead readForWalk(uint32_t slot, V* out);
  // Remaps the reader's slot table, then its bucket table (both always);
  // true when either remapped.
  bool remapReader() {
    bool const slots = reader_->slotTable().doResize();
    bool const buckets = reader_->bucketTable().doResize();
    return slots || buckets;
  }
  // The status a value slot keeps for a record read under `status`: a read
  // through the lookaside slot took the record the writer's rewrite in
  // progress leaves in the slot, under the status that rewrite ends with.
  static uint32_t statusDelivered(uint32_t status) { return (status & Table::LOOKASIDE) ? status + 2 : status; }
  // The anchor of shared slot `slot` read under `status` and `generation`.
  Mem::VersionAnchor sharedAnchor(uint32_t slot, uint32_t status, uint32_t generation) const {
    uint64_t const offset = Table::bytesFor(slot) + offsetof(typename Table::Slot, status);
    return Mem::VersionAnchor(status, static_cast<uint32_t>(offset), &reader_->slotTable().memory().region(),
                              generation, offsetof(typename Table::Header, numSlots));
  }
  // Where a walk reads a shared record it compares: the keys-only kind
  // into its delivery cache (what a lookup from the callback answers), the
  // value kind into walkValue_.
  V* walkBuffer() {
    if constexpr (Slot::holdsValue) {
      return &walkValue_;
    } else {
      return &cache_.value;
    }
  }
  // Whether slot `i` holds an entry a first walk has not reported yet.
  bool unreported(uint32_t i) const { return walk_ == Walk::load && i < unreportedBelow_; }

  void prepareLoad();
  void copySlots(WalkStep& step);
  // Slots a first walk copies under one check of the reader's mappings.
  static constexpr uint32_t COPY_RUN = 64;
  // Copies shared slots [low, high) from the highest down into their
  // private slots (a keys-only copy: their keys), each under its status
  // word, into status[high - 1 - slot]; true with the slot count's version
  // in `generation` when no file needed a remap after the last copy and
  // none raised. False otherwise (the private slots are rewritten by the
  // caller's slot-by-slot reads).
  bool copyRun(uint32_t low, uint32_t high, uint32_t* status, uint32_t& generation);
  // Private slot `slot` made the copy of a shared slot read under
  // `status`: an entry for the loader, or empty.
  void takeCopy(uint32_t slot, uint32_t status, uint32_t generation);
  // Where the copy of a shared slot for private slot `p` goes.
  V* walkInto(Slot& p) {
    if constexpr (Slot::holdsValue) {
      return &p.value;
    } else {
      return walkBuffer();
    }
  }
  void buildIndex(WalkStep& step);
  bool reportEntries(WalkStep& step);
  bool compareSlots(WalkStep& step);
  bool deliverRemovals(WalkStep& step);
  // Reports the entry of private slot `slot` (read under `read`) through
  // the change callback, as a delivery does.
  void reportEntry(uint32_t slot, SharedRead read);
  // Marks slot `slot` for the removals phase of a comparing walk.
  void markRemoval(uint32_t slot);
  // A first walk given up while its index is built: the index forgets the
  // load, and the slots the walk covers are empty again.
  void dropLoad() {
    loader_->abandon();
    loader_.reset();
    for (uint32_t i = 0, n = std::min(walkSlots_, numSlots_); i < n; ++i) new (&slots_[i]) Slot(*ops_);
  }
  // After an owner callback made by a walk step: whether the step returns
  // now (the walk that called it ended or was replaced, or the feeder was
  // told to stop).
  bool leaveAfterCallback(uint32_t epoch, WalkStep const& step) const {
    return walkEpoch_ != epoch || (step.stop != nullptr && *step.stop);
  }
  // Level-5 trace of a first walk's phase that ended: what it did and how
  // long it took (from the phase's start, across its slices).
  void tracePhase(char const* what, uint32_t count) {
    double const now = Dovra::time();
    DOVRA_TRACE(debugHandler(), 5,
                "ShadowStore::walkStep() " << what << " " << count << " in " << (now - phaseStart_) << " seconds");
    phaseStart_ = now;
  }
  // No walk any more; its scratch memory is released.
  void endWalk() {
    walkEpoch_ += 1;
    walk_ = Walk::none;
    loader_.reset();
    removalsMem_.detach();
    removals_ = nullptr;
  }

  // Reads shared slot `s` for a delivery into `target` (the value kind: its
  // record; the keys-only kind: cache_.value, and the key into `target`
  // when found). True when the slot is occupied. An empty target slot (not
  // in use) is left holding the default record or key when nothing is found.
  bool readShared(uint32_t s, Slot& target, bool targetIsEmpty);
  // Steps of a delivery once the shared slot was read.
  bool deliverFound(uint32_t s, Slot& p, Slot& target, K const& oldKey, bool wasInUse,
                    unsigned long long sequence, bool compare);
  bool deliverMissing(uint32_t s, Slot& p, K const& oldKey, bool wasInUse, unsigned long long sequence);
  // Whether a live notification may still be applied when it changes the
  // slot's key; traced when not.
  bool stillLive(unsigned long long sequence) {
    if (conquer_->validateNotif()) return true;
    DOVRA_TRACE(debugHandler(), 5,
                "ShadowStore::doSlot() failed because sequence:" << sequence << " may have been tombstoned");
    return false;
  }
  void applied(unsigned long long sequence) {
    if (sequence != SYNC_SEQUENCE) counters()->sequenceIs(sequence);
  }
  // Calls the change callback `callback` with `arg`, about `key`: an
  // exception passes on, with the key kept for failedKey().
  template <typename Callback, typename Arg>
  void tell(Callback const& callback, Arg const& arg, K const& key) {
    try {
      callback(arg);
    } catch (...) {
      failedKey_ = key;
      keyFailed_ = true;
      throw;
    }
  }

  // The answer of a query: the anchor it describes becomes the cache anchor.
  void answer(Mem::VersionAnchor const& anchor) const {
    answerAnchor_ = anchor;
    cacheAnchor_ = &answerAnchor_;
  }
  // A value-kind hit in private slot `slot`: only the slot is noted, so that
  // the lookup stores two words and reads nothing for it; the anchor is
  // made when asked for (lastAnswer).
  void answerSlot(uint32_t slot) const {
    answerSlot_ = slot;
    cacheAnchor_ = nullptr;
  }
  // The anchor of the last answer. For a value-kind hit: the shared slot
  // the entry's slot mirrors at the version its record now comes from (the
  // answer handed out refers to that record), nothing valid once the slot
  // lost its entry.
  Mem::VersionAnchor lastAnswer() const {
    if (cacheAnchor_ != nullptr) return *cacheAnchor_;
    if constexpr (Slot::holdsValue) {
      if (answerSlot_ < numSlots_ && slots_[answerSlot_].inUse()) return anchorOf(slots_[answerSlot_]);
    }
    Mem::VersionAnchor gone;
    gone.invalidate();
    return gone;
  }
  // The anchor of a value slot's private record: the shared slot it mirrors
  // at the version it was delivered from.
  Mem::VersionAnchor anchorOf(Slot const& slot) const {
    uint64_t const offset = Table::bytesFor(indexOf(&slot)) + offsetof(typename Table::Slot, status);
    return Mem::VersionAnchor(slot.sharedStatus, static_cast<uint32_t>(offset),
                              &reader_->slotTable().memory().region(), slot.sharedGeneration,
                              offsetof(typename Table::Header, numSlots));
  }
  void copyDefault(void* out) const {
    if (out != nullptr) std::memcpy(out, static_cast<void const*>(&ops_->defaultValue()), sizeof(V));
  }
  // lookup's answer from the index (no delivery involved).
  V const& lookupIndex(K const& key, bool& found, void* out) const;
  // first's and next's answer from the candidate `e` on.
  bool answerWalk(Slot const* e, V& value, IterHint& hint) const;

  Reader* reader_;
  Ops const* ops_;
  Conquer* conquer_;
  SlotCounters<V> slotCounters_;
  Map* map_;
  IndexType index_;
  uint32_t numSlots_ = 0;
  Slot* slots_ = nullptr;
  Mem::Local slotsMem_;
  Cache cache_;
  bool notifyFlush_;
  bool initialized_ = false;
  Mem::VersionAnchor const* readAnchor_;
  Mem::VersionAnchor* deliveryAnchor_;
  // The anchor of the last answer: one of the two above, or answerAnchor_,
  // or null for a value-kind hit in slot answerSlot_.
  mutable Mem::VersionAnchor const* cacheAnchor_;
  // The anchor of the last answer, copied when it was given.
  mutable Mem::VersionAnchor answerAnchor_;
  mutable uint32_t answerSlot_ = 0;
  // Deliveries running (a callback may start another), and a flush's
  // release of the array waiting for them.
  uint32_t delivering_ = 0;
  bool releasePending_ = false;
  // The key of the callback that raised in the last delivery that raised.
  K failedKey_{};
  bool keyFailed_ = false;
  // The walk in progress: its kind and phase, the slots it covers, and the
  // next slot of its phase (walkCursor_ - 1).
  Walk walk_ = Walk::none;
  WalkPhase phase_ = WalkPhase::prepare;
  uint32_t walkSlots_ = 0;
  uint32_t walkCursor_ = 0;
  // A first walk: the slots below hold entries not reported yet; when its
  // phase began.
  uint32_t unreportedBelow_ = 0;
  double phaseStart_ = 0;
  std::unique_ptr<Loader> loader_;
  // A comparing walk: one bit per slot found empty while its private slot
  // was in use (delivered in the removals phase).
  Mem::Local removalsMem_;
  uint64_t* removals_ = nullptr;
  // A comparing walk's read of a slot (value kind).
  V walkValue_;
  // Walks begun or ended so far: a callback that ends the walk in progress
  // or starts another (a detach, a restart) changes it, and the step that
  // called it then leaves everything to the walk that is current.
  uint32_t walkEpoch_ = 0;
};

// ================================================================ delivery

template <typename K, typename V, typename S, typename O, typename C, typename M, typename R, typename Q>
bool ShadowStore<K, V, S, O, C, M, R, Q>::doSlot(unsigned slotIndex, unsigned long long sequence, bool compare) {
  if (!initialized_) [[unlikely]] return true;  // flushed: nothing to deliver into
  Delivery delivery(*this);
  keyFailed_ = false;
  uint32_t const s = slotIndex;
  if (s >= numSlots_) {
    uint32_t const cap = sharedSlotCount();
    if (s >= cap) {
      DOVRA_TRACE(debugHandler(), 5,
                  "ShadowStore::doSlot() skip growing of shadow table to accomodate slotIndex:"
                      << s << " because shared memory has shrunk to " << cap << " slots");
      return true;
    }
    if (!grow(s)) {
      DOVRA_TRACE(debugHandler(), 5, "ShadowStore::doSlot() discarding notification for slotIndex:" << s);
      return true;
    }
  }
  S& p = slots_[s];
  bool const inUse = p.inUse();
  // A slot in use keeps its record until the delivery knows what becomes of
  // it (refused, damaged, re-keyed): the read goes into a temporary.
  S fresh(*ops_);
  S& target = inUse ? fresh : p;
  K const oldKey = p.slotKey();
  *deliveryAnchor_ = Mem::VersionAnchor();
  bool found = false;
  try {
    found = readShared(s, target, !inUse);
  } catch (Dovra::CorruptionDetectedException const& e) {
    DOVRA_TRACE(debugHandler(), 0,
                "ShadowStore::doSlot() slotIndex:" << s << " unreadable, private copy kept: " << e.msg());
    throw;
  }
  DOVRA_TRACE(debugHandler(), 9,
              "ShadowStore::doSlot() updated: " << 1 << " compare: " << compare << " slotIndex:" << s
                                                << (found ? " found" : " not found"));
  if (found) return deliverFound(s, p, target, oldKey, inUse, sequence, compare);
  return deliverMissing(s, p, oldKey, inUse, sequence);
}

template <typename K, typename V, typename S, typename O, typename C, typename M, typename R, typename Q>
bool ShadowStore<K, V, S, O, C, M, R, Q>::readShared(uint32_t s, S& target, bool targetIsEmpty) {
  if constexpr (S::holdsValue) {
    try {
      // An empty private slot takes the default record when nothing is found.
      bool const found = reader_->getValue(s, target.value, targetIsEmpty ? &target.value : nullptr);
      cache_.updatingValue_ = &target.value;
      return found;
    } catch (...) {
      if (targetIsEmpty) target.value = ops_->defaultValue();  // whatever a torn copy left
      throw;
    }
  } else {
    cache_.updatingValue_ = &cache_.value;
    bool const found = reader_->getValue(s, cache_.value, &cache_.value);
    cache_.length = sizeof(V);
    if (found) target.key = O::keyOf(cache_.value);
    return found;
  }
}

template <typename K, typename V, typename S, typename O, typename C, typename M, typename R, typename Q>
bool ShadowStore<K, V, S, O, C, M, R, Q>::deliverFound(uint32_t s, S& p, S& target, K const& oldKey, bool wasInUse,
                                                       unsigned long long sequence, bool compare) {
  bool const live = sequence != SYNC_SEQUENCE;
  Mem::VersionAnchor const read = *readAnchor_;
  if (wasInUse && !(target.slotKey() == oldKey)) {
    // The slot holds another key now. The old one leaves first; the
    // notification is applied only once the new one is in: should the
    // removal's callback raise, the delivery of this notification again
    // (the feeder's retry, or consumption resuming after the last applied
    // change) finds the slot free and brings the new key in.
    if (live && !stillLive(sequence)) return false;
    if (index_.remove(s, p)) {
      cache_.deletingKey_ = &oldKey;
      tell(map_->notifySet().keyRemoved, oldKey, oldKey);
      if (!initialized_) return true;  // the callback detached the shadow
      cache_.deletingKey_ = nullptr;
    }
  }
  bool updated = true;
  if constexpr (S::holdsValue) {
    if (&target != &p) {
      // The slot's status word unchanged since the record was delivered: the
      // same version, unless the file's tail was released and formatted
      // again meanwhile (another generation), when only equal records can
      // tell.
      bool const sameVersion = live && p.sharedStatus == read.version && target.slotKey() == oldKey &&
                               (p.sharedGeneration == read.generation || p.value == target.value);
      if (sameVersion || (compare && p.value == target.value)) {
        updated = false;
      } else {
        p.value = target.value;
      }
    }
    cache_.updatingValue_ = &p.value;
    // A record read through the lookaside slot is the one the writer's
    // rewrite in progress leaves in the slot, under the status that rewrite
    // finishes with (two above the one read): the rewrite's own
    // notification then finds the version delivered and reports nothing
    // again.
    p.sharedStatus = statusDelivered(read.version);
    p.sharedGeneration = read.generation;
  } else {
    if (&target != &p) p.key = target.key;
  }
  *deliveryAnchor_ = read;
  bool const changed = index_.write(s, p, S::holdsValue ? updated : true);
  // The private copy holds the change: the notification is applied, and
  // the change callback sees it so.
  applied(sequence);
  if (changed) {
    if constexpr (S::holdsValue) {
      tell(map_->notifySet().valueChanged, p.value, O::keyOf(p.value));
    } else {
      tell(map_->notifySet().keyChanged, p.key, p.key);
    }
  }
  return true;
}

template <typename K, typename V, typename S, typename O, typename C, typename M, typename R, typename Q>
bool ShadowStore<K, V, S, O, C, M, R, Q>::deliverMissing(uint32_t s, S& p, K const& oldKey, bool wasInUse,
                                                         unsigned long long sequence) {
  if (!wasInUse) return true;
  if (sequence != SYNC_SEQUENCE && !stillLive(sequence)) return false;
  bool const removed = index_.remove(s, p);
  applied(sequence);  // the key is out of the private copy
  if (!removed) return true;
  cache_.deletingKey_ = &oldKey;
  tell(map_->notifySet().keyRemoved, oldKey, oldKey);
  if (initialized_) {
    p.clear(*ops_);
    tryShrink();
  }
  return true;
}

// ================================================================ walks the store makes

template <typename K, typename V, typename S, typename O, typename C, typename M, typename R, typename Q>
bool ShadowStore<K, V, S, O, C, M, R, Q>::walkBegin(uint32_t numSlots, bool compare) {
  if (walk_ != Walk::none) walkAbandon();
  // A first walk is made in bulk only into an empty copy: with entries in
  // it, each slot found must be checked against them one by one.
  if (!initialized_ || numSlots == 0 || (!compare && counters()->members != 0)) return false;
  walkEpoch_ += 1;
  walk_ = compare ? Walk::compare : Walk::load;
  phase_ = compare ? WalkPhase::scan : WalkPhase::prepare;
  walkSlots_ = numSlots;
  walkCursor_ = numSlots;
  unreportedBelow_ = 0;
  return true;
}

template <typename K, typename V, typename S, typename O, typename C, typename M, typename R, typename Q>
void ShadowStore<K, V, S, O, C, M, R, Q>::walkStep(WalkStep& step) {
  step.units = 0;
  step.done = false;
  for (;;) {
    // Also after a callback that detached the shadow (the flush ended the
    // walk).
    if (walk_ == Walk::none || !initialized_) {
      step.position = 0;
      step.done = true;
      return;
    }
    if (step.units >= step.budget) return;
    bool told = false;
    switch (phase_) {
      case WalkPhase::prepare: prepareLoad(); break;
      case WalkPhase::copy: copySlots(step); break;
      case WalkPhase::build: buildIndex(step); break;
      case WalkPhase::report: told = reportEntries(step); break;
      case WalkPhase::scan: told = compareSlots(step); break;
      case WalkPhase::removals: told = deliverRemovals(step); break;
    }
    if (told) return;  // the feeder looks at what the callback did first
  }
}

template <typename K, typename V, typename S, typename O, typename C, typename M, typename R, typename Q>
void ShadowStore<K, V, S, O, C, M, R, Q>::walkAbandon() {
  if (walk_ == Walk::load) {
    // Nothing stays that no callback reported: the entries not reported
    // leave the index, and the slots the walk wrote hold their defaults.
    if (loader_) {
      dropLoad();
    } else {
      uint32_t const below = std::min(unreportedBelow_, numSlots_);
      for (uint32_t i = 0; i < below; ++i) {
        if (slots_[i].inUse()) index_.remove(i, slots_[i]);
        new (&slots_[i]) S(*ops_);
      }
    }
  }
  endWalk();
}

template <typename K, typename V, typename S, typename O, typename C, typename M, typename R, typename Q>
typename ShadowStore<K, V, S, O, C, M, R, Q>::SharedRead ShadowStore<K, V, S, O, C, M, R, Q>::readForWalk(uint32_t slot,
                                                                                                        V* out) {
  // The reader's remap-and-retry protocol around one consistent copy
  // (Quipu/QuipuReader.h): a copy counts once neither file was remapped
  // after it; damage that a remap may explain is read again.
  auto& table = reader_->slotTable();
  for (uint32_t pass = 1;; ++pass) {
    SharedRead read;
    bool copied = false;
    try {
      if (slot < table.capacity()) read.status = table.copySlot(*table.slots()[slot], out, slot).first;
      copied = true;
    } catch (Dovra::CorruptionDetectedException const&) {
      if (!remapReader()) throw;
    }
    if (copied && !remapReader()) [[likely]] {
      read.generation = table.mappedCount().version;
      return read;
    }
    if (pass >= ReadBounds::remapPasses) {
      std::ostringstream text;
      text << "ShadowStore::walk() slot:" << slot << " gave up after " << pass
           << " passes, the writer changed the table's counts before each";
      throw Dovra::CorruptionDetectedException(text.str(), true);
    }
  }
}

template <typename K, typename V, typename S, typename O, typename C, typename M, typename R, typename Q>
void ShadowStore<K, V, S, O, C, M, R, Q>::prepareLoad() {
  // The array in one resize to the writer's current capacity, as the first
  // delivery of a walk grows it; the walk copies the slots both cover.
  remapReader();
  uint32_t const cap = reader_->capacity();
  uint32_t const walked = std::min(walkSlots_, cap);
  uint32_t const old = numSlots_;
  if (cap != old) {
    DOVRA_TRACE(debugHandler(), 2,
                "ShadowStore::grow() resize shadow slots from " << old << " to " << cap << " for a walk of " << walked
                                                                << " slots");
    resizeSlots(cap, cap > old ? "ShadowStore::grow() failed to resize " : "ShadowStore::shrink() failed to resize ");
    if (cap > old) counters()->shadowGrows += 1;
  }
  // Every slot of the array is empty (the copy holds no entry); those the
  // walk copies are written as it goes.
  for (uint32_t i = walked; i < cap; ++i) new (&slots_[i]) S(*ops_);
  walkSlots_ = walked;
  walkCursor_ = walked;
  unreportedBelow_ = walked;
  loader_ = std::make_unique<Loader>(index_, slotCounters_, *ops_, walked);
  if constexpr (!S::holdsValue) cache_.length = sizeof(V);
  phase_ = WalkPhase::copy;
  phaseStart_ = Dovra::time();
}

template <typename K, typename V, typename S, typename O, typename C, typename M, typename R, typename Q>
void ShadowStore<K, V, S, O, C, M, R, Q>::copySlots(WalkStep& step) {
  while (step.units < step.budget && walkCursor_ > 0) {
    uint32_t const top = walkCursor_;
    uint32_t const run = std::min({top, COPY_RUN, step.budget - step.units});
    step.position = top;
    // The run's slots copied under one check of the mappings (copyRun), or,
    // when it finds a remap or damage, each under its own (readForWalk,
    // with the reader's remap and retry).
    uint32_t status[COPY_RUN];
    uint32_t generation = 0;
    if (copyRun(top - run, top, status, generation)) [[likely]] {
      for (uint32_t slot = top; slot-- > top - run;) takeCopy(slot, status[top - 1 - slot], generation);
      walkCursor_ = top - run;
      step.units += run;
      continue;
    }
    for (uint32_t slot = top; slot-- > top - run;) {
      step.position = slot + 1;
      SharedRead const read = readForWalk(slot, walkInto(slots_[slot]));
      if constexpr (!S::holdsValue) slots_[slot].key = O::keyOf(cache_.value);
      takeCopy(slot, read.status, read.generation);
      walkCursor_ = slot;
      step.units += 1;
    }
  }
  if (walkCursor_ == 0) {
    phase_ = WalkPhase::build;
    step.position = 0;
    tracePhase("copied", walkSlots_);
  }
}

template <typename K, typename V, typename S, typename O, typename C, typename M, typename R, typename Q>
bool ShadowStore<K, V, S, O, C, M, R, Q>::copyRun(uint32_t low, uint32_t high, uint32_t* status,
                                                  uint32_t& generation) {
  // The check readForWalk makes after each copy (neither file remapped)
  // made once after the last: the counts' versions only grow, so when
  // neither changed since the run began, neither did before any copy of
  // it. A copy that raises, a run beyond the mapped slots, or a remap
  // makes the run go slot by slot.
  remapReader();
  auto& table = reader_->slotTable();
  if (high > table.capacity()) return false;
  auto const& shared = table.slots();
  try {
    for (uint32_t slot = high; slot-- > low;) {
      S& p = slots_[slot];
      status[high - 1 - slot] = table.copySlot(*shared[slot], walkInto(p), slot).first;
      if constexpr (!S::holdsValue) p.key = O::keyOf(cache_.value);
    }
  } catch (Dovra::CorruptionDetectedException const&) {
    return false;
  }
  if (remapReader()) return false;
  generation = table.mappedCount().version;
  return true;
}

template <typename K, typename V, typename S, typename O, typename C, typename M, typename R, typename Q>
void ShadowStore<K, V, S, O, C, M, R, Q>::takeCopy(uint32_t slot, uint32_t status, uint32_t generation) {
  S& p = slots_[slot];
  if (status & Table::OCCUPIED) {
    p.next = nullptr;
    p.pprev = nullptr;
    if constexpr (S::holdsValue) {
      p.sharedStatus = statusDelivered(status);
      p.sharedGeneration = generation;
    }
    p.rhash = O::rhash(p.slotKey());
    loader_->add(p.rhash, slot);
  } else {
    new (&p) S(*ops_);
  }
}

template <typename K, typename V, typename S, typename O, typename C, typename M, typename R, typename Q>
void ShadowStore<K, V, S, O, C, M, R, Q>::buildIndex(WalkStep& step) {
  step.position = 0;
  uint64_t const units = step.budget - step.units;
  uint32_t budget = static_cast<uint32_t>(std::min<uint64_t>(units * WalkStep::ENTRIES_PER_UNIT, UINT32_MAX));
  uint32_t const given = budget;
  bool const whole = loader_->step(slots_, budget);
  uint64_t const used = (uint64_t(given - budget) + WalkStep::ENTRIES_PER_UNIT - 1) / WalkStep::ENTRIES_PER_UNIT;
  step.units += static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(used, 1), units));
  if (!whole) return;
  tracePhase("indexed", loader_->entries());
  loader_.reset();
  phase_ = WalkPhase::report;
  walkCursor_ = walkSlots_;
}

template <typename K, typename V, typename S, typename O, typename C, typename M, typename R, typename Q>
bool ShadowStore<K, V, S, O, C, M, R, Q>::reportEntries(WalkStep& step) {
  while (step.units < step.budget && walkCursor_ > 0) {
    uint32_t const slot = walkCursor_ - 1;
    step.position = walkCursor_;
    step.units += 1;
    // From here on the owner has been told of this slot's entry (a callback
    // that raises has received it too).
    unreportedBelow_ = slot;
    if (!slots_[slot].inUse()) {
      walkCursor_ = slot;
      continue;
    }
    S const& p = slots_[slot];
    uint32_t const epoch = walkEpoch_;
    if constexpr (S::holdsValue) {
      reportEntry(slot, SharedRead{p.sharedStatus, p.sharedGeneration});
    } else {
      reportEntry(slot, SharedRead{});
    }
    if (walkEpoch_ != epoch) return true;
    walkCursor_ = slot;
    if (leaveAfterCallback(epoch, step)) return true;
  }
  if (walkCursor_ == 0) {
    tracePhase("reported", counters()->members);
    endWalk();
  }
  return false;
}

template <typename K, typename V, typename S, typename O, typename C, typename M, typename R, typename Q>
void ShadowStore<K, V, S, O, C, M, R, Q>::reportEntry(uint32_t slot, SharedRead read) {
  Delivery delivery(*this);
  keyFailed_ = false;
  S& p = slots_[slot];
  if constexpr (S::holdsValue) {
    // A lookup of the key from inside the callback answers the record
    // reported, as inside a delivery.
    cache_.updatingValue_ = &p.value;
    *deliveryAnchor_ = sharedAnchor(slot, read.status, read.generation);
    tell(map_->notifySet().valueChanged, p.value, O::keyOf(p.value));
  } else {
    if (walk_ == Walk::compare) {
      cache_.updatingValue_ = &cache_.value;
      cache_.length = sizeof(V);
      *deliveryAnchor_ = sharedAnchor(slot, read.status, read.generation);
    }
    tell(map_->notifySet().keyChanged, p.key, p.key);
  }
}

template <typename K, typename V, typename S, typename O, typename C, typename M, typename R, typename Q>
bool ShadowStore<K, V, S, O, C, M, R, Q>::compareSlots(WalkStep& step) {
  while (step.units < step.budget && walkCursor_ > 0) {
    uint32_t const slot = walkCursor_ - 1;
    step.position = walkCursor_;
    step.units += 1;
    uint32_t const epoch = walkEpoch_;
    if (slot >= numSlots_) {
      // Beyond the private array: the delivery grows it (or finds the slot
      // beyond the writer's file as well).
      doSlot(slot, SYNC_SEQUENCE, true);
      if (walkEpoch_ == epoch) walkCursor_ = slot;
      return true;
    }
    V* const read = walkBuffer();
    SharedRead const shared = readForWalk(slot, read);
    S& p = slots_[slot];
    bool const inUse = p.inUse();
    if (!(shared.status & Table::OCCUPIED)) {
      // Emptied: delivered once every occupied slot has been, so that a key
      // the writer moved to a slot met later is followed there, not
      // reported removed and added again.
      if (inUse) markRemoval(slot);
      walkCursor_ = slot;
      continue;
    }
    if (!inUse || !(O::keyOf(*read) == p.slotKey())) {
      doSlot(slot, SYNC_SEQUENCE, true);
      if (walkEpoch_ == epoch) walkCursor_ = slot;
      return true;
    }
    // Still linked under the key it holds: the index has nothing to do, and
    // only a record that differs is news.
    counters()->indexWrites += 1;
    if constexpr (S::holdsValue) {
      bool const same = p.value == walkValue_;
      if (!same) p.value = walkValue_;
      p.sharedStatus = statusDelivered(shared.status);
      p.sharedGeneration = shared.generation;
      if (same) {
        walkCursor_ = slot;
        continue;
      }
    }
    reportEntry(slot, shared);
    if (walkEpoch_ != epoch) return true;
    walkCursor_ = slot;
    if (leaveAfterCallback(epoch, step)) return true;
  }
  if (walkCursor_ == 0) {
    phase_ = WalkPhase::removals;
    walkCursor_ = walkSlots_;
  }
  return false;
}

template <typename K, typename V, typename S, typename O, typename C, typename M, typename R, typename Q>
void ShadowStore<K, V, S, O, C, M, R, Q>::markRemoval(uint32_t slot) {
  if (removals_ == nullptr) {
    uint32_t const words = (walkSlots_ + 63) / 64;
    removals_ = removalsMem_.attachAs<uint64_t>(words);
    if (removals_ == nullptr) {
      std::ostringstream text;
      text << "ShadowStore::walk() failed to get " << words << " words of " << removalsMem_.getFilename() << " : "
           << removalsMem_.errorText();
      throw Dovra::MemoryResourceException(text.str(), true);
    }
  }
  removals_[slot / 64] |= uint64_t(1) << (slot % 64);
}

template <typename K, typename V, typename S, typename O, typename C, typename M, typename R, typename Q>
bool ShadowStore<K, V, S, O, C, M, R, Q>::deliverRemovals(WalkStep& step) {
  while (removals_ != nullptr && step.units < step.budget && walkCursor_ > 0) {
    uint32_t const slot = walkCursor_ - 1;
    step.position = walkCursor_;
    step.units += 1;
    uint32_t const bit = slot % 64;
    uint64_t const below = bit == 63 ? ~uint64_t(0) : (uint64_t(1) << (bit + 1)) - 1;
    uint64_t const marked = removals_[slot / 64] & below;
    if (marked == 0) {
      walkCursor_ = slot - bit;  // the rest of this word holds no mark
      continue;
    }
    uint32_t const s = slot - bit + (63 - static_cast<uint32_t>(__builtin_clzll(marked)));
    step.position = s + 1;
    uint32_t const epoch = walkEpoch_;
    doSlot(s, SYNC_SEQUENCE, true);
    if (walkEpoch_ != epoch) return true;  // the callback detached the shadow, or restarted the walk
    removals_[s / 64] &= ~(uint64_t(1) << (s % 64));
    walkCursor_ = s;
    return true;
  }
  if (removals_ == nullptr || walkCursor_ == 0) endWalk();
  return false;
}

// ================================================================ queries

template <typename K, typename V, typename S, typename O, typename C, typename M, typename R, typename Q>
V const& ShadowStore<K, V, S, O, C, M, R, Q>::lookup(K const& key, bool& found, void* out) const {
  found = false;
  if (cache_.deletingKey_ != nullptr) [[unlikely]] {
    if (key == *cache_.deletingKey_) {
      // The key being removed reads as absent.
      counters()->deliveryLookupHits += 1;
      answer(*deliveryAnchor_);
      if constexpr (!S::holdsValue) copyDefault(out);
      return ops_->defaultValue();
    }
    counters()->deliveryLookupMisses += 1;
  } else if (cache_.updatingValue_ != nullptr) [[unlikely]] {
    if (key == O::keyOf(*cache_.updatingValue_)) {
      // The key being delivered reads as its new record.
      found = true;
      counters()->deliveryLookupHits += 1;
      answer(*deliveryAnchor_);
      if constexpr (S::holdsValue) {
        return *cache_.updatingValue_;
      } else {
        V* dest = out != nullptr ? static_cast<V*>(out) : &reader_->slotTable().scratchValue();
        std::memcpy(static_cast<void*>(dest), static_cast<void const*>(&cache_.value), cache_.length);
        return *dest;
      }
    }
    counters()->deliveryLookupMisses += 1;
  }
  return lookupIndex(key, found, out);
}

template <typename K, typename V, typename S, typename O, typename C, typename M, typename R, typename Q>
V const& ShadowStore<K, V, S, O, C, M, R, Q>::lookupIndex(K const& key, bool& found, void* out) const {
  S const* e = index_.find(key);
  if constexpr (S::holdsValue) {
    if (e == nullptr) {
      answer(Mem::VersionAnchor());
      return ops_->defaultValue();
    }
    found = true;
    answerSlot(indexOf(e));
    return e->value;
  } else {
    answer(Mem::VersionAnchor());
    if (e != nullptr) {
      V* dest = out != nullptr ? static_cast<V*>(out) : &reader_->slotTable().scratchValue();
      if (reader_->safeValue(indexOf(e), dest, nullptr)) {
        if (O::keyOf(*dest) == e->key) {
          found = true;
          answer(*readAnchor_);
          return *dest;
        }
        // The writer gave the slot to another key and has not told us yet.
        counters()->keyMismatches += 1;
      }
    }
    // Not found, in the index or in the shared slot: the caller's buffer
    // holds the default record, never another key's or a torn one.
    copyDefault(out);
    return ops_->defaultValue();
  }
}

template <typename K, typename V, typename S, typename O, typename C, typename M, typename R, typename Q>
bool ShadowStore<K, V, S, O, C, M, R, Q>::answerWalk(S const* e, V& value, IterHint& hint) const {
  if constexpr (S::holdsValue) {
    if (e != nullptr) {
      hint.slot = indexOf(e);
      if (&value != &e->value) value = e->value;
      return true;
    }
  } else {
    for (; e != nullptr; e = index_.next(e->key, e)) {
      uint32_t const i = indexOf(e);
      if (!reader_->safeValue(i, &value, nullptr)) continue;  // empty or unreadable: passed over
      if (O::keyOf(value) == e->key) {
        hint.slot = i;
        return true;
      }
      counters()->keyMismatches += 1;
    }
  }
  value = ops_->defaultValue();
  return false;
}

template <typename K, typename V, typename S, typename O, typename C, typename M, typename R, typename Q>
void ShadowStore<K, V, S, O, C, M, R, Q>::validateVersionAnchor() const {
  if (cacheAnchor_ == readAnchor_ || cacheAnchor_ == deliveryAnchor_) {
    cacheAnchor_->validate();  // the reader's own anchors, carried by its remaps
    return;
  }
  // An answer's generation may be one change of the slot count behind the
  // file: a single growth, or a single shrink that kept the slot, leaves the
  // slot as it was, as the reader's own anchors are carried over a remap.
  Mem::VersionAnchor anchor = lastAnswer();
  auto const* header = reader_->slotTable().header();
  if (header != nullptr && anchor.offset < Mem::VersionAnchor::UNSET &&
      anchor.generationOffset != Mem::VersionAnchor::NO_GENERATION) {
    Mem::VerU32 const now = header->numSlots.loadAtomic();
    if (now.version == anchor.generation + 1 && anchor.offset < Table::bytesFor(now.value())) {
      anchor.generation = now.version;
    }
  }
  anchor.validate();
}

}  // namespace Quipu
