// Velto::IpGenAddr: an address of either family, 20 bytes with no padding:
// the family as a 32-bit word, then 16 address bytes in network order (an
// IPv4 address in the first four, the others zero). Its bytes are stored as
// they are in shared tables (the group-management membership table keys
// memberships by two of them), so every byte is defined.
//
// The default address is the IPv4 address 0.0.0.0. Equality compares the
// family and all sixteen bytes; ordering puts every IPv4 address before
// every IPv6 address, then orders numerically. hash() is the IPv4
// address's own hash for IPv4, a fixed hash of the bytes for IPv6: the same
// in every process and build.
//
// Object-runtime forms: the text form is the address text in single quotes
// ('10.1.1.1', 'fe80::1'; the parser takes it with or without the quotes).
// The descriptor is IpGenAddr::_qelType ("Velto::IpGenAddr").
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "Qel/String.h"
#include "Velto/IpAddr.h"

namespace Velto {

class IpGenAddr {
 public:
  enum class Family : uint32_t { ipv4 = 4, ipv6 = 6 };

  constexpr IpGenAddr() = default;
  // NOLINTNEXTLINE: an IPv4 address is an address
  constexpr IpGenAddr(IpAddr v4) : bytes_{byteOf(v4, 0), byteOf(v4, 1), byteOf(v4, 2), byteOf(v4, 3)} {}
  static IpGenAddr fromV6(std::array<uint8_t, 16> const& bytes);
  // Dotted quad, or any IPv6 text form.
  static std::optional<IpGenAddr> parse(std::string_view text);

  Family family() const { return family_; }
  bool isV4() const { return family_ == Family::ipv4; }
  // The IPv4 address; 0.0.0.0 for an IPv6 address.
  IpAddr v4Addr() const;
  std::array<uint8_t, 16> const& v6() const { return bytes_; }

  std::string stringValue() const;
  uint32_t hash() const;

  bool operator==(IpGenAddr const& other) const;
  std::strong_ordering operator<=>(IpGenAddr const& other) const;

  static Qel::QelType const _qelType;

 private:
  // Byte i (0 first) of the address as held (network order).
  static constexpr uint8_t byteOf(IpAddr a, int i) { return uint8_t(a.hostOrder() >> (24 - 8 * i)); }

  Family family_ = Family::ipv4;
  std::array<uint8_t, 16> bytes_{};
};

static_assert(sizeof(IpGenAddr) == 20 && alignof(IpGenAddr) == 4);

std::ostream& operator<<(std::ostream& os, IpGenAddr const& addr);
// The object runtime's text form: the address in single quotes ('10.1.1.1',
// 'ff02::16'), and its parser (the quotes optional).
Qel::String valueToStrep(IpGenAddr const& addr);
IpGenAddr sequenceToValue(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end, IpGenAddr*);

}  // namespace Velto
