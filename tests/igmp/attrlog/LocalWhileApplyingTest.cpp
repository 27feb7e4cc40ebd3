// Local changes that a replica's own notifiee makes while an incoming change
// is being applied to the same entity: a member or an owned child made then
// is the replica's own change, announced to the origin under an entity id of
// the replica's end, and nothing is read off the incoming message for it.
// The same holds for a change to another member of the collection being
// applied, or made while a transaction's sweep deletes members (started by
// an end marker or by the peer's sync mode): it is sent once, and only the
// applied member's own echo stays unsent.
#include <gtest/gtest.h>

#include <functional>
#include <string>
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

Velto::IntfId intf(char const* name) { return *Velto::IntfId::parse(name); }

// A replica Config's notifiee that acts once when it hears member `key`
// of intfConfig (added or removed).
struct OnIntfConfig : Config::NotifieeConst {
  OnIntfConfig(Config* c, Velto::IntfId key, std::function<void()> act) : key(key), act(std::move(act)) {
    notifierIs(Ptr<Qel::PtrInterface const>(c));
    isRegisteredNotifieeIs(true);
  }
  void onIntfConfig(Velto::IntfId heard) override {
    if (heard != key || done) return;
    done = true;
    act();
  }
  Velto::IntfId key;
  std::function<void()> act;
  bool done = false;
};

// The records end b wrote for intfConfig members, by key, since `from`.
std::vector<std::string> memberRecords(Log::Demuxer& end, Qel::EntityId const& parent, size_t from) {
  std::vector<std::string> records;
  Log::Out const& out = *end.out();
  for (size_t at = from; at + 26 <= out.committedBytes();) {
    uint8_t const* f = out.committedData() + at;
    uint32_t const length = uint32_t(f[0]) << 24 | uint32_t(f[1]) << 16 | uint32_t(f[2]) << 8 | f[3];
    uint64_t entity = 0;
    for (int i = 0; i < 8; ++i) entity = entity << 8 | f[4 + i];
    auto const attr = Qel::AttributeId(uint32_t(f[12]) << 24 | uint32_t(f[13]) << 16 | uint32_t(f[14]) << 8 | f[15]);
    if (entity == parent.u64() && (attr == 258 || attr == -258)) {
      uint32_t const w0 = uint32_t(f[27]) << 24 | uint32_t(f[28]) << 16 | uint32_t(f[29]) << 8 | f[30];
      uint32_t const w1 = uint32_t(f[31]) << 24 | uint32_t(f[32]) << 16 | uint32_t(f[33]) << 8 | f[34];
      records.push_back((attr > 0 ? "+" : "-") + Velto::IntfId::fromWords(w0, w1).stringValue());
    }
    at += 4 + length;
  }
  return records;
}

// What end a has written, handed to end b; b's answers stay in its output.
void deliverToB(Peers& p) {
  std::vector<uint8_t> const bytes = p.a->out()->framesTaken();
  p.b->bytesIs(bytes.data(), bytes.size());
}

// Which of the replica's own listeners hears an incoming change first.
constexpr bool kAdapterOrders[] = {false, true};
char const* orderName(bool adapterLast) { return adapterLast ? "adapter hears last" : "adapter hears first"; }

TEST(LocalWhileApplyingTest, AMemberMadeWhileAnotherMemberIsAppliedIsSentOnce) {
  for (bool adapterLast : kAdapterOrders) {
    SCOPED_TRACE(orderName(adapterLast));
    Peers p;
    Ptr<Config> const config = Routing::Igmp::configFactory(Qel::Name("igmp"));
    Config* const replica = p.stream(config);
    ASSERT_NE(replica, nullptr);
    OnIntfConfig const make(replica, intf("Ethernet1"), [&] { replica->intfConfigIs(intf("Ethernet9"))->enabledIs(true); });
    if (adapterLast) adapterHearsLast<Config::QelNboAttrLogSa>(*replica, *p.b);
    auto* const rsa = Peers::adapterOf<Config::QelNboAttrLogSa>(*replica, *p.b);
    size_t const from = p.b->out()->committedBytes();

    config->intfConfigIs(intf("Ethernet1"))->queryIntervalDefaultIs(77);
    p.a->runFlowOuts(1000);
    deliverToB(p);
    EXPECT_EQ(memberRecords(*p.b, rsa->entityId(), from), (std::vector<std::string>{"+Ethernet9"}))
        << "the local member goes once; the applied one is not echoed";
    EXPECT_FALSE(rsa->qelFlags().isActive());
    p.pump->run();
    EXPECT_EQ(p.a->stats().rejected() + p.b->stats().rejected(), 0u) << p.a->lastReject() << p.b->lastReject();
    EXPECT_EQ(p.b->stats().handlerErrors, 0u);
    Ptr<IntfConfig> const atOrigin = config->intfConfig(intf("Ethernet9"));
    ASSERT_TRUE(atOrigin) << "the member made while Ethernet1 was applied reached the origin";
    EXPECT_TRUE(atOrigin->enabled());
    // The applied member's adapter holds the origin's entity id.
    EXPECT_EQ(Peers::adapterOf<IntfConfig::QelNboAttrLogSa>(*replica->intfConfig(intf("Ethernet1")), *p.b)->entityId(),
              Peers::adapterOf<IntfConfig::QelNboAttrLogSa>(*config->intfConfig(intf("Ethernet1")), *p.a)->entityId());
    EXPECT_EQ(digest(*config), digest(*replica));
  }
}

TEST(LocalWhileApplyingTest, AValueMemberSetWhileAnotherMemberIsAppliedIsSentOnce) {
  struct OnAcl : IntfConfig::NotifieeConst {
    OnAcl(IntfConfig* c, std::function<void(Qel::String const&)> act) : act(std::move(act)) {
      notifierIs(Ptr<Qel::PtrInterface const>(c));
      isRegisteredNotifieeIs(true);
    }
    void onStaticJoinAcl(Qel::String key) override { act(key); }
    std::function<void(Qel::String const&)> act;
  };
  for (bool adapterLast : kAdapterOrders) {
    SCOPED_TRACE(orderName(adapterLast));
    MemberPair s("Ethernet4");
    auto& [p, config, m, r] = s;
    ASSERT_TRUE(r);
    OnAcl const set(r.ptr(), [&](Qel::String const& key) {
      if (key == Qel::String("from-origin")) r->staticJoinAclIs(Qel::String("local"), true);
    });
    if (adapterLast) adapterHearsLast<IntfConfig::QelNboAttrLogSa>(*r, *p.b);
    uint64_t const written = p.b->out()->messages();

    m->staticJoinAclIs(Qel::String("from-origin"), true);
    p.pump->run();
    EXPECT_EQ(p.b->out()->messages(), written + 1) << "one record: the local member, not the applied one's echo";
    EXPECT_TRUE(m->staticJoinAcl(Qel::String("local")));
    EXPECT_TRUE(r->staticJoinAcl(Qel::String("from-origin")));
    EXPECT_EQ(p.a->stats().rejected() + p.b->stats().rejected(), 0u);
    EXPECT_FALSE(Peers::adapterOf<IntfConfig::QelNboAttrLogSa>(*r, *p.b)->qelFlags().isActive());
  }
}

// A replica with a member the origin never sent (made while its adapter was
// muted): the origin's next end marker, or its sync mode leaving a full
// resend, makes the replica's sweep delete it. A notifiee that makes
// another member on hearing that deletion makes a local change: it is sent
// once, it survives the sweep's repeat pass, and the deletion itself is not
// sent back.
TEST(LocalWhileApplyingTest, AMemberMadeWhileASweepDeletesAnotherIsSentOnce) {
  using Sa = Qel::StreamAdapter;
  for (bool bySyncMode : {false, true}) {
    for (bool adapterLast : kAdapterOrders) {
      SCOPED_TRACE(std::string(bySyncMode ? "sync mode" : "end marker") + ", " + orderName(adapterLast));
      Peers p;
      Ptr<Config> const config = Routing::Igmp::configFactory(Qel::Name("igmp"));
      config->intfConfigIs(intf("Ethernet1"));
      Config* const replica = p.stream(config);
      ASSERT_NE(replica, nullptr);
      auto* const sa = Peers::adapterOf<Config::QelNboAttrLogSa>(*config, *p.a);
      auto* const rsa = Peers::adapterOf<Config::QelNboAttrLogSa>(*replica, *p.b);
      rsa->qelFlags().bitIs(Qel::AttrLogFlags::muted, true);
      replica->intfConfigIs(intf("Ethernet50"));
      rsa->qelFlags().bitIs(Qel::AttrLogFlags::muted, false);
      OnIntfConfig const make(replica, intf("Ethernet50"), [&] { replica->intfConfigIs(intf("Ethernet60")); });
      if (adapterLast) adapterHearsLast<Config::QelNboAttrLogSa>(*replica, *p.b);
      size_t const from = p.b->out()->committedBytes();

      if (bySyncMode) {
        sa->syncModeMsgIs(Sa::syncModeFull);
        config->intfConfigNotify(intf("Ethernet1"));
        sa->syncModeMsgIs(Sa::syncModeSynced);
      } else {
        sa->sendTransactionMarker(Config::intfConfigAttrId, Sa::attrTransactionEnd, 0);
      }
      deliverToB(p);
      EXPECT_EQ(memberRecords(*p.b, rsa->entityId(), from), (std::vector<std::string>{"+Ethernet60"}));
      EXPECT_FALSE(replica->intfConfig(intf("Ethernet50"))) << "the sweep deleted the member never sent";
      EXPECT_TRUE(replica->intfConfig(intf("Ethernet60"))) << "the local member survives the sweep";
      EXPECT_FALSE(rsa->qelFlags().isActive());
      p.pump->run();
      EXPECT_TRUE(config->intfConfig(intf("Ethernet60")));
      EXPECT_EQ(p.a->stats().rejected() + p.b->stats().rejected(), 0u) << p.a->lastReject() << p.b->lastReject();
      EXPECT_EQ(p.b->stats().handlerErrors, 0u);
      EXPECT_EQ(digest(*config), digest(*replica));
    }
  }
}

}  // namespace
