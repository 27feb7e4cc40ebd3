// Quipu::Validator: checks that the four files of one table writer agree
// with each other before the writer trusts them. It repairs nothing: it
// answers with a bool and a reason text, and traces why it failed.
//
// The checks, in order (the first failure ends the run):
//  1. the bucket-file header, the slot-file header (both against the mapped
//     size and the wanted fenix; 0 accepts any), and the queue writer's own
//     validation of both queue files, which also rebuilds the writer's
//     ConquerPos, live count and sequence; all three always run, the reason
//     is the last failure's;
//  2. the writer's walk over its hash chains reaches every occupied slot
//     exactly once (the walk calls markOccupied for every entry it returns),
//     each with a sound status word and a sound queue position, and reaches
//     as many as the header's occupiedSlots;
//  3. the free list: in range, no slot twice, none occupied, and a recorded
//     queue position of a free slot names that slot;
//  4. occupied and free slots add up to the slot count;
//  5. every entry of the active queue file against the slot it names:
//     outside the corral a live entry is its slot's recorded position, inside
//     it never; a tombstone is claimed by no slot; no entry naming an
//     occupied slot is left unclaimed.
//
// Dovra::CorruptionDetectedException and Dovra::MemoryResourceException met
// during the checks become a false result with the exception's msg() as the
// reason; memoryFailure() tells the second kind apart, so that the writer's
// attach never destroys a table because this process ran short of memory.
// Other exceptions pass through.
//
// How the chains are walked: when the walk's own traces (levels 8 and 9) are
// off, the chains are first proved sound in index order: one pass over the
// slots (each occupied slot: its key's rhash, its queue position, and its
// link: to an occupied slot of the same bucket that sorts after it, or to the
// marker its bucket must end with) and one over the bucket words (each: its
// bucket's head, or its marker), every occupied slot having exactly one
// predecessor. Strictly ascending chains cannot cycle, so that proves what
// the walk in chain order checks, and it reads memory in order instead of
// following one dependent read after another. Anything it cannot prove
// sends the check to the walk in chain order, whose first failure is the
// verdict, so both give the same result and the same reason. The free list
// is proved the same way: every free slot named by one other but the head,
// one end, and the list followed in pieces side by side, so that a cycle
// beside the list cannot hide.
//
// A validator lives for one run; it reads the files with plain loads on the
// writer's thread and changes nothing in them.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <ios>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Dovra/Debug.h"
#include "Dovra/Exception.h"
#include "Dovra/Util.h"

#include "Quipu/BucketTable.h"
#include "Quipu/ConquerWriter.h"
#include "Quipu/IterHint.h"
#include "Quipu/PlimLocal.h"
#include "Quipu/SlotTable.h"

namespace Quipu {

template <typename Key, typename Value, typename Ops, typename ConquerWriterT>
class QuipuWriter;

// A zeroed array in this process's anonymous memory, on large pages where
// the system gives them (a validation reads such arrays in random order);
// false when it could not be had.
template <typename T>
class ScratchArray {
 public:
  explicit ScratchArray(size_t count) : bytes_(std::max<size_t>(count * sizeof(T), 1)) {
    void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
#ifdef MADV_HUGEPAGE
    ::madvise(p, bytes_, MADV_HUGEPAGE);
#endif
    data_ = static_cast<T*>(p);
  }
  ~ScratchArray() {
    if (data_ != nullptr) ::munmap(data_, bytes_);
  }
  ScratchArray(ScratchArray const&) = delete;
  ScratchArray& operator=(ScratchArray const&) = delete;
  explicit operator bool() const { return data_ != nullptr; }
  T& operator[](size_t i) { return data_[i]; }
  T const& operator[](size_t i) const { return data_[i]; }

 private:
  size_t bytes_;
  T* data_ = nullptr;
};

// One bit per slot, in such an array.
class ScratchBits {
 public:
  explicit ScratchBits(uint32_t count) : words_((size_t(count) + 63) / 64), count_(count) {}
  explicit operator bool() const { return bool(words_); }
  bool test(uint32_t i) const { return (words_[i >> 6] >> (i & 63)) & 1; }
  void set(uint32_t i) { words_[i >> 6] |= uint64_t(1) << (i & 63); }
  void clear() {
    for (size_t w = 0; w < (size_t(count_) + 63) / 64; ++w) words_[w] = 0;
  }

 private:
  ScratchArray<uint64_t> words_;
  uint32_t count_;
};

template <typename Key, typename Value, typename Ops, typename ConquerWriterT = ConquerWriter>
class Validator : public Dovra::Debuggable {
 public:
  using Writer = QuipuWriter<Key, Value, Ops, ConquerWriterT>;
  static constexpr uint32_t NONE = 0xFFFFFFFFu;

  // One flag per slot of `writer` for each walk (raises
  // Dovra::MemoryResourceException when they cannot be allocated).
  Validator(Dovra::Platform::DebugHandler& handler, Writer* writer)
      : Dovra::Debuggable(handler),
        writer_(writer),
        occupiedMarks_(writer->capacity(), false),
        freeMarks_(writer->capacity(), false) {}
  virtual ~Validator() = default;
  Validator(Validator const&) = delete;
  Validator& operator=(Validator const&) = delete;

  // The whole check; fenix 0 lets the header checks accept any fenix. The
  // validator registers itself with the writer's hash map while it runs.
  bool validate(uint32_t fenix);
  // Called back by the writer's walk for every entry it returns; raises
  // Dovra::CorruptionDetectedException on a fault.
  void markOccupied(uint32_t slotIndex);

  std::string const& reason() const { return reason_; }
  bool memoryFailure() const { return memoryFailure_; }
  uint32_t occupiedCount() const { return occupiedCount_; }
  uint32_t freeCount() const { return freeCount_; }

 private:
  using Table = SlotTable<Value>;

  bool doValidate(uint32_t fenix);
  bool walkOccupiedSlots();
  // The chains proved sound in index order (see the file comment), marking
  // every occupied slot as the walk in chain order would; false (marks left
  // for the caller to clear) when that cannot be proved.
  bool markChainsInIndexOrder();
  // The free list proved sound in index order (see the file comment),
  // marking every free slot as its walk would; false (marks left for the
  // caller to clear) when that cannot be proved.
  bool markFreeListInIndexOrder();
  // The checks markOccupied makes of a slot's queue position, as a result.
  bool queuePositionSound(uint32_t slotIndex);
  void clearOccupiedMarks();
  bool walkFreeSlots();
  bool fail(std::ostringstream const& text) {
    reason_ = text.str();
    DOVRA_TRACE(debugHandler(), 0, reason_);
    return false;
  }
  [[noreturn]] static void raise(std::ostringstream const& text) {
    throw Dovra::CorruptionDetectedException(text.str(), true);
  }
  typename Table::Header const* slotHeader() const { return writer_->slotTable().header(); }
  Conquer::Table const* activeQueue() const { return writer_->conquerWriter().currentTable(); }
  uint32_t currentPos() const {
    Conquer::Table const* t = activeQueue();
    return t ? t->currentPos : 0;
  }

  Writer* writer_;
  uint32_t occupiedCount_ = 0;
  uint32_t freeCount_ = 0;
  Plim::Local<bool> occupiedMarks_;
  Plim::Local<bool> freeMarks_;
  Plim::Local<bool> conquerMarks_;
  std::string reason_;
  bool memoryFailure_ = false;
};

template <typename Key, typename Value, typename Ops, typename C>
bool Validator<Key, Value, Ops, C>::validate(uint32_t fenix) {
  // The writer's walk reports every entry it hands out to this validator
  // for as long as the check runs.
  struct Registration {
    explicit Registration(Validator* v) : map(v->writer_->hashMap()) { map.validatorIs(v); }
    ~Registration() { map.validatorIs(nullptr); }
    decltype(std::declval<Writer&>().hashMap()) map;
  } registration(this);
  try {
    if (doValidate(fenix)) return true;
  } catch (Dovra::CorruptionDetectedException const& e) {
    reason_ = e.msg();
    DOVRA_TRACE(debugHandler(), 0, "Validator::validate caught: " << reason_);
  } catch (Dovra::MemoryResourceException const& e) {
    reason_ = e.msg();
    memoryFailure_ = true;
    DOVRA_TRACE(debugHandler(), 0, "Validator::validate caught: " << reason_);
  }
  DOVRA_TRACE(debugHandler(), 0,
              "Validator::validate() Quipu " << writer_->rootPath().path() << " validation failed: " << reason_);
  return false;
}

template <typename Key, typename Value, typename Ops, typename C>
bool Validator<Key, Value, Ops, C>::doValidate(uint32_t fenix) {
  auto& h = debugHandler();
  auto& slots = writer_->slotTable();
  auto& buckets = writer_->hashMap().buckets();
  auto& queue = writer_->conquerWriter();
  bool ok = true;
  std::string why;
  if (buckets.header() == nullptr) {
    why = "Validator::doValidate() bucket file is not attached";
    DOVRA_TRACE(h, 0, why);
    ok = false;
  } else if (!buckets.header()->validate(h, buckets.region().size(), fenix, why)) {
    ok = false;
  }
  if (slots.header() == nullptr) {
    why = "Validator::doValidate() slot file is not attached";
    DOVRA_TRACE(h, 0, why);
    ok = false;
  } else if (!slots.header()->validate(h, slots.memory().size(), fenix, why)) {
    ok = false;
  }
  uint32_t const mostSlots = slots.header() ? slots.header()->mostSlots : 0;
  if (!queue.validate(fenix, mostSlots, why)) ok = false;
  if (!ok) {
    reason_ = why;
    return false;
  }

  Conquer::Table const* active = activeQueue();
  conquerMarks_.capacityIs(active->notifications.value());

  if (!walkOccupiedSlots() || !walkFreeSlots()) return false;

  uint32_t const capacity = writer_->capacity();
  if (uint64_t(occupiedCount_) + freeCount_ != capacity) {
    std::ostringstream text;
    text << "Validator::doValidate() bad slotCount:" << (uint64_t(occupiedCount_) + freeCount_)
         << " occupiedSlots:" << occupiedCount_ << " freeSlots:" << freeCount_ << " capacity:" << capacity;
    return fail(text);
  }

  uint64_t const corralStart = queue.corralStart();
  uint64_t const corralEnd = queue.corralEnd();
  for (uint32_t p = 0;; ++p) {
    uint32_t const end = active->currentPos;
    if (end == 0 || p >= end) return true;
    Conquer::Notification const n = active->load(p);
    uint64_t const q = n.sequence;
    uint32_t const s = n.slot;
    bool const claimed = p < conquerMarks_.members() && conquerMarks_[p];
    if (n.tombstone()) {
      if (claimed) {
        std::ostringstream text;
        text << "Validator::doValidate() active tombstone pos:" << p;
        return fail(text);
      }
      continue;
    }
    bool const inCorral = corralStart != 0 && q >= corralStart && (corralEnd == 0 || q <= corralEnd);
    // A corral entry is never a slot's recorded position, so it is unclaimed
    // even when its slot is occupied (the target of a shrink move).
    if (!claimed && !inCorral && s < capacity && (slots.slots()[s]->status & Table::OCCUPIED)) {
      std::ostringstream text;
      text << "Validator::doValidate() occupied slot:" << s << " on deleted notification:" << p;
      return fail(text);
    }
    uint32_t const r = s < queue.conquerPosCells() ? queue.conquerPos(s) : NONE;
    if (inCorral) {
      if (r == p) {
        std::ostringstream text;
        text << "Validator::doValidate() corral pos:" << p << " seq:" << q << " slot:" << s << " conquerPos:" << p;
        return fail(text);
      }
    } else if (r != p) {
      std::ostringstream text;
      text << "Validator::doValidate() conquer pos:" << p << " has slot:" << s << " seq:" << q
           << " with wrong conquerSlot:" << r;
      return fail(text);
    }
  }
}

template <typename Key, typename Value, typename Ops, typename C>
bool Validator<Key, Value, Ops, C>::walkOccupiedSlots() {
  auto& h = debugHandler();
  DOVRA_TRACE(h, 5, "Validator::walkOccupiedSlots() starting");
  if (!h.enabled(8) && !h.enabled(9)) {
    if (markChainsInIndexOrder()) {
      DOVRA_TRACE(h, 5, "Validator::walkOccupiedSlots() marked " << occupiedCount_ << " slots");
      return true;
    }
    clearOccupiedMarks();
  }
  Value value = writer_->ops().defaultValue();
  IterHint hint;
  if (writer_->hashMap().first(0, value, hint)) {
    uint32_t walked = 1;
    uint32_t limit = slotHeader()->occupiedSlots;
    for (;;) {
      if (walked > limit) {
        std::ostringstream text;
        text << "Validator::walkOccupiedSlots() walkedSlots:" << walked
             << " is greater than header->occupiedSlots:" << limit;
        return fail(text);
      }
      Key const key = Ops::keyOf(value);
      if (!writer_->next(key, value, hint)) break;
      ++walked;
      limit = slotHeader()->occupiedSlots;
    }
  }
  DOVRA_TRACE(h, 5, "Validator::walkOccupiedSlots() marked " << occupiedCount_ << " slots");
  uint32_t const occupied = slotHeader()->occupiedSlots;
  if (occupied == occupiedCount_) return true;
  std::ostringstream text;
  text << "Validator::walkOccupiedSlots() mismatch header->occupiedSlots:" << occupied << " count:" << occupiedCount_;
  return fail(text);
}

template <typename Key, typename Value, typename Ops, typename C>
void Validator<Key, Value, Ops, C>::clearOccupiedMarks() {
  occupiedCount_ = 0;
  occupiedMarks_.capacityIs(0);
  occupiedMarks_.capacityIs(writer_->capacity());
  uint32_t const positions = conquerMarks_.members();
  conquerMarks_.capacityIs(0);
  conquerMarks_.capacityIs(positions);
}

template <typename Key, typename Value, typename Ops, typename C>
bool Validator<Key, Value, Ops, C>::queuePositionSound(uint32_t slotIndex) {
  auto const& queue = writer_->conquerWriter();
  uint32_t const p = slotIndex < queue.conquerPosCells() ? queue.conquerPos(slotIndex) : NONE;
  if (p == NONE) return true;
  if (p >= currentPos() || p >= conquerMarks_.members()) return false;
  if (activeQueue()->slot(p) != slotIndex || conquerMarks_[p]) return false;
  conquerMarks_[p] = true;
  return true;
}

template <typename Key, typename Value, typename Ops, typename C>
bool Validator<Key, Value, Ops, C>::markChainsInIndexOrder() {
  using Slot = typename Table::Slot;
  using Link = BucketTable::Link;
  constexpr uint32_t CONTINUE = BucketTable::CONTINUE_MARKER;
  constexpr uint32_t END = BucketTable::END_MARKER;
  constexpr uint32_t AHEAD = 32;  // links read ahead of the one checked, to overlap their misses
  auto const& slots = writer_->slotTable();
  auto const& buckets = writer_->hashMap().buckets();
  uint32_t const capacity = writer_->capacity();
  uint32_t const n = buckets.numBuckets();
  Slot const* const base = slots.slots().base;
  if (base == nullptr || capacity == 0 || !BucketTable::soundCount(n) || buckets.header() == nullptr ||
      occupiedMarks_.members() != capacity) {
    return false;
  }
  Link const* const words = buckets[0];
  uint32_t const mask = n - 1;
  uint32_t const bits = buckets.bucketBits();

  // The checks of a link read the slot it names, in an order that has
  // nothing to do with where the slot lies: they read a dense copy of the
  // occupied slots' rhash instead of the slot file (a sixteenth of its size,
  // on large pages where the system has them), and two bitmaps, occupied
  // and already named.
  ScratchArray<uint32_t> rhash(capacity);
  ScratchBits occupiedBits(capacity), namedBits(capacity);
  if (!rhash || !occupiedBits || !namedBits) return false;

  // Each occupied slot on its own: sound status, rhash of its key, queue
  // position.
  uint32_t occupied = 0;
  for (uint32_t s = 0; s < capacity; ++s) {
    Slot const& slot = base[s];
    uint32_t const status = slot.status;
    if (!(status & Table::OCCUPIED)) continue;  // the free list's walk checks it
    if (status & Table::LOOKASIDE) return false;
    if (Ops::rhash(Ops::keyOf(slot.value)) != slot.rhash) return false;
    if (!queuePositionSound(s)) return false;
    rhash[s] = slot.rhash;
    occupiedBits.set(s);
    occupiedMarks_[s] = true;
    ++occupied;
  }
  if (occupied != slotHeader()->occupiedSlots) return false;

  // Chain b's entries are those whose rhash begins with b's bits reversed
  // (`bits` of them); its marker names the bucket that follows in that
  // order, or ends the table after the last one.
  uint32_t const shift = 32 - bits;
  auto top = [shift](uint32_t r) { return uint32_t(uint64_t(r) >> shift); };
  auto endSound = [&](uint32_t ref, uint32_t reversedBucket) {
    if (reversedBucket == mask) return ref == END;
    uint32_t const marked = ref & ~CONTINUE;
    return ref != END && marked < n && top(Dovra::Util::reverse(marked)) == reversedBucket + 1;
  };
  // A link from an entry whose rhash begins with `reversedBucket` (`from`,
  // or END for the bucket word) to slot `to`: an occupied slot of the same
  // bucket that sorts after `from` and that nothing else names.
  uint32_t links = 0;
  auto linkSound = [&](uint32_t to, uint32_t reversedBucket, uint32_t from) {
    if (to >= capacity || !occupiedBits.test(to) || namedBits.test(to)) return false;
    uint32_t const r = rhash[to];
    if (top(r) != reversedBucket) return false;
    if (from != END && (r < rhash[from] || (r == rhash[from] &&
                                            !(Ops::keyOf(base[from].value) < Ops::keyOf(base[to].value))))) {
      return false;
    }
    namedBits.set(to);
    ++links;
    return true;
  };
  for (uint32_t s = 0; s < capacity; ++s) {
    if (s + AHEAD < capacity) {
      uint32_t const ahead = base[s + AHEAD].next.ref;
      if (ahead < capacity) __builtin_prefetch(&rhash[ahead]);
    }
    if (!occupiedBits.test(s)) continue;
    uint32_t const rb = top(rhash[s]);
    uint32_t const ref = base[s].next.ref;
    if (!((ref & CONTINUE) ? endSound(ref, rb) : linkSound(ref, rb, s))) return false;
  }
  for (uint32_t b = 0; b < n; ++b) {
    if (b + AHEAD < n) {
      uint32_t const ahead = words[b + AHEAD].ref;
      if (ahead < capacity) __builtin_prefetch(&rhash[ahead]);
    }
    uint32_t const rb = top(Dovra::Util::reverse(b));
    uint32_t const ref = words[b].ref;
    if (!((ref & CONTINUE) ? endSound(ref, rb) : linkSound(ref, rb, END))) return false;
  }
  // Every occupied slot named exactly once, every chain ascending: each one
  // lies on exactly one chain, which the walk from bucket 0 reaches.
  if (links != occupied) return false;
  occupiedCount_ = occupied;
  return true;
}

template <typename Key, typename Value, typename Ops, typename C>
bool Validator<Key, Value, Ops, C>::markFreeListInIndexOrder() {
  using Slot = typename Table::Slot;
  auto const& queue = writer_->conquerWriter();
  uint32_t const capacity = writer_->capacity();
  Slot const* const base = writer_->slotTable().slots().base;
  if (base == nullptr || capacity == 0 || slotHeader()->numSlots.value() != capacity ||
      freeMarks_.members() != capacity || occupiedCount_ > capacity) {
    return false;
  }
  // The walk passes only when the list holds every slot that is not
  // occupied: that many, each named by exactly one other (the head by
  // none), one of them ending the list, and no cycle beside the list.
  uint32_t const free = capacity - occupiedCount_;
  uint32_t const head = slotHeader()->freeSlots;
  if (free == 0) return head == NONE;
  if (head >= capacity || (base[head].status & Table::OCCUPIED)) return false;
  ScratchArray<uint32_t> next(capacity);  // the free slots' links, densely
  ScratchBits freeBits(capacity), namedBits(capacity);
  if (!next || !freeBits || !namedBits) return false;
  uint32_t count = 0;
  for (uint32_t i = 0; i < capacity; ++i) {
    if (base[i].status & Table::OCCUPIED) continue;
    // A recorded queue position of a free slot names it.
    uint32_t const p = i < queue.conquerPosCells() ? queue.conquerPos(i) : NONE;
    if (p != NONE && (p >= currentPos() || activeQueue()->slot(p) != i)) return false;
    freeBits.set(i);
    next[i] = base[i].next.ref;
    ++count;
  }
  if (count != free) return false;
  uint32_t ends = 0, links = 0;
  for (uint32_t i = 0; i < capacity; ++i) {
    if (!freeBits.test(i)) continue;
    uint32_t const to = next[i];
    if (to == NONE) {
      ++ends;
    } else if (to >= capacity || !freeBits.test(to) || namedBits.test(to)) {
      return false;
    } else {
      namedBits.set(to);
      ++links;
    }
  }
  if (ends != 1 || links != free - 1 || namedBits.test(head)) return false;

  // One list from the head, and no cycle beside it: the list is cut at
  // every STRIDE-th free slot (and the head); the pieces are followed side by
  // side, so that their reads overlap, each up to the next cut. They must
  // cover every free slot, and lead from the head's piece to the end.
  constexpr uint32_t STRIDE = 256;
  constexpr uint32_t SIDE_BY_SIDE = 64;
  ScratchBits& cuts = namedBits;  // no longer needed as named
  cuts.clear();
  std::vector<uint32_t> starts;
  std::unordered_map<uint32_t, uint32_t> piece;  // cut slot -> its piece
  try {
    starts.reserve(free / STRIDE + 2);
    for (uint32_t i = 0, k = 0; i < capacity; ++i) {
      if (!freeBits.test(i) || (k++ % STRIDE != 0 && i != head)) continue;
      cuts.set(i);
      piece.emplace(i, uint32_t(starts.size()));
      starts.push_back(i);
    }
    if (!cuts.test(head)) {
      cuts.set(head);
      piece.emplace(head, uint32_t(starts.size()));
      starts.push_back(head);
    }
  } catch (std::bad_alloc const&) {
    return false;
  }
  std::vector<uint32_t> stops(starts.size(), NONE);
  struct Cursor {
    uint32_t piece, at, steps;
  };
  Cursor cursors[SIDE_BY_SIDE];
  uint32_t active = 0, begun = 0;
  uint64_t covered = 0;
  auto begin = [&](Cursor& c) {
    if (begun == starts.size()) return false;
    c = Cursor{begun, starts[begun], 0};
    ++begun;
    return true;
  };
  while (active < SIDE_BY_SIDE && begin(cursors[active])) ++active;
  while (active != 0) {
    for (uint32_t c = 0; c < active;) {
      Cursor& cur = cursors[c];
      uint32_t const to = next[cur.at];
      ++covered;
      if (++cur.steps > free) return false;
      if (to == NONE || cuts.test(to)) {
        stops[cur.piece] = to;
        if (!begin(cur)) {
          cur = cursors[--active];
          continue;
        }
      } else {
        cur.at = to;
        __builtin_prefetch(&next[to]);
      }
      ++c;
    }
  }
  if (covered != free) return false;
  uint32_t walked = 0;
  for (uint32_t at = head;;) {
    if (++walked > starts.size()) return false;
    uint32_t const to = stops[piece[at]];
    if (to == NONE) break;
    at = to;
  }
  if (walked != starts.size()) return false;
  for (uint32_t i = 0; i < capacity; ++i) {
    if (freeBits.test(i)) freeMarks_[i] = true;
  }
  freeCount_ = free;
  return true;
}

template <typename Key, typename Value, typename Ops, typename C>
void Validator<Key, Value, Ops, C>::markOccupied(uint32_t slotIndex) {
  auto& h = debugHandler();
  DOVRA_TRACE(h, 9, "Validator::markOccupied() slotIndex: " << slotIndex);
  if (slotIndex >= occupiedMarks_.members()) {
    std::ostringstream text;
    text << "Validator::markOccupied() slot: " << slotIndex << " beyond capacity: " << occupiedMarks_.members();
    raise(text);
  }
  if (occupiedMarks_[slotIndex]) {
    std::ostringstream text;
    text << "Validator::markOccupied() duplicate slot: " << slotIndex;
    raise(text);
  }
  ++occupiedCount_;
  occupiedMarks_[slotIndex] = true;
  uint32_t const status = writer_->slotTable().slots()[slotIndex]->status;
  if (!(status & Table::OCCUPIED)) {
    std::ostringstream text;
    text << "Validator::markOccupied() missing OCCUPIED bit: 0x" << std::hex << status;
    raise(text);
  }
  if (status & Table::LOOKASIDE) {
    std::ostringstream text;
    text << "Validator::markOccupied() stuck LOOKASIDE bit: 0x" << std::hex << status;
    raise(text);
  }
  auto const& queue = writer_->conquerWriter();
  uint32_t const p = slotIndex < queue.conquerPosCells() ? queue.conquerPos(slotIndex) : NONE;
  if (p == NONE) {
    DOVRA_TRACE(h, 9,
                "Validator::markOccupied() no notification in conquer queue"
                    << " for occupied slotId:" << slotIndex);
    return;
  }
  uint32_t const end = currentPos();
  if (p >= end || p >= conquerMarks_.members()) {
    std::ostringstream text;
    text << "Validator::markOccupied() slot:" << slotIndex << " bad conquer index:" << p << " size:" << end;
    raise(text);
  }
  uint32_t const named = activeQueue()->slot(p);
  if (named != slotIndex) {
    std::ostringstream text;
    text << "Validator::markOccupied() slot:" << slotIndex << " bad notification:" << p << " slot:" << named;
    raise(text);
  }
  if (conquerMarks_[p]) {
    std::ostringstream text;
    text << "Validator::markOccupied() slot:" << slotIndex << " duplicate conquer position:" << p;
    raise(text);
  }
  conquerMarks_[p] = true;
}

template <typename Key, typename Value, typename Ops, typename C>
bool Validator<Key, Value, Ops, C>::walkFreeSlots() {
  auto& h = debugHandler();
  DOVRA_TRACE(h, 5, "Validator::walkFreeSlots() starting");
  if (!h.enabled(9)) {
    if (markFreeListInIndexOrder()) {
      DOVRA_TRACE(h, 5, "Validator::walkFreeSlots() marked " << freeCount_ << " free slots");
      return true;
    }
    freeCount_ = 0;
    freeMarks_.capacityIs(0);
    freeMarks_.capacityIs(writer_->capacity());
  }
  auto& slots = writer_->slotTable();
  auto const& queue = writer_->conquerWriter();
  for (uint32_t i = slotHeader()->freeSlots; i != NONE;) {
    DOVRA_TRACE(h, 9, "Validator::walkFreeSlots() walking slotIndex: " << i);
    if (i >= slotHeader()->numSlots.value() || i >= freeMarks_.members()) {
      std::ostringstream text;
      text << "Validator::walkFreeSlots() corrupted free slot detected with out of bound index: " << i;
      return fail(text);
    }
    if (freeMarks_[i]) {
      std::ostringstream text;
      text << "Validator::walkFreeSlots() duplicate freeSlot detected: " << i;
      return fail(text);
    }
    ++freeCount_;
    freeMarks_[i] = true;
    uint32_t const p = i < queue.conquerPosCells() ? queue.conquerPos(i) : NONE;
    if (p != NONE) {
      if (p >= currentPos()) {
        std::ostringstream text;
        text << "Validator::walkFreeSlots() slot index:" << i << " has out of range conquer slot: " << p;
        return fail(text);
      }
      uint32_t const named = activeQueue()->slot(p);
      if (named != i) {
        std::ostringstream text;
        text << "Validator::walkFreeSlots() slot index:" << i << " has slot:" << named << " with wrong conquer slot:"
             << p;
        return fail(text);
      }
    }
    auto const* slot = slots.slots()[i];
    if (slot->status & Table::OCCUPIED) {
      std::ostringstream text;
      text << "Validator::walkFreeSlots() corrupted free slot not marked as empty: " << i;
      return fail(text);
    }
    i = slot->next.ref;
  }
  DOVRA_TRACE(h, 5, "Validator::walkFreeSlots() marked " << freeCount_ << " free slots");
  return true;
}

}  // namespace Quipu

#include "Quipu/QuipuWriter.h"
