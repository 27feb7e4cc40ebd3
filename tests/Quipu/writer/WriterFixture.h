// Table writers over a private table directory, with the test records of the
// slot tests, a std::map model, and readers in this process that register
// and acknowledge over the real wake-up socket.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Dovra/Debug.h"
#include "Dovra/EventLoop.h"
#include "Mem/ReaderKickSm.h"
#include "Quipu/QuipuWriter.h"
#include "Quipu/RootPath.h"
#include "../slots/TestRecords.h"
#include "support/Reasons.h"
#include "support/TempDir.h"

namespace WriterTest {

inline Dovra::Platform::DebugHandler& handler() { return Dovra::Platform::namedDebugHandler("WriterTest"); }

using SlotTest::CheckOps;
using SlotTest::GroupLikeKey;
using SlotTest::GroupLikeRecord;
using SlotTest::GroupOps;
using SlotTest::IdKey;
using SlotTest::SelfCheckRecord;
using CheckWriter = Quipu::QuipuWriter<IdKey, SelfCheckRecord, CheckOps>;
using GroupWriter = Quipu::QuipuWriter<GroupLikeKey, GroupLikeRecord, GroupOps>;
using Table = Quipu::SlotTable<SelfCheckRecord>;

constexpr char const* TABLE = "status/check";

inline SelfCheckRecord record(uint32_t id, uint32_t gen = 1) { return SelfCheckRecord(IdKey{id}, gen); }

// A reader that only registers and acknowledges what it is told to.
class AckReader : public Mem::ReaderKickSm {
 public:
  AckReader(std::string const& rootPath, std::string const& name) : ReaderKickSm(handler(), rootPath) {
    readerNameIs(name);
    previousSeqSent = 0;
  }
  void handleAck() override { ++acks; }
  int acks = 0;
};

inline bool run(std::function<bool()> const& done, double timeout = 10.0) {
  return Dovra::Platform::EventLoop::current().runUntil(done, timeout);
}

struct WriterFixture : ::testing::Test {
  TestSupport::TempDir dir{"writer"};
  std::vector<std::unique_ptr<AckReader>> readers;

  uint32_t levelMask = 0;

  void SetUp() override {
    levelMask = handler().levelMask();
    Quipu::RootPath::baseDirectoryIs(dir.path());
  }
  void TearDown() override {
    handler().levelMaskIs(levelMask);
    readers.clear();
    Dovra::Platform::EventLoop::current().runOnce(0);
    Mem::Local::failAllocations(0);
    Quipu::RootPath::baseDirectoryIs("");
  }

  static Quipu::MapDescriptor shared(uint32_t maxSize = 1u << 20) {
    Quipu::MapDescriptor md;
    md.localMem = false;
    md.maxSize = maxSize;
    return md;
  }
  std::unique_ptr<CheckWriter> make(Quipu::MapDescriptor const& md = shared(), char const* name = TABLE) {
    return std::make_unique<CheckWriter>(handler(), name, CheckOps(), md, "WriterTest");
  }
  std::string path(std::string const& file, char const* name = TABLE) const {
    return dir.path() + "/" + name + "/" + file;
  }

  // A registered reader of `w`'s table.
  template <typename W>
  AckReader& connect(W& w, std::string const& name) {
    uint32_t const before = w.conquerWriter().connectedReaders();
    readers.push_back(std::make_unique<AckReader>(w.rootPath().path(), name));
    AckReader& r = *readers.back();
    r.doConnect();
    EXPECT_TRUE(r.connected);
    EXPECT_TRUE(run([&] { return w.conquerWriter().connectedReaders() == before + 1; }));
    return r;
  }
  // `r` acknowledges `seq` and the writer has answered.
  void ack(AckReader& r, uint64_t seq) {
    int const acks = r.acks;
    r.sendSequence(seq);
    EXPECT_TRUE(run([&] { return r.acks > acks; })) << r.readerName() << " got no ACK for " << seq;
  }
};

// Every entry of `w` by its own walk.
template <typename W>
std::map<uint32_t, SelfCheckRecord> contents(W const& w) {
  std::map<uint32_t, SelfCheckRecord> out;
  SelfCheckRecord value;
  Quipu::IterHint hint;
  for (bool more = w.first(value, hint); more; more = w.next(value.key(), value, hint)) {
    out[value.key().id] = value;
    if (out.size() > w.capacity()) break;
  }
  return out;
}

}  // namespace WriterTest
