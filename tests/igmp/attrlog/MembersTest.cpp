// The intfConfig members of a Config between two ends joined by the
// in-memory pump: members are announced on the Config's log with adapters
// of their own, created at the peer under the sender's entity ids, and kept
// in step through creation, scalar changes and deletion, without echo;
// the walk resumes member by member through a small buffer.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "AttrLogPeers.h"

namespace {

using namespace AttrLogPeers;
namespace F = Qel::AttrLogFlags;

Velto::IntfId intf(uint32_t n) { return *Velto::IntfId::parse("Ethernet" + std::to_string(n)); }

void fill(Config& c, uint32_t from, uint32_t to) {
  for (uint32_t n = from; n < to; ++n) {
    Ptr<IntfConfig> const m = c.intfConfigIs(intf(n));
    m->enabledIs(n % 2 == 0);
    m->queryIntervalDefaultIs(100 + n);
  }
}

TEST(ConfigMembersTest, ManyMembersReplicateAndStayInStepWithoutEcho) {
  Peers p;
  Ptr<Config> const config = Routing::Igmp::configFactory(Qel::Name("igmp"));
  fill(*config, 1, 60);
  Config* const replica = p.stream(config);
  ASSERT_NE(replica, nullptr);
  EXPECT_EQ(digest(*replica), digest(*config));
  // Each replica member's adapter carries the sender's entity id.
  for (auto it = config->intfConfigIteratorConst(); it; it.advance()) {
    auto const sent = it->qelNboAttrLogSa(p.a->out());
    auto const got = replica->intfConfig(it->intfId())->qelNboAttrLogSa(p.b->out());
    ASSERT_TRUE(sent && got);
    EXPECT_EQ(got->entityId(), sent->entityId());
  }
  uint64_t const backAtA = p.a->stats().framesApplied;

  fill(*config, 60, 90);                                       // creation
  for (uint32_t n = 1; n < 90; n += 3) config->intfConfig(intf(n))->startupQueryCountDefaultIs(n);  // changes
  for (uint32_t n = 2; n < 90; n += 5) config->intfConfigDel(intf(n));                             // deletion
  p.pump->run();
  EXPECT_EQ(digest(*replica), digest(*config));
  EXPECT_EQ(p.a->stats().framesApplied, backAtA) << "nothing is echoed back";
  EXPECT_EQ(p.b->stats().rejected(), 0u) << p.b->lastReject();

  // A member deleted and made again gets a fresh adapter on both sides.
  config->intfConfigDel(intf(1));
  config->intfConfigIs(intf(1))->versionDefaultIs(Gmp::Igmp::igmpVersion2);
  p.pump->run();
  EXPECT_EQ(digest(*replica), digest(*config));
  EXPECT_EQ(p.a->stats().framesApplied, backAtA);
}

// A member deleted and made anew under the same key while its removal
// waits (the output full) is a new member: it must reach the peer as the
// removal and a new member, not as a change of the old one, whose settings
// the peer would otherwise keep. The output stays full across the deletion
// and, in one case, across the new member too; then it drains.
TEST(ConfigMembersTest, AMemberMadeAnewWhileItsRemovalWaitsReachesThePeerWhole) {
  for (bool flowOutMode : {false, true}) {
    for (bool heldAcrossBoth : {false, true}) {
      SCOPED_TRACE(std::string(flowOutMode ? "flow-out mode" : "immediate mode") +
                   (heldAcrossBoth ? ", held across both" : ", held across the deletion"));
      Peers p(flowOutMode);
      Ptr<Config> const config = Routing::Igmp::configFactory(Qel::Name("igmp"));
      fill(*config, 1, 6);
      config->intfConfig(intf(3))->routerAlertConfigOptionIs(Routing::Igmp::routerAlertMandatory);
      Config* const replica = p.stream(config);
      ASSERT_NE(replica, nullptr);
      Ptr<IntfConfig> const old = replica->intfConfig(intf(3));
      ASSERT_TRUE(old);
      ASSERT_EQ(old->queryIntervalDefault(), 103u);

      p.a->out()->sufficientBufferIs(false);
      config->intfConfigDel(intf(3));
      if (!heldAcrossBoth) p.a->out()->sufficientBufferIs(std::nullopt);
      Ptr<IntfConfig> const anew = config->intfConfigIs(intf(3));
      anew->startupQueryCountDefaultIs(9);
      p.a->out()->sufficientBufferIs(std::nullopt);
      p.pump->run();

      Ptr<IntfConfig> const got = replica->intfConfig(intf(3));
      ASSERT_TRUE(got);
      EXPECT_NE(got, old) << "the replica made a new member";
      EXPECT_EQ(got->queryIntervalDefault(), 125u) << "nothing of the old member stays";
      EXPECT_EQ(got->routerAlertConfigOption(), Routing::Igmp::routerAlertOptionalConnected);
      EXPECT_EQ(got->startupQueryCountDefault(), 9u);
      EXPECT_EQ(digest(*replica), digest(*config));
      EXPECT_EQ(p.b->stats().rejected(), 0u) << p.b->lastReject();
      // Both stay in step afterwards.
      anew->enabledIs(!anew->enabled());
      p.pump->run();
      EXPECT_EQ(digest(*replica), digest(*config));
    }
  }
}

TEST(ConfigMembersTest, AWalkThroughASmallBufferResumesMemberByMember) {
  for (bool flowOutMode : {false, true}) {
    for (uint32_t budget : {1u, 2u, 7u, UINT32_MAX}) {
      SCOPED_TRACE(std::string(flowOutMode ? "flow-out mode" : "immediate mode") + " budget " +
                   std::to_string(budget));
      Peers p(flowOutMode);
      p.a->out()->capacityIs(300);  // room for about one member announcement beyond the reserve
      p.a->out()->reserveIs(200);
      Ptr<Config> const config = Routing::Igmp::configFactory(Qel::Name("igmp"));
      fill(*config, 1, 40);
      p.adapter = p.a->rootIs(config);
      EXPECT_GT(p.pump->run(budget), 10u) << "the walk went in many steps";
      Config* const replica = p.replica();
      ASSERT_NE(replica, nullptr);
      EXPECT_EQ(digest(*replica), digest(*config));
      fill(*config, 40, 70);
      for (uint32_t n = 3; n < 70; n += 4) config->intfConfigDel(intf(n));
      for (uint32_t n = 1; n < 70; n += 6) {
        if (Ptr<IntfConfig> const m = config->intfConfig(intf(n))) m->startupQueryIntervalDefaultIs(n + 1000);
      }
      p.pump->run(budget);
      EXPECT_EQ(digest(*replica), digest(*config));
      EXPECT_EQ(p.b->stats().rejected(), 0u) << p.b->lastReject();
      EXPECT_EQ(p.a->stats().framesApplied, 0u) << "nothing is echoed back";
    }
  }
}

// The first member, in the sender's order, that the replica lacks: where a
// full pass stopped and resumes.
Velto::IntfId nextUnsent(Config const& sent, Config const& replica) {
  for (auto it = sent.intfConfigIteratorConst(); it; it.advance()) {
    if (!replica.intfConfig(it->intfId())) return it->intfId();
  }
  return Velto::IntfId();
}

TEST(ConfigMembersTest, AWalkChangedAtEveryStepStillEndsInStep) {
  for (bool flowOutMode : {false, true}) {
    SCOPED_TRACE(flowOutMode ? "flow-out mode" : "immediate mode");
    Peers p(flowOutMode);
    p.a->out()->capacityIs(300);
    p.a->out()->reserveIs(200);
    Ptr<Config> const config = Routing::Igmp::configFactory(Qel::Name("igmp"));
    fill(*config, 1, 50);
    p.adapter = p.a->rootIs(config);
    uint32_t added = 100;
    int cut = 0;
    for (int step = 0; step < 30; ++step) {
      p.pump->transfer();
      p.a->runFlowOuts(1);
      p.b->runFlowOuts(1);
      Config* const replica = p.replica();
      if (!replica) continue;
      // The member the walk stands at goes, another comes, one changes.
      Velto::IntfId const next = nextUnsent(*config, *replica);
      if (next != Velto::IntfId() && replica->intfConfigMap().members() > 0) {
        config->intfConfigDel(next);
        ++cut;
      }
      config->intfConfigIs(intf(added++))->enabledIs(true);
      if (Ptr<IntfConfig> const m = config->intfConfig(intf(uint32_t(step) + 1))) m->queryIntervalDefaultIs(7);
    }
    EXPECT_GT(cut, 5) << "the walk was cut at its bookmark";
    p.pump->run();
    ASSERT_NE(p.replica(), nullptr);
    EXPECT_EQ(digest(*p.replica()), digest(*config));
    EXPECT_EQ(p.b->stats().rejected(), 0u) << p.b->lastReject();
  }
}

TEST(ConfigMembersTest, RemountTakesTheMembersAdaptersOffTheLog) {
  Peers p;
  Ptr<Config> const config = Routing::Igmp::configFactory(Qel::Name("igmp"));
  fill(*config, 1, 10);
  ASSERT_NE(p.stream(config), nullptr);
  for (auto it = config->intfConfigIteratorConst(); it; it.advance()) ASSERT_TRUE(it->qelNboAttrLogSa(p.a->out()));
  p.adapter->doRemountSelf(nullptr);
  for (auto it = config->intfConfigIteratorConst(); it; it.advance()) {
    EXPECT_FALSE(it->qelNboAttrLogSa(p.a->out())) << it->intfId();
  }
  EXPECT_FALSE(config->qelNboAttrLogSa(p.a->out()));
  // Off the entity's list, the adapter no longer hears of its end: it goes
  // first (it holds the entity weakly).
  p.adapter = nullptr;
}

TEST(ConfigMembersTest, AnnouncementAndRemovalRecords) {
  Peers p;
  Ptr<Config> const config = Routing::Igmp::configFactory(Qel::Name("igmp"));
  Config* const replica = p.stream(config);
  ASSERT_NE(replica, nullptr);
  auto* const sa = Peers::adapterOf<Config::QelNboAttrLogSa>(*config, *p.a);
  Ptr<IntfConfig> const m = config->intfConfigIs(intf(5));
  auto const child = Qel::ptr_cast<IntfConfig::QelNboAttrLogSa>(m->qelNboAttrLogSa(p.a->out()));
  ASSERT_TRUE(child);
  // Twice: the same adapter, announced again, bit 25 clear afterwards; the
  // output argument does not matter; the lookup stays null.
  size_t const before = p.a->out()->committedBytes();
  auto const again = sa->intfConfigNboAttrLogAdapterIs(sa->qelFlags(), m, 1, nullptr, nullptr);
  EXPECT_EQ(again.ptr(), child.ptr());
  EXPECT_GT(p.a->out()->committedBytes(), before);
  EXPECT_FALSE(again->qelFlags().bit(F::announcing));
  EXPECT_FALSE(sa->intfConfigNboAttrLogAdapter(m.ptr()));
  p.pump->run();
  ASSERT_TRUE(replica->intfConfig(intf(5)));
  // Detach: null and unknown members give null; a member's adapter leaves
  // the log, and nothing is written.
  EXPECT_FALSE(sa->intfConfigNboAttrLogAdapterDel(nullptr));
  EXPECT_FALSE(sa->intfConfigNboAttrLogAdapterDel(Routing::Igmp::intfConfigFactory(intf(9))));
  size_t const quiet = p.a->out()->committedBytes();
  EXPECT_EQ(sa->intfConfigNboAttrLogAdapterDel(m).ptr(), child.ptr());
  EXPECT_EQ(p.a->out()->committedBytes(), quiet);
  EXPECT_FALSE(m->qelNboAttrLogSa(p.a->out()));
  // The descriptor hook takes the member up again, announced.
  _qel_Routing_Igmp_Config::childAttrLogIs(&Config::_qelType, "intfConfig", m, p.a->out());
  EXPECT_TRUE(m->qelNboAttrLogSa(p.a->out()));
  // Removal.
  config->intfConfigDel(intf(5));
  p.pump->run();
  EXPECT_FALSE(replica->intfConfig(intf(5)));
  EXPECT_EQ(p.b->stats().rejected(), 0u) << p.b->lastReject();
}

TEST(ConfigMembersTest, TheHookLeavesAChildOfAParentWithoutAdapterAlone) {
  Peers p;
  Ptr<Config> const loose = Routing::Igmp::configFactory(Qel::Name("loose"));
  Ptr<IntfConfig> const m = loose->intfConfigIs(intf(1));
  for (char const* name : {"intfConfig", "intfConfi", "intfConfigs"}) {
    _qel_Routing_Igmp_Config::childAttrLogIs(&Config::_qelType, name, m, p.a->out());
    EXPECT_FALSE(m->qelNboAttrLogSa(p.a->out())) << name;
  }
  Ptr<IntfConfig> const orphan = Routing::Igmp::intfConfigFactory(intf(2));
  _qel_Routing_Igmp_Config::childAttrLogIs(&Config::_qelType, "intfConfig", orphan, p.a->out());
  EXPECT_FALSE(orphan->qelNboAttrLogSa(p.a->out()));
}

TEST(ConfigMembersTest, ASendInFlowOutModePaysWhatWasOwedForTheMember) {
  Peers p(true);
  Ptr<Config> const config = Routing::Igmp::configFactory(Qel::Name("igmp"));
  Config* const replica = p.stream(config);
  ASSERT_NE(replica, nullptr);
  auto* const sa = Peers::adapterOf<Config::QelNboAttrLogSa>(*config, *p.a);
  p.a->out()->sufficientBufferIs(false);
  config->intfConfigIs(intf(6));
  ASSERT_TRUE(sa->flowOut());
  EXPECT_EQ(sa->flowOut()->qelIntfConfigDirtyKeys().count(intf(6)), 1u);
  p.a->out()->sufficientBufferIs(std::nullopt);
  sa->qelFlags().bitIs(F::deferToFlowOut, false);
  config->intfConfigNotify(intf(6));  // sent at once now
  EXPECT_EQ(sa->flowOut()->qelIntfConfigDirtyKeys().count(intf(6)), 0u) << "not owed twice";
  p.pump->run();
  EXPECT_EQ(digest(*replica), digest(*config));
}

TEST(ConfigMembersTest, AnAnnouncementTheLogKeepsRefusingIsOwedNotRetriedForever) {
  Peers p;
  Ptr<Config> const config = Routing::Igmp::configFactory(Qel::Name("igmp"));
  Config* const replica = p.stream(config);
  ASSERT_NE(replica, nullptr);
  Log::Out& out = *p.a->out();
  uint32_t const maxFrame = out.maxFrameLength();
  out.sufficientBufferIs(true);  // the adapters send, the log refuses every new record
  out.capacityIs(0);
  out.maxFrameLengthIs(60);
  config->reviewLoopQuantumIs(3.0);
  config->reviewLoopQuantumIs(4.0);  // now more than the limit waits
  Ptr<IntfConfig> const m = config->intfConfigIs(intf(8));  // returns: bounded retries
  auto* const sa = Peers::adapterOf<Config::QelNboAttrLogSa>(*config, *p.a);
  ASSERT_TRUE(sa->flowOut());
  EXPECT_EQ(sa->flowOut()->qelIntfConfigDirtyKeys().count(intf(8)), 1u);
  EXPECT_FALSE(m->qelNboAttrLogSa(p.a->out())->qelFlags().bit(F::announcing));
  out.sufficientBufferIs(std::nullopt);
  out.capacityIs(UINT32_MAX);
  out.maxFrameLengthIs(maxFrame);
  p.pump->run();
  EXPECT_EQ(digest(*replica), digest(*config));
}

TEST(ConfigMembersTest, HostileMemberRecordsAreRejectedCleanly) {
  using Reject = Log::Demuxer::Reject;
  struct Case {
    char const* what;
    bool toConfig;  // addressed to the Config's id, else to an id nobody has
    Qel::AttributeId attrId;
    std::function<void(FrameBytes&)> body;
    Reject reason;
  };
  auto const key = [](FrameBytes& f, uint32_t n) { f.u32(intf(n).word0()), f.u32(intf(n).word1()); };
  std::vector<Case> const cases = {
      {"a member for a missing parent", false, 258, [&](FrameBytes& f) { key(f, 3), f.u64(0x7777000000000004ull); },
       Reject::unknownEntity},
      {"a removal for a missing parent", false, -258, [&](FrameBytes& f) { key(f, 3); }, Reject::unknownEntity},
      {"an announcement without the member's id", true, 258, [&](FrameBytes& f) { key(f, 3); },
       Reject::truncatedValue},
      {"an announcement cut inside the key", true, 258, [](FrameBytes& f) { f.u32(1); }, Reject::truncatedValue},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Peers p;
    Ptr<Config> const config = Routing::Igmp::configFactory(Qel::Name("igmp"));
    config->intfConfigIs(intf(1))->enabledIs(true);
    Config* const replica = p.stream(config);
    ASSERT_NE(replica, nullptr);
    std::string const was = digest(*replica);
    Qel::EntityId const id = c.toConfig ? p.adapter->entityId() : Qel::EntityId::fromU64(0x7777000000000002ull);
    std::vector<uint8_t> const bytes =
        frame({id, c.attrId, 1, 0, c.attrId > 0 ? Log::announcementAuxWord : 0, 0}, c.body);
    p.b->bytesIs(bytes.data(), bytes.size());
    EXPECT_EQ(p.b->stats().rejectedFor(c.reason), 1u) << p.b->lastReject();
    EXPECT_EQ(p.b->stats().rejected(), 1u) << p.b->lastReject();
    EXPECT_EQ(digest(*replica), was);
    EXPECT_FALSE(Peers::adapterOf<Config::QelNboAttrLogSa>(*replica, *p.b)->qelFlags().isActive());
    // The stream stays in step.
    config->intfConfigIs(intf(4))->enabledIs(true);
    config->intfConfigDel(intf(1));
    p.pump->run();
    EXPECT_EQ(digest(*replica), digest(*config));
  }
}

}  // namespace
