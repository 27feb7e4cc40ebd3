// The per-VRF clear requests and clear completions of IGMP state:
//  - Routing::Igmp::ClearConfigColl, a named root holding one
//    Routing::Igmp::ClearConfig per VRF (keyed by L3::VrfName); it holds the
//    entry of the VRF "default" from construction on, and doInit() makes that
//    entry again (and announces it) when it was removed;
//  - Routing::Igmp::ClearConfig: one VRF's request, naming the group address
//    and the interface to clear and the times of the latest requests to
//    clear groups and statistics;
//  - Routing::Igmp::ClearStatusColl, a named root holding one
//    Routing::Igmp::ClearStatus per VRF, empty at construction;
//  - Routing::Igmp::ClearStatus: one VRF's completion times.
// The model only stores, notifies and replicates these values.
//
// They follow the entity pattern of IgmpConfigEntities.h. Times compare as
// doubles: a NaN always stores and notifies, 0.0 and -0.0 are equal. A VRF
// name over 100 bytes cannot be built (L3::VrfName raises
// "VrfName::bytes > VrfName::maxLength not allowed") before any collection
// operation runs.
//
// The collections hash a VRF name with Qel::paulHsiehHash over its bytes
// and compare names as text.
//
// Thread safety: none; the entities belong to the host's event-loop thread.
#pragma once

#include <cstdint>

#include "L3/VrfName.h"
#include "Qel/Entity.h"
#include "Qel/Hash.h"
#include "Qel/NotifieeList.h"
#include "Velto/IntfId.h"
#include "Velto/IpAddr.h"
#include "igmp/IgmpConfigEntityOps.h"
#include "igmp/runtime/EntityNotifiee.h"
#include "igmp/runtime/HashMap.h"

namespace Routing::Igmp {

// Hash of the VRF-keyed collections: Paul Hsieh's hash of the name's bytes.
struct VrfNameHashTraits {
  static uint32_t hash(L3::VrfName const& name) { return Qel::paulHsiehHash(name.charPtr(), name.length()); }
};

class ClearConfig : public Qel::Entity {
 public:
  enum AttrId : Qel::AttributeId {
    vrfNameAttrId = 258,
    gAddrToClearAttrId = 259,
    intfIdToClearAttrId = 260,
    clearGrpRequestTimeAttrId = 261,
    clearStatsRequestTimeAttrId = 262,
  };

  class NotifieeConst : public Qel::EntityNotifieeConst<ClearConfig> {
   public:
    ~NotifieeConst() override;
    virtual void onGAddrToClear() {}
    virtual void onIntfIdToClear() {}
    virtual void onClearGrpRequestTime() {}
    virtual void onClearStatsRequestTime() {}
  };
  IGMP_ENTITY_NOTIFIEE

  explicit ClearConfig(L3::VrfName vrfName);
  ~ClearConfig() override;

  IGMP_ENTITY_OVERRIDES
  IGMP_ENTITY_ATTRLOG
  Qel::Name name() const override;

  L3::VrfName const& vrfName() const { return vrfName_; }

  Velto::IpAddr gAddrToClear() const { return gAddrToClear_; }
  void gAddrToClearIs(Velto::IpAddr value);
  // The id of the empty interface name until set.
  Velto::IntfId intfIdToClear() const { return intfIdToClear_; }
  void intfIdToClearIs(Velto::IntfId value);
  double clearGrpRequestTime() const { return clearGrpRequestTime_; }
  void clearGrpRequestTimeIs(double const& value);
  double clearStatsRequestTime() const { return clearStatsRequestTime_; }
  void clearStatsRequestTimeIs(double const& value);

  L3::VrfName const& qelMapKey() const { return vrfName_; }
  Qel::Ptr<ClearConfig>& qelMapLink() { return qelMapLink_; }

  static Qel::QelType const _qelType;

 private:
  L3::VrfName vrfName_;
  Velto::IpAddr gAddrToClear_;
  Velto::IntfId intfIdToClear_;
  double clearGrpRequestTime_ = 0.0;
  double clearStatsRequestTime_ = 0.0;
  Qel::Ptr<ClearConfig> qelMapLink_;
  mutable Qel::NotifieeList notifiees_;
};

class ClearConfigColl : public Qel::Entity {
 public:
  enum AttrId : Qel::AttributeId {
    vrfClearConfigAttrId = 258,
    doInitAttrId = 259,
  };

  class NotifieeConst : public Qel::EntityNotifieeConst<ClearConfigColl> {
   public:
    ~NotifieeConst() override;
    virtual void onVrfClearConfig(L3::VrfName) {}
    virtual void onVrfClearConfigqelImmediate() {}
    virtual void onVrfClearConfig() {}
  };
  IGMP_ENTITY_NOTIFIEE

  using VrfClearConfigMap =
      Qel::HashMap<ClearConfig, L3::VrfName, Qel::HashMapMemberTraits<ClearConfig, L3::VrfName>, VrfNameHashTraits>;

  // The VRF whose entry every collection starts with.
  static L3::VrfName defaultVrfName();

  // Makes the collection with its "default" entry (no notifiee can hear it).
  explicit ClearConfigColl(Qel::Name name);
  ~ClearConfigColl() override;

  IGMP_ENTITY_OVERRIDES
  IGMP_ENTITY_ATTRLOG
  void nameIsFromBackup(Qel::Name const& name) override;
  Qel::Name name() const override { return name_; }

  // Per-VRF requests (parent attribute id 258): vrfClearConfig(name), ...Map,
  // ...IteratorConst, ...Is, newVrfClearConfig, ...Del, ...DelAll, ...Notify.
  IGMP_ENTITY_COLLECTION_DECL(ClearConfig, vrfClearConfig, VrfClearConfig, L3::VrfName const&)

  // Makes the "default" entry again (announcing it) when it is missing.
  void doInit();

  static Qel::QelType const _qelType;

 private:
  Qel::Name name_;
  VrfClearConfigMap vrfClearConfig_;
  mutable Qel::NotifieeList notifiees_;
};

class ClearStatus : public Qel::Entity {
 public:
  enum AttrId : Qel::AttributeId {
    vrfNameAttrId = 258,
    lastGrpClearTimeAttrId = 259,
    lastStatsClearTimeAttrId = 260,
  };

  class NotifieeConst : public Qel::EntityNotifieeConst<ClearStatus> {
   public:
    ~NotifieeConst() override;
    virtual void onLastGrpClearTime() {}
    virtual void onLastStatsClearTime() {}
  };
  IGMP_ENTITY_NOTIFIEE

  explicit ClearStatus(L3::VrfName vrfName);
  ~ClearStatus() override;

  IGMP_ENTITY_OVERRIDES
  IGMP_ENTITY_ATTRLOG
  Qel::Name name() const override;

  L3::VrfName const& vrfName() const { return vrfName_; }

  double lastGrpClearTime() const { return lastGrpClearTime_; }
  void lastGrpClearTimeIs(double const& value);
  double lastStatsClearTime() const { return lastStatsClearTime_; }
  void lastStatsClearTimeIs(double const& value);

  L3::VrfName const& qelMapKey() const { return vrfName_; }
  Qel::Ptr<ClearStatus>& qelMapLink() { return qelMapLink_; }

  static Qel::QelType const _qelType;

 private:
  L3::VrfName vrfName_;
  double lastGrpClearTime_ = 0.0;
  double lastStatsClearTime_ = 0.0;
  Qel::Ptr<ClearStatus> qelMapLink_;
  mutable Qel::NotifieeList notifiees_;
};

class ClearStatusColl : public Qel::Entity {
 public:
  enum AttrId : Qel::AttributeId {
    vrfClearStatusAttrId = 258,
  };

  class NotifieeConst : public Qel::EntityNotifieeConst<ClearStatusColl> {
   public:
    ~NotifieeConst() override;
    virtual void onVrfClearStatus(L3::VrfName) {}
    virtual void onVrfClearStatusqelImmediate() {}
    virtual void onVrfClearStatus() {}
  };
  IGMP_ENTITY_NOTIFIEE

  using VrfClearStatusMap =
      Qel::HashMap<ClearStatus, L3::VrfName, Qel::HashMapMemberTraits<ClearStatus, L3::VrfName>, VrfNameHashTraits>;

  explicit ClearStatusColl(Qel::Name name);
  ~ClearStatusColl() override;

  IGMP_ENTITY_OVERRIDES
  IGMP_ENTITY_ATTRLOG
  void nameIsFromBackup(Qel::Name const& name) override;
  Qel::Name name() const override { return name_; }

  // Per-VRF completions (parent attribute id 258): vrfClearStatus(name),
  // ...Map, ...IteratorConst, ...Is, newVrfClearStatus, ...Del, ...DelAll,
  // ...Notify.
  IGMP_ENTITY_COLLECTION_DECL(ClearStatus, vrfClearStatus, VrfClearStatus, L3::VrfName const&)

  static Qel::QelType const _qelType;

 private:
  Qel::Name name_;
  VrfClearStatusMap vrfClearStatus_;
  mutable Qel::NotifieeList notifiees_;
};

// New unparented entities; "null ValidPtr" when no object results. A new
// ClearConfigColl already holds "default".
Qel::Ptr<ClearConfigColl> clearConfigCollFactory(Qel::Name name);
Qel::Ptr<ClearConfig> clearConfigFactory(L3::VrfName vrfName);
Qel::Ptr<ClearStatusColl> clearStatusCollFactory(Qel::Name name);
Qel::Ptr<ClearStatus> clearStatusFactory(L3::VrfName vrfName);

}  // namespace Routing::Igmp
