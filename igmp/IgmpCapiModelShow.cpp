// The show models' construction, notes of what a setup could not read, the
// trace handle and the render frame (the commands' setups and printing are
// in IgmpCapiModelShow<Command>.cpp, the descriptors in
// IgmpCapiModelShowTypes.cpp).

#include "igmp/IgmpCapiModelShow.h"

#include <utility>

#include "Ip/Status.h"
#include "Routing/MfibVrfConfig.h"
#include "igmp/IgmpCapiModelShowFrame.h"
#include "igmp/IgmpConfigEntities.h"
#include "igmp/IgmpConfigStatus.h"
#include "igmp/IgmpConfigEntityOps.h"
#include "igmp/IgmpStatusEntity.h"
#include "igmp/runtime/Allocate.h"
#include "services/Routing/GmpStatus.h"

namespace IgmpCapiModel {

// This is the class's only virtual function defined outside the class body, so under the Itanium
// C++ ABI its vtable and type information are emitted with this unit.
PartialOutputException::~PartialOutputException() = default;

// ---- what a setup could not read ----

void Unread::inputMissing(char const* input) { note(std::string("input ") + input, std::string("no input ") + input); }

// The message stays out of the subject, so a second damage in the same table counts as already
// noted even when its message differs.
void Unread::tableDamaged(std::string const& table, std::string const& message) {
  note("table " + table, "table " + table + " is damaged: " + message);
}

// Keeps one entry per subject. The "input " and "table " prefixes stop an input and a table of the
// same name from hiding each other. Noting input ipStatus twice and then a damaged table T gives
// "no input ipStatus; table T is damaged: ...".
void Unread::note(std::string const& subject, std::string text) {
  for (std::string const& s : notes_) {
    if (s == subject) return;
  }
  // Subject and text grow together, because empty() looks at the subjects while text() returns the
  // joined string.
  notes_.push_back(subject);
  if (!text_.empty()) text_ += "; ";
  text_ += text;
}

// ---- tracing ----

Qel::TraceHandle const& _defaultTraceHandle() {
  // Built on the first call, so code running during static initialization can trace without
  // depending on the order of units.
  static Qel::TraceHandle const handle("IgmpCapiModel");
  return handle;
}

namespace frame {

// The level is tested first, so a disabled trace builds no helper and formats nothing.
void trace(TraceSite const& site, char const* text) {
  Qel::TraceHandle const& handle = _defaultTraceHandle();
  if (!handle.enabled(8)) return;
  Qel::TraceHelper(handle, 8, "IgmpCapiModel", site.line, site.operation).stream() << text;
}

Velto::IntfId const& anyInterface() {
  static Velto::IntfId const empty{Qel::String()};
  return empty;
}

// ---- the render frame ----

Frame::Frame(TraceSite const& site, char const* signature) { trace(site, signature); }

// Must run before finish, which uses the printer unchecked. The frame owns the printer, so the
// returned reference dies with the frame or at another start.
cliprint::Printer& Frame::start(uint32_t fd, uint32_t fmt) {
  cliprint::initPrinterConfig(config_, fd, fmt);
  printer_ = std::make_unique<cliprint::Printer>(config_);
  printer_->start();
  return *printer_;
}

// Returns normally only for whole output. An interruption is tested first, so when there are
// unread notes as well, the cause is interrupted and the notes are not printed.
void Frame::finish(Unread const& unread) {
  using Cause = PartialOutputException::Cause;
  if (wasInterrupted()) {
    std::string const line = "exiting " + interrupted_ + "\n";
    // The output is ended before the throw, so it is already closed when the exception unwinds the
    // frame. The second argument is the bare reason, without "exiting" or the newline.
    printer_->endPartial(line.c_str(), interrupted_.c_str());
    throw PartialOutputException(Cause::interrupted, interrupted_);
  }
  if (!unread.empty()) {
    std::string const line = "% Output is partial: " + unread.text() + "\n";
    printer_->endPartial(line.c_str(), unread.text().c_str());
    throw PartialOutputException(Cause::unreadable, unread.text());
  }
  printer_->end();
}

}  // namespace frame

// ---- construction ----

namespace {
using Routing::Igmp::detail::validated;
}  // namespace

// Null inputs are stored as they come. The output tree stays null until setup or capiModelIs
// stores one.
ShowIpIgmpGroups::ShowIpIgmpGroups(Qel::Ptr<Routing::Gmp::Quipu::Status const> gmpStatus,
                                   Qel::Ptr<Igmp::Quipu::Status const> igmpQuipuStatus,
                                   Qel::Ptr<Ip::Status const> ipStatus)
    : gmpStatus_(std::move(gmpStatus)), igmpQuipuStatus_(std::move(igmpQuipuStatus)), ipStatus_(std::move(ipStatus)) {}
// Defined here, where the entity headers are included, since the class's header only
// forward-declares some of the input types.
ShowIpIgmpGroups::~ShowIpIgmpGroups() = default;

// The inputs are const members, so another set of entities needs a new model.
ShowIpIgmpInterface::ShowIpIgmpInterface(Qel::Ptr<Routing::Gmp::Quipu::Status const> gmpStatus,
                                         Qel::Ptr<Igmp::Quipu::Status const> igmpQuipuStatus,
                                         Qel::Ptr<Routing::Igmp::Config const> igmpConfig,
                                         Qel::Ptr<Routing::Igmp::Status const> igmpStatus,
                                         Qel::Ptr<Ip::Status const> ipStatus,
                                         Qel::Ptr<Routing::Multicast::Fib::VrfConfig const> mfibVrfConfig)
    : gmpStatus_(std::move(gmpStatus)),
      igmpQuipuStatus_(std::move(igmpQuipuStatus)),
      igmpConfig_(std::move(igmpConfig)),
      igmpStatus_(std::move(igmpStatus)),
      ipStatus_(std::move(ipStatus)),
      mfibVrfConfig_(std::move(mfibVrfConfig)) {}
ShowIpIgmpInterface::~ShowIpIgmpInterface() = default;

ShowIpIgmpMembership::ShowIpIgmpMembership(Qel::Ptr<Routing::Gmp::Quipu::Status const> gmpQuipuStatus)
    : gmpQuipuStatus_(std::move(gmpQuipuStatus)) {}
ShowIpIgmpMembership::~ShowIpIgmpMembership() = default;

Qel::Ptr<ShowIpIgmpGroups> showIpIgmpGroupsFactory(Qel::Ptr<Routing::Gmp::Quipu::Status const> gmpStatus,
                                                   Qel::Ptr<Igmp::Quipu::Status const> igmpQuipuStatus,
                                                   Qel::Ptr<Ip::Status const> ipStatus) {
  // The check covers the new model only: the result is never null, though the inputs inside it may
  // be.
  return validated(
      Qel::allocate<ShowIpIgmpGroups>(std::move(gmpStatus), std::move(igmpQuipuStatus), std::move(ipStatus)));
}

Qel::Ptr<ShowIpIgmpInterface> showIpIgmpInterfaceFactory(
    Qel::Ptr<Routing::Gmp::Quipu::Status const> gmpStatus, Qel::Ptr<Igmp::Quipu::Status const> igmpQuipuStatus,
    Qel::Ptr<Routing::Igmp::Config const> igmpConfig, Qel::Ptr<Routing::Igmp::Status const> igmpStatus,
    Qel::Ptr<Ip::Status const> ipStatus, Qel::Ptr<Routing::Multicast::Fib::VrfConfig const> mfibVrfConfig) {
  return validated(Qel::allocate<ShowIpIgmpInterface>(std::move(gmpStatus), std::move(igmpQuipuStatus),
                                                      std::move(igmpConfig), std::move(igmpStatus),
                                                      std::move(ipStatus), std::move(mfibVrfConfig)));
}

Qel::Ptr<ShowIpIgmpMembership> showIpIgmpMembershipFactory(
    Qel::Ptr<Routing::Gmp::Quipu::Status const> gmpQuipuStatus) {
  return validated(Qel::allocate<ShowIpIgmpMembership>(std::move(gmpQuipuStatus)));
}

}  // namespace IgmpCapiModel
