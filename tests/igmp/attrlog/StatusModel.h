// The status and clear-request model of the member tests: a Status with its
// interfaces and their static source groups, a ClearConfigColl and a
// ClearStatusColl with their VRFs, filled and changed the same way at
// either end, and a digest of the whole tree for comparing two ends.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

#include "AttrLogPeers.h"
#include "igmp/IgmpConfigStatusAttrLog.h"

namespace StatusModel {

using Qel::Ptr;
using Routing::Igmp::ClearConfig;
using Routing::Igmp::ClearConfigColl;
using Routing::Igmp::ClearStatus;
using Routing::Igmp::ClearStatusColl;
using Routing::Igmp::IntfStatus;
using Routing::Igmp::SourceGroup;
using Routing::Igmp::StaticSourceGroup;
using Routing::Igmp::Status;

inline Velto::IntfId intf(uint32_t n) { return *Velto::IntfId::parse("Ethernet" + std::to_string(n)); }
inline SourceGroup sg(uint32_t n) {
  return SourceGroup(Velto::IpAddr::fromHostOrder(0x0a000000u + n), Velto::IpAddr::fromHostOrder(0xe8000000u + n % 7));
}
inline L3::VrfName vrf(uint32_t n) { return L3::VrfName(Qel::String("vrf" + std::to_string(n))); }

// Members are written in iteration order, so equal digests need both ends to walk the same members
// in the same order.
inline std::string digest(Status const& s) {
  std::ostringstream os;
  os << s.name();
  for (auto it = s.intfStatusIteratorConst(); it; it.advance()) {
    os << " [" << it->intfId() << " " << it->enabled();
    for (auto g = it->staticSourceGroupIteratorConst(); g; g.advance()) os << " " << g->sourceGroup() << "#" << g->refCount();
    os << "]";
  }
  return os.str();
}

inline std::string digest(ClearConfigColl const& c) {
  std::ostringstream os;
  os << c.name();
  for (auto it = c.vrfClearConfigIteratorConst(); it; it.advance()) {
    // Times print with the stream's default six significant digits, which is enough for the
    // quarters fill() sets, such as 129.75 for n = 519.
    os << " [" << it->vrfName() << " " << it->gAddrToClear() << " " << it->intfIdToClear() << " "
       << it->clearGrpRequestTime() << " " << it->clearStatsRequestTime() << "]";
  }
  return os.str();
}

inline std::string digest(ClearStatusColl const& c) {
  std::ostringstream os;
  os << c.name();
  for (auto it = c.vrfClearStatusIteratorConst(); it; it.advance()) {
    os << " [" << it->vrfName() << " " << it->lastGrpClearTime() << " " << it->lastStatsClearTime() << "]";
  }
  return os.str();
}

// The three roots at one end.
struct Roots {
  Ptr<Status> status;
  Ptr<ClearConfigColl> clearConfigs;
  Ptr<ClearStatusColl> clearStatuses;

  static Roots make() {
    return {Routing::Igmp::statusFactory(Qel::Name("igmp")),
            Routing::Igmp::clearConfigCollFactory(Qel::Name("clearConfig")),
            Routing::Igmp::clearStatusCollFactory(Qel::Name("clearStatus"))};
  }
  // fill() and churn() dereference all three roots unchecked, so they need a Roots for which this
  // holds.
  bool complete() const { return status && clearConfigs && clearStatuses; }
  std::string digest() const {
    // The qualified calls are needed because this member's name hides the namespace's digest
    // functions.
    return complete() ? StatusModel::digest(*status) + " | " + StatusModel::digest(*clearConfigs) + " | " +
                            StatusModel::digest(*clearStatuses)
                      : std::string("(incomplete)");
  }
};

// Members from..to-1 of every collection, with their scalars set.
inline void fill(Roots const& r, uint32_t from, uint32_t to) {
  for (uint32_t n = from; n < to; ++n) {
    Ptr<IntfStatus> const i = r.status->intfStatusIs(intf(n));
    i->enabledIs(n % 2 == 0);
    // An interface gets n % 4 groups: n = 7 gives sg(70), sg(71) and sg(72) with counts 7, 8 and
    // 9, while n = 8 gives none. Spacing keys by ten keeps the groups of different interfaces
    // distinct.
    for (uint32_t g = 0; g < n % 4; ++g) i->staticSourceGroupIs(sg(n * 10 + g))->refCountIs(uint16_t(n + g));
    Ptr<ClearConfig> const c = r.clearConfigs->vrfClearConfigIs(vrf(n));
    c->clearGrpRequestTimeIs(double(n) / 4);
    c->gAddrToClearIs(Velto::IpAddr::fromHostOrder(0xe0000000u + n));
    r.clearStatuses->vrfClearStatusIs(vrf(n))->lastStatsClearTimeIs(double(n) + 0.5);
  }
}

// Changes and deletions over members from..to-1 (step `step`).
inline void churn(Roots const& r, uint32_t from, uint32_t to, uint32_t step) {
  // The step must not be zero, or a non-empty range never ends.
  for (uint32_t n = from; n < to; n += step) {
    // The member may already be gone, even through an earlier pass of this loop: with step 1, n =
    // 3 deletes interface 4, and the next pass skips it.
    if (Ptr<IntfStatus> const i = r.status->intfStatus(intf(n))) {
      i->enabledIs(!i->enabled());
      i->staticSourceGroupDel(sg(n * 10));
      // Offset 5 lies beyond the offsets 0 to 2 that fill() uses, so the first churn of an
      // interface adds a new group; a repeat raises the same count by 2 again.
      i->staticSourceGroupIs(sg(n * 10 + 5))->refCountInc(2);
    }
    if (n % 3 == 0) r.status->intfStatusDel(intf(n + 1));
    r.clearConfigs->vrfClearConfigDel(vrf(n + 2));
    if (Ptr<ClearStatus> const s = r.clearStatuses->vrfClearStatus(vrf(n))) s->lastGrpClearTimeIs(double(n) * 3);
    r.clearStatuses->vrfClearStatusDel(vrf(n + 1));
  }
}

// The three roots an end received, in the order they were streamed.
inline Roots received(Qel::NboAttrLog::Demuxer const& end) {
  // Roots are matched by type, not by position. One that has not arrived stays null, so complete()
  // is false and a caller can poll until it turns true.
  Roots r;
  for (Ptr<Qel::Entity> const& root : end.remoteRoots()) {
    Qel::Entity* const e = root.ptr();
    if (auto* const s = dynamic_cast<Status*>(e)) r.status = Ptr<Status>(s);
    if (auto* const c = dynamic_cast<ClearConfigColl*>(e)) r.clearConfigs = Ptr<ClearConfigColl>(c);
    if (auto* const c = dynamic_cast<ClearStatusColl*>(e)) r.clearStatuses = Ptr<ClearStatusColl>(c);
  }
  return r;
}

}  // namespace StatusModel
