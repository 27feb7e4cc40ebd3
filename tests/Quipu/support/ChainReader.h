// A reader of a table's "slots" and "buckets" files for process tests: keyed
// lookup along the split-ordered chain and a walk over the whole table, in
// another process than the writer, without locks and without writing shared
// memory (the table layout and the writer's store order are described in
// Quipu/WriterHashMap.h).
//
// Every step is confirmed by re-reading what led to it: a slot is read
// consistently under its status word, then the version of the link word
// followed and the status of the slot holding that link are compared with
// the ones read before; either changed restarts the walk at the bucket
// (counted in chainRestarts). The status matters because the writer leaves
// the link word of an entry it moved in a shrink as it was (a reader standing
// there still reaches the rest of the chain) and only clears the old slot's
// OCCUPIED: a successor met through such a link may have been moved or
// removed since without that link changing. A slot reached through an
// unchanged link from an unchanged slot must be occupied and in the bucket;
// anything else is damage. Keys met in bucket b must belong to
// b under N, N/2 or 2N buckets, so a walk passes over a bucket-count change
// in progress. An attempt that ends in Dovra::CorruptionDetectedException,
// or any attempt after which the writer changed a file's count, is repeated
// after both tables remapped; an exception that no remap explains goes to
// the caller.
//
// next() always searches the key's chain again (no hint fast path): it
// counts slowNexts once per call and hands out the first entry after the
// key's place in table order, whether or not the key is still present.
#pragma once

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <utility>

#include "Dovra/Exception.h"
#include "Dovra/Util.h"
#include "Mem/RootPath.h"
#include "Quipu/BucketReader.h"
#include "Quipu/IterHint.h"
#include "Quipu/Operations.h"
#include "Quipu/ReaderCounters.h"
#include "Quipu/SlotReader.h"

namespace QuipuTest {

template <typename Key, typename Value, typename Ops = Quipu::Ops<Key, Value>>
class ChainReader {
 public:
  using Slots = Quipu::SlotReaderTable<Key, Value, Ops>;
  using Table = Quipu::SlotTable<Value>;
  using Slot = typename Table::Slot;
  using Link = Quipu::BucketTable::Link;
  static constexpr uint32_t CONTINUE = Quipu::BucketTable::CONTINUE_MARKER;
  static constexpr uint32_t END = Quipu::BucketTable::END_MARKER;

  ChainReader(Dovra::Platform::DebugHandler& handler, Mem::RootPath const& root)
      : handler_(handler), slots_(handler, root, ops_, &stats_), buckets_(handler, root, &stats_) {}

  // Maps both files' headers and checks them (any fenix); false when either
  // is missing or unsound, with the reason in reason().
  bool attach() {
    detach();
    if (!slots_.attach()) return fail("no slot file");
    if (!buckets_.attach()) return fail("no bucket file");
    if (!slots_.validateHeader(0, reason_) || !buckets_.validate(0, reason_)) return false;
    slots_.doResize();
    buckets_.doResize();
    return true;
  }
  void detach() {
    slots_.detach();
    buckets_.detach();
  }
  std::string const& reason() const { return reason_; }
  // The writer's fenix in the mapped slot file's header (0 when detached).
  uint32_t fenix() const {
    typename Table::Header copy;
    return slots_.copyHeader(copy) ? copy.fenix : 0;
  }

  // The value under `key` into `out`; false when absent.
  bool lookup(Key const& key, Value& out) {
    return retry([&] { return doLookup(key, out); });
  }
  // The first entry of the table; false when empty.
  bool first(Value& out, Quipu::IterHint& hint) {
    return retry([&] { return firstFrom(0, out, hint); });
  }
  // The entry that follows `key` in table order; false after the last.
  bool next(Key const& key, Value& out, Quipu::IterHint& hint) {
    return retry([&] { return doNext(key, out, hint); });
  }

  // Called with the slot a walk stands on each time it has confirmed that
  // slot and is about to follow its link (tests change the table there).
  void stepHookIs(std::function<void(uint32_t)> hook) { stepHook_ = std::move(hook); }

  Quipu::ReaderCounters& stats() { return stats_; }
  uint32_t capacity() const { return slots_.capacity(); }
  uint32_t numBuckets() const { return buckets_.numBuckets().value(); }

 private:
  bool fail(std::string const& why) {
    reason_ = why;
    return false;
  }
  [[noreturn]] void corrupt(std::string const& text) const { throw Dovra::CorruptionDetectedException(text, true); }

  // Remaps after every attempt (slot table first, both always) and repeats
  // it while either remapped; a damage exception that no remap explains is
  // raised again.
  template <typename Attempt>
  bool retry(Attempt attempt) {
    for (;;) {
      bool result;
      try {
        result = attempt();
      } catch (Dovra::CorruptionDetectedException const&) {
        bool s = slots_.doResize();
        bool t = buckets_.doResize();
        if (!s && !t) throw;
        continue;
      }
      bool s = slots_.doResize();
      bool t = buckets_.doResize();
      if (!s && !t) return result;
    }
  }

  uint32_t count() const { return buckets_.numBuckets().value(); }
  static uint32_t hashOf(Value const& v) { return Ops::hash(Ops::keyOf(v)); }
  static uint32_t versionOf(Link const* link) { return __atomic_load_n(&link->version, __ATOMIC_ACQUIRE); }
  Link const* linkOf(uint32_t slot) const { return &slots_.slots()[slot]->next; }

  // Whether a key of hash h may stand in bucket b's part of the chain under
  // N buckets or the halved or doubled count (a zero modulus is skipped).
  static bool belongs(uint32_t h, uint32_t b, uint32_t n) {
    uint32_t half = n / 2, twice = n * 2;
    return (h & (n - 1)) == b || (half != 0 && (h & (half - 1)) == b) || (twice != 0 && (h & (twice - 1)) == b);
  }
  static uint32_t successor(uint32_t b, uint32_t bits) {
    if (bits == 0) return 0;
    uint32_t r = Dovra::Util::reverse(b) >> (32 - bits);
    r = (r + 1) & ((1u << bits) - 1);
    return Dovra::Util::reverse(r) >> (32 - bits);
  }
  static uint32_t bitsOf(uint32_t n) {
    uint32_t bits = 0;
    while (bits < 32 && (1u << bits) < n) ++bits;
    return bits;
  }
  // Bucket n may follow b: under N, after a halving, or after a doubling.
  void verifyNextBucket(uint32_t b, uint32_t n) const {
    uint32_t N = count();
    uint32_t bits = bitsOf(N);
    bool ok = n == successor(b, bits) || (N >= 2 && n == successor(b & (N / 2 - 1), bits - 1)) ||
              (uint64_t(b) + N == n);
    if (!ok) {
      std::ostringstream text;
      text << "ChainReader::verifyNextBucket() has bucket: " << b << " with next bucket: " << n
           << " and numBuckets: " << N;
      corrupt(text.str());
    }
  }
  static bool before(uint32_t rh, Key const& key, uint32_t rh2, Key const& k2) {
    return rh != rh2 ? rh < rh2 : key < k2;
  }

  // Where a walk along one chain stopped: at slot `ref` (its status in
  // `status`, its value in the walk's destination) or at the marker `ref`.
  struct Stop {
    bool atSlot;
    uint32_t ref;
    uint32_t status;
  };

  // Walks bucket b's chain (of n buckets) to the first slot that sorts
  // after `key` (pastKey) or not before it, copying each slot into `out`.
  Stop walk(char const* function, Key const& key, uint32_t b, uint32_t n, bool pastKey, Value& out) {
    uint32_t const rh = Dovra::Util::reverse(Ops::hash(key));
    for (;;) {
      Link const* pred = buckets_[b];
      Mem::VerU32 link = pred->loadAtomic();
      // The slot whose link word `pred` is (none for the bucket word), with
      // the status it was read under.
      Slot const* holder = nullptr;
      uint32_t holderStatus = 0;
      bool restart = false;
      for (uint32_t visited = 0; !restart && !(link.ref & CONTINUE);) {
        if (++visited > slots_.capacity()) {
          std::ostringstream text;
          text << "ChainReader::" << function << "() hash chain cycle detected, slotCount:" << visited
               << " capacity:" << slots_.capacity();
          corrupt(text.str());
        }
        uint32_t const r = link.ref;
        auto [status, rs] = slots_.getValue(r, &out);
        Key const& k2 = Ops::keyOf(out);
        bool advance = pastKey ? !before(rh, key, rs, k2) : before(rs, k2, rh, key);
        Mem::VerU32 next = advance ? linkOf(r)->loadAtomic() : Mem::VerU32();
        // Whatever was read counts only while the link that led here and the
        // slot holding it are unchanged.
        if (versionOf(pred) != link.version || (holder != nullptr && Table::loadStatus(*holder) != holderStatus)) {
          restart = true;
          break;
        }
        if (!(status & Table::OCCUPIED)) {
          std::ostringstream text;
          text << "ChainReader::" << function << "() slot:" << r << " not marked as occupied key:" << k2;
          corrupt(text.str());
        }
        if (!belongs(Ops::hash(k2), b, n)) {
          std::ostringstream text;
          text << "ChainReader::" << function << "() corrupt key detected key:" << k2 << " bucketIndex:" << b;
          corrupt(text.str());
        }
        if (!advance) return {true, r, status};
        if (stepHook_) stepHook_(r);
        holder = slots_.slots()[r];
        holderStatus = status;
        pred = linkOf(r);
        link = next;
      }
      if (!restart) return {false, link.ref, 0};
      stats_.chainRestarts += 1;
    }
  }

  uint32_t mappedCount(char const* function) const {
    uint32_t const n = count();
    if (n == 0 || n == 0xFFFFFFFFu) corrupt(std::string("ChainReader::") + function + "() bucket table detached");
    return n;
  }

  bool doLookup(Key const& key, Value& out) {
    uint32_t const n = mappedCount("doLookup");
    uint32_t const b = Ops::hash(key) & (n - 1);
    Stop stop = walk("doLookup", key, b, n, false, out);
    if (stop.atSlot && Ops::keyOf(out) == key) return true;
    // A miss that a bucket-count change may explain is retried after a remap.
    if (!stop.atSlot && stop.ref != END) buckets_[stop.ref & ~CONTINUE];
    buckets_.checkResize();
    return false;
  }

  // The first entry in the buckets from `cur` on, in walk order.
  bool firstFrom(uint32_t cur, Value& out, Quipu::IterHint& hint) {
    uint32_t const n = mappedCount("first");
    for (uint32_t markers = 0;;) {
      Link const* head = buckets_[cur];
      Mem::VerU32 link = head->loadAtomic();
      if (link.ref == END) {
        verifyNextBucket(cur, 0);
        return false;
      }
      if (link.ref & CONTINUE) {
        if (++markers >= n) corrupt("ChainReader::first() has bucket cycle detected");
        uint32_t next = link.ref & ~CONTINUE;
        verifyNextBucket(cur, next);
        cur = next;
        continue;
      }
      auto [status, rhash] = slots_.getValue(link.ref, &out);
      (void)rhash;
      if (versionOf(head) != link.version) {
        stats_.chainRestarts += 1;
        continue;
      }
      if (!(status & Table::OCCUPIED)) {
        std::ostringstream text;
        text << "ChainReader::first() slot:" << link.ref << " not marked as occupied key:" << Ops::keyOf(out);
        corrupt(text.str());
      }
      if (!belongs(hashOf(out), cur, n)) {
        std::ostringstream text;
        text << "ChainReader::first() corrupt key detected, key:" << Ops::keyOf(out) << " bucket:" << cur;
        corrupt(text.str());
      }
      hint = {status, link.ref, cur};
      return true;
    }
  }

  // The entry after `key`'s place, searched from the key's bucket.
  bool doNext(Key const& key, Value& out, Quipu::IterHint& hint) {
    stats_.slowNexts += 1;
    uint32_t const n = mappedCount("doNext");
    uint32_t const b = Ops::hash(key) & (n - 1);
    Stop stop = walk("doNext", key, b, n, true, out);
    if (stop.atSlot) {
      hint = {stop.status, stop.ref, b};
      return true;
    }
    if (stop.ref == END) {
      verifyNextBucket(b, 0);
      return false;
    }
    verifyNextBucket(b, stop.ref & ~CONTINUE);
    return firstFrom(stop.ref & ~CONTINUE, out, hint);
  }

  Dovra::Platform::DebugHandler& handler_;
  Ops ops_;
  Quipu::ReaderCounters stats_;
  Slots slots_;
  Quipu::BucketReaderTable buckets_;
  std::string reason_;
  std::function<void(uint32_t)> stepHook_;
};

}  // namespace QuipuTest
