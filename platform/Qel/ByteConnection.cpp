/*
 * Keeps received bytes in a ring and decodes typed values from it, and encodes the same values
 * into a growing output buffer. Typed reads go through readBytes(), which checks the unread count
 * before it copies and then advances with nextBytes(), so a read that comes up short changes
 * nothing. In the ring, used_ counts the unread bytes and consumed_ the read ones that can still
 * be restored; together they never exceed the ring size. The stream operators at the end return
 * the log they were given, so that a message can be written as one chain.
 */
#include "Qel/ByteConnection.h"

#include <cstring>
#include <string>

#include "Qel/Exception.h"
#include "Qel/NboAttrLog.h"

namespace Qel {

Connection::~Connection() = default;
Connection::Out::~Out() = default;
ByteConnection::~ByteConnection() = default;

// ---- receiving ring ----

Connection::In::In(uint32_t ringSize) : ring_(ringSize ? ringSize : 1) {}

Connection::In::~In() = default;

// The size check comes before any change, so a refused append leaves the ring as it was. An append
// costs restorable bytes only where it needs their room: in a ring of 8 with 2 unread and 5
// consumed, appending 4 leaves 2 consumed.
void Connection::In::bytesIs(void const* bytes, uint32_t length) {
  if (length > space()) {
    throw StreamFormatException("Connection::In: " + std::to_string(length) + " bytes do not fit in " +
                                std::to_string(space()) + " free bytes");
  }
  // The new bytes may overwrite bytes read earlier: those can no longer be
  // made unread.
  consumed_ = std::min(consumed_, space() - length);
  auto const* src = static_cast<uint8_t const*>(bytes);
  // The part up to the ring's end goes first, the rest to its start: with a ring of 8, write_ 6
  // and length 5, 2 bytes go to the end, 3 to the start, and write_ becomes 3.
  uint32_t const first = std::min(length, ringSize() - write_);
  std::memcpy(ring_.data() + write_, src, first);
  std::memcpy(ring_.data(), src + first, length - first);
  write_ = (write_ + length) % ringSize();
  used_ += length;
}

uint32_t Connection::In::nextBytes(uint32_t n) {
  if (n > used_) {
    throw StreamFormatException("Connection::In: " + std::to_string(n) + " bytes wanted, " + std::to_string(used_) +
                                " unread");
  }
  read_ += n;
  // One subtraction is enough, because n is at most used_ and so at most the ring size.
  if (read_ >= ringSize()) read_ -= ringSize();
  used_ -= n;
  consumed_ = std::min(consumed_ + n, ringSize() - used_);
  return n;
}

void Connection::In::readBytes(void* out, uint32_t n) {
  if (n > used_) {
    throw StreamFormatException("Connection::In: " + std::to_string(n) + " bytes wanted, " + std::to_string(used_) +
                                " unread");
  }
  auto* dst = static_cast<uint8_t*>(out);
  uint32_t const first = std::min(n, ringSize() - read_);
  std::memcpy(dst, ring_.data() + read_, first);
  std::memcpy(dst + first, ring_.data(), n - first);
  nextBytes(n);
}

// The step back is taken modulo the ring size: in a ring of 8 with read_ 1, position 6 means 3
// bytes back, allowed when consumed_ is at least 3. The current position is a step of 0.
void Connection::In::readPositionIs(uint32_t position) {
  // Only bytes read since the last append can be made unread again.
  uint32_t const back = (read_ + ringSize() - position) % ringSize();
  if (position >= ringSize() || back > consumed_) {
    throw StreamFormatException("Connection::In: read position " + std::to_string(position) + " out of range");
  }
  read_ = position;
  used_ += back;
  consumed_ -= back;
}

// Moves no position and changes no count; it checks only against the ring size, so the caller must
// choose a range whose bytes it means to replace.
void Connection::In::bytesAtIs(uint32_t position, void const* bytes, uint32_t n) {
  if (position >= ringSize() || n > ringSize()) {
    throw StreamFormatException("Connection::In: write at " + std::to_string(position) + " out of range");
  }
  auto const* src = static_cast<uint8_t const*>(bytes);
  uint32_t const first = std::min(n, ringSize() - position);
  std::memcpy(ring_.data() + position, src, first);
  std::memcpy(ring_.data(), src + first, n - first);
}

// ---- typed input ----

ByteConnection::In::~In() = default;

// Takes at most 8 bytes, the size of the local buffer. The first byte ends up highest: 0x12, 0x34
// gives 0x1234.
uint64_t ByteConnection::In::nextBigEndian(uint32_t bytes) {
  uint8_t b[8];
  readBytes(b, bytes);
  uint64_t value = 0;
  for (uint32_t i = 0; i < bytes; ++i) value = value << 8 | b[i];
  return value;
}

bool ByteConnection::In::nextbool() {
  uint8_t const b = nextU8();
  if (b > 1) bogonCountInc();
  return b != 0;
}

uint8_t ByteConnection::In::nextU8() { return uint8_t(nextBigEndian(1)); }
uint16_t ByteConnection::In::nextU16() { return uint16_t(nextBigEndian(2)); }
uint32_t ByteConnection::In::nextU32() { return uint32_t(nextBigEndian(4)); }
uint64_t ByteConnection::In::nextU64() { return nextBigEndian(8); }
int32_t ByteConnection::In::nextint() { return int32_t(nextU32()); }

double ByteConnection::In::nextSeconds() {
  uint64_t const bits = nextU64();
  double value;
  // Copies the bit pattern; a cast would convert the integer's numeric value instead.
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

String ByteConnection::In::nextString() {
  uint32_t const start = readPosition();
  uint32_t const length = nextU32();
  // Checked before the text is allocated, so that a bad length word cannot demand a huge buffer.
  // The length word is already consumed here, hence the step back to start, which also puts its 4
  // bytes back into the unread count reported.
  if (length > maxStringLength || length > unread()) {
    readPositionIs(start);
    throw StreamFormatException("ByteConnection::In: string of " + std::to_string(length) + " bytes refused, " +
                                std::to_string(unread()) + " unread");
  }
  std::string text(length, '\0');
  readBytes(text.data(), length);
  return String(text);
}

// ---- typed output ----

ByteConnection::Out::~Out() = default;

void ByteConnection::Out::bytesIs(void const* bytes, size_t length) {
  auto const* b = static_cast<uint8_t const*>(bytes);
  buffer_.insert(buffer_.end(), b, b + length);
}

void ByteConnection::Out::u8Is(uint8_t value) { buffer_.push_back(value); }

void ByteConnection::Out::u16Is(uint16_t value) {
  // Shifts give the network order whatever the host's byte order: 0x1234 is written as 0x12, 0x34.
  uint8_t const b[2] = {uint8_t(value >> 8), uint8_t(value)};
  bytesIs(b, 2);
}

void ByteConnection::Out::u32Is(uint32_t value) {
  uint8_t const b[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
  bytesIs(b, 4);
}

void ByteConnection::Out::u64Is(uint64_t value) {
  u32Is(uint32_t(value >> 32));
  u32Is(uint32_t(value));
}

void ByteConnection::Out::doubleIs(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  u64Is(bits);
}

void ByteConnection::Out::stringIs(String const& value) {
  u32Is(value.size());
  bytesIs(value.charPtr(), value.size());
}

// The swap hands over the storage without copying it and leaves buffer_ empty for the next bytes.
std::vector<uint8_t> ByteConnection::Out::bytesTaken() {
  std::vector<uint8_t> taken;
  taken.swap(buffer_);
  return taken;
}

// ---- attribute log ----

namespace NboAttrLog {

In::~In() = default;
Out::~Out() = default;

// An exact match for the enum, so a token does not promote to int and take the four-byte overload.
Ptr<Out> const& operator<<(Ptr<Out> const& out, Connection::Out::TransactToken token) {
  out->tokenIs(token);
  return out;
}
Ptr<Out> const& operator<<(Ptr<Out> const& out, bool value) {
  out->boolIs(value);
  return out;
}
// The argument's static type picks the overload and with it the width on the wire, so writer and
// reader must agree on the type: 2 bytes here, 4 for unsigned int.
Ptr<Out> const& operator<<(Ptr<Out> const& out, unsigned short value) {
  out->u16Is(value);
  return out;
}
Ptr<Out> const& operator<<(Ptr<Out> const& out, unsigned int value) {
  out->u32Is(value);
  return out;
}
Ptr<Out> const& operator<<(Ptr<Out> const& out, int value) {
  out->intIs(value);
  return out;
}
Ptr<Out> const& operator<<(Ptr<Out> const& out, uint64_t value) {
  out->u64Is(value);
  return out;
}
Ptr<Out> const& operator<<(Ptr<Out> const& out, double const& value) {
  out->doubleIs(value);
  return out;
}
Ptr<Out> const& operator<<(Ptr<Out> const& out, String const& value) {
  out->stringIs(value);
  return out;
}

Ptr<Out> const& operator<<(Ptr<Out> const& out, EntityId const& value) {
  out->u64Is(value.u64());
  return out;
}

}  // namespace NboAttrLog
}  // namespace Qel
