// Notifiee lists and the registration of notifiees with an entity (shown on
// the platform's querier configuration entity).
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "Gmp/QuerierConfig.h"
#include "Gmp/QuerierStatus.h"
#include "Qel/NotifieeList.h"

namespace {

using Gmp::Igmp::QuerierConfig;
using Qel::Ptr;

// Checks how notifiees join, leave and are called by an entity, with QuerierConfig as the entity.
// A Watcher counts its onVersion calls and can run a test's callback inside the handler, so a test
// can change the list in the middle of a visit. Tests register watchers through watch(), trigger a
// visit with versionIs, then compare call counts, list membership and reference counts. The last
// test works on the flag word alone, with no entity.
struct Watcher : QuerierConfig::Notifiee {
  std::function<void(Watcher*)> onChange;
  int calls = 0;
  void onVersion() override {
    // Counted before the callback runs, so a handler that throws still shows as one call.
    ++calls;
    if (onChange) onChange(this);
  }
};

// The notifier is set first, so that switching registration on has a list to join.
Ptr<Watcher> watch(Ptr<QuerierConfig> const& config) {
  Ptr<Watcher> w(new Watcher);
  w->notifierIs(config);
  w->isRegisteredNotifieeIs(true);
  return w;
}

TEST(NotifieeListTest, VisitToleratesRemovalOfSelfAndOthersAndDefersAdditions) {
  Ptr<QuerierConfig> config(new QuerierConfig("q"));
  Ptr<Watcher> a = watch(config), b = watch(config), c = watch(config);
  Ptr<Watcher> late(new Watcher);
  late->notifierIs(config);
  // The watchers are visited in the order they registered, so a runs first. Its changes must spare
  // b the current call, yet still let the visit go on to c.
  a->onChange = [&](Watcher* self) {
    self->isRegisteredNotifieeIs(false);  // leaves during the visit
    b->isRegisteredNotifieeIs(false);     // and removes the next one
    late->isRegisteredNotifieeIs(true);   // joins: heard from the next visit on
  };
  config->versionIs(Gmp::Igmp::igmpVersion2);
  EXPECT_EQ(a->calls, 1);
  EXPECT_EQ(b->calls, 0);
  EXPECT_EQ(c->calls, 1);
  EXPECT_EQ(late->calls, 0);
  // The two left are c and late.
  EXPECT_EQ(config->notifieeList()->members(), 2u);

  config->versionIs(Gmp::Igmp::igmpVersion3);
  EXPECT_EQ(a->calls, 1);
  EXPECT_EQ(c->calls, 2);
  EXPECT_EQ(late->calls, 1);
  config->versionIs(Gmp::Igmp::igmpVersion3);  // unchanged: nobody hears
  EXPECT_EQ(c->calls, 2);
}

TEST(NotifieeListTest, ThrowingHandlerPassesOnAndLeavesTheListSound) {
  Ptr<QuerierConfig> config(new QuerierConfig("q"));
  Ptr<Watcher> a = watch(config), b = watch(config);
  // Leaving before the throw makes the damage visible: if the aborted visit upset the list, b
  // would be missing from it or would not hear the next change.
  a->onChange = [&](Watcher* self) {
    self->isRegisteredNotifieeIs(false);
    throw std::runtime_error("handler failed");
  };
  EXPECT_THROW(config->versionIs(Gmp::Igmp::igmpVersion1), std::runtime_error);
  EXPECT_EQ(b->calls, 0);  // the default exception handling ends the visit
  EXPECT_EQ(config->notifieeList()->members(), 1u);
  config->versionIs(Gmp::Igmp::igmpVersion2);
  EXPECT_EQ(a->calls, 1);
  EXPECT_EQ(b->calls, 1);
}

TEST(NotifieeRegistrationTest, NotifierCountsAndListMembership) {
  Ptr<QuerierConfig> one(new QuerierConfig("one")), two(new QuerierConfig("two"));
  Ptr<Watcher> w = watch(one);
  // One count is the test's own pointer, the other is held by the watcher.
  EXPECT_EQ(one->references(), 2u);  // the notifier is counted
  EXPECT_TRUE(one->notifieeList()->isMember(w.ptr()));

  w->notifierIs(one);  // the current notifier: nothing
  EXPECT_EQ(one->references(), 2u);

  w->notifierIs(two);  // moves the registration
  EXPECT_FALSE(one->notifieeList()->isMember(w.ptr()));
  EXPECT_TRUE(two->notifieeList()->isMember(w.ptr()));
  EXPECT_EQ(one->references(), 1u);
  EXPECT_EQ(two->references(), 2u);

  // A notifier of another type counts as none: the notifiee leaves the list.
  Ptr<Gmp::Igmp::QuerierStatus> status(new Gmp::Igmp::QuerierStatus);
  w->notifierIs(status);
  EXPECT_EQ(w->notifier(), nullptr);
  EXPECT_FALSE(two->notifieeList()->isMember(w.ptr()));
  EXPECT_EQ(two->references(), 1u);
  // Only the test's pointer counts here, so the refused notifier was not retained.
  EXPECT_EQ(status->references(), 1u);
}

TEST(NotifieeRegistrationTest, WeakNotifieeHoldsNoCount) {
  Ptr<QuerierConfig> one(new QuerierConfig("one")), two(new QuerierConfig("two"));
  {
    Ptr<Watcher> w = watch(one);
    // Turning weak gives back the count taken in watch(), from 2 to 1, without ending the
    // registration.
    w->isWeakReferenceIs(true);
    EXPECT_EQ(one->references(), 1u);
    w->notifierIs(two);
    EXPECT_EQ(one->references(), 1u);
    EXPECT_EQ(two->references(), 1u);
    EXPECT_TRUE(two->notifieeList()->isMember(w.ptr()));
  }
  // The destructor balanced the base's release and left the list.
  EXPECT_EQ(two->references(), 1u);
  EXPECT_TRUE(two->notifieeList()->empty());
}

TEST(NotifieeRegistrationTest, NotificationSwitchRemembersRegistration) {
  Ptr<QuerierConfig> config(new QuerierConfig("q"));
  Ptr<Watcher> w = watch(config);
  EXPECT_TRUE(w->hasNotificationActive());
  EXPECT_EQ(w->qelFlags().value(), 0x04000000u);
  w->hasNotificationActiveIs(false);
  EXPECT_FALSE(config->notifieeList()->isMember(w.ptr()));
  // While notification is off, this bit keeps the fact that the watcher was registered. Switching
  // it on again therefore restores membership with no new isRegisteredNotifieeIs call.
  EXPECT_TRUE(w->qelFlags().bit(0x80000));
  config->versionIs(Gmp::Igmp::igmpVersion1);
  EXPECT_EQ(w->calls, 0);
  w->hasNotificationActiveIs(true);
  EXPECT_TRUE(config->notifieeList()->isMember(w.ptr()));
  config->versionIs(Gmp::Igmp::igmpVersion2);
  EXPECT_EQ(w->calls, 1);
}

TEST(NotifieeFlagsTest, NotificationFlagsKeepTheRuntimeBits) {
  using Bits = Qel::PtrInterface::NotifieeConst::Qel_BitSet;
  // The mask leaves out bits 20, 21, 22, 24 and 26; notificationFlagsIs must not touch those.
  EXPECT_EQ(Bits::notificationBitMask(), 0xfa8fffffu);
  Bits flags(0x04000000u | 0x00100000u);  // initial bit and flow-out bit 20
  flags.notificationFlagsIs(Bits(0xffffffffu));
  // Bits 26 and 20 survive from the initial value, while 21, 22 and 24 stay clear although all
  // ones were passed: 0xfe9fffff.
  EXPECT_EQ(flags.value(), 0xfa8fffffu | 0x04000000u | 0x00100000u);
  flags.notificationFlagsIs(Bits(0));
  EXPECT_EQ(flags.value(), 0x04100000u);
  flags.isActiveIs(true);
  flags.isMarkedForDeletionIs(true);
  // The two setters add bits 4 and 5, together 0x30.
  EXPECT_EQ(flags.value(), 0x04100030u);
}

}  // namespace
