// Remounts that the runtime treats as no change or that come after the
// entity is gone:
//  - a remount onto the log an adapter is on already changes nothing: the
//    adapters of its members and owned children stay on that log, and what
//    changes in the tree afterwards still reaches the peer;
//  - an adapter that holds its entity weakly and outlives it (remounted off
//    its log first, so that nothing unbinds it) may be remounted and asked
//    to stream: with no entity it writes nothing and its walks end (the
//    sanitizer flavour catches any touch of the missing entity).
#include <gtest/gtest.h>

#include <string>

#include "ValueJoins.h"

namespace {

using namespace ValueJoins;

enum class Root { config, member };

char const* rootName(Root root) { return root == Root::config ? "the Config's adapter" : "a member's adapter"; }

// A Config with both owned children and a member with joins, streamed from
// a to its replica at b.
struct Tree {
  Tree() {
    config->serviceAclTypeVrfMapIs(Qel::Name("acl"));
    m->staticJoinAclIs(acl(0), true);
    m->gmpQuerierConfigIs(Qel::Name("querier"));
    replica = p.stream(config);
  }
  Qel::Entity& entity(Root root) const { return root == Root::config ? static_cast<Qel::Entity&>(*config) : *m; }

  Peers p;
  Ptr<Config> config = Routing::Igmp::configFactory(Qel::Name("igmp"));
  Ptr<IntfConfig> m = config->intfConfigIs(intf(1));
  Config* replica = nullptr;
};

TEST(RemountTest, ARemountOntoTheSameLogKeepsTheTreeStreaming) {
  for (Root const root : {Root::config, Root::member}) {
    SCOPED_TRACE(rootName(root));
    Tree t;
    auto& [p, config, m, replica] = t;
    ASSERT_NE(replica, nullptr);
    auto const adapter = t.entity(root).qelNboAttrLogSa(p.a->out());
    ASSERT_TRUE(adapter);
    size_t const quiet = p.a->out()->committedBytes();
    adapter->doRemountSelf(p.a->out());
    EXPECT_EQ(p.a->out()->committedBytes(), quiet) << "a remount writes nothing";
    EXPECT_EQ(t.entity(root).qelNboAttrLogSa(p.a->out()), adapter);
    EXPECT_TRUE(m->qelNboAttrLogSa(p.a->out())) << "the member's adapter left the log";
    EXPECT_TRUE(m->gmpQuerierConfig()->qelNboAttrLogSa(p.a->out())) << "the querier child's adapter left the log";
    EXPECT_TRUE(config->serviceAclTypeVrfMap()->qelNboAttrLogSa(p.a->out()))
        << "the service ACL child's adapter left the log";

    m->enabledIs(!m->enabled());
    m->staticJoinAclIs(acl(1), true);
    p.pump->run();
    EXPECT_EQ(joins(*replica), joins(*config)) << "a change after the remount was lost";
    EXPECT_EQ(p.b->stats().rejected(), 0u) << p.b->lastReject();
  }
}

TEST(RemountTest, AnAdapterWhoseEntityIsGoneWritesNothing) {
  for (Root const root : {Root::config, Root::member}) {
    SCOPED_TRACE(rootName(root));
    Tree t;
    auto& [p, config, m, replica] = t;
    ASSERT_NE(replica, nullptr);
    Ptr<Qel::Entity::QelNboAttrLogSa> const adapter = t.entity(root).qelNboAttrLogSa(p.a->out());
    ASSERT_TRUE(adapter);
    adapter->doRemountSelf(nullptr);
    p.adapter = nullptr;
    m = nullptr;
    config = nullptr;
    ASSERT_EQ(adapter->qelNotifierEntity(), nullptr);

    adapter->doRemountSelf(p.a->out());
    size_t const quiet = p.a->out()->committedBytes();
    adapter->qelInstantiateSerialize();
    adapter->doThis();
    for (int round = 0; round < 4; ++round) p.a->runFlowOuts(UINT32_MAX);
    EXPECT_EQ(p.a->out()->committedBytes(), quiet);
    EXPECT_EQ(p.a->flowOuts(), 0u) << "the walks end";
    adapter->doRemountSelf(nullptr);
  }
}

}  // namespace
