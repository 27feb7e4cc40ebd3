/*
 * Packs and unpacks the fixed-size packets of the wake-up channel and moves them over a socket,
 * one packet per call. Sending encodes into a stack buffer and hands it to the kernel whole;
 * receiving passes each non-empty packet through decodeKickMessage, so callers see either a fully
 * checked message or a reason. Both directions share one set of offsets. No state is kept between
 * calls, so nothing here checks the order of messages.
 */
#include "Mem/KickProtocol.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "Dovra/Assert.h"

namespace Mem {

namespace {

constexpr size_t kOffMagic = 0;
constexpr size_t kOffVersion = 4;
constexpr size_t kOffType = 6;
constexpr size_t kOffSequence = 8;
constexpr size_t kOffWriterSequence = 16;
constexpr size_t kOffFlags = 24;
constexpr size_t kOffReserved = 28;
constexpr size_t kOffName = 32;
// 32 + 48 = 80: changing the name field or the message size alone stops the build.
static_assert(kOffName + kKickNameField == kKickMessageSize);

// Callers name T explicitly, so the width on the wire never follows the argument's type. memcpy
// also spares the byte buffer any alignment requirement.
template <typename T>
void put(unsigned char* out, size_t offset, T value) {
  std::memcpy(out + offset, &value, sizeof value);
}

template <typename T>
T get(unsigned char const* in, size_t offset) {
  T value;
  std::memcpy(&value, in + offset, sizeof value);
  return value;
}

// KickType has a fixed underlying type, so casting any 16-bit value is well defined; an unlisted
// one falls past the switch to false.
bool knownType(uint16_t type) {
  switch (KickType(type)) {
    case KickType::Hello:
    case KickType::Seq:
    case KickType::Sleep:
    case KickType::Bye:
    case KickType::Ack:
    case KickType::Kick:
      return true;
  }
  return false;
}

}  // namespace

// Takes the raw number so that decodeKickMessage can name a type it refuses: 7 gives "type:7".
std::string kickTypeName(uint16_t type) {
  switch (KickType(type)) {
    case KickType::Hello: return "HELLO";
    case KickType::Seq: return "SEQ";
    case KickType::Sleep: return "SLEEP";
    case KickType::Bye: return "BYE";
    case KickType::Ack: return "ACK";
    case KickType::Kick: return "KICK";
  }
  return "type:" + std::to_string(type);
}

bool isReaderToWriter(KickType type) {
  return type == KickType::Hello || type == KickType::Seq || type == KickType::Sleep || type == KickType::Bye;
}

bool validKickName(std::string const& name, std::string& reason) {
  if (name.empty()) {
    reason = "empty reader name";
    return false;
  }
  if (name.size() > kKickMaxNameLength) {
    reason = "reader name longer than " + std::to_string(kKickMaxNameLength) + " bytes";
    return false;
  }
  // A NUL inside the name fails the lower bound. The decoder ends a name at its first NUL, so such
  // a name would not read back whole.
  for (unsigned char c : name) {
    if (c < 0x20 || c > 0x7e) {
      reason = "reader name holds a non-printable byte";
      return false;
    }
  }
  return true;
}

void encodeKickMessage(KickMessage const& message, unsigned char* out) {
  // Clearing first supplies the reserved word, the unused fields and the name's padding, all of
  // which the decoder requires to be zero.
  std::memset(out, 0, kKickMessageSize);
  put<uint32_t>(out, kOffMagic, kKickMagic);
  put<uint16_t>(out, kOffVersion, kKickVersion);
  put<uint16_t>(out, kOffType, uint16_t(message.type));
  put<uint64_t>(out, kOffSequence, message.sequence);
  if (message.type == KickType::Ack) put<uint64_t>(out, kOffWriterSequence, message.writerSequence);
  // Fields foreign to the type are left at zero, and unknown flag bits are masked off: flags 0x3
  // travel as 0x1.
  if (message.type == KickType::Seq) put<uint32_t>(out, kOffFlags, message.flags & kKickFlagWaiting);
  if (message.type == KickType::Hello) {
    std::string reason;
    DOVRA_ASSERT(nullptr, validKickName(message.name, reason), "encodeKickMessage() " << reason);
    std::memcpy(out + kOffName, message.name.data(), message.name.size());
  }
}

bool decodeKickMessage(unsigned char const* data, size_t length, KickMessage& out, std::string& reason) {
  // Must come first: every read below relies on the full 80 bytes being there.
  if (length != kKickMessageSize) {
    reason = "message of " + std::to_string(length) + " bytes, expected " + std::to_string(kKickMessageSize);
    return false;
  }
  if (get<uint32_t>(data, kOffMagic) != kKickMagic) {
    reason = "bad magic";
    return false;
  }
  if (uint16_t const version = get<uint16_t>(data, kOffVersion); version != kKickVersion) {
    reason = "unsupported protocol version " + std::to_string(version);
    return false;
  }
  uint16_t const type = get<uint16_t>(data, kOffType);
  if (!knownType(type)) {
    reason = "unknown message " + kickTypeName(type);
    return false;
  }
  // Filled locally and moved out at the end, so a refused packet leaves the caller's message
  // untouched.
  KickMessage m;
  m.type = KickType(type);
  m.sequence = get<uint64_t>(data, kOffSequence);
  m.writerSequence = get<uint64_t>(data, kOffWriterSequence);
  m.flags = get<uint32_t>(data, kOffFlags);
  if (m.writerSequence != 0 && m.type != KickType::Ack) {
    reason = kickTypeName(type) + " with a writer sequence";
    return false;
  }
  // Flags 0x3 on SEQ leave 0x2 after the mask and are refused; on any other type even 0x1 is.
  if ((m.type == KickType::Seq && (m.flags & ~kKickFlagWaiting) != 0) || (m.type != KickType::Seq && m.flags != 0)) {
    reason = kickTypeName(type) + " with unknown flags " + std::to_string(m.flags);
    return false;
  }
  if (get<uint32_t>(data, kOffReserved) != 0) {
    reason = "reserved word not zero";
    return false;
  }
  unsigned char const* name = data + kOffName;
  if (m.type == KickType::Hello) {
    // The search is bounded by the field. No NUL within 48 bytes means the name is unterminated.
    auto const* end = static_cast<unsigned char const*>(std::memchr(name, 0, kKickNameField));
    if (end == nullptr) {
      reason = "reader name longer than " + std::to_string(kKickMaxNameLength) + " bytes";
      return false;
    }
    m.name.assign(reinterpret_cast<char const*>(name), size_t(end - name));
    if (!validKickName(m.name, reason)) return false;
    // Requiring zeros up to the field's end gives each name exactly one encoding.
    for (unsigned char const* p = end; p < name + kKickNameField; ++p) {
      if (*p != 0) {
        reason = "bytes after the reader name";
        return false;
      }
    }
  } else {
    for (size_t i = 0; i < kKickNameField; ++i) {
      if (name[i] != 0) {
        reason = kickTypeName(type) + " with a name";
        return false;
      }
    }
  }
  out = std::move(m);
  return true;
}

int sendKickMessage(int fd, KickMessage const& message) {
  unsigned char buf[kKickMessageSize];
  encodeKickMessage(message, buf);
  for (;;) {
    ssize_t const n = ::send(fd, buf, sizeof buf, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == ssize_t(sizeof buf)) return 0;
    // Interrupted before anything was sent, so the same packet can be sent again without
    // duplicating it.
    if (n < 0 && errno == EINTR) continue;
    // A SEQPACKET send is all or nothing; a partial count would be a kernel fault.
    return n < 0 ? errno : EIO;
  }
}

KickRecv recvKickMessage(int fd, KickMessage& out, std::string& reason) {
  // One byte more than a message, and MSG_TRUNC for the true length, so that
  // an oversized packet is recognised rather than silently cut.
  unsigned char buf[kKickMessageSize + 1];
  for (;;) {
    ssize_t const n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return KickRecv::WouldBlock;
      // Saved at once, since building the text below may change errno.
      int const err = errno;
      if (err == ECONNRESET) return KickRecv::Closed;
      reason = std::string("recv: ") + std::strerror(err);
      return KickRecv::Failed;
    }
    if (n == 0) return KickRecv::Closed;
    // n can exceed the buffer: a 100-byte packet reports 100 with 81 bytes stored. The decoder
    // refuses that length before reading any data.
    return decodeKickMessage(buf, size_t(n), out, reason) ? KickRecv::Message : KickRecv::Malformed;
  }
}

std::string kickSocketPath(std::string const& rootPath, std::string const& socknamePrefix) {
  return rootPath + "/" + socknamePrefix + ".sock";
}

bool kickSocketPathFits(std::string const& path) {
  // The strict comparison leaves room for the terminating NUL, and an embedded NUL would cut the
  // path short.
  return !path.empty() && path.size() < sizeof(sockaddr_un{}.sun_path) && path.find('\0') == std::string::npos;
}

}  // namespace Mem
