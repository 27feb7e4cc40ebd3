// Damaged shared memory met by the status entity's table operations: on a
// writer's table the table's exception leaves the operation; on a reader's
// table the table detaches and leaves its marker, and then a write, removal
// or commit ends in its assertion while a delete-all and a lookup end
// quietly. First with an implementation that finds damage everywhere, then
// with a real writer's slot file damaged under a writer and two readers.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "Qel/GenericIfImpl.h"
#include "Quipu/SlotTable.h"
#include "Quipu/Util.h"
#include "StatusEntityFixture.h"

namespace StatusEntityTest {
namespace {

using Igmp::Quipu::GroupRecordTable;
using Quipu::QuipuType;

// An implementation that meets damaged memory in every read and change.
template <typename Table>
class Damaged : public Table::Impl {
  using V = typename Table::ValueType;
  using K = typename Table::KeyType;

 public:
  explicit Damaged(Table& t) : Table::Impl(t.ops()), root_(t.debugHandler(), t.path(), false) {
    this->initialized = true;
  }
  bool initialize() override { return this->initialized = true; }
  void detach() override { this->initialized = false; }
  V const* write(V const&, bool) override { throw damage("write"); }
  bool remove(K const&, V*) override { throw damage("remove"); }
  V* directWrite(K const&) override { return &scratch_; }
  void directCommit() override { throw damage("directCommit"); }
  V const* lookup(K const&, bool&, void*) const override { throw damage("lookup"); }
  bool first(V&, Quipu::IterHint&) const override { throw damage("first"); }
  bool next(K const&, V&, Quipu::IterHint&) const override { throw damage("next"); }
  uint32_t members() const override { return 1; }
  uint32_t minSize() const override { return 1; }
  uint32_t maxSize() const override { return 100; }
  uint32_t capacity() const override { return 100; }
  QuipuType type() const override { return QuipuType::reader; }
  Quipu::RootPath rootPath() const override { return root_; }
  std::string quipuName() const override { return root_.quipuName(); }
  int mountStatus() const override { return this->initialized ? 1 : 0; }

  static std::string message(char const* operation) {
    return std::string("Dovra::CorruptionDetectedException(\"Damaged::") + operation + "() bad chain\")";
  }

 private:
  static Dovra::CorruptionDetectedException damage(char const* operation) {
    return Dovra::CorruptionDetectedException(std::string("Damaged::") + operation + "() bad chain", true);
  }
  Quipu::RootPath root_;
  V scratch_{};
};

// The table's implementation, reached as the front end holds it.
template <typename Table>
struct ImplOf : Table {
  static constexpr auto member = &ImplOf::impl_;
};
template <typename Table>
auto& implOf(Table& t) {
  return t.*ImplOf<Table>::member;
}

// What raised() says, with the place an assertion names.
std::string raisedWithPlace(std::function<void()> const& body) {
  std::string where;
  std::string const what = raised([&] {
    try {
      body();
    } catch (Dovra::AssertException const& e) {
      where = " (" + e.file() + " " + e.function() + " " + std::to_string(e.line()) + ")";
      throw;
    }
  });
  return what + where;
}

std::string fileText(std::string const& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Qel::Ptr<Qel::GenericIf const> reflect(Status* s) {
  return Status::_qelType.genericIf(static_cast<Qel::Entity*>(s));
}

struct Corruption : StatusFixture {
  void SetUp() override {
    StatusFixture::SetUp();
    Dovra::Platform::EventLoop::current().manualClockIs(true);
  }
  void TearDown() override {
    StatusFixture::TearDown();
    Dovra::Platform::EventLoop::current().manualClockIs(false);
  }
  std::string root() const { return dir.path() + "/quipuStatus/groupRecord"; }
  std::string marker() const { return fileText(root() + "/" + Quipu::Util::CORRUPTION_FILE); }
};

TEST_F(Corruption, EachOperationInWriterAndReaderMode) {
  GroupIntfKey const key = sampleGroup().key();
  struct Case {
    char const* what;
    std::function<void(Status&)> run;
    char const* damaged;  // the implementation's operation that meets the damage
    std::string inReader;  // the outcome on a reader's table
    char const* counts;
  };
  std::vector<Case> const cases = {
      {"set", [](Status& s) { s.groupRecordIs(sampleGroup()); }, "write",
       "assert: QuipuMap::safeWrite() in no man's land (Quipu/QuipuMap safeWrite 493)", "1/0/0"},
      {"new", [](Status& s) { s.newGroupRecord(sampleGroup()); }, "write",
       "assert: QuipuMap::safeWrite() in no man's land (Quipu/QuipuMap safeWrite 493)", "0/0/0"},
      {"delete", [&](Status& s) { s.groupRecordDel(key); }, "remove",
       "assert: QuipuMap::safeRemove() in no man's land (Quipu/QuipuMap safeRemove 472)", "0/1/0"},
      {"commit",
       [&](Status& s) {
         auto* slot = s.groupRecord.impl()->directWrite(key);
         *slot = sampleGroup();
         s.groupRecordCommit(slot);
       },
       "directCommit", "assert: QuipuMap::directCommit() in no man's land (Quipu/QuipuMap directCommit 542)",
       "1/0/0"},
      {"delete-all", [](Status& s) { s.groupRecordDelAll(); }, "first", "no exception", "0/0/0"},
      {"reflective read",
       [&](Status& s) {
         auto const r = reflect(&s)->attributeOp("groupRecord", Qel::GenericIf::opRead, const_cast<GroupIntfKey*>(&key));
         EXPECT_EQ(Qel::genericValue<GroupRecord>(*r), GroupRecord()) << "the default record";
       },
       "lookup", "no exception", "0/0/0"},
  };
  for (QuipuType const mode : {QuipuType::writer, QuipuType::reader}) {
    Qel::Ptr<Status> s = Igmp::Quipu::statusFactory("quipuStatus");
    GroupRecordTable& t = s->groupRecord;
    t.init(mode, false, 100);
    std::filesystem::create_directories(root());  // where a reader leaves its marker
    Qel::Ptr<Recorder> r = listen(s.ptr());
    for (Case const& c : cases) {
      SCOPED_TRACE(std::string(mode == QuipuType::writer ? "writer: " : "reader: ") + c.what);
      auto kept = std::move(implOf(t));
      implOf(t) = std::make_unique<Damaged<GroupRecordTable>>(t);
      ::unlink((root() + "/" + Quipu::Util::CORRUPTION_FILE).c_str());
      TableCounts const n("groupRecord");
      std::string const got = raisedWithPlace([&] { c.run(*s); });
      EXPECT_EQ(n.all(), c.counts);
      EXPECT_TRUE(r->take().empty()) << "nothing is notified";
      if (mode == QuipuType::writer) {
        EXPECT_EQ(got, "Dovra::CorruptionDetectedException: QuipuMap::corruptionDetected() " + root() + " " +
                           Damaged<GroupRecordTable>::message(c.damaged));
        EXPECT_EQ(t.mountStatus(), 1u) << "a writer stays attached";
        EXPECT_EQ(marker(), "");
      } else {
        EXPECT_EQ(got, c.inReader);
        EXPECT_EQ(t.mountStatus(), 0u) << "a reader detaches";
        EXPECT_EQ(marker(), Damaged<GroupRecordTable>::message(c.damaged) + "\n");
        EXPECT_TRUE(t.mounter()->timerArmed()) << "and tries again later";
      }
      implOf(t) = std::move(kept);
    }
    if (mode == QuipuType::writer) t.cleanupAndDetach();
  }
}

// Clears the occupied bit of every slot of a group table's slot file: every
// entry the chains lead to is then an unoccupied slot, which writer and
// readers take for damage.
void unoccupyEverySlot(std::string const& slotsFile) {
  using Table = Quipu::SlotTable<Igmp::Quipu::GroupRecordValue>;
  int const fd = ::open(slotsFile.c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << slotsFile;
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  size_t const size = size_t(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  char* const bytes = static_cast<char*>(map);
  for (size_t at = Table::headerSize; at + Table::slotSize <= size; at += Table::slotSize) {
    auto* status = reinterpret_cast<uint32_t*>(bytes + at + 8);
    *status &= ~Table::OCCUPIED;
  }
  ::munmap(map, size);
  ::close(fd);
}

TEST_F(Corruption, ADamagedSlotFileUnderAWriterAndItsReaders) {
  // The writer's entity and two readers' under the same names (parents of
  // the same name give the same paths).
  Qel::Ptr<Root> writerRoot(new Root("igmp")), readerRoot(new Root("igmp")), otherRoot(new Root("igmp"));
  Qel::Ptr<Status> w = Igmp::Quipu::statusFactory("quipuStatus");
  Qel::Ptr<Status> a = Igmp::Quipu::statusFactory("quipuStatus");
  Qel::Ptr<Status> b = Igmp::Quipu::statusFactory("quipuStatus");
  w->parentIs(writerRoot.ptr());
  a->parentIs(readerRoot.ptr());
  b->parentIs(otherRoot.ptr());
  w->groupRecord.init(QuipuType::writer, false, 1000);
  for (int i = 0; i < 20; ++i) w->groupRecordIs(groupSample(i, i));
  a->groupRecord.init(QuipuType::reader, false, 0);
  b->groupRecord.init(QuipuType::reader, false, 0);
  ASSERT_EQ(a->groupRecord.mountStatus(), 1u);
  ASSERT_EQ(b->groupRecord.mountStatus(), 1u);
  GroupIntfKey key = groupSample(3, 3).key();
  auto const found = reflect(a.ptr())->attributeOp("groupRecord", Qel::GenericIf::opRead, &key);
  ASSERT_EQ(Qel::genericValue<GroupRecord>(*found), groupSample(3, 3));

  std::string const root = dir.path() + "/igmp/quipuStatus/groupRecord";
  unoccupyEverySlot(root + "/slots");

  // A reader's lookup: the default record, the table detached, the marker.
  auto const none = reflect(a.ptr())->attributeOp("groupRecord", Qel::GenericIf::opRead, &key);
  EXPECT_EQ(Qel::genericValue<GroupRecord>(*none), GroupRecord());
  EXPECT_EQ(a->groupRecord.mountStatus(), 0u);
  std::string const marker = fileText(root + "/" + Quipu::Util::CORRUPTION_FILE);
  EXPECT_EQ(marker.rfind("Dovra::CorruptionDetectedException(", 0), 0u) << marker;

  // Another reader's delete-all: the walk ends at the damage, quietly.
  TableCounts const n("groupRecord");
  EXPECT_EQ(raised([&] { b->groupRecordDelAll(); }), "no exception");
  EXPECT_EQ(b->groupRecord.mountStatus(), 0u);
  EXPECT_EQ(n.all(), "0/0/0");

  // The writer's own operations raise the table's exception.
  for (auto const& op : std::vector<std::function<void()>>{[&] { w->groupRecordIs(groupSample(3, 4)); },
                                                           [&] { w->groupRecordDel(key); },
                                                           [&] { w->groupRecordDelAll(); }}) {
    std::string const what = raised(op);
    EXPECT_EQ(what.rfind("Dovra::CorruptionDetectedException: QuipuMap::corruptionDetected() " + root + " ", 0), 0u)
        << what;
  }
  EXPECT_EQ(w->groupRecord.mountStatus(), 1u);
  w->groupRecord.cleanupAndDetach();
  for (Status* s : {w.ptr(), a.ptr(), b.ptr()}) s->parentIs(nullptr);
}

}  // namespace
}  // namespace StatusEntityTest
