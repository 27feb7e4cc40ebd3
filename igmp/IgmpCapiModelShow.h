// The three IGMP show commands (unit IgmpCapiModel): the models that the
// command-line process makes with the entities they read and renders.
//
//   ShowIpIgmpGroups      groups joined per interface: a text table
//                         (summary), a detailed listing with the sources,
//                         or JSON "groupList"
//   ShowIpIgmpInterface   the IGMP state of every interface on which IGMP
//                         is enabled, JSON "IgmpInterfaces"
//   ShowIpIgmpMembership  the group-management membership per interface and
//                         group with its include and exclude sources, JSON
//                         "members"
//
//     auto show = IgmpCapiModel::showIpIgmpGroupsFactory(gmpStatus, igmpQuipuStatus, ipStatus);
//     show->render(STDOUT_FILENO, cliprint::formatText, false, Velto::IntfId(), Velto::IpAddr());
//
// Inputs. A model holds a counted pointer to each entity it reads, given to
// its constructor (or factory) and never changed. An input may be null: the
// command then shows what the other inputs give, with the fields the missing
// one would have filled at their defaults, and says that its output is
// incomplete (below). Reading an input never changes it.
//
// setup(filters) builds a fresh output tree (igmp/IgmpCapiModel.h) from the
// inputs and stores it as capiModel, in place of the previous one; the tree
// stays readable until the next setup. An empty interface id (made from the
// empty name) and a zero address are no filter. render(fd, fmt, filters)
// runs setup with the filters and prints the tree to the descriptor `fd` as
// text (fmt 1) or JSON (fmt 2); every render therefore prints the state of
// that moment. Formats other than 1 and 2 are refused
// (cliprint::InvalidFormatException) before anything is printed.
//
// Shared tables (the IGMP status tables, the group-management membership
// and interface tables) are read through each table's current
// implementation, entry by entry while their writers may change them (no
// snapshot across entries; the tree keeps one entry per key). A read that
// meets damaged shared memory ends that walk, or yields the table's default
// record for a lookup; the model never reports the damage to the table (so
// the table is neither detached nor marked for its writer by a show
// command: repair is the writer's business) but notes it, and what was read
// before stays in the tree.
//
// Output that is not whole is never reported as success. After setup,
// incomplete() names what could not be read: damaged tables
// ("table igmp/status/groupRecord is damaged: Dovra::...") and missing
// inputs ("no input ipStatus"), joined by "; ", and is empty when everything
// was read. render then prints what was read, ends the output with
//   text  "% Output is partial: <incomplete()>\n"
//   JSON  "partial": true, "partialReason": "<incomplete()>" in the root
// and raises PartialOutputException after the output. Control-C (SIGINT)
// during a render, while the tables are read or while the tree is printed,
// stops it the same way: the output ends with "exiting interrupted by
// control-c\n" (text) or the partial members (JSON, still a valid
// document), on `fd`, and render raises PartialOutputException whose
// cause() is interrupted. Any other exception leaves render after the
// printer is cleaned up; one raised by setup (the range error "null
// ValidPtr" among them) comes before anything is printed.
//
// Tracing: level 8 of the trace handle "IgmpCapiModel" (_defaultTraceHandle)
// records every setup and render with the operation's signature, and each
// membership entry the membership command keeps.
//
// Reflection: each model's descriptor (IgmpCapiModelShowTypes.cpp) has the
// inputs (read only), capiModel (read and write; a write takes the new
// root's address as a Qel::PtrInterface*, or null) and the function
// attributes setup and render (code 8, their arguments in the order above);
// genericIfFromCtorArgs takes the inputs as wrapped entities, a null
// argument or a wrapped null entity giving a null input.
//
// Thread safety: a model is used by the thread of the command that renders
// it; counts are atomic only with the runtime's thread-safe pointers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Dovra/Exception.h"
#include "Qel/PtrInterface.h"
#include "Qel/Trace.h"
#include "Qel/Type.h"
#include "Velto/IntfId.h"
#include "Velto/IpAddr.h"
#include "Velto/IpGenAddr.h"
#include "igmp/IgmpCapiModel.h"
// Before anything declares Routing::Gmp, in which the configuration's own
// name Gmp::Igmp would otherwise be looked up.
#include "igmp/IgmpConfigEntities.h"
#include "igmp/IgmpConfigStatus.h"

namespace Igmp::Quipu {
class Status;
}
namespace Routing::Gmp::Quipu {
class Status;
}
namespace Ip {
class Status;
}
namespace Routing::Multicast::Fib {
class VrfConfig;
}
namespace cliprint {
class Printer;
}

namespace IgmpCapiModel {

// Raised by render after output that is not whole (see the top).
class PartialOutputException : public Dovra::Exception {
 public:
  enum class Cause : uint8_t {
    interrupted,  // control-C
    unreadable,   // a damaged table or a missing input
  };
  PartialOutputException(Cause cause, std::string const& reason)
      : Dovra::Exception(reason, true), cause_(cause) {}
  ~PartialOutputException() override;
  char const* name() const override { return "IgmpCapiModel::PartialOutputException"; }

  Cause cause() const { return cause_; }

 private:
  Cause cause_;
};

// What one setup could not read (see the top).
class Unread {
 public:
  void clear() {
    notes_.clear();
    text_.clear();
  }
  void inputMissing(char const* input);
  // The first damage met in each table is noted.
  void tableDamaged(std::string const& table, std::string const& message);

  bool empty() const { return notes_.empty(); }
  std::string const& text() const { return text_; }

 private:
  void note(std::string const& subject, std::string text);

  std::vector<std::string> notes_;  // the subject of each note, in order
  std::string text_;
};

// The trace handle "IgmpCapiModel" of the show models, made on first use.
Qel::TraceHandle const& _defaultTraceHandle();

class ShowIpIgmpGroups : public Qel::PtrInterface {
 public:
  enum AttrId : uint32_t {
    gmpStatusAttrId = 130,
    igmpQuipuStatusAttrId,
    ipStatusAttrId,
    capiModelAttrId,
    setupAttrId,
    renderAttrId,
  };

  ShowIpIgmpGroups(Qel::Ptr<Routing::Gmp::Quipu::Status const> gmpStatus,
                   Qel::Ptr<Igmp::Quipu::Status const> igmpQuipuStatus, Qel::Ptr<Ip::Status const> ipStatus);
  ~ShowIpIgmpGroups() override;
  Qel::QelType const* fwkType() const override { return &_qelType; }

  Qel::Ptr<Routing::Gmp::Quipu::Status const> const& gmpStatus() const { return gmpStatus_; }
  Qel::Ptr<Igmp::Quipu::Status const> const& igmpQuipuStatus() const { return igmpQuipuStatus_; }
  Qel::Ptr<Ip::Status const> const& ipStatus() const { return ipStatus_; }
  Qel::Ptr<IgmpGroups> const& capiModel() const { return capiModel_; }
  void capiModelIs(Qel::Ptr<IgmpGroups> const& root) noexcept { capiModel_ = root; }
  std::string const& incomplete() const { return unread_.text(); }

  // The groups of the membership table that have an IGMP group record, in
  // ascending (group, interface) order; with `detail`, each with its
  // interface's address and its sources.
  void setup(bool detail, Velto::IntfId intfId, Velto::IpAddr grpAddr);
  void render(uint32_t fd, uint32_t fmt, bool detail, Velto::IntfId intfId, Velto::IpAddr grpAddr);

  static Qel::QelType const _qelType;

 private:
  void print(cliprint::Printer& printer, bool detail) const;

  Qel::Ptr<Routing::Gmp::Quipu::Status const> const gmpStatus_;
  Qel::Ptr<Igmp::Quipu::Status const> const igmpQuipuStatus_;
  Qel::Ptr<Ip::Status const> const ipStatus_;
  Qel::Ptr<IgmpGroups> capiModel_;
  Unread unread_;
};

class ShowIpIgmpInterface : public Qel::PtrInterface {
 public:
  enum AttrId : uint32_t {
    gmpStatusAttrId = 130,
    igmpQuipuStatusAttrId,
    igmpConfigAttrId,
    igmpStatusAttrId,
    ipStatusAttrId,
    mfibVrfConfigAttrId,
    capiModelAttrId,
    setupAttrId,
    renderAttrId,
  };

  ShowIpIgmpInterface(Qel::Ptr<Routing::Gmp::Quipu::Status const> gmpStatus,
                      Qel::Ptr<Igmp::Quipu::Status const> igmpQuipuStatus,
                      Qel::Ptr<Routing::Igmp::Config const> igmpConfig,
                      Qel::Ptr<Routing::Igmp::Status const> igmpStatus, Qel::Ptr<Ip::Status const> ipStatus,
                      Qel::Ptr<Routing::Multicast::Fib::VrfConfig const> mfibVrfConfig);
  ~ShowIpIgmpInterface() override;
  Qel::QelType const* fwkType() const override { return &_qelType; }

  Qel::Ptr<Routing::Gmp::Quipu::Status const> const& gmpStatus() const { return gmpStatus_; }
  Qel::Ptr<Igmp::Quipu::Status const> const& igmpQuipuStatus() const { return igmpQuipuStatus_; }
  Qel::Ptr<Routing::Igmp::Config const> const& igmpConfig() const { return igmpConfig_; }
  Qel::Ptr<Routing::Igmp::Status const> const& igmpStatus() const { return igmpStatus_; }
  Qel::Ptr<Ip::Status const> const& ipStatus() const { return ipStatus_; }
  Qel::Ptr<Routing::Multicast::Fib::VrfConfig const> const& mfibVrfConfig() const { return mfibVrfConfig_; }
  Qel::Ptr<IgmpInterfaces> const& capiModel() const { return capiModel_; }
  void capiModelIs(Qel::Ptr<IgmpInterfaces> const& root) noexcept { capiModel_ = root; }
  std::string const& incomplete() const { return unread_.text(); }

  // The interfaces of the group-management interface table whose IGMP
  // status is enabled, each with its address, multicast routing, querier
  // settings and state (when it has a querier record) and joined groups.
  void setup(Velto::IntfId intfFilter);
  void render(uint32_t fd, uint32_t fmt, Velto::IntfId intf);

  static Qel::QelType const _qelType;

 private:
  void print(cliprint::Printer& printer) const;

  Qel::Ptr<Routing::Gmp::Quipu::Status const> const gmpStatus_;
  Qel::Ptr<Igmp::Quipu::Status const> const igmpQuipuStatus_;
  Qel::Ptr<Routing::Igmp::Config const> const igmpConfig_;
  Qel::Ptr<Routing::Igmp::Status const> const igmpStatus_;
  Qel::Ptr<Ip::Status const> const ipStatus_;
  Qel::Ptr<Routing::Multicast::Fib::VrfConfig const> const mfibVrfConfig_;
  Qel::Ptr<IgmpInterfaces> capiModel_;
  Unread unread_;
};

class ShowIpIgmpMembership : public Qel::PtrInterface {
 public:
  enum AttrId : uint32_t {
    gmpQuipuStatusAttrId = 130,
    capiModelAttrId,
    setupAttrId,
    renderAttrId,
  };

  explicit ShowIpIgmpMembership(Qel::Ptr<Routing::Gmp::Quipu::Status const> gmpQuipuStatus);
  ~ShowIpIgmpMembership() override;
  Qel::QelType const* fwkType() const override { return &_qelType; }

  Qel::Ptr<Routing::Gmp::Quipu::Status const> const& gmpQuipuStatus() const { return gmpQuipuStatus_; }
  Qel::Ptr<IgmpMembership> const& capiModel() const { return capiModel_; }
  void capiModelIs(Qel::Ptr<IgmpMembership> const& root) noexcept { capiModel_ = root; }
  std::string const& incomplete() const { return unread_.text(); }

  // Every membership entry, by interface and group, its source in the
  // group's include set (filter mode 1) or exclude set (any other mode).
  void setup(Velto::IntfId intf, Velto::IpGenAddr const& grp);
  void render(uint32_t fd, uint32_t fmt, Velto::IntfId intf, Velto::IpGenAddr const& grp);

  static Qel::QelType const _qelType;

 private:
  void print(cliprint::Printer& printer) const;

  Qel::Ptr<Routing::Gmp::Quipu::Status const> const gmpQuipuStatus_;
  Qel::Ptr<IgmpMembership> capiModel_;
  Unread unread_;
};

// Factories: a new model with the inputs; "null ValidPtr" when allocation
// yields none.
Qel::Ptr<ShowIpIgmpGroups> showIpIgmpGroupsFactory(Qel::Ptr<Routing::Gmp::Quipu::Status const> gmpStatus,
                                                   Qel::Ptr<Igmp::Quipu::Status const> igmpQuipuStatus,
                                                   Qel::Ptr<Ip::Status const> ipStatus);
Qel::Ptr<ShowIpIgmpInterface> showIpIgmpInterfaceFactory(
    Qel::Ptr<Routing::Gmp::Quipu::Status const> gmpStatus, Qel::Ptr<Igmp::Quipu::Status const> igmpQuipuStatus,
    Qel::Ptr<Routing::Igmp::Config const> igmpConfig, Qel::Ptr<Routing::Igmp::Status const> igmpStatus,
    Qel::Ptr<Ip::Status const> ipStatus, Qel::Ptr<Routing::Multicast::Fib::VrfConfig const> mfibVrfConfig);
Qel::Ptr<ShowIpIgmpMembership> showIpIgmpMembershipFactory(
    Qel::Ptr<Routing::Gmp::Quipu::Status const> gmpQuipuStatus);

}  // namespace IgmpCapiModel
