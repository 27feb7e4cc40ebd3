// The attribute log's byte encodings and the receiving ring.
#include <gtest/gtest.h>

#include <cmath>

#include "Qel/ByteConnection.h"
#include "Qel/Exception.h"
#include "Qel/NboAttrLog.h"
#include "Velto/IntfId.h"
#include "Velto/IpAddr.h"

namespace {

using Qel::NboAttrLog::In;
using Qel::NboAttrLog::Out;
using Qel::Ptr;
using Qel::String;

Ptr<In> deliver(Ptr<Out> const& out, uint32_t ring = 256, uint32_t skew = 0) {
  Ptr<In> in(new In(ring));
  if (skew) {  // start the data near the end of the ring, so values wrap
    std::vector<uint8_t> const pad(skew, 0);
    in->bytesIs(pad.data(), skew);
    in->nextBytes(skew);
  }
  std::vector<uint8_t> const bytes = out->bytesTaken();
  in->bytesIs(bytes.data(), uint32_t(bytes.size()));
  return in;
}

TEST(ConnectionTest, ValuesRoundTripInNetworkOrder) {
  for (uint32_t skew : {0u, 250u}) {
    Ptr<Out> out(new Out);
    out << Qel::Connection::Out::transactOpen << true << uint16_t(0xbeef) << 0x01020304u << -5 << 0.005
        << String("vrf") << uint64_t(0x1122334455667788ull) << Qel::EntityId(5, 1)
        << Qel::Connection::Out::transactClose;
    EXPECT_EQ(out->buffer()[3], 0xef);  // after token and bool, the U16's low byte comes second
    EXPECT_EQ(out->buffer()[4], 0x01);
    Ptr<In> in = deliver(out, 256, skew);
    EXPECT_EQ(in->nextU8(), 1);
    EXPECT_TRUE(in->nextbool());
    EXPECT_EQ(in->nextU16(), 0xbeef);
    EXPECT_EQ(in->nextU32(), 0x01020304u);
    EXPECT_EQ(in->nextint(), -5);
    EXPECT_EQ(in->nextSeconds(), 0.005);
    EXPECT_EQ(in->nextString(), String("vrf"));
    EXPECT_EQ(in->nextU64(), 0x1122334455667788ull);
    EXPECT_EQ(in->nextEntityId(), Qel::EntityId(5, 1));
    EXPECT_EQ(in->nextU8(), 3);
    EXPECT_EQ(in->unread(), 0u);
  }
}

TEST(ConnectionTest, NetworkTypesOnTheLog) {
  Ptr<Out> out(new Out);
  Velto::IpAddr const group = Velto::IpAddr::fromHostOrder(0xef010203);
  out << group << *Velto::IntfId::parse("Ethernet1/2");
  EXPECT_EQ(out->buffer()[0], 239);  // the octets in order
  EXPECT_EQ(out->buffer()[3], 3);
  out->u32Is(0xff000000);  // a word that is no interface id
  out->u32Is(1);
  Ptr<In> in = deliver(out);
  EXPECT_EQ(Velto::IpAddr::fromAttrLog(*in), group);
  EXPECT_EQ(Velto::IntfId(in.ptr(), Qel::StreamBogon::count), *Velto::IntfId::parse("Ethernet1/2"));
  EXPECT_EQ(in->bogonCount(), 0u);
  EXPECT_TRUE(Velto::IntfId(in.ptr(), Qel::StreamBogon::count).isEmpty());
  EXPECT_EQ(in->bogonCount(), 1u);
}

TEST(ConnectionTest, ReadPositionRestoreAndSkips) {
  Ptr<Out> out(new Out);
  out->u32Is(1);
  out->u32Is(2);
  Ptr<In> in = deliver(out, 12, 8);  // wraps inside the second word
  uint32_t const start = in->readPosition();
  EXPECT_EQ(in->nextU32(), 1u);
  EXPECT_EQ(in->nextBytes(4), 4u);
  EXPECT_EQ(in->readPosition(), (start + 8) % 12);
  EXPECT_THROW(in->nextBytes(1), Qel::StreamFormatException);
  in->readPositionIs(start);
  EXPECT_EQ(in->unread(), 8u);
  uint32_t const one = 9;
  in->bytesAtIs(start, &one, 4);  // overwrite in place (host bytes: 09 00 00 00)
  EXPECT_EQ(in->nextU8(), 9);
  // Bytes that arrived over read ones can no longer be made unread.
  std::vector<uint8_t> const fill(5, 0xaa);
  in->bytesIs(fill.data(), 5);
  EXPECT_THROW(in->readPositionIs(start), Qel::StreamFormatException);
}

TEST(ConnectionTest, OverlongAndTruncatedStrings) {
  Ptr<Out> out(new Out);
  out->u32Is(Qel::ByteConnection::maxStringLength + 1);
  Ptr<In> in = deliver(out);
  EXPECT_THROW(in->nextString(), Qel::StreamFormatException);
  EXPECT_EQ(in->unread(), 4u);  // the length is still unread

  Ptr<Out> shortOut(new Out);
  shortOut->u32Is(5);
  shortOut->bytesIs("ab", 2);
  Ptr<In> shortIn = deliver(shortOut);
  EXPECT_THROW(shortIn->nextString(), Qel::StreamFormatException);
  EXPECT_EQ(shortIn->unread(), 6u);
  EXPECT_THROW(shortIn->nextU64(), Qel::StreamFormatException);
  EXPECT_EQ(shortIn->unread(), 6u);
}

}  // namespace
