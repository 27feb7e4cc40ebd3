// Malformed messages for the configuration adapters: each is refused with
// its reason, and neither the replica nor the stream's step changes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "AttrLogPeers.h"
#include "Dovra/Debug.h"

namespace {

using namespace AttrLogPeers;
using Qel::Connection;
using Qel::EntityId;
using Reject = Log::Demuxer::Reject;

// One row is one hand-built frame: the header fields are stated separately from the bytes the body
// writes, so a row can make the two disagree.
struct Case {
  char const* what;
  Reject reason;
  bool member;  // addressed to the IntfConfig (else the Config)
  Qel::AttributeId attrId;
  uint8_t variableSize;
  // Value bytes the header claims, whatever the body writes: "bool of two bytes" claims 1 and
  // writes 2, "U32 cut short" claims 4 and writes 2.
  uint32_t fixedSize;
  // Null in the removal row, which carries no value.
  std::function<void(FrameBytes&)> body;
  // Must occur in lastReject(); it tells apart rows that share a reason, such as the many badValue
  // ones.
  char const* text;
};

TEST(ConfigAdapterMalformedTest, EachMalformedMessageIsRefusedAndChangesNothing) {
  Dovra::Platform::CaptureSink sink;
  Dovra::Platform::levelMaskIs("Qel::NboAttrLog", 0x1);
  std::vector<Case> const cases = {
      {"bool byte 2", Reject::badValue, true, 260, 0, 1, [](FrameBytes& f) { f.u8(2); }, "bool byte 2"},
      {"bool of two bytes", Reject::badValue, true, 260, 0, 1, [](FrameBytes& f) { f.u16(1); },
       "the header states 1 value bytes"},
      {"U32 cut short", Reject::badValue, true, 263, 0, 4, [](FrameBytes& f) { f.u16(1); },
       "the header states 4 value bytes"},
      {"no IGMP version", Reject::badValue, true, 262, 1, 0, [](FrameBytes& f) { f.u32(9); }, "no enumerator"},
      {"no router-alert option", Reject::badValue, true, 272, 1, 0, [](FrameBytes& f) { f.u32(3); },
       "no enumerator"},
      {"double of four bytes", Reject::badValue, false, 259, 1, 0, [](FrameBytes& f) { f.u32(1); },
       "a value of 4 bytes where 8 belong"},
      {"a constant", Reject::unknownAttribute, true, 259, 0, 1, [](FrameBytes& f) { f.u8(1); }, "not streamed"},
      {"the key", Reject::unknownAttribute, true, 258, 1, 0, [](FrameBytes& f) { f.u64(1); }, "not streamed"},
      {"unknown attribute", Reject::unknownAttribute, false, 300, 0, 4, [](FrameBytes& f) { f.u32(1); },
       "not streamed"},
      {"removal form of a scalar", Reject::unknownAttribute, true, -260, 0, 0, nullptr, "no removal form"},
      {"sync mode out of range", Reject::badValue, false, 135, 0, 4, [](FrameBytes& f) { f.u32(5); },
       "sync-mode message with a bad mode"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh peers for each row, so the reject counts below can be compared with exactly 1.
    Peers p;
    Ptr<Config> const config = Routing::Igmp::configFactory(Qel::Name("igmp"));
    Config* const replica = p.stream(config);
    Ptr<IntfConfig> const m = p.member(*config, "Ethernet7");
    // The ids come from a's adapters because the frame is handed to b as if a had written it.
    EntityId const id = c.member ? m->qelNboAttrLogSa(p.a->out())->entityId() : p.adapter->entityId();
    // Taken once the member exists, so a later difference can only come from the malformed frame.
    std::string const was = digest(*replica);
    uint64_t const applied = p.b->stats().framesApplied;
    std::vector<uint8_t> bytes = frame({id, c.attrId, c.variableSize, c.fixedSize, 0, 0}, c.body);
    // A sound message behind it is applied: the stream stays in step.
    std::vector<uint8_t> const sentinel =
        frame({m->qelNboAttrLogSa(p.a->out())->entityId(), 266, 0, 4, 0, 0}, [](FrameBytes& f) { f.u32(4242); });
    p.b->bytesIs(bytes.data(), bytes.size());
    EXPECT_EQ(p.b->stats().rejectedFor(c.reason), 1u) << p.b->lastReject();
    EXPECT_NE(p.b->lastReject().find(c.text), std::string::npos) << p.b->lastReject();
    EXPECT_EQ(digest(*replica), was);
    // The digest alone would miss a frame that was applied but left the values as they were.
    EXPECT_EQ(p.b->stats().framesApplied, applied);
    // Had b consumed too few or too many bytes of the refused frame, for instance leaving the
    // second byte of the two-byte bool, this one would be misread.
    p.b->bytesIs(sentinel.data(), sentinel.size());
    EXPECT_EQ(replica->intfConfig(m->intfId())->queryIntervalDefault(), 4242u);
    // Still one in total: the sentinel was accepted.
    EXPECT_EQ(p.b->stats().rejected(), 1u);
    // Checked on the Config's adapter, also for rows addressed to the member.
    EXPECT_FALSE(Peers::adapterOf<Config::QelNboAttrLogSa>(*replica, *p.b)->qelFlags().isActive());
  }
}

}  // namespace
