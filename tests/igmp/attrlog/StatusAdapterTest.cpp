// The status and clear-request adapters between two ends joined by the
// in-memory pump: every streamed scalar change arrives once and is not
// echoed, in both directions; with a full output the changes are marked
// dirty and the flow-out resends them in ascending id, resuming wherever it
// was stopped; the walk's resume points, the IntfStatus one at the
// unstreamed querier child included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "AttrLogPeers.h"
#include "igmp/IgmpConfigStatusAttrLog.h"

namespace {

using namespace AttrLogPeers;
using Qel::AttributeId;
using Routing::Igmp::ClearConfig;
using Routing::Igmp::ClearConfigColl;
using Routing::Igmp::ClearStatus;
using Routing::Igmp::ClearStatusColl;
using Routing::Igmp::IntfStatus;
using Routing::Igmp::SourceGroup;
using Routing::Igmp::StaticSourceGroup;
using Routing::Igmp::Status;

Velto::IpAddr ip(char const* text) { return *Velto::IpAddr::parse(text); }
// One key for both ends: the group is made under it at a and looked up under it at b.
SourceGroup const kSg(ip("10.1.1.1"), ip("239.1.1.1"));

// The status and clear model at one end: the three roots and one member of
// each collection.
struct Model {
  // The references keep the entities alive for the whole test. Two of these exist in each test,
  // one for the sender's tree and one for the replica's.
  Ptr<Status> status;
  Ptr<IntfStatus> intf;
  Ptr<StaticSourceGroup> ssg;
  Ptr<ClearConfigColl> clearConfigs;
  Ptr<ClearConfig> clearConfig;
  Ptr<ClearStatusColl> clearStatuses;
  Ptr<ClearStatus> clearStatus;
};

// Covers the interface id and the eight scalars that changeAll sets, so equal digests mean all of
// them arrived. It dereferences four members unchecked, so ready() must have held first.
std::string digest(Model const& m) {
  std::ostringstream os;
  os << m.intf->intfId() << " " << m.intf->enabled() << " ssg=" << m.ssg->refCount() << " cc "
     << m.clearConfig->gAddrToClear() << " " << m.clearConfig->intfIdToClear() << " "
     << m.clearConfig->clearGrpRequestTime() << " " << m.clearConfig->clearStatsRequestTime() << " cs "
     << m.clearStatus->lastGrpClearTime() << " " << m.clearStatus->lastStatsClearTime();
  return os.str();
}

// Sets up in two passes of the pump: the three roots first, then one member in each collection.
// Both models are filled by the end, and tests then change one side and compare digests.
struct StatusPeers : Peers {
  explicit StatusPeers(bool flowOutMode = false) : Peers(flowOutMode) {
    Velto::IntfId const id = *Velto::IntfId::parse("Ethernet7");
    L3::VrfName const vrf("red");
    sent.status = Routing::Igmp::statusFactory(Qel::Name("igmp"));
    sent.clearConfigs = Routing::Igmp::clearConfigCollFactory(Qel::Name("clearConfig"));
    sent.clearStatuses = Routing::Igmp::clearStatusCollFactory(Qel::Name("clearStatus"));
    // The order here fixes the positions in remoteRoots(): status 0, clear configs 1, clear
    // statuses 2. The casts below depend on it.
    for (Ptr<Qel::Entity> const& root :
         {Ptr<Qel::Entity>(sent.status), Ptr<Qel::Entity>(sent.clearConfigs), Ptr<Qel::Entity>(sent.clearStatuses)}) {
      a->rootIs(root);
    }
    pump->run();
    auto const& roots = b->remoteRoots();
    // With a root missing the replica stays empty, ready() answers false and the test stops at its
    // first assertion instead of indexing past the end.
    if (roots.size() != 3) return;
    replica.status = Ptr<Status>(static_cast<Status*>(roots[0].ptr()));
    replica.clearConfigs = Ptr<ClearConfigColl>(static_cast<ClearConfigColl*>(roots[1].ptr()));
    replica.clearStatuses = Ptr<ClearStatusColl>(static_cast<ClearStatusColl*>(roots[2].ptr()));
    // The members are made at a; the replica's arrive with their adapters.
    sent.intf = sent.status->intfStatusIs(id);
    sent.ssg = sent.intf->staticSourceGroupIs(kSg);
    // Looked up rather than made, unlike the other members: the collection has to hold the default
    // VRF's entry already.
    sent.clearConfig = sent.clearConfigs->vrfClearConfig(ClearConfigColl::defaultVrfName());
    sent.clearStatus = sent.clearStatuses->vrfClearStatusIs(vrf);
    // The second pass carries the members over; the lookups at b below find nothing before it.
    pump->run();
    replica.intf = replica.status->intfStatus(id);
    replica.ssg = replica.intf ? replica.intf->staticSourceGroup(kSg) : nullptr;
    replica.clearConfig = replica.clearConfigs->vrfClearConfig(ClearConfigColl::defaultVrfName());
    replica.clearStatus = replica.clearStatuses->vrfClearStatus(vrf);
  }
  // The replica's interface needs no test of its own, since ssg is only set when that interface
  // was found.
  bool ready() const { return replica.status && replica.ssg && replica.clearConfig && replica.clearStatus; }

  Model sent, replica;
};

// Every streamed scalar of the model changed once, in descending id within
// each entity (so ascending resends are told apart from the change order).
void changeAll(Model const& m, double base) {
  // Toggling is a change whatever the value was, so this setter has something to send on each
  // call.
  m.intf->enabledIs(!m.intf->enabled());
  // The sum is an int and the cast wraps it to 16 bits: 65534 + 3 becomes 1, which is still a
  // different value.
  m.ssg->refCountIs(uint16_t(m.ssg->refCount() + 3));
  m.clearConfig->clearStatsRequestTimeIs(base + 2);
  m.clearConfig->clearGrpRequestTimeIs(base + 1);
  // The threshold makes the interface differ between the two calls of one test: base 10 picks
  // Ethernet8, base 70 picks Ethernet9.
  m.clearConfig->intfIdToClearIs(*Velto::IntfId::parse(base > 50 ? "Ethernet9" : "Ethernet8"));
  m.clearConfig->gAddrToClearIs(Velto::IpAddr::fromHostOrder(uint32_t(0xe0000000u + uint32_t(base))));
  m.clearStatus->lastStatsClearTimeIs(base + 4);
  m.clearStatus->lastGrpClearTimeIs(base + 3);
}

TEST(StatusAdapterTest, EveryScalarChangeReachesThePeerOnceAndIsNotEchoed) {
  StatusPeers p;
  ASSERT_TRUE(p.ready());
  EXPECT_EQ(p.b->stats().rejected(), 0u);
  // Setup has already applied frames at b, so only the difference from this count is meaningful.
  uint64_t const before = p.b->stats().framesApplied;
  changeAll(p.sent, 10);
  p.sent.intf->enabledIs(p.sent.intf->enabled());  // no change: nothing sent
  // Read before the pump empties the output. Ids are per type, hence the repeats: 260 is enabled,
  // 259 the reference count, 262 down to 259 the ClearConfig, and 260, 259 the ClearStatus. The
  // setter called with an unchanged value adds no ninth entry.
  EXPECT_EQ(waitingAttrIds(*p.a), (std::vector<AttributeId>{260, 259, 262, 261, 260, 259, 260, 259}));
  p.pump->run();
  EXPECT_EQ(p.b->stats().framesApplied - before, 8u);
  EXPECT_EQ(digest(p.replica), digest(p.sent));
  // Has to be checked before the replica makes changes of its own, which would put messages in
  // this output.
  EXPECT_EQ(p.b->out()->messages(), 0u) << "nothing echoed";
  EXPECT_EQ(p.b->stats().rejected(), 0u);

  // And back: the replica's own changes reach the origin.
  changeAll(p.replica, 70);
  p.pump->run();
  EXPECT_EQ(digest(p.sent), digest(p.replica));
  EXPECT_EQ(p.a->stats().rejected(), 0u);

  // A NaN time stores and is sent again.
  p.sent.clearStatus->lastGrpClearTimeIs(std::nan(""));
  p.pump->run();
  // NaN compares unequal to itself, so an equality check or a digest comparison would not do here.
  EXPECT_TRUE(std::isnan(p.replica.clearStatus->lastGrpClearTime()));
}

// The parameter is the flowOutMode passed to Peers, so the same deferral is checked in both modes.
class StatusDeferralTest : public ::testing::TestWithParam<bool> {};

TEST_P(StatusDeferralTest, AFullOutputMarksDirtyAndTheFlowOutResendsInAscendingOrder) {
  StatusPeers p(GetParam());
  ASSERT_TRUE(p.ready());
  // Makes the output report no room, whatever it really holds, until the override is lifted with
  // nullopt below.
  p.a->out()->sufficientBufferIs(false);
  uint64_t const before = p.a->out()->messages();
  changeAll(p.sent, 20);
  // Replaces the 21 that changeAll(…, 20) stored. A dirty bit records only that the attribute is
  // owed, not its value, so the resend reads 25.5 and the 21 is not seen by the peer.
  p.sent.clearConfig->clearGrpRequestTimeIs(25.5);  // the value sent is the one it has when sent
  EXPECT_EQ(p.a->out()->messages(), before) << "no room: nothing written";
  auto* const cc = Peers::adapterOf<ClearConfig::QelNboAttrLogSa>(*p.sent.clearConfig, *p.a);
  auto* const cs = Peers::adapterOf<ClearStatus::QelNboAttrLogSa>(*p.sent.clearStatus, *p.a);
  auto* const is = Peers::adapterOf<IntfStatus::QelNboAttrLogSa>(*p.sent.intf, *p.a);
  auto* const sg = Peers::adapterOf<StaticSourceGroup::QelNboAttrLogSa>(*p.sent.ssg, *p.a);
  // Stops the test if a flow-out is missing, because the lines below dereference all four.
  ASSERT_TRUE(cc->flowOut() && cs->flowOut() && is->flowOut() && sg->flowOut());
  // In ClearConfig id 259 is bit 0x2 and each following id the next bit, so 259 to 262 make 0x2 +
  // 0x4 + 0x8 + 0x10 = 0x1e. The mask leaves other bits out of the comparison.
  EXPECT_EQ(cc->flowOut()->qelDirtyBitSet0() & 0x1e, 0x1eu);
  // Two scalars, 259 and 260, give 0x2 + 0x4 = 0x6.
  EXPECT_EQ(cs->flowOut()->qelDirtyBitSet0() & 0x6, 0x6u);
  // The bit numbering is per type: 0x2 is enabled, id 260, here, but the reference count, id 259,
  // in StaticSourceGroup.
  EXPECT_TRUE(is->flowOut()->qelDirtyBit(0x2));
  EXPECT_TRUE(sg->flowOut()->qelDirtyBit(0x2));

  p.a->out()->sufficientBufferIs(std::nullopt);
  // Repeats until no flow-out has work left. The pump does not run in between, so all the resent
  // messages are still waiting when their ids are read.
  while (p.a->runFlowOuts(1000)) {
  }
  std::vector<AttributeId> const ids = waitingAttrIds(*p.a);
  std::vector<AttributeId> const clearConfigIds{259, 260, 261, 262};
  // Looks for the four ids as one unbroken run. Other entities may come before or after it in
  // either order, but changeAll's descending order would not match.
  auto const at = std::search(ids.begin(), ids.end(), clearConfigIds.begin(), clearConfigIds.end());
  EXPECT_NE(at, ids.end()) << "the ClearConfig scalars in ascending order";
  p.pump->run();
  EXPECT_EQ(digest(p.replica), digest(p.sent));
  EXPECT_EQ(p.replica.clearConfig->clearGrpRequestTime(), 25.5);
  EXPECT_EQ(p.a->flowOuts(), 0u);
  EXPECT_EQ(p.b->stats().rejected(), 0u);
}

// Gives the two instances readable names instead of an index: false is ImmediateMode, true is
// FlowOutMode.
INSTANTIATE_TEST_SUITE_P(Modes, StatusDeferralTest, ::testing::Values(false, true),
                         [](auto const& info) { return info.param ? "FlowOutMode" : "ImmediateMode"; });

// A walk stopped after every message, at every budget, with the entities
// changing between the calls, ends with the same replica.
TEST(StatusAdapterTest, AWalkStoppedAtEveryPointResumesCorrectly) {
  for (bool flowOutMode : {false, true}) {
    // Small budgets stop the walk at more places. Each of the 18 combinations gets fresh peers, so
    // no state carries over from one to the next.
    for (uint32_t budget = 1; budget <= 9; ++budget) {
      SCOPED_TRACE("budget " + std::to_string(budget) + (flowOutMode ? " flow-out mode" : ""));
      StatusPeers p(flowOutMode);
      ASSERT_TRUE(p.ready());
      // Blocking the output around changeAll leaves the changes owed rather than written, which
      // gives the walk something to resend.
      p.a->out()->sufficientBufferIs(false);
      changeAll(p.sent, 30);
      p.a->out()->sufficientBufferIs(std::nullopt);
      int round = 0;
      while (p.a->runFlowOuts(budget)) {
        // Delivers what this slice wrote before the next edit, so the replica really passes
        // through intermediate states.
        p.pump->transfer();
        // One edit after each of the first three slices, landing before or after the point the
        // walk has reached. An attribute already passed has to become owed again, or the final
        // digests differ. A large budget may finish the loop before the later edits are made.
        switch (++round) {
          case 1: p.sent.intf->enabledIs(!p.sent.intf->enabled()); break;  // possibly already passed
          case 2: p.sent.clearConfig->gAddrToClearIs(ip("239.9.9.9")); break;
          case 3: p.sent.clearStatus->lastStatsClearTimeIs(99.0); break;
          default: break;
        }
        // Bounds the loop, so a walk that keeps owing work fails the test instead of hanging it.
        ASSERT_LT(round, 200);
      }
      p.pump->run();
      EXPECT_EQ(digest(p.replica), digest(p.sent));
      EXPECT_EQ(p.b->stats().rejected(), 0u);
      EXPECT_EQ(p.a->flowOuts(), 0u);
    }
  }
}

// Drives the walks by hand. createFlowOut takes the id to start at, and handleAttrFlowOut takes
// the id to resume at and returns the next one, or 0 when the walk is finished.
TEST(StatusAdapterTest, TheWalksAnswerTheirResumePoints) {
  StatusPeers p;
  ASSERT_TRUE(p.ready());
  auto* const is = Peers::adapterOf<IntfStatus::QelNboAttrLogSa>(*p.sent.intf, *p.a);
  auto* const st = Peers::adapterOf<Status::QelNboAttrLogSa>(*p.sent.status, *p.a);
  auto* const cc = Peers::adapterOf<ClearConfig::QelNboAttrLogSa>(*p.sent.clearConfig, *p.a);
  auto* const ccc = Peers::adapterOf<ClearConfigColl::QelNboAttrLogSa>(*p.sent.clearConfigs, *p.a);

  // Flow-outs start owing what lies at or after their start id.
  p.a->createFlowOut(Ptr<Qel::StreamAdapter>(cc), Qel::ConnectDesc(), false, 261);
  ASSERT_TRUE(cc->flowOut());
  // Starting at 261 owes 261 and 262, bits 0x8 and 0x10, together 0x18. Ids 259 and 260 lie before
  // the start and are not owed.
  EXPECT_EQ(cc->flowOut()->qelDirtyBitSet0(), 0x18u);
  p.a->createFlowOut(Ptr<Qel::StreamAdapter>(ccc), Qel::ConnectDesc(), false, 259);
  ASSERT_TRUE(ccc->flowOut());
  // For a collection the bit has the opposite sense to a scalar's: set means already walked, not
  // owed. The collection is id 258, before the start at 259.
  EXPECT_TRUE(ccc->flowOut()->qelDirtyBit(0x2)) << "past the collection: synced";
  EXPECT_FALSE(ccc->flowOut()->hasDirtyAttributes());

  // Resumed at the querier child, which is not streamed, the IntfStatus
  // walk still walks its static source groups.
  p.a->createFlowOut(Ptr<Qel::StreamAdapter>(is), Qel::ConnectDesc(), false, 261);
  ASSERT_TRUE(is->flowOut());
  // Zero means two different things here: enabled, id 260, lies before the start and is not owed,
  // while the clear collection bit means that the walk is still to come. That is why
  // hasDirtyAttributes() is true with no bit set.
  EXPECT_EQ(is->flowOut()->qelDirtyBitSet0(), 0u) << "enabled not owed, the collection not synced";
  EXPECT_TRUE(is->flowOut()->hasDirtyAttributes());
  EXPECT_EQ(is->handleAttrFlowOut(261), 0);
  EXPECT_TRUE(is->flowOut()->qelDirtyBit(0x4)) << "the collection was walked";
  EXPECT_FALSE(is->flowOut()->hasDirtyAttributes());
  // The collection is the last attribute, so resuming at 263 finds nothing to do and ends at once.
  EXPECT_EQ(is->handleAttrFlowOut(263), 0) << "past the last attribute";

  // Stopped after enabled, the walk resumes before the collection.
  is->flowOut()->qelIsEnabledDirtyIs(true);
  // Undoes the walk above: enabled is owed again and the collection counts as not walked, so the
  // next call starts with both to do.
  is->flowOut()->qelStaticSourceGroupHasSyncedIs(false);
  p.a->out()->sufficientBufferIs(false);
  AttributeId const resume = is->handleAttrFlowOut(260);
  // Either id is right: 261 is the querier child, which is not streamed, so resuming there reaches
  // the collection just as 262 does.
  EXPECT_TRUE(resume == 261 || resume == 262) << resume;
  p.a->out()->sufficientBufferIs(std::nullopt);
  // Continues from the id just returned, as a caller would, and must finish in one call now that
  // there is room.
  EXPECT_EQ(is->handleAttrFlowOut(resume), 0);
  EXPECT_TRUE(is->flowOut()->qelDirtyBit(0x4));

  // The roots' walks: one collection each, nothing beyond it.
  EXPECT_EQ(st->handleAttrFlowOut(259), 0);
  // Starting at the collection's own id leaves it unwalked, so the call below has real work and
  // sets the bit. Starting at 259 would have marked it as synced.
  p.a->createFlowOut(Ptr<Qel::StreamAdapter>(st), Qel::ConnectDesc(), false, 258);
  ASSERT_TRUE(st->flowOut());
  EXPECT_FALSE(st->flowOut()->qelDirtyBit(0x2));
  EXPECT_EQ(st->handleAttrFlowOut(258), 0) << "the collection walk owes nothing more";
  EXPECT_TRUE(st->flowOut()->qelDirtyBit(0x2));
  cc->freeResyncState(cc->flowOut());  // no collection: nothing to free
}

TEST(StatusAdapterTest, LifecycleAndReadOnlyPeer) {
  StatusPeers p;
  ASSERT_TRUE(p.ready());
  // Made by the factory and put in no collection, so the only adapters it has are those made here.
  Ptr<ClearStatus> const loose = Routing::Igmp::clearStatusFactory(L3::VrfName("blue"));
  // Caught by hand so that the message can be compared as well as the type. ADD_FAILURE is reached
  // only when the null log is accepted.
  try {
    loose->qelNboAttrLogSaIs(Log::Demuxer::defaultFlags(), 1, nullptr, nullptr);
    ADD_FAILURE() << "no error";
  } catch (Qel::RangeException const& e) {
    EXPECT_STREQ(e.what(), "null ValidPtr");
  }
  auto const sa = loose->qelNboAttrLogSaIs(Log::Demuxer::defaultFlags(), 1, p.a->out(), nullptr);
  // The log decides which adapter is returned: different flags on the same log give back the
  // existing one.
  EXPECT_EQ(loose->qelNboAttrLogSaIs(Qel::AttrLogSa::Flags(0), 1, p.a->out(), nullptr), sa) << "reused";
  Ptr<Qel::StreamAdapter> const clone = static_cast<ClearStatus::QelNboAttrLogSa*>(sa.ptr())->cloneSa();
  ASSERT_TRUE(clone);
  EXPECT_EQ(clone->qelNotifierEntity(), loose.ptr());
  EXPECT_EQ(loose->qelNboAttrLogSaDel(p.a->out()), sa);
  // The clone is still held here, so a count of 0 also shows that cloning did not register a
  // second adapter with the entity.
  EXPECT_EQ(loose->qelNboAttrLogSaCount(), 0u);

  auto* const cs = Peers::adapterOf<ClearStatus::QelNboAttrLogSa>(*p.sent.clearStatus, *p.a);
  // Set directly on the sender's own adapter, which makes the entity's setter throw at the caller.
  // A read-only peer is the other case, where the receiving end refuses the write.
  cs->qelFlags().bitIs(Qel::AttrLogFlags::readOnlyProxy, true);
  EXPECT_THROW(p.sent.clearStatus->lastGrpClearTimeIs(5.0), Qel::ReadOnlyException);
}

// The descriptor hooks read back each type's identity as its orphan record
// writes it; a VRF name over 100 bytes makes nothing.
TEST(StatusAdapterTest, TheHooksMakeEntitiesFromTheirIdentities) {
  // Runs the identity through a real Log::Out and hands its bytes to a Log::In, so each hook reads
  // the encoding that the stream operators produce.
  auto input = [](std::function<void(Ptr<Log::Out> const&)> const& write) {
    Ptr<Log::Out> const out(new Log::Out);
    write(out);
    std::vector<uint8_t> const bytes = out->bytesTaken();
    Ptr<Log::In> const in(new Log::In(1024));
    in->bytesIs(bytes.data(), uint32_t(bytes.size()));
    return in;
  };
  auto const flags = Log::Demuxer::defaultFlags();
  auto const status =
      _qel_Routing_Igmp_Status::newEntityForAttrLog(input([](auto& o) { o << Qel::String("igmp"); }), flags, 1);
  EXPECT_EQ(status->name().string(), Qel::String("igmp"));
  // The hook returns a plain entity pointer, so the framework type is compared to show that a
  // Status was made.
  EXPECT_EQ(status->fwkType(), &Status::_qelType);
  auto const intf = _qel_Routing_Igmp_IntfStatus::newEntityForAttrLog(
      input([](auto& o) { o << *Velto::IntfId::parse("Ethernet4"); }), flags, 1);
  EXPECT_EQ(static_cast<IntfStatus*>(intf.ptr())->intfId(), *Velto::IntfId::parse("Ethernet4"));
  auto const ssg =
      _qel_Routing_Igmp_StaticSourceGroup::newEntityForAttrLog(input([](auto& o) { o << kSg; }), flags, 1);
  EXPECT_EQ(static_cast<StaticSourceGroup*>(ssg.ptr())->sourceGroup(), kSg);
  // Both hooks have the same signature, so they fit one initializer list and share the check
  // below.
  auto const colls = {&_qel_Routing_Igmp_ClearConfigColl::newEntityForAttrLog,
                      &_qel_Routing_Igmp_ClearStatusColl::newEntityForAttrLog};
  for (auto const hook : colls) {
    EXPECT_EQ(hook(input([](auto& o) { o << Qel::String("clear"); }), flags, 1)->name().string(), Qel::String("clear"));
  }

  // Exactly at the limit: 100 bytes must be accepted by both hooks, and the one extra character
  // added further down makes the 101 that must throw.
  std::string const longest(100, 'v');
  auto const cc = _qel_Routing_Igmp_ClearConfig::newEntityForAttrLog(
      input([&](auto& o) { o << Qel::String(longest); }), flags, 1);
  EXPECT_EQ(static_cast<ClearConfig*>(cc.ptr())->vrfName().stringValue(), longest);
  auto const cs = _qel_Routing_Igmp_ClearStatus::newEntityForAttrLog(
      input([&](auto& o) { o << Qel::String(longest); }), flags, 1);
  EXPECT_EQ(static_cast<ClearStatus*>(cs.ptr())->vrfName().stringValue(), longest);
  for (auto const hook :
       {&_qel_Routing_Igmp_ClearConfig::newEntityForAttrLog, &_qel_Routing_Igmp_ClearStatus::newEntityForAttrLog}) {
    try {
      // The exception has to come out of the hook itself. Returning normally, even with a null
      // entity, reaches ADD_FAILURE.
      hook(input([&](auto& o) { o << Qel::String(longest + "v"); }), flags, 1);
      ADD_FAILURE() << "a 101-byte VRF name was taken";
    } catch (Qel::RangeException const& e) {
      EXPECT_STREQ(e.what(), "VrfName::bytes > VrfName::maxLength not allowed");
    }
  }
}

}  // namespace
