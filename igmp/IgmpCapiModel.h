// The output types of the IGMP show commands (unit IgmpCapiModel): the trees
// that a show command's setup builds and its render prints.
//
//   groups      IgmpGroups     .group     IgmpGroup by Igmp::Quipu::GroupIntfKey
//               IgmpGroup      .groupDetail (owned child) IgmpGroupDetail
//               IgmpGroupDetail.source    IgmpGroupSource by Velto::IpAddr
//   interface   IgmpInterfaces .igmp      IgmpInterface by Velto::IntfId
//               IgmpInterface  .multicastGroup  set of Velto::IpAddr
//   membership  IgmpMembership .members   IgmpMemIntf by Velto::IntfId
//               IgmpMemIntf    .group     IgmpMemGrp by Velto::IpGenAddr
//               IgmpMemGrp     .includeSrcs, .excludeSrcs  sets of Velto::IpGenAddr
//
// Every type is a counted object (Qel::PtrInterface, held through Qel::Ptr)
// made by Qel::allocate: through its factory, which raises the runtime's
// range error "null ValidPtr" when it gets no object, or through its
// parent's get-or-create. These objects are local to the process that runs
// the command: no name, no parent, no notifiees, nothing replicated.
// Attribute ids start at 130 and follow declaration order (the ids of the
// descriptors and of the reflective interface, IgmpCapiModelTypes.cpp).
//
// Accessors, for attribute x:
//   - x() reads a scalar, the key or the child (null when absent);
//   - xIs(v) stores a scalar: no comparison, no notification; the key
//     (the constructor argument) has no setter;
//   - a collection of members M by K, kept in ascending order of K:
//       x(K)        the member, or null;
//       xMap()      the ordered map (lookup, iteration in key order);
//       xIs(K)      the member, made when absent;
//       newX(K)     a new member, which takes the place of any of that key;
//       xDel(K)     the removed member, null when absent;
//       xDel(it)    removes the iterator's current member (null when the
//                   iterator is empty or stands in another map);
//       xDelAll()   removes every member, one at a time in key order;
//       xNotify(K)  nothing;
//   - a set of K (key to flag):
//       x(K)        the key's flag, false when absent;
//       xIs(K, f)   sets the flag, adding the key when absent;
//       newX(K, f)  a new element, which takes the place of any of that key;
//       xDel(K), xDel(it)  the removed element's flag, false when absent;
//       xDelAll(), xNotify(K) as for collections;
//   - the owned child of IgmpGroup: groupDetailIs() the child, made and
//     attached when absent; newGroupDetail() a new detail, not attached;
//     groupDetailDel() the detached child, null when there was none.
// Parameters of type double, Velto::IpGenAddr and Igmp::Quipu::GroupIntfKey
// are passed by const reference, all others by value.
//
// A member removed from its map (by xDel, by newX of its key, by its owner's
// destruction) lives on, detached, while somebody holds it. Owners of a
// collection remove their members one by one when destroyed; sets and the
// child are released with their owner.
//
// Defaults: integers, enumerations and addresses 0, doubles and floats 0.0,
// bools false, an interface id that is not the key the id of the empty name,
// collections and sets empty, the child null.
//
// Thread safety: a tree is built and read by the thread that runs the show
// command; counts are atomic only with the runtime's thread-safe pointers.
#pragma once

#include <cstdint>

#include "Gmp/IgmpTypes.h"
#include "Qel/PtrInterface.h"
#include "Qel/RbTreeMapGeneric.h"
#include "Qel/Type.h"
#include "Velto/IntfId.h"
#include "Velto/IpAddr.h"
#include "Velto/IpGenAddr.h"
#include "igmp/IgmpConfigEntityOps.h"
#include "igmp/IgmpConfigValues.h"
#include "igmp/IgmpStatus.h"
#include "igmp/runtime/RbTreeMap.h"

// A scalar attribute: its getter and its setter.
#define IGMP_CAPI_SCALAR(Type, Param, attr) \
  Type attr() const { return attr##_; }     \
  void attr##Is(Param v) { attr##_ = v; }

// A collection `attr` of Member keyed by Key (passed as KeyArg), held in the
// field attr##_ of type Attr##Map: the operations of the model's keyed
// collections (IgmpConfigEntityOps.h) over an ordered map of members.
#define IGMP_CAPI_COLLECTION(Member, Key, KeyArg, attr, Attr) \
  using Attr##Map = ::Qel::RbTreeMap<Member, Key, Member>;   \
  using Attr##Iterator = Attr##Map::Iterator;                \
  IGMP_ENTITY_COLLECTION_DECL(Member, attr, Attr, KeyArg)

// The key a member is kept under in its owner's map: key() for the ordered
// map, qelMapKey() for the reflective glue, as for every member type.
#define IGMP_CAPI_MEMBER_KEY(Key, attr)        \
  Key const& key() const { return attr##_; } \
  Key const& qelMapKey() const { return attr##_; }

// A set `attr` of Key (passed as KeyArg) to bool, held in the field attr##_
// of type Attr##Map, with its element class Qel##Attr.
#define IGMP_CAPI_SET(Key, KeyArg, attr, Attr)                                                            \
  class Qel##Attr : public ::Qel::RbTreeMapNode<Key, bool> {                                              \
   public:                                                                                                \
    using RbTreeMapNode::RbTreeMapNode;                                                                   \
  };                                                                                                      \
  using Attr##Map = ::Qel::RbTreeMap<Qel##Attr, Key, bool>;                                               \
  using Attr##Iterator = Attr##Map::Iterator;                                                             \
  using Attr##IteratorConst = Attr##Map::IteratorConst;                                                   \
  bool attr(KeyArg key) const {                                                                           \
    Qel##Attr const* const element = attr##_[key];                                                        \
    return element && element->value();                                                                   \
  }                                                                                                       \
  Attr##Map const& attr##Map() const { return attr##_; }                                                  \
  Attr##IteratorConst attr##IteratorConst() const { return Attr##IteratorConst(attr##_); }                \
  Attr##IteratorConst attr##IteratorConst(KeyArg key) const { return Attr##IteratorConst(attr##_, key); } \
  void attr##Is(KeyArg key, bool value);                                                                  \
  ::Qel::Ptr<Qel##Attr> new##Attr(KeyArg key, bool value);                                                \
  bool attr##Del(KeyArg key);                                                                             \
  bool attr##Del(Attr##Iterator const& it);                                                               \
  void attr##DelAll();                                                                                    \
  void attr##Notify(KeyArg) {}

// What every output type overrides, and its descriptor.
#define IGMP_CAPI_TYPE_BASICS(Type)                                   \
  ::Qel::QelType const* fwkType() const override { return &_qelType; } \
  static ::Qel::QelType const _qelType;

namespace IgmpCapiModel {

using GroupIntfKey = Igmp::Quipu::GroupIntfKey;

class IgmpGroupSource : public Qel::PtrInterface {
 public:
  enum AttrId : uint32_t { srcAttrId = 130, uptimeAttrId, expiresAttrId };

  explicit IgmpGroupSource(Velto::IpAddr src) : src_(src) {}
  IGMP_CAPI_TYPE_BASICS(IgmpGroupSource)

  Velto::IpAddr src() const { return src_; }
  IGMP_CAPI_SCALAR(double, double const&, uptime)
  IGMP_CAPI_SCALAR(double, double const&, expires)

  IGMP_CAPI_MEMBER_KEY(Velto::IpAddr, src)

 private:
  Velto::IpAddr src_;
  double uptime_ = 0.0;
  double expires_ = 0.0;

 public:
  Qel::RbTreeLinks qelLinks;
};

class IgmpGroupDetail : public Qel::PtrInterface {
 public:
  enum AttrId : uint32_t { interfaceAddressAttrId = 130, sourceAttrId };

  IgmpGroupDetail() = default;
  ~IgmpGroupDetail() override;
  IGMP_CAPI_TYPE_BASICS(IgmpGroupDetail)

  IGMP_CAPI_SCALAR(Velto::IpAddr, Velto::IpAddr, interfaceAddress)
  IGMP_CAPI_COLLECTION(IgmpGroupSource, Velto::IpAddr, Velto::IpAddr, source, Source)

 private:
  Velto::IpAddr interfaceAddress_;
  SourceMap source_;
};

class IgmpGroup : public Qel::PtrInterface {
 public:
  enum AttrId : uint32_t {
    grpIntfKeyAttrId = 130,
    filterModeAttrId,
    lastReporterAttrId,
    uptimeAttrId,
    expiresAttrId,
    groupDetailAttrId,
  };

  explicit IgmpGroup(GroupIntfKey const& grpIntfKey) : grpIntfKey_(grpIntfKey) {}
  ~IgmpGroup() override;
  IGMP_CAPI_TYPE_BASICS(IgmpGroup)

  GroupIntfKey const& grpIntfKey() const { return grpIntfKey_; }
  IGMP_CAPI_SCALAR(Gmp::Igmp::IgmpFilterMode, Gmp::Igmp::IgmpFilterMode, filterMode)
  IGMP_CAPI_SCALAR(Velto::IpAddr, Velto::IpAddr, lastReporter)
  IGMP_CAPI_SCALAR(double, double const&, uptime)
  IGMP_CAPI_SCALAR(double, double const&, expires)

  Qel::Ptr<IgmpGroupDetail> groupDetail() const { return groupDetail_; }
  Qel::Ptr<IgmpGroupDetail> groupDetailIs();
  Qel::Ptr<IgmpGroupDetail> newGroupDetail();
  Qel::Ptr<IgmpGroupDetail> groupDetailDel();

  IGMP_CAPI_MEMBER_KEY(GroupIntfKey, grpIntfKey)

 private:
  GroupIntfKey grpIntfKey_;
  Gmp::Igmp::IgmpFilterMode filterMode_ = Gmp::Igmp::filterModeExclude;
  Velto::IpAddr lastReporter_;
  double uptime_ = 0.0;
  double expires_ = 0.0;
  Qel::Ptr<IgmpGroupDetail> groupDetail_;

 public:
  Qel::RbTreeLinks qelLinks;
};

class IgmpGroups : public Qel::PtrInterface {
 public:
  enum AttrId : uint32_t { detailAttrId = 130, groupAttrId };

  IgmpGroups() = default;
  ~IgmpGroups() override;
  IGMP_CAPI_TYPE_BASICS(IgmpGroups)

  IGMP_CAPI_SCALAR(bool, bool, detail)
  IGMP_CAPI_COLLECTION(IgmpGroup, GroupIntfKey, GroupIntfKey const&, group, Group)

 private:
  bool detail_ = false;
  GroupMap group_;
};

class IgmpInterface : public Qel::PtrInterface {
 public:
  enum AttrId : uint32_t {
    intfIdAttrId = 130,
    interfaceAddressAttrId,
    igmpEnabledAttrId,
    multicastRoutingEnabledAttrId,
    multicastTTLAttrId,
    routerVersionAttrId,
    igmpQueryIntervalAttrId,
    maxQueryResponseAttrId,
    lastMemberQueryResponseIntervalAttrId,
    lastMemberQueryResponseCountAttrId,
    igmpQuerierAttrId,
    robustnessAttrId,
    routerAlertAttrId,
    startupQueryIntervalAttrId,
    startupQueryCountAttrId,
    generalQueryExpiryTimeAttrId,
    otherQuerierExpiryTimeAttrId,
    multicastGroupAttrId,
  };

  explicit IgmpInterface(Velto::IntfId intfId) : intfId_(intfId) {}
  IGMP_CAPI_TYPE_BASICS(IgmpInterface)

  Velto::IntfId intfId() const { return intfId_; }
  IGMP_CAPI_SCALAR(Velto::IpAddr, Velto::IpAddr, interfaceAddress)
  IGMP_CAPI_SCALAR(bool, bool, igmpEnabled)
  IGMP_CAPI_SCALAR(bool, bool, multicastRoutingEnabled)
  IGMP_CAPI_SCALAR(uint32_t, uint32_t, multicastTTL)
  IGMP_CAPI_SCALAR(Gmp::Igmp::IgmpVersion, Gmp::Igmp::IgmpVersion, routerVersion)
  IGMP_CAPI_SCALAR(uint32_t, uint32_t, igmpQueryInterval)
  IGMP_CAPI_SCALAR(float, float, maxQueryResponse)
  IGMP_CAPI_SCALAR(double, double const&, lastMemberQueryResponseInterval)
  IGMP_CAPI_SCALAR(uint32_t, uint32_t, lastMemberQueryResponseCount)
  IGMP_CAPI_SCALAR(Velto::IpAddr, Velto::IpAddr, igmpQuerier)
  IGMP_CAPI_SCALAR(uint32_t, uint32_t, robustness)
  IGMP_CAPI_SCALAR(Routing::Igmp::RouterAlertConfigOption, Routing::Igmp::RouterAlertConfigOption, routerAlert)
  IGMP_CAPI_SCALAR(double, double const&, startupQueryInterval)
  IGMP_CAPI_SCALAR(uint32_t, uint32_t, startupQueryCount)
  IGMP_CAPI_SCALAR(double, double const&, generalQueryExpiryTime)
  IGMP_CAPI_SCALAR(double, double const&, otherQuerierExpiryTime)
  IGMP_CAPI_SET(Velto::IpAddr, Velto::IpAddr, multicastGroup, MulticastGroup)

  IGMP_CAPI_MEMBER_KEY(Velto::IntfId, intfId)

 private:
  Velto::IntfId intfId_;
  Velto::IpAddr interfaceAddress_;
  bool igmpEnabled_ = false;
  bool multicastRoutingEnabled_ = false;
  uint32_t multicastTTL_ = 0;
  Gmp::Igmp::IgmpVersion routerVersion_ = Gmp::Igmp::igmpVersionUnknown;
  uint32_t igmpQueryInterval_ = 0;
  float maxQueryResponse_ = 0.0f;
  double lastMemberQueryResponseInterval_ = 0.0;
  uint32_t lastMemberQueryResponseCount_ = 0;
  Velto::IpAddr igmpQuerier_;
  uint32_t robustness_ = 0;
  Routing::Igmp::RouterAlertConfigOption routerAlert_ = Routing::Igmp::routerAlertMandatory;
  double startupQueryInterval_ = 0.0;
  uint32_t startupQueryCount_ = 0;
  double generalQueryExpiryTime_ = 0.0;
  double otherQuerierExpiryTime_ = 0.0;
  MulticastGroupMap multicastGroup_;

 public:
  Qel::RbTreeLinks qelLinks;
};

class IgmpInterfaces : public Qel::PtrInterface {
 public:
  enum AttrId : uint32_t { igmpAttrId = 130 };

  IgmpInterfaces() = default;
  ~IgmpInterfaces() override;
  IGMP_CAPI_TYPE_BASICS(IgmpInterfaces)

  IGMP_CAPI_COLLECTION(IgmpInterface, Velto::IntfId, Velto::IntfId, igmp, Igmp)

 private:
  IgmpMap igmp_;
};

class IgmpMemGrp : public Qel::PtrInterface {
 public:
  enum AttrId : uint32_t { groupAddressAttrId = 130, interfaceNameAttrId, includeSrcsAttrId, excludeSrcsAttrId };

  explicit IgmpMemGrp(Velto::IpGenAddr const& groupAddress) : groupAddress_(groupAddress) {}
  IGMP_CAPI_TYPE_BASICS(IgmpMemGrp)

  Velto::IpGenAddr const& groupAddress() const { return groupAddress_; }
  IGMP_CAPI_SCALAR(Velto::IntfId, Velto::IntfId, interfaceName)
  IGMP_CAPI_SET(Velto::IpGenAddr, Velto::IpGenAddr const&, includeSrcs, IncludeSrcs)
  IGMP_CAPI_SET(Velto::IpGenAddr, Velto::IpGenAddr const&, excludeSrcs, ExcludeSrcs)

  IGMP_CAPI_MEMBER_KEY(Velto::IpGenAddr, groupAddress)

 private:
  Velto::IpGenAddr groupAddress_;
  Velto::IntfId interfaceName_;
  IncludeSrcsMap includeSrcs_;
  ExcludeSrcsMap excludeSrcs_;

 public:
  Qel::RbTreeLinks qelLinks;
};

class IgmpMemIntf : public Qel::PtrInterface {
 public:
  enum AttrId : uint32_t { intfAttrId = 130, groupAttrId };

  explicit IgmpMemIntf(Velto::IntfId intf) : intf_(intf) {}
  ~IgmpMemIntf() override;
  IGMP_CAPI_TYPE_BASICS(IgmpMemIntf)

  Velto::IntfId intf() const { return intf_; }
  IGMP_CAPI_COLLECTION(IgmpMemGrp, Velto::IpGenAddr, Velto::IpGenAddr const&, group, Group)

  IGMP_CAPI_MEMBER_KEY(Velto::IntfId, intf)

 private:
  Velto::IntfId intf_;
  GroupMap group_;

 public:
  Qel::RbTreeLinks qelLinks;
};

class IgmpMembership : public Qel::PtrInterface {
 public:
  enum AttrId : uint32_t { membersAttrId = 130 };

  IgmpMembership() = default;
  ~IgmpMembership() override;
  IGMP_CAPI_TYPE_BASICS(IgmpMembership)

  IGMP_CAPI_COLLECTION(IgmpMemIntf, Velto::IntfId, Velto::IntfId, members, Members)

 private:
  MembersMap members_;
};

// Factories: a new object from the constructor arguments; "null ValidPtr"
// when allocation yields none.
Qel::Ptr<IgmpGroups> igmpGroupsFactory();
Qel::Ptr<IgmpGroup> igmpGroupFactory(GroupIntfKey const& grpIntfKey);
Qel::Ptr<IgmpGroupDetail> igmpGroupDetailFactory();
Qel::Ptr<IgmpGroupSource> igmpGroupSourceFactory(Velto::IpAddr src);
Qel::Ptr<IgmpInterfaces> igmpInterfacesFactory();
Qel::Ptr<IgmpInterface> igmpInterfaceFactory(Velto::IntfId intfId);
Qel::Ptr<IgmpMembership> igmpMembershipFactory();
Qel::Ptr<IgmpMemIntf> igmpMemIntfFactory(Velto::IntfId intf);
Qel::Ptr<IgmpMemGrp> igmpMemGrpFactory(Velto::IpGenAddr const& groupAddress);

// The unit's twelve descriptors (the nine output types and the three show
// models of IgmpCapiModelShow.h) in the order in which they are registered
// when the library loads (and taken out when it is unloaded).
extern Qel::QelType const* const igmpCapiModelTypes[12];

}  // namespace IgmpCapiModel

#undef IGMP_CAPI_SCALAR
#undef IGMP_CAPI_COLLECTION
#undef IGMP_CAPI_MEMBER_KEY
#undef IGMP_CAPI_SET
#undef IGMP_CAPI_TYPE_BASICS
