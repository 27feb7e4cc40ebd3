// The IGMP shared-memory status (unit IgmpStatus): the keys and records of
// the four tables in which the IGMP process publishes its per-group,
// per-source and per-interface state to every other process.
//
//   table                     key                         record
//   groupRecord               Igmp::Quipu::GroupIntfKey   GroupRecord                 (40 bytes)
//   sourceRecord              Igmp::Quipu::SrcGrpIntfKey  SourceRecord                (32 bytes)
//   querierStatisticsRecord   Velto::IntfId               QuerierStatisticsRecord     (88 bytes)
//   packetStatisticsRecord    Velto::IntfId               IgmpPacketStatisticsRecord  (68 bytes)
//
// Shared-memory format. A record is copied byte for byte into a slot of its
// table's slot file and read back by other processes, which may be 32-bit
// or 64-bit builds, so every layout below is a file format: fields in
// declaration order, no gaps, key first, doubles and 64-bit integers at
// 4-byte alignment (the 32-bit x86 rule, kept on x86_64 by packing to 4).
// Every size and offset is pinned by a static_assert at the end of this
// header. The types are trivially copyable and own nothing.
//
// Hashes are part of the format too: the table files order their chains by
// them, so each key's hash is the XOR of its members' hashes (Velto's, the
// same in every process and build) and nothing else.
//
// Defaults. The default key (addresses 0, the interface id of the empty
// name) and the default record (every field at its default) stand for a
// missing entry: lookups of an absent key return them and operator!() tells
// them apart.
//
// Text forms, for traces, errors and the reflective interface:
//   Value('Igmp::Quipu::GroupIntfKey', ** {'grp': '239.1.1.1', 'intfId': 'Ethernet1'})
//   Value('Igmp::Quipu::SrcGrpIntfKey', ** {'src': ..., 'grp': ..., 'intfId': ...})
// and, written through a pointer, the short forms (239.1.1.1, Ethernet1) and
// (10.0.0.1, 239.1.1.1, Ethernet1). The text constructors read the long form
// back from a read position, which they leave behind the closing "})"; a
// missing literal or an unreadable member raises Qel::RangeException, naming
// the member in the second case.
//
// Thread safety: plain values; any thread may use its own copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <type_traits>

#include "Qel/String.h"
#include "Velto/IntfId.h"
#include "Velto/IpAddr.h"

namespace Igmp::Quipu {

#pragma pack(push, 4)

// A multicast group on an interface: the key of the group table.
class GroupIntfKey {
 public:
  constexpr GroupIntfKey() = default;
  constexpr GroupIntfKey(Velto::IpAddr grp, Velto::IntfId intfId) : grp_(grp), intfId_(intfId) {}
  // Parses the text form at `it` and advances past it.
  GroupIntfKey(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end);

  constexpr Velto::IpAddr grp() const { return grp_; }
  constexpr Velto::IntfId intfId() const { return intfId_; }

  uint32_t hash() const { return grp_.hash() ^ intfId_.hash(); }

  constexpr bool operator==(GroupIntfKey const& other) const {
    return grp_ == other.grp_ && intfId_ == other.intfId_;
  }
  constexpr bool operator!=(GroupIntfKey const& other) const { return !(*this == other); }
  // By group, then by interface.
  constexpr bool operator<(GroupIntfKey const& other) const {
    if (grp_ != other.grp_) return grp_ < other.grp_;
    return intfId_ < other.intfId_;
  }
  constexpr bool operator<=(GroupIntfKey const& other) const { return !(other < *this); }
  constexpr bool operator>(GroupIntfKey const& other) const { return other < *this; }
  constexpr bool operator>=(GroupIntfKey const& other) const { return !(*this < other); }
  // Whether this is the default key.
  constexpr bool operator!() const { return *this == GroupIntfKey(); }

 private:
  friend struct Layout;
  Velto::IpAddr grp_;
  Velto::IntfId intfId_;
};

// A source of a multicast group on an interface: the key of the source table.
class SrcGrpIntfKey {
 public:
  constexpr SrcGrpIntfKey() = default;
  constexpr SrcGrpIntfKey(Velto::IpAddr src, Velto::IpAddr grp, Velto::IntfId intfId)
      : src_(src), grp_(grp), intfId_(intfId) {}
  // Parses the text form at `it` and advances past it.
  SrcGrpIntfKey(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end);

  constexpr Velto::IpAddr src() const { return src_; }
  constexpr Velto::IpAddr grp() const { return grp_; }
  constexpr Velto::IntfId intfId() const { return intfId_; }

  // A key whose source equals its group hashes to its interface's hash.
  uint32_t hash() const { return src_.hash() ^ grp_.hash() ^ intfId_.hash(); }

  constexpr bool operator==(SrcGrpIntfKey const& other) const {
    return src_ == other.src_ && grp_ == other.grp_ && intfId_ == other.intfId_;
  }
  constexpr bool operator!=(SrcGrpIntfKey const& other) const { return !(*this == other); }
  // By source, then group, then interface.
  constexpr bool operator<(SrcGrpIntfKey const& other) const {
    if (src_ != other.src_) return src_ < other.src_;
    if (grp_ != other.grp_) return grp_ < other.grp_;
    return intfId_ < other.intfId_;
  }
  constexpr bool operator<=(SrcGrpIntfKey const& other) const { return !(other < *this); }
  constexpr bool operator>(SrcGrpIntfKey const& other) const { return other < *this; }
  constexpr bool operator>=(SrcGrpIntfKey const& other) const { return !(*this < other); }
  constexpr bool operator!() const { return *this == SrcGrpIntfKey(); }

 private:
  friend struct Layout;
  Velto::IpAddr src_;
  Velto::IpAddr grp_;
  Velto::IntfId intfId_;
};

#pragma pack(pop)

Qel::String valueToStrep(GroupIntfKey const& key);
Qel::String valueToStrep(SrcGrpIntfKey const& key);
GroupIntfKey sequenceToValue(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end, GroupIntfKey*);
SrcGrpIntfKey sequenceToValue(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end,
                              SrcGrpIntfKey*);
// The text form.
std::ostream& operator<<(std::ostream& os, GroupIntfKey const& key);
std::ostream& operator<<(std::ostream& os, SrcGrpIntfKey const& key);
// The short form of the pointed-to key.
std::ostream& operator<<(std::ostream& os, GroupIntfKey const* key);
std::ostream& operator<<(std::ostream& os, SrcGrpIntfKey const* key);

// The shared-memory layouts, checked field by field.
struct Layout {
  static_assert(sizeof(GroupIntfKey) == 12 && alignof(GroupIntfKey) == 4);
  static_assert(offsetof(GroupIntfKey, grp_) == 0 && offsetof(GroupIntfKey, intfId_) == 4);

  static_assert(sizeof(SrcGrpIntfKey) == 16 && alignof(SrcGrpIntfKey) == 4);
  static_assert(offsetof(SrcGrpIntfKey, src_) == 0 && offsetof(SrcGrpIntfKey, grp_) == 4 &&
                offsetof(SrcGrpIntfKey, intfId_) == 8);

  static_assert(std::is_trivially_copyable_v<GroupIntfKey> && std::is_trivially_copyable_v<SrcGrpIntfKey>);
};

}  // namespace Igmp::Quipu
