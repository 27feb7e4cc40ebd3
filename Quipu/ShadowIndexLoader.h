// Quipu::ShadowIndexLoader: fills an empty private index
// (Quipu/ShadowHashMap.h) in one go, from a slot array that a shadow's first
// walk has filled, instead of inserting the entries one by one.
//
// Why: an insertion loads the key's bucket entry, then walks its chain, two
// dependent loads at random places of arrays far larger than the caches; at
// a million entries and more they are most of a first walk's cost, and the
// bucket array doubles a score of times on the way. The loader touches
// memory in order but for one write per entry:
//   1. add(rhash, slot) for every entry while the walk copies the slots (in
//      any order); it also counts the radix digits;
//   2. the (rhash, slot) pairs are sorted once by the top F bits of rhash,
//      F the bucket factor of as many entries as slots (at least the index's
//      own, so each of its buckets is a run of whole groups): stable radix
//      passes of at most 12 bits between two scratch blocks, two up to 16M
//      slots (a pass whose digit is the same for every pair is skipped; a
//      small count is sorted directly);
//   3. the pairs are put in (rhash, slot) order by one insertion sort over
//      the whole array (a pair moves only within its group of equal top
//      bits, one or two pairs mostly), then each run of equal rhash (rare)
//      in key order, and a key that two slots hold (the writer moved it
//      while the walk copied) is kept once;
//   4. the bucket array is sized once, for the entries kept;
//   5. the chains are appended in (rhash, key) order: the bucket heads are
//      written in ascending order, and each entry's links into its slot, the
//      one write at a random place, which depends on no load (the slots a
//      few entries ahead are prefetched), so the writes overlap.
// (Gathering the links by window of slots first, to keep those writes in
// the caches, cost more in a first walk than it saved: a scratch block of
// 12 bytes per entry, fresh memory, and two more passes.)
// The index is then exactly what inserting the entries one by one gives
// (the same chains in the same order, the same bucket count), and so are
// the reader's counters: members, indexWrites (one per entry added),
// indexGrows (one per doubling the insertions would have made),
// indexKeyMoves (one per key kept once of two), and the occupancy counts.
//
// A key held by two slots is kept in the lower one and the other slot gets
// the table's default record (or key), as when an insertion moves a key: a
// walk copies from the highest slot down, so the lower slot is the later
// copy.
//
// API (one thread, the shadow's):
//   ShadowIndexLoader<K, V, Slot, Ops> load(index, occupancy, ops, slots);
//   load.add(rhash, slot)          while the slots are copied: slots below
//                                  `slots`, each once
//   load.step(slots, budget)       up to `budget` pairs of work of steps 2
//                                  to 5 (the budget left is passed back);
//                                  true once the index is whole. A step
//                                  that raises (a block or the bucket
//                                  array cannot be had) may be called
//                                  again.
//   load.abandon()                 the index forgets what the load linked
//                                  (an empty index again); the caller
//                                  rewrites the slots
// `slots` is the store's array; it must not move while the load runs, and
// no other change may reach the index meanwhile. Between steps the index
// is sound for lookups and walks but holds only the entries of the buckets
// linked so far; only abandon() may undo a load.
//
// Memory: scratch blocks of 8 bytes per entry, two while it sorts, one
// while it links (private memory, released as the phases end); nothing per
// entry otherwise. A block that cannot be had raises
// Dovra::MemoryResourceException.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "Dovra/Debug.h"
#include "Dovra/Exception.h"
#include "Mem/Local.h"
#include "Quipu/ShadowHashMap.h"
#include "Quipu/SlotCounters.h"

namespace Quipu {

template <typename K, typename V, typename Slot, typename Ops>
class ShadowIndexLoader {
 public:
  using Index = ShadowHashMap<K, V, Slot, Ops>;

  ShadowIndexLoader(Index& index, SlotCounters<V>& occupancy, Ops const& ops, uint32_t numSlots)
      : index_(index),
        occupancy_(occupancy),
        ops_(ops),
        blocks_{Mem::Local(index.debugHandler(), false, Mem::Local::LOCAL_DEFAULT_FLAGS),
                Mem::Local(index.debugHandler(), false, Mem::Local::LOCAL_DEFAULT_FLAGS)} {
    // The sorted bits: F of them, in passes of at most MAX_DIGIT_BITS, the
    // lowest first.
    uint32_t const f = Index::bucketFactorFor(numSlots);
    passes_ = (f + MAX_DIGIT_BITS - 1) / MAX_DIGIT_BITS;
    uint32_t const groupShift = 32 - f;
    uint32_t low = groupShift;
    for (uint32_t p = 0; p < passes_; ++p) {
      uint32_t const width = (f - (low - groupShift) + (passes_ - p) - 1) / (passes_ - p);
      digitShift_[p] = low;
      digitMask_[p] = (1u << width) - 1;
      low += width;
    }
    pairs_ = static_cast<uint64_t*>(attach(blocks_[0], numSlots, sizeof(uint64_t)));
  }
  ShadowIndexLoader(ShadowIndexLoader const&) = delete;
  ShadowIndexLoader& operator=(ShadowIndexLoader const&) = delete;

  void add(uint32_t rhash, uint32_t slot) {
    pairs_[count_++] = uint64_t(rhash) << 32 | slot;
    for (uint32_t p = 0; p < passes_; ++p) digits_[p][(rhash >> digitShift_[p]) & digitMask_[p]] += 1;
  }
  uint32_t entries() const { return count_; }

  bool step(Slot* slots, uint32_t& budget) {
    while (budget > 0) {
      switch (phase_) {
        case Phase::sort: sortStep(budget); break;
        case Phase::order: orderStep(budget); break;
        case Phase::resolve: resolveStep(slots, budget); break;
        case Phase::reserve: reserve(); break;
        case Phase::link: linkStep(slots, budget); break;
        case Phase::done: return true;
      }
    }
    return phase_ == Phase::done;
  }

  void abandon() {
    index_.forgetAll();
    occupancy_.clear();
  }

 private:
  static constexpr uint32_t MAX_DIGIT_BITS = 12;
  static constexpr uint32_t DIGITS = 1u << MAX_DIGIT_BITS;
  static constexpr uint32_t MAX_PASSES = 3;
  // Pairs sorted with std::sort instead of radix passes.
  static constexpr uint32_t SMALL = 1024;
  // A pair whose slot was dropped (its key is kept in another slot).
  static constexpr uint32_t DROPPED = 0xFFFFFFFFu;
  // Pairs whose slots are prefetched ahead of the one being linked: enough
  // misses to memory in flight that the link writes rarely wait (16 ahead
  // left the 1M link phase at 22-24 ms, 48 ahead at 17-20).
  static constexpr uint32_t AHEAD = 48;

  enum class Phase : uint8_t { sort, order, resolve, reserve, link, done };

  static uint32_t slotOf(uint64_t pair) { return static_cast<uint32_t>(pair); }
  static uint32_t rhashOf(uint64_t pair) { return static_cast<uint32_t>(pair >> 32); }

  // `count` elements of `size` bytes in `block` (kept or resized when it
  // holds memory already).
  void* attach(Mem::Local& block, uint32_t count, uint32_t size) {
    if (count == 0) return nullptr;
    void* base = block.attach(Mem::multiplyOverflowCheck(count, size), Mem::Mode::readWrite);
    if (base == nullptr) {
      std::ostringstream text;
      text << "ShadowIndexLoader failed to get " << count << " entries of " << size << " bytes of "
           << block.getFilename() << " : " << block.errorText();
      throw Dovra::MemoryResourceException(text.str(), true);
    }
    return base;
  }
  Mem::Local& spare() { return blocks_[1 - current_]; }

  // Radix passes (or one std::sort of a small count).
  void sortStep(uint32_t& budget) {
    if (count_ <= SMALL) {
      std::sort(pairs_, pairs_ + count_);
      budget -= std::min(budget, count_);
      endPhase(Phase::resolve);  // in (rhash, slot) order already
      return;
    }
    if (position_ == 0) {
      // A new pass: skipped when one digit holds every pair (nothing would
      // move), else each digit's pairs go after the smaller digits'.
      while (pass_ < passes_ && uniformDigit(pass_)) ++pass_;
      if (pass_ == passes_) {
        endPhase(Phase::order);
        return;
      }
      if (other_ == nullptr) other_ = static_cast<uint64_t*>(attach(spare(), count_, sizeof(uint64_t)));
      uint32_t at = 0;
      for (uint32_t d = 0; d <= digitMask_[pass_]; ++d) {
        offsets_[d] = at;
        at += digits_[pass_][d];
      }
    }
    uint32_t const end = position_ + std::min(budget, count_ - position_);
    uint64_t const* from = pairs_;
    uint64_t* to = other_;
    uint32_t const shift = digitShift_[pass_];
    uint32_t const mask = digitMask_[pass_];
    for (uint32_t i = position_; i < end; ++i) {
      uint64_t const pair = from[i];
      to[offsets_[(rhashOf(pair) >> shift) & mask]++] = pair;
    }
    budget -= end - position_;
    position_ = end;
    if (position_ == count_) {
      std::swap(pairs_, other_);
      current_ = 1 - current_;
      position_ = 0;
      ++pass_;
    }
  }
  bool uniformDigit(uint32_t pass) const {
    for (uint32_t d = 0; d <= digitMask_[pass]; ++d) {
      if (digits_[pass][d] != 0) return digits_[pass][d] == count_;
    }
    return true;
  }
  void endPhase(Phase next) {
    phase_ = next;
    position_ = 0;
  }

  // The pairs in (rhash, slot) order: one insertion sort over the whole
  // array, which moves a pair only within its group (every pair of a
  // smaller group is smaller), so that it costs what sorting each group
  // would, without finding the groups' ends (an unpredictable branch per
  // pair). Most pairs stay where they are.
  void orderStep(uint32_t& budget) {
    uint64_t* const pairs = pairs_;
    uint32_t const end = position_ + std::min(budget, count_ - position_);
    for (uint32_t i = std::max<uint32_t>(position_, 1); i < end; ++i) {
      uint64_t const pair = pairs[i];
      uint32_t j = i;
      for (; j > 0 && pairs[j - 1] > pair; --j) pairs[j] = pairs[j - 1];
      pairs[j] = pair;
    }
    budget -= end - position_;
    position_ = end;
    if (position_ == count_) endPhase(Phase::resolve);
  }

  // Each run of equal rhash (rare: a key held twice, or keys whose hashes
  // collide) put in key order, and a key held twice kept once.
  void resolveStep(Slot* slots, uint32_t& budget) {
    uint64_t const* const pairs = pairs_;
    uint32_t const end = position_ + std::min(budget, count_ - position_);
    uint32_t i = position_;
    while (i < end) {
      uint32_t const rh = rhashOf(pairs[i]);
      uint32_t stop = i + 1;
      while (stop < count_ && rhashOf(pairs[stop]) == rh) [[unlikely]] ++stop;
      if (stop - i > 1) [[unlikely]] resolveRun(slots, i, stop);
      i = stop;
    }
    budget -= std::min(budget, i - position_);
    position_ = i;
    if (position_ == count_) endPhase(Phase::reserve);
  }
  void resolveRun(Slot* slots, uint32_t start, uint32_t end) {
    std::sort(pairs_ + start, pairs_ + end, [slots](uint64_t a, uint64_t b) {
      K const& ka = slots[slotOf(a)].slotKey();
      K const& kb = slots[slotOf(b)].slotKey();
      if (ka < kb) return true;
      if (kb < ka) return false;
      return slotOf(a) < slotOf(b);
    });
    uint32_t kept = start;
    for (uint32_t i = start + 1; i < end; ++i) {
      uint32_t const slot = slotOf(pairs_[i]);
      Slot& s = slots[slot];
      if (!(slots[slotOf(pairs_[kept])].slotKey() == s.slotKey())) {
        kept = i;
        continue;
      }
      // The same key as the pair kept, in a higher slot: dropped.
      s.clear(ops_);
      s.rhash = 0;
      pairs_[i] = uint64_t(rhashOf(pairs_[i])) << 32 | DROPPED;
      dropped_ += 1;
      index_.counters_->indexKeyMoves += 1;
      index_.counters_->indexWrites += 1;
    }
  }

  void reserve() {
    index_.reserveFor(count_ - dropped_);
    shift_ = 32 - index_.bucketFactor();
    spare().detach();
    other_ = nullptr;
    endPhase(Phase::link);
  }

  // The chains appended in (rhash, key) order: a head into its bucket, any
  // other entry after the one before it.
  void linkStep(Slot* slots, uint32_t& budget) {
    // The loop's state in locals: the slots' stores could otherwise alias
    // it, and every step would load it again.
    Slot** const buckets = index_.buckets_;
    uint64_t const* const pairs = pairs_;
    uint32_t const shift = shift_;
    bool pending = linked_;
    uint32_t lastSlot = lastSlot_, lastBucket = lastBucket_;
    uint32_t const end = position_ + std::min(budget, count_ - position_);
    uint32_t done = 0;
    for (uint32_t i = position_; i < end; ++i) {
      if (i + AHEAD < count_) {
        uint32_t const ahead = slotOf(pairs[i + AHEAD]);
        if (ahead != DROPPED) __builtin_prefetch(&slots[ahead], 1);
      }
      uint64_t const pair = pairs[i];
      uint32_t const slot = slotOf(pair);
      if (slot == DROPPED) [[unlikely]] continue;
      uint32_t const b = rhashOf(pair) >> shift;
      Slot& s = slots[slot];
      s.next = nullptr;
      if (pending && lastBucket == b) {
        slots[lastSlot].next = &s;
        s.pprev = &slots[lastSlot].next;
      } else {
        buckets[b] = &s;
        s.pprev = &buckets[b];
      }
      occupancy_.increment(slot);
      lastSlot = slot;
      lastBucket = b;
      pending = true;
      ++done;
    }
    linked_ = pending;
    lastSlot_ = lastSlot;
    lastBucket_ = lastBucket;
    index_.counters_->members += done;
    index_.counters_->indexWrites += done;
    budget -= std::min(budget, std::max<uint32_t>(end - position_, 1));
    position_ = end;
    if (position_ < count_) return;
    blocks_[current_].detach();
    pairs_ = nullptr;
    endPhase(Phase::done);
  }

  Index& index_;
  SlotCounters<V>& occupancy_;
  Ops const& ops_;
  // The pairs in blocks_[current_]; a radix pass's destination in the
  // other.
  Mem::Local blocks_[2];
  uint32_t current_ = 0;
  uint64_t* pairs_ = nullptr;
  uint64_t* other_ = nullptr;
  uint32_t count_ = 0;
  uint32_t dropped_ = 0;
  Phase phase_ = Phase::sort;
  uint32_t pass_ = 0;
  uint32_t position_ = 0;  // the next pair (or record) of the current phase
  uint32_t shift_ = 31;
  // The entry linked last, and its bucket.
  bool linked_ = false;
  uint32_t lastSlot_ = 0;
  uint32_t lastBucket_ = 0;
  // The radix passes: their number, and each one's digit.
  uint32_t passes_ = 0;
  uint32_t digitShift_[MAX_PASSES] = {};
  uint32_t digitMask_[MAX_PASSES] = {};
  uint32_t offsets_[DIGITS] = {};
  uint32_t digits_[MAX_PASSES][DIGITS] = {};
};

}  // namespace Quipu
