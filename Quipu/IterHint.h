// Quipu::IterHint: the position an iteration keeps between first and next.
//   version  the status word of the slot when its entry was read
//   slot     the entry's slot index
//   bucket   the bucket whose chain holds it
// A walk starts from {0, all ones, all ones}.
#pragma once

#include <cstdint>
#include <ostream>

namespace Quipu {

struct IterHint {
  uint32_t version = 0;
  uint32_t slot = 0xFFFFFFFFu;
  uint32_t bucket = 0xFFFFFFFFu;
  friend bool operator==(IterHint const&, IterHint const&) = default;
};

// "IterHint{ version 5, slot 2, bucket 1 }"
inline std::ostream& operator<<(std::ostream& out, IterHint const& hint) {
  return out << "IterHint{ version " << hint.version << ", slot " << hint.slot << ", bucket " << hint.bucket << " }";
}

}  // namespace Quipu
