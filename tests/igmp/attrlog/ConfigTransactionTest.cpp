// Transaction markers for a Config's intfConfig between two ends joined by
// the in-memory pump: a start marks the replica's members, each member
// record the peer sends clears its member's mark, and an end deletes what is
// still marked or was never streamed on the connection, without sending the
// removals back; aborts, markers for other attributes, the flow-in record,
// the sync-mode and constructor steps, and an end the sender writes without
// a full pass.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "AttrLogPeers.h"
#include "Dovra/Exception.h"

namespace {

using namespace AttrLogPeers;
using Qel::AttributeId;
using Sa = Qel::StreamAdapter;
namespace F = Qel::AttrLogFlags;

Velto::IntfId intf(uint32_t n) { return *Velto::IntfId::parse("Ethernet" + std::to_string(n)); }

// The interface numbers of a Config's members.
std::set<uint32_t> members(Config const& c) {
  std::set<uint32_t> numbers;
  for (auto it = c.intfConfigIteratorConst(); it; it.advance()) {
    numbers.insert(uint32_t(std::stoul(it->intfId().stringValue().substr(8))));
  }
  return numbers;
}

// A Config with members Ethernet1 to Ethernet5 streamed from a to b; the
// replica also holds Ethernet50, made there while its adapter was muted, so
// that it has no adapter on the connection.
struct Streamed {
  Streamed() {
    config = Routing::Igmp::configFactory(Qel::Name("igmp"));
    for (uint32_t n = 1; n <= 5; ++n) config->intfConfigIs(intf(n))->queryIntervalDefaultIs(100 + n);
    replica = p.stream(config);
    sa = Peers::adapterOf<Config::QelNboAttrLogSa>(*config, *p.a);
    ra = Peers::adapterOf<Config::QelNboAttrLogSa>(*replica, *p.b);
    ra->qelFlags().bitIs(F::muted, true);
    replica->intfConfigIs(intf(50));
    ra->qelFlags().bitIs(F::muted, false);
    echoed = p.a->stats().framesApplied;
    written = p.b->out()->messages();
  }
  // The replica's adapter of member n on the connection, or null.
  Ptr<Qel::Entity::QelNboAttrLogSa> replicaAdapter(uint32_t n) const {
    Ptr<IntfConfig> const m = replica->intfConfig(intf(n));
    return m ? m->qelNboAttrLogSa(p.b->out()) : nullptr;
  }
  // The sender's record for member n (its announcement).
  void record(uint32_t n) { config->intfConfigNotify(intf(n)); }
  void marker(Sa::AttrTransactionType type, AttributeId aid = Config::intfConfigAttrId) {
    sa->sendTransactionMarker(aid, type, 0);
  }
  // Nothing went back to the sender, and b wrote nothing.
  void expectNoEcho() const {
    EXPECT_EQ(p.a->stats().framesApplied, echoed);
    EXPECT_EQ(p.b->out()->messages(), written);
    EXPECT_EQ(p.b->stats().rejected(), 0u) << p.b->lastReject();
  }

  Peers p;
  Ptr<Config> config;
  Config* replica = nullptr;
  Config::QelNboAttrLogSa* sa = nullptr;
  Config::QelNboAttrLogSa* ra = nullptr;
  uint64_t echoed = 0;
  uint64_t written = 0;
};

TEST(ConfigTransactionTest, AnEndKeepsExactlyTheMembersThePeerSentSinceItsStart) {
  // A step: a marker type, or (as 100 + n) the record of member n.
  constexpr uint32_t S = Sa::attrTransactionStart, A = Sa::attrTransactionAbort, E = Sa::attrTransactionEnd;
  auto const R = [](uint32_t n) { return 100 + n; };
  struct Case {
    char const* what;
    std::vector<uint32_t> steps;
    std::set<uint32_t> kept;
  };
  std::vector<Case> const cases = {
      {"start, every member, end", {S, R(1), R(2), R(3), R(4), R(5), E}, {1, 2, 3, 4, 5}},
      {"start, some members, end", {S, R(2), R(4), E}, {2, 4}},
      {"start, no member, end", {S, E}, {}},
      {"a second start marks again", {S, R(1), R(2), S, R(1), E}, {1}},
      {"start, some members, abort: nothing changes", {S, R(3), A}, {1, 2, 3, 4, 5, 50}},
      {"marks stay through an abort", {S, R(3), A, E}, {3}},
      // Members streamed here and unmarked stay; the one never streamed here
      // goes.
      {"end without start", {E}, {1, 2, 3, 4, 5}},
      {"abort alone", {A}, {1, 2, 3, 4, 5, 50}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Streamed s;
    ASSERT_EQ(members(*s.replica), (std::set<uint32_t>{1, 2, 3, 4, 5, 50}));
    for (uint32_t step : c.steps) {
      step >= 100 ? s.record(step - 100) : s.marker(Sa::AttrTransactionType(step));
      s.p.pump->run();
    }
    EXPECT_EQ(members(*s.replica), c.kept);
    s.expectNoEcho();
    // The survivors stream on as before.
    for (uint32_t n : c.kept) {
      if (n <= 5) s.config->intfConfig(intf(n))->startupQueryCountDefaultIs(40 + n);
    }
    s.p.pump->run();
    for (uint32_t n : c.kept) {
      if (n > 5) continue;
      EXPECT_EQ(s.replica->intfConfig(intf(n))->startupQueryCountDefault(), 40 + n) << n;
    }
  }
}

TEST(ConfigTransactionTest, MarksAreSetAtTheStartAndClearedByEachRecord) {
  Streamed s;
  s.marker(Sa::attrTransactionStart);
  s.p.pump->run();
  for (uint32_t n = 1; n <= 5; ++n) EXPECT_TRUE(s.replicaAdapter(n)->qelFlags().isMarkedForDeletion()) << n;
  EXPECT_FALSE(s.replicaAdapter(50)) << "a member never streamed here has no adapter to mark";
  s.record(2);
  s.p.pump->run();
  EXPECT_FALSE(s.replicaAdapter(2)->qelFlags().isMarkedForDeletion());
  EXPECT_TRUE(s.replicaAdapter(3)->qelFlags().isMarkedForDeletion());
  // A member the peer makes during the transaction arrives unmarked.
  s.config->intfConfigIs(intf(7));
  s.p.pump->run();
  ASSERT_TRUE(s.replicaAdapter(7));
  EXPECT_FALSE(s.replicaAdapter(7)->qelFlags().isMarkedForDeletion());
  s.marker(Sa::attrTransactionEnd);
  s.p.pump->run();
  EXPECT_EQ(members(*s.replica), (std::set<uint32_t>{2, 7}));
  EXPECT_FALSE(s.ra->qelFlags().isActive()) << "the active mark is given back";
  s.expectNoEcho();
}

TEST(ConfigTransactionTest, MarkersForOtherAttributesOnlyKeepTheFlowInRecord) {
  for (AttributeId aid : {Config::reviewLoopQuantumAttrId, Config::serviceAclTypeVrfMapAttrId}) {
    SCOPED_TRACE(aid);
    Streamed s;
    s.marker(Sa::attrTransactionStart, aid);
    s.p.pump->run();
    Ptr<Log::FlowIn> const flow = s.p.b->flowIn(s.ra->entityId());
    ASSERT_TRUE(flow);
    EXPECT_EQ(flow->aid(), aid);
    for (uint32_t n = 1; n <= 5; ++n) EXPECT_FALSE(s.replicaAdapter(n)->qelFlags().isMarkedForDeletion()) << n;
    s.marker(Sa::attrTransactionEnd, aid);
    s.p.pump->run();
    EXPECT_FALSE(s.p.b->flowIn(s.ra->entityId())) << "the end closes the record";
    EXPECT_EQ(members(*s.replica), (std::set<uint32_t>{1, 2, 3, 4, 5, 50}));
    s.expectNoEcho();
  }
}

TEST(ConfigTransactionTest, TheFlowInRecordOfATransaction) {
  {
    SCOPED_TRACE("a start opens a record for its attribute, the end closes it");
    Streamed s;
    s.marker(Sa::attrTransactionStart);
    s.p.pump->run();
    Ptr<Log::FlowIn> const flow = s.p.b->flowIn(s.ra->entityId());
    ASSERT_TRUE(flow);
    EXPECT_EQ(flow->aid(), Config::intfConfigAttrId);
    s.marker(Sa::attrTransactionEnd);
    s.p.pump->run();
    EXPECT_FALSE(s.p.b->flowIn(s.ra->entityId()));
  }
  {
    SCOPED_TRACE("muted: no record, the sweep still runs");
    Streamed s;
    s.ra->qelFlags().bitIs(F::muted, true);
    s.marker(Sa::attrTransactionStart);
    s.p.pump->run();
    EXPECT_FALSE(s.p.b->flowIn(s.ra->entityId()));
    EXPECT_TRUE(s.replicaAdapter(1)->qelFlags().isMarkedForDeletion());
    s.marker(Sa::attrTransactionEnd);
    s.p.pump->run();
    EXPECT_EQ(members(*s.replica), std::set<uint32_t>{});
    s.ra->qelFlags().bitIs(F::muted, false);
    s.expectNoEcho();
  }
  {
    SCOPED_TRACE("a start while a record is open keeps that record");
    Streamed s;
    s.marker(Sa::attrTransactionStart, Config::serviceAclTypeVrfMapAttrId);
    s.marker(Sa::attrTransactionStart);
    s.p.pump->run();
    Ptr<Log::FlowIn> const flow = s.p.b->flowIn(s.ra->entityId());
    ASSERT_TRUE(flow);
    EXPECT_EQ(flow->aid(), Config::serviceAclTypeVrfMapAttrId);
    EXPECT_EQ(s.p.b->flowIns(), 1u);
    EXPECT_TRUE(s.replicaAdapter(1)->qelFlags().isMarkedForDeletion()) << "the sweep runs all the same";
    // The end of intfConfig sweeps, and leaves the other attribute's record.
    s.record(1);
    s.marker(Sa::attrTransactionEnd);
    s.p.pump->run();
    EXPECT_EQ(members(*s.replica), std::set<uint32_t>{1});
    EXPECT_EQ(s.p.b->flowIn(s.ra->entityId()), flow);
    EXPECT_FALSE(flow->handlingTransaction());
    s.expectNoEcho();
  }
}

TEST(ConfigTransactionTest, MarkersOnAnEmptyCollection) {
  Peers p;
  Ptr<Config> const config = Routing::Igmp::configFactory(Qel::Name("igmp"));
  Config* const replica = p.stream(config);
  ASSERT_NE(replica, nullptr);
  auto* const sa = Peers::adapterOf<Config::QelNboAttrLogSa>(*config, *p.a);
  uint64_t const before = p.b->stats().transactionsReceived;
  for (auto type : {Sa::attrTransactionStart, Sa::attrTransactionAbort, Sa::attrTransactionEnd}) {
    sa->sendTransactionMarker(Config::intfConfigAttrId, type, 0);
  }
  p.pump->run();
  EXPECT_EQ(replica->intfConfigMap().members(), 0u);
  EXPECT_EQ(p.b->flowIns(), 0u);
  EXPECT_EQ(p.b->stats().transactionsReceived, before + 3);
  EXPECT_EQ(p.b->stats().rejected(), 0u) << p.b->lastReject();
  EXPECT_EQ(p.b->out()->messages(), 0u);
}

// A peer entering sync mode 2 starts a transaction on every collection of
// the replica; leaving it ends them.
TEST(ConfigTransactionTest, TheSyncModeOfThePeerBracketsAResend) {
  Streamed s;
  s.sa->syncModeMsgIs(Sa::syncModeFull);
  s.p.pump->run();
  EXPECT_EQ(s.ra->syncMode(), Sa::syncModeFull);
  EXPECT_TRUE(s.replicaAdapter(4)->qelFlags().isMarkedForDeletion());
  s.record(1);
  s.record(4);
  s.sa->syncModeMsgIs(Sa::syncModeSynced);
  s.p.pump->run();
  EXPECT_EQ(members(*s.replica), (std::set<uint32_t>{1, 4}));
  EXPECT_FALSE(s.ra->qelFlags().isActive());
  s.expectNoEcho();
}

// An adapter made with the active mark set runs the end step at once: on a
// Config whose members were never streamed on that log, all of them go.
TEST(ConfigTransactionTest, AnAdapterMadeWithTheActiveMarkEndsATransactionAtOnce) {
  Peers p;
  Ptr<Config> const config = Routing::Igmp::configFactory(Qel::Name("igmp"));
  for (uint32_t n = 1; n <= 4; ++n) config->intfConfigIs(intf(n));
  Qel::AttrLogSa::Flags const flags(F::active | F::weakNotifier);
  auto const sa = config->qelNboAttrLogSaIs(flags, 1, p.a->out(), nullptr);
  EXPECT_EQ(config->intfConfigMap().members(), 0u);
  EXPECT_FALSE(sa->qelFlags().isActive()) << "cleared after the deletions";
  EXPECT_EQ(p.a->out()->messages(), 0u) << "nothing sent for them";
  // Without members there is nothing to delete, and the mark stays as the
  // creator gave it.
  Ptr<Config> const empty = Routing::Igmp::configFactory(Qel::Name("empty"));
  auto const quiet = empty->qelNboAttrLogSaIs(flags, 1, p.a->out(), nullptr);
  EXPECT_TRUE(quiet->qelFlags().isActive());
}

// A sender whose walk skips the full pass (data bit 2) still ends the
// collection's transaction: the replica keeps every member streamed to it
// and loses the one made there that the peer never heard of.
TEST(ConfigTransactionTest, AnEndWrittenWithoutAFullPass) {
  Streamed s;
  s.p.a->createFlowOut(Ptr<Qel::StreamAdapter>(s.sa), Qel::ConnectDesc(), false, 0);
  ASSERT_TRUE(s.sa->flowOut());
  s.sa->flowOut()->qelDataBitsIs(Log::FlowOut::dataBitNoFullPass);
  uint64_t const before = s.p.b->stats().transactionsReceived;
  s.p.pump->run();
  EXPECT_EQ(s.p.b->stats().transactionsReceived, before + 1) << "one end marker, no start";
  EXPECT_EQ(members(*s.replica), (std::set<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(digest(*s.replica), digest(*s.config));
  s.expectNoEcho();
}

// A local notifiee of the replica that refuses to hear of one member.
class Refuses : public Config::NotifieeConst {
 public:
  Refuses(Config* c, Velto::IntfId key) : key_(key) {
    notifierIs(Ptr<Qel::PtrInterface const>(c));
    isRegisteredNotifieeIs(true);
  }
  void onIntfConfig(Velto::IntfId key) override {
    if (key == key_) throw Dovra::Exception("refused", false);
  }

 private:
  Velto::IntfId key_;
};

// A deletion that raises stops the sweep there: the error reaches the
// connection, which counts it, and the adapter's active mark is given back,
// so the replica streams on.
TEST(ConfigTransactionTest, ADeletionThatRaisesEndsTheSweepAndGivesTheMarkBack) {
  Streamed s;
  Refuses const refuses(s.replica, intf(3));
  s.marker(Sa::attrTransactionStart);
  for (uint32_t n : {1, 2, 4, 5}) s.record(n);
  s.marker(Sa::attrTransactionEnd);
  s.p.pump->run();
  EXPECT_EQ(s.p.b->stats().rejectedFor(Log::Demuxer::Reject::handlerError), 1u) << s.p.b->lastReject();
  EXPECT_FALSE(s.replica->intfConfig(intf(3))) << "out of the map before its notification";
  EXPECT_FALSE(s.ra->qelFlags().isActive());
  s.config->intfConfig(intf(4))->enabledIs(true);
  s.config->reviewLoopQuantumIs(8.5);
  s.p.pump->run();
  EXPECT_TRUE(s.replica->intfConfig(intf(4))->enabled());
  EXPECT_EQ(s.replica->reviewLoopQuantum(), 8.5);
  EXPECT_EQ(s.p.a->stats().framesApplied, s.echoed) << "nothing is echoed back";
}

}  // namespace
