#include "igmp/IgmpStatusEntity.h"

#include <utility>

#include "Dovra/Assert.h"
#include "Dovra/Debug.h"
#include "Dovra/Exception.h"
#include "Krell/Writer.h"
#include "igmp/IgmpConfigEntityOps.h"
#include "igmp/runtime/Allocate.h"

namespace Igmp::Quipu {

namespace {

// The assert-and-throw of a write, removal or commit that met damaged
// memory on a table that is not its writer's: the table has detached
// itself, so the operation has nowhere to go. Named after the front end's
// guarded operations.
[[noreturn]] void noMansLand(char const* operation, int line) {
  Dovra::Platform::DebugStream text;
  text << "QuipuMap::" << operation << "() in no man's land";
  Dovra::debugAndThrowAssertException(nullptr, 0, text, "Quipu/QuipuMap", operation, line);
}

// Runs `op` on the table; damaged memory is reported to the table, which
// raises in writer mode, and otherwise ends in noMansLand.
template <typename Table, typename Op>
auto guarded(Table& table, char const* operation, int line, Op const& op) {
  try {
    return op();
  } catch (Dovra::CorruptionDetectedException const& e) {
    table.corruptionDetected(e.msg());
    noMansLand(operation, line);
  }
}

// The operations every table has, written once over the table's types.
template <typename Table>
struct TableOps {
  using Value = typename Table::ValueType;
  using Key = typename Table::KeyType;

  static void write(Table& table, Value const& value) {
    guarded(table, "safeWrite", 493, [&] { table.impl()->write(value, true); });
  }

  // Removes `key`; true with the removed value in `removed`.
  static bool remove(Table& table, Key const& key, Value& removed) {
    return guarded(table, "safeRemove", 472, [&] { return table.impl()->remove(key, &removed); });
  }

  static void commit(Table& table) {
    guarded(table, "directCommit", 542, [&] { table.impl()->directCommit(); });
  }

  // Calls del(key) for every entry, in walk order. The walk goes on from the
  // key of the entry just removed, which the tables answer whether or not
  // it is still present; damaged memory ends it (after the table heard of
  // it, and raised in writer mode).
  template <typename Del>
  static void removeAll(Table const& table, Del const& del) {
    typename Table::BaseIterator walk(&table);
    Value value = table.ops().defaultValue();
    for (bool more = walk.first(value); more;) {
      Key const key = value.fwkKey();
      del(key);
      more = walk.next(key, value);
    }
  }
};

void count(uint64_t* counter) { ++*counter; }

}  // namespace

Status::NotifieeConst::~NotifieeConst() = default;

Status::Status(Qel::Name name) : name_(std::move(name)) {
  packetStatisticsRecord.entity(Qel::String("packetStatisticsRecord"), this, &Status::packetStatisticsRecordNotify,
                                &Status::packetStatisticsRecordNotifyCollection);
  querierStatisticsRecord.entity(Qel::String("querierStatisticsRecord"), this,
                                 &Status::querierStatisticsRecordNotify,
                                 &Status::querierStatisticsRecordNotifyCollection);
  sourceRecord.entity(Qel::String("sourceRecord"), this, &Status::sourceRecordNotify,
                      &Status::sourceRecordNotifyCollection);
  Krell::Writer& counters = Krell::writer();
  packetStatisticsRecordCounters_ = {counters.counter("packetStatisticsRecordIs"),
                                     counters.counter("packetStatisticsRecordDel"),
                                     counters.counter("packetStatisticsRecordNotify")};
  querierStatisticsRecordCounters_ = {counters.counter("querierStatisticsRecordIs"),
                                      counters.counter("querierStatisticsRecordDel"),
                                      counters.counter("querierStatisticsRecordNotify")};
  sourceRecordCounters_ = {counters.counter("sourceRecordIs"), counters.counter("sourceRecordDel"),
                           counters.counter("sourceRecordNotify")};
  groupRecordCounters_ = {counters.counter("groupRecordIs"), counters.counter("groupRecordDel"),
                          counters.counter("groupRecordNotify")};
  groupRecord.entity(Qel::String("groupRecord"), this, &Status::groupRecordNotify,
                     &Status::groupRecordNotifyCollection);
}

Status::~Status() {
  // The tables go after the notifiees are let go, in the order packet,
  // querier, source, group (the reverse of their declaration).
  notifiees_.deleteAll();
}

void Status::zeroReferencesIs(bool) {
  notifiees_.doVisitAs<NotifieeConst>([](NotifieeConst* n) { n->onZeroReferences(); });
}

void Status::nameIsFromBackup(Qel::Name const& name) {
  if (!name_.sameText(name)) name_ = name;
}

void Status::handleParent(Qel::Entity*) {
  groupRecord.handleParent();
  sourceRecord.handleParent();
  querierStatisticsRecord.handleParent();
  packetStatisticsRecord.handleParent();
}

// The operations of one table, over TableOps. The delete-all deletes each
// entry as the iterator form of attr##Del does: the call counts under
// attr##Del, and so does the keyed removal it makes (two per entry).
#define IGMP_QUIPU_STATUS_TABLE_DEF(attr, Attr, Record, KeyArg)                                        \
  void Status::attr##Is(Record const& record) {                                                        \
    count(attr##Counters_.is);                                                                         \
    new##Attr(record);                                                                                 \
    attr##Notify(record.key());                                                                        \
  }                                                                                                    \
  void Status::new##Attr(Record const& record) { TableOps<Attr##Table>::write(attr, record); }         \
  Record Status::attr##Del(KeyArg key) {                                                               \
    count(attr##Counters_.del);                                                                        \
    Attr##Table::ValueType removed;                                                                    \
    if (!TableOps<Attr##Table>::remove(attr, key, removed)) return Record();                           \
    attr##Notify(key);                                                                                 \
    return removed;                                                                                    \
  }                                                                                                    \
  Record Status::attr##Del(Attr##Table::Iterator& iterator) {                                          \
    count(attr##Counters_.del);                                                                        \
    if (!iterator.valid()) return Record();                                                            \
    return attr##Del(iterator.key());                                                                  \
  }                                                                                                    \
  void Status::attr##Commit(Record const* record) {                                                    \
    count(attr##Counters_.is);                                                                         \
    auto const key = record->key();                                                                    \
    TableOps<Attr##Table>::commit(attr);                                                               \
    attr##Notify(key);                                                                                 \
  }                                                                                                    \
  void Status::attr##DelAll() {                                                                        \
    TableOps<Attr##Table>::removeAll(attr, [this](Attr##Table::KeyType const& key) {                   \
      count(attr##Counters_.del);                                                                      \
      attr##Del(key);                                                                                  \
    });                                                                                                \
  }                                                                                                    \
  void Status::attr##Notify(KeyArg key) {                                                              \
    count(attr##Counters_.notify);                                                                     \
    notifiees_.doVisitAs<NotifieeConst>([&key](NotifieeConst* n) { n->on##Attr(key); });              \
  }                                                                                                    \
  void Status::attr##NotifyCollection() {                                                              \
    notifiees_.doVisitAs<NotifieeConst>([](NotifieeConst* n) { n->on##Attr##qelImmediate(); });       \
  }

IGMP_QUIPU_STATUS_TABLE_DEF(groupRecord, GroupRecord, GroupRecord, GroupIntfKey const&)
IGMP_QUIPU_STATUS_TABLE_DEF(sourceRecord, SourceRecord, SourceRecord, SrcGrpIntfKey const&)
IGMP_QUIPU_STATUS_TABLE_DEF(querierStatisticsRecord, QuerierStatisticsRecord, QuerierStatisticsRecord, Velto::IntfId)
IGMP_QUIPU_STATUS_TABLE_DEF(packetStatisticsRecord, PacketStatisticsRecord, IgmpPacketStatisticsRecord,
                            Velto::IntfId)

#undef IGMP_QUIPU_STATUS_TABLE_DEF

Qel::Ptr<Status> statusFactory(Qel::Name name) {
  return Routing::Igmp::detail::validated(Qel::allocate<Status>(std::move(name)));
}

}  // namespace Igmp::Quipu
