// Remounts decided inside an implementation's own call chain: nothing the
// table replaces is freed under the caller's stack. Each case touches the
// implementation after the call into the table returned, which
// AddressSanitizer reports if the table freed it.
#include "FrontEndFixture.h"

namespace FrontEndTest {
namespace {

struct Reentrancy : FrontEnd {
  Table t;
  void SetUp() override {
    FrontEnd::SetUp();
    bind(t);
    publish(0x10001);
  }
  // What a shadow does after a call into its table returns.
  static void touch(FakeState* s) {
    s->sample += 1;
    s->name += "!";
  }
};

TEST_F(Reentrancy, ALostConnectionIsActedOnFromTheEventLoop) {
  t.init(descriptor(QuipuType::shadow, false));
  FakeState* s = Fakes::last();
  // The writer restarted: the shadow's connection code reports the loss.
  publish(0x10002);
  s->connected = false;
  s->disconnect();
  touch(s);
  EXPECT_EQ(Fakes::built, 1) << "nothing decided inside the shadow's code";
  loopTurn();  // the decision: detach, attach a new shadow
  EXPECT_EQ(Fakes::built, 2);
  EXPECT_EQ(t.fenixId(), 0x10002u);
  EXPECT_EQ(s->detachCalls, 1);
  EXPECT_EQ(Fakes::destroyed, 0) << "the old shadow is freed one turn later";
  loopTurn();
  EXPECT_EQ(Fakes::destroyed, 1);

  // Wrong mode: the platform assertion.
  Table r;
  r.bindForTest("status/r");
  r.init(descriptor(QuipuType::reader, false));
  EXPECT_EQ(raised([&] { r.handleDisconnect(); }), "assert: ReaderMounter::handleDisconnect() wrong type:reader");
}

TEST_F(Reentrancy, AnOwnerCallbackThatDetachesAndRemountsDuringADelivery) {
  Fakes::rows[1] = TRecord(1, 1);
  t.entityNotifyIs(Table::NotifySet(nullptr, [this](TRecord const&) {
    t.corruptionDetected("bad value");  // detach
    t.tryAttach();                      // and attach a new shadow at once
  }));
  t.init(descriptor(QuipuType::shadow, false));
  FakeState* s = Fakes::last();
  // The shadow delivers a change to the active callbacks, then goes on.
  t.notifySet().valueChanged(TRecord(1, 2));
  touch(s);
  EXPECT_EQ(Fakes::built, 2);
  EXPECT_EQ(t.mountStatus(), 2u);
  EXPECT_EQ(Fakes::destroyed, 0);
  loopTurn();
  EXPECT_EQ(Fakes::destroyed, 1);

  // notifying(true) from a delivery: the same decision path.
  Table u;
  u.bindForTest(table);
  u.entityNotifyIs(Table::NotifySet(nullptr, [&u](TRecord const&) {
    u.detach();
    u.notifying(true);
  }));
  u.init(descriptor(QuipuType::reader, false));
  FakeState* r = Fakes::last();
  u.notifySet().valueChanged(TRecord(1, 3));
  touch(r);
  EXPECT_EQ(u.mountStatus(), 1u);
  EXPECT_NE(Fakes::last(), r);
}

TEST_F(Reentrancy, CorruptionReportedWhileAShadowInitialisesHasOneOwner) {
  for (bool result : {false, true}) {
    SCOPED_TRACE(result);
    Fakes::reset();
    Table m;
    m.bindForTest(table);
    // The shadow's first synchronisation meets corruption and reports it
    // from inside initialize(); it then answers `result`.
    Fakes::onInitialize = [result](FakeState& s) -> std::optional<bool> {
      s.reportCorruption("Dovra::CorruptionDetectedException(\"sync\")");
      touch(&s);
      return result;
    };
    m.init(descriptor(QuipuType::shadow, false));
    EXPECT_EQ(m.mountStatus(), 0u);
    EXPECT_EQ(m.impl()->type(), QuipuType::reader) << "a placeholder holds the shadow";
    EXPECT_TRUE(m.mounter()->timerArmed());
    Fakes::onInitialize = nullptr;
    loopTurn();
    EXPECT_EQ(Fakes::destroyed, 0) << "its placeholder still holds it";
    m.tryAttach();  // a new shadow replaces the placeholder chain
    EXPECT_EQ(m.mountStatus(), 2u);
    loopTurn();
    EXPECT_EQ(Fakes::destroyed, 1);
  }
}

TEST_F(Reentrancy, AReadyCallbackThatTakesTheTableOutOfServiceDuringAnAttach) {
  Quipu::MapDescriptor md = descriptor(QuipuType::reader, false);
  md.asynchronous = true;
  int calls = 0;
  md.onReadyFn = [&](Quipu::ControlBase* c, bool ready) {
    ++calls;
    // The remount watcher that attached the table is on the stack.
    if (ready) c->controlDetach();
  };
  t.init(md);
  EXPECT_EQ(calls, 2);  // ready, then not ready from the detach
  EXPECT_FALSE(t.initialized());
  EXPECT_EQ(t.watcher(), nullptr);
  EXPECT_EQ(t.mountStatus(), 0u);
  loopTurn();
  EXPECT_EQ(t.retiredCount(), 0u);
  // It can be opened again.
  md.onReadyFn = nullptr;
  md.asynchronous = false;
  t.init(md);
  EXPECT_EQ(t.mountStatus(), 1u);
}

TEST_F(Reentrancy, ADestroyedTableFreesWhatItRetired) {
  {
    Table m;
    m.bindForTest(table);
    m.init(descriptor(QuipuType::reader, false));
    m.detach();
    m.attach();
    m.detach();
    EXPECT_GT(m.retiredCount(), 0u);
  }
  EXPECT_EQ(Fakes::built, 2);
  EXPECT_EQ(Fakes::destroyed, 2);
}

}  // namespace
}  // namespace FrontEndTest
