/*
 * Keeps counted members in sorted chains whose concatenation in bucket order is the map's
 * iteration order. Insertion and removal locate a chain from the member's hash, relink it through
 * the operation table and then adjust the bucket count. The walking functions recompute the bucket
 * on each call, so they work after a resize. Bucket slots are raw pointers that own a reference,
 * so code that changes a slot must balance the counts by hand, while setNext does its own
 * counting.
 */
#include "Qel/HashMapGeneric.h"

#include "Qel/Exception.h"

namespace Qel {

HashMapGeneric::VTable::~VTable() = default;

HashMapGeneric::HashMapGeneric(uint32_t initialBuckets) {
  // Rounds up to a power of two: 5 gives log 3, so 8 buckets, while 0 and 1 give a single bucket.
  uint8_t log = 0;
  while (log < 31 && (1u << log) < initialBuckets) ++log;
  log_ = minLog_ = log;
  buckets_ = new PtrInterface*[size_t(1) << log]();
}

HashMapGeneric::~HashMapGeneric() {
  if (count_ != 0) emptyAllBuckets();
  delete[] buckets_;
}

void HashMapGeneric::newMemberG(PtrInterface* member, void const* key) {
  if (!vtable_) throwInternalException("HashMapGeneric::newMemberG() without an operation table");
  uint32_t const h = vtable_->hash(member);
  // Look for an equal key first, so that a refused insertion changes nothing.
  uint32_t b = bucketIndex(h, log_);
  for (PtrInterface* m = buckets_[b]; m; m = next(m)) {
    uint32_t const mh = vtable_->hash(m);
    // The chain ascends by hash, so no equal key can follow a greater hash.
    if (mh > h) break;
    if (mh == h && vtable_->keyEquals(key, m)) throw NameInUseException("HashMapGeneric: key already present");
  }
  // Growth comes before linking: with 4 buckets and 4 members, the fifth insertion first doubles
  // to 8, and the bucket index must then be computed again.
  if (count_ >= buckets() && log_ < 30) {
    resize(uint8_t(log_ + 1));
    b = bucketIndex(h, log_);
  }
  PtrInterface* pred = nullptr;
  PtrInterface* cur = buckets_[b];
  while (cur) {
    uint32_t const ch = vtable_->hash(cur);
    if (ch > h) break;
    // Equal hashes: the member goes before the first whose key is greater.
    if (ch == h && vtable_->keyLessThan(nullptr, cur, member)) break;
    pred = cur;
    cur = next(cur);
  }
  // The new member must take its reference on cur before the predecessor's link or the slot gives
  // up its own, or cur could be destroyed in between.
  if (cur) vtable_->setNext(member, cur);
  if (pred) {
    vtable_->setNext(pred, member);  // releases pred's reference of cur, now held by member
  } else {
    member->referencesInc();
    buckets_[b] = member;
    if (cur) cur->referencesDec();
  }
  ++count_;
  bump();
}

bool HashMapGeneric::deleteMember(PtrInterface* member) {
  if (!member || count_ == 0) return false;
  uint32_t const b = bucketIndex(vtable_->hash(member), log_);
  PtrInterface* pred = nullptr;
  PtrInterface* cur = buckets_[b];
  // The search is by address, so a different object with an equal key is not removed.
  while (cur && cur != member) {
    pred = cur;
    cur = next(cur);
  }
  if (!cur) return false;
  // Keeps the member alive after the map's reference is dropped, because its link is still to be
  // cleared below.
  Ptr<PtrInterface> const hold(member);
  PtrInterface* const after = next(member);
  if (pred) {
    vtable_->setNext(pred, after);
  } else {
    if (after) after->referencesInc();
    buckets_[b] = after;
    member->referencesDec();
  }
  if (after) vtable_->setNext(member, nullptr);
  --count_;
  bump();
  // Halving waits for a quarter load, so the smaller table is not at once due to grow: 3 members
  // in 16 buckets move to 8.
  if (log_ > minLog_ && count_ < buckets() / 4) resize(uint8_t(log_ - 1));
  return true;
}

PtrInterface* HashMapGeneric::findNextG(PtrInterface const* current, int32_t* bucket) const {
  uint32_t const h = vtable_->hash(current);
  uint32_t const b = bucketIndex(h, log_);
  for (PtrInterface* m = buckets_[b]; m; m = next(m)) {
    uint32_t const mh = vtable_->hash(m);
    // Among equal hashes, this asks whether current's key is less than m's. Only current's hash
    // and key are used, not its link, which may be stale.
    if (mh > h || (mh == h && m != current && vtable_->keyLessThan(nullptr, m, current))) {
      *bucket = int32_t(b);
      return m;
    }
  }
  *bucket = int32_t(b);
  return findNextBucket(bucket);
}

PtrInterface* HashMapGeneric::findNextBucket(int32_t* bucket) const {
  uint32_t const n = buckets();
  // The search starts after the given bucket, so first() passes -1 to begin at bucket 0.
  int64_t i = int64_t(*bucket) + 1;
  if (i < 0) i = 0;
  for (; i < int64_t(n); ++i) {
    if (buckets_[i]) {
      *bucket = int32_t(i);
      return buckets_[i];
    }
  }
  *bucket = int32_t(n);
  return nullptr;
}

PtrInterface* HashMapGeneric::startAtHash(uint32_t hash, int32_t* bucket) const {
  uint32_t const b = bucketIndex(hash, log_);
  for (PtrInterface* m = buckets_[b]; m; m = next(m)) {
    if (vtable_->hash(m) >= hash) {
      *bucket = int32_t(b);
      return m;
    }
  }
  *bucket = int32_t(b);
  // Later buckets hold only greater hashes, so the next chain's head is the answer. With 4
  // buckets, hash 0x50000000 searches bucket 1, and bucket 2 starts at 0x80000000.
  return findNextBucket(bucket);
}

PtrInterface* HashMapGeneric::startAtKey(uint32_t hash, void const* key, int32_t* bucket) const {
  uint32_t const b = bucketIndex(hash, log_);
  for (PtrInterface* m = buckets_[b]; m; m = next(m)) {
    uint32_t const mh = vtable_->hash(m);
    if (mh > hash || (mh == hash && (vtable_->keyEquals(key, m) || vtable_->keyLessThan(key, m, nullptr)))) {
      *bucket = int32_t(b);
      return m;
    }
  }
  *bucket = int32_t(b);
  return findNextBucket(bucket);
}

PtrInterface* HashMapGeneric::first(int32_t* bucket) const {
  *bucket = -1;
  return findNextBucket(bucket);
}

void HashMapGeneric::resize(uint8_t newLog) {
  uint32_t const oldCount = buckets();
  // Allocated before anything is changed, so a failed allocation leaves the map as it was.
  auto** const fresh = new PtrInterface*[size_t(1) << newLog]();
  if (newLog > log_) {
    // Each chain splits in two: its members whose next hash bit is 0 come
    // first (the chain is sorted by hash), the others follow.
    for (uint32_t i = 0; i < oldCount; ++i) {
      PtrInterface* const chain = buckets_[i];
      if (!chain) continue;
      PtrInterface* pred = nullptr;
      PtrInterface* m = chain;
      // For example, going from 4 to 8 buckets, old bucket 2 keeps hash 0x80000000 in new bucket
      // 4, and 0xa0000000 goes to bucket 5.
      while (m && bucketIndex(vtable_->hash(m), newLog) == 2 * i) {
        pred = m;
        m = next(m);
      }
      if (!pred) {
        fresh[2 * i + 1] = chain;  // the bucket's reference moves over
        continue;
      }
      fresh[2 * i] = chain;
      if (m) {
        // The new slot's reference is taken before the link from pred is cut, since that link may
        // hold the only one.
        m->referencesInc();
        fresh[2 * i + 1] = m;
        vtable_->setNext(pred, nullptr);
      }
    }
  } else {
    // Pairs of chains join: bucket 2j's chain, then 2j+1's.
    for (uint32_t j = 0; j < oldCount / 2; ++j) {
      PtrInterface* const a = buckets_[2 * j];
      PtrInterface* const c = buckets_[2 * j + 1];
      if (!a) {
        fresh[j] = c;
        continue;
      }
      fresh[j] = a;
      if (c) {
        PtrInterface* last = a;
        while (PtrInterface* n = next(last)) last = n;
        vtable_->setNext(last, c);
        c->referencesDec();  // the link now holds it
      }
    }
  }
  delete[] buckets_;
  buckets_ = fresh;
  log_ = newLog;
  bump();
}

void HashMapGeneric::emptyAllBuckets() {
  uint32_t const n = buckets();
  for (uint32_t i = 0; i < n; ++i) {
    PtrInterface* m = buckets_[i];
    // The slot's reference passes to m, which the loop releases after securing the rest of the
    // chain.
    buckets_[i] = nullptr;
    while (m) {
      PtrInterface* const after = next(m);
      if (after) {
        after->referencesInc();
        vtable_->setNext(m, nullptr);
      }
      --count_;
      m->referencesDec();
      m = after;
    }
  }
  count_ = 0;
  bump();
  if (log_ != minLog_) {
    delete[] buckets_;
    buckets_ = new PtrInterface*[size_t(1) << minLog_]();
    log_ = minLog_;
  }
}

}  // namespace Qel
