// Transaction markers received by an IntfConfig replica: a start marks the
// nodes of a value collection, records from the peer confirm them, an end
// deletes the nodes left marked without sending the deletions back; aborts,
// markers of other attributes and unmatched ends delete nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ValueJoins.h"

namespace {

using namespace ValueJoins;
namespace F = Qel::AttrLogFlags;
using Sa = IntfConfig::QelNboAttrLogSa;

constexpr uint32_t start = Qel::StreamAdapter::attrTransactionStart;
constexpr uint32_t abort = Qel::StreamAdapter::attrTransactionAbort;
constexpr uint32_t end = Qel::StreamAdapter::attrTransactionEnd;

// A member streamed from a with acl 1..4 and sg 1..3, its replica at b with
// one more node of each collection made locally at b (its record to a is
// dropped, so a never hears of it).
struct Replica {
  Replica() {
    config = Routing::Igmp::configFactory(Qel::Name("igmp"));
    sent = config->intfConfigIs(intf(1));
    for (uint32_t n = 1; n <= 4; ++n) sent->staticJoinAclIs(acl(n), n % 2 == 0);
    for (uint32_t n = 1; n <= 3; ++n) sent->staticJoinSourceGroupIs(sg(n), true);
    Config* const replica = p.stream(config);
    EXPECT_NE(replica, nullptr);
    got = replica->intfConfig(intf(1)).ptr();
    sa = Peers::adapterOf<Sa>(*got, *p.b);
    id = sa->entityId();
    got->staticJoinAclIs(acl(50), true);
    got->staticJoinSourceGroupIs(sg(50), false);
    (void)p.b->out()->framesTaken();
  }
  std::string acls() const {
    std::string s;
    for (auto it = got->staticJoinAclIteratorConst(); it; it.advance()) s += it->key().stringValue() + " ";
    return s;
  }
  std::string sgs() const {
    std::string s;
    for (auto it = got->staticJoinSourceGroupIteratorConst(); it; it.advance()) {
      s += std::to_string(it->key().sourceAddr().hostOrder() & 0xff) + " ";
    }
    return s;
  }

  Peers p;
  Ptr<Config> config;
  Ptr<IntfConfig> sent;
  IntfConfig* got = nullptr;
  Sa* sa = nullptr;
  Qel::EntityId id;
};

TEST(IntfConfigTransactionTest, MarkersOverTheValueCollections) {
  using Frames = std::function<void(Replica&)>;
  struct Case {
    char const* what;
    Frames frames;
    char const* acls;  // staticJoinAcl keys afterwards
    char const* sgs;   // staticJoinSourceGroup sources afterwards
  };
  auto const aclAll = [](Replica& r) {
    for (uint32_t n : {1u, 2u, 3u, 4u, 50u}) feed(*r.p.b, aclRecord(r.id, acl(n), true));
  };
  std::vector<Case> const cases = {
      {"start, every member, end: nothing deleted",
       [&](Replica& r) {
         feed(*r.p.b, marker(r.id, 270, start));
         aclAll(r);
         feed(*r.p.b, marker(r.id, 270, end));
       },
       "acl-1001 acl-1002 acl-1003 acl-1004 acl-1050 ", "1 50 2 3 "},
      {"start, some members, end: exactly the rest deleted",
       [](Replica& r) {
         feed(*r.p.b, marker(r.id, 270, start));
         feed(*r.p.b, aclRecord(r.id, acl(1), false));
         feed(*r.p.b, aclRecord(r.id, acl(3), true));
         feed(*r.p.b, aclRecord(r.id, acl(7), true));  // a new one
         feed(*r.p.b, marker(r.id, 270, end));
         feed(*r.p.b, marker(r.id, 271, start));
         feed(*r.p.b, sgRecord(r.id, sg(2), true));
         feed(*r.p.b, marker(r.id, 271, end));
       },
       "acl-1001 acl-1003 acl-1007 ", "2 "},
      {"an end without a start deletes no unmarked node",
       [](Replica& r) {
         feed(*r.p.b, marker(r.id, 270, end));
         feed(*r.p.b, marker(r.id, 271, end));
       },
       "acl-1001 acl-1002 acl-1003 acl-1004 acl-1050 ", "1 50 2 3 "},
      {"an abort changes nothing",
       [](Replica& r) {
         feed(*r.p.b, marker(r.id, 270, start));
         feed(*r.p.b, marker(r.id, 270, abort));
         feed(*r.p.b, aclRecord(r.id, acl(2), true));
       },
       "acl-1001 acl-1002 acl-1003 acl-1004 acl-1050 ", "1 50 2 3 "},
      {"markers of a scalar do only the flow-in step",
       [](Replica& r) {
         feed(*r.p.b, marker(r.id, IntfConfig::enabledAttrId, start));
         feed(*r.p.b, marker(r.id, IntfConfig::enabledAttrId, end));
         feed(*r.p.b, marker(r.id, 270, end));
       },
       "acl-1001 acl-1002 acl-1003 acl-1004 acl-1050 ", "1 50 2 3 "},
      {"a start on the other collection marks only that one",
       [&](Replica& r) {
         feed(*r.p.b, marker(r.id, 271, start));
         feed(*r.p.b, marker(r.id, 270, end));
         feed(*r.p.b, sgRecord(r.id, sg(3), true));
         feed(*r.p.b, marker(r.id, 271, end));
       },
       "acl-1001 acl-1002 acl-1003 acl-1004 acl-1050 ", "3 "},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Replica r;
    c.frames(r);
    EXPECT_EQ(r.acls(), c.acls);
    EXPECT_EQ(r.sgs(), c.sgs);
    EXPECT_EQ(r.p.b->stats().rejected(), 0u) << r.p.b->lastReject();
    EXPECT_TRUE(waitingAttrIds(*r.p.b).empty()) << "no deletion is sent back";
    EXPECT_FALSE(r.sa->qelFlags().isActive());
    EXPECT_EQ(r.p.b->flowIns(), 0u) << "every transaction ended or aborted";
  }
}

TEST(IntfConfigTransactionTest, AResendFromThePeerReplacesTheLocalMembers) {
  Replica r;
  // The sender's own full flow-out resends both collections between markers.
  r.sent->staticJoinAclDel(acl(2));
  r.p.pump->run();
  Sa* const sent = Peers::adapterOf<Sa>(*r.sent, *r.p.a);
  r.p.a->createFlowOut(Ptr<Qel::StreamAdapter>(sent), Qel::ConnectDesc(), false, 0);
  r.p.pump->run(2);
  EXPECT_EQ(joins(*r.got), joins(*r.sent)) << "the local-only nodes went at the end markers";
  EXPECT_EQ(r.p.a->stats().framesApplied, 0u) << "and their deletions were not sent back";
}

// A peer that enters and leaves the full synchronisation mode brackets
// both collections the same way; the deletions at the end (several of them,
// made under the sync-mode message's own active mark) are not sent back.
TEST(IntfConfigTransactionTest, ASyncModeRoundSweepsBothCollectionsWithoutEcho) {
  Replica r;
  auto const syncMode = [&](uint32_t mode) {
    feed(*r.p.b, frame({r.id, Log::syncModeAttrId, 0, 4, 0, 0}, [&](FrameBytes& f) { f.u32(mode); }));
  };
  syncMode(Qel::StreamAdapter::syncModeFull);
  feed(*r.p.b, aclRecord(r.id, acl(2), true));
  feed(*r.p.b, sgRecord(r.id, sg(1), true));
  syncMode(Qel::StreamAdapter::syncModeSynced);
  EXPECT_EQ(r.acls(), "acl-1002 ");
  EXPECT_EQ(r.sgs(), "1 ");
  EXPECT_EQ(r.p.b->stats().rejected(), 0u) << r.p.b->lastReject();
  EXPECT_TRUE(waitingAttrIds(*r.p.b).empty()) << "no deletion is sent back";
  EXPECT_FALSE(r.sa->qelFlags().isActive());
}

TEST(IntfConfigTransactionTest, AMutedAdapterOpensNoFlowInButStillSweeps) {
  for (bool muted : {false, true}) {
    SCOPED_TRACE(muted ? "muted" : "not muted");
    Replica r;
    r.sa->qelFlags().bitIs(F::muted, muted);
    feed(*r.p.b, marker(r.id, 270, start));
    EXPECT_EQ(r.p.b->flowIns(), muted ? 0u : 1u);
    if (!muted) {
      EXPECT_EQ(r.p.b->flowIn(r.id)->aid(), 270);
    }
    // A second start keeps the open record and its attribute.
    feed(*r.p.b, marker(r.id, 271, start));
    if (!muted) {
      EXPECT_EQ(r.p.b->flowIn(r.id)->aid(), 270);
    }
    feed(*r.p.b, marker(r.id, 270, end));
    EXPECT_EQ(r.acls(), "") << "every node was marked and none confirmed";
    EXPECT_EQ(r.p.b->flowIns(), 0u);
  }
}

// A local notifiee that removes a key as soon as it hears it set: the
// confirmation of that record must not clear the mark of the next key.
TEST(IntfConfigTransactionTest, AConfirmationNeverClearsAnotherMembersMark) {
  Replica r;
  struct Refuse : IntfConfig::NotifieeConst {
    Refuse(IntfConfig* c, Qel::String key) : target(c), refused(std::move(key)) {
      notifierIs(Ptr<Qel::PtrInterface const>(c));
      isRegisteredNotifieeIs(true);
    }
    void onStaticJoinAcl(Qel::String key) override {
      if (key == refused && target->staticJoinAclMap()[key]) target->staticJoinAclDel(key);
    }
    IntfConfig* target;
    Qel::String refused;
  } refuse(r.got, acl(0));
  feed(*r.p.b, marker(r.id, 270, start));
  feed(*r.p.b, aclRecord(r.id, acl(0), true));  // removed again at once
  for (uint32_t n : {2u, 3u, 4u}) feed(*r.p.b, aclRecord(r.id, acl(n), true));
  feed(*r.p.b, marker(r.id, 270, end));
  EXPECT_EQ(r.acls(), "acl-1002 acl-1003 acl-1004 ") << "acl-1001 was not resent: it goes";
  EXPECT_EQ(r.p.b->stats().rejected(), 0u) << r.p.b->lastReject();
}

TEST(IntfConfigTransactionTest, AStartMarksTheQuerierChildsAdapterAndNoMarkerDeletesTheChild) {
  Replica r;
  Ptr<Gmp::Igmp::QuerierConfig> const child = r.got->gmpQuerierConfigIs(Qel::Name("querier"));
  (void)r.p.b->out()->framesTaken();
  // Without an adapter on this log there is nothing to mark.
  feed(*r.p.b, marker(r.id, IntfConfig::gmpQuerierConfigAttrId, start));
  feed(*r.p.b, marker(r.id, IntfConfig::gmpQuerierConfigAttrId, end));
  EXPECT_EQ(r.got->gmpQuerierConfig(), child);
  // With one, a start sets its marked-for-deletion bit; an end deletes
  // nothing.
  Ptr<Qel::Entity::QelNboAttrLogSa> const csa =
      child->qelNboAttrLogSaIs(Log::Demuxer::defaultFlags(), 1, r.p.b->out(), nullptr);
  csa->qelFlags().isMarkedForDeletionIs(false);  // as binding it to the peer's child does
  ASSERT_EQ(child->qelNboAttrLogSa(r.p.b->out()), csa);
  feed(*r.p.b, marker(r.id, IntfConfig::gmpQuerierConfigAttrId, end));
  EXPECT_FALSE(csa->qelFlags().isMarkedForDeletion());
  feed(*r.p.b, marker(r.id, IntfConfig::gmpQuerierConfigAttrId, start));
  EXPECT_TRUE(csa->qelFlags().isMarkedForDeletion());
  feed(*r.p.b, marker(r.id, IntfConfig::gmpQuerierConfigAttrId, end));
  EXPECT_EQ(r.got->gmpQuerierConfig(), child) << "an owned child is never swept";
  EXPECT_EQ(r.p.b->stats().rejected(), 0u) << r.p.b->lastReject();
}

}  // namespace
