// Values for the tests of the IGMP status types: addresses and interfaces
// from text, keys, sample records with every field set, and text forms.
#pragma once

#include <limits>
#include <string>

#include "igmp/IgmpStatus.h"

namespace StatusValues {

using Igmp::Quipu::GroupIntfKey;
using Igmp::Quipu::GroupRecord;
using Igmp::Quipu::IgmpPacketStatisticsRecord;
using Igmp::Quipu::QuerierStatisticsRecord;
using Igmp::Quipu::SourceRecord;
using Igmp::Quipu::SrcGrpIntfKey;
using Velto::IntfId;
using Velto::IpAddr;

// The parse result is dereferenced unchecked, so the text must be a valid address.
inline IpAddr ip(char const* text) { return *IpAddr::parse(text); }
inline IntfId intf(char const* name) { return IntfId(Qel::String(name)); }
inline GroupIntfKey gk(char const* grp, char const* name) { return GroupIntfKey(ip(grp), intf(name)); }
inline SrcGrpIntfKey sk(char const* src, char const* grp, char const* name) {
  return SrcGrpIntfKey(ip(src), ip(grp), intf(name));
}

// NaN compares unequal even to itself, so a test has to look for it with std::isnan, not with ==.
inline double const kNaN = std::numeric_limits<double>::quiet_NaN();
inline double const kInf = std::numeric_limits<double>::infinity();

// Goes through valueToStrep, so a test compares the form the status code itself gives, not one
// built here.
template <typename T>
std::string text(T const& value) {
  return Igmp::Quipu::valueToStrep(value).stringValue();
}

// Both times, 100.25 and 360.5, are exact in binary, so they can be compared with == and no
// rounding shows.
inline GroupRecord sampleGroup() {
  return GroupRecord(gk("239.1.2.3", "Ethernet4"), Gmp::Igmp::filterModeExclude, Gmp::Igmp::igmpVersion2, 100.25,
                     360.5, ip("10.0.0.7"));
}

inline SourceRecord sampleSource() { return SourceRecord(sk("10.1.1.1", "239.1.1.1", "Ethernet1"), 12.5, kInf); }

inline QuerierStatisticsRecord sampleQuerier() {
  QuerierStatisticsRecord q(intf("Vlan10"));
  q.stateIs(Gmp::Igmp::QuerierStatus::querierStateNonQuerier);
  q.querierVersionIs(Gmp::Igmp::igmpVersion3);
  q.creationTimeIs(1.5);
  // Needs more than 32 bits: 0x100000002 is 4294967298, and a counter cut to 32 bits would read 2.
  q.joinsIs(0x100000002ull);
  q.groupsIs(7);
  q.electedQuerierAddrIs(ip("10.0.0.1"));
  q.robustnessIs(2);
  q.queryIntervalIs(125.0);
  q.queryResponseIntervalIs(10.0);
  // A quarter of the query interval, 125 / 4, as IGMP has it by default.
  q.startupQueryIntervalIs(31.25);
  q.generalQueryExpiryTimeIs(1000.5);
  q.otherQuerierExpiryTimeIs(kInf);
  return q;
}

// Counter i (in field order, from 0) holds i + 1.
inline IgmpPacketStatisticsRecord samplePackets() {
  IgmpPacketStatisticsRecord p(intf("Ethernet2"));
  uint32_t n = 1;
  // The braces work as a list only because the setters share one member-pointer type. The order is
  // the numbering: v1QueriesSent gets 1, v3GSSQueriesSent 5, v1QueriesReceived 6 and
  // mcastBoundaryPktReceived 15. As no two counters are equal, a swapped pair shows up in a
  // comparison; a new counter belongs at its place in field order.
  for (auto set : {&IgmpPacketStatisticsRecord::v1QueriesSentIs, &IgmpPacketStatisticsRecord::v2QueriesSentIs,
                   &IgmpPacketStatisticsRecord::v3QueriesSentIs, &IgmpPacketStatisticsRecord::v3GSQueriesSentIs,
                   &IgmpPacketStatisticsRecord::v3GSSQueriesSentIs, &IgmpPacketStatisticsRecord::v1QueriesReceivedIs,
                   &IgmpPacketStatisticsRecord::v2QueriesReceivedIs, &IgmpPacketStatisticsRecord::v3QueriesReceivedIs,
                   &IgmpPacketStatisticsRecord::v1ReportReceivedIs, &IgmpPacketStatisticsRecord::v2ReportReceivedIs,
                   &IgmpPacketStatisticsRecord::v2LeaveReceivedIs, &IgmpPacketStatisticsRecord::v3ReportReceivedIs,
                   &IgmpPacketStatisticsRecord::errorPacketReceivedIs,
                   &IgmpPacketStatisticsRecord::otherPacketReceivedIs,
                   &IgmpPacketStatisticsRecord::mcastBoundaryPktReceivedIs}) {
    (p.*set)(n++);
  }
  return p;
}

}  // namespace StatusValues
