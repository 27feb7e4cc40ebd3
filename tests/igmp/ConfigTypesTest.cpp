// Every descriptor of the IGMP configuration, status and clear-request unit,
// checked entry by entry: registration order, type words, constructor
// arguments, and each attribute's name, id, owner, value type, key type, key
// name, member arguments and flag word.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Acl/ServiceAclTypeVrfMap.h"
#include "Gmp/IgmpTypes.h"
#include "Gmp/QuerierConfig.h"
#include "Gmp/QuerierStatus.h"
#include "L3/VrfName.h"
#include "Qel/Entity.h"
#include "Qel/Type.h"
#include "Velto/IntfId.h"
#include "Velto/IpAddr.h"
#include "igmp/IgmpConfig.h"

namespace {

using namespace Routing::Igmp;
using Qel::Builtin;
using Qel::QelType;

using Args = std::vector<std::pair<std::string, std::string>>;

// One expected attribute, compared field by field with the descriptor's entry. A null key means a
// single value; with a key type the attribute is a collection.
struct Attr {
  char const* name;
  // Own ids start at 258 in an entity, at 2 in a value type and at 0 in the enumeration. They run
  // on without gaps in the order of the table.
  uint32_t id;
  QelType const* value;
  QelType const* key;
  // Set only where the collection holds child entities, such as intfStatus keyed by intfId. The
  // bool collections staticJoinAcl and staticJoinSourceGroup have a key type but no key name.
  char const* keyName;
  Args args;  // member or child arguments; none means no list at all
  // The whole word is compared, so a change of a single bit fails the test.
  uint32_t flags;
};

// One expected descriptor. The position of an entry in the table also matters, as the registration
// test compares the order.
struct Type {
  QelType const* type;
  char const* name;
  // Counts the inherited entries too: IntfConfig has 5 from the entity base and 16 of its own,
  // which makes 21.
  uint32_t attrCount;
  uint32_t typeFlags;
  // Selects the expected base type and whether five inherited attributes come before the own ones.
  bool entity;
  Args ctorArgs;
  // Tells a null argument list from an empty one, which argsOf turns into the same empty result.
  // Only the enumeration sets it.
  bool ctorArgsAbsent;
  std::vector<Attr> own;
};

// Types are compared by the address of their descriptor, so another descriptor with the same name
// doesn't pass.
QelType const* const kBool = &Builtin<bool>::_qelType;
QelType const* const kU16 = &Builtin<unsigned short>::_qelType;
QelType const* const kU32 = &Builtin<unsigned int>::_qelType;
QelType const* const kDouble = &Builtin<double>::_qelType;
QelType const* const kString = &Builtin<Qel::String>::_qelType;
QelType const* const kIntfId = &Velto::IntfId::_qelType;
QelType const* const kIpAddr = &Velto::IpAddr::_qelType;
QelType const* const kVrf = &L3::VrfName::_qelType;
QelType const* const kOption = &_qelType_RouterAlertConfigOption;

// Argument lists used on both sides of a parent and child pair: kIntf is what IntfConfig's
// constructor takes and also what the intfConfig attribute of Config passes on. A change to such a
// constructor has to show in both places.
Args const kName{{"name", "Qel::Name"}};
Args const kIntf{{"intfId", "Velto::IntfId"}};
Args const kVrfArg{{"vrfName", "L3::VrfName"}};

// The table is built on the first call and then shared by the tests through the same reference.
// When a type is added, put it at its place in the registration order, with its own attributes in
// descriptor order, because the checks go by index.
std::vector<Type> const& expectedTypes() {
  static std::vector<Type> const types = {
      {&Status::_qelType, "Routing::Igmp::Status", 7, 0x0082ffff, true, kName, false,
       {{"intfStatus", 258, &IntfStatus::_qelType, kIntfId, "intfId", kIntf, 0xb9210300},
        {"initialized", 259, kBool, nullptr, nullptr, {}, 0xb80002ff}}},
      {&ClearConfigColl::_qelType, "Routing::Igmp::ClearConfigColl", 7, 0x0082ffff, true, kName, false,
       {{"vrfClearConfig", 258, &ClearConfig::_qelType, kVrf, "vrfName", kVrfArg, 0xb9210300},
        {"doInit", 259, &Qel::_qelType_void, nullptr, nullptr, {}, 0x101000ff}}},
      {&ClearStatus::_qelType, "Routing::Igmp::ClearStatus", 8, 0x0082ffff, true, kVrfArg, false,
       {{"vrfName", 258, kVrf, nullptr, nullptr, {}, 0x580002ff},
        {"lastGrpClearTime", 259, kDouble, nullptr, nullptr, {}, 0xb80003ff},
        {"lastStatsClearTime", 260, kDouble, nullptr, nullptr, {}, 0xb80003ff}}},
      {&StaticSourceGroup::_qelType, "Routing::Igmp::StaticSourceGroup", 7, 0x0082ffff, true,
       {{"sourceGroup", "Routing::Igmp::SourceGroup"}}, false,
       {{"sourceGroup", 258, &SourceGroup::_qelType, nullptr, nullptr, {}, 0x580002ff},
        {"refCount", 259, kU16, nullptr, nullptr, {}, 0xb80003ff}}},
      {&ClearConfig::_qelType, "Routing::Igmp::ClearConfig", 10, 0x0082ffff, true, kVrfArg, false,
       {{"vrfName", 258, kVrf, nullptr, nullptr, {}, 0x580002ff},
        {"gAddrToClear", 259, kIpAddr, nullptr, nullptr, {}, 0xb80003ff},
        {"intfIdToClear", 260, kIntfId, nullptr, nullptr, {}, 0xb80003ff},
        {"clearGrpRequestTime", 261, kDouble, nullptr, nullptr, {}, 0xb80003ff},
        {"clearStatsRequestTime", 262, kDouble, nullptr, nullptr, {}, 0xb80003ff}}},
      {&SourceGroup::_qelType, "Routing::Igmp::SourceGroup", 3, 0x0081ffff, false,
       {{"sourceAddr", "Velto::IpAddr"}, {"groupAddr", "Velto::IpAddr"}}, false,
       {{"sourceAddr", 2, kIpAddr, nullptr, nullptr, {}, 0x380002ff},
        {"groupAddr", 3, kIpAddr, nullptr, nullptr, {}, 0x380002ff},
        {"hash", 4, kU32, nullptr, nullptr, {}, 0x101000ff}}},
      {kOption, "Routing::Igmp::RouterAlertConfigOption", 3, 0x0011ffff, false, {}, true,
       {{"routerAlertMandatory", 0, kOption, nullptr, nullptr, {}, 0x508000ff},
        {"routerAlertOptional", 1, kOption, nullptr, nullptr, {}, 0x508000ff},
        {"routerAlertOptionalConnected", 2, kOption, nullptr, nullptr, {}, 0x508000ff}}},
      {&IntfConfig::_qelType, "Routing::Igmp::IntfConfig", 21, 0x0082ffff, true, kIntf, false,
       {{"intfId", 258, kIntfId, nullptr, nullptr, {}, 0x580002ff},
        {"enabledDefault", 259, kBool, nullptr, nullptr, {}, 0x500800ff},
        {"enabled", 260, kBool, nullptr, nullptr, {}, 0xb80003ff},
        {"implicitlyEnabled", 261, kBool, nullptr, nullptr, {}, 0xb80003ff},
        {"versionDefault", 262, &Gmp::Igmp::_qelType_IgmpVersion, nullptr, nullptr, {}, 0xb80003ff},
        {"lastMemberQueryCountDefault", 263, kU32, nullptr, nullptr, {}, 0xb80003ff},
        {"lastMemberQueryIntervalDefault", 264, kU32, nullptr, nullptr, {}, 0xb80003ff},
        {"queryResponseIntervalDefault", 265, kU32, nullptr, nullptr, {}, 0xb80003ff},
        {"queryIntervalDefault", 266, kU32, nullptr, nullptr, {}, 0xb80003ff},
        {"startupQueryCountDefault", 267, kU32, nullptr, nullptr, {}, 0xb80003ff},
        {"startupQueryIntervalDefault", 268, kU32, nullptr, nullptr, {}, 0xb80003ff},
        {"gmpQuerierConfig", 269, &Gmp::Igmp::QuerierConfig::_qelType, nullptr, nullptr, kName, 0xb92003ff},
        {"staticJoinAcl", 270, kBool, kString, nullptr, {}, 0xb80103ff},
        {"staticJoinSourceGroup", 271, kBool, &SourceGroup::_qelType, nullptr, {}, 0xb80103ff},
        {"routerAlertConfigOption", 272, kOption, nullptr, nullptr, {}, 0xb80003ff},
        {"routerAlertConfigOptionDefault", 273, kOption, nullptr, nullptr, {}, 0x500800ff}}},
      {&Robustness::_qelType, "Routing::Igmp::Robustness", 4, 0x0081ffff, false, {{"val", "U32"}}, false,
       {{"val", 2, kU32, nullptr, nullptr, {}, 0x380002ff},
        {"min", 3, kU32, nullptr, nullptr, {}, 0x500800ff},
        {"max", 4, kU32, nullptr, nullptr, {}, 0x500800ff},
        {"defaultVal", 5, kU32, nullptr, nullptr, {}, 0x500800ff}}},
      {&ClearStatusColl::_qelType, "Routing::Igmp::ClearStatusColl", 6, 0x0082ffff, true, kName, false,
       {{"vrfClearStatus", 258, &ClearStatus::_qelType, kVrf, "vrfName", kVrfArg, 0xb9210300}}},
      {&Config::_qelType, "Routing::Igmp::Config", 8, 0x0082ffff, true, kName, false,
       {{"intfConfig", 258, &IntfConfig::_qelType, kIntfId, "intfId", kIntf, 0xb9210300},
        {"reviewLoopQuantum", 259, kDouble, nullptr, nullptr, {}, 0xb00003ff},
        {"serviceAclTypeVrfMap", 260, &Acl::ServiceAclTypeVrfMap::_qelType, nullptr, nullptr, kName, 0xb92003ff}}},
      {&IntfStatus::_qelType, "Routing::Igmp::IntfStatus", 10, 0x0082ffff, true, kIntf, false,
       {{"intfId", 258, kIntfId, nullptr, nullptr, {}, 0x580002ff},
        {"enabledDefault", 259, kBool, nullptr, nullptr, {}, 0x500800ff},
        {"enabled", 260, kBool, nullptr, nullptr, {}, 0xb80003ff},
        {"gmpQuerierStatus", 261, &Gmp::Igmp::QuerierStatus::_qelType, nullptr, nullptr, {}, 0xb92002ff},
        {"staticSourceGroup", 262, &StaticSourceGroup::_qelType, &SourceGroup::_qelType, "sourceGroup",
         {{"sourceGroup", "Routing::Igmp::SourceGroup"}}, 0xb9210300}}},
  };
  return types;
}

// Turns a descriptor's argument list into pairs that can be compared. The list ends at an entry
// whose two names are both null, so one filled entry followed by such an end gives one pair. A
// null list gives an empty result, which is why callers check for null separately.
Args argsOf(Qel::QelCtorArg const* list) {
  Args out;
  for (; list && (list->argName || list->typeName); ++list) out.emplace_back(list->argName, list->typeName);
  return out;
}

// A std::string can't be built from a null pointer, and key names are often null. The substitute
// text keeps null distinct from an empty name and readable in a failure message.
std::string str(char const* s) { return s ? s : "(null)"; }

TEST(ConfigTypesTest, TwelveDescriptorsAreRegisteredInOrder) {
  std::vector<std::string> registered;
  for (QelType const* t : Qel::typeNodes()) {
    // The registry also holds types of other units. Searching backwards from position 0 can match
    // only at the start of the name, so this is a prefix test.
    if (std::string(t->name).rfind("Routing::Igmp::", 0) == 0) registered.push_back(t->name);
  }
  std::vector<std::string> expected;
  for (Type const& t : expectedTypes()) {
    expected.push_back(t.name);
    // Looking a type up by name must lead to the very same descriptor object, not to a copy.
    EXPECT_EQ(Qel::typeNode(t.name), t.type) << t.name;
  }
  // Comparing whole vectors catches a missing, additional or doubly registered type as well as a
  // changed order.
  EXPECT_EQ(registered, expected);
}

TEST(ConfigTypesTest, EveryTypeAndAttributeMatchesItsTable) {
  for (Type const& t : expectedTypes()) {
    SCOPED_TRACE(t.name);
    QelType const& d = *t.type;
    EXPECT_STREQ(d.name, t.name);
    EXPECT_EQ(d.attrCount, t.attrCount);
    EXPECT_EQ(d.typeFlags, t.typeFlags);
    EXPECT_EQ(d.baseType, t.entity ? &Qel::Entity::_qelType : nullptr);
    // Compares null with null; the contents are compared by the next check, which alone would
    // accept an empty list in place of none.
    EXPECT_EQ(d.ctorArgs == nullptr, t.ctorArgsAbsent);
    EXPECT_EQ(argsOf(d.ctorArgs), t.ctorArgs);

    size_t const inherited = t.entity ? 5 : 0;
    // Fatal on purpose: the loops below index attrs by these counts, and a shorter array would be
    // read past its end. For Status the sum is 5 + 2 = 7.
    ASSERT_EQ(d.attrCount, inherited + t.own.size());
    if (t.entity) {
      // The runtime's five entries, in their order, naming this type.
      struct Base {
        char const* name;
        uint32_t id;
        QelType const* value;
        QelType const* key;
        uint32_t flags;
      } const base[] = {{"name", 130, &Qel::Name::_qelType, nullptr, 0x180002ff},
                        {"fullName", 141, &Qel::Name::_qelType, nullptr, 0x100000ff},
                        {"parent", 138, &Qel::Entity::_qelType, nullptr, 0x382002ff},
                        {"parentAttrName", 139, kString, nullptr, 0x100000ff},
                        {"entity", 143, &Qel::Entity::_qelType, kString, 0x102100ff}};
      for (size_t i = 0; i < 5; ++i) {
        Qel::QelAttr const& a = d.attrs[i];
        EXPECT_STREQ(a.name, base[i].name);
        EXPECT_EQ(a.id, base[i].id);
        EXPECT_EQ(a.ownerType, t.type);
        EXPECT_EQ(a.valueType, base[i].value);
        EXPECT_EQ(a.keyType, base[i].key);
        EXPECT_EQ(a.attrFlags, base[i].flags);
      }
    }
    for (size_t i = 0; i < t.own.size(); ++i) {
      Attr const& e = t.own[i];
      // Own entries follow the inherited ones, so the first own attribute of an entity is attrs[5]
      // and that of a value type attrs[0].
      Qel::QelAttr const& a = d.attrs[inherited + i];
      SCOPED_TRACE(e.name);
      EXPECT_STREQ(a.name, e.name);
      EXPECT_EQ(a.id, e.id);
      EXPECT_EQ(a.ownerType, t.type);
      EXPECT_EQ(a.valueType, e.value);
      EXPECT_EQ(a.keyType, e.key);
      EXPECT_EQ(str(a.keyName), str(e.keyName));
      EXPECT_EQ(argsOf(a.ctorArgs), e.args);
      // An attribute without arguments must have no list at all; argsOf would return the same for
      // a list that holds only its end entry.
      if (e.args.empty()) {
        EXPECT_EQ(a.ctorArgs, nullptr);
      }
      EXPECT_EQ(a.attrFlags, e.flags);
      // Both lookups must return the address of this array element. That also rules out duplicates
      // within a type: if two entries shared an id or a name, a lookup could give only one of them
      // and the check would fail for the other.
      EXPECT_EQ(d.attr(e.id), &a);
      EXPECT_EQ(d.attr(e.name), &a);
    }
  }
}

TEST(ConfigTypesTest, IdsArePerTypeAndOnlyStreamedAttributesCarryBit0x100) {
  // The same number names different attributes in two types, so an id means nothing without its
  // type.
  EXPECT_STREQ(IntfConfig::_qelType.attr(262)->name, "versionDefault");
  EXPECT_STREQ(IntfStatus::_qelType.attr(262)->name, "staticSourceGroup");
  std::vector<std::string> notStreamed;
  for (Type const& t : expectedTypes()) {
    if (!t.entity) continue;
    // Starts behind the five inherited entries, whose flags are checked in the test above.
    for (uint32_t i = 5; i < t.type->attrCount; ++i) {
      Qel::QelAttr const& a = t.type->attrs[i];
      // Skips the 15 characters of "Routing::Igmp::" so that the list below stays short. A type
      // outside that namespace would be cut at the wrong place.
      if (!a.isStreamed()) notStreamed.push_back(std::string(t.type->name + 15) + "." + a.name);
    }
  }
  // Listed by type in table order, then by attribute order. The flag words in the table agree:
  // 0xb80003ff has bit 0x100 set, while 0x580002ff and 0x500800ff don't.
  EXPECT_EQ(notStreamed, (std::vector<std::string>{
                             "Status.initialized", "ClearConfigColl.doInit", "ClearStatus.vrfName",
                             "StaticSourceGroup.sourceGroup", "ClearConfig.vrfName", "IntfConfig.intfId",
                             "IntfConfig.enabledDefault", "IntfConfig.routerAlertConfigOptionDefault",
                             "IntfStatus.intfId", "IntfStatus.enabledDefault", "IntfStatus.gmpQuerierStatus"}));
}

TEST(ConfigTypesTest, SizesAndHooks) {
  EXPECT_EQ(SourceGroup::_qelType.size, 8u);
  // Four bytes is room for one U32, the val member. The min, max and defaultVal entries are
  // attributes of the type but take no space in an object.
  EXPECT_EQ(Robustness::_qelType.size, 4u);
  EXPECT_EQ(kOption->size, 4u);
  // Compared with sizeof instead of a number, because the size of an entity depends on the
  // platform and on its base class.
  EXPECT_EQ(Config::_qelType.size, sizeof(Config));
  // Value types can be wrapped, built from arguments, parsed and asked for attributes, but have
  // none of the hooks for creating entities in a directory, iterating or notifying.
  for (QelType const* value : {&SourceGroup::_qelType, &Robustness::_qelType}) {
    EXPECT_NE(value->FromVoidPointer, nullptr);
    EXPECT_NE(value->genericIfFromCtorArgs, nullptr);
    EXPECT_NE(value->FromStrRep, nullptr);
    EXPECT_NE(value->genericIfAttributeOp, nullptr);
    EXPECT_EQ(value->newEntityForDir, nullptr);
    EXPECT_EQ(value->genericIfIterator, nullptr);
    EXPECT_EQ(value->genericIfNotifiee, nullptr);
  }
  // The enumeration: wrap and parse only, no argument list, no attribute hook.
  EXPECT_NE(kOption->FromVoidPointer, nullptr);
  EXPECT_NE(kOption->FromStrRep, nullptr);
  EXPECT_EQ(kOption->genericIfFromCtorArgs, nullptr);
  EXPECT_EQ(kOption->genericIfAttributeOp, nullptr);
  // Entities wrap and parse through the runtime's shared entity wrappers.
  for (Type const& t : expectedTypes()) {
    if (!t.entity) continue;
    // Compares function addresses: each entity must point to the one instantiation for
    // Qel::Entity, not to one made for its own class.
    EXPECT_EQ(t.type->FromVoidPointer, &Qel::GenericIfImpl::GenericIfPtrInterface<Qel::Entity>::FromPtrInterface);
    EXPECT_EQ(t.type->FromStrRep, &Qel::GenericIfImpl::GenericIfPtrInterface<Qel::Entity>::FromStrRep);
  }
}

}  // namespace
