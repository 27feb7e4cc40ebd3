// Hostile input for the configuration adapters that the other tables leave
// out (malformed values: MalformedTest; members, children and static joins
// for missing parents, cut short or with bad offsets: MembersTest,
// OwnedChildrenTest, ValueCollectionsTest; a read-only peer adding or
// removing members and the service ACL child: ReadOnlyPeerTest). Here: a
// read-only peer writing a member's static joins and querier child, in the
// plain and the extended form, changing the sync mode, and sending
// transaction markers, whose end would delete what the replica holds;
// markers for entities or attributes no adapter has; and the extended form
// naming a value collection, which it never carries. Each is refused and
// changes nothing.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ValueJoins.h"

namespace {

using namespace ValueJoins;
using Qel::AttributeId;
using Qel::EntityId;
namespace F = Qel::AttrLogFlags;
using Reject = Log::Demuxer::Reject;

std::string childName(Ptr<Qel::Entity> const& child) { return child ? child->name().stringValue() : "-"; }

// Everything the replica holds: members, their static joins and querier
// children, the service ACL child.
std::string held(Config const& c) {
  std::string s = joins(c) + " acl=" + childName(c.serviceAclTypeVrfMap());
  for (auto it = c.intfConfigIteratorConst(); it; it.advance()) {
    s += " " + it->intfId().stringValue() + ":" + childName(it->gmpQuerierConfig());
  }
  return s;
}

// A configuration streamed from a to b, where b takes a for read-only: a
// may write everything while the replica is made, nothing afterwards.
struct ReadOnlyReplica {
  static constexpr AttributeId kFirst = 258, kLast = 272;

  Ptr<Log::Demuxer> a, b;
  std::unique_ptr<Log::MemoryPump> pump;
  Ptr<Config> config = Routing::Igmp::configFactory(Qel::Name("igmp"));
  Config* replica = nullptr;
  Ptr<IntfConfig> member;  // Ethernet1 at b
  EntityId configId, memberId;

  ReadOnlyReplica() {
    Log::Demuxer::Options ob{"a", Log::Demuxer::sideAcceptor};
    ob.readOnlyPeer = true;
    a = Ptr<Log::Demuxer>(new Log::Demuxer(Log::Demuxer::Options{"b", Log::Demuxer::sideInitiator}));
    b = Ptr<Log::Demuxer>(new Log::Demuxer(ob));
    pump = std::make_unique<Log::MemoryPump>(a, b);
    for (AttributeId id = kFirst; id <= kLast; ++id) b->readOnlyRemoteOkIs(id, true);
    config->serviceAclTypeVrfMapIs(Qel::Name("acl"));
    for (uint32_t n = 1; n <= 2; ++n) {
      Ptr<IntfConfig> const m = config->intfConfigIs(intf(n));
      m->gmpQuerierConfigIs(Qel::Name("q" + std::to_string(n)));
      for (uint32_t j = 0; j < 3; ++j) m->staticJoinAclIs(acl(j), j % 2 == 0), m->staticJoinSourceGroupIs(sg(j), true);
    }
    (void)a->rootIs(config);
    pump->run();
    for (AttributeId id = kFirst; id <= kLast; ++id) b->readOnlyRemoteOkIs(id, false);
    replica = b->remoteRoots().empty() ? nullptr : static_cast<Config*>(b->remoteRoots().at(0).ptr());
    if (!replica) return;
    member = replica->intfConfig(intf(1));
    configId = replica->qelNboAttrLogSa(b->out())->entityId();
    if (member) memberId = member->qelNboAttrLogSa(b->out())->entityId();
  }
  ~ReadOnlyReplica() {
    a->close();
    b->close();
  }
  // The mark a start marker would set on a child's adapter (a child or
  // adapter gone counts as marked).
  bool marked(Qel::Entity const* child) const {
    Ptr<Qel::Entity::QelNboAttrLogSa> const sa = child ? child->qelNboAttrLogSa(b->out()) : nullptr;
    return !sa || sa->qelFlags().isMarkedForDeletion();
  }
  bool childMarked() const {
    return marked(member->gmpQuerierConfig().ptr()) || marked(replica->serviceAclTypeVrfMap().ptr());
  }
};

void name(FrameBytes& f, char const* text) { ValueJoins::text(f, text); }

TEST(HostileInputTest, AReadOnlyPeerWritingJoinsChildrenOrMarkersIsRefused) {
  using Bytes = std::vector<std::vector<uint8_t>>;
  using Frames = std::function<Bytes(ReadOnlyReplica const&)>;
  auto const child = [](EntityId id, AttributeId attrId) {
    return frame({id, attrId, 1, 0, attrId > 0 ? Log::announcementAuxWord : 0, 0}, [attrId](FrameBytes& f) {
      if (attrId > 0) name(f, "x"), f.u64(0x7777000000000009ull);
    });
  };
  struct Case {
    char const* what;
    Frames frames;
  };
  std::vector<Case> const cases = {
      {"a querier child set", [&](ReadOnlyReplica const& r) { return Bytes{child(r.memberId, 269)}; }},
      {"the querier child cleared", [&](ReadOnlyReplica const& r) { return Bytes{child(r.memberId, -269)}; }},
      {"a static join set and one removed",
       [](ReadOnlyReplica const& r) {
         return Bytes{aclRecord(r.memberId, Qel::String("acl-x"), true),
                            aclRecord(r.memberId, acl(1), false, true)};
       }},
      {"a source-group join set and one removed",
       [](ReadOnlyReplica const& r) {
         return Bytes{sgRecord(r.memberId, sg(9), true), sgRecord(r.memberId, sg(0), false, true)};
       }},
      {"the extended form carrying a querier child",
       [](ReadOnlyReplica const& r) {
         return Bytes{frame({r.memberId, 144, 1, 0, 0, 0}, [](FrameBytes& f) {
           f.u16(8), f.u16(0), f.u32(269), f.u32(0);
           name(f, "x"), f.u64(0x7777000000000009ull);
         })};
       }},
      {"a resend of the members: start and end",
       [](ReadOnlyReplica const& r) {
         return Bytes{marker(r.configId, 258, Qel::StreamAdapter::attrTransactionStart),
                            marker(r.configId, 258, Qel::StreamAdapter::attrTransactionEnd)};
       }},
      {"an end alone",  // deletes the members without an adapter here
       [](ReadOnlyReplica const& r) { return Bytes{marker(r.configId, 258, Qel::StreamAdapter::attrTransactionEnd)}; }},
      {"a resend of both static-join collections",
       [](ReadOnlyReplica const& r) {
         Bytes frames;
         for (AttributeId id : {270, 271}) {
           frames.push_back(marker(r.memberId, id, Qel::StreamAdapter::attrTransactionStart));
           frames.push_back(marker(r.memberId, id, Qel::StreamAdapter::attrTransactionEnd));
         }
         return frames;
       }},
      {"a sync-mode change, whose step ends a transaction on every collection",
       [](ReadOnlyReplica const& r) {
         return Bytes{frame({r.configId, 135, 0, 4, 0, 0}, [](FrameBytes& f) { f.u32(Qel::StreamAdapter::syncModeSynced); })};
       }},
      {"start markers for both children",
       [](ReadOnlyReplica const& r) {
         return Bytes{marker(r.memberId, 269, Qel::StreamAdapter::attrTransactionStart),
                            marker(r.configId, 260, Qel::StreamAdapter::attrTransactionStart)};
       }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    ReadOnlyReplica r;
    ASSERT_TRUE(r.replica && r.member);
    ASSERT_TRUE(r.member->gmpQuerierConfig() && r.replica->serviceAclTypeVrfMap());
    // A member the replica made itself has an adapter on b; another, made
    // there without one, is what an end alone would delete.
    r.replica->intfConfigIs(intf(3))->staticJoinAclIs(acl(7), true);
    Ptr<Qel::Entity::QelNboAttrLogSa> const rootSa = r.replica->qelNboAttrLogSa(r.b->out());
    rootSa->qelFlags().bitIs(F::muted, true);
    r.replica->intfConfigIs(intf(4));
    rootSa->qelFlags().bitIs(F::muted, false);
    r.pump->run();
    ASSERT_EQ(r.b->stats().rejected(), 0u) << r.b->lastReject();
    std::string const was = held(*r.replica);
    Bytes const frames = c.frames(r);
    for (auto const& bytes : frames) feed(*r.b, bytes);
    EXPECT_EQ(r.b->stats().rejectedFor(Reject::refused), frames.size()) << r.b->lastReject();
    EXPECT_EQ(r.b->stats().rejected(), frames.size()) << r.b->lastReject();
    EXPECT_EQ(r.b->lastReject().find("refused: write-update from readonly proxy: igmp"), 0u) << r.b->lastReject();
    EXPECT_EQ(held(*r.replica), was);
    EXPECT_FALSE(r.childMarked());
    EXPECT_FALSE(r.b->flowIn(r.configId) || r.b->flowIn(r.memberId)) << "no incoming transaction opened";
    EXPECT_FALSE(rootSa->qelFlags().isActive());
    EXPECT_EQ(r.b->out()->committedBytes(), 0u) << "nothing answered";
  }
}

// Transaction markers that no adapter takes: for an entity nobody has, or
// for an attribute the addressed type does not stream (a constant, an id
// unknown to it, the removal form of a collection). None opens an incoming
// transaction or marks anything, so a later end deletes nothing.
TEST(HostileInputTest, MarkersNoAdapterTakesAreRejectedAndMarkNothing) {
  struct Case {
    char const* what;
    bool toMember;  // else the Config
    bool known;     // addressed to the replica's id, else to one nobody has
    AttributeId attrId;
    Reject reason;
  };
  std::vector<Case> const cases = {
      {"for an entity nobody has", false, false, 258, Reject::unknownEntity},
      {"for a constant of the member", true, true, 259, Reject::unknownAttribute},
      {"for an id the Config does not have", false, true, 300, Reject::unknownAttribute},
      {"for the removal form of a static-join collection", true, true, -270, Reject::unknownAttribute},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Peers p;
    Ptr<Config> const config = Routing::Igmp::configFactory(Qel::Name("igmp"));
    config->intfConfigIs(intf(1))->staticJoinAclIs(acl(1), true);
    Config* const replica = p.stream(config);
    ASSERT_NE(replica, nullptr);
    IntfConfig& member = *replica->intfConfig(intf(1));
    member.staticJoinAclIs(acl(2), false);  // the replica's own, sent to a
    p.pump->run();
    std::string const was = joins(*replica);
    EntityId const memberId = member.qelNboAttrLogSa(p.b->out())->entityId();
    EntityId const configId = replica->qelNboAttrLogSa(p.b->out())->entityId();
    EntityId const id = !c.known ? EntityId::fromU64(0x7777000000000002ull) : c.toMember ? memberId : configId;
    uint64_t const received = p.b->stats().transactionsReceived;
    feed(*p.b, marker(id, c.attrId, Qel::StreamAdapter::attrTransactionStart));
    EXPECT_EQ(p.b->stats().rejectedFor(c.reason), 1u) << p.b->lastReject();
    EXPECT_EQ(p.b->stats().rejected(), 1u) << p.b->lastReject();
    EXPECT_EQ(p.b->stats().transactionsReceived, received);
    EXPECT_FALSE(p.b->flowIn(memberId) || p.b->flowIn(configId));
    EXPECT_FALSE(member.staticJoinAclMap()[acl(1)]->qelMarkedForDeletion());
    // The peer's end for the collection, as after an empty pass: it deletes
    // only what a start marked, and nothing was.
    feed(*p.b, marker(memberId, 270, Qel::StreamAdapter::attrTransactionEnd));
    EXPECT_EQ(joins(*replica), was);
  }
}

// The scan set of the extended form holds only entity members and owned
// children: an id list naming a static-join collection reaches the base
// handler, and the join it would carry is not applied.
TEST(HostileInputTest, TheExtendedFormNamingAStaticJoinIsNotTakenForOne) {
  for (AttributeId id : {270, -270, 271, -271}) {
    SCOPED_TRACE(id);
    Peers p;
    Ptr<Config> const config = Routing::Igmp::configFactory(Qel::Name("igmp"));
    config->intfConfigIs(intf(1))->staticJoinAclIs(acl(1), true);
    Config* const replica = p.stream(config);
    ASSERT_NE(replica, nullptr);
    std::string const was = joins(*replica);
    IntfConfig& member = *replica->intfConfig(intf(1));
    feed(*p.b, frame({member.qelNboAttrLogSa(p.b->out())->entityId(), id > 0 ? 144 : -144, 1, 0, 0, 0},
                     [id](FrameBytes& f) {
                       f.u16(8), f.u16(0), f.u32(uint32_t(id));
                       if (id > 0) f.u32(0);
                       id == 270 || id == -270 ? name(f, "acl-1001") : sourceGroup(f, sg(1));
                       if (id > 0) f.u8(0);
                     }));
    EXPECT_EQ(p.b->stats().rejectedFor(Reject::unknownAttribute), 1u) << p.b->lastReject();
    EXPECT_EQ(p.b->stats().rejected(), 1u) << p.b->lastReject();
    EXPECT_EQ(joins(*replica), was);
  }
}

}  // namespace
