// The IGMP configuration entities: the root Routing::Igmp::Config, named,
// holding one Routing::Igmp::IntfConfig per interface keyed by its
// Velto::IntfId. The configuration process writes them, the IGMP process and
// the show commands read them, and the attribute-log stream adapters
// replicate them (an adapter hears its entity through a registered notifiee
// and applies a peer's changes through the same setters and collection
// operations).
//
// Every entity of the unit follows one pattern (IgmpConfigEntityOps.h):
//  - getters named after the attributes; setters with the suffix "Is" store
//    a value only when it differs and then call the attribute's notification
//    ("on" + attribute) on every registered notifiee;
//  - a keyed collection of member entities has a lookup (null when absent),
//    a get-or-create ("...Is": creates, parents and then notifies the key), a
//    creation without notification ("new..."), removal by key or iterator
//    ("...Del": the removed member, un-parented, key notified) and
//    "...DelAll" (one notification per member);
//  - a keyed collection of values (key to bool, ordered by key) has the same
//    operations; its "...Del" returns the removed value (false when absent);
//  - an owned child made from a name: "...Is(name)" keeps a child of that
//    name and otherwise replaces it (the old child loses its parent), "new..."
//    makes one without storing it, "...Del()" removes it;
//  - notifiee interfaces T::NotifieeConst and T::Notifiee with one empty
//    operation per settable scalar or owned child and three per collection
//    (key form, immediate form, argument-less form), in attribute-id order;
//    registration through notifierIs / isRegisteredNotifieeIs;
//  - creation that yields no object raises Qel::RangeException
//    "null ValidPtr".
//
// Members and owned children are parented to their owner with the
// collection's or child's attribute id, and un-parented when they leave; a
// removed member stays usable by whoever holds it.
//
// Destruction notifies: a Config removes its members one by one
// (onIntfConfig per member) and then its ACL child before it empties its
// notifiee list; an IntfConfig removes its querier child first. Notifiees
// still registered then are weak ones (a counted notifiee keeps its entity
// alive); they must not keep the dying entity.
//
// Thread safety: none; the entities belong to the host's event-loop thread.
// Reference counts are atomic when the runtime's thread-safe pointers are on.
#pragma once

#include <cstdint>

#include "Acl/ServiceAclTypeVrfMap.h"
#include "Gmp/IgmpTypes.h"
#include "Gmp/QuerierConfig.h"
#include "Qel/Entity.h"
#include "Qel/NotifieeList.h"
#include "Qel/String.h"
#include "Velto/IntfId.h"
#include "igmp/IgmpConfigEntityOps.h"
#include "igmp/IgmpConfigValues.h"
#include "igmp/runtime/EntityNotifiee.h"
#include "igmp/runtime/HashMap.h"
#include "igmp/runtime/RbTreeMap.h"

namespace Routing::Igmp {

class IntfConfig : public Qel::Entity {
 public:
  // Attribute ids (those of the descriptor).
  enum AttrId : Qel::AttributeId {
    intfIdAttrId = 258,
    enabledDefaultAttrId = 259,
    enabledAttrId = 260,
    implicitlyEnabledAttrId = 261,
    versionDefaultAttrId = 262,
    lastMemberQueryCountDefaultAttrId = 263,
    lastMemberQueryIntervalDefaultAttrId = 264,
    queryResponseIntervalDefaultAttrId = 265,
    queryIntervalDefaultAttrId = 266,
    startupQueryCountDefaultAttrId = 267,
    startupQueryIntervalDefaultAttrId = 268,
    gmpQuerierConfigAttrId = 269,
    staticJoinAclAttrId = 270,
    staticJoinSourceGroupAttrId = 271,
    routerAlertConfigOptionAttrId = 272,
    routerAlertConfigOptionDefaultAttrId = 273,
  };

  class NotifieeConst : public Qel::EntityNotifieeConst<IntfConfig> {
   public:
    ~NotifieeConst() override;
    virtual void onEnabled() {}
    virtual void onImplicitlyEnabled() {}
    virtual void onVersionDefault() {}
    virtual void onLastMemberQueryCountDefault() {}
    virtual void onLastMemberQueryIntervalDefault() {}
    virtual void onQueryResponseIntervalDefault() {}
    virtual void onQueryIntervalDefault() {}
    virtual void onStartupQueryCountDefault() {}
    virtual void onStartupQueryIntervalDefault() {}
    virtual void onGmpQuerierConfig() {}
    virtual void onStaticJoinAcl(Qel::String) {}
    virtual void onStaticJoinAclqelImmediate() {}
    virtual void onStaticJoinAcl() {}
    virtual void onStaticJoinSourceGroup(SourceGroup const&) {}
    virtual void onStaticJoinSourceGroupqelImmediate() {}
    virtual void onStaticJoinSourceGroup() {}
    virtual void onRouterAlertConfigOption() {}
  };
  IGMP_ENTITY_NOTIFIEE

  // Nodes of the two value collections (key, value, tree links).
  class QelStaticJoinAcl : public Qel::RbTreeMapNode<Qel::String, bool> {
   public:
    using RbTreeMapNode::RbTreeMapNode;
  };
  class QelStaticJoinSourceGroup : public Qel::RbTreeMapNode<SourceGroup, bool> {
   public:
    using RbTreeMapNode::RbTreeMapNode;
  };
  using StaticJoinAclMap = Qel::RbTreeMap<QelStaticJoinAcl, Qel::String, bool>;
  using StaticJoinAclIteratorConst = StaticJoinAclMap::IteratorConst;
  using StaticJoinSourceGroupMap = Qel::RbTreeMap<QelStaticJoinSourceGroup, SourceGroup, bool>;
  using StaticJoinSourceGroupIteratorConst = StaticJoinSourceGroupMap::IteratorConst;

  static constexpr bool enabledDefault() { return false; }
  static constexpr RouterAlertConfigOption routerAlertConfigOptionDefault() { return routerAlertOptionalConnected; }

  explicit IntfConfig(Velto::IntfId intfId);
  ~IntfConfig() override;

  IGMP_ENTITY_OVERRIDES
  IGMP_ENTITY_ATTRLOG
  // A keyed member has the empty name; it is known by its intfId.
  Qel::Name name() const override;

  Velto::IntfId intfId() const { return intfId_; }

  bool enabled() const { return enabled_; }
  void enabledIs(bool value);
  bool implicitlyEnabled() const { return implicitlyEnabled_; }
  void implicitlyEnabledIs(bool value);
  ::Gmp::Igmp::IgmpVersion versionDefault() const { return versionDefault_; }
  void versionDefaultIs(::Gmp::Igmp::IgmpVersion value);
  uint32_t lastMemberQueryCountDefault() const { return lastMemberQueryCountDefault_; }
  void lastMemberQueryCountDefaultIs(uint32_t value);
  uint32_t lastMemberQueryIntervalDefault() const { return lastMemberQueryIntervalDefault_; }
  void lastMemberQueryIntervalDefaultIs(uint32_t value);
  uint32_t queryResponseIntervalDefault() const { return queryResponseIntervalDefault_; }
  void queryResponseIntervalDefaultIs(uint32_t value);
  uint32_t queryIntervalDefault() const { return queryIntervalDefault_; }
  void queryIntervalDefaultIs(uint32_t value);
  uint32_t startupQueryCountDefault() const { return startupQueryCountDefault_; }
  void startupQueryCountDefaultIs(uint32_t value);
  uint32_t startupQueryIntervalDefault() const { return startupQueryIntervalDefault_; }
  void startupQueryIntervalDefaultIs(uint32_t value);
  RouterAlertConfigOption routerAlertConfigOption() const { return routerAlertConfigOption_; }
  void routerAlertConfigOptionIs(RouterAlertConfigOption value);

  // Owned querier settings, made from a name (parent attribute id 269).
  Qel::Ptr<::Gmp::Igmp::QuerierConfig> gmpQuerierConfig() const { return gmpQuerierConfig_; }
  Qel::Ptr<::Gmp::Igmp::QuerierConfig> gmpQuerierConfigIs(Qel::Name const& name);
  Qel::Ptr<::Gmp::Igmp::QuerierConfig> newGmpQuerierConfig(Qel::Name const& name);
  Qel::Ptr<::Gmp::Igmp::QuerierConfig> gmpQuerierConfigDel();

  // Static joins by ACL name: the stored value, false when absent.
  bool staticJoinAcl(Qel::String const& key) const;
  StaticJoinAclMap const& staticJoinAclMap() const { return staticJoinAcl_; }
  StaticJoinAclIteratorConst staticJoinAclIteratorConst() const { return StaticJoinAclIteratorConst(staticJoinAcl_); }
  StaticJoinAclIteratorConst staticJoinAclIteratorConst(Qel::String const& key) const {
    return StaticJoinAclIteratorConst(staticJoinAcl_, key);
  }
  void staticJoinAclIs(Qel::String key, bool value);
  Qel::Ptr<QelStaticJoinAcl> newStaticJoinAcl(Qel::String key, bool value);
  bool staticJoinAclDel(Qel::String key);
  bool staticJoinAclDel(StaticJoinAclIteratorConst const& it);
  void staticJoinAclDelAll();
  void staticJoinAclNotify(Qel::String key);

  // Static joins by (source, group), ordered by group, then source.
  bool staticJoinSourceGroup(SourceGroup const& key) const;
  StaticJoinSourceGroupMap const& staticJoinSourceGroupMap() const { return staticJoinSourceGroup_; }
  StaticJoinSourceGroupIteratorConst staticJoinSourceGroupIteratorConst() const {
    return StaticJoinSourceGroupIteratorConst(staticJoinSourceGroup_);
  }
  StaticJoinSourceGroupIteratorConst staticJoinSourceGroupIteratorConst(SourceGroup const& key) const {
    return StaticJoinSourceGroupIteratorConst(staticJoinSourceGroup_, key);
  }
  void staticJoinSourceGroupIs(SourceGroup const& key, bool value);
  Qel::Ptr<QelStaticJoinSourceGroup> newStaticJoinSourceGroup(SourceGroup const& key, bool value);
  bool staticJoinSourceGroupDel(SourceGroup const& key);
  bool staticJoinSourceGroupDel(StaticJoinSourceGroupIteratorConst const& it);
  void staticJoinSourceGroupDelAll();
  void staticJoinSourceGroupNotify(SourceGroup const& key);

  // The chain link of the owning Config's map (written by the map only).
  Velto::IntfId qelMapKey() const { return intfId_; }
  Qel::Ptr<IntfConfig>& qelMapLink() { return qelMapLink_; }

  static Qel::QelType const _qelType;

 private:
  Velto::IntfId intfId_;
  bool enabled_ = false;
  bool implicitlyEnabled_ = false;
  ::Gmp::Igmp::IgmpVersion versionDefault_ = ::Gmp::Igmp::igmpVersion3;
  uint32_t lastMemberQueryCountDefault_ = 2;
  uint32_t lastMemberQueryIntervalDefault_ = 1;
  uint32_t queryResponseIntervalDefault_ = 10;
  uint32_t queryIntervalDefault_ = 125;
  uint32_t startupQueryCountDefault_ = 2;
  uint32_t startupQueryIntervalDefault_ = 31;
  Qel::Ptr<::Gmp::Igmp::QuerierConfig> gmpQuerierConfig_;
  StaticJoinAclMap staticJoinAcl_;
  StaticJoinSourceGroupMap staticJoinSourceGroup_;
  RouterAlertConfigOption routerAlertConfigOption_ = routerAlertOptionalConnected;
  Qel::Ptr<IntfConfig> qelMapLink_;
  mutable Qel::NotifieeList notifiees_;
};

class Config : public Qel::Entity {
 public:
  enum AttrId : Qel::AttributeId {
    intfConfigAttrId = 258,
    reviewLoopQuantumAttrId = 259,
    serviceAclTypeVrfMapAttrId = 260,
  };

  class NotifieeConst : public Qel::EntityNotifieeConst<Config> {
   public:
    ~NotifieeConst() override;
    virtual void onIntfConfig(Velto::IntfId) {}
    virtual void onIntfConfigqelImmediate() {}
    virtual void onIntfConfig() {}
    virtual void onReviewLoopQuantum() {}
    virtual void onServiceAclTypeVrfMap() {}
  };
  IGMP_ENTITY_NOTIFIEE

  using IntfConfigMap = Qel::HashMap<IntfConfig, Velto::IntfId>;

  explicit Config(Qel::Name name);
  ~Config() override;

  IGMP_ENTITY_OVERRIDES
  IGMP_ENTITY_ATTRLOG
  void nameIsFromBackup(Qel::Name const& name) override;
  Qel::Name name() const override { return name_; }

  // Per-interface settings (parent attribute id 258): intfConfig(key),
  // intfConfigMap(), intfConfigIteratorConst([key]), intfConfigIs(key),
  // newIntfConfig(key), intfConfigDel(key or iterator), intfConfigDelAll(),
  // intfConfigNotify(key).
  IGMP_ENTITY_COLLECTION_DECL(IntfConfig, intfConfig, IntfConfig, Velto::IntfId)

  double reviewLoopQuantum() const { return reviewLoopQuantum_; }
  void reviewLoopQuantumIs(double const& value);

  // Owned service ACL settings, made from a name (parent attribute id 260).
  Qel::Ptr<Acl::ServiceAclTypeVrfMap> serviceAclTypeVrfMap() const { return serviceAclTypeVrfMap_; }
  Qel::Ptr<Acl::ServiceAclTypeVrfMap> serviceAclTypeVrfMapIs(Qel::Name const& name);
  Qel::Ptr<Acl::ServiceAclTypeVrfMap> newServiceAclTypeVrfMap(Qel::Name const& name);
  Qel::Ptr<Acl::ServiceAclTypeVrfMap> serviceAclTypeVrfMapDel();

  static Qel::QelType const _qelType;

 private:
  Qel::Name name_;
  IntfConfigMap intfConfig_;
  double reviewLoopQuantum_ = 0.005;
  Qel::Ptr<Acl::ServiceAclTypeVrfMap> serviceAclTypeVrfMap_;
  mutable Qel::NotifieeList notifiees_;
};

// New unparented entities; "null ValidPtr" when no object results.
Qel::Ptr<Config> configFactory(Qel::Name name);
Qel::Ptr<IntfConfig> intfConfigFactory(Velto::IntfId intfId);

}  // namespace Routing::Igmp
