// The intfConfig members of a Config between two ends joined by the
// in-memory pump: members are announced on the Config's log with adapters
// of their own, created at the peer under the sender's entity ids, and kept
// in step through creation, scalar changes and deletion, without echo.
#include <gtest/gtest.h>

#include <string>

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

TEST(ConfigMembersTest, AMemberForAMissingParentIsRejected) {
  Peers p;
  Ptr<Config> const config = Routing::Igmp::configFactory(Qel::Name("igmp"));
  Config* const replica = p.stream(config);
  ASSERT_NE(replica, nullptr);
  std::string const was = digest(*replica);
  Qel::EntityId const missing = Qel::EntityId::fromU64(0x7777000000000002ull);
  std::vector<uint8_t> const bytes =
      frame({missing, Config::intfConfigAttrId, 1, 0, Log::announcementAuxWord, 0}, [](FrameBytes& f) {
        f.u32(intf(3).word0()), f.u32(intf(3).word1());
        f.u64(0x7777000000000004ull);
      });
  p.b->bytesIs(bytes.data(), bytes.size());
  EXPECT_EQ(p.b->stats().rejectedFor(Log::Demuxer::Reject::unknownEntity), 1u) << p.b->lastReject();
  EXPECT_EQ(digest(*replica), was);
  // The stream stays in step.
  config->intfConfigIs(intf(4))->enabledIs(true);
  p.pump->run();
  EXPECT_EQ(digest(*replica), digest(*config));
}

}  // namespace
