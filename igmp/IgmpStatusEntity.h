// Igmp::Quipu::Status: the named entity through which the IGMP process
// publishes its per-group, per-source and per-interface state in shared
// memory, and through which every other process reads it. It owns four
// entity-bound tables (QelQuipu/QelQuipuMap.h), one per record of
// igmp/IgmpStatus.h:
//
//   attribute                 id   key                         record
//   groupRecord               258  Igmp::Quipu::GroupIntfKey   GroupRecord
//   sourceRecord              260  Igmp::Quipu::SrcGrpIntfKey  SourceRecord
//   querierStatisticsRecord   262  Velto::IntfId               QuerierStatisticsRecord
//   packetStatisticsRecord    264  Velto::IntfId               IgmpPacketStatisticsRecord
//
// each with its control attribute (259, 261, 263, 265) through which
// reflective clients open it (QelQuipu/CollectionControl.h).
//
// The entity is not replicated through the attribute log: its tables are the
// channel between processes. How each table is opened decides who writes and
// who reads (the table's init, Quipu/QuipuMap.h): the IGMP process opens the
// four as writers, every other process as readers or shadows under the same
// names (the tables' paths are "<parent's full name>/<entity name>/<table>"
// once the entity has a parent). Until a table is opened, a private
// process-local writer serves it, so the entity works stand-alone; opening
// drops what it held.
//
// Per table (group names shown; the others are sourceRecord...,
// querierStatisticsRecord... and packetStatisticsRecord..., the per-interface
// ones taking their key by value):
//
//   groupRecordIs(r)          writes r (new key or overwrite), then notifies
//                             its key
//   newGroupRecord(r)         writes r; counts and notifies nothing
//   groupRecordDel(key)       removes the entry and notifies its key; returns
//                             the removed record, or the default record (and
//                             notifies nothing) when the key is absent
//   groupRecordDel(iterator)  the same for the entry the iterator stands on
//                             (counted under both forms); the default record
//                             for an ended iterator
//   groupRecordCommit(r)      publishes a record written in place through the
//                             table's direct-write interface (after
//                             groupRecord.impl()->directWrite(key) or
//                             directUpdate(key)), then notifies its key
//   groupRecordDelAll()       removes every entry as groupRecordDel(iterator)
//                             does: one notification each, counted twice
//   groupRecordNotify(key)    tells every notifiee: onGroupRecord(key)
//   groupRecordNotifyCollection()  tells every notifiee:
//                             onGroupRecordqelImmediate()
//
// The tables themselves are public members, for reads (lookups, walks,
// counts) and for opening them.
//
// Notifications. A notifiee (Status::NotifieeConst, registered the runtime's
// way) hears of every change of a table in this process, whether made here or
// delivered by the table: a reader or shadow that applies the writer's
// changes calls the table's callbacks, which end in groupRecordNotify(key)
// and its siblings (and the collection callback in the collection
// notification). Keys are notified after the table holds the change.
//
// Counters. Every set (and commit), delete and key notification adds one to
// a named 64-bit counter of the process's registry (Krell/Writer.h), before
// it does anything else: "groupRecordIs", "groupRecordDel",
// "groupRecordNotify" and the same for the other three tables. The counters
// are shared by every status entity of the process and are plain additions,
// like everything else here on the entity's thread.
//
// Damaged shared memory. A table operation that meets
// Dovra::CorruptionDetectedException hands its msg() to the table
// (corruptionDetected). On a table opened as writer that raises the table's
// own Dovra::CorruptionDetectedException, which leaves the operation. On a
// table opened otherwise the table detaches and leaves its marker for the
// writer; then a write, removal or commit ends in the platform's
// assert-and-throw ("QuipuMap::safeWrite() in no man's land",
// "QuipuMap::safeRemove() in no man's land", "QuipuMap::directCommit() in no
// man's land"), while a delete-all ends its walk quietly. (A reader's or
// shadow's table refuses writes and removals before it could meet any,
// Dovra::NoPermissionException.) Other exceptions pass unchanged, after the
// counter was incremented.
//
// Reflection: the descriptor Igmp::Quipu::Status::_qelType
// (IgmpStatusEntityGenericIf.cpp) gives the tables, their controls, walks
// over the tables and a notifiee that forwards every change as
// onRawAttribute(id[, &key]).
//
// Thread safety: none; the entity belongs to the host's event-loop thread.
#pragma once

#include <cstdint>

#include "Qel/Entity.h"
#include "Qel/NotifieeList.h"
#include "Qel/String.h"
#include "QelQuipu/QelQuipuMap.h"
#include "Quipu/Operations.h"
#include "Velto/IntfId.h"
#include "igmp/IgmpStatus.h"
#include "igmp/runtime/EntityNotifiee.h"

namespace Igmp::Quipu {

class Status;

// The value type of each table: the record with its key accessor.
using GroupRecordValue = QelQuipu::QelQuipuMapValueWrapper<GroupRecord, GroupIntfKey, &GroupRecord::key>;
using SourceRecordValue = QelQuipu::QelQuipuMapValueWrapper<SourceRecord, SrcGrpIntfKey, &SourceRecord::key>;
using QuerierStatisticsRecordValue =
    QelQuipu::QelQuipuMapValueWrapper<QuerierStatisticsRecord, Velto::IntfId, &QuerierStatisticsRecord::key>;
using PacketStatisticsRecordValue =
    QelQuipu::QelQuipuMapValueWrapper<IgmpPacketStatisticsRecord, Velto::IntfId, &IgmpPacketStatisticsRecord::key>;

using GroupRecordTable =
    QelQuipu::QelQuipuMap<Status, GroupRecordValue, GroupIntfKey, ::Quipu::Ops<GroupIntfKey, GroupRecordValue>>;
using SourceRecordTable =
    QelQuipu::QelQuipuMap<Status, SourceRecordValue, SrcGrpIntfKey, ::Quipu::Ops<SrcGrpIntfKey, SourceRecordValue>>;
using QuerierStatisticsRecordTable =
    QelQuipu::QelQuipuMap<Status, QuerierStatisticsRecordValue, Velto::IntfId,
                          ::Quipu::Ops<Velto::IntfId, QuerierStatisticsRecordValue>>;
using PacketStatisticsRecordTable =
    QelQuipu::QelQuipuMap<Status, PacketStatisticsRecordValue, Velto::IntfId,
                          ::Quipu::Ops<Velto::IntfId, PacketStatisticsRecordValue>>;

// The operations of one table named `attr` (Attr capitalised), of record
// type Record keyed by Key (KeyArg: how the operations take it).
#define IGMP_QUIPU_STATUS_TABLE_OPS(attr, Attr, Record, KeyArg)  \
  void attr##Is(Record const& record);                           \
  void new##Attr(Record const& record);                          \
  Record attr##Del(KeyArg key);                                  \
  Record attr##Del(Attr##Table::Iterator& iterator);             \
  void attr##Commit(Record const* record);                       \
  void attr##DelAll();                                           \
  void attr##Notify(KeyArg key);                                 \
  void attr##NotifyCollection();

class Status : public Qel::Entity {
 public:
  enum AttrId : Qel::AttributeId {
    groupRecordAttrId = 258,
    groupRecordControlAttrId = 259,
    sourceRecordAttrId = 260,
    sourceRecordControlAttrId = 261,
    querierStatisticsRecordAttrId = 262,
    querierStatisticsRecordControlAttrId = 263,
    packetStatisticsRecordAttrId = 264,
    packetStatisticsRecordControlAttrId = 265,
  };

  // Three callbacks per table, all empty by default: a key changed, and two
  // notices about the table as a whole (the immediate one is what the
  // entity's collection notification calls; the other one only the runtime
  // calls).
  class NotifieeConst : public Qel::EntityNotifieeConst<Status> {
   public:
    ~NotifieeConst() override;
    virtual void onGroupRecord(GroupIntfKey const&) {}
    virtual void onGroupRecordqelImmediate() {}
    virtual void onGroupRecord() {}
    virtual void onSourceRecord(SrcGrpIntfKey const&) {}
    virtual void onSourceRecordqelImmediate() {}
    virtual void onSourceRecord() {}
    virtual void onQuerierStatisticsRecord(Velto::IntfId) {}
    virtual void onQuerierStatisticsRecordqelImmediate() {}
    virtual void onQuerierStatisticsRecord() {}
    virtual void onPacketStatisticsRecord(Velto::IntfId) {}
    virtual void onPacketStatisticsRecordqelImmediate() {}
    virtual void onPacketStatisticsRecord() {}
  };

  // Binds the four tables (each then served by a local writer). Raises
  // Dovra::InvalidInitializeException for a name that is no safe path
  // component (QelQuipu/QelQuipuMap.h).
  explicit Status(Qel::Name name);
  ~Status() override;

  Qel::NotifieeList* notifieeList() const override { return &notifiees_; }
  // Calls onZeroReferences() on every notifiee; the argument is not consulted.
  void zeroReferencesIs(bool zero) override;
  Qel::QelType const* fwkType() const override { return &_qelType; }
  // Replaces the name (the runtime restores an entity this way); the tables
  // keep their paths.
  void nameIsFromBackup(Qel::Name const& name) override;
  Qel::Name name() const override { return name_; }
  // The tables follow the new parent, in the order group, source, querier,
  // packet.
  void handleParent(Qel::Entity* parent) override;

  IGMP_QUIPU_STATUS_TABLE_OPS(groupRecord, GroupRecord, GroupRecord, GroupIntfKey const&)
  IGMP_QUIPU_STATUS_TABLE_OPS(sourceRecord, SourceRecord, SourceRecord, SrcGrpIntfKey const&)
  IGMP_QUIPU_STATUS_TABLE_OPS(querierStatisticsRecord, QuerierStatisticsRecord, QuerierStatisticsRecord,
                              Velto::IntfId)
  IGMP_QUIPU_STATUS_TABLE_OPS(packetStatisticsRecord, PacketStatisticsRecord, IgmpPacketStatisticsRecord,
                              Velto::IntfId)

  static Qel::QelType const _qelType;

 private:
  // One table's counters in the registry: its set, delete and notify names.
  struct Counters {
    uint64_t* is = nullptr;
    uint64_t* del = nullptr;
    uint64_t* notify = nullptr;
  };

  Counters packetStatisticsRecordCounters_;
  Counters querierStatisticsRecordCounters_;
  Counters sourceRecordCounters_;
  Counters groupRecordCounters_;
  Qel::Name name_;

 public:
  GroupRecordTable groupRecord;
  SourceRecordTable sourceRecord;
  QuerierStatisticsRecordTable querierStatisticsRecord;
  PacketStatisticsRecordTable packetStatisticsRecord;

 private:
  mutable Qel::NotifieeList notifiees_;
};

#undef IGMP_QUIPU_STATUS_TABLE_OPS

// A new status entity without a parent; "null ValidPtr" (Qel::RangeException)
// when no object results.
Qel::Ptr<Status> statusFactory(Qel::Name name);

}  // namespace Igmp::Quipu
