/*
 * Implements the setters, teardown and factories of the per-VRF clear requests and completions.
 * Scalar setters hand their field, the new value and one notifiee callback to scalarIs, while the
 * per-key collection methods come from a shared macro. Requests and completions are separate
 * entities: nothing here compares a request time with a completion time or copies one to the
 * other.
 */
#include "igmp/IgmpConfigClear.h"

#include "igmp/IgmpConfigEntityOps.h"
#include "igmp/runtime/Allocate.h"

namespace Routing::Igmp {

using detail::notifyAll;
using detail::notifyKey;
using detail::scalarIs;

// ---- ClearConfig ----

IGMP_ENTITY_BASICS_DEF(ClearConfig)

ClearConfig::ClearConfig(L3::VrfName vrfName) : vrfName_(std::move(vrfName)), intfIdToClear_(Qel::String()) {}

ClearConfig::~ClearConfig() { notifiees_.deleteAll(); }

// The entry is identified by vrfName(), which is also its map key, so the entity name stays
// default-built.
Qel::Name ClearConfig::name() const { return Qel::Name(); }

// Leaves clearGrpRequestTime_ alone: a new address and a new request time are two calls with two
// separate callbacks.
void ClearConfig::gAddrToClearIs(Velto::IpAddr value) {
  scalarIs(notifiees_, gAddrToClear_, value, &NotifieeConst::onGAddrToClear);
}

void ClearConfig::intfIdToClearIs(Velto::IntfId value) {
  scalarIs(notifiees_, intfIdToClear_, value, &NotifieeConst::onIntfIdToClear);
}

// A request is heard only when its time differs from the stored one. The field starts at 0.0, so a
// first request at 0.0 goes unnoticed, 5.0 is stored and announced, and a second 5.0 is silent.
void ClearConfig::clearGrpRequestTimeIs(double const& value) {
  scalarIs(notifiees_, clearGrpRequestTime_, value, &NotifieeConst::onClearGrpRequestTime);
}

void ClearConfig::clearStatsRequestTimeIs(double const& value) {
  scalarIs(notifiees_, clearStatsRequestTime_, value, &NotifieeConst::onClearStatsRequestTime);
}

// ---- ClearConfigColl ----

IGMP_ENTITY_BASICS_DEF(ClearConfigColl)

L3::VrfName ClearConfigColl::defaultVrfName() { return L3::VrfName("default"); }

// Should the "default" entry fail, the members already built (map, name,
// list) are torn down by the language and the error passes on.
ClearConfigColl::ClearConfigColl(Qel::Name name) : name_(std::move(name)) { vrfClearConfigIs(defaultVrfName()); }

// The entries go first, while the notifiees are still attached; with the two calls swapped, no
// notifiee would be left to hear of the removals.
ClearConfigColl::~ClearConfigColl() {
  vrfClearConfigDelAll();
  notifiees_.deleteAll();
}

// Equal text keeps the Name already held. No notifiee is called either way.
void ClearConfigColl::nameIsFromBackup(Qel::Name const& name) {
  if (!name_.sameText(name)) name_ = name;
}

// The key type is given twice: the const reference that the methods take, then the plain value
// type.
IGMP_ENTITY_COLLECTION_DEF(ClearConfigColl, ClearConfig, vrfClearConfig, VrfClearConfig, L3::VrfName const&,
                           L3::VrfName)

void ClearConfigColl::doInit() { vrfClearConfigIs(defaultVrfName()); }

// ---- ClearStatus ----

IGMP_ENTITY_BASICS_DEF(ClearStatus)

ClearStatus::ClearStatus(L3::VrfName vrfName) : vrfName_(std::move(vrfName)) {}

ClearStatus::~ClearStatus() { notifiees_.deleteAll(); }

Qel::Name ClearStatus::name() const { return Qel::Name(); }

void ClearStatus::lastGrpClearTimeIs(double const& value) {
  scalarIs(notifiees_, lastGrpClearTime_, value, &NotifieeConst::onLastGrpClearTime);
}

void ClearStatus::lastStatsClearTimeIs(double const& value) {
  scalarIs(notifiees_, lastStatsClearTime_, value, &NotifieeConst::onLastStatsClearTime);
}

// ---- ClearStatusColl ----

IGMP_ENTITY_BASICS_DEF(ClearStatusColl)

ClearStatusColl::ClearStatusColl(Qel::Name name) : name_(std::move(name)) {}

ClearStatusColl::~ClearStatusColl() {
  vrfClearStatusDelAll();
  notifiees_.deleteAll();
}

void ClearStatusColl::nameIsFromBackup(Qel::Name const& name) {
  if (!name_.sameText(name)) name_ = name;
}

IGMP_ENTITY_COLLECTION_DEF(ClearStatusColl, ClearStatus, vrfClearStatus, VrfClearStatus, L3::VrfName const&,
                           L3::VrfName)

// ---- factories ----

Qel::Ptr<ClearConfigColl> clearConfigCollFactory(Qel::Name name) {
  // The "default" entry is made inside the constructor, so an error from it leaves through
  // allocate() and validated() is not reached.
  return detail::validated(Qel::allocate<ClearConfigColl>(std::move(name)));
}

Qel::Ptr<ClearConfig> clearConfigFactory(L3::VrfName vrfName) {
  return detail::validated(Qel::allocate<ClearConfig>(std::move(vrfName)));
}

Qel::Ptr<ClearStatusColl> clearStatusCollFactory(Qel::Name name) {
  return detail::validated(Qel::allocate<ClearStatusColl>(std::move(name)));
}

Qel::Ptr<ClearStatus> clearStatusFactory(L3::VrfName vrfName) {
  return detail::validated(Qel::allocate<ClearStatus>(std::move(vrfName)));
}

}  // namespace Routing::Igmp
