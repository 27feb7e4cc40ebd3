// The owned children of the configuration (IntfConfig.gmpQuerierConfig on a
// member, Config.serviceAclTypeVrfMap on the root) between two ends joined by
// the in-memory pump: announced on the parent's log with adapters of their
// own, set by name at the peer under the sender's entity ids, replaced,
// cleared, made again when the peer announces a new incarnation, taken off
// the log with their parent, and resent by walks cut at every point.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "AttrLogPeers.h"
#include "WaitingFrames.h"

namespace {

using namespace AttrLogPeers;
using Qel::AttributeId;
using Qel::Entity;
namespace F = Qel::AttrLogFlags;
using Gmp::Igmp::QuerierConfig;
using Acl::ServiceAclTypeVrfMap;

Velto::IntfId intf(uint32_t n) { return *Velto::IntfId::parse("Ethernet" + std::to_string(n)); }

// One kind of owned child: where its parent is, and its accessors.
struct ChildKind {
  char const* what;
  AttributeId id;
  std::function<Entity*(Config&)> parent;
  std::function<Ptr<Entity>(Entity&)> get;
  std::function<void(Entity&, char const*)> set;
  std::function<void(Entity&)> del;
};

std::vector<ChildKind> const& kinds() {
  static std::vector<ChildKind> const all = {
      {"gmpQuerierConfig", IntfConfig::gmpQuerierConfigAttrId,
       [](Config& c) -> Entity* { return c.intfConfig(intf(1)).ptr(); },
       [](Entity& p) { return Ptr<Entity>(static_cast<IntfConfig&>(p).gmpQuerierConfig()); },
       [](Entity& p, char const* name) { static_cast<IntfConfig&>(p).gmpQuerierConfigIs(Qel::Name(name)); },
       [](Entity& p) { static_cast<IntfConfig&>(p).gmpQuerierConfigDel(); }},
      {"serviceAclTypeVrfMap", Config::serviceAclTypeVrfMapAttrId, [](Config& c) -> Entity* { return &c; },
       [](Entity& p) { return Ptr<Entity>(static_cast<Config&>(p).serviceAclTypeVrfMap()); },
       [](Entity& p, char const* name) { static_cast<Config&>(p).serviceAclTypeVrfMapIs(Qel::Name(name)); },
       [](Entity& p) { static_cast<Config&>(p).serviceAclTypeVrfMapDel(); }},
  };
  return all;
}

std::string childName(Ptr<Entity> const& child) { return child ? child->name().stringValue() : "-"; }

// The configuration with the names of its owned children.
std::string digestWithChildren(Config const& c) {
  std::ostringstream os;
  os << digest(c) << " acl=" << childName(c.serviceAclTypeVrfMap());
  for (auto it = c.intfConfigIteratorConst(); it; it.advance()) {
    os << " " << it->intfId() << ":" << childName(it->gmpQuerierConfig());
  }
  return os.str();
}

Qel::EntityId idOn(Entity const& e, Log::Demuxer const& end) {
  auto const sa = e.qelNboAttrLogSa(end.out());
  return sa ? sa->entityId() : Qel::EntityId();
}

// Counts the owned-child notifications a replica parent hears.
template <typename E>
class Heard : public E::NotifieeConst {
 public:
  explicit Heard(E* e) {
    this->notifierIs(Ptr<Qel::PtrInterface const>(e));
    this->isRegisteredNotifieeIs(true);
  }
  int heard = 0;
};
class ChildWatch : public Heard<IntfConfig> {
 public:
  using Heard::Heard;
  void onGmpQuerierConfig() override { ++heard; }
};
class AclWatch : public Heard<Config> {
 public:
  using Heard::Heard;
  void onServiceAclTypeVrfMap() override { ++heard; }
};

// A notifiee of the kind's parent that counts its child notifications.
struct Watch {
  Ptr<ChildWatch> intf;
  Ptr<AclWatch> acl;
  Watch(ChildKind const& kind, Entity& parent) {
    if (kind.id == IntfConfig::gmpQuerierConfigAttrId) {
      intf = Ptr<ChildWatch>(new ChildWatch(&static_cast<IntfConfig&>(parent)));
    } else {
      acl = Ptr<AclWatch>(new AclWatch(&static_cast<Config&>(parent)));
    }
  }
  ~Watch() {
    if (intf) intf->isRegisteredNotifieeIs(false);
    if (acl) acl->isRegisteredNotifieeIs(false);
  }
  int heard() const { return intf ? intf->heard : acl->heard; }
};

// A Config with member Ethernet1 streamed from a, and its replica at b.
struct Streamed {
  Peers p;
  Ptr<Config> config = Routing::Igmp::configFactory(Qel::Name("igmp"));
  Config* replica = nullptr;
  explicit Streamed(bool flowOutMode = false) : p(flowOutMode) {
    config->intfConfigIs(intf(1));
    replica = p.stream(config);
  }
};

TEST(OwnedChildrenTest, AChildIsAnnouncedReplacedAndClearedOnItsParentsLog) {
  for (ChildKind const& kind : kinds()) {
    SCOPED_TRACE(kind.what);
    Streamed s;
    ASSERT_NE(s.replica, nullptr);
    Entity& parent = *kind.parent(*s.config);
    Entity& replicaParent = *kind.parent(*s.replica);
    Qel::EntityId const parentId = idOn(parent, *s.p.a);
    uint64_t const backAtA = s.p.a->stats().framesApplied;

    kind.set(parent, "one");
    std::vector<WaitingFrame> frames = waitingFrames(*s.p.a);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].header, (Log::MsgHeader{parentId, kind.id, 1, 0, Log::announcementAuxWord, 0}));
    Ptr<Entity> const child = kind.get(parent);
    auto const childSa = child->qelNboAttrLogSa(s.p.a->out());
    ASSERT_TRUE(childSa);
    EXPECT_FALSE(childSa->qelFlags().bit(F::announcing));
    ASSERT_EQ(frames[0].body.size(), 4u + 3u + 8u);
    EXPECT_EQ(frames[0].u32At(0), 3u);
    EXPECT_EQ(std::string(frames[0].body.begin() + 4, frames[0].body.begin() + 7), "one");
    EXPECT_EQ(frames[0].u64At(7), childSa->entityId().u64());
    s.p.pump->run();
    Ptr<Entity> const first = kind.get(replicaParent);
    ASSERT_TRUE(first);
    EXPECT_EQ(childName(first), "one");
    EXPECT_EQ(first->parent(), &replicaParent);
    EXPECT_EQ(idOn(*first, *s.p.b), childSa->entityId()) << "made under the sender's entity id";

    kind.set(parent, "one");  // the same name keeps the child: nothing to say
    EXPECT_EQ(s.p.a->out()->committedBytes(), 0u);

    // Another name: the new child is announced, the old one is not removed
    // on the log; the peer's setter replaces it there all the same.
    kind.set(parent, "two");
    frames = waitingFrames(*s.p.a);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].header.attrId, kind.id);
    s.p.pump->run();
    EXPECT_EQ(childName(kind.get(replicaParent)), "two");
    EXPECT_EQ(first->parent(), nullptr) << "the replaced child left its parent at the peer";

    // Cleared: the removal record carries nothing between its tokens.
    kind.del(parent);
    frames = waitingFrames(*s.p.a);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].header, (Log::MsgHeader{parentId, -kind.id, 0, 0, 0, 0}));
    EXPECT_TRUE(frames[0].body.empty());
    s.p.pump->run();
    EXPECT_FALSE(kind.get(replicaParent));
    EXPECT_EQ(s.p.a->stats().framesApplied, backAtA) << "nothing is echoed back";
    EXPECT_EQ(s.p.b->stats().rejected(), 0u) << s.p.b->lastReject();
  }
}

TEST(OwnedChildrenTest, ANewIncarnationOfTheSameNameIsMadeAgainAtThePeer) {
  for (ChildKind const& kind : kinds()) {
    SCOPED_TRACE(kind.what);
    Streamed s;
    ASSERT_NE(s.replica, nullptr);
    Entity& parent = *kind.parent(*s.config);
    Entity& replicaParent = *kind.parent(*s.replica);
    kind.set(parent, "q");
    s.p.pump->run();
    Ptr<Entity> const first = kind.get(replicaParent);
    ASSERT_TRUE(first);
    Watch const watch(kind, replicaParent);

    // Announced again with the same entity id (a resend): the child stays,
    // nothing is heard.
    parent.qelNboAttrLogSa(s.p.a->out())->doThis();
    s.p.pump->run();
    EXPECT_EQ(kind.get(replicaParent).ptr(), first.ptr());
    EXPECT_EQ(watch.heard(), 0);

    // Cleared and set again while the log is full: only the new child's
    // announcement goes, with a new entity id. The peer's child of that name
    // is reported ephemeral and made again (removed, then added).
    s.p.a->out()->sufficientBufferIs(false);
    kind.del(parent);
    kind.set(parent, "q");
    s.p.a->out()->sufficientBufferIs(std::nullopt);
    s.p.pump->run();
    Ptr<Entity> const again = kind.get(replicaParent);
    ASSERT_TRUE(again);
    EXPECT_NE(again.ptr(), first.ptr());
    EXPECT_EQ(childName(again), "q");
    EXPECT_EQ(watch.heard(), 2);
    EXPECT_EQ(idOn(*again, *s.p.b), idOn(*kind.get(parent), *s.p.a));
    EXPECT_EQ(s.p.b->stats().rejected(), 0u) << s.p.b->lastReject();
  }
}

TEST(OwnedChildrenTest, MakerLookupAndRemoverOfTheQuerierChild) {
  Streamed s;
  ASSERT_NE(s.replica, nullptr);
  Ptr<IntfConfig> const m = s.config->intfConfig(intf(1));
  auto* const sa = Peers::adapterOf<IntfConfig::QelNboAttrLogSa>(*m, *s.p.a);
  Ptr<QuerierConfig> const q = m->gmpQuerierConfigIs(Qel::Name("q"));
  auto const child = Qel::ptr_cast<QuerierConfig::QelNboAttrLogSa>(q->qelNboAttrLogSa(s.p.a->out()));
  ASSERT_TRUE(child);
  EXPECT_EQ(child->notifier().ptr(), q.ptr());
  s.p.pump->run();
  // Twice: the same adapter with the new call's notification bits, one more
  // announcement, whatever log is passed; the lookup stays null.
  child->qelFlags().bitIs(0x1000, true);
  auto const again = sa->gmpQuerierConfigNboAttrLogAdapterIs(
      Log::Demuxer::defaultFlags(), q, 1, Ptr<Log::Out>(new Log::Out), nullptr);
  EXPECT_EQ(again.ptr(), child.ptr());
  EXPECT_FALSE(child->qelFlags().bit(0x1000));
  EXPECT_FALSE(child->qelFlags().bit(F::announcing));
  EXPECT_EQ(waitingAttrIds(*s.p.a), std::vector<AttributeId>{IntfConfig::gmpQuerierConfigAttrId});
  EXPECT_FALSE(sa->gmpQuerierConfigNboAttrLogAdapter(q.ptr()));
  // Remover: null or a child without adapter gives null; the child's adapter
  // leaves the log, nothing is written.
  s.p.pump->run();
  EXPECT_FALSE(sa->gmpQuerierConfigNboAttrLogAdapterDel(nullptr));
  EXPECT_FALSE(sa->gmpQuerierConfigNboAttrLogAdapterDel(Ptr<QuerierConfig>(new QuerierConfig(Qel::Name("x")))));
  EXPECT_EQ(sa->gmpQuerierConfigNboAttrLogAdapterDel(q).ptr(), child.ptr());
  EXPECT_EQ(s.p.a->out()->committedBytes(), 0u);
  EXPECT_FALSE(q->qelNboAttrLogSa(s.p.a->out()));
  EXPECT_EQ(child->nboAttrLogOut(), nullptr);
  // The descriptor hook takes it up again, announced; a name that only
  // begins like the attribute's goes to the base type's hook.
  _qel_Routing_Igmp_IntfConfig::childAttrLogIs(&IntfConfig::_qelType, "gmpQuerierConfigs", q, s.p.a->out());
  EXPECT_FALSE(q->qelNboAttrLogSa(s.p.a->out()));
  _qel_Routing_Igmp_IntfConfig::childAttrLogIs(&IntfConfig::_qelType, "gmpQuerierConfig", q, s.p.a->out());
  EXPECT_TRUE(q->qelNboAttrLogSa(s.p.a->out()));
  EXPECT_EQ(waitingAttrIds(*s.p.a), std::vector<AttributeId>{IntfConfig::gmpQuerierConfigAttrId});
  // The same for the service ACL child of the root.
  Ptr<ServiceAclTypeVrfMap> const acl = s.config->serviceAclTypeVrfMapIs(Qel::Name("acl"));
  auto* const root = Peers::adapterOf<Config::QelNboAttrLogSa>(*s.config, *s.p.a);
  EXPECT_FALSE(root->serviceAclTypeVrfMapNboAttrLogAdapter(acl.ptr()));
  ASSERT_TRUE(root->serviceAclTypeVrfMapNboAttrLogAdapterDel(acl));
  _qel_Routing_Igmp_Config::childAttrLogIs(&Config::_qelType, "serviceAclTypeVrfMap", acl, s.p.a->out());
  EXPECT_TRUE(acl->qelNboAttrLogSa(s.p.a->out()));
  s.p.pump->run();
  EXPECT_EQ(digestWithChildren(*s.replica), digestWithChildren(*s.config));
  EXPECT_EQ(s.p.b->stats().rejected(), 0u) << s.p.b->lastReject();
}

TEST(OwnedChildrenTest, RemountTakesTheChildrensAdaptersOffTheLog) {
  Streamed s;
  ASSERT_NE(s.replica, nullptr);
  Ptr<IntfConfig> const bare = s.config->intfConfigIs(intf(2));  // no querier child
  Ptr<QuerierConfig> const q = s.config->intfConfig(intf(1))->gmpQuerierConfigIs(Qel::Name("q"));
  Ptr<ServiceAclTypeVrfMap> const acl = s.config->serviceAclTypeVrfMapIs(Qel::Name("acl"));
  s.p.pump->run();
  ASSERT_TRUE(q->qelNboAttrLogSa(s.p.a->out()) && acl->qelNboAttrLogSa(s.p.a->out()));
  // A member remounted alone takes its child along; one without a child
  // only moves itself.
  bare->qelNboAttrLogSa(s.p.a->out())->doRemountSelf(nullptr);
  EXPECT_FALSE(bare->qelNboAttrLogSa(s.p.a->out()));
  Ptr<Entity::QelNboAttrLogSa> const member = s.config->intfConfig(intf(1))->qelNboAttrLogSa(s.p.a->out());
  member->doRemountSelf(nullptr);
  EXPECT_FALSE(q->qelNboAttrLogSa(s.p.a->out()));
  // The root takes the rest: the ACL child's adapter leaves too.
  ASSERT_TRUE(acl->qelNboAttrLogSa(s.p.a->out()));
  s.p.adapter->doRemountSelf(nullptr);
  EXPECT_FALSE(acl->qelNboAttrLogSa(s.p.a->out()));
  EXPECT_FALSE(s.config->qelNboAttrLogSa(s.p.a->out()));
  EXPECT_EQ(s.p.a->out()->committedBytes(), 0u) << "a remount writes nothing";
}

void fillWithChildren(Config& c, uint32_t from, uint32_t to) {
  for (uint32_t n = from; n < to; ++n) {
    Ptr<IntfConfig> const m = c.intfConfigIs(intf(n));
    m->enabledIs(n % 2 == 0);
    if (n % 3 != 0) m->gmpQuerierConfigIs(Qel::Name("q" + std::to_string(n)));
  }
}

TEST(OwnedChildrenTest, WalksCutAtEveryBudgetBringTheChildrenAcross) {
  for (bool flowOutMode : {false, true}) {
    for (uint32_t budget : {1u, 2u, 3u, 5u, UINT32_MAX}) {
      SCOPED_TRACE(std::string(flowOutMode ? "flow-out mode" : "immediate mode") + " budget " +
                   std::to_string(budget));
      Peers p(flowOutMode);
      p.a->out()->capacityIs(300);  // room for about one record beyond the reserve
      p.a->out()->reserveIs(200);
      Ptr<Config> const config = Routing::Igmp::configFactory(Qel::Name("igmp"));
      config->serviceAclTypeVrfMapIs(Qel::Name("acl"));
      fillWithChildren(*config, 1, 20);
      p.adapter = p.a->rootIs(config);
      p.pump->run(budget);
      ASSERT_NE(p.replica(), nullptr);
      EXPECT_EQ(digestWithChildren(*p.replica()), digestWithChildren(*config));
      // Children replaced, cleared and added while the buffer stays small.
      for (uint32_t n = 1; n < 20; n += 2) {
        Ptr<IntfConfig> const m = config->intfConfig(intf(n));
        n % 4 == 1 ? (void)m->gmpQuerierConfigDel() : (void)m->gmpQuerierConfigIs(Qel::Name("r" + std::to_string(n)));
      }
      config->serviceAclTypeVrfMapIs(Qel::Name("acl2"));
      fillWithChildren(*config, 20, 30);
      p.pump->run(budget);
      EXPECT_EQ(digestWithChildren(*p.replica()), digestWithChildren(*config));
      config->serviceAclTypeVrfMapDel();
      p.pump->run(budget);
      EXPECT_EQ(digestWithChildren(*p.replica()), digestWithChildren(*config));
      EXPECT_EQ(p.b->stats().rejected(), 0u) << p.b->lastReject();
      EXPECT_EQ(p.a->stats().framesApplied, 0u) << "nothing is echoed back";
    }
  }
}

TEST(OwnedChildrenTest, AChildThatCannotGoNowIsOwedAndSentLater) {
  for (bool flowOutMode : {false, true}) {
    SCOPED_TRACE(flowOutMode ? "flow-out mode" : "immediate mode");
    Streamed s(flowOutMode);
    ASSERT_NE(s.replica, nullptr);
    Ptr<IntfConfig> const m = s.config->intfConfig(intf(1));
    auto* const sa = Peers::adapterOf<IntfConfig::QelNboAttrLogSa>(*m, *s.p.a);
    // No room: nothing is written, the child's bit is owed.
    s.p.a->out()->sufficientBufferIs(false);
    m->gmpQuerierConfigIs(Qel::Name("q"));
    EXPECT_EQ(s.p.a->out()->committedBytes(), 0u);
    ASSERT_TRUE(sa->flowOut());
    EXPECT_TRUE(sa->flowOut()->qelDirtyBit(0x400));
    if (flowOutMode) {
      EXPECT_EQ(sa->flowOut()->attrId(), IntfConfig::gmpQuerierConfigAttrId);
    }
    s.p.a->out()->sufficientBufferIs(std::nullopt);
    s.p.pump->run();
    EXPECT_EQ(digestWithChildren(*s.replica), digestWithChildren(*s.config));
    // No entity id for the child's adapter: owed, the walk asked to stop;
    // the handler returns normally and the child goes once ids are back.
    s.p.a->entityIdLimitIs(0);
    Ptr<ServiceAclTypeVrfMap> const acl = s.config->serviceAclTypeVrfMapIs(Qel::Name("acl"));
    auto* const root = Peers::adapterOf<Config::QelNboAttrLogSa>(*s.config, *s.p.a);
    ASSERT_TRUE(root->flowOut());
    EXPECT_TRUE(root->flowOut()->qelDirtyBit(0x8));
    EXPECT_TRUE(root->flowOut()->qelDataBits() & Log::FlowOut::dataBitStop);
    EXPECT_FALSE(acl->qelNboAttrLogSa(s.p.a->out())->qelFlags().bit(F::announcing));
    s.p.pump->run();
    EXPECT_FALSE(s.replica->serviceAclTypeVrfMap());
    s.p.a->entityIdLimitIs(std::nullopt);
    s.p.pump->run();
    EXPECT_EQ(digestWithChildren(*s.replica), digestWithChildren(*s.config));
    EXPECT_EQ(s.p.b->stats().rejected(), 0u) << s.p.b->lastReject();
  }
}

TEST(OwnedChildrenTest, ATransactionStartMarksTheAclChildAndNoEndDeletesIt) {
  Streamed s;
  ASSERT_NE(s.replica, nullptr);
  s.config->serviceAclTypeVrfMapIs(Qel::Name("acl"));
  s.p.pump->run();
  Ptr<ServiceAclTypeVrfMap> const child = s.replica->serviceAclTypeVrfMap();
  ASSERT_TRUE(child);
  auto const childSa = child->qelNboAttrLogSa(s.p.b->out());
  ASSERT_TRUE(childSa);
  Qel::EntityId const rootId = idOn(*s.replica, *s.p.b);
  auto const marker = [&](uint32_t type) {
    std::vector<uint8_t> const bytes =
        frame({rootId, Config::serviceAclTypeVrfMapAttrId, 0, 8, 0, Log::auxFlagTransaction},
              [type](FrameBytes& f) { f.u32(type), f.u32(0); });
    s.p.b->bytesIs(bytes.data(), bytes.size());
  };
  marker(Qel::StreamAdapter::attrTransactionAbort);
  EXPECT_FALSE(childSa->qelFlags().isMarkedForDeletion());
  marker(Qel::StreamAdapter::attrTransactionStart);
  EXPECT_TRUE(childSa->qelFlags().isMarkedForDeletion());
  marker(Qel::StreamAdapter::attrTransactionEnd);
  EXPECT_EQ(s.replica->serviceAclTypeVrfMap().ptr(), child.ptr()) << "an end never deletes an owned child";
  // The child's announcement clears the mark again.
  marker(Qel::StreamAdapter::attrTransactionStart);
  s.config->qelNboAttrLogSa(s.p.a->out())->doThis();
  s.p.pump->run();
  EXPECT_FALSE(childSa->qelFlags().isMarkedForDeletion());
  EXPECT_EQ(s.p.b->stats().rejected(), 0u) << s.p.b->lastReject();
}

TEST(OwnedChildrenTest, HostileChildRecordsAreRejectedCleanly) {
  using Reject = Log::Demuxer::Reject;
  struct Case {
    char const* what;
    bool toParent;  // addressed to the member's id, else to an id nobody has
    AttributeId attrId;
    std::function<void(FrameBytes&)> body;
    Reject reason;
  };
  auto const name = [](FrameBytes& f, char const* text) {
    f.u32(uint32_t(std::string(text).size()));
    for (char c : std::string(text)) f.u8(uint8_t(c));
  };
  std::vector<Case> const cases = {
      {"a child for a missing parent", false, 269, [&](FrameBytes& f) { name(f, "q"), f.u64(0x7777000000000004ull); },
       Reject::unknownEntity},
      {"a removal for a missing parent", false, -269, nullptr, Reject::unknownEntity},
      {"an announcement without the child's id", true, 269, [&](FrameBytes& f) { name(f, "q"); },
       Reject::truncatedValue},
      {"a name longer than the message", true, 269, [](FrameBytes& f) { f.u32(1000), f.u8('q'); },
       Reject::truncatedValue},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Streamed s;
    ASSERT_NE(s.replica, nullptr);
    IntfConfig& member = *s.replica->intfConfig(intf(1));
    Qel::EntityId const memberId = idOn(member, *s.p.b);
    Qel::EntityId const id = c.toParent ? memberId : Qel::EntityId::fromU64(0x7777000000000002ull);
    std::vector<uint8_t> const bytes = frame(
        {id, c.attrId, c.attrId > 0 ? uint8_t(1) : uint8_t(0), 0, c.attrId > 0 ? Log::announcementAuxWord : 0, 0},
        c.body);
    s.p.b->bytesIs(bytes.data(), bytes.size());
    EXPECT_EQ(s.p.b->stats().rejectedFor(c.reason), 1u) << s.p.b->lastReject();
    EXPECT_EQ(s.p.b->stats().rejected(), 1u) << s.p.b->lastReject();
    EXPECT_FALSE(member.gmpQuerierConfig());
    EXPECT_FALSE(Peers::adapterOf<IntfConfig::QelNboAttrLogSa>(member, *s.p.b)->qelFlags().isActive());
    // The stream stays in step.
    s.config->intfConfig(intf(1))->gmpQuerierConfigIs(Qel::Name("z"));
    s.p.pump->run();
    EXPECT_EQ(digestWithChildren(*s.replica), digestWithChildren(*s.config));
  }
}

TEST(OwnedChildrenTest, AChildTypeStreamedOnItsOwnAnnouncesItselfAndIsMadeAtThePeer) {
  Peers p;
  Ptr<QuerierConfig> const q(new QuerierConfig(Qel::Name("alone")));
  Ptr<Entity::QelNboAttrLogSa> const sa = p.a->rootIs(q);
  ASSERT_TRUE(Qel::ptr_cast<QuerierConfig::QelNboAttrLogSa>(sa));
  std::vector<WaitingFrame> const frames = waitingFrames(*p.a);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header, (Log::MsgHeader{Log::orphanEntityId, Log::orphanAttrId, 1, 0, 0, 0}));
  EXPECT_FALSE(sa->qelFlags().bit(F::announcing));
  p.pump->run();
  ASSERT_EQ(p.b->remoteRoots().size(), 1u);
  auto* const replica = dynamic_cast<QuerierConfig*>(p.b->remoteRoots()[0].ptr());
  ASSERT_NE(replica, nullptr);
  EXPECT_EQ(replica->name(), q->name());
  EXPECT_EQ(idOn(*replica, *p.b), sa->entityId());
  EXPECT_EQ(p.b->stats().rejected(), 0u) << p.b->lastReject();
}

}  // namespace

namespace {

// The extended member form addressed to a replica: header end, key end, the
// id list, the discarded word (positive attributes), then the body.
struct Extended {
  char const* what;
  bool toConfig;  // else to the member Ethernet1
  AttributeId attrId;  // 144 or -144
  std::vector<AttributeId> ids;
  bool body;            // a name and an entity id follow
  int keyEndShift;      // key end relative to the end of the name (0: none given)
  std::optional<Log::Demuxer::Reject> reason;
  char const* childAfter;  // the child's name at the replica afterwards ("-": none)
};

TEST(OwnedChildrenTest, TheExtendedMemberFormReachesTheChildren) {
  using Reject = Log::Demuxer::Reject;
  std::vector<Extended> const cases = {
      {"an unknown id passed over, padding up to the key end", false, 144, {999, 269}, true, 2, std::nullopt, "x"},
      {"the removal form", false, -144, {-269}, false, 0, std::nullopt, "-"},
      {"the ACL child of the root", true, 144, {270, 260}, true, 0, std::nullopt, "x"},
      {"no id of the scan set", false, 144, {999, 258}, false, 0, Reject::unknownAttribute, "q"},
      {"no id at all", false, 144, {}, false, 0, Reject::unknownAttribute, "q"},
      {"a key end behind the name", false, 144, {269}, true, -2, Reject::truncatedValue, "q"},
  };
  for (Extended const& c : cases) {
    SCOPED_TRACE(c.what);
    Streamed s;
    ASSERT_NE(s.replica, nullptr);
    s.config->intfConfig(intf(1))->gmpQuerierConfigIs(Qel::Name("q"));
    s.config->serviceAclTypeVrfMapIs(Qel::Name("q"));
    s.p.pump->run();
    Entity& target = c.toConfig ? static_cast<Entity&>(*s.replica) : *s.replica->intfConfig(intf(1));
    uint32_t const headerEnd = 4 + 4 * uint32_t(c.ids.size());
    uint32_t const nameEnd = headerEnd + (c.attrId > 0 ? 4 : 0) + 4 + 1;
    uint32_t const keyEnd = c.keyEndShift ? uint32_t(int(nameEnd) + c.keyEndShift) : 0;
    std::vector<uint8_t> const bytes = frame({idOn(target, *s.p.b), c.attrId, 1, 0, 0, 0}, [&](FrameBytes& f) {
      f.u16(uint16_t(headerEnd)), f.u16(uint16_t(keyEnd));
      for (AttributeId id : c.ids) f.u32(uint32_t(id));
      if (c.attrId > 0) f.u32(0xdeadbeef);
      if (!c.body) return;
      f.u32(1), f.u8('x');
      for (int pad = 0; pad < c.keyEndShift; ++pad) f.u8(0xee);
      f.u64(0x1001);
    });
    s.p.b->bytesIs(bytes.data(), bytes.size());
    EXPECT_EQ(s.p.b->stats().rejected(), c.reason ? 1u : 0u) << s.p.b->lastReject();
    if (c.reason) {
      EXPECT_EQ(s.p.b->stats().rejectedFor(*c.reason), 1u) << s.p.b->lastReject();
    }
    Ptr<Entity> const child = c.toConfig ? Ptr<Entity>(s.replica->serviceAclTypeVrfMap())
                                         : Ptr<Entity>(s.replica->intfConfig(intf(1))->gmpQuerierConfig());
    EXPECT_EQ(childName(child), c.childAfter);
    if (child && std::string(c.childAfter) == "x") {
      EXPECT_EQ(idOn(*child, *s.p.b).u64(), 0x1001u) << "bound to the id after the key end";
    }
  }
}

}  // namespace

namespace {

TEST(OwnedChildrenTest, TheHandlerPathConsumesTheRecordAndSendsTheLocalChild) {
  Streamed s;
  ASSERT_NE(s.replica, nullptr);
  Ptr<IntfConfig> const m = s.config->intfConfig(intf(1));
  m->gmpQuerierConfigIs(Qel::Name("mine"));
  s.p.pump->run();
  auto* const sa = Peers::adapterOf<IntfConfig::QelNboAttrLogSa>(*m, *s.p.a);
  // A record handed in with its input: the name and id are read, the
  // entity keeps its child, and the handler announces that child.
  Ptr<Log::In> const in(new Log::In(64));
  FrameBytes f;
  f.u32(5);
  for (char c : std::string("other")) f.u8(uint8_t(c));
  f.u64(0x2001);
  in->bytesIs(f.bytes.data(), uint32_t(f.bytes.size()));
  sa->handleAttrDeserialization(IntfConfig::gmpQuerierConfigAttrId, {}, 0, in);
  EXPECT_EQ(in->unread(), 8u) << "the name is consumed; the id is the runtime's";
  EXPECT_EQ(m->gmpQuerierConfig()->name(), Qel::Name("mine"));
  std::vector<WaitingFrame> const frames = waitingFrames(*s.p.a);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header.attrId, IntfConfig::gmpQuerierConfigAttrId);
  EXPECT_EQ(frames[0].u64At(8), idOn(*m->gmpQuerierConfig(), *s.p.a).u64());
  // The removal form reads nothing and sends the local state too.
  s.p.pump->run();
  sa->handleAttrDeserialization(-IntfConfig::gmpQuerierConfigAttrId, {}, 0, in);
  EXPECT_EQ(in->unread(), 8u);
  EXPECT_EQ(waitingAttrIds(*s.p.a), std::vector<AttributeId>{IntfConfig::gmpQuerierConfigAttrId});
}

TEST(OwnedChildrenTest, TheHookLeavesAChildOfAParentWithoutAdapterAlone) {
  Peers p;
  Ptr<IntfConfig> const loose = Routing::Igmp::intfConfigFactory(intf(1));
  Ptr<QuerierConfig> const q = loose->gmpQuerierConfigIs(Qel::Name("q"));
  _qel_Routing_Igmp_IntfConfig::childAttrLogIs(&IntfConfig::_qelType, "gmpQuerierConfig", q, p.a->out());
  EXPECT_FALSE(q->qelNboAttrLogSa(p.a->out()));
  Ptr<ServiceAclTypeVrfMap> const orphan(new ServiceAclTypeVrfMap(Qel::Name("acl")));
  _qel_Routing_Igmp_Config::childAttrLogIs(&Config::_qelType, "serviceAclTypeVrfMap", orphan, p.a->out());
  EXPECT_FALSE(orphan->qelNboAttrLogSa(p.a->out()));
  EXPECT_EQ(p.a->out()->committedBytes(), 0u);
}

TEST(OwnedChildrenTest, AReadOnlyProxyRefusesALocalChildWrite) {
  Streamed s;
  ASSERT_NE(s.replica, nullptr);
  Ptr<IntfConfig> const m = s.config->intfConfig(intf(1));
  Peers::adapterOf<IntfConfig::QelNboAttrLogSa>(*m, *s.p.a)->qelFlags().bitIs(F::readOnlyProxy, true);
  try {
    m->gmpQuerierConfigIs(Qel::Name("q"));
    ADD_FAILURE() << "no read-only error";
  } catch (Qel::ReadOnlyException const& e) {
    EXPECT_NE(std::string(e.what()).find("'gmpQuerierConfig'"), std::string::npos) << e.what();
  }
  EXPECT_EQ(s.p.a->out()->committedBytes(), 0u);
}

}  // namespace
