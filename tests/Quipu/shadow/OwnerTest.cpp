// A shadow store fed by the real queue reader from a table writer on the
// same event loop (StoreOwner.h): a client callback that detaches the owner
// in the middle of consumption, during a removal and during a change, and
// a shared slot damaged under the store, reported once to the front end
// and never turned into a removal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Quipu/QuipuWriter.h"
#include "StoreOwner.h"
#include "support/TempDir.h"

namespace OwnerTest {
namespace {

using Writer = Quipu::QuipuWriter<IdKey, SelfCheckRecord, CheckOps>;
constexpr char const* TABLE = "status/owned";

template <typename Kind>
struct Owned : ::testing::Test {
  static constexpr bool VALUES = Kind::value;
  TestSupport::TempDir dir{"shadowowner"};
  std::unique_ptr<Quipu::RootPath> root;
  std::unique_ptr<Writer> writer;
  std::unique_ptr<OwnerMap<VALUES>> map;
  std::unique_ptr<StoreOwner<VALUES>> owner;
  Client<VALUES> client;

  void SetUp() override {
    Quipu::RootPath::baseDirectoryIs(dir.path());
    root = std::make_unique<Quipu::RootPath>(handler(), TABLE, false);
    Quipu::MapDescriptor md;
    md.localMem = false;
    md.maxSize = 1u << 16;
    writer = std::make_unique<Writer>(handler(), TABLE, CheckOps(), md, "OwnerTest");
    writer->initialize();
    for (uint32_t k = 1; k <= 20; ++k) writer->write(SelfCheckRecord(IdKey{k}, 1), true);
    map = std::make_unique<OwnerMap<VALUES>>();
    owner = std::make_unique<StoreOwner<VALUES>>(TABLE, map.get());
    client = Client<VALUES>();  // a case that sets up again starts a new client
    client.install(*map, *owner);
    ASSERT_TRUE(owner->initialize());
    ASSERT_TRUE(caughtUp());
    client.take();
  }
  void TearDown() override {
    owner.reset();
    map.reset();
    if (writer) writer->cleanup();
    writer.reset();
    Dovra::Platform::EventLoop::current().runOnce(0);
    Quipu::RootPath::baseDirectoryIs("");
  }
  bool caughtUp() {
    return run([&] { return owner->counters().sequence() == writer->sequence(); });
  }
  std::string file(char const* name) const { return root->file(name); }
};
TYPED_TEST_SUITE(Owned, Kinds, KindNames);

// The client detaches the owner (connection closed, queue unmapped, reader
// detached, store flushed) from inside a callback while the queue reader
// is in the middle of a slice of deliveries; it goes on reading what it was
// handed and looking keys up. The slice stops there, nothing is reported
// after the flush, and later changes of the writer reach nobody.
TYPED_TEST(Owned, AClientThatDetachesDuringARemovalOrAChange) {
  for (bool removal : {true, false}) {
    SCOPED_TRACE(removal ? "during a removal" : "during a change");
    this->TearDown();
    this->SetUp();
    auto& f = *this;
    std::string heard;
    bool detached = false;
    f.client.during = [&] {
      std::string const last = f.client.events.back();  // the flush adds events
      if (detached || (last.rfind("del ", 0) == 0) != removal) return;
      detached = true;
      f.owner->detach();
      // What the callback was handed, and a lookup, after the flush.
      heard = last;
      bool found = false;
      uint32_t const key = uint32_t(std::stoul(last.substr(4)));
      SelfCheckRecord const& v = f.owner->store().lookup(IdKey{key}, found, nullptr);
      heard += found ? " found " + std::to_string(v.generation) : " absent";
    };
    // A batch the store takes in one slice: rewrites, then removals.
    for (uint32_t k = 1; k <= 10; ++k) f.writer->write(SelfCheckRecord(IdKey{k}, 2), true);
    for (uint32_t k = 11; k <= 15; ++k) f.writer->remove(IdKey{k}, nullptr);
    ASSERT_TRUE(run([&] { return detached; }));
    run([] { return false; }, 0.05);

    EXPECT_EQ(f.owner->detaches, 1);
    EXPECT_FALSE(f.owner->queue().connected);
    EXPECT_FALSE(f.owner->store().isInitialized());
    EXPECT_EQ(f.owner->store().numSlots(), 0u);
    EXPECT_EQ(f.client.fault, "");
    EXPECT_TRUE(f.client.view.empty()) << "the flush reported every key left";
    EXPECT_EQ(heard, removal ? "del 11 absent" : "put 1:2 found 2");
    std::vector<std::string> const events = f.client.take();
    auto const at = std::find(events.begin(), events.end(), removal ? "del 11" : "put 1:2");
    ASSERT_NE(at, events.end());
    for (auto it = at + 1; it != events.end(); ++it) {
      EXPECT_EQ(it->rfind("del ", 0), 0u) << "after the detach only the flush's removals: " << *it;
    }
    f.writer->write(SelfCheckRecord(IdKey{30}, 1), true);
    run([] { return false; }, 0.05);
    EXPECT_TRUE(f.client.take().empty());
  }
}

// The writer removes key 5 and the slot file's header is damaged before
// the store reads the slot: the queue reader reports the damage once; up
// to that report key 5 stays in the private copy and no removal is heard.
TYPED_TEST(Owned, ADamagedSlotIsReportedOnceAndNotTurnedIntoARemoval) {
  auto& f = *this;
  bool heldAtReport = false;
  size_t eventsAtReport = 99;
  f.map->onReport = [&] {
    heldAtReport = f.owner->store().index().find(IdKey{5}) != nullptr;
    eventsAtReport = f.client.events.size();
  };
  f.writer->remove(IdKey{5}, nullptr);
  Mem::VerU32 const count = f.writer->slotTable().header()->numSlots.loadAtomic();
  int fd = ::open(f.file("slots").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  Mem::VerU32 const damaged(count.version + 1, 1u << 24);
  ASSERT_EQ(::pwrite(fd, &damaged, sizeof damaged, 176), ssize_t(sizeof damaged));
  ::close(fd);

  ASSERT_TRUE(run([&] { return !f.map->reports.empty(); }));
  run([] { return false; }, 0.1);
  ASSERT_EQ(f.map->reports.size(), 1u);
  EXPECT_NE(f.map->reports[0].find("SlotReader::doResize() requesting to map "), std::string::npos)
      << f.map->reports[0];
  EXPECT_TRUE(heldAtReport);
  EXPECT_EQ(eventsAtReport, 0u) << "no callback before the report";
  EXPECT_LT(f.owner->counters().sequence(), f.writer->sequence()) << "the removal was not applied";
  EXPECT_EQ(f.owner->detaches, 1) << "the report detached the owner";
}

}  // namespace
}  // namespace OwnerTest
