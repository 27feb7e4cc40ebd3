// The output types of the show commands: collections, sets, the owned child
// and the factories (the descriptors are in IgmpCapiModelTypes.cpp).
#include "igmp/IgmpCapiModel.h"

#include "igmp/IgmpConfigEntityOps.h"
#include "igmp/runtime/Allocate.h"

namespace IgmpCapiModel {

namespace {

using Routing::Igmp::detail::newValueNode;
using Routing::Igmp::detail::validated;
using Routing::Igmp::detail::validPtr;
using Routing::Igmp::detail::valueDel;
using Routing::Igmp::detail::valueIs;

// The output types notify nobody.
constexpr auto nobody = [](auto const&) {};

// ---- collections of members (ordered maps of counted members) ----

// A new member made from the key, put in the map in the place of any member
// of the same key.
template <typename Member, typename Map, typename K>
Qel::Ptr<Member> newMember(Map& map, K const& key) {
  Qel::Ptr<Member> member = Qel::allocate<Member>(key);
  map.memberIs(validPtr(member));
  return member;
}

// The member with the key; absent, the one `make(key)` adds.
template <typename Member, typename Map, typename K, typename Make>
Qel::Ptr<Member> memberIs(Map& map, K const& key, Make make) {
  if (Member* const existing = map[key]) return Qel::Ptr<Member>(existing);
  return validated(make(key));
}

// Takes the member with the key out of the map and returns it; null when
// absent.
template <typename Member, typename Map, typename K>
Qel::Ptr<Member> memberDel(Map& map, K const& key) {
  Qel::Ptr<Member> member(map[key]);
  if (member) map.memberDel(member.ptr());
  return member;
}

// Whether the iterator stands on a member of this map (and not on one of
// another map, or a member since removed).
template <typename Map>
bool standsIn(Map const& map, typename Map::Iterator const& it) {
  return it && map[it->key()] == it.ptr();
}

// Sets and the removals and walks of both kinds of map are the model's own
// (IgmpConfigEntityOps.h), notifying nobody.

}  // namespace

#define IGMP_CAPI_COLLECTION_DEF(Owner, Member, KeyArg, attr, Attr)                                       \
  Qel::Ptr<Member> Owner::attr##Is(KeyArg key) {                                                         \
    return memberIs<Member>(attr##_, key, [this](KeyArg k) { return new##Attr(k); });                    \
  }                                                                                                      \
  Qel::Ptr<Member> Owner::new##Attr(KeyArg key) { return newMember<Member>(attr##_, key); }              \
  Qel::Ptr<Member> Owner::attr##Del(KeyArg key) { return memberDel<Member>(attr##_, key); }              \
  Qel::Ptr<Member> Owner::attr##Del(Attr##IteratorConst const& it) {                                     \
    return standsIn(attr##_, it) ? memberDel<Member>(attr##_, it->key()) : nullptr;                      \
  }                                                                                                      \
  /* Every member leaves as through attr##Del(it), in ascending order. */                                 \
  void Owner::attr##DelAll() { attr##_.memberDelAll(); }                                                 \
  void Owner::attr##Notify(KeyArg) {}

#define IGMP_CAPI_SET_DEF(Owner, KeyArg, attr, Attr)                                                             \
  void Owner::attr##Is(KeyArg key, bool value) { valueIs<Qel##Attr>(attr##_, key, value, nobody); }             \
  Qel::Ptr<Owner::Qel##Attr> Owner::new##Attr(KeyArg key, bool value) {                                          \
    return newValueNode<Qel##Attr>(attr##_, key, value);                                                         \
  }                                                                                                              \
  bool Owner::attr##Del(KeyArg key) { return valueDel<Qel##Attr>(attr##_, key, nobody); }                       \
  bool Owner::attr##Del(Attr##Iterator const& it) {                                                              \
    return standsIn(attr##_, it) && valueDel<Qel##Attr>(attr##_, it->key(), nobody);                            \
  }                                                                                                              \
  void Owner::attr##DelAll() { attr##_.memberDelAll(); }

IGMP_CAPI_COLLECTION_DEF(IgmpGroupDetail, IgmpGroupSource, Velto::IpAddr, source, Source)
IGMP_CAPI_COLLECTION_DEF(IgmpGroups, IgmpGroup, GroupIntfKey const&, group, Group)
IGMP_CAPI_COLLECTION_DEF(IgmpInterfaces, IgmpInterface, Velto::IntfId, igmp, Igmp)
IGMP_CAPI_COLLECTION_DEF(IgmpMemIntf, IgmpMemGrp, Velto::IpGenAddr const&, group, Group)
IGMP_CAPI_COLLECTION_DEF(IgmpMembership, IgmpMemIntf, Velto::IntfId, members, Members)
IGMP_CAPI_SET_DEF(IgmpInterface, Velto::IpAddr, multicastGroup, MulticastGroup)
IGMP_CAPI_SET_DEF(IgmpMemGrp, Velto::IpGenAddr const&, includeSrcs, IncludeSrcs)
IGMP_CAPI_SET_DEF(IgmpMemGrp, Velto::IpGenAddr const&, excludeSrcs, ExcludeSrcs)

#undef IGMP_CAPI_COLLECTION_DEF
#undef IGMP_CAPI_SET_DEF

// Owners of a collection let their members go one by one, in ascending
// order as xDelAll does, so that a member somebody else still holds leaves
// with clean links; nothing takes a member in meanwhile, so the map is not
// rebalanced as it empties.
IgmpGroupDetail::~IgmpGroupDetail() { source_.memberDelAllOfOwnerGone(); }
IgmpGroups::~IgmpGroups() { group_.memberDelAllOfOwnerGone(); }
IgmpInterfaces::~IgmpInterfaces() { igmp_.memberDelAllOfOwnerGone(); }
IgmpMemIntf::~IgmpMemIntf() { group_.memberDelAllOfOwnerGone(); }
IgmpMembership::~IgmpMembership() { members_.memberDelAllOfOwnerGone(); }

IgmpGroup::~IgmpGroup() { groupDetailDel(); }

Qel::Ptr<IgmpGroupDetail> IgmpGroup::groupDetailIs() {
  if (groupDetail_) return groupDetail_;
  Qel::Ptr<IgmpGroupDetail> detail = newGroupDetail();
  groupDetail_ = detail;
  return detail;
}

Qel::Ptr<IgmpGroupDetail> IgmpGroup::newGroupDetail() { return validated(Qel::allocate<IgmpGroupDetail>()); }

Qel::Ptr<IgmpGroupDetail> IgmpGroup::groupDetailDel() { return std::move(groupDetail_); }

Qel::Ptr<IgmpGroups> igmpGroupsFactory() { return validated(Qel::allocate<IgmpGroups>()); }
Qel::Ptr<IgmpGroup> igmpGroupFactory(GroupIntfKey const& grpIntfKey) {
  return validated(Qel::allocate<IgmpGroup>(grpIntfKey));
}
Qel::Ptr<IgmpGroupDetail> igmpGroupDetailFactory() { return validated(Qel::allocate<IgmpGroupDetail>()); }
Qel::Ptr<IgmpGroupSource> igmpGroupSourceFactory(Velto::IpAddr src) {
  return validated(Qel::allocate<IgmpGroupSource>(src));
}
Qel::Ptr<IgmpInterfaces> igmpInterfacesFactory() { return validated(Qel::allocate<IgmpInterfaces>()); }
Qel::Ptr<IgmpInterface> igmpInterfaceFactory(Velto::IntfId intfId) {
  return validated(Qel::allocate<IgmpInterface>(intfId));
}
Qel::Ptr<IgmpMembership> igmpMembershipFactory() { return validated(Qel::allocate<IgmpMembership>()); }
Qel::Ptr<IgmpMemIntf> igmpMemIntfFactory(Velto::IntfId intf) { return validated(Qel::allocate<IgmpMemIntf>(intf)); }
Qel::Ptr<IgmpMemGrp> igmpMemGrpFactory(Velto::IpGenAddr const& groupAddress) {
  return validated(Qel::allocate<IgmpMemGrp>(groupAddress));
}

}  // namespace IgmpCapiModel
