// Qel::NboAttrLog: the object runtime's attribute log, the stream on which
// entity attributes travel between processes. This file holds its input and
// output sides and the typed value writers; the encodings are those of
// Qel/ByteConnection.h, the framing and the header those of Qel/AttrLog.h.
//
//     Ptr<NboAttrLog::Out> out = ...;
//     out->nextHeaderIs({adapter->entityId(), 260, 0, 1, 0, 0});
//     out << Connection::Out::transactOpen << true << Connection::Out::transactClose;
//
// Every writer returns the log it was given, so writes chain.
//
// Output side (Out). A message is what is written from nextHeaderIs() up to
// the closing token that balances its opening token; it is then complete
// (committed) and its length word is filled in. Only complete messages are
// handed to the transport (committed(), committedBytesDel()); a message left
// open when the next header comes, or when the transport takes bytes, is
// dropped and counted (an exception in the middle of a message leaves no
// half message on the wire). Bytes written outside any message are dropped
// and counted the same way. Raw use without headers (the typed writers on
// their own) stays possible through the byte-connection interface.
//
// Room: the output is bounded. hasSufficientBuffer() answers whether the
// bytes waiting for the transport plus a reserve for one more message fit in
// the capacity; tests set the capacity and the reserve, or force the answer.
// The capacity is the soft bound the adapters obey by deferring; a message
// that would start with more than capacity + maxFrameLength bytes waiting,
// or that is longer than maxFrameLength itself, is refused with
// Qel::AttrLogRecordException.
//
// Input side (In). The receiving ring of a connection (Qel::Connection::In)
// with the typed readers, plus entity ids and type ids. The connection puts
// exactly one message at a time into it (without its closing token), so a
// reader can never read into the next message.
//
// Thread safety: none; a connection and its logs belong to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "Qel/AttrLog.h"
#include "Qel/ByteConnection.h"
#include "Qel/EntityId.h"
#include "Qel/PtrInterface.h"
#include "Qel/String.h"

namespace Qel::NboAttrLog {

class Demuxer;

class In : public ByteConnection::In {
 public:
  using ByteConnection::In::In;
  ~In() override;

  EntityId nextEntityId() { return EntityId::fromU64(nextU64()); }
  TypeId nextTypeId() { return TypeId(nextString()); }
};

class Out : public ByteConnection::Out {
 public:
  enum PayloadSection : uint8_t {
    payloadSectionType = 1,
    payloadSectionIdentity = 3,
    payloadSectionEntityId = 4,
  };

  Out() = default;
  ~Out() override;

  // ---- messages ----
  // Opens a message (a still open one is dropped first) and writes the
  // header. Raises AttrLogRecordException when too much output waits.
  void nextHeaderIs(MsgHeader const& header);
  // Writes a token; the closing token that balances the opening one
  // completes the message. Raises AttrLogRecordException when the message
  // exceeds maxFrameLength (it is dropped).
  void tokenIs(TransactToken token);
  void currentPayloadSectionIs(PayloadSection section) { u8Is(section); }
  bool messageOpen() const { return frameStart_ != noFrame; }

  // ---- room ----
  bool hasSufficientBuffer() const;
  uint32_t capacity() const { return capacity_; }
  void capacityIs(uint32_t bytes) { capacity_ = bytes; }
  uint32_t reserve() const { return reserve_; }
  void reserveIs(uint32_t bytes) { reserve_ = bytes; }
  // Forces the answer of hasSufficientBuffer() (nullopt: computed again).
  void sufficientBufferIs(std::optional<bool> answer) { forcedRoom_ = answer; }
  uint32_t maxFrameLength() const { return maxFrameLength_; }
  void maxFrameLengthIs(uint32_t bytes) { maxFrameLength_ = bytes; }
  // Bytes waiting: complete messages not yet taken, plus an open message.
  size_t pendingBytes() const { return buffer().size(); }

  // ---- transport ----
  // The complete messages at the front of the buffer.
  uint8_t const* committedData() const { return buffer().data(); }
  size_t committedBytes() const { return committed_; }
  // Removes n bytes of complete messages (the transport sent them).
  void committedBytesDel(size_t n);
  // Takes every complete message (a copy), as committedBytesDel does.
  std::vector<uint8_t> framesTaken();

  uint64_t messages() const { return messages_; }
  uint64_t droppedMessages() const { return dropped_; }

  // ---- connection ----
  // The input side of the same connection, or null.
  Ptr<In> reverseLog() const;
  Demuxer* demuxer() const { return demuxer_; }
  void demuxerIs(Demuxer* demuxer) { demuxer_ = demuxer; }
  String const& peerName() const { return peerName_; }
  void peerNameIs(String const& name) { peerName_ = name; }

 private:
  static constexpr size_t noFrame = SIZE_MAX;
  // Drops an open message and stray bytes after the complete ones.
  void dropUncommitted();

  Demuxer* demuxer_ = nullptr;
  String peerName_;
  uint32_t capacity_ = UINT32_MAX;
  uint32_t reserve_ = 256;
  uint32_t maxFrameLength_ = defaultMaxFrameLength;
  std::optional<bool> forcedRoom_;
  size_t committed_ = 0;
  size_t frameStart_ = noFrame;
  uint32_t depth_ = 0;
  uint64_t messages_ = 0;
  uint64_t dropped_ = 0;
};

Ptr<Out> const& operator<<(Ptr<Out> const& out, Connection::Out::TransactToken token);
Ptr<Out> const& operator<<(Ptr<Out> const& out, bool value);
Ptr<Out> const& operator<<(Ptr<Out> const& out, unsigned short value);
Ptr<Out> const& operator<<(Ptr<Out> const& out, unsigned int value);
Ptr<Out> const& operator<<(Ptr<Out> const& out, int value);
Ptr<Out> const& operator<<(Ptr<Out> const& out, uint64_t value);
Ptr<Out> const& operator<<(Ptr<Out> const& out, double const& value);
Ptr<Out> const& operator<<(Ptr<Out> const& out, String const& value);
Ptr<Out> const& operator<<(Ptr<Out> const& out, EntityId const& value);
Ptr<Out> const& operator<<(Ptr<Out> const& out, TypeId const& value);

}  // namespace Qel::NboAttrLog
