// Creation that fails part-way (an allocation that throws, tried at every
// allocation the operation makes) leaves the entity as it was: no member or
// node inserted, an owned child kept in place and parented, nothing
// notified, nothing leaked.
//
// This executable replaces the global allocator so that a test can make the
// n-th allocation from now throw std::bad_alloc.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>

#include "Observe.h"
#include "igmp/IgmpConfig.h"

namespace {
// Allocations left before one fails; negative: none fails.
thread_local long allocationsBeforeFailure = -1;
}  // namespace

void* operator new(std::size_t size) {
  if (allocationsBeforeFailure == 0) {
    allocationsBeforeFailure = -1;
    throw std::bad_alloc();
  }
  if (allocationsBeforeFailure > 0) --allocationsBeforeFailure;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace Routing::Igmp;
using IgmpTest::intf;

// Counts the notifications of one entity without allocating, so that an
// injected failure never lands in the observer.
class Count : public Qel::GenericIf::NotifieeConst {
 public:
  template <typename E>
  explicit Count(Qel::Ptr<E> const& entity) {
    notifiee_ = entity->fwkType()->genericIfNotifiee(this);
    notifiee_->notifierIs(Qel::Ptr<Qel::PtrInterface const>(entity));
    notifiee_->isRegisteredNotifieeIs(true);
  }
  void onRawAttribute(uint32_t) override { ++calls; }
  void onRawAttribute(uint32_t, void const*) override { ++calls; }
  int calls = 0;

 private:
  Qel::Ptr<Qel::PtrInterface::NotifieeConst> notifiee_;
};

// Runs `attempt` with its n-th allocation failing, for n = 0, 1, ... until
// it succeeds; `unchanged` checks the state after each failure. Returns the
// number of failure points.
int atEveryAllocation(std::function<void()> const& attempt, std::function<void()> const& unchanged) {
  for (int n = 0; n < 100; ++n) {
    allocationsBeforeFailure = n;
    try {
      attempt();
      allocationsBeforeFailure = -1;
      return n;
    } catch (std::bad_alloc const&) {
      allocationsBeforeFailure = -1;
      unchanged();
    }
  }
  ADD_FAILURE() << "never succeeded";
  return -1;
}

TEST(FailedCreationTest, OwnedChildStaysWhenItsReplacementFails) {
  Qel::Ptr<IntfConfig> i = intfConfigFactory(intf("Ethernet1"));
  Qel::Ptr<Gmp::Igmp::QuerierConfig> const old = i->gmpQuerierConfigIs("old");
  Count watch(i);
  int64_t const live = IgmpTest::liveObjects();
  int const points = atEveryAllocation([&] { i->gmpQuerierConfigIs("new"); },
                                       [&] {
                                         EXPECT_EQ(i->gmpQuerierConfig(), old);
                                         EXPECT_EQ(old->parent(), i.ptr());
                                         EXPECT_EQ(watch.calls, 0);
                                         EXPECT_EQ(IgmpTest::liveObjects(), live);
                                       });
  EXPECT_GT(points, 0);
  EXPECT_EQ(i->gmpQuerierConfig()->name(), Qel::Name("new"));
  EXPECT_EQ(old->parent(), nullptr);
}

TEST(FailedCreationTest, MemberIsNotInsertedWhenItsCreationFails) {
  Qel::Ptr<Config> config = configFactory("igmp");
  for (char const* n : {"Ethernet1", "Ethernet2", "Ethernet3", "Ethernet4"}) config->intfConfigIs(intf(n));
  Count watch(config);
  int64_t const live = IgmpTest::liveObjects();
  int const points = atEveryAllocation([&] { config->intfConfigIs(intf("Ethernet5")); },
                                       [&] {
                                         EXPECT_EQ(config->intfConfigMap().members(), 4u);
                                         EXPECT_FALSE(config->intfConfig(intf("Ethernet5")));
                                         EXPECT_EQ(watch.calls, 0);
                                         EXPECT_EQ(IgmpTest::liveObjects(), live);
                                       });
  EXPECT_GT(points, 0);
  EXPECT_EQ(watch.calls, 1);

  Qel::Ptr<IntfConfig> i = config->intfConfig(intf("Ethernet1"));
  Count nodes(i);
  atEveryAllocation([&] { i->staticJoinAclIs(Qel::String("a long access list name"), true); },
                    [&] {
                      EXPECT_EQ(i->staticJoinAclMap().members(), 0u);
                      EXPECT_EQ(nodes.calls, 0);
                    });
  EXPECT_TRUE(i->staticJoinAcl("a long access list name"));
}

TEST(FailedCreationTest, RequestCollectionThatCannotMakeDefaultLeavesNothing) {
  int64_t const live = IgmpTest::liveObjects();
  Qel::Ptr<ClearConfigColl> coll;
  int const points = atEveryAllocation([&] { coll = clearConfigCollFactory("clear"); },
                                       [&] { EXPECT_EQ(IgmpTest::liveObjects(), live); });
  EXPECT_GT(points, 1);  // the collection itself, then its "default" member
  EXPECT_TRUE(coll->vrfClearConfig(ClearConfigColl::defaultVrfName()));
}

}  // namespace
