// The configuration adapters between two ends joined by the in-memory pump:
// every scalar change arrives once and is not echoed; with a full output the
// changes are marked dirty and the flow-out resends them in ascending id,
// resuming wherever it was stopped; the lifecycle of the adapter pair.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "AttrLogPeers.h"
#include "Qel/Exception.h"

namespace {

using namespace AttrLogPeers;
using Qel::AttributeId;
namespace F = Qel::AttrLogFlags;

// Counts what a replica member hears.
class Heard : public IntfConfig::NotifieeConst {
 public:
  // Only the four callbacks overridden below add to count, so a change of all ten scalars of a
  // member gives 4, not 10.
  explicit Heard(IntfConfig* c) {
    notifierIs(Ptr<Qel::PtrInterface const>(c));
    isRegisteredNotifieeIs(true);
  }
  void onEnabled() override { ++count; }
  void onVersionDefault() override { ++count; }
  void onQueryIntervalDefault() override { ++count; }
  void onRouterAlertConfigOption() override { ++count; }
  int count = 0;
};

// Every streamed scalar of a member, changed once.
void changeAll(IntfConfig& m, uint32_t base) {
  // The toggles always produce a real change. The numeric setters do so only if base + 1 to base +
  // 6 differ from the current values, which the caller must see to. The calls follow ascending
  // attribute id, from 260 for enabled to 268, then 272 for the router alert option.
  m.enabledIs(!m.enabled());
  m.implicitlyEnabledIs(!m.implicitlyEnabled());
  m.versionDefaultIs(m.versionDefault() == Gmp::Igmp::igmpVersion2 ? Gmp::Igmp::igmpVersion3 : Gmp::Igmp::igmpVersion2);
  m.lastMemberQueryCountDefaultIs(base + 1);
  m.lastMemberQueryIntervalDefaultIs(base + 2);
  m.queryResponseIntervalDefaultIs(base + 3);
  m.queryIntervalDefaultIs(base + 4);
  m.startupQueryCountDefaultIs(base + 5);
  m.startupQueryIntervalDefaultIs(base + 6);
  m.routerAlertConfigOptionIs(m.routerAlertConfigOption() == Routing::Igmp::routerAlertMandatory
                                  ? Routing::Igmp::routerAlertOptional
                                  : Routing::Igmp::routerAlertMandatory);
}

TEST(ConfigAdapterTest, EveryScalarChangeReachesThePeerOnceAndIsNotEchoed) {
  Peers p;
  Ptr<Config> const config = Routing::Igmp::configFactory(Qel::Name("igmp"));
  // Set before streaming starts, so the replica can learn it only from the initial flow-out. The
  // quantum values used here are exact in binary, so plain equality works.
  config->reviewLoopQuantumIs(0.25);
  Config* const replica = p.stream(config);
  ASSERT_NE(replica, nullptr);
  EXPECT_EQ(replica->reviewLoopQuantum(), 0.25) << "the full flow-out of the orphan record";
  Ptr<IntfConfig> const m = p.member(*config, "Ethernet1");
  // Registered after the member has been replicated, so the count covers only the changes made
  // below.
  Heard heard(replica->intfConfig(m->intfId()).ptr());

  // Replication has already applied frames at b, so the check below works on the difference.
  uint64_t const before = p.b->stats().framesApplied;
  changeAll(*m, 100);
  config->reviewLoopQuantumIs(0.5);
  m->enabledIs(m->enabled());  // no change: nothing sent
  // Read before the pump runs, while the messages still wait at a. Ten ids belong to the member;
  // 259 is the quantum of the Config and comes last because it was changed last.
  EXPECT_EQ(waitingAttrIds(*p.a),
            (std::vector<AttributeId>{260, 261, 262, 263, 264, 265, 266, 267, 268, 272, 259}));
  p.pump->run();
  EXPECT_EQ(p.b->stats().framesApplied - before, 11u);
  EXPECT_EQ(heard.count, 4) << "each change heard once";
  EXPECT_EQ(digest(*replica), digest(*config));
  // messages() counts what an end has written, even after the pump has carried it away, so 0 means
  // b has sent nothing at all.
  EXPECT_EQ(p.b->out()->messages(), 0u) << "nothing echoed";
  EXPECT_EQ(p.b->stats().rejected(), 0u);

  // And back: the replica's own change reaches the origin.
  replica->intfConfig(m->intfId())->queryIntervalDefaultIs(999);
  p.pump->run();
  EXPECT_EQ(m->queryIntervalDefault(), 999u);
  EXPECT_EQ(p.a->stats().rejected(), 0u);
}

// The parameter is passed to Peers as flowOutMode: false sends changes at once when there is room,
// true leaves them to the flow-out.
class DeferralTest : public ::testing::TestWithParam<bool> {};

TEST_P(DeferralTest, AFullOutputMarksDirtyAndTheFlowOutResendsInAscendingOrder) {
  Peers p(GetParam());
  Ptr<Config> const config = Routing::Igmp::configFactory(Qel::Name("igmp"));
  Config* const replica = p.stream(config);
  Ptr<IntfConfig> const m = p.member(*config, "Ethernet2");
  auto* const sa = Peers::adapterOf<IntfConfig::QelNboAttrLogSa>(*m, *p.a);
  EXPECT_EQ(sa->qelFlags().bit(F::flowOutMode), GetParam());

  // Makes the output report no room until the override is lifted with nullopt. The changes below
  // are made in descending id, 272, 266, 260, so that ascending order on the wire cannot come from
  // the order of the calls.
  p.a->out()->sufficientBufferIs(false);
  uint64_t const before = p.a->out()->messages();
  m->routerAlertConfigOptionIs(Routing::Igmp::routerAlertMandatory);
  m->queryIntervalDefaultIs(1);
  m->enabledIs(true);
  m->queryIntervalDefaultIs(2);  // the value sent is the one it has when sent
  EXPECT_EQ(p.a->out()->messages(), before) << "no room: nothing written";
  ASSERT_TRUE(sa->flowOut());
  // In this word bit n stands for attribute id 259 + n: enabled 260 is 0x2, the query interval 266
  // is 0x80 and the router alert option 272 is 0x2000, together 0x2082. The mask 0x27fe keeps bits
  // 1 to 10 and 13 and drops the others from the comparison.
  EXPECT_EQ(sa->flowOut()->qelDirtyBitSet0() & 0x27fe, 0x2082u) << "enabled, queryInterval, routerAlert dirty";

  p.a->out()->sufficientBufferIs(std::nullopt);
  p.a->runFlowOuts(1000);
  // Three messages for four changes: the query interval was set twice but has one dirty bit, so it
  // goes out once, with the value 2.
  EXPECT_EQ(waitingAttrIds(*p.a), (std::vector<AttributeId>{260, 266, 272}));
  p.pump->run();
  EXPECT_EQ(digest(*replica), digest(*config));
  // A flow-out with nothing left to send is gone from its end.
  EXPECT_EQ(p.a->flowOuts(), 0u);
  EXPECT_EQ(p.b->stats().rejected(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, DeferralTest, ::testing::Values(false, true),
                         [](auto const& info) { return info.param ? "FlowOutMode" : "ImmediateMode"; });

// A walk stopped after every message, at every budget, with the entities
// changing between the calls, ends with the same replica.
TEST(ConfigAdapterTest, AWalkStoppedAtEveryPointResumesCorrectly) {
  for (bool flowOutMode : {false, true}) {
    // Eleven changes are pending in each run, ten on the member and one on the Config, so the
    // budgets range from one message per call to all of them in one.
    for (uint32_t budget = 1; budget <= 11; ++budget) {
      SCOPED_TRACE("budget " + std::to_string(budget) + (flowOutMode ? " flow-out mode" : ""));
      Peers p(flowOutMode);
      Ptr<Config> const config = Routing::Igmp::configFactory(Qel::Name("igmp"));
      Config* const replica = p.stream(config);
      Ptr<IntfConfig> const m = p.member(*config, "Ethernet3");
      // With no room, both adapters can only mark their changes dirty, which gives the walk below
      // everything to send.
      p.a->out()->sufficientBufferIs(false);
      changeAll(*m, 10);
      config->reviewLoopQuantumIs(2.5);
      p.a->out()->sufficientBufferIs(std::nullopt);
      int round = 0;
      // A nonzero answer means that work is left. The changes in the switch hit a walk in
      // progress: enabled has the lowest id of the member and may need a second pass, while the
      // router alert option has the highest. A case is reached only if the walk takes that many
      // rounds, so large budgets may skip some.
      while (p.a->runFlowOuts(budget)) {
        p.pump->transfer();
        switch (++round) {
          case 1: m->enabledIs(!m->enabled()); break;  // possibly already passed
          case 2: m->routerAlertConfigOptionIs(Routing::Igmp::routerAlertOptionalConnected); break;
          case 3: m->startupQueryCountDefaultIs(77); break;
          default: break;
        }
        // Stops the test if a walk keeps asking for another round without ever finishing.
        ASSERT_LT(round, 200);
      }
      // The last runFlowOuts call answers zero and skips the transfer in the loop, so what it
      // wrote is delivered here.
      p.pump->run();
      EXPECT_EQ(digest(*replica), digest(*config));
      EXPECT_EQ(p.b->stats().rejected(), 0u);
      EXPECT_EQ(p.a->flowOuts(), 0u);
    }
  }
}

// handleAttrFlowOut takes the attribute id to start from and answers the id to resume from, or 0
// when nothing remains to be walked.
TEST(ConfigAdapterTest, TheWalkAnswersItsResumePoints) {
  Peers p;
  Ptr<Config> const config = Routing::Igmp::configFactory(Qel::Name("igmp"));
  p.stream(config);
  Ptr<IntfConfig> const m = p.member(*config, "Ethernet4");
  auto* const sa = Peers::adapterOf<IntfConfig::QelNboAttrLogSa>(*m, *p.a);
  // 272 is the last attribute id of a member, so 273 has nothing behind it.
  EXPECT_EQ(sa->handleAttrFlowOut(273), 0) << "past the last attribute";
  EXPECT_EQ(sa->handleAttrFlowOut(0), 0) << "no flow-out: nothing to walk";

  // A flow-out from 262 owes versionDefault on, and the collections.
  p.a->createFlowOut(Ptr<Qel::StreamAdapter>(sa), Qel::ConnectDesc(), false, 262);
  ASSERT_TRUE(sa->flowOut());
  // With bit n for id 259 + n, starting at 262 sets bits 3 to 10 and bit 13, which is 0x27f8. Bits
  // 1 and 2, for ids 260 and 261, stay clear because they lie before the start.
  EXPECT_EQ(sa->flowOut()->qelDirtyBitSet0(), 0x27f8u);
  EXPECT_TRUE(sa->flowOut()->hasDirtyAttributes());
  p.a->out()->sufficientBufferIs(false);
  // Even without room the answer moves on by one id, so repeated calls make progress.
  EXPECT_EQ(sa->handleAttrFlowOut(262), 263) << "no room after the first scalar";
  p.a->out()->sufficientBufferIs(std::nullopt);
  EXPECT_FALSE(sa->qelFlags().bit(F::handlingScheduledFlowOut)) << "restored after the walk";
  EXPECT_EQ(sa->handleAttrFlowOut(263), 0);
}

TEST(ConfigAdapterTest, ALocalChangeWhileAnIncomingOneIsAppliedIsSent) {
  Peers p;
  Ptr<Config> const config = Routing::Igmp::configFactory(Qel::Name("igmp"));
  Config* const replica = p.stream(config);
  Ptr<IntfConfig> const m = p.member(*config, "Ethernet5");
  Ptr<IntfConfig> const r = replica->intfConfig(m->intfId());
  // A notifiee of the replica that hears the incoming change before the
  // adapter does derives another attribute from it.
  struct Derive : IntfConfig::NotifieeConst {
    // Registers itself on construction, so it joins the list of the replica after the adapter's
    // own notifiee.
    explicit Derive(IntfConfig* c) : target(c) {
      notifierIs(Ptr<Qel::PtrInterface const>(c));
      isRegisteredNotifieeIs(true);
    }
    // Runs while b is still applying the incoming enabled, so this setter is a local change made
    // in the middle of a remote one.
    void onEnabled() override { target->queryIntervalDefaultIs(target->queryIntervalDefault() + 1); }
    IntfConfig* target;
  } derive(r.ptr());
  auto const& notifiee = Peers::adapterOf<IntfConfig::QelNboAttrLogSa>(*r, *p.b)->qelNotifieeForReactor();
  // Leaving and rejoining moves the adapter's notifiee to the end of the list. The derived change
  // then reaches the adapter while it is still marked as applying enabled; an adapter that
  // swallowed everything under that mark would lose it.
  notifiee->isRegisteredNotifieeIs(false);  // now behind the deriving notifiee
  notifiee->isRegisteredNotifieeIs(true);

  // Computed before enabled changes, since the callback raises the interval by one during the pump
  // run.
  uint32_t const derived = r->queryIntervalDefault() + 1;
  m->enabledIs(true);
  p.pump->run();
  EXPECT_EQ(p.b->out()->messages(), 1u) << "the derived change, and no echo";
  EXPECT_TRUE(r->enabled());
  EXPECT_EQ(m->queryIntervalDefault(), derived) << "the local change made while applying reached the origin";
  // The mark must not outlive the incoming change, or the next local change could be taken for an
  // echo.
  EXPECT_FALSE(Peers::adapterOf<IntfConfig::QelNboAttrLogSa>(*r, *p.b)->qelFlags().isActive());
  EXPECT_EQ(p.a->stats().rejected() + p.b->stats().rejected(), 0u);
}

TEST(ConfigAdapterTest, WithoutAFlowOutADeferredChangeGetsOne) {
  Peers p;
  Ptr<Config> const config = Routing::Igmp::configFactory(Qel::Name("igmp"));
  Config* const replica = p.stream(config);
  auto* const sa = Peers::adapterOf<Config::QelNboAttrLogSa>(*config, *p.a);
  ASSERT_FALSE(sa->flowOut());
  p.a->out()->sufficientBufferIs(false);
  // The setter itself creates the flow-out; otherwise the change would have nowhere to be
  // remembered until there is room.
  config->reviewLoopQuantumIs(3.0);  // immediate mode, no room, no flow-out yet
  ASSERT_TRUE(sa->flowOut());
  EXPECT_TRUE(sa->flowOut()->qelDirtyBit(0x4));
  p.a->out()->sufficientBufferIs(std::nullopt);
  // Running the pump is enough to drive the flow-out, without a call to runFlowOuts.
  p.pump->run();
  EXPECT_EQ(replica->reviewLoopQuantum(), 3.0);
}

TEST(ConfigAdapterTest, LifecycleOfTheAdapterPair) {
  Peers p;
  Ptr<Config> const config = Routing::Igmp::configFactory(Qel::Name("igmp"));
  // The Config is not streamed in this test, so the adapters below are the ones it creates by
  // hand.
  Ptr<IntfConfig> const m = config->intfConfigIs(*Velto::IntfId::parse("Ethernet6"));
  // Caught by hand to compare the message as well as the type. The count afterwards shows that the
  // failed call left no adapter on the entity.
  try {
    m->qelNboAttrLogSaIs(Log::Demuxer::defaultFlags(), 1, nullptr, nullptr);
    ADD_FAILURE() << "no error";
  } catch (Qel::RangeException const& e) {
    EXPECT_STREQ(e.what(), "null ValidPtr");
  }
  EXPECT_EQ(m->qelNboAttrLogSaCount(), 0u);

  uint32_t const counted = m->references();
  auto const weak = m->qelNboAttrLogSaIs(Log::Demuxer::defaultFlags(), 1, p.a->out(), nullptr);
  EXPECT_EQ(m->references(), counted) << "bit 6: the entity is held weakly";
  // The entity keeps one adapter per output, so a second request returns the first one and its
  // different flags have no effect.
  EXPECT_EQ(m->qelNboAttrLogSaIs(Qel::AttrLogSa::Flags(0), 1, p.a->out(), nullptr), weak) << "reused";
  EXPECT_TRUE(weak->qelFlags().bit(F::weakNotifier)) << "the second call's flags are ignored";
  auto* const sa = static_cast<IntfConfig::QelNboAttrLogSa*>(weak.ptr());
  auto const& notifiee = sa->qelNotifieeForReactor();
  ASSERT_TRUE(notifiee);
  EXPECT_TRUE(notifiee->isRegisteredNotifiee());

  // Marks the adapter and its notifiee for deletion together and silences both. Undoing it
  // registers the notifiee again, but the adapter's own notifications stay off until they are
  // switched on explicitly.
  sa->qelDoZombieReactors(true);
  EXPECT_TRUE(sa->qelMarkedForDeletion());
  EXPECT_TRUE(notifiee->qelMarkedForDeletion());
  EXPECT_FALSE(sa->hasNotificationActive());
  EXPECT_FALSE(notifiee->isRegisteredNotifiee()) << "silent: left the entity's list";
  sa->qelDoZombieReactors(false);
  EXPECT_FALSE(sa->qelMarkedForDeletion());
  EXPECT_TRUE(notifiee->isRegisteredNotifiee()) << "live again and registered";
  EXPECT_FALSE(sa->hasNotificationActive()) << "the stream adapter stays silent";
  sa->hasNotificationActiveIs(true);
  EXPECT_TRUE(notifiee->hasNotificationActive());

  // A clone points at the same entity, but a lookup by output still finds the original adapter.
  Ptr<Qel::StreamAdapter> const clone = sa->cloneSa();
  ASSERT_TRUE(clone);
  EXPECT_EQ(clone->qelNotifierEntity(), m.ptr());
  EXPECT_EQ(m->qelNboAttrLogSa(p.a->out()), weak) << "a clone does not replace the entity's adapter";

  // Counted hold without bit 6.
  Ptr<Config> const other = Routing::Igmp::configFactory(Qel::Name("other"));
  // Without the weak flag the adapter owns exactly one reference to its entity, in contrast to the
  // unchanged count above.
  uint32_t const refs = other->references();
  auto const held = other->qelNboAttrLogSaIs(Qel::AttrLogSa::Flags(0), 1, p.a->out(), nullptr);
  EXPECT_EQ(other->references(), refs + 1);
  // Removal hands back the adapter it took off the entity, and held keeps it alive beyond that.
  EXPECT_EQ(other->qelNboAttrLogSaDel(p.a->out()), held);
  EXPECT_EQ(other->qelNboAttrLogSaCount(), 0u);
}

TEST(ConfigAdapterTest, ActiveMarkAndMuteGateTheSendPath) {
  Peers p;
  Ptr<Config> const config = Routing::Igmp::configFactory(Qel::Name("igmp"));
  p.stream(config);
  auto* const sa = Peers::adapterOf<Config::QelNboAttrLogSa>(*config, *p.a);
  // Baseline of messages written at a; it is taken again after the first send, so the final check
  // covers both later attempts.
  uint64_t before = p.a->out()->messages();
  // The mark belongs to an incoming change of another attribute (none of
  // this one is in hand): the local change goes out and the mark stays.
  sa->qelFlags().isActiveIs(true);
  config->reviewLoopQuantumIs(7.0);
  EXPECT_EQ(p.a->out()->messages(), before + 1);
  EXPECT_TRUE(sa->qelFlags().isActive());
  before = p.a->out()->messages();
  // A muted adapter ignores the change completely: it sends nothing and creates no flow-out, so
  // 8.0 is not queued for later either.
  sa->qelFlags().bitIs(F::muted | F::active, true);
  config->reviewLoopQuantumIs(8.0);
  EXPECT_TRUE(sa->qelFlags().isActive()) << "muted: not even the mark is touched";
  EXPECT_FALSE(sa->flowOut());
  sa->qelFlags().bitIs(F::muted | F::active, false);
  sa->qelFlags().bitIs(F::readOnlyProxy, true);
  // With the read-only flag the refusal surfaces in the setter's caller, and still nothing is
  // written.
  EXPECT_THROW(config->reviewLoopQuantumIs(9.0), Qel::ReadOnlyException);
  EXPECT_EQ(p.a->out()->messages(), before);
}

}  // namespace
