// Descriptors and reflective glue of the output types of the show commands,
// and the load-time registration of the unit's twelve types (the show
// models' own descriptors are in IgmpCapiModelShowTypes.cpp).
//
// Each type's glue lives in a file-local namespace named after it
// (_qel_IgmpCapiModel_<Type>): its attribute operation over a table of rows
// (IgmpConfigReflect.h), its constructor hook, and for the seven types with
// a collection or set its walks. Operation codes by attribute kind:
//
//   code  key       scalar    child              collection           set
//   0     value     value     child or null      member or null       flag (false when absent)
//   1     -         setter    groupDetailIs()    get-or-create        set the flag
//   2     -         -         groupDetailDel()   remove: member/null  remove: flag
//   3..5  -         -         -                  count, version, contains
//
// "-" and every code above 5 raise Qel::OpNotSupportedException; an
// attribute id the type does not have is reported as not handled. Members
// and the child are wrapped with the caller's trailing flag, plain values
// with false. A walk stands on the smallest member, or (from a key) on the
// member with exactly that key, else nowhere; the two source sets of
// IgmpMemGrp share one operation table.
#include <iterator>
#include <tuple>
#include <type_traits>

#include "Gmp/IgmpTypes.h"
#include "Qel/GenericIfImpl.h"
#include "Qel/Type.h"
#include "igmp/IgmpCapiModel.h"
#include "igmp/IgmpCapiModelGlue.h"
#include "igmp/IgmpCapiModelShow.h"
#include "igmp/IgmpConfigReflect.h"
#include "igmp/IgmpConfigValues.h"

namespace IgmpCapiModel {

namespace {

using namespace Routing::Igmp::reflect;
using Qel::Builtin;
using Qel::QelAttr;
using Qel::QelCtorArg;
using Qel::QelType;
using Qel::GenericIfImpl::GenericIfPtrInterface;

// ---- glue shared by the types ----

// Collections of members go through the model's entity-collection glue
// (the member wrapped as the counted object it is), and HashWalk walks any
// map that has the ordered map's iterators.
template <typename Traits>
using MemberWalk = HashWalk<Traits>;

// The walk hooks of attribute `Id` of E, over the map `mapOf` with walk W.
template <typename E, uint32_t Id, typename W, auto mapOf>
struct Walks {
  // A type has one iterator hook for all its attributes, so the id decides whether this walk
  // applies. For another attribute, or none, the result is null and `table` is left as it was.
  static void* iterator(void* object, QelAttr const* attr, IteratorVTable const** table) {
    if (!attr || attr->id != Id) return nullptr;
    return W::start((entityOf<E>(object).*mapOf)(), table);
  }
  // The same choice by id, but the walk starts at `key`, whose type the caller must match to the
  // collection because it arrives as an untyped pointer.
  static void* iteratorKey(void* object, QelAttr const* attr, void* key, IteratorVTable const** table) {
    if (!attr || attr->id != Id) return nullptr;
    return W::startAt((entityOf<E>(object).*mapOf)(), key, table);
  }
};

// The object the factory makes from the constructor arguments (types Args),
// wrapped with the caller's flag.
template <auto factory, typename... Args>
Result fromCtorArgs(QelType const* type, GenericIf::Args const& args, bool flag) {
  // The values are created empty first and then filled through one pointer each, so the types in
  // Args must be default-constructible. With no Args the tuple is empty and the factory is called
  // without arguments, as for igmpGroupsFactory.
  std::tuple<Args...> values{};
  std::apply([&](Args&... v) { Qel::GenericIfImpl::unwrapConstructorArgs(type, args, &v...); }, values);
  Qel::Ptr<Qel::PtrInterface> made(std::apply(factory, values));
  return GenericIfPtrInterface<Qel::PtrInterface>::make(std::move(made), flag);
}

// A walk over either source set of an IgmpMemGrp: both sets share one
// operation table, so the position hides which set it walks.
class SourcesPosition {
 public:
  // Has to be virtual because SourcesWalk::del deletes the position through this base.
  virtual ~SourcesPosition() = default;
  virtual bool nonnull() const = 0;
  virtual void advance() = 0;
  virtual Velto::IpGenAddr key() const = 0;
  virtual bool flag() const = 0;
};

// Fits the iterator of one concrete map to the common interface. key and flag dereference the
// iterator unchecked, so they may be called only while nonnull is true; SourcesWalk tests that
// first.
template <typename Map>
class SourcesPositionOf final : public SourcesPosition {
 public:
  explicit SourcesPositionOf(typename Map::IteratorConst it) : it_(std::move(it)) {}
  bool nonnull() const override { return bool(it_); }
  void advance() override { it_.advance(); }
  Velto::IpGenAddr key() const override { return it_->key(); }
  bool flag() const override { return it_->value(); }

 private:
  typename Map::IteratorConst it_;
};

// The functions behind the shared operation table. They hold no state: each finds its position in
// the iterator it is given, and the virtual calls from there reach the right map.
struct SourcesWalk {
  static SourcesPosition* at(Iterator const& it) { return static_cast<SourcesPosition*>(it.position); }
  // Covers both ways of standing nowhere, no position at all and a position past the last entry.
  // obj, key and inc all go through it.
  static bool nonnull(Iterator const& it) { return at(it) && at(it)->nonnull(); }
  static Result obj(Iterator const& it) {
    if (!nonnull(it)) return nullptr;
    // flag() returns by value, so a local is needed to have an address to pass on.
    bool const flag = at(it)->flag();
    return Qel::GenericIfImpl::wrapAttrValue(it.attr, static_cast<void const*>(&flag), false);
  }
  static Result key(Iterator const& it) {
    if (!nonnull(it)) return nullptr;
    Velto::IpGenAddr const k = at(it)->key();
    return Qel::GenericIfImpl::wrapAttrIndex(it.attr, &k, false);
  }
  // Advancing a walk that has already ended does nothing, so a caller may step once too often.
  static void inc(Iterator const& it) {
    if (nonnull(it)) at(it)->advance();
  }
  // Releases what start or startAt allocated. Deleting a null position has no effect.
  static void del(Iterator const& it) { delete at(it); }

  // The entries are matched by position, so their order has to follow the fields of
  // IteratorVTable.
  static constexpr IteratorVTable table{&obj, &key, &nonnull, &inc, &del};

  template <typename Map>
  static void* start(Map const& map, IteratorVTable const** vtable) {
    *vtable = &table;
    // A position is allocated even for an empty set. The caller then gets a walk that is at its
    // end, whereas a null result from the hooks means that the attribute has no walk.
    return new SourcesPositionOf<Map>(typename Map::IteratorConst(map));
  }
  template <typename Map>
  static void* startAt(Map const& map, void* key, IteratorVTable const** vtable) {
    // The key arrives untyped and is read as an IpGenAddr, so the caller has to pass exactly that
    // type.
    Velto::IpGenAddr const& k = valueAt<Velto::IpGenAddr>(key);
    typename Map::IteratorConst it(map, k);
    if (it && !(it->key() == k)) it = typename Map::IteratorConst();
    *vtable = &table;
    return new SourcesPositionOf<Map>(std::move(it));
  }
};

// ---- the nine types ----

namespace _qel_IgmpCapiModel_IgmpGroups {
// The traits name the owner, the member type, the key type and the attribute. The row and the walk
// below both use them, so that operations by key and walks treat the collection alike.
IGMP_REFLECT_ENTITY_COLLECTION(GroupTraits, IgmpGroups, IgmpGroup, GroupIntfKey, group);
using GroupWalks = Walks<IgmpGroups, IgmpGroups::groupAttrId, MemberWalk<GroupTraits>, &IgmpGroups::groupMap>;
Row<IgmpGroups> const kRows[] = {
    {IgmpGroups::detailAttrId, kReadWrite, &scalar<&IgmpGroups::detail, &IgmpGroups::detailIs>},
    {IgmpGroups::groupAttrId, kCollection, &entityCollection<GroupTraits>},
};
}  // namespace _qel_IgmpCapiModel_IgmpGroups

namespace _qel_IgmpCapiModel_IgmpGroup {
// The detail is a single child and not a collection, so its traits carry no member key and this
// type has no walk.
IGMP_REFLECT_PLAIN_CHILD(DetailTraits, IgmpGroup, groupDetail);
// grpIntfKey is kRead because it is also the key under which the group is found in IgmpGroups; a
// change made here would leave the group filed under its old key.
Row<IgmpGroup> const kRows[] = {
    {IgmpGroup::grpIntfKeyAttrId, kRead, &readOnly<&IgmpGroup::grpIntfKey>},
    {IgmpGroup::filterModeAttrId, kReadWrite, &scalar<&IgmpGroup::filterMode, &IgmpGroup::filterModeIs>},
    {IgmpGroup::lastReporterAttrId, kReadWrite, &scalar<&IgmpGroup::lastReporter, &IgmpGroup::lastReporterIs>},
    {IgmpGroup::uptimeAttrId, kReadWrite, &scalar<&IgmpGroup::uptime, &IgmpGroup::uptimeIs>},
    {IgmpGroup::expiresAttrId, kReadWrite, &scalar<&IgmpGroup::expires, &IgmpGroup::expiresIs>},
    {IgmpGroup::groupDetailAttrId, kChild, &ownedChild<DetailTraits>},
};
}  // namespace _qel_IgmpCapiModel_IgmpGroup

namespace _qel_IgmpCapiModel_IgmpGroupDetail {
// Sources are keyed by a plain Velto::IpAddr, unlike the membership types below, which use
// IpGenAddr.
IGMP_REFLECT_ENTITY_COLLECTION(SourceTraits, IgmpGroupDetail, IgmpGroupSource, Velto::IpAddr, source);
using SourceWalks =
    Walks<IgmpGroupDetail, IgmpGroupDetail::sourceAttrId, MemberWalk<SourceTraits>, &IgmpGroupDetail::sourceMap>;
Row<IgmpGroupDetail> const kRows[] = {
    {IgmpGroupDetail::interfaceAddressAttrId, kReadWrite,
     &scalar<&IgmpGroupDetail::interfaceAddress, &IgmpGroupDetail::interfaceAddressIs>},
    {IgmpGroupDetail::sourceAttrId, kCollection, &entityCollection<SourceTraits>},
};
}  // namespace _qel_IgmpCapiModel_IgmpGroupDetail

namespace _qel_IgmpCapiModel_IgmpGroupSource {
// A leaf of the tree: src is its key and read-only, the two times can be set, and with no
// collection there is nothing to walk.
Row<IgmpGroupSource> const kRows[] = {
    {IgmpGroupSource::srcAttrId, kRead, &readOnly<&IgmpGroupSource::src>},
    {IgmpGroupSource::uptimeAttrId, kReadWrite, &scalar<&IgmpGroupSource::uptime, &IgmpGroupSource::uptimeIs>},
    {IgmpGroupSource::expiresAttrId, kReadWrite, &scalar<&IgmpGroupSource::expires, &IgmpGroupSource::expiresIs>},
};
}  // namespace _qel_IgmpCapiModel_IgmpGroupSource

namespace _qel_IgmpCapiModel_IgmpInterfaces {
IGMP_REFLECT_ENTITY_COLLECTION(IgmpTraits, IgmpInterfaces, IgmpInterface, Velto::IntfId, igmp);
using IgmpWalks = Walks<IgmpInterfaces, IgmpInterfaces::igmpAttrId, MemberWalk<IgmpTraits>, &IgmpInterfaces::igmpMap>;
Row<IgmpInterfaces> const kRows[] = {
    {IgmpInterfaces::igmpAttrId, kCollection, &entityCollection<IgmpTraits>},
};
}  // namespace _qel_IgmpCapiModel_IgmpInterfaces

namespace _qel_IgmpCapiModel_IgmpInterface {
using I = IgmpInterface;
// The entries of this collection are flags and not entities, hence the value traits and TreeWalk
// in place of MemberWalk. The type has just this one set, so the general Walks template is enough.
IGMP_REFLECT_VALUE_COLLECTION(MulticastGroupTraits, IgmpInterface, Velto::IpAddr, multicastGroup);
using MulticastGroupWalks = Walks<I, I::multicastGroupAttrId, TreeWalk<MulticastGroupTraits>, &I::multicastGroupMap>;
// Derives the id, the getter and the setter from one name, so an attribute fits only if it follows
// the pattern attr, attrIs and attrAttrId.
#define CAPI_SCALAR_ROW(attr) {I::attr##AttrId, kReadWrite, &scalar<&I::attr, &I::attr##Is>}
Row<I> const kRows[] = {
    {I::intfIdAttrId, kRead, &readOnly<&I::intfId>},
    CAPI_SCALAR_ROW(interfaceAddress),
    CAPI_SCALAR_ROW(igmpEnabled),
    CAPI_SCALAR_ROW(multicastRoutingEnabled),
    CAPI_SCALAR_ROW(multicastTTL),
    CAPI_SCALAR_ROW(routerVersion),
    CAPI_SCALAR_ROW(igmpQueryInterval),
    CAPI_SCALAR_ROW(maxQueryResponse),
    CAPI_SCALAR_ROW(lastMemberQueryResponseInterval),
    CAPI_SCALAR_ROW(lastMemberQueryResponseCount),
    CAPI_SCALAR_ROW(igmpQuerier),
    CAPI_SCALAR_ROW(robustness),
    CAPI_SCALAR_ROW(routerAlert),
    CAPI_SCALAR_ROW(startupQueryInterval),
    CAPI_SCALAR_ROW(startupQueryCount),
    CAPI_SCALAR_ROW(generalQueryExpiryTime),
    CAPI_SCALAR_ROW(otherQuerierExpiryTime),
    {I::multicastGroupAttrId, kCollection, &valueCollection<MulticastGroupTraits>},
};
#undef CAPI_SCALAR_ROW
}  // namespace _qel_IgmpCapiModel_IgmpInterface

namespace _qel_IgmpCapiModel_IgmpMembership {
// The top of the membership tree, keyed by interface. Below it come IgmpMemIntf, keyed by group
// address, and IgmpMemGrp with the two source sets.
IGMP_REFLECT_ENTITY_COLLECTION(MembersTraits, IgmpMembership, IgmpMemIntf, Velto::IntfId, members);
using MembersWalks =
    Walks<IgmpMembership, IgmpMembership::membersAttrId, MemberWalk<MembersTraits>, &IgmpMembership::membersMap>;
Row<IgmpMembership> const kRows[] = {
    {IgmpMembership::membersAttrId, kCollection, &entityCollection<MembersTraits>},
};
}  // namespace _qel_IgmpCapiModel_IgmpMembership

namespace _qel_IgmpCapiModel_IgmpMemIntf {
// GroupTraits and GroupWalks also exist for IgmpGroups; the enclosing namespaces keep them apart,
// and WALK_HOOKS picks the right one from the type's name.
IGMP_REFLECT_ENTITY_COLLECTION(GroupTraits, IgmpMemIntf, IgmpMemGrp, Velto::IpGenAddr, group);
using GroupWalks = Walks<IgmpMemIntf, IgmpMemIntf::groupAttrId, MemberWalk<GroupTraits>, &IgmpMemIntf::groupMap>;
Row<IgmpMemIntf> const kRows[] = {
    {IgmpMemIntf::intfAttrId, kRead, &readOnly<&IgmpMemIntf::intf>},
    {IgmpMemIntf::groupAttrId, kCollection, &entityCollection<GroupTraits>},
};
}  // namespace _qel_IgmpCapiModel_IgmpMemIntf

namespace _qel_IgmpCapiModel_IgmpMemGrp {
// These two traits serve the operations by key. Walks over the same sets go through SourcesWalk
// instead, which does not need them.
IGMP_REFLECT_VALUE_COLLECTION(IncludeTraits, IgmpMemGrp, Velto::IpGenAddr, includeSrcs);
IGMP_REFLECT_VALUE_COLLECTION(ExcludeTraits, IgmpMemGrp, Velto::IpGenAddr, excludeSrcs);
Row<IgmpMemGrp> const kRows[] = {
    {IgmpMemGrp::groupAddressAttrId, kRead, &readOnly<&IgmpMemGrp::groupAddress>},
    {IgmpMemGrp::interfaceNameAttrId, kReadWrite, &scalar<&IgmpMemGrp::interfaceName, &IgmpMemGrp::interfaceNameIs>},
    {IgmpMemGrp::includeSrcsAttrId, kCollection, &valueCollection<IncludeTraits>},
    {IgmpMemGrp::excludeSrcsAttrId, kCollection, &valueCollection<ExcludeTraits>},
};
// Written by hand because Walks serves a single attribute id and this type has two sets. The id
// selects the map, and from then on both walks run through the same table.
void* genericIfIterator(void* object, QelAttr const* attr, IteratorVTable const** table) {
  if (!attr) return nullptr;
  IgmpMemGrp const& g = entityOf<IgmpMemGrp>(object);
  if (attr->id == IgmpMemGrp::includeSrcsAttrId) return SourcesWalk::start(g.includeSrcsMap(), table);
  if (attr->id == IgmpMemGrp::excludeSrcsAttrId) return SourcesWalk::start(g.excludeSrcsMap(), table);
  return nullptr;
}
// The keyed counterpart of genericIfIterator, which must recognize the same ids: a set known to
// only one of them could be walked from the start but not from a key, or the reverse.
void* genericIfIteratorKey(void* object, QelAttr const* attr, void* key, IteratorVTable const** table) {
  if (!attr) return nullptr;
  IgmpMemGrp const& g = entityOf<IgmpMemGrp>(object);
  if (attr->id == IgmpMemGrp::includeSrcsAttrId) return SourcesWalk::startAt(g.includeSrcsMap(), key, table);
  if (attr->id == IgmpMemGrp::excludeSrcsAttrId) return SourcesWalk::startAt(g.excludeSrcsMap(), key, table);
  return nullptr;
}
}  // namespace _qel_IgmpCapiModel_IgmpMemGrp

// ---- descriptors ----

// Attribute flag words, by kind.
constexpr uint32_t kKeyAttr = 0x580002ffu;
constexpr uint32_t kScalarAttr = 0x380002ffu;
constexpr uint32_t kChildAttr = 0x392002ffu;
constexpr uint32_t kCollectionAttr = 0x39210200u;
constexpr uint32_t kSetAttr = 0x380102ffu;

// Used twice, for the group collection of IgmpGroups and for the constructor of IgmpGroup, so a
// member is described with the same key argument in both places. The null pair ends the list.
QelCtorArg const kGroupArgs[] = {{"grpIntfKey", "Igmp::Quipu::GroupIntfKey"}, {nullptr, nullptr}};
QelCtorArg const kSourceArgs[] = {{"src", "Velto::IpAddr"}, {nullptr, nullptr}};
QelCtorArg const kInterfaceArgs[] = {{"intfId", "Velto::IntfId"}, {nullptr, nullptr}};
QelCtorArg const kMemIntfArgs[] = {{"intf", "Velto::IntfId"}, {nullptr, nullptr}};
QelCtorArg const kMemGrpArgs[] = {{"groupAddress", "Velto::IpGenAddr"}, {nullptr, nullptr}};

// Shared pointers to the descriptors of the value types. Each is a constant address, which lets
// the tables below be used in constinit descriptors.
QelType const* const kBool = &Builtin<bool>::_qelType;
QelType const* const kU32 = &Builtin<unsigned int>::_qelType;
QelType const* const kFloat = &Builtin<float>::_qelType;
QelType const* const kDouble = &Builtin<double>::_qelType;
QelType const* const kIpAddr = &Velto::IpAddr::_qelType;
QelType const* const kIntfId = &Velto::IntfId::_qelType;
QelType const* const kIpGenAddr = &Velto::IpGenAddr::_qelType;
QelType const* const kGroupIntfKey = &GroupIntfKey::_qelType;

#define OWN(Type) (&Type::_qelType)
// Has the same fields as SCALAR and differs only in the flag word. That a key cannot be set is
// enforced by the kRead in its kRows entry.
#define KEY(Owner, attr, type) {#attr, Owner::attr##AttrId, OWN(Owner), type, nullptr, nullptr, nullptr, kKeyAttr}
#define SCALAR(Owner, attr, type) {#attr, Owner::attr##AttrId, OWN(Owner), type, nullptr, nullptr, nullptr, kScalarAttr}
// The type field names the member's descriptor and not a container type. The key's type, its name
// and the member's constructor arguments follow, and these have to agree with the traits of the
// same collection.
#define COLLECTION(Owner, attr, Member, key, keyName, args) \
  {#attr, Owner::attr##AttrId, OWN(Owner), OWN(Member), key, keyName, args, kCollectionAttr}
// What is stored under a key is a flag, so the type is bool. No member has to be constructed, so
// there is neither a key name nor an argument list.
#define SET(Owner, attr, key) {#attr, Owner::attr##AttrId, OWN(Owner), kBool, key, nullptr, nullptr, kSetAttr}

QelAttr const kGroupsAttrs[] = {
    SCALAR(IgmpGroups, detail, kBool),
    COLLECTION(IgmpGroups, group, IgmpGroup, kGroupIntfKey, "grpIntfKey", kGroupArgs),
};
// groupDetail is spelled out because none of the macros describes a child: its type is another
// entity's descriptor, yet it has no key.
QelAttr const kGroupAttrs[] = {
    KEY(IgmpGroup, grpIntfKey, kGroupIntfKey),
    SCALAR(IgmpGroup, filterMode, &Gmp::Igmp::_qelType_IgmpFilterMode),
    SCALAR(IgmpGroup, lastReporter, kIpAddr),
    SCALAR(IgmpGroup, uptime, kDouble),
    SCALAR(IgmpGroup, expires, kDouble),
    {"groupDetail", IgmpGroup::groupDetailAttrId, OWN(IgmpGroup), OWN(IgmpGroupDetail), nullptr, nullptr, nullptr,
     kChildAttr},
};
QelAttr const kGroupDetailAttrs[] = {
    SCALAR(IgmpGroupDetail, interfaceAddress, kIpAddr),
    COLLECTION(IgmpGroupDetail, source, IgmpGroupSource, kIpAddr, "src", kSourceArgs),
};
QelAttr const kGroupSourceAttrs[] = {
    KEY(IgmpGroupSource, src, kIpAddr),
    SCALAR(IgmpGroupSource, uptime, kDouble),
    SCALAR(IgmpGroupSource, expires, kDouble),
};
QelAttr const kInterfacesAttrs[] = {
    COLLECTION(IgmpInterfaces, igmp, IgmpInterface, kIntfId, "intfId", kInterfaceArgs),
};
// The types have to match what the accessors deal in, and they are not uniform even among similar
// attributes: igmpQueryInterval is an unsigned int, maxQueryResponse a float and
// startupQueryInterval a double.
QelAttr const kInterfaceAttrs[] = {
    KEY(IgmpInterface, intfId, kIntfId),
    SCALAR(IgmpInterface, interfaceAddress, kIpAddr),
    SCALAR(IgmpInterface, igmpEnabled, kBool),
    SCALAR(IgmpInterface, multicastRoutingEnabled, kBool),
    SCALAR(IgmpInterface, multicastTTL, kU32),
    SCALAR(IgmpInterface, routerVersion, &Gmp::Igmp::_qelType_IgmpVersion),
    SCALAR(IgmpInterface, igmpQueryInterval, kU32),
    SCALAR(IgmpInterface, maxQueryResponse, kFloat),
    SCALAR(IgmpInterface, lastMemberQueryResponseInterval, kDouble),
    SCALAR(IgmpInterface, lastMemberQueryResponseCount, kU32),
    SCALAR(IgmpInterface, igmpQuerier, kIpAddr),
    SCALAR(IgmpInterface, robustness, kU32),
    SCALAR(IgmpInterface, routerAlert, &Routing::Igmp::_qelType_RouterAlertConfigOption),
    SCALAR(IgmpInterface, startupQueryInterval, kDouble),
    SCALAR(IgmpInterface, startupQueryCount, kU32),
    SCALAR(IgmpInterface, generalQueryExpiryTime, kDouble),
    SCALAR(IgmpInterface, otherQuerierExpiryTime, kDouble),
    SET(IgmpInterface, multicastGroup, kIpAddr),
};
QelAttr const kMembershipAttrs[] = {
    COLLECTION(IgmpMembership, members, IgmpMemIntf, kIntfId, "intf", kMemIntfArgs),
};
QelAttr const kMemIntfAttrs[] = {
    KEY(IgmpMemIntf, intf, kIntfId),
    COLLECTION(IgmpMemIntf, group, IgmpMemGrp, kIpGenAddr, "groupAddress", kMemGrpArgs),
};
// interfaceName is described as an IntfId and not as a string. The text and JSON output of the
// membership command does not use it: print takes the name from the enclosing IgmpMemIntf.
QelAttr const kMemGrpAttrs[] = {
    KEY(IgmpMemGrp, groupAddress, kIpGenAddr),
    SCALAR(IgmpMemGrp, interfaceName, kIntfId),
    SET(IgmpMemGrp, includeSrcs, kIpGenAddr),
    SET(IgmpMemGrp, excludeSrcs, kIpGenAddr),
};

#undef OWN
#undef KEY
#undef SCALAR
#undef COLLECTION
#undef SET

// Deduces the length from the array's type, so kMemGrpAttrs with its four entries gives 4 and a
// new entry is counted by itself. A plain pointer would not compile here.
template <size_t N>
constexpr uint32_t countOf(QelAttr const (&)[N]) {
  return uint32_t(N);
}

using glue::Hooks;
// A constexpr pointer to the function, so that calls through it can still be evaluated at compile
// time, as constinit below demands.
constexpr auto outputType = &glue::countedDescriptor;

#define ATTRIBUTE_OP(Type) IGMP_CAPI_ATTRIBUTE_OP(Type)
// Expands to two initializers, the start of a walk and the start from a key, which fill the last
// two members of Hooks. W has to be an alias inside the namespace named after Type.
#define WALK_HOOKS(Type, W) &_qel_IgmpCapiModel_##Type::W::iterator, &_qel_IgmpCapiModel_##Type::W::iteratorKey

}  // namespace

// A root is made without arguments, so the constructor list is null and fromCtorArgs has no types
// after the factory.
constinit QelType const IgmpGroups::_qelType =
    outputType("IgmpCapiModel::IgmpGroups", sizeof(IgmpGroups), kGroupsAttrs, countOf(kGroupsAttrs), nullptr,
               Hooks{&fromCtorArgs<&igmpGroupsFactory>, ATTRIBUTE_OP(IgmpGroups), WALK_HOOKS(IgmpGroups, GroupWalks)});
// The types after the factory must match kGroupArgs in number and order. No walk hooks are given,
// so those two members of Hooks keep their defaults.
constinit QelType const IgmpGroup::_qelType =
    outputType("IgmpCapiModel::IgmpGroup", sizeof(IgmpGroup), kGroupAttrs, countOf(kGroupAttrs), kGroupArgs,
               Hooks{&fromCtorArgs<&igmpGroupFactory, GroupIntfKey>, ATTRIBUTE_OP(IgmpGroup)});
constinit QelType const IgmpGroupDetail::_qelType = outputType(
    "IgmpCapiModel::IgmpGroupDetail", sizeof(IgmpGroupDetail), kGroupDetailAttrs, countOf(kGroupDetailAttrs),
    nullptr,
    Hooks{&fromCtorArgs<&igmpGroupDetailFactory>, ATTRIBUTE_OP(IgmpGroupDetail), WALK_HOOKS(IgmpGroupDetail, SourceWalks)});
constinit QelType const IgmpGroupSource::_qelType =
    outputType("IgmpCapiModel::IgmpGroupSource", sizeof(IgmpGroupSource), kGroupSourceAttrs,
               countOf(kGroupSourceAttrs), kSourceArgs,
               Hooks{&fromCtorArgs<&igmpGroupSourceFactory, Velto::IpAddr>, ATTRIBUTE_OP(IgmpGroupSource)});
constinit QelType const IgmpInterfaces::_qelType = outputType(
    "IgmpCapiModel::IgmpInterfaces", sizeof(IgmpInterfaces), kInterfacesAttrs, countOf(kInterfacesAttrs), nullptr,
    Hooks{&fromCtorArgs<&igmpInterfacesFactory>, ATTRIBUTE_OP(IgmpInterfaces), WALK_HOOKS(IgmpInterfaces, IgmpWalks)});
// Both the key argument and a walk: the interface is created from its intfId, and multicastGroup
// is the one attribute that can be walked.
constinit QelType const IgmpInterface::_qelType = outputType(
    "IgmpCapiModel::IgmpInterface", sizeof(IgmpInterface), kInterfaceAttrs, countOf(kInterfaceAttrs), kInterfaceArgs,
    Hooks{&fromCtorArgs<&igmpInterfaceFactory, Velto::IntfId>, ATTRIBUTE_OP(IgmpInterface),
          WALK_HOOKS(IgmpInterface, MulticastGroupWalks)});
constinit QelType const IgmpMembership::_qelType =
    outputType("IgmpCapiModel::IgmpMembership", sizeof(IgmpMembership), kMembershipAttrs, countOf(kMembershipAttrs),
               nullptr,
               Hooks{&fromCtorArgs<&igmpMembershipFactory>, ATTRIBUTE_OP(IgmpMembership),
                     WALK_HOOKS(IgmpMembership, MembersWalks)});
constinit QelType const IgmpMemIntf::_qelType = outputType(
    "IgmpCapiModel::IgmpMemIntf", sizeof(IgmpMemIntf), kMemIntfAttrs, countOf(kMemIntfAttrs), kMemIntfArgs,
    Hooks{&fromCtorArgs<&igmpMemIntfFactory, Velto::IntfId>, ATTRIBUTE_OP(IgmpMemIntf), WALK_HOOKS(IgmpMemIntf, GroupWalks)});
// Names its own pair of hook functions instead of using WALK_HOOKS, because that macro expects a
// single Walks alias and this type has two sets to choose from.
constinit QelType const IgmpMemGrp::_qelType =
    outputType("IgmpCapiModel::IgmpMemGrp", sizeof(IgmpMemGrp), kMemGrpAttrs, countOf(kMemGrpAttrs), kMemGrpArgs,
               Hooks{&fromCtorArgs<&igmpMemGrpFactory, Velto::IpGenAddr>, ATTRIBUTE_OP(IgmpMemGrp),
                     &_qel_IgmpCapiModel_IgmpMemGrp::genericIfIterator,
                     &_qel_IgmpCapiModel_IgmpMemGrp::genericIfIteratorKey});

#undef ATTRIBUTE_OP
#undef WALK_HOOKS

// In the unit's registration order, the show models among the output types.
constinit Qel::QelType const* const igmpCapiModelTypes[12] = {
    &IgmpGroup::_qelType,           &ShowIpIgmpGroups::_qelType,     &IgmpMemGrp::_qelType,
    &IgmpMembership::_qelType,      &IgmpGroupSource::_qelType,      &IgmpGroups::_qelType,
    &ShowIpIgmpMembership::_qelType, &IgmpMemIntf::_qelType,          &IgmpGroupDetail::_qelType,
    &ShowIpIgmpInterface::_qelType, &IgmpInterfaces::_qelType,       &IgmpInterface::_qelType,
};

namespace {

// Registers the unit's descriptors when the library loads, and takes them
// out again when it is unloaded.
struct Registration {
  // Runs while the library is being loaded. The array and the descriptors it points to are
  // constinit, so they are complete by then, whichever source file is initialized first.
  Registration() {
    for (QelType const* type : igmpCapiModelTypes) Qel::typeNodeIs(type);
  }
  // Removes exactly the descriptors that the constructor added, so the type registry is not left
  // with pointers into an unloaded library.
  ~Registration() {
    for (QelType const* type : igmpCapiModelTypes) Qel::typeNodeDel(type);
  }
  // A copy would run the destructor a second time and take the types out while the original still
  // stands for them.
  Registration(Registration const&) = delete;
  Registration& operator=(Registration const&) = delete;
};

// Nothing reads this object; it exists for its constructor and destructor, which tie the
// registration to the lifetime of the library.
Registration const registration;

}  // namespace

}  // namespace IgmpCapiModel
