/*
 * Implements a status entity with three attributes and its type descriptor. Each setter passes its
 * field and callback to change(), which stores a differing value and then calls that callback on
 * the notifiees. The descriptor is built without attribute log hooks, so changes leave the entity
 * through its notifiees.
 */
#include "Gmp/QuerierStatus.h"

#include "Qel/GenericIfImpl.h"

namespace Gmp::Igmp {

namespace {

constexpr uint32_t kSettable = 0xb80002ffu;

Qel::QelAttr const kAttrs[] = {
    QEL_ENTITY_BASE_ATTRS(&QuerierStatus::_qelType),
    {"state", 258, &QuerierStatus::_qelType, &_qelType_QuerierState, nullptr, nullptr, nullptr, kSettable},
    {"querierAddr", 259, &QuerierStatus::_qelType, &Velto::IpAddr::_qelType, nullptr, nullptr, nullptr, kSettable},
    {"querierVersion", 260, &QuerierStatus::_qelType, &_qelType_IgmpVersion, nullptr, nullptr, nullptr, kSettable},
};
// Holds just the terminating null row, which matches the constructor without arguments.
Qel::QelCtorArg const kNoArgs[] = {{nullptr, nullptr}};

template <typename T, typename On>
void change(Qel::NotifieeList& list, T& field, T const& value, On on) {
  // On a new entity stateIs(querierStateInitial) ends here without a notification;
  // stateIs(querierStateQuerier) stores 1 and calls onState.
  if (field == value) return;
  field = value;
  list.doVisitAs<QuerierStatus::NotifieeConst>([&](QuerierStatus::NotifieeConst* n) { (n->*on)(); });
}

}  // namespace

Qel::QelType const QuerierStatus::_qelType = Qel::GenericIfImpl::entityDescriptor(
    "Gmp::Igmp::QuerierStatus", sizeof(QuerierStatus), &Qel::Entity::_qelType, kAttrs,
    uint32_t(sizeof(kAttrs) / sizeof(kAttrs[0])), kNoArgs, Qel::TypeFlags::lowBits | Qel::TypeFlags::entity);

QuerierStatus::~QuerierStatus() { notifiees_.deleteAll(); }

void QuerierStatus::zeroReferencesIs(bool) {
  notifiees_.doVisitAs<NotifieeConst>([](NotifieeConst* n) { n->onZeroReferences(); });
}

void QuerierStatus::stateIs(QuerierState value) { change(notifiees_, state_, value, &NotifieeConst::onState); }
void QuerierStatus::querierAddrIs(Velto::IpAddr value) {
  change(notifiees_, querierAddr_, value, &NotifieeConst::onQuerierAddr);
}
void QuerierStatus::querierVersionIs(IgmpVersion value) {
  change(notifiees_, querierVersion_, value, &NotifieeConst::onQuerierVersion);
}

QuerierStatus::NotifieeConst::~NotifieeConst() { qelNotifieeLeave(); }
void QuerierStatus::NotifieeConst::isRegisteredNotifieeIs(bool registered) { qelRegisteredIs(registered); }
void QuerierStatus::NotifieeConst::notifierIs(Qel::Ptr<Qel::PtrInterface const> const& notifier) {
  // The dynamic_cast yields null for a notifier of another type, which keeps the unchecked cast in
  // notifier() valid.
  qelNotifierMoveTo(dynamic_cast<QuerierStatus const*>(notifier.ptr()));
}

}  // namespace Gmp::Igmp
