// An end whose peer is read-only (its adapters carry flag bit 3): the
// peer's write-updates of members and owned children are refused with
// "write-update from readonly proxy: <entity> peerName: <peer>" and change
// nothing, unless the end lets the peer write that attribute.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "AttrLogPeers.h"

namespace {

using namespace AttrLogPeers;
using Qel::AttributeId;
namespace F = Qel::AttrLogFlags;
using Reject = Log::Demuxer::Reject;

Velto::IntfId intf(uint32_t n) { return *Velto::IntfId::parse("Ethernet" + std::to_string(n)); }

// Ends a (writer) and b, which takes a for read-only.
struct ReadOnlyPeers {
  // Ptr references to the two ends; the destructor closes both explicitly before any member is
  // released.
  Ptr<Log::Demuxer> a, b;
  std::unique_ptr<Log::MemoryPump> pump;
  // Built before the constructor body runs but not made a root there, so a test can fill the tree
  // either before or after calling rootIs.
  Ptr<Config> config = Routing::Igmp::configFactory(Qel::Name("igmp"));

  // The restriction runs one way: only b's options carry readOnlyPeer, and they have to be set
  // before b is constructed from them.
  ReadOnlyPeers() {
    Log::Demuxer::Options ob{"a", Log::Demuxer::sideAcceptor};
    ob.readOnlyPeer = true;
    a = Ptr<Log::Demuxer>(new Log::Demuxer(Log::Demuxer::Options{"b", Log::Demuxer::sideInitiator}));
    b = Ptr<Log::Demuxer>(new Log::Demuxer(ob));
    pump = std::make_unique<Log::MemoryPump>(a, b);
  }
  ~ReadOnlyPeers() {
    a->close();
    b->close();
  }
  // Null until the pump has delivered a root. The cast relies on the Config being the only root
  // that a announces.
  Config* replica() const {
    return b->remoteRoots().empty() ? nullptr : static_cast<Config*>(b->remoteRoots().at(0).ptr());
  }
  // Counts rejections of the refused kind only. Comparing it with stats().rejected() shows that
  // nothing was rejected for another reason.
  uint64_t refused() const { return b->stats().rejectedFor(Reject::refused); }
};

TEST(ReadOnlyPeerTest, MemberAndChildWritesOfAReadOnlyPeerAreRefused) {
  ReadOnlyPeers p;
  (void)p.a->rootIs(p.config);
  p.pump->run();
  Config* const replica = p.replica();
  ASSERT_NE(replica, nullptr) << "the root itself is announced, not written";
  auto* const sa = Peers::adapterOf<Config::QelNboAttrLogSa>(*replica, *p.b);
  ASSERT_TRUE(sa->qelFlags().bit(F::readOnlyPeer));
  // The baseline is taken after the root has arrived and before the first write, so each refused
  // write can be compared with it.
  std::string const was = digest(*replica);

  struct Write {
    char const* what;
    std::function<void()> change;
  };
  // The order matters, since each entry has to be a real change at the sender: the clear needs the
  // child set earlier, and the removal needs the member added first.
  std::vector<Write> const writes = {
      {"a member added", [&] { p.config->intfConfigIs(intf(1)); }},
      {"a child set", [&] { p.config->serviceAclTypeVrfMapIs(Qel::Name("acl")); }},
      {"a child replaced", [&] { p.config->serviceAclTypeVrfMapIs(Qel::Name("acl2")); }},
      {"a child cleared", [&] { p.config->serviceAclTypeVrfMapDel(); }},
      {"a member removed", [&] { p.config->intfConfigDel(intf(1)); }},
  };
  for (Write const& w : writes) {
    SCOPED_TRACE(w.what);
    // Read again for each write, so exactly one refusal per change is required: five writes add
    // five.
    uint64_t const before = p.refused();
    w.change();
    p.pump->run();
    EXPECT_EQ(p.refused(), before + 1);
    // Finding the text at position 0 makes this a prefix check. The entity is the root, igmp,
    // because all five writes are to attributes of the Config itself.
    EXPECT_EQ(p.b->lastReject().find("refused: write-update from readonly proxy: igmp peerName: a"), 0u)
        << p.b->lastReject();
    EXPECT_EQ(digest(*replica), was);
    EXPECT_FALSE(replica->serviceAclTypeVrfMap());
    EXPECT_FALSE(sa->qelFlags().isActive());
  }
  EXPECT_EQ(p.b->stats().rejected(), p.refused()) << p.b->lastReject();
}

// Three attributes are opened at b: the member collection, the Config's child and the member's
// child. The rest of the same stream stays refused, so one run shows both outcomes.
TEST(ReadOnlyPeerTest, AttributesTheReadOnlyPeerMayWriteAreApplied) {
  ReadOnlyPeers p;
  p.b->readOnlyRemoteOkIs(Config::intfConfigAttrId, true);
  p.b->readOnlyRemoteOkIs(Config::serviceAclTypeVrfMapAttrId, true);
  p.b->readOnlyRemoteOkIs(IntfConfig::gmpQuerierConfigAttrId, true);
  Ptr<IntfConfig> const m = p.config->intfConfigIs(intf(1));
  m->gmpQuerierConfigIs(Qel::Name("q"));
  p.config->serviceAclTypeVrfMapIs(Qel::Name("acl"));
  (void)p.a->rootIs(p.config);
  p.pump->run();
  Config* const replica = p.replica();
  ASSERT_NE(replica, nullptr);
  // This reference is kept so that the same member can be checked again after its child is
  // cleared.
  Ptr<IntfConfig> const got = replica->intfConfig(intf(1));
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->gmpQuerierConfig());
  EXPECT_EQ(got->gmpQuerierConfig()->name(), Qel::Name("q"));
  ASSERT_TRUE(replica->serviceAclTypeVrfMap());
  EXPECT_EQ(replica->serviceAclTypeVrfMap()->name(), Qel::Name("acl"));
  // The member's scalars, and the querier child's settings, stay refused:
  // they were not allowed.
  EXPECT_GT(p.refused(), 0u);
  // The path is root, collection, key. As a prefix it also matches a refusal for something below
  // the member, such as its querier child.
  EXPECT_EQ(p.b->lastReject().find("refused: write-update from readonly proxy: igmp/intfConfig/Ethernet1"), 0u)
      << p.b->lastReject();
  EXPECT_EQ(p.b->stats().rejected(), p.refused()) << p.b->lastReject();
  // Clearing goes through too.
  m->gmpQuerierConfigDel();
  p.config->serviceAclTypeVrfMapDel();
  p.pump->run();
  EXPECT_FALSE(got->gmpQuerierConfig());
  EXPECT_FALSE(replica->serviceAclTypeVrfMap());
}

}  // namespace
