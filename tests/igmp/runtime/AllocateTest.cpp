// Tracked allocation and typed notifiee registration as the model's entity
// types use them.
#include <gtest/gtest.h>

#include <stdexcept>

#include "Qel/Entity.h"
#include "Qel/GenericIf.h"
#include "Qel/NotifieeList.h"
#include "igmp/runtime/Allocate.h"
#include "igmp/runtime/EntityNotifiee.h"

namespace {

using Qel::Ptr;

// The throwing constructor lets a test see what allocate does when construction fails halfway.
struct Plain : Qel::PtrInterface {
  explicit Plain(bool fail = false) {
    if (fail) throw std::runtime_error("constructor failed");
  }
};

struct Switching : Qel::PtrInterface {
  void hasNotificationActiveIs(bool on) override {
    ++switched;
    // Passing the switch on is what sets the flag; a bare count would leave
    // hasNotificationActive() false.
    PtrInterface::hasNotificationActiveIs(on);
  }
  int switched = 0;
};

struct Thing : Qel::Entity {
  class NotifieeConst : public Qel::EntityNotifieeConst<Thing> {
   public:
    virtual void onValue() {}
  };
  Qel::NotifieeList* notifieeList() const override { return &list; }
  // Notifies even for an equal value, unlike the model's setters, and stores first so that a
  // notifiee reads the new value.
  void valueIs(int v) {
    value = v;
    list.doVisitAs<NotifieeConst>([](NotifieeConst* n) { n->onValue(); });
  }
  int value = 0;
  // mutable because notifieeList() is const but hands out a pointer through which the list is
  // changed.
  mutable Qel::NotifieeList list;
};

struct Other : Qel::Entity {
  Qel::NotifieeList* notifieeList() const override { return &list; }
  mutable Qel::NotifieeList list;
};

struct Counter : Thing::NotifieeConst {
  void onValue() override { ++heard; }
  int heard = 0;
};

TEST(AllocateTest, TracksSwitchesNotificationOnAndUndoesFailures) {
  auto& plain = Qel::AllocTrackTypeInfo::of<Plain>();
  int64_t const live = plain.live();
  {
    Ptr<Plain> p = Qel::allocate<Plain>();
    EXPECT_EQ(plain.live(), live + 1);
    EXPECT_TRUE(p->hasNotificationActive());  // set directly
    EXPECT_EQ(p->references(), 1u);
    EXPECT_EQ(p->qelAllocTracker(), &plain);
  }
  EXPECT_EQ(plain.live(), live);
  // The count is taken back when the constructor throws, so the failed object leaves no trace in
  // live().
  EXPECT_THROW(Qel::allocate<Plain>(true), std::runtime_error);
  EXPECT_EQ(plain.live(), live);

  Ptr<Switching> s = Qel::allocate<Switching>();
  EXPECT_EQ(s->switched, 1);  // the type's own switch
  EXPECT_TRUE(s->hasNotificationActive());

  // Counted under another type's tracker.
  auto& shared = Qel::AllocTrackTypeInfo::of<Qel::GenericIf>();
  int64_t const sharedLive = shared.live();
  Ptr<Plain> q = Qel::allocate<Plain, Qel::GenericIf>();
  EXPECT_EQ(shared.live(), sharedLive + 1);
  q = nullptr;
  EXPECT_EQ(shared.live(), sharedLive);
}

TEST(EntityNotifieeTest, TypedRegistration) {
  Ptr<Thing> thing = Qel::allocate<Thing>();
  Ptr<Other> other = Qel::allocate<Other>();
  Ptr<Counter> counter = Qel::allocate<Counter>();
  counter->isRegisteredNotifieeIs(true);  // no notifier yet: only the flag
  // The flag is already set, so giving the notifier is what enters the list; the next test does it
  // in the other order.
  counter->notifierIs(thing);
  EXPECT_TRUE(thing->list.isMember(counter.ptr()));
  EXPECT_EQ(counter->notifier(), thing);
  thing->valueIs(1);
  EXPECT_EQ(counter->heard, 1);

  counter->notifierIs(other);  // another type: no notifier
  EXPECT_EQ(counter->notifierPtr(), nullptr);
  EXPECT_TRUE(thing->list.empty());
  EXPECT_TRUE(other->list.empty());
  // One reference each, the test's own pointer: the refused entity was not kept and the former one
  // was released.
  EXPECT_EQ(other->references(), 1u);
  EXPECT_EQ(thing->references(), 1u);

  // A notifiee marked for deletion does not touch the list when it dies
  // (the runtime empties it).
  counter->notifierIs(thing);
  counter->qelMarkedForDeletionIs(true);
  // Kept as an address to look for in the list; the object behind it is gone after the next line
  // and must not be used through it.
  Counter* const raw = counter.ptr();
  counter = nullptr;
  EXPECT_TRUE(thing->list.isMember(raw));
  thing->list.deleteAll();
}

TEST(EntityNotifieeTest, WeakNotifieeOfADyingEntityLeavesNoCount) {
  auto& things = Qel::AllocTrackTypeInfo::of<Thing>();
  int64_t const live = things.live();
  Ptr<Counter> counter = Qel::allocate<Counter>();
  {
    Ptr<Thing> thing = Qel::allocate<Thing>();
    counter->notifierIs(thing);
    counter->isRegisteredNotifieeIs(true);
    // Turning weak after registration gives back the reference held on thing, leaving one, so the
    // notifiee must leave while thing still lives.
    counter->isWeakReferenceIs(true);
    EXPECT_EQ(thing->references(), 1u);
    counter->notifierIs(nullptr);  // leaves before the entity goes
    EXPECT_TRUE(thing->list.empty());
  }
  EXPECT_EQ(things.live(), live);
}

}  // namespace
