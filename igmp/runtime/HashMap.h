// Qel::HashMap<T, K>: the typed hash map of entities that keyed collections
// of the model use (Config.intfConfig, Status.intfStatus, ...), over the
// runtime's split-ordered Qel::HashMapGeneric (see Qel/HashMapGeneric.h for
// the bucket and order rules).
//
// Member requirements (through HashMapMemberTraits<T, K>, which a type may
// specialise instead):
//     K qelMapKey() const;           // the member's key (by value or reference)
//     Qel::Ptr<T>& qelMapLink();     // the chain link, written only by the map
// T must derive from Qel::PtrInterface with that base at the start of the
// object (single inheritance), as every entity does.
//
// Key requirements: ==, <, and a 32-bit hash through HashMapKeyTraits<K>
// (K::hash() by default). The map hashes a key as bitReverse(hash(key)).
//
// Operation table: HashMapVTable<T, K> is made once per instantiation, on the
// first construction of a map of that instantiation, and kept for the life of
// the process.
//
// Lookups (operator[]) take no lock, allocate nothing and throw nothing.
// Iterators hold a version snapshot, the bucket index and a counted pointer
// to the current member; when the map changed since the snapshot they
// re-find the member that follows their current one, so a walk may remove
// its current member (or any other) before advancing.
//
// Thread safety: none; a map belongs to its owner's thread.
#pragma once

#include <cstdint>

#include "L3/VrfName.h"
#include "Qel/Exception.h"
#include "Qel/Hash.h"
#include "Qel/HashMapGeneric.h"
#include "Qel/PtrInterface.h"
#include "igmp/runtime/Runtime.h"

namespace Qel {

template <typename K>
struct HashMapKeyTraits {
  static uint32_t hash(K const& key) { return key.hash(); }
};

// VRF names hash as their text does (Paul Hsieh's hash of the bytes).
template <>
struct HashMapKeyTraits<L3::VrfName> {
  static uint32_t hash(L3::VrfName const& name) { return paulHsiehHash(name.charPtr(), name.length()); }
};

template <typename T, typename K>
struct HashMapMemberTraits {
  static decltype(auto) key(T const& member) { return member.qelMapKey(); }
  static Ptr<T>& link(T& member) { return member.qelMapLink(); }
};

template <typename T, typename K, typename MT = HashMapMemberTraits<T, K>, typename KT = HashMapKeyTraits<K>>
class HashMapVTable final : public HashMapGeneric::VTable {
 public:
  static HashMapVTable const* instance() {
    static HashMapVTable const* const table = new HashMapVTable;
    return table;
  }

  static uint32_t keyHash(K const& key) { return bitReverse(KT::hash(key)); }

  uint32_t hash(PtrInterface const* member) const override { return keyHash(MT::key(*typed(member))); }
  bool keyEquals(void const* key, PtrInterface const* member) const override {
    return MT::key(*typed(member)) == *static_cast<K const*>(key);
  }
  bool keyLessThan(void const* key, PtrInterface const* a, PtrInterface const* b) const override {
    if (b) return MT::key(*typed(b)) < MT::key(*typed(a));
    if (!key) return true;
    return *static_cast<K const*>(key) < MT::key(*typed(a));
  }
  void setNext(PtrInterface* member, PtrInterface* next) const override {
    MT::link(*static_cast<T*>(member)).ptrAssign(static_cast<T*>(next));
  }

 private:
  HashMapVTable() = default;
  static T const* typed(PtrInterface const* member) { return static_cast<T const*>(member); }
};

template <typename T, typename K, typename MT = HashMapMemberTraits<T, K>, typename KT = HashMapKeyTraits<K>>
class HashMap : public HashMapGeneric {
 public:
  using VTable = HashMapVTable<T, K, MT, KT>;

  HashMap() : HashMapGeneric(4) { vtableIs(VTable::instance()); }

  // The member with the key, or null.
  T* operator[](K const& key) const {
    uint32_t const h = VTable::keyHash(key);
    for (PtrInterface* m = bucketHead(bucketIndex(h, bucketLog())); m; m = next(m)) {
      T* const member = static_cast<T*>(m);
      if (MT::key(*member) == key) return member;
    }
    return nullptr;
  }

  // Inserts a member under its own key (NameInUseException when taken).
  void newMember(T* member) {
    if (static_cast<void*>(static_cast<PtrInterface*>(member)) != static_cast<void*>(member)) {
      throwInternalException("HashMap member whose counted base is not at its start");
    }
    linkOffsetIs(uint16_t(reinterpret_cast<char*>(&MT::link(*member)) - reinterpret_cast<char*>(member)));
    K const key = MT::key(*member);
    newMemberG(member, &key);
  }
  bool deleteMember(T* member) { return HashMapGeneric::deleteMember(member); }

  class IteratorConst {
   public:
    IteratorConst() = default;
    // At the first member in map order.
    explicit IteratorConst(HashMap const& map) : map_(&map) {
      PtrInterface* const m = map.first(&bucket_);
      if (!m) bucket_ = -1;
      version_ = bucket_ < 0 ? 0 : map.version();
      current_ = static_cast<T*>(m);
    }
    // At the member with the key, or the member that would follow it.
    IteratorConst(HashMap const& map, K const& key) : map_(&map) {
      PtrInterface* const m = map.startAtKey(VTable::keyHash(key), &key, &bucket_);
      version_ = uint32_t(bucket_) < map.buckets() ? map.version() : 0;
      current_ = static_cast<T*>(m);
    }

    // To the next member. Unchanged map: the chain link, or the next
    // non-empty bucket. Changed map: the member that follows the current
    // one is found again, and the map's version becomes the snapshot.
    void advance() {
      if (!current_ || !map_) return;
      T* following;
      if (map_->version() == version_) {
        PtrInterface* m = map_->next(current_.ptr());
        if (!m) m = map_->findNextBucket(&bucket_);
        following = static_cast<T*>(m);
      } else {
        following = static_cast<T*>(map_->findNextG(current_.ptr(), &bucket_));
        version_ = map_->version();
      }
      current_ = following;
    }
    IteratorConst& operator++() {
      advance();
      return *this;
    }

    T* ptr() const { return current_.ptr(); }
    T* operator->() const { return current_.ptr(); }
    T& operator*() const { return *current_; }
    explicit operator bool() const { return bool(current_); }
    bool isNull() const { return !current_; }

    uint32_t versionSnapshot() const { return version_; }
    int32_t bucket() const { return bucket_; }

   private:
    uint32_t version_ = 0;
    int32_t bucket_ = -1;
    HashMap const* map_ = nullptr;
    Ptr<T> current_;
  };
  using Iterator = IteratorConst;

  IteratorConst iterator() const { return IteratorConst(*this); }
  IteratorConst iterator(K const& key) const { return IteratorConst(*this, key); }
};

}  // namespace Qel
