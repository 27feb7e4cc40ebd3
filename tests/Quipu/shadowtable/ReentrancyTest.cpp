// A shadow-mode table front end over a real writer on the same loop, with
// owner callbacks that detach or remount the table from inside the
// shadow's own code: a removal, a change, the first walk, a comparing
// walk, the detach's flush (which may also ask for a mount); owners that
// let the table go, open it again or raise when a writer restart makes it
// not ready; and lost connections with the writer's id kept and changed.
// Run under AddressSanitizer these show that no shadow is freed under its
// own stack and no scheduled call outlives its shadow.
#include <functional>
#include <string>

#include "ShadowTableFixture.h"

namespace ShadowTableTest {
namespace {

using Quipu::QuipuType;

struct Reentrancy : FrontEndTable {
  int acted = 0;
  std::function<void()> arm;  // sets the case's callback to act

  void SetUp() override {
    FrontEndTable::SetUp();
    acted = 0;
    t = std::make_unique<ShadowMap>();
    t->pathIs(Writer::TABLE);
    t->entityNotifyIs(owner.callbacks());
  }
  void open(bool notifyFlush = true) {
    Quipu::MapDescriptor md;
    md.mode = QuipuType::shadow;
    md.localMem = false;
    md.notifyFlush = notifyFlush;
    t->init(md);
  }
  // `action` runs once, from the owner callback `what` ("value", "key",
  // "removed") for key `key` (any key when negative).
  void onceFrom(char const* what, int key, std::function<void()> action) {
    owner.during = [=, this](char const* w, uint32_t k) {
      if (acted == 0 && std::string(w) == what && (key < 0 || uint32_t(key) == k)) {
        ++acted;
        action();
      }
    };
  }
  bool following() {
    return run([&] {
      auto* s = t->shadow();
      return s != nullptr && s->conquer().enabled && writer->acknowledged();
    });
  }
  // Opens the table asynchronously with a ready callback that advertises
  // it and hands every "not ready" to `notReady`.
  void openWithReadyCallback(std::function<void(Quipu::ControlBase&)> notReady) {
    Quipu::MapDescriptor md;
    md.mode = QuipuType::shadow;
    md.localMem = false;
    md.asynchronous = true;
    md.onReadyFn = [this, notReady](Quipu::ControlBase* control, bool ready) {
      if (!ready) return notReady(*control);
      if (!t->advertised()) control->advertiseCollectionReady();
    };
    t->init(md);
  }
  // A new writer under a new id, holding keys 100 to 102.
  void restartAnew() {
    writer->writer().cleanup();
    writer = std::make_unique<Writer>();
    for (uint32_t k = 100; k < 103; ++k) writer->put(k);
  }
};

TEST_F(Reentrancy, AnOwnerCallbackDetachesTheTableFromInsideTheShadow) {
  struct Case {
    char const* what;
    char const* callback;
    int key;
    std::function<void(Reentrancy&)> run;
  };
  Case const cases[] = {
      {"a removal", "removed", 3,
       [](Reentrancy& f) {
         f.open();
         ASSERT_TRUE(f.following());
         f.arm();
         f.writer->drop(3);
         f.writer->put(40);
       }},
      {"a change", "value", 4,
       [](Reentrancy& f) {
         f.open();
         ASSERT_TRUE(f.following());
         f.arm();
         f.writer->put(4);
         f.writer->put(41);
       }},
      {"the first walk", "value", 7,
       [](Reentrancy& f) {
         f.arm();
         f.open();
       }},
      {"a comparing walk", "value", 2,
       [](Reentrancy& f) {
         f.open();
         ASSERT_TRUE(f.following());
         f.t->shadow()->conquer().doCloseWriterConnection(true);
         ASSERT_TRUE(run([&] { return f.writer->writer().conquerWriter().connectedReaders() == 0; }));
         for (uint32_t i = 0; i < 3 * Quipu::Conquer::initialCapacity(); ++i) f.writer->put(i % 5);
         f.arm();
         f.t->mounter()->notify("test", 0);  // reconnects; the ACK starts the walk
       }},
      {"the detach's flush", "removed", -1, [](Reentrancy& f) {
         f.open(true);
         ASSERT_TRUE(f.following());
         f.arm();
         f.t->detach();
       }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    for (uint32_t k = 0; k < 10; ++k) writer->put(k);
    arm = [&] { onceFrom(c.callback, c.key, [this] { t->detach(); }); };
    c.run(*this);
    ASSERT_TRUE(run([&] { return acted == 1; }));
    EXPECT_EQ(t->mountStatus(), 0u);
    EXPECT_EQ(t->shadow(), nullptr);
    // The detached shadows go on a later loop turn; nothing of them runs.
    loopTurns(5);
    EXPECT_EQ(t->retiredCount(), 0u);
    ASSERT_TRUE(run([&] { return writer->writer().conquerWriter().connectedReaders() == 0; }));
    writer->put(1);
    loopTurns(5);
    EXPECT_EQ(acted, 1);
  }
}

TEST_F(Reentrancy, AnOwnerCallbackRemountsTheTableFromInsideTheShadow) {
  struct Case {
    char const* what;
    char const* callback;
    int key;
    bool openFirst;
  };
  Case const cases[] = {
      {"during the first walk", "value", 5, false},
      {"during a change", "value", 6, true},
      {"during a removal", "removed", 8, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    for (uint32_t k = 0; k < 10; ++k) writer->put(k);
    ShadowMap::Shadow* first = nullptr;
    onceFrom(c.callback, c.key, [&] {
      first = t->shadow();
      t->detach();
      t->attach();
    });
    if (c.openFirst) {
      open();
      ASSERT_TRUE(following());
      writer->put(6);
      writer->drop(8);
    } else {
      open();
    }
    ASSERT_TRUE(run([&] { return acted == 1; }));
    // A new shadow serves; the old one went on a later turn.
    ASSERT_NE(t->shadow(), nullptr);
    EXPECT_NE(t->shadow(), first);
    writer->put(20);
    ASSERT_TRUE(following());
    loopTurns(3);
    EXPECT_EQ(t->retiredCount(), 0u);
    EXPECT_EQ(owner.rows, writer->contents());
  }
}

// The flush of a detach reports every key to the owner; an owner that asks
// for a mount from there (tryAttach, notifying(true)) must not get the
// shadow being flushed re-initialised under the flush. The request is acted
// on from the event loop once the detach is over: a table still in service
// mounts again, one taken out of service stays out.
TEST_F(Reentrancy, AnOwnerCallbackAsksForAMountFromTheFlushOfADetach) {
  struct Case {
    char const* what;
    std::function<void(ShadowMap&)> detach;
    bool inService;
  };
  Case const cases[] = {
      {"detach", [](ShadowMap& m) { m.detach(); }, true},
      {"corruptionDetected", [](ShadowMap& m) { m.corruptionDetected("damaged slot"); }, true},
      {"controlDetach", [](ShadowMap& m) { m.controlDetach(); }, false},
  };
  struct Ask {
    char const* what;
    std::function<void(ShadowMap&)> mount;
  } const asks[] = {
      {"tryAttach", [](ShadowMap& m) { m.tryAttach(); }},
      {"notifying(true)", [](ShadowMap& m) { m.notifying(true); }},
  };
  for (Case const& c : cases) {
    for (Ask const& a : asks) {
      SCOPED_TRACE(std::string(c.what) + ", " + a.what);
      TearDown();
      SetUp();
      for (uint32_t k = 0; k < 10; ++k) writer->put(k);
      open(true);
      ASSERT_TRUE(following());
      ShadowMap::Shadow* const first = t->shadow();
      int flushed = 0;
      owner.during = [&](char const* w, uint32_t) {
        if (std::string(w) != "removed") return;
        ++flushed;
        a.mount(*t);  // every key of the flush asks again
      };
      c.detach(*t);
      EXPECT_EQ(flushed, 10) << "the flush went on to its last key";
      owner.during = nullptr;
      EXPECT_EQ(t->shadow(), nullptr) << "nothing mounted from inside the detach";
      EXPECT_EQ(t->mountStatus(), 0u);
      EXPECT_TRUE(owner.rows.empty());
      if (c.inService) {
        ASSERT_TRUE(following());
        EXPECT_NE(t->shadow(), first);
        EXPECT_EQ(owner.rows, writer->contents());
        writer->put(30);
        ASSERT_TRUE(following());
        EXPECT_EQ(owner.rows, writer->contents());
      } else {
        loopTurns(5);
        EXPECT_EQ(t->shadow(), nullptr);
        EXPECT_EQ(t->watcher(), nullptr);
        EXPECT_FALSE(t->initialized());
      }
      loopTurns(3);
      EXPECT_EQ(t->retiredCount(), 0u);
    }
  }
}

// A writer restart makes the remount watcher detach the table, which tells
// the owner "not ready", and then attach a new shadow. An owner that lets
// the table go there, or opens it again in another mode, gets what it asked
// for: the watcher mounts nothing over it and raises nothing into the loop.
TEST_F(Reentrancy, AnOwnerThatLetsTheTableGoWhenItIsNotReadyKeepsItThatWay) {
  struct Case {
    char const* what;
    std::function<void(Quipu::ControlBase&)> notReady;
    std::function<void(Reentrancy&)> check;
  };
  Case const cases[] = {
      {"out of service", [](Quipu::ControlBase& c) { c.controlDetach(); },
       [](Reentrancy& f) {
         EXPECT_FALSE(f.t->initialized());
         EXPECT_EQ(f.t->watcher(), nullptr);
         EXPECT_EQ(f.t->mountStatus(), 0u);
         EXPECT_EQ(f.t->shadow(), nullptr);
       }},
      {"opened again as a writer in process memory",
       [](Quipu::ControlBase& c) {
         c.controlDetach();
         c.init(QuipuType::writer, true, 100);
       },
       [](Reentrancy& f) {
         EXPECT_TRUE(f.t->initialized());
         EXPECT_EQ(f.t->mode(), QuipuType::writer);
         EXPECT_EQ(f.t->impl()->type(), QuipuType::writer);
         f.t->impl()->write(SelfCheckRecord(IdKey{1}, 1), true);
         EXPECT_EQ(f.t->impl()->members(), 1u);
       }},
      {"opened again as a plain reader",
       [](Quipu::ControlBase& c) {
         c.controlDetach();
         c.init(QuipuType::reader, false, 0);
       },
       [](Reentrancy& f) {
         EXPECT_EQ(f.t->mode(), QuipuType::reader);
         EXPECT_EQ(f.t->impl()->type(), QuipuType::reader);
         EXPECT_EQ(f.t->mountStatus(), 1u);
         std::set<uint32_t> keys;
         for (auto const& [k, g] : f.writer->contents()) keys.insert(k);
         EXPECT_EQ(walkKeys(*f.t->impl()), keys);
       }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    traces.clear();
    for (uint32_t k = 0; k < 10; ++k) writer->put(k);
    int notReady = 0;
    openWithReadyCallback([&](Quipu::ControlBase& control) {
      if (notReady++ == 0) c.notReady(control);
    });
    ASSERT_TRUE(following());
    ASSERT_EQ(walkKeys(*t->impl()).size(), 10u);

    restartAnew();
    EXPECT_NO_THROW(run([&] { return notReady > 0; }));
    ASSERT_EQ(notReady, 1);
    EXPECT_NO_THROW(loopTurns(5));
    c.check(*this);
    writer->put(104);  // the new writer's changes reach no leftover of the old table
    EXPECT_NO_THROW(loopTurns(5));
    c.check(*this);
    EXPECT_EQ(t->retiredCount(), 0u);
    // Nor did anything raise where the loop's handlers catch it.
    EXPECT_FALSE(traces.contains("invoked for a writer"));
  }
}

// The same restart with a not-ready callback that raises: the exception
// passes to whoever delivered the event, and the table is not left
// unmounted: the watcher's retry timer is armed before the exception goes
// on (a later event or the retry mounts the new writer).
TEST_F(Reentrancy, ANotReadyCallbackThatRaisesLeavesTheTableRetrying) {
  EventLoop::current().manualClockIs(true);
  for (uint32_t k = 0; k < 10; ++k) writer->put(k);
  int notReady = 0;
  openWithReadyCallback([&](Quipu::ControlBase&) {
    ++notReady;
    throw std::runtime_error("the owner failed");
  });
  ASSERT_TRUE(following());
  ASSERT_FALSE(t->mounter()->timerArmed());

  restartAnew();
  // The restart as the first event tells it, before the loop turns.
  EXPECT_THROW(t->mounter()->notify("fenix", 0), std::runtime_error);
  EXPECT_EQ(notReady, 1);
  EXPECT_EQ(t->shadow(), nullptr);
  EXPECT_TRUE(t->mounter()->timerArmed());

  // Whatever comes first, the table follows the new writer.
  EventLoop::current().advance(60.0);
  bool mounted = false;
  for (int i = 0; i < 100 && !mounted; ++i) {
    try {
      mounted = run([&] { return t->fenixId() == writer->fenix() && t->mountStatus() == 2u; }, 0.1);
    } catch (std::runtime_error const&) {
    }
  }
  ASSERT_TRUE(mounted);
  EXPECT_EQ(walkKeys(*t->impl()), (std::set<uint32_t>{100, 101, 102}));
  EventLoop::current().manualClockIs(false);
}

TEST_F(Reentrancy, ALostConnectionRemountsFromTheEventLoopWithTheIdKeptOrChanged) {
  for (uint32_t k = 0; k < 20; ++k) writer->put(k);
  open();
  ASSERT_TRUE(following());
  ShadowMap::Shadow* const first = t->shadow();
  EXPECT_EQ(owner.rows, writer->contents());

  // The writer goes and comes back with its files and id: the same shadow
  // reconnects, and compares its copy once.
  uint32_t const fenix = writer->fenix();
  writer->stop();
  // The remount decision runs from the loop, finds no writer and retries later.
  ASSERT_TRUE(run([&] { return t->mounter()->timerArmed(); }));
  EXPECT_EQ(t->mountStatus(), 1u);
  writer->start();
  ASSERT_EQ(writer->fenix(), fenix);
  writer->put(3);
  ASSERT_TRUE(following());
  EXPECT_EQ(t->shadow(), first);
  EXPECT_EQ(t->readerCounters().resyncs, 1u);
  EXPECT_EQ(t->readerCounters().connections, 2u);
  EXPECT_EQ(owner.rows, writer->contents());

  // A new writer under a new id: the table detaches (its keys flushed and
  // reported) and a new shadow walks the new table whole.
  writer->writer().cleanup();
  writer = std::make_unique<Writer>();
  ASSERT_NE(writer->fenix(), fenix);
  for (uint32_t k = 100; k < 110; ++k) writer->put(k);
  ASSERT_TRUE(run([&] { return t->fenixId() == writer->fenix(); }));
  ASSERT_TRUE(following());
  EXPECT_NE(t->shadow(), first);
  EXPECT_EQ(owner.rows, writer->contents());
  loopTurns(3);
  EXPECT_EQ(t->retiredCount(), 0u);
}

}  // namespace
}  // namespace ShadowTableTest
