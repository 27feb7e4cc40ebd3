// Small utilities shared by the platform and the table code.
#pragma once

#include <cstdint>
#include <string>
#include <typeinfo>

namespace Dovra {

// The bytes in address order as lowercase hex pairs, one blank after every
// fourth byte when more bytes follow ("01020304 05").
std::string dumpHex(void const* data, uint32_t length);

// Readable name of a run-time type name: a leading '*' is skipped, then the
// name is demangled; the raw name is returned when demangling fails.
std::string demangle(char const* rawName);

template <typename T>
std::string typeName() {
  return demangle(typeid(T).name());
}

namespace Util {

// Bit i of `word` becomes bit 31 - i of the result. Always inlined: every
// table search computes one, and a call there keeps the searches' memory
// reads from overlapping.
[[gnu::always_inline]] constexpr uint32_t reverse(uint32_t w) {
  w = ((w >> 1) & 0x55555555u) | ((w & 0x55555555u) << 1);
  w = ((w >> 2) & 0x33333333u) | ((w & 0x33333333u) << 2);
  w = ((w >> 4) & 0x0F0F0F0Fu) | ((w & 0x0F0F0F0Fu) << 4);
  return (w >> 24) | ((w >> 8) & 0x0000FF00u) | ((w << 8) & 0x00FF0000u) | (w << 24);
}

// A fixed 32-bit hash of a byte range (MurmurHash3, x86 32-bit variant, seed
// 0, blocks read little-endian). It depends only on the bytes, so the writer
// and every reader of a table agree on it in 32-bit and 64-bit builds alike.
uint32_t hash(void const* bytes, uint32_t length);

// The 32-bit finaliser of that hash: spreads every input bit over the word.
constexpr uint32_t fmix32(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

}  // namespace Util
}  // namespace Dovra
