#include "Velto/IpAddr.h"

#include <ostream>

namespace Velto {

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  uint32_t value = 0;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t const start = pos;
    uint32_t octet = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      octet = octet * 10 + uint32_t(text[pos] - '0');
      ++pos;
    }
    size_t const digits = pos - start;
    if (digits == 0 || octet > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    value = value << 8 | octet;
  }
  if (pos != text.size()) return std::nullopt;
  return fromHostOrder(value);
}

std::string IpAddr::stringValue() const {
  uint32_t const v = hostOrder();
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xFF) + "." + std::to_string((v >> 8) & 0xFF) +
         "." + std::to_string(v & 0xFF);
}

uint32_t IpAddr::hash() const { return mix32(hostOrder()); }

std::ostream& operator<<(std::ostream& os, IpAddr const& addr) { return os << addr.stringValue(); }

}  // namespace Velto
