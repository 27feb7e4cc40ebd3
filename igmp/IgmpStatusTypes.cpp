// The type descriptors of the unit's keys and records, their reflective
// hooks, and the registration of the unit's seven types (the status entity's
// descriptor is IgmpStatusEntityGenericIf.cpp's) with the runtime's type
// registry.
//
// Attribute ids of the values are numbered from 2 in declaration order;
// derived attributes (computed on read) and the keys' function `hash` sit
// among the stored fields at their declared places. Flags:
//   0x580002ff  read through the interface, set only by a constructor (key
//               fields, every field of the group and source records, the
//               statistics records' key)
//   0x380002ff  read and set through the interface (the statistics
//               records' other stored fields)
//   0x100000ff  derived, read only
//   0x101000ff  function (code 8)
//
// Attribute operations (genericIfAttributeOp): code 0 reads a field or a
// derived attribute, code 1 sets a settable field from the value behind the
// second argument, code 8 calls `hash` (no arguments); without an attribute,
// code 9 tells whether the value is the default one, 10 compares it with the
// value behind the first argument for equality and, on keys only, 11 for
// order. Other codes raise the runtime's unsupported-operation error; an
// attribute that is not the type's own is answered with the not-handled
// flag. Keys hash as hash(); records cannot be hashed.
#include <cstdint>
#include <tuple>
#include <utility>

#include "Qel/GenericIfImpl.h"
#include "Qel/Type.h"
#include "igmp/IgmpConfigReflect.h"
#include "igmp/IgmpStatus.h"
#include "igmp/IgmpStatusEntity.h"

namespace Igmp::Quipu {

namespace {

namespace reflect = Routing::Igmp::reflect;
using Qel::GenericIf;
using Qel::QelAttr;
using Qel::QelCtorArg;
using Qel::QelType;
using reflect::Op;
using reflect::Result;
using reflect::Row;
using reflect::readOnly;
using reflect::scalar;

constexpr uint32_t kFixedField = 0x580002ffu;
constexpr uint32_t kSettableField = 0x380002ffu;
constexpr uint32_t kDerived = 0x100000ffu;
constexpr uint32_t kFunction = 0x101000ffu;
constexpr uint32_t kValueTypeFlags = Qel::TypeFlags::lowBits | Qel::TypeFlags::value;

// Records are values without a hash.
template <typename R>
struct RecordTraits : Qel::GenericIfImpl::ValueTraits<R> {
  [[noreturn]] static uint32_t hash(R const&) { Qel::GenericIfImpl::throwUnhashableException(&R::_qelType); }
};

template <typename K>
Result callHash(K& key, bool, Op const& op, void*, void* args) {
  Qel::GenericIfImpl::unwrapFunctionArgs(reflect::argsAt(args));
  return reflect::wrapValue(op, key.hash());
}

// The attribute hook of a value type: the type-level codes without an
// attribute, otherwise the row of the attribute.
template <typename V, bool ordered, size_t N>
Result valueAttributeOp(Row<V> const (&rows)[N], void* object, Op const& op, void* key, void* args,
                        bool* notHandled) {
  V& value = *static_cast<V*>(object);
  if (!op.attr) {
    switch (op.code) {
      case GenericIf::opIsDefault:
        return reflect::wrapBuiltin<bool>(!value);
      case GenericIf::opEqual:
        return reflect::wrapBuiltin<bool>(value == reflect::valueAt<V>(key));
      case GenericIf::opLess:
        if constexpr (ordered) return reflect::wrapBuiltin<bool>(value < reflect::valueAt<V>(key));
        [[fallthrough]];
      default:
        Qel::GenericIfImpl::throwOpNotSupportedException(op);
    }
  }
  // Another type's attribute would be read with that type's layout.
  if (op.attr->ownerType == &V::_qelType) {
    for (Row<V> const& row : rows) {
      if (row.id != op.attr->id) continue;
      if (op.code >= 32 || (row.codes & reflect::codeBit(op.code)) == 0) {
        Qel::GenericIfImpl::throwOpNotSupportedException(op);
      }
      return row.op(value, false, op, key, args);
    }
  }
  *notHandled = true;
  return nullptr;
}

template <typename V, bool ordered, auto const& rows>
Result attributeOp(void* object, bool, Op const& op, void* key, void* args, bool* notHandled) {
  return valueAttributeOp<V, ordered>(rows, object, op, key, args, notHandled);
}

// The constructor hook: the arguments unwrapped in the order of the type's
// list (as Fields), the value built from them.
template <typename V, typename Wrapper, typename... Fields>
Result fromCtorArgs(QelType const* type, GenericIf::Args const& args, bool flag) {
  std::tuple<Fields...> fields;
  std::apply([&](Fields&... f) { Qel::GenericIfImpl::unwrapConstructorArgs(type, args, &f...); }, fields);
  return Wrapper::make(std::make_from_tuple<V>(std::move(fields)), flag);
}

template <size_t N>
constexpr uint32_t countOf(QelAttr const (&)[N]) {
  return uint32_t(N);
}

// A value type's descriptor: wrapped and parsed by its GenericIfValue, built
// and reflected over by its own two hooks.
template <typename V, typename Traits>
constexpr QelType valueType(char const* name, QelAttr const* attrs, uint32_t attrCount, QelCtorArg const* ctorArgs,
                            QelType::FromCtorArgsFn fromCtorArgs, QelType::AttributeOpFn attributeOp) {
  QelType type = Qel::GenericIfImpl::valueDescriptor<V, Traits>(name, kValueTypeFlags);
  type.attrs = attrs;
  type.attrCount = attrCount;
  type.ctorArgs = ctorArgs;
  type.genericIfFromCtorArgs = fromCtorArgs;
  type.genericIfAttributeOp = attributeOp;
  return type;
}

constexpr QelType const* kIpAddr = &Velto::IpAddr::_qelType;
constexpr QelType const* kIntfId = &Velto::IntfId::_qelType;
constexpr QelType const* kU32 = &Qel::Builtin<unsigned int>::_qelType;
constexpr QelType const* kU64 = &Qel::Builtin<uint64_t>::_qelType;
constexpr QelType const* kDouble = &Qel::Builtin<double>::_qelType;
constexpr QelType const* kFilterMode = &Gmp::Igmp::_qelType_IgmpFilterMode;
constexpr QelType const* kVersion = &Gmp::Igmp::_qelType_IgmpVersion;
constexpr QelType const* kQuerierState = &Gmp::Igmp::_qelType_QuerierState;

QelCtorArg const kIntfIdKeyArgs[] = {{"key", "Velto::IntfId"}, {nullptr, nullptr}};

}  // namespace

}  // namespace Igmp::Quipu

// ---- the hooks of each type ----

#define ATTR(Owner, name, id, valueType, flags) \
  { #name, id, &Igmp::Quipu::Owner::_qelType, valueType, nullptr, nullptr, nullptr, flags }

namespace _qel_Igmp_Quipu_GroupIntfKey {
using namespace Igmp::Quipu;
using K = GroupIntfKey;
using Traits = Qel::GenericIfImpl::ValueTraits<K>;
using GenericIf_ = Qel::GenericIfImpl::GenericIfValue<K, Traits>;

QelAttr const kAttrs[] = {
    ATTR(GroupIntfKey, grp, 2, kIpAddr, kFixedField),
    ATTR(GroupIntfKey, intfId, 3, kIntfId, kFixedField),
    ATTR(GroupIntfKey, hash, 4, kU32, kFunction),
};
QelCtorArg const kCtorArgs[] = {{"grp", "Velto::IpAddr"}, {"intfId", "Velto::IntfId"}, {nullptr, nullptr}};
Row<K> const kRows[] = {
    {2, reflect::kRead, &readOnly<&K::grp>},
    {3, reflect::kRead, &readOnly<&K::intfId>},
    {4, reflect::kCall, &callHash<K>},
};

constexpr QelType::FromCtorArgsFn genericIfFromCtorArgs =
    &fromCtorArgs<K, GenericIf_, Velto::IpAddr, Velto::IntfId>;
constexpr QelType::AttributeOpFn genericIfAttributeOp = &attributeOp<K, true, kRows>;
}  // namespace _qel_Igmp_Quipu_GroupIntfKey

namespace _qel_Igmp_Quipu_SrcGrpIntfKey {
using namespace Igmp::Quipu;
using K = SrcGrpIntfKey;
using Traits = Qel::GenericIfImpl::ValueTraits<K>;
using GenericIf_ = Qel::GenericIfImpl::GenericIfValue<K, Traits>;

QelAttr const kAttrs[] = {
    ATTR(SrcGrpIntfKey, src, 2, kIpAddr, kFixedField),
    ATTR(SrcGrpIntfKey, grp, 3, kIpAddr, kFixedField),
    ATTR(SrcGrpIntfKey, intfId, 4, kIntfId, kFixedField),
    ATTR(SrcGrpIntfKey, hash, 5, kU32, kFunction),
};
QelCtorArg const kCtorArgs[] = {
    {"src", "Velto::IpAddr"}, {"grp", "Velto::IpAddr"}, {"intfId", "Velto::IntfId"}, {nullptr, nullptr}};
Row<K> const kRows[] = {
    {2, reflect::kRead, &readOnly<&K::src>},
    {3, reflect::kRead, &readOnly<&K::grp>},
    {4, reflect::kRead, &readOnly<&K::intfId>},
    {5, reflect::kCall, &callHash<K>},
};

constexpr QelType::FromCtorArgsFn genericIfFromCtorArgs =
    &fromCtorArgs<K, GenericIf_, Velto::IpAddr, Velto::IpAddr, Velto::IntfId>;
constexpr QelType::AttributeOpFn genericIfAttributeOp = &attributeOp<K, true, kRows>;
}  // namespace _qel_Igmp_Quipu_SrcGrpIntfKey

namespace _qel_Igmp_Quipu_GroupRecord {
using namespace Igmp::Quipu;
using R = GroupRecord;
using Traits = RecordTraits<R>;
using GenericIf_ = Qel::GenericIfImpl::GenericIfValue<R, Traits>;

QelAttr const kAttrs[] = {
    ATTR(GroupRecord, key, 2, &GroupIntfKey::_qelType, kFixedField),
    ATTR(GroupRecord, filterMode, 3, kFilterMode, kFixedField),
    ATTR(GroupRecord, compatibilityMode, 4, kVersion, kFixedField),
    ATTR(GroupRecord, creationTime, 5, kDouble, kFixedField),
    ATTR(GroupRecord, expiryTime, 6, kDouble, kFixedField),
    ATTR(GroupRecord, lastReporter, 7, kIpAddr, kFixedField),
};
QelCtorArg const kCtorArgs[] = {
    {"key", "Igmp::Quipu::GroupIntfKey"},  {"filterMode", "Gmp::Igmp::IgmpFilterMode"},
    {"compatibilityMode", "Gmp::Igmp::IgmpVersion"}, {"creationTime", "Qel::Seconds"},
    {"expiryTime", "Qel::Seconds"},        {"lastReporter", "Velto::IpAddr"},
    {nullptr, nullptr}};
Row<R> const kRows[] = {
    {2, reflect::kRead, &readOnly<&R::key>},
    {3, reflect::kRead, &readOnly<&R::filterMode>},
    {4, reflect::kRead, &readOnly<&R::compatibilityMode>},
    {5, reflect::kRead, &readOnly<&R::creationTime>},
    {6, reflect::kRead, &readOnly<&R::expiryTime>},
    {7, reflect::kRead, &readOnly<&R::lastReporter>},
};

constexpr QelType::FromCtorArgsFn genericIfFromCtorArgs =
    &fromCtorArgs<R, GenericIf_, GroupIntfKey, Gmp::Igmp::IgmpFilterMode, Gmp::Igmp::IgmpVersion, double, double,
                 Velto::IpAddr>;
constexpr QelType::AttributeOpFn genericIfAttributeOp = &attributeOp<R, false, kRows>;
}  // namespace _qel_Igmp_Quipu_GroupRecord

namespace _qel_Igmp_Quipu_SourceRecord {
using namespace Igmp::Quipu;
using R = SourceRecord;
using Traits = RecordTraits<R>;
using GenericIf_ = Qel::GenericIfImpl::GenericIfValue<R, Traits>;

QelAttr const kAttrs[] = {
    ATTR(SourceRecord, key, 2, &SrcGrpIntfKey::_qelType, kFixedField),
    ATTR(SourceRecord, creationTime, 3, kDouble, kFixedField),
    ATTR(SourceRecord, expiryTime, 4, kDouble, kFixedField),
};
QelCtorArg const kCtorArgs[] = {{"key", "Igmp::Quipu::SrcGrpIntfKey"},
                                {"creationTime", "Qel::Seconds"},
                                {"expiryTime", "Qel::Seconds"},
                                {nullptr, nullptr}};
Row<R> const kRows[] = {
    {2, reflect::kRead, &readOnly<&R::key>},
    {3, reflect::kRead, &readOnly<&R::creationTime>},
    {4, reflect::kRead, &readOnly<&R::expiryTime>},
};

constexpr QelType::FromCtorArgsFn genericIfFromCtorArgs =
    &fromCtorArgs<R, GenericIf_, SrcGrpIntfKey, double, double>;
constexpr QelType::AttributeOpFn genericIfAttributeOp = &attributeOp<R, false, kRows>;
}  // namespace _qel_Igmp_Quipu_SourceRecord

namespace _qel_Igmp_Quipu_QuerierStatisticsRecord {
using namespace Igmp::Quipu;
using R = QuerierStatisticsRecord;
using Traits = RecordTraits<R>;
using GenericIf_ = Qel::GenericIfImpl::GenericIfValue<R, Traits>;

#define Q_ATTR(name, id, valueType, flags) ATTR(QuerierStatisticsRecord, name, id, valueType, flags)
constexpr QelCtorArg const* kCtorArgs = kIntfIdKeyArgs;
QelAttr const kAttrs[] = {
    Q_ATTR(key, 2, kIntfId, kFixedField),
    Q_ATTR(state, 3, kQuerierState, kSettableField),
    Q_ATTR(querierVersion, 4, kVersion, kSettableField),
    Q_ATTR(creationTime, 5, kDouble, kSettableField),
    Q_ATTR(joins, 6, kU64, kSettableField),
    Q_ATTR(groups, 7, kU64, kSettableField),
    Q_ATTR(electedQuerierAddr, 8, kIpAddr, kSettableField),
    Q_ATTR(robustness, 9, kU32, kSettableField),
    Q_ATTR(queryInterval, 10, kDouble, kSettableField),
    Q_ATTR(queryResponseInterval, 11, kDouble, kSettableField),
    Q_ATTR(startupQueryInterval, 12, kDouble, kSettableField),
    Q_ATTR(groupMembershipInterval, 13, kDouble, kDerived),
    Q_ATTR(otherQuerierPresentInterval, 14, kDouble, kDerived),
    Q_ATTR(olderHostPresentInterval, 15, kDouble, kDerived),
    Q_ATTR(generalQueryExpiryTime, 16, kDouble, kSettableField),
    Q_ATTR(otherQuerierExpiryTime, 17, kDouble, kSettableField),
};
#undef Q_ATTR

#define SETTABLE(id, name) {id, reflect::kReadWrite, &scalar<&R::name, &R::name##Is>}
Row<R> const kRows[] = {
    {2, reflect::kRead, &readOnly<&R::key>},
    SETTABLE(3, state),
    SETTABLE(4, querierVersion),
    SETTABLE(5, creationTime),
    SETTABLE(6, joins),
    SETTABLE(7, groups),
    SETTABLE(8, electedQuerierAddr),
    SETTABLE(9, robustness),
    SETTABLE(10, queryInterval),
    SETTABLE(11, queryResponseInterval),
    SETTABLE(12, startupQueryInterval),
    {13, reflect::kRead, &readOnly<&R::groupMembershipInterval>},
    {14, reflect::kRead, &readOnly<&R::otherQuerierPresentInterval>},
    {15, reflect::kRead, &readOnly<&R::olderHostPresentInterval>},
    SETTABLE(16, generalQueryExpiryTime),
    SETTABLE(17, otherQuerierExpiryTime),
};

constexpr QelType::FromCtorArgsFn genericIfFromCtorArgs =
    &fromCtorArgs<R, GenericIf_, Velto::IntfId>;
constexpr QelType::AttributeOpFn genericIfAttributeOp = &attributeOp<R, false, kRows>;
}  // namespace _qel_Igmp_Quipu_QuerierStatisticsRecord

namespace _qel_Igmp_Quipu_IgmpPacketStatisticsRecord {
using namespace Igmp::Quipu;
using R = IgmpPacketStatisticsRecord;
using Traits = RecordTraits<R>;
using GenericIf_ = Qel::GenericIfImpl::GenericIfValue<R, Traits>;

#define P_COUNTER(name, id) ATTR(IgmpPacketStatisticsRecord, name, id, kU32, kSettableField)
constexpr QelCtorArg const* kCtorArgs = kIntfIdKeyArgs;
QelAttr const kAttrs[] = {
    ATTR(IgmpPacketStatisticsRecord, key, 2, kIntfId, kFixedField),
    P_COUNTER(v1QueriesSent, 3),
    P_COUNTER(v2QueriesSent, 4),
    P_COUNTER(v3QueriesSent, 5),
    P_COUNTER(v3GSQueriesSent, 6),
    P_COUNTER(v3GSSQueriesSent, 7),
    ATTR(IgmpPacketStatisticsRecord, totalGeneralQueriesSent, 8, kU32, kDerived),
    P_COUNTER(v1QueriesReceived, 9),
    P_COUNTER(v2QueriesReceived, 10),
    P_COUNTER(v3QueriesReceived, 11),
    P_COUNTER(v1ReportReceived, 12),
    P_COUNTER(v2ReportReceived, 13),
    P_COUNTER(v2LeaveReceived, 14),
    P_COUNTER(v3ReportReceived, 15),
    P_COUNTER(errorPacketReceived, 16),
    P_COUNTER(otherPacketReceived, 17),
    P_COUNTER(mcastBoundaryPktReceived, 18),
};
#undef P_COUNTER

Row<R> const kRows[] = {
    {2, reflect::kRead, &readOnly<&R::key>},
    SETTABLE(3, v1QueriesSent),
    SETTABLE(4, v2QueriesSent),
    SETTABLE(5, v3QueriesSent),
    SETTABLE(6, v3GSQueriesSent),
    SETTABLE(7, v3GSSQueriesSent),
    {8, reflect::kRead, &readOnly<&R::totalGeneralQueriesSent>},
    SETTABLE(9, v1QueriesReceived),
    SETTABLE(10, v2QueriesReceived),
    SETTABLE(11, v3QueriesReceived),
    SETTABLE(12, v1ReportReceived),
    SETTABLE(13, v2ReportReceived),
    SETTABLE(14, v2LeaveReceived),
    SETTABLE(15, v3ReportReceived),
    SETTABLE(16, errorPacketReceived),
    SETTABLE(17, otherPacketReceived),
    SETTABLE(18, mcastBoundaryPktReceived),
};
#undef SETTABLE

constexpr QelType::FromCtorArgsFn genericIfFromCtorArgs =
    &fromCtorArgs<R, GenericIf_, Velto::IntfId>;
constexpr QelType::AttributeOpFn genericIfAttributeOp = &attributeOp<R, false, kRows>;
}  // namespace _qel_Igmp_Quipu_IgmpPacketStatisticsRecord

#undef ATTR

// ---- descriptors and registration ----

namespace Igmp::Quipu {

#define VALUE_TYPE(T)                                                                                     \
  valueType<T, _qel_Igmp_Quipu_##T::Traits>(                                                              \
      "Igmp::Quipu::" #T, _qel_Igmp_Quipu_##T::kAttrs, countOf(_qel_Igmp_Quipu_##T::kAttrs),               \
      _qel_Igmp_Quipu_##T::kCtorArgs, _qel_Igmp_Quipu_##T::genericIfFromCtorArgs,                          \
      _qel_Igmp_Quipu_##T::genericIfAttributeOp)

constinit QelType const GroupIntfKey::_qelType = VALUE_TYPE(GroupIntfKey);
constinit QelType const SrcGrpIntfKey::_qelType = VALUE_TYPE(SrcGrpIntfKey);
constinit QelType const GroupRecord::_qelType = VALUE_TYPE(GroupRecord);
constinit QelType const SourceRecord::_qelType = VALUE_TYPE(SourceRecord);
constinit QelType const QuerierStatisticsRecord::_qelType = VALUE_TYPE(QuerierStatisticsRecord);
constinit QelType const IgmpPacketStatisticsRecord::_qelType = VALUE_TYPE(IgmpPacketStatisticsRecord);

#undef VALUE_TYPE

namespace {

// Registered when the library loads, in this order, and taken out of the
// registry again when it is unloaded.
Qel::TypeRegistration const registrations[] = {
    Qel::TypeRegistration(&SourceRecord::_qelType),
    Qel::TypeRegistration(&Status::_qelType),
    Qel::TypeRegistration(&SrcGrpIntfKey::_qelType),
    Qel::TypeRegistration(&GroupIntfKey::_qelType),
    Qel::TypeRegistration(&QuerierStatisticsRecord::_qelType),
    Qel::TypeRegistration(&GroupRecord::_qelType),
    Qel::TypeRegistration(&IgmpPacketStatisticsRecord::_qelType),
};

}  // namespace

}  // namespace Igmp::Quipu
