/*
 * Converts between interface names and the two packed words of an id, using only the fixed list of
 * type names. parse() matches a type prefix, reads up to four bounded numbers and packs them;
 * stringValue() unpacks the same fields into text, and validWords() checks words that did not come
 * from parse(). The optional numbers are stored plus one, which keeps a written 0 distinct from an
 * absent number.
 */
#include "Velto/IntfId.h"

#include <array>
#include <charconv>
#include <ostream>

#include "Velto/IpAddr.h"

namespace Velto {

namespace {

// The index is the type code held in the top byte of word0, so reordering the entries would change
// what stored ids mean. Slot 0 belongs to the empty id.
constexpr std::array<std::string_view, 9> kTypes = {
    "", "Ethernet", "Port-Channel", "Vlan", "Loopback", "Management", "Tunnel", "Vxlan", "Bridge",
};

constexpr uint32_t kFirstMax = (1u << 24) - 1;
// A 10-bit field tops out at 1023 and holds the number plus one, so the largest number is 1022.
// The next two limits follow in the same way.
constexpr uint32_t kSecondMax = (1u << 10) - 2;
constexpr uint32_t kThirdMax = (1u << 8) - 2;
constexpr uint32_t kSubMax = (1u << 14) - 2;

// Reads a decimal number without a leading zero (except "0") and at most
// `max`; advances `pos`.
bool readNumber(std::string_view text, size_t& pos, uint32_t max, uint32_t& out) {
  size_t const start = pos;
  uint64_t value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + uint64_t(text[pos] - '0');
    // Checked after each digit, so a long run of digits is refused before value can overflow.
    if (value > max) return false;
    ++pos;
  }
  // Refusing leading zeros keeps one spelling for each id: "Ethernet03" fails instead of becoming
  // a second name for Ethernet3.
  if (pos == start || (pos - start > 1 && text[start] == '0')) return false;
  out = uint32_t(value);
  return true;
}

}  // namespace

std::optional<IntfId> IntfId::parse(std::string_view name) {
  if (name.empty()) return IntfId();
  uint32_t type = 0;
  for (uint32_t t = 1; t < kTypes.size(); ++t) {
    // Longest prefix first is not needed: no type name is a prefix of another
    // followed by a digit.
    if (name.substr(0, kTypes[t].size()) == kTypes[t]) {
      type = t;
      break;
    }
  }
  if (type == 0) return std::nullopt;
  size_t pos = kTypes[type].size();
  uint32_t first = 0, second = 0, third = 0, sub = 0;
  if (!readNumber(name, pos, kFirstMax, first)) return std::nullopt;
  uint32_t word1 = 0;
  if (pos < name.size() && name[pos] == '/') {
    ++pos;
    if (!readNumber(name, pos, kSecondMax, second)) return std::nullopt;
    word1 |= (second + 1) << 22;
    if (pos < name.size() && name[pos] == '/') {
      ++pos;
      if (!readNumber(name, pos, kThirdMax, third)) return std::nullopt;
      word1 |= (third + 1) << 14;
    }
  }
  if (pos < name.size() && name[pos] == '.') {
    ++pos;
    if (!readNumber(name, pos, kSubMax, sub)) return std::nullopt;
    word1 |= sub + 1;
  }
  if (pos != name.size()) return std::nullopt;
  // For example, "Ethernet3/1/2" gives word0 0x01000003 and word1 (1 + 1) << 22 | (2 + 1) << 14,
  // which is 0x0080c000.
  return fromWords(type << 24 | first, word1);
}

// Skips the empty slot, so element 0 has type code 1.
std::span<std::string_view const> IntfId::typeNames() { return std::span(kTypes).subspan(1); }

bool IntfId::validWords(uint32_t word0, uint32_t word1) {
  if (word0 == 0 && word1 == 0) return true;
  uint32_t const type = word0 >> 24;
  if (type == 0 || type >= kTypes.size()) return false;
  // Every value of the number fields is valid, but a third number needs a
  // second.
  uint32_t const second = word1 >> 22, third = (word1 >> 14) & 0xFF;
  return !(second == 0 && third != 0);
}

std::string IntfId::stringValue() const {
  if (isEmpty()) return {};
  // Built in place: the longest text, of words no name gives
  // ("Unknown255-16777215/1022/254.16382"), has 34 characters.
  char text[48];
  char* p = text;
  auto put = [&p](std::string_view s) {
    for (char c : s) *p++ = c;
  };
  // Ten characters are enough for the largest 32-bit number, 4294967295.
  auto number = [&p](uint32_t v) { p = std::to_chars(p, p + 10, v).ptr; };
  uint32_t const type = words_[0] >> 24;
  if (type < kTypes.size()) {
    put(kTypes[type]);
  } else {
    put("Unknown");
    number(type);
    put("-");
  }
  number(words_[0] & kFirstMax);
  uint32_t const second = words_[1] >> 22, third = (words_[1] >> 14) & 0xFF, sub = words_[1] & 0x3FFF;
  if (second != 0) {
    put("/");
    number(second - 1);
  }
  if (third != 0) {
    put("/");
    number(third - 1);
  }
  if (sub != 0) {
    put(".");
    number(sub - 1);
  }
  return std::string(text, size_t(p - text));
}

uint32_t IntfId::hash() const { return mix32(words_[0] * 0x9e3779b1u ^ mix32(words_[1])); }

std::ostream& operator<<(std::ostream& os, IntfId const& id) { return os << id.stringValue(); }

}  // namespace Velto
