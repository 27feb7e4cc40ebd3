// Hashes of the object runtime. Both are fixed functions of their input,
// the same in every process and build (32-bit and 64-bit alike).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Qel {

// Paul Hsieh's 32-bit hash of a byte range (16-bit blocks read
// little-endian, the trailing bytes as signed chars). Zero for an empty range.
uint32_t paulHsiehHash(void const* bytes, size_t length);

// A 32-bit hash of a 64-bit value (used for entity ids).
uint32_t qelHashU64(uint64_t value);

}  // namespace Qel
