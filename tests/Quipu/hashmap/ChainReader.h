// A minimal lock-free reader of a table's chains, for tests that run a reader
// process against the writer: keyed lookup and ordered walk over the storage
// layer's reader tables (Quipu/SlotReader.h, Quipu/BucketReader.h), with the
// re-checks the table readers make.
//
//  - Link words are read with one 64-bit atomic load; a slot is copied under
//    its status word (SlotReaderTable::getValue).
//  - Every step along a chain counts only when the link word that led to the
//    slot still has the version that was followed; otherwise the walk starts
//    again at its bucket (chainRestarts).
//  - A key met in bucket b's part of the chain is accepted when its hash
//    modulo N, N/2 or 2N is b (the writer may be changing the count), a
//    marker when it names the successor under N, N/2 or 2N.
//  - A not-found ends with checkResize(), so a miss that a bucket-count
//    change could explain raises instead.
//  - Each attempt runs under remap-and-retry: after a clean attempt both
//    tables remap when their count changed, and the attempt repeats if
//    either did; a Dovra::CorruptionDetectedException makes both remap and
//    the attempt repeat, or passes on when neither remapped (real damage).
// Walks use no hint: each step searches from the last key's bucket.
#pragma once

#include <cstdint>
#include <sstream>

#include "Dovra/Exception.h"
#include "Dovra/Util.h"
#include "Quipu/BucketReader.h"
#include "Quipu/ReaderCounters.h"
#include "Quipu/SlotReader.h"

namespace HashMapTest {

template <typename Key, typename Value, typename Ops>
class ChainReader {
 public:
  static constexpr uint32_t CONTINUE = Quipu::BucketTable::CONTINUE_MARKER;
  static constexpr uint32_t END = Quipu::BucketTable::END_MARKER;
  static constexpr uint32_t OCCUPIED = Quipu::SlotTable<Value>::OCCUPIED;

  ChainReader(Dovra::Platform::DebugHandler& handler, Mem::RootPath const& root, Ops const& ops)
      : slots_(handler, root, ops, &stats_), buckets_(handler, root, &stats_) {}

  bool attach() { return slots_.attach() && buckets_.attach(); }

  // The value stored under `key`; false when absent.
  bool lookup(Key const& key, Value& out) {
    return retry([&] { return doLookup(key, out); });
  }
  // The first entry of the table; false when it is empty.
  bool first(Value& out) {
    return retry([&] { return doFirst(0, out); });
  }
  // The entry after `key` in table order, present or not.
  bool next(Key const& key, Value& out) {
    return retry([&] { return doNext(key, out); });
  }

  Quipu::ReaderCounters const& stats() const { return stats_; }
  uint64_t attempts() const { return attempts_; }

 private:
  template <typename F>
  bool retry(F attempt) {
    for (;;) {
      ++attempts_;
      bool result = false;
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

  // Whether a key of hash h may sit in bucket b's part of the chain.
  bool fits(uint32_t h, uint32_t b) const {
    uint64_t n = count();
    return (n && h % n == b) || (n / 2 && h % (n / 2) == b) || h % (2 * n) == b;
  }
  static uint32_t successor(uint32_t b, uint32_t bits) {
    if (bits == 0) return 0;
    uint32_t shift = 32 - bits;
    return Dovra::Util::reverse(((Dovra::Util::reverse(b) >> shift) + 1) << shift);
  }
  void verifyNextBucket(uint32_t b, uint32_t next) const {
    uint32_t n = count();
    uint32_t bits = buckets_.bucketBits();
    if (n >= 2 && (next == successor(b, bits) || next == successor(b % (n / 2), bits - 1) || next == b + n)) return;
    std::ostringstream text;
    text << "ChainReader::verifyNextBucket() has bucket: " << b << " with next bucket: " << next
         << " and numBuckets: " << n;
    throw Dovra::CorruptionDetectedException(text.str(), true);
  }
  [[noreturn]] static void damage(char const* what, uint32_t slot) {
    std::ostringstream text;
    text << "ChainReader " << what << " slot:" << slot;
    throw Dovra::CorruptionDetectedException(text.str(), true);
  }
  uint32_t versionOf(Quipu::SlotLink const* link) const { return link->loadAtomic().version; }

  // Table order of (rhash, key) against (rh2, k2): -1 before, 0 equal, 1 after.
  static int compare(uint32_t rh, Key const& key, uint32_t rh2, Key const& k2) {
    if (rh != rh2) return rh < rh2 ? -1 : 1;
    if (k2 < key) return 1;
    if (key < k2) return -1;
    return 0;
  }

  // What one pass along a chain found.
  enum class Step { found, absent, restart };

  bool doLookup(Key const& key, Value& out) {
    uint32_t n = count();
    if (n == 0) return false;
    uint32_t h = key.hash();
    uint32_t b = h % n;
    for (;;) {
      Step step = lookupPass(key, h, b, out);
      if (step == Step::found) return true;
      if (step == Step::absent) return false;
      ++stats_.chainRestarts;
    }
  }

  Step lookupPass(Key const& key, uint32_t h, uint32_t b, Value& out) {
    uint32_t rh = Dovra::Util::reverse(h);
    Quipu::SlotLink const* led = buckets_[b];
    Quipu::SlotLink link = led->loadAtomic();
    for (uint32_t visited = 0; !(link.ref & CONTINUE);) {
      if (++visited > slots_.capacity()) damage("cycle at", link.ref);
      auto [status, rhash] = slots_.getValue(link.ref, &out);
      if (!(status & OCCUPIED)) {
        if (versionOf(led) == link.version) damage("unoccupied", link.ref);
        return Step::restart;
      }
      int order = compare(rh, key, rhash, Ops::keyOf(out));
      if (versionOf(led) != link.version) return Step::restart;
      if (!fits(Ops::keyOf(out).hash(), b)) damage("foreign key in", link.ref);
      if (order == 0) return Step::found;
      if (order < 0) break;  // passed the key's place
      Quipu::SlotLink const* nextLed = &slots_.slots()[link.ref]->next;
      Quipu::SlotLink nextLink = nextLed->loadAtomic();
      if (versionOf(led) != link.version) return Step::restart;
      led = nextLed;
      link = nextLink;
    }
    // A bucket marker must name a bucket the mapping holds.
    if ((link.ref & CONTINUE) && link.ref != END) buckets_[link.ref & ~CONTINUE];
    buckets_.checkResize();
    return Step::absent;
  }

  bool doFirst(uint32_t start, Value& out) {
    uint32_t n = count();
    uint32_t cur = start;
    uint32_t markers = 0;
    for (;;) {
      Quipu::SlotLink const* led = buckets_[cur];
      Quipu::SlotLink link = led->loadAtomic();
      if ((link.ref & CONTINUE) && link.ref != END) {
        if (++markers >= n) damage("bucket cycle at", cur);
        uint32_t next = link.ref & ~CONTINUE;
        verifyNextBucket(cur, next);
        cur = next;
        continue;
      }
      if (link.ref == END) {
        verifyNextBucket(cur, 0);
        return false;
      }
      auto [status, rhash] = slots_.getValue(link.ref, &out);
      (void)rhash;
      if (versionOf(led) != link.version) {
        ++stats_.chainRestarts;
        continue;
      }
      if (!(status & OCCUPIED)) damage("unoccupied head", link.ref);
      if (!fits(Ops::keyOf(out).hash(), cur)) damage("foreign head", link.ref);
      return true;
    }
  }

  bool doNext(Key const& key, Value& out) {
    ++stats_.slowNexts;
    uint32_t n = count();
    if (n == 0) return false;
    uint32_t h = key.hash();
    uint32_t b = h % n;
    for (;;) {
      uint32_t nextBucket = END;
      Step step = nextPass(key, h, b, out, nextBucket);
      if (step == Step::found) return true;
      if (step == Step::absent) return nextBucket == END ? false : doFirst(nextBucket, out);
      ++stats_.chainRestarts;
    }
  }

  // found: `out` holds the answer; absent: the chain ended, in the bucket
  // `nextBucket` continues with (END at the end of the table).
  Step nextPass(Key const& key, uint32_t h, uint32_t b, Value& out, uint32_t& nextBucket) {
    uint32_t rh = Dovra::Util::reverse(h);
    Quipu::SlotLink const* led = buckets_[b];
    Quipu::SlotLink link = led->loadAtomic();
    for (uint32_t visited = 0;;) {
      if (link.ref == END) {
        verifyNextBucket(b, 0);
        nextBucket = END;
        return Step::absent;
      }
      if (link.ref & CONTINUE) {
        nextBucket = link.ref & ~CONTINUE;
        verifyNextBucket(b, nextBucket);
        return Step::absent;
      }
      if (++visited > slots_.capacity()) damage("cycle at", link.ref);
      auto [status, rhash] = slots_.getValue(link.ref, &out);
      if (!(status & OCCUPIED)) {
        if (versionOf(led) == link.version) damage("unoccupied", link.ref);
        return Step::restart;
      }
      if (compare(rh, key, rhash, Ops::keyOf(out)) < 0) {
        if (versionOf(led) != link.version) return Step::restart;
        if (!fits(Ops::keyOf(out).hash(), b)) damage("foreign key in", link.ref);
        return Step::found;
      }
      Quipu::SlotLink const* nextLed = &slots_.slots()[link.ref]->next;
      Quipu::SlotLink nextLink = nextLed->loadAtomic();
      if (versionOf(led) != link.version) return Step::restart;
      led = nextLed;
      link = nextLink;
    }
  }

  Quipu::ReaderCounters stats_;
  Quipu::SlotReaderTable<Key, Value, Ops> slots_;
  Quipu::BucketReaderTable buckets_;
  uint64_t attempts_ = 0;
};

}  // namespace HashMapTest
