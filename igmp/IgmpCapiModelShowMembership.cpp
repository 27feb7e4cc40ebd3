// The membership show command: ShowIpIgmpMembership::setup and its printing.
//
// Text: the header, then one row per source, interfaces and groups in
// ascending order, a group's include sources before its exclude sources:
//   Interface----------------Group Address----IncludeSrc----------ExcludeSrc----------
//   Ethernet1                224.1.1.1        10.1.1.1
//   Ethernet1                224.1.1.1                            10.2.2.2
// JSON: {"members": {"<interface>": {"groupList": [{"interfaceName",
// "groupAddress", "includeSrcs": [...], "excludeSrcs": [...]}, ...]}}}.
#include "igmp/IgmpCapiModelShow.h"

#include <sstream>

#include "igmp/CliPrint.h"
#include "igmp/IgmpCapiModelShowFrame.h"
#include "services/Routing/GmpStatus.h"

namespace IgmpCapiModel {

namespace {

using frame::TraceSite;

constexpr TraceSite kSetup{451, "setup"};
constexpr TraceSite kKept{478, "setup"};
constexpr TraceSite kRender{486, "render"};
constexpr char const* kSetupSignature =
    "void IgmpCapiModel::ShowIpIgmpMembership::setup(Velto::IntfId, const Velto::IpGenAddr&)";
constexpr char const* kRenderSignature =
    "void IgmpCapiModel::ShowIpIgmpMembership::render(U32, U32, Velto::IntfId, const Velto::IpGenAddr&)";

// The trace of one kept entry.
void traceKept(Routing::Gmp::Quipu::Membership const& m) {
  // Tested before the stream is built, so an entry costs no string formatting while level 8 is
  // off.
  if (!_defaultTraceHandle().enabled(8)) return;
  std::ostringstream text;
  text << kSetupSignature << " mode " << Routing::Gmp::Quipu::stringValue(m.filterMode()).stringValue() << " key "
       << m.key() << " intfId " << m.key().intfId() << " g " << m.key().grp() << " s " << m.key().src();
  frame::trace(kKept, text.str().c_str());
}

// A membership entry that is kept, in the order of the output: by
// interface, group and source.
struct Kept {
  Velto::IntfId intf;
  Velto::IpGenAddr grp;
  Velto::IpGenAddr src;

  // The group decides only between equal interfaces and the source only between equal groups, so
  // in sorted rows those of one interface, and within it of one group, stand next to each other.
  // The node cache in setup gains from that.
  bool operator<(Kept const& other) const {
    if (intf != other.intf) return intf < other.intf;
    if (grp != other.grp) return grp < other.grp;
    return src < other.src;
  }
};

// Holds copies of what setup needs from one status entry, with the filter mode reduced to a flag,
// so building the tree does not go back to the entry.
struct KeptRow {
  Kept const& key() const { return kept; }

  Kept kept;
  uint32_t order;
  bool include;
};

}  // namespace

// Installs a new root on each call before it looks at the input, so no earlier result survives.
// When the input is missing, unread_ names it and the tree stays empty.
void ShowIpIgmpMembership::setup(Velto::IntfId intf, Velto::IpGenAddr const& grp) {
  frame::trace(kSetup, kSetupSignature);
  unread_.clear();
  Qel::Ptr<IgmpMembership> const root = igmpMembershipFactory();
  capiModelIs(root);
  if (!gmpQuipuStatus_) {
    unread_.inputMissing("gmpQuipuStatus");
    return;
  }
  bool const anyInterface = intf == frame::anyInterface();
  bool const anyGroup = grp == Velto::IpGenAddr();
  frame::Gathered<KeptRow> kept;
  Qel::Ptr<IgmpMemIntf> member;  // those of the last row applied
  Qel::Ptr<IgmpMemGrp> group;
  // The first callable reads the status and collects rows; the second builds the tree from those
  // copies alone.
  kept.readThenApply(
      [&] {
        frame::walk(gmpQuipuStatus_->membership, unread_, [&](Routing::Gmp::Quipu::Membership const& m) {
          if (!anyInterface && m.key().intfId() != intf) return;
          if (!anyGroup && m.key().grp() != grp) return;
          // A mode other than filterModeInclude gives false, so its source lands in the exclude
          // set.
          kept.add(KeptRow{{m.key().intfId(), m.key().grp(), m.key().src()},
                           0,
                           m.filterMode() == Routing::Gmp::Quipu::filterModeInclude});
          traceKept(m);
        });
      },
      [&](KeptRow const& row) {
        if (!member || member->intf() != row.kept.intf) {
          member = root->membersIs(row.kept.intf);
          group = nullptr;
        }
        if (!group || group->groupAddress() != row.kept.grp) group = member->groupIs(row.kept.grp);
        if (row.include) {
          group->includeSrcsIs(row.kept.src, true);
        } else {
          group->excludeSrcsIs(row.kept.src, true);
        }
      });
}

void ShowIpIgmpMembership::render(uint32_t fd, uint32_t fmt, Velto::IntfId intf, Velto::IpGenAddr const& grp) {
  frame::render(
      kRender, kRenderSignature, fd, fmt, unread_, [&] { setup(intf, grp); },
      [&](cliprint::Printer& printer) { print(printer); });
}

// Feeds both output forms in one pass: addFrills writes the text, the dict, list and attribute
// calls the JSON. It reads capiModel_ and not the status, so it shows what the last setup left
// there.
void ShowIpIgmpMembership::print(cliprint::Printer& printer) const {
  printer.addFrills("Interface----------------Group Address----IncludeSrc----------ExcludeSrc----------\n");
  printer.startDict("members");
  cliprint::StringAttrInfo key(printer, "");
  cliprint::StringAttrInfo interfaceName(printer, "interfaceName");
  cliprint::StringAttrInfo group(printer, "groupAddress");
  cliprint::StringAttrInfo include(printer, "");
  cliprint::StringAttrInfo exclude(printer, "");
  // Captures by reference, so it prints what the attributes hold at the moment of the call. The
  // widths 25, 17, 20 and 20 match the header's columns; they are minimums, so a longer value
  // pushes the rest of its row to the right.
  auto row = [&] { printer.addFrills("%-25s%-17s%-20s%-20s\n", key, group, include, exclude); };

  for (IgmpMembership::MembersIteratorConst m(capiModel_ ? capiModel_->membersIteratorConst()
                                                         : IgmpMembership::MembersIteratorConst());
       m; m.advance()) {
    std::string const name = m->intf().stringValue();
    frame::textOf(key, name);
    key.isKey = true;
    printer.startDictEntry(key);
    printer.startList("groupList");
    // A group with no sources gives no text row but still gets its list entry, with two empty
    // lists.
    for (IgmpMemIntf::GroupIteratorConst g = m->groupIteratorConst(); g; g.advance()) {
      printer.startListEntry();
      frame::textOf(interfaceName, name);
      frame::textOf(group, g->groupAddress().stringValue());
      include.setValue("");
      exclude.setValue("");
      printer.addAttributesJson(1, interfaceName);
      printer.addAttributesJson(1, group);
      printer.startList("includeSrcs");
      for (IgmpMemGrp::IncludeSrcsIteratorConst s = g->includeSrcsIteratorConst(); s; s.advance()) {
        frame::textOf(include, s->key().stringValue());
        exclude.setValue("");
        row();
        printer.addAttributesJson(1, include);
      }
      printer.endList();
      printer.startList("excludeSrcs");
      for (IgmpMemGrp::ExcludeSrcsIteratorConst s = g->excludeSrcsIteratorConst(); s; s.advance()) {
        // After the first loop this attribute still holds the last include source, which would
        // otherwise show up in the exclude rows.
        include.setValue("");
        frame::textOf(exclude, s->key().stringValue());
        row();
        printer.addAttributesJson(1, exclude);
      }
      printer.endList();
      printer.endListEntry();
    }
    printer.endList();
    printer.endDictEntry();
  }
  printer.endDict();
}

}  // namespace IgmpCapiModel
