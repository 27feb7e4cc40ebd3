// The interface show command: ShowIpIgmpInterface::setup and its printing.
//
// Text, per interface in ascending interface order, no header:
//   Ethernet1 is up
//     IGMP on this interface: enabled
//     Interface address: 10.0.0.1
//     Multicast routing on this interface: enabled
//     Multicast TTL threshold: 0
//     Current IGMP router version: 3
//     IGMP query interval: 125 seconds
//     IGMP max query response time: 100 deciseconds
//     Last member query response interval: 10 deciseconds
//     Last member query response count: 2
//     IGMP querier: 10.0.0.1
//     Robustness: 2
//     Require router alert: routerAlertOptionalConnected
//     Startup query interval: 312 deciseconds
//     Startup query count: 2
//     General query timer expiry: 0:00:45           (when the timer is set)
//     Other querier present timer expiry: 0:04:15   (when the timer is set)
//     Multicast groups joined:
//       224.1.1.1
// JSON: {"IgmpInterfaces": {"<interface>": {"igmpEnabled", ...,
// "multicastGroups": ["224.1.1.1"]}}}; the deci-second values are seconds
// there and the two timers seconds of the monotonic clock.
//
// Where the values come from: the interface list is the group-management
// interface table, limited to interfaces whose IGMP status is enabled; the
// address and the VRF's multicast routing from the IP status and the
// multicast VRF configuration; everything else only when the interface has
// a querier record: the querier settings from the interface's configuration,
// the querier, robustness, startup query interval and timers from the
// record. So "IGMP on this interface" shows the querier record's presence,
// and an interface without one shows the settings at 0. A missing
// configuration leaves its settings at 0 too.
#include "igmp/IgmpCapiModelShow.h"

#include <cmath>
#include <limits>

#include "Ip/Status.h"
#include "Routing/MfibVrfConfig.h"
#include "igmp/CliPrint.h"
#include "igmp/IgmpCapiModelShowFrame.h"
#include "igmp/IgmpCliPrint.h"
#include "igmp/IgmpConfigEntities.h"
#include "igmp/IgmpConfigStatus.h"
#include "igmp/IgmpStatusEntity.h"
#include "services/Routing/GmpStatus.h"

namespace IgmpCapiModel {

namespace {

using frame::TraceSite;

constexpr TraceSite kSetup{211, "setup"};
constexpr TraceSite kRender{288, "render"};
constexpr char const* kSetupSignature = "void IgmpCapiModel::ShowIpIgmpInterface::setup(Velto::IntfId)";
constexpr char const* kRenderSignature = "void IgmpCapiModel::ShowIpIgmpInterface::render(U32, U32, Velto::IntfId)";

// Whole seconds of a configured interval, toward zero, held in 32 bits (a
// negative or NaN interval gives 0, a huge one the largest count).
uint32_t wholeSeconds(double seconds) {
  if (!(seconds > 0.0)) return 0;
  if (seconds >= 4294967296.0) return std::numeric_limits<uint32_t>::max();
  return uint32_t(seconds);
}

// The float nearest to `seconds`: beyond the float range that is an
// infinity, as IEEE rounding gives it (a plain conversion of such a double is
// undefined behaviour).
float nearestFloat(double seconds) {
  // Halfway between the largest float and 2^128: from here on the nearest
  // float is the infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  constexpr float kLargest = std::numeric_limits<float>::max();
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  if (seconds >= kOverflow) return kInfinity;
  if (seconds <= -kOverflow) return -kInfinity;
  if (seconds > kLargest) return kLargest;
  if (seconds < -kLargest) return -kLargest;
  return float(seconds);
}

char const* routerVersionText(Gmp::Igmp::IgmpVersion version) {
  switch (version) {
    case Gmp::Igmp::igmpVersion2:
      return "2";
    case Gmp::Igmp::igmpVersion3:
      return "3";
    default:
      return "1";
  }
}

char const* routerAlertText(Routing::Igmp::RouterAlertConfigOption option) {
  switch (option) {
    case Routing::Igmp::routerAlertMandatory:
      return "routerAlertMandatory";
    case Routing::Igmp::routerAlertOptional:
      return "routerAlertOptional";
    default:
      return "routerAlertOptionalConnected";
  }
}

// A group joined on a listed interface, in the order of the output.
struct Joined {
  Velto::IntfId intf;
  Velto::IpAddr grp;

  bool operator<(Joined const& other) const {
    if (intf != other.intf) return intf < other.intf;
    return grp < other.grp;
  }
};

struct JoinedRow {
  Joined const& key() const { return joined; }

  Joined joined;
  uint32_t order;
};

}  // namespace

void ShowIpIgmpInterface::setup(Velto::IntfId intfFilter) {
  frame::trace(kSetup, kSetupSignature);
  unread_.clear();
  Qel::Ptr<IgmpInterfaces> const root = igmpInterfacesFactory();
  capiModelIs(root);
  char const* const inputs[] = {"gmpStatus", "igmpQuipuStatus", "igmpConfig", "igmpStatus", "ipStatus",
                                "mfibVrfConfig"};
  bool const present[] = {bool(gmpStatus_), bool(igmpQuipuStatus_), bool(igmpConfig_),
                          bool(igmpStatus_), bool(ipStatus_),       bool(mfibVrfConfig_)};
  for (size_t i = 0; i < std::size(inputs); ++i) {
    if (!present[i]) unread_.inputMissing(inputs[i]);
  }
  // Without the interface table or the IGMP status no interface is listed.
  if (!gmpStatus_ || !igmpStatus_) return;

  bool const anyInterface = intfFilter == frame::anyInterface();
  frame::walk(gmpStatus_->intfStatus, unread_, [&](Routing::Gmp::Quipu::IntfStatus const& candidate) {
    Velto::IntfId const k = candidate.key();
    if (!anyInterface && intfFilter != k) return;
    Igmp::Quipu::QuerierStatisticsRecord const querier =
        igmpQuipuStatus_ ? frame::lookup(igmpQuipuStatus_->querierStatisticsRecord, k, unread_)
                         : Igmp::Quipu::QuerierStatisticsRecord();
    Qel::Ptr<Routing::Igmp::IntfConfig> const config = igmpConfig_ ? igmpConfig_->intfConfig(k) : nullptr;
    Qel::Ptr<Routing::Igmp::IntfStatus> const status = igmpStatus_->intfStatus(k);
    if (!status || !status->enabled()) return;
    Qel::Ptr<IgmpInterface> const intf = root->igmpIs(k);
    if (ipStatus_) {
      if (Ip::IntfStatus const* const ip = ipStatus_->intfStatus(k)) {
        intf->interfaceAddressIs(ip->addr());
        // A VRF without multicast configuration has multicast routing off.
        Routing::Multicast::Fib::Vrf const* const vrf = mfibVrfConfig_ ? mfibVrfConfig_->vrf(ip->vrfName()) : nullptr;
        if (vrf) intf->multicastRoutingEnabledIs(vrf->routingEnabled());
      }
    }
    if (!querier) return;
    intf->igmpEnabledIs(status->enabled());
    if (config) {
      if (Qel::Ptr<Gmp::Igmp::QuerierConfig> const q = config->gmpQuerierConfig()) {
        intf->routerVersionIs(q->version());
        intf->igmpQueryIntervalIs(wholeSeconds(q->queryInterval()));
        intf->maxQueryResponseIs(nearestFloat(q->maxQueryResponseTime()));
        intf->lastMemberQueryResponseCountIs(q->lastMemberQueryCount());
        intf->lastMemberQueryResponseIntervalIs(q->lastMemberQueryInterval());
        intf->startupQueryCountIs(q->startupQueryCount());
      }
      intf->routerAlertIs(config->routerAlertConfigOption());
    }
    intf->igmpQuerierIs(querier.electedQuerierAddr());
    intf->robustnessIs(querier.robustness());
    intf->startupQueryIntervalIs(querier.startupQueryInterval());
    if (!(querier.generalQueryExpiryTime() > frame::largestFinite)) {
      intf->generalQueryExpiryTimeIs(querier.generalQueryExpiryTime());
    }
    if (!(querier.otherQuerierExpiryTime() > frame::largestFinite)) {
      intf->otherQuerierExpiryTimeIs(querier.otherQuerierExpiryTime());
    }
  });

  // The groups joined on the listed interfaces.
  if (!igmpQuipuStatus_) return;
  frame::Gathered<JoinedRow> joined;
  IgmpInterface* intf = nullptr;  // the member of the last row applied
  joined.readThenApply(
      [&] {
        frame::walk(igmpQuipuStatus_->groupRecord, unread_, [&](Igmp::Quipu::GroupRecord const& record) {
          Velto::IntfId const k = record.key().intfId();
          if (!anyInterface && intfFilter != k) return;
          if (root->igmpMap()[k]) joined.add(JoinedRow{{k, record.key().grp()}, 0});
        });
      },
      [&](JoinedRow const& row) {
        if (!intf || intf->intfId() != row.joined.intf) intf = root->igmpMap()[row.joined.intf];
        if (intf) intf->multicastGroupIs(row.joined.grp, true);
      });
}

void ShowIpIgmpInterface::render(uint32_t fd, uint32_t fmt, Velto::IntfId intf) {
  frame::render(
      kRender, kRenderSignature, fd, fmt, unread_, [&] { setup(intf); },
      [&](cliprint::Printer& printer) { print(printer); });
}

void ShowIpIgmpInterface::print(cliprint::Printer& printer) const {
  printer.startDict("IgmpInterfaces");
  cliprint::StringAttrInfo key(printer, "");
  cliprint::EnabledAttrInfo igmpEnabled(printer, "igmpEnabled");
  cliprint::StringAttrInfo interfaceAddress(printer, "interfaceAddress");
  cliprint::EnabledAttrInfo multicastRoutingEnabled(printer, "multicastRoutingEnabled");
  cliprint::IntAttrInfo multicastTTL(printer, "multicastTTL");
  cliprint::StringAttrInfo routerVersion(printer, "routerVersion");
  cliprint::IntAttrInfo igmpQueryInterval(printer, "igmpQueryInterval");
  cliprint::DeciSecondsAttrInfo maxQueryResponse(printer, "maxQueryResponse");
  cliprint::DeciSecondsAttrInfo lastMemberQueryResponseInterval(printer, "lastMemberQueryResponseInterval");
  cliprint::IntAttrInfo lastMemberQueryResponseCount(printer, "lastMemberQueryResponseCount");
  cliprint::StringAttrInfo igmpQuerier(printer, "igmpQuerier");
  cliprint::IntAttrInfo robustness(printer, "robustness");
  cliprint::StringAttrInfo routerAlert(printer, "routerAlert");
  cliprint::DeciSecondsAttrInfo startupQueryInterval(printer, "startupQueryInterval");
  cliprint::IntAttrInfo startupQueryCount(printer, "startupQueryCount");
  cliprint::TimeDeltaAttrInfo generalQueryExpiryTime(printer, "generalQueryExpiryTime");
  cliprint::TimeDeltaAttrInfo otherQuerierExpiryTime(printer, "otherQuerierExpiryTime");
  cliprint::StringAttrInfo group(printer, "");

  for (IgmpInterfaces::IgmpIteratorConst it(capiModel_ ? capiModel_->igmpIteratorConst()
                                                       : IgmpInterfaces::IgmpIteratorConst());
       it; it.advance()) {
    IgmpInterface const& intf = *it.ptr();
    frame::textOf(key, intf.intfId().stringValue());
    key.isKey = true;
    printer.startDictEntry(key);
    printer.addAttributes("%s is up\n", 1, key);
    igmpEnabled.setValue(intf.igmpEnabled());
    printer.addAttributes("  IGMP on this interface: %s\n", 1, igmpEnabled);
    frame::textOf(interfaceAddress, intf.interfaceAddress().stringValue());
    printer.addAttributes("  Interface address: %s\n", 1, interfaceAddress);
    multicastRoutingEnabled.setValue(intf.multicastRoutingEnabled());
    printer.addAttributes("  Multicast routing on this interface: %s\n", 1, multicastRoutingEnabled);
    multicastTTL.setValue(intf.multicastTTL());
    printer.addAttributes("  Multicast TTL threshold: %d\n", 1, multicastTTL);
    routerVersion.setValue(routerVersionText(intf.routerVersion()));
    printer.addAttributes("  Current IGMP router version: %s\n", 1, routerVersion);
    igmpQueryInterval.setValue(intf.igmpQueryInterval());
    printer.addAttributes("  IGMP query interval: %d seconds\n", 1, igmpQueryInterval);
    // Widened first, so that the text is scaled to deciseconds.
    maxQueryResponse.setValue(double(intf.maxQueryResponse()));
    printer.addAttributes("  IGMP max query response time: %.0f deciseconds\n", 1, maxQueryResponse);
    lastMemberQueryResponseInterval.setValue(intf.lastMemberQueryResponseInterval());
    printer.addAttributes("  Last member query response interval: %.0f deciseconds\n", 1,
                          lastMemberQueryResponseInterval);
    lastMemberQueryResponseCount.setValue(intf.lastMemberQueryResponseCount());
    printer.addAttributes("  Last member query response count: %d\n", 1, lastMemberQueryResponseCount);
    frame::textOf(igmpQuerier, intf.igmpQuerier().stringValue());
    printer.addAttributes("  IGMP querier: %s\n", 1, igmpQuerier);
    robustness.setValue(intf.robustness());
    printer.addAttributes("  Robustness: %d\n", 1, robustness);
    routerAlert.setValue(routerAlertText(intf.routerAlert()));
    printer.addAttributes("  Require router alert: %s\n", 1, routerAlert);
    startupQueryInterval.setValue(intf.startupQueryInterval());
    printer.addAttributes("  Startup query interval: %.0f deciseconds\n", 1, startupQueryInterval);
    startupQueryCount.setValue(intf.startupQueryCount());
    printer.addAttributes("  Startup query count: %d\n", 1, startupQueryCount);
    // A timer of 0 is not running (a NaN is shown).
    if (intf.generalQueryExpiryTime() != 0.0) {
      generalQueryExpiryTime.setExpires(intf.generalQueryExpiryTime(), Qel::now());
      printer.addAttributes("  General query timer expiry: %s\n", 1, generalQueryExpiryTime);
    }
    if (intf.otherQuerierExpiryTime() != 0.0) {
      otherQuerierExpiryTime.setExpires(intf.otherQuerierExpiryTime(), Qel::now());
      printer.addAttributes("  Other querier present timer expiry: %s\n", 1, otherQuerierExpiryTime);
    }
    printer.startList("multicastGroups");
    printer.addFrills("  Multicast groups joined:\n");
    for (IgmpInterface::MulticastGroupIteratorConst g = intf.multicastGroupIteratorConst(); g; g.advance()) {
      frame::textOf(group, g->key().stringValue());
      printer.addAttributes("    %s\n", 1, group);
    }
    printer.endList();
    printer.endDictEntry();
  }
  printer.endDict();
}

}  // namespace IgmpCapiModel
