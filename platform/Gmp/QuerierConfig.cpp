#include "Gmp/QuerierConfig.h"

#include "Qel/GenericIfImpl.h"

namespace Gmp::Igmp {

namespace {

constexpr uint32_t kSettableStreamed = 0xb80003ffu;
Qel::QelCtorArg const kNameArgs[] = {{"name", "Qel::Name"}, {nullptr, nullptr}};

Qel::QelAttr const kAttrs[] = {
    QEL_ENTITY_BASE_ATTRS(&QuerierConfig::_qelType),
    {"version", 258, &QuerierConfig::_qelType, &_qelType_IgmpVersion, nullptr, nullptr, nullptr, kSettableStreamed},
    {"queryInterval", 259, &QuerierConfig::_qelType, &Qel::Builtin<double>::_qelType, nullptr, nullptr, nullptr,
     kSettableStreamed},
    {"maxQueryResponseTime", 260, &QuerierConfig::_qelType, &Qel::Builtin<double>::_qelType, nullptr, nullptr,
     nullptr, kSettableStreamed},
    {"lastMemberQueryCount", 261, &QuerierConfig::_qelType, &Qel::Builtin<unsigned int>::_qelType, nullptr,
     nullptr, nullptr, kSettableStreamed},
    {"lastMemberQueryInterval", 262, &QuerierConfig::_qelType, &Qel::Builtin<double>::_qelType, nullptr, nullptr,
     nullptr, kSettableStreamed},
    {"startupQueryCount", 263, &QuerierConfig::_qelType, &Qel::Builtin<unsigned int>::_qelType, nullptr, nullptr,
     nullptr, kSettableStreamed},
};

// Stores a changed value and calls `on` on every notifiee (a NaN always
// counts as changed).
template <typename T, typename On>
void change(Qel::NotifieeList& list, T& field, T const& value, On on) {
  if (field == value) return;
  field = value;
  list.doVisitAs<QuerierConfig::NotifieeConst>([&](QuerierConfig::NotifieeConst* n) { (n->*on)(); });
}

}  // namespace

Qel::QelType const QuerierConfig::_qelType = Qel::GenericIfImpl::withNewEntityForAttrLog(
    Qel::GenericIfImpl::entityDescriptor("Gmp::Igmp::QuerierConfig", sizeof(QuerierConfig), &Qel::Entity::_qelType,
                                         kAttrs, uint32_t(sizeof(kAttrs) / sizeof(kAttrs[0])), kNameArgs,
                                         Qel::TypeFlags::lowBits | Qel::TypeFlags::entity | Qel::TypeFlags::attrLog),
    &Qel::newNamedEntityForAttrLog<QuerierConfig>);

namespace {
Qel::TypeRegistration const registration(&QuerierConfig::_qelType);
}  // namespace

QuerierConfig::QuerierConfig(Qel::Name name) : name_(std::move(name)) {}

QuerierConfig::~QuerierConfig() { notifiees_.deleteAll(); }

void QuerierConfig::zeroReferencesIs(bool) {
  notifiees_.doVisitAs<NotifieeConst>([](NotifieeConst* n) { n->onZeroReferences(); });
}

void QuerierConfig::versionIs(IgmpVersion value) { change(notifiees_, version_, value, &NotifieeConst::onVersion); }
void QuerierConfig::queryIntervalIs(double value) {
  change(notifiees_, queryInterval_, value, &NotifieeConst::onQueryInterval);
}
void QuerierConfig::maxQueryResponseTimeIs(double value) {
  change(notifiees_, maxQueryResponseTime_, value, &NotifieeConst::onMaxQueryResponseTime);
}
void QuerierConfig::lastMemberQueryCountIs(uint32_t value) {
  change(notifiees_, lastMemberQueryCount_, value, &NotifieeConst::onLastMemberQueryCount);
}
void QuerierConfig::lastMemberQueryIntervalIs(double value) {
  change(notifiees_, lastMemberQueryInterval_, value, &NotifieeConst::onLastMemberQueryInterval);
}
void QuerierConfig::startupQueryCountIs(uint32_t value) {
  change(notifiees_, startupQueryCount_, value, &NotifieeConst::onStartupQueryCount);
}

QEL_NAMED_CHILD_ATTRLOG_DEF(QuerierConfig)

QuerierConfig::NotifieeConst::~NotifieeConst() { qelNotifieeLeave(); }
void QuerierConfig::NotifieeConst::isRegisteredNotifieeIs(bool registered) { qelRegisteredIs(registered); }
void QuerierConfig::NotifieeConst::notifierIs(Qel::Ptr<Qel::PtrInterface const> const& notifier) {
  qelNotifierMoveTo(dynamic_cast<QuerierConfig const*>(notifier.ptr()));
}

}  // namespace Gmp::Igmp
