// The key and record the table benchmarks use: a 32-bit key and a record of
// the group record's size (40 bytes).
#pragma once

#include <cstdint>
#include <ostream>

#include "Dovra/Util.h"

namespace Bench {

struct Key {
  uint32_t id = 0;
  uint32_t hash() const { return Dovra::Util::fmix32(id); }
  bool operator==(Key const& o) const { return id == o.id; }
  bool operator<(Key const& o) const { return id < o.id; }
};
inline std::ostream& operator<<(std::ostream& out, Key const& k) { return out << k.id; }

struct Record {
  Key key_;
  uint32_t words[9] = {};
  Record() = default;
  explicit Record(Key const& k) : key_(k) {}
  Key const& key() const { return key_; }
};
inline std::ostream& operator<<(std::ostream& out, Record const& r) { return out << "Record{" << r.key_ << "}"; }

}  // namespace Bench
