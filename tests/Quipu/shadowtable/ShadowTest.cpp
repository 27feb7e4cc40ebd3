// The shadow table over a real writer on the same event loop, with a model
// store: the first walk and readiness, following the queue, notifications
// off before the first walk, reconnecting, the sequence check, the comparing resync after the writer pruned past the
// shadow, failures of the first initialize (nothing left live, nothing
// leaked), detach and the interface's answers.
#include <fstream>
#include <sstream>
#include <string>

#include "ShadowTableFixture.h"

namespace ShadowTableTest {
namespace {

struct Shadow : ShadowTable {
  std::unique_ptr<Writer> writer;
  std::unique_ptr<ModelShadow> shadow;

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
  void attach(uint32_t flags = 0) {
    shadow = newShadow(flags);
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

TEST_F(Shadow, AFirstAttachToAQueueThatNeverHeldANotificationWalksNothingAndFollows) {
  attach();
  EXPECT_EQ(frontEnd.readySignals, (std::vector<bool>{true}));
  EXPECT_EQ(shadow->mountStatus(), 2);
  EXPECT_EQ(shadow->syncStartSequence(), 0u);
  EXPECT_TRUE(traces.contains("Syncer::sync() Synchronizing, resync:0 asynchronous:0 numSlots:0"));
  for (uint32_t k = 0; k < 50; ++k) writer->put(k);
  expectEqual();
  EXPECT_EQ(frontEnd.contents.added, 50u);
  EXPECT_EQ(frontEnd.contents.changed, 0u);
  EXPECT_EQ(shadow->sequence(), writer->writer().sequence());
  EXPECT_TRUE(shadow->quiesced());
  EXPECT_EQ(frontEnd.readySignals.size(), 1u);
}

TEST_F(Shadow, TheFirstWalkReportsEveryEntryOnceThenTheQueueCarriesEachChange) {
  for (bool asynchronous : {false, true}) {
    SCOPED_TRACE(asynchronous ? "asynchronous" : "synchronous");
    TearDown();
    SetUp();
    frontEnd.reset();
    for (uint32_t k = 0; k < 300; ++k) writer->put(k);
    for (uint32_t k = 0; k < 300; k += 3) writer->drop(k);
    for (uint32_t k = 1; k < 300; k += 3) writer->put(k);
    attach(asynchronous ? 2u : 0u);
    if (asynchronous) {
      // The walk runs from the event loop, after initialize().
      EXPECT_TRUE(frontEnd.readySignals.empty());
      EXPECT_EQ(frontEnd.contents.reports(), 0u);
      ASSERT_TRUE(run([&] { return !frontEnd.readySignals.empty(); }));
    }
    EXPECT_EQ(frontEnd.readySignals, (std::vector<bool>{true}));
    EXPECT_EQ(frontEnd.contents.rows, writer->contents());
    EXPECT_EQ(frontEnd.contents.added, 200u);
    EXPECT_EQ(frontEnd.contents.reports(), 200u);
    auto const c = shadow->readerCounters();
    EXPECT_EQ(c.syncSequence(), writer->writer().sequence());
    EXPECT_EQ(c.sequence(), writer->writer().sequence());
    EXPECT_EQ(c.resyncs, 0u);

    frontEnd.contents.clearCounts();
    for (uint32_t k = 0; k < 100; ++k) writer->put(k);  // 33 new, 67 changed
    for (uint32_t k = 200; k < 250; ++k) writer->drop(k);
    expectEqual();
    EXPECT_EQ(frontEnd.contents.added, 34u);
    EXPECT_EQ(frontEnd.contents.changed, 66u);
    EXPECT_EQ(frontEnd.contents.removed, 33u);
    EXPECT_EQ(frontEnd.readySignals.size(), 1u);
  }
}

TEST_F(Shadow, AWalkAskedForWhileNotificationsAreOffWaitsAndCompletesWhenTheyComeBack) {
  for (bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "a queue that never held a notification" : "entries");
    TearDown();
    SetUp();
    frontEnd.reset();
    if (!empty) {
      for (uint32_t k = 0; k < 20; ++k) writer->put(k);
    }
    shadow = newShadow();
    shadow->notifying(false);
    ASSERT_TRUE(shadow->initialize());
    loopTurns();
    EXPECT_TRUE(frontEnd.readySignals.empty());
    EXPECT_EQ(frontEnd.contents.reports(), 0u);
    EXPECT_FALSE(shadow->syncer().done());
    shadow->notifying(true);
    ASSERT_TRUE(run([&] { return !frontEnd.readySignals.empty(); }));
    writer->put(99);
    expectEqual();
  }
}

TEST_F(Shadow, AReconnectToTheSameWriterSendsTheAppliedSequenceAndNeverWalks) {
  for (uint32_t k = 0; k < 30; ++k) writer->put(k);
  attach();
  expectEqual();
  // Connected: initialize() does nothing else.
  uint32_t const connections = shadow->readerCounters().connections;
  EXPECT_TRUE(shadow->initialize());
  EXPECT_EQ(shadow->readerCounters().connections, connections);

  // The writer goes (its files stay): the lost connection reaches the
  // front end, which reconnects the same shadow.
  writer->stop();
  ASSERT_TRUE(run([&] { return frontEnd.disconnects == 1; }));
  EXPECT_EQ(shadow->mountStatus(), 1);
  EXPECT_TRUE(shadow->initialize());  // no writer yet: still 1
  EXPECT_EQ(shadow->mountStatus(), 1);

  writer->start();  // the same fenix, the same files
  frontEnd.contents.clearCounts();
  EXPECT_TRUE(shadow->initialize());
  EXPECT_EQ(shadow->mountStatus(), 2);
  EXPECT_TRUE(traces.contains("QuipuShadow::doInitialize() now connected, seq:" +
                              std::to_string(shadow->sequence())));
  for (uint32_t k = 25; k < 35; ++k) writer->put(k);
  expectEqual();
  EXPECT_EQ(frontEnd.contents.reports(), 10u);  // nothing walked again
  EXPECT_EQ(shadow->readerCounters().resyncs, 0u);
  EXPECT_EQ(frontEnd.readySignals.size(), 1u);
}

TEST_F(Shadow, AWriterWhoseNewestSequenceLiesBelowTheAppliedOneIsCorruption) {
  for (uint32_t k = 0; k < 10; ++k) writer->put(k);
  attach();
  expectEqual();
  uint64_t const writerSeq = writer->writer().sequence();
  writer->stop();
  ASSERT_TRUE(run([&] { return frontEnd.disconnects == 1; }));
  // As if this shadow had applied changes the restarted writer never made.
  shadow->reader().counters().sequenceIs(writerSeq + 5);
  writer->start();
  EXPECT_FALSE(shadow->initialize());
  std::string const text = "QuipuShadow::doInitialize() bad reader sequence:" + std::to_string(writerSeq + 5) +
                           " writer sequence:" + std::to_string(writerSeq);
  ASSERT_EQ(frontEnd.corruptions.size(), 1u);
  EXPECT_EQ(frontEnd.corruptions[0], "Dovra::CorruptionDetectedException(\"" + text + "\")");
  EXPECT_EQ(marker(), frontEnd.corruptions[0] + "\n");
  EXPECT_EQ(shadow->mountStatus(), 0);
  EXPECT_EQ(tableMappings(), 0u);
}

TEST_F(Shadow, AWriterThatPrunedPastTheShadowLeadsToOneComparingWalkThatReportsOnlyChanges) {
  for (uint32_t k = 0; k < 200; ++k) writer->put(k);
  attach();
  expectEqual();
  // The shadow's connection goes without a word to the front end; the
  // writer no longer waits for it and prunes far past what it reported.
  shadow->conquer().doCloseWriterConnection(true);
  run([&] { return writer->writer().conquerWriter().connectedReaders() == 0; });
  frontEnd.contents.clearCounts();
  uint32_t const page = Quipu::Conquer::initialCapacity();
  for (uint32_t i = 0; i < 4 * page; ++i) writer->put(i % 20);  // 20 keys changed
  for (uint32_t k = 190; k < 200; ++k) writer->drop(k);          // 10 removed
  for (uint32_t k = 500; k < 505; ++k) writer->put(k);           // 5 added
  ASSERT_GT(writer->writer().writerCounters().prunes, 0u);

  EXPECT_TRUE(shadow->initialize());  // reconnects; the ACK finds the prune point beyond it
  expectEqual();
  EXPECT_EQ(shadow->readerCounters().resyncs, 1u);
  EXPECT_EQ(frontEnd.contents.changed, 20u);
  EXPECT_EQ(frontEnd.contents.removed, 10u);
  EXPECT_EQ(frontEnd.contents.added, 5u);
  EXPECT_TRUE(traces.contains("QuipuShadow::resync() Out-of-sync, re-synchronizing local shadow  latestSeq:"));
  // Consumption resumed after the walk.
  writer->put(7);
  expectEqual();
  EXPECT_EQ(frontEnd.readySignals.size(), 1u);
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
  // A shadow that initializes, detaches and initializes again keeps one of
  // each mapping.
  Model::reset();
  shadow = newShadow();
  ASSERT_TRUE(shadow->initialize());
  size_t const attached = tableMappings();
  for (int i = 0; i < 5; ++i) {
    shadow->detach();
    EXPECT_EQ(tableMappings(), before);
    ASSERT_TRUE(shadow->initialize());
    EXPECT_EQ(tableMappings(), attached);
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

TEST_F(Shadow, DetachStopsEverythingAndFlushesTheCopyReportingKeysAsConfigured) {
  for (bool notifyFlush : {false, true}) {
    SCOPED_TRACE(notifyFlush ? "notifyFlush" : "no notifyFlush");
    frontEnd.reset();
    for (uint32_t k = 0; k < 25; ++k) writer->put(k);
    attach(notifyFlush ? 4u : 0u);
    expectEqual();
    frontEnd.contents.clearCounts();
    shadow->detach();
    EXPECT_EQ(frontEnd.contents.removed, notifyFlush ? 25u : 0u);
    EXPECT_EQ(shadow->members(), 0u);
    EXPECT_EQ(shadow->mountStatus(), 0);
    EXPECT_FALSE(shadow->quiesced());
    EXPECT_EQ(tableMappings(), 0u);
    ASSERT_TRUE(run([&] { return writer->writer().conquerWriter().connectedReaders() == 0; }));
    shadow->detach();
    EXPECT_TRUE(traces.contains("QuipuShadow::detach() already detached"));
    // The writer's next changes reach nobody.
    writer->put(1);
    loopTurns(5);
    EXPECT_EQ(frontEnd.contents.reports(), notifyFlush ? 25u : 0u);
  }
}

TEST_F(Shadow, TheInterfaceAnswersOfAShadow) {
  for (uint32_t k = 0; k < 12; ++k) writer->put(k);
  attach(1);  // keyshadow
  EXPECT_EQ(shadow->type(), Quipu::QuipuType::shadow);
  EXPECT_EQ(shadow->minSize(), 0u);
  EXPECT_EQ(shadow->members(), 12u);
  EXPECT_EQ(shadow->capacity(), writer->writer().capacity());
  EXPECT_EQ(shadow->maxSize(), writer->writer().maxSize());
  EXPECT_EQ(shadow->fenixId(), writer->fenix());
  EXPECT_EQ(shadow->quipuName(), Writer::TABLE);
  EXPECT_EQ(shadow->rootPath().path(), frontEnd.rootPath);
  EXPECT_EQ(frontEnd.contents.keyReports, 12u);
  bool found = false;
  SelfCheckRecord out;
  EXPECT_EQ(shadow->lookup(IdKey{4}, found, &out)->generation, 1u);
  EXPECT_TRUE(found);
  shadow->lookup(IdKey{400}, found, &out);
  EXPECT_FALSE(found);
  SelfCheckRecord v;
  Quipu::IterHint hint;
  ASSERT_TRUE(shadow->first(v, hint));
  uint32_t walked = 1;
  while (shadow->next(v.key_, v, hint)) ++walked;
  EXPECT_EQ(walked, 12u);
  EXPECT_THROW(shadow->write(SelfCheckRecord(IdKey{1}, 1), true), Dovra::NoPermissionException);
  EXPECT_THROW(shadow->writerCounters(), Dovra::UnimplementedException);

  shadow->yieldTimeIs(0.25);
  shadow->sampleIs(3);
  EXPECT_EQ(shadow->yieldTime(), 0.25);
  EXPECT_EQ(shadow->sample(), 3u);
  EXPECT_TRUE(traces.contains("QuipuShadow()::yieldTimeIs() yieldTime: 0.25"));
  EXPECT_TRUE(traces.contains("QuipuShadow()::sampleIs() sample: 3"));
  // A handler of that name exists while a shadow does.
  EXPECT_EQ(Dovra::Platform::namedDebugHandler("Quipu-DummyShadowNotifier").name(), "Quipu-DummyShadowNotifier");
}

}  // namespace
}  // namespace ShadowTableTest
