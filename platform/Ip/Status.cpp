#include "Ip/Status.h"

#include "Qel/GenericIfImpl.h"

namespace Ip {

namespace {

using namespace Qel::MemberRootFlags;

Qel::QelCtorArg const kIntfIdArgs[] = {{"intfId", "Velto::IntfId"}, {nullptr, nullptr}};

Qel::QelAttr const kStatusAttrs[] = {
    QEL_ENTITY_BASE_ATTRS(&Status::_qelType),
    {"intfStatus", Status::intfStatusAttrId, &Status::_qelType, &IntfStatus::_qelType, &Velto::IntfId::_qelType,
     "intfId", kIntfIdArgs, collection},
};
Qel::QelAttr const kIntfStatusAttrs[] = {
    QEL_ENTITY_BASE_ATTRS(&IntfStatus::_qelType),
    {"intfId", 258, &IntfStatus::_qelType, &Velto::IntfId::_qelType, nullptr, nullptr, nullptr, key},
    {"addr", 259, &IntfStatus::_qelType, &Velto::IpAddr::_qelType, nullptr, nullptr, nullptr, settable},
    {"vrfName", 260, &IntfStatus::_qelType, &L3::VrfName::_qelType, nullptr, nullptr, nullptr, settable},
};

template <size_t N>
constexpr uint32_t countOf(Qel::QelAttr const (&)[N]) {
  return uint32_t(N);
}

template <typename T, typename On>
void change(Qel::NotifieeList& list, T& field, T const& value, On on) {
  if (field == value) return;
  field = value;
  list.doVisitAs<IntfStatus::NotifieeConst>([&](IntfStatus::NotifieeConst* n) { (n->*on)(); });
}

}  // namespace

Qel::QelType const Status::_qelType =
    Qel::GenericIfImpl::entityDescriptor("Ip::Status", sizeof(Status), &Qel::Entity::_qelType, kStatusAttrs,
                                         countOf(kStatusAttrs), Qel::memberRootCtorArgs, entityType);
Qel::QelType const IntfStatus::_qelType =
    Qel::GenericIfImpl::entityDescriptor("Ip::IntfStatus", sizeof(IntfStatus), &Qel::Entity::_qelType,
                                         kIntfStatusAttrs, countOf(kIntfStatusAttrs), kIntfIdArgs, entityType);

// ---- IntfStatus ----

IntfStatus::~IntfStatus() { notifiees_.deleteAll(); }

void IntfStatus::addrIs(Velto::IpAddr value) { change(notifiees_, addr_, value, &NotifieeConst::onAddr); }
void IntfStatus::vrfNameIs(L3::VrfName const& value) {
  change(notifiees_, vrfName_, value, &NotifieeConst::onVrfName);
}

Qel::Ptr<Status> statusFactory(Qel::Name const& name) { return Qel::newTrackedObject<Status>(name); }

}  // namespace Ip
