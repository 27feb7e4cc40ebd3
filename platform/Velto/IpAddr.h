// Velto::IpAddr: an IPv4 address held in one 32-bit word in network byte
// order (the same word on every host, so it can be stored in shared tables
// and sent on the wire as is).
//
// Ordering is numeric on the address (10.0.0.2 < 10.0.0.10); the hash is a
// fixed mix of the address, the same in every process and build.
//
// Object-runtime forms: the text form is the dotted quad in single quotes
// ('10.1.1.1'; the parser takes it with or without the quotes); on the
// attribute log an address is a U32 holding the address as a number, so its
// four bytes are the octets in order. The descriptor is IpAddr::_qelType
// ("Velto::IpAddr").
#pragma once

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "Dovra/Util.h"
#include "Qel/String.h"

namespace Qel {
struct QelType;
namespace NboAttrLog {
class Out;
class In;
}  // namespace NboAttrLog
}  // namespace Qel

namespace Velto {

class IpAddr {
 public:
  constexpr IpAddr() = default;

  // From the address as a number, 10.0.0.1 being 0x0a000001.
  static constexpr IpAddr fromHostOrder(uint32_t address) {
    IpAddr a;
    a.word_ = byteSwap(address);
    return a;
  }
  // From the word as held (network byte order).
  static constexpr IpAddr fromWord(uint32_t word) {
    IpAddr a;
    a.word_ = word;
    return a;
  }
  // Dotted-quad text; nothing else (no leading zeros, no missing parts).
  static std::optional<IpAddr> parse(std::string_view text);

  constexpr uint32_t word() const { return word_; }
  constexpr uint32_t hostOrder() const { return byteSwap(word_); }
  constexpr bool isZero() const { return word_ == 0; }
  constexpr bool isMulticast() const { return (hostOrder() >> 28) == 0xE; }

  std::string stringValue() const;
  uint32_t hash() const;

  // Reads the attribute-log form.
  static IpAddr fromAttrLog(Qel::NboAttrLog::In& in);

  constexpr bool operator==(IpAddr const& other) const { return word_ == other.word_; }
  constexpr std::strong_ordering operator<=>(IpAddr const& other) const {
    return hostOrder() <=> other.hostOrder();
  }

  static Qel::QelType const _qelType;

 private:
  static constexpr uint32_t byteSwap(uint32_t w) {
    return (w >> 24) | ((w >> 8) & 0xFF00u) | ((w << 8) & 0xFF0000u) | (w << 24);
  }
  uint32_t word_ = 0;
};

static_assert(sizeof(IpAddr) == 4 && alignof(IpAddr) == 4);

std::ostream& operator<<(std::ostream& os, IpAddr const& addr);

Qel::String valueToStrep(IpAddr const& addr);
IpAddr sequenceToValue(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end, IpAddr*);
Qel::Ptr<Qel::NboAttrLog::Out> const& operator<<(Qel::Ptr<Qel::NboAttrLog::Out> const& out, IpAddr addr);

// 32-bit finaliser used by the network types' hashes.
constexpr uint32_t mix32(uint32_t h) { return Dovra::Util::fmix32(h); }

}  // namespace Velto
