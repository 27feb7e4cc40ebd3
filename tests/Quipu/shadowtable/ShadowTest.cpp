// The shadow table over a real writer on the same event loop, with a model
// store: the first walk and readiness, following the queue, notifications
// off before the first walk, reconnecting, the sequence check, the comparing resync after the writer pruned past the
// shadow, failures of the first initialize (nothing left live, nothing
// leaked), detach and the interface's answers, and a slot whose LOOKASIDE
// bit stays set over another slot's record.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "ShadowTableFixture.h"
#include "support/Reasons.h"

namespace ShadowTableTest {
namespace {

// Over the model store or the real stores (RealShadow).
template <typename S>
struct ShadowOver : ShadowTable {
  using Shadow = ShadowOver;
  std::unique_ptr<Writer> writer;
  std::unique_ptr<S> shadow;

  void SetUp() override {
    ShadowTable::SetUp();
    writer = std::make_unique<Writer>();
  }
  void TearDown() override {
    shadow.reset();
    if (writer) writer->writer().cleanup();  // the next case starts anew
    writer.reset();
    ShadowTable::TearDown();
  }
  // The shadow follows the writer: consumption enabled and every change
  // acknowledged.
  bool following() {
    return run([&] { return shadow->conquer().enabled && writer->acknowledged(); });
  }
  // The callbacks' copy equals the writer's table once it caught up.
  void expectEqual() {
    ASSERT_TRUE(following());
    EXPECT_EQ(frontEnd.contents.rows, writer->contents());
    EXPECT_EQ(frontEnd.contents.unknownRemovals, 0u);
    EXPECT_EQ(shadow->members(), writer->contents().size());
  }
  std::unique_ptr<S> make(uint32_t flags = 0) { return newShadow<S>(flags); }
  // A shadow that followed the writer, then lost its connection without a
  // word to the front end: the writer no longer waits for it.
  void followUnseen() {
    attach();
    expectEqual();
    shadow->conquer().doCloseWriterConnection(true);
    ASSERT_TRUE(run([&] { return writer->writer().conquerWriter().connectedReaders() == 0; }));
    frontEnd.contents.clearCounts();
  }
  void attach(uint32_t flags = 0) {
    shadow = make(flags);
    ASSERT_TRUE(shadow->initialize());
  }
  // Read-only mappings of this process into the table's directory: the
  // shadow's (the writer's are read-write).
  size_t tableMappings() const {
    std::ifstream maps("/proc/self/maps");
    size_t n = 0;
    for (std::string line; std::getline(maps, line);) {
      std::string range, perms;
      std::istringstream(line) >> range >> perms;
      if (perms == "r--s" && line.find(frontEnd.rootPath + "/") != std::string::npos) ++n;
    }
    return n;
  }
};

using RealShadow = Quipu::QuipuShadow<IdKey, SelfCheckRecord, TestFrontEnd, CheckOps>;
template <typename S>
using Shadows = ShadowOver<S>;
using ShadowKinds = ::testing::Types<ModelShadow, RealShadow>;
TYPED_TEST_SUITE(Shadows, ShadowKinds);
using Shadow = ShadowOver<ModelShadow>;

TYPED_TEST(Shadows, AFirstAttachToAQueueThatNeverHeldANotificationWalksNothingAndFollows) {
  this->attach();
  EXPECT_EQ(this->frontEnd.readySignals, (std::vector<bool>{true}));
  EXPECT_EQ(this->shadow->mountStatus(), 2);
  EXPECT_EQ(this->shadow->syncStartSequence(), 0u);
  EXPECT_TRUE(this->traces.contains("Syncer::sync() Synchronizing, resync:0 asynchronous:0 numSlots:0"));
  for (uint32_t k = 0; k < 50; ++k) this->writer->put(k);
  this->expectEqual();
  EXPECT_EQ(this->frontEnd.contents.added, 50u);
  EXPECT_EQ(this->frontEnd.contents.changed, 0u);
  EXPECT_EQ(this->shadow->sequence(), this->writer->writer().sequence());
  EXPECT_TRUE(this->shadow->quiesced());
  EXPECT_EQ(this->frontEnd.readySignals.size(), 1u);
}

TYPED_TEST(Shadows, TheFirstWalkReportsEveryEntryOnceThenTheQueueCarriesEachChange) {
  for (bool asynchronous : {false, true}) {
    SCOPED_TRACE(asynchronous ? "asynchronous" : "synchronous");
    this->TearDown();
    this->SetUp();
    this->frontEnd.reset();
    for (uint32_t k = 0; k < 300; ++k) this->writer->put(k);
    for (uint32_t k = 0; k < 300; k += 3) this->writer->drop(k);
    for (uint32_t k = 1; k < 300; k += 3) this->writer->put(k);
    this->attach(asynchronous ? 2u : 0u);
    if (asynchronous) {
      // The walk runs from the event loop, after initialize().
      EXPECT_TRUE(this->frontEnd.readySignals.empty());
      EXPECT_EQ(this->frontEnd.contents.reports(), 0u);
      ASSERT_TRUE(run([&] { return !this->frontEnd.readySignals.empty(); }));
    }
    EXPECT_EQ(this->frontEnd.readySignals, (std::vector<bool>{true}));
    EXPECT_EQ(this->frontEnd.contents.rows, this->writer->contents());
    EXPECT_EQ(this->frontEnd.contents.added, 200u);
    EXPECT_EQ(this->frontEnd.contents.reports(), 200u);
    auto const c = this->shadow->readerCounters();
    EXPECT_EQ(c.syncSequence(), this->writer->writer().sequence());
    EXPECT_EQ(c.sequence(), this->writer->writer().sequence());
    EXPECT_EQ(c.resyncs, 0u);

    this->frontEnd.contents.clearCounts();
    for (uint32_t k = 0; k < 100; ++k) this->writer->put(k);  // 33 new, 67 changed
    for (uint32_t k = 200; k < 250; ++k) this->writer->drop(k);
    this->expectEqual();
    EXPECT_EQ(this->frontEnd.contents.added, 34u);
    EXPECT_EQ(this->frontEnd.contents.changed, 66u);
    EXPECT_EQ(this->frontEnd.contents.removed, 33u);
    EXPECT_EQ(this->frontEnd.readySignals.size(), 1u);
  }
}

TYPED_TEST(Shadows, AWalkAskedForWhileNotificationsAreOffWaitsAndCompletesWhenTheyComeBack) {
  for (bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "a queue that never held a notification" : "entries");
    this->TearDown();
    this->SetUp();
    this->frontEnd.reset();
    if (!empty) {
      for (uint32_t k = 0; k < 20; ++k) this->writer->put(k);
    }
    this->shadow = this->make();
    this->shadow->notifying(false);
    ASSERT_TRUE(this->shadow->initialize());
    loopTurns();
    EXPECT_TRUE(this->frontEnd.readySignals.empty());
    EXPECT_EQ(this->frontEnd.contents.reports(), 0u);
    EXPECT_FALSE(this->shadow->syncer().done());
    this->shadow->notifying(true);
    ASSERT_TRUE(run([&] { return !this->frontEnd.readySignals.empty(); }));
    this->writer->put(99);
    this->expectEqual();
  }
}

TYPED_TEST(Shadows, AReconnectToTheSameWriterSendsTheAppliedSequenceAndComparesTheCopyOnce) {
  for (uint32_t k = 0; k < 30; ++k) this->writer->put(k);
  this->attach();
  this->expectEqual();
  // Connected: initialize() does nothing else.
  uint32_t const connections = this->shadow->readerCounters().connections;
  EXPECT_TRUE(this->shadow->initialize());
  EXPECT_EQ(this->shadow->readerCounters().connections, connections);

  // The writer goes (its files stay): the lost connection reaches the
  // front end, which reconnects the same shadow.
  this->writer->stop();
  ASSERT_TRUE(run([&] { return this->frontEnd.disconnects == 1; }));
  EXPECT_EQ(this->shadow->mountStatus(), 1);
  EXPECT_TRUE(this->shadow->initialize());  // no writer yet: still 1
  EXPECT_EQ(this->shadow->mountStatus(), 1);

  this->writer->start();  // the same fenix, the same files
  this->frontEnd.contents.clearCounts();
  EXPECT_TRUE(this->shadow->initialize());
  EXPECT_EQ(this->shadow->mountStatus(), 2);
  EXPECT_TRUE(this->traces.contains("QuipuShadow::doInitialize() now connected, seq:" +
                              std::to_string(this->shadow->sequence())));
  // Not quiesced before the comparing walk the writer's acknowledgement
  // starts has completed.
  EXPECT_FALSE(this->shadow->quiesced());
  for (uint32_t k = 25; k < 35; ++k) this->writer->put(k);
  this->expectEqual();
  EXPECT_EQ(this->frontEnd.contents.reports(), 10u);  // the walk found nothing else
  EXPECT_EQ(this->shadow->readerCounters().resyncs, 1u);
  EXPECT_TRUE(this->traces.contains("QuipuShadow::resync() Out-of-sync, re-synchronizing local shadow  latestSeq:"));
  EXPECT_EQ(this->frontEnd.readySignals.size(), 1u);
}

TYPED_TEST(Shadows, AWriterWhoseNewestSequenceLiesBelowTheAppliedOneIsCorruption) {
  for (uint32_t k = 0; k < 10; ++k) this->writer->put(k);
  this->attach();
  this->expectEqual();
  uint64_t const writerSeq = this->writer->writer().sequence();
  this->writer->stop();
  ASSERT_TRUE(run([&] { return this->frontEnd.disconnects == 1; }));
  // As if this shadow had applied changes the restarted writer never made.
  this->shadow->reader().counters().sequenceIs(writerSeq + 5);
  this->writer->start();
  EXPECT_FALSE(this->shadow->initialize());
  std::string const text = "QuipuShadow::doInitialize() bad reader sequence:" + std::to_string(writerSeq + 5) +
                           " writer sequence:" + std::to_string(writerSeq);
  ASSERT_EQ(this->frontEnd.corruptions.size(), 1u);
  EXPECT_EQ(this->frontEnd.corruptions[0], "Dovra::CorruptionDetectedException(\"" + text + "\")");
  EXPECT_EQ(this->marker(), this->frontEnd.corruptions[0] + "\n");
  EXPECT_EQ(this->shadow->mountStatus(), 0);
  EXPECT_EQ(this->tableMappings(), 0u);
}

TYPED_TEST(Shadows, AWriterThatPrunedPastTheShadowLeadsToOneComparingWalkThatReportsOnlyChanges) {
  for (uint32_t k = 0; k < 200; ++k) this->writer->put(k);
  this->followUnseen();
  // The writer prunes far past what the shadow reported.
  uint32_t const page = Quipu::Conquer::initialCapacity();
  for (uint32_t i = 0; i < 4 * page; ++i) this->writer->put(i % 20);  // 20 keys changed
  for (uint32_t k = 190; k < 200; ++k) this->writer->drop(k);          // 10 removed
  for (uint32_t k = 500; k < 505; ++k) this->writer->put(k);           // 5 added
  ASSERT_GT(this->writer->writer().writerCounters().prunes, 0u);

  EXPECT_TRUE(this->shadow->initialize());  // reconnects; the ACK finds the prune point beyond it
  this->expectEqual();
  EXPECT_EQ(this->shadow->readerCounters().resyncs, 1u);
  EXPECT_EQ(this->frontEnd.contents.changed, 20u);
  EXPECT_EQ(this->frontEnd.contents.removed, 10u);
  EXPECT_EQ(this->frontEnd.contents.added, 5u);
  EXPECT_TRUE(this->traces.contains("QuipuShadow::resync() Out-of-sync, re-synchronizing local shadow  latestSeq:"));
  // Consumption resumed after the walk.
  this->writer->put(7);
  this->expectEqual();
  EXPECT_EQ(this->frontEnd.readySignals.size(), 1u);
}

TEST_F(Shadow, AFirstInitializeThatFailsLeavesNothingMappedOrConnectedAndRepeatsWithoutLeaking) {
  for (uint32_t k = 0; k < 30; ++k) writer->put(k);
  struct Case {
    char const* what;
    std::function<void()> arrange;
    size_t reports;
  };
  Case const cases[] = {
      {"the store cannot start", [] { Model::failInitialize = true; }, 0},
      {"corruption in the synchronous first walk",
       [] { Model::corruptAt = [](uint32_t slot) { return slot == 5; }; }, 1},
  };
  size_t const before = tableMappings();
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    shadow.reset();
    Model::reset();
    frontEnd.corruptions.clear();
    frontEnd.readySignals.clear();
    c.arrange();
    shadow = newShadow();
    for (int attempt = 0; attempt < 5; ++attempt) {
      EXPECT_FALSE(shadow->initialize());
      EXPECT_EQ(shadow->mountStatus(), 0);
      EXPECT_FALSE(shadow->reader().isInitialized());
      EXPECT_FALSE(shadow->conquer().attached());
      EXPECT_EQ(tableMappings(), before);
      // The writer lost the reader again.
      ASSERT_TRUE(run([&] { return writer->writer().conquerWriter().connectedReaders() == 0; }));
    }
    EXPECT_EQ(frontEnd.corruptions.size(), 5 * c.reports);
    EXPECT_TRUE(frontEnd.readySignals.empty());
    EXPECT_EQ(Model::built, 5);
    EXPECT_EQ(Model::destroyed, 4);
  }
}

TEST_F(Shadow, CorruptionInTheFirstWalkMakesInitializeFailWithOneReportAndTheMarker) {
  for (uint32_t k = 0; k < 30; ++k) writer->put(k);
  Model::corruptAt = [](uint32_t slot) { return slot == 3; };
  shadow = newShadow();
  EXPECT_FALSE(shadow->initialize());
  ASSERT_EQ(frontEnd.corruptions.size(), 1u);
  EXPECT_EQ(frontEnd.corruptions[0], "Dovra::CorruptionDetectedException(\"ModelStore::doSlot() damaged slot 3\")");
  EXPECT_EQ(marker(), frontEnd.corruptions[0] + "\n");
  EXPECT_TRUE(frontEnd.readySignals.empty());
  EXPECT_TRUE(traces.contains("QuipuShadow::initialize() detached during the first synchronization"));
  // Nothing of it is live: no walk left to run, no connection for ACKs.
  loopTurns(10);
  EXPECT_EQ(frontEnd.corruptions.size(), 1u);
  EXPECT_EQ(writer->writer().conquerWriter().connectedReaders(), 0u);
}

TEST_F(Shadow, AShadowTakesNoSlotCountOfZeroFromAQueueWithNotifications) {
  for (uint32_t k = 0; k < 5; ++k) writer->put(k);
  // After the reader validated the header, the count changes to 0.
  ModelStores<ModelShadow>::beforeStore = [&] {
    std::string const slots = frontEnd.rootPath + "/slots";
    uint32_t const count[2] = {fileWord(slots, 176) + 1, 0};  // {version, value}
    fileBytesIs(slots, 176, count, sizeof count);
  };
  shadow = newShadow();
  EXPECT_FALSE(shadow->initialize());
  ASSERT_EQ(frontEnd.corruptions.size(), 1u);
  // The remap refuses the count before the shadow's own check would.
  EXPECT_NE(frontEnd.corruptions[0].find("SlotReader::doResize() bad numSlots:0"), std::string::npos)
      << frontEnd.corruptions[0];
  EXPECT_EQ(shadow->mountStatus(), 0);
  EXPECT_EQ(tableMappings(), 0u);
}

// The real store moves a key it meets in another slot (the model store
// keeps slots by index only).
using RealStoreShadow = ShadowOver<RealShadow>;
TEST_F(RealStoreShadow, AComparingWalkAfterASlotShrinkReportsTheRemovedKeysAndNotTheMovedOnes) {
  for (uint32_t k = 0; k < 400; ++k) this->writer->put(k);
  this->followUnseen();
  // The keys written last sit in the highest slots; the shrink moves them
  // down. The overwrites push the queue past its prune point.
  for (uint32_t k = 0; k < 380; ++k) this->writer->drop(k);
  uint32_t const page = Quipu::Conquer::initialCapacity();
  for (uint32_t i = 0; i < 2 * page; ++i) this->writer->put(390 + i % 5);
  ASSERT_GT(this->writer->writer().writerCounters().slotShrinks, 0u);
  ASSERT_GT(this->writer->writer().writerCounters().prunes, 0u);

  EXPECT_TRUE(this->shadow->initialize());
  this->expectEqual();
  EXPECT_EQ(this->shadow->readerCounters().resyncs, 1u);
  EXPECT_EQ(this->frontEnd.contents.removed, 380u);
  EXPECT_EQ(this->frontEnd.contents.added, 0u);
  EXPECT_EQ(this->frontEnd.contents.changed, 5u);  // 390-394 rewritten; 380-389 and 395-399 only moved
}

// A first walk copies runs of slots under one check of the mappings; the
// slot file growing between its slices (each run of one slice remaps first)
// leaves no slot taken in twice or left out.
TEST_F(RealStoreShadow, AFirstWalkWhoseSlotFileGrowsBetweenItsSlicesEndsEqualWithEachKeyReportedOnce) {
  for (uint32_t flags : {2u, 3u}) {  // asynchronous shadow, keyshadow
    SCOPED_TRACE(flags);
    this->TearDown();
    this->SetUp();
    this->frontEnd.reset();
    for (uint32_t k = 0; k < 300; ++k) this->writer->put(k);
    this->shadow = this->make(flags);
    this->shadow->yieldTimeIs(1e-9);  // a slice ends at every look at the clock
    this->shadow->sampleIs(4);
    ASSERT_TRUE(this->shadow->initialize());
    uint32_t const resizesBefore = this->shadow->readerCounters().slotResizes;
    uint32_t next = 300, turns = 0;
    while (!this->shadow->syncer().done() && turns < 100000) {
      EventLoop::current().runOnce(0);
      for (uint32_t i = 0; i < 40; ++i) this->writer->put(next++);
      ++turns;
    }
    ASSERT_TRUE(this->shadow->syncer().done());
    // Remapped while the walk copied (the first one is the walk's start).
    EXPECT_GT(this->shadow->readerCounters().slotResizes, resizesBefore + 1);
    EXPECT_GT(turns, 10u);
    ASSERT_TRUE(this->following());
    std::set<uint32_t> keys;
    for (auto const& [k, g] : this->writer->contents()) keys.insert(k);
    EXPECT_EQ(walkKeys(*this->shadow), keys);
    EXPECT_EQ(this->shadow->members(), keys.size());
    EXPECT_EQ(this->frontEnd.contents.removed, 0u);
    if (flags == 2) {
      EXPECT_EQ(this->frontEnd.contents.rows, this->writer->contents());
      EXPECT_EQ(this->frontEnd.contents.added, keys.size());
      EXPECT_EQ(this->frontEnd.contents.changed, 0u);
    }
  }
}

TYPED_TEST(Shadows, InitializeAndDetachAgainAndAgainKeepOneMappingOfEachFile) {
  for (uint32_t k = 0; k < 30; ++k) this->writer->put(k);
  for (uint32_t flags : {0u, 1u}) {  // shadow, keyshadow
    SCOPED_TRACE(flags);
    this->shadow = this->make(flags);
    ASSERT_TRUE(this->shadow->initialize());
    size_t const attached = this->tableMappings();
    for (int i = 0; i < 5; ++i) {
      this->shadow->detach();
      EXPECT_EQ(this->tableMappings(), 0u);
      ASSERT_TRUE(this->shadow->initialize());
      EXPECT_EQ(this->tableMappings(), attached);
    }
    this->shadow.reset();
    EXPECT_EQ(this->tableMappings(), 0u);
  }
}

TYPED_TEST(Shadows, DetachStopsEverythingAndFlushesTheCopyReportingKeysAsConfigured) {
  for (bool notifyFlush : {false, true}) {
    SCOPED_TRACE(notifyFlush ? "notifyFlush" : "no notifyFlush");
    this->frontEnd.reset();
    for (uint32_t k = 0; k < 25; ++k) this->writer->put(k);
    this->attach(notifyFlush ? 4u : 0u);
    this->expectEqual();
    this->frontEnd.contents.clearCounts();
    this->shadow->detach();
    EXPECT_EQ(this->frontEnd.contents.removed, notifyFlush ? 25u : 0u);
    EXPECT_EQ(this->shadow->members(), 0u);
    EXPECT_EQ(this->shadow->mountStatus(), 0);
    EXPECT_FALSE(this->shadow->quiesced());
    EXPECT_EQ(this->tableMappings(), 0u);
    ASSERT_TRUE(run([&] { return this->writer->writer().conquerWriter().connectedReaders() == 0; }));
    this->shadow->detach();
    EXPECT_TRUE(this->traces.contains("QuipuShadow::detach() already detached"));
    // The writer's next changes reach nobody.
    this->writer->put(1);
    loopTurns(5);
    EXPECT_EQ(this->frontEnd.contents.reports(), notifyFlush ? 25u : 0u);
  }
}

TYPED_TEST(Shadows, TheInterfaceAnswersOfAShadow) {
  for (uint32_t k = 0; k < 12; ++k) this->writer->put(k);
  this->attach(1);  // keyshadow
  EXPECT_EQ(this->shadow->type(), Quipu::QuipuType::shadow);
  EXPECT_EQ(this->shadow->minSize(), 0u);
  EXPECT_EQ(this->shadow->members(), 12u);
  EXPECT_EQ(this->shadow->capacity(), this->writer->writer().capacity());
  EXPECT_EQ(this->shadow->maxSize(), this->writer->writer().maxSize());
  EXPECT_EQ(this->shadow->fenixId(), this->writer->fenix());
  EXPECT_EQ(this->shadow->quipuName(), Writer::TABLE);
  EXPECT_EQ(this->shadow->rootPath().path(), this->frontEnd.rootPath);
  EXPECT_EQ(this->frontEnd.contents.keyReports, 12u);
  bool found = false;
  SelfCheckRecord out;
  EXPECT_EQ(this->shadow->lookup(IdKey{4}, found, &out)->generation, 1u);
  EXPECT_TRUE(found);
  this->shadow->lookup(IdKey{400}, found, &out);
  EXPECT_FALSE(found);
  SelfCheckRecord v;
  Quipu::IterHint hint;
  ASSERT_TRUE(this->shadow->first(v, hint));
  uint32_t walked = 1;
  while (this->shadow->next(v.key_, v, hint)) ++walked;
  EXPECT_EQ(walked, 12u);
  EXPECT_THROW(this->shadow->write(SelfCheckRecord(IdKey{1}, 1), true), Dovra::NoPermissionException);
  EXPECT_THROW(this->shadow->writerCounters(), Dovra::UnimplementedException);

  this->shadow->yieldTimeIs(0.25);
  this->shadow->sampleIs(3);
  EXPECT_EQ(this->shadow->yieldTime(), 0.25);
  EXPECT_EQ(this->shadow->sample(), 3u);
  EXPECT_TRUE(this->traces.contains("QuipuShadow()::yieldTimeIs() yieldTime: 0.25"));
  EXPECT_TRUE(this->traces.contains("QuipuShadow()::sampleIs() sample: 3"));
  // A handler of that name exists while a shadow does.
  EXPECT_EQ(Dovra::Platform::namedDebugHandler("Quipu-DummyShadowNotifier").name(), "Quipu-DummyShadowNotifier");
}

TEST_F(RealStoreShadow, AFailedResynchronisationIsReportedAndNeverLeftAsAStall) {
  struct Case {
    char const* what;
    std::function<void(Shadow&)> damage;
    size_t corruptions;
    int disconnects;
  };
  Case const cases[] = {
      {"a slot count the file cannot hold",
       [](Shadow& f) {
         std::string const slots = f.frontEnd.rootPath + "/slots";
         uint32_t const count[2] = {fileWord(slots, 176) + 2, 1u << 24};
         fileBytesIs(slots, 176, count, sizeof count);
       },
       1, 0},
      {"a remap without memory", [](Shadow&) { Mem::Local::failAllocations(1); }, 0, 1},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    this->TearDown();
    this->SetUp();
    this->frontEnd.reset();
    for (uint32_t k = 0; k < 20; ++k) this->writer->put(k);
    this->followUnseen();
    // Past the prune point, and with a grown slot file to remap.
    for (uint32_t k = 20; k < 2000; ++k) this->writer->put(k);
    ASSERT_GT(this->writer->writer().writerCounters().prunes, 0u);
    // Reconnected; the writer's acknowledgement, still to come, starts the
    // walk, whose remap meets the damage.
    EXPECT_TRUE(this->shadow->initialize());
    c.damage(*this);
    ASSERT_TRUE(run([&] {
      return this->frontEnd.corruptions.size() == c.corruptions && this->frontEnd.disconnects == c.disconnects;
    }));
    Mem::Local::failAllocations(0);
    if (c.corruptions != 0) {
      // Detached, the marker written: the remount validates the files anew.
      EXPECT_EQ(this->shadow->mountStatus(), 0);
      EXPECT_NE(this->marker().find("SlotReader::doResize()"), std::string::npos) << this->marker();
    } else {
      // A lost connection: the front end reconnects, and the walk runs then.
      EXPECT_TRUE(this->shadow->initialize());
      this->expectEqual();
      // Counted once the walk starts: the failed attempt never did.
      EXPECT_EQ(this->shadow->readerCounters().resyncs, 1u);
    }
  }
}

// A walk that can never start (every remap finds no memory): each
// reconnect's acknowledgement tries, ends the connection and the front end
// reconnects; after a few tries in a row it is reported as damage (the
// front end detaches the table and retries from its remount timer), not
// tried again on every turn of the event loop.
TEST_F(RealStoreShadow, AResynchronisationThatNeverStartsIsReportedAfterAFewReconnects) {
  for (uint32_t k = 0; k < 20; ++k) this->writer->put(k);
  this->followUnseen();
  // A grown slot file to remap (the queue not yet full: nothing else to remap).
  for (uint32_t k = 20; k < 300; ++k) this->writer->put(k);
  Mem::Local::failAllocations(1000000);
  uint32_t const attempts = RealShadow::RESYNC_ATTEMPTS;
  for (uint32_t i = 1; i <= attempts && this->frontEnd.corruptions.empty(); ++i) {
    SCOPED_TRACE("reconnect " + std::to_string(i));
    EXPECT_TRUE(this->shadow->initialize());
    ASSERT_TRUE(run([&] {
      return this->frontEnd.disconnects == int(i) || !this->frontEnd.corruptions.empty();
    }));
  }
  Mem::Local::failAllocations(0);
  ASSERT_EQ(this->frontEnd.corruptions.size(), 1u);
  EXPECT_EQ(this->frontEnd.disconnects, int(attempts) - 1);
  EXPECT_NE(this->frontEnd.corruptions[0].find("QuipuShadow::resync() failed " + std::to_string(attempts) + " times: "),
            std::string::npos)
      << this->frontEnd.corruptions[0];
  EXPECT_EQ(this->shadow->mountStatus(), 0);
  EXPECT_EQ(this->shadow->readerCounters().resyncs, 0u);
}

TEST_F(RealStoreShadow, AKeyShadowMeetsAKeyTheWriterReplacedBeforeTellingIt) {
  for (uint32_t k = 0; k < 8; ++k) this->writer->put(k);
  this->attach(1);  // keyshadow
  auto keysEqual = [&] {
    return run([&] {
      std::set<uint32_t> keys;
      for (auto const& [k, g] : this->writer->contents()) keys.insert(k);
      return this->following() && walkKeys(*this->shadow) == keys;
    });
  };
  ASSERT_TRUE(keysEqual());
  this->shadow->notifying(false);  // nothing is consumed for now
  // Key 3's slot goes to key 100 (the free list hands the slot out again).
  this->writer->drop(3);
  this->writer->put(100);
  bool found = true;
  SelfCheckRecord out;
  this->shadow->lookup(IdKey{3}, found, &out);
  EXPECT_FALSE(found);
  EXPECT_EQ(out, SelfCheckRecord());
  EXPECT_EQ(this->shadow->readerCounters().keyMismatches, 1u);
  auto const seen = walkKeys(*this->shadow);
  EXPECT_EQ(seen.count(3), 0u);
  EXPECT_EQ(seen.count(100), 0u);
  EXPECT_EQ(seen.size(), 7u);
  this->shadow->notifying(true);
  EXPECT_TRUE(keysEqual());
  EXPECT_EQ(this->frontEnd.contents.removed, 1u);
}

TEST_F(RealStoreShadow, ASlotWhoseLookasideBitStaysSetOverAnotherSlotsRecordIsCorruptionToEveryReader) {
  using Table = Quipu::SlotTable<SelfCheckRecord>;
  for (uint32_t k = 0; k < 40; ++k) this->writer->put(k);
  this->writer->put(9);  // the rewrite leaves key 9's record in the lookaside slot
  // Key 3's slot keeps LOOKASIDE set, as if its own rewrite had never ended.
  std::string const slots = this->frontEnd.rootPath + "/slots";
  uint32_t const slot = slotOfKey(this->frontEnd.rootPath, 3);
  ASSERT_NE(slot, ~0u);
  off_t const status = Table::headerSize + off_t(slot) * Table::slotSize + offsetof(Table::Slot, status);
  uint32_t const stuck = fileWord(slots, status) | Table::LOOKASIDE;
  fileBytesIs(slots, status, &stuck, sizeof stuck);
  std::string const finding = "slot:" + std::to_string(slot) + " has LOOKASIDE set but the lookaside slot holds ";

  // The plain reader refuses the key's lookup and the walk.
  Quipu::QuipuReader<IdKey, SelfCheckRecord, CheckOps> reader(handler(), Writer::TABLE, CheckOps());
  ASSERT_TRUE(reader.initialize());
  bool found = false;
  std::string const lookup = TestSupport::reasonOf([&] { reader.lookup(IdKey{3}, found, nullptr); });
  EXPECT_NE(lookup.find("QuipuReader::doLookup() " + finding), std::string::npos) << lookup;
  std::string const walk = TestSupport::reasonOf([&] { walkKeys(reader); });
  EXPECT_NE(walk.find(finding), std::string::npos) << walk;

  // So do shadow and key shadow, synchronous and asynchronous: one report,
  // the table detached, no copy with a record missing.
  for (uint32_t flags : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(flags);
    this->frontEnd.reset();
    std::remove((this->frontEnd.rootPath + "/" + Quipu::Util::CORRUPTION_FILE).c_str());
    this->shadow = this->make(flags);
    bool const initialized = this->shadow->initialize();
    EXPECT_EQ(initialized, (flags & 2u) != 0) << "a synchronous first walk fails its initialize()";
    ASSERT_TRUE(run([&] { return !this->frontEnd.corruptions.empty(); }));
    loopTurns();
    ASSERT_EQ(this->frontEnd.corruptions.size(), 1u);
    EXPECT_NE(this->frontEnd.corruptions[0].find("SlotReader::getValue() " + finding), std::string::npos)
        << this->frontEnd.corruptions[0];
    EXPECT_NE(this->marker().find(finding), std::string::npos) << this->marker();
    EXPECT_EQ(this->shadow->mountStatus(), 0);
    EXPECT_EQ(this->shadow->members(), 0u);
    this->shadow.reset();
  }
}

}  // namespace
}  // namespace ShadowTableTest
