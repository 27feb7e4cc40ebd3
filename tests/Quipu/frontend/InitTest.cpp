// Opening a table by descriptor: the modes, the refusals, and that a refused
// or failed init leaves the table exactly as it was.
#include <cstdlib>

#include "FrontEndFixture.h"
#include "Mem/WriterSentry.h"

namespace FrontEndTest {
namespace {

// Opens tables from descriptors and checks which implementation, watcher and readiness signals
// each mode yields, and that a refused or failed init() has no effect. SetUp gives t a state that
// can be recognised: a process-local writer holding TRecord(1, 10) and an owner callback that
// counts into ownerValues. expectUnchanged() looks for exactly that state after each refusal or
// failure. The last test uses a new table per mode and takes it through init, use, detach and a
// second opening.
struct Init : FrontEnd {
  Table t;
  int ownerValues = 0;
  void SetUp() override {
    FrontEnd::SetUp();
    bind(t);
    t.entityNotifyIs(Table::NotifySet(nullptr, [this](TRecord const&) { ++ownerValues; }));
    t.impl()->write(TRecord(1, 10), true);
  }
  // The table still is the bound, unopened table of SetUp.
  void expectUnchanged(TBase const* impl) {
    EXPECT_EQ(t.impl(), impl);
    EXPECT_FALSE(t.initialized());
    EXPECT_FALSE(t.advertised());
    EXPECT_EQ(t.watcher(), nullptr);
    EXPECT_EQ(t.descriptor(), Quipu::MapDescriptor());
    bool found = false;
    // A pointer match alone would miss a writer that was emptied; the record from SetUp must still
    // be there.
    EXPECT_EQ(*t.impl()->lookup(TKey{1}, found, nullptr), TRecord(1, 10));
    EXPECT_TRUE(found);
    // Fires a value change by hand. The owner's callback is registered but stays silent until the
    // table is opened, so a count above 0 means that init() switched it on and did not undo it.
    t.notifySet().valueChanged(TRecord(1, 1));
    EXPECT_EQ(ownerValues, 0) << "the owner's callbacks were switched on";
    EXPECT_EQ(t.debugHandler().name(), "Quipu-" + table);
  }
};

TEST_F(Init, RefusalsChangeNothing) {
  std::string const p = table;
  auto withOnReady = [](Quipu::MapDescriptor md) {
    md.onReadyFn = [](Quipu::ControlBase*, bool) {};
    return md;
  };
  auto heap = descriptor(QuipuType::reader, false);
  heap.useHeap = true;
  auto async = descriptor(QuipuType::shadow, false);
  async.asynchronous = true;
  struct Case {
    char const* what;
    Quipu::MapDescriptor md;
    bool notificationsOff;
    std::string raised;
  };
  // The cases share one table, so each refusal must also leave it unopened; otherwise the next
  // init() would fail as a second one and not for its own reason.
  std::vector<Case> cases = {
      {"heap without localMem", heap, false,
       "Dovra::InvalidInitializeException: QuipuMap::init() cannot initialize collection " + p +
           " heap allocation in non-local mode not allowed"},
      {"shared writer of size 0", descriptor(QuipuType::writer, false, 0), false,
       "Dovra::InvalidInitializeException: QuipuMap::init() 0 is not a valid initialization size for collection " +
           p + " in writer mode"},
      {"local writer of size 0", descriptor(QuipuType::writer, true, 0), false,
       "Dovra::InvalidInitializeException: QuipuMap::init() 0 is not a valid initialization size for collection " +
           p + " in writer mode"},
      {"onReadyFn in synchronous mode", withOnReady(descriptor(QuipuType::reader, false)), false,
       "Dovra::InvalidInitializeException: QuipuMap::init() onReadyFn specified in synchronous mode"},
      {"asynchronous with notifications off", async, true,
       "assert: QuipuMap::init() notifications unexpectedly disabled prior  to initialization with asynchronous mode"},
      {"shared table of no known mode", descriptor(static_cast<QuipuType>(7), false), false,
       "assert: QuipuMap::init() not a valid reader type:"},
  };
  TBase const* const impl = t.impl();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.notificationsOff) t.notifying(false);
    EXPECT_EQ(raised([&] { t.init(c.md); }), c.raised);
    expectUnchanged(impl);
    // Undoes the switch-off of the asynchronous case, so that it cannot decide the outcome of the
    // case after it.
    t.notifying(true);
  }
}

TEST_F(Init, AFailedInitPutsEverythingBack) {
  TBase const* const impl = t.impl();
  // A writer that cannot start: another writer holds the table.
  {
    // Lives only in this block, so it is gone before the reader attempt below.
    Quipu::QuipuWriter<TKey, TRecord, TOps> other(testHandler(), table, TOps(), descriptor(QuipuType::writer, false));
    ASSERT_TRUE(other.initialize());
    EXPECT_NE(raised([&] { t.init(descriptor(QuipuType::writer, false)); }).find("InvalidInitializeException"),
              std::string::npos);
    expectUnchanged(impl);
  }
  // A reader whose first attach raises.
  publish(0x10001);
  Fakes::onInitialize = [](FakeState&) -> std::optional<bool> {
    throw Dovra::InvalidInitializeException("Hardware does not support Atomics", true);
  };
  ::unsetenv("Z7_CHROOT");
  // Z7_CHROOT has to be unset here: with it, init() would open the table in spite of this very
  // exception.
  EXPECT_EQ(raised([&] { t.init(descriptor(QuipuType::reader, false)); }),
            "Dovra::InvalidInitializeException: Hardware does not support Atomics");
  expectUnchanged(impl);
  loopTurn();
  // Counts the reader attempt alone, as the failed writer built no fake.
  EXPECT_EQ(Fakes::built, 1);
  EXPECT_EQ(Fakes::destroyed, 1) << "the reader built for the attempt is freed";
  EXPECT_EQ(t.retiredCount(), 0u);
}

TEST_F(Init, TheChrootSwitchOpensAReaderWhoseAttachRaisedAndSaysSo) {
  publish(0x10001);
  Fakes::onInitialize = [](FakeState&) -> std::optional<bool> {
    throw Dovra::InvalidInitializeException("Hardware does not support Atomics", true);
  };
  Dovra::Platform::CaptureSink sink;
  ::setenv("Z7_CHROOT", "1", 1);
  // The variable belongs to the whole process, so it is set for this one call and removed before
  // the checks.
  EXPECT_EQ(raised([&] { t.init(descriptor(QuipuType::reader, false)); }), "no exception");
  ::unsetenv("Z7_CHROOT");
  EXPECT_TRUE(t.initialized());
  // Open but not mounted: the table has a mounter and serves without an attached reader.
  EXPECT_EQ(t.mountStatus(), 0u);
  ASSERT_NE(t.mounter(), nullptr);
  EXPECT_TRUE(sink.contains("Z7_CHROOT is set, opening anyway after: Dovra::InvalidInitializeException(\""
                            "Hardware does not support Atomics\")"));
  // Any other failure is not covered by the switch.
  Table u;
  u.bindForTest("status/other");
  Fakes::onInitialize = [](FakeState&) -> std::optional<bool> { throw Dovra::MemoryResourceException("m", true); };
  Quipu::RootPath other(testHandler(), "status/other", true);
  // u has its own path, so the id published for t does not count for it; it needs one here for its
  // attach to get as far as the scripted exception.
  SharedMem::FenixFile::write(testHandler(), other.path(), 0x10001);
  ::setenv("Z7_CHROOT", "1", 1);
  EXPECT_EQ(raised([&] { u.init(descriptor(QuipuType::reader, false)); }), "Dovra::MemoryResourceException: m");
  ::unsetenv("Z7_CHROOT");
  EXPECT_FALSE(u.initialized());
}

TEST_F(Init, ASecondInitWithAnEqualDescriptorIsIgnoredAndAnotherRefused) {
  t.init(descriptor(QuipuType::writer, true, 100));
  TBase const* const impl = t.impl();
  Dovra::Platform::CaptureSink sink;
  t.debugHandler().levelMaskIs(0x3);
  std::string const text = "QuipuMap::init() name:" + table +
                           " already initialized with md{ mode:writer localMem:1 maxSize:100 fixedCapacity:0 "
                           "shrinkSlots:1 pruneConquer:1 asynchronous:0 onReadyFn:0 notifyFlush:1 useHeap:0 "
                           "heapCheckEnabled:0 }";
  // localMem on the stored side: only localMem and useHeap count.
  EXPECT_EQ(raised([&] { t.init(descriptor(QuipuType::reader, true, 5)); }), "no exception");
  // The text describes the stored descriptor, not the one passed in: mode:writer and maxSize:100,
  // although the call asked for a reader of size 5.
  EXPECT_TRUE(sink.contains(text));
  EXPECT_EQ(t.impl(), impl);
  // Here localMem differs, and the same text that was only traced before becomes the exception's
  // message.
  EXPECT_EQ(raised([&] { t.init(descriptor(QuipuType::writer, false, 100)); }),
            "Dovra::InvalidInitializeException: " + text);
  EXPECT_EQ(t.impl(), impl);
  EXPECT_EQ(t.mode(), QuipuType::writer);
}

TEST_F(Init, AHandleWithoutAHandlerGetsOneAndTheLocalWritersEntriesGoAtInit) {
  Table bare;
  // Without a local writer the table has no implementation until init() makes one.
  bare.bindForTest(table, false);
  bare.init(descriptor(QuipuType::writer, true, 10));
  EXPECT_EQ(bare.debugHandler().name(), "Quipu-" + table);
  EXPECT_EQ(bare.impl()->type(), QuipuType::writer);

  // Writes made before init are dropped by it.
  t.init(descriptor(QuipuType::writer, true, 10));
  // Starts as true so that the false below can only come from the lookup. Key 1 was written in
  // SetUp, before init().
  bool found = true;
  t.impl()->lookup(TKey{1}, found, nullptr);
  EXPECT_FALSE(found);
}

// Every mode opened, used, detached and attached again.
TEST_F(Init, EachModeOpensServesDetachesAndAttachesAgain) {
  struct Case {
    char const* what;
    QuipuType mode;
    bool localMem;
    QuipuType implType;
    // Expected mountStatus once open: 0 for tables in process memory, 1 for a shared writer or an
    // attached reader, 2 for a connected shadow.
    uint32_t mounted;
    bool sentry, mounter;
    uint32_t flags;
  };
  // localMem outweighs the mode, so the second row asks for a reader and gets a writer. A
  // keyshadow reports the type shadow and differs by flag 1; flags 2 and 4 come from asynchronous,
  // set below, and notifyFlush, which is on by default.
  std::vector<Case> cases = {
      {"local writer", QuipuType::writer, true, QuipuType::writer, 0, false, false, 0},
      {"reader kept in process memory", QuipuType::reader, true, QuipuType::writer, 0, false, false, 0},
      {"shared writer", QuipuType::writer, false, QuipuType::writer, 1, true, false, 0},
      {"reader", QuipuType::reader, false, QuipuType::reader, 1, false, true, 0},
      {"shadow", QuipuType::shadow, false, QuipuType::shadow, 2, false, true, 2 | 4},
      {"keyshadow", QuipuType::keyshadow, false, QuipuType::shadow, 2, false, true, 1 | 2 | 4},
  };
  Fakes::rows[3] = TRecord(3, 30);
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    Table m;
    // The letter and the mode number together differ for every row, so no case meets files left by
    // another.
    m.bindForTest(std::string("modes/") + (c.localMem ? "l" : "s") + std::to_string(int(c.mode)));
    Quipu::RootPath path(testHandler(), m.path(), true);
    // Only the modes with a mounter need a foreign writer's id.
    if (c.mounter) SharedMem::FenixFile::write(testHandler(), path.path(), 0x20002);
    std::vector<bool> ready;
    Quipu::MapDescriptor md = descriptor(c.mode, c.localMem);
    md.asynchronous = true;
    md.onReadyFn = [&](Quipu::ControlBase* control, bool r) {
      EXPECT_EQ(control, static_cast<Quipu::ControlBase*>(&m));
      ready.push_back(r);
    };
    m.init(md);
    EXPECT_TRUE(m.initialized());
    EXPECT_EQ(m.impl()->type(), c.implType);
    EXPECT_EQ(m.mountStatus(), c.mounted);
    EXPECT_EQ(dynamic_cast<Mem::WriterSentry*>(m.watcher()) != nullptr, c.sentry);
    EXPECT_EQ(m.mounter() != nullptr, c.mounter);
    // A fake signals by itself only when it is a shadow; for the other modes the signal comes from
    // the table.
    EXPECT_EQ(ready, std::vector<bool>{true});
    if (c.mounter) {
      EXPECT_EQ(Fakes::last()->flags, c.flags);
      bool found = false;
      EXPECT_EQ(m.safeLookup(TKey{3}, found, nullptr), TRecord(3, 30));
      EXPECT_EQ(m.fenixId(), 0x20002u);
      // Both reader modes and shadows refuse writes, whatever rows they serve.
      EXPECT_EQ(raised([&] { m.impl()->write(TRecord(4, 4), true); }),
                "Dovra::NoPermissionException: write to read-only Quipu table");
    } else {
      m.impl()->write(TRecord(4, 40), true);
      bool found = false;
      EXPECT_EQ(m.safeLookup(TKey{4}, found, nullptr), TRecord(4, 40));
      // This covers the second row too: its mode is reader, but it runs on a local writer and has
      // nothing to attach to.
      EXPECT_EQ(raised([&] { m.attach(); }), "assert: QuipuMap::attach() invoked for a writer");
    }

    m.detach();
    EXPECT_EQ(m.impl()->type(), QuipuType::reader) << "the placeholder";
    EXPECT_EQ(m.mountStatus(), 0u);
    EXPECT_EQ(ready, (std::vector<bool>{true, false}));

    if (c.mounter) {
      m.attach();
      // detach() left a placeholder, so a new fake is built. Its readySignalled starts as false,
      // which is why a shadow signals a second time.
      EXPECT_EQ(m.mountStatus(), c.mounted);
      // A shadow signals readiness from its own first synchronisation.
      EXPECT_EQ(ready, (std::vector<bool>{true, false, true}));
    } else {
      // Needed before the second init(): while the table counts as initialised, an equal
      // descriptor would just be ignored.
      m.controlDetach();
      EXPECT_FALSE(m.initialized());
      EXPECT_EQ(m.watcher(), nullptr);
      m.init(md);
      EXPECT_EQ(m.mountStatus(), c.mounted);
      // detach() and controlDetach() each add a false, then the new init() adds the true.
      EXPECT_EQ(ready, (std::vector<bool>{true, false, false, true}));
      // Only the shared writer has a sentry, and its files are removed here.
      if (c.sentry) m.cleanupAndDetach();
    }
    // Lets the loop free the replaced implementations while m still exists.
    loopTurn();
  }
}

}  // namespace
}  // namespace FrontEndTest
