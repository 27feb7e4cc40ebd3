// The reflective side of the output types: the descriptors as the registry
// holds them, every kind of attribute under every operation code as a table
// of outcomes, the walks (from the start, from a key, over both source sets
// through one table, with removals on the way), and construction from
// constructor arguments.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Qel/Exception.h"
#include "Qel/GenericIf.h"
#include "Qel/GenericIfImpl.h"
#include "Qel/Type.h"
#include "CapiValues.h"
#include "igmp/IgmpCapiModel.h"
#include "support/Errors.h"

namespace {

using namespace IgmpCapiModel;
using Qel::GenericIf;
using Qel::QelType;
using Result = Qel::Ptr<GenericIf const>;
using Velto::IntfId;
using Velto::IpAddr;
using Velto::IpGenAddr;

using namespace CapiValues;

// The object wrapped with the trailing flag set, so results show which of
// them carry it.
Result wrap(Qel::PtrInterface const* object) { return object->fwkType()->genericIf(object, true); }

// Each value is boxed with genericIfOf in the order given. The order matters, since fromCtorArgs
// takes its arguments by position. Called with no values it yields an empty list.
template <typename... Ts>
GenericIf::Args args(Ts const&... values) {
  return GenericIf::Args{Qel::genericIfOf(values)...};
}

// What a result shows: a value's text form, "<type>" for a wrapped object
// ("<none>" for a wrapped null) with "+flag" when it carries the caller's
// flag, "null" for no result; or the error raised.
std::string shown(Result const& r) {
  // The null test must come first, because both the text form and the flag are read through r. A
  // write hands back no result, so it shows as "null".
  if (!r) return "null";
  std::string text;
  if (auto const* o = dynamic_cast<Qel::GenericIfImpl::GenericIfPtrInterface<Qel::PtrInterface> const*>(r.ptr())) {
    text = o->object() ? std::string("<") + o->type()->name + ">" : "<none>";
  } else {
    text = r->strRep().stringValue();
  }
  return r->flag() ? text + "+flag" : text;
}

// The operation comes as a function so that it runs inside the try. Only the two exception types
// below become text; anything else escapes and fails the calling test, so an unexpected error is
// not mistaken for an outcome.
std::string outcome(std::function<Result()> const& f) {
  try {
    return shown(f());
  } catch (Qel::OpNotSupportedException const&) {
    return "unsupported";
  } catch (Qel::TypeException const&) {
    return "type error";
  }
}

// The hook itself, for an attribute id the type may not have.
std::string hookOutcome(Qel::PtrInterface* object, uint32_t id, uint32_t code) {
  QelType const* const t = object->fwkType();
  // The probe is built by hand instead of being looked up, so its id can lie outside the type's
  // table. Its owner is the object's own type, which leaves the id as the thing under test.
  Qel::QelAttr const probe{"probe", id, t, nullptr, nullptr, nullptr, nullptr, 0};
  bool notHandled = false;
  // outcome runs the lambda before it returns, so notHandled, captured by reference, has its final
  // value when the return statement reads it.
  std::string const shownResult = outcome([&] {
    return t->genericIfAttributeOp(object, false, GenericIf::AttributeOp{&probe, code}, nullptr, nullptr, &notHandled);
  });
  // The notHandled mark wins over whatever the hook returned. Without it, an unknown id that
  // yields no result would look like a successful write, which also shows "null".
  return notHandled ? "not handled" : shownResult;
}

TEST(OutputReflection, TheRegistryHoldsTheNineTypesInTheUnitsOrder) {
  std::vector<std::string> registered;
  for (QelType const* t : Qel::typeNodes()) {
    std::string const name = t->name;
    // rfind with position 0 is a prefix test. "IgmpCapiModel::" has 15 characters, so substr(15)
    // turns "IgmpCapiModel::IgmpGroup" into "IgmpGroup". Types from other namespaces in the
    // registry are passed over.
    if (name.rfind("IgmpCapiModel::Igmp", 0) == 0) registered.push_back(name.substr(15));
  }
  // Compared as a sequence, so a changed registration order fails as surely as a missing type. The
  // case table below has its own order and does not depend on this one.
  EXPECT_EQ(registered, (std::vector<std::string>{"IgmpGroup", "IgmpMemGrp", "IgmpMembership", "IgmpGroupSource",
                                                  "IgmpGroups", "IgmpMemIntf", "IgmpGroupDetail", "IgmpInterfaces",
                                                  "IgmpInterface"}));
  struct Case {
    QelType const* type;
    size_t size;
    char const* ctorArg;  // "name type", or "" for none
    bool walks;
  };
  Case const cases[] = {
      {&IgmpGroups::_qelType, sizeof(IgmpGroups), "", true},
      {&IgmpGroup::_qelType, sizeof(IgmpGroup), "grpIntfKey Igmp::Quipu::GroupIntfKey", false},
      {&IgmpGroupDetail::_qelType, sizeof(IgmpGroupDetail), "", true},
      {&IgmpGroupSource::_qelType, sizeof(IgmpGroupSource), "src Velto::IpAddr", false},
      {&IgmpInterfaces::_qelType, sizeof(IgmpInterfaces), "", true},
      {&IgmpInterface::_qelType, sizeof(IgmpInterface), "intfId Velto::IntfId", true},
      {&IgmpMembership::_qelType, sizeof(IgmpMembership), "", true},
      {&IgmpMemIntf::_qelType, sizeof(IgmpMemIntf), "intf Velto::IntfId", true},
      {&IgmpMemGrp::_qelType, sizeof(IgmpMemGrp), "groupAddress Velto::IpGenAddr", true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.type->name);
    EXPECT_EQ(Qel::typeNode(c.type->name), c.type);
    EXPECT_EQ(c.type->size, c.size);
    EXPECT_EQ(c.type->baseType, &Qel::PtrInterface::_qelType);
    EXPECT_EQ(c.type->typeFlags, 0xffffu);
    // Only the first constructor argument is put into text, as name and type with a space between.
    // The count check below rules out a second one.
    std::string const arg = c.type->ctorArgs ? std::string(c.type->ctorArgs[0].argName) + " " +
                                                   c.type->ctorArgs[0].typeName
                                             : "";
    EXPECT_EQ(arg, c.ctorArg);
    // An empty expected text starts with the terminating zero, so the condition is false and no
    // arguments are expected. A text such as "src Velto::IpAddr" calls for exactly one.
    EXPECT_EQ(c.type->ctorArgCount(), *c.ctorArg ? 1u : 0u);
    EXPECT_FALSE(c.type->newEntityForDir || c.type->newEntityForAttrLog || c.type->childAttrLogIs ||
                 c.type->genericIfNotifiee);
    EXPECT_TRUE(c.type->FromVoidPointer && c.type->FromStrRep && c.type->genericIfFromCtorArgs &&
                c.type->genericIfAttributeOp);
    // The two walk hooks, from the start and from a key, are present or absent together. IgmpGroup
    // and IgmpGroupSource have neither, because they hold no collection and no set.
    EXPECT_EQ(c.type->genericIfIterator != nullptr, c.walks);
    EXPECT_EQ(c.type->genericIfIteratorKey != nullptr, c.walks);
  }
}

TEST(OutputReflection, AttributeTablesByKind) {
  // One flag word for each kind of attribute, shared by all nine types. An attribute that changes
  // kind therefore needs its row below changed as well.
  constexpr uint32_t key = 0x580002ff, scalar = 0x380002ff, child = 0x392002ff, coll = 0x39210200, set = 0x380102ff;
  struct Attr {
    char const* name;
    char const* valueType;
    uint32_t flags;
    // The three defaults stay null for scalars, keys and owned children. A set fills in the key
    // type alone; a collection of members also names the member's key attribute and its
    // constructor argument.
    char const* keyType = nullptr;
    char const* keyName = nullptr;
    char const* memberArg = nullptr;
  };
  struct Case {
    QelType const* type;
    std::vector<Attr> attrs;
  };
  std::vector<Case> const cases = {
      {&IgmpGroups::_qelType,
       {{"detail", "bool", scalar},
        {"group", "IgmpCapiModel::IgmpGroup", coll, "Igmp::Quipu::GroupIntfKey", "grpIntfKey", "grpIntfKey"}}},
      {&IgmpGroup::_qelType,
       {{"grpIntfKey", "Igmp::Quipu::GroupIntfKey", key},
        {"filterMode", "Gmp::Igmp::IgmpFilterMode", scalar},
        {"lastReporter", "Velto::IpAddr", scalar},
        {"uptime", "double", scalar},
        {"expires", "double", scalar},
        {"groupDetail", "IgmpCapiModel::IgmpGroupDetail", child}}},
      {&IgmpGroupDetail::_qelType,
       {{"interfaceAddress", "Velto::IpAddr", scalar},
        {"source", "IgmpCapiModel::IgmpGroupSource", coll, "Velto::IpAddr", "src", "src"}}},
      {&IgmpGroupSource::_qelType,
       {{"src", "Velto::IpAddr", key}, {"uptime", "double", scalar}, {"expires", "double", scalar}}},
      {&IgmpInterfaces::_qelType,
       {{"igmp", "IgmpCapiModel::IgmpInterface", coll, "Velto::IntfId", "intfId", "intfId"}}},
      {&IgmpInterface::_qelType,
       {{"intfId", "Velto::IntfId", key},
        {"interfaceAddress", "Velto::IpAddr", scalar},
        {"igmpEnabled", "bool", scalar},
        {"multicastRoutingEnabled", "bool", scalar},
        {"multicastTTL", "U32", scalar},
        {"routerVersion", "Gmp::Igmp::IgmpVersion", scalar},
        {"igmpQueryInterval", "U32", scalar},
        {"maxQueryResponse", "float", scalar},
        {"lastMemberQueryResponseInterval", "double", scalar},
        {"lastMemberQueryResponseCount", "U32", scalar},
        {"igmpQuerier", "Velto::IpAddr", scalar},
        {"robustness", "U32", scalar},
        {"routerAlert", "Routing::Igmp::RouterAlertConfigOption", scalar},
        {"startupQueryInterval", "double", scalar},
        {"startupQueryCount", "U32", scalar},
        {"generalQueryExpiryTime", "double", scalar},
        {"otherQuerierExpiryTime", "double", scalar},
        {"multicastGroup", "bool", set, "Velto::IpAddr"}}},
      {&IgmpMembership::_qelType, {{"members", "IgmpCapiModel::IgmpMemIntf", coll, "Velto::IntfId", "intf", "intf"}}},
      {&IgmpMemIntf::_qelType,
       {{"intf", "Velto::IntfId", key},
        {"group", "IgmpCapiModel::IgmpMemGrp", coll, "Velto::IpGenAddr", "groupAddress", "groupAddress"}}},
      {&IgmpMemGrp::_qelType,
       {{"groupAddress", "Velto::IpGenAddr", key},
        {"interfaceName", "Velto::IntfId", scalar},
        {"includeSrcs", "bool", set, "Velto::IpGenAddr"},
        {"excludeSrcs", "bool", set, "Velto::IpGenAddr"}}},
  };
  for (Case const& c : cases) {
    // This has to be ASSERT: the loop below indexes the expected rows by the type's own count, and
    // would read past the vector if the type had more attributes than the table.
    ASSERT_EQ(c.type->attrCount, c.attrs.size()) << c.type->name;
    for (uint32_t i = 0; i < c.type->attrCount; ++i) {
      Qel::QelAttr const& a = c.type->attrs[i];
      Attr const& want = c.attrs[i];
      SCOPED_TRACE(std::string(c.type->name) + "." + want.name);
      EXPECT_STREQ(a.name, want.name);
      // Ids run on from 130 in table order without gaps. IgmpInterface has 18 attributes, so its
      // ids are 130 to 147; IgmpGroup has 6, ending at 135. A new attribute in the middle shifts
      // all that follow.
      EXPECT_EQ(a.id, 130 + i);
      EXPECT_EQ(a.ownerType, c.type);
      EXPECT_STREQ(a.valueType->name, want.valueType);
      EXPECT_EQ(a.attrFlags, want.flags);
      // EXPECT_STREQ holds two null pointers equal and a null different from an empty string, so a
      // null in the table asserts that the descriptor really has no key type.
      EXPECT_STREQ(a.keyType ? a.keyType->name : nullptr, want.keyType);
      EXPECT_STREQ(a.keyName, want.keyName);
      EXPECT_STREQ(a.ctorArgs ? a.ctorArgs[0].argName : nullptr, want.memberArg);
      if (a.ctorArgs) {
        // The pointers are compared, not the contents: a copy of the list with equal text would
        // fail.
        EXPECT_EQ(a.ctorArgs, a.valueType->ctorArgs);  // the member type's own list
      }
    }
  }
}

TEST(OutputReflection, OperationsByKindAndCode) {
  // The four objects stay held by name for the whole test, because after the table has run some of
  // them are read again directly.
  Qel::Ptr<IgmpGroups> groups = igmpGroupsFactory();
  Qel::Ptr<IgmpGroup> group = igmpGroupFactory(key("239.1.1.1", "Ethernet1"));
  Qel::Ptr<IgmpInterface> intfc = igmpInterfaceFactory(intf("Ethernet1"));
  Qel::Ptr<IgmpMemGrp> memGrp = igmpMemGrpFactory(gen("239.1.1.1"));
  Result const g = wrap(groups.ptr());
  Result const one = wrap(group.ptr());
  Result const i = wrap(intfc.ptr());
  Result const m = wrap(memGrp.ptr());

  GroupIntfKey const present = key("239.1.1.1", "Ethernet1");
  GroupIntfKey absent = key("239.9.9.9", "Ethernet1");
  IpAddr const mcast = ip("224.1.1.1");
  IpGenAddr src = gen("10.0.0.1");
  // Code 1 on a collection of members takes a constructor argument list in the value slot and
  // leaves the key slot empty. The member's key comes out of that list, so the empty list below
  // ends in a type error.
  GenericIf::Args const byKey = args(present);
  GenericIf::Args const none;
  bool yes = true;
  bool const detailOn = true;
  // Operands travel as untyped pointers, so no conversion can take place on the way. Each variable
  // must have the attribute's own value type: a double here would be misread by the float
  // attribute maxQueryResponse.
  float const tenAndAHalf = 10.5f;
  auto const version = Gmp::Igmp::igmpVersion2;
  auto const alert = Routing::Igmp::routerAlertOptional;
  struct Step {
    char const* what;
    std::function<Result()> op;
    std::string expected;
  };
  // Builds a call to be made later. The wrapper and the pointers are captured by value, but not
  // what they point to, so the operands above must outlive the loop that runs the steps. The
  // const_cast relies on the operations only reading their operands, several of which are const
  // objects.
  auto on = [](Result const& w, char const* attr, uint32_t code, void const* k = nullptr, void const* a = nullptr) {
    return [=] { return w->attributeOp(attr, code, const_cast<void*>(k), const_cast<void*>(a)); };
  };
  // The rows form one script and cannot be reordered. For the group collection the version starts
  // at 1; reading, testing and removing an absent key leave it alone; the get-or-create moves it
  // to 2 and the count to 1; the removal brings the count back to 0. The codes seen here are 0
  // read, 1 write or create, 2 remove, 3 count, 4 version and 5 contains.
  std::vector<Step> const steps = {
      // a new collection
      {"count of a new collection", on(g, "group", 3), "0"},
      {"version of a new collection", on(g, "group", 4), "1"},
      {"absent member", on(g, "group", 0, &absent), "<none>+flag"},
      {"absent member contained", on(g, "group", 5, &absent), "False"},
      {"absent member removed", on(g, "group", 2, &absent), "<none>+flag"},
      // scalars
      {"scalar read", on(g, "detail", 0), "False"},
      {"scalar write", on(g, "detail", 1, nullptr, &detailOn), "null"},
      {"scalar written", on(g, "detail", 0), "True"},
      {"scalar delete", on(g, "detail", 2), "unsupported"},
      {"scalar count", on(g, "detail", 3), "unsupported"},
      {"float write", on(i, "maxQueryResponse", 1, nullptr, &tenAndAHalf), "null"},
      {"float read", on(i, "maxQueryResponse", 0), "10.5"},
      {"enumeration write", on(i, "routerVersion", 1, nullptr, &version), "null"},
      {"enumeration read", on(i, "routerVersion", 0), "'igmpVersion2'"},
      {"option write", on(i, "routerAlert", 1, nullptr, &alert), "null"},
      {"option read", on(i, "routerAlert", 0), "'routerAlertOptional'"},
      {"default querier", on(i, "igmpQuerier", 0), "'0.0.0.0'"},
      // collections
      {"get-or-create", on(g, "group", 1, nullptr, &byKey), "<IgmpCapiModel::IgmpGroup>+flag"},
      {"count", on(g, "group", 3), "1"},
      {"version changed", on(g, "group", 4), "2"},
      {"present member", on(g, "group", 0, &present), "<IgmpCapiModel::IgmpGroup>+flag"},
      {"contained", on(g, "group", 5, &present), "True"},
      {"get-or-create without a key", on(g, "group", 1, nullptr, &none), "type error"},
      {"code 6", on(g, "group", 6), "unsupported"},
      {"code 8", on(g, "group", 8), "unsupported"},
      {"removed", on(g, "group", 2, &present), "<IgmpCapiModel::IgmpGroup>+flag"},
      {"count after removal", on(g, "group", 3), "0"},
      // keys
      {"key read", on(one, "grpIntfKey", 0), "Value('Igmp::Quipu::GroupIntfKey', ** {'grp': '239.1.1.1', 'intfId': 'Ethernet1'})"},
      {"key write", on(one, "grpIntfKey", 1, nullptr, &present), "unsupported"},
      {"key delete", on(one, "grpIntfKey", 2), "unsupported"},
      // the owned child
      {"no child", on(one, "groupDetail", 0), "<none>+flag"},
      {"child made", on(one, "groupDetail", 1, nullptr, &none), "<IgmpCapiModel::IgmpGroupDetail>+flag"},
      {"child read", on(one, "groupDetail", 0), "<IgmpCapiModel::IgmpGroupDetail>+flag"},
      {"child count", on(one, "groupDetail", 3), "unsupported"},
      {"child removed", on(one, "groupDetail", 2), "<IgmpCapiModel::IgmpGroupDetail>+flag"},
      {"child gone", on(one, "groupDetail", 0), "<none>+flag"},
      {"child removed again", on(one, "groupDetail", 2), "<none>+flag"},
      // sets
      {"absent flag", on(i, "multicastGroup", 0, &mcast), "False"},
      {"absent flag removed", on(i, "multicastGroup", 2, &mcast), "False"},
      {"flag set", on(i, "multicastGroup", 1, &mcast, &yes), "null"},
      {"flag read", on(i, "multicastGroup", 0, &mcast), "True"},
      {"set count", on(i, "multicastGroup", 3), "1"},
      {"set version", on(i, "multicastGroup", 4), "2"},
      {"set contains", on(i, "multicastGroup", 5, &mcast), "True"},
      {"flag removed", on(i, "multicastGroup", 2, &mcast), "True"},
      {"set contains no more", on(i, "multicastGroup", 5, &mcast), "False"},
      {"source flag set", on(m, "excludeSrcs", 1, &src, &yes), "null"},
      {"other set untouched", on(m, "includeSrcs", 0, &src), "False"},
      {"source flag read", on(m, "excludeSrcs", 0, &src), "True"},
      {"scalar of IgmpMemGrp", on(m, "interfaceName", 0), "''"},
  };
  // The calls are made here, in table order. A failed row does not stop the loop, so one wrong
  // outcome can make later rows on the same object fail too; the first failure is the one to look
  // at.
  for (Step const& s : steps) EXPECT_EQ(outcome(s.op), s.expected) << s.what;
  // The typed accessors confirm that the reflective writes reached the objects themselves. 10.5
  // has an exact float form, so plain equality is enough.
  EXPECT_TRUE(groups->detail());
  EXPECT_EQ(intfc->maxQueryResponse(), 10.5f);

  // Ids the types do not have are not handled, and raise nothing.
  EXPECT_EQ(hookOutcome(intfc.ptr(), 148, 0), "not handled");
  // 129 lies just below the first id, 130, as 148 above lies just past this type's last one, 147.
  EXPECT_EQ(hookOutcome(intfc.ptr(), 129, 0), "not handled");
  // 136 is one past the last id of IgmpGroup, 135, yet it is an id that IgmpInterface does have:
  // the range belongs to the type of the object.
  EXPECT_EQ(hookOutcome(group.ptr(), 136, 1), "not handled");
  // Here the id is known, being the key grpIntfKey, and only the code is not. That case raises an
  // error, where an unknown id is merely reported.
  EXPECT_EQ(hookOutcome(group.ptr(), 130, 9), "unsupported");
  // The cast picks the overload that takes a descriptor; a bare nullptr would fit the one taking
  // an attribute name as well.
  EXPECT_THROW(i->attributeOp(static_cast<Qel::QelAttr const*>(nullptr), 9), Qel::OpNotSupportedException);
}

// The keys a walk passes, as text, and whether each member carries the flag.
std::vector<std::string> walk(Qel::GenericIfIteration& it) {
  std::vector<std::string> seen;
  // The iteration is taken by reference and left standing at its end, so a caller can go on to
  // probe it there. A second walk over the same iteration would see nothing.
  for (; it.nonnull(); it.inc()) seen.push_back(it.key()->strRep().stringValue() + "=" + shown(it.obj()));
  return seen;
}

TEST(OutputReflection, WalksFromTheStartAndFromAKey) {
  Qel::Ptr<IgmpGroupDetail> detail = igmpGroupDetailFactory();
  Result const d = wrap(detail.ptr());
  Qel::QelAttr const* const source = IgmpGroupDetail::_qelType.attr("source");
  {
    // Valid and nonnull answer different questions: whether the attribute can be walked at all,
    // and whether the walk stands on a member. An empty collection gives yes and no.
    Qel::GenericIfIteration empty(*d, source);
    EXPECT_TRUE(empty.valid());
    EXPECT_FALSE(empty.nonnull());
  }
  // Added out of order (3, 1, 2), so the ascending walk below shows that order comes from the keys
  // and not from insertion.
  for (char const* s : {"10.0.0.3", "10.0.0.1", "10.0.0.2"}) detail->sourceIs(ip(s));
  {
    Qel::GenericIfIteration all(*d, source);
    EXPECT_EQ(walk(all), (std::vector<std::string>{"'10.0.0.1'=<IgmpCapiModel::IgmpGroupSource>+flag",
                                                   "'10.0.0.2'=<IgmpCapiModel::IgmpGroupSource>+flag",
                                                   "'10.0.0.3'=<IgmpCapiModel::IgmpGroupSource>+flag"}));
  }
  IpAddr at = ip("10.0.0.2");
  IpAddr between = ip("10.0.0.0");
  {
    Qel::GenericIfIteration from(*d, source, &at);
    EXPECT_EQ(walk(from).size(), 2u);
    Qel::GenericIfIteration missing(*d, source, &between);  // greater keys exist, yet nothing stands there
    EXPECT_TRUE(missing.valid());
    EXPECT_FALSE(missing.nonnull());
  }
  {
    // A walk goes on after its current member left.
    Qel::GenericIfIteration it(*d, source);
    EXPECT_TRUE(it.nonnull());
    detail->sourceDel(ip("10.0.0.1"));
    it.inc();
    EXPECT_EQ(it.key()->strRep().stringValue(), "'10.0.0.2'");
  }
  Qel::GenericIfIteration scalar(*d, IgmpGroupDetail::_qelType.attr("interfaceAddress"));
  // A scalar gives an iteration that is not valid, instead of an error, whether or not a start key
  // is passed.
  EXPECT_FALSE(scalar.valid());
  Qel::GenericIfIteration scalarAt(*d, IgmpGroupDetail::_qelType.attr("interfaceAddress"), &at);
  EXPECT_FALSE(scalarAt.valid());

  Qel::Ptr<IgmpGroup> group = igmpGroupFactory(key("239.1.1.1", "Ethernet1"));
  EXPECT_EQ(IgmpGroup::_qelType.genericIfIterator, nullptr);

  Qel::Ptr<IgmpInterface> i = igmpInterfaceFactory(intf("Ethernet1"));
  i->multicastGroupIs(ip("239.1.1.1"), true);
  // Writing false for a new key stores an entry that holds false; it does not leave the set
  // untouched. The walk below therefore shows two entries, one of each value.
  i->multicastGroupIs(ip("224.0.0.1"), false);
  Qel::GenericIfIteration flags(*wrap(i.ptr()), IgmpInterface::_qelType.attr("multicastGroup"));
  EXPECT_EQ(walk(flags), (std::vector<std::string>{"'224.0.0.1'=False", "'239.1.1.1'=True"}));
}

TEST(OutputReflection, BothSourceSetsWalkThroughOneTable) {
  Qel::Ptr<IgmpMemGrp> g = igmpMemGrpFactory(gen("239.1.1.1"));
  g->includeSrcsIs(gen("10.0.0.2"), true);
  g->includeSrcsIs(gen("10.0.0.1"), false);
  g->excludeSrcsIs(gen("2001:db8::1"), true);
  g->excludeSrcsIs(gen("10.0.0.9"), true);
  QelType const& t = IgmpMemGrp::_qelType;
  // Both pointers start as null so the checks below can tell that the hook filled them in. The
  // hook returns the state of the walk and hands over the table of functions for it through the
  // last parameter.
  GenericIf::Iterator::IteratorVTable const* includeTable = nullptr;
  GenericIf::Iterator::IteratorVTable const* excludeTable = nullptr;
  void* const a = t.genericIfIterator(g.ptr(), t.attr("includeSrcs"), &includeTable);
  void* const b = t.genericIfIterator(g.ptr(), t.attr("excludeSrcs"), &excludeTable);
  EXPECT_NE(includeTable, nullptr);
  // Both attributes are bool sets keyed by IpGenAddr, so one table serves both, and the returned
  // state alone tells which set is walked.
  EXPECT_EQ(includeTable, excludeTable);
  GenericIf::Iterator ia{t.attr("includeSrcs"), a, false};
  GenericIf::Iterator ib{t.attr("excludeSrcs"), b, false};
  // The states came straight from the hook and no GenericIfIteration owns them, so they are given
  // back by hand, once each. Both go through the include table, which is right only because the
  // two tables are the same.
  includeTable->iterDel(ia);
  includeTable->iterDel(ib);
  GenericIf::Iterator::IteratorVTable const* untouched = nullptr;
  // The key attribute cannot be walked: the hook returns null and leaves the caller's table
  // pointer as it was.
  EXPECT_EQ(t.genericIfIterator(g.ptr(), t.attr("groupAddress"), &untouched), nullptr);
  EXPECT_EQ(untouched, nullptr);
  includeTable->iterDel(GenericIf::Iterator{});  // nothing to destroy

  Result const w = wrap(g.ptr());
  Qel::GenericIfIteration include(*w, t.attr("includeSrcs"));
  // Two walks are open on one object together. Running the first to its end must not move the
  // second.
  Qel::GenericIfIteration exclude(*w, t.attr("excludeSrcs"));
  EXPECT_EQ(walk(include), (std::vector<std::string>{"'10.0.0.1'=False", "'10.0.0.2'=True"}));
  EXPECT_EQ(walk(exclude), (std::vector<std::string>{"'10.0.0.9'=True", "'2001:db8::1'=True"}));
  EXPECT_EQ(include.obj(), nullptr);  // past the end: nothing, no crash
  IpGenAddr at = gen("2001:db8::1");
  IpGenAddr missing = gen("10.0.0.3");
  Qel::GenericIfIteration fromKey(*w, t.attr("excludeSrcs"), &at);
  // The start key is the greater of the two exclude keys, so the walk passes that one entry and
  // ends.
  EXPECT_EQ(walk(fromKey), (std::vector<std::string>{"'2001:db8::1'=True"}));
  Qel::GenericIfIteration none(*w, t.attr("includeSrcs"), &missing);
  EXPECT_FALSE(none.nonnull());
}

TEST(OutputReflection, ConstructionFromConstructorArguments) {
  struct Case {
    QelType const* type;
    GenericIf::Args args;
    // An empty name marks a type built without arguments, for which there is no key to read back.
    std::string keyAttr;
    std::string key;
  };
  std::vector<Case> const cases = {
      {&IgmpGroups::_qelType, {}, "", ""},
      {&IgmpGroup::_qelType, args(key("239.1.1.1", "Ethernet1")), "grpIntfKey",
       "Value('Igmp::Quipu::GroupIntfKey', ** {'grp': '239.1.1.1', 'intfId': 'Ethernet1'})"},
      {&IgmpGroupDetail::_qelType, {}, "", ""},
      {&IgmpGroupSource::_qelType, args(ip("10.0.0.1")), "src", "'10.0.0.1'"},
      {&IgmpInterfaces::_qelType, {}, "", ""},
      {&IgmpInterface::_qelType, args(intf("Ethernet4")), "intfId", "'Ethernet4'"},
      {&IgmpMembership::_qelType, {}, "", ""},
      {&IgmpMemIntf::_qelType, args(intf("Vlan2")), "intf", "'Vlan2'"},
      {&IgmpMemGrp::_qelType, args(gen("ff02::16")), "groupAddress", "'ff02::16'"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.type->name);
    // The second argument is the caller's flag, which the result must carry, just as with a
    // wrapped object.
    Result const made = c.type->fromCtorArgs(c.args, true);
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->flag());
    EXPECT_EQ(made->type(), c.type);
    // Asking for the pointer under the object's own type gives it; asking under another type
    // raises, as the last check of this test shows.
    EXPECT_NE(made->voidPtrIs(c.type), nullptr);
    if (!c.keyAttr.empty()) {
      // Reading the key attribute back through the new object shows that the argument reached its
      // constructor.
      EXPECT_EQ(made->attributeOp(c.keyAttr.c_str(), 0)->strRep().stringValue(), c.key);
    }
    GenericIf::Args wrong = c.args;
    // One argument too many for every type: one where none is taken, two where one is. The extra
    // argument must be refused, not ignored.
    wrong.push_back(Qel::genericIfOf(true));
    EXPECT_THROW(c.type->fromCtorArgs(wrong), Qel::TypeException);
  }
  EXPECT_THROW(IgmpGroup::_qelType.fromCtorArgs(args(ip("10.0.0.1"))), Qel::TypeException);  // not a key
  // The types do have a FromStrRep function, but for IgmpGroup it refuses this text with a range
  // error, not a type error.
  EXPECT_THROW(IgmpGroup::_qelType.fromStrRep(Qel::String("x")), Qel::RangeException);
  EXPECT_THROW(wrap(igmpGroupsFactory().ptr())->voidPtrIs(&IgmpGroup::_qelType), Qel::TypeException);
}

}  // namespace
