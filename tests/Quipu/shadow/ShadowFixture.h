// Records and stand-ins for the shadow index and store tests.
//
//  - GroupKey / GroupRecord (GroupRecords.h), with the keys and records of
//    group g on interface i;
//  - HashKey / HashRecord: a key whose hash is chosen by the test, so that
//    chains, buckets and equal reversed hashes can be laid out on purpose;
//  - TestMap: the part of the table front end a store uses (the active
//    Notify set, the corruption report);
//  - SharedSlots / TestReader: a real "slots" file in a private directory,
//    written through the writer's slot table and read through the reader's,
//    which is what a store's storage operations look at.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "Dovra/Debug.h"
#include "Dovra/Exception.h"
#include "Dovra/Util.h"
#include "Quipu/Notify.h"
#include "Quipu/Operations.h"
#include "Quipu/ReaderCounters.h"
#include "Quipu/SlotReader.h"
#include "Quipu/SlotWriter.h"
#include "Quipu/WriterCounters.h"
#include "GroupRecords.h"
#include "support/TempDir.h"

namespace ShadowTest {

inline Dovra::Platform::DebugHandler& handler() { return Dovra::Platform::namedDebugHandler("ShadowTest"); }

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
  Quipu::Notify<K, V> const& notifySet() const { return active; }
  void corruptionDetected(std::string const& reason) { corruptions.push_back(reason); }
};

// A queue reader the storage operations never call; a delivery would find
// every notification live.
struct NoConquer {
  bool validateNotif() const { return true; }
};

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

// The shadow's reader, as far as a store's storage goes: slot reads of the
// one file it maps, and no keyed lookup.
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

  bool getValue(uint32_t slot, V& value, void* defaultOut) {
    if (slot < capacity() && (slots.getValue(slot, &value).first & Quipu::SlotTable<V>::OCCUPIED)) return true;
    if (defaultOut != nullptr) *static_cast<V*>(defaultOut) = ops_.defaultValue();
    return false;
  }
  bool safeValue(uint32_t slot, V* value, void* defaultOut) {
    try {
      V scratch;
      return getValue(slot, value != nullptr ? *value : scratch, defaultOut);
    } catch (Dovra::CorruptionDetectedException const&) {
      return false;
    }
  }
  V const* lookup(K const&, bool&, void*) const {
    throw Dovra::UnimplementedException("TestReader::lookup() is not part of these tests", true);
  }
};

}  // namespace ShadowTest
