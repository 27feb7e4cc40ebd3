// Test support for the IGMP status entity: a notifiee that logs what it
// hears, the entity's counters read as differences, a root entity to parent
// it, per-table traits for tests that run over the four tables, and a
// fixture that keeps shared tables in a private directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../../Quipu/frontend/FrontEndFixture.h"
#include "Dovra/EventLoop.h"
#include "Dovra/Exception.h"
#include "Krell/Writer.h"
#include "Qel/Entity.h"
#include "Quipu/RootPath.h"
#include "StatusValues.h"
#include "igmp/IgmpStatusEntity.h"
#include "igmp/runtime/Allocate.h"
#include "support/Following.h"
#include "support/TempDir.h"

namespace StatusEntityTest {

using namespace StatusValues;
using Igmp::Quipu::Status;
using Events = std::vector<std::string>;

template <typename K>
std::string shortForm(K const& key) {
  std::ostringstream out;
  if constexpr (std::is_same_v<K, Velto::IntfId>) {
    out << key;
  } else {
    out << &key;
  }
  return out.str();
}

// Logs every callback as "<table> <key>" ("group (239.1.1.1, Ethernet1)"),
// or "<table> immediate" / "<table> collection" / "zero references".
class Recorder : public Status::NotifieeConst {
 public:
  Events events;
  // Runs at every keyed event, after it is logged.
  std::function<void()> onKey;

  void onGroupRecord(Igmp::Quipu::GroupIntfKey const& k) override { keyed("group", shortForm(k)); }
  void onGroupRecordqelImmediate() override { events.push_back("group immediate"); }
  void onGroupRecord() override { events.push_back("group collection"); }
  void onSourceRecord(Igmp::Quipu::SrcGrpIntfKey const& k) override { keyed("source", shortForm(k)); }
  void onSourceRecordqelImmediate() override { events.push_back("source immediate"); }
  void onQuerierStatisticsRecord(Velto::IntfId k) override { keyed("querier", shortForm(k)); }
  void onQuerierStatisticsRecordqelImmediate() override { events.push_back("querier immediate"); }
  void onPacketStatisticsRecord(Velto::IntfId k) override { keyed("packet", shortForm(k)); }
  void onPacketStatisticsRecordqelImmediate() override { events.push_back("packet immediate"); }
  void onZeroReferences() override { events.push_back("zero references"); }

  Events take() { return std::exchange(events, {}); }

 private:
  void keyed(char const* table, std::string key) {
    events.push_back(std::string(table) + " " + key);
    if (onKey) onKey();
  }
};

// A recorder registered with `status`.
inline Qel::Ptr<Recorder> listen(Status* status) {
  Qel::Ptr<Recorder> r = Qel::allocate<Recorder>();
  r->notifierIs(Qel::Ptr<Qel::PtrInterface const>(status));
  r->isRegisteredNotifieeIs(true);
  return r;
}

// The three counters of one table, as differences from when it was made.
class TableCounts {
 public:
  explicit TableCounts(std::string const& table)
      : is_(Krell::writer().counter(table + "Is")),
        del_(Krell::writer().counter(table + "Del")),
        notify_(Krell::writer().counter(table + "Notify")),
        is0_(*is_),
        del0_(*del_),
        notify0_(*notify_) {}
  uint64_t is() const { return *is_ - is0_; }
  uint64_t del() const { return *del_ - del0_; }
  uint64_t notify() const { return *notify_ - notify0_; }
  // "is/del/notify", for one comparison of all three.
  std::string all() const {
    return std::to_string(is()) + "/" + std::to_string(del()) + "/" + std::to_string(notify());
  }

 private:
  uint64_t* is_;
  uint64_t* del_;
  uint64_t* notify_;
  uint64_t is0_, del0_, notify0_;
};

using Root = TestSupport::NamedRoot;

using FrontEndTest::raised;

// One table of the entity, its operations and distinct sample records
// (sample(i, v): key number i, contents v).
#define STATUS_TABLE_TRAITS(Traits, attr, Attr, RecordT, KeyT, event, sampleExpr)                   \
  struct Traits {                                                                                   \
    using Table = Igmp::Quipu::Attr##Table;                                                         \
    using Record = RecordT;                                                                         \
    using Key = KeyT;                                                                               \
    static constexpr char const* name = #attr;                                                      \
    static constexpr char const* eventName = event;                                                 \
    static Table& table(Status& s) { return s.attr; }                                               \
    static void is(Status& s, Record const& r) { s.attr##Is(r); }                                   \
    static void create(Status& s, Record const& r) { s.new##Attr(r); }                              \
    static Record del(Status& s, Key const& k) { return s.attr##Del(k); }                           \
    static Record del(Status& s, Table::Iterator& it) { return s.attr##Del(it); }                   \
    static void commit(Status& s, Record const* r) { s.attr##Commit(r); }                           \
    static void delAll(Status& s) { s.attr##DelAll(); }                                             \
    static void notifyCollection(Status& s) { s.attr##NotifyCollection(); }                         \
    static Record sample(int i, int v) { return sampleExpr; }                                       \
    static std::string heard(Key const& k) { return std::string(eventName) + " " + shortForm(k); } \
  }

inline std::string nth(char const* prefix, int i) { return prefix + std::to_string(i); }
inline std::string group(int i) { return "239.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

inline GroupRecord groupSample(int i, int v) {
  return GroupRecord(gk(group(i).c_str(), "Ethernet1"), Gmp::Igmp::filterModeExclude, Gmp::Igmp::igmpVersion2,
                     double(v), double(v) + 260.0, ip("10.0.0.9"));
}
inline SourceRecord sourceSample(int i, int v) {
  return SourceRecord(sk("10.0.0.1", group(i).c_str(), "Vlan100"), double(v), double(v) + 1.0);
}
inline QuerierStatisticsRecord querierSample(int i, int v) {
  QuerierStatisticsRecord q(intf(nth("Ethernet", i + 1).c_str()));
  q.joinsIs(uint64_t(v));
  q.robustnessIs(2);
  return q;
}
inline IgmpPacketStatisticsRecord packetSample(int i, int v) {
  IgmpPacketStatisticsRecord p(intf(nth("Vlan", i + 1).c_str()));
  p.v2LeaveReceivedIs(uint32_t(v));
  return p;
}

STATUS_TABLE_TRAITS(GroupTable, groupRecord, GroupRecord, GroupRecord, GroupIntfKey, "group", groupSample(i, v));
STATUS_TABLE_TRAITS(SourceTable, sourceRecord, SourceRecord, SourceRecord, SrcGrpIntfKey, "source",
                    sourceSample(i, v));
STATUS_TABLE_TRAITS(QuerierTable, querierStatisticsRecord, QuerierStatisticsRecord, QuerierStatisticsRecord,
                    Velto::IntfId, "querier", querierSample(i, v));
STATUS_TABLE_TRAITS(PacketTable, packetStatisticsRecord, PacketStatisticsRecord, IgmpPacketStatisticsRecord,
                    Velto::IntfId, "packet", packetSample(i, v));

#undef STATUS_TABLE_TRAITS

// Shared tables in a private directory; the loop turned once at the end so
// that replaced table parts are freed.
struct StatusFixture : ::testing::Test {
  TestSupport::TempDir dir{"status"};

  void SetUp() override { Quipu::RootPath::baseDirectoryIs(dir.path()); }
  void TearDown() override {
    Dovra::Platform::EventLoop::current().runOnce(0);
    Quipu::RootPath::baseDirectoryIs("");
  }

  // Every entry of a table, walked by its own iterator.
  template <typename Table>
  static std::vector<typename Table::ValueType> entries(Table const& t) {
    std::vector<typename Table::ValueType> out;
    for (typename Table::IteratorConst it(&t); it.valid() && out.size() <= t.impl()->members(); it.advance()) {
      out.push_back(it.value());
    }
    return out;
  }
  template <typename Table>
  static bool has(Table const& t, typename Table::KeyType const& key) {
    bool found = false;
    t.safeLookup(key, found, nullptr);
    return found;
  }
};

}  // namespace StatusEntityTest
