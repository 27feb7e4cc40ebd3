// The service ACL map: its entries (VRF to ACL name) as an entity
// collection, on the attribute log and through its reflective hooks. Entries
// replicate both ways without echo, one record each; a full resend deletes
// at the peer what the sender no longer has; a walk stopped anywhere ends in
// step; entries owed while the output is full go later; hostile records are
// refused and change nothing.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Acl/ServiceAclTypeVrfMap.h"
#include "Qel/GenericIfImpl.h"
#include "support/AttrLogEnds.h"

namespace {

using Acl::ServiceAclTypeVrfMap;
using Qel::Ptr;
using Qel::String;
using TestSupport::AttrLogEnds;
namespace Log = Qel::NboAttrLog;

L3::VrfName vrf(uint32_t n) { return L3::VrfName(String("vrf" + std::to_string(n))); }

// One line for a whole map, such as "ip vrf1:acl1 vrf2:acl2", in the map's own order. Two maps
// with the same line have the same name, keys and ACL names, so the tests compare origin and
// replica with it.
std::string entries(ServiceAclTypeVrfMap const& m) {
  std::ostringstream os;
  os << m.name();
  for (auto const& [key, entry] : m.aclNameMap()) os << " " << key << ":" << entry.aclName;
  return os.str();
}

// Keeps the key of each notification in order of arrival. Setting and deleting an entry arrive
// through the same call, so the list tells which key was touched but not how.
struct Heard : ServiceAclTypeVrfMap::NotifieeConst {
  explicit Heard(ServiceAclTypeVrfMap* m) {
    notifierIs(Ptr<Qel::PtrInterface const>(m));
    isRegisteredNotifieeIs(true);
  }
  void onAclName(L3::VrfName const& key) override { keys.push_back(key.stringValue().stringValue()); }
  std::vector<std::string> keys;
};

TEST(ServiceAclTypeVrfMapTest, EntriesNotifyOnlyWhatChanges) {
  Ptr<ServiceAclTypeVrfMap> const m(new ServiceAclTypeVrfMap(Qel::Name("ip")));
  Heard heard(m.ptr());
  // The version follows the set of keys, not the values: adding vrf1 moves it by one, while the
  // repeated write and the change to acl-b leave it alone.
  uint32_t const v0 = m->aclNameVersion();
  m->aclNameIs(vrf(1), "acl-a");
  m->aclNameIs(vrf(1), "acl-a");  // unchanged: nothing
  m->aclNameIs(vrf(1), "acl-b");  // changed: heard, the keys stay
  EXPECT_EQ(m->aclNameVersion(), v0 + 1);
  m->aclNameIs(vrf(2), "");  // an empty name is an entry too
  // aclName() gives an empty string for an absent key as well, so only aclNameContains() tells an
  // empty entry from none.
  EXPECT_TRUE(m->aclNameContains(vrf(2)));
  EXPECT_EQ(m->aclNameDel(vrf(3)), String()) << "absent: nothing";
  EXPECT_EQ(m->aclNameDel(vrf(1)), String("acl-b"));
  EXPECT_EQ(m->aclName(vrf(1)), String());
  m->aclNameDelAll();
  // In order: vrf1 added, vrf1 changed, vrf2 added, vrf1 deleted, vrf2 removed by aclNameDelAll.
  // The unchanged write and the deletion of the absent vrf3 add nothing.
  EXPECT_EQ(heard.keys, (std::vector<std::string>{"vrf1", "vrf1", "vrf2", "vrf1", "vrf2"}));
  EXPECT_TRUE(m->aclNameMap().empty());
}

TEST(ServiceAclTypeVrfMapTest, EntriesReplicateBothWaysWithoutEcho) {
  // Both modes have to give the same records and the same end state.
  for (bool flowOutMode : {false, true}) {
    SCOPED_TRACE(flowOutMode ? "flow-out mode" : "immediate mode");
    AttrLogEnds p(flowOutMode);
    Ptr<ServiceAclTypeVrfMap> const m(new ServiceAclTypeVrfMap(Qel::Name("ip")));
    for (uint32_t n = 1; n <= 5; ++n) m->aclNameIs(vrf(n), String("acl" + std::to_string(n)));
    ServiceAclTypeVrfMap* const replica = p.stream(m);
    ASSERT_NE(replica, nullptr);
    EXPECT_EQ(entries(*replica), entries(*m));
    // Both marks are taken after the first replication, so the checks below count only what the
    // next changes cause.
    uint64_t const backAtA = p.a->stats().framesApplied;
    size_t const from = p.a->out()->committedBytes();
    m->aclNameIs(vrf(2), "acl-two");
    (void)m->aclNameDel(vrf(4));
    // Has to be read before the pump runs, while the two records still wait in the output.
    auto const records = TestSupport::waitingMessages(*p.a->out(), from);
    ASSERT_EQ(records.size(), 2u);
    // Setting an entry carries the attribute id, 258; deleting one carries the same id negated.
    EXPECT_EQ(records[0].header, (Log::MsgHeader{p.adapter->entityId(), 258, 1, 0, 0, 0}));
    // Each string is a 4-byte length and then its bytes: 4 + "vrf2" and 4 + "acl-two" make 19.
    EXPECT_EQ(records[0].body.size(), 4u + 4 + 4 + 7) << "the VRF name, then the ACL name";
    EXPECT_EQ(records[1].header, (Log::MsgHeader{p.adapter->entityId(), -258, 1, 0, 0, 0}));
    EXPECT_EQ(records[1].body.size(), 4u + 4) << "the VRF name alone";
    p.pump->run();
    EXPECT_EQ(entries(*replica), entries(*m));
    EXPECT_EQ(p.a->stats().framesApplied, backAtA) << "not echoed";
    // The replica's own entries go to the origin.
    replica->aclNameIs(vrf(9), "from-replica");
    (void)replica->aclNameDel(vrf(1));
    p.pump->run();
    EXPECT_EQ(entries(*m), entries(*replica));
    // Two frames more than before: one for the entry the replica set and one for the entry it
    // deleted.
    EXPECT_EQ(p.a->stats().framesApplied, backAtA + 2);
    EXPECT_EQ(p.a->stats().rejected() + p.b->stats().rejected(), 0u) << p.a->lastReject() << p.b->lastReject();
  }
}

TEST(ServiceAclTypeVrfMapTest, AResendDeletesWhatTheSenderNoLongerHas) {
  AttrLogEnds p;
  Ptr<ServiceAclTypeVrfMap> const m(new ServiceAclTypeVrfMap(Qel::Name("ip")));
  for (uint32_t n = 1; n <= 4; ++n) m->aclNameIs(vrf(n), String("acl" + std::to_string(n)));
  ServiceAclTypeVrfMap* const replica = p.stream(m);
  ASSERT_NE(replica, nullptr);
  // Unsaid on both sides: the sender drops an entry, the replica gains one.
  auto* const sa = static_cast<ServiceAclTypeVrfMap::QelNboAttrLogSa*>(p.adapter.ptr());
  // A change made while the adapter is muted produces no record, which is how the two sides are
  // brought apart without either one hearing of it. The flag is cleared again before the resend,
  // which has to be written.
  sa->qelFlags().bitIs(Qel::AttrLogFlags::muted, true);
  (void)m->aclNameDel(vrf(2));
  sa->qelFlags().bitIs(Qel::AttrLogFlags::muted, false);
  auto const rsa = replica->qelNboAttrLogSa(p.b->out());
  rsa->qelFlags().bitIs(Qel::AttrLogFlags::muted, true);
  replica->aclNameIs(vrf(7), "stale");
  rsa->qelFlags().bitIs(Qel::AttrLogFlags::muted, false);
  // Taken before the resend, so that any record the replica writes while it applies the deletions
  // would show.
  uint64_t const written = p.b->out()->messages();
  // Starts a new walk over the whole entity on the existing adapter. The replica has to drop vrf2
  // and vrf7, neither of which the sender holds now.
  p.a->createFlowOut(Ptr<Qel::StreamAdapter>(sa), Qel::ConnectDesc(), false, 0);
  p.pump->run();
  EXPECT_EQ(entries(*replica), entries(*m));
  EXPECT_EQ(p.b->out()->messages(), written) << "the deletions are not sent back";
}

TEST(ServiceAclTypeVrfMapTest, AWalkStoppedAtEveryBudgetWhileEntriesChangeEndsInStep) {
  // With ten entries, budgets from 1 to 12 stop the walk at different places, so the changes below
  // can hit keys already sent as well as keys still to come.
  for (uint32_t budget = 1; budget <= 12; ++budget) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    AttrLogEnds p;
    Ptr<ServiceAclTypeVrfMap> const m(new ServiceAclTypeVrfMap(Qel::Name("ip")));
    for (uint32_t n = 1; n <= 10; ++n) m->aclNameIs(vrf(n), String("acl" + std::to_string(n)));
    p.adapter = p.a->rootIs(m);
    p.pump->transfer();
    // Each change is made only if the walk is still going in that round; a large budget may end
    // the loop before all three. The comparison at the end holds either way, since it is made
    // against the map as it then stands.
    for (uint32_t round = 0; p.a->runFlowOuts(budget); ++round) {
      p.pump->transfer();
      if (round == 1) (void)m->aclNameDel(vrf(3));
      if (round == 2) m->aclNameIs(vrf(11), "late");
      if (round == 3) m->aclNameIs(vrf(1), "changed");
    }
    p.pump->run();
    ASSERT_FALSE(p.b->remoteRoots().empty());
    EXPECT_EQ(entries(*static_cast<ServiceAclTypeVrfMap*>(p.b->remoteRoots()[0].ptr())), entries(*m));
    EXPECT_EQ(p.b->stats().rejected(), 0u) << p.b->lastReject();
  }
}

TEST(ServiceAclTypeVrfMapTest, EntriesOwedWhileTheOutputIsFullGoWithTheirStateOfThen) {
  AttrLogEnds p;
  Ptr<ServiceAclTypeVrfMap> const m(new ServiceAclTypeVrfMap(Qel::Name("ip")));
  m->aclNameIs(vrf(1), "one");
  ServiceAclTypeVrfMap* const replica = p.stream(m);
  ASSERT_NE(replica, nullptr);
  // Forces the output to report itself full, whatever it holds; nullopt below withdraws the forced
  // answer.
  p.a->out()->sufficientBufferIs(false);
  size_t const from = p.a->out()->committedBytes();
  // Each round changes both keys, and vrf1 is deleted and set again. What is owed must be the key,
  // not each change: at the end vrf2 is "v49" and vrf1 is gone, which takes two records instead of
  // one for each of the 151 changes.
  for (uint32_t n = 0; n < 50; ++n) {
    m->aclNameIs(vrf(2), String("v" + std::to_string(n)));
    (void)m->aclNameDel(vrf(1));
    m->aclNameIs(vrf(1), String("w" + std::to_string(n)));
  }
  (void)m->aclNameDel(vrf(1));
  EXPECT_EQ(p.a->out()->committedBytes(), from);
  p.a->out()->sufficientBufferIs(std::nullopt);
  // Runs until no walk has anything left, so that the count below covers all that was owed.
  while (p.a->runFlowOuts(100)) {
  }
  EXPECT_EQ(TestSupport::waitingMessages(*p.a->out(), from).size(), 2u) << "one record per owed key";
  p.pump->run();
  EXPECT_EQ(entries(*replica), entries(*m));
}

TEST(ServiceAclTypeVrfMapTest, HostileRecordsAreRefusedAndChangeNothing) {
  using Reject = Log::Demuxer::Reject;
  // The reason is part of each case, so a record refused for some other cause fails the test too.
  struct Case {
    char const* what;
    Qel::AttributeId attrId;
    TestSupport::PeerFrame body;
    Reject reason;
  };
  // Each body breaks one thing: 101 bytes is one over the limit for a VRF name, and the ACL name
  // that claims 90 bytes is followed by a single one.
  std::vector<Case> const cases = {
      {"a VRF name over 100 bytes", 258, TestSupport::PeerFrame().text(std::string(101, 'v')).text("acl"),
       Reject::badValue},
      {"an entry without its ACL name", 258, TestSupport::PeerFrame().text("vrf1"), Reject::truncatedValue},
      {"an ACL name longer than the record", 258, TestSupport::PeerFrame().text("vrf1").u32(90).u8('a'),
       Reject::truncatedValue},
      {"a removal without its VRF", -258, TestSupport::PeerFrame(), Reject::truncatedValue},
  };
  AttrLogEnds p;
  Ptr<ServiceAclTypeVrfMap> const m(new ServiceAclTypeVrfMap(Qel::Name("ip")));
  m->aclNameIs(vrf(1), "one");
  ServiceAclTypeVrfMap* const replica = p.stream(m);
  ASSERT_NE(replica, nullptr);
  std::string const was = entries(*replica);
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t const before = p.b->stats().rejectedFor(c.reason);
    // The header names the real entity and a known attribute, so that only the body can be the
    // ground for refusal.
    auto const bytes = c.body.bytes({p.adapter->entityId(), c.attrId, 1, 0, 0, 0});
    p.b->bytesIs(bytes.data(), bytes.size());
    EXPECT_EQ(p.b->stats().rejectedFor(c.reason), before + 1) << p.b->lastReject();
    EXPECT_EQ(entries(*replica), was);
    // The adapter's active flag must not stay set after a refused record.
    EXPECT_FALSE(replica->qelNboAttrLogSa(p.b->out())->qelFlags().isActive());
  }
}

// The key arrives untyped. The cast holds because the one attribute observed here is keyed by
// VrfName; an attribute with another key type would need its own case by id.
struct Observer : Qel::GenericIf::NotifieeConst {
  void onRawAttribute(uint32_t attrId, void const* key) override {
    heard.push_back(std::to_string(attrId) + " " + static_cast<L3::VrfName const*>(key)->stringValue().stringValue());
  }
  std::vector<std::string> heard;
};

TEST(ServiceAclTypeVrfMapTest, ReflectiveHooksReadWriteWalkAndObserve) {
  Qel::QelType const& type = ServiceAclTypeVrfMap::_qelType;
  Qel::GenericIf::Args args;
  args.push_back(Qel::genericIfOf(Qel::Name("ip")));
  Ptr<Qel::GenericIf const> const g = type.genericIfFromCtorArgs(&type, args, false);
  // The untyped pointer is taken as an Entity first and only then cast down to the map; casting
  // straight from void* to the map would skip any pointer adjustment between the two types.
  auto* const m = static_cast<ServiceAclTypeVrfMap*>(static_cast<Qel::Entity*>(g->voidPtrIs(&type)));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->name(), Qel::Name("ip"));
  Observer observer;
  Ptr<Qel::PtrInterface::NotifieeConst> const n = type.genericIfNotifiee(&observer);
  n->notifierIs(Ptr<Qel::PtrInterface const>(m));
  n->isRegisteredNotifieeIs(true);

  L3::VrfName one = vrf(1), two = vrf(2), three = vrf(3);
  String aclA("acl-a"), aclB("acl-b");
  (void)g->attributeOp("aclName", Qel::GenericIf::opWrite, &two, &aclB);
  (void)g->attributeOp("aclName", Qel::GenericIf::opWrite, &one, &aclA);
  EXPECT_EQ(m->aclName(vrf(2)), String("acl-b"));
  // Notifications come in the order of the writes, vrf2 first, unlike the walk below, which goes
  // by key.
  EXPECT_EQ(observer.heard, (std::vector<std::string>{"258 vrf2", "258 vrf1"}));
  EXPECT_EQ(Qel::genericValue<String>(*g->attributeOp("aclName", Qel::GenericIf::opRead, &one)), String("acl-a"));
  EXPECT_EQ(Qel::genericValue<String>(*g->attributeOp("aclName", Qel::GenericIf::opRead, &three)), String());
  // Still two: reading the absent vrf3 has not created an entry.
  EXPECT_EQ(Qel::genericValue<unsigned int>(*g->attributeOp("aclName", Qel::GenericIf::opMemberCount)), 2u);
  EXPECT_EQ(Qel::genericValue<unsigned int>(*g->attributeOp("aclName", Qel::GenericIf::opVersion)),
            m->aclNameVersion());
  EXPECT_TRUE(Qel::genericValue<bool>(*g->attributeOp("aclName", Qel::GenericIf::opContains, &two)));
  EXPECT_FALSE(Qel::genericValue<bool>(*g->attributeOp("aclName", Qel::GenericIf::opContains, &three)));
  EXPECT_THROW(g->attributeOp("aclName", Qel::GenericIf::opRead), Qel::TypeException) << "no key";

  Qel::QelAttr const* const attr = type.attr("aclName");
  std::vector<std::string> walked;
  for (Qel::GenericIfIteration it(*g, attr); it.nonnull(); it.inc()) {
    walked.push_back(Qel::genericValue<L3::VrfName>(*it.key()).stringValue().stringValue() + "=" +
                     Qel::genericValue<String>(*it.obj()).stringValue());
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"vrf1=acl-a", "vrf2=acl-b"}));
  // Given a key, the iteration starts at that entry; if the key is absent it is null from the
  // start and does not move on to a neighbour.
  Qel::GenericIfIteration at(*g, attr, &two);
  ASSERT_TRUE(at.nonnull());
  EXPECT_EQ(Qel::genericValue<String>(*at.obj()), String("acl-b"));
  Qel::GenericIfIteration absent(*g, attr, &three);
  EXPECT_FALSE(absent.nonnull());

  // Deleting hands back the removed value, as aclNameDel() does.
  EXPECT_EQ(Qel::genericValue<String>(*g->attributeOp("aclName", Qel::GenericIf::opDelete, &one)), String("acl-a"));
  EXPECT_FALSE(m->aclNameContains(vrf(1)));
  n->isRegisteredNotifieeIs(false);
}

}  // namespace
