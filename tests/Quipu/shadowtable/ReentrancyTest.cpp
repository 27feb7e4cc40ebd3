// A shadow-mode table front end over a real writer on the same loop, with
// owner callbacks that detach or remount the table from inside the
// shadow's own code: a removal, a change, the first walk, a comparing
// walk, the detach's flush; and lost connections with the writer's id kept
// and changed. Run under AddressSanitizer these show that no shadow is
// freed under its own stack and no scheduled call outlives its shadow.
#include <functional>
#include <string>

#include "ShadowTableFixture.h"

namespace ShadowTableTest {
namespace {

using Quipu::QuipuType;

struct Reentrancy : ShadowTable {
  std::unique_ptr<Writer> writer;
  std::unique_ptr<ShadowMap> t;
  Contents owner;
  int acted = 0;
  std::function<void()> arm;  // sets the case's callback to act

  void SetUp() override {
    ShadowTable::SetUp();
    acted = 0;
    owner = Contents();
    writer = std::make_unique<Writer>();
    t = std::make_unique<ShadowMap>();
    t->pathIs(Writer::TABLE);
    t->entityNotifyIs(owner.callbacks());
  }
  void TearDown() override {
    t.reset();
    loopTurns();
    if (writer) writer->writer().cleanup();
    writer.reset();
    ShadowTable::TearDown();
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
