// The reflective side of the IGMP status values: the descriptors as the
// registry holds them (attribute tables, constructor arguments, flags,
// hooks, registration order), every attribute operation as a table of
// (type, attribute, code) and its outcome, the type-level operations, the
// constructor, text and pointer hooks, and the wrappers they make.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Qel/AllocTrack.h"
#include "Qel/Exception.h"
#include "Qel/GenericIfImpl.h"
#include "Qel/Type.h"
#include "ReflectOutcome.h"
#include "StatusValues.h"
#include "support/Errors.h"

namespace {

using namespace StatusValues;
using Qel::GenericIf;
using Qel::QelType;
using Result = Qel::Ptr<GenericIf const>;

// Looks up a descriptor by its unqualified name. A missing name records a failure but still
// returns null, because gtest's fatal ASSERT macros cannot be used in a function that returns a
// value.
QelType const* type(char const* name) {
  QelType const* const t = Qel::typeNode(std::string("Igmp::Quipu::") + name);
  EXPECT_NE(t, nullptr) << name;
  return t;
}

// The wrapper outlives a temporary passed here, which the tests rely on when they wrap
// sampleGroup() and use the result later. Result points to const, yet attributeOp can still write
// to the value inside.
template <typename T>
Result wrap(T const& value) {
  return Qel::genericIfOf(value);
}

// Compares the whole filtered list, so an added, missing or reordered registration fails here. The
// per-type table below it then checks six of the seven descriptors.
TEST(StatusReflectionTest, RegistryHoldsTheUnitsSevenTypesInOrder) {
  std::vector<std::string> registered;
  for (QelType const* t : Qel::typeNodes()) {
    std::string const name = t->name;
    // rfind with position 0 can match at the start of the name alone, which makes this a prefix
    // test. It filters out types that other units put in the same registry.
    if (name.rfind("Igmp::Quipu::", 0) == 0) registered.push_back(name);
  }
  // The status entity (second) is checked with the entity's tests.
  EXPECT_EQ(registered, (std::vector<std::string>{
                            "Igmp::Quipu::SourceRecord", "Igmp::Quipu::Status", "Igmp::Quipu::SrcGrpIntfKey",
                            "Igmp::Quipu::GroupIntfKey", "Igmp::Quipu::QuerierStatisticsRecord",
                            "Igmp::Quipu::GroupRecord", "Igmp::Quipu::IgmpPacketStatisticsRecord"}));
  struct Case {
    char const* name;
    // The type's own static descriptor. It is compared by address, so the registry has to hold
    // that very object and not an equal one.
    QelType const* own;
    uint32_t size;
  };
  Case const cases[] = {
      {"GroupIntfKey", &GroupIntfKey::_qelType, 12},
      {"SrcGrpIntfKey", &SrcGrpIntfKey::_qelType, 16},
      {"GroupRecord", &GroupRecord::_qelType, 40},
      {"SourceRecord", &SourceRecord::_qelType, 32},
      {"QuerierStatisticsRecord", &QuerierStatisticsRecord::_qelType, 88},
      {"IgmpPacketStatisticsRecord", &IgmpPacketStatisticsRecord::_qelType, 68},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    QelType const* const t = type(c.name);
    // Fatal on purpose: own is the address of a real object, so a null from type() fails here and
    // the test ends before t is dereferenced below.
    ASSERT_EQ(t, c.own);
    EXPECT_EQ(t->size, c.size);
    EXPECT_EQ(t->baseType, nullptr);
    EXPECT_EQ(t->typeFlags, 0x1ffffu);
    // One condition for four hooks: a failure says that at least one is unset, not which one. The
    // later tests call these hooks through the descriptors and wrappers.
    EXPECT_TRUE(t->FromVoidPointer && t->genericIfFromCtorArgs && t->FromStrRep && t->genericIfAttributeOp);
    // Values are not entities, have no walks or notifiees, and stay off the
    // attribute log.
    EXPECT_FALSE(t->newEntityForDir || t->newEntityForAttrLog || t->childAttrLogIs || t->genericIfIterator ||
                 t->genericIfIteratorKey || t->genericIfNotifiee);
  }
}

// Pins the tables entry by entry, in order. Adding, moving or retyping an attribute has to be
// matched here, and so does a change to a constructor's parameters.
TEST(StatusReflectionTest, AttributeTablesAndConstructorArguments) {
  struct Attr {
    char const* name;
    uint32_t id;
    char const* valueType;
    uint32_t flags;
  };
  // Whole flag words, compared for equality, so a change in any bit fails. In the tables below,
  // fixed goes with keys and with the fields of the group and source records, settable with the
  // stored statistics, derived with the computed ones, and function with hash.
  constexpr uint32_t fixed = 0x580002ff, settable = 0x380002ff, derived = 0x100000ff, function = 0x101000ff;
  struct Case {
    char const* type;
    std::vector<Attr> attrs;
    // The argument's type is text held in the constructor list itself and can differ from the
    // attribute's type name: creationTime is "double" as an attribute but "Qel::Seconds" as an
    // argument.
    std::vector<std::string> ctorArgs;  // "name type"
  };
  Case const cases[] = {
      {"GroupIntfKey",
       {{"grp", 2, "Velto::IpAddr", fixed}, {"intfId", 3, "Velto::IntfId", fixed}, {"hash", 4, "U32", function}},
       {"grp Velto::IpAddr", "intfId Velto::IntfId"}},
      {"SrcGrpIntfKey",
       {{"src", 2, "Velto::IpAddr", fixed},
        {"grp", 3, "Velto::IpAddr", fixed},
        {"intfId", 4, "Velto::IntfId", fixed},
        {"hash", 5, "U32", function}},
       {"src Velto::IpAddr", "grp Velto::IpAddr", "intfId Velto::IntfId"}},
      {"GroupRecord",
       {{"key", 2, "Igmp::Quipu::GroupIntfKey", fixed},
        {"filterMode", 3, "Gmp::Igmp::IgmpFilterMode", fixed},
        {"compatibilityMode", 4, "Gmp::Igmp::IgmpVersion", fixed},
        {"creationTime", 5, "double", fixed},
        {"expiryTime", 6, "double", fixed},
        {"lastReporter", 7, "Velto::IpAddr", fixed}},
       {"key Igmp::Quipu::GroupIntfKey", "filterMode Gmp::Igmp::IgmpFilterMode",
        "compatibilityMode Gmp::Igmp::IgmpVersion", "creationTime Qel::Seconds", "expiryTime Qel::Seconds",
        "lastReporter Velto::IpAddr"}},
      {"SourceRecord",
       {{"key", 2, "Igmp::Quipu::SrcGrpIntfKey", fixed},
        {"creationTime", 3, "double", fixed},
        {"expiryTime", 4, "double", fixed}},
       {"key Igmp::Quipu::SrcGrpIntfKey", "creationTime Qel::Seconds", "expiryTime Qel::Seconds"}},
      {"QuerierStatisticsRecord",
       {{"key", 2, "Velto::IntfId", fixed},
        {"state", 3, "Gmp::Igmp::QuerierStatus::QuerierState", settable},
        {"querierVersion", 4, "Gmp::Igmp::IgmpVersion", settable},
        {"creationTime", 5, "double", settable},
        {"joins", 6, "U64", settable},
        {"groups", 7, "U64", settable},
        {"electedQuerierAddr", 8, "Velto::IpAddr", settable},
        {"robustness", 9, "U32", settable},
        {"queryInterval", 10, "double", settable},
        {"queryResponseInterval", 11, "double", settable},
        {"startupQueryInterval", 12, "double", settable},
        {"groupMembershipInterval", 13, "double", derived},
        {"otherQuerierPresentInterval", 14, "double", derived},
        {"olderHostPresentInterval", 15, "double", derived},
        {"generalQueryExpiryTime", 16, "double", settable},
        {"otherQuerierExpiryTime", 17, "double", settable}},
       {"key Velto::IntfId"}},
      {"IgmpPacketStatisticsRecord",
       {{"key", 2, "Velto::IntfId", fixed},
        {"v1QueriesSent", 3, "U32", settable},
        {"v2QueriesSent", 4, "U32", settable},
        {"v3QueriesSent", 5, "U32", settable},
        {"v3GSQueriesSent", 6, "U32", settable},
        {"v3GSSQueriesSent", 7, "U32", settable},
        {"totalGeneralQueriesSent", 8, "U32", derived},
        {"v1QueriesReceived", 9, "U32", settable},
        {"v2QueriesReceived", 10, "U32", settable},
        {"v3QueriesReceived", 11, "U32", settable},
        {"v1ReportReceived", 12, "U32", settable},
        {"v2ReportReceived", 13, "U32", settable},
        {"v2LeaveReceived", 14, "U32", settable},
        {"v3ReportReceived", 15, "U32", settable},
        {"errorPacketReceived", 16, "U32", settable},
        {"otherPacketReceived", 17, "U32", settable},
        {"mcastBoundaryPktReceived", 18, "U32", settable}},
       {"key Velto::IntfId"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.type);
    QelType const* const t = type(c.type);
    // Has to stop the test on a mismatch, because the loop below indexes c.attrs with the
    // descriptor's count and would run past the end of a shorter list.
    ASSERT_EQ(t->attrCount, c.attrs.size());
    for (uint32_t i = 0; i < t->attrCount; ++i) {
      Qel::QelAttr const& a = t->attrs[i];
      Attr const& want = c.attrs[i];
      SCOPED_TRACE(want.name);
      EXPECT_STREQ(a.name, want.name);
      // Ids start at 2 and run without gaps in these tables, so the entry at index i has id i + 2.
      // Index and id are not interchangeable.
      EXPECT_EQ(a.id, want.id);
      EXPECT_EQ(a.ownerType, t);
      EXPECT_STREQ(a.valueType->name, want.valueType);
      EXPECT_EQ(a.keyType, nullptr);
      EXPECT_EQ(a.keyName, nullptr);
      // This is the attribute's own argument list, not the type's. It is null even for hash, which
      // is called rather than read.
      EXPECT_EQ(a.ctorArgs, nullptr);
      EXPECT_EQ(a.attrFlags, want.flags);
      // Comparing addresses shows that both lookups return the entry in the type's table, not a
      // copy or an entry of another type with the same name or id.
      EXPECT_EQ(t->attr(want.name), &a);  // found by name
      EXPECT_EQ(t->attr(want.id), &a);    // and by id
    }
    std::vector<std::string> ctorArgs;
    // The list has no length of its own here: an entry with a null argName ends it. Without that
    // terminator the loop would run off the array.
    for (Qel::QelCtorArg const* arg = t->ctorArgs; arg->argName; ++arg) {
      ctorArgs.push_back(std::string(arg->argName) + " " + arg->typeName);
    }
    EXPECT_EQ(ctorArgs, c.ctorArgs);
    // The count leaves out the terminating entry: GroupRecord gives 6, one for each listed
    // argument.
    EXPECT_EQ(t->ctorArgCount(), c.ctorArgs.size());
  }
}

// Code 0 reads, 1 writes and 8 calls; the other codes tried here are refused. The refused writes
// pass no value and still give "unsupported", not "type error", so the operation is rejected
// before a missing value matters.
TEST(StatusReflectionTest, AttributeOperations) {
  GroupIntfKey const g = gk("239.1.2.3", "Ethernet4");
  SrcGrpIntfKey const s = sk("10.1.1.1", "239.1.1.1", "Ethernet1");
  // Its joins count reads as 4294967298, which is 2^32 + 2. A path that cut the value to 32 bits
  // would give 2 instead.
  auto const q = sampleQuerier();
  // The expected 5 and 15 are the places of v3GSSQueriesSent and mcastBoundaryPktReceived among
  // the stored counters, with the derived total left out of the count.
  auto const p = samplePackets();
  struct Case {
    Result value;
    char const* attr;
    uint32_t code;
    std::string expected;
  };
  // Taken from the typed hash() at run time, so the table checks that the reflective call agrees
  // with it without fixing a hash value in the test.
  std::string const hashG = std::to_string(g.hash()), hashS = std::to_string(s.hash());
  Case const cases[] = {
      // Keys: fields read, never written; hash only called.
      {wrap(g), "grp", 0, "'239.1.2.3'"},
      {wrap(g), "intfId", 0, "'Ethernet4'"},
      {wrap(g), "grp", 1, "unsupported"},
      {wrap(g), "intfId", 2, "unsupported"},
      {wrap(g), "hash", 8, hashG},
      {wrap(g), "hash", 0, "unsupported"},
      {wrap(s), "src", 0, "'10.1.1.1'"},
      {wrap(s), "grp", 0, "'239.1.1.1'"},
      {wrap(s), "intfId", 0, "'Ethernet1'"},
      {wrap(s), "hash", 8, hashS},
      {wrap(s), "src", 8, "unsupported"},
      // Group and source records: every field read-only.
      {wrap(sampleGroup()), "key", 0, text(sampleGroup().key())},
      {wrap(sampleGroup()), "filterMode", 0, "'filterModeExclude'"},
      {wrap(sampleGroup()), "compatibilityMode", 0, "'igmpVersion2'"},
      {wrap(sampleGroup()), "creationTime", 0, "100.25"},
      {wrap(sampleGroup()), "expiryTime", 0, "360.5"},
      {wrap(sampleGroup()), "lastReporter", 0, "'10.0.0.7'"},
      {wrap(sampleGroup()), "creationTime", 3, "unsupported"},
      {wrap(sampleSource()), "key", 0, text(sampleSource().key())},
      {wrap(sampleSource()), "expiryTime", 0, "inf"},
      {wrap(sampleSource()), "creationTime", 5, "unsupported"},
      // Statistics records: stored fields, derived attributes.
      {wrap(q), "key", 0, "'Vlan10'"},
      {wrap(q), "state", 0, "'querierStateNonQuerier'"},
      {wrap(q), "joins", 0, "4294967298"},
      {wrap(q), "robustness", 0, "2"},
      {wrap(q), "groupMembershipInterval", 0, "260"},
      {wrap(q), "otherQuerierPresentInterval", 0, "255"},
      {wrap(q), "olderHostPresentInterval", 0, "260"},
      {wrap(q), "otherQuerierExpiryTime", 0, "inf"},
      {wrap(q), "groupMembershipInterval", 1, "unsupported"},
      {wrap(q), "robustness", 8, "unsupported"},
      {wrap(p), "v3GSSQueriesSent", 0, "5"},
      {wrap(p), "totalGeneralQueriesSent", 0, "6"},
      {wrap(p), "mcastBoundaryPktReceived", 0, "15"},
      {wrap(p), "totalGeneralQueriesSent", 1, "unsupported"},
      {wrap(p), "v1QueriesSent", 4, "unsupported"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.value->type()->name) + "." + c.attr + " code " + std::to_string(c.code));
    // Results and errors share one expected column. Text forms of addresses, interfaces and enums
    // carry single quotes while numbers are bare, so a value cannot be confused with an error such
    // as "unsupported".
    EXPECT_EQ(outcome([&] { return c.value->attributeOp(c.attr, c.code); }), c.expected);
  }
  // A call takes no arguments.
  GenericIf::Args const one = args(1u);
  // For a call, the last parameter carries the argument list, the same slot that carries the new
  // value in a write. It takes a pointer to non-const, hence the cast.
  EXPECT_EQ(outcome([&] { return wrap(g)->attributeOp("hash", 8, nullptr, const_cast<GenericIf::Args*>(&one)); }),
            "type error");
  // An empty list has to behave like an omitted one, as in the hash rows of the table above.
  GenericIf::Args const none;
  EXPECT_EQ(outcome([&] { return wrap(g)->attributeOp("hash", 8, nullptr, const_cast<GenericIf::Args*>(&none)); }),
            hashG);
}

TEST(StatusReflectionTest, StatisticsFieldsAreSetOneByOne) {
  // One wrapper is kept for the whole sequence, because the writes change the record it holds and
  // later reads depend on the earlier ones.
  Result const q = wrap(QuerierStatisticsRecord(intf("Ethernet1")));
  // Values are passed by untyped address, so these variables must have exactly the attribute's
  // type: a 32-bit unsigned for robustness, a double for the intervals.
  uint32_t robustness = 2;
  double interval = 125.0, response = 10.0;
  // "null" means success here: a write returns no result, while a refusal would show as an error
  // text.
  EXPECT_EQ(outcome([&] { return q->attributeOp("robustness", 1, nullptr, &robustness); }), "null");
  EXPECT_EQ(outcome([&] { return q->attributeOp("queryInterval", 1, nullptr, &interval); }), "null");
  EXPECT_EQ(outcome([&] { return q->attributeOp("queryResponseInterval", 1, nullptr, &response); }), "null");
  // The interval is robustness times query interval plus response interval: 2 * 125 + 10 = 260.
  EXPECT_EQ(q->attributeOp("groupMembershipInterval", 0)->strRep(), "260");
  robustness = 3;  // the next read of the derived attribute follows
  q->attributeOp("robustness", 1, nullptr, &robustness);
  // 3 * 125 + 10 = 385. A result stored at the first read would still give 260.
  EXPECT_EQ(q->attributeOp("groupMembershipInterval", 0)->strRep(), "385");
  auto state = Gmp::Igmp::QuerierStatus::querierStateQuerier;
  // 2^40 does not fit in 32 bits; a truncating write would leave 0 in the record.
  uint64_t joins = 1ull << 40;
  Velto::IpAddr elected = ip("10.0.0.9");
  q->attributeOp("state", 1, nullptr, &state);
  q->attributeOp("joins", 1, nullptr, &joins);
  q->attributeOp("electedQuerierAddr", 1, nullptr, &elected);
  // Reads the record through its typed accessors, so a write and a reflective read that were wrong
  // in the same way could not hide each other.
  QuerierStatisticsRecord const& held = Qel::genericValue<QuerierStatisticsRecord>(*q);
  EXPECT_EQ(held.state(), state);
  EXPECT_EQ(held.joins(), joins);
  EXPECT_EQ(held.electedQuerierAddr(), elected);
  // The key is fixed; so is every field of the group and source records.
  Velto::IntfId other = intf("Ethernet2");
  // The value has the key's own type, so the refusal comes from the attribute being fixed and not
  // from a mismatched value.
  EXPECT_EQ(outcome([&] { return q->attributeOp("key", 1, nullptr, &other); }), "unsupported");
  EXPECT_EQ(held.key(), intf("Ethernet1"));
  Result const gr = wrap(sampleGroup());
  // Walks the descriptor rather than a list of names, so an attribute added to GroupRecord is
  // covered without a change here.
  for (uint32_t i = 0; i < gr->type()->attrCount; ++i) {
    char const* const name = gr->type()->attrs[i].name;
    // The same double is offered for all fields, whatever their type. That works because the write
    // is refused before the value is read; if a field became settable, this pointer would need the
    // field's own type.
    EXPECT_EQ(outcome([&] { return gr->attributeOp(name, 1, nullptr, &interval); }), "unsupported") << name;
  }
  EXPECT_EQ(Qel::genericValue<GroupRecord>(*gr), sampleGroup());
  // Counters.
  Result const pk = wrap(IgmpPacketStatisticsRecord(intf("Ethernet1")));
  // The total is a 32-bit sum that wraps: 0xffffffff + 1 gives 0, with the v3 counter still at its
  // initial 0.
  uint32_t max = 0xffffffffu, one = 1;
  pk->attributeOp("v1QueriesSent", 1, nullptr, &max);
  pk->attributeOp("v2QueriesSent", 1, nullptr, &one);
  EXPECT_EQ(pk->attributeOp("totalGeneralQueriesSent", 0)->strRep(), "0");
  // A write without a value is a type error, not a crash.
  EXPECT_EQ(outcome([&] { return pk->attributeOp("v2QueriesSent", 1); }), "type error");
}

// These operations act on the whole value and return a wrapped bool. The other operand goes in as
// a pointer, so it must point to the same type as the wrapped value.
TEST(StatusReflectionTest, TypeLevelOperations) {
  GroupIntfKey const a = gk("239.1.1.1", "Ethernet1"), b = gk("239.1.1.2", "Ethernet1");
  // Dereferences the result without a null check, so it suits operations that are expected to
  // answer; the refused ones go through outcome() instead.
  auto boolOf = [](Result const& r) { return Qel::genericValue<bool>(*r); };
  EXPECT_TRUE(boolOf(wrap(GroupIntfKey())->typeOp(GenericIf::opIsDefault)));
  EXPECT_FALSE(boolOf(wrap(a)->typeOp(GenericIf::opIsDefault)));
  GroupIntfKey copy = a;
  EXPECT_TRUE(boolOf(wrap(a)->typeOp(GenericIf::opEqual, &copy)));
  EXPECT_FALSE(boolOf(wrap(a)->typeOp(GenericIf::opEqual, const_cast<GroupIntfKey*>(&b))));
  EXPECT_TRUE(boolOf(wrap(a)->typeOp(GenericIf::opLess, const_cast<GroupIntfKey*>(&b))));
  EXPECT_FALSE(boolOf(wrap(b)->typeOp(GenericIf::opLess, &copy)));
  SrcGrpIntfKey sa = sk("10.0.0.1", "239.1.1.1", ""), sb = sk("10.0.0.2", "224.0.0.1", "");
  EXPECT_TRUE(boolOf(wrap(sa)->typeOp(GenericIf::opLess, &sb)));

  GroupRecord other = sampleGroup();
  EXPECT_TRUE(boolOf(wrap(GroupRecord())->typeOp(GenericIf::opIsDefault)));
  EXPECT_TRUE(boolOf(wrap(sampleGroup())->typeOp(GenericIf::opEqual, &other)));
  // Records can be compared for equality but have no order, unlike the keys.
  EXPECT_EQ(outcome([&] { return wrap(sampleGroup())->typeOp(GenericIf::opLess, &other); }), "unsupported");
  QuerierStatisticsRecord nan(intf("Ethernet1"));
  // NaN is unequal to itself, so a record holding one is unequal even to its own copy. Comparing
  // the raw bytes instead of the fields would wrongly report equality.
  nan.creationTimeIs(kNaN);
  EXPECT_FALSE(boolOf(wrap(nan)->typeOp(GenericIf::opEqual, &nan)));
  EXPECT_TRUE(boolOf(wrap(IgmpPacketStatisticsRecord())->typeOp(GenericIf::opIsDefault)));
  // Type-level codes are numbered apart from the attribute codes: 0, 1 and 8 are valid for
  // attributeOp but are refused here. None of the listed codes may equal opIsDefault, opEqual or
  // opLess, which this key type supports.
  for (uint32_t code : {0u, 1u, 2u, 3u, 8u, 12u, 99u}) {
    EXPECT_EQ(outcome([&] { return wrap(a)->typeOp(code, &copy); }), "unsupported") << code;
    EXPECT_EQ(outcome([&] { return wrap(sampleSource())->typeOp(code); }), "unsupported") << code;
  }
}

// The hook has to check both owner and id. The two attributes fail in opposite ways: one names the
// right owner with an id the type lacks, the other has a valid id but belongs to another type.
TEST(StatusReflectionTest, AttributesOfOtherTypesAreNotHandled) {
  GroupIntfKey key = gk("239.1.1.1", "Ethernet1");
  QelType const& t = GroupIntfKey::_qelType;
  // Built by hand and absent from the type's table: the ids of GroupIntfKey end at 4, so 9 matches
  // nothing although the owner is right.
  Qel::QelAttr const unknown{"unknown", 9, &t, &Qel::Builtin<unsigned int>::_qelType, nullptr, nullptr, nullptr,
                             0x580002ff};
  // Same id as GroupIntfKey's grp, but GroupRecord's (a 12-byte key): read
  // with the key's layout, it would wrap the wrong bytes.
  Qel::QelAttr const* const foreign = GroupRecord::_qelType.attr("key");
  for (Qel::QelAttr const* attr : {&unknown, foreign}) {
    bool notHandled = false;
    // Calls the hook directly. It reports an attribute it does not know by setting notHandled and
    // returning null, not by raising an error; the runtime turns that into the "unsupported" seen
    // below.
    Result const r = t.genericIfAttributeOp(&key, false, GenericIf::AttributeOp{attr, 0}, nullptr, nullptr, &notHandled);
    EXPECT_TRUE(notHandled) << attr->name;
    EXPECT_FALSE(r);
    // Through the interface the runtime finds no one else to answer either.
    EXPECT_EQ(outcome([&] { return wrap(key)->attributeOp(attr, 0); }), "unsupported");
  }
}

TEST(StatusReflectionTest, ConstructorTextAndPointerHooks) {
  // Constructor arguments in list order; the statistics records from the key alone.
  struct Case {
    QelType const* type;
    // Matched by position and type: swapping address and interface is a type error, not a
    // reordering. Plain doubles are accepted where the list says Qel::Seconds.
    GenericIf::Args args;
    std::string expected;  // text of the value made
  };
  Case const cases[] = {
      {&GroupIntfKey::_qelType, args(ip("239.1.2.3"), intf("Ethernet4")), text(gk("239.1.2.3", "Ethernet4"))},
      {&SrcGrpIntfKey::_qelType, args(ip("10.1.1.1"), ip("239.1.1.1"), intf("Ethernet1")),
       text(sk("10.1.1.1", "239.1.1.1", "Ethernet1"))},
      {&GroupRecord::_qelType,
       args(sampleGroup().key(), Gmp::Igmp::filterModeExclude, Gmp::Igmp::igmpVersion2, 100.25, 360.5,
            ip("10.0.0.7")),
       text(sampleGroup())},
      {&SourceRecord::_qelType, args(sampleSource().key(), 12.5, kInf), text(sampleSource())},
      {&QuerierStatisticsRecord::_qelType, args(intf("Vlan10")), text(QuerierStatisticsRecord(intf("Vlan10")))},
      {&IgmpPacketStatisticsRecord::_qelType, args(intf("Vlan10")),
       text(IgmpPacketStatisticsRecord(intf("Vlan10")))},
      // Wrong counts and types.
      {&GroupIntfKey::_qelType, args(ip("239.1.2.3")), "type error"},
      {&GroupIntfKey::_qelType, args(intf("Ethernet4"), ip("239.1.2.3")), "type error"},
      {&QuerierStatisticsRecord::_qelType, args(intf("Vlan10"), 1u), "type error"},
      {&SourceRecord::_qelType, args(sampleGroup().key(), 12.5, kInf), "type error"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.type->name);
    // Compares text forms, so a value made from arguments has to print like the one built
    // directly, and failures fit in the same column.
    EXPECT_EQ(outcome([&] { return c.type->fromCtorArgs(c.args); }), c.expected);
  }
  // The statistics record made from its key has every other field 0.
  Result const made = QuerierStatisticsRecord::_qelType.fromCtorArgs(args(intf("Vlan10")));
  QuerierStatisticsRecord expected(intf("Vlan10"));
  // Equality covers what the text comparison above might miss, such as two different values that
  // print alike.
  EXPECT_TRUE(Qel::genericValue<bool>(*made->typeOp(GenericIf::opEqual, &expected)));

  // Text: the whole text must be one value.
  std::pair<QelType const*, std::string> const texts[] = {
      {&GroupRecord::_qelType, text(sampleGroup())},
      {&SourceRecord::_qelType, text(sampleSource())},
      {&QuerierStatisticsRecord::_qelType, text(sampleQuerier())},
      {&IgmpPacketStatisticsRecord::_qelType, text(samplePackets())},
      {&GroupIntfKey::_qelType, text(gk("239.1.1.1", "Vlan1"))},
      {&SrcGrpIntfKey::_qelType, text(sk("1.1.1.1", "239.1.1.1", ""))},
  };
  for (auto const& [t, value] : texts) {
    SCOPED_TRACE(value);
    // A round trip: parsing the text and printing the result must give back the same characters.
    EXPECT_EQ(outcome([&] { return t->fromStrRep(Qel::String(value)); }), value);
    EXPECT_EQ(outcome([&] { return t->fromStrRep(Qel::String(value + " ")); }), value);  // trailing blanks only
    // "range error: " is 13 characters long. The rest is the exception's own message, which the
    // test leaves open.
    EXPECT_EQ(outcome([&] { return t->fromStrRep(Qel::String(value + " x")); }).substr(0, 13), "range error: ");
  }

  // Pointers: a copy of the value, the default for none.
  EXPECT_EQ(GroupRecord::_qelType.genericIf(nullptr)->strRep(), valueToStrep(GroupRecord()));
  EXPECT_EQ(SrcGrpIntfKey::_qelType.genericIf(nullptr)->strRep(), valueToStrep(SrcGrpIntfKey()));
  QuerierStatisticsRecord source = sampleQuerier();
  Result const copy = QuerierStatisticsRecord::_qelType.genericIf(&source, true);
  // Changing the source after wrapping shows whether the wrapper holds a copy. The new value must
  // differ from the sample's robustness, which is 2, or the check below would prove nothing.
  source.robustnessIs(9);
  EXPECT_EQ(Qel::genericValue<QuerierStatisticsRecord>(*copy), sampleQuerier());
  EXPECT_TRUE(copy->flag());  // the trailing flag is kept
}

// Checks the wrappers' identity, hash, text and pointer access, and that they are all released at
// the end.
TEST(StatusReflectionTest, ValueWrappers) {
  auto& tracker = Qel::AllocTrackTypeInfo::of<GenericIf>();
  // The count is shared by the whole process, so the test compares with this starting value and
  // not with zero.
  int64_t const before = tracker.live();
  {
    // The inner block limits the lifetime of these two wrappers: they must be gone before the
    // final count is taken.
    Result const key = wrap(gk("239.1.1.1", "Ethernet1"));
    Result const record = wrap(sampleGroup());
    EXPECT_EQ(tracker.live(), before + 2);  // counted under Qel::GenericIf
    EXPECT_EQ(key->type(), &GroupIntfKey::_qelType);
    EXPECT_EQ(record->type(), &GroupRecord::_qelType);
    EXPECT_EQ(key->hash(), gk("239.1.1.1", "Ethernet1").hash());
    // The lambda returns an empty Result just to fit the signature of outcome(). If hash() did not
    // raise, the text would be "null" and the check would fail.
    EXPECT_EQ(outcome([&] { record->hash(); return Result(); }), "unhashable");
    EXPECT_EQ(outcome([&] { wrap(sampleQuerier())->hash(); return Result(); }), "unhashable");
    EXPECT_EQ(key->strRep(), valueToStrep(gk("239.1.1.1", "Ethernet1")));
    EXPECT_EQ(record->strRep(), valueToStrep(sampleGroup()));
    EXPECT_NE(record->voidPtrIs(&GroupRecord::_qelType), nullptr);
    // Asking for the wrong type raises an error instead of returning null, so callers cannot get a
    // pointer to a value of another layout.
    EXPECT_EQ(outcome([&] { record->voidPtrIs(&GroupIntfKey::_qelType); return Result(); }), "type error");
  }
  // Also covers the temporary wrapper used above, whose hash() call raised: it has to be released
  // while the exception unwinds.
  EXPECT_EQ(tracker.live(), before);
}

}  // namespace
