// The table bound to an entity: its name, path and callbacks, following the
// entity's parent, hostile names, and walking it by value.
#include "QelQuipu/QelQuipuMap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "../Quipu/frontend/FrontEndFixture.h"

namespace QelQuipuTest {

using FrontEndTest::Fakes;
using FrontEndTest::raised;
using FrontEndTest::TKey;
using FrontEndTest::TRecord;
using Quipu::QuipuType;

using Record = QelQuipu::QelQuipuMapValueWrapper<TRecord, TKey, &TRecord::key>;
using RecordOps = Quipu::Ops<TKey, Record>;

// Declared ahead of its definition because the table alias takes the entity type as a parameter,
// while the entity holds that table as a member.
class Status;
using GroupTable = QelQuipu::QelQuipuMap<Status, Record, TKey, RecordOps, FrontEndTest::TestImpls>;

class Status : public Qel::Entity {
 public:
  // The table name is a parameter so that tests can pass unusable ones. The callbacks are bound as
  // member pointers, and since groupRecordNotify is virtual, a call through its pointer dispatches
  // to an override in a derived class.
  explicit Status(char const* name, char const* table = "groupRecord") : name_(name) {
    groupRecord.entity(Qel::String(table), this, &Status::groupRecordNotify, &Status::groupRecordCollection);
  }
  Qel::Name name() const override { return name_; }
  void handleParent(Qel::Entity*) override { groupRecord.handleParent(); }
  virtual void groupRecordNotify(TKey const& key) { keys.push_back(key.id); }
  void groupRecordCollection() { ++collections; }

  GroupTable groupRecord;
  // Ids in the order the callbacks delivered them; whole-table announcements are counted apart in
  // collections, so a test can tell the two kinds of notice from each other.
  std::vector<uint32_t> keys;
  int collections = 0;

 private:
  Qel::Name name_;
};

// Its per-table notify operation overridden: the bound callbacks reach it.
class LoudStatus : public Status {
 public:
  using Status::Status;
  // The offset of 100 shows which version ran: key 1 is recorded as 101 here and as 1 by the base
  // class.
  void groupRecordNotify(TKey const& key) override { keys.push_back(100 + key.id); }
};

// A parent with nothing but a name, which is what the table path needs from it: under "igmp", the
// table of entity "status" moves to "igmp/status/groupRecord".
class Root : public Qel::Entity {
 public:
  explicit Root(char const* name) : name_(name) {}
  Qel::Name name() const override { return name_; }

 private:
  Qel::Name name_;
};

// Tests here raise the trace level of the QuipuTemp handlers, which is process-wide state. The
// mask is therefore read before each test body and put back afterwards, even when an assertion has
// failed, so that later tests start with the configured level.
struct Bound : FrontEndTest::FrontEnd {
  uint32_t mask = 0;
  void SetUp() override {
    FrontEnd::SetUp();
    mask = Dovra::Platform::configuredLevelMask("QuipuTemp-groupRecord");
  }
  void TearDown() override {
    Dovra::Platform::levelMaskIs("QuipuTemp-*", mask);
    FrontEnd::TearDown();
  }
  // Reports presence through the found flag alone; the record that the lookup returns is ignored,
  // because a missing key may still yield a default one.
  static bool has(GroupTable const& t, uint32_t id) {
    bool found = false;
    t.safeLookup(TKey{id}, found, nullptr);
    return found;
  }
  std::string dirOf(std::string const& path) const { return dir.path() + "/" + path; }
};

TEST_F(Bound, BindingNamesThePathTheHandlerAndServesAtOnce) {
  // Level and sink must both be in place before the entity is constructed, since the message
  // looked for below is emitted while the constructor binds the table.
  Dovra::Platform::levelMaskIs("QuipuTemp-*", 1u << 5);
  Dovra::Platform::CaptureSink sink;
  Qel::Ptr<Status> s(new Status("status"));
  GroupTable& t = s->groupRecord;
  EXPECT_EQ(t.path(), "status/groupRecord");
  EXPECT_EQ(t.tableName(), "groupRecord");
  EXPECT_EQ(t.debugHandler().name(), "QuipuTemp-groupRecord");
  EXPECT_TRUE(sink.contains("QelQuipuMap::entity() creating local QuipuWriter status/groupRecord"));
  EXPECT_EQ(t.classType(), "QelQuipuTest::Status");
  // No init() call comes first: the local writer created by the binding takes the write directly.
  t.impl()->write(Record(TRecord(3, 30)), true);
  EXPECT_TRUE(has(t, 3));
  bool found = false;
  EXPECT_EQ(t.impl()->lookup(TKey{3}, found, nullptr)->fwkKey(), TKey{3});
  sink.clear();
  EXPECT_TRUE(t.validateFiles());
  EXPECT_TRUE(sink.contains("QelQuipuMap::validateFiles() delegating to QuipuMap::validateFiles"));
}

TEST_F(Bound, TheBoundCallbacksEndInTheEntitysMembers) {
  Qel::Ptr<LoudStatus> s(new LoudStatus("status"));
  GroupTable& t = s->groupRecord;
  t.init(FrontEndTest::descriptor(QuipuType::writer, true));
  // The notify set is fired by hand, without any table change. Value changes, key changes and
  // removals all end in the one per-key operation, so ids 1, 2 and 3 arrive as 101, 102 and 103,
  // in that order.
  t.notifySet().valueChanged(Record(TRecord(1, 1)));
  t.notifySet().keyChanged(TKey{2});
  t.notifySet().keyRemoved(TKey{3});
  EXPECT_EQ(s->keys, (std::vector<uint32_t>{101, 102, 103})) << "the override is reached";
  t.notifySet().collection();
  EXPECT_EQ(s->collections, 1);
}

// One entity goes through all the steps in sequence, so each row's expectations depend on the
// state the previous row left behind; rows can't be reordered or dropped on their own.
TEST_F(Bound, ParentingReparentingAndOrphaning) {
  Qel::Ptr<Root> igmp(new Root("igmp"));
  Qel::Ptr<Root> other(new Root("other"));
  Qel::Ptr<Status> s(new Status("status"));
  GroupTable& t = s->groupRecord;
  Dovra::Platform::levelMaskIs("QuipuTemp-*", 1u << 5);
  Dovra::Platform::CaptureSink sink;

  // An entity that never had a parent loses none: it stays stand-alone.
  t.impl()->write(Record(TRecord(1, 1)), true);
  s->parentIs(nullptr);
  t.handleParent();
  EXPECT_TRUE(has(t, 1));
  EXPECT_EQ(t.path(), "status/groupRecord");

  struct Step {
    char const* what;
    Root* parent;
    std::string raised;
    std::string path;
    bool serves;  // a local writer (true) or the placeholder
  };
  // A second parent is refused while the first is in force, so the path stays under "igmp". Only
  // after the entity is orphaned, which returns the path to its stand-alone form, can "other" take
  // it.
  std::vector<Step> steps = {
      {"first parent", igmp.ptr(), "no exception", "igmp/status/groupRecord", true},
      {"another parent", other.ptr(), "Dovra::InvalidInitializeException: Entity status already initialized",
       "igmp/status/groupRecord", true},
      {"orphaned", nullptr, "no exception", "status/groupRecord", false},
      {"parented again", other.ptr(), "no exception", "other/status/groupRecord", true},
  };
  for (auto const& step : steps) {
    SCOPED_TRACE(step.what);
    // Entry 9 is a marker written before the move. It must be gone after a successful parenting,
    // which starts a new local writer, and still there after a refused one. The placeholder of an
    // orphan rejects writes, hence the type check.
    if (t.impl()->type() == QuipuType::writer) t.impl()->write(Record(TRecord(9, 9)), true);
    sink.clear();
    EXPECT_EQ(raised([&] { s->parentIs(step.parent); }), step.raised);
    EXPECT_EQ(t.path(), step.path);
    if (step.serves) {
      t.impl()->write(Record(TRecord(2, 2)), true);
      EXPECT_TRUE(has(t, 2));
      EXPECT_EQ(t.impl()->type(), QuipuType::writer);
    } else {
      // Entry 2 was written in the earlier serving steps, so its absence shows that the orphan's
      // placeholder holds none of the old content.
      EXPECT_FALSE(has(t, 2));
      EXPECT_EQ(raised([&] { t.impl()->write(Record(TRecord(2, 2)), true); }),
                "Dovra::NoPermissionException: write to read-only Quipu table");
      EXPECT_FALSE(t.initialized());
      EXPECT_EQ(t.watcher(), nullptr);
      EXPECT_TRUE(sink.contains("QelQuipuMap::handleParent(): status/groupRecord is now an orphan"));
    }
    if (step.raised == "no exception" && step.serves) {
      EXPECT_FALSE(has(t, 9)) << "a fresh local writer";
      // The old path is the stand-alone one in both rows that get here: the first parenting starts
      // from it, and orphaning has restored it before the last.
      EXPECT_TRUE(sink.contains("QelQuipuMap::handleParent(): old: status/groupRecord new: " + step.path));
    }
    if (step.raised != "no exception") {
      EXPECT_TRUE(has(t, 9)) << "a refused parent changes nothing";
    }
  }
}

TEST_F(Bound, HostileNamesAreRefusedBeforeAnythingChanges) {
  struct Case {
    std::string entity, table;
  };
  // Each row spoils one part only, either the entity name or the table name, so a refusal can be
  // traced to that part: parent references, a leading dot, slashes, empty names, a control
  // character and a 300-character component.
  std::vector<Case> cases = {
      {"..", "groupRecord"}, {".hidden", "groupRecord"}, {"a/b", "groupRecord"},     {"", "groupRecord"},
      {"x\x01y", "groupRecord"}, {"status", "../groupRecord"}, {"status", "group/Record"}, {"status", ""},
      {std::string(300, 'n'), "groupRecord"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.entity + " " + c.table);
    std::string const what =
        raised([&] { Qel::Ptr<Status> s(new Status(c.entity.c_str(), c.table.c_str())); });
    // rfind with position 0 serves as a starts-with test, leaving the rest of the message free to
    // vary with the offending path.
    EXPECT_EQ(what.rfind("Dovra::InvalidInitializeException: QelQuipuMap::entity() invalid table path", 0), 0u)
        << what;
  }
  // A parent whose full name is not a safe path: refused, the table kept.
  for (char const* parentName : {"..", ".x", "a//b"}) {
    SCOPED_TRACE(parentName);
    Qel::Ptr<Root> bad(new Root(parentName));
    Qel::Ptr<Status> s(new Status("status"));
    // The entry is written before the refused parenting, so finding it afterwards shows that the
    // same table is still serving and wasn't replaced by an empty one.
    s->groupRecord.impl()->write(Record(TRecord(1, 1)), true);
    std::string const what = raised([&] { s->parentIs(bad.ptr()); });
    EXPECT_EQ(what.rfind("Dovra::InvalidInitializeException: QelQuipuMap::handleParent() invalid table path", 0), 0u)
        << what;
    EXPECT_EQ(s->groupRecord.path(), "status/groupRecord");
    EXPECT_TRUE(has(s->groupRecord, 1));
    EXPECT_FALSE(s->groupRecord.parented());
    s->parentIs(nullptr);
  }
}

TEST_F(Bound, AnOpenedTableMovesWithItsDescriptorWhenFirstParented) {
  Qel::Ptr<Root> igmp(new Root("igmp"));
  Qel::Ptr<Status> s(new Status("status"));
  GroupTable& t = s->groupRecord;
  // Opened with an explicit descriptor, the table has files on disk, unlike the local writer it
  // had before; the slots file checked below proves it.
  t.init(FrontEndTest::descriptor(QuipuType::writer, false));
  t.impl()->write(Record(TRecord(1, 1)), true);
  ASSERT_EQ(::access((dirOf("status/groupRecord") + "/slots").c_str(), F_OK), 0);

  // The new place is taken by another writer: refused, the table as it was.
  {
    // Occupies the destination before the entity is parented, so the move fails at opening the new
    // table. Path, content and open state must then all be those from before the attempt.
    Quipu::QuipuWriter<TKey, Record, RecordOps> squatter(FrontEndTest::testHandler(), "igmp/status/groupRecord",
                                                         RecordOps(),
                                                         FrontEndTest::descriptor(QuipuType::writer, false));
    ASSERT_TRUE(squatter.initialize());
    EXPECT_NE(raised([&] { s->parentIs(igmp.ptr()); }), "no exception");
    EXPECT_EQ(t.path(), "status/groupRecord");
    EXPECT_TRUE(has(t, 1));
    EXPECT_TRUE(t.initialized());
    EXPECT_FALSE(t.parented());
    // Clears the parent after the failed attempt, and the cleanup then frees the destination; the
    // same parenting can now be tried again and must succeed.
    s->parentIs(nullptr);
    squatter.cleanup();
  }

  s->parentIs(igmp.ptr());
  EXPECT_EQ(t.path(), "igmp/status/groupRecord");
  EXPECT_TRUE(t.initialized());
  EXPECT_EQ(t.mode(), QuipuType::writer);
  EXPECT_EQ(t.rootPath(), dirOf("igmp/status/groupRecord"));
  // An opened table logs under a handler named after its full path, so the name follows the move;
  // an unopened one uses the "QuipuTemp-" name.
  EXPECT_EQ(t.debugHandler().name(), "Quipu-igmp/status/groupRecord");
  t.impl()->write(Record(TRecord(2, 2)), true);
  EXPECT_EQ(::access((dirOf("igmp/status/groupRecord") + "/slots").c_str(), F_OK), 0);
  EXPECT_EQ(t.classType(), "QelQuipuTest::Status");

  // A reader-mode table moves too, and follows the writer at its new place.
  Qel::Ptr<Status> r(new Status("reader"));
  r->groupRecord.init(FrontEndTest::descriptor(QuipuType::reader, false));
  Quipu::RootPath moved(FrontEndTest::testHandler(), "igmp/reader/groupRecord", true);
  // The file must exist at the new place before the reader is parented, because the mount status
  // is checked right after the move with no further attach call.
  SharedMem::FenixFile::write(FrontEndTest::testHandler(), moved.path(), 0x10001);
  r->parentIs(igmp.ptr());
  EXPECT_EQ(r->groupRecord.mountStatus(), 1u);
  EXPECT_EQ(r->groupRecord.rootPath(), dirOf("igmp/reader/groupRecord"));
}

TEST_F(Bound, WalkingByValue) {
  Qel::Ptr<Status> s(new Status("status"));
  GroupTable& t = s->groupRecord;
  using It = GroupTable::IteratorConst;
  {
    // On an empty table the iterator starts out invalid and its key is the default. A null table
    // is accepted too and behaves like an ended walk.
    It empty(&t);
    EXPECT_FALSE(empty.valid());
    EXPECT_EQ(empty.key(), TKey{0});
    It none(nullptr);
    EXPECT_FALSE(none.valid());
    EXPECT_FALSE(none.advance());
  }
  t.impl()->write(Record(TRecord(5, 50)), true);
  {
    It one(&t);
    ASSERT_TRUE(one.valid());
    EXPECT_EQ(one.key(), TKey{5});
    EXPECT_EQ(one->value, 50u);
    // advance() returns whether an entry was reached, so false marks the end; the key then falls
    // back to the default instead of keeping 5.
    EXPECT_FALSE(one.advance());
    EXPECT_EQ(one.key(), TKey{0});
  }
  for (uint32_t id : {1u, 9u, 3u}) t.impl()->write(Record(TRecord(id, id)), true);
  // Collected in a set because the walk order isn't the insertion order or the key order; only
  // completeness is checked. Entry 5 comes from the earlier write.
  std::set<uint32_t> walked;
  for (It it(&t); it.valid(); it.advance()) walked.insert(it.key().id);
  EXPECT_EQ(walked, (std::set<uint32_t>{1, 3, 5, 9}));
  {
    It at(&t, TKey{3});
    ASSERT_TRUE(at.valid());
    EXPECT_EQ(at.key(), TKey{3});
  }
  // An absent key: the iterator stands on the entry after it in walk order
  // (the writer's order is its own), or ends.
  std::vector<uint32_t> order;
  // With four entries, order holds indexes 0 to 3. Removing order[1] makes a start at that key
  // land on order[2]; removing order[3], the last, leaves nothing after it, so that iterator is
  // invalid.
  for (It it(&t); it.valid(); it.advance()) order.push_back(it.key().id);
  {
    t.impl()->remove(TKey{order[1]}, nullptr);
    It after(&t, TKey{order[1]});
    ASSERT_TRUE(after.valid());
    EXPECT_EQ(after.key(), TKey{order[2]});
    t.impl()->remove(TKey{order[3]}, nullptr);
    It end(&t, TKey{order[3]});
    EXPECT_FALSE(end.valid());
  }
  // Two entries, order[0] and order[2], are still in the table, so the non-const iterator has one
  // to stand on.
  GroupTable::Iterator mutableIt(&t);
  EXPECT_TRUE(mutableIt.valid());
}

TEST_F(Bound, AWalkOverADamagedReaderTableEndsAndLeavesItDetached) {
  Qel::Ptr<Status> s(new Status("groupRecordOwner"));
  GroupTable& t = s->groupRecord;
  t.init(FrontEndTest::descriptor(QuipuType::reader, false));
  for (uint32_t id : {1u, 2u, 3u}) Fakes::rows[id] = TRecord(id, id);
  Quipu::RootPath path(FrontEndTest::testHandler(), "groupRecordOwner/groupRecord", true);
  SharedMem::FenixFile::write(FrontEndTest::testHandler(), path.path(), 0x10001);
  t.tryAttach();
  ASSERT_EQ(t.mountStatus(), 1u);
  // The iterator has to be valid before the damage is switched on, so that the failure strikes in
  // the middle of a walk and not at its start.
  GroupTable::IteratorConst it(&t);
  ASSERT_TRUE(it.valid());
  Fakes::corrupt = true;
  EXPECT_FALSE(it.advance());
  EXPECT_FALSE(it.valid());
  // Reset before the last checks: the table must stay detached although its data reads well again,
  // so even key 2, which is among the rows, isn't found. The flag is static and would otherwise
  // also reach later tests.
  Fakes::corrupt = false;
  EXPECT_EQ(t.mountStatus(), 0u);
  GroupTable::IteratorConst again(&t, TKey{2});
  EXPECT_FALSE(again.valid());
}

}  // namespace QelQuipuTest
