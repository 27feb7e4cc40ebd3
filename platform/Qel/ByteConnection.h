// Byte streams of the object runtime's connections.
//
// Qel::Connection::In is the receiving ring of a connection: a ring buffer of
// ringSize() bytes with a read and a write position; bytes between them are
// unread. The connection appends what arrives (bytesIs); readers consume from
// the read position, which may be saved and restored, and nextBytes() skips.
//
// Qel::ByteConnection::In and ::Out add the typed values, all in network
// byte order (big-endian):
//
//     bool      1 byte, 0 or 1 (any other byte reads as true and counts a bogon)
//     U8        1 byte      U16  2 bytes      U32  4 bytes      U64  8 bytes
//     int       4 bytes, two's complement (readable as a U32)
//     double    8 bytes, the IEEE-754 binary64 bits
//     String    U32 byte length, then the bytes; at most maxStringLength
//               bytes are accepted on input
//     token     1 byte (Connection::Out::TransactToken)
//
// A read that needs more bytes than are unread, or a string longer than the
// limit, raises Qel::StreamFormatException and leaves the read position where
// the value began: input is never read past the write position.
//
// Thread safety: none; a connection belongs to one thread.
#pragma once

#include <cstdint>
#include <vector>

#include "Qel/PtrInterface.h"
#include "Qel/String.h"

namespace Qel {

// How key readers treat invalid input: they count a bogon on the input and
// yield the key's default instead of raising.
enum class StreamBogon : uint32_t { count = 0 };

class Connection : public PtrInterface {
 public:
  class Out : public PtrInterface {
   public:
    // Bracket of every attribute-log message: open 1, close 3.
    enum TransactToken : uint8_t { transactOpen = 1, transactClose = 3 };
    ~Out() override;
  };

  class In : public PtrInterface {
   public:
    explicit In(uint32_t ringSize = 1u << 16);
    ~In() override;

    uint32_t ringSize() const { return uint32_t(ring_.size()); }
    uint32_t readPosition() const { return read_; }
    uint32_t writePosition() const { return write_; }
    uint32_t unread() const { return used_; }
    uint32_t space() const { return ringSize() - used_; }
    uint8_t* ringStart() { return ring_.data(); }
    uint8_t* ringEnd() { return ring_.data() + ring_.size(); }

    // Appends bytes that arrived; raises StreamFormatException when they do
    // not fit.
    void bytesIs(void const* bytes, uint32_t length);
    // Advances the read position by n bytes, wrapping by the ring size at
    // the end of the ring; returns n. Raises StreamFormatException when
    // fewer than n bytes are unread.
    uint32_t nextBytes(uint32_t n);
    // Copies the next n bytes and advances past them.
    void readBytes(void* out, uint32_t n);
    // Puts the read position back to a position saved earlier (the bytes
    // from there on are unread again); raises when those bytes are no longer
    // in the ring.
    void readPositionIs(uint32_t position);
    // Overwrites n bytes already in the ring, from `position` on (wrapping).
    void bytesAtIs(uint32_t position, void const* bytes, uint32_t n);

   private:
    std::vector<uint8_t> ring_;
    uint32_t read_ = 0;
    uint32_t write_ = 0;
    uint32_t used_ = 0;
    uint32_t consumed_ = 0;  // read bytes still in the ring behind the read position (bounds restores)
  };

  ~Connection() override;
};

class ByteConnection : public Connection {
 public:
  static constexpr uint32_t maxStringLength = 1u << 20;

  class In : public Connection::In {
   public:
    using Connection::In::In;
    ~In() override;

    bool nextbool();
    uint8_t nextU8();
    uint16_t nextU16();
    uint32_t nextU32();
    uint64_t nextU64();
    int32_t nextint();
    double nextSeconds();
    String nextString();

    uint32_t bogonCount() const { return bogons_; }
    void bogonCountInc() { ++bogons_; }

   private:
    uint64_t nextBigEndian(uint32_t bytes);
    uint32_t bogons_ = 0;
  };

  class Out : public Connection::Out {
   public:
    ~Out() override;

    void bytesIs(void const* bytes, size_t length);
    void boolIs(bool value) { u8Is(value ? 1 : 0); }
    void u8Is(uint8_t value);
    void u16Is(uint16_t value);
    void u32Is(uint32_t value);
    void u64Is(uint64_t value);
    void intIs(int32_t value) { u32Is(uint32_t(value)); }
    void doubleIs(double value);
    void stringIs(String const& value);
    void tokenIs(TransactToken token) { u8Is(token); }

    std::vector<uint8_t> const& buffer() const { return buffer_; }
    // Hands the written bytes over and starts an empty buffer.
    std::vector<uint8_t> bytesTaken();

   protected:
    // For the attribute log's framing (length words, dropped messages).
    std::vector<uint8_t>& mutableBuffer() { return buffer_; }

   private:
    std::vector<uint8_t> buffer_;
  };

  ~ByteConnection() override;
};

}  // namespace Qel
