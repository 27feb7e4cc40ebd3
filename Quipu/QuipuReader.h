// Quipu::QuipuReader: a plain reader of one shared table that another
// process writes. It maps the table's "buckets" and "slots" files read-only,
// checks them against the writer's restart identifier, and answers keyed
// lookups, ordered walks and slot reads straight from the writer's files,
// without locks and without writing shared memory. The table front end
// builds one for a table opened in mode "reader"; every shadow holds one as
// its shared-memory half.
//
// API (one thread, the one running the host's event loop):
//
//   QuipuReader<Key, Value, Ops> r(handler, "status/groupRecord", ops);
//   r.initialize()          attach: true, or false with a level-0 trace (and
//                           the corruption file when a header is not the
//                           current writer's); raises only
//                           Dovra::InvalidInitializeException (no 64-bit
//                           atomics)
//   r.lookup(key, found, out) -> Value const*   the value, or the table's
//                           default value (copied into *out when given)
//   r.first(value, hint), r.next(key, value, hint)   the walk in table
//                           order, resumable by key
//   r.getValue(slot, value, defaultOut)   one slot by index (shadow stores)
//   r.safeValue(slot, &value, defaultOut) the same, never raising
//                           corruption (keys-only shadow)
//   r.validateVersionAnchor(), r.getCacheVersionAnchor()   the last read
//   r.detach(), r.readerCounters(), members(), capacity(), maxSize(),
//   fenixId(), mountStatus(), quiesced(), rootPath(), quipuName()
//   r.slotTable(), r.bucketTable(), r.counters()   the parts, for a shadow's
//                           store, queue reader and resynchroniser
// Writing operations raise Dovra::NoPermissionException
// ("write to read-only Quipu table", ...).
//
// What a reader re-checks, in place of the writer's store order
// (Quipu/QuipuWriter.h, Quipu/WriterHashMap.h, Quipu/SlotTable.h):
//  1. Link words and counts are read with one 64-bit atomic load.
//  2. A slot is copied under its status word (Quipu::consistentCopy): read
//     the status, copy from the slot or, while LOOKASIDE is set, from the
//     header's lookaside slot, read the status again; the copy counts only
//     when both reads agree. A copy of an occupied slot through the
//     lookaside slot must be that slot's own rewrite, with its rhash and
//     key (SlotReaderTable::checkAside), else it is damage (4).
//  3. A step along a chain counts only when, after the slot was read, the
//     link word that led to it still has the version followed, and the slot
//     holding that link (none for a bucket word) still has the status it was
//     read with. The second half matters because the writer leaves the link
//     word of an entry it removed or moved in a shrink as it was and only
//     changes that entry's status: a walk standing there would otherwise
//     follow a stale link to a slot the writer has freed since. A changed
//     link or status starts the walk again at its bucket (chainRestarts).
//  4. Anything else unexplained is damage, raised as
//     Dovra::CorruptionDetectedException: an unoccupied slot reached through
//     an unchanged link, a key whose hash does not belong to the bucket under
//     N, N/2 or 2N buckets (N/2 and 2N let a walk pass over a bucket-count
//     change in progress), a chain longer than the mapped slot count, a run
//     of bucket markers as long as the bucket count, a marker to a bucket
//     that cannot follow.
//  5. Remap and retry: after every attempt, and after any corruption an
//     attempt raised, both tables compare the header counts' versions with
//     the ones they mapped and remap when they changed (the slot table
//     first, both always); the attempt repeats when either remapped, since
//     its answer may come from a stale mapping. Corruption passes to the
//     caller only when no remap explains it. Counts are bounds-checked in 64
//     bits on every remap (Quipu::FileCount). When nothing changed a remap
//     check costs one load per file.
//  6. Every loop is bounded (Quipu::ReadBounds): slot and header copies,
//     walks restarted from their bucket, remap passes. A writer killed in
//     the middle of a store leaves a stable word behind, so no reader ever
//     waits on it; a bound that runs out is reported as corruption (a
//     lookup or walk) or as an unreadable slot (safeValue).
// A lookup first runs its common path inline (quickLookup): the same walk
// and every check of the attempt, none raising, the answer taken only when
// all of them pass and neither count changed. Anything else (damage, a slot
// being rewritten, a link that changed, a count to follow) runs the attempt
// again through the whole protocol, whose checks raise, restart and trace
// in their order as above.
// Files never get shorter under a reader: a writer's shrink releases the
// tail's pages, which then read as zeros (free slots), so a reader still
// mapping the larger count reads nothing stale as valid and never faults.
//
// Answers across calls:
//  - A read anchor records the slot of the last answer, its status and the
//    slot count's version as a generation. A shrink that releases a slot and
//    a growth that formats it again restart its status from 0, so a status
//    alone could confirm a different entry (ABA); the generation cannot
//    repeat, and the slot table carries an anchor over a remap only when the
//    count changed once and the slot survived it (Quipu/VersionAnchor.h).
//  - next(key, value, hint) copies the key on entry (it may lie in `value`,
//    which the walk overwrites) and continues from the hint only while the
//    hinted slot still has the hint's status and still holds `key`: the key
//    comparison keeps a status that repeated after a shrink and regrowth
//    from continuing at another key's successor.
//  - Within one walk keys come strictly ascending in (rhash, key) order; a
//    key present throughout the walk is returned; keys added or removed
//    during it may or may not be.
//
// Statistics go to this reader's Quipu::ReaderCounters (38 words, never
// reset): lookasideReads, bucketResizes, bucketBaseMoves, slotResizes,
// slotBaseMoves, chainRestarts and slowNexts here; a shadow's parts count
// the others into the same block.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <sstream>
#include <string>

#include "Dovra/Debug.h"
#include "Dovra/Exception.h"
#include "Dovra/Util.h"
#include "Mem/Atomics.h"
#include "Quipu/BucketReader.h"
#include "Quipu/ConsistentRead.h"
#include "Quipu/IterHint.h"
#include "Quipu/QuipuBase.h"
#include "Quipu/ReaderCounters.h"
#include "Quipu/RootPath.h"
#include "Quipu/SlotReader.h"
#include "Quipu/Util.h"
#include "Quipu/VersionAnchor.h"
#include "SharedMem/FenixFile.h"

namespace Quipu {

template <typename Key, typename Value, typename Ops = Quipu::Ops<Key, Value>>
class QuipuReader final : public QuipuBase<Key, Value, Ops>, public Dovra::Debuggable {
  using Base = QuipuBase<Key, Value, Ops>;

 public:
  using SlotTableType = SlotReaderTable<Key, Value, Ops>;
  using Table = SlotTable<Value>;
  using Slot = typename Table::Slot;
  using Slots = typename SlotTableType::Slots;
  using Link = BucketTable::Link;

  static constexpr uint32_t CONTINUE = BucketTable::CONTINUE_MARKER;
  static constexpr uint32_t END = BucketTable::END_MARKER;
  static constexpr uint32_t OCCUPIED = Table::OCCUPIED;

  QuipuReader(Dovra::Platform::DebugHandler& handler, char const* name, Ops const& ops)
      : QuipuReader(handler, std::string(name), ops) {}
  QuipuReader(Dovra::Platform::DebugHandler& handler, std::string const& name, Ops const& ops)
      : Base(ops),
        Dovra::Debuggable(handler),
        rootPath_(handler, name, false),
        bucketTable_(handler, rootPath_, &counters_),
        slotTable_(handler, rootPath_, this->ops_, &counters_) {}
  // Detaches; a failure there ends the process (destructors do not throw).
  ~QuipuReader() override { detach(); }

  // ------------------------------------------------------------ lifecycle

  bool initialize() override;
  void detach() override;
  bool validate() override { throw Base::readOnly("validate"); }

  // ------------------------------------------------------------ table

  Value const* lookup(Key const& key, bool& found, void* out) const override;
  bool first(Value& value, IterHint& hint) const override;
  bool next(Key const& key, Value& value, IterHint& hint) const override;
  uint32_t members() const override {
    auto const* h = slotTable_.header();
    return h ? __atomic_load_n(&h->occupiedSlots, __ATOMIC_RELAXED) : 0;
  }
  uint32_t minSize() const override { return 0; }
  uint32_t maxSize() const override {
    auto const* h = slotTable_.header();
    return h ? __atomic_load_n(&h->maxSlots, __ATOMIC_RELAXED) : 0;
  }
  uint32_t capacity() const override { return slotTable_.capacity(); }
  QuipuType type() const override { return QuipuType::reader; }
  ReaderCounters readerCounters() const override { return counters_; }
  uint64_t sequence() const override { return 0; }
  bool clientQuiesced(std::string const&) const override { throw Base::unimplemented("clientQuiesced"); }
  bool quiesced() const override { return this->initialized; }
  RootPath rootPath() const override { return rootPath_; }
  std::string quipuName() const override { return rootPath_.quipuName(); }
  int mountStatus() const override { return this->initialized ? 1 : 0; }
  uint32_t fenixId() const override { return fenixId_; }
  void validateVersionAnchor() const override { slotTable_.readAnchor().validate(); }
  Mem::CacheVersionAnchor getCacheVersionAnchor() const override { return slotTable_.readAnchor().cache(); }

  // ------------------------------------------------------------ reads used by the shadow kinds

  // One attempt of lookup, without remapping; on not-found *out holds
  // whatever the walk copied into it and the anchor is as it was.
  Value const* doLookup(Key const& key, bool& found, void* out) const;
  // The content of slot `slot`: true when occupied (value holds it), false
  // when free or beyond the mapped slots (*defaultOut, when given, then
  // holds the default value). Remaps and retries as lookup.
  bool getValue(uint32_t slot, Value& value, void* defaultOut) const;
  // getValue that never raises Dovra::CorruptionDetectedException: damage
  // no remap explains, or a slot beyond the writer's count, gives false.
  // `value` may be null (only the status is read). *defaultOut receives
  // the default value only when the slot was found free.
  bool safeValue(uint32_t slot, Value* value, void* defaultOut) const;
  bool safeValue(uint32_t slot, Value& value, void* defaultOut) const { return safeValue(slot, &value, defaultOut); }
  // One attempt to find the first entry in the buckets from `startBucket`
  // on, in walk order.
  bool first(uint32_t startBucket, Value& value, IterHint& hint) const;
  // One attempt of next.
  bool doNext(Key const& key, Value& value, IterHint& hint) const;
  // Returns when bucket `next` may follow bucket `bucket` in the walk (under
  // the mapped count, after a halving or after a doubling); else raises.
  void verifyNextBucket(uint32_t bucket, uint32_t next) const;

  // ------------------------------------------------------------ parts

  SlotTableType& slotTable() const { return slotTable_; }
  BucketReaderTable& bucketTable() const { return bucketTable_; }
  ReaderCounters& counters() const { return counters_; }
  // The mapped bucket count (0 while nothing is mapped).
  uint32_t numBuckets() const { return bucketTable_.numBuckets().value(); }
  Value const& defaultValue() const { return this->ops_.defaultValue(); }

  // The bucket that follows `bucket` in the walk over 2^bits buckets.
  static uint32_t successor(uint32_t bucket, uint32_t bits) {
    if (bits == 0) return 0;
    uint32_t r = Dovra::Util::reverse(bucket) >> (32 - bits);
    r = (r + 1) & (bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1);
    return Dovra::Util::reverse(r) >> (32 - bits);
  }
  // Whether a key of hash h may stand in bucket b's part of the chain of a
  // table of n buckets (a power of two), or of n/2 or 2n buckets, the counts
  // on either side of a resize in progress. A zero modulus (n/2 of 1, 2n of
  // 2^31) is skipped.
  static bool belongs(uint32_t h, uint32_t b, uint32_t n) {
    uint32_t const half = n / 2;
    uint64_t const twice = uint64_t(n) * 2;
    return (h & (n - 1)) == b || (half != 0 && (h & (half - 1)) == b) ||
           (twice <= 0x80000000ull && (h & uint32_t(twice - 1)) == b);
  }

 private:
  // Remaps both tables (slots first, both always); true when either did.
  bool remap() const {
    bool const s = slotTable_.doResize();
    bool const t = bucketTable_.doResize();
    return s || t;
  }
  // The remap-and-retry protocol around attempt(pass) (pass from 1).
  template <typename Attempt>
  auto retry(char const* operation, Attempt&& attempt) const -> decltype(attempt(1u));

  static uint32_t hashOf(Value const& v) { return Ops::hash(Ops::keyOf(v)); }
  // Where a walk along one chain stands: the link word it followed (a
  // bucket word or a slot's link), the link as read, and the slot holding
  // that link (null for a bucket word) with the status it was read under.
  struct Step {
    Link const* pred;
    Link link;
    Slot const* holder = nullptr;
    uint32_t holderStatus = 0;

    // What was read since the step still counts (rule 3 of the essay).
    bool stands() const {
      return __atomic_load_n(&pred->version, __ATOMIC_ACQUIRE) == link.version &&
             (holder == nullptr || Table::loadStatus(*holder) == holderStatus);
    }
    // On to slot `s` (read under `status`), whose link read `next`.
    void advance(Slot const* s, uint32_t status, Link next) {
      holder = s;
      holderStatus = status;
      pred = &s->next;
      link = next;
    }
  };
  // The start of bucket b's chain.
  Step chainOf(uint32_t b) const {
    Link const* head = bucketTable_[b];
    return Step{head, head->loadAtomic()};
  }
  void countRestart(char const* function, uint32_t& restarts, uint32_t bucket) const;
  // Raises unless the rhash a slot holds is its key's (a walk orders
  // entries by it, so a wrong one could lead a walk back).
  static void checkRhash(char const* function, uint32_t slot, uint32_t rhash, uint32_t hash, Key const& key) {
    if (Dovra::Util::reverse(hash) == rhash) [[likely]] return;
    rhashMismatch(function, slot, rhash, key);
  }
  // The failures of the keyed lookup's checks, out of line and cold so that
  // the lookup itself stays small: its frame, its registers and the
  // instructions between one lookup's loads and the next one's.
  [[noreturn, gnu::cold, gnu::noinline]] static void rhashMismatch(char const* function, uint32_t slot,
                                                                   uint32_t rhash, Key const& key) {
    std::ostringstream text;
    text << "QuipuReader::" << function << "() slot:" << slot << " rhash:" << rhash << " does not match key:" << key;
    corrupt(text);
  }
  [[noreturn, gnu::cold, gnu::noinline]] static void chainCycle(char const* function, uint32_t count,
                                                                uint32_t cap) {
    std::ostringstream text;
    text << "QuipuReader::" << function << "() hash chain cycle detected, slotCount:" << count
         << " capacity:" << cap;
    corrupt(text);
  }
  [[noreturn, gnu::cold, gnu::noinline]] static void notOccupied(char const* function, uint32_t slot,
                                                                 Key const& key) {
    std::ostringstream text;
    text << "QuipuReader::" << function << "() slot:" << slot << " not marked as occupied key:" << key;
    corrupt(text);
  }
  [[noreturn, gnu::cold, gnu::noinline]] static void keyOutOfBucket(Key const& key, uint32_t bucket) {
    std::ostringstream text;
    text << "QuipuReader::doLookup() corrupt key detected" << " key:" << key << " bucketIndex:" << bucket;
    corrupt(text);
  }
  [[noreturn, gnu::cold, gnu::noinline]] static void unsettledSlot(uint32_t slot) {
    std::ostringstream text;
    text << "SlotReader::getValue() slot:" << slot << " changed during each of " << ReadBounds::copyRounds
         << " copies";
    corrupt(text);
  }
  // first(bucket, ...) for the walk after `key` (of rhash `rh`): what it
  // finds must follow the key, so that no walk over a damaged table ever
  // turns back (and runs for ever).
  bool firstAfter(uint32_t bucket, Key const& key, uint32_t rh, Value& value, IterHint& hint) const {
    if (!first(bucket, value, hint)) return false;
    uint32_t const r = Dovra::Util::reverse(hashOf(value));
    if (r != rh ? r > rh : key < Ops::keyOf(value)) [[likely]] return true;
    std::ostringstream text;
    text << "QuipuReader::doNext() bucket:" << bucket << " slot:" << hint.slot << " out of order after key:" << key
         << " key:" << Ops::keyOf(value);
    corrupt(text);
  }
  // The answer of quickLookup: found (the value in *dest, the read anchor
  // recorded), absent, or unsure: the common path did not hold, and the
  // whole protocol must answer.
  enum class Quick : uint8_t { found, absent, unsure };
  // One attempt of doLookup that takes only its common path, and the
  // protocol's check after it: every check of doLookup is made, in any
  // order, since nothing here raises, counts (but a restart) or traces;
  // the answer counts only when all of them pass and neither file's count
  // changed meanwhile. Any check that fails, a slot read under LOOKASIDE or
  // changed while read, a link or status that changed (counted as a restart:
  // the protocol starts the walk again at the bucket), nothing mapped: unsure,
  // having written nothing but *dest. doLookup then makes every check again,
  // in its order, and raises, restarts or answers as it says.
  Quick quickLookup(Key const& key, Value* dest) const;
  // One load of a link word of a mapped file. Link words lie at 8-byte
  // offsets of page-aligned mappings (the static_asserts below), so the
  // alignment check of Mem::Atomics::load64 would pass for every one.
  static Link loadLink(Link const* link) {
    return Link::fromWord(__atomic_load_n(reinterpret_cast<uint64_t const*>(link), __ATOMIC_ACQUIRE));
  }
  static_assert(BucketTable::HEADER_SIZE % 8 == 0 && BucketTable::LINK_SIZE == 8);
  static_assert(Table::headerSize % 8 == 0 && Table::slotSize % 8 == 0 && offsetof(Slot, next) == 0);
  // lookup by the whole protocol, when quickLookup was unsure.
  [[gnu::noinline]] Value const* fullLookup(Key const key, bool& found, void* out) const;
  // doLookup's answer while no bucket is mapped (traced), out of line.
  [[gnu::cold, gnu::noinline]] Value const* detachedMiss() const {
    DOVRA_TRACE(debugHandler(), 5, "QuipuReader::doLookup() bucket table detached");
    return &defaultValue();
  }
  [[noreturn]] static void corrupt(std::ostringstream const& text) {
    throw Dovra::CorruptionDetectedException(text.str(), true);
  }
  void copyDefault(void* out) const {
    if (out != nullptr) std::memcpy(out, static_cast<void const*>(&defaultValue()), sizeof(Value));
  }

  RootPath rootPath_;
  mutable BucketReaderTable bucketTable_;
  mutable SlotTableType slotTable_;
  mutable ReaderCounters counters_;
  SharedMem::FenixId fenixId_ = 0;
};

// ================================================================ lifecycle

template <typename K, typename V, typename O>
bool QuipuReader<K, V, O>::initialize() {
  auto& h = debugHandler();
  if (!Mem::Atomics::checkCpuSupport()) {
    DOVRA_TRACE(h, 0, "Hardware does not support Atomics");
    throw Dovra::InvalidInitializeException("Hardware does not support Atomics", true);
  }
  if (this->initialized) return true;
  if (!bucketTable_.attach()) {
    DOVRA_TRACE(h, 0, "QuipuReader::initialize() failed to attach to buckets");
    return false;
  }
  // The slot table maps the header only; the first read maps the slots
  // (its mapped count {0xFFFFFFFF, 0} differs from every header's).
  if (!slotTable_.attach()) {
    DOVRA_TRACE(h, 0, "QuipuReader::initialize() failed to attach to slots");
    return false;
  }
  fenixId_ = SharedMem::FenixFile::read(h, rootPath_.path());
  if (fenixId_ == 0) {
    DOVRA_TRACE(h, 0, "QuipuReader::initialize() failed to read fenix file");
    return false;
  }
  std::string reason;
  if (!bucketTable_.validate(fenixId_, reason)) {
    DOVRA_TRACE(h, 0, "QuipuReader::initialize() failed to validate buckets");
    Util::writeCorruptionFile(h, rootPath_.path(), reason);
    return false;
  }
  if (!slotTable_.validateHeader(fenixId_, reason)) {
    DOVRA_TRACE(h, 0, "QuipuReader::initialize() failed to validate slots");
    Util::writeCorruptionFile(h, rootPath_.path(), reason);
    return false;
  }
  this->initialized = true;
  DOVRA_TRACE(h, 1, "QuipuReader::initialize() success " << rootPath_.path() << " capacity: " << capacity()
                                                         << " fenixId: " << fenixId_);
  return true;
}

template <typename K, typename V, typename O>
void QuipuReader<K, V, O>::detach() {
  auto& h = debugHandler();
  if (!this->initialized) {
    DOVRA_TRACE(h, 5, "QuipuReader::detach() already detached");
    return;
  }
  bucketTable_.detach();
  slotTable_.detach();
  this->initialized = false;
  DOVRA_TRACE(h, 1, "QuipuReader::detach() " << rootPath_.path() << " detached");
}

// ================================================================ retry protocol

template <typename K, typename V, typename O>
template <typename Attempt>
auto QuipuReader<K, V, O>::retry(char const* operation, Attempt&& attempt) const -> decltype(attempt(1u)) {
  for (uint32_t pass = 1;; ++pass) {
    std::optional<decltype(attempt(1u))> result;
    try {
      result.emplace(attempt(pass));
    } catch (Dovra::CorruptionDetectedException const&) {
      // Damage that a count change may explain: remap and read again.
      if (!remap()) throw;
    }
    if (result.has_value() && !remap()) [[likely]] return *result;
    if (pass >= ReadBounds::remapPasses) {
      std::ostringstream text;
      text << "QuipuReader::" << operation << "() gave up after " << pass
           << " passes, the writer changed the table's counts before each";
      corrupt(text);
    }
  }
}

template <typename K, typename V, typename O>
void QuipuReader<K, V, O>::countRestart(char const* function, uint32_t& restarts, uint32_t bucket) const {
  counters_.chainRestarts += 1;
  if (++restarts < ReadBounds::chainRestarts) return;
  std::ostringstream text;
  text << "QuipuReader::" << function << "() chain of bucket " << bucket << " changed during each of " << restarts
       << " walks";
  corrupt(text);
}

// ================================================================ keyed lookup

template <typename K, typename V, typename O>
[[gnu::always_inline]] inline V const* QuipuReader<K, V, O>::lookup(K const& key, bool& found, void* out) const {
  // The common case inline (quickLookup); anything else goes through the
  // whole remap-and-retry protocol from its first pass, out of line.
  V* const dest = out != nullptr ? static_cast<V*>(out) : &slotTable_.scratchValue();
  K const wanted = key;  // the key may lie in *out, which a walk overwrites
  Quick const quick = quickLookup(wanted, dest);
  if (quick == Quick::found) [[likely]] {
    found = true;
    return dest;
  }
  if (quick == Quick::unsure) [[unlikely]] return fullLookup(wanted, found, out);
  found = false;
  slotTable_.resetReadAnchor();
  copyDefault(out);
  return &defaultValue();
}

template <typename K, typename V, typename O>
V const* QuipuReader<K, V, O>::fullLookup(K const key, bool& found, void* out) const {
  V const* result = retry("lookup", [&](uint32_t) { return doLookup(key, found, out); });
  if (found) return result;
  slotTable_.resetReadAnchor();
  copyDefault(out);
  return &defaultValue();
}

template <typename K, typename V, typename O>
[[gnu::always_inline]] inline typename QuipuReader<K, V, O>::Quick QuipuReader<K, V, O>::quickLookup(
    K const& key, V* dest) const {
  uint32_t const n = numBuckets();
  if (n == 0) [[unlikely]] return Quick::unsure;
  uint32_t const h = O::hash(key);
  uint32_t const b = h & (n - 1);
  Slots const slots = slotTable_.slots();
  // b = h mod n lies below the mapped count n: the bucket's range check
  // cannot fail here.
  Link const* pred = bucketTable_.linkBelowCount(b);
  Link link = loadLink(pred);
  // The word that must keep its value for the step to stand: the status of
  // the slot holding the link followed; for the bucket word, whose version
  // is the only word to confirm, that version once more.
  uint32_t const* holder = &pred->version;
  uint32_t holderStatus = link.version;
  // The key's rhash, needed once the chain holds a slot.
  uint32_t const rh = link.ref < CONTINUE ? Dovra::Util::reverse(h) : 0;
  for (uint32_t count = 1; link.ref < CONTINUE; ++count) {
    uint32_t const i = link.ref;
    if ((count > slots.numSlots) | (i >= slots.numSlots)) [[unlikely]] return Quick::unsure;
    Slot const* const s = slots.at(i);
    uint32_t const status = Table::loadStatus(*s);
    uint32_t const rh2 = __atomic_load_n(&s->rhash, __ATOMIC_RELAXED);
    alignas(K) unsigned char keyBytes[sizeof(K)];
    std::memcpy(keyBytes, Table::valueBytes(*s), sizeof(K));
    K const& k2 = *std::launder(reinterpret_cast<K const*>(keyBytes));
    // Where the slot stands to the key in (rhash, key) order.
    bool further, equal;
    if (rh2 != rh) {
      further = rh > rh2;
      equal = false;
    } else {
      further = k2 < key;
      equal = !further && !(key < k2);
    }
    if (equal) std::memcpy(static_cast<void*>(dest), Table::valueBytes(*s), sizeof(V));
    Link const next = loadLink(&s->next);
    std::atomic_thread_fence(std::memory_order_acquire);
    uint32_t const again = Table::loadStatus(*s);
    uint32_t const predVersion = __atomic_load_n(&pred->version, __ATOMIC_ACQUIRE);
    uint32_t const holderNow = __atomic_load_n(holder, __ATOMIC_ACQUIRE);
    if (((predVersion ^ link.version) | (holderNow ^ holderStatus)) != 0) [[unlikely]] {
      // The walk would start again at its bucket: the whole protocol does.
      counters_.chainRestarts += 1;
      return Quick::unsure;
    }
    if (((again ^ status) | ((status & (OCCUPIED | Table::LOOKASIDE)) ^ OCCUPIED)) != 0) [[unlikely]] {
      return Quick::unsure;
    }
    if (equal) [[likely]] {
      if (!slotTable_.countUnchanged() || !bucketTable_.countUnchanged()) [[unlikely]] return Quick::unsure;
      slotTable_.recordRead(*s, status);
      return Quick::found;
    }
    uint32_t const h2 = O::hash(k2);
    if (!belongs(h2, b, n)) [[unlikely]] return Quick::unsure;
    if (!further) break;  // the key's place has been passed
    if (Dovra::Util::reverse(h2) != rh2) [[unlikely]] return Quick::unsure;
    holder = &s->status;
    holderStatus = status;
    pred = &s->next;
    link = next;
  }
  // Not in the table: the chain ended (on the end marker, or on a marker to
  // a bucket below the mapped count), or the key's place was passed.
  // An empty chain read no slot: the slots file may have no header mapped
  // (its attach failed while the buckets' succeeded), which current() allows.
  if (link.ref >= CONTINUE && link.ref != END && (link.ref & ~CONTINUE) >= n) [[unlikely]] return Quick::unsure;
  return bucketTable_.countUnchanged() && slotTable_.current() ? Quick::absent : Quick::unsure;
}

// One attempt with every check in its order, each failure raised: the
// passes of the retry protocol, after quickLookup was unsure. Per lookup the
// key is hashed and its hash reversed once; per slot visited the status word
// is read twice (around the copy), the rhash and key once, and the words
// that confirm the step (the link followed and the status of the slot
// holding it) once each. A slot passed over is hashed for its bucket check
// and its rhash check; a slot holding the key needs neither (equal keys have
// equal hashes, and the slot's rhash equals the key's, which the comparison
// found).
template <typename K, typename V, typename O>
V const* QuipuReader<K, V, O>::doLookup(K const& key, bool& found, void* out) const {
  found = false;
  uint32_t const n = numBuckets();
  if (n == 0) [[unlikely]] return detachedMiss();
  uint32_t const h = O::hash(key);
  uint32_t const b = h & (n - 1);
  uint32_t const rh = Dovra::Util::reverse(h);
  V* const dest = out != nullptr ? static_cast<V*>(out) : &slotTable_.scratchValue();
  Slots const slots = slotTable_.slots();
  uint32_t const cap = slots.numSlots;
  // b = h mod n lies below the mapped count n: the bucket's range check
  // cannot fail here.
  Link const* const head = bucketTable_.linkBelowCount(b);
  for (uint32_t restarts = 0;; countRestart("doLookup", restarts, b)) {
    // The step's confirmation: the link word followed must keep its version
    // and the word `holder` points at must keep `holderStatus`. For the
    // bucket word there is no holding slot; its own version word stands in,
    // so that both checks are the same two loads for every step.
    Link const* pred = head;
    Link link = pred->loadAtomic();
    uint32_t const* holder = &pred->version;
    uint32_t holderStatus = link.version;
    for (uint32_t count = 1; link.ref < CONTINUE; ++count) {
      if (count > cap) [[unlikely]] chainCycle("doLookup", count, cap);
      uint32_t const i = link.ref;
      Slot const* s = slots[i];
      // A slot is 56 bytes or more and most straddle two cache lines: ask
      // for the second while the first (status, rhash, key) arrives.
      __builtin_prefetch(reinterpret_cast<char const*>(s) + sizeof(Slot) - 1);
      // The slot copied under its status word (as Quipu::consistentCopy),
      // the value only once its key is the one sought: a slot passed over
      // costs its rhash and key, read into registers.
      uint32_t status = Table::loadStatus(*s);
      uint32_t rh2 = 0;
      bool further = false, equal = false;
      // The key's bytes (the record's first) copied out, in registers.
      alignas(K) unsigned char keyBytes[sizeof(K)];
      K const& k2 = *std::launder(reinterpret_cast<K const*>(keyBytes));
      typename SlotTableType::AsideCopy aside;
      for (uint32_t round = 0;; ++round) {
        Slot const* from = s;
        if (status & Table::LOOKASIDE) [[unlikely]] {
          from = &slotTable_.header()->lookaside;
          counters_.lookasideReads += 1;
          aside.take(*from, *s);
        }
        rh2 = __atomic_load_n(&from->rhash, __ATOMIC_RELAXED);
        std::memcpy(keyBytes, Table::valueBytes(*from), sizeof(K));
        further = rh != rh2 ? rh > rh2 : k2 < key;
        equal = !further && rh == rh2 && !(key < k2);
        if (equal) std::memcpy(static_cast<void*>(dest), Table::valueBytes(*from), sizeof(V));
        std::atomic_thread_fence(std::memory_order_acquire);
        uint32_t const again = Table::loadStatus(*s);
        if (again == status) [[likely]] break;
        status = again;
        if (round + 1 >= ReadBounds::copyRounds) [[unlikely]] unsettledSlot(i);
      }
      Link next{};
      if (further) next = s->next.loadAtomic();
      // The step stands, the slot is occupied and not being rewritten: one
      // branch for all three on the common path; the slow side makes the
      // same checks one by one, in their order.
      uint32_t const predVersion = __atomic_load_n(&pred->version, __ATOMIC_ACQUIRE);
      uint32_t const holderNow = __atomic_load_n(holder, __ATOMIC_ACQUIRE);
      if (((predVersion ^ link.version) | (holderNow ^ holderStatus) |
           ((status & (OCCUPIED | Table::LOOKASIDE)) ^ OCCUPIED)) != 0) [[unlikely]] {
        if (predVersion != link.version || holderNow != holderStatus) goto restart;
        if (!(status & OCCUPIED)) notOccupied("doLookup", i, k2);
        SlotTableType::checkAside("QuipuReader::doLookup", i, status, aside);
      }
      if (equal) [[likely]] {
        found = true;
        slotTable_.recordRead(*s, status);
        return dest;
      }
      {
        uint32_t const h2 = O::hash(k2);
        if (!belongs(h2, b, n)) [[unlikely]] keyOutOfBucket(k2, b);
        if (!further) {
          // The key's place has been passed: not in the table.
          bucketTable_.checkResize();
          return &defaultValue();
        }
        checkRhash("doLookup", i, rh2, h2, k2);
      }
      holder = &s->status;
      holderStatus = status;
      pred = &s->next;
      link = next;
    }
    // The chain ended: a marker to a bucket beyond the mapped count, or a
    // bucket count that changed, may explain the miss; both raise, and the
    // retry remaps and searches again.
    if (link.ref != END) (void)bucketTable_[link.ref & ~CONTINUE];
    bucketTable_.checkResize();
    return &defaultValue();
  restart:;
  }
}

template <typename K, typename V, typename O>
bool QuipuReader<K, V, O>::getValue(uint32_t slot, V& value, void* defaultOut) const {
  uint32_t status = retry("getValue", [&](uint32_t) -> uint32_t {
    if (slot >= capacity()) return 0;
    return slotTable_.getValue(slot, &value).first;
  });
  if (status & OCCUPIED) return true;
  slotTable_.resetReadAnchor();
  copyDefault(defaultOut);
  return false;
}

template <typename K, typename V, typename O>
bool QuipuReader<K, V, O>::safeValue(uint32_t slot, V* value, void* defaultOut) const {
  auto& h = debugHandler();
  auto const* header = slotTable_.header();
  uint32_t const shared = header ? __atomic_load_n(&header->numSlots.ref, __ATOMIC_RELAXED) : 0;
  if (header == nullptr || slot >= shared) {
    DOVRA_TRACE(h, 5, "QuipuReader::safeValue() slotIndex:" << slot << " shmemCapacity:" << shared
                                                            << ", returning not found");
    slotTable_.resetReadAnchor();
    return false;
  }
  auto unreadable = [&] {
    DOVRA_TRACE(h, 5, "QuipuReader::safeValue() unable to retrieve slotIndex:" << slot << ", returning not found");
    slotTable_.resetReadAnchor();
    return false;
  };
  for (uint32_t pass = 1;; ++pass) {
    uint32_t status = 0;
    bool read = true;
    try {
      if (slot < capacity()) {
        auto const* s = slotTable_.slots()[slot];
        status = slotTable_.copySlot(*s, value, slot).first;
        slotTable_.recordRead(*s, status);
      }
    } catch (Dovra::CorruptionDetectedException const&) {
      read = false;
    }
    bool remapped = false;
    try {
      remapped = remap();
    } catch (Dovra::CorruptionDetectedException const&) {
      return unreadable();
    }
    if (!remapped) {
      if (!read) return unreadable();
      if (status & OCCUPIED) return true;
      slotTable_.resetReadAnchor();
      copyDefault(defaultOut);
      return false;
    }
    if (pass >= ReadBounds::remapPasses) return unreadable();
  }
}

// ================================================================ ordered iteration

template <typename K, typename V, typename O>
void QuipuReader<K, V, O>::verifyNextBucket(uint32_t bucket, uint32_t next) const {
  uint32_t const n = numBuckets();
  uint32_t const bits = bucketTable_.bucketBits();
  bool const ok = (n != 0 && next == successor(bucket, bits)) ||
                  (n >= 2 && next == successor(bucket & (n / 2 - 1), bits - 1)) ||
                  (n != 0 && uint64_t(bucket) + n == next);
  if (ok) [[likely]] return;
  std::ostringstream text;
  text << "QuipuReader::verifyNextBucket() has bucket: " << bucket << " with next bucket: " << next
       << " and numBuckets: " << n;
  corrupt(text);
}

template <typename K, typename V, typename O>
bool QuipuReader<K, V, O>::first(V& value, IterHint& hint) const {
  bool const found = retry("first", [&](uint32_t) {
    bool const r = first(0, value, hint);
    if (!r) std::memcpy(static_cast<void*>(&value), static_cast<void const*>(&defaultValue()), sizeof(V));
    return r;
  });
  if (!found) slotTable_.resetReadAnchor();
  return found;
}

template <typename K, typename V, typename O>
bool QuipuReader<K, V, O>::first(uint32_t startBucket, V& value, IterHint& hint) const {
  auto& h = debugHandler();
  uint32_t const n = numBuckets();
  Slots const& slots = slotTable_.slots();
  uint32_t cur = startBucket;
  uint32_t markers = 0;
  for (uint32_t restarts = 0;;) {
    Step const step = chainOf(cur);
    Link const& link = step.link;
    if (link.ref == END) {
      verifyNextBucket(cur, 0);
      DOVRA_TRACE(h, 8, "QuipuReader::first() none found!");
      return false;
    }
    if (link.ref & CONTINUE) {
      if (++markers >= n) {
        std::ostringstream text;
        text << "QuipuReader::first() has bucket cycle detected, bucketCount: " << markers << " numBuckets: " << n;
        corrupt(text);
      }
      uint32_t const next = link.ref & ~CONTINUE;
      verifyNextBucket(cur, next);
      cur = next;
      continue;
    }
    uint32_t const r = link.ref;
    Slot const* s = slots[r];
    auto const [status, rs] = slotTable_.copySlot(*s, &value, r);
    if (!step.stands()) {
      countRestart("first", restarts, cur);
      continue;
    }
    if (!(status & OCCUPIED)) {
      std::ostringstream text;
      text << "QuipuReader::first() slot:" << r << " not marked as occupied key:" << O::keyOf(value);
      corrupt(text);
    }
    uint32_t const hv = hashOf(value);
    if (!belongs(hv, cur, n)) {
      std::ostringstream text;
      text << "QuipuReader::first() corrupt key detected, key:" << O::keyOf(value) << " bucket:" << cur;
      corrupt(text);
    }
    checkRhash("first", r, rs, hv, O::keyOf(value));
    slotTable_.recordRead(*s, status);
    hint = {status, r, cur};
    DOVRA_TRACE(h, 9, "QuipuReader::first() " << value << " found at bucket " << cur << ", saving " << hint);
    return true;
  }
}

template <typename K, typename V, typename O>
bool QuipuReader<K, V, O>::next(K const& key, V& value, IterHint& hint) const {
  K const from = key;  // the key may lie in `value`, which the walk overwrites
  bool const found = retry("next", [&](uint32_t pass) {
    if (pass > 1) hint.bucket = 0xFFFFFFFFu;  // a repeated attempt never trusts the hint
    return doNext(from, value, hint);
  });
  if (!found) slotTable_.resetReadAnchor();
  return found;
}

template <typename K, typename V, typename O>
bool QuipuReader<K, V, O>::doNext(K const& key, V& value, IterHint& hint) const {
  auto& h = debugHandler();
  uint32_t const n = numBuckets();
  Slots const& slots = slotTable_.slots();

  // Fast path: the hinted slot still holds `key` under the hint's status, so
  // its link names the key's successor.
  if (hint.slot < slots.numSlots && hint.bucket < n) {
    Slot const* hs = slots[hint.slot];
    Link const hl = hs->next.loadAtomic();
    uint32_t const hr = __atomic_load_n(&hs->rhash, __ATOMIC_RELAXED);
    if (Table::loadStatus(*hs) == hint.version && O::keyOf(hs->value) == key) {
      if (hl.ref == END) {
        verifyNextBucket(hint.bucket, 0);
        DOVRA_TRACE(h, 9, "QuipuReader::doNext() " << key << " failed");
        return false;
      }
      if (hl.ref & CONTINUE) {
        uint32_t const nb = hl.ref & ~CONTINUE;
        verifyNextBucket(hint.bucket, nb);
        DOVRA_TRACE(h, 9, "QuipuReader::doNext() " << key << " next bucket " << nb << " using " << hint);
        return firstAfter(nb, key, hr, value, hint);
      }
      uint32_t const nx = hl.ref;
      Slot const* ns = slots[nx];
      auto const [status, rs] = slotTable_.copySlot(*ns, &value, nx);
      if (Step{&hs->next, hl, hs, hint.version}.stands()) {
        if (!(status & OCCUPIED)) {
          std::ostringstream text;
          text << "QuipuReader::doNext() slot:" << nx << " not marked as occupied key:" << O::keyOf(value);
          corrupt(text);
        }
        // Entries follow each other in ascending order: a link back to an
        // entry at or before the key (a damaged chain) would make the walk
        // endless.
        if (!(hr != rs ? hr < rs : key < O::keyOf(value))) {
          std::ostringstream text;
          text << "QuipuReader::doNext() slot:" << nx << " out of order after key:" << key << " key:"
               << O::keyOf(value);
          corrupt(text);
        }
        uint32_t const hv = hashOf(value);
        if (!belongs(hv, hint.bucket, n)) {
          std::ostringstream text;
          text << "QuipuReader::doNext() corrupt key detected key:" << O::keyOf(value) << " bucketIndex "
               << hint.bucket;
          corrupt(text);
        }
        checkRhash("doNext", nx, rs, hv, O::keyOf(value));
        DOVRA_TRACE(h, 9, "QuipuReader::doNext() " << key << " success " << value << " using " << hint
                                                    << ", saving new slot hint " << nx);
        slotTable_.recordRead(*ns, status);
        hint.version = status;
        hint.slot = nx;
        return true;
      }
    }
  }

  // Slow path: the key's chain from its bucket, to the first entry after it.
  counters_.slowNexts += 1;
  if (n == 0) return false;
  uint32_t const kh = O::hash(key);
  uint32_t const b = kh & (n - 1);
  uint32_t const rh = Dovra::Util::reverse(kh);
  uint32_t const cap = slots.numSlots;
  for (uint32_t restarts = 0;;) {
    Step step = chainOf(b);
    for (uint32_t count = 1;; ++count) {
      Link const& link = step.link;
      if (link.ref == END) {
        verifyNextBucket(b, 0);
        DOVRA_TRACE(h, 9, "QuipuReader::doNext() " << key << " failed");
        return false;
      }
      if (link.ref & CONTINUE) {
        uint32_t const nb = link.ref & ~CONTINUE;
        verifyNextBucket(b, nb);
        DOVRA_TRACE(h, 9, "QuipuReader::doNext() " << key << " next bucket " << nb);
        return firstAfter(nb, key, rh, value, hint);
      }
      if (count > cap) {
        std::ostringstream text;
        text << "QuipuReader::doNext() hash chain cycle detected, slotCount:" << count << " capacity:" << cap;
        corrupt(text);
      }
      uint32_t const r = link.ref;
      Slot const* s = slots[r];
      auto const [status, rs] = slotTable_.copySlot(*s, &value, r);
      K const& k2 = O::keyOf(value);
      DOVRA_TRACE(h, 9, "QuipuReader::doNext() " << key << " comparing slot " << r << " " << k2);
      bool const follows = rh != rs ? rh < rs : key < k2;
      Link next;
      if (!follows) next = s->next.loadAtomic();
      if (!step.stands()) break;
      if (!(status & OCCUPIED)) {
        std::ostringstream text;
        text << "QuipuReader::doNext() slot:" << r << " not marked as occupied key:" << k2;
        corrupt(text);
      }
      uint32_t const h2 = O::hash(k2);
      checkRhash("doNext", r, rs, h2, k2);
      if (follows) {
        if (!belongs(h2, b, n)) {
          std::ostringstream text;
          text << "QuipuReader::doNext() corrupt key detected key:" << k2 << " bucketIndex " << b;
          corrupt(text);
        }
        slotTable_.recordRead(*s, status);
        hint = {status, r, b};
        DOVRA_TRACE(h, 9, "QuipuReader::doNext() " << key << " success " << value << ", saving " << hint);
        return true;
      }
      DOVRA_TRACE(h, 9, "QuipuReader::doNext() " << key << " next slot " << (next.ref & ~CONTINUE) << " success ");
      step.advance(s, status, next);
    }
    countRestart("doNext", restarts, b);
  }
}

}  // namespace Quipu
