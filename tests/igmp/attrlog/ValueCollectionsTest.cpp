// The static-join value collections of IntfConfig members between two ends
// joined by the in-memory pump: each member change travels as one record
// (or as a dirty key while the log is full), the walks resend whole
// collections between transaction markers and resume at a bookmarked key,
// and the peer applies the records through the setters without echo.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ValueJoins.h"

namespace {

using namespace ValueJoins;
namespace F = Qel::AttrLogFlags;
using Sa = IntfConfig::QelNboAttrLogSa;

void fillJoins(IntfConfig& m, uint32_t from, uint32_t to) {
  for (uint32_t n = from; n < to; ++n) {
    m.staticJoinAclIs(acl(n), n % 3 != 0);
    m.staticJoinSourceGroupIs(sg(n), n % 2 == 0);
  }
}

char const* modeName(bool flowOutMode) { return flowOutMode ? "flow-out mode" : "immediate mode"; }

// A Config whose member Ethernet1 holds the joins 0 .. n-1, streamed from a
// to its replica at b.
struct Streamed {
  Streamed(bool flowOutMode, uint32_t n) : p(flowOutMode) {
    config = Routing::Igmp::configFactory(Qel::Name("igmp"));
    m = config->intfConfigIs(intf(1));
    fillJoins(*m, 0, n);
    replica = p.stream(config);
    sa = Peers::adapterOf<Sa>(*m, *p.a);
  }
  Peers p;
  Ptr<Config> config;
  Ptr<IntfConfig> m;
  Config* replica = nullptr;
  Sa* sa = nullptr;
};

TEST(ValueCollectionsTest, MembersReplicateInBothModesWithoutEcho) {
  for (bool flowOutMode : {false, true}) {
    SCOPED_TRACE(modeName(flowOutMode));
    Streamed s(flowOutMode, 20);
    ASSERT_NE(s.replica, nullptr);
    Peers& p = s.p;
    Config* const replica = s.replica;
    Ptr<Config> const& config = s.config;
    Ptr<IntfConfig> const& m1 = s.m;
    EXPECT_EQ(joins(*replica), joins(*config));
    Ptr<IntfConfig> const m2 = config->intfConfigIs(intf(2));
    fillJoins(*m2, 5, 9);
    p.pump->run();
    EXPECT_EQ(joins(*replica), joins(*config));

    fillJoins(*m1, 15, 40);                  // new keys and changed values
    m1->staticJoinAclIs(acl(3), true);       // a value change
    m1->staticJoinAclDel(acl(4));            // removals
    m1->staticJoinSourceGroupDel(sg(6));
    m2->staticJoinAclDelAll();
    m2->staticJoinSourceGroupIs(sg(7), true);
    Ptr<IntfConfig> const m3 = config->intfConfigIs(intf(3));  // a member made later, with joins
    fillJoins(*m3, 0, 5);
    p.pump->run();
    EXPECT_EQ(joins(*replica), joins(*config));
    EXPECT_EQ(p.a->stats().framesApplied, 0u) << "nothing is echoed back";
    EXPECT_EQ(p.b->stats().rejected(), 0u) << p.b->lastReject();
    // A record sent leaves no dirty key behind, in either mode.
    for (auto const& m : {m1, m2, m3}) {
      if (auto const fo = Peers::adapterOf<Sa>(*m, *p.a)->flowOut()) {
        EXPECT_TRUE(fo->qelStaticJoinAclDirtyKeys().empty() && fo->qelStaticJoinSourceGroupDirtyKeys().empty());
      }
    }
    // The replica's own changes go the other way.
    IntfConfig* const r1 = replica->intfConfig(intf(1)).ptr();
    r1->staticJoinAclIs(Qel::String("from-b"), true);
    r1->staticJoinSourceGroupDel(sg(2));
    p.pump->run();
    EXPECT_EQ(joins(*replica), joins(*config));
    EXPECT_TRUE(m1->staticJoinAcl(Qel::String("from-b")));
  }
}

TEST(ValueCollectionsTest, AFullLogMarksKeysDirtyAndTheWalkResendsThem) {
  for (bool flowOutMode : {false, true}) {
    SCOPED_TRACE(modeName(flowOutMode));
    Streamed s(flowOutMode, 4);
    ASSERT_NE(s.replica, nullptr);
    auto& [p, config, m, replica, sa] = s;

    p.a->out()->sufficientBufferIs(false);
    uint64_t const written = p.a->out()->messages();
    m->staticJoinAclIs(acl(10), true);
    m->staticJoinAclIs(acl(10), false);  // twice: owed once, with its value of the time it goes
    m->staticJoinAclDel(acl(1));         // the peer has it: owes a removal
    m->staticJoinSourceGroupIs(sg(10), true);
    m->staticJoinSourceGroupDel(sg(10));  // the peer never had it: a harmless removal
    EXPECT_EQ(p.a->out()->messages(), written) << "nothing written while the log is full";
    ASSERT_TRUE(sa->flowOut());
    EXPECT_EQ(sa->flowOut()->qelStaticJoinAclDirtyKeys(), (std::set<Qel::String>{acl(1), acl(10)}));
    EXPECT_EQ(sa->flowOut()->qelStaticJoinSourceGroupDirtyKeys(), (std::set<SourceGroup>{sg(10)}));

    p.a->out()->sufficientBufferIs(std::nullopt);
    p.pump->run();
    EXPECT_EQ(joins(*replica), joins(*config));
    EXPECT_FALSE(sa->flowOut()) << "nothing left owed";
    EXPECT_EQ(p.b->stats().rejected(), 0u) << p.b->lastReject();
  }
}

TEST(ValueCollectionsTest, ClosedGatesWriteAndMarkNothing) {
  struct Case {
    char const* what;
    uint32_t set;    // flag bits set
    uint32_t clear;  // flag bits cleared
    bool raises;     // the read-only error reaches the writer
  };
  std::vector<Case> const cases = {
      {"muted", F::muted, 0, false},
      {"cannot send", 0, F::canSend, false},
      {"marked for deletion", F::markedForDeletion, 0, false},
      {"suspended", F::suspended, 0, false},
      {"a read-only proxy", F::readOnlyProxy, 0, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Streamed s(false, 2);
    ASSERT_NE(s.replica, nullptr);
    uint32_t const flags = s.sa->qelFlags().value();
    s.sa->qelFlags().bitIs(c.set, true);
    if (c.clear) s.sa->qelFlags().bitIs(c.clear, false);
    uint64_t const written = s.p.a->out()->messages();
    if (c.raises) {
      EXPECT_THROW(s.m->staticJoinAclIs(acl(9), true), Qel::ReadOnlyException);
      EXPECT_THROW(s.m->staticJoinSourceGroupDel(sg(0)), Qel::ReadOnlyException);
    } else {
      s.m->staticJoinAclIs(acl(9), true);
      s.m->staticJoinSourceGroupDel(sg(0));
    }
    EXPECT_EQ(s.p.a->out()->messages(), written);
    EXPECT_FALSE(s.sa->flowOut()) << "nothing marked";
    EXPECT_FALSE(s.sa->qelFlags().isActive());
    // Open again, the next change goes (with the state of that time).
    s.sa->qelFlags().valueIs(flags);
    s.m->staticJoinAclIs(acl(9), false);
    s.p.pump->run();
    EXPECT_FALSE(s.replica->intfConfig(intf(1))->staticJoinAcl(acl(9)));
    EXPECT_TRUE(s.replica->intfConfig(intf(1))->staticJoinAclMap()[acl(9)]);
  }
}

// Given an input, the adapter consumes the record and sends its own state
// of the key instead of applying it.
TEST(ValueCollectionsTest, TheHandlerPathConsumesTheRecordAndSendsTheLocalState) {
  Streamed s(false, 3);
  ASSERT_NE(s.replica, nullptr);
  std::string const was = joins(*s.config);
  struct Case {
    Qel::AttributeId attrId;
    std::function<void(FrameBytes&)> body;
  };
  std::vector<Case> const cases = {
      {270, [](FrameBytes& f) { text(f, acl(1).stringValue()), f.u8(0); }},
      {-270, [](FrameBytes& f) { text(f, acl(2).stringValue()); }},
      {271, [](FrameBytes& f) { sourceGroup(f, sg(0)), f.u8(0); }},
      {-271, [](FrameBytes& f) { sourceGroup(f, sg(1)); }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.attrId);
    FrameBytes f;
    c.body(f);
    Ptr<Log::In> const in(new Log::In(256));
    in->bytesIs(f.bytes.data(), uint32_t(f.bytes.size()));
    uint64_t const written = s.p.a->out()->messages();
    s.sa->handleAttrDeserialization(c.attrId, {}, 0, in);
    EXPECT_EQ(in->unread(), 0u);
    EXPECT_EQ(s.p.a->out()->messages(), written + 1);
    EXPECT_EQ(waitingAttrIds(*s.p.a).back(), c.attrId < 0 ? -c.attrId : c.attrId) << "the key is present here";
  }
  EXPECT_EQ(joins(*s.config), was);
  s.p.pump->run();
  EXPECT_EQ(joins(*s.replica), was);
}

// The first staticJoinAcl key, in the sender's order, that the replica
// lacks: where a full pass stands.
std::optional<Qel::String> nextUnsent(IntfConfig const& sent, IntfConfig const* replica) {
  if (!replica) return std::nullopt;
  for (auto it = sent.staticJoinAclIteratorConst(); it; it.advance()) {
    if (!replica->staticJoinAclMap()[it->key()]) return it->key();
  }
  return std::nullopt;
}

TEST(ValueCollectionsTest, WalksStoppedAtEveryBudgetWhileTheCollectionsChange) {
  for (bool flowOutMode : {false, true}) {
    for (uint32_t budget : {1u, 2u, 3u, 5u, 8u}) {
      SCOPED_TRACE(std::string(modeName(flowOutMode)) + " budget " + std::to_string(budget));
      Peers p(flowOutMode);
      p.a->out()->capacityIs(300);  // a few records beyond the reserve
      p.a->out()->reserveIs(200);
      Ptr<Config> const config = Routing::Igmp::configFactory(Qel::Name("igmp"));
      Ptr<IntfConfig> const m = config->intfConfigIs(intf(1));
      Ptr<IntfConfig> const other = config->intfConfigIs(intf(2));
      fillJoins(*m, 0, 40);
      fillJoins(*other, 0, 6);
      p.adapter = p.a->rootIs(config);
      int cut = 0;
      for (uint32_t step = 0; step < 60; ++step) {
        p.pump->transfer();
        p.a->runFlowOuts(budget);
        p.b->runFlowOuts(budget);
        Config* const replica = p.replica();
        IntfConfig const* const r = replica ? replica->intfConfig(intf(1)).ptr() : nullptr;
        // The key the walk stands at goes, others come and change.
        if (std::optional<Qel::String> const next = nextUnsent(*m, r); next && r && r->staticJoinAclMap().members()) {
          m->staticJoinAclDel(*next);
          ++cut;
        }
        m->staticJoinAclIs(acl(100 + step), step % 2 == 0);
        m->staticJoinAclIs(acl(step % 40), step % 3 == 0);
        m->staticJoinSourceGroupIs(sg(50 + step), true);
        if (step % 4 == 0) m->staticJoinSourceGroupDel(sg(step / 4));
      }
      EXPECT_GT(cut, 3) << "the walk was cut at its bookmark";
      p.pump->run(budget);
      ASSERT_NE(p.replica(), nullptr);
      EXPECT_EQ(joins(*p.replica()), joins(*config));
      EXPECT_EQ(p.b->stats().rejected(), 0u) << p.b->lastReject();
      EXPECT_EQ(p.a->stats().framesApplied, 0u) << "nothing is echoed back";
    }
  }
}

TEST(ValueCollectionsTest, AWalkResumedAtACollectionWalksThatCollection) {
  for (Qel::AttributeId const resume : {IntfConfig::staticJoinAclAttrId, IntfConfig::staticJoinSourceGroupAttrId}) {
    SCOPED_TRACE(resume);
    Streamed s(false, 3);
    ASSERT_NE(s.replica, nullptr);
    auto& [p, config, m, replica, sa] = s;
    ASSERT_FALSE(sa->flowOut());
    // A flow-out owing everything from the collection on, walked from it.
    p.a->createFlowOut(Ptr<Qel::StreamAdapter>(sa), Qel::ConnectDesc(), false, resume);
    ASSERT_TRUE(sa->flowOut());
    EXPECT_EQ(sa->handleAttrFlowOut(resume), 0);
    // Start marker, the three members, end marker, per collection from the
    // resume point on; then the last scalar.
    std::vector<Qel::AttributeId> expected;
    for (Qel::AttributeId id = resume; id <= IntfConfig::staticJoinSourceGroupAttrId; ++id) {
      expected.insert(expected.end(), 5, id);
    }
    expected.push_back(IntfConfig::routerAlertConfigOptionAttrId);
    EXPECT_EQ(waitingAttrIds(*p.a), expected);
    p.pump->run();
    EXPECT_EQ(joins(*replica), joins(*config)) << "the peer's sweep kept every member it was sent";
  }
}

// A bookmark is freed as the key type of the collection that saved it, even
// after a change deferred outside the walk moved the flow-out's attribute id
// to another attribute (a scalar, or the other collection of another key
// type).
TEST(ValueCollectionsTest, ABookmarkIsFreedAsItsOwnKeyType) {
  using Defer = std::function<void(IntfConfig&)>;
  std::vector<std::pair<char const*, Defer>> const cases = {
      {"a scalar", [](IntfConfig& m) { m.queryIntervalDefaultIs(77); }},
      {"the other collection", [](IntfConfig& m) { m.staticJoinSourceGroupIs(sg(99), true); }},
  };
  for (auto const& [what, defer] : cases) {
    SCOPED_TRACE(what);
    Streamed s(true, 10);
    ASSERT_NE(s.replica, nullptr);
    auto& [p, config, m, replica, sa] = s;
    p.a->createFlowOut(Ptr<Qel::StreamAdapter>(sa), Qel::ConnectDesc(), false, IntfConfig::staticJoinAclAttrId);
    p.a->runFlowOuts(3);  // start marker and two members: stopped with a bookmark
    Ptr<Sa::FlowOut> const fo = sa->flowOut();
    ASSERT_TRUE(fo && fo->bookmark());
    EXPECT_EQ(fo->qelBookmarkAttrId(), IntfConfig::staticJoinAclAttrId);
    p.a->out()->sufficientBufferIs(false);
    defer(*m);
    EXPECT_NE(fo->attrId(), IntfConfig::staticJoinAclAttrId);
    sa->freeResyncState(Ptr<Log::FlowOut>(fo));
    EXPECT_FALSE(fo->bookmark());
    EXPECT_EQ(fo->qelBookmarkAttrId(), 0);
    p.a->out()->sufficientBufferIs(std::nullopt);
  }
}

TEST(ValueCollectionsTest, HostileValueRecordsAreRejectedCleanly) {
  using Reject = Log::Demuxer::Reject;
  struct Case {
    char const* what;
    bool toMember;  // addressed to the replica member, else to an id nobody has
    Qel::AttributeId attrId;
    std::function<void(FrameBytes&)> body;
    Reject reason;
  };
  std::vector<Case> const cases = {
      {"a text key cut short", true, 270, [](FrameBytes& f) { f.u32(50), f.u8('a'), f.u8('b'); },
       Reject::truncatedValue},
      {"a text key without its value", true, 270, [](FrameBytes& f) { text(f, "acl-x"); }, Reject::truncatedValue},
      {"a source-group key cut short", true, 271, [](FrameBytes& f) { f.u32(0x0a000001); }, Reject::truncatedValue},
      {"a removal without its key", true, -270, nullptr, Reject::truncatedValue},
      {"a text member with bool byte 2", true, 270, [](FrameBytes& f) { text(f, "acl-x"), f.u8(2); },
       Reject::badValue},
      {"a source-group member with bool byte 0xff", true, 271,
       [](FrameBytes& f) { sourceGroup(f, sg(3)), f.u8(0xff); }, Reject::badValue},
      {"a member for an entity nobody has", false, 270, [](FrameBytes& f) { text(f, "acl-x"), f.u8(1); },
       Reject::unknownEntity},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Streamed s(false, 3);
    ASSERT_NE(s.replica, nullptr);
    auto& [p, config, m, replica, sa] = s;
    IntfConfig* const r = replica->intfConfig(intf(1)).ptr();
    Sa* const rsa = Peers::adapterOf<Sa>(*r, *p.b);
    std::string const was = joins(*replica);
    Qel::EntityId const id = c.toMember ? rsa->entityId() : Qel::EntityId::fromU64(0x7777000000000002ull);
    feed(*p.b, frame({id, c.attrId, 1, 0, 0, 0}, c.body));
    EXPECT_EQ(p.b->stats().rejectedFor(c.reason), 1u) << p.b->lastReject();
    EXPECT_EQ(p.b->stats().rejected(), 1u) << p.b->lastReject();
    EXPECT_EQ(joins(*replica), was);
    EXPECT_FALSE(rsa->qelFlags().isActive());
    // The stream stays in step.
    fillJoins(*m, 2, 6);
    m->staticJoinAclDel(acl(0));
    p.pump->run();
    EXPECT_EQ(joins(*replica), joins(*config));
  }
}

}  // namespace
