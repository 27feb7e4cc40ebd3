// Local changes that a replica's own notifiee makes while an incoming change
// of another attribute of the same entity is being applied: a member or an
// owned child made then is the replica's own change, announced to the
// origin under an entity id of the replica's end, and nothing is read off
// the incoming message for it.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "AttrLogPeers.h"

namespace {

using namespace AttrLogPeers;

// Puts a replica entity's stream adapter behind the notifiees registered
// so far, so that they hear an incoming change first.
template <typename A>
void adapterHearsLast(Qel::Entity& replica, Log::Demuxer& end) {
  auto const& notifiee = Peers::adapterOf<A>(replica, end)->qelNotifieeForReactor();
  notifiee->isRegisteredNotifieeIs(false);
  notifiee->isRegisteredNotifieeIs(true);
}

TEST(LocalWhileApplyingTest, AMemberMadeWhileAScalarIsAppliedIsAnnouncedToTheOrigin) {
  Peers p;
  Ptr<Config> const config = Routing::Igmp::configFactory(Qel::Name("igmp"));
  Config* const replica = p.stream(config);
  ASSERT_NE(replica, nullptr);
  struct MakeMember : Config::NotifieeConst {
    explicit MakeMember(Config* c) : target(c) {
      notifierIs(Ptr<Qel::PtrInterface const>(c));
      isRegisteredNotifieeIs(true);
    }
    void onReviewLoopQuantum() override { (void)target->intfConfigIs(*Velto::IntfId::parse("Ethernet9")); }
    Config* target;
  } make(replica);
  adapterHearsLast<Config::QelNboAttrLogSa>(*replica, *p.b);

  config->reviewLoopQuantumIs(0.5);
  p.pump->run();
  EXPECT_EQ(replica->reviewLoopQuantum(), 0.5);
  EXPECT_EQ(p.a->stats().rejected() + p.b->stats().rejected(), 0u);
  EXPECT_EQ(p.b->stats().handlerErrors, 0u) << "nothing read off the incoming message for the member";
  EXPECT_FALSE(Peers::adapterOf<Config::QelNboAttrLogSa>(*replica, *p.b)->qelFlags().isActive());
  Ptr<IntfConfig> const made = replica->intfConfig(*Velto::IntfId::parse("Ethernet9"));
  ASSERT_TRUE(made);
  auto* const madeSa = Peers::adapterOf<IntfConfig::QelNboAttrLogSa>(*made, *p.b);
  ASSERT_NE(madeSa, nullptr);
  EXPECT_FALSE(madeSa->entityId().isNull());
  Ptr<IntfConfig> const atOrigin = config->intfConfig(*Velto::IntfId::parse("Ethernet9"));
  ASSERT_TRUE(atOrigin) << "the member made while applying reached the origin";
  EXPECT_EQ(Peers::adapterOf<IntfConfig::QelNboAttrLogSa>(*atOrigin, *p.a)->entityId(), madeSa->entityId());
  // Both ends stay in step afterwards.
  made->enabledIs(true);
  p.pump->run();
  EXPECT_TRUE(atOrigin->enabled());
  EXPECT_EQ(digest(*config), digest(*replica));
}

// A replica member's notifiee that acts when it hears `enabled` change.
struct OnEnabled : IntfConfig::NotifieeConst {
  OnEnabled(IntfConfig* c, std::function<void()> act) : act(std::move(act)) {
    notifierIs(Ptr<Qel::PtrInterface const>(c));
    isRegisteredNotifieeIs(true);
  }
  void onEnabled() override { act(); }
  std::function<void()> act;
};

// A member streamed from a to its replica at b.
struct MemberPair {
  explicit MemberPair(char const* name) {
    Config* const replica = p.stream(config);
    m = p.member(*config, name);
    r = replica ? replica->intfConfig(m->intfId()) : nullptr;
  }
  Peers p;
  Ptr<Config> config = Routing::Igmp::configFactory(Qel::Name("igmp"));
  Ptr<IntfConfig> m, r;
};

TEST(LocalWhileApplyingTest, AnOwnedChildSetWhileAScalarIsAppliedIsAnnouncedToTheOrigin) {
  MemberPair s("Ethernet5");
  auto& [p, config, m, r] = s;
  ASSERT_TRUE(r);
  OnEnabled const set(r.ptr(), [&] { (void)r->gmpQuerierConfigIs(Qel::Name("querier")); });
  adapterHearsLast<IntfConfig::QelNboAttrLogSa>(*r, *p.b);

  m->enabledIs(true);
  p.pump->run();
  EXPECT_TRUE(r->enabled());
  EXPECT_EQ(p.a->stats().rejected() + p.b->stats().rejected(), 0u);
  EXPECT_EQ(p.b->stats().handlerErrors, 0u) << "nothing read off the incoming message for the child";
  EXPECT_FALSE(Peers::adapterOf<IntfConfig::QelNboAttrLogSa>(*r, *p.b)->qelFlags().isActive());
  ASSERT_TRUE(r->gmpQuerierConfig());
  ASSERT_TRUE(m->gmpQuerierConfig()) << "the child set while applying reached the origin";
  EXPECT_EQ(m->gmpQuerierConfig()->name(), Qel::Name("querier"));
}

TEST(LocalWhileApplyingTest, AValueMemberSetWhileAScalarIsAppliedIsSentToTheOrigin) {
  MemberPair s("Ethernet6");
  auto& [p, config, m, r] = s;
  ASSERT_TRUE(r);
  OnEnabled const set(r.ptr(), [&] { r->staticJoinAclIs(Qel::String("acl-local"), true); });
  adapterHearsLast<IntfConfig::QelNboAttrLogSa>(*r, *p.b);

  m->enabledIs(true);
  p.pump->run();
  EXPECT_TRUE(r->enabled());
  EXPECT_TRUE(r->staticJoinAcl(Qel::String("acl-local")));
  EXPECT_EQ(p.a->stats().rejected() + p.b->stats().rejected(), 0u);
  EXPECT_FALSE(Peers::adapterOf<IntfConfig::QelNboAttrLogSa>(*r, *p.b)->qelFlags().isActive());
  EXPECT_TRUE(m->staticJoinAcl(Qel::String("acl-local"))) << "the value set while applying reached the origin";
}

}  // namespace
