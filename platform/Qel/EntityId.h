// Qel::EntityId: the 64-bit id of a stream adapter's entity on one
// attribute-log connection, held as two 32-bit words, the low word first.
// On the log it travels as one big-endian U64 (high word first).
#pragma once

#include <cstdint>
#include <functional>

namespace Qel {

struct EntityId {
  uint32_t low = 0;
  uint32_t high = 0;

  constexpr EntityId() = default;
  constexpr EntityId(uint32_t lowWord, uint32_t highWord) : low(lowWord), high(highWord) {}
  static constexpr EntityId fromU64(uint64_t value) { return EntityId(uint32_t(value), uint32_t(value >> 32)); }
  constexpr uint64_t u64() const { return uint64_t(high) << 32 | low; }
  constexpr bool isNull() const { return low == 0 && high == 0; }

  constexpr bool operator==(EntityId const&) const = default;
  constexpr auto operator<=>(EntityId const& other) const { return u64() <=> other.u64(); }
};

static_assert(sizeof(EntityId) == 8);

}  // namespace Qel
