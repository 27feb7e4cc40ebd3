// Counted objects and pointers: the count word's bits, assignment order,
// zero-reference handling and tracked allocation.
#include <gtest/gtest.h>

#include <vector>

#include "Qel/AllocTrack.h"
#include "Qel/PtrInterface.h"

namespace {

using Qel::Ptr;
using Qel::PtrInterface;

struct Probe : PtrInterface {
  explicit Probe(std::vector<int>* log = nullptr, int id = 0) : log(log), id(id) {}
  ~Probe() override {
    if (log) log->push_back(id);
  }
  std::vector<int>* log;
  int id;
};

// An object whose zero-reference hook takes a reference and drops it again,
// as a notification reached during an entity's last release may do.
struct Reentrant : PtrInterface {
  explicit Reentrant(int* deaths, Ptr<Reentrant>* keep = nullptr) : deaths(deaths), keep(keep) {}
  ~Reentrant() override {
    Ptr<Reentrant> again(this);  // a destructor's notification touching the dying object
    ++*deaths;
  }
  void zeroReferencesIs(bool) override {
    Ptr<Reentrant> const temporary(this);
    if (keep) *keep = this;  // resurrects
    keep = nullptr;
  }
  int* deaths;
  Ptr<Reentrant>* keep;
};

TEST(PtrTest, CountsFollowCopiesMovesAndAssignment) {
  std::vector<int> dead;
  Ptr<Probe> a(new Probe(&dead, 1));
  EXPECT_EQ(a->references(), 1u);
  {
    Ptr<Probe> b = a;
    EXPECT_EQ(a->references(), 2u);
    Ptr<Probe> c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(a->references(), 2u);
    c = c;  // same target: nothing
    EXPECT_EQ(a->references(), 2u);
  }
  EXPECT_EQ(a->references(), 1u);
  // Assigning takes the new reference before the old one goes, so assigning
  // a pointer to the object held only through the target itself is safe.
  Ptr<Probe> d(new Probe(&dead, 2));
  a = d;
  EXPECT_EQ(dead, (std::vector<int>{1}));
  EXPECT_EQ(d->references(), 2u);
  a = nullptr;
  d.ptrAssign(nullptr);
  EXPECT_EQ(dead, (std::vector<int>{1, 2}));
}

TEST(PtrTest, UnreferencedIgnoresNotificationAndDeletionBits) {
  // Count 1 with bit 29 set, and with bit 31 set: one drop disposes of it.
  for (uint32_t bit : {Qel::CountWord::notificationActiveBit, Qel::CountWord::markedForDeletionBit}) {
    std::vector<int> dead;
    auto* p = new Probe(&dead, 7);
    p->referencesInc();
    if (bit == Qel::CountWord::notificationActiveBit) {
      p->hasNotificationActiveIs(true);
      EXPECT_TRUE(p->hasNotificationActive());
    } else {
      p->qelMarkedForDeletionIs(true);
      EXPECT_TRUE(p->qelMarkedForDeletion());
    }
    EXPECT_EQ(p->qelRefCountWord(), 1u | bit);
    EXPECT_EQ(p->referencesDec(), 0u);
    EXPECT_EQ(dead, (std::vector<int>{7}));
  }
}

TEST(PtrTest, ZeroReferenceHandlingSurvivesReentryAndResurrection) {
  int deaths = 0;
  { Ptr<Reentrant> p(new Reentrant(&deaths)); }
  EXPECT_EQ(deaths, 1);  // once, although refs were taken and dropped while dying

  Ptr<Reentrant> keeper;
  { Ptr<Reentrant> p(new Reentrant(&deaths, &keeper)); }
  EXPECT_EQ(deaths, 1);  // the hook kept it
  ASSERT_TRUE(keeper);
  EXPECT_EQ(keeper->references(), 1u);
  keeper = nullptr;
  EXPECT_EQ(deaths, 2);
}

TEST(PtrTest, CastsAndComparisons) {
  Ptr<Probe> p(new Probe);
  Ptr<PtrInterface> base = p;
  EXPECT_EQ(base, p);
  EXPECT_EQ(Qel::ptr_cast<Probe>(base), p);
  EXPECT_FALSE(Qel::ptr_cast<Reentrant>(base));
  Ptr<PtrInterface const> constant = base;
  EXPECT_EQ(p->references(), 3u);
}

TEST(AllocTrackTest, NewObjectIsAccountedAndUndoneOnThrow) {
  struct Tracked : PtrInterface {
    explicit Tracked(bool fail) {
      if (fail) throw std::runtime_error("no");
    }
  };
  Qel::AllocTrackTypeInfo& tracker = Qel::AllocTrackTypeInfo::of<Tracked>();
  uint64_t const before = tracker.allocations();
  {
    Ptr<Tracked> t(Qel::AllocTrackTypeInfo::newObject<Tracked>(tracker, false));
    EXPECT_EQ(tracker.live(), 1);
    EXPECT_EQ(t->qelAllocTracker(), &tracker);
  }
  EXPECT_EQ(tracker.live(), 0);
  EXPECT_THROW(Qel::AllocTrackTypeInfo::newObject<Tracked>(tracker, true), std::runtime_error);
  EXPECT_EQ(tracker.allocations(), before + 2);
  EXPECT_EQ(tracker.live(), 0);
  EXPECT_NE(tracker.name().find("Tracked"), std::string::npos);
}

}  // namespace
