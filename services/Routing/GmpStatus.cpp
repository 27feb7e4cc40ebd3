/*
 * Backs a status entity that keeps two keyed tables and relays their changes to registered
 * notifiees. The constructor binds each table to a pair of member callbacks, so changes reported
 * by a table and changes made through the entity's own write and remove operations end in the same
 * notify functions. Those operations touch the table first and notify second, so a notifiee that
 * looks the key up sees the new state. Reparenting is handed on to both tables.
 */
#include "services/Routing/GmpStatus.h"

#include <ostream>
#include <utility>

#include "Qel/GenericIfImpl.h"
#include "Qel/Text.h"

namespace Routing::Gmp::Quipu {

namespace {

Qel::QelAttr const kStatusAttrs[] = {
    QEL_ENTITY_BASE_ATTRS(&Status::_qelType),
};

template <typename Visit>
void visit(Qel::NotifieeList& list, Visit const& fn) {
  list.doVisitAs<Status::NotifieeConst>(fn);
}

}  // namespace

Qel::String valueToStrep(IntfStatus const& status) {
  return Qel::String("Value('Routing::Gmp::Quipu::IntfStatus', ** {'key': " +
                     Velto::valueToStrep(status.key()).stringValue() +
                     ", 'enabled': " + Qel::valueToStrep(status.enabled()).stringValue() + "})");
}

std::ostream& operator<<(std::ostream& os, IntfStatus const& status) { return os << valueToStrep(status); }

constinit Qel::QelType const Status::_qelType = Qel::GenericIfImpl::entityDescriptor(
    "Routing::Gmp::Quipu::Status", sizeof(Status), &Qel::Entity::_qelType, kStatusAttrs,
    uint32_t(sizeof(kStatusAttrs) / sizeof(kStatusAttrs[0])), Qel::memberRootCtorArgs,
    Qel::MemberRootFlags::entityType);

// Binding waits for the constructor body because the callbacks walk notifiees_, which is declared
// after the tables and must already be constructed.
Status::Status(Qel::Name name) : name_(std::move(name)) {
  membership.entity(Qel::String("membership"), this, &Status::membershipNotify, &Status::membershipNotifyCollection);
  intfStatus.entity(Qel::String("intfStatus"), this, &Status::intfStatusNotify, &Status::intfStatusNotifyCollection);
}

// Notifiees go in the destructor body, while both tables are still alive; members are destroyed
// only afterwards.
Status::~Status() { notifiees_.deleteAll(); }

void Status::handleParent(Qel::Entity*) {
  membership.handleParent();
  intfStatus.handleParent();
}

void Status::membershipIs(Membership const& value) {
  membership.impl()->write(value, true);
  membershipNotify(value.key());
}

Membership Status::membershipDel(RouteIntfKey const& key) {
  MembershipValue removed;
  // An absent key returns here, before the notify call, so notifiees never hear of a removal that
  // changed nothing.
  if (!membership.impl()->remove(key, &removed)) return Membership();
  membershipNotify(key);
  return removed;
}

void Status::intfStatusIs(IntfStatus const& value) {
  intfStatus.impl()->write(value, true);
  intfStatusNotify(value.key());
}

IntfStatus Status::intfStatusDel(Velto::IntfId key) {
  IntfStatusValue removed;
  if (!intfStatus.impl()->remove(key, &removed)) return IntfStatus();
  intfStatusNotify(key);
  return removed;
}

void Status::membershipNotify(RouteIntfKey const& key) {
  visit(notifiees_, [&key](NotifieeConst* n) { n->onMembership(key); });
}

void Status::membershipNotifyCollection() {
  visit(notifiees_, [](NotifieeConst* n) { n->onMembership(); });
}

void Status::intfStatusNotify(Velto::IntfId key) {
  visit(notifiees_, [key](NotifieeConst* n) { n->onIntfStatus(key); });
}

void Status::intfStatusNotifyCollection() {
  visit(notifiees_, [](NotifieeConst* n) { n->onIntfStatus(); });
}

Qel::Ptr<Status> statusFactory(Qel::Name const& name) { return Qel::newTrackedObject<Status>(name); }

}  // namespace Routing::Gmp::Quipu
