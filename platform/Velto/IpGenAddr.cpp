/*
 * Handles addresses of both families by branching on the family: IPv4 goes through IpAddr for
 * parsing, text and hashing, while IPv6 text goes through inet_pton and inet_ntop. Equality and
 * ordering need no such branch, since both families share one byte array in which IPv4 leaves the
 * last twelve bytes zero.
 */
#include "Velto/IpGenAddr.h"

#include <arpa/inet.h>

#include <ostream>

#include "Dovra/Util.h"

namespace Velto {

IpGenAddr IpGenAddr::fromV6(std::array<uint8_t, 16> const& bytes) {
  IpGenAddr a;
  a.family_ = Family::ipv6;
  a.bytes_ = bytes;
  return a;
}

IpAddr IpGenAddr::v4Addr() const {
  if (!isV4()) return IpAddr();
  return IpAddr::fromHostOrder(uint32_t(bytes_[0]) << 24 | uint32_t(bytes_[1]) << 16 | uint32_t(bytes_[2]) << 8 |
                               bytes_[3]);
}

std::optional<IpGenAddr> IpGenAddr::parse(std::string_view text) {
  if (auto v4 = IpAddr::parse(text)) return IpGenAddr(*v4);
  // INET6_ADDRSTRLEN counts the terminating zero, so valid text is always shorter than this.
  if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs zero-ended text, which a string_view does not promise.
  std::string const copy(text);
  std::array<uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET6, copy.c_str(), bytes.data()) != 1) return std::nullopt;
  return fromV6(bytes);
}

std::string IpGenAddr::stringValue() const {
  if (isV4()) return v4Addr().stringValue();
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
  return buf;
}

uint32_t IpGenAddr::hash() const { return isV4() ? v4Addr().hash() : Dovra::Util::hash(bytes_.data(), 16); }

bool IpGenAddr::operator==(IpGenAddr const& other) const {
  return family_ == other.family_ && bytes_ == other.bytes_;
}

// Bytes in network order compare as the numbers they spell.
std::strong_ordering IpGenAddr::operator<=>(IpGenAddr const& other) const {
  // The enum values 4 and 6 decide the order between families, so changing them could reorder
  // mixed lists.
  if (auto c = uint32_t(family_) <=> uint32_t(other.family_); c != 0) return c;
  return bytes_ <=> other.bytes_;
}

std::ostream& operator<<(std::ostream& os, IpGenAddr const& addr) { return os << addr.stringValue(); }

Qel::String valueToStrep(IpGenAddr const& addr) { return Qel::String("'" + addr.stringValue() + "'"); }

}  // namespace Velto
