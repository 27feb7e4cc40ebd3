// The attribute log's encodings and framing: every value's writer and reader
// as a byte-identical pair, the message header and tokens, frames that stay
// whole, and the bounded output buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "AttrLogFixture.h"
#include "Qel/AttrLogTransport.h"
#include "Qel/Exception.h"
#include "Velto/IntfId.h"
#include "Velto/IpAddr.h"

namespace {

using namespace AttrLogTest;
using Qel::Connection;
using Qel::EntityId;

// Two lowercase digits for each byte, high nibble first, so that expected wire bytes can be
// written as text: 0xa5 gives "a5", and an empty vector gives an empty string.
std::string hex(std::vector<uint8_t> const& bytes) {
  static char const digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// Builds a reader whose unread content is `bytes`. With a skew, filler is written and read back
// first, which moves the ring positions forward and leaves nothing unread. With skew 61 in a
// 64-byte ring, a four-byte value takes the last three places and then the first one.
Ptr<Log::In> inputOf(std::vector<uint8_t> const& bytes, uint32_t skew) {
  Ptr<Log::In> in(new Log::In(64));
  if (skew) {  // start near the ring's end, so values wrap
    std::vector<uint8_t> const pad(skew, 0xee);
    in->bytesIs(pad.data(), skew);
    in->nextBytes(skew);
  }
  if (!bytes.empty()) in->bytesIs(bytes.data(), uint32_t(bytes.size()));
  return in;
}

// One row of the round-trip table: `write` produces the value, `bytes` is the expected wire form
// in hex, and `readsBack` reads the value and tells whether it matches. An empty `bytes` skips the
// wire comparison, as the IntfId row does, and leaves the read-back check.
struct Case {
  char const* what;
  std::function<void(Ptr<Log::Out> const&)> write;
  std::string bytes;
  std::function<bool(Log::In&)> readsBack;
};

TEST(AttrLogEncodingTest, EveryValueRoundTripsByteForByte) {
  double const nan = std::numeric_limits<double>::quiet_NaN();
  Velto::IpAddr const group = Velto::IpAddr::fromHostOrder(0xe0000116);
  Velto::IntfId const intf = *Velto::IntfId::parse("Ethernet3/1");
  std::vector<Case> const cases = {
      {"bool false", [](auto& o) { o << false; }, "00", [](Log::In& i) { return !i.nextbool(); }},
      {"bool true", [](auto& o) { o << true; }, "01", [](Log::In& i) { return i.nextbool(); }},
      {"U8", [](auto& o) { o->u8Is(0xa5); }, "a5", [](Log::In& i) { return i.nextU8() == 0xa5; }},
      {"U16", [](auto& o) { o << uint16_t(0x1234); }, "1234", [](Log::In& i) { return i.nextU16() == 0x1234; }},
      {"U32", [](auto& o) { o << 0xdeadbeefu; }, "deadbeef", [](Log::In& i) { return i.nextU32() == 0xdeadbeefu; }},
      {"int, read as int", [](auto& o) { o << -2; }, "fffffffe", [](Log::In& i) { return i.nextint() == -2; }},
      {"enumerator: int writer, U32 reader", [](auto& o) { o << int(levelHigh); }, "00000002",
       [](Log::In& i) { return i.nextU32() == levelHigh; }},
      {"U64", [](auto& o) { o << uint64_t(0x0102030405060708ull); }, "0102030405060708",
       [](Log::In& i) { return i.nextU64() == 0x0102030405060708ull; }},
      {"double", [](auto& o) { o << 0.25; }, "3fd0000000000000", [](Log::In& i) { return i.nextSeconds() == 0.25; }},
      {"double -0.0", [](auto& o) { o << -0.0; }, "8000000000000000",
       [](Log::In& i) { return std::signbit(i.nextSeconds()); }},
      {"double inf", [](auto& o) { o << std::numeric_limits<double>::infinity(); }, "7ff0000000000000",
       [](Log::In& i) { return std::isinf(i.nextSeconds()); }},
      {"double NaN", [nan](auto& o) { o << nan; }, "7ff8000000000000",
       [](Log::In& i) { return std::isnan(i.nextSeconds()); }},
      {"String empty", [](auto& o) { o << String(); }, "00000000", [](Log::In& i) { return i.nextString().empty(); }},
      {"String with a zero byte", [](auto& o) { o << String(std::string("a\0b", 3)); }, "00000003610062",
       [](Log::In& i) { return i.nextString() == String(std::string("a\0b", 3)); }},
      {"EntityId", [](auto& o) { o << EntityId(0x11223344, 0x55667788); }, "5566778811223344",
       [](Log::In& i) { return i.nextEntityId() == EntityId(0x11223344, 0x55667788); }},
      {"TypeId", [](auto& o) { o << Qel::TypeId(&Box::_qelType); }, "00000010" + hex({'A', 't', 't', 'r', 'L', 'o',
                                                                                      'g', 'T', 'e', 's', 't', ':',
                                                                                      ':', 'B', 'o', 'x'}),
       [](Log::In& i) { return i.nextTypeId() == Qel::TypeId(&Box::_qelType); }},
      {"IpAddr", [group](auto& o) { o << group; }, "e0000116",
       [group](Log::In& i) { return Velto::IpAddr::fromAttrLog(i) == group; }},
      {"IntfId", [intf](auto& o) { o << intf; }, "",
       [intf](Log::In& i) { return Velto::IntfId(&i, Qel::StreamBogon::count) == intf; }},
      {"tokens", [](auto& o) { o << Connection::Out::transactOpen << Connection::Out::transactClose; }, "0103",
       [](Log::In& i) { return i.nextU8() == 1 && i.nextU8() == 3; }},
      {"payload section", [](auto& o) { o->currentPayloadSectionIs(Log::Out::payloadSectionIdentity); }, "03",
       [](Log::In& i) { return i.nextU8() == 3; }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Ptr<Log::Out> const out(new Log::Out);
    c.write(out);
    // These values have no header around them, so they are fetched with bytesTaken; the tests
    // below use framesTaken, which yields whole messages.
    std::vector<uint8_t> const bytes = out->bytesTaken();
    if (!c.bytes.empty()) {
      EXPECT_EQ(hex(bytes), c.bytes);
    }
    // The same bytes are read from the ring's start and from offset 61, so a reader that cannot
    // cross the ring's edge fails in the second round.
    for (uint32_t skew : {0u, 61u}) {
      Ptr<Log::In> const in = inputOf(bytes, skew);
      EXPECT_TRUE(c.readsBack(*in));
      // A matching value is not enough: one byte left over would shift whatever follows it in a
      // message.
      EXPECT_EQ(in->unread(), 0u) << "the reader takes exactly the writer's bytes";
      EXPECT_EQ(in->bogonCount(), 0u);
    }
  }
}

// The length field counts what follows it. The entity id takes 8 bytes, the attribute id 4, the
// two sizes 1 + 4, the aux word and flag 4 + 1, which makes 22; two tokens and a one-byte bool
// bring it to 25, or 0x19. The second message has no value and comes to 24, or 0x18.
TEST(AttrLogEncodingTest, HeaderAndTokensFrameOneMessage) {
  Ptr<Log::Out> const out(new Log::Out);
  out->nextHeaderIs({EntityId(7, 0), 260, 0, 1, 0, 0});
  EXPECT_TRUE(out->messageOpen());
  EXPECT_EQ(out->committedBytes(), 0u) << "nothing goes out before the message is complete";
  out << Connection::Out::transactOpen << true << Connection::Out::transactClose;
  EXPECT_FALSE(out->messageOpen());
  EXPECT_EQ(hex(out->framesTaken()),
            "00000019"          // length: 25 bytes follow
            "0000000000000007"  // entity id
            "00000104"          // attribute id 260
            "00"                // variableSize
            "00000001"          // fixedSize
            "00000000"          // auxWord
            "00"                // auxFlag
            "01" "01" "03");    // token 1, the bool, token 3
  // A removal form and an announcement: negative id, aux word 151.
  out->nextHeaderIs({EntityId(9, 1), -262, 1, 0, Log::announcementAuxWord, 0});
  out << Connection::Out::transactOpen << Connection::Out::transactClose;
  // The negative id goes out in two's complement, so -262 is fffffefa, and 151 is 00000097.
  EXPECT_EQ(hex(out->framesTaken()), "00000018" "0000000100000009" "fffffefa" "01" "00000000" "00000097" "00" "0103");
}

// A header that arrives while a message is open discards the open one, so a sender cut short by an
// exception cannot leave half a frame ahead of the next message. Bytes written outside a message
// are discarded too, and droppedMessages counts both cases.
TEST(AttrLogEncodingTest, UnfinishedAndStrayBytesNeverLeave) {
  Ptr<Log::Out> const out(new Log::Out);
  out->nextHeaderIs({EntityId(3, 0), 258, 0, 4, 0, 0});
  out << Connection::Out::transactOpen << 5u;  // an exception would leave it so
  out->nextHeaderIs({EntityId(3, 0), 258, 0, 4, 0, 0});
  out << Connection::Out::transactOpen << 6u << Connection::Out::transactClose;
  EXPECT_EQ(out->droppedMessages(), 1u);
  out << 99u;  // outside any message
  std::vector<uint8_t> const bytes = out->framesTaken();
  // Four length bytes, 22 of header, a token, a four-byte value and a token make 32. The value
  // lies at offsets 27 to 30, so its lowest byte is at 30.
  EXPECT_EQ(bytes.size(), 32u) << "one whole message";
  EXPECT_EQ(bytes[30], 6) << "the complete message's value";
  EXPECT_EQ(out->droppedMessages(), 2u);
  EXPECT_EQ(out->pendingBytes(), 0u);
}

// Three limits work together. hasSufficientBuffer tells whether the pending bytes plus the reserve
// still fit the capacity, which is advice to the sender; the frame limit bounds a single message;
// and a hard stop beyond the capacity refuses to start new ones.
TEST(AttrLogEncodingTest, BoundedOutputReportsRoomAndRefusesOversizedMessages) {
  Ptr<Log::Out> const out(new Log::Out);
  out->capacityIs(120);
  out->reserveIs(40);
  out->maxFrameLengthIs(64);
  auto message = [&](uint32_t value) {  // 32 bytes each
    out->nextHeaderIs({EntityId(3, 0), 258, 0, 4, 0, 0});
    out << Connection::Out::transactOpen << value << Connection::Out::transactClose;
  };
  EXPECT_TRUE(out->hasSufficientBuffer());
  message(1);
  message(2);  // 64 bytes wait: 64 + 40 <= 120
  EXPECT_TRUE(out->hasSufficientBuffer());
  message(3);  // 96 + 40 > 120
  EXPECT_FALSE(out->hasSufficientBuffer());
  out->committedBytesDel(32);  // the transport sent one
  EXPECT_TRUE(out->hasSufficientBuffer());
  out->sufficientBufferIs(false);
  EXPECT_FALSE(out->hasSufficientBuffer()) << "a test can force the answer";
  // An empty optional removes the forced answer, and the computed one returns: 64 + 40 <= 120.
  out->sufficientBufferIs(std::nullopt);
  EXPECT_TRUE(out->hasSufficientBuffer());

  size_t const before = out->pendingBytes();
  out->nextHeaderIs({EntityId(3, 0), 261, 1, 0, 0, 0});
  out << Connection::Out::transactOpen << String(std::string(60, 'x'));
  // The message is refused at its close token: 60 characters, their length field, the header and
  // the tokens come to more than 64 bytes. The throw has to take the whole message out, or its
  // bytes would stay ahead of later ones.
  EXPECT_THROW(out << Connection::Out::transactClose, Qel::AttrLogRecordException);
  EXPECT_EQ(out->pendingBytes(), before) << "the oversized message is gone";

  // Beyond capacity and one frame more, no message starts.
  uint32_t accepted = 0;
  // With 64 bytes already pending, messages start at 64, 96, 128 and 160 and bring the total to
  // 192. That is past 120 + 64 = 184, so the fifth is refused; `accepted` stays at 4 because the
  // increment follows a successful message.
  EXPECT_THROW(
      for (;; ++accepted) message(accepted), Qel::AttrLogRecordException);
  EXPECT_EQ(accepted, 4u);
  EXPECT_EQ(out->pendingBytes(), 192u);
}

// Two ends joined in memory, with a root streamed from a to b.
struct Link {
  // The order of the members matters: the pump is built from both demuxers, and the constructor
  // body hands the finished box to `a`.
  Ptr<Log::Demuxer> a = Ptr<Log::Demuxer>(new Log::Demuxer({"b", Log::Demuxer::sideInitiator}));
  Ptr<Log::Demuxer> b = Ptr<Log::Demuxer>(new Log::Demuxer({"a", Log::Demuxer::sideAcceptor}));
  Log::MemoryPump pump{a, b};
  Ptr<Box> box = Ptr<Box>(new Box("box"));
  Ptr<Qel::Entity::QelNboAttrLogSa> adapter;

  // The types are registered before the root is streamed, and the pump runs here so that b has its
  // replica when the constructor returns.
  Link() {
    registerTypes();
    adapter = a->rootIs(box);
    pump.run();
  }
  Box* replica() const { return static_cast<Box*>(b->remoteRoots().at(0).ptr()); }
};

// Each frame carries its length, so b can pass over a body that it cannot interpret and still find
// the next header. The last frame is a plain count update, which lands only if b is still in step
// after the two bad ones.
TEST(AttrLogEncodingTest, FramesSkipWhatCannotBeDecodedAndStayInStep) {
  Link link;
  // A log apart from a's own, so its frames go straight into b without a or the pump.
  Ptr<Log::Out> const raw(new Log::Out);
  EntityId const id = link.adapter->entityId();
  raw->nextHeaderIs({id, 999, 1, 0, 0, 0});  // an attribute the type does not have
  raw << Connection::Out::transactOpen << String("whatever it is") << 1u << Connection::Out::transactClose;
  raw->nextHeaderIs({EntityId(12345, 0), 258, 0, 4, 0, 0});  // an entity nobody announced
  raw << Connection::Out::transactOpen << 1u << Connection::Out::transactClose;
  raw->nextHeaderIs({id, Box::countAttr, 0, 4, 0, 0});
  raw << Connection::Out::transactOpen << 42u << Connection::Out::transactClose;
  std::vector<uint8_t> const bytes = raw->framesTaken();
  // Byte by byte: frames are put together from pieces.
  for (uint8_t b : bytes) link.b->bytesIs(&b, 1);
  EXPECT_EQ(link.replica()->count(), 42u);
  EXPECT_EQ(link.b->stats().rejectedFor(Log::Demuxer::Reject::unknownAttribute), 1u);
  EXPECT_EQ(link.b->stats().rejectedFor(Log::Demuxer::Reject::unknownEntity), 1u);
  // The total equals the two cases above, so nothing else was rejected.
  EXPECT_EQ(link.b->stats().rejected(), 2u);
}

}  // namespace
