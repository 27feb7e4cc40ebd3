// The IGMP status entity in one process: its tables bound and served
// stand-alone, each table operation with its counters, notifications and
// results (over the four tables), the table's own callbacks reaching the
// notifiees, delete-all over a real writer's table, parenting, notifiee
// registration and creation.
#include <set>

#include "Dovra/Debug.h"
#include "Qel/AllocTrack.h"
#include "Quipu/MapDescriptor.h"
#include "StatusEntityFixture.h"

namespace StatusEntityTest {
namespace {

using Quipu::QuipuType;

// TEST_F takes its suite name from the fixture class, so this empty struct gives the suite its
// name and leaves all the setup to StatusFixture.
struct Entity : StatusFixture {};

TEST_F(Entity, BindsItsFourTablesAndServesThemStandAlone) {
  // Bit 5 of the mask turns on level 5, the level that sink.texts(5) reads below. The factory call
  // has to stand between the two mask calls, because the bind messages come while the entity is
  // being created.
  Dovra::Platform::levelMaskIs("QuipuTemp-*", 1u << 5);
  Dovra::Platform::CaptureSink sink;
  Qel::Ptr<Status> s = Igmp::Quipu::statusFactory("quipuStatus");
  Dovra::Platform::levelMaskIs("QuipuTemp-*", 0);

  // Bound packet, querier, source, group; each with its handler and path.
  std::vector<std::string> bound;
  for (auto const& text : sink.texts(5)) {
    // The prefix is 49 characters long, trailing space included, so substr(49) leaves just the
    // table path. Both must change together if the message does.
    if (text.rfind("QelQuipuMap::entity() creating local QuipuWriter ", 0) == 0) bound.push_back(text.substr(49));
  }
  // Comparing vectors pins the order of binding as well as the set of paths.
  EXPECT_EQ(bound, (std::vector<std::string>{"quipuStatus/packetStatisticsRecord",
                                             "quipuStatus/querierStatisticsRecord", "quipuStatus/sourceRecord",
                                             "quipuStatus/groupRecord"}));
  EXPECT_EQ(s->groupRecord.debugHandler().name(), "QuipuTemp-groupRecord");
  EXPECT_EQ(s->packetStatisticsRecord.debugHandler().name(), "QuipuTemp-packetStatisticsRecord");
  EXPECT_EQ(s->sourceRecord.classType(), "Igmp::Quipu::Status");
  EXPECT_EQ(s->querierStatisticsRecord.boundEntity(), s.ptr());

  // The local writers take writes before anybody opens a table.
  s->groupRecordIs(sampleGroup());
  s->sourceRecordIs(sampleSource());
  s->querierStatisticsRecordIs(sampleQuerier());
  s->packetStatisticsRecordIs(samplePackets());
  EXPECT_EQ(s->groupRecord.impl()->type(), QuipuType::writer);
  EXPECT_TRUE(has(s->groupRecord, sampleGroup().key()));
  EXPECT_TRUE(has(s->sourceRecord, sampleSource().key()));
  EXPECT_TRUE(has(s->querierStatisticsRecord, sampleQuerier().key()));
  EXPECT_TRUE(has(s->packetStatisticsRecord, samplePackets().key()));

  // Every entity of the process counts into the same twelve counters.
  Qel::Ptr<Status> other = Igmp::Quipu::statusFactory("other");
  // Four tables times three suffixes give the twelve names, such as groupRecordDel. Looking a name
  // up twice must give the same counter, not a new one each time.
  for (char const* table : {"groupRecord", "sourceRecord", "querierStatisticsRecord", "packetStatisticsRecord"}) {
    for (char const* op : {"Is", "Del", "Notify"}) {
      std::string const name = std::string(table) + op;
      EXPECT_NE(Krell::writer().counter(name), nullptr) << name;
      EXPECT_EQ(Krell::writer().counter(name), Krell::writer().counter(name)) << name;
    }
  }
  // The counts are differences since this object was made, so the earlier writes to s do not show.
  // One set through the second entity reads 1/0/1 in is/del/notify order.
  TableCounts const c("groupRecord");
  other->groupRecordIs(sampleGroup());
  EXPECT_EQ(c.all(), "1/0/1");
}

// A typed suite: the body below runs once for each type in Tables. Each type supplies the table,
// the sample records, the operations and the expected event texts, so a rule checked here holds
// for all four tables.
template <typename T>
struct EachTable : StatusFixture {};
using Tables = ::testing::Types<GroupTable, SourceTable, QuerierTable, PacketTable>;
TYPED_TEST_SUITE(EachTable, Tables);

TYPED_TEST(EachTable, OperationsCountNotifyAndAnswer) {
  using T = TypeParam;
  using Record = typename T::Record;
  Qel::Ptr<Status> s = Igmp::Quipu::statusFactory("quipuStatus");
  auto& table = T::table(*s);
  Qel::Ptr<Recorder> r = listen(s.ptr());
  // The first argument picks the key and the second the contents: a and a2 share key ka but differ
  // as records, while b and c have keys of their own.
  Record const a = T::sample(1, 10), a2 = T::sample(1, 11), b = T::sample(2, 20), c = T::sample(3, 30);
  auto const ka = a.key(), kb = b.key(), kc = c.key();

  // A set notifies after the table holds the record.
  std::vector<bool> heldWhenHeard;
  // This runs inside the notification, so the lookup sees the table as a listener would. Had the
  // notice come before the write, it would push false.
  r->onKey = [&] {
    bool found = false;
    Record const now = table.safeLookup(ka, found, nullptr);
    heldWhenHeard.push_back(found && now == a);
  };
  TableCounts n(T::name);
  T::is(*s, a);
  EXPECT_EQ(n.all(), "1/0/1");
  EXPECT_EQ(r->take(), Events{T::heard(ka)});
  EXPECT_EQ(heldWhenHeard, std::vector<bool>{true});
  // The probe belongs to the first set only. Left in place, it would look up the table from inside
  // the notifications of the deletions below.
  r->onKey = nullptr;

  struct Step {
    char const* what;
    std::function<void()> run;
    char const* counts;  // is/del/notify
    Events heard;
    std::vector<Record> after;  // the table's entries, any order
  };
  Record removed;
  // The steps share one table and run in this order; what one leaves in its after list is what the
  // next starts from. The contents go {a2}, {a2, b}, {a2, b}, {a2}, empty, empty, {c}, so a step
  // cannot be moved or dropped alone. A deletion is counted even when the key is absent, but only
  // a real removal notifies. Through an iterator on an entry, one removal counts as two deletions.
  std::vector<Step> const steps = {
      {"overwrite", [&] { T::is(*s, a2); }, "1/0/1", {T::heard(ka)}, {a2}},
      {"create without a word", [&] { T::create(*s, b); }, "0/0/0", {}, {a2, b}},
      {"delete an absent key", [&] { removed = T::del(*s, kc); }, "0/1/0", {}, {a2, b}},
      {"delete a present key", [&] { removed = T::del(*s, kb); }, "0/1/1", {T::heard(kb)}, {a2}},
      {"delete through an iterator on an entry",
       [&] {
         typename T::Table::Iterator it(&table, ka);
         removed = T::del(*s, it);
       },
       "0/2/1", {T::heard(ka)}, {}},
      {"delete through an ended iterator",
       [&] {
         // The step before emptied the table, so this iterator has no entry to stand on. The call
         // is then counted once, not twice, and hands back the default record.
         typename T::Table::Iterator it(&table);
         removed = T::del(*s, it);
       },
       "0/1/0", {}, {}},
      {"commit a record written in place",
       [&] {
         // The record goes straight into its slot, and neither the count nor the notice is
         // expected until the commit, which acts like one ordinary set: 1/0/1.
         auto* slot = table.impl()->directWrite(kc);
         *slot = c;
         T::commit(*s, slot);
       },
       "1/0/1", {T::heard(kc)}, {c}},
  };
  // Matched to steps by index, so a new step needs an entry at the same place. The entries for
  // steps that delete nothing are placeholders and are not compared.
  std::vector<Record> const removedWanted = {Record(), Record(), Record(), b, a2, Record(), Record()};
  for (size_t i = 0; i < steps.size(); ++i) {
    Step const& step = steps[i];
    SCOPED_TRACE(step.what);
    // Preset to a record that is neither the default nor any expected one, so a deletion that
    // failed to assign its result would be noticed.
    removed = T::sample(99, 99);
    TableCounts const before(T::name);
    step.run();
    EXPECT_EQ(before.all(), step.counts);
    EXPECT_EQ(r->take(), step.heard);
    // The base class depends on the template parameter here, so its helpers are not found by plain
    // name and are called through StatusFixture.
    auto const now = StatusFixture::entries(table);
    EXPECT_EQ(now.size(), step.after.size());
    for (Record const& want : step.after) EXPECT_TRUE(StatusFixture::has(table, want.key()));
    // The label decides whether the result is checked: a deleting step must have a name that
    // starts with "delete".
    if (std::string(step.what).rfind("delete", 0) == 0) {
      EXPECT_EQ(removed, removedWanted[i]) << "the removed record, or the default one";
      EXPECT_EQ(!removed, !removedWanted[i]);
    }
  }

  // Delete-all: each entry deleted as through an iterator, one removal and
  // one notification, counted twice.
  T::is(*s, a);
  T::is(*s, b);
  // Drops the events of the two sets, so that only those of the delete-all remain. The table now
  // holds a, b and the c left by the last step.
  r->take();
  TableCounts const before(T::name);
  T::delAll(*s);
  // Three entries at two deletions and one notification each give 0/6/3.
  EXPECT_EQ(before.all(), "0/6/3");
  // The order of the walk is left open, but a multiset still shows an entry that was announced
  // twice.
  std::multiset<std::string> const heard(r->events.begin(), r->events.end());
  EXPECT_EQ(heard, (std::multiset<std::string>{T::heard(ka), T::heard(kb), T::heard(kc)}));
  r->take();
  EXPECT_TRUE(StatusFixture::entries(table).empty());
  T::delAll(*s);
  EXPECT_EQ(before.all(), "0/6/3") << "an empty table has nothing to remove";

  // The table's own callbacks (what readers and shadows call, active once
  // the table is opened) end in the entity's notifications.
  table.init(Quipu::QuipuType::writer, true, 100);
  TableCounts const delivered(T::name);
  table.notifySet().valueChanged(typename T::Table::ValueType(b));
  table.notifySet().keyChanged(ka);
  table.notifySet().keyRemoved(kc);
  table.notifySet().collection();
  T::notifyCollection(*s);
  // The value change, the key change and the key removal count one notification each. The two
  // collection notices reach the listener as "immediate" events but are not counted, and a
  // callback is not itself a set or a deletion.
  EXPECT_EQ(delivered.all(), "0/0/3");
  EXPECT_EQ(r->take(), (Events{T::heard(kb), T::heard(ka), T::heard(kc), std::string(T::eventName) + " immediate",
                               std::string(T::eventName) + " immediate"}));
}

// The raw numbers are those of include mode and IGMP version 3, so a record of zero bytes would
// not pass for the default one.
TEST(DefaultRecords, AnAbsentGroupComesBackAsTheDefaultRecord) {
  Qel::Ptr<Status> s = Igmp::Quipu::statusFactory("quipuStatus");
  GroupRecord const none = s->groupRecordDel(gk("239.9.9.9", "Ethernet9"));
  EXPECT_EQ(uint32_t(none.filterMode()), 1u);
  EXPECT_EQ(uint32_t(none.compatibilityMode()), 3u);
  EXPECT_TRUE(!none.key());
}

// Delete-all over tables large enough that the removals shrink the slot
// file and halve the buckets under the walk: every entry goes, each once.
TEST_F(Entity, DeleteAllEmptiesARealWritersTableWhileItShrinks) {
  struct Case {
    char const* what;
    bool open;  // as the shared writer; otherwise the stand-alone local writer
    int entries;
  };
  for (Case const& c : {Case{"local writer", false, 700}, Case{"shared writer", true, 3000}}) {
    SCOPED_TRACE(c.what);
    Qel::Ptr<Root> igmp(new Root("igmp"));
    Qel::Ptr<Status> s = Igmp::Quipu::statusFactory("quipuStatus");
    // The parent is set before any write, because taking a parent gives the table a fresh local
    // writer and earlier records would be gone.
    s->parentIs(igmp.ptr());
    if (c.open) s->groupRecord.init(QuipuType::writer, false, 1u << 16);
    Qel::Ptr<Recorder> r = listen(s.ptr());
    std::set<std::string> written;
    for (int i = 0; i < c.entries; ++i) {
      s->groupRecordIs(groupSample(i, i));
      written.insert(GroupTable::heard(groupSample(i, i).key()));
    }
    // Also proves that the sample keys are all distinct, which the counts below rely on; hence an
    // assertion that ends the test.
    ASSERT_EQ(s->groupRecord.impl()->members(), uint32_t(c.entries));
    uint32_t const grown = s->groupRecord.impl()->capacity();
    // The events of the writes are dropped and the counts start here, so that everything measured
    // below belongs to the delete-all.
    r->take();
    TableCounts const n("groupRecord");
    s->groupRecordDelAll();
    EXPECT_EQ(s->groupRecord.impl()->members(), 0u);
    EXPECT_TRUE(entries(s->groupRecord).empty());
    EXPECT_LT(s->groupRecord.impl()->capacity(), grown) << "the removals shrank the table under the walk";
    // For the local writer's 700 entries this means 1400 deletions and 700 notifications.
    EXPECT_EQ(n.del(), 2 * uint64_t(c.entries));
    EXPECT_EQ(n.notify(), uint64_t(c.entries));
    std::set<std::string> const heard(r->events.begin(), r->events.end());
    // The set hides duplicates, so the number of events is checked as well: equal size and equal
    // sets together mean that each key was heard exactly once.
    EXPECT_EQ(r->events.size(), size_t(c.entries)) << "each entry once";
    EXPECT_EQ(heard, written);
    // The opened table is detached while the entity still has its parent, since losing the parent
    // changes the table's path.
    if (c.open) s->groupRecord.cleanupAndDetach();
    s->parentIs(nullptr);
  }
}

TEST_F(Entity, TheTablesFollowTheParentOnce) {
  Qel::Ptr<Root> igmp(new Root("igmp"));
  Qel::Ptr<Root> other(new Root("other"));
  Qel::Ptr<Status> s = Igmp::Quipu::statusFactory("quipuStatus");
  s->groupRecordIs(sampleGroup());
  s->parentIs(igmp.ptr());
  EXPECT_EQ(s->groupRecord.path(), "igmp/quipuStatus/groupRecord");
  EXPECT_EQ(s->sourceRecord.path(), "igmp/quipuStatus/sourceRecord");
  EXPECT_EQ(s->querierStatisticsRecord.path(), "igmp/quipuStatus/querierStatisticsRecord");
  EXPECT_EQ(s->packetStatisticsRecord.path(), "igmp/quipuStatus/packetStatisticsRecord");
  EXPECT_FALSE(has(s->groupRecord, sampleGroup().key())) << "a fresh local writer at the full path";

  // The exception from the first table asked ends the call, which is why the packet table has to
  // be asked directly further down.
  EXPECT_EQ(raised([&] { s->parentIs(other.ptr()); }),
            "Dovra::InvalidInitializeException: Entity quipuStatus already initialized");
  // The group table, asked first, refused and kept its path; the others,
  // never asked, refuse the same way when they are.
  EXPECT_EQ(s->groupRecord.path(), "igmp/quipuStatus/groupRecord");
  EXPECT_EQ(raised([&] { s->packetStatisticsRecord.handleParent(); }),
            "Dovra::InvalidInitializeException: Entity quipuStatus already initialized");
  EXPECT_EQ(s->packetStatisticsRecord.path(), "igmp/quipuStatus/packetStatisticsRecord");
  s->parentIs(nullptr);
  EXPECT_EQ(s->groupRecord.path(), "quipuStatus/groupRecord");
  EXPECT_EQ(s->packetStatisticsRecord.path(), "quipuStatus/packetStatisticsRecord");
  EXPECT_EQ(raised([&] { s->groupRecordIs(sampleGroup()); }),
            "Dovra::NoPermissionException: write to read-only Quipu table")
      << "an orphan's tables are out of service";

  // Restored from a backup under another name, the entity keeps its paths.
  s->nameIsFromBackup("restored");
  EXPECT_EQ(s->name().stringValue(), "restored");
  EXPECT_EQ(s->groupRecord.path(), "quipuStatus/groupRecord");
}

TEST_F(Entity, NotifieesMoveBetweenEntitiesAndHearZeroReferences) {
  Qel::Ptr<Status> a = Igmp::Quipu::statusFactory("a");
  Qel::Ptr<Status> b = Igmp::Quipu::statusFactory("b");
  Qel::Ptr<Recorder> r = listen(a.ptr());
  EXPECT_EQ(a->notifieeList()->members(), 1u);
  // Changing the notifier takes the recorder off the list of a and puts it on that of b in one
  // step; its registration carries over, so it hears b at once.
  r->notifierIs(Qel::Ptr<Qel::PtrInterface const>(b.ptr()));
  EXPECT_EQ(a->notifieeList()->members(), 0u);
  EXPECT_TRUE(b->notifieeList()->isMember(r.ptr()));
  a->groupRecordIs(sampleGroup());
  b->querierStatisticsRecordIs(sampleQuerier());
  EXPECT_EQ(r->take(), Events{"querier Vlan10"});
  b->zeroReferencesIs(false);
  EXPECT_EQ(r->take(), Events{"zero references"});
  // Unregistering silences the recorder but keeps b as its notifier, so registering it again below
  // is enough to make it listen.
  r->isRegisteredNotifieeIs(false);
  b->querierStatisticsRecordIs(sampleQuerier());
  EXPECT_TRUE(r->take().empty());

  // A notifiee that keeps the empty defaults hears nothing of a collection
  // notice; the entity still tells those that listen.
  struct Quiet : Status::NotifieeConst {};
  Qel::Ptr<Quiet> quiet = Qel::allocate<Quiet>();
  quiet->notifierIs(Qel::Ptr<Qel::PtrInterface const>(b.ptr()));
  quiet->isRegisteredNotifieeIs(true);
  r->isRegisteredNotifieeIs(true);
  b->sourceRecordNotifyCollection();
  EXPECT_EQ(r->take(), Events{"source immediate"});
}

TEST_F(Entity, CreationIsTrackedAndHostileNamesAreRefused) {
  Qel::AllocTrackTypeInfo const& tracker = Qel::AllocTrackTypeInfo::of<Status>();
  // The live count is compared with a baseline, as other objects of the type may exist in the
  // process.
  int64_t const live = tracker.live();
  {
    Qel::Ptr<Status> s = Igmp::Quipu::statusFactory("quipuStatus");
    EXPECT_EQ(tracker.live(), live + 1);
  }
  EXPECT_EQ(tracker.live(), live);
  // The entity's name is the first part of its table paths, so an empty name, a parent directory,
  // a slash or a leading dot is refused when the tables are bound. The live count must then be
  // back at the baseline: the half-built entity is released.
  for (char const* name : {"", "..", "a/b", ".hidden"}) {
    SCOPED_TRACE(name);
    std::string const what = raised([&] { Igmp::Quipu::statusFactory(name); });
    EXPECT_EQ(what.rfind("Dovra::InvalidInitializeException: QelQuipuMap::entity() invalid table path", 0), 0u)
        << what;
    EXPECT_EQ(tracker.live(), live);
  }
}

}  // namespace
}  // namespace StatusEntityTest
