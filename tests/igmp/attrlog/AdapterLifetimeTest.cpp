// Stream adapters that left their entity's adapter list (remounted off the
// log, detached by their parent, or left behind by a closed connection) and
// that hold their entity weakly: when the entity dies first, the adapter
// lets go of it, so nothing touches the freed entity when the adapter goes
// later (the sanitizer flavour catches any such touch).
#include <gtest/gtest.h>

#include <string>

#include "AttrLogPeers.h"

namespace {

using namespace AttrLogPeers;
namespace F = Qel::AttrLogFlags;

Velto::IntfId intf(uint32_t n) { return *Velto::IntfId::parse("Ethernet" + std::to_string(n)); }

TEST(AdapterLifetimeTest, AnAdapterOffItsEntitysListLetsGoOfTheEntityWhenItDies) {
  enum class How { remountedOff, detachedByParent, connectionClosed };
  for (How how : {How::remountedOff, How::detachedByParent, How::connectionClosed}) {
    SCOPED_TRACE(int(how));
    Peers p;
    Ptr<Config> config = Routing::Igmp::configFactory(Qel::Name("igmp"));
    Ptr<IntfConfig> member = config->intfConfigIs(intf(1));
    member->gmpQuerierConfigIs(Qel::Name("querier"));
    ASSERT_NE(p.stream(config), nullptr);
    Ptr<Qel::Entity::QelNboAttrLogSa> root = std::move(p.adapter);
    Ptr<Qel::Entity::QelNboAttrLogSa> held = member->qelNboAttrLogSa(p.a->out());
    Ptr<Qel::Entity::QelNboAttrLogSa> child = member->gmpQuerierConfig()->qelNboAttrLogSa(p.a->out());
    ASSERT_TRUE(root && held && child);
    ASSERT_TRUE(root->qelFlags().bit(F::weakNotifier) && held->qelFlags().bit(F::weakNotifier) &&
                child->qelFlags().bit(F::weakNotifier));
    auto* const sa = Peers::adapterOf<Config::QelNboAttrLogSa>(*config, *p.a);
    switch (how) {
      case How::remountedOff: root->doRemountSelf(nullptr); break;
      case How::detachedByParent: EXPECT_EQ(sa->intfConfigNboAttrLogAdapterDel(member).ptr(), held.ptr()); break;
      case How::connectionClosed: p.a->close(); break;
    }
    EXPECT_FALSE(member->qelNboAttrLogSa(p.a->out()));
    EXPECT_FALSE(member->gmpQuerierConfig()->qelNboAttrLogSa(p.a->out()));
    // The entities die first; the adapters, still held, let go of them.
    config->intfConfigDel(intf(1));
    member = nullptr;
    EXPECT_EQ(held->qelNotifierEntity(), nullptr);
    EXPECT_EQ(child->qelNotifierEntity(), nullptr);
    config = nullptr;
    EXPECT_EQ(root->qelNotifierEntity(), nullptr);
    child = nullptr;
    held = nullptr;
    root = nullptr;
  }
}

}  // namespace
