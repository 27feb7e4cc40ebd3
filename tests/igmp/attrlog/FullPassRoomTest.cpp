// A full pass of a collection whose log fills at any point: no member the
// pass could not write is passed by, so the peer's sweep at the end marker
// never deletes a member that the sender still has (and that would only come
// back with the dirty keys after it).
#include <gtest/gtest.h>

#include <string>

#include "ValueJoins.h"

namespace {

using namespace ValueJoins;

// Counts the member notifications a replica member hears.
struct JoinsHeard : IntfConfig::NotifieeConst {
  explicit JoinsHeard(IntfConfig* c) {
    notifierIs(Ptr<Qel::PtrInterface const>(c));
    isRegisteredNotifieeIs(true);
  }
  void onStaticJoinAcl(Qel::String) override { ++count; }
  void onStaticJoinSourceGroup(SourceGroup const&) override { ++count; }
  int count = 0;
};

TEST(FullPassRoomTest, AValueMemberThatFindsNoRoomIsNotPassedBy) {
  for (bool const flowOutMode : {false, true}) {
    for (Qel::AttributeId const id : {IntfConfig::staticJoinAclAttrId, IntfConfig::staticJoinSourceGroupAttrId}) {
      for (uint32_t capacity = 0; capacity <= 400; capacity += 2) {
        SCOPED_TRACE(std::string(flowOutMode ? "flow-out mode" : "immediate mode") + " collection " +
                     std::to_string(id) + " capacity " + std::to_string(capacity));
        Peers p(flowOutMode);
        Ptr<Config> const config = Routing::Igmp::configFactory(Qel::Name("igmp"));
        Ptr<IntfConfig> const m = config->intfConfigIs(intf(1));
        for (uint32_t n = 0; n < 6; ++n) {
          m->staticJoinAclIs(acl(n), n % 2 == 0);
          m->staticJoinSourceGroupIs(sg(n), n % 2 != 0);
        }
        Config* const replica = p.stream(config);
        ASSERT_NE(replica, nullptr);
        Ptr<IntfConfig> const r = replica->intfConfig(intf(1));
        ASSERT_TRUE(r);
        ASSERT_EQ(joins(*r), joins(*m));
        JoinsHeard heard(r.ptr());

        // A resend of the collection through a log with room for `capacity`
        // bytes, drained between the rounds.
        auto* const sa = Peers::adapterOf<IntfConfig::QelNboAttrLogSa>(*m, *p.a);
        p.a->out()->reserveIs(0);
        p.a->out()->capacityIs(capacity);
        p.a->createFlowOut(Ptr<Qel::StreamAdapter>(sa), Qel::ConnectDesc(), false, id);
        for (int round = 0; round < 400 && p.a->flowOuts(); ++round) {
          p.a->runFlowOuts(UINT32_MAX);
          p.pump->transfer();
        }
        p.a->out()->capacityIs(1 << 20);
        p.pump->run();
        EXPECT_EQ(joins(*r), joins(*m));
        EXPECT_EQ(heard.count, 0) << "the replica's members were deleted and made again";
        EXPECT_EQ(p.b->stats().rejected(), 0u) << p.b->lastReject();
      }
    }
  }
}

}  // namespace
