// Input from a peer is untrusted: malformed and hostile frames are refused
// with their reason, counted, skipped, and the receiving end stays in step
// with the stream and consistent. A randomized run with a fixed seed throws
// mutated and random frames at it.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "AttrLogFixture.h"
#include "Dovra/Debug.h"
#include "Qel/AttrLogTransport.h"

namespace {

using namespace AttrLogTest;
using Qel::Connection;
using Qel::EntityId;
using Reject = Log::Demuxer::Reject;

// Bytes of one frame: the header's fields and a body, with the length word
// computed (or forced).
struct FrameBytes {
  std::vector<uint8_t> bytes;
  void u8(uint8_t v) { bytes.push_back(v); }
  // Big-endian, with the wider writers built from the narrower ones: u32(0x01020304) appends 01 02
  // 03 04. The comma operator fixes the order of the two halves.
  void u16(uint16_t v) { u8(uint8_t(v >> 8)), u8(uint8_t(v)); }
  void u32(uint32_t v) { u16(uint16_t(v >> 16)), u16(uint16_t(v)); }
  void u64(uint64_t v) { u32(uint32_t(v >> 32)), u32(uint32_t(v)); }
  // A 32-bit byte count, then the raw bytes without a terminator: "cfg" becomes 0, 0, 0, 3, 'c',
  // 'f', 'g'.
  void text(std::string const& s) {
    u32(uint32_t(s.size()));
    bytes.insert(bytes.end(), s.begin(), s.end());
  }
};

// The header fields take 22 bytes. A count frame adds the opening token, 4 value bytes and the
// closing token, so its length word is 28 and the whole frame 32 bytes. Passing false for open or
// close leaves that token out; a null body writes no value.
std::vector<uint8_t> frame(Log::MsgHeader const& h, std::function<void(FrameBytes&)> const& body, bool open = true,
                           bool close = true, std::optional<uint32_t> length = std::nullopt) {
  FrameBytes f;
  f.u64(h.entityId.u64());
  // The removal form of an attribute is its negated id, which the cast keeps as two's complement:
  // -258 goes out as 0xFFFFFEFE.
  f.u32(uint32_t(h.attrId));
  f.u8(h.variableSize);
  f.u32(h.fixedSize);
  f.u32(h.auxWord);
  f.u8(h.auxFlag);
  if (open) f.u8(Connection::Out::transactOpen);
  if (body) body(f);
  if (close) f.u8(Connection::Out::transactClose);
  FrameBytes whole;
  // The length counts everything after itself, tokens included, but not its own 4 bytes. That is
  // why the rest is built first, in a buffer of its own.
  whole.u32(length.value_or(uint32_t(f.bytes.size())));
  whole.bytes.insert(whole.bytes.end(), f.bytes.begin(), f.bytes.end());
  return whole.bytes;
}

// Two demuxers joined in memory: a owns the real box and announces it, b holds the replica and is
// the end under test. Tests hand-feed b as if the bytes had come from a.
struct Receiver {
  // Declared first, so it exists before the demuxers and is destroyed after them.
  Dovra::Platform::CaptureSink sink;  // the refusals' error lines
  Ptr<Log::Demuxer> a = Ptr<Log::Demuxer>(new Log::Demuxer({"b", Log::Demuxer::sideInitiator}));
  Ptr<Log::Demuxer> b;
  std::unique_ptr<Log::MemoryPump> pump;
  Ptr<Box> box = Ptr<Box>(new Box("cfg"));
  // The ids under which a announced the box and item 4. Hand-made frames must carry them to reach
  // the replicas in b.
  EntityId boxId, itemId;

  explicit Receiver(uint32_t maxFrame = Log::defaultMaxFrameLength) {
    registerTypes();
    Dovra::Platform::levelMaskIs("Qel::NboAttrLog", 0x1);  // errors
    Log::Demuxer::Options ob{"a", Log::Demuxer::sideAcceptor};
    ob.maxFrameLength = maxFrame;
    // Built here and not in a member initializer because the frame limit comes from the
    // constructor's argument; the pump in turn needs both ends.
    b = Ptr<Log::Demuxer>(new Log::Demuxer(ob));
    pump = std::make_unique<Log::MemoryPump>(a, b);
    // Set before the root is announced, so the first pump run already brings b a member, under key
    // 4, for the item cases to aim at.
    box->itemIs(4)->weightIs(40);
    boxId = a->rootIs(box)->entityId();
    pump->run();
    itemId = box->item(4)->qelNboAttrLogSa(a->out())->entityId();
  }
  // The body runs before any member is destroyed, so both ends close while the pump, the box and
  // the sink still exist.
  ~Receiver() {
    a->close();
    b->close();
  }
  // Relies on the constructor's pump run having delivered the root.
  Box* replica() const { return static_cast<Box*>(b->remoteRoots().at(0).ptr()); }
  // Bypasses the pump and a's output: the bytes enter b directly.
  void feed(std::vector<uint8_t> const& bytes) { b->bytesIs(bytes.data(), bytes.size()); }
  // A well-formed count update to send after a bad frame. It takes effect only if b finds the
  // frame boundary again, so the count shows whether the stream is in step.
  std::vector<uint8_t> sentinel(uint32_t count) const {
    return frame({boxId, Box::countAttr, 0, 4, 0, 0}, [count](FrameBytes& f) { f.u32(count); });
  }
};

// One row of the table. The bytes come from a function because the entity ids are known only once
// a Receiver has been built.
struct Hostile {
  char const* what;
  Reject reason;
  std::function<std::vector<uint8_t>(Receiver const&)> bytes;
  char const* text;  // part of the error text
};

TEST(AttrLogHostileTest, MalformedFramesAreRefusedCountedAndSkipped) {
  uint32_t const maxFrame = 4096;
  // In each row the length word agrees with the bytes that follow, even the 5 of the first row, so
  // b can find the next frame however bad the content is.
  std::vector<Hostile> const cases = {
      {"length below a header", Reject::shortFrame,
       [](Receiver const&) { return std::vector<uint8_t>{0, 0, 0, 5, 1, 2, 3, 4, 5}; }, "shorter than a header"},
      {"oversized length, its bytes skipped", Reject::oversizedFrame,
       [](Receiver const& r) {
         // The length word comes to 22 + 1 + 4 + 5000 + 1 = 5028, above the limit of 4096. All
         // 5028 bytes must be passed over before the sentinel is read.
         return frame({r.boxId, Box::labelAttr, 1, 0, 0, 0}, [](FrameBytes& f) { f.text(std::string(5000, 'x')); });
       },
       "exceeds the limit of 4096"},
      {"no opening token", Reject::malformedMessage,
       [](Receiver const& r) {
         // Without the token, the byte after the header is the first value byte, 0.
         return frame({r.boxId, Box::countAttr, 0, 4, 0, 0}, [](FrameBytes& f) { f.u32(1); }, false);
       },
       "opening token"},
      {"no closing token", Reject::malformedMessage,
       [](Receiver const& r) {
         return frame({r.boxId, Box::countAttr, 0, 4, 0, 0}, [](FrameBytes& f) { f.u32(1); }, true, false);
       },
       "closing token"},
      {"header flag out of range", Reject::malformedMessage,
       [](Receiver const& r) { return frame({r.boxId, Box::countAttr, 7, 4, 0, 0}, [](FrameBytes& f) { f.u32(1); }); },
       "header flags"},
      {"unknown entity id", Reject::unknownEntity,
       [](Receiver const&) { return frame({EntityId(999, 9), Box::countAttr, 0, 4, 0, 0}, [](FrameBytes& f) { f.u32(1); }); },
       "no entity has entity id"},
      {"unknown attribute id", Reject::unknownAttribute,
       [](Receiver const& r) { return frame({r.boxId, 300, 0, 4, 0, 0}, [](FrameBytes& f) { f.u32(1); }); },
       "attribute id 300 is not streamed by AttrLogTest::Box"},
      {"non-streamed attribute (a key)", Reject::unknownAttribute,
       [](Receiver const& r) { return frame({r.itemId, Item::idAttr, 0, 4, 0, 0}, [](FrameBytes& f) { f.u32(5); }); },
       "attribute id 258 is not streamed by AttrLogTest::Item"},
      {"removal form of a scalar", Reject::unknownAttribute,
       [](Receiver const& r) { return frame({r.boxId, -Box::countAttr, 0, 0, 0, 0}, nullptr); }, "no removal form"},
      {"out-of-range enumeration", Reject::badValue,
       [](Receiver const& r) { return frame({r.boxId, Box::levelAttr, 1, 0, 0, 0}, [](FrameBytes& f) { f.u32(7); }); },
       "value 7 is no enumerator of AttrLogTest::Level"},
      {"bool byte 2", Reject::badValue,
       [](Receiver const& r) { return frame({r.itemId, Item::onAttr, 0, 1, 0, 0}, [](FrameBytes& f) { f.u8(2); }); },
       "bool byte 2"},
      {"value shorter than the header says", Reject::badValue,
       [](Receiver const& r) { return frame({r.boxId, Box::countAttr, 0, 4, 0, 0}, [](FrameBytes& f) { f.u16(1); }); },
       "the header states 4 value bytes"},
      {"value of the wrong size", Reject::badValue,
       [](Receiver const& r) { return frame({r.boxId, Box::ratioAttr, 1, 0, 0, 0}, [](FrameBytes& f) { f.u32(1); }); },
       "a value of 4 bytes where 8 belong"},
      {"text longer than the message", Reject::badValue,
       [](Receiver const& r) {
         // The text claims 100 bytes, but only one and the closing token follow.
         return frame({r.boxId, Box::labelAttr, 1, 0, 0, 0}, [](FrameBytes& f) { f.u32(100), f.u8('a'); });
       },
       "a text longer than the message"},
      {"member key cut short", Reject::truncatedValue,
       [](Receiver const& r) { return frame({r.boxId, Box::itemAttr, 1, 0, 151, 0}, [](FrameBytes& f) { f.u16(9); }); },
       "4 bytes wanted, 2 unread"},
      {"member announcement without its entity id", Reject::truncatedValue,
       [](Receiver const& r) { return frame({r.boxId, Box::itemAttr, 1, 0, 151, 0}, [](FrameBytes& f) { f.u32(9); }); },
       "8 bytes wanted, 0 unread"},
      {"member announcement stealing a live entity id", Reject::truncatedValue,
       [](Receiver const& r) {
         // Key and id are both whole, but the id offered for member 4 is the box's own. The row
         // shares its reason with the two above, so the error text is what tells it apart.
         return frame({r.boxId, Box::itemAttr, 1, 0, 151, 0}, [&r](FrameBytes& f) { f.u32(4), f.u64(r.boxId.u64()); });
       },
       "is bound to another entity"},
      {"extended member offset outside the message", Reject::offsetOutsideMessage,
       [](Receiver const& r) {
         // The body starts with two 16-bit offsets, header end and key end, then the member
         // attribute's id. Header end 200 lies far outside this body of 8 bytes.
         return frame({r.boxId, 144, 1, 0, 0, 0}, [](FrameBytes& f) { f.u16(200), f.u16(0), f.u32(262); });
       },
       "header end 200"},
      {"extended member key end behind its header", Reject::offsetOutsideMessage,
       [](Receiver const& r) {
         // Here header end 8 fits the body, but key end 6 lies before it, which would give the key
         // a negative length.
         return frame({r.boxId, -144, 1, 0, 0, 0}, [](FrameBytes& f) { f.u16(8), f.u16(6), f.u32(262); });
       },
       "key end 6"},
      {"transaction marker type out of range", Reject::badValue,
       [](Receiver const& r) {
         // The body has the 8 bytes the header states, so the type is the only thing wrong.
         return frame({r.boxId, Box::itemAttr, 0, 8, 0, 1}, [](FrameBytes& f) { f.u32(9), f.u32(0); });
       },
       "marker type 9"},
      {"transaction marker with a short body", Reject::badValue,
       [](Receiver const& r) { return frame({r.boxId, Box::itemAttr, 0, 8, 0, 1}, [](FrameBytes& f) { f.u16(0); }); },
       "body of 2 bytes"},
      {"sync mode out of range", Reject::badValue,
       [](Receiver const& r) { return frame({r.boxId, 135, 0, 4, 0, 0}, [](FrameBytes& f) { f.u32(3); }); },
       "sync-mode"},
      {"orphan record of an unknown type", Reject::unknownType,
       [](Receiver const&) {
         // Byte 1 leads the type name, 3 the identity and 4 the entity id. The record is complete,
         // so the lookup of the type is what fails.
         return frame({Log::orphanEntityId, Log::orphanAttrId, 1, 0, 0, 0},
                      [](FrameBytes& f) { f.u8(1), f.text("No::Such"), f.u8(3), f.text("x"), f.u8(4), f.u64(77); });
       },
       "unknown type 'No::Such'"},
      {"orphan record without its sections", Reject::malformedMessage,
       [](Receiver const&) {
         // The type is a registered one, so the check gets as far as the absent section 3.
         return frame({Log::orphanEntityId, Log::orphanAttrId, 1, 0, 0, 0},
                      [](FrameBytes& f) { f.u8(1), f.text("AttrLogTest::Box"), f.u8(4), f.u64(77); });
       },
       "identity section"},
      {"orphan record with entity id 0", Reject::malformedMessage,
       [](Receiver const&) {
         return frame({Log::orphanEntityId, Log::orphanAttrId, 1, 0, 0, 0},
                      [](FrameBytes& f) { f.u8(1), f.text("AttrLogTest::Box"), f.u8(3), f.text("y"), f.u8(4), f.u64(0); });
       },
       "entity id 0"},
  };
  for (Hostile const& c : cases) {
    SCOPED_TRACE(c.what);
    // A new pair for each row, so no row sees the counters or the state another one left.
    Receiver r(maxFrame);
    std::string const before = digest(*r.replica());
    uint64_t const rejected = r.b->stats().rejected();
    r.feed(c.bytes(r));
    r.feed(r.sentinel(4242));
    EXPECT_EQ(r.b->stats().rejectedFor(c.reason), 1u) << r.b->lastReject();
    EXPECT_EQ(r.b->stats().rejected(), rejected + 1);
    EXPECT_NE(r.b->lastReject().find(c.text), std::string::npos) << r.b->lastReject();
    EXPECT_TRUE(r.sink.contains(c.text)) << "logged as an error";
    EXPECT_EQ(r.replica()->count(), 4242u) << "the stream stays in step";
    // The sentinel itself changed the count. Putting back the initial 0 lets the digest show any
    // other change the refused frame made.
    r.replica()->countIs(0);
    r.pump->run();
    EXPECT_EQ(digest(*r.replica()), before) << "nothing else changed";
    EXPECT_EQ(r.b->in()->unread(), 0u) << "the input ring holds nothing of the refused frame";
    EXPECT_EQ(r.b->remoteRoots().size(), 1u);
  }
}

TEST(AttrLogHostileTest, AFrameCutOffByTheEndOfTheConnectionIsCounted) {
  Receiver r;
  std::vector<uint8_t> bytes = r.sentinel(5);
  // Leaves 29 of 32 bytes: the closing token and the last two value bytes are gone, while the
  // length word still promises 28 after itself.
  bytes.resize(bytes.size() - 3);
  r.feed(bytes);
  EXPECT_EQ(r.replica()->count(), 0u) << "nothing of a frame is applied before it is whole";
  r.b->inputEnded();
  EXPECT_EQ(r.b->stats().rejectedFor(Reject::truncatedInput), 1u);
  r.feed(r.sentinel(6));  // a new stream starts clean
  EXPECT_EQ(r.replica()->count(), 6u);
}

TEST(AttrLogHostileTest, NestedApplyingAndReadOnlyGuardsLeaveTheMarkClear) {
  Receiver r;
  auto* const adapter = static_cast<Box::QelNboAttrLogSa*>(r.replica()->qelNboAttrLogSa(r.b->out()).ptr());
  // Set by hand, as if b were already in the middle of applying a change to this box; the next
  // update then counts as nested.
  adapter->qelFlags().isActiveIs(true);
  r.feed(r.sentinel(3));
  EXPECT_EQ(r.b->stats().rejectedFor(Reject::refused), 1u);
  EXPECT_NE(r.b->lastReject().find("entity reactor is already active"), std::string::npos);
  // The mark was the test's own, so the test clears it; otherwise the first guard would hide the
  // read-only one.
  adapter->qelFlags().isActiveIs(false);
  adapter->qelFlags().bitIs(Qel::AttrLogFlags::readOnlyPeer, true);
  r.feed(r.sentinel(3));
  EXPECT_NE(r.b->lastReject().find("write-update from readonly proxy: cfg peerName: a"), std::string::npos);
  // A refusal that left the mark set would make every later update look nested and would close the
  // adapter's send gate.
  EXPECT_FALSE(adapter->qelFlags().isActive());
  EXPECT_EQ(r.replica()->count(), 0u);
}

// Mutated and random frames, with a fixed seed: nothing escapes, every
// frame is applied or refused, and the end still works afterwards.
TEST(AttrLogHostileTest, RandomizedFramesNeverBreakTheReceiver) {
  Receiver r(2048);
  // mt19937 gives the same draws on every standard library, and taking remainders keeps it so; the
  // standard distributions do not promise equal results.
  std::mt19937 random(20240517);
  std::vector<std::vector<uint8_t>> valid;
  {
    // Real traffic to mutate: a resync of the box with members.
    for (uint32_t k = 1; k <= 6; ++k) r.box->itemIs(k)->tagIs(String(std::string(k, 't')));
    r.box->labelIs("fuzz");
    Ptr<Box> const other(new Box("other"));
    r.a->rootIs(other)->doThis();
    // Runs the walk without the pump, so the frames stay in a's output, where the loop below can
    // copy them.
    r.a->runFlowOuts(1000);
    Log::Out& out = *r.a->out();
    // Steps from frame to frame by the length words, 4 + length bytes at a time. The condition
    // makes sure a whole length word is there to read.
    for (size_t at = 0; at + 4 <= out.committedBytes();) {
      uint8_t const* f = out.committedData() + at;
      uint32_t const length = uint32_t(f[0]) << 24 | uint32_t(f[1]) << 16 | uint32_t(f[2]) << 8 | f[3];
      valid.emplace_back(f, f + 4 + length);
      at += 4 + length;
    }
    // Only after the copying, since the pump takes the bytes out of the output.
    r.pump->run();
  }
  // Also guards the loop below, where an empty list would mean a remainder by zero.
  ASSERT_GT(valid.size(), 10u);
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> bytes = valid[random() % valid.size()];
    switch (random() % 5) {
      case 4:  // replayed as it was
        break;
      case 0:  // flip bytes after the length word
        // The length word is spared, so the frame keeps its boundary. A random byte of 0 changes
        // nothing, so some of these frames stay valid.
        for (int n = 1 + int(random() % 4); n > 0; --n) bytes[4 + random() % (bytes.size() - 4)] ^= uint8_t(random());
        break;
      case 1: {  // cut the body, keeping the length word honest
        // Keeps the length word and drops at least one byte: a 32-byte frame keeps 4 to 31, giving
        // a length of 0 to 27.
        size_t const keep = 4 + random() % (bytes.size() - 4);
        bytes.resize(keep);
        uint32_t const length = uint32_t(keep - 4);
        bytes[0] = uint8_t(length >> 24), bytes[1] = uint8_t(length >> 16), bytes[2] = uint8_t(length >> 8);
        bytes[3] = uint8_t(length);
        break;
      }
      case 2: {  // random body of a random size
        // At most 79, so the lowest length byte holds it. Sizes under 22 are too short for a
        // header.
        size_t const n = random() % 80;
        bytes.assign(4, 0);
        bytes[3] = uint8_t(n);
        for (size_t k = 0; k < n; ++k) bytes.push_back(uint8_t(random()));
        break;
      }
      case 3:  // a lying length word
        // Any nonzero top byte means at least 16777216, far over the limit of 2048. With a zero
        // there, the low byte makes the frame end too early or too late.
        bytes[0] = uint8_t(random());
        bytes[3] = uint8_t(random());
        break;
      default:
        break;
    }
    // Pieces of 1 to 64 bytes split frames anywhere, even inside the length word, so b has to
    // resume at any point. With pieces of 64, 100 bytes arrive as 64 and 36.
    size_t const chunk = 1 + random() % 64;
    for (size_t at = 0; at < bytes.size(); at += chunk) {
      r.b->bytesIs(bytes.data() + at, std::min(chunk, bytes.size() - at));
    }
    // A lying length leaves the end waiting for, or skipping, bytes that
    // never come: the stream ends and a new one starts.
    if (random() % 4 == 0) r.b->inputEnded();
    r.pump->run();  // whatever the receiver answers goes back
  }
  r.b->inputEnded();
  Log::Demuxer::Stats const& s = r.b->stats();
  // Input cut off by the end of a stream is counted as rejected but never became a received frame,
  // so it is taken out. With 6 applied and 5 rejected, one of them truncated, 10 were received.
  EXPECT_EQ(s.framesReceived, s.framesApplied + s.rejected() - s.rejectedFor(Reject::truncatedInput));
  // These two floors make sure the run exercised both outcomes; about a fifth of the 3000 rounds
  // replay a frame unaltered.
  EXPECT_GT(s.framesApplied, 100u);
  EXPECT_GT(s.rejected(), 1000u);
  std::printf("randomized frames: %llu received, %llu applied, %llu refused\n",
              (unsigned long long)s.framesReceived, (unsigned long long)s.framesApplied,
              (unsigned long long)s.rejected());
  EXPECT_EQ(r.b->in()->unread(), 0u);
  // Hostile orphan records may have re-announced the root under another
  // id; the sentinel uses the id its adapter has now.
  Box* const replica = r.replica();
  // The storm may have left any count, so a known value makes the 777 below proof that the last
  // frame was applied.
  replica->countIs(0);
  r.pump->run();
  EntityId const id = replica->qelNboAttrLogSa(r.b->out())->entityId();
  r.feed(frame({id, Box::countAttr, 0, 4, 0, 0}, [](FrameBytes& f) { f.u32(777); }));
  EXPECT_EQ(replica->count(), 777u) << "still in step after the storm";
}

}  // namespace
