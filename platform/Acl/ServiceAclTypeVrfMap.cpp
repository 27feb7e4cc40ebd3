#include "Acl/ServiceAclTypeVrfMap.h"

#include "Qel/GenericIfImpl.h"

namespace Acl {

namespace {

Qel::QelCtorArg const kNameArgs[] = {{"name", "Qel::Name"}, {nullptr, nullptr}};
Qel::QelAttr const kAttrs[] = {
    QEL_ENTITY_BASE_ATTRS(&ServiceAclTypeVrfMap::_qelType),
    {"aclName", 258, &ServiceAclTypeVrfMap::_qelType, &Qel::Builtin<Qel::String>::_qelType, nullptr, nullptr,
     nullptr, 0xb80003ffu},
};

}  // namespace

Qel::QelType const ServiceAclTypeVrfMap::_qelType = Qel::GenericIfImpl::withNewEntityForAttrLog(
    Qel::GenericIfImpl::entityDescriptor("Acl::ServiceAclTypeVrfMap", sizeof(ServiceAclTypeVrfMap),
                                         &Qel::Entity::_qelType, kAttrs, uint32_t(sizeof(kAttrs) / sizeof(kAttrs[0])),
                                         kNameArgs,
                                         Qel::TypeFlags::lowBits | Qel::TypeFlags::entity | Qel::TypeFlags::attrLog),
    &Qel::newNamedEntityForAttrLog<ServiceAclTypeVrfMap>);

namespace {
Qel::TypeRegistration const registration(&ServiceAclTypeVrfMap::_qelType);
}  // namespace

ServiceAclTypeVrfMap::ServiceAclTypeVrfMap(Qel::Name name) : name_(std::move(name)) {}

ServiceAclTypeVrfMap::~ServiceAclTypeVrfMap() { notifiees_.deleteAll(); }

void ServiceAclTypeVrfMap::zeroReferencesIs(bool) {
  notifiees_.doVisitAs<NotifieeConst>([](NotifieeConst* n) { n->onZeroReferences(); });
}

void ServiceAclTypeVrfMap::aclNameIs(Qel::String const& value) {
  if (aclName_ == value) return;
  aclName_ = value;
  notifiees_.doVisitAs<NotifieeConst>([](NotifieeConst* n) { n->onAclName(); });
}

QEL_NAMED_CHILD_ATTRLOG_DEF(ServiceAclTypeVrfMap)

ServiceAclTypeVrfMap::NotifieeConst::~NotifieeConst() { qelNotifieeLeave(); }
void ServiceAclTypeVrfMap::NotifieeConst::isRegisteredNotifieeIs(bool registered) { qelRegisteredIs(registered); }
void ServiceAclTypeVrfMap::NotifieeConst::notifierIs(Qel::Ptr<Qel::PtrInterface const> const& notifier) {
  qelNotifierMoveTo(dynamic_cast<ServiceAclTypeVrfMap const*>(notifier.ptr()));
}

}  // namespace Acl
