// Quipu::ShadowHashMap: the private hash index of a shadow store.
//
// It finds, for a key, the slot of the store's private slot array that holds
// it. It never allocates or frees slots: it links the store's slots into
// chains through the link fields at the head of every slot
// (Quipu/ShadowSlots.h). Its only memory is the bucket array, one slot
// pointer per bucket, in a block of private memory (Mem::Local).
//
// API (one thread, the shadow's; calling order: construct, initialize once,
// then any of write, remove, next, find, first and patch, then destroy):
//
//   ShadowHashMap<K, V, Slot, Ops> index(handler, &readerCounters,
//                                        &slotCounters, &ops);
//   index.initialize()              two empty buckets; false when the array
//                                   cannot be had (traced at level 0)
//   index.write(i, slot, changed)   link slot i, which holds its new key,
//                                   under that key; true when the caller is
//                                   to report a change
//   index.remove(i, slot)           unlink slot i; false when not linked
//   index.removeAll()               every entry unlinked at once, with the
//                                   counters and halvings of one-by-one
//                                   removals; the slots keep their links
//   index.next(key, hint)           the entry after `key` in index order
//   index.find(key), first(bucket)  the store's exact lookup and walk start
//   index.patch(delta)              the slot array moved by delta bytes
//   ShadowIndexLoader               fills an empty index in one go from a
//                                   slot array a walk has filled
//                                   (Quipu/ShadowIndexLoader.h)
//
// `i` is the slot's index in the store's array and must match `slot`: the
// index finds the array's base as (address of slot i) - i slots, to turn
// other slots' addresses into indexes for the occupancy counters.
//
// Order. Every entry has rhash = Dovra::Util::reverse(key.hash()). With
// 2^F buckets (F = bucketFactor_, at least 1) the entry sits in bucket
// rhash >> (32 - F), its top F bits, and every chain is sorted ascending by
// (rhash, key), keys compared with K's operator< (two keys of which neither
// is less are the same key). Reading buckets 0 to 2^F - 1 in natural order
// therefore gives all entries in one global (rhash, key) order that does not
// depend on F, so a walk continues from a key across a grow or a shrink.
//
// Invariants (checked by the tests after every change):
//  1. a key is linked at most once;
//  2. a linked slot has a non-null pprev, and *pprev is the slot; unlinking
//     clears next and pprev;
//  3. members (word 0 of the reader's counters) is the number of linked
//     slots, and the store's SlotCounters count exactly their indexes;
//  4. after an insertion members <= numBuckets_; after a removal
//     members > numBuckets_ / 4 unless numBuckets_ is 2.
// The bucket array doubles when an insertion makes members exceed the
// buckets and halves when a removal leaves a quarter of them or fewer, never
// below 2. Both relink the chains in place in one pass, without hashing a
// key: bucket b of 2^F splits into 2b and 2b + 1 of 2^(F+1) at the first
// entry whose top F + 1 bits are odd, and two neighbours 2j, 2j + 1 merge by
// appending the second chain to the first.
//
// A key that arrives in another slot while the index still holds it in an
// old one (the writer moved the entry) takes the old slot's place in its
// chain; the old slot gets the table's default record (or key) and its
// links cleared. The write reports a change only when the records differ
// (value kind) or always (keys-only kind, which cannot compare).
//
// Failures: a bucket array that cannot be resized is traced at level 0
// ("ShadowHashMap::grow() failed to resize <block> from N to 2N buckets :
// <reason>", the same for shrink) and does not fail the write or removal
// that caused it: by then the entry is linked or unlinked, and raising would
// cut off the caller's report of that change. The index stays sound: a
// failed grow keeps the old array (longer chains; the next insertion tries
// again), a failed shrink goes on with half the buckets inside the old,
// larger block.
//
// Statistics: words 0 (members), 2 (indexGrows), 3 (indexShrinks), 11
// (indexPatches), 29 (slowNexts), 30 (indexWrites) and 32 (indexKeyMoves)
// of the reader's Quipu::ReaderCounters.
//
// Process-local: nothing here is shared with another process, and no lock is
// taken. The destructor releases the bucket array and does not touch the
// slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ios>
#include <sstream>
#include <string>
#include <utility>

#include "Dovra/Assert.h"
#include "Dovra/Debug.h"
#include "Dovra/Exception.h"
#include "Dovra/Util.h"
#include "Mem/Local.h"
#include "Mem/Page.h"
#include "Quipu/ReaderCounters.h"
#include "Quipu/SlotCounters.h"

namespace Quipu {

template <typename K, typename V, typename Slot, typename Ops>
class ShadowIndexLoader;

template <typename K, typename V, typename Slot, typename Ops>
class ShadowHashMap : public Dovra::Debuggable {
 public:
  ShadowHashMap(Dovra::Platform::DebugHandler& handler, ReaderCounters* counters, SlotCounters<V>* slotCounters,
                Ops const* ops)
      : Dovra::Debuggable(handler),
        counters_(counters),
        slotCounters_(slotCounters),
        ops_(ops),
        bucketsMem_(handler, false, Mem::Local::LOCAL_DEFAULT_FLAGS) {
    counters_->members = 0;
  }
  virtual ~ShadowHashMap() = default;
  ShadowHashMap(ShadowHashMap const&) = delete;
  ShadowHashMap& operator=(ShadowHashMap const&) = delete;

  bool initialize() {
    numBuckets_ = 2;
    buckets_ = bucketsMem_.attachAs<Slot*>(2);
    if (buckets_ == nullptr) {
      DOVRA_TRACE(debugHandler(), 0, "ShadowHashMap::initialize() bucketsMem_.attachAs() failed");
      return false;
    }
    std::memset(static_cast<void*>(buckets_), 0, sizeof(Slot*) * numBuckets_);
    counters_->members = 0;
    return true;
  }

  // Links `slot` (slot `slotIndex` of the store's array) under the key it
  // holds. Returns `changed` when the slot was linked under that key
  // already; true for a new key; for a key moved here from another slot,
  // whether the records differ (always true for keys-only slots).
  // REQUIRES: a slot rewritten with another key was removed first.
  bool write(uint32_t slotIndex, Slot& slot, bool changed) {
    K const& key = slot.slotKey();
    uint32_t const rh = Ops::rhash(key);
    slot.rhash = rh;
    uint32_t const b = bucketOf(rh);
    counters_->indexWrites += 1;
    DOVRA_TRACE(debugHandler(), 8, "ShadowHashMap::write() slotIndex:" << slotIndex << " key:" << key);

    Slot* cur = buckets_[b];
    if (cur == nullptr) {
      requireUnlinked(slotIndex, slot);
      slot.next = nullptr;
      slot.pprev = &buckets_[b];
      buckets_[b] = &slot;
      DOVRA_TRACE(debugHandler(), 8, "ShadowHashMap::write() value inserted in fresh bucket");
      return inserted(slotIndex);
    }
    for (;;) {
      if (cur->rhash < rh || (cur->rhash == rh && cur->slotKey() < key)) {
        if (cur->next != nullptr) {
          cur = cur->next;
          continue;
        }
        requireUnlinked(slotIndex, slot);
        cur->next = &slot;
        slot.pprev = &cur->next;
        slot.next = nullptr;
        DOVRA_TRACE(debugHandler(), 8, "ShadowHashMap::write() add slot to end of chain");
        return inserted(slotIndex);
      }
      if (cur->rhash > rh || key < cur->slotKey()) {
        requireUnlinked(slotIndex, slot);
        slot.pprev = cur->pprev;
        slot.next = cur;
        cur->pprev = &slot.next;
        *slot.pprev = &slot;
        DOVRA_TRACE(debugHandler(), 8, "ShadowHashMap::write() value inserted");
        return inserted(slotIndex);
      }
      if (cur == &slot) {
        DOVRA_TRACE(debugHandler(), 8, "ShadowHashMap::write() no index update needed");
        return changed;
      }
      return moveKey(slotIndex, slot, *cur);
    }
  }

  // Unlinks `slot`; its record or key stays. False, changing nothing, when
  // it was not linked.
  bool remove(uint32_t slotIndex, Slot& slot) {
    if (slot.pprev == nullptr) {
      DOVRA_TRACE(debugHandler(), 9, "ShadowHashMap::remove() dead slot " << slotIndex);
      return false;
    }
    DOVRA_TRACE(debugHandler(), 8,
                "ShadowHashMap::remove() slot:" << slotIndex << " prev->next:"
                                                << indexOrZero(*slot.pprev, slotIndex, slot)
                                                << " next:" << indexOrZero(slot.next, slotIndex, slot)
                                                << " occupied:" << counters_->members << " key:" << slot.slotKey());
    *slot.pprev = slot.next;
    if (slot.next != nullptr) slot.next->pprev = slot.pprev;
    slot.next = nullptr;
    slot.pprev = nullptr;
    slotCounters_->decrement(slotIndex);
    counters_->members -= 1;
    if (counters_->members <= numBuckets_ / 4 && bucketFactor_ > 1) shrink();
    return true;
  }

  // Unlinks every entry at once, leaving the counters, the bucket array
  // and its halvings (counted and traced, failures included) as removing
  // them one by one would. The slots keep their links: only an owner about
  // to release them all without reading them calls this (a flush that
  // reports nothing). Cost: one pass over the buckets per halving, not a
  // random access per entry.
  void removeAll() {
    std::memset(static_cast<void*>(buckets_), 0, sizeof(Slot*) * numBuckets_);
    slotCounters_->clear();
    // The removals' count steps, so that each halving comes where one of
    // them would have made it.
    for (uint32_t left = counters_->members; left > 0;) {
      counters_->members = --left;
      if (left <= numBuckets_ / 4 && bucketFactor_ > 1) shrink();
    }
  }

  // The entry that follows `key` in index order, or null; `key` need not be
  // linked. From a hint that is in use and holds `key` this is one step;
  // otherwise (counted in slowNexts) a search from the key's bucket.
  // A walk's step also starts loading the entry after the one it returns,
  // so that the next step finds it in the cache: index order is no memory
  // order, and a walk over a large index otherwise waits for every entry.
  Slot* next(K const& key, Slot const* hint) const {
    if (hint != nullptr && hint->inUse() && hint->slotKey() == key) {
      Slot* const found = follower(hint);
      if (found != nullptr) prefetch(follower(found));
      return found;
    }
    counters_->slowNexts += 1;
    uint32_t const rh = Ops::rhash(key);
    uint32_t const b = bucketOf(rh);
    for (Slot* cur = buckets_[b]; cur != nullptr; cur = cur->next) {
      if (rh < cur->rhash || (rh == cur->rhash && key < cur->slotKey())) return cur;
    }
    return first(b + 1);
  }

  // The slot holding `key`, or null. Past the smaller rhashes, the run of
  // equal rhash (almost always one entry) is sorted by key: a hit costs one
  // key equality, and a miss inside the run stops at the first greater key.
  Slot* find(K const& key) const {
    uint32_t const rh = Ops::rhash(key);
    Slot* cur = buckets_[bucketOf(rh)];
    while (cur != nullptr && cur->rhash < rh) cur = cur->next;
    for (; cur != nullptr && cur->rhash == rh; cur = cur->next) {
      if (cur->slotKey() == key) return cur;
      if (key < cur->slotKey()) return nullptr;
    }
    return nullptr;
  }

  // The entry after linked slot `slot` in index order, or null.
  Slot* follower(Slot const* slot) const {
    return slot->next != nullptr ? slot->next : first(bucketOf(slot->rhash) + 1);
  }

  // Asks the cache for every line of `slot` (null: nothing), without
  // waiting. Unrolled: a compiler may drop a loop that only prefetches.
  static void prefetch(Slot const* slot) {
    if (slot == nullptr) return;
    char const* const start = reinterpret_cast<char const*>(slot);
    prefetchLines(start, std::make_index_sequence<(sizeof(Slot) + 63) / 64>{});
    __builtin_prefetch(start + sizeof(Slot) - 1);
  }
  template <std::size_t... Line>
  static void prefetchLines(char const* start, std::index_sequence<Line...>) {
    (__builtin_prefetch(start + Line * 64), ...);
  }

  // The head of the first non-empty bucket at or after `bucket`, or null.
  Slot* first(uint32_t bucket) const {
    for (; bucket < numBuckets_; ++bucket) {
      if (buckets_[bucket] != nullptr) return buckets_[bucket];
    }
    return nullptr;
  }

  // The store's slot array moved by `delta` bytes (new base - old base) with
  // every slot's contents: re-bases every pointer into it. A head's pprev
  // points into the bucket array, which did not move.
  void patch(std::ptrdiff_t delta) {
    DOVRA_TRACE(debugHandler(), 5, "ShadowHashMap::patch() address offset is " << delta);
    for (uint32_t b = 0; b < numBuckets_; ++b) {
      if (buckets_[b] == nullptr) continue;
      DOVRA_TRACE(debugHandler(), 9, "ShadowHashMap::patch() Patching slots in bucket " << b);
      buckets_[b] = rebase(buckets_[b], delta);
      Slot* s = buckets_[b];
      if (s->next != nullptr) s->next = rebase(s->next, delta);
      for (s = s->next; s != nullptr; s = s->next) {
        s->pprev = rebase(s->pprev, delta);
        if (s->next != nullptr) s->next = rebase(s->next, delta);
      }
    }
    counters_->indexPatches += 1;
  }

  // The bucket factor `members` insertions into an empty index leave it
  // with: 2^factor is the smallest power of two at least `members`, and at
  // least 2.
  static uint32_t bucketFactorFor(uint32_t members) {
    uint32_t f = 1;
    while (f < 31 && (uint32_t(1) << f) < members) ++f;
    return f;
  }

  uint32_t bucketFactor() const { return bucketFactor_; }
  uint32_t numBuckets() const { return numBuckets_; }
  Slot* const* buckets() const { return buckets_; }
  uint32_t bucketOf(uint32_t rhash) const { return rhash >> (32 - bucketFactor_); }
  Mem::Local const& bucketsMemory() const { return bucketsMem_; }

 private:
  friend class ShadowIndexLoader<K, V, Slot, Ops>;

  // An empty index given, in one resize, the bucket array that `members`
  // insertions would have grown it to, counted as the doublings they would
  // have made (indexGrows). Raises Dovra::MemoryResourceException when the
  // array cannot be had; the index is then as it was. REQUIRES: no entry.
  void reserveFor(uint32_t members) {
    DOVRA_ASSERT(debugHandler(), counters_->members == 0, "ShadowHashMap::reserveFor() on an index with entries");
    uint32_t const f = bucketFactorFor(members);
    if (f <= bucketFactor_) return;
    uint64_t const count = uint64_t(1) << f;
    uint64_t const bytes = count * sizeof(Slot*);
    DOVRA_TRACE(debugHandler(), 2,
                "ShadowHashMap::reserveFor() buckets growing from:" << numBuckets_ << " to:" << count
                                                                    << " for members:" << members);
    auto* fresh = bytes <= UINT32_MAX ? static_cast<Slot**>(bucketsMem_.resize(static_cast<uint32_t>(bytes))) : nullptr;
    if (fresh == nullptr) {
      std::ostringstream text;
      text << "ShadowHashMap::reserveFor() failed to resize " << bucketsMem_.getFilename() << " from " << numBuckets_
           << " to " << count << " buckets : "
           << (bytes <= UINT32_MAX ? bucketsMem_.errorText() : std::string("larger than 4 GiB"));
      throw Dovra::MemoryResourceException(text.str(), true);
    }
    // Every entry is null: the old ones (the index has no entry), and the
    // ones gained (a block reads as zero where it grew), so that the pages
    // are touched only as the load writes the heads, in its slices.
    std::memset(static_cast<void*>(fresh), 0, sizeof(Slot*) * numBuckets_);
    buckets_ = fresh;
    counters_->indexGrows += f - bucketFactor_;
    bucketFactor_ = f;
    numBuckets_ = static_cast<uint32_t>(count);
  }

  // Forgets every entry at once, leaving the slots as they are (their
  // owner rewrites them): two empty buckets, as removing the entries one by
  // one would leave it, with the halvings that makes counted.
  void forgetAll() {
    std::memset(static_cast<void*>(buckets_), 0, sizeof(Slot*) * numBuckets_);
    counters_->indexShrinks += bucketFactor_ - 1;
    counters_->members = 0;
    if (auto* fresh = static_cast<Slot**>(bucketsMem_.resize(2 * sizeof(Slot*)))) buckets_ = fresh;
    bucketFactor_ = 1;
    numBuckets_ = 2;
  }

  bool inserted(uint32_t slotIndex) {
    counters_->members += 1;
    slotCounters_->increment(slotIndex);
    if (counters_->members > numBuckets_) grow();
    return true;
  }

  // `slot` takes the place of `old`, which held the same key.
  bool moveKey(uint32_t slotIndex, Slot& slot, Slot& old) {
    requireUnlinked(slotIndex, slot);
    counters_->indexKeyMoves += 1;
    bool const result = !slot.sameContents(old);
    slot.pprev = old.pprev;
    slot.next = old.next;
    *slot.pprev = &slot;
    if (slot.next != nullptr) slot.next->pprev = &slot.next;
    slotCounters_->decrement(indexOf(&old, slotIndex, slot));
    slotCounters_->increment(slotIndex);
    old.clear(*ops_);
    old.next = nullptr;
    old.pprev = nullptr;
    DOVRA_TRACE(debugHandler(), 8, "ShadowHashMap::write() value updated");
    return result;
  }

  void grow() {
    uint32_t const n = numBuckets_;
    uint32_t const f = bucketFactor_;
    DOVRA_TRACE(debugHandler(), 2, "ShadowHashMap::grow() buckets growing from:" << n << " to:" << 2 * n);
    Slot** const old = buckets_;
    // An array too large for a block's 32-bit size fails like one the block
    // cannot get.
    uint64_t const bytes = uint64_t(2) * n * sizeof(Slot*);
    auto* fresh = bytes <= UINT32_MAX ? static_cast<Slot**>(bucketsMem_.resize(static_cast<uint32_t>(bytes))) : nullptr;
    if (fresh == nullptr) {
      DOVRA_TRACE(debugHandler(), 0,
                  "ShadowHashMap::grow() failed to resize "
                      << bucketsMem_.getFilename() << " from " << n << " to " << uint64_t(2) * n << " buckets : "
                      << (bytes <= UINT32_MAX ? bucketsMem_.errorText() : std::string("larger than 4 GiB")));
      return;
    }
    buckets_ = fresh;
    std::memset(static_cast<void*>(buckets_ + n), 0, sizeof(Slot*) * n);
    if (buckets_ != old) {
      DOVRA_TRACE(debugHandler(), 2,
                  "ShadowHashMap::grow() base address moved from 0x" << std::hex << address(old) << " to 0x"
                                                                     << address(buckets_) << std::dec);
    }
    // Downward, so that entries 2i and 2i + 1 are written only once entry i
    // and every entry above it have been moved.
    uint32_t const shift = 32 - (f + 1);
    for (uint32_t i = n; i-- > 0;) {
      Slot* head = buckets_[i];
      if (head == nullptr) continue;
      buckets_[i] = nullptr;
      buckets_[2 * i] = head;
      head->pprev = &buckets_[2 * i];
      Slot* s = head;
      while (s != nullptr && (s->rhash >> shift) == 2 * i) s = s->next;
      if (s == nullptr) continue;
      DOVRA_TRACE(debugHandler(), 8,
                  "ShadowHashMap::grow() splitting bucket " << i << " to buckets " << 2 * i << " and " << 2 * i + 1);
      *s->pprev = nullptr;
      buckets_[2 * i + 1] = s;
      s->pprev = &buckets_[2 * i + 1];
    }
    numBuckets_ = 2 * n;
    bucketFactor_ = f + 1;
    counters_->indexGrows += 1;
  }

  void shrink() {
    uint32_t const n = numBuckets_;
    uint32_t const h = n / 2;
    // Upward: entry j = i / 2 is below i from i = 2 on, so every entry is
    // read before it is overwritten. Chain 2j + 1 follows chain 2j, which
    // keeps the (rhash, key) order.
    for (uint32_t i = 0; i < n; i += 2) {
      Slot* a = buckets_[i];
      Slot* b = buckets_[i + 1];
      uint32_t const j = i / 2;
      if (a != nullptr) {
        a->pprev = &buckets_[j];
        buckets_[j] = a;
        Slot* z = a;
        while (z->next != nullptr) z = z->next;
        z->next = b;
        if (b != nullptr) b->pprev = &z->next;
      } else {
        buckets_[j] = b;
        if (b != nullptr) b->pprev = &buckets_[j];
      }
    }
    std::memset(static_cast<void*>(buckets_ + h), 0, sizeof(Slot*) * h);
    Slot** const old = buckets_;
    auto* fresh = static_cast<Slot**>(bucketsMem_.resize(Mem::multiplyOverflowCheck(h, sizeof(Slot*))));
    // The chains are merged already: a failed resize leaves the old block,
    // whose first h entries are the new array, so the index goes on in it.
    if (fresh != nullptr) buckets_ = fresh;
    bucketFactor_ -= 1;
    numBuckets_ = h;
    counters_->indexShrinks += 1;
    DOVRA_TRACE(debugHandler(), 2,
                "ShadowHashMap::shrink() shrunk to numBuckets_:" << h << " bucketFactor_:" << bucketFactor_);
    if (buckets_ != old) {
      DOVRA_TRACE(debugHandler(), 2,
                  "ShadowHashMap::shrink() base address moved from 0x" << std::hex << address(old) << " to 0x"
                                                                       << address(buckets_) << std::dec);
      for (uint32_t k = 0; k < h; ++k) {
        if (buckets_[k] != nullptr) buckets_[k]->pprev = &buckets_[k];
      }
    }
    if (fresh == nullptr) {
      DOVRA_TRACE(debugHandler(), 0,
                  "ShadowHashMap::shrink() failed to resize " << bucketsMem_.getFilename() << " from " << n << " to "
                                                              << h << " buckets : " << bucketsMem_.errorText());
    }
  }

  void requireUnlinked(uint32_t slotIndex, Slot const& slot) const {
    DOVRA_ASSERT(debugHandler(), !slot.inUse(),
                 "ShadowHashMap::write() slotIndex:" << slotIndex << " is linked under another key");
  }

  // Index of `other` in the array whose slot `slotIndex` is `slot`.
  static std::ptrdiff_t indexOf(Slot const* other, uint32_t slotIndex, Slot const& slot) {
    return other - (&slot - slotIndex);
  }
  static std::ptrdiff_t indexOrZero(Slot const* other, uint32_t slotIndex, Slot const& slot) {
    return other == nullptr ? 0 : indexOf(other, slotIndex, slot);
  }

  template <typename T>
  static T* rebase(T* p, std::ptrdiff_t delta) {
    return reinterpret_cast<T*>(reinterpret_cast<std::uintptr_t>(p) + static_cast<std::uintptr_t>(delta));
  }
  static std::uintptr_t address(void const* p) { return reinterpret_cast<std::uintptr_t>(p); }

  ReaderCounters* counters_;
  SlotCounters<V>* slotCounters_;
  Ops const* ops_;
  uint32_t bucketFactor_ = 1;
  uint32_t numBuckets_ = 2;
  Slot** buckets_ = nullptr;
  Mem::Local bucketsMem_;
};

}  // namespace Quipu
