// A shadow's walks over a table that a writer in a child process changes
// throughout: the first walk (copying the slots, building the index,
// reporting) and a comparing walk (after a queue overrun) run in time
// slices of one slot or a few entries each, and the writer makes changes
// (inserts, overwrites, removals, a slot shrink) while every slice waits
// for it. The owner's callbacks check that no change is reported twice or
// out of order (a key's generation only rises) and that no key leaves that
// was not there; at the end the owner's rows, the shadow's copy and the
// writer's table are equal, so no change is missing either.
#include <cstdint>
#include <string>

#include "ShadowProcessParts.h"

namespace ShadowTableTest {
namespace {

struct WalkProcess : ShadowProcessFixture {
  WalkProcess() : ShadowProcessFixture("walkprocess") {}

  void SetUp() override {
    ShadowProcessFixture::SetUp();
    // The owner hears of changes once the table is ready (the first walk
    // reports to the front end's no-op set): it reads the table then.
    owner.contentsAtCollection = [this] { return walkOf(*t->impl()); };
  }
  // A table whose walks hand over one slot (or a few entries of the index
  // build) per turn of the event loop.
  void open(Quipu::QuipuType mode) {
    Quipu::MapDescriptor md;
    md.mode = mode;
    md.localMem = false;
    md.asynchronous = true;
    t->init(md);  // the first walk is scheduled, not run yet
    t->yieldTimeIs(1e-9);
    t->sampleIs(0);
  }
  bool walking() const { return t->shadow() != nullptr && !t->shadow()->syncer().done(); }
  // Rounds of `changes` random changes by the writer, each while the walk
  // is paused, then `slices` turns of the event loop (slices of the walk),
  // until the walk is complete: how many rounds that took.
  int changeWhileWalking(TableWriterProcess& w, uint32_t changes, int slices) {
    int rounds = 0;
    while (walking() && rounds < 100000) {
      // The shadow's own switch: the front end allows its clients to pause
      // only a table that is ready.
      t->shadow()->notifying(false);
      w.order("run " + std::to_string(changes));
      t->shadow()->notifying(true);
      for (int i = 0; i < slices && walking(); ++i) EventLoop::current().runOnce(0);
      ++rounds;
    }
    // The queue is consumed in slices of the usual size.
    t->yieldTimeIs(0.05);
    t->sampleIs(8);
    return rounds;
  }
  bool caughtUp(Settled const& s) {
    return EventLoop::current().runUntil([&] { return t->sequence() == s.sequence && t->quiesced(); }, 120.0);
  }
  // The copy equals the writer's table; so do the owner's rows, built from
  // the values it was told of (a keyshadow's owner hears of keys only, and
  // reads values when it looks, so its rows say nothing).
  void expectEqualTo(Settled const& s, bool values) {
    EXPECT_EQ(digestOf(walkOf(*t->impl())), s.digest);
    EXPECT_EQ(t->impl()->members(), s.size);
    if (!values) return;
    EXPECT_EQ(digestOf(owner.rows), s.digest);
    for (auto const& f : owner.faults) ADD_FAILURE() << f;
  }
};

TEST_F(WalkProcess, FirstAndComparingWalksOverATableChangedThroughoutEndEqualWithEachChangeReportedOnce) {
  for (auto mode : {Quipu::QuipuType::shadow, Quipu::QuipuType::keyshadow}) {
    bool const values = mode == Quipu::QuipuType::shadow;
    SCOPED_TRACE(values ? "shadow" : "keyshadow");
    startOver();
    TablePlan plan;
    plan.keys = 6000;
    plan.initial = 3000;
    TableWriterProcess w(plan);
    ASSERT_NE(w.fenix(), 0u);

    // The first walk: the writer changes the table while the slots are
    // copied, while the index is built and while the entries are reported.
    open(mode);
    ASSERT_TRUE(walking());
    EXPECT_GE(changeWhileWalking(w, 40, 400), 10);
    auto s = w.settle();
    ASSERT_TRUE(s);
    ASSERT_TRUE(caughtUp(*s));
    EXPECT_EQ(owner.collections, 1u);
    expectEqualTo(*s, values);

    // A comparing walk: the shadow falls behind a pruned queue, reconnects,
    // and walks in slices while the writer keeps changing the table.
    t->shadow()->conquer().doCloseWriterConnection(true);
    w.order("touch 0 200 " + std::to_string(10 * Quipu::Conquer::initialCapacity()));
    s = w.settle();
    ASSERT_TRUE(s);
    ASSERT_GT(s->prunes, 0u);
    uint64_t const valuesBefore = owner.values;
    t->mounter()->notify("test", 0);  // the remount decision of a lost connection
    t->yieldTimeIs(1e-9);
    t->sampleIs(0);
    ASSERT_TRUE(EventLoop::current().runUntil([&] { return walking(); }, 30.0));
    EXPECT_GE(changeWhileWalking(w, 40, 400), 10);
    s = w.settle();
    ASSERT_TRUE(s);
    ASSERT_TRUE(caughtUp(*s));
    EXPECT_EQ(t->readerCounters().resyncs, 1u);
    // A key reported again at a generation it was reported at (a key the
    // comparing walk found unchanged, or a change reported by the walk and
    // again by the queue) is one of the owner's faults.
    expectEqualTo(*s, values);
    if (values) {
      EXPECT_GT(owner.values, valuesBefore);
    }
  }
}

}  // namespace
}  // namespace ShadowTableTest
