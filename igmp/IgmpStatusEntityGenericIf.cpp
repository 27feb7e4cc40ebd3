// The descriptor of Igmp::Quipu::Status and its reflective hooks: creation
// by name, the attribute operations on its tables and their controls, walks
// over the tables, and the generic notifiee.
//
// Attribute operations (genericIfAttributeOp), on a table attribute (258,
// 260, 262, 264):
//   0  the record under the key behind `key`, looked up through the table's
//      corruption-safe lookup; the default record when absent
//   1  the table's set operation (groupRecordIs, ...) with the record behind
//      `args`; no result
//   2  the table's delete operation with the key behind `key`; the removed
//      (or default) record
//   3  the number of entries (U32)
//   4  the collection's version word: U32 0 (a shared table has none)
//   5  whether the key behind `key` is present (bool)
// and on a control attribute (259, 261, 263, 265) code 8 (no arguments):
// the table's QelQuipu::CollectionControl. Other codes raise the runtime's
// unsupported-operation error; every other id (the inherited 130 to 143)
// is left to Qel::Entity's hook (not handled here).
//
// Walks (genericIfIterator, genericIfIteratorKey) are heap copies of the
// table's value-copy iterator (QelQuipu::QelQuipuMap::IteratorConst), one
// operation table for the four tables; a walk from a key starts only at that
// exact key (ended otherwise). Damaged memory met by a walk is reported to
// the table and ends the walk (in writer mode the table's exception
// passes).
#include <cstdint>
#include <type_traits>
#include <utility>

#include "Qel/GenericIfImpl.h"
#include "Qel/Type.h"
#include "QelQuipu/CollectionControl.h"
#include "igmp/IgmpConfigReflect.h"
#include "igmp/IgmpStatusEntity.h"

namespace _qel_Igmp_Quipu_Status {

using namespace Igmp::Quipu;
using namespace Routing::Igmp::reflect;
using Qel::QelAttr;
using Qel::QelCtorArg;
using Qel::QelType;

namespace {

// ---- attributes ----

// A table's value as the record it wraps (the wrapper adds no bytes).
template <typename R, typename K, auto M>
R const& asRecord(QelQuipu::QelQuipuMapValueWrapper<R, K, M> const& value) {
  return value;
}

template <typename Table, auto Set, auto Del>
Result tableOp(Status& e, Table& t, Op const& op, void* key, void* args) {
  using Key = typename Table::KeyType;
  using Record = std::remove_cvref_t<decltype((e.*Del)(std::declval<Key const&>()))>;
  switch (op.code) {
    case GenericIf::opRead: {
      bool found = false;
      return wrapValue(op, asRecord(t.safeLookup(valueAt<Key>(key), found, nullptr)));
    }
    case GenericIf::opWrite:
      (e.*Set)(valueAt<Record>(args));
      return nullptr;
    case GenericIf::opDelete:
      return wrapValue(op, (e.*Del)(valueAt<Key>(key)));
    case GenericIf::opMemberCount:
      return wrapBuiltin<unsigned int>(t.impl()->members());
    case GenericIf::opVersion:
      return wrapBuiltin<unsigned int>(0u);
    default: {
      bool found = false;
      t.safeLookup(valueAt<Key>(key), found, nullptr);
      return wrapBuiltin<bool>(found);
    }
  }
}

template <auto Member>
Result control(Status& e, bool, Op const& op, void*, void* args) {
  Qel::GenericIfImpl::unwrapFunctionArgs(argsAt(args));
  QelQuipu::CollectionControl const handle(&(e.*Member), Qel::Ptr<Qel::PtrInterface>(&e));
  return wrapValue(op, handle);
}

Result groupRecordOp(Status& e, bool, Op const& op, void* key, void* args) {
  return tableOp<GroupRecordTable, &Status::groupRecordIs,
               static_cast<GroupRecord (Status::*)(GroupIntfKey const&)>(&Status::groupRecordDel)>(
      e, e.groupRecord, op, key, args);
}
Result sourceRecordOp(Status& e, bool, Op const& op, void* key, void* args) {
  return tableOp<SourceRecordTable, &Status::sourceRecordIs,
               static_cast<SourceRecord (Status::*)(SrcGrpIntfKey const&)>(&Status::sourceRecordDel)>(
      e, e.sourceRecord, op, key, args);
}
Result querierStatisticsRecordOp(Status& e, bool, Op const& op, void* key, void* args) {
  return tableOp<QuerierStatisticsRecordTable, &Status::querierStatisticsRecordIs,
               static_cast<QuerierStatisticsRecord (Status::*)(Velto::IntfId)>(&Status::querierStatisticsRecordDel)>(
      e, e.querierStatisticsRecord, op, key, args);
}
Result packetStatisticsRecordOp(Status& e, bool, Op const& op, void* key, void* args) {
  return tableOp<PacketStatisticsRecordTable, &Status::packetStatisticsRecordIs,
               static_cast<IgmpPacketStatisticsRecord (Status::*)(Velto::IntfId)>(
                   &Status::packetStatisticsRecordDel)>(e, e.packetStatisticsRecord, op, key, args);
}

constexpr uint32_t kTableCodes = kCollection;

Row<Status> const kRows[] = {
    {Status::groupRecordAttrId, kTableCodes, &groupRecordOp},
    {Status::groupRecordControlAttrId, kCall, &control<&Status::groupRecord>},
    {Status::sourceRecordAttrId, kTableCodes, &sourceRecordOp},
    {Status::sourceRecordControlAttrId, kCall, &control<&Status::sourceRecord>},
    {Status::querierStatisticsRecordAttrId, kTableCodes, &querierStatisticsRecordOp},
    {Status::querierStatisticsRecordControlAttrId, kCall, &control<&Status::querierStatisticsRecord>},
    {Status::packetStatisticsRecordAttrId, kTableCodes, &packetStatisticsRecordOp},
    {Status::packetStatisticsRecordControlAttrId, kCall, &control<&Status::packetStatisticsRecord>},
};

// ---- walks ----

// The position of a walk over table attribute `id` of type Table.
template <typename Table>
using Position = typename Table::IteratorConst;

// Calls fn(position) with the position of `it` as its table's iterator type.
template <typename Fn>
decltype(auto) onPosition(Iterator const& it, Fn&& fn) {
  switch (it.attr->id) {
    case Status::groupRecordAttrId:
      return fn(positionOf<Position<GroupRecordTable>>(it));
    case Status::sourceRecordAttrId:
      return fn(positionOf<Position<SourceRecordTable>>(it));
    case Status::querierStatisticsRecordAttrId:
      return fn(positionOf<Position<QuerierStatisticsRecordTable>>(it));
    default:
      return fn(positionOf<Position<PacketStatisticsRecordTable>>(it));
  }
}

Result iterObj(Iterator const& it) {
  return onPosition(it, [&](auto& p) {
    return Qel::GenericIfImpl::wrapAttrValue(it.attr, static_cast<void const*>(&asRecord(p.value())), false);
  });
}
Result iterKey(Iterator const& it) {
  return onPosition(it, [&](auto& p) {
    auto const key = p.key();
    return Qel::GenericIfImpl::wrapAttrIndex(it.attr, &key, false);
  });
}
bool iterNonnull(Iterator const& it) {
  return onPosition(it, [](auto& p) { return p.valid(); });
}
void iterInc(Iterator const& it) {
  onPosition(it, [](auto& p) { p.advance(); });
}
void iterDel(Iterator const& it) {
  onPosition(it, [](auto& p) { delete &p; });
}

constexpr IteratorVTable kIterators{&iterObj, &iterKey, &iterNonnull, &iterInc, &iterDel};

// A heap copy of the table's iterator at its first entry, or at `key` when
// one is given: only that exact key (an ended iterator, made for no table,
// when the table has not got it).
template <typename Table>
void* startWalk(Table const& t, void const* key, IteratorVTable const** vtable) {
  using P = Position<Table>;
  P* position = nullptr;
  if (!key) {
    position = new P(&t);
  } else {
    auto const& k = *static_cast<typename Table::KeyType const*>(key);
    P at(&t, k);
    position = at.valid() && !(at.key() == k) ? new P(nullptr) : new P(at);
  }
  *vtable = &kIterators;
  return position;
}

void* walk(void* object, QelAttr const* attr, void const* key, IteratorVTable const** vtable) {
  if (!attr || attr->ownerType != &Status::_qelType) return nullptr;
  Status const& e = entityOf<Status>(object);
  switch (attr->id) {
    case Status::groupRecordAttrId:
      return startWalk(e.groupRecord, key, vtable);
    case Status::sourceRecordAttrId:
      return startWalk(e.sourceRecord, key, vtable);
    case Status::querierStatisticsRecordAttrId:
      return startWalk(e.querierStatisticsRecord, key, vtable);
    case Status::packetStatisticsRecordAttrId:
      return startWalk(e.packetStatisticsRecord, key, vtable);
    default:
      return nullptr;
  }
}

// ---- notifiee ----

class GenericIfNotifiee_ : public ForwardingNotifiee<Status::NotifieeConst> {
 public:
  using ForwardingNotifiee::ForwardingNotifiee;
  IGMP_FORWARD_KEY(onGroupRecord, GroupIntfKey const&, Status::groupRecordAttrId)
  IGMP_FORWARD(onGroupRecord, Status::groupRecordAttrId)
  IGMP_FORWARD_KEY(onSourceRecord, SrcGrpIntfKey const&, Status::sourceRecordAttrId)
  IGMP_FORWARD(onSourceRecord, Status::sourceRecordAttrId)
  IGMP_FORWARD_KEY(onQuerierStatisticsRecord, Velto::IntfId, Status::querierStatisticsRecordAttrId)
  IGMP_FORWARD(onQuerierStatisticsRecord, Status::querierStatisticsRecordAttrId)
  IGMP_FORWARD_KEY(onPacketStatisticsRecord, Velto::IntfId, Status::packetStatisticsRecordAttrId)
  IGMP_FORWARD(onPacketStatisticsRecord, Status::packetStatisticsRecordAttrId)
};

// ---- hooks ----

Qel::Ptr<Qel::Entity> newEntityForDir(Qel::Name const& name, Qel::Dir*) {
  return Qel::Ptr<Qel::Entity>(statusFactory(name));
}
Result genericIfFromCtorArgs(QelType const* type, GenericIf::Args const& args, bool flag) {
  return fromCtorArgs<Qel::Name, &statusFactory>(type, args, flag);
}
Result genericIfAttributeOp(void* object, bool flag, Op const& op, void* key, void* args, bool* notHandled) {
  if (op.attr && op.attr->ownerType != &Status::_qelType) {
    *notHandled = true;
    return nullptr;
  }
  return attributeOp(kRows, object, flag, op, key, args, notHandled);
}
void* genericIfIterator(void* object, QelAttr const* attr, IteratorVTable const** vtable) {
  return walk(object, attr, nullptr, vtable);
}
void* genericIfIteratorKey(void* object, QelAttr const* attr, void* key, IteratorVTable const** vtable) {
  if (!key) return nullptr;
  return walk(object, attr, key, vtable);
}
Qel::Ptr<Qel::PtrInterface::NotifieeConst> genericIfNotifiee(GenericIf::NotifieeConst* observer) {
  return newNotifiee<GenericIfNotifiee_>(observer);
}

// ---- descriptor ----

constexpr uint32_t kTable = 0xb80102ffu;
constexpr uint32_t kControl = 0x101000ffu;
constexpr uint32_t kStatusTypeFlags = Qel::TypeFlags::lowBits | Qel::TypeFlags::entity;

#define OWN (&Status::_qelType)
#define TABLE(name, id, Record) \
  { #name, id, OWN, &Record::_qelType, nullptr, "key", nullptr, kTable }
#define CONTROL(name, id) \
  { #name, id, OWN, &QelQuipu::CollectionControl::_qelType, nullptr, nullptr, nullptr, kControl }

QelAttr const kAttrs[] = {
    QEL_ENTITY_BASE_ATTRS(OWN),
    TABLE(groupRecord, 258, GroupRecord),
    CONTROL(groupRecordControl, 259),
    TABLE(sourceRecord, 260, SourceRecord),
    CONTROL(sourceRecordControl, 261),
    TABLE(querierStatisticsRecord, 262, QuerierStatisticsRecord),
    CONTROL(querierStatisticsRecordControl, 263),
    TABLE(packetStatisticsRecord, 264, IgmpPacketStatisticsRecord),
    CONTROL(packetStatisticsRecordControl, 265),
};

#undef OWN
#undef TABLE
#undef CONTROL

QelCtorArg const kCtorArgs[] = {{"name", "Qel::Name"}, {nullptr, nullptr}};

constexpr QelType descriptor() {
  QelType type = Qel::GenericIfImpl::entityDescriptor("Igmp::Quipu::Status", uint32_t(sizeof(Status)),
                                                      &Qel::Entity::_qelType, kAttrs,
                                                      uint32_t(sizeof(kAttrs) / sizeof(kAttrs[0])), kCtorArgs,
                                                      kStatusTypeFlags);
  type.newEntityForDir = &newEntityForDir;
  type.genericIfFromCtorArgs = &genericIfFromCtorArgs;
  type.genericIfAttributeOp = &genericIfAttributeOp;
  type.genericIfIterator = &genericIfIterator;
  type.genericIfIteratorKey = &genericIfIteratorKey;
  type.genericIfNotifiee = &genericIfNotifiee;
  return type;
}

}  // namespace

}  // namespace _qel_Igmp_Quipu_Status

namespace Igmp::Quipu {

constinit Qel::QelType const Status::_qelType = _qel_Igmp_Quipu_Status::descriptor();

}  // namespace Igmp::Quipu
