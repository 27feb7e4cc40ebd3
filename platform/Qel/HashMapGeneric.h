// Qel::HashMapGeneric: the runtime's intrusive hash map of counted members,
// the generic half of the model's typed Qel::HashMap<T, K>.
//
// Design (split-ordered buckets):
//  - every member has a 32-bit hash h, given by the operation table; the
//    model's tables give the bit-reversed hash of the member's key;
//  - there are 2^b buckets (b the stored logarithm); a member lives in bucket
//    bucketIndex(h, b) = the top b bits of h (bucket 0 when b is 0);
//  - each bucket's chain is sorted by (h, key order), the key order being the
//    table's keyLessThan, and chained through a counted link inside each
//    member (at linkOffset, written only through the table's setNext).
//  So the concatenation of the chains in bucket order is the total order of
//  the members by (h, key), and doubling or halving the bucket count only
//  cuts or joins chains: the iteration order is the same before and after
//  any growth or shrink. A walk that remembers its current member (or only
//  that member's hash and key) can always find the member that follows it,
//  whatever changed meanwhile (findNextG).
//
// Growth: the bucket count doubles when the members outnumber the buckets,
// and halves when they fall below a quarter of them, never below the count
// the map was made with (4 for the model's maps).
//
// References: each member is held by exactly one counted reference of the
// map: the bucket slot for a chain's first member, the predecessor's link for
// the others.
//
// Version: the version word changes on every change of structure (insertion,
// removal, growth, shrink, emptying); iterators compare it with their
// snapshot to know whether they must re-find their place.
//
// Thread safety: none; a map belongs to its owner's thread.
#pragma once

#include <cstdint>

#include "Qel/PtrInterface.h"

namespace Qel {

class HashMapGeneric {
 public:
  // The per-instantiation operation table (Qel::HashMapVTable<T, K> of the
  // model). Members are passed as counted objects.
  class VTable {
   public:
    virtual ~VTable();
    virtual uint32_t hash(PtrInterface const* member) const = 0;
    virtual bool keyEquals(void const* key, PtrInterface const* member) const = 0;
    // With b: whether b's key is less than a's. Without b: whether `key` is
    // less than a's key; true when `key` is null too.
    virtual bool keyLessThan(void const* key, PtrInterface const* a, PtrInterface const* b) const = 0;
    // Counted assignment of the member's chain link.
    virtual void setNext(PtrInterface* member, PtrInterface* next) const = 0;
  };

  // `initialBuckets` (rounded up to a power of two, at least 1) is also the
  // smallest bucket count the map shrinks to.
  explicit HashMapGeneric(uint32_t initialBuckets);
  HashMapGeneric(HashMapGeneric const&) = delete;
  HashMapGeneric& operator=(HashMapGeneric const&) = delete;
  // Empties the map if its owner has not done so.
  ~HashMapGeneric();

  void vtableIs(VTable const* vtable) { vtable_ = vtable; }
  VTable const* vtable() const { return vtable_; }
  void linkOffsetIs(uint16_t offset) { linkOffset_ = offset; }

  uint32_t version() const { return version_; }
  uint32_t members() const { return count_; }
  uint8_t bucketLog() const { return log_; }
  uint32_t buckets() const { return 1u << log_; }

  static uint32_t bucketIndex(uint32_t hash, uint8_t log) { return log == 0 ? 0 : hash >> (32 - log); }
  PtrInterface* bucketHead(uint32_t bucket) const { return buckets_[bucket]; }
  // The member's chain link (the next member of its bucket, or null).
  PtrInterface* next(PtrInterface const* member) const {
    return *reinterpret_cast<PtrInterface* const*>(reinterpret_cast<char const*>(member) + linkOffset_);
  }

  // Inserts a member whose chain link is null; `key` addresses its key.
  // Raises NameInUseException when a member with an equal key is present.
  void newMemberG(PtrInterface* member, void const* key);
  // Removes the member; false when it is not in the map.
  bool deleteMember(PtrInterface* member);
  // The member that follows `current` in map order (current need not be in
  // the map any more, it must still hold its key); its bucket goes to
  // *bucket. Null at the end, with *bucket = buckets().
  PtrInterface* findNextG(PtrInterface const* current, int32_t* bucket) const;
  // The first member of the first non-empty bucket after *bucket, which it
  // sets; null at the end, with *bucket = buckets().
  PtrInterface* findNextBucket(int32_t* bucket) const;
  // The first member whose hash is not below `hash`.
  PtrInterface* startAtHash(uint32_t hash, int32_t* bucket) const;
  // The first member not below (hash, key): the member with that key, or the
  // one that would follow it.
  PtrInterface* startAtKey(uint32_t hash, void const* key, int32_t* bucket) const;
  // The first member in map order.
  PtrInterface* first(int32_t* bucket) const;
  // Releases every member (chains are cut one member at a time, so long
  // chains release without recursion).
  void emptyAllBuckets();

 private:
  void resize(uint8_t newLog);
  void bump() { ++version_; }

  uint32_t version_ = 1;
  uint32_t count_ = 0;
  VTable const* vtable_ = nullptr;
  uint8_t log_ = 0;
  uint8_t minLog_ = 0;
  uint16_t linkOffset_ = 0;
  PtrInterface** buckets_ = nullptr;
};

}  // namespace Qel
