/*
 * Describes VrfConfig and Vrf to the Qel type system through static attribute tables and type
 * descriptors, and supplies the setter and stream readers behind them. An arriving attribute log
 * creates its root through the factory given in makeType, then decodes each VRF with readKey and
 * readValue.
 */
#include "Routing/MfibVrfConfig.h"

#include "Qel/GenericIfImpl.h"
#include "Qel/NboAttrLog.h"

namespace Routing::Multicast::Fib {

namespace {

using namespace Qel::MemberRootFlags;

// Ends with a null pair. It serves both as the vrf collection's arguments and as Vrf's own
// constructor arguments.
Qel::QelCtorArg const kVrfNameArgs[] = {{"vrfName", "L3::VrfName"}, {nullptr, nullptr}};

// Vrf::_qelType is defined further down; only its address is taken here, so the order does no
// harm.
Qel::QelAttr const kVrfConfigAttrs[] = {
    QEL_ENTITY_BASE_ATTRS(&VrfConfig::_qelType),
    {"vrf", VrfConfig::vrfAttrId, &VrfConfig::_qelType, &Vrf::_qelType, &L3::VrfName::_qelType, "vrfName",
     kVrfNameArgs, collection | Qel::AttrFlags::streamed},
};
Qel::QelAttr const kVrfAttrs[] = {
    QEL_ENTITY_BASE_ATTRS(&Vrf::_qelType),
    {"vrfName", 258, &Vrf::_qelType, &L3::VrfName::_qelType, nullptr, nullptr, nullptr, key},
    {"routingEnabled", 259, &Vrf::_qelType, &Qel::Builtin<bool>::_qelType, nullptr, nullptr, nullptr, settable},
};

// Deduces the length from the array itself, so adding an attribute row cannot leave a stale count.
template <size_t N>
constexpr uint32_t countOf(Qel::QelAttr const (&)[N]) {
  return uint32_t(N);
}

constexpr Qel::QelType makeType() {
  return Qel::GenericIfImpl::withNewEntityForAttrLog(
      Qel::GenericIfImpl::entityDescriptor("Routing::Multicast::Fib::VrfConfig", sizeof(VrfConfig),
                                           &Qel::Entity::_qelType, kVrfConfigAttrs, countOf(kVrfConfigAttrs),
                                           Qel::memberRootCtorArgs, entityType | Qel::TypeFlags::attrLog),
      [](Qel::Ptr<Qel::NboAttrLog::In> const& in, Qel::PtrInterface::NotifieeConst::Qel_BitSet,
         unsigned int) -> Qel::Ptr<Qel::Entity> {
        // The string read next from the log becomes the new root's name.
        if (!in) Qel::throwRangeException("null ValidPtr");
        return Qel::Ptr<Qel::Entity>(vrfConfigFactory(Qel::Name(in->nextString())));
      });
}

}  // namespace

Qel::QelType const VrfConfig::_qelType = makeType();

namespace {
// Stands after VrfConfig::_qelType because objects in one source file are initialized in order of
// definition.
Qel::TypeRegistration const registration(&VrfConfig::_qelType);
}  // namespace
Qel::QelType const Vrf::_qelType =
    Qel::GenericIfImpl::entityDescriptor("Routing::Multicast::Fib::Vrf", sizeof(Vrf), &Qel::Entity::_qelType,
                                         kVrfAttrs, countOf(kVrfAttrs), kVrfNameArgs, entityType);

// ---- Vrf ----

Vrf::~Vrf() { notifiees_.deleteAll(); }

void Vrf::routingEnabledIs(bool value) {
  // Setting the same value again notifies nobody, so replaying a record is harmless.
  if (value == routingEnabled_) return;
  routingEnabled_ = value;
  notifiees_.doVisitAs<NotifieeConst>([](NotifieeConst* n) { n->onRoutingEnabled(); });
  // Runs after the VRF's own notifiees, with the new value already stored. Without a VrfConfig
  // parent the cast gives null and only the VRF's own notifiees hear of the change.
  if (auto* const root = dynamic_cast<VrfConfig*>(parent())) root->memberChanged(vrfName_);
}

// ---- VrfConfig ----

// A name over 100 bytes raises the range error: the record is refused.
VrfStream::Key VrfStream::readKey(Qel::NboAttrLog::In& in) { return L3::VrfName(in.nextString()); }
// Must consume the field right after the name taken by readKey, as the record holds them in that
// order.
VrfStream::Value VrfStream::readValue(Qel::NboAttrLog::In& in) { return in.nextbool(); }

Qel::Ptr<VrfConfig> vrfConfigFactory(Qel::Name const& name) { return Qel::newTrackedObject<VrfConfig>(name); }

}  // namespace Routing::Multicast::Fib
