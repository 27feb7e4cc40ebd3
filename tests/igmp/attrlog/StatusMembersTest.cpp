// The members of the status and clear-request collections between two ends
// joined by the in-memory pump: every member is announced on its owner's
// log with an adapter of its own and created at the peer under the sender's
// entity id; changes, removals and the replica's own changes are kept in step
// without echo; walks stopped anywhere resume where they stood; transaction
// markers make a resend replace the peer's members.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "StatusModel.h"

namespace {

using namespace AttrLogPeers;
using namespace StatusModel;
using Qel::AttributeId;
namespace F = Qel::AttrLogFlags;

// Two ends with the three roots streamed from a and received at b.
struct StatusEnds : Peers {
  explicit StatusEnds(bool flowOutMode = false, uint32_t members = 0) : Peers(flowOutMode) {
    sent = Roots::make();
    fill(sent, 1, members + 1);
  }
  void start() {
    for (Ptr<Qel::Entity> const& root : {Ptr<Qel::Entity>(sent.status), Ptr<Qel::Entity>(sent.clearConfigs),
                                         Ptr<Qel::Entity>(sent.clearStatuses)}) {
      a->rootIs(root);
    }
  }
  Roots const& replica() {
    if (!got.complete()) got = received(*b);
    return got;
  }
  template <typename A>
  A* sa(Qel::Entity& e) {
    return adapterOf<A>(e, *a);
  }

  Roots sent, got;
};

// One message of an output: its header and body (between the tokens).
struct Message {
  Log::MsgHeader header;
  std::vector<uint8_t> body;
};

std::vector<Message> waiting(Log::Demuxer const& end, size_t from = 0) {
  std::vector<Message> messages;
  Log::Out const& out = *end.out();
  auto word = [](uint8_t const* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
  };
  for (size_t at = from; at + 27 <= out.committedBytes();) {
    uint8_t const* f = out.committedData() + at;
    uint32_t const length = uint32_t(word(f, 4));
    Message m;
    m.header.entityId = Qel::EntityId::fromU64(word(f + 4, 8));
    m.header.attrId = AttributeId(uint32_t(word(f + 12, 4)));
    m.header.variableSize = f[16];
    m.header.fixedSize = uint32_t(word(f + 17, 4));
    m.header.auxWord = uint32_t(word(f + 21, 4));
    m.header.auxFlag = f[25];
    m.body.assign(f + 27, f + 4 + length - 1);
    messages.push_back(m);
    at += 4 + length;
  }
  return messages;
}

std::vector<uint8_t> bytesOf(std::function<void(FrameBytes&)> const& write) {
  FrameBytes f;
  write(f);
  return f.bytes;
}

TEST(StatusMembersTest, EveryCollectionReplicatesAndStaysInStepInBothDirections) {
  StatusEnds p(false, 40);
  p.start();
  p.pump->run();
  Roots const& r = p.replica();
  ASSERT_TRUE(r.complete());
  EXPECT_EQ(r.digest(), p.sent.digest());
  EXPECT_EQ(r.clearConfigs->vrfClearConfigMap().members(), 41u) << "\"default\" and 40 VRFs";
  // Each replica member's adapter carries the sender's entity id.
  for (auto it = p.sent.status->intfStatusIteratorConst(); it; it.advance()) {
    Ptr<IntfStatus> const got = r.status->intfStatus(it->intfId());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->qelNboAttrLogSa(p.b->out())->entityId(), it->qelNboAttrLogSa(p.a->out())->entityId());
    for (auto g = it->staticSourceGroupIteratorConst(); g; g.advance()) {
      Ptr<StaticSourceGroup> const gg = got->staticSourceGroup(g->sourceGroup());
      ASSERT_TRUE(gg);
      EXPECT_EQ(gg->qelNboAttrLogSa(p.b->out())->entityId(), g->qelNboAttrLogSa(p.a->out())->entityId());
    }
  }
  uint64_t const backAtA = p.a->stats().framesApplied;

  fill(p.sent, 41, 60);
  churn(p.sent, 1, 60, 4);
  p.pump->run();
  EXPECT_EQ(r.digest(), p.sent.digest());
  EXPECT_EQ(p.a->stats().framesApplied, backAtA) << "nothing is echoed back";
  EXPECT_EQ(p.b->stats().rejected(), 0u) << p.b->lastReject();

  // The replica's own members and changes reach the origin, and are not
  // echoed to the replica.
  uint64_t const backAtB = p.b->stats().framesApplied;
  fill(r, 70, 80);
  churn(r, 2, 80, 5);
  r.clearConfigs->vrfClearConfigDel(ClearConfigColl::defaultVrfName());
  p.pump->run();
  EXPECT_EQ(p.sent.digest(), r.digest());
  EXPECT_FALSE(p.sent.clearConfigs->vrfClearConfig(ClearConfigColl::defaultVrfName()));
  EXPECT_EQ(p.b->stats().framesApplied, backAtB);
  EXPECT_EQ(p.a->stats().rejected(), 0u) << p.a->lastReject();

  // doInit makes "default" again, and it travels.
  p.sent.clearConfigs->doInit();
  p.pump->run();
  EXPECT_TRUE(r.clearConfigs->vrfClearConfig(ClearConfigColl::defaultVrfName()));
}

// Every walk of the model, stopped after every message at every budget and
// in both modes, with members coming, going and changing between rounds
// (the member the walk stands at included), ends with the same replica.
TEST(StatusMembersTest, WalksStoppedAtEveryPointResumeAndEndInStep) {
  for (bool flowOutMode : {false, true}) {
    for (uint32_t budget : {1u, 2u, 3u, 5u, 8u, 13u}) {
      SCOPED_TRACE(std::string(flowOutMode ? "flow-out mode" : "immediate mode") + " budget " +
                   std::to_string(budget));
      StatusEnds p(flowOutMode, 25);
      p.a->out()->capacityIs(300);  // room for about one member announcement beyond the reserve
      p.a->out()->reserveIs(200);
      p.start();
      uint32_t round = 0, added = 100;
      for (;;) {
        p.pump->transfer();
        bool const more = p.a->runFlowOuts(budget);
        p.b->runFlowOuts(budget);
        if (!more && p.a->out()->committedBytes() == 0) break;
        ASSERT_LT(++round, 5000u);
        if (round % 3 != 0) continue;
        Roots const& r = p.replica();
        // The first member the replica lacks is where a full pass stands.
        if (r.complete()) {
          for (auto it = p.sent.status->intfStatusIteratorConst(); it; it.advance()) {
            if (!r.status->intfStatus(it->intfId())) {
              p.sent.status->intfStatusDel(it->intfId());
              break;
            }
          }
          for (auto it = p.sent.clearStatuses->vrfClearStatusIteratorConst(); it; it.advance()) {
            if (!r.clearStatuses->vrfClearStatus(it->vrfName())) {
              p.sent.clearStatuses->vrfClearStatusDel(it->vrfName());
              break;
            }
          }
        }
        if (added < 140) fill(p.sent, added, added + 1), ++added;
        churn(p.sent, round % 20 + 1, round % 20 + 2, 1);
      }
      EXPECT_GT(round, 10u) << "the walk went in many steps";
      p.pump->run();
      ASSERT_TRUE(p.replica().complete());
      EXPECT_EQ(p.replica().digest(), p.sent.digest());
      EXPECT_EQ(p.b->stats().rejected(), 0u) << p.b->lastReject();
      EXPECT_EQ(p.a->stats().framesApplied, 0u) << "nothing is echoed back";
    }
  }
}

// The static source groups of one interface, walked two messages per round:
// the walk resumes at the next source group in map order even when the one
// it was to resume at was removed in between.
TEST(StatusMembersTest, AStoppedMemberPassResumesWhereTheRemovedKeyWouldStand) {
  StatusEnds p;
  Ptr<IntfStatus> const i = p.sent.status->intfStatusIs(intf(1));
  for (uint32_t g = 0; g < 12; ++g) i->staticSourceGroupIs(sg(g));
  p.start();
  p.pump->run();
  ASSERT_TRUE(p.replica().complete());
  auto* const is = p.sa<IntfStatus::QelNboAttrLogSa>(*i);
  ASSERT_TRUE(is);
  std::vector<SourceGroup> order;
  for (auto it = i->staticSourceGroupIteratorConst(); it; it.advance()) order.push_back(it->sourceGroup());
  p.a->createFlowOut(Ptr<Qel::StreamAdapter>(is), Qel::ConnectDesc(), false, IntfStatus::staticSourceGroupAttrId);
  auto const fo = is->flowOut();
  ASSERT_TRUE(fo);
  size_t const mark = p.a->out()->committedBytes();
  p.a->runFlowOuts(2);  // the start marker and the first member
  ASSERT_TRUE(fo->bookmark());
  SourceGroup const bookmarked = *static_cast<SourceGroup*>(fo->bookmark());
  ASSERT_EQ(bookmarked, order.at(1));
  i->staticSourceGroupDel(bookmarked);
  while (p.a->runFlowOuts(1000)) {
  }
  std::vector<Message> ms;
  for (Message const& m : waiting(*p.a, mark)) {
    if (m.header.entityId == is->entityId()) ms.push_back(m);
  }
  ASSERT_GE(ms.size(), 4u);
  EXPECT_EQ(ms[0].header.auxFlag, Log::auxFlagTransaction) << "the start marker";
  EXPECT_EQ(ms[1].header.attrId, 262);
  EXPECT_EQ(ms[2].header.attrId, -262) << "the removal, sent by the handler";
  ASSERT_EQ(ms[3].header.attrId, 262);
  Qel::Ptr<Log::Out> const probe(new Log::Out);
  probe << order.at(2);
  EXPECT_EQ(std::vector<uint8_t>(ms[3].body.begin(), ms[3].body.begin() + 8), probe->bytesTaken())
      << "the pass goes on with the source group after the removed one";
  EXPECT_EQ(ms.back().header.auxFlag, Log::auxFlagTransaction) << "the end marker closes the pass";
  EXPECT_EQ(ms.size(), 1u + 11u + 1u + 1u) << "every other source group once";
  p.pump->run();
  EXPECT_EQ(p.replica().digest(), p.sent.digest());
}

TEST(StatusMembersTest, MemberRecordsCarryTheKeyAndTheMembersEntityId) {
  StatusEnds p;
  p.start();
  p.pump->run();
  Ptr<IntfStatus> const i = p.sent.status->intfStatusIs(intf(3));
  p.pump->run();
  auto* const is = p.sa<IntfStatus::QelNboAttrLogSa>(*i);
  ASSERT_TRUE(is);
  size_t mark = p.a->out()->committedBytes();
  Ptr<StaticSourceGroup> const g = i->staticSourceGroupIs(sg(7));
  std::vector<Message> ms = waiting(*p.a, mark);
  ASSERT_GE(ms.size(), 1u);
  Qel::EntityId const child = g->qelNboAttrLogSa(p.a->out())->entityId();
  EXPECT_EQ(ms[0].header.entityId, is->entityId());
  EXPECT_EQ(ms[0].header.attrId, 262);
  EXPECT_EQ(ms[0].header.variableSize, 1u);
  EXPECT_EQ(ms[0].header.fixedSize, 0u);
  EXPECT_EQ(ms[0].header.auxWord, Log::announcementAuxWord);
  std::vector<uint8_t> const key = bytesOf([](FrameBytes& f) {
    f.u32(sg(7).sourceAddr().hostOrder());
    f.u32(sg(7).groupAddr().hostOrder());
  });
  std::vector<uint8_t> expect = key;
  for (uint8_t b : bytesOf([&](FrameBytes& f) { f.u64(child.u64()); })) expect.push_back(b);
  EXPECT_EQ(ms[0].body, expect) << "source, group, the member's entity id";
  p.pump->run();

  mark = p.a->out()->committedBytes();
  i->staticSourceGroupDel(sg(7));
  ms = waiting(*p.a, mark);
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].header.attrId, -262);
  EXPECT_EQ(ms[0].header.auxWord, 0u);
  EXPECT_EQ(ms[0].body, key);

  mark = p.a->out()->committedBytes();
  p.sent.clearConfigs->vrfClearConfigDel(ClearConfigColl::defaultVrfName());
  ms = waiting(*p.a, mark);
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].header.attrId, -258);
  EXPECT_EQ(ms[0].header.variableSize, 1u);
  EXPECT_EQ(ms[0].body, bytesOf([](FrameBytes& f) {
              f.u32(7);
              for (char c : std::string("default")) f.u8(uint8_t(c));
            }));

  // The querier-status child is not streamed.
  mark = p.a->out()->committedBytes();
  i->gmpQuerierStatusIs();
  i->gmpQuerierStatusDel();
  EXPECT_EQ(p.a->out()->committedBytes(), mark);
  p.pump->run();
  EXPECT_EQ(p.replica().digest(), p.sent.digest());
  EXPECT_EQ(p.b->stats().rejected(), 0u) << p.b->lastReject();
}

TEST(StatusMembersTest, MakersLookupsRemoversAndTheDescriptorHooks) {
  StatusEnds p;
  p.start();
  p.pump->run();
  auto* const st = p.sa<Status::QelNboAttrLogSa>(*p.sent.status);
  auto* const ccc = p.sa<ClearConfigColl::QelNboAttrLogSa>(*p.sent.clearConfigs);
  auto* const csc = p.sa<ClearStatusColl::QelNboAttrLogSa>(*p.sent.clearStatuses);
  Ptr<IntfStatus> const i = p.sent.status->intfStatusIs(intf(2));
  Ptr<StaticSourceGroup> const g = i->staticSourceGroupIs(sg(1));
  Ptr<ClearStatus> const cs = p.sent.clearStatuses->vrfClearStatusIs(vrf(1));
  Ptr<ClearConfig> const cc = p.sent.clearConfigs->vrfClearConfig(ClearConfigColl::defaultVrfName());
  auto* const is = p.sa<IntfStatus::QelNboAttrLogSa>(*i);
  ASSERT_TRUE(st && ccc && csc && is);
  EXPECT_FALSE(st->intfStatusNboAttrLogAdapter(i.ptr()));
  EXPECT_FALSE(is->staticSourceGroupNboAttrLogAdapter(g.ptr()));
  EXPECT_FALSE(ccc->vrfClearConfigNboAttrLogAdapter(cc.ptr()));
  EXPECT_FALSE(csc->vrfClearStatusNboAttrLogAdapter(cs.ptr()));
  // The maker finds the member's adapter and announces it again; the
  // output argument does not matter; bit 25 is clear afterwards.
  auto const again = is->staticSourceGroupNboAttrLogAdapterIs(is->qelFlags(), g, 1, nullptr, nullptr);
  EXPECT_EQ(again.ptr(), g->qelNboAttrLogSa(p.a->out()).ptr());
  EXPECT_FALSE(again->qelFlags().bit(F::announcing));
  // The remover takes the adapter off the log and writes nothing; the
  // descriptor hook takes the member up again.
  size_t const quiet = p.a->out()->committedBytes();
  EXPECT_EQ(csc->vrfClearStatusNboAttrLogAdapterDel(cs).ptr() != nullptr, true);
  EXPECT_FALSE(csc->vrfClearStatusNboAttrLogAdapterDel(Routing::Igmp::clearStatusFactory(vrf(9))));
  EXPECT_EQ(p.a->out()->committedBytes(), quiet);
  EXPECT_FALSE(cs->qelNboAttrLogSa(p.a->out()));
  _qel_Routing_Igmp_ClearStatusColl::childAttrLogIs(&ClearStatusColl::_qelType, "vrfClearStatus", cs, p.a->out());
  EXPECT_TRUE(cs->qelNboAttrLogSa(p.a->out()));
  EXPECT_GT(p.a->out()->committedBytes(), quiet);
  (void)st->intfStatusNboAttrLogAdapterDel(i);
  EXPECT_FALSE(i->qelNboAttrLogSa(p.a->out()));
  _qel_Routing_Igmp_Status::childAttrLogIs(&Status::_qelType, "intfStatus", i, p.a->out());
  EXPECT_TRUE(i->qelNboAttrLogSa(p.a->out()));
  (void)ccc->vrfClearConfigNboAttrLogAdapterDel(cc);
  _qel_Routing_Igmp_ClearConfigColl::childAttrLogIs(&ClearConfigColl::_qelType, "vrfClearConfig", cc, p.a->out());
  EXPECT_TRUE(cc->qelNboAttrLogSa(p.a->out()));
  // Other names go to the base type, which takes nothing up; a parent
  // without an adapter on the log leaves its member alone.
  Ptr<IntfStatus> const loose = Routing::Igmp::intfStatusFactory(intf(5));
  Ptr<StaticSourceGroup> const lg = loose->staticSourceGroupIs(sg(2));
  for (char const* name : {"staticSourceGroup", "gmpQuerierStatus", "staticSourceGroups"}) {
    _qel_Routing_Igmp_IntfStatus::childAttrLogIs(&IntfStatus::_qelType, name, lg, p.a->out());
    EXPECT_FALSE(lg->qelNboAttrLogSa(p.a->out())) << name;
  }
  Ptr<Gmp::Igmp::QuerierStatus> const q = i->gmpQuerierStatusIs();
  _qel_Routing_Igmp_IntfStatus::childAttrLogIs(&IntfStatus::_qelType, "gmpQuerierStatus", q, p.a->out());
  EXPECT_FALSE(q->qelNboAttrLogSa(p.a->out()));
  p.pump->run();
  EXPECT_EQ(p.replica().digest(), p.sent.digest());
  EXPECT_EQ(p.b->stats().rejected(), 0u) << p.b->lastReject();

  // A VRF bookmark is kept as its text and released by freeResyncState.
  p.a->createFlowOut(Ptr<Qel::StreamAdapter>(ccc), Qel::ConnectDesc(), false, ClearConfigColl::vrfClearConfigAttrId);
  ASSERT_TRUE(ccc->flowOut());
  Qel::AttrLogSaBookmark<L3::VrfName>::enq(ccc->flowOut(), vrf(4));
  EXPECT_EQ(*static_cast<Qel::String*>(ccc->flowOut()->bookmark()), Qel::String("vrf4"));
  ccc->freeResyncState(ccc->flowOut());
  EXPECT_FALSE(ccc->flowOut()->bookmark());
  EXPECT_EQ(Qel::AttrLogSaBookmark<L3::VrfName>::deq(ccc->flowOut()), L3::VrfName()) << "none: the default name";

  // Through a read-only proxy a member change is refused.
  csc->qelFlags().bitIs(F::readOnlyProxy, true);
  EXPECT_THROW(p.sent.clearStatuses->vrfClearStatusIs(vrf(8)), Qel::ReadOnlyException);
  csc->qelFlags().bitIs(F::readOnlyProxy, false);
}

TEST(StatusMembersTest, RemountTakesTheWholeTreeOffTheLog) {
  StatusEnds p(false, 6);
  p.start();
  p.pump->run();
  auto const st = p.sent.status->qelNboAttrLogSa(p.a->out());
  ASSERT_TRUE(st);
  std::vector<Qel::Ptr<Qel::Entity>> members;
  for (auto it = p.sent.status->intfStatusIteratorConst(); it; it.advance()) {
    members.emplace_back(it.ptr());
    for (auto g = it->staticSourceGroupIteratorConst(); g; g.advance()) members.emplace_back(g.ptr());
  }
  for (auto const& m : members) ASSERT_TRUE(m->qelNboAttrLogSa(p.a->out()));
  size_t const quiet = p.a->out()->committedBytes();
  st->doRemountSelf(nullptr);
  EXPECT_EQ(p.a->out()->committedBytes(), quiet) << "a remount writes nothing";
  for (auto const& m : members) EXPECT_FALSE(m->qelNboAttrLogSa(p.a->out()));
  EXPECT_FALSE(p.sent.status->qelNboAttrLogSa(p.a->out()));
  // A leaf's remount is the runtime's alone.
  Ptr<ClearStatus> const cs = p.sent.clearStatuses->vrfClearStatus(vrf(1));
  auto const leaf = cs->qelNboAttrLogSa(p.a->out());
  ASSERT_TRUE(leaf);
  leaf->doRemountSelf(nullptr);
  EXPECT_FALSE(cs->qelNboAttrLogSa(p.a->out()));
}

// A change that cannot go now owes the key's state at walk time: a VRF
// removed is written as a removal by the dirty pass, one removed and made
// again as an announcement; 10,000 changes of one key owe one record.
TEST(StatusMembersTest, DirtyKeysOweTheCurrentStateOfTheirMember) {
  for (bool flowOutMode : {false, true}) {
    SCOPED_TRACE(flowOutMode ? "flow-out mode" : "immediate mode");
    StatusEnds p(flowOutMode, 4);
    p.start();
    p.pump->run();
    auto* const ccc = p.sa<ClearConfigColl::QelNboAttrLogSa>(*p.sent.clearConfigs);
    auto* const csc = p.sa<ClearStatusColl::QelNboAttrLogSa>(*p.sent.clearStatuses);
    p.a->out()->sufficientBufferIs(false);
    size_t const mark = p.a->out()->committedBytes();
    p.sent.clearConfigs->vrfClearConfigDel(vrf(1));
    p.sent.clearStatuses->vrfClearStatusDel(vrf(2));
    p.sent.clearStatuses->vrfClearStatusIs(vrf(2))->lastGrpClearTimeIs(8);
    for (int n = 0; n < 10000; ++n) {
      p.sent.clearStatuses->vrfClearStatusDel(vrf(3));
      p.sent.clearStatuses->vrfClearStatusIs(vrf(3));
    }
    EXPECT_EQ(p.a->out()->committedBytes(), mark);
    ASSERT_TRUE(ccc->flowOut() && csc->flowOut());
    EXPECT_EQ(ccc->flowOut()->memberDirtyKeys().count(vrf(1)), 1u);
    EXPECT_EQ(csc->flowOut()->memberDirtyKeys().size(), 2u);
    EXPECT_TRUE(csc->flowOut()->hasDirtyAttributes());
    p.a->out()->sufficientBufferIs(std::nullopt);
    while (p.a->runFlowOuts(1000)) {
    }
    std::vector<AttributeId> ids;
    for (Message const& m : waiting(*p.a, mark)) {
      if (m.header.entityId == ccc->entityId() || m.header.entityId == csc->entityId()) ids.push_back(m.header.attrId);
    }
    // vrf2 and vrf3 were removed and made anew while their removal waited:
    // each goes as its removal, then its new member.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), -258), 3) << "vrf1 removed, vrf2 and vrf3 replaced";
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 258), 2) << "vrf2 and vrf3 announced once each";
    p.pump->run();
    EXPECT_EQ(p.replica().digest(), p.sent.digest());
    EXPECT_EQ(p.a->flowOuts(), 0u);
    EXPECT_EQ(p.b->stats().rejected(), 0u) << p.b->lastReject();
  }
}

TEST(StatusMembersTest, AWalkWithoutFlowOutWritesEveryMemberOnceWithoutMarkers) {
  StatusEnds p(false, 5);
  p.start();
  p.pump->run();
  auto* const csc = p.sa<ClearStatusColl::QelNboAttrLogSa>(*p.sent.clearStatuses);
  ASSERT_FALSE(csc->flowOut());
  size_t const mark = p.a->out()->committedBytes();
  csc->qelInstantiateSerialize();
  std::vector<Message> const ms = waiting(*p.a, mark);
  ASSERT_EQ(ms.size(), 5u);
  for (Message const& m : ms) {
    EXPECT_EQ(m.header.attrId, 258);
    EXPECT_EQ(m.header.auxFlag, Log::auxFlagAttribute);
  }
  // An empty collection with a fresh flow-out: start and end markers.
  Ptr<Status> const empty = Routing::Igmp::statusFactory(Qel::Name("empty"));
  auto const sa = p.a->rootIs(empty);
  size_t const before = p.a->out()->committedBytes();
  while (p.a->runFlowOuts(1000)) {
  }
  std::vector<Message> markers;
  for (Message const& m : waiting(*p.a, before)) {
    if (m.header.entityId == sa->entityId()) markers.push_back(m);
  }
  ASSERT_EQ(markers.size(), 2u);
  EXPECT_EQ(markers[0].body, bytesOf([](FrameBytes& f) { f.u32(0), f.u32(0); }));
  EXPECT_EQ(markers[1].body, bytesOf([](FrameBytes& f) { f.u32(2), f.u32(0); }));
}

TEST(StatusMembersTest, AnAnnouncementThatCannotGoIsOwedAndTheWalkStopsAtIt) {
  StatusEnds p;
  p.start();
  p.pump->run();
  auto* const st = p.sa<Status::QelNboAttrLogSa>(*p.sent.status);
  p.a->entityIdLimitIs(0);
  Ptr<IntfStatus> const i = p.sent.status->intfStatusIs(intf(4));
  ASSERT_TRUE(st->flowOut());
  EXPECT_EQ(st->flowOut()->memberDirtyKeys().count(intf(4)), 1u);
  EXPECT_TRUE(st->flowOut()->qelDataBits() & Log::FlowOut::dataBitStop);
  // The log refusing every record: bounded retries, then owed.
  p.a->entityIdLimitIs(std::nullopt);
  Log::Out& out = *p.a->out();
  uint32_t const maxFrame = out.maxFrameLength();
  out.sufficientBufferIs(true);
  out.capacityIs(0);
  out.maxFrameLengthIs(30);
  Ptr<ClearStatus> const cs = p.sent.clearStatuses->vrfClearStatusIs(vrf(6));
  auto* const csc = p.sa<ClearStatusColl::QelNboAttrLogSa>(*p.sent.clearStatuses);
  ASSERT_TRUE(csc->flowOut());
  EXPECT_EQ(csc->flowOut()->memberDirtyKeys().count(vrf(6)), 1u);
  EXPECT_FALSE(cs->qelNboAttrLogSa(p.a->out())->qelFlags().bit(F::announcing));
  out.sufficientBufferIs(std::nullopt);
  out.capacityIs(UINT32_MAX);
  out.maxFrameLengthIs(maxFrame);
  p.pump->run();
  EXPECT_EQ(p.replica().digest(), p.sent.digest());
  EXPECT_TRUE(p.replica().status->intfStatus(intf(4)));
}

// Incoming member records through hand-made frames: the edges of the keys
// and of the member procedure.
TEST(StatusMembersTest, IncomingMemberRecordsAtTheirEdges) {
  using Reject = Log::Demuxer::Reject;
  StatusEnds p;
  p.start();
  p.pump->run();
  Roots const& r = p.replica();
  ASSERT_TRUE(r.complete());
  auto* const replicaCsc = Peers::adapterOf<ClearStatusColl::QelNboAttrLogSa>(*r.clearStatuses, *p.b);
  auto* const replicaSt = Peers::adapterOf<Status::QelNboAttrLogSa>(*r.status, *p.b);
  uint64_t nextId = 0x7001;
  auto vrfRecord = [&](std::string const& name) {
    return frame({replicaCsc->entityId(), 258, 1, 0, Log::announcementAuxWord, 0}, [&](FrameBytes& f) {
      f.u32(uint32_t(name.size()));
      for (char c : name) f.u8(uint8_t(c));
      f.u64(nextId += 2);
    });
  };
  std::string const longest(100, 'x');
  std::vector<uint8_t> bytes = vrfRecord(longest);
  p.b->bytesIs(bytes.data(), bytes.size());
  EXPECT_TRUE(r.clearStatuses->vrfClearStatus(L3::VrfName(Qel::String(longest)))) << "100 bytes are a VRF name";
  bytes = vrfRecord(longest + "x");
  size_t const members = r.clearStatuses->vrfClearStatusMap().members();
  p.b->bytesIs(bytes.data(), bytes.size());
  EXPECT_EQ(p.b->stats().rejectedFor(Reject::badValue), 1u);
  EXPECT_NE(p.b->lastReject().find("VrfName::bytes > VrfName::maxLength not allowed"), std::string::npos);
  EXPECT_EQ(r.clearStatuses->vrfClearStatusMap().members(), members) << "nothing made";
  EXPECT_FALSE(replicaCsc->qelFlags().isActive());

  // The extended form: candidate ids up to the header's end, the first of
  // the collection's chosen (999 is passed over), one U32 after a positive
  // choice, the bytes between the key and the key's end skipped.
  auto extended = [&](AttributeId attrId, std::vector<int32_t> const& ids, std::string const& key, bool withId) {
    return frame({replicaCsc->entityId(), attrId, 1, 0, 0, 0}, [&](FrameBytes& f) {
      uint16_t const headerEnd = uint16_t(4 + 4 * ids.size());
      uint16_t const keyEnd = uint16_t(headerEnd + 4 + 4 + key.size() + 2);
      f.u16(headerEnd), f.u16(keyEnd);
      for (int32_t id : ids) f.u32(uint32_t(id));
      f.u32(0xdddddddd);  // discarded after a positive id
      f.u32(uint32_t(key.size()));
      for (char c : key) f.u8(uint8_t(c));
      f.u8(0xee), f.u8(0xee);  // up to the key's end
      if (withId) f.u64(nextId += 2);
    });
  };
  bytes = extended(144, {999, 258, 7}, "ext", true);
  p.b->bytesIs(bytes.data(), bytes.size());
  ASSERT_TRUE(r.clearStatuses->vrfClearStatus(L3::VrfName("ext"))) << p.b->lastReject();
  EXPECT_EQ(r.clearStatuses->vrfClearStatus(L3::VrfName("ext"))->qelNboAttrLogSa(p.b->out())->entityId().u64(), nextId);
  uint64_t const badValues = p.b->stats().rejected();
  bytes = extended(144, {999}, "ext", true);  // no id of the collection: the base handler
  p.b->bytesIs(bytes.data(), bytes.size());
  EXPECT_EQ(p.b->stats().rejectedFor(Reject::unknownAttribute), 1u);
  EXPECT_EQ(p.b->stats().rejected(), badValues + 1);
  bytes = frame({replicaCsc->entityId(), -144, 1, 0, 0, 0}, [](FrameBytes& f) {
    f.u16(8), f.u16(0), f.u32(uint32_t(-258));
    f.u32(3), f.u8('e'), f.u8('x'), f.u8('t');
  });
  p.b->bytesIs(bytes.data(), bytes.size());
  EXPECT_FALSE(r.clearStatuses->vrfClearStatus(L3::VrfName("ext"))) << p.b->lastReject();
  // A leaf has no extended form: the base handler, nothing read.
  Ptr<ClearStatus> const leaf = r.clearStatuses->vrfClearStatus(L3::VrfName(Qel::String(longest)));
  bytes = frame({leaf->qelNboAttrLogSa(p.b->out())->entityId(), 144, 1, 0, 0, 0},
                [](FrameBytes& f) { f.u16(4), f.u16(0); });
  p.b->bytesIs(bytes.data(), bytes.size());
  EXPECT_EQ(p.b->stats().rejectedFor(Reject::unknownAttribute), 2u);

  // An interface key that does not decode: dropped, its id consumed.
  uint32_t const bogons = p.b->bogonCount();
  bytes = frame({replicaSt->entityId(), 258, 1, 0, Log::announcementAuxWord, 0}, [&](FrameBytes& f) {
    f.u32(0xffffffffu), f.u32(0xffffffffu), f.u64(nextId += 2);
  });
  p.b->bytesIs(bytes.data(), bytes.size());
  EXPECT_EQ(p.b->bogonCount(), bogons + 1);
  EXPECT_EQ(r.status->intfStatusMap().members(), 0u);
  EXPECT_EQ(p.b->stats().rejected(), 3u) << p.b->lastReject();

  // Non-streamed ids of the status types reach the base handler (refused).
  for (AttributeId id : {259, 261}) {
    bytes = frame({replicaSt->entityId(), id, 0, 1, 0, 0}, [](FrameBytes& f) { f.u8(1); });
    p.b->bytesIs(bytes.data(), bytes.size());
  }
  EXPECT_FALSE(r.status->initialized());
  EXPECT_EQ(p.b->stats().rejectedFor(Reject::unknownAttribute), 4u);

  // A present member announced again: no notification, the handler binds
  // it, the member's mark ends cleared.
  Ptr<IntfStatus> const i = p.sent.status->intfStatusIs(intf(9));
  Ptr<StaticSourceGroup> const g = i->staticSourceGroupIs(sg(3));
  p.pump->run();
  Ptr<StaticSourceGroup> const gg = r.status->intfStatus(intf(9))->staticSourceGroup(sg(3));
  ASSERT_TRUE(gg);
  gg->qelMarkedForDeletionIs(true);
  gg->qelNboAttrLogSa(p.b->out())->qelFlags().isMarkedForDeletionIs(true);
  auto* const is = p.sa<IntfStatus::QelNboAttrLogSa>(*i);
  (void)is->staticSourceGroupNboAttrLogAdapterIs(is->qelFlags(), g, 1, nullptr, nullptr);
  uint64_t const applied = p.b->stats().framesApplied;
  p.pump->run();
  EXPECT_EQ(p.b->stats().framesApplied, applied + 1);
  EXPECT_FALSE(gg->qelMarkedForDeletion());
  EXPECT_FALSE(gg->qelNboAttrLogSa(p.b->out())->qelFlags().isMarkedForDeletion());
  // The same refCount applied again: no notification, nothing sent back.
  g->refCountIs(5);
  p.pump->run();
  size_t const quiet = p.b->out()->committedBytes();
  bytes = frame({gg->qelNboAttrLogSa(p.b->out())->entityId(), 259, 0, 2, 0, 0}, [](FrameBytes& f) { f.u16(5); });
  p.b->bytesIs(bytes.data(), bytes.size());
  EXPECT_EQ(gg->refCount(), 5u);
  EXPECT_EQ(p.b->out()->committedBytes(), quiet);
}

// Transaction markers on the receiving side.
TEST(StatusMembersTest, TransactionMarkersSweepTheCollections) {
  StatusEnds p(false, 5);
  p.start();
  p.pump->run();
  Roots const& r = p.replica();
  ASSERT_TRUE(r.complete());
  auto* const st = Peers::adapterOf<Status::QelNboAttrLogSa>(*r.status, *p.b);
  auto* const sentCcc = p.sa<ClearConfigColl::QelNboAttrLogSa>(*p.sent.clearConfigs);
  using T = Qel::StreamAdapter;

  // Start, a record for "default" only, end: the other VRFs go, "default"
  // stays, and nothing is sent back.
  size_t const quiet = p.b->out()->committedBytes();
  sentCcc->sendTransactionMarker(258, T::attrTransactionStart, 0);
  (void)sentCcc->vrfClearConfigNboAttrLogAdapterIs(
      sentCcc->qelFlags(), p.sent.clearConfigs->vrfClearConfig(ClearConfigColl::defaultVrfName()), 1, nullptr, nullptr);
  sentCcc->sendTransactionMarker(258, T::attrTransactionEnd, 0);
  p.pump->run();
  EXPECT_EQ(r.clearConfigs->vrfClearConfigMap().members(), 1u);
  EXPECT_TRUE(r.clearConfigs->vrfClearConfig(ClearConfigColl::defaultVrfName()));
  EXPECT_EQ(p.b->out()->committedBytes(), quiet) << "no removal echoed";
  EXPECT_EQ(p.b->stats().rejected(), 0u) << p.b->lastReject();

  // End without a start: members without an adapter on this output go,
  // members whose adapter is not marked stay.
  Ptr<IntfStatus> const localOnly = r.status->intfStatusIs(intf(50));  // announced to a...
  (void)st->intfStatusNboAttrLogAdapterDel(localOnly);                  // ...but has no adapter now
  Velto::IntfId const kept = r.status->intfStatusIteratorConst()->intfId();
  st->handleAttrTransaction(258, T::attrTransactionEnd, 0);
  EXPECT_FALSE(r.status->intfStatus(intf(50)));
  EXPECT_TRUE(r.status->intfStatus(kept));
  // Abort: nothing marked or deleted.
  size_t const count = r.status->intfStatusMap().members();
  st->handleAttrTransaction(258, T::attrTransactionAbort, 0);
  st->handleAttrTransaction(258, T::attrTransactionEnd, 0);
  EXPECT_EQ(r.status->intfStatusMap().members(), count);

  // The leaf adapters keep no flow-in record, whatever their flag word.
  Ptr<ClearConfig> const leaf = r.clearConfigs->vrfClearConfig(ClearConfigColl::defaultVrfName());
  auto const leafSa = leaf->qelNboAttrLogSa(p.b->out());
  leafSa->handleAttrTransaction(259, T::attrTransactionStart, 0);
  EXPECT_FALSE(p.b->flowIn(leafSa->entityId()));
  // An IntfStatus marker for the querier child: the flow-in step only.
  Ptr<IntfStatus> const i = r.status->intfStatus(kept);
  auto const isa = i->qelNboAttrLogSa(p.b->out());
  Ptr<StaticSourceGroup> const unannounced = i->staticSourceGroupIs(sg(77));  // one a sweep would delete
  (void)Peers::adapterOf<IntfStatus::QelNboAttrLogSa>(*i, *p.b)->staticSourceGroupNboAttrLogAdapterDel(unannounced);
  isa->handleAttrTransaction(IntfStatus::gmpQuerierStatusAttrId, T::attrTransactionStart, 0);
  ASSERT_TRUE(p.b->flowIn(isa->entityId()));
  EXPECT_EQ(p.b->flowIn(isa->entityId())->aid(), IntfStatus::gmpQuerierStatusAttrId);
  isa->handleAttrTransaction(IntfStatus::gmpQuerierStatusAttrId, T::attrTransactionEnd, 0);
  EXPECT_TRUE(i->staticSourceGroup(sg(77)));
  EXPECT_FALSE(p.b->flowIn(isa->entityId()));
}

// A resend bracketed by markers replaces the peer's members: what the
// replica holds that the origin does not resend is deleted, without echo.
TEST(StatusMembersTest, AResendReplacesThePeersMembers) {
  for (bool flowOutMode : {false, true}) {
    SCOPED_TRACE(flowOutMode ? "flow-out mode" : "immediate mode");
    StatusEnds p(flowOutMode, 8);
    p.start();
    p.pump->run();
    Roots const& r = p.replica();
    ASSERT_TRUE(r.complete());
    // The replica gains members the origin never hears of (made without
    // notification).
    r.status->newIntfStatus(intf(90));
    r.clearStatuses->newVrfClearStatus(vrf(90));
    r.status->intfStatus(intf(2))->newStaticSourceGroup(sg(90));
    ASSERT_NE(r.digest(), p.sent.digest());
    // The origin resends everything.
    std::vector<Ptr<Qel::Entity>> all{p.sent.status, p.sent.clearStatuses};
    for (auto it = p.sent.status->intfStatusIteratorConst(); it; it.advance()) all.emplace_back(it.ptr());
    for (auto const& e : all) {
      p.a->createFlowOut(Ptr<Qel::StreamAdapter>(e->qelNboAttrLogSa(p.a->out()).ptr()), Qel::ConnectDesc(), false, 0);
    }
    size_t const quiet = p.b->out()->committedBytes();
    p.pump->run(3);
    EXPECT_EQ(r.digest(), p.sent.digest());
    EXPECT_EQ(p.b->out()->committedBytes(), quiet) << "no removal echoed";
    EXPECT_EQ(p.b->stats().rejected(), 0u) << p.b->lastReject();
  }
}

// A ClearConfigColl just received from an orphan record holds the
// "default" entry its constructor made, which has no adapter yet: an end
// without a start (here a sync-mode change under the active mark) deletes
// it until the sender's pass brings it again.
TEST(StatusMembersTest, AFreshlyReceivedClearConfigCollLosesDefaultAtAnEndWithoutStart) {
  StatusEnds p;
  auto const sa = p.a->rootIs(p.sent.clearConfigs);
  std::vector<Message> const ms = waiting(*p.a);
  ASSERT_GE(ms.size(), 1u);
  std::vector<uint8_t> const all = p.a->out()->framesTaken();
  // Only the orphan record arrives.
  uint32_t const first = uint32_t(all[0]) << 24 | uint32_t(all[1]) << 16 | uint32_t(all[2]) << 8 | all[3];
  p.b->bytesIs(all.data(), 4 + first);
  Roots const& r = p.replica();
  ASSERT_TRUE(r.clearConfigs);
  EXPECT_TRUE(r.clearConfigs->vrfClearConfig(ClearConfigColl::defaultVrfName()));
  std::vector<uint8_t> const mode =
      frame({sa->entityId(), Log::syncModeAttrId, 0, 4, 0, 0}, [](FrameBytes& f) { f.u32(1); });
  p.b->bytesIs(mode.data(), mode.size());
  EXPECT_FALSE(r.clearConfigs->vrfClearConfig(ClearConfigColl::defaultVrfName()));
  // The sender's pass brings it back.
  p.b->bytesIs(all.data() + 4 + first, all.size() - 4 - first);
  p.pump->run();
  EXPECT_TRUE(r.clearConfigs->vrfClearConfig(ClearConfigColl::defaultVrfName()));
  EXPECT_EQ(digest(*r.clearConfigs), digest(*p.sent.clearConfigs));
}

// A member type streamed without its parent announces itself with an orphan
// record and brings its own members along.
TEST(StatusMembersTest, AMemberTypeStreamedAloneArrivesWithItsMembers) {
  Peers p;
  Ptr<IntfStatus> const alone = Routing::Igmp::intfStatusFactory(intf(11));
  alone->enabledIs(true);
  for (uint32_t g = 0; g < 3; ++g) alone->staticSourceGroupIs(sg(g))->refCountIs(uint16_t(g + 1));
  Ptr<ClearStatus> const cs = Routing::Igmp::clearStatusFactory(vrf(3));
  cs->lastGrpClearTimeIs(4.5);
  p.a->rootIs(alone);
  p.a->rootIs(cs);
  p.pump->run();
  ASSERT_EQ(p.b->remoteRoots().size(), 2u);
  auto* const gotIntf = dynamic_cast<IntfStatus*>(p.b->remoteRoots()[0].ptr());
  auto* const gotCs = dynamic_cast<ClearStatus*>(p.b->remoteRoots()[1].ptr());
  ASSERT_TRUE(gotIntf && gotCs);
  EXPECT_EQ(gotIntf->intfId(), intf(11));
  EXPECT_TRUE(gotIntf->enabled());
  EXPECT_EQ(gotIntf->staticSourceGroupMap().members(), 3u);
  EXPECT_EQ(gotIntf->staticSourceGroup(sg(2))->refCount(), 3u);
  EXPECT_EQ(gotCs->vrfName(), vrf(3));
  EXPECT_EQ(gotCs->lastGrpClearTime(), 4.5);
  alone->staticSourceGroupDel(sg(1));
  p.pump->run();
  EXPECT_FALSE(gotIntf->staticSourceGroup(sg(1)));
  EXPECT_EQ(p.b->stats().rejected(), 0u) << p.b->lastReject();
}

}  // namespace
