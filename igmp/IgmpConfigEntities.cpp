/*
 * Implements the IGMP configuration tree: a Config holds one IntfConfig per interface id plus a
 * service ACL child, and each IntfConfig holds scalar settings, a querier child and two trees that
 * map a key to a bool. The methods are thin: they pass a field and a callback to the shared detail
 * helpers, which do the storing and call back to announce. Set and delete paths supply such a
 * callback, whereas the new... methods supply none. Both destructors remove children before they
 * drop the notifiees.
 */
#include "igmp/IgmpConfigEntities.h"

#include "igmp/IgmpConfigEntityOps.h"
#include "igmp/runtime/Allocate.h"

namespace Routing::Igmp {

using detail::notifyAll;
using detail::notifyKey;
using detail::scalarIs;

// ---- IntfConfig ----

IGMP_ENTITY_BASICS_DEF(IntfConfig)

IntfConfig::IntfConfig(Velto::IntfId intfId) : intfId_(intfId) {}

// The querier child is removed while the notifiees are still attached, so its onGmpQuerierConfig
// call can reach them.
IntfConfig::~IntfConfig() {
  gmpQuerierConfigDel();
  notifiees_.deleteAll();
  // The chain link, both trees (their nodes with them, silently) and the
  // child pointer go with the members, in that order.
}

Qel::Name IntfConfig::name() const { return Qel::Name(); }

// Like the other scalar setters here, this names the one callback that belongs to its field;
// pairing a field with another field's callback would still compile, as the callbacks share a
// signature.
void IntfConfig::enabledIs(bool value) { scalarIs(notifiees_, enabled_, value, &NotifieeConst::onEnabled); }

void IntfConfig::implicitlyEnabledIs(bool value) {
  scalarIs(notifiees_, implicitlyEnabled_, value, &NotifieeConst::onImplicitlyEnabled);
}

void IntfConfig::versionDefaultIs(::Gmp::Igmp::IgmpVersion value) {
  scalarIs(notifiees_, versionDefault_, value, &NotifieeConst::onVersionDefault);
}

void IntfConfig::lastMemberQueryCountDefaultIs(uint32_t value) {
  scalarIs(notifiees_, lastMemberQueryCountDefault_, value, &NotifieeConst::onLastMemberQueryCountDefault);
}

void IntfConfig::lastMemberQueryIntervalDefaultIs(uint32_t value) {
  scalarIs(notifiees_, lastMemberQueryIntervalDefault_, value, &NotifieeConst::onLastMemberQueryIntervalDefault);
}

void IntfConfig::queryResponseIntervalDefaultIs(uint32_t value) {
  scalarIs(notifiees_, queryResponseIntervalDefault_, value, &NotifieeConst::onQueryResponseIntervalDefault);
}

void IntfConfig::queryIntervalDefaultIs(uint32_t value) {
  scalarIs(notifiees_, queryIntervalDefault_, value, &NotifieeConst::onQueryIntervalDefault);
}

void IntfConfig::startupQueryCountDefaultIs(uint32_t value) {
  scalarIs(notifiees_, startupQueryCountDefault_, value, &NotifieeConst::onStartupQueryCountDefault);
}

void IntfConfig::startupQueryIntervalDefaultIs(uint32_t value) {
  scalarIs(notifiees_, startupQueryIntervalDefault_, value, &NotifieeConst::onStartupQueryIntervalDefault);
}

void IntfConfig::routerAlertConfigOptionIs(RouterAlertConfigOption value) {
  scalarIs(notifiees_, routerAlertConfigOption_, value, &NotifieeConst::onRouterAlertConfigOption);
}

// The helper gets two callables: one builds the child under this entity, the other announces the
// change. The building step is thus the same one a direct newGmpQuerierConfig() call uses.
Qel::Ptr<::Gmp::Igmp::QuerierConfig> IntfConfig::gmpQuerierConfigIs(Qel::Name const& name) {
  return detail::namedChildIs(
      gmpQuerierConfig_, name, [this](Qel::Name const& n) { return newGmpQuerierConfig(n); },
      [this] { notifyAll(notifiees_, &NotifieeConst::onGmpQuerierConfig); });
}

// Neither gmpQuerierConfig_ nor a callback is passed on, so keeping the child and announcing it
// are left to gmpQuerierConfigIs().
Qel::Ptr<::Gmp::Igmp::QuerierConfig> IntfConfig::newGmpQuerierConfig(Qel::Name const& name) {
  return detail::newNamedChild<::Gmp::Igmp::QuerierConfig>(this, gmpQuerierConfigAttrId, name);
}

// Removal uses the same callback as setting, without arguments, so a notifiee has to read the
// child again to learn which of the two happened.
Qel::Ptr<::Gmp::Igmp::QuerierConfig> IntfConfig::gmpQuerierConfigDel() {
  return detail::childDel(gmpQuerierConfig_, [this] { notifyAll(notifiees_, &NotifieeConst::onGmpQuerierConfig); });
}

// A missing key and a key stored with false both give false; to tell them apart, look for the node
// itself.
bool IntfConfig::staticJoinAcl(Qel::String const& key) const {
  QelStaticJoinAcl const* const node = staticJoinAcl_[key];
  return node && node->value();
}

void IntfConfig::staticJoinAclIs(Qel::String key, bool value) {
  detail::valueIs<QelStaticJoinAcl>(staticJoinAcl_, key, value,
                                    [this](Qel::String const& k) { staticJoinAclNotify(k); });
}

// Unlike staticJoinAclIs(), this passes no callback, so the key is not announced from here.
Qel::Ptr<IntfConfig::QelStaticJoinAcl> IntfConfig::newStaticJoinAcl(Qel::String key, bool value) {
  return detail::newValueNode<QelStaticJoinAcl>(staticJoinAcl_, key, value);
}

// The key is taken by value, so it stays valid for the notification even when the caller read it
// from the node being removed.
bool IntfConfig::staticJoinAclDel(Qel::String key) {
  return detail::valueDel<QelStaticJoinAcl>(staticJoinAcl_, key,
                                            [this](Qel::String const& k) { staticJoinAclNotify(k); });
}

// An empty iterator gives false. Otherwise the entry is found again by its key, not by the
// iterator's position.
bool IntfConfig::staticJoinAclDel(StaticJoinAclIteratorConst const& it) {
  if (!it) return false;
  return staticJoinAclDel(it->key());
}

// Removes through the iterator overload of staticJoinAclDel(), so each removal takes the same
// announcing path as a single delete.
void IntfConfig::staticJoinAclDelAll() {
  detail::valueDelAll(staticJoinAcl_, [this](StaticJoinAclIteratorConst const& it) { staticJoinAclDel(it); });
}

// The cast selects the callback overload that takes the key.
void IntfConfig::staticJoinAclNotify(Qel::String key) {
  notifyKey<NotifieeConst>(notifiees_,
                           static_cast<void (NotifieeConst::*)(Qel::String)>(&NotifieeConst::onStaticJoinAcl), key);
}

// As with staticJoinAcl(), false means either no entry or an entry holding false.
bool IntfConfig::staticJoinSourceGroup(SourceGroup const& key) const {
  QelStaticJoinSourceGroup const* const node = staticJoinSourceGroup_[key];
  return node && node->value();
}

void IntfConfig::staticJoinSourceGroupIs(SourceGroup const& key, bool value) {
  detail::valueIs<QelStaticJoinSourceGroup>(staticJoinSourceGroup_, key, value,
                                            [this](SourceGroup const& k) { staticJoinSourceGroupNotify(k); });
}

Qel::Ptr<IntfConfig::QelStaticJoinSourceGroup> IntfConfig::newStaticJoinSourceGroup(SourceGroup const& key,
                                                                                    bool value) {
  return detail::newValueNode<QelStaticJoinSourceGroup>(staticJoinSourceGroup_, key, value);
}

bool IntfConfig::staticJoinSourceGroupDel(SourceGroup const& key) {
  return detail::valueDel<QelStaticJoinSourceGroup>(staticJoinSourceGroup_, key,
                                                    [this](SourceGroup const& k) { staticJoinSourceGroupNotify(k); });
}

// The delete below takes its key by reference and uses it again to notify. The temporary
// SourceGroup lives until that call returns, so the reference does not point into the node being
// removed.
bool IntfConfig::staticJoinSourceGroupDel(StaticJoinSourceGroupIteratorConst const& it) {
  if (!it) return false;
  return staticJoinSourceGroupDel(SourceGroup(it->key()));
}

void IntfConfig::staticJoinSourceGroupDelAll() {
  detail::valueDelAll(staticJoinSourceGroup_,
                      [this](StaticJoinSourceGroupIteratorConst const& it) { staticJoinSourceGroupDel(it); });
}

void IntfConfig::staticJoinSourceGroupNotify(SourceGroup const& key) {
  notifyKey<NotifieeConst>(
      notifiees_, static_cast<void (NotifieeConst::*)(SourceGroup const&)>(&NotifieeConst::onStaticJoinSourceGroup),
      key);
}

// ---- Config ----

IGMP_ENTITY_BASICS_DEF(Config)

Config::Config(Qel::Name name) : name_(std::move(name)) {}

// Interfaces go first, then the service ACL child, and the notifiees last, so that both removals
// run while listeners are still attached.
Config::~Config() {
  intfConfigDelAll();
  serviceAclTypeVrfMapDel();
  notifiees_.deleteAll();
  // The child pointer, the map (emptied, its buckets freed) and the name go
  // with the members, in that order.
}

// Assigns without comparing first, unlike the clear collections, and calls no notifiee.
void Config::nameIsFromBackup(Qel::Name const& name) { name_ = name; }

// An interface id is passed by value both as parameter and as key, hence the same type twice.
IGMP_ENTITY_COLLECTION_DEF(Config, IntfConfig, intfConfig, IntfConfig, Velto::IntfId, Velto::IntfId)

void Config::reviewLoopQuantumIs(double const& value) {
  scalarIs(notifiees_, reviewLoopQuantum_, value, &NotifieeConst::onReviewLoopQuantum);
}

// Follows the same build-then-announce scheme as the querier child of IntfConfig, with this Config
// as the parent.
Qel::Ptr<Acl::ServiceAclTypeVrfMap> Config::serviceAclTypeVrfMapIs(Qel::Name const& name) {
  return detail::namedChildIs(
      serviceAclTypeVrfMap_, name, [this](Qel::Name const& n) { return newServiceAclTypeVrfMap(n); },
      [this] { notifyAll(notifiees_, &NotifieeConst::onServiceAclTypeVrfMap); });
}

Qel::Ptr<Acl::ServiceAclTypeVrfMap> Config::newServiceAclTypeVrfMap(Qel::Name const& name) {
  return detail::newNamedChild<Acl::ServiceAclTypeVrfMap>(this, serviceAclTypeVrfMapAttrId, name);
}

// Also called by the destructor, so onServiceAclTypeVrfMap can arrive while the Config is being
// torn down.
Qel::Ptr<Acl::ServiceAclTypeVrfMap> Config::serviceAclTypeVrfMapDel() {
  return detail::childDel(serviceAclTypeVrfMap_,
                          [this] { notifyAll(notifiees_, &NotifieeConst::onServiceAclTypeVrfMap); });
}

// ---- factories ----

Qel::Ptr<Config> configFactory(Qel::Name name) { return detail::validated(Qel::allocate<Config>(std::move(name))); }

// Only the id is set here; the interface belongs to no Config until a collection operation puts
// one there.
Qel::Ptr<IntfConfig> intfConfigFactory(Velto::IntfId intfId) {
  return detail::validated(Qel::allocate<IntfConfig>(intfId));
}

}  // namespace Routing::Igmp
