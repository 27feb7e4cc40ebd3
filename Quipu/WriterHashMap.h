// Quipu::WriterHashMap: the table writer's hash index over its "slots" file
// (Quipu/SlotWriter.h), with the bucket heads in its "buckets" file
// (Quipu/BucketWriter.h), and the writer's own walk over the table.
//
// The index stores no entries. Every entry is an occupied slot, and all
// entries form one singly linked list through the slots' link words, in
// ascending order of (rhash, key): rhash is the key's 32-bit hash with its
// bits reversed, compared unsigned; equal rhashes are ordered by the key's
// operator<. N bucket words (a power of two, at least 2) cut the list into
// chains. Chain discipline, which holds between writer operations:
//
//  1. The chain of bucket b starts at bucket word b and holds exactly the
//     entries whose hash % N is b, in ascending order.
//  2. Its last link (the last entry's link word, or bucket word b itself
//     when the chain is empty) holds the continue marker 0x80000000 +
//     next(b), or the end marker 0xFFFFFFFF when b is N - 1. next(b) is
//     b + N/2 for b < N/2, otherwise the bucket whose bit-reversed index
//     (over log2 N bits) is one more than b's: for N = 8 the buckets follow
//     each other as 0, 4, 2, 6, 1, 5, 3, 7.
//  3. Following the links from bucket word 0 through every marker visits
//     each entry exactly once in table order, whatever N is: the rhash of
//     an entry of bucket b starts with the bits of b reversed. Doubling or
//     halving N therefore only cuts or joins chains; no entry moves.
//
// Store order, which readers in other processes rely on while they walk the
// chains without locks (each link or bucket word change is one 64-bit
// atomic store of {version + 4, ref}; the published bucket count changes by
// one 64-bit atomic store of {version + 1, count}):
//
//  - insert: the new slot's link word takes its successor and its value is
//    complete (slot protocol, Quipu/SlotTable.h) before one store into the
//    predecessor's link word makes it reachable;
//  - unlink: one store into the predecessor's link word skips the entry;
//    then it loses OCCUPIED; only then does its link word join the free
//    list, so a reader standing on it sees its status or its link change;
//  - growBuckets (N to 2N): the file grows, every new bucket word b + N is
//    stored, then the count 2N is published, then the chains are cut in
//    ascending b. Until chain b is cut it runs on into the entries of
//    b + N, which sort after every entry of b; a reader still using N that
//    meets a new marker finds the count's version changed;
//  - shrinkBuckets (N to N/2): every chain b < N/2 is joined to chain
//    b + N/2 first, then the count N/2 is published, then the writer's
//    mapping shrinks (the file keeps its length, Quipu/BucketWriter.h);
//  - no value and no slot changes while the count changes.
//
// Everything read back from the files is treated as possibly damaged: slot
// and bucket indexes go through the tables' bounds checks, every walk along
// a chain is bounded by the slot count (a longer chain is a cycle), a walk
// across bucket markers by the bucket count, and each marker crossed is
// checked against the bucket that must follow. Damage raises
// Dovra::CorruptionDetectedException; a chain change that found damage
// before storing anything leaves the table as it was.
//
// Iteration (first/next) is resumable by key: the caller keeps a
// Quipu::IterHint and passes back the key it received last, and the writer
// may write, rewrite and remove entries and double or halve the buckets
// between two calls. next then hands out the first entry that follows the
// key's place in table order, whether or not the key is still present. A
// valid hint (the hinted slot unchanged since it was handed out) makes a
// step cost one successor read; otherwise the key's chain is searched again
// (counted in slowIterations).
//
// Single-threaded: only the writer's own thread calls any of this, and the
// words are read with plain loads (only this process stores them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ios>
#include <new>
#include <sstream>
#include <vector>

#include "Dovra/Assert.h"
#include "Dovra/Debug.h"
#include "Dovra/Exception.h"
#include "Dovra/Util.h"
#include "Quipu/AutoMemMove.h"
#include "Quipu/BucketWriter.h"
#include "Quipu/IterHint.h"
#include "Quipu/SlotWriter.h"
#include "Quipu/WriterCounters.h"

namespace Quipu {

template <typename Key, typename Value, typename Ops>
class WriterHashMap : public Dovra::Debuggable {
 public:
  using SlotTableType = SlotWriterTable<Key, Value, Ops>;
  using Slot = typename SlotTable<Value>::Slot;

  static constexpr uint32_t CONTINUE = BucketTable::CONTINUE_MARKER;
  static constexpr uint32_t END = BucketTable::END_MARKER;
  static constexpr uint32_t STEP = BucketTable::LINK_STEP;

  // The bucket table over root's "buckets" file (in process memory when
  // localMem), counting into `counters`; the entries live in `slots`.
  WriterHashMap(Dovra::Platform::DebugHandler& handler, Mem::RootPath const& root, bool localMem,
                Writer::Counters* counters, Ops& ops, SlotTableType* slots)
      : Dovra::Debuggable(handler), buckets_(handler, root, localMem, counters), counters_(counters), ops_(ops),
        slots_(slots) {}
  virtual ~WriterHashMap() = default;
  WriterHashMap(WriterHashMap const&) = delete;
  WriterHashMap& operator=(WriterHashMap const&) = delete;

  // Attaches the bucket file under `fenix` (keeping a valid one, formatting
  // anything else) and takes the thresholds from its count; true only when
  // an existing file was re-formatted.
  bool attach(uint32_t fenix) {
    bool reformatted = buckets_.attach(fenix);
    resetThresholds();
    return reformatted;
  }
  // bucketGrowThreshold = N, bucketShrinkThreshold = N >> 2.
  void resetThresholds() {
    bucketGrowThreshold_ = buckets_.numBuckets();
    bucketShrinkThreshold_ = buckets_.numBuckets() >> 2;
  }

  // After an insertion: grow when occupiedSlots exceeds it.
  uint32_t bucketGrowThreshold() const { return bucketGrowThreshold_; }
  // After a removal: shrink when occupiedSlots falls below it.
  uint32_t bucketShrinkThreshold() const { return bucketShrinkThreshold_; }
  uint32_t numBuckets() const { return buckets_.numBuckets(); }
  // hash % N (N is a power of two).
  uint32_t bucketOf(uint32_t hash) const { return hash & (buckets_.numBuckets() - 1); }
  // The ref in bucket word `bucket`: the slot a search of that chain reads
  // first, or a marker.
  uint32_t headOf(uint32_t bucket) const { return buckets_[bucket]->ref; }
  BucketWriterTable& buckets() { return buckets_; }
  BucketWriterTable const& buckets() const { return buckets_; }
  SlotTableType& slots() const { return *slots_; }
  Ops& ops() const { return ops_; }

  // While a validator runs over the table, first and next check each entry's
  // stored rhash and report the entry's slot to validator->markOccupied(slot),
  // which raises Dovra::CorruptionDetectedException on a fault. Null ends it.
  template <typename V>
  void validatorIs(V* validator) {
    validator_ = validator;
    markOccupied_ = nullptr;
    if (validator) markOccupied_ = [](void* v, uint32_t slot) { static_cast<V*>(v)->markOccupied(slot); };
  }
  void validatorIs(std::nullptr_t) {
    validator_ = nullptr;
    markOccupied_ = nullptr;
  }
  void const* validator() const { return validator_; }

  // Locates `key` in the chain of `bucket` (= hash % N). Present: true, *prev
  // is the link word that points to the key's slot and *curr that slot's
  // link word. Absent: false, *prev is the link word after which the key
  // belongs and *curr the slot that sorts after it, or, when the walk ended
  // on a marker, the last slot visited (*prev) or the bucket word of an
  // empty chain. Changes nothing.
  [[gnu::always_inline]] bool find(Key const& key, uint32_t bucket, SlotLink** prev, SlotLink** curr, uint32_t hash) {
    if (debugHandler().enabled(9)) [[unlikely]] return findTraced(key, bucket, prev, curr, hash);
    return probe("find", key, bucket, hash, prev, curr);
  }

  // The address of key's value in its slot (found = true), or null (found =
  // false). `out` is not used.
  [[gnu::always_inline]] Value const* lookup(Key const& key, bool& found, void* out) const {
    if (tracedLookups()) [[unlikely]] return lookupTraced(key, found, out);
    uint32_t const hash = Ops::hash(key);
    SlotLink* prev;
    SlotLink* curr;
    found = probe("lookup", key, bucketOf(hash), hash, &prev, &curr);
    return found ? &slotOf(curr)->value : nullptr;
  }

  // Links a new entry holding `value` (whose key has `hash`) between *prev
  // and *curr as find left them for its absent key. The slot comes from the
  // free list (the file grows when none is free; the pointers are re-based
  // when its mapping moves, also when the allocation raises); its link word
  // takes prev's ref and its value is complete before the one store into
  // *prev publishes it. Raises Quipu::TableFullException or
  // Dovra::MemoryResourceException from the allocation, before any store.
  // Returns the slot.
  uint32_t insert(Value const& value, uint32_t hash, SlotLink*& prev, SlotLink*& curr) {
    uint32_t s;
    {
      uint32_t mapped = static_cast<uint32_t>(SlotTable<Value>::bytesFor(slots_->capacity()));
      AutoMemMove prevGuard(debugHandler(), &prev, slots_->headerAddress(), mapped);
      AutoMemMove currGuard(debugHandler(), &curr, slots_->headerAddress(), mapped);
      s = slots_->alloc(hash);
    }
    Slot& slot = *slots_->slots()[s];
    SlotTable<Value>::fillFreeSlot(slot, prev->ref, value);
    prev->setRefAtomic(s, STEP);
    return s;
  }

  // Removes the entry that find reported present (*prev pointing to it,
  // *curr its link word): *prev takes the entry's successor, then the slot
  // stops being occupied and goes on the head of the free list. Its value
  // and rhash stay until the slot is reused. Returns the slot.
  uint32_t unlink(SlotLink* prev, SlotLink* curr) {
    uint32_t s = prev->ref;
    DOVRA_ASSERT(debugHandler(), (s & CONTINUE) == 0 && curr == &slots_->slots()[s]->next,
                 "WriterHashMap::unlink() prev:" << *prev << " does not lead to curr");
    prev->setRefAtomic(curr->ref, STEP);
    slots_->freeSlot(s);
    return s;
  }

  // Doubles the bucket count (the writer calls it when occupiedSlots exceeds
  // bucketGrowThreshold after an insertion). A failed resize raises
  // Dovra::MemoryResourceException and changes nothing; so does damage found
  // while the new bucket words are prepared.
  void growBuckets();
  // Halves the bucket count, never below 2 (the writer calls it when
  // occupiedSlots is below bucketShrinkThreshold after a removal). Damage
  // found on the chains raises before anything is stored.
  void shrinkBuckets();

  // Raises Dovra::CorruptionDetectedException unless `next` is the bucket
  // that follows `bucket` in walk order.
  void verifyNextBucket(uint32_t bucket, uint32_t next) const {
    uint32_t n = buckets_.numBuckets();
    if (n < 2 || bucket >= n || next != successor(bucket, buckets_.bucketBits())) {
      std::ostringstream text;
      text << "WriterHashMap::verifyNextBucket() has bucket: " << bucket << " with next bucket: " << next
           << " and numBuckets: " << n;
      throw Dovra::CorruptionDetectedException(text.str(), true);
    }
  }

  // The first entry in the chain of `start` or, when that is empty, in the
  // first non-empty bucket after it in walk order: true with a copy in
  // `value` and its position in `hint`; false at the end of the table,
  // leaving both as they were.
  bool first(uint32_t start, Value& value, IterHint& hint) const;

  // The entry that follows `key` in table order, present or not: true with a
  // copy in `value` and its position in `hint`; false when none follows.
  // Any hint is accepted; a raise leaves the hint as it was.
  bool next(Key const& key, Value& value, IterHint& hint) const;

  // The bucket after b in walk order over `bits` = log2 N bits (N - 1 is
  // followed by 0).
  static uint32_t successor(uint32_t b, uint32_t bits) {
    uint32_t shift = 32 - bits;
    return Dovra::Util::reverse(((Dovra::Util::reverse(b) >> shift) + 1) << shift);
  }

 private:
  static bool isMarker(uint32_t ref) { return (ref & CONTINUE) != 0; }
  Slot* slotOf(SlotLink* link) const { return reinterpret_cast<Slot*>(link); }
  static Key const& keyOf(Slot const& slot) { return Ops::keyOf(slot.value); }

  // The chain search with a trace line per step, for find and lookup while
  // level 9 traces are on; `function` names the caller in exception texts.
  bool walk(char const* function, Key const& key, uint32_t bucket, uint32_t hash, SlotLink** prev,
            SlotLink** curr) const;

  // The chain search of find and lookup: the checks and results of walk,
  // without its traces. It reads the table directly and leaves every failure
  // to an out-of-line function, so that a search stays a few instructions
  // around its memory reads (the bucket word, then each slot) and the reads
  // of consecutive searches overlap in the processor.
  [[gnu::always_inline]] bool probe(char const* function, Key const& key, uint32_t bucket, uint32_t hash,
                                    SlotLink** prev, SlotLink** curr) const;
  // What a chain search reads once: the slot array and its count, the
  // bucket mask and the sought key's rhash.
  struct Search {
    Slot* base;
    uint32_t count;
    uint32_t max;
    uint32_t mask;
    uint32_t rhash;
  };
  Search searchFor(uint32_t hash) const {
    auto const& view = slots_->slots();
    return Search{view.base, slots_->capacity(), view.max, buckets_.numBuckets() - 1, Dovra::Util::reverse(hash)};
  }
  // Slot s, the visited-th of a search, after the checks every search makes
  // (those of the slot table's accessor): no cycle, in range, occupied.
  [[gnu::always_inline]] Slot* visit(char const* function, Search const& search, uint32_t s, uint32_t visited) const {
    if (visited > search.count) [[unlikely]] cycle(function, visited);
    if (s >= search.count || search.base == nullptr) [[unlikely]] SlotTableType::Slots::outOfRange(s, search.max);
    Slot* slot = reinterpret_cast<Slot*>(reinterpret_cast<char*>(search.base) + size_t(s) * sizeof(Slot));
    if (!(slot->status & SlotTable<Value>::OCCUPIED)) [[unlikely]] notOccupied(function, s);
    return slot;
  }
  // Whether lookup traces (levels 8 or 9): one load of the level mask.
  bool tracedLookups() const { return (debugHandler().levelMask() & (3u << 8)) != 0; }
  // find and lookup with their traces, out of line.
  [[gnu::noinline]] bool findTraced(Key const& key, uint32_t bucket, SlotLink** prev, SlotLink** curr,
                                    uint32_t hash) const;
  [[gnu::noinline]] Value const* lookupTraced(Key const& key, bool& found, void* out) const;

  // The last link word of chain b (the one holding its marker), walking at
  // most capacity() slots.
  SlotLink* chainEnd(char const* function, uint32_t b) const;
  // Room for `count` link-word addresses in `links`; false when process
  // memory is short (the caller then finds them again).
  static bool reserved(std::vector<SlotLink*>& links, uint32_t count) {
    try {
      links.reserve(count);
      return true;
    } catch (std::bad_alloc const&) {
      return false;
    }
  }
  // In chain b, the link word holding the first entry whose hash % n is not
  // b, or the chain's last link word.
  SlotLink* splitPoint(uint32_t b, uint32_t n) const;
  // Counts one more slot of a walk; raises once more than capacity() slots
  // were visited.
  void countVisit(char const* function, uint32_t& visited) const {
    if (++visited > slots_->capacity()) [[unlikely]] cycle(function, visited);
  }
  // The failures of a walk, out of line.
  [[noreturn, gnu::cold, gnu::noinline]] void cycle(char const* function, uint32_t visited) const;
  [[noreturn, gnu::cold, gnu::noinline]] void notOccupied(char const* function, uint32_t s) const;
  [[noreturn, gnu::cold, gnu::noinline]] void corruptKey(char const* function, uint32_t s) const;
  [[noreturn]] void raise(std::ostringstream const& text) const {
    throw Dovra::CorruptionDetectedException(text.str(), true);
  }
  void checkRhash(char const* function, uint32_t s, Slot const& slot, uint32_t hash) const {
    uint32_t rhash = Dovra::Util::reverse(hash);
    if (slot.rhash != rhash) {
      std::ostringstream text;
      text << "WriterHashMap::" << function << "() corrupt rhash detected, slot: " << s << " slot.rhash:" << std::hex
           << slot.rhash << " rhash:" << rhash;
      raise(text);
    }
  }
  // The checks every walk makes of an entry it reaches: occupied, and its
  // key in the chain's bucket.
  void checkOccupied(char const* function, uint32_t s, Slot const& slot) const {
    if (!(slot.status & SlotTable<Value>::OCCUPIED)) [[unlikely]] notOccupied(function, s);
  }
  void checkBucket(char const* function, uint32_t s, uint32_t hash, uint32_t bucket) const {
    if (bucketOf(hash) != bucket) [[unlikely]] corruptKey(function, s);
  }
  // While a validator runs: the stored rhash, then the validator's mark.
  void validated(char const* function, uint32_t s, Slot const& slot, uint32_t hash) const {
    if (validator_ == nullptr) return;
    checkRhash(function, s, slot, hash);
    markOccupied_(validator_, s);
  }
  // An end marker met in a bucket other than the last.
  void checkEnd(char const* function, uint32_t bucket) const {
    uint32_t n = buckets_.numBuckets();
    if (bucket != n - 1) {
      std::ostringstream text;
      text << "WriterHashMap::" << function << "() thinks we've reached "
           << "the end of the table, but we're in bucket " << bucket << " when there are numBuckets: " << n;
      raise(text);
    }
  }
  bool fastNext(Key const& key, Value& value, IterHint& hint, bool& decided) const;

  BucketWriterTable buckets_;
  uint32_t bucketGrowThreshold_ = 0;
  uint32_t bucketShrinkThreshold_ = 0;
  Writer::Counters* counters_;
  Ops& ops_;
  SlotTableType* slots_;
  void* validator_ = nullptr;
  void (*markOccupied_)(void*, uint32_t) = nullptr;
};

template <typename Key, typename Value, typename Ops>
bool WriterHashMap<Key, Value, Ops>::walk(char const* function, Key const& key, uint32_t bucket, uint32_t hash,
                                          SlotLink** prev, SlotLink** curr) const {
  SlotLink* link = buckets_[bucket];
  *prev = *curr = link;
  Search const search = searchFor(hash);
  uint32_t const rh = search.rhash;
  bool const tracing = debugHandler().enabled(9);
  uint32_t visited = 0;
  for (;;) {
    uint32_t const s = link->ref;
    if (isMarker(s)) return false;
    Slot* slot = visit(function, search, s, ++visited);
    *curr = &slot->next;
    Key const& k = keyOf(*slot);
    if ((Ops::hash(k) & search.mask) != bucket) [[unlikely]] corruptKey(function, s);
    // Keys compare with operator< only: first whether the slot's key is
    // less, then whether the sought one is.
    uint32_t const r = slot->rhash;
    if (rh < r) return false;
    if (rh == r && !(k < key)) return !(key < k);
    *prev = link = &slot->next;
    if (tracing) {
      DOVRA_TRACE(debugHandler(), 9,
                  "WriterHashMap::" << function << "() " << key << " next curr:" << (link->ref & ~CONTINUE));
    }
  }
}

template <typename Key, typename Value, typename Ops>
[[gnu::always_inline]] inline bool WriterHashMap<Key, Value, Ops>::probe(char const* function, Key const& key,
                                                                         uint32_t bucket, uint32_t hash,
                                                                         SlotLink** prev, SlotLink** curr) const {
  SlotLink* link = buckets_[bucket];
  Search const search = searchFor(hash);
  uint32_t const rh = search.rhash;
  uint32_t visited = 0;
  for (uint32_t s = link->ref; !isMarker(s); s = link->ref) {
    Slot* slot = visit(function, search, s, ++visited);
    Key const& k = keyOf(*slot);
    uint32_t const r = slot->rhash;
    // The sought key needs no bucket check: its hash is `hash`.
    if (rh == r && !(k < key) && !(key < k)) {
      *prev = link;
      *curr = &slot->next;
      return true;
    }
    if ((Ops::hash(k) & search.mask) != bucket) [[unlikely]] corruptKey(function, s);
    // Keys compare with operator< only; the chain is in ascending (rhash,
    // key) order, so an entry sorting after the key ends the search.
    if (rh < r || (rh == r && !(k < key))) {
      *prev = link;
      *curr = &slot->next;
      return false;
    }
    link = &slot->next;
  }
  *prev = *curr = link;
  return false;
}

template <typename Key, typename Value, typename Ops>
bool WriterHashMap<Key, Value, Ops>::findTraced(Key const& key, uint32_t bucket, SlotLink** prev, SlotLink** curr,
                                                uint32_t hash) const {
  bool found = walk("find", key, bucket, hash, prev, curr);
  DOVRA_TRACE(debugHandler(), 9,
              "WriterHashMap::find() " << key << (found ? " found curr:" : " not found curr:")
                                       << ((*prev)->ref & ~CONTINUE) << " next:" << ((*curr)->ref & ~CONTINUE));
  return found;
}

template <typename Key, typename Value, typename Ops>
Value const* WriterHashMap<Key, Value, Ops>::lookupTraced(Key const& key, bool& found, void* /*out*/) const {
  found = false;
  uint32_t hash = Ops::hash(key);
  uint32_t bucket = bucketOf(hash);
  SlotLink* prev;
  SlotLink* curr;
  if (!walk("lookup", key, bucket, hash, &prev, &curr)) {
    DOVRA_TRACE(debugHandler(), 8, "WriterHashMap::lookup() " << key << " not found bucket:" << bucket);
    return nullptr;
  }
  found = true;
  Slot const* slot = slotOf(curr);
  DOVRA_TRACE(debugHandler(), 9, "WriterHashMap::lookup() " << slot->value << " found bucket:" << bucket
                                                            << " slot:" << prev->ref);
  return &slot->value;
}

template <typename Key, typename Value, typename Ops>
void WriterHashMap<Key, Value, Ops>::cycle(char const* function, uint32_t visited) const {
  std::ostringstream text;
  text << "WriterHashMap::" << function << "() hash chain cycle detected, slotCount:" << visited
       << " capacity:" << slots_->capacity();
  throw Dovra::CorruptionDetectedException(text.str(), true);
}

template <typename Key, typename Value, typename Ops>
void WriterHashMap<Key, Value, Ops>::notOccupied(char const* function, uint32_t s) const {
  std::ostringstream text;
  text << "WriterHashMap::" << function << "() slot: " << s << " not marked as occupied";
  raise(text);
}

template <typename Key, typename Value, typename Ops>
void WriterHashMap<Key, Value, Ops>::corruptKey(char const* function, uint32_t s) const {
  std::ostringstream text;
  text << "WriterHashMap::" << function << "() corrupt key detected, slot: " << s;
  raise(text);
}

template <typename Key, typename Value, typename Ops>
SlotLink* WriterHashMap<Key, Value, Ops>::chainEnd(char const* function, uint32_t b) const {
  SlotLink* link = buckets_[b];
  uint32_t visited = 0;
  while (!isMarker(link->ref)) {
    countVisit(function, visited);
    link = &slots_->slots()[link->ref]->next;
  }
  return link;
}

template <typename Key, typename Value, typename Ops>
SlotLink* WriterHashMap<Key, Value, Ops>::splitPoint(uint32_t b, uint32_t n) const {
  SlotLink* link = buckets_[b];
  uint32_t visited = 0;
  while (!isMarker(link->ref)) {
    countVisit("growBuckets", visited);
    Slot* slot = slots_->slots()[link->ref];
    if ((Ops::hash(keyOf(*slot)) & (n - 1)) != b) break;
    link = &slot->next;
  }
  return link;
}

template <typename Key, typename Value, typename Ops>
void WriterHashMap<Key, Value, Ops>::growBuckets() {
  uint32_t const n = buckets_.numBuckets();
  if (n == 0 || n > BucketTable::MAX_BUCKETS / 2) {
    DOVRA_TRACE(debugHandler(), 0, "WriterHashMap::growBuckets() cannot grow numBuckets: " << n);
    return;
  }
  uint32_t const doubled = 2 * n;
  DOVRA_TRACE(debugHandler(), 2, "WriterHashMap::growBuckets() growing from: " << n << " to: " << doubled);
  // Where each chain is cut, found once (in process memory when it can be
  // had, else found again for the cut).
  std::vector<SlotLink*> splits;
  bool const keep = reserved(splits, n);
  buckets_.resize(doubled);
  try {
    // The heads of the new buckets, invisible to readers until the count is
    // published: the first entry of chain b that belongs to b + n, or the
    // marker that ends chain b.
    for (uint32_t b = 0; b < n; ++b) {
      SlotLink* split = splitPoint(b, doubled);
      if (keep) splits.push_back(split);
      buckets_[b + n]->setRefAtomic(split->ref, STEP);
    }
  } catch (...) {
    // Nothing published yet: back to n buckets (a smaller mapping always
    // succeeds, see BucketWriterTable::resize).
    buckets_.resize(n);
    throw;
  }
  buckets_.header()->numBuckets.setRefAtomic(doubled, 1);
  // Cut each chain in front of its first entry of b + n. Walks made again
  // stop where the ones above stopped, so they meet no damage those missed.
  for (uint32_t b = 0; b < n; ++b) {
    (splits.size() == n ? splits[b] : splitPoint(b, doubled))->setRefAtomic(CONTINUE + b + n, STEP);
  }
  resetThresholds();
}

template <typename Key, typename Value, typename Ops>
void WriterHashMap<Key, Value, Ops>::shrinkBuckets() {
  uint32_t const n = buckets_.numBuckets();
  if (n <= BucketTable::INITIAL_BUCKETS) return;
  uint32_t const half = n >> 1;
  // Find every chain end first: damage found here leaves every chain as it
  // was, instead of some chains joined under a count that still says n. The
  // ends are kept in process memory when it can be had, else found again.
  std::vector<SlotLink*> ends;
  bool const keep = reserved(ends, half);
  for (uint32_t b = 0; b < half; ++b) {
    SlotLink* end = chainEnd("shrinkBuckets", b);
    if (keep) ends.push_back(end);
  }
  for (uint32_t b = 0; b < half; ++b) {
    (ends.size() == half ? ends[b] : chainEnd("shrinkBuckets", b))->setRefAtomic(buckets_[b + half]->ref, STEP);
  }
  buckets_.header()->numBuckets.setRefAtomic(half, 1);
  buckets_.resize(half);
  DOVRA_TRACE(debugHandler(), 2, "WriterHashMap::shrinkBuckets() shrunk to numBuckets: " << half);
  resetThresholds();
}

template <typename Key, typename Value, typename Ops>
bool WriterHashMap<Key, Value, Ops>::first(uint32_t start, Value& value, IterHint& hint) const {
  uint32_t const n = buckets_.numBuckets();
  uint32_t b = start;
  uint32_t ref = buckets_[b]->ref;
  uint32_t hops = 0;
  while (isMarker(ref) && ref != END) {
    if (++hops >= n) {
      std::ostringstream text;
      text << "WriterHashMap::first() has bucket cycle detected, bucketCount: " << hops << " numBuckets: " << n;
      raise(text);
    }
    uint32_t marked = ref & ~CONTINUE;
    verifyNextBucket(b, marked);
    b = marked;
    ref = buckets_[b]->ref;
  }
  if (ref == END) {
    checkEnd("first", b);
    DOVRA_TRACE(debugHandler(), 8, "WriterHashMap::first() none found!");
    return false;
  }
  Slot const& slot = *slots_->slots()[ref];
  if (!(slot.status & SlotTable<Value>::OCCUPIED)) {
    std::ostringstream text;
    text << "WriterHashMap::first() slot: " << ref << " from bucket: " << b << " not marked as occupied";
    raise(text);
  }
  slots_->copySlotValue(ref, value);
  uint32_t hash = Ops::hash(Ops::keyOf(value));
  checkBucket("first", ref, hash, b);
  validated("first", ref, slot, hash);
  hint = IterHint{slot.status, ref, b};
  DOVRA_TRACE(debugHandler(), 9, "WriterHashMap::first() " << value << " found at bucket " << b);
  return true;
}

// The step through a valid hint: the hinted slot's successor. `decided` is
// false when the hint is not usable.
template <typename Key, typename Value, typename Ops>
bool WriterHashMap<Key, Value, Ops>::fastNext(Key const& key, Value& value, IterHint& hint, bool& decided) const {
  uint32_t const n = buckets_.numBuckets();
  decided = false;
  if (hint.slot >= slots_->capacity() || hint.bucket >= n) return false;
  Slot const& hinted = *slots_->slots()[hint.slot];
  if (hint.version != hinted.status) return false;
  uint32_t ref = hinted.next.ref;
  if (isMarker(ref) && ref != END) {
    uint32_t marked = ref & ~CONTINUE;
    verifyNextBucket(hint.bucket, marked);
    DOVRA_TRACE(debugHandler(), 9, "WriterHashMap::next() " << key << " next bucket " << marked << " using " << hint);
    bool result = first(marked, value, hint);
    decided = true;
    return result;
  }
  if (ref == END) {
    checkEnd("next", hint.bucket);
    DOVRA_TRACE(debugHandler(), 8, "WriterHashMap::next() " << key << " failed");
    decided = true;
    return false;
  }
  Slot const& successor = *slots_->slots()[ref];
  checkOccupied("next", ref, successor);
  uint32_t hash = Ops::hash(keyOf(successor));
  checkBucket("next", ref, hash, bucketOf(Ops::hash(keyOf(hinted))));
  validated("next", ref, successor, hash);
  slots_->copySlotValue(ref, value);
  DOVRA_TRACE(debugHandler(), 9, "WriterHashMap::next() " << key << " success " << value << " using " << hint
                                                          << ", saving new slot hint " << ref);
  hint.slot = ref;
  hint.version = successor.status;
  decided = true;
  return true;
}

template <typename Key, typename Value, typename Ops>
bool WriterHashMap<Key, Value, Ops>::next(Key const& key, Value& value, IterHint& hint) const {
  try {
    bool decided = false;
    bool result = fastNext(key, value, hint, decided);
    if (decided) return result;
  } catch (Dovra::CorruptionDetectedException const& e) {
    // A hint from before a bucket-count change may fail the successor or end
    // test; the search from the key decides.
    DOVRA_TRACE(debugHandler(), 5,
                "WriterHashMap::next() saw exception in fast path: "
                    << e.msg() << ". This might be okay, dropping to slow path to find out");
  }

  if (counters_) counters_->slowIterations += 1;
  uint32_t const h = Ops::hash(key);
  uint32_t const b = bucketOf(h);
  SlotLink const* link = buckets_[b];
  uint32_t ref = link->ref;
  uint32_t const rh = Dovra::Util::reverse(h);
  uint32_t count = 0;
  while (!isMarker(ref)) {
    countVisit("next", count);
    Slot const& cur = *slots_->slots()[ref];
    checkOccupied("next", ref, cur);
    Key const& curKey = keyOf(cur);
    uint32_t hc = Ops::hash(curKey);
    checkBucket("next", ref, hc, b);
    DOVRA_TRACE(debugHandler(), 9, "WriterHashMap::next() " << key << " comparing slot " << ref << " " << curKey);
    bool answer = cur.rhash > rh || (cur.rhash == rh && !(curKey < key) && key < curKey);
    if (answer) {
      // The answer's rhash is checked with or without a validator.
      checkRhash("next", ref, cur, hc);
      if (validator_) markOccupied_(validator_, ref);
      slots_->copySlotValue(ref, value);
      hint = IterHint{cur.status, ref, b};
      DOVRA_TRACE(debugHandler(), 9, "WriterHashMap::next() " << key << " success " << value);
      return true;
    }
    link = &cur.next;
    ref = link->ref;
    DOVRA_TRACE(debugHandler(), 9,
                "WriterHashMap::next() " << key << " next slot " << (ref & ~CONTINUE) << " success " << curKey);
  }
  if (ref == END) {
    // Only the last bucket's chain may end the table; an end anywhere else
    // is damage, not the end of the walk.
    checkEnd("next", b);
    DOVRA_TRACE(debugHandler(), 8, "WriterHashMap::next() " << key << " failed");
    return false;
  }
  uint32_t marked = ref & ~CONTINUE;
  verifyNextBucket(b, marked);
  DOVRA_TRACE(debugHandler(), count == 0 ? 8 : 9, "WriterHashMap::next() " << key << " next bucket " << marked);
  return first(marked, value, hint);
}

}  // namespace Quipu
