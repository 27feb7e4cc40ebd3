// Readiness and advertisement, notification control, and the forwarding
// operations with their traces and counters.
#include <unistd.h>

#include "FrontEndFixture.h"

namespace FrontEndTest {
namespace {

// Fixture whose owner callbacks leave a record: `collections` counts the collection callback, and
// `keys` logs the others in call order.
struct Readiness : FrontEnd {
  Table t;
  int collections = 0;
  std::vector<uint32_t> keys;
  void SetUp() override {
    FrontEnd::SetUp();
    bind(t);
    // Installed before a test calls init(). Removals are logged as 1000 plus the key, so the
    // removal of key 7 appears as 1007 and cannot be taken for a change.
    t.entityNotifyIs(Table::NotifySet([this] { ++collections; },
                                      [this](TRecord const& r) { keys.push_back(r.key().id); },
                                      [this](TKey const& k) { keys.push_back(k.id); },
                                      [this](TKey const& k) { keys.push_back(1000 + k.id); }));
  }
  // Leaves onReadyFn empty, so the table advertises by itself at its first ready report.
  static Quipu::MapDescriptor async(QuipuType mode) {
    Quipu::MapDescriptor md = descriptor(mode, false);
    md.asynchronous = true;
    return md;
  }
};

TEST_F(Readiness, AnAsynchronousTableAdvertisesOnceAtItsFirstReady) {
  // No writer has been published, so init() brings no ready report and the table stays initialized
  // but not advertised.
  t.init(async(QuipuType::reader));
  // Between init and the advertisement notifications cannot be switched.
  EXPECT_EQ(raised([&] { t.notifying(false); }),
            "assert: QuipuMap::notifying() not allowed at this time, initialized:1 advertised:0");
  EXPECT_TRUE(t.notifyingEnabled());
  // Until then the active callbacks do nothing.
  t.notifySet().valueChanged(TRecord(5, 5));
  EXPECT_TRUE(keys.empty());

  // A report of not ready must not use up the one advertisement.
  t.collectionReadyIs(false);
  EXPECT_FALSE(t.advertised());
  t.collectionReadyIs(true);
  t.collectionReadyIs(true);
  EXPECT_TRUE(t.advertised());
  // Two ready reports, but the owner's collection callback ran for the first one only.
  EXPECT_EQ(collections, 1);
  t.notifySet().valueChanged(TRecord(5, 5));
  t.notifySet().keyChanged(TKey{6});
  t.notifySet().keyRemoved(TKey{7});
  EXPECT_EQ(keys, (std::vector<uint32_t>{5, 6, 1007}));
  EXPECT_EQ(raised([&] { t.advertiseCollectionReady(); }),
            "assert: QuipuMap::advertiseCollectionReady() collection already advertised");
  t.notifying(false);  // allowed once advertised
  EXPECT_FALSE(t.notifyingEnabled());
}

TEST_F(Readiness, WithOnReadyFnTheClientDecidesWhenToAdvertise) {
  Quipu::MapDescriptor md = async(QuipuType::reader);
  std::vector<bool> seen;
  // Runs for each ready report, and the client holds its advertisement back until the second.
  // `seen` is captured by reference and has to outlive the table's use of it.
  md.onReadyFn = [&](Quipu::ControlBase* c, bool r) {
    seen.push_back(r);
    if (r && seen.size() == 2) c->advertiseCollectionReady();
  };
  t.init(md);
  t.collectionReadyIs(true);
  EXPECT_FALSE(t.advertised());
  EXPECT_EQ(collections, 0);
  t.collectionReadyIs(true);
  EXPECT_TRUE(t.advertised());
  EXPECT_EQ(collections, 1);
  EXPECT_EQ(seen, (std::vector<bool>{true, true}));
}

TEST_F(Readiness, AdvertisementRefusalsAndAnEmptyCollectionCallback) {
  Table sync;
  sync.bindForTest("status/sync");
  sync.init(descriptor(QuipuType::writer, true));
  EXPECT_TRUE(sync.advertised());
  // This table is already advertised too, but the refusal names the synchronous mode.
  EXPECT_EQ(raised([&] { sync.advertiseCollectionReady(); }),
            "assert: QuipuMap::advertiseCollectionReady() in synchronous mode");
  sync.notifying(false);  // a synchronous table may switch at any time
  sync.notifying(true);

  // An owner that left the collection callback empty: ignored.
  Table empty;
  empty.bindForTest("status/empty");
  // Calling an empty std::function throws, so the table has to cope with owners that leave
  // callbacks out.
  empty.entityNotifyIs(Table::NotifySet(nullptr, nullptr, nullptr, nullptr));
  empty.init(async(QuipuType::reader));
  EXPECT_EQ(raised([&] { empty.collectionReadyIs(true); }), "no exception");
  EXPECT_TRUE(empty.advertised());
  empty.notifySet().valueChanged(TRecord(1, 1));  // do-nothing callbacks, not empty ones
  empty.notifySet().keyRemoved(TKey{1});
}

TEST_F(Readiness, ASynchronousTableHasTheOwnersCallbacksFromInit) {
  t.init(descriptor(QuipuType::writer, true));
  EXPECT_TRUE(t.advertised());
  // A synchronous table counts as advertised from init() without the collection callback ever
  // being run.
  EXPECT_EQ(collections, 0);
  t.notifySet().valueChanged(TRecord(2, 2));
  EXPECT_EQ(keys, std::vector<uint32_t>{2});
}

TEST_F(Readiness, SettingsAreKeptAndHandedToEveryImplementation) {
  t.init(descriptor(QuipuType::reader, false));
  // Nothing real is attached yet, so the table itself has to remember these three settings until
  // attach() builds an implementation.
  t.yieldTimeIs(1.5);
  t.sampleIs(3);
  t.notifying(false);
  publish(0x10001);
  t.attach();
  ASSERT_NE(Fakes::last(), nullptr);
  EXPECT_EQ(Fakes::last()->yieldTime, 1.5);
  EXPECT_EQ(Fakes::last()->sample, 3u);
  EXPECT_FALSE(Fakes::last()->notifyingFlag);
  t.notifying(true);
  // With an implementation in place, a new setting reaches it at once.
  EXPECT_TRUE(Fakes::last()->notifyingFlag);
}

TEST_F(Readiness, NotificationsOnRunTheRemountDecisionOffDoesNot) {
  t.init(descriptor(QuipuType::reader, false));
  uint32_t const events = t.readerCounters().mounterEvents;
  t.notifying(false);
  // Switching notifications off runs no decision, so the event count stands still.
  EXPECT_EQ(t.readerCounters().mounterEvents, events);
  publish(0x10001);
  t.notifying(true);
  // Switching them on runs one decision, which counts as one event and finds the id published just
  // before, so the reader attaches without the loop being turned.
  EXPECT_EQ(t.readerCounters().mounterEvents, events + 1);
  EXPECT_EQ(t.mountStatus(), 1u);
}

TEST_F(Readiness, ForwardersTraceAtLevelFive) {
  t.init(descriptor(QuipuType::writer, false));
  Dovra::Platform::CaptureSink sink;
  t.debugHandler().levelMaskIs(1u << 5);
  // The table's own traces name its full root path, whereas the placeholder's name only the table.
  std::string const r = " " + root();
  struct Case {
    std::function<void()> call;
    std::string text;
  };
  std::vector<Case> cases = {
      {[&] { t.mountStatus(); }, "QuipuMap::mountStatus()" + r},
      {[&] { t.validate(); }, "QuipuMap::validate()" + r},
      {[&] { t.validateFiles(); }, "QuipuMap::validateFiles()" + r},
      {[&] { t.sequence(); }, "QuipuMap::sequence()" + r},
      {[&] { t.quiesced(); }, "QuipuMap::quiesced()" + r + " type:writer"},
      {[&] { t.clientQuiesced("show"); }, "QuipuMap::clientQuiesced()" + r + " readerName:show"},
      {[&] { t.yieldTimeIs(0.25); }, "QuipuMap::yieldTimeIs()" + r + " yieldTime:0.25"},
      {[&] { t.sampleIs(4); }, "QuipuMap::sampleIs()" + r + " sample:4"},
      {[&] { t.notifying(true); }, "QuipuMap::notifying()" + r + " notifying:1"},
      {[&] { t.cleanup(); }, "QuipuMap::cleanup()" + r},
  };
  for (auto const& c : cases) {
    // Cleared before each call, so a match must come from that call. Other lines may appear beside
    // it, for instance those of the implementation it forwards to.
    sink.clear();
    c.call();
    EXPECT_TRUE(sink.contains(c.text)) << c.text;
  }
  sink.clear();
  t.debugHandler().levelMaskIs(0);
  t.mountStatus();
  t.validate();
  EXPECT_TRUE(sink.texts().empty());
}

TEST_F(Readiness, CountersAnchorsAndOwner) {
  // A shared writer: the sentry's events in the writer counters; no reader
  // counters; no anchors.
  t.init(descriptor(QuipuType::writer, false));
  EXPECT_GE(t.writerCounters().writerSentryCount, 1u);
  // The front end fills this counter from its watcher's event count, so the two must agree.
  EXPECT_EQ(t.writerCounters().writerSentryCount, t.watcher()->eventCount());
  EXPECT_EQ(raised([&] { t.readerCounters(); }), "Dovra::UnimplementedException: readerCounters() not implemented");
  // Comparing first asks the implementation for its own anchor, which is why the refusal names
  // getCacheVersionAnchor() and not the comparison.
  EXPECT_EQ(raised([&] { t.compareVersionAnchor({3, 96}); }),
            "Dovra::UnimplementedException: getCacheVersionAnchor() not implemented");
  // Only the part from the first colon on is checked, which must be the id of this process.
  EXPECT_EQ(t.owner().substr(t.owner().find(':')), ":" + std::to_string(::getpid()));
  EXPECT_EQ(t.classType(), "");
  EXPECT_EQ(t.rootPath(), root());
  EXPECT_EQ(t.quipuName(), table);

  // A reader: the watcher's events and timeouts in words 33 and 34; the
  // implementation's own words kept; anchors compared word by word.
  Table r;
  r.bindForTest("status/r");
  Quipu::RootPath path(testHandler(), "status/r", true);
  SharedMem::FenixFile::write(testHandler(), path.path(), 0x10001);
  r.init(descriptor(QuipuType::reader, false));
  r.tryAttach();
  Quipu::ReaderCounters c = r.readerCounters();
  // Words 33 and 34 are filled in by the front end; `connections` comes from the fake
  // implementation and must survive that.
  EXPECT_EQ(c.word(33), r.watcher()->eventCount());
  EXPECT_EQ(c.word(34), 0u);
  EXPECT_EQ(c.connections, 5u);
  EXPECT_TRUE(r.compareVersionAnchor(r.getCacheVersionAnchor()));
  // This anchor and the next each change one word of {3, 96}, so a difference in either word is
  // enough to make the comparison fail.
  EXPECT_FALSE(r.compareVersionAnchor({3, 97}));
  EXPECT_FALSE(r.compareVersionAnchor({4, 96}));
  EXPECT_EQ(raised([&] { r.writerCounters(); }), "Dovra::UnimplementedException: writerCounters() not implemented");
  EXPECT_EQ(raised([&] { r.clientQuiesced("x"); }), "Dovra::UnimplementedException: clientQuiesced() not implemented");
}

}  // namespace
}  // namespace FrontEndTest
