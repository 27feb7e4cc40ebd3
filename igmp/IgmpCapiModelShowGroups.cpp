// The groups show command: ShowIpIgmpGroups::setup and its printing.
//
// Text, summary mode:
//   NOTE: static-group information not shown below.  Use the
//         'show ip igmp static-groups' command.
//   IGMP Connected Group Membership
//   Group Address    Interface                Uptime    Expires   Last Reporter
//   224.1.1.1        Ethernet1                0:05:07   never     10.0.0.2
// detail mode, per group:
//   Interface: Ethernet1 (10.0.0.1)
//     Group: 224.1.1.1
//     Uptime: 0:05:07
//     Expires: never
//     Group mode: include
//     Last reporter: 10.0.0.2
//       Source: 10.1.1.1
//       Uptime: 0:01:00
//       Expires: 0:03:20
// JSON: {"groupList": [{"filterMode", "groupAddress", "interfaceName",
// "uptime", "expires", "lastReporter"}, ...]}, in detail mode with
// "interfaceAddress" and "groupDetail": {"interfaceAddress", "sources":
// {"<source>": {"sourceAddress", "uptime", "expires"}}}; times there are
// wall-clock seconds, an expires of 0 meaning no expiry.
#include "igmp/IgmpCapiModelShow.h"

#include "Ip/Status.h"
#include "igmp/CliPrint.h"
#include "igmp/IgmpCapiModelShowFrame.h"
#include "igmp/IgmpCliPrint.h"
#include "igmp/IgmpStatusEntity.h"
#include "services/Routing/GmpStatus.h"

namespace IgmpCapiModel {

namespace {

using frame::TraceSite;

constexpr TraceSite kSetup{0, "setup"};
constexpr TraceSite kRender{89, "render"};
constexpr char const* kSetupSignature =
    "void IgmpCapiModel::ShowIpIgmpGroups::setup(bool, Velto::IntfId, Velto::IpAddr)";
constexpr char const* kRenderSignature =
    "void IgmpCapiModel::ShowIpIgmpGroups::render(U32, U32, bool, Velto::IntfId, Velto::IpAddr)";

// What one kept membership entry sets in the tree, read while the tables
// are walked (frame::Gathered): its group record's values with the times
// converted then, and in detail mode the interface address and the source.
struct GroupRow {
  Igmp::Quipu::GroupIntfKey const& key() const { return groupKey; }

  Igmp::Quipu::GroupIntfKey groupKey;
  uint32_t order;
  Gmp::Igmp::IgmpFilterMode filterMode;
  Velto::IpAddr lastReporter;
  bool setsExpires;  // only an exclude-mode group expires
  double uptime;
  double expires;
};

struct DetailRow : GroupRow {
  bool hasInterfaceAddress;
  Velto::IpAddr interfaceAddress;
  Velto::IpAddr source;  // 0: the entry adds no source
  double sourceUptime;
  double sourceExpires;
};

// The group of the row, with the row's values.
Qel::Ptr<IgmpGroup> applyGroup(IgmpGroups& root, GroupRow const& row) {
  Qel::Ptr<IgmpGroup> group = root.groupIs(row.groupKey);
  group->filterModeIs(row.filterMode);
  group->uptimeIs(row.uptime);
  group->lastReporterIs(row.lastReporter);
  if (row.setsExpires) group->expiresIs(row.expires);
  return group;
}

}  // namespace

void ShowIpIgmpGroups::setup(bool detail, Velto::IntfId intfId, Velto::IpAddr grpAddr) {
  frame::trace(kSetup, kSetupSignature);
  unread_.clear();
  Qel::Ptr<IgmpGroups> const root = igmpGroupsFactory();
  capiModelIs(root);
  if (!gmpStatus_) unread_.inputMissing("gmpStatus");
  if (!igmpQuipuStatus_) unread_.inputMissing("igmpQuipuStatus");
  if (detail && !ipStatus_) unread_.inputMissing("ipStatus");
  // Without the membership there is nothing to list, without the group
  // records every membership would be skipped.
  if (!gmpStatus_ || !igmpQuipuStatus_) return;

  bool const anyInterface = intfId == frame::anyInterface();
  Igmp::Quipu::Status const& igmp = *igmpQuipuStatus_;
  // The group record of a kept entry (false: the entry is not listed), and
  // its values in `row`.
  auto groupOf = [&](Routing::Gmp::Quipu::Membership const& m, GroupRow& row) {
    Velto::IntfId const intf = m.key().intfId();
    Velto::IpAddr const g4 = m.key().grp().v4Addr();
    if (!grpAddr.isZero() && grpAddr != g4) return false;
    if (!anyInterface && intfId != intf) return false;
    // Memberships without an IGMP group record are not listed.
    Igmp::Quipu::GroupRecord const record =
        frame::lookup(igmp.groupRecord, Igmp::Quipu::GroupIntfKey(g4, intf), unread_);
    if (!record) return false;
    row.groupKey = record.key();
    row.filterMode = record.filterMode();
    row.uptime = frame::wall(record.creationTime());
    row.lastReporter = record.lastReporter();
    // Only an exclude-mode group expires; the others keep "never".
    row.setsExpires = record.filterMode() == Gmp::Igmp::filterModeExclude;
    row.expires = row.setsExpires ? frame::wallExpiry(record.expiryTime()) : 0.0;
    return true;
  };

  if (!detail) {
    frame::Gathered<GroupRow> rows;
    rows.readThenApply(
        [&] {
          frame::walk(gmpStatus_->membership, unread_, [&](Routing::Gmp::Quipu::Membership const& m) {
            GroupRow row{};
            if (groupOf(m, row)) rows.add(row);
          });
        },
        [&](GroupRow const& row) { applyGroup(*root, row); });
    return;
  }
  frame::Gathered<DetailRow> rows;
  rows.readThenApply(
      [&] {
        frame::walk(gmpStatus_->membership, unread_, [&](Routing::Gmp::Quipu::Membership const& m) {
          DetailRow row{};
          if (!groupOf(m, row)) return;
          Velto::IntfId const intf = m.key().intfId();
          if (ipStatus_) {
            if (Ip::IntfStatus const* const ip = ipStatus_->intfStatus(intf)) {
              row.hasInterfaceAddress = true;
              row.interfaceAddress = ip->addr();
            }
          }
          row.source = m.key().src().v4Addr();
          if (!row.source.isZero()) {
            // A source without its record is listed all the same, with the
            // record's default times.
            Igmp::Quipu::SourceRecord const source = frame::lookup(
                igmp.sourceRecord, Igmp::Quipu::SrcGrpIntfKey(row.source, m.key().grp().v4Addr(), intf), unread_);
            row.sourceUptime = frame::wall(source.creationTime());
            row.sourceExpires = frame::wallExpiry(source.expiryTime());
          }
          rows.add(row);
        });
      },
      [&](DetailRow const& row) {
        Qel::Ptr<IgmpGroupDetail> const groupDetail = applyGroup(*root, row)->groupDetailIs();
        if (row.hasInterfaceAddress) groupDetail->interfaceAddressIs(row.interfaceAddress);
        if (row.source.isZero()) return;
        Qel::Ptr<IgmpGroupSource> const s = groupDetail->sourceIs(row.source);
        s->uptimeIs(row.sourceUptime);
        s->expiresIs(row.sourceExpires);
      });
}

void ShowIpIgmpGroups::render(uint32_t fd, uint32_t fmt, bool detail, Velto::IntfId intfId, Velto::IpAddr grpAddr) {
  frame::render(
      kRender, kRenderSignature, fd, fmt, unread_, [&] { setup(detail, intfId, grpAddr); },
      [&](cliprint::Printer& printer) { print(printer, detail); });
}

void ShowIpIgmpGroups::print(cliprint::Printer& printer, bool detail) const {
  printer.startList("groupList");
  if (!detail) {
    printer.addFrills("NOTE: static-group information not shown below.  Use the\n");
    printer.addFrills("      'show ip igmp static-groups' command.\n");
    printer.addFrills("IGMP Connected Group Membership\n");
    printer.addFrills("%-17s%-25s%-10s%-10s%-20s\n", "Group Address", "Interface", "Uptime", "Expires",
                      "Last Reporter");
  }
  cliprint::StringAttrInfo interfaceName(printer, "interfaceName");
  cliprint::StringAttrInfo groupAddress(printer, "groupAddress");
  cliprint::StringAttrInfo lastReporter(printer, "lastReporter");
  cliprint::StringAttrInfo filterMode(printer, "filterMode");
  cliprint::StringAttrInfo interfaceAddress(printer, "interfaceAddress");
  cliprint::StringAttrInfo sourceAddress(printer, "sourceAddress");
  cliprint::TimeDeltaAttrInfo uptime(printer, "uptime");
  cliprint::TimeDeltaAttrInfo expires(printer, "expires");

  for (IgmpGroups::GroupIteratorConst it(capiModel_ ? capiModel_->groupIteratorConst() : IgmpGroups::GroupIteratorConst());
       it; it.advance()) {
    IgmpGroup const& group = *it.ptr();
    bool const include = group.filterMode() == Gmp::Igmp::filterModeInclude;
    printer.startListEntry();
    frame::textOf(interfaceName, group.grpIntfKey().intfId().stringValue());
    frame::textOf(groupAddress, group.grpIntfKey().grp().stringValue());
    // An uptime of exactly 0.0 (a creation time that converts to the epoch)
    // shows as no time at all, never as the previous group's.
    if (group.uptime() != 0.0) {
      uptime.setUptime(group.uptime(), Qel::utcNow());
    } else {
      uptime.setUptime(0.0, 0.0);
    }
    expires.setExpires(group.expires(), Qel::utcNow());
    frame::textOf(lastReporter, group.lastReporter().stringValue());
    filterMode.setValue(include ? "filterModeInclude" : "filterModeExclude");
    printer.addAttributesJson(1, filterMode);
    if (!detail) {
      printer.addAttributes("%-17s", 1, groupAddress);
      printer.addAttributes("%-25s", 1, interfaceName);
      printer.addAttributes("%-10s", 1, uptime);
      printer.addAttributes("%-10s", 1, expires);
      printer.addAttributes("%-20s\n", 1, lastReporter);
      printer.endListEntry();
      continue;
    }
    Qel::Ptr<IgmpGroupDetail> const groupDetail = group.groupDetail();
    frame::textOf(interfaceAddress, groupDetail ? groupDetail->interfaceAddress().stringValue() : Velto::IpAddr().stringValue());
    printer.addAttributes("Interface: %s (%s)\n", 2, interfaceName, interfaceAddress);
    printer.addAttributes("  Group: %s\n", 1, groupAddress);
    printer.addAttributes("  Uptime: %s\n", 1, uptime);
    printer.addAttributes("  Expires: %s\n", 1, expires);
    printer.addFrills(include ? "  Group mode: include\n" : "  Group mode: exclude\n");
    printer.addAttributes("  Last reporter: %s\n", 1, lastReporter);
    printer.startSubmodel("groupDetail");
    printer.addAttributesJson(1, interfaceAddress);
    printer.startDict("sources");
    if (groupDetail) {
      for (IgmpGroupDetail::SourceIteratorConst s = groupDetail->sourceIteratorConst(); s; s.advance()) {
        frame::textOf(sourceAddress, s->src().stringValue());
        sourceAddress.isKey = true;
        printer.startDictEntry(sourceAddress);
        uptime.setUptime(s->uptime(), Qel::utcNow());
        expires.setExpires(s->expires(), Qel::utcNow());
        printer.addAttributes("    Source: %s\n", 1, sourceAddress);
        printer.addAttributes("    Uptime: %s\n", 1, uptime);
        printer.addAttributes("    Expires: %s\n", 1, expires);
        printer.endDictEntry();
      }
    }
    printer.endDict();
    printer.endSubmodel();
    printer.endListEntry();
  }
  printer.endList();
}

}  // namespace IgmpCapiModel
