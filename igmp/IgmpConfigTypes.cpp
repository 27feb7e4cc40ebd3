// Descriptors and attribute tables of the IGMP configuration, status and
// clear-request types, and their registration when the library loads.
#include "Acl/ServiceAclTypeVrfMap.h"
#include "Gmp/IgmpTypes.h"
#include "Gmp/QuerierConfig.h"
#include "Gmp/QuerierStatus.h"
#include "L3/VrfName.h"
#include "Qel/GenericIfImpl.h"
#include "Velto/IntfId.h"
#include "Velto/IpAddr.h"
#include "igmp/IgmpConfig.h"
#include "igmp/IgmpConfigAttrLog.h"
#include "igmp/IgmpConfigStatusAttrLog.h"
#include "igmp/IgmpConfigGenericIf.h"

namespace Routing::Igmp {

namespace {

using Qel::Builtin;
using Qel::QelAttr;
using Qel::QelCtorArg;
using Qel::QelType;

// Attribute flag words.
constexpr uint32_t kKeyAttr = 0x580002ffu;          // key attribute of a collection member
// Marks the stored parts that a value type is built from: sourceAddr, groupAddr and val. Other
// attributes of value types, such as hash or min, use kFunction or kConstant.
constexpr uint32_t kValueField = 0x380002ffu;       // field of a value type
constexpr uint32_t kConstant = 0x500800ffu;         // constants
// Rows with this word give the function's result in the type column: void for doInit, U32 for
// SourceGroup's hash.
constexpr uint32_t kFunction = 0x101000ffu;         // function attributes
constexpr uint32_t kEnumerator = 0x508000ffu;       // enumerators
constexpr uint32_t kScalar = 0xb80003ffu;           // settable streamed scalar
// Equals kScalar with the bit 0x08000000 cleared: 0xb80003ff becomes 0xb00003ff.
constexpr uint32_t kScalarNo08 = 0xb00003ffu;       // Config.reviewLoopQuantum
// Differs from kScalar only in bit 0x100, the same bit that separates kLocalChild from
// kNamedChild. In both pairs the streamed word has it set.
constexpr uint32_t kScalarLocal = 0xb80002ffu;      // settable, not streamed (Status.initialized)
constexpr uint32_t kNamedChild = 0xb92003ffu;       // streamed owned child made from a name
constexpr uint32_t kLocalChild = 0xb92002ffu;       // owned child, not streamed
constexpr uint32_t kEntityCollection = 0xb9210300u; // keyed collection of entities
// Equals kScalar plus bit 0x00010000. That bit is also set in kEntityCollection and in none of the
// other attribute words here.
constexpr uint32_t kValueCollection = 0xb80103ffu;  // keyed collection of values

// Entity descriptors receive this through entity(); the two value types set kValueFlags directly.
// The enumeration gets neither, because enumDescriptor is given no flag word.
constexpr uint32_t kEntityFlags = 0x0082ffffu;
constexpr uint32_t kValueFlags = 0x0081ffffu;

// Constructor argument lists carry no count, unlike the attribute tables, so the closing pair of
// null pointers is the only mark of where a list ends.
QelCtorArg const kNameArgs[] = {{"name", "Qel::Name"}, {nullptr, nullptr}};
QelCtorArg const kIntfIdArgs[] = {{"intfId", "Velto::IntfId"}, {nullptr, nullptr}};
QelCtorArg const kSourceGroupArgs[] = {{"sourceGroup", "Routing::Igmp::SourceGroup"}, {nullptr, nullptr}};
QelCtorArg const kVrfNameArgs[] = {{"vrfName", "L3::VrfName"}, {nullptr, nullptr}};
// The order is source first, then group, the same as ids 2 and 3 in kSourceGroupAttrs. Both
// arguments have the same type, so swapping them would not show up as a type error.
QelCtorArg const kSourceGroupValueArgs[] = {
    {"sourceAddr", "Velto::IpAddr"}, {"groupAddr", "Velto::IpAddr"}, {nullptr, nullptr}};
// Argument types are given as text, while the attribute tables use descriptor pointers. A misspelt
// type name here still compiles.
QelCtorArg const kRobustnessArgs[] = {{"val", "U32"}, {nullptr, nullptr}};

QelType const* const kBool = &Builtin<bool>::_qelType;
QelType const* const kU16 = &Builtin<unsigned short>::_qelType;
QelType const* const kU32 = &Builtin<unsigned int>::_qelType;
QelType const* const kDouble = &Builtin<double>::_qelType;
QelType const* const kString = &Builtin<Qel::String>::_qelType;

// Only the address is taken, never the contents, so a table can point to descriptors that are
// defined further down, and tables and descriptors can refer to each other in a circle.
#define OWN(Type) (&Type::_qelType)

// The columns are name, id, owning type, value type, key type, key name, constructor arguments and
// flags. They are filled by position, and nullptr fits several neighbouring columns, so count them
// when editing a row. For example, intfConfig holds IntfConfig members keyed by IntfId under the
// name intfId, while reviewLoopQuantum is a plain double and leaves the three middle columns null.
// The type's own ids start at 258, after the rows inherited from the entity base.
QelAttr const kConfigAttrs[] = {
    QEL_ENTITY_BASE_ATTRS(OWN(Config)),
    {"intfConfig", 258, OWN(Config), OWN(IntfConfig), &Velto::IntfId::_qelType, "intfId", kIntfIdArgs,
     kEntityCollection},
    {"reviewLoopQuantum", 259, OWN(Config), kDouble, nullptr, nullptr, nullptr, kScalarNo08},
    {"serviceAclTypeVrfMap", 260, OWN(Config), &Acl::ServiceAclTypeVrfMap::_qelType, nullptr, nullptr, kNameArgs,
     kNamedChild},
};

// The ending Default does not decide the flags: enabledDefault and routerAlertConfigOptionDefault
// are constants, but versionDefault and the query defaults are settable scalars. The two static
// join collections hold plain bool values, so they have a key type but no key name and no
// constructor arguments; staticJoinAcl is keyed by string and staticJoinSourceGroup by
// SourceGroup.
QelAttr const kIntfConfigAttrs[] = {
    QEL_ENTITY_BASE_ATTRS(OWN(IntfConfig)),
    {"intfId", 258, OWN(IntfConfig), &Velto::IntfId::_qelType, nullptr, nullptr, nullptr, kKeyAttr},
    {"enabledDefault", 259, OWN(IntfConfig), kBool, nullptr, nullptr, nullptr, kConstant},
    {"enabled", 260, OWN(IntfConfig), kBool, nullptr, nullptr, nullptr, kScalar},
    {"implicitlyEnabled", 261, OWN(IntfConfig), kBool, nullptr, nullptr, nullptr, kScalar},
    {"versionDefault", 262, OWN(IntfConfig), &::Gmp::Igmp::_qelType_IgmpVersion, nullptr, nullptr, nullptr, kScalar},
    {"lastMemberQueryCountDefault", 263, OWN(IntfConfig), kU32, nullptr, nullptr, nullptr, kScalar},
    {"lastMemberQueryIntervalDefault", 264, OWN(IntfConfig), kU32, nullptr, nullptr, nullptr, kScalar},
    {"queryResponseIntervalDefault", 265, OWN(IntfConfig), kU32, nullptr, nullptr, nullptr, kScalar},
    {"queryIntervalDefault", 266, OWN(IntfConfig), kU32, nullptr, nullptr, nullptr, kScalar},
    {"startupQueryCountDefault", 267, OWN(IntfConfig), kU32, nullptr, nullptr, nullptr, kScalar},
    {"startupQueryIntervalDefault", 268, OWN(IntfConfig), kU32, nullptr, nullptr, nullptr, kScalar},
    {"gmpQuerierConfig", 269, OWN(IntfConfig), &::Gmp::Igmp::QuerierConfig::_qelType, nullptr, nullptr, kNameArgs,
     kNamedChild},
    {"staticJoinAcl", 270, OWN(IntfConfig), kBool, kString, nullptr, nullptr, kValueCollection},
    {"staticJoinSourceGroup", 271, OWN(IntfConfig), kBool, OWN(SourceGroup), nullptr, nullptr, kValueCollection},
    {"routerAlertConfigOption", 272, OWN(IntfConfig), &_qelType_RouterAlertConfigOption, nullptr, nullptr, nullptr,
     kScalar},
    {"routerAlertConfigOptionDefault", 273, OWN(IntfConfig), &_qelType_RouterAlertConfigOption, nullptr, nullptr,
     nullptr, kConstant},
};

// initialized can be set through the generic interface like other scalars, but its flag word keeps
// it out of the stream, so a reader of the streamed state cannot rely on receiving it.
QelAttr const kStatusAttrs[] = {
    QEL_ENTITY_BASE_ATTRS(OWN(Status)),
    {"intfStatus", 258, OWN(Status), OWN(IntfStatus), &Velto::IntfId::_qelType, "intfId", kIntfIdArgs,
     kEntityCollection},
    {"initialized", 259, OWN(Status), kBool, nullptr, nullptr, nullptr, kScalarLocal},
};

// gmpQuerierStatus differs from gmpQuerierConfig in IntfConfig in two ways: it is not streamed,
// and it lists no constructor arguments because it is not made from a name.
QelAttr const kIntfStatusAttrs[] = {
    QEL_ENTITY_BASE_ATTRS(OWN(IntfStatus)),
    {"intfId", 258, OWN(IntfStatus), &Velto::IntfId::_qelType, nullptr, nullptr, nullptr, kKeyAttr},
    {"enabledDefault", 259, OWN(IntfStatus), kBool, nullptr, nullptr, nullptr, kConstant},
    {"enabled", 260, OWN(IntfStatus), kBool, nullptr, nullptr, nullptr, kScalar},
    {"gmpQuerierStatus", 261, OWN(IntfStatus), &::Gmp::Igmp::QuerierStatus::_qelType, nullptr, nullptr, nullptr,
     kLocalChild},
    {"staticSourceGroup", 262, OWN(IntfStatus), OWN(StaticSourceGroup), OWN(SourceGroup), "sourceGroup",
     kSourceGroupArgs, kEntityCollection},
};

// The key is a whole SourceGroup value, not an entity. refCount is 16 bits wide, so its type here
// has to change together with the member if the range ever grows.
QelAttr const kStaticSourceGroupAttrs[] = {
    QEL_ENTITY_BASE_ATTRS(OWN(StaticSourceGroup)),
    {"sourceGroup", 258, OWN(StaticSourceGroup), OWN(SourceGroup), nullptr, nullptr, nullptr, kKeyAttr},
    {"refCount", 259, OWN(StaticSourceGroup), kU16, nullptr, nullptr, nullptr, kScalar},
};

// The string vrfName appears in three places that belong together: the key name here, the argument
// in kVrfNameArgs, and the key attribute of ClearConfig. A rename has to reach all three.
QelAttr const kClearConfigCollAttrs[] = {
    QEL_ENTITY_BASE_ATTRS(OWN(ClearConfigColl)),
    {"vrfClearConfig", 258, OWN(ClearConfigColl), OWN(ClearConfig), &L3::VrfName::_qelType, "vrfName",
     kVrfNameArgs, kEntityCollection},
    {"doInit", 259, OWN(ClearConfigColl), &Qel::_qelType_void, nullptr, nullptr, nullptr, kFunction},
};

// Apart from the key, each attribute is an independent settable scalar. The table groups nothing,
// so a group address, an interface and a request time reach a reader as separate attributes.
QelAttr const kClearConfigAttrs[] = {
    QEL_ENTITY_BASE_ATTRS(OWN(ClearConfig)),
    {"vrfName", 258, OWN(ClearConfig), &L3::VrfName::_qelType, nullptr, nullptr, nullptr, kKeyAttr},
    {"gAddrToClear", 259, OWN(ClearConfig), &Velto::IpAddr::_qelType, nullptr, nullptr, nullptr, kScalar},
    {"intfIdToClear", 260, OWN(ClearConfig), &Velto::IntfId::_qelType, nullptr, nullptr, nullptr, kScalar},
    {"clearGrpRequestTime", 261, OWN(ClearConfig), kDouble, nullptr, nullptr, nullptr, kScalar},
    {"clearStatsRequestTime", 262, OWN(ClearConfig), kDouble, nullptr, nullptr, nullptr, kScalar},
};

// Mirrors the collection in kClearConfigCollAttrs, with the same key type and constructor
// arguments, but has no function attribute.
QelAttr const kClearStatusCollAttrs[] = {
    QEL_ENTITY_BASE_ATTRS(OWN(ClearStatusColl)),
    {"vrfClearStatus", 258, OWN(ClearStatusColl), OWN(ClearStatus), &L3::VrfName::_qelType, "vrfName",
     kVrfNameArgs, kEntityCollection},
};

// Both times are doubles, the same type as the request times in kClearConfigAttrs, so the two
// sides can be compared without conversion.
QelAttr const kClearStatusAttrs[] = {
    QEL_ENTITY_BASE_ATTRS(OWN(ClearStatus)),
    {"vrfName", 258, OWN(ClearStatus), &L3::VrfName::_qelType, nullptr, nullptr, nullptr, kKeyAttr},
    {"lastGrpClearTime", 259, OWN(ClearStatus), kDouble, nullptr, nullptr, nullptr, kScalar},
    {"lastStatsClearTime", 260, OWN(ClearStatus), kDouble, nullptr, nullptr, nullptr, kScalar},
};

// Value types have no entity base rows, and their ids start at 2 instead of 258. hash is a
// function attribute and is absent from kSourceGroupValueArgs, so it is never supplied when a
// value is built.
QelAttr const kSourceGroupAttrs[] = {
    {"sourceAddr", 2, OWN(SourceGroup), &Velto::IpAddr::_qelType, nullptr, nullptr, nullptr, kValueField},
    {"groupAddr", 3, OWN(SourceGroup), &Velto::IpAddr::_qelType, nullptr, nullptr, nullptr, kValueField},
    {"hash", 4, OWN(SourceGroup), kU32, nullptr, nullptr, nullptr, kFunction},
};

// Only val belongs to an instance and matches the single constructor argument. The limits and the
// default are constants of the type.
QelAttr const kRobustnessAttrs[] = {
    {"val", 2, OWN(Robustness), kU32, nullptr, nullptr, nullptr, kValueField},
    {"min", 3, OWN(Robustness), kU32, nullptr, nullptr, nullptr, kConstant},
    {"max", 4, OWN(Robustness), kU32, nullptr, nullptr, nullptr, kConstant},
    {"defaultVal", 5, OWN(Robustness), kU32, nullptr, nullptr, nullptr, kConstant},
};

// Each enumerator names the enumeration as both its owner and its type. The descriptor is a free
// variable because an enumeration cannot have static members, which is why OWN is not used here.
QelAttr const kRouterAlertAttrs[] = {
    {"routerAlertMandatory", 0, &_qelType_RouterAlertConfigOption, &_qelType_RouterAlertConfigOption, nullptr,
     nullptr, nullptr, kEnumerator},
    {"routerAlertOptional", 1, &_qelType_RouterAlertConfigOption, &_qelType_RouterAlertConfigOption, nullptr,
     nullptr, nullptr, kEnumerator},
    {"routerAlertOptionalConnected", 2, &_qelType_RouterAlertConfigOption, &_qelType_RouterAlertConfigOption, nullptr,
     nullptr, nullptr, kEnumerator},
};

#undef OWN

// Takes the array by reference, so the compiler supplies the length: kSourceGroupAttrs gives 3 and
// kRobustnessAttrs gives 4. Rows added by the entity base macro are counted as well. Passing a
// plain pointer does not compile, which prevents a wrong count.
template <size_t N>
constexpr uint32_t countOf(QelAttr const (&)[N]) {
  return uint32_t(N);
}

// The reflective hooks of an entity type (IgmpConfigGenericIf.h); a type
// leaves out those it does not offer.
struct EntityHooks {
  // Set only for Config, Status, ClearConfigColl and ClearStatusColl, the types that use
  // ROOT_HOOKS. The macros fill this struct by position, so reordering the fields means reordering
  // the macros.
  QelType::NewEntityForDirFn newEntityForDir = nullptr;
  // Null for StaticSourceGroup alone among the entity types.
  QelType::FromCtorArgsFn genericIfFromCtorArgs = nullptr;
  QelType::AttributeOpFn genericIfAttributeOp = nullptr;
  // The two walk hooks go together: a type here sets both or neither.
  QelType::IteratorFn genericIfIterator = nullptr;
  QelType::IteratorKeyFn genericIfIteratorKey = nullptr;
  QelType::NotifieeFn genericIfNotifiee = nullptr;
};

// An entity type's descriptor: the runtime's shared entity wrappers wrap and
// parse; the type's own reflective hooks do the rest.
constexpr QelType entity(char const* name, uint32_t size, QelAttr const* attrs, uint32_t count,
                         QelCtorArg const* ctorArgs, EntityHooks const& hooks) {
  // Starts from the shared descriptor with Qel::Entity as the base type, then overwrites just the
  // six reflective hooks. A hook left null in the struct therefore replaces whatever the shared
  // descriptor held in that field.
  QelType type =
      Qel::GenericIfImpl::entityDescriptor(name, size, &Qel::Entity::_qelType, attrs, count, ctorArgs, kEntityFlags);
  type.newEntityForDir = hooks.newEntityForDir;
  type.genericIfFromCtorArgs = hooks.genericIfFromCtorArgs;
  type.genericIfAttributeOp = hooks.genericIfAttributeOp;
  type.genericIfIterator = hooks.genericIfIterator;
  type.genericIfIteratorKey = hooks.genericIfIteratorKey;
  type.genericIfNotifiee = hooks.genericIfNotifiee;
  return type;
}

// A descriptor with the attribute-log hooks of its type.
constexpr QelType withAttrLog(QelType type, QelType::NewEntityForAttrLogFn newEntity,
                              QelType::ChildAttrLogIsFn childAttrLog) {
  // The descriptor arrives by value, so the changes go into a copy and the hooks set by entity()
  // are carried over. The child hook may be null, as it is for the three types without children.
  type.newEntityForAttrLog = newEntity;
  type.childAttrLogIs = childAttrLog;
  return type;
}

// Every hook; members without a directory hook; members without walks.
#define ROOT_HOOKS(ns)                                                                                   \
  EntityHooks {                                                                                          \
    &ns::newEntityForDir, &ns::genericIfFromCtorArgs, &ns::genericIfAttributeOp, &ns::genericIfIterator, \
        &ns::genericIfIteratorKey, &ns::genericIfNotifiee                                                \
  }
// Used by IntfConfig and IntfStatus, which live inside a keyed collection and also hold
// collections of their own, so they need the walks but no directory hook.
#define MEMBER_HOOKS(ns)                                                                                               \
  EntityHooks {                                                                                                        \
    nullptr, &ns::genericIfFromCtorArgs, &ns::genericIfAttributeOp, &ns::genericIfIterator, &ns::genericIfIteratorKey, \
        &ns::genericIfNotifiee                                                                                         \
  }
// The constructor hook is a parameter because the leaf types differ: ClearConfig and ClearStatus
// pass their own, StaticSourceGroup passes nullptr. None of them has a collection to walk.
#define LEAF_HOOKS(ns, ctor) \
  EntityHooks { nullptr, ctor, &ns::genericIfAttributeOp, nullptr, nullptr, &ns::genericIfNotifiee }

}  // namespace

// Size, table, count, arguments and hook namespace are passed separately, and nothing ties them to
// one another. When copying a descriptor for a new type, change all of them, since a table paired
// with the count of another table would still compile.
QelType const Config::_qelType =
    withAttrLog(entity("Routing::Igmp::Config", sizeof(Config), kConfigAttrs, countOf(kConfigAttrs), kNameArgs,
                       ROOT_HOOKS(_qel_Routing_Igmp_Config)),
                &_qel_Routing_Igmp_Config::newEntityForAttrLog, &_qel_Routing_Igmp_Config::childAttrLogIs);
QelType const IntfConfig::_qelType =
    withAttrLog(entity("Routing::Igmp::IntfConfig", sizeof(IntfConfig), kIntfConfigAttrs, countOf(kIntfConfigAttrs),
                       kIntfIdArgs, MEMBER_HOOKS(_qel_Routing_Igmp_IntfConfig)),
                &_qel_Routing_Igmp_IntfConfig::newEntityForAttrLog, &_qel_Routing_Igmp_IntfConfig::childAttrLogIs);
QelType const Status::_qelType = withAttrLog(
    entity("Routing::Igmp::Status", sizeof(Status), kStatusAttrs, countOf(kStatusAttrs),
                                        kNameArgs, ROOT_HOOKS(_qel_Routing_Igmp_Status)),
    &_qel_Routing_Igmp_Status::newEntityForAttrLog, &_qel_Routing_Igmp_Status::childAttrLogIs);
QelType const IntfStatus::_qelType =
    withAttrLog(
    entity("Routing::Igmp::IntfStatus", sizeof(IntfStatus), kIntfStatusAttrs, countOf(kIntfStatusAttrs), kIntfIdArgs,
           MEMBER_HOOKS(_qel_Routing_Igmp_IntfStatus)),
    &_qel_Routing_Igmp_IntfStatus::newEntityForAttrLog, &_qel_Routing_Igmp_IntfStatus::childAttrLogIs);
// No constructor hook is offered, although the argument list is still described. The child log
// hook is null because the table lists no children or collections.
QelType const StaticSourceGroup::_qelType = withAttrLog(
    entity(
    "Routing::Igmp::StaticSourceGroup", sizeof(StaticSourceGroup), kStaticSourceGroupAttrs,
    countOf(kStaticSourceGroupAttrs), kSourceGroupArgs, LEAF_HOOKS(_qel_Routing_Igmp_StaticSourceGroup, nullptr)),
    &_qel_Routing_Igmp_StaticSourceGroup::newEntityForAttrLog, nullptr);
QelType const ClearConfigColl::_qelType =
    withAttrLog(
    entity("Routing::Igmp::ClearConfigColl", sizeof(ClearConfigColl), kClearConfigCollAttrs,
           countOf(kClearConfigCollAttrs), kNameArgs, ROOT_HOOKS(_qel_Routing_Igmp_ClearConfigColl)),
    &_qel_Routing_Igmp_ClearConfigColl::newEntityForAttrLog, &_qel_Routing_Igmp_ClearConfigColl::childAttrLogIs);
// Unlike StaticSourceGroup, this leaf can be built from constructor arguments, here the single
// vrfName.
QelType const ClearConfig::_qelType = withAttrLog(
    entity(
    "Routing::Igmp::ClearConfig", sizeof(ClearConfig), kClearConfigAttrs, countOf(kClearConfigAttrs), kVrfNameArgs,
    LEAF_HOOKS(_qel_Routing_Igmp_ClearConfig, &_qel_Routing_Igmp_ClearConfig::genericIfFromCtorArgs)),
    &_qel_Routing_Igmp_ClearConfig::newEntityForAttrLog, nullptr);
QelType const ClearStatusColl::_qelType =
    withAttrLog(
    entity("Routing::Igmp::ClearStatusColl", sizeof(ClearStatusColl), kClearStatusCollAttrs,
           countOf(kClearStatusCollAttrs), kNameArgs, ROOT_HOOKS(_qel_Routing_Igmp_ClearStatusColl)),
    &_qel_Routing_Igmp_ClearStatusColl::newEntityForAttrLog, &_qel_Routing_Igmp_ClearStatusColl::childAttrLogIs);
QelType const ClearStatus::_qelType = withAttrLog(
    entity(
    "Routing::Igmp::ClearStatus", sizeof(ClearStatus), kClearStatusAttrs, countOf(kClearStatusAttrs), kVrfNameArgs,
    LEAF_HOOKS(_qel_Routing_Igmp_ClearStatus, &_qel_Routing_Igmp_ClearStatus::genericIfFromCtorArgs)),
    &_qel_Routing_Igmp_ClearStatus::newEntityForAttrLog, nullptr);

#undef ROOT_HOOKS
#undef MEMBER_HOOKS
#undef LEAF_HOOKS

// Value types skip entity() and spell out every field. They have no base type, notifiee, walks or
// log hooks, and in place of the shared entity wrappers they supply their own FromVoidPointer and
// FromStrRep. The designated initializers have to stay in the order in which QelType declares its
// fields.
QelType const SourceGroup::_qelType = {
    .name = "Routing::Igmp::SourceGroup",
    .size = uint32_t(sizeof(SourceGroup)),
    .baseType = nullptr,
    .attrs = kSourceGroupAttrs,
    .attrCount = countOf(kSourceGroupAttrs),
    .ctorArgs = kSourceGroupValueArgs,
    .typeFlags = kValueFlags,
    .newEntityForDir = nullptr,
    .newEntityForAttrLog = nullptr,
    .childAttrLogIs = nullptr,
    .FromVoidPointer = &_qel_Routing_Igmp_SourceGroup::FromVoidPointer,
    .genericIfFromCtorArgs = &_qel_Routing_Igmp_SourceGroup::genericIfFromCtorArgs,
    .FromStrRep = &_qel_Routing_Igmp_SourceGroup::FromStrRep,
    .genericIfAttributeOp = &_qel_Routing_Igmp_SourceGroup::genericIfAttributeOp,
    .genericIfIterator = nullptr,
    .genericIfIteratorKey = nullptr,
    .genericIfNotifiee = nullptr,
};

// Same shape as the SourceGroup descriptor: a value type with its own wrapping, parsing and
// attribute hooks, and null for everything that only entities use.
QelType const Robustness::_qelType = {
    .name = "Routing::Igmp::Robustness",
    .size = uint32_t(sizeof(Robustness)),
    .baseType = nullptr,
    .attrs = kRobustnessAttrs,
    .attrCount = countOf(kRobustnessAttrs),
    .ctorArgs = kRobustnessArgs,
    .typeFlags = kValueFlags,
    .newEntityForDir = nullptr,
    .newEntityForAttrLog = nullptr,
    .childAttrLogIs = nullptr,
    .FromVoidPointer = &_qel_Routing_Igmp_Robustness::FromVoidPointer,
    .genericIfFromCtorArgs = &_qel_Routing_Igmp_Robustness::genericIfFromCtorArgs,
    .FromStrRep = &_qel_Routing_Igmp_Robustness::FromStrRep,
    .genericIfAttributeOp = &_qel_Routing_Igmp_Robustness::genericIfAttributeOp,
    .genericIfIterator = nullptr,
    .genericIfIteratorKey = nullptr,
    .genericIfNotifiee = nullptr,
};

// The enumeration needs only a name and its enumerators; no size, constructor arguments or hooks
// are passed.
QelType const _qelType_RouterAlertConfigOption = Qel::GenericIfImpl::enumDescriptor(
    "Routing::Igmp::RouterAlertConfigOption", kRouterAlertAttrs, countOf(kRouterAlertAttrs));

// The bound is fixed at 12. A thirteenth entry does not compile until the bound is raised, but
// removing an entry without lowering the bound leaves a null pointer at the end, which the
// registration loops would pass on. A descriptor missing from this list is not registered by this
// unit.
Qel::QelType const* const igmpConfigTypes[12] = {
    &Status::_qelType,         &ClearConfigColl::_qelType, &ClearStatus::_qelType,
    &StaticSourceGroup::_qelType, &ClearConfig::_qelType,  &SourceGroup::_qelType,
    &_qelType_RouterAlertConfigOption, &IntfConfig::_qelType, &Robustness::_qelType,
    &ClearStatusColl::_qelType, &Config::_qelType,         &IntfStatus::_qelType,
};

namespace {

// Registers the unit's descriptors when the library loads, and takes them
// out again when it is unloaded (the registry must not keep pointers into an
// unloaded library).
struct Registration {
  Registration() {
    // The list is not in dependency order: Status comes first, while IntfStatus, which its table
    // points to, comes last. A type can thus be registered before the types it refers to.
    for (QelType const* type : igmpConfigTypes) Qel::typeNodeIs(type);
  }
  ~Registration() {
    for (QelType const* type : igmpConfigTypes) Qel::typeNodeDel(type);
  }
  // A copy would run the destructor a second time and take the types out while the first object
  // still stands for them.
  Registration(Registration const&) = delete;
  Registration& operator=(Registration const&) = delete;
};

// Nothing uses this object by name; its construction and destruction do the work. It is defined
// after the descriptors and the list because objects in one source file are initialized in order
// of definition and destroyed in reverse, so the descriptors are ready before registration and
// still exist during removal.
Registration const registration;

}  // namespace

}  // namespace Routing::Igmp
