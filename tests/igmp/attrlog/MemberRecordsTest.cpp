// A Config's intfConfig members through the members layer shared with the
// status and clear collections: incoming member records in their ordinary
// and extended forms (the combined scan set of members and the service ACL
// child), a key that does not decode, the deserialising-id anchor around a
// member made for the peer, a pass that cannot write a member outside a
// scheduled walk, and the walk of a read-only proxy.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AttrLogPeers.h"
#include "Qel/Exception.h"
#include "Qel/MsgChannel.h"

namespace {

using namespace AttrLogPeers;
using Qel::AttributeId;
using Reject = Log::Demuxer::Reject;
namespace F = Qel::AttrLogFlags;

Velto::IntfId intf(uint32_t n) { return *Velto::IntfId::parse("Ethernet" + std::to_string(n)); }

Qel::EntityId idOn(Qel::Entity& e, Log::Demuxer& end) { return e.qelNboAttrLogSa(end.out())->entityId(); }

// A Config with Ethernet1 and Ethernet2 (or no members) streamed from a to
// b.
struct Streamed {
  explicit Streamed(bool withMembers = true) {
    config = Routing::Igmp::configFactory(Qel::Name("igmp"));
    if (withMembers) {
      config->intfConfigIs(intf(1))->enabledIs(true);
      config->intfConfigIs(intf(2));
    }
    replica = p.stream(config);
    sa = Peers::adapterOf<Config::QelNboAttrLogSa>(*config, *p.a);
  }
  // Both ends hold the same members, and a change made now reaches the
  // replica: the stream is in step.
  void expectInStep() {
    EXPECT_EQ(digest(*replica), digest(*config));
    config->intfConfigIs(intf(40))->enabledIs(true);
    p.pump->run();
    EXPECT_EQ(digest(*replica), digest(*config));
  }

  Peers p;
  Ptr<Config> config;
  Config* replica = nullptr;
  Config::QelNboAttrLogSa* sa = nullptr;
};

struct Record {
  char const* what;
  AttributeId attrId;                // 258, -258, 144 or -144
  std::vector<AttributeId> ids;      // the extended form's candidate ids
  std::optional<uint32_t> word0;     // the key's first word (none: Ethernet7's)
  int keyEndShift;                   // the extended key end against the key's end (0: none given)
  std::optional<Reject> reason;      // the rejection, or none
  std::vector<uint32_t> membersAfter;  // the replica's interface numbers
};

TEST(MemberRecordsTest, IncomingRecordsInBothFormsAndAKeyThatDoesNotDecode) {
  std::vector<Record> const cases = {
      {"an addition", 258, {}, std::nullopt, 0, std::nullopt, {1, 2, 7}},
      {"an addition whose key does not decode: dropped, its id consumed", 258, {}, 0x1u, 0, std::nullopt, {1, 2}},
      {"a removal whose key does not decode names no member", -258, {}, 0x1u, 0, std::nullopt, {1, 2}},
      {"the extended form: 999 passed over, padding up to the key end", 144, {999, 258}, std::nullopt, 2,
       std::nullopt, {1, 2, 7}},
      {"the extended form without a key end", 144, {258}, std::nullopt, 0, std::nullopt, {1, 2, 7}},
      {"the extended removal", -144, {-258}, 0u, 0, std::nullopt, {2}},
      {"an extended key running past its key end", 144, {258}, std::nullopt, -2, Reject::truncatedValue, {1, 2}},
  };
  for (Record const& c : cases) {
    SCOPED_TRACE(c.what);
    Streamed s;
    ASSERT_NE(s.replica, nullptr);
    bool const extended = c.attrId == 144 || c.attrId == -144;
    bool const addition = c.attrId > 0;
    // A removal named by word0 0 means Ethernet1.
    Velto::IntfId const key = c.word0 == 0u ? intf(1) : intf(7);
    uint32_t const headerEnd = extended ? 4 + 4 * uint32_t(c.ids.size()) : 0;
    uint32_t const keyEnd = headerEnd + (extended && addition ? 4 : 0) + 8;
    uint32_t const bogons = s.p.b->bogonCount();
    std::vector<uint8_t> const bytes =
        frame({idOn(*s.replica, *s.p.b), c.attrId, 1, 0, addition ? Log::announcementAuxWord : 0, 0},
              [&](FrameBytes& f) {
                if (extended) {
                  f.u16(uint16_t(headerEnd)), f.u16(uint16_t(c.keyEndShift ? int(keyEnd) + c.keyEndShift : 0));
                  for (AttributeId id : c.ids) f.u32(uint32_t(id));
                  if (addition) f.u32(0xdeadbeef);
                }
                f.u32(c.word0 && *c.word0 != 0 ? *c.word0 : key.word0()), f.u32(key.word1());
                for (int pad = 0; pad < c.keyEndShift; ++pad) f.u8(0xee);
                if (addition) f.u64(0x1001);
              });
    s.p.b->bytesIs(bytes.data(), bytes.size());
    EXPECT_EQ(s.p.b->stats().rejected(), c.reason ? 1u : 0u) << s.p.b->lastReject();
    if (c.reason) {
      EXPECT_EQ(s.p.b->stats().rejectedFor(*c.reason), 1u) << s.p.b->lastReject();
    }
    EXPECT_EQ(s.p.b->bogonCount(), bogons + (c.word0 && *c.word0 != 0 ? 1u : 0u));
    std::vector<uint32_t> members;
    for (auto it = s.replica->intfConfigIteratorConst(); it; it.advance()) {
      std::string const name = it->intfId().stringValue();  // "EthernetN", or "" for the default key
      members.push_back(name.size() > 8 ? uint32_t(std::stoul(name.substr(8))) : 0u);
    }
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, c.membersAfter);
    EXPECT_FALSE(s.replica->intfConfig(Velto::IntfId())) << "nothing made under the default key";
    EXPECT_FALSE(Peers::adapterOf<Config::QelNboAttrLogSa>(*s.replica, *s.p.b)->qelFlags().isActive());
    if (Ptr<IntfConfig> const made = s.replica->intfConfig(intf(7))) {
      EXPECT_EQ(idOn(*made, *s.p.b).u64(), 0x1001u) << "bound to the id after the key";
    }
  }
}

// Records, while a member is made for the peer, the entity id and parent
// the message channel names for it.
class Constrainer : public Qel::MsgChannel::Constrainer {};

class SeesTheAnchor : public Config::NotifieeConst {
 public:
  explicit SeesTheAnchor(Config* c) {
    notifierIs(Ptr<Qel::PtrInterface const>(c));
    isRegisteredNotifieeIs(true);
  }
  void onIntfConfig(Velto::IntfId key) override {
    Qel::MsgChannel::Constrainer const* const k = Qel::MsgChannel::constrainer();
    if (k && key == intf(9)) seen.emplace_back(k->deserializingEid(), k->deserializingInParent());
  }
  std::vector<std::pair<Qel::EntityId, Qel::Entity*>> seen;
};

TEST(MemberRecordsTest, AMemberForThePeerIsMadeUnderItsEntityIdAndParent) {
  Streamed s;
  ASSERT_NE(s.replica, nullptr);
  Constrainer constrainer;
  Qel::MsgChannel::constrainerIs(&constrainer);
  struct Restore {
    ~Restore() { Qel::MsgChannel::constrainerIs(nullptr); }
  } const restore;
  SeesTheAnchor const sees(s.replica);
  Ptr<IntfConfig> const m = s.config->intfConfigIs(intf(9));
  s.p.pump->run();
  ASSERT_EQ(sees.seen.size(), 1u);
  EXPECT_EQ(sees.seen[0].first, idOn(*m, *s.p.a));
  EXPECT_EQ(sees.seen[0].second, s.replica);
  EXPECT_EQ(constrainer.deserializingEid(), Qel::EntityId()) << "given back after the member was made";
  EXPECT_EQ(constrainer.deserializingInParent(), nullptr);
}

// A full pass run outside a scheduled walk (as the serialise-all step runs
// it) that cannot write a member keeps the member owed and resumes at it:
// passed by, it would be missing from the pass and the peer would delete it
// at the end marker.
TEST(MemberRecordsTest, APassOutsideAWalkStopsAtAMemberItCannotWrite) {
  Streamed s;
  ASSERT_NE(s.replica, nullptr);
  s.p.a->createFlowOut(Ptr<Qel::StreamAdapter>(s.sa), Qel::ConnectDesc(), false, 0);
  ASSERT_TRUE(s.sa->flowOut());
  s.p.a->out()->sufficientBufferIs(false);
  EXPECT_FALSE(s.sa->qelHandleIntfConfigSerializeColl());
  Velto::IntfId const first = s.config->intfConfigIteratorConst()->intfId();
  EXPECT_EQ(s.sa->flowOut()->qelIntfConfigDirtyKeys().count(first), 1u);
  EXPECT_TRUE(s.sa->flowOut()->bookmark());
  s.p.a->out()->sufficientBufferIs(std::nullopt);
  s.p.pump->run();
  EXPECT_FALSE(s.sa->flowOut());
  EXPECT_TRUE(s.replica->intfConfig(first)) << "resent, not deleted at the end marker";
  s.expectInStep();
}

// A read-only proxy writes no walk of the collection, not even the markers:
// an empty pass's end marker would make the peer delete its members.
TEST(MemberRecordsTest, AReadOnlyProxyWritesNoPass) {
  Streamed s(false);
  ASSERT_NE(s.replica, nullptr);
  {
    // A member of the replica alone (its adapter muted while it is made).
    auto* const ra = Peers::adapterOf<Config::QelNboAttrLogSa>(*s.replica, *s.p.b);
    ra->qelFlags().bitIs(F::muted, true);
    s.replica->intfConfigIs(intf(5));
    ra->qelFlags().bitIs(F::muted, false);
  }
  s.sa->qelFlags().bitIs(F::readOnlyProxy, true);
  s.p.a->createFlowOut(Ptr<Qel::StreamAdapter>(s.sa), Qel::ConnectDesc(), false, 0);
  uint64_t const before = s.p.a->out()->messages();
  try {
    (void)s.sa->qelHandleIntfConfigSerializeColl();
    ADD_FAILURE() << "no ReadOnlyException";
  } catch (Qel::ReadOnlyException const& e) {
    EXPECT_NE(std::string(e.what()).find("'intfConfig'"), std::string::npos) << e.what();
  }
  EXPECT_EQ(s.p.a->out()->messages(), before);
  s.p.pump->run();  // the scheduled walk raises too and is given up
  EXPECT_TRUE(s.replica->intfConfig(intf(5)));
  EXPECT_EQ(s.p.a->out()->messages(), before);
}

}  // namespace
