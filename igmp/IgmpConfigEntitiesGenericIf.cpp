// Reflective hooks of Routing::Igmp::Config and Routing::Igmp::IntfConfig.
#include "igmp/IgmpConfigEntities.h"
#include "igmp/IgmpConfigGenericIf.h"
#include "igmp/IgmpConfigReflect.h"

namespace Routing::Igmp::reflect {
namespace {

// Gives generic code access to the two configuration entities by attribute id instead of by C++
// member. Each entity has its own namespace with a table that ties attribute ids to an access kind
// and a handler, a notifiee that turns typed notifications into attribute ids, and hooks for
// construction and iteration. The handlers are built on the entities' own getters and setters, so
// a generic write takes the same path as a direct one. The collection adapters declared first
// serve both the tables and the iteration hooks.
IGMP_REFLECT_ENTITY_COLLECTION(IntfConfigColl, Config, IntfConfig, Velto::IntfId, intfConfig);
IGMP_REFLECT_NAMED_CHILD(ServiceAclChild, Config, serviceAclTypeVrfMap);
IGMP_REFLECT_NAMED_CHILD(QuerierConfigChild, IntfConfig, gmpQuerierConfig);
IGMP_REFLECT_VALUE_COLLECTION(StaticJoinAclColl, IntfConfig, Qel::String, staticJoinAcl);
IGMP_REFLECT_VALUE_COLLECTION(StaticJoinSourceGroupColl, IntfConfig, SourceGroup, staticJoinSourceGroup);

}  // namespace
}  // namespace Routing::Igmp::reflect

namespace _qel_Routing_Igmp_Config {

using namespace Routing::Igmp;
using namespace Routing::Igmp::reflect;

namespace {

// One row per id of Config::AttrId, in enum order (258, 259, 260). Only the scalar row names a
// setter; the collection and the child change by key or by name, so they go through adapters.
Row<Config> const kRows[] = {
    {Config::intfConfigAttrId, kCollection, &entityCollection<IntfConfigColl>},
    {Config::reviewLoopQuantumAttrId, kReadWrite, &scalar<&Config::reviewLoopQuantum, &Config::reviewLoopQuantumIs>},
    {Config::serviceAclTypeVrfMapAttrId, kChild, &ownedChild<ServiceAclChild>},
};

class GenericIfNotifiee_ : public ForwardingNotifiee<Config::NotifieeConst> {
 public:
  using ForwardingNotifiee::ForwardingNotifiee;
  // The keyed and the argument-less overload report the same attribute id. Both are listed because
  // declaring one overload in a derived class hides the inherited others of that name.
  IGMP_FORWARD_KEY(onIntfConfig, Velto::IntfId, Config::intfConfigAttrId)
  IGMP_FORWARD(onIntfConfig, Config::intfConfigAttrId)
  IGMP_FORWARD(onReviewLoopQuantum, Config::reviewLoopQuantumAttrId)
  IGMP_FORWARD(onServiceAclTypeVrfMap, Config::serviceAclTypeVrfMapAttrId)
};

}  // namespace

IGMP_REFLECT_DIR_HOOK(Config)
IGMP_REFLECT_CTOR_HOOK(Qel::Name, configFactory)
IGMP_REFLECT_ATTRIBUTE_HOOKS
IGMP_REFLECT_HASH_WALK_HOOKS(Config, IntfConfigColl, intfConfig)

}  // namespace _qel_Routing_Igmp_Config

namespace _qel_Routing_Igmp_IntfConfig {

using namespace Routing::Igmp;
using namespace Routing::Igmp::reflect;

namespace {

using E = IntfConfig;

// Covers ids 258 to 273 in enum order. The interface id has no setter, and enabledDefault and
// routerAlertConfigOptionDefault are static constexpr functions, so those three rows are
// read-only. The other "Default" attributes are stored per interface and stay writable.
Row<E> const kRows[] = {
    {E::intfIdAttrId, kRead, &readOnly<&E::intfId>},
    {E::enabledDefaultAttrId, kRead, &constant<E, &E::enabledDefault>},
    {E::enabledAttrId, kReadWrite, &scalar<&E::enabled, &E::enabledIs>},
    {E::implicitlyEnabledAttrId, kReadWrite, &scalar<&E::implicitlyEnabled, &E::implicitlyEnabledIs>},
    {E::versionDefaultAttrId, kReadWrite, &scalar<&E::versionDefault, &E::versionDefaultIs>},
    {E::lastMemberQueryCountDefaultAttrId, kReadWrite,
     &scalar<&E::lastMemberQueryCountDefault, &E::lastMemberQueryCountDefaultIs>},
    {E::lastMemberQueryIntervalDefaultAttrId, kReadWrite,
     &scalar<&E::lastMemberQueryIntervalDefault, &E::lastMemberQueryIntervalDefaultIs>},
    {E::queryResponseIntervalDefaultAttrId, kReadWrite,
     &scalar<&E::queryResponseIntervalDefault, &E::queryResponseIntervalDefaultIs>},
    {E::queryIntervalDefaultAttrId, kReadWrite, &scalar<&E::queryIntervalDefault, &E::queryIntervalDefaultIs>},
    {E::startupQueryCountDefaultAttrId, kReadWrite,
     &scalar<&E::startupQueryCountDefault, &E::startupQueryCountDefaultIs>},
    {E::startupQueryIntervalDefaultAttrId, kReadWrite,
     &scalar<&E::startupQueryIntervalDefault, &E::startupQueryIntervalDefaultIs>},
    {E::gmpQuerierConfigAttrId, kChild, &ownedChild<QuerierConfigChild>},
    {E::staticJoinAclAttrId, kCollection, &valueCollection<StaticJoinAclColl>},
    {E::staticJoinSourceGroupAttrId, kCollection, &valueCollection<StaticJoinSourceGroupColl>},
    {E::routerAlertConfigOptionAttrId, kReadWrite, &scalar<&E::routerAlertConfigOption, &E::routerAlertConfigOptionIs>},
    {E::routerAlertConfigOptionDefaultAttrId, kRead, &constant<E, &E::routerAlertConfigOptionDefault>},
};

// The three read-only attributes have no forward because NotifieeConst has no notification for
// them. The key types repeat the interface's signatures, Qel::String by value and SourceGroup by
// const reference, which an override has to match.
class GenericIfNotifiee_ : public ForwardingNotifiee<E::NotifieeConst> {
 public:
  using ForwardingNotifiee::ForwardingNotifiee;
  IGMP_FORWARD(onEnabled, E::enabledAttrId)
  IGMP_FORWARD(onImplicitlyEnabled, E::implicitlyEnabledAttrId)
  IGMP_FORWARD(onVersionDefault, E::versionDefaultAttrId)
  IGMP_FORWARD(onLastMemberQueryCountDefault, E::lastMemberQueryCountDefaultAttrId)
  IGMP_FORWARD(onLastMemberQueryIntervalDefault, E::lastMemberQueryIntervalDefaultAttrId)
  IGMP_FORWARD(onQueryResponseIntervalDefault, E::queryResponseIntervalDefaultAttrId)
  IGMP_FORWARD(onQueryIntervalDefault, E::queryIntervalDefaultAttrId)
  IGMP_FORWARD(onStartupQueryCountDefault, E::startupQueryCountDefaultAttrId)
  IGMP_FORWARD(onStartupQueryIntervalDefault, E::startupQueryIntervalDefaultAttrId)
  IGMP_FORWARD(onGmpQuerierConfig, E::gmpQuerierConfigAttrId)
  IGMP_FORWARD_KEY(onStaticJoinAcl, Qel::String, E::staticJoinAclAttrId)
  IGMP_FORWARD(onStaticJoinAcl, E::staticJoinAclAttrId)
  IGMP_FORWARD_KEY(onStaticJoinSourceGroup, SourceGroup const&, E::staticJoinSourceGroupAttrId)
  IGMP_FORWARD(onStaticJoinSourceGroup, E::staticJoinSourceGroupAttrId)
  IGMP_FORWARD(onRouterAlertConfigOption, E::routerAlertConfigOptionAttrId)
};

}  // namespace

// The factory returns an unparented entity, so constructing one here does not enter it in a
// Config's map; intfConfigIs does that.
IGMP_REFLECT_CTOR_HOOK(Velto::IntfId, intfConfigFactory)
IGMP_REFLECT_ATTRIBUTE_HOOKS

void* genericIfIterator(void* object, Qel::QelAttr const* attr, IteratorVTable const** table) {
  E const& e = entityOf<E>(object);
  // A null attr is tested before its id is read and falls through to the null result.
  if (attr && attr->id == E::staticJoinAclAttrId)
    return TreeWalk<StaticJoinAclColl>::start(e.staticJoinAclMap(), table);
  if (attr && attr->id == E::staticJoinSourceGroupAttrId) {
    return TreeWalk<StaticJoinSourceGroupColl>::start(e.staticJoinSourceGroupMap(), table);
  }
  // Reached for a null attr or a non-collection id: enabledAttrId (260), for example, matches
  // neither 270 nor 271. Nothing is stored in table on this path, so callers must test the result
  // first.
  return nullptr;
}

// The key is untyped and attr decides how it is taken: a Qel::String for staticJoinAcl, a
// SourceGroup for staticJoinSourceGroup. The caller must pair them correctly, as no check is made
// here.
void* genericIfIteratorKey(void* object, Qel::QelAttr const* attr, void* key, IteratorVTable const** table) {
  E const& e = entityOf<E>(object);
  if (attr && attr->id == E::staticJoinAclAttrId) {
    return TreeWalk<StaticJoinAclColl>::startAt(e.staticJoinAclMap(), key, table);
  }
  if (attr && attr->id == E::staticJoinSourceGroupAttrId) {
    return TreeWalk<StaticJoinSourceGroupColl>::startAt(e.staticJoinSourceGroupMap(), key, table);
  }
  return nullptr;
}

}  // namespace _qel_Routing_Igmp_IntfConfig
