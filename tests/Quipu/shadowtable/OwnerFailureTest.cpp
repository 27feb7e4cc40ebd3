// Owner callbacks that raise, over a shadow or key-shadow table front end
// and a real writer on the same loop: a key-removal callback that raises
// while its slot goes to another key, a ready or collection callback that
// raises when a walk completes, and a delivery that raises every time. Run
// like a host's loop that goes on after an exception: no exception may
// leave the loop, no change may be lost, and what can never be delivered is
// reported once, after a bounded number of attempts, with its key.
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "Mem/Local.h"
#include "Quipu/ConsistentRead.h"
#include "ShadowTableFixture.h"

namespace ShadowTableTest {
namespace {

using Quipu::QuipuType;
using ReadyFunction = std::function<void(Quipu::ControlBase*, bool)>;

struct OwnerFailure : FrontEndTable {
  std::function<void()> onCollection;
  int escaped = 0;  // exceptions that left the event loop

  void SetUp() override {
    FrontEndTable::SetUp();
    escaped = 0;
    onCollection = nullptr;
  }
  void open(QuipuType mode, bool asynchronous, ReadyFunction onReady = nullptr) {
    t = std::make_unique<ShadowMap>();
    t->pathIs(Writer::TABLE);
    Notifications callbacks = owner.callbacks();
    callbacks.collection = [this] {
      if (onCollection) onCollection();
    };
    t->entityNotifyIs(callbacks);
    Quipu::MapDescriptor md;
    md.mode = mode;
    md.localMem = false;
    md.asynchronous = asynchronous;
    md.onReadyFn = std::move(onReady);
    t->init(md);
  }
  // Runs the loop until `done`, for at most `timeout` seconds; an exception
  // that leaves a turn is counted and the loop goes on.
  bool settle(std::function<bool()> const& done, double timeout = 10.0) {
    double const end = EventLoop::current().now() + timeout;
    while (!done()) {
      if (EventLoop::current().now() > end) return false;
      try {
        EventLoop::current().runOnce(0.01);
      } catch (...) {
        ++escaped;
      }
    }
    return true;
  }
  bool following() const {
    auto* s = t->shadow();
    return s != nullptr && s->conquer().enabled && writer->acknowledged();
  }
  // The table's own walk: key -> generation.
  std::map<uint32_t, uint32_t> tableRows() const {
    std::map<uint32_t, uint32_t> rows;
    SelfCheckRecord v;
    Quipu::IterHint hint;
    for (bool more = t->impl()->first(v, hint); more; more = t->impl()->next(v.key_, v, hint)) {
      rows[v.key_.id] = v.generation;
    }
    return rows;
  }
  static std::set<uint32_t> keysOf(std::map<uint32_t, uint32_t> const& rows) {
    std::set<uint32_t> keys;
    for (auto const& [k, g] : rows) keys.insert(k);
    return keys;
  }
  // The table holds the writer's records and the owner was told of each.
  bool settled(QuipuType mode) const {
    if (!following() || tableRows() != writer->contents()) return false;
    return mode == QuipuType::keyshadow ? keysOf(owner.rows) == keysOf(writer->contents())
                                        : owner.rows == writer->contents();
  }
  // The next case of a table of cases: a new table of `keys` records,
  // advertised and followed by a shadow that notifies its flush.
  bool startOverFollowing(uint32_t keys) {
    TearDown();
    SetUp();
    for (uint32_t k = 0; k < keys; ++k) writer->put(k);
    open(QuipuType::shadow, true);
    return settle([&] { return t->advertised() && following(); });
  }
  // The writer goes and another starts under a new id, with `keys` records.
  void restartWriter(uint32_t keys) {
    writer->writer().cleanup();
    uint32_t const fenix = writer->fenix();
    writer = std::make_unique<Writer>();
    ASSERT_NE(writer->fenix(), fenix);
    for (uint32_t k = 0; k < keys; ++k) writer->put(k);
  }
};

TEST_F(OwnerFailure, ARemovalCallbackThatRaisesWhileItsSlotGoesToAnotherKeyLosesNoKey) {
  for (QuipuType mode : {QuipuType::shadow, QuipuType::keyshadow}) {
    SCOPED_TRACE(mode);
    TearDown();
    SetUp();
    for (uint32_t k = 0; k < 10; ++k) writer->put(k);
    open(mode, false);
    ASSERT_TRUE(settle([&] { return settled(mode); }));
    uint32_t const slot = slotOfKey(frontEnd.rootPath, 3);
    int raised = 0;
    owner.during = [&](char const* what, uint32_t k) {
      if (raised == 0 && std::string(what) == "removed" && k == 3) {
        ++raised;
        throw std::runtime_error("the owner failed on key 3");
      }
    };
    writer->drop(3);
    writer->put(100);
    writer->put(101);
    ASSERT_EQ(slotOfKey(frontEnd.rootPath, 100), slot) << "the free list hands key 3's slot to key 100";
    EXPECT_TRUE(settle([&] { return settled(mode) && t->quiesced(); }));
    EXPECT_EQ(raised, 1);
    EXPECT_EQ(escaped, 0);
    EXPECT_EQ(tableRows(), writer->contents());
    EXPECT_EQ(owner.unknownRemovals, 0u);
  }
}

TEST_F(OwnerFailure, AReadyOrCollectionCallbackThatRaisesLeavesTheShadowApplyingChanges) {
  struct Case {
    char const* what;
    bool readyFunction;  // else the owner's collection callback raises
    bool restart;        // raised by the shadow of the writer's next incarnation
  };
  Case const cases[] = {
      {"the ready function", true, false},
      {"the collection callback", false, false},
      {"the ready function, after a writer restart", true, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    for (uint32_t k = 0; k < 2000; ++k) writer->put(k);
    int readies = 0;
    int raised = 0;
    auto raise = [&] {
      ++raised;
      throw std::runtime_error("the owner failed on readiness");
    };
    ReadyFunction onReady;
    if (c.readyFunction) {
      onReady = [&, restart = c.restart](Quipu::ControlBase*, bool ready) {
        if (ready && ++readies == (restart ? 2 : 1)) raise();
      };
    } else {
      onCollection = raise;
    }
    open(QuipuType::shadow, true, onReady);
    // A walk in slices, so that the writer's acknowledgement comes before
    // the walk's end (which alone then switches consumption on).
    t->yieldTimeIs(1e-9);
    t->sampleIs(1);
    if (c.restart) {
      ASSERT_TRUE(settle([&] { return readies == 1 && following(); }));
      restartWriter(2000);
    }
    ASSERT_TRUE(settle([&] { return raised == 1; }));
    for (uint32_t k = 2000; k < 2010; ++k) writer->put(k);
    EXPECT_TRUE(settle([&] { return following() && tableRows() == writer->contents(); }));
    EXPECT_EQ(tableRows().size(), 2010u);
    EXPECT_EQ(raised, 1);
    EXPECT_EQ(escaped, 0);
  }
}

TEST_F(OwnerFailure, ADeliveryThatAlwaysRaisesIsReportedWithItsKeyAfterABoundedNumberOfAttempts) {
  std::string const attempts = " failed " + std::to_string(Quipu::ReadBounds::deliveryAttempts) + " times: ";
  struct Case {
    char const* what;
    bool walk;  // met by the first walk of an advertised table's next shadow, else by the queue
    char const* where;
    std::string report;
  };
  Case const cases[] = {
      // Every delivery of key 7 reaches an owner callback that raises.
      {"a walk", true, "Syncer::doSync() delivery of slot:", "key:7" + attempts + "the owner cannot take key 7"},
      // The private array cannot follow the writer's growth: the queue's
      // delivery fails and ends the connection, and the reconnect's
      // comparing walk cannot start either, each time.
      {"the queue", false, "QuipuShadow::resync()", attempts + "SlotReader::doResize() failed to resize "},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(startOverFollowing(20));
    int raised = 0;
    if (c.walk) {
      owner.during = [&](char const* what, uint32_t k) {
        if (std::string(what) == "value" && k == 7) {
          ++raised;
          throw std::runtime_error("the owner cannot take key 7");
        }
      };
      restartWriter(20);
    } else {
      uint32_t const capacity = writer->writer().capacity();
      for (uint32_t k = 20; writer->writer().capacity() == capacity; ++k) writer->put(k);
      Mem::Local::failAllocations(1000);
    }
    bool const reported = settle([&] { return !marker().empty(); });
    Mem::Local::failAllocations(0);
    ASSERT_TRUE(reported) << raised << " attempts";
    EXPECT_NE(marker().find(c.where), std::string::npos) << marker();
    EXPECT_NE(marker().find(c.report), std::string::npos) << marker();
    if (c.walk) {
      EXPECT_EQ(uint32_t(raised), Quipu::ReadBounds::deliveryAttempts);
    }
    EXPECT_EQ(t->mountStatus(), 0u);
    // Nothing retries behind the report: the loop has nothing to do but
    // wait for the table's remount timer.
    loopTurns(5);
    EXPECT_EQ(EventLoop::current().runOnce(0), 0u);
    EXPECT_TRUE(t->mounter()->timerArmed());
    if (c.walk) {
      EXPECT_EQ(uint32_t(raised), Quipu::ReadBounds::deliveryAttempts);
    }
    EXPECT_EQ(escaped, 0);
  }
}

}  // namespace
}  // namespace ShadowTableTest

namespace ShadowTableTest {
namespace {

// A first walk reports its entries once the index is whole. A report that
// raises is made again on the next turn (the owner hears of that key twice,
// of every other once), and a comparing walk asked for from inside a
// report takes over the walk: the entries not reported yet leave the copy
// unreported and come back through the comparing walk. Either way the walk
// completes, nothing escapes the loop, and the owner's rows equal the
// table.
TEST_F(OwnerFailure, AFirstWalksReportThatRaisesOrRestartsTheWalkLosesNoKeyAndDoublesNone) {
  struct Case {
    char const* what;
    bool restart;
  };
  Case const cases[] = {{"a report that raises once", false}, {"a restart from a report", true}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(startOverFollowing(20));
    // The next shadow's first walk reports to the owner (the table was
    // advertised before).
    // The owner read the table when it was ready; the writer's restart
    // flushes those keys.
    owner.rows = tableRows();
    std::map<uint32_t, int> told;
    int acted = 0;
    owner.during = [&](char const* what, uint32_t k) {
      if (std::string(what) != "value") return;
      told[k] += 1;
      if (k != 9 || acted != 0) return;
      ++acted;
      if (c.restart) {
        t->shadow()->resync();
      } else {
        throw std::runtime_error("the owner cannot take key 9 yet");
      }
    };
    restartWriter(40);
    ASSERT_TRUE(settle([&] { return following() && t->shadow()->syncer().done() && owner.rows.size() == 40; }));
    EXPECT_EQ(escaped, 0);
    EXPECT_EQ(acted, 1);
    EXPECT_EQ(owner.unknownRemovals, 0u);
    EXPECT_EQ(owner.rows, tableRows());
    EXPECT_EQ(owner.rows, writer->contents());
    for (auto const& [k, times] : told) EXPECT_EQ(times, k == 9 && !c.restart ? 2 : 1) << "key " << k;
    EXPECT_TRUE(marker().empty()) << marker();
  }
}

}  // namespace
}  // namespace ShadowTableTest
