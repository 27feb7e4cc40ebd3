#include "igmp/IgmpConfigAttrLog.h"

#include <string_view>

#include "Qel/Exception.h"

namespace Routing::Igmp {

using Qel::AttributeId;
using Qel::Ptr;
using Qel::SaAttr;
namespace Log = Qel::NboAttrLog;

namespace {

constexpr SaAttr kIntfConfigSaAttrs[] = {
    {IntfConfig::enabledAttrId, 0x2, SaAttr::scalar, "enabled", 0, 1},
    {IntfConfig::implicitlyEnabledAttrId, 0x4, SaAttr::scalar, "implicitlyEnabled", 0, 1},
    {IntfConfig::versionDefaultAttrId, 0x8, SaAttr::scalar, "versionDefault", 1, 0},
    {IntfConfig::lastMemberQueryCountDefaultAttrId, 0x10, SaAttr::scalar, "lastMemberQueryCountDefault", 0, 4},
    {IntfConfig::lastMemberQueryIntervalDefaultAttrId, 0x20, SaAttr::scalar, "lastMemberQueryIntervalDefault", 0, 4},
    {IntfConfig::queryResponseIntervalDefaultAttrId, 0x40, SaAttr::scalar, "queryResponseIntervalDefault", 0, 4},
    {IntfConfig::queryIntervalDefaultAttrId, 0x80, SaAttr::scalar, "queryIntervalDefault", 0, 4},
    {IntfConfig::startupQueryCountDefaultAttrId, 0x100, SaAttr::scalar, "startupQueryCountDefault", 0, 4},
    {IntfConfig::startupQueryIntervalDefaultAttrId, 0x200, SaAttr::scalar, "startupQueryIntervalDefault", 0, 4},
    {IntfConfig::gmpQuerierConfigAttrId, 0x400, SaAttr::ownedChild, "gmpQuerierConfig", 1, 0},
    {IntfConfig::staticJoinAclAttrId, 0x800, SaAttr::valueCollection, "staticJoinAcl", 1, 0},
    {IntfConfig::staticJoinSourceGroupAttrId, 0x1000, SaAttr::valueCollection, "staticJoinSourceGroup", 1, 0},
    {IntfConfig::routerAlertConfigOptionAttrId, 0x2000, SaAttr::scalar, "routerAlertConfigOption", 1, 0},
};
constexpr Qel::SaAttrTable kIntfConfigSaTable{kIntfConfigSaAttrs, 13};

constexpr SaAttr kConfigSaAttrs[] = {
    {Config::intfConfigAttrId, 0x2, SaAttr::entityCollection, "intfConfig", 1, 0},
    {Config::reviewLoopQuantumAttrId, 0x4, SaAttr::scalar, "reviewLoopQuantum", 1, 0},
    {Config::serviceAclTypeVrfMapAttrId, 0x8, SaAttr::ownedChild, "serviceAclTypeVrfMap", 1, 0},
};
constexpr Qel::SaAttrTable kConfigSaTable{kConfigSaAttrs, 3};

// Applies an incoming value through the entity's setter, or, on the handler
// path, runs the adapter's own handler.
template <typename A, typename E, typename V, typename S>
void applyOrHandle(bool applying, A* adapter, E* entity, V const& value, S setter, void (A::*handler)()) {
  if (applying) {
    (entity->*setter)(value);
  } else {
    (adapter->*handler)();
  }
}

// The named child of a streamed parent of type P: the parent's adapter on
// `out` takes it up; other names go to the base type's hook.
template <typename P>
void childAttrLogFor(Qel::QelType const* type, char const* attrName, Ptr<Qel::PtrInterface> const& child,
                     Ptr<Log::Out> const& out, std::initializer_list<std::pair<char const*, AttributeId>> names) {
  std::string_view const name(attrName ? attrName : "");
  for (auto const& [known, attrId] : names) {
    if (name != known) continue;
    auto* const entity = dynamic_cast<Qel::Entity*>(child.ptr());
    P* const parent = entity ? dynamic_cast<P*>(entity->parent()) : nullptr;
    auto const adapter =
        parent && out ? Qel::ptr_cast<typename P::QelNboAttrLogSa>(parent->qelNboAttrLogSa(out)) : nullptr;
    if (adapter) adapter->qelChildAttrLogIs(attrId, child);  // no streamed parent: nothing to attach to
    return;
  }
  Qel::QelType const* const base = type ? type->baseType : nullptr;
  if (base && base->childAttrLogIs) base->childAttrLogIs(base, attrName, child, out);
}

}  // namespace

// ---- IntfConfig ----

IntfConfig::QelNboAttrLogSa::FlowOut::FlowOut(Ptr<Out> const& out, Ptr<Qel::StreamAdapter> const& adapter,
                                              Qel::ConnectDesc const& desc, bool flag, AttributeId start)
    : AttrLogSaFlowOut(out, adapter, desc, flag, start, kIntfConfigSaTable) {}

IntfConfig::QelNboAttrLogSa::FlowOut::~FlowOut() = default;

IntfConfig::QelNboAttrLogSa::QelNboAttrLogSa(Flags const& flags, Ptr<IntfConfig> const& entity, unsigned int word,
                                             Ptr<Out> const& out, Qel::PtrInterface* owner)
    : AttrLogSa(flags, word, out, owner, kIntfConfigSaTable) {
  bindEntity(entity, QelNboAttrLogSaAdapter_::QelNboAttrLogSaAdapter_Is(entity, this));
}

IntfConfig::QelNboAttrLogSa::~QelNboAttrLogSa() = default;

Ptr<IntfConfig::QelNboAttrLogSa> IntfConfig::QelNboAttrLogSa::QelNboAttrLogSaIs(Flags const& flags,
                                                                               Ptr<IntfConfig> const& entity,
                                                                               unsigned int word, Ptr<Out> const& out,
                                                                               Qel::PtrInterface* owner) {
  return Qel::newAttrLogSa<QelNboAttrLogSa>(flags, entity, word, out, owner);
}

IntfConfig* IntfConfig::QelNboAttrLogSa::entity() const {
  return static_cast<IntfConfig*>(const_cast<Qel::PtrInterface*>(qelNotifier()));
}

Ptr<IntfConfig::QelNboAttrLogSa::FlowOut> IntfConfig::QelNboAttrLogSa::flowOut() const {
  return Ptr<FlowOut>(static_cast<FlowOut*>(Qel::StreamAdapter::flowOut().ptr()));
}

Ptr<Log::FlowOut> IntfConfig::QelNboAttrLogSa::flowOutIs(Ptr<Out> const& out, Qel::ConnectDesc const& desc, bool flag,
                                                         AttributeId start) {
  return newFlowOut<FlowOut>(this, out, desc, flag, start);
}

Ptr<Qel::StreamAdapter> IntfConfig::QelNboAttrLogSa::cloneSa() {
  Flags const flags(qelFlags().value() & Flags::notificationBitMask());
  return QelNboAttrLogSaIs(flags, notifier(), 1, demuxer() ? demuxer()->out() : nullptr, owner());
}

void IntfConfig::QelNboAttrLogSa::freeResyncState(Ptr<Log::FlowOut> const& flowOut) {
  if (!flowOut || !flowOut->bookmark()) return;
  if (flowOut->attrId() == staticJoinAclAttrId) (void)Log::qelFlowOutBookmarkDeq<Qel::String>(flowOut);
  if (flowOut->attrId() == staticJoinSourceGroupAttrId) (void)Log::qelFlowOutBookmarkDeq<SourceGroup>(flowOut);
}

void IntfConfig::QelNboAttrLogSa::doSerializeOrphan() {
  writeOrphan(&IntfConfig::_qelType, [this](Ptr<Out> const& out) { out << entity()->intfId(); });
}

void IntfConfig::QelNboAttrLogSa::writeScalar(Ptr<Out> const& out, AttributeId id) {
  IntfConfig const* const e = entity();
  switch (id) {
    case enabledAttrId: out << e->enabled(); break;
    case implicitlyEnabledAttrId: out << e->implicitlyEnabled(); break;
    case versionDefaultAttrId: out << int(e->versionDefault()); break;
    case lastMemberQueryCountDefaultAttrId: out << e->lastMemberQueryCountDefault(); break;
    case lastMemberQueryIntervalDefaultAttrId: out << e->lastMemberQueryIntervalDefault(); break;
    case queryResponseIntervalDefaultAttrId: out << e->queryResponseIntervalDefault(); break;
    case queryIntervalDefaultAttrId: out << e->queryIntervalDefault(); break;
    case startupQueryCountDefaultAttrId: out << e->startupQueryCountDefault(); break;
    case startupQueryIntervalDefaultAttrId: out << e->startupQueryIntervalDefault(); break;
    case routerAlertConfigOptionAttrId: out << int(e->routerAlertConfigOption()); break;
    default: break;
  }
}

void IntfConfig::QelNboAttrLogSa::onMember(AttributeId attrId, void* key) {
  if (!key) return;
  if (attrId == staticJoinAclAttrId || attrId == -staticJoinAclAttrId) {
    onStaticJoinAcl(*static_cast<Qel::String*>(key));
  } else if (attrId == staticJoinSourceGroupAttrId || attrId == -staticJoinSourceGroupAttrId) {
    onStaticJoinSourceGroup(*static_cast<SourceGroup*>(key));
  }
}

void IntfConfig::QelNboAttrLogSa::handleAttrDeserialization(AttributeId attrId, DeserializationOptions options,
                                                            unsigned int n, Ptr<In> const& in) {
  IsActiveAnchor anchor;
  Ptr<In> const input = deserializationInput(attrId, in, anchor);
  if (!input) return;
  bool const applying = !in;
  Ptr<Log::FlowIn> const hold = demuxer() ? demuxer()->flowIn(entityId()) : nullptr;
  IntfConfig* const e = entity();
  using Sa = QelNboAttrLogSa;
  switch (attrId) {
    case Log::syncModeAttrId: handleAttrDeserializationSyncMode(input); return;
    case enabledAttrId:
      return applyOrHandle(applying, this, e, input->nextbool(), &IntfConfig::enabledIs, &Sa::onEnabled);
    case implicitlyEnabledAttrId:
      return applyOrHandle(applying, this, e, input->nextbool(), &IntfConfig::implicitlyEnabledIs,
                           &Sa::onImplicitlyEnabled);
    case versionDefaultAttrId:
      return applyOrHandle(applying, this, e, Gmp::Igmp::IgmpVersion(input->nextU32()),
                           &IntfConfig::versionDefaultIs, &Sa::onVersionDefault);
    case lastMemberQueryCountDefaultAttrId:
      return applyOrHandle(applying, this, e, input->nextU32(), &IntfConfig::lastMemberQueryCountDefaultIs,
                           &Sa::onLastMemberQueryCountDefault);
    case lastMemberQueryIntervalDefaultAttrId:
      return applyOrHandle(applying, this, e, input->nextU32(), &IntfConfig::lastMemberQueryIntervalDefaultIs,
                           &Sa::onLastMemberQueryIntervalDefault);
    case queryResponseIntervalDefaultAttrId:
      return applyOrHandle(applying, this, e, input->nextU32(), &IntfConfig::queryResponseIntervalDefaultIs,
                           &Sa::onQueryResponseIntervalDefault);
    case queryIntervalDefaultAttrId:
      return applyOrHandle(applying, this, e, input->nextU32(), &IntfConfig::queryIntervalDefaultIs,
                           &Sa::onQueryIntervalDefault);
    case startupQueryCountDefaultAttrId:
      return applyOrHandle(applying, this, e, input->nextU32(), &IntfConfig::startupQueryCountDefaultIs,
                           &Sa::onStartupQueryCountDefault);
    case startupQueryIntervalDefaultAttrId:
      return applyOrHandle(applying, this, e, input->nextU32(), &IntfConfig::startupQueryIntervalDefaultIs,
                           &Sa::onStartupQueryIntervalDefault);
    case routerAlertConfigOptionAttrId:
      return applyOrHandle(applying, this, e, RouterAlertConfigOption(input->nextU32()),
                           &IntfConfig::routerAlertConfigOptionIs, &Sa::onRouterAlertConfigOption);
    default: doBaseQelNboAttrLogSaMsg(attrId, options, n, in);
  }
}

IntfConfig::QelNboAttrLogSa::QelNboAttrLogSaAdapter_::~QelNboAttrLogSaAdapter_() = default;

Ptr<IntfConfig::QelNboAttrLogSa::QelNboAttrLogSaAdapter_>
IntfConfig::QelNboAttrLogSa::QelNboAttrLogSaAdapter_::QelNboAttrLogSaAdapter_Is(Ptr<IntfConfig> const& entity,
                                                                               IntfConfig::QelNboAttrLogSa* reactor) {
  return make<QelNboAttrLogSaAdapter_>(entity, reactor);
}

Ptr<Qel::Entity::QelNboAttrLogSa> IntfConfig::qelNboAttrLogSaIs(Qel::AttrLogSa::Flags flags, unsigned int word, Ptr<Log::Out> const& out,
                                                               Qel::PtrInterface* owner) {
  return Qel::attrLogSaFor<QelNboAttrLogSa>(this, flags, word, out, owner);
}

Ptr<Qel::Entity::QelNboAttrLogSa> IntfConfig::qelNboAttrLogSaDel(Ptr<Log::Out const> const& out) {
  return baseQelNboAttrLogSaDel(out, out);
}

// ---- Config ----

Config::QelNboAttrLogSa::FlowOut::FlowOut(Ptr<Out> const& out, Ptr<Qel::StreamAdapter> const& adapter,
                                          Qel::ConnectDesc const& desc, bool flag, AttributeId start)
    : AttrLogSaFlowOut(out, adapter, desc, flag, start, kConfigSaTable) {}

Config::QelNboAttrLogSa::FlowOut::~FlowOut() = default;

Config::QelNboAttrLogSa::QelNboAttrLogSa(Flags const& flags, Ptr<Config> const& entity, unsigned int word,
                                         Ptr<Out> const& out, Qel::PtrInterface* owner)
    : AttrLogSa(flags, word, out, owner, kConfigSaTable) {
  bindEntity(entity, QelNboAttrLogSaAdapter_::QelNboAttrLogSaAdapter_Is(entity, this));
}

Config::QelNboAttrLogSa::~QelNboAttrLogSa() = default;

Config* Config::QelNboAttrLogSa::entity() const {
  return static_cast<Config*>(const_cast<Qel::PtrInterface*>(qelNotifier()));
}

Ptr<Config::QelNboAttrLogSa::FlowOut> Config::QelNboAttrLogSa::flowOut() const {
  return Ptr<FlowOut>(static_cast<FlowOut*>(Qel::StreamAdapter::flowOut().ptr()));
}

Ptr<Log::FlowOut> Config::QelNboAttrLogSa::flowOutIs(Ptr<Out> const& out, Qel::ConnectDesc const& desc, bool flag,
                                                     AttributeId start) {
  return newFlowOut<FlowOut>(this, out, desc, flag, start);
}

Ptr<Qel::StreamAdapter> Config::QelNboAttrLogSa::cloneSa() {
  Flags const flags(qelFlags().value() & Flags::notificationBitMask());
  return Qel::newAttrLogSa<QelNboAttrLogSa>(flags, notifier(), 1, demuxer() ? demuxer()->out() : nullptr, owner());
}

void Config::QelNboAttrLogSa::freeResyncState(Ptr<Log::FlowOut> const& flowOut) {
  if (flowOut && flowOut->bookmark() && flowOut->attrId() == intfConfigAttrId) {
    (void)Log::qelFlowOutBookmarkDeq<Velto::IntfId>(flowOut);
  }
}

void Config::QelNboAttrLogSa::doSerializeOrphan() {
  writeOrphan(&Config::_qelType, [this](Ptr<Out> const& out) { out << entity()->name().string(); });
}

void Config::QelNboAttrLogSa::writeScalar(Ptr<Out> const& out, AttributeId id) {
  if (id == reviewLoopQuantumAttrId) out << entity()->reviewLoopQuantum();
}

void Config::QelNboAttrLogSa::onMember(AttributeId attrId, void* key) {
  if (key && (attrId == intfConfigAttrId || attrId == -intfConfigAttrId)) onIntfConfig(*static_cast<Velto::IntfId*>(key));
}

void Config::QelNboAttrLogSa::handleAttrDeserialization(AttributeId attrId, DeserializationOptions options,
                                                        unsigned int n, Ptr<In> const& in) {
  IsActiveAnchor anchor;
  Ptr<In> const input = deserializationInput(attrId, in, anchor);
  if (!input) return;
  bool const applying = !in;
  Ptr<Log::FlowIn> const hold = demuxer() ? demuxer()->flowIn(entityId()) : nullptr;
  switch (attrId) {
    case Log::syncModeAttrId: handleAttrDeserializationSyncMode(input); return;
    case reviewLoopQuantumAttrId:
      return applyOrHandle(applying, this, entity(), input->nextSeconds(), &Config::reviewLoopQuantumIs,
                           &QelNboAttrLogSa::onReviewLoopQuantum);
    default: doBaseQelNboAttrLogSaMsg(attrId, options, n, in);
  }
}

Config::QelNboAttrLogSa::QelNboAttrLogSaAdapter_::~QelNboAttrLogSaAdapter_() = default;

Ptr<Config::QelNboAttrLogSa::QelNboAttrLogSaAdapter_>
Config::QelNboAttrLogSa::QelNboAttrLogSaAdapter_::QelNboAttrLogSaAdapter_Is(Ptr<Config> const& entity,
                                                                           Config::QelNboAttrLogSa* reactor) {
  return make<QelNboAttrLogSaAdapter_>(entity, reactor);
}

Ptr<Qel::Entity::QelNboAttrLogSa> Config::qelNboAttrLogSaIs(Qel::AttrLogSa::Flags flags, unsigned int word, Ptr<Log::Out> const& out,
                                                           Qel::PtrInterface* owner) {
  return Qel::attrLogSaFor<QelNboAttrLogSa>(this, flags, word, out, owner);
}

Ptr<Qel::Entity::QelNboAttrLogSa> Config::qelNboAttrLogSaDel(Ptr<Log::Out const> const& out) {
  return baseQelNboAttrLogSaDel(out, out);
}

}  // namespace Routing::Igmp

namespace _qel_Routing_Igmp_Config {

Qel::Ptr<Qel::Entity> newEntityForAttrLog(Qel::Ptr<Qel::NboAttrLog::In> const& in,
                                          Qel::PtrInterface::NotifieeConst::Qel_BitSet, unsigned int) {
  return Routing::Igmp::configFactory(Qel::Name(in->nextString()));
}

void childAttrLogIs(Qel::QelType const* type, char const* attrName, Qel::Ptr<Qel::PtrInterface> const& child,
                    Qel::Ptr<Qel::NboAttrLog::Out> const& out) {
  using Routing::Igmp::Config;
  Routing::Igmp::childAttrLogFor<Config>(
      type, attrName, child, out,
      {{"intfConfig", Config::intfConfigAttrId}, {"serviceAclTypeVrfMap", Config::serviceAclTypeVrfMapAttrId}});
}

}  // namespace _qel_Routing_Igmp_Config

namespace _qel_Routing_Igmp_IntfConfig {

Qel::Ptr<Qel::Entity> newEntityForAttrLog(Qel::Ptr<Qel::NboAttrLog::In> const& in,
                                          Qel::PtrInterface::NotifieeConst::Qel_BitSet, unsigned int) {
  return Routing::Igmp::intfConfigFactory(Velto::IntfId(in.ptr(), Qel::StreamBogon::count));
}

void childAttrLogIs(Qel::QelType const* type, char const* attrName, Qel::Ptr<Qel::PtrInterface> const& child,
                    Qel::Ptr<Qel::NboAttrLog::Out> const& out) {
  using Routing::Igmp::IntfConfig;
  Routing::Igmp::childAttrLogFor<IntfConfig>(type, attrName, child, out,
                                             {{"gmpQuerierConfig", IntfConfig::gmpQuerierConfigAttrId}});
}

}  // namespace _qel_Routing_Igmp_IntfConfig
