// The keys and records of the group-management program's membership table,
// which it publishes in shared memory and the IGMP show commands read:
//
//   Routing::Gmp::Quipu::RouteIntfKey  {src, grp, intfId}   48 bytes
//   Routing::Gmp::Quipu::Membership    {key, filterMode}    52 bytes
//
// A membership says that hosts on an interface asked for a group: with a
// source, that source is included or excluded as filterMode says; with the
// default source (0.0.0.0), the group itself is joined. Readers take a
// filter mode of 1 as include and every other value as exclude.
//
// Shared-memory format: the records are copied byte for byte between
// processes of any build, so the layouts are pinned below (no gaps, every
// byte defined, 4-byte alignment), and the key's hash is a fixed function of
// its members' hashes. The default key (both addresses default, the
// interface id of the empty name) and the default record (default key,
// filter mode 0) stand for a missing entry.
//
// Text forms (traces and errors):
//   Value('Routing::Gmp::Quipu::RouteIntfKey', ** {'src': '10.0.0.1', 'grp': '239.1.1.1', 'intfId': 'Ethernet1'})
//   Value('Routing::Gmp::Quipu::Membership', ** {'key': Value(...), 'filterMode': 'filterModeInclude'})
//
// Thread safety: plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <type_traits>

#include "Qel/String.h"
#include "Velto/IntfId.h"
#include "Velto/IpGenAddr.h"

namespace Routing::Gmp::Quipu {

enum FilterMode : uint32_t {
  filterModeExclude = 0,
  filterModeInclude = 1,
};

class RouteIntfKey {
 public:
  RouteIntfKey() = default;
  RouteIntfKey(Velto::IpGenAddr const& src, Velto::IpGenAddr const& grp, Velto::IntfId intfId)
      : src_(src), grp_(grp), intfId_(intfId) {}

  Velto::IpGenAddr const& src() const { return src_; }
  Velto::IpGenAddr const& grp() const { return grp_; }
  Velto::IntfId intfId() const { return intfId_; }

  // Each member's hash mixed in turn, so that a source equal to its group
  // does not cancel out; the default key hashes to 0.
  uint32_t hash() const;

  bool operator==(RouteIntfKey const& other) const {
    return src_ == other.src_ && grp_ == other.grp_ && intfId_ == other.intfId_;
  }
  bool operator!=(RouteIntfKey const& other) const { return !(*this == other); }
  // By source, then group, then interface.
  bool operator<(RouteIntfKey const& other) const {
    if (src_ != other.src_) return src_ < other.src_;
    if (grp_ != other.grp_) return grp_ < other.grp_;
    return intfId_ < other.intfId_;
  }
  bool operator!() const { return *this == RouteIntfKey(); }

 private:
  friend struct MembershipLayout;
  Velto::IpGenAddr src_;
  Velto::IpGenAddr grp_;
  Velto::IntfId intfId_;
};

class Membership {
 public:
  Membership() = default;
  explicit Membership(RouteIntfKey const& key, FilterMode filterMode = filterModeExclude)
      : key_(key), filterMode_(filterMode) {}

  RouteIntfKey const& key() const { return key_; }
  FilterMode filterMode() const { return filterMode_; }
  void filterModeIs(FilterMode value) { filterMode_ = value; }

  bool operator==(Membership const& other) const { return key_ == other.key_ && filterMode_ == other.filterMode_; }
  bool operator!=(Membership const& other) const { return !(*this == other); }
  bool operator!() const { return *this == Membership(); }

  static char const* valueTypeName() { return "Routing::Gmp::Quipu::Membership"; }

 private:
  friend struct MembershipLayout;
  RouteIntfKey key_;
  FilterMode filterMode_ = filterModeExclude;
};

// The enumerator's name, or the number for another value.
Qel::String stringValue(FilterMode value);
Qel::String valueToStrep(RouteIntfKey const& key);
Qel::String valueToStrep(Membership const& membership);
std::ostream& operator<<(std::ostream& os, RouteIntfKey const& key);
std::ostream& operator<<(std::ostream& os, Membership const& membership);

struct MembershipLayout {
  static_assert(sizeof(RouteIntfKey) == 48 && alignof(RouteIntfKey) == 4);
  static_assert(offsetof(RouteIntfKey, src_) == 0 && offsetof(RouteIntfKey, grp_) == 20 &&
                offsetof(RouteIntfKey, intfId_) == 40);
  static_assert(sizeof(Membership) == 52 && alignof(Membership) == 4);
  static_assert(offsetof(Membership, key_) == 0 && offsetof(Membership, filterMode_) == 48);
  static_assert(std::is_trivially_copyable_v<RouteIntfKey> && std::is_trivially_copyable_v<Membership>);
};

}  // namespace Routing::Gmp::Quipu
