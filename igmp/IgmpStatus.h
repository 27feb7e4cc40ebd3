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
// Derived attributes (the querier record's three protocol intervals, the
// packet record's total of general queries) are computed on every read; they
// are neither stored nor part of equality or the text form.
//
// Text forms, for traces, errors and the reflective interface:
//   Value('Igmp::Quipu::GroupIntfKey', ** {'grp': '239.1.1.1', 'intfId': 'Ethernet1'})
//   Value('Igmp::Quipu::SrcGrpIntfKey', ** {'src': ..., 'grp': ..., 'intfId': ...})
//   Value('Igmp::Quipu::SourceRecord', ** {'key': Value('Igmp::Quipu::SrcGrpIntfKey', ** {...}),
//         'creationTime': 12.5, 'expiryTime': inf})
// (a record lists its stored fields in field order, its key in the key's own
// form; enumerations by their enumerator names in quotes) and, written
// through a pointer, the short forms of the keys (239.1.1.1, Ethernet1) and
// (10.0.0.1, 239.1.1.1, Ethernet1). The text constructors read the long
// forms back from a read position, which they leave behind the closing
// "})"; a missing literal or an unreadable field raises Qel::RangeException,
// naming the field in the second case ("key: grp: ..." for a key's member).
//
// Reflection. Each type has a constant descriptor `_qelType`
// (IgmpStatusTypes.cpp): its attribute table (ids from 2 in field order,
// the derived attributes and the keys' function `hash` among them), its
// constructor arguments and its reflective hooks. The descriptors are
// registered with the runtime's type registry when the library loads, in
// this order: SourceRecord, Status (the entity that owns the four tables,
// igmp/IgmpStatusEntity.h), SrcGrpIntfKey, GroupIntfKey,
// QuerierStatisticsRecord, GroupRecord, IgmpPacketStatisticsRecord.
//
// Thread safety: plain values; any thread may use its own copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <type_traits>

#include "Gmp/IgmpTypes.h"
#include "Gmp/QuerierStatus.h"
#include "Qel/String.h"
#include "Qel/Time.h"
#include "Qel/Type.h"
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

  static Qel::QelType const _qelType;

 private:
  friend struct StatusLayout;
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

  static Qel::QelType const _qelType;

 private:
  friend struct StatusLayout;
  Velto::IpAddr src_;
  Velto::IpAddr grp_;
  Velto::IntfId intfId_;
};

// A multicast group on an interface, as the IGMP process tracks it.
class GroupRecord {
 public:
  GroupRecord() = default;
  // The key alone gives the record's defaults for the other fields (the
  // tables build fresh records this way).
  explicit GroupRecord(GroupIntfKey const& key, Gmp::Igmp::IgmpFilterMode filterMode = Gmp::Igmp::filterModeInclude,
                       Gmp::Igmp::IgmpVersion compatibilityMode = Gmp::Igmp::igmpVersion3,
                       Qel::Seconds creationTime = 0.0, Qel::Seconds expiryTime = 0.0,
                       Velto::IpAddr lastReporter = Velto::IpAddr())
      : key_(key),
        filterMode_(filterMode),
        compatibilityMode_(compatibilityMode),
        creationTime_(creationTime),
        expiryTime_(expiryTime),
        lastReporter_(lastReporter) {}
  GroupRecord(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end);

  GroupIntfKey const& key() const { return key_; }
  Gmp::Igmp::IgmpFilterMode filterMode() const { return filterMode_; }
  // The group's compatibility mode, as the IGMP version it runs.
  Gmp::Igmp::IgmpVersion compatibilityMode() const { return compatibilityMode_; }
  // Instants of the monotonic clock (Qel::now()); an expiry above the
  // largest finite double never comes.
  Qel::Seconds creationTime() const { return creationTime_; }
  Qel::Seconds expiryTime() const { return expiryTime_; }
  Velto::IpAddr lastReporter() const { return lastReporter_; }

  // Field by field in field order; a NaN time is unequal to everything.
  bool operator==(GroupRecord const& other) const;
  bool operator!=(GroupRecord const& other) const { return !(*this == other); }
  bool operator!() const { return *this == GroupRecord(); }

  static char const* valueTypeName() { return "Igmp::Quipu::GroupRecord"; }

  static Qel::QelType const _qelType;

 private:
  friend struct StatusLayout;
  GroupIntfKey key_;
  Gmp::Igmp::IgmpFilterMode filterMode_ = Gmp::Igmp::filterModeInclude;
  Gmp::Igmp::IgmpVersion compatibilityMode_ = Gmp::Igmp::igmpVersion3;
  Qel::Seconds creationTime_ = 0.0;
  Qel::Seconds expiryTime_ = 0.0;
  Velto::IpAddr lastReporter_;
};

// A source of a multicast group on an interface.
class SourceRecord {
 public:
  SourceRecord() = default;
  explicit SourceRecord(SrcGrpIntfKey const& key, Qel::Seconds creationTime = 0.0, Qel::Seconds expiryTime = 0.0)
      : key_(key), creationTime_(creationTime), expiryTime_(expiryTime) {}
  SourceRecord(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end);

  SrcGrpIntfKey const& key() const { return key_; }
  Qel::Seconds creationTime() const { return creationTime_; }
  Qel::Seconds expiryTime() const { return expiryTime_; }

  bool operator==(SourceRecord const& other) const;
  bool operator!=(SourceRecord const& other) const { return !(*this == other); }
  bool operator!() const { return *this == SourceRecord(); }

  static char const* valueTypeName() { return "Igmp::Quipu::SourceRecord"; }

  static Qel::QelType const _qelType;

 private:
  friend struct StatusLayout;
  SrcGrpIntfKey key_;
  Qel::Seconds creationTime_ = 0.0;
  Qel::Seconds expiryTime_ = 0.0;
};

// The querier state of one interface. Every field but the key starts at 0
// and is set one by one.
class QuerierStatisticsRecord {
 public:
  using QuerierState = Gmp::Igmp::QuerierStatus::QuerierState;

  QuerierStatisticsRecord() = default;
  explicit QuerierStatisticsRecord(Velto::IntfId const& key) : key_(key) {}
  QuerierStatisticsRecord(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end);

  Velto::IntfId const& key() const { return key_; }
  QuerierState state() const { return state_; }
  void stateIs(QuerierState value) { state_ = value; }
  Gmp::Igmp::IgmpVersion querierVersion() const { return querierVersion_; }
  void querierVersionIs(Gmp::Igmp::IgmpVersion value) { querierVersion_ = value; }
  Qel::Seconds creationTime() const { return creationTime_; }
  void creationTimeIs(Qel::Seconds value) { creationTime_ = value; }
  uint64_t joins() const { return joins_; }
  void joinsIs(uint64_t value) { joins_ = value; }
  uint64_t groups() const { return groups_; }
  void groupsIs(uint64_t value) { groups_ = value; }
  Velto::IpAddr electedQuerierAddr() const { return electedQuerierAddr_; }
  void electedQuerierAddrIs(Velto::IpAddr value) { electedQuerierAddr_ = value; }
  uint32_t robustness() const { return robustness_; }
  void robustnessIs(uint32_t value) { robustness_ = value; }
  Qel::Seconds queryInterval() const { return queryInterval_; }
  void queryIntervalIs(Qel::Seconds value) { queryInterval_ = value; }
  Qel::Seconds queryResponseInterval() const { return queryResponseInterval_; }
  void queryResponseIntervalIs(Qel::Seconds value) { queryResponseInterval_ = value; }
  Qel::Seconds startupQueryInterval() const { return startupQueryInterval_; }
  void startupQueryIntervalIs(Qel::Seconds value) { startupQueryInterval_ = value; }
  Qel::Seconds generalQueryExpiryTime() const { return generalQueryExpiryTime_; }
  void generalQueryExpiryTimeIs(Qel::Seconds value) { generalQueryExpiryTime_ = value; }
  Qel::Seconds otherQuerierExpiryTime() const { return otherQuerierExpiryTime_; }
  void otherQuerierExpiryTimeIs(Qel::Seconds value) { otherQuerierExpiryTime_ = value; }

  // The protocol's derived intervals (RFC 3376, 8.4, 8.5 and 8.13), computed
  // on every read: robustness x query interval, plus the query response
  // interval (all of it, or half for the other-querier interval).
  Qel::Seconds groupMembershipInterval() const { return double(robustness_) * queryInterval_ + queryResponseInterval_; }
  Qel::Seconds otherQuerierPresentInterval() const {
    return double(robustness_) * queryInterval_ + 0.5 * queryResponseInterval_;
  }
  Qel::Seconds olderHostPresentInterval() const { return groupMembershipInterval(); }

  bool operator==(QuerierStatisticsRecord const& other) const;
  bool operator!=(QuerierStatisticsRecord const& other) const { return !(*this == other); }
  bool operator!() const { return *this == QuerierStatisticsRecord(); }

  static char const* valueTypeName() { return "Igmp::Quipu::QuerierStatisticsRecord"; }

  static Qel::QelType const _qelType;

 private:
  friend struct StatusLayout;
  Velto::IntfId key_;
  QuerierState state_ = Gmp::Igmp::QuerierStatus::querierStateInitial;
  Gmp::Igmp::IgmpVersion querierVersion_ = Gmp::Igmp::igmpVersionUnknown;
  Qel::Seconds creationTime_ = 0.0;
  uint64_t joins_ = 0;
  uint64_t groups_ = 0;
  Velto::IpAddr electedQuerierAddr_;
  uint32_t robustness_ = 0;
  Qel::Seconds queryInterval_ = 0.0;
  Qel::Seconds queryResponseInterval_ = 0.0;
  Qel::Seconds startupQueryInterval_ = 0.0;
  Qel::Seconds generalQueryExpiryTime_ = 0.0;
  Qel::Seconds otherQuerierExpiryTime_ = 0.0;
};

// The IGMP packet counters of one interface, each 0 to start with.
class IgmpPacketStatisticsRecord {
 public:
  IgmpPacketStatisticsRecord() = default;
  explicit IgmpPacketStatisticsRecord(Velto::IntfId const& key) : key_(key) {}
  IgmpPacketStatisticsRecord(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end);

  Velto::IntfId const& key() const { return key_; }

#define IGMP_PACKET_COUNTER(name) \
  uint32_t name() const { return name##_; } \
  void name##Is(uint32_t value) { name##_ = value; }
  IGMP_PACKET_COUNTER(v1QueriesSent)
  IGMP_PACKET_COUNTER(v2QueriesSent)
  IGMP_PACKET_COUNTER(v3QueriesSent)
  IGMP_PACKET_COUNTER(v3GSQueriesSent)
  IGMP_PACKET_COUNTER(v3GSSQueriesSent)
  IGMP_PACKET_COUNTER(v1QueriesReceived)
  IGMP_PACKET_COUNTER(v2QueriesReceived)
  IGMP_PACKET_COUNTER(v3QueriesReceived)
  IGMP_PACKET_COUNTER(v1ReportReceived)
  IGMP_PACKET_COUNTER(v2ReportReceived)
  IGMP_PACKET_COUNTER(v2LeaveReceived)
  IGMP_PACKET_COUNTER(v3ReportReceived)
  IGMP_PACKET_COUNTER(errorPacketReceived)
  IGMP_PACKET_COUNTER(otherPacketReceived)
  IGMP_PACKET_COUNTER(mcastBoundaryPktReceived)
#undef IGMP_PACKET_COUNTER

  // General queries of all three versions, in 32-bit arithmetic that wraps
  // like the counters themselves.
  uint32_t totalGeneralQueriesSent() const { return v1QueriesSent_ + v2QueriesSent_ + v3QueriesSent_; }

  bool operator==(IgmpPacketStatisticsRecord const& other) const;
  bool operator!=(IgmpPacketStatisticsRecord const& other) const { return !(*this == other); }
  bool operator!() const { return *this == IgmpPacketStatisticsRecord(); }

  static char const* valueTypeName() { return "Igmp::Quipu::IgmpPacketStatisticsRecord"; }

  static Qel::QelType const _qelType;

 private:
  friend struct StatusLayout;
  Velto::IntfId key_;
  uint32_t v1QueriesSent_ = 0;
  uint32_t v2QueriesSent_ = 0;
  uint32_t v3QueriesSent_ = 0;
  uint32_t v3GSQueriesSent_ = 0;
  uint32_t v3GSSQueriesSent_ = 0;
  uint32_t v1QueriesReceived_ = 0;
  uint32_t v2QueriesReceived_ = 0;
  uint32_t v3QueriesReceived_ = 0;
  uint32_t v1ReportReceived_ = 0;
  uint32_t v2ReportReceived_ = 0;
  uint32_t v2LeaveReceived_ = 0;
  uint32_t v3ReportReceived_ = 0;
  uint32_t errorPacketReceived_ = 0;
  uint32_t otherPacketReceived_ = 0;
  uint32_t mcastBoundaryPktReceived_ = 0;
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

Qel::String valueToStrep(GroupRecord const& record);
Qel::String valueToStrep(SourceRecord const& record);
Qel::String valueToStrep(QuerierStatisticsRecord const& record);
Qel::String valueToStrep(IgmpPacketStatisticsRecord const& record);
GroupRecord sequenceToValue(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end, GroupRecord*);
SourceRecord sequenceToValue(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end, SourceRecord*);
QuerierStatisticsRecord sequenceToValue(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end,
                                        QuerierStatisticsRecord*);
IgmpPacketStatisticsRecord sequenceToValue(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end,
                                           IgmpPacketStatisticsRecord*);
std::ostream& operator<<(std::ostream& os, GroupRecord const& record);
std::ostream& operator<<(std::ostream& os, SourceRecord const& record);
std::ostream& operator<<(std::ostream& os, QuerierStatisticsRecord const& record);
std::ostream& operator<<(std::ostream& os, IgmpPacketStatisticsRecord const& record);

// The shared-memory layouts, checked field by field.
struct StatusLayout {
  static_assert(sizeof(GroupIntfKey) == 12 && alignof(GroupIntfKey) == 4);
  static_assert(offsetof(GroupIntfKey, grp_) == 0 && offsetof(GroupIntfKey, intfId_) == 4);

  static_assert(sizeof(SrcGrpIntfKey) == 16 && alignof(SrcGrpIntfKey) == 4);
  static_assert(offsetof(SrcGrpIntfKey, src_) == 0 && offsetof(SrcGrpIntfKey, grp_) == 4 &&
                offsetof(SrcGrpIntfKey, intfId_) == 8);

  static_assert(sizeof(GroupRecord) == 40 && alignof(GroupRecord) == 4);
  static_assert(offsetof(GroupRecord, key_) == 0 && offsetof(GroupRecord, filterMode_) == 12 &&
                offsetof(GroupRecord, compatibilityMode_) == 16 && offsetof(GroupRecord, creationTime_) == 20 &&
                offsetof(GroupRecord, expiryTime_) == 28 && offsetof(GroupRecord, lastReporter_) == 36);

  static_assert(sizeof(SourceRecord) == 32 && alignof(SourceRecord) == 4);
  static_assert(offsetof(SourceRecord, key_) == 0 && offsetof(SourceRecord, creationTime_) == 16 &&
                offsetof(SourceRecord, expiryTime_) == 24);

  using Q = QuerierStatisticsRecord;
  static_assert(sizeof(Q) == 88 && alignof(Q) == 4);
  static_assert(offsetof(Q, key_) == 0 && offsetof(Q, state_) == 8 && offsetof(Q, querierVersion_) == 12 &&
                offsetof(Q, creationTime_) == 16 && offsetof(Q, joins_) == 24 && offsetof(Q, groups_) == 32 &&
                offsetof(Q, electedQuerierAddr_) == 40 && offsetof(Q, robustness_) == 44 &&
                offsetof(Q, queryInterval_) == 48 && offsetof(Q, queryResponseInterval_) == 56 &&
                offsetof(Q, startupQueryInterval_) == 64 && offsetof(Q, generalQueryExpiryTime_) == 72 &&
                offsetof(Q, otherQuerierExpiryTime_) == 80);

  using P = IgmpPacketStatisticsRecord;
  static_assert(sizeof(P) == 68 && alignof(P) == 4);
  static_assert(offsetof(P, key_) == 0 && offsetof(P, v1QueriesSent_) == 8 && offsetof(P, v2QueriesSent_) == 12 &&
                offsetof(P, v3QueriesSent_) == 16 && offsetof(P, v3GSQueriesSent_) == 20 &&
                offsetof(P, v3GSSQueriesSent_) == 24 && offsetof(P, v1QueriesReceived_) == 28 &&
                offsetof(P, v2QueriesReceived_) == 32 && offsetof(P, v3QueriesReceived_) == 36 &&
                offsetof(P, v1ReportReceived_) == 40 && offsetof(P, v2ReportReceived_) == 44 &&
                offsetof(P, v2LeaveReceived_) == 48 && offsetof(P, v3ReportReceived_) == 52 &&
                offsetof(P, errorPacketReceived_) == 56 && offsetof(P, otherPacketReceived_) == 60 &&
                offsetof(P, mcastBoundaryPktReceived_) == 64);

  static_assert(std::is_trivially_copyable_v<GroupIntfKey> && std::is_trivially_copyable_v<SrcGrpIntfKey> &&
                std::is_trivially_copyable_v<GroupRecord> && std::is_trivially_copyable_v<SourceRecord> &&
                std::is_trivially_copyable_v<Q> && std::is_trivially_copyable_v<P>);
};

}  // namespace Igmp::Quipu
