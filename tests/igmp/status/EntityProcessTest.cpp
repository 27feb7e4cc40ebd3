// One process publishes a status entity with its four tables as writers;
// this process opens them through its own status entity under the same
// names and follows every write, overwrite, removal (by key and by
// iterator), direct commit, growth and delete-all, step by step. After each
// step its copies equal what a stand-alone entity made of the same steps,
// and its notifiees heard every key the step changed (a plain reader reads
// on demand and delivers nothing).
#include <algorithm>
#include <memory>

#include "Dovra/EventLoop.h"
#include "StatusEntityFixture.h"
#include "support/Following.h"
#include "support/StepPeer.h"

namespace StatusEntityTest {
namespace {

using Dovra::Platform::EventLoop;
using Quipu::QuipuType;

// The modes this process follows the writer in. With the shadow built, add
// QuipuType::shadow and QuipuType::keyshadow here.
QuipuType const kFollowers[] = {QuipuType::reader};

constexpr int kSteps = 7;

// Step `n` of the changes the writer makes (the same on any entity).
void step(Status& s, int n) {
  switch (n) {
    case 0:
      for (int i = 0; i < 50; ++i) {
        s.groupRecordIs(groupSample(i, 1));
        s.sourceRecordIs(sourceSample(i, 1));
      }
      for (int i = 0; i < 5; ++i) {
        s.querierStatisticsRecordIs(querierSample(i, 1));
        s.packetStatisticsRecordIs(packetSample(i, 1));
      }
      break;
    case 1:  // overwrites
      for (int i = 0; i < 10; ++i) s.groupRecordIs(groupSample(i * 3, 2));
      s.querierStatisticsRecordIs(querierSample(2, 2));
      s.packetStatisticsRecordIs(packetSample(3, 2));
      break;
    case 2:  // removals by key and by iterator
      for (int i = 0; i < 5; ++i) s.groupRecordDel(groupSample(i * 7, 0).key());
      for (int i = 0; i < 5; ++i) {
        Igmp::Quipu::SourceRecordTable::Iterator it(&s.sourceRecord, sourceSample(i * 2, 0).key());
        s.sourceRecordDel(it);
      }
      s.querierStatisticsRecordDel(querierSample(4, 0).key());
      break;
    case 3: {  // records written in place: a new one and an update
      auto* fresh = s.groupRecord.impl()->directWrite(groupSample(100, 0).key());
      *fresh = groupSample(100, 3);
      s.groupRecordCommit(fresh);
      auto* updated = s.packetStatisticsRecord.impl()->directUpdate(packetSample(1, 0).key());
      updated->v1QueriesSentIs(33);
      s.packetStatisticsRecordCommit(updated);
      break;
    }
    case 4:  // growth: the followers remap
      for (int i = 200; i < 2200; ++i) s.groupRecordIs(groupSample(i, 4));
      break;
    case 5:
      s.groupRecordDelAll();
      s.packetStatisticsRecordDelAll();
      break;
    case 6:
      for (int i = 0; i < 3; ++i) s.groupRecordIs(groupSample(i, 6));
      s.sourceRecordDelAll();
      s.querierStatisticsRecordDelAll();
      break;
  }
}

// A root and its status entity, as every process that uses the tables
// makes them: same names, same paths.
struct Tree {
  Qel::Ptr<Root> root{new Root("igmp")};
  Qel::Ptr<Status> status = Igmp::Quipu::statusFactory("quipuStatus");
  Tree() { status->parentIs(root.ptr()); }
  ~Tree() { status->parentIs(nullptr); }
  template <typename F>
  void eachTable(F const& f) {
    f(status->groupRecord);
    f(status->sourceRecord);
    f(status->querierStatisticsRecord);
    f(status->packetStatisticsRecord);
  }
};

// The publishing process's side: the four tables opened as writers, each
// step applied on request; the files removed at the end.
struct Publisher : TestSupport::StepPeer::Body {
  Tree w;
  Publisher() {
    w.eachTable([](auto& t) { t.init(QuipuType::writer, false, 1u << 14); });
  }
  ~Publisher() override {
    w.eachTable([](auto& t) { t.cleanupAndDetach(); });
  }
  void step(int n) override { StatusEntityTest::step(*w.status, n); }
};

template <typename Table>
std::vector<std::string> sortedTexts(Table const& t) {
  std::vector<std::string> out;
  for (auto const& v : StatusFixture::entries(t)) out.push_back(Igmp::Quipu::valueToStrep(v).stringValue());
  std::sort(out.begin(), out.end());
  return out;
}

struct Follow : StatusFixture, ::testing::WithParamInterface<QuipuType> {};

TEST_P(Follow, EveryChangeOfTheWriterReachesTheOtherProcess) {
  QuipuType const mode = GetParam();
  TestSupport::StepPeer writer([] { return std::make_unique<Publisher>(); });
  ASSERT_TRUE(writer.ready());

  Tree follower;
  follower.eachTable([&](auto& t) { t.init(mode, false, 0); });
  follower.eachTable([](auto& t) { ASSERT_NE(t.mountStatus(), 0u) << t.path(); });
  Qel::Ptr<Recorder> heard = listen(follower.status.ptr());

  // The same steps on a stand-alone entity: what the copies must equal and
  // the keys each step changes.
  Qel::Ptr<Status> model = Igmp::Quipu::statusFactory("model");
  Qel::Ptr<Recorder> changed = listen(model.ptr());

  auto equal = [&] {
    return sortedTexts(follower.status->groupRecord) == sortedTexts(model->groupRecord) &&
           sortedTexts(follower.status->sourceRecord) == sortedTexts(model->sourceRecord) &&
           sortedTexts(follower.status->querierStatisticsRecord) == sortedTexts(model->querierStatisticsRecord) &&
           sortedTexts(follower.status->packetStatisticsRecord) == sortedTexts(model->packetStatisticsRecord);
  };
  for (int n = 0; n < kSteps; ++n) {
    SCOPED_TRACE("step " + std::to_string(n));
    ASSERT_TRUE(writer.run(n));
    step(*model, n);
    TestSupport::expectFollowed(mode, equal, heard->events, changed->take());
  }
  EXPECT_EQ(StatusFixture::entries(follower.status->groupRecord).size(), 3u);
  EXPECT_TRUE(StatusFixture::entries(follower.status->packetStatisticsRecord).empty());

  EXPECT_EQ(writer.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, Follow, ::testing::ValuesIn(kFollowers), TestSupport::modeName);

}  // namespace
}  // namespace StatusEntityTest
