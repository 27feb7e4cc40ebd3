// Wire protocol of the wake-up channel between a table's writer
// (Mem::WriterKickSm) and its readers (Mem::ReaderKickSm).
//
// Transport: one AF_UNIX SOCK_SEQPACKET socket per table, bound by the writer
// at "<root>/<prefix>.sock" (prefix: the root path's socket-name prefix,
// "quipu" for tables). SEQPACKET keeps message boundaries, so a message is
// exactly one packet and a short or long packet is a fault in itself. The
// socket never leaves the host, so integers travel in host byte order; the
// layout is fixed by explicit offsets, not by a struct, so 32-bit and 64-bit
// processes agree.
//
// Every message is kKickMessageSize (80) bytes:
//
//   offset size field
//        0    4 magic           kKickMagic
//        4    2 version         kKickVersion; any other version is refused
//        6    2 type            KickType below
//        8    8 sequence        see the table of types
//       16    8 writerSequence  ACK only: the writer's last issued sequence; else 0
//       24    4 flags           SEQ only: kKickFlagWaiting or 0; else 0
//       28    4 reserved        0
//       32   48 name            HELLO only: the reader's name, 1..47 printable
//                               ASCII characters, NUL-terminated and NUL-padded;
//                               else all 0
//
// Messages, reader to writer:
//   HELLO(name, sequence)  first message of a connection: registers the reader
//                          under its name with the last sequence it reported
//                          (0 for a new reader). No reply.
//   SEQ(sequence, flags)   the reader has consumed everything up to sequence.
//                          The writer records it and always replies ACK.
//                          kKickFlagWaiting: the reader has caught up and
//                          waits for a KICK.
//   SLEEP(sequence)        as SEQ with kKickFlagWaiting, but asks for no ACK:
//                          sent after a wake-up that found nothing new.
//   BYE                    the reader closes the connection on purpose.
// Messages, writer to reader:
//   ACK(sequence, writerSequence)  reply to SEQ: the sequence the writer
//                          recorded for this reader (never above
//                          writerSequence) and its own last sequence.
//   KICK(sequence)         new notifications exist up to sequence. Sent only
//                          to a reader that declared itself waiting, and at
//                          most once per declaration: the writer coalesces all
//                          later wake-ups until the reader waits again.
//
// Every byte from a peer is untrusted: decodeKickMessage checks the size,
// magic, version, type, flags, reserved word and name, and either side drops
// a connection on the first message that fails (or that is not valid in the
// connection's state, such as a SEQ before HELLO).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Mem {

inline constexpr uint32_t kKickMagic = 0x4B43494B;  // "KICK" in memory order
inline constexpr uint16_t kKickVersion = 1;
inline constexpr size_t kKickMessageSize = 80;
inline constexpr size_t kKickNameField = 48;
inline constexpr size_t kKickMaxNameLength = kKickNameField - 1;
inline constexpr uint32_t kKickFlagWaiting = 0x1;

enum class KickType : uint16_t {
  Hello = 1,
  Seq = 2,
  Sleep = 3,
  Bye = 4,
  Ack = 0x81,
  Kick = 0x82,
};

// Text form for traces: "HELLO", "SEQ", ..., or "type:<n>" for others.
std::string kickTypeName(uint16_t type);
// Messages readers send (HELLO, SEQ, SLEEP, BYE).
bool isReaderToWriter(KickType type);

struct KickMessage {
  KickType type = KickType::Seq;
  uint64_t sequence = 0;
  uint64_t writerSequence = 0;
  uint32_t flags = 0;
  std::string name;  // HELLO only
};

// A name a reader may register with: 1..kKickMaxNameLength characters from
// 0x20 to 0x7e. Returns false with the reason otherwise.
bool validKickName(std::string const& name, std::string& reason);

// Fills `out` (kKickMessageSize bytes). The message must be valid: callers
// build their own messages (an invalid name is a caller error and asserts).
void encodeKickMessage(KickMessage const& message, unsigned char* out);

// Decodes one received packet of `length` bytes. False with the reason when
// the packet is not a valid message of this protocol version.
bool decodeKickMessage(unsigned char const* data, size_t length, KickMessage& out, std::string& reason);

// Socket helpers shared by both ends. All calls are non-blocking.
enum class KickRecv {
  Message,     // `out` holds a valid message
  WouldBlock,  // nothing to read now
  Closed,      // the peer closed the connection (or sent an empty packet)
  Malformed,   // a packet that is not a valid message; `reason` says why
  Failed,      // a socket error; `reason` says which
};
// Sends one message without blocking and without SIGPIPE. Returns 0 or the
// errno of the failure (EAGAIN when the peer's queue is full).
int sendKickMessage(int fd, KickMessage const& message);
KickRecv recvKickMessage(int fd, KickMessage& out, std::string& reason);

// "<root>/<prefix>.sock" and "<root>/<prefix>.lock".
std::string kickSocketPath(std::string const& rootPath, std::string const& socknamePrefix);
// Whether `path` fits into a sockaddr_un.
bool kickSocketPathFits(std::string const& path);

}  // namespace Mem
