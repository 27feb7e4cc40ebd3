// The attribute log's vocabulary: entity ids, type ids, the message header,
// connection descriptions, the adapter flag bits and the wire format.
//
// Wire format. A connection carries a stream of frames in network byte order
// (big-endian). Every frame is one message:
//
//     u32  length        bytes that follow this word (header and payload)
//     u64  entityId      (high word << 32) | low word
//     i32  attrId        negative: the removal form of a member or child
//     u8   variableSize  1: a value of unstated length follows
//     u32  fixedSize     byte length of a fixed-size integer value, or 0
//     u32  auxWord       0, or 151 on member and child announcements
//     u8   auxFlag       0 attribute message, 1 transaction marker
//     u8   token 1       (Connection::Out::transactOpen)
//     ...  value or record, with the typed writers of Qel/ByteConnection.h
//     u8   token 3       (Connection::Out::transactClose)
//
// So the header is 22 bytes and the smallest frame has a length of 24.
// Because every frame states its length, a receiver skips a message it
// cannot or will not decode and stays in step with the stream.
//
// Special messages, all in that frame:
//  - transaction marker: auxFlag 1, attrId the collection or child, body u32
//    marker type (0 start, 1 abort, 2 end) and u32 count;
//  - orphan record: entity id 1, attrId 136; body: u8 section 1, the type
//    id (the full type name as a String), u8 section 3, the identity in the
//    form the type's newEntityForAttrLog hook reads, u8 section 4, the
//    adapter's entity id;
//  - sync mode: attrId 135, body u32 mode (0 to 2).
// Entity ids (Qel/EntityId.h) are u64; 0 is "none", 1 the orphan record's;
// each side of a connection assigns ids of its own parity (Demuxer::Side),
// so ids made by the two ends never collide. A type id is the type's full
// name as a String.
//
// Thread safety: plain values.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>

#include "Qel/EntityId.h"
#include "Qel/String.h"
#include "Qel/Type.h"

namespace Qel {

// The type of an entity on the log: its full type name.
class TypeId {
 public:
  TypeId() = default;
  explicit TypeId(String name) : name_(std::move(name)) {}
  explicit TypeId(QelType const* type) : name_(type ? type->name : "") {}
  String const& name() const { return name_; }
  bool operator==(TypeId const&) const = default;

 private:
  String name_;
};

// Where a flow-out's messages go, as paths of the two ends; the adapters
// pass two empty paths. Paths are given as text, or as any path object with
// a path() that yields text (the model's Qel::EntityUriPath).
struct ConnectDesc {
  String localPath;
  String remotePath;

  ConnectDesc() = default;
  ConnectDesc(String local, String remote) : localPath(std::move(local)), remotePath(std::move(remote)) {}
  template <typename Path, typename = decltype(std::declval<Path const&>().path())>
  ConnectDesc(Path const& local, Path const& remote) : localPath(local.path()), remotePath(remote.path()) {}
};

namespace NboAttrLog {

// The header every message begins with (see the wire format above).
struct MsgHeader {
  EntityId entityId;
  AttributeId attrId = 0;
  uint8_t variableSize = 0;
  uint32_t fixedSize = 0;
  uint32_t auxWord = 0;
  uint8_t auxFlag = 0;

  bool operator==(MsgHeader const&) const = default;
};

inline constexpr uint32_t headerBytes = 22;
// Header plus the two tokens: the least a frame's length word may say.
inline constexpr uint32_t minFrameLength = headerBytes + 2;
// Largest frame a connection accepts by default (a value may hold a String
// of up to ByteConnection::maxStringLength bytes).
inline constexpr uint32_t defaultMaxFrameLength = (1u << 20) + 4096;

inline constexpr uint8_t auxFlagAttribute = 0;
inline constexpr uint8_t auxFlagTransaction = 1;
inline constexpr uint32_t announcementAuxWord = 151;

inline constexpr EntityId orphanEntityId{1, 0};
inline constexpr AttributeId orphanAttrId = 136;
inline constexpr AttributeId syncModeAttrId = 135;
inline constexpr AttributeId extendedMemberAttrId = 144;
// Start id of a flow-out that owes nothing yet (handlers ask for these).
inline constexpr AttributeId nothingDue = 0x7fffffff;

}  // namespace NboAttrLog

// Bits of a stream adapter's flag word (PtrInterface::NotifieeConst::
// Qel_BitSet). Bits 4, 5 and 19 are the notifiee base's. The runtime sets
// canSend (the notifiee's initial bit 26) on every adapter and flowOutMode
// when the connection streams in flow-out mode; the others are set by the
// adapters themselves, by their creators, or by tests.
namespace AttrLogFlags {
inline constexpr uint32_t readOnlyProxy = 0x4u;             // bit 2: local writes need convertedToWritable
inline constexpr uint32_t readOnlyPeer = 0x8u;              // bit 3: peer writes need readOnlyRemoteOk
inline constexpr uint32_t active = 0x10u;                   // bit 4: applying an incoming message
inline constexpr uint32_t markedForDeletion = 0x20u;        // bit 5: transaction mark; no sending (with bit 8 clear too)
inline constexpr uint32_t weakNotifier = 0x40u;             // bit 6: hold the entity without a count
inline constexpr uint32_t suspended = 0x100u;               // bit 8: no sending
inline constexpr uint32_t muted = 0x2000u;                  // bit 13: send paths do nothing
inline constexpr uint32_t rememberedRegistration = 0x80000u;  // bit 19
inline constexpr uint32_t flowOutMode = 0x100000u;          // bit 20: defer through the flow-out
inline constexpr uint32_t handlingScheduledFlowOut = 0x400000u;  // bit 22: inside this adapter's walk
inline constexpr uint32_t announcing = 0x2000000u;          // bit 25: its announcement is being written
inline constexpr uint32_t canSend = 0x4000000u;             // bit 26: initial bit; needed to send
inline constexpr uint32_t deferToFlowOut = 0x8000000u;      // bit 27: flow-out mode defers even with room
}  // namespace AttrLogFlags

}  // namespace Qel

