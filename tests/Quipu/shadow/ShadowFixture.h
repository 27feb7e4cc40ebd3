// Records and stand-ins for the shadow index and store tests.
//
//  - GroupKey / GroupRecord: the shape of the IGMP group record (a 4-byte
//    address and an 8-byte interface id as key, 40 bytes in all, key
//    first), with field equality;
//  - HashKey / HashRecord: a key whose hash is chosen by the test, so that
//    chains, buckets and equal reversed hashes can be laid out on purpose;
//  - TestMap: the part of the table front end a store uses (the active
//    Notify set, the corruption report);
//  - SharedSlots / TestReader: a real "slots" file in a private directory,
//    written through the writer's slot table and read through the reader's,
//    which is what a store's storage operations look at.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "Dovra/Debug.h"
#include "Dovra/Util.h"
#include "Quipu/Notify.h"
#include "Quipu/Operations.h"
#include "Quipu/ReaderCounters.h"
#include "Quipu/SlotReader.h"
#include "Quipu/SlotWriter.h"
#include "Quipu/WriterCounters.h"
#include "Velto/IntfId.h"
#include "Velto/IpAddr.h"
#include "support/TempDir.h"

namespace ShadowTest {

inline Dovra::Platform::DebugHandler& handler() { return Dovra::Platform::namedDebugHandler("ShadowTest"); }

#pragma pack(push, 4)

struct GroupKey {
  Velto::IpAddr grp;
  Velto::IntfId intfId;

  uint32_t hash() const { return grp.hash() ^ intfId.hash(); }
  bool operator==(GroupKey const& o) const { return grp == o.grp && intfId == o.intfId; }
  bool operator<(GroupKey const& o) const { return grp != o.grp ? grp < o.grp : intfId < o.intfId; }
};

struct GroupRecord {
  GroupKey key_;
  uint32_t filterMode = 1;
  uint32_t compatibilityMode = 3;
  double creationTime = 0.0;
  double expiryTime = 0.0;
  Velto::IpAddr lastReporter;

  GroupRecord() = default;
  explicit GroupRecord(GroupKey const& key) : key_(key) {}
  GroupKey const& key() const { return key_; }
  static char const* valueTypeName() { return "ShadowTest::GroupRecord"; }
  // Field by field; a NaN time makes two records differ.
  bool operator==(GroupRecord const& o) const {
    return key_ == o.key_ && filterMode == o.filterMode && compatibilityMode == o.compatibilityMode &&
           creationTime == o.creationTime && expiryTime == o.expiryTime && lastReporter == o.lastReporter;
  }
};

#pragma pack(pop)

static_assert(sizeof(GroupKey) == 12);
static_assert(sizeof(GroupRecord) == 40 && alignof(GroupRecord) == 4);

inline std::ostream& operator<<(std::ostream& out, GroupKey const& k) { return out << k.grp << "/" << k.intfId; }
inline std::ostream& operator<<(std::ostream& out, GroupRecord const& r) {
  return out << "GroupRecord{" << r.key_ << " " << r.filterMode << "}";
}

// The key of group g on interface i ("Ethernet<i>").
inline GroupKey groupKey(uint32_t g, uint32_t i) {
  return GroupKey{Velto::IpAddr::fromHostOrder(0xE0000000u + g), Velto::IntfId::fromWords(0x01000000u + i, 0)};
}
inline GroupRecord groupRecord(uint32_t g, uint32_t i, uint32_t mode = 1) {
  GroupRecord r(groupKey(g, i));
  r.filterMode = mode;
  return r;
}

using GroupOps = Quipu::Ops<GroupKey, GroupRecord>;

// A key whose hash the test chooses: rhash(HashKey::withRhash(r, id)) == r.
struct HashKey {
  uint32_t h = 0;
  uint32_t id = 0;

  static HashKey withRhash(uint32_t rhash, uint32_t id) { return HashKey{Dovra::Util::reverse(rhash), id}; }
  uint32_t hash() const { return h; }
  bool operator==(HashKey const& o) const { return h == o.h && id == o.id; }
  bool operator<(HashKey const& o) const { return h != o.h ? h < o.h : id < o.id; }
};
inline std::ostream& operator<<(std::ostream& out, HashKey const& k) { return out << k.h << ":" << k.id; }

struct HashRecord {
  HashKey key_;
  uint32_t payload = 0;

  HashRecord() = default;
  explicit HashRecord(HashKey const& key, uint32_t p = 0) : key_(key), payload(p) {}
  HashKey const& key() const { return key_; }
  bool operator==(HashRecord const& o) const { return key_ == o.key_ && payload == o.payload; }
};
inline std::ostream& operator<<(std::ostream& out, HashRecord const& r) {
  return out << "HashRecord{" << r.key_ << " " << r.payload << "}";
}

using HashOps = Quipu::Ops<HashKey, HashRecord>;

// The front end as a store sees it: the active Notify set, and the
// corruption report (each reason kept).
template <typename K, typename V>
struct TestMap {
  Quipu::Notify<K, V> active;
  std::vector<std::string> corruptions;
  Quipu::Notify<K, V>& notify() { return active; }
  void corruptionDetected(std::string const& reason) { corruptions.push_back(reason); }
};

// A queue reader the storage operations never call.
struct NoConquer {};

// Counts the reader's remaps of the "buckets" file (there is none here).
struct CountingBuckets {
  uint32_t calls = 0;
  bool doResize() {
    ++calls;
    return false;
  }
};

// A "slots" file under a private directory: the writer's slot table to
// change its count, the reader's to map it, as a shadow's reader does.
template <typename K, typename V, typename Ops>
struct SharedSlots {
  using WriterTable = Quipu::SlotWriterTable<K, V, Ops>;
  using ReaderTable = Quipu::SlotReaderTable<K, V, Ops>;
  static constexpr uint32_t FENIX = 0x00050003;

  TestSupport::TempDir dir{"shadow"};
  Mem::RootPath root{handler(), dir.path()};
  Ops ops;
  Quipu::Writer::Counters writerCounters;
  WriterTable writer{handler(), root, 1u << 20, ops, writerCounters, false, false, true, ""};

  SharedSlots() { EXPECT_FALSE(writer.attach(FENIX)); }

  // Takes free slots until the file holds at least `count` slots (it grows
  // by doubling).
  void growTo(uint32_t count) {
    while (writer.capacity() < count) writer.alloc(0);
  }
  // Publishes the smaller count `count`.
  void shrinkTo(uint32_t count) { writer.shrink(count); }
};

// The shadow's reader, as far as a store's storage goes.
template <typename K, typename V, typename Ops>
struct TestReader {
  using ReaderTable = Quipu::SlotReaderTable<K, V, Ops>;

  Ops ops_;
  Quipu::ReaderCounters stats;
  ReaderTable slots;
  CountingBuckets buckets;

  explicit TestReader(Mem::RootPath const& root, Ops const& ops = Ops())
      : ops_(ops), slots(handler(), root, ops_, &stats) {}

  bool attach() { return slots.attach() && slots.doResize(); }
  Ops& ops() { return ops_; }
  uint32_t capacity() const { return slots.capacity(); }
  ReaderTable& slotTable() { return slots; }
  CountingBuckets& bucketTable() { return buckets; }
};

}  // namespace ShadowTest
