/*
 * Reduces a byte range or a 64-bit value to 32 bits by shifts, xors, adds and multiplications on
 * unsigned words, whose overflow simply wraps.
 */
#include "Qel/Hash.h"

namespace Qel {

namespace {

// Joining single bytes makes the result independent of host byte order and alignment: bytes 34 12
// (hex) give 0x1234.
inline uint32_t get16(unsigned char const* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }

}  // namespace

uint32_t paulHsiehHash(void const* bytes, size_t length) {
  auto const* data = static_cast<unsigned char const*>(bytes);
  if (data == nullptr || length == 0) return 0;
  uint32_t hash = uint32_t(length);
  size_t const rem = length & 3;
  for (size_t blocks = length >> 2; blocks > 0; --blocks) {
    hash += get16(data);
    uint32_t const tmp = (get16(data + 2) << 11) ^ hash;
    hash = (hash << 16) ^ tmp;
    data += 4;
    hash += hash >> 11;
  }
  switch (rem) {
    case 3:
      hash += get16(data);
      hash ^= hash << 16;
      // The sign extension is part of the hash value: byte 0xff contributes 0xfffc0000 here, where
      // an unsigned read would give 0x03fc0000.
      hash ^= uint32_t(int32_t(static_cast<signed char>(data[2]))) << 18;
      hash += hash >> 11;
      break;
    case 2:
      hash += get16(data);
      hash ^= hash << 11;
      hash += hash >> 17;
      break;
    case 1:
      hash += uint32_t(int32_t(static_cast<signed char>(data[0])));
      hash ^= hash << 10;
      hash += hash >> 1;
      break;
    default:
      break;
  }
  hash ^= hash << 3;
  hash += hash >> 5;
  hash ^= hash << 4;
  hash += hash >> 17;
  hash ^= hash << 25;
  hash += hash >> 6;
  return hash;
}

uint32_t qelHashU64(uint64_t value) {
  value ^= value >> 33;
  value *= 0xff51afd7ed558ccdull;
  value ^= value >> 33;
  value *= 0xc4ceb9fe1a85ec53ull;
  value ^= value >> 33;
  // Folds the upper half in, so both halves reach the 32-bit result.
  return uint32_t(value) ^ uint32_t(value >> 32);
}

}  // namespace Qel
