// A table writer and plain readers over a private table directory, with the
// self-checking records of the slot tests, a model of the table in table
// order, and helpers that damage the table's files in place.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Dovra/Debug.h"
#include "Quipu/QuipuReader.h"
#include "Quipu/QuipuWriter.h"
#include "Quipu/RootPath.h"
#include "../hashmap/HashMapFixture.h"
#include "../slots/TestRecords.h"
#include "support/TempDir.h"

namespace ReaderTest {

inline Dovra::Platform::DebugHandler& handler() { return Dovra::Platform::namedDebugHandler("ReaderTest"); }

using SlotTest::CheckOps;
using SlotTest::IdKey;
using SlotTest::SelfCheckRecord;
using Writer = Quipu::QuipuWriter<IdKey, SelfCheckRecord, CheckOps>;
using Reader = Quipu::QuipuReader<IdKey, SelfCheckRecord, CheckOps>;
using Table = Quipu::SlotTable<SelfCheckRecord>;
using Model = std::map<IdKey, SelfCheckRecord, HashMapTest::TableOrder<IdKey>>;

constexpr char const* TABLE = "status/groupRecord";

inline SelfCheckRecord record(uint32_t id, uint32_t gen = 1) { return SelfCheckRecord(IdKey{id}, gen); }

// Every entry by the reader's walk, stopping after `limit` entries.
inline std::vector<SelfCheckRecord> walk(Reader const& reader, size_t limit = 1u << 22) {
  std::vector<SelfCheckRecord> out;
  SelfCheckRecord v;
  Quipu::IterHint hint;
  for (bool more = reader.first(v, hint); more && out.size() < limit; more = reader.next(v.key(), v, hint)) {
    out.push_back(v);
  }
  return out;
}

inline std::vector<SelfCheckRecord> values(Model const& model) {
  std::vector<SelfCheckRecord> out;
  for (auto const& [k, v] : model) out.push_back(v);
  return out;
}

// Writes `bytes` at `offset` of the table file `name` (through the file, so
// every mapping sees it at once).
inline void poke(std::string const& path, uint64_t offset, void const* bytes, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, bytes, size, static_cast<off_t>(offset)), static_cast<ssize_t>(size));
  ::close(fd);
}
template <typename T>
void pokeWord(std::string const& path, uint64_t offset, T value) {
  poke(path, offset, &value, sizeof value);
}

struct ReaderFixture : ::testing::Test {
  TestSupport::TempDir dir{"reader"};
  std::unique_ptr<Quipu::RootPath> root;
  uint32_t levelMask = 0;

  void SetUp() override {
    levelMask = handler().levelMask();
    Quipu::RootPath::baseDirectoryIs(dir.path());
    root = std::make_unique<Quipu::RootPath>(handler(), TABLE, false);
  }
  void TearDown() override {
    handler().levelMaskIs(levelMask);
    Mem::Local::forceMoveOnResizeIs(false);
    Quipu::RootPath::baseDirectoryIs("");
  }

  static Quipu::MapDescriptor shared(uint32_t maxSize = 1u << 20) {
    Quipu::MapDescriptor md;
    md.localMem = false;
    md.maxSize = maxSize;
    md.shrinkSlots = true;
    return md;
  }
  std::unique_ptr<Writer> makeWriter(Quipu::MapDescriptor const& md = shared()) {
    auto w = std::make_unique<Writer>(handler(), TABLE, CheckOps(), md, "ReaderTest");
    w->initialize();
    return w;
  }
  std::unique_ptr<Reader> makeReader() { return std::make_unique<Reader>(handler(), TABLE, CheckOps()); }

  std::string file(char const* name) const { return root->file(name); }
  bool corruptionFileExists() const { return ::access(file("corruption-detected").c_str(), F_OK) == 0; }

  // The slot holding `key` in the writer's chains.
  static uint32_t slotOf(Writer& writer, IdKey const& key) {
    uint32_t const hash = CheckOps::hash(key);
    Quipu::SlotLink* prev;
    Quipu::SlotLink* curr;
    if (!writer.hashMap().find(key, writer.hashMap().bucketOf(hash), &prev, &curr, hash)) return ~0u;
    return prev->ref;
  }
};

}  // namespace ReaderTest
