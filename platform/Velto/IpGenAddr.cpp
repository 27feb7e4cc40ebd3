#include "Velto/IpGenAddr.h"

#include <arpa/inet.h>

#include <ostream>

#include "Dovra/Util.h"

namespace Velto {

IpGenAddr IpGenAddr::fromV6(std::array<uint8_t, 16> const& bytes) {
  IpGenAddr a;
  a.family_ = Family::ipv6;
  a.v6_ = bytes;
  return a;
}

std::optional<IpGenAddr> IpGenAddr::parse(std::string_view text) {
  if (auto v4 = IpAddr::parse(text)) return IpGenAddr(*v4);
  if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string const copy(text);
  std::array<uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET6, copy.c_str(), bytes.data()) != 1) return std::nullopt;
  return fromV6(bytes);
}

std::string IpGenAddr::stringValue() const {
  if (isV4()) return v4_.stringValue();
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, v6_.data(), buf, sizeof buf);
  return buf;
}

uint32_t IpGenAddr::hash() const { return isV4() ? v4_.hash() : Dovra::Util::hash(v6_.data(), 16); }

bool IpGenAddr::operator==(IpGenAddr const& other) const {
  if (family_ != other.family_) return false;
  return isV4() ? v4_ == other.v4_ : v6_ == other.v6_;
}

std::strong_ordering IpGenAddr::operator<=>(IpGenAddr const& other) const {
  if (auto c = uint8_t(family_) <=> uint8_t(other.family_); c != 0) return c;
  return isV4() ? v4_ <=> other.v4_ : v6_ <=> other.v6_;
}

std::ostream& operator<<(std::ostream& os, IpGenAddr const& addr) { return os << addr.stringValue(); }

}  // namespace Velto
