// The shape of the IGMP group record, for the shadow tests and benchmark:
// a 4-byte address and an 8-byte interface id as key, 40 bytes in all with
// the key first, two doubles on 4-byte boundaries as on 32-bit x86, and
// field-by-field equality (a NaN time makes two records differ).
#pragma once

#include <cstdint>
#include <ostream>

#include "Velto/IntfId.h"
#include "Velto/IpAddr.h"

namespace ShadowTest {

#pragma pack(push, 4)

struct GroupKey {
  Velto::IpAddr grp;
  Velto::IntfId intfId;

  uint32_t hash() const { return grp.hash() ^ intfId.hash(); }
  bool operator==(GroupKey const& o) const { return grp == o.grp && intfId == o.intfId; }
  bool operator<(GroupKey const& o) const { return grp != o.grp ? grp < o.grp : intfId < o.intfId; }
};

struct GroupRecord {
  GroupKey key_;
  uint32_t filterMode = 1;
  uint32_t compatibilityMode = 3;
  double creationTime = 0.0;
  double expiryTime = 0.0;
  Velto::IpAddr lastReporter;

  GroupRecord() = default;
  explicit GroupRecord(GroupKey const& key) : key_(key) {}
  GroupKey const& key() const { return key_; }
  static char const* valueTypeName() { return "ShadowTest::GroupRecord"; }
  bool operator==(GroupRecord const& o) const {
    return key_ == o.key_ && filterMode == o.filterMode && compatibilityMode == o.compatibilityMode &&
           creationTime == o.creationTime && expiryTime == o.expiryTime && lastReporter == o.lastReporter;
  }
};

#pragma pack(pop)

static_assert(sizeof(GroupKey) == 12);
static_assert(sizeof(GroupRecord) == 40 && alignof(GroupRecord) == 4);

inline std::ostream& operator<<(std::ostream& out, GroupKey const& k) { return out << k.grp << "/" << k.intfId; }
inline std::ostream& operator<<(std::ostream& out, GroupRecord const& r) {
  return out << "GroupRecord{" << r.key_ << " " << r.filterMode << "}";
}

// The key of group g on interface i ("Ethernet<i>").
inline GroupKey groupKey(uint32_t g, uint32_t i) {
  return GroupKey{Velto::IpAddr::fromHostOrder(0xE0000000u + g), Velto::IntfId::fromWords(0x01000000u + i, 0)};
}
inline GroupRecord groupRecord(uint32_t g, uint32_t i, uint32_t mode = 1) {
  GroupRecord r(groupKey(g, i));
  r.filterMode = mode;
  return r;
}

}  // namespace ShadowTest
