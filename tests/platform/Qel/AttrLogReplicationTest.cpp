// Two runtimes joined by the in-memory pump: the test entity replicates
// through its hand-written adapters; deferral when the output is full, the
// flow-out walk stopped at every budget and resumed, transactions, entity
// ids, remount and teardown.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "AttrLogFixture.h"
#include "Dovra/EventLoop.h"
#include "Qel/AllocTrack.h"
#include "Qel/AttrLogTransport.h"
#include "Qel/Exception.h"

namespace {

using namespace AttrLogTest;
using Qel::Connection;
using Qel::EntityId;
namespace F = Qel::AttrLogFlags;

// Hears every change of a box (the replica's local notifiee).
class Listener : public Box::NotifieeConst {
 public:
  explicit Listener(Box* box) {
    notifierIs(Ptr<Qel::PtrInterface const>(box));
    isRegisteredNotifieeIs(true);
  }
  void onCount() override { heard.push_back("count"); }
  void onLevel() override { heard.push_back("level"); }
  void onRatio() override { heard.push_back("ratio"); }
  void onLabel() override { heard.push_back("label"); }
  void onItem(uint32_t key) override { heard.push_back("item " + std::to_string(key)); }
  std::vector<std::string> heard;
};

struct Peers {
  explicit Peers(bool flowOutMode = false, uint32_t capacity = 64 * 1024) {
    registerTypes();
    Log::Demuxer::Options oa{"b", Log::Demuxer::sideInitiator};
    oa.flowOutMode = flowOutMode;
    oa.outputCapacity = capacity;
    Log::Demuxer::Options ob{"a", Log::Demuxer::sideAcceptor};
    ob.flowOutMode = flowOutMode;
    a = Ptr<Log::Demuxer>(new Log::Demuxer(oa));
    b = Ptr<Log::Demuxer>(new Log::Demuxer(ob));
    pump = std::make_unique<Log::MemoryPump>(a, b);
  }
  ~Peers() {
    a->close();
    b->close();
  }
  Ptr<Qel::Entity::QelNboAttrLogSa> stream(Ptr<Box> const& box) { return a->rootIs(box); }
  Box* replica(size_t i = 0) const { return static_cast<Box*>(b->remoteRoots().at(i).ptr()); }
  Box::QelNboAttrLogSa* adapterOf(Box* box, Log::Demuxer& end) const {
    return static_cast<Box::QelNboAttrLogSa*>(box->qelNboAttrLogSa(end.out()).ptr());
  }
  // The attribute ids of the messages waiting in a's output, in order.
  std::vector<AttributeId> waitingAttrIds() const {
    std::vector<AttributeId> ids;
    Log::Out const& out = *a->out();
    for (size_t at = 0; at + 26 <= out.committedBytes();) {
      uint8_t const* f = out.committedData() + at;
      uint32_t const length = uint32_t(f[0]) << 24 | uint32_t(f[1]) << 16 | uint32_t(f[2]) << 8 | f[3];
      ids.push_back(AttributeId(uint32_t(f[12]) << 24 | uint32_t(f[13]) << 16 | uint32_t(f[14]) << 8 | f[15]));
      at += 4 + length;
    }
    return ids;
  }

  Ptr<Log::Demuxer> a, b;
  std::unique_ptr<Log::MemoryPump> pump;
};

void fill(Box& box, uint32_t items) {
  box.countIs(7);
  box.levelIs(levelMid);
  box.ratioIs(0.5);
  box.labelIs("blue");
  for (uint32_t k = 1; k <= items; ++k) {
    Ptr<Item> const item = box.itemIs(k * 10);
    item->onIs(k % 2 == 1);
    item->weightIs(k * 100);
    item->tagIs(String("t" + std::to_string(k)));
  }
}

TEST(AttrLogReplicationTest, ARootWithMembersReplicatesAndChangesArriveOnce) {
  Peers p;
  Ptr<Box> const box(new Box("cfg"));
  fill(*box, 3);
  p.stream(box);
  p.pump->run();
  ASSERT_EQ(p.b->remoteRoots().size(), 1u);
  EXPECT_EQ(digest(*p.replica()), digest(*box));
  EXPECT_EQ(p.b->stats().rejected(), 0u);
  EXPECT_EQ(p.a->adapter(p.adapterOf(box.ptr(), *p.a)->entityId())->entityId().low % 2, 1u)
      << "the initiator's ids are odd";

  Listener heard(p.replica());
  uint64_t const echoes = p.b->out()->messages();
  box->countIs(8);
  box->labelIs("green");
  box->item(20)->weightIs(5);
  box->itemIs(99)->tagIs("new");
  box->itemDel(10);
  box->levelIs(levelHigh);
  p.pump->run();
  EXPECT_EQ(digest(*p.replica()), digest(*box));
  EXPECT_EQ(heard.heard, (std::vector<std::string>{"count", "label", "item 99", "item 10", "level"}));
  EXPECT_EQ(p.b->out()->messages(), echoes) << "nothing applied from the peer is sent back";
  EXPECT_EQ(p.b->stats().rejected(), 0u);

  // The replica's own changes go the other way, under the same entity ids.
  p.replica()->ratioIs(2.5);
  p.replica()->item(99)->onIs(true);
  p.pump->run();
  EXPECT_EQ(box->ratio(), 2.5);
  EXPECT_TRUE(box->item(99)->on());
  EXPECT_EQ(digest(*p.replica()), digest(*box));
}

// A member deleted while the output is full and made anew under its key
// before the deletion went (the output has room again, or is still full):
// the peer gets the removal and a new member, whose whole state is the new
// member's, not the old member with only the later changes.
TEST(AttrLogReplicationTest, AMemberMadeAnewWhileItsRemovalWaitsReachesThePeerWhole) {
  for (bool heldAcrossBoth : {false, true}) {
    SCOPED_TRACE(heldAcrossBoth ? "held across both" : "held across the deletion");
    Peers p;
    Ptr<Box> const box(new Box("cfg"));
    fill(*box, 3);
    box->item(20)->tagIs("member 20");
    p.stream(box);
    p.pump->run();
    Ptr<Item> const old = p.replica()->item(20);
    ASSERT_TRUE(old);
    Listener heard(p.replica());

    p.a->out()->sufficientBufferIs(false);
    box->itemDel(20);
    if (!heldAcrossBoth) p.a->out()->sufficientBufferIs(std::nullopt);
    box->itemIs(20)->weightIs(1968);
    p.a->out()->sufficientBufferIs(std::nullopt);
    p.pump->run();

    Ptr<Item> const got = p.replica()->item(20);
    ASSERT_TRUE(got);
    EXPECT_NE(got, old);
    EXPECT_EQ(got->tag(), String("")) << "nothing of the old member stays";
    EXPECT_EQ(got->weight(), 1968u);
    EXPECT_EQ(heard.heard, (std::vector<std::string>{"item 20", "item 20"})) << "removed, then made";
    EXPECT_EQ(digest(*p.replica()), digest(*box));
    EXPECT_EQ(p.b->stats().rejected(), 0u) << p.b->lastReject();
  }
}

// A notifiee that hears an incoming change before the adapter does and
// changes another attribute in turn: that local change reaches the peer.
TEST(AttrLogReplicationTest, ALocalChangeMadeWhileAnIncomingOneIsAppliedIsSent) {
  Peers p;
  Ptr<Box> const box(new Box("cfg"));
  struct Reactor : Box::NotifieeConst {
    explicit Reactor(Box* b) : box(b) {
      notifierIs(Ptr<Qel::PtrInterface const>(b));
      isRegisteredNotifieeIs(true);
    }
    void onCount() override { box->labelIs("count is " + std::to_string(box->count())); }
    Box* box;
  } reactor(box.ptr());  // registered before the adapter's notifiee
  p.stream(box);
  p.pump->run();
  p.replica()->countIs(3);  // applied at a: the reactor runs first
  p.pump->run();
  EXPECT_EQ(box->label(), String("count is 3"));
  EXPECT_EQ(p.replica()->label(), String("count is 3")) << "the reactor's change was not swallowed";
  EXPECT_EQ(p.replica()->count(), 3u);
  EXPECT_FALSE(p.adapterOf(box.ptr(), *p.a)->qelFlags().isActive());
}

class DeferralTest : public ::testing::TestWithParam<bool> {};

TEST_P(DeferralTest, FullOutputMarksDirtyAndTheFlowOutResendsInAscendingOrder) {
  Peers p(GetParam());
  Ptr<Box> const box(new Box("cfg"));
  fill(*box, 2);
  Ptr<Qel::Entity::QelNboAttrLogSa> const adapter = p.stream(box);
  p.pump->run();
  EXPECT_EQ(adapter->qelFlags().bit(F::flowOutMode), GetParam());

  p.a->out()->sufficientBufferIs(false);
  uint64_t const before = p.a->out()->messages();
  box->labelIs("late");
  box->ratioIs(9.0);
  box->countIs(1);
  box->itemIs(5);
  box->countIs(2);  // the value sent is the one it has when sent
  box->itemDel(20);
  EXPECT_EQ(p.a->out()->messages(), before) << "no room: nothing written";
  ASSERT_EQ(p.a->flowOuts(), 1u);
  auto const fo = static_cast<TestSa::FlowOut*>(adapter->flowOut().ptr());
  EXPECT_EQ(fo->dirty & 0x1a, 0x1au) << "count, ratio and label are dirty";
  EXPECT_EQ(fo->dirtyKeys, (std::set<uint32_t>{5, 20}));

  p.a->out()->sufficientBufferIs(std::nullopt);
  p.a->runFlowOuts(1000);
  // count 258, ratio 260, label 261, then the members of 262: +5, -20.
  EXPECT_EQ(p.waitingAttrIds(), (std::vector<AttributeId>{258, 260, 261, 262, -262}));
  p.pump->run();
  EXPECT_EQ(p.replica()->count(), 2u);
  EXPECT_EQ(digest(*p.replica()), digest(*box));
  EXPECT_EQ(p.a->flowOuts(), 0u);
  EXPECT_EQ(p.b->stats().rejected(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, DeferralTest, ::testing::Values(false, true),
                         [](auto const& info) { return info.param ? "FlowOutMode" : "ImmediateMode"; });

// A walk stopped after every message, at every budget, with the entity
// changing between the calls, ends with the same replica.
TEST(AttrLogReplicationTest, AWalkStoppedAtEveryBudgetResumesCorrectly) {
  for (bool flowOutMode : {false, true}) {
    for (uint32_t budget = 1; budget <= 9; ++budget) {
      SCOPED_TRACE("budget " + std::to_string(budget) + (flowOutMode ? " flow-out mode" : ""));
      Peers p(flowOutMode);
      Ptr<Box> const box(new Box("cfg"));
      fill(*box, 5);
      p.a->out()->sufficientBufferIs(false);  // changes wait for the walk
      p.stream(box);
      p.a->out()->sufficientBufferIs(std::nullopt);
      int round = 0;
      while (p.a->runFlowOuts(budget)) {
        p.pump->transfer();
        switch (++round) {
          case 2: box->itemDel(30); break;       // possibly the bookmarked member
          case 3: box->itemIs(35)->weightIs(1); break;
          case 4: box->countIs(70); break;        // possibly already passed
          case 5: box->item(50)->tagIs("changed"); break;
          default: break;
        }
        ASSERT_LT(round, 500);
      }
      p.pump->run();
      EXPECT_EQ(digest(*p.replica()), digest(*box));
      EXPECT_EQ(p.b->stats().rejected(), 0u);
      EXPECT_EQ(p.a->flowOuts(), 0u);
    }
  }
}

TEST(AttrLogReplicationTest, AResyncDeletesWhatThePeerNoLongerHas) {
  Peers p;
  Ptr<Box> const box(new Box("cfg"));
  fill(*box, 3);
  Ptr<Qel::Entity::QelNboAttrLogSa> const adapter = p.stream(box);
  p.pump->run();
  Box* const replica = p.replica();
  // Drift at the receiver that its adapter does not send (muted).
  Box::QelNboAttrLogSa* const replicaAdapter = p.adapterOf(replica, *p.b);
  replicaAdapter->qelFlags().bitIs(F::muted, true);
  replica->itemIs(77);
  replicaAdapter->qelFlags().bitIs(F::muted, false);
  EXPECT_EQ(replica->items().size(), 4u);

  uint64_t const echoes = p.b->out()->messages();
  adapter->doThis();  // a full resend, bracketed by start and end markers
  p.pump->run();
  EXPECT_EQ(replica->items().size(), 3u);
  EXPECT_EQ(digest(*replica), digest(*box));
  EXPECT_EQ(p.b->out()->messages(), echoes) << "the sweep's deletion is not sent back";
  EXPECT_EQ(p.b->flowIns(), 0u) << "the transaction's flow-in record ends with it";
  EXPECT_GE(p.b->stats().transactionsReceived, 4u);
}

TEST(AttrLogReplicationTest, ARestartedResyncAbortsTheTransactionItLeftOpen) {
  Peers p;
  Ptr<Box> const box(new Box("cfg"));
  fill(*box, 4);
  Ptr<Qel::Entity::QelNboAttrLogSa> const adapter = p.stream(box);
  p.a->runFlowOuts(7);  // into the item pass: its start marker is out
  ASSERT_TRUE(adapter->flowOut());
  ASSERT_EQ(adapter->flowOut()->openTransactions().count(Box::itemAttr), 1u);
  p.a->createFlowOut(Ptr<Qel::StreamAdapter>(adapter.ptr()), Qel::ConnectDesc(), false, 0);  // start over
  EXPECT_TRUE(adapter->flowOut()->pendingAbort(Box::itemAttr));
  p.pump->run();
  EXPECT_EQ(digest(*p.replica()), digest(*box));
  EXPECT_EQ(p.b->stats().rejected(), 0u);
}

TEST(AttrLogReplicationTest, AMemberWaitsWhileNoEntityIdCanBeAssigned) {
  Peers p;
  Ptr<Box> const box(new Box("cfg"));
  p.stream(box);
  p.pump->run();
  p.a->entityIdLimitIs(0u);
  box->itemIs(1)->weightIs(3);
  p.pump->run();
  EXPECT_TRUE(p.replica()->items().empty());
  EXPECT_EQ(p.a->flowOuts(), 1u) << "parked, not spinning";
  p.a->entityIdLimitIs(std::nullopt);
  p.pump->run();
  EXPECT_EQ(digest(*p.replica()), digest(*box));
  EXPECT_EQ(p.a->flowOuts(), 0u);
}

TEST(AttrLogReplicationTest, ARemountedAdapterAndItsChildrenLeaveTheConnection) {
  Peers p;
  Ptr<Box> const box(new Box("cfg"));
  fill(*box, 2);
  Ptr<Qel::Entity::QelNboAttrLogSa> const adapter = p.stream(box);
  p.pump->run();
  size_t const adapters = p.a->adapters();
  EXPECT_EQ(adapters, 3u);
  adapter->doRemountSelf(nullptr);
  EXPECT_EQ(p.a->adapters(), 0u);
  EXPECT_FALSE(box->item(10)->qelNboAttrLogSa(p.a->out())) << "the child left its entity's list too";
  uint64_t const before = p.a->out()->messages();
  box->countIs(1000);
  box->item(10)->weightIs(1);
  EXPECT_EQ(p.a->out()->messages(), before);
}

TEST(AttrLogReplicationTest, ReadOnlyPeerWritesAreRefused) {
  registerTypes();
  Log::Demuxer::Options ob{"a", Log::Demuxer::sideAcceptor};
  ob.readOnlyPeer = true;
  Ptr<Log::Demuxer> const a(new Log::Demuxer({"b", Log::Demuxer::sideInitiator}));
  Ptr<Log::Demuxer> const b(new Log::Demuxer(ob));
  Log::MemoryPump pump(a, b);
  Ptr<Box> const box(new Box("cfg"));
  a->rootIs(box);
  pump.run();
  Box* const replica = static_cast<Box*>(b->remoteRoots().at(0).ptr());
  uint64_t const refused = b->stats().rejectedFor(Log::Demuxer::Reject::refused);
  // The first full send: four scalars, and the start and end markers of
  // the collection (an end would delete what the replica holds).
  EXPECT_EQ(refused, 6u);
  EXPECT_EQ(b->lastReject(), "refused: write-update from readonly proxy: cfg peerName: a (entity id 3, attribute 262)");
  box->countIs(5);
  pump.run();
  EXPECT_EQ(replica->count(), 0u);
  EXPECT_EQ(b->stats().rejectedFor(Log::Demuxer::Reject::refused), refused + 1);
  EXPECT_EQ(b->lastReject(), "refused: write-update from readonly proxy: cfg peerName: a (entity id 3, attribute 258)");
  b->readOnlyRemoteOkIs(Box::countAttr, true);
  box->countIs(6);
  pump.run();
  EXPECT_EQ(replica->count(), 6u);
  a->close();
  b->close();
}

TEST(AttrLogReplicationTest, ClosingReleasesEveryAdapterAndFlowOut) {
  auto live = [] {
    return Qel::AllocTrackTypeInfo::of<Qel::StreamAdapter>().live() + Qel::AllocTrackTypeInfo::of<Log::FlowOut>().live() +
           Qel::AllocTrackTypeInfo::of<Qel::Entity::NotifieeConst>().live();
  };
  int64_t const baseline = live();
  {
    Peers p;
    Ptr<Box> const box(new Box("cfg"));
    fill(*box, 4);
    p.a->out()->sufficientBufferIs(false);
    p.stream(box);
    box->countIs(3);
    p.a->out()->sufficientBufferIs(std::nullopt);
    p.a->runFlowOuts(3);  // stopped inside a walk, with a bookmark
    p.pump->transfer();
    EXPECT_GT(live(), baseline);
    p.a->close();
    EXPECT_EQ(box->qelNboAttrLogSaCount(), 0u);
    EXPECT_EQ(p.a->flowOuts(), 0u);
    p.b->close();
    box->countIs(4);  // no connection any more: nothing happens
  }
  EXPECT_EQ(live(), baseline);
}

// Both ends in this process over a Unix socket pair, on one event loop: a
// value larger than the socket takes at once goes out in pieces and arrives
// whole.
TEST(AttrLogReplicationTest, TheSocketTransportCarriesLargeMessagesInPieces) {
  registerTypes();
  auto const [x, y] = Log::UnixStreamConnection::socketPair();
  Log::Demuxer::Options oa{"b", Log::Demuxer::sideInitiator};
  oa.outputCapacity = 4u << 20;
  Ptr<Log::Demuxer> const a(new Log::Demuxer(oa));
  Ptr<Log::Demuxer> const b(new Log::Demuxer({"a", Log::Demuxer::sideAcceptor}));
  Log::UnixStreamConnection ca(x, a), cb(y, b);
  auto& loop = Dovra::Platform::EventLoop::current();
  Ptr<Box> const box(new Box("big"));
  std::string text(900 * 1024, 'z');
  for (size_t i = 0; i < text.size(); i += 997) text[i] = char('a' + i % 26);
  box->labelIs(String(text));
  for (uint32_t k = 0; k < 200; ++k) box->itemIs(k)->weightIs(k);
  a->rootIs(box);
  ASSERT_TRUE(loop.runUntil([&] { return !b->remoteRoots().empty() && b->remoteRoots()[0]->fullName() == "big" &&
                                         static_cast<Box*>(b->remoteRoots()[0].ptr())->items().size() == 200; },
                            30));
  EXPECT_EQ(digest(*static_cast<Box*>(b->remoteRoots()[0].ptr())), digest(*box));
  EXPECT_GT(ca.bytesSent(), 900u * 1024);
  EXPECT_EQ(b->stats().rejected(), 0u);
  a->close();
  b->close();
}

// Many flow-outs waiting at once, leaving the queue in any order (walked to
// the end, restarted from the start, dropped with their item) and joining
// it during rounds: the count of waiting flow-outs stays exact after every
// round, and everything arrives.
TEST(AttrLogReplicationTest, ManyWaitingFlowOutsLeaveAndJoinTheQueueInAnyOrder) {
  Peers p(false, 700);  // room for a few messages per round
  Ptr<Box> const box(new Box("cfg"));
  fill(*box, 60);
  p.stream(box);
  auto waiting = [&] {
    size_t n = p.adapterOf(box.ptr(), *p.a)->flowOut() ? 1 : 0;
    for (auto const& [key, item] : box->items()) {
      Ptr<Qel::Entity::QelNboAttrLogSa> const sa = item->qelNboAttrLogSa(p.a->out());
      if (sa && sa->flowOut()) ++n;
    }
    return n;
  };
  uint32_t added = 1000;
  for (int round = 0; p.a->flowOuts() != 0; ++round) {
    ASSERT_LT(round, 10000);
    p.a->runFlowOuts(UINT32_MAX);
    p.pump->transfer();
    ASSERT_EQ(p.a->flowOuts(), waiting()) << "round " << round;
    if (round % 3 == 0 && !box->items().empty()) {
      // One from the middle goes, one joins, one starts over.
      auto middle = box->items().begin();
      std::advance(middle, std::ptrdiff_t(box->items().size() / 2));
      box->itemDel(middle->first);
      box->itemIs(added++)->weightIs(uint32_t(round));
      Ptr<Item> const last = box->items().rbegin()->second;
      if (Ptr<Qel::Entity::QelNboAttrLogSa> const sa = last->qelNboAttrLogSa(p.a->out())) {
        p.a->createFlowOut(Ptr<Qel::StreamAdapter>(sa.ptr()), Qel::ConnectDesc(), false, 0);
      }
      ASSERT_EQ(p.a->flowOuts(), waiting()) << "round " << round;
    }
  }
  p.pump->run();
  EXPECT_EQ(digest(*p.replica()), digest(*box));
  EXPECT_EQ(p.b->stats().rejected(), 0u) << p.b->lastReject();
}

}  // namespace
