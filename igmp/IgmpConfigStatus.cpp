/*
 * Implements the writes and teardown of a status tree in which a root holds per-interface
 * entities, each with one querier child and a set of counted source groups. Scalar setters hand
 * the field, the new value and the matching callback to scalarIs. Child and member removals
 * announce themselves through notifiees_, so each destructor that has children removes them before
 * emptying that list.
 */
#include "igmp/IgmpConfigStatus.h"

#include "igmp/IgmpConfigEntityOps.h"
#include "igmp/runtime/Allocate.h"

namespace Routing::Igmp {

using detail::notifyAll;
using detail::notifyKey;
using detail::scalarIs;

// ---- StaticSourceGroup ----

IGMP_ENTITY_BASICS_DEF(StaticSourceGroup)

StaticSourceGroup::StaticSourceGroup(SourceGroup const& sourceGroup) : sourceGroup_(sourceGroup) {}

StaticSourceGroup::~StaticSourceGroup() { notifiees_.deleteAll(); }

// No name is stored; the map key, sourceGroup_, tells members apart.
Qel::Name StaticSourceGroup::name() const { return Qel::Name(); }

void StaticSourceGroup::refCountIs(uint16_t value) {
  scalarIs(notifiees_, refCount_, value, &NotifieeConst::onRefCount);
}

uint16_t StaticSourceGroup::refCountInc(uint16_t delta) {
  // The sum is computed as int and the cast brings it back to 16 bits: with refCount_ 5 and delta
  // 65535, 65540 becomes 4, a decrement by one.
  refCountIs(uint16_t(refCount_ + delta));
  return refCount_;
}

// ---- IntfStatus ----

IGMP_ENTITY_BASICS_DEF(IntfStatus)

IntfStatus::IntfStatus(Velto::IntfId intfId) : intfId_(intfId) {}

IntfStatus::~IntfStatus() {
  gmpQuerierStatusDel();
  staticSourceGroupDelAll();
  notifiees_.deleteAll();
  // The chain link, the map and the (already null) child pointer go with the
  // members, in that order.
}

Qel::Name IntfStatus::name() const { return Qel::Name(); }

void IntfStatus::enabledIs(bool value) { scalarIs(notifiees_, enabled_, value, &NotifieeConst::onEnabled); }

Qel::Ptr<::Gmp::Igmp::QuerierStatus> IntfStatus::gmpQuerierStatusIs() {
  if (gmpQuerierStatus_) return gmpQuerierStatus_;
  Qel::Ptr<::Gmp::Igmp::QuerierStatus> child = newGmpQuerierStatus();
  // Stored before notifying, so a callback that reads gmpQuerierStatus() finds the new child and
  // one that calls gmpQuerierStatusIs() gets it back instead of making a second.
  gmpQuerierStatus_ = detail::validPtr(child);
  notifyAll(notifiees_, &NotifieeConst::onGmpQuerierStatus);
  return child;
}

// Builds the child and links it to this entity, but neither stores it nor notifies;
// gmpQuerierStatusIs does both.
Qel::Ptr<::Gmp::Igmp::QuerierStatus> IntfStatus::newGmpQuerierStatus() {
  Qel::Ptr<::Gmp::Igmp::QuerierStatus> child = Qel::allocate<::Gmp::Igmp::QuerierStatus>();
  detail::validPtr(child)->parentAttrIdIs(gmpQuerierStatusAttrId);
  child->parentIs(this);
  return child;
}

Qel::Ptr<::Gmp::Igmp::QuerierStatus> IntfStatus::gmpQuerierStatusDel() {
  return detail::childDel(gmpQuerierStatus_, [this] { notifyAll(notifiees_, &NotifieeConst::onGmpQuerierStatus); });
}

IGMP_ENTITY_COLLECTION_DEF(IntfStatus, StaticSourceGroup, staticSourceGroup, StaticSourceGroup, SourceGroup const&,
                           SourceGroup const&)

// ---- Status ----

IGMP_ENTITY_BASICS_DEF(Status)

Status::Status(Qel::Name name) : name_(std::move(name)) {}

Status::~Status() {
  // A member still referenced elsewhere outlives this call, and its own destructor runs when the
  // last reference goes.
  intfStatusDelAll();
  notifiees_.deleteAll();
}

void Status::nameIsFromBackup(Qel::Name const& name) {
  if (!name_.sameText(name)) name_ = name;
}

IGMP_ENTITY_COLLECTION_DEF(Status, IntfStatus, intfStatus, IntfStatus, Velto::IntfId, Velto::IntfId)

void Status::initializedIs(bool value) { scalarIs(notifiees_, initialized_, value, &NotifieeConst::onInitialized); }

// ---- factories ----

Qel::Ptr<Status> statusFactory(Qel::Name name) { return detail::validated(Qel::allocate<Status>(std::move(name))); }

Qel::Ptr<IntfStatus> intfStatusFactory(Velto::IntfId intfId) {
  return detail::validated(Qel::allocate<IntfStatus>(intfId));
}

}  // namespace Routing::Igmp
