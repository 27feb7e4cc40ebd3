// Keys and records for the slot-table tests. They follow the contract of
// table values (Quipu/Operations.h): trivially copyable, key first, key(),
// a default record, a record built from a key, a text form; keys with
// hash(), <, == and a text form.
//
// GroupLikeRecord has the shape of the IGMP group record: 40 bytes with two
// doubles that sit on 4-byte boundaries, as on 32-bit x86, so that both
// builds write the same file. SelfCheckRecord has the 68-byte shape of the
// packet-statistics record (a slot of 88 bytes, 4 of them fill) and carries
// a check that shows any torn copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>

#include "Dovra/Util.h"
#include "Quipu/Operations.h"
#include "Velto/IntfId.h"
#include "Velto/IpAddr.h"

namespace SlotTest {

#pragma pack(push, 4)

struct GroupLikeKey {
  Velto::IpAddr grp;
  Velto::IntfId intfId;

  uint32_t hash() const { return grp.hash() ^ intfId.hash(); }
  bool operator==(GroupLikeKey const& o) const { return grp == o.grp && intfId == o.intfId; }
  bool operator<(GroupLikeKey const& o) const { return grp != o.grp ? grp < o.grp : intfId < o.intfId; }
};

struct GroupLikeRecord {
  GroupLikeKey key_;
  uint32_t filterMode = 1;
  uint32_t compatibilityMode = 3;
  double creationTime = 0.0;
  double expiryTime = 0.0;
  Velto::IpAddr lastReporter;

  GroupLikeRecord() = default;
  explicit GroupLikeRecord(GroupLikeKey const& key) : key_(key) {}
  GroupLikeKey const& key() const { return key_; }
  static char const* valueTypeName() { return "Igmp::Quipu::GroupRecord"; }
};

#pragma pack(pop)

static_assert(sizeof(GroupLikeKey) == 12);
static_assert(sizeof(GroupLikeRecord) == 40 && alignof(GroupLikeRecord) == 4);
static_assert(offsetof(GroupLikeRecord, filterMode) == 12 && offsetof(GroupLikeRecord, compatibilityMode) == 16);
static_assert(offsetof(GroupLikeRecord, creationTime) == 20 && offsetof(GroupLikeRecord, expiryTime) == 28);
static_assert(offsetof(GroupLikeRecord, lastReporter) == 36);

inline std::ostream& operator<<(std::ostream& out, GroupLikeKey const& k) { return out << k.grp.word() << "/" << k.intfId; }
inline std::ostream& operator<<(std::ostream& out, GroupLikeRecord const& r) {
  return out << "GroupLikeRecord{" << r.key_ << " " << r.filterMode << " " << r.compatibilityMode << "}";
}

// A 32-bit key.
struct IdKey {
  uint32_t id = 0;
  uint32_t hash() const { return Dovra::Util::fmix32(id); }
  bool operator==(IdKey const& o) const { return id == o.id; }
  bool operator<(IdKey const& o) const { return id < o.id; }
};
inline std::ostream& operator<<(std::ostream& out, IdKey const& k) { return out << k.id; }

// 68 bytes: key, generation, fourteen words derived from both, and a check
// word. Every field depends on the generation, so a copy mixing two writes
// fails consistent().
struct SelfCheckRecord {
  IdKey key_;
  uint32_t generation = 0;
  uint32_t words[14] = {};
  uint32_t check = 0;

  SelfCheckRecord() = default;
  explicit SelfCheckRecord(IdKey const& key) : key_(key) {}
  SelfCheckRecord(IdKey const& key, uint32_t gen) : key_(key), generation(gen) {
    for (uint32_t i = 0; i < 14; ++i) words[i] = Dovra::Util::fmix32(key.id * 31u + gen * 7u + i);
    check = sum();
  }
  IdKey const& key() const { return key_; }
  static char const* valueTypeName() { return "Test::SelfCheckRecord"; }

  uint32_t sum() const {
    uint32_t s = key_.id ^ 0x5bd1e995u;
    for (uint32_t w : words) s = s * 16777619u + w;
    return s + generation;
  }
  bool consistent() const { return *this == SelfCheckRecord(key_, generation); }
  bool operator==(SelfCheckRecord const& o) const {
    if (!(key_ == o.key_) || generation != o.generation || check != o.check) return false;
    for (uint32_t i = 0; i < 14; ++i) {
      if (words[i] != o.words[i]) return false;
    }
    return true;
  }
};
static_assert(sizeof(SelfCheckRecord) == 68);
inline std::ostream& operator<<(std::ostream& out, SelfCheckRecord const& r) {
  return out << "SelfCheckRecord{" << r.key_ << " gen:" << r.generation << "}";
}

// Records of a given size, for the size rules of the slot file.
template <uint32_t N>
struct SizedRecord {
  IdKey key_;
  unsigned char fill[N - sizeof(IdKey)] = {};
  SizedRecord() = default;
  explicit SizedRecord(IdKey const& key) : key_(key) {}
  IdKey const& key() const { return key_; }
};
template <uint32_t N>
std::ostream& operator<<(std::ostream& out, SizedRecord<N> const& r) {
  return out << "SizedRecord<" << N << ">{" << r.key_ << "}";
}

using GroupOps = Quipu::Ops<GroupLikeKey, GroupLikeRecord>;
using CheckOps = Quipu::Ops<IdKey, SelfCheckRecord>;

}  // namespace SlotTest
