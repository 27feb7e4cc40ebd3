// Velto::IpGenAddr: an address of either family. IPv4 addresses are held as
// a Velto::IpAddr; IPv6 addresses as their 16 bytes in network order.
// Ordering: every IPv4 address before every IPv6 address, then numeric.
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

#include "Velto/IpAddr.h"

namespace Velto {

class IpGenAddr {
 public:
  enum class Family : uint8_t { ipv4 = 4, ipv6 = 6 };

  constexpr IpGenAddr() = default;
  constexpr IpGenAddr(IpAddr v4) : v4_(v4) {}  // NOLINT: an IPv4 address is an address
  static IpGenAddr fromV6(std::array<uint8_t, 16> const& bytes);
  // Dotted quad, or any IPv6 text form.
  static std::optional<IpGenAddr> parse(std::string_view text);

  Family family() const { return family_; }
  bool isV4() const { return family_ == Family::ipv4; }
  IpAddr v4() const { return v4_; }
  std::array<uint8_t, 16> const& v6() const { return v6_; }

  std::string stringValue() const;
  uint32_t hash() const;

  bool operator==(IpGenAddr const& other) const;
  std::strong_ordering operator<=>(IpGenAddr const& other) const;

  static Qel::QelType const _qelType;

 private:
  Family family_ = Family::ipv4;
  IpAddr v4_;
  std::array<uint8_t, 16> v6_{};
};

std::ostream& operator<<(std::ostream& os, IpGenAddr const& addr);
Qel::String valueToStrep(IpGenAddr const& addr);
IpGenAddr sequenceToValue(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end, IpGenAddr*);

}  // namespace Velto
