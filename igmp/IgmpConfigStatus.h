// The IGMP status entities: the root Routing::Igmp::Status, named, holding
// one Routing::Igmp::IntfStatus per interface (keyed by Velto::IntfId) and
// the flag `initialized`; each IntfStatus holds the interface's enabled
// state, an owned querier-status child (::Gmp::Igmp::QuerierStatus) and its
// static source groups (Routing::Igmp::StaticSourceGroup, keyed by
// SourceGroup, each with a 16-bit reference count). The IGMP process writes
// them; the show commands read them.
//
// They follow the entity pattern of IgmpConfigEntities.h, with one
// difference: the querier-status child has no name. gmpQuerierStatusIs()
// makes it on first use and never replaces it; gmpQuerierStatus() only reads
// and never creates it.
//
// Destruction notifies: a Status removes its members one by one
// (onIntfStatus per member); an IntfStatus removes its querier child
// (onGmpQuerierStatus) and then its static source groups (onStaticSourceGroup
// per member), before they empty their notifiee lists.
//
// Thread safety: none; the entities belong to the host's event-loop thread.
#pragma once

#include <cstdint>

#include "Gmp/QuerierStatus.h"
#include "Qel/Entity.h"
#include "Qel/NotifieeList.h"
#include "Qel/String.h"
#include "Velto/IntfId.h"
#include "igmp/IgmpConfigEntityOps.h"
#include "igmp/IgmpConfigValues.h"
#include "igmp/runtime/EntityNotifiee.h"
#include "igmp/runtime/HashMap.h"

namespace Routing::Igmp {

class StaticSourceGroup : public Qel::Entity {
 public:
  enum AttrId : Qel::AttributeId {
    sourceGroupAttrId = 258,
    refCountAttrId = 259,
  };

  class NotifieeConst : public Qel::EntityNotifieeConst<StaticSourceGroup> {
   public:
    ~NotifieeConst() override;
    virtual void onRefCount() {}
  };
  IGMP_ENTITY_NOTIFIEE

  explicit StaticSourceGroup(SourceGroup const& sourceGroup);
  ~StaticSourceGroup() override;

  IGMP_ENTITY_OVERRIDES
  IGMP_ENTITY_ATTRLOG
  Qel::Name name() const override;

  SourceGroup sourceGroup() const { return sourceGroup_; }
  uint16_t refCount() const { return refCount_; }
  void refCountIs(uint16_t value);
  // Adds `delta` modulo 2^16 (a decrement is the two's complement of the
  // amount; 65535 + 1 wraps to 0), stores the sum, notifies when it changed
  // (delta not 0) and returns it.
  uint16_t refCountInc(uint16_t delta);

  SourceGroup qelMapKey() const { return sourceGroup_; }
  Qel::Ptr<StaticSourceGroup>& qelMapLink() { return qelMapLink_; }

  static Qel::QelType const _qelType;

 private:
  SourceGroup sourceGroup_;
  uint16_t refCount_ = 0;
  Qel::Ptr<StaticSourceGroup> qelMapLink_;
  mutable Qel::NotifieeList notifiees_;
};

class IntfStatus : public Qel::Entity {
 public:
  enum AttrId : Qel::AttributeId {
    intfIdAttrId = 258,
    enabledDefaultAttrId = 259,
    enabledAttrId = 260,
    gmpQuerierStatusAttrId = 261,
    staticSourceGroupAttrId = 262,
  };

  class NotifieeConst : public Qel::EntityNotifieeConst<IntfStatus> {
   public:
    ~NotifieeConst() override;
    virtual void onEnabled() {}
    virtual void onGmpQuerierStatus() {}
    virtual void onStaticSourceGroup(SourceGroup const&) {}
    virtual void onStaticSourceGroupqelImmediate() {}
    virtual void onStaticSourceGroup() {}
  };
  IGMP_ENTITY_NOTIFIEE

  using StaticSourceGroupMap = Qel::HashMap<StaticSourceGroup, SourceGroup>;

  static constexpr bool enabledDefault() { return false; }

  explicit IntfStatus(Velto::IntfId intfId);
  ~IntfStatus() override;

  IGMP_ENTITY_OVERRIDES
  IGMP_ENTITY_ATTRLOG
  Qel::Name name() const override;

  Velto::IntfId intfId() const { return intfId_; }

  bool enabled() const { return enabled_; }
  void enabledIs(bool value);

  // Owned querier status, made without arguments (parent attribute id 261).
  Qel::Ptr<::Gmp::Igmp::QuerierStatus> gmpQuerierStatus() const { return gmpQuerierStatus_; }
  Qel::Ptr<::Gmp::Igmp::QuerierStatus> gmpQuerierStatusIs();
  Qel::Ptr<::Gmp::Igmp::QuerierStatus> newGmpQuerierStatus();
  Qel::Ptr<::Gmp::Igmp::QuerierStatus> gmpQuerierStatusDel();

  // Static source groups (parent attribute id 262): the operations of
  // IGMP_ENTITY_COLLECTION_DECL (staticSourceGroup(key), ...Is, new..., ...Del,
  // ...DelAll, ...Notify).
  IGMP_ENTITY_COLLECTION_DECL(StaticSourceGroup, staticSourceGroup, StaticSourceGroup, SourceGroup const&)

  Velto::IntfId qelMapKey() const { return intfId_; }
  Qel::Ptr<IntfStatus>& qelMapLink() { return qelMapLink_; }

  static Qel::QelType const _qelType;

 private:
  Velto::IntfId intfId_;
  bool enabled_ = false;
  Qel::Ptr<::Gmp::Igmp::QuerierStatus> gmpQuerierStatus_;
  StaticSourceGroupMap staticSourceGroup_;
  Qel::Ptr<IntfStatus> qelMapLink_;
  mutable Qel::NotifieeList notifiees_;
};

class Status : public Qel::Entity {
 public:
  enum AttrId : Qel::AttributeId {
    intfStatusAttrId = 258,
    initializedAttrId = 259,
  };

  class NotifieeConst : public Qel::EntityNotifieeConst<Status> {
   public:
    ~NotifieeConst() override;
    virtual void onIntfStatus(Velto::IntfId) {}
    virtual void onIntfStatusqelImmediate() {}
    virtual void onIntfStatus() {}
    virtual void onInitialized() {}
  };
  IGMP_ENTITY_NOTIFIEE

  using IntfStatusMap = Qel::HashMap<IntfStatus, Velto::IntfId>;

  explicit Status(Qel::Name name);
  ~Status() override;

  IGMP_ENTITY_OVERRIDES
  IGMP_ENTITY_ATTRLOG
  // Replaces the name when it is another text object; nothing is notified.
  void nameIsFromBackup(Qel::Name const& name) override;
  Qel::Name name() const override { return name_; }

  // Per-interface status (parent attribute id 258): intfStatus(key), ...Map,
  // ...IteratorConst, ...Is, newIntfStatus, ...Del, ...DelAll, ...Notify.
  IGMP_ENTITY_COLLECTION_DECL(IntfStatus, intfStatus, IntfStatus, Velto::IntfId)

  // Set through initializedIs; not streamed on the attribute log.
  bool initialized() const { return initialized_; }
  void initializedIs(bool value);

  static Qel::QelType const _qelType;

 private:
  Qel::Name name_;
  IntfStatusMap intfStatus_;
  bool initialized_ = false;
  mutable Qel::NotifieeList notifiees_;
};

// New unparented entities; "null ValidPtr" when no object results.
// StaticSourceGroup has no factory: its members come only from
// IntfStatus::newStaticSourceGroup and staticSourceGroupIs.
Qel::Ptr<Status> statusFactory(Qel::Name name);
Qel::Ptr<IntfStatus> intfStatusFactory(Velto::IntfId intfId);

}  // namespace Routing::Igmp
