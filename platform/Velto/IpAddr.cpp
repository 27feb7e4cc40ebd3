/*
 * Converts IPv4 addresses between dotted text and a number, working in host order and leaving the
 * byte swap to fromHostOrder() and hostOrder(). parse() accepts just the spelling that
 * stringValue() produces, so each address has one text.
 */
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
    // Stopping after three digits bounds octet at 999; a fourth digit then fails the test for a
    // dot or for the end.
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
  // Dotted decimal built in place: at most 15 characters, which a string
  // holds without allocating.
  uint32_t const v = hostOrder();
  char text[16];
  char* p = text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    uint32_t const octet = (v >> shift) & 0xFF;
    if (octet >= 100) *p++ = char('0' + octet / 100);
    // Testing the whole octet, not the digit, keeps inner zeros: 105 writes 1, then 105 / 10 % 10
    // = 0, then 5.
    if (octet >= 10) *p++ = char('0' + octet / 10 % 10);
    *p++ = char('0' + octet % 10);
    if (shift > 0) *p++ = '.';
  }
  return std::string(text, size_t(p - text));
}

uint32_t IpAddr::hash() const { return mix32(hostOrder()); }

std::ostream& operator<<(std::ostream& os, IpAddr const& addr) { return os << addr.stringValue(); }

}  // namespace Velto
