/*
 * Renders bytes as hex, makes run-time type names readable and hashes byte ranges. The functions
 * share no state. hash() mixes whole four-byte blocks, then up to three tail bytes, then the
 * length.
 */
#include "Dovra/Util.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace Dovra {

std::string dumpHex(void const* data, uint32_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  auto const* bytes = static_cast<unsigned char const*>(data);
  std::string out;
  // Two digits per byte plus the blanks: 5 bytes take 10 + 1 characters.
  out.reserve(length * 2 + length / 4);
  for (uint32_t i = 0; i < length; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
    if (i % 4 == 3 && i + 1 < length) out += ' ';
  }
  return out;
}

std::string demangle(char const* rawName) {
  if (rawName == nullptr) return {};
  if (*rawName == '*') ++rawName;
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so free must release it.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(rawName, nullptr, nullptr, &status),
                                                   std::free);
  if (status == 0 && demangled) return demangled.get();
  return rawName;
}

namespace Util {

namespace {
constexpr uint32_t rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
}  // namespace

uint32_t hash(void const* bytes, uint32_t length) {
  auto const* data = static_cast<unsigned char const*>(bytes);
  constexpr uint32_t c1 = 0xcc9e2d51u;
  constexpr uint32_t c2 = 0x1b873593u;
  uint32_t h = 0;
  uint32_t const blocks = length / 4;
  for (uint32_t i = 0; i < blocks; ++i) {
    // Built by shifts, so neither host byte order nor alignment matters: 01 02 03 04 gives
    // 0x04030201.
    uint32_t k = uint32_t(data[4 * i]) | uint32_t(data[4 * i + 1]) << 8 | uint32_t(data[4 * i + 2]) << 16 |
                 uint32_t(data[4 * i + 3]) << 24;
    k *= c1;
    k = rotl(k, 15);
    k *= c2;
    h ^= k;
    h = rotl(h, 13);
    h = h * 5 + 0xe6546b64u;
  }
  unsigned char const* tail = data + blocks * 4;
  uint32_t k = 0;
  // A length of 7 leaves three bytes, and case 3 falls through to case 1, which mixes k once.
  switch (length & 3) {
    case 3:
      k ^= uint32_t(tail[2]) << 16;
      [[fallthrough]];
    case 2:
      k ^= uint32_t(tail[1]) << 8;
      [[fallthrough]];
    case 1:
      k ^= tail[0];
      k *= c1;
      k = rotl(k, 15);
      k *= c2;
      h ^= k;
  }
  h ^= length;
  return fmix32(h);
}

}  // namespace Util
}  // namespace Dovra
