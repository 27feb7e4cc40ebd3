// Quipu::ShadowStore: the private copy a shadow keeps of a table that
// another process writes, and Quipu::ShadowStoreBase, the interface through
// which the shadow's feeders deliver slots and the shadow answers reads.
//
// The store is an array of slots in private memory in which slot i mirrors
// slot i of the table's "slots" file, with a private hash index
// (Quipu/ShadowHashMap.h) over the slots in use. Two kinds exist for every
// table:
//   value store     ShadowStore<K, V, ValueShadowSlot, Ops, ValueShadowCache,
//                   Map, ...>: key and record of every entry (shadow mode);
//   keys-only store ShadowStore<K, V, KeyShadowSlot, Ops, KeyShadowCache,
//                   Map, ...>: keys only, records read from shared memory
//                   when asked (keyshadow mode; built as the base of the key
//                   shadow store).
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
//   store.lookup / first / next / directLookup     the shadow's reads
//   store.flush()            every entry leaves (each removed key reported
//                            through the active Notify set when notifyFlush),
//                            the array is released; called at detach
//   store.numSlots()         slots in the private array
//   store.getCacheVersionAnchor(), validateVersionAnchor()
//                            the anchor of the last lookup's answer
//
// This header holds the storage that delivery and the reads work on;
// doSlot and the four reads are not defined here yet, so the class is
// still abstract.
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
// Delivery caches. While doSlot runs, cache_.updatingValue_ points to the
// record being delivered and cache_.deletingKey_ to a copy of the key being
// removed, so that a lookup made from inside a change callback sees the
// change it is told about; both are null whenever doSlot is not running.
// The keys-only cache also holds the one record read for the delivery.
//
// What the store uses of its template parameters:
//   Reader   the shadow's plain reader: ops() (Ops&: default key, default
//            record, scratch record), capacity() (slots it maps),
//            slotTable() (a Quipu::SlotReaderTable: counters(), header(),
//            doResize(), readAnchor(), secondAnchor() as the delivery
//            anchor), bucketTable() (doResize())
//   Conquer  the shadow's queue reader; held for doSlot's liveness check
//   Map      the table front end: notify(), its active Quipu::Notify set
//
// Failures. A resize of the array that yields no memory raises
// Dovra::MemoryResourceException ("ShadowStore::grow() failed to resize
// <block> from <old> to <new> slots - <reason>", the same for shrink); the
// store then keeps its old array and count, and the index stays sound.
// Exceptions of the reader's remaps in grow propagate unchanged. A shrink
// to 0 never raises.
//
// The store writes only private memory. Its one direct read of shared
// memory is tryShrink's load of the shared slot count, a hint only.
// Destruction releases both blocks, calls no callback and does not throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ios>
#include <new>
#include <sstream>
#include <string>
#include <type_traits>

#include "Dovra/Debug.h"
#include "Dovra/Exception.h"
#include "Mem/Local.h"
#include "Mem/Page.h"
#include "Quipu/IterHint.h"
#include "Quipu/Notify.h"
#include "Quipu/ReaderCounters.h"
#include "Quipu/ShadowHashMap.h"
#include "Quipu/ShadowSlots.h"
#include "Quipu/SlotCounters.h"
#include "Quipu/VersionAnchor.h"

namespace Quipu {

template <typename K, typename V>
class ShadowStoreBase {
 public:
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

template <typename K, typename V, typename Slot, typename Ops, typename Cache, typename Map, typename Reader,
          typename Conquer>
class ShadowStore : public ShadowStoreBase<K, V>, public Dovra::Debuggable {
 public:
  using SlotType = Slot;
  using IndexType = ShadowHashMap<K, V, Slot, Ops>;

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
        cacheAnchor_(readAnchor_) {}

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
    for (uint32_t i = 0; i < numSlots_; ++i) {
      Slot& slot = slots_[i];
      if (!slot.inUse()) continue;
      K const key = slot.slotKey();
      DOVRA_TRACE(debugHandler(), 9, "ShadowStore::flush() slotIndex " << i << " key: " << key);
      index_.remove(i, slot);
      if (notifyFlush_) map_->notify().keyRemoved(key);
    }
    initialized_ = false;
    shrink(0);
  }

  uint32_t numSlots() const override { return numSlots_; }

  Mem::CacheVersionAnchor getCacheVersionAnchor() const override { return cacheAnchor_->cache(); }
  void validateVersionAnchor() const override { cacheAnchor_->validate(); }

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
  Mem::VersionAnchor const* cacheAnchor_;
};

}  // namespace Quipu
