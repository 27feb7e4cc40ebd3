// A remount onto the log an adapter is on already changes nothing: the
// adapters of its members and owned children stay on that log, and what
// changes in the tree afterwards still reaches the peer.
#include <gtest/gtest.h>

#include <string>

#include "ValueJoins.h"

namespace {

using namespace ValueJoins;

TEST(RemountInPlaceTest, ARemountOntoTheSameLogKeepsTheTreeStreaming) {
  enum class Root { config, member };
  for (Root const root : {Root::config, Root::member}) {
    SCOPED_TRACE(root == Root::config ? "the Config's adapter" : "a member's adapter");
    Peers p;
    Ptr<Config> const config = Routing::Igmp::configFactory(Qel::Name("igmp"));
    config->serviceAclTypeVrfMapIs(Qel::Name("acl"));
    Ptr<IntfConfig> const m = config->intfConfigIs(intf(1));
    m->gmpQuerierConfigIs(Qel::Name("querier"));
    Config* const replica = p.stream(config);
    ASSERT_NE(replica, nullptr);
    Qel::Entity& remounted = root == Root::config ? static_cast<Qel::Entity&>(*config) : *m;
    auto const adapter = remounted.qelNboAttrLogSa(p.a->out());
    ASSERT_TRUE(adapter);
    size_t const quiet = p.a->out()->committedBytes();
    adapter->doRemountSelf(p.a->out());
    EXPECT_EQ(p.a->out()->committedBytes(), quiet) << "a remount writes nothing";
    EXPECT_EQ(remounted.qelNboAttrLogSa(p.a->out()), adapter);
    EXPECT_TRUE(m->qelNboAttrLogSa(p.a->out())) << "the member's adapter left the log";
    EXPECT_TRUE(m->gmpQuerierConfig()->qelNboAttrLogSa(p.a->out())) << "the querier child's adapter left the log";
    EXPECT_TRUE(config->serviceAclTypeVrfMap()->qelNboAttrLogSa(p.a->out()))
        << "the service ACL child's adapter left the log";

    m->enabledIs(!m->enabled());
    m->staticJoinAclIs(acl(1), true);
    p.pump->run();
    Ptr<IntfConfig> const r = replica->intfConfig(intf(1));
    ASSERT_TRUE(r);
    EXPECT_EQ(joins(*replica), joins(*config)) << "a change after the remount was lost";
    EXPECT_EQ(p.b->stats().rejected(), 0u) << p.b->lastReject();
  }
}

}  // namespace
