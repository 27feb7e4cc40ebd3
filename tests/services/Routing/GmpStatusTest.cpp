// The group-management status stand-in: its interface-status record, its two
// tables bound and served stand-alone with notices, and a writer process
// publishing both tables while this process follows them under the same
// names, as the show commands do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Dovra/EventLoop.h"
#include "Quipu/RootPath.h"
#include "services/Routing/GmpStatus.h"
#include "support/Following.h"
#include "support/StepPeer.h"
#include "support/TempDir.h"

namespace {

using Quipu::QuipuType;
using Routing::Gmp::Quipu::IntfStatus;
using Routing::Gmp::Quipu::Membership;
using Routing::Gmp::Quipu::RouteIntfKey;
using Routing::Gmp::Quipu::Status;
using Velto::IntfId;
using Velto::IpGenAddr;

// Parses the name as written, so one name gives equal ids here, in the model and in the writer
// process.
IntfId intf(std::string const& name) { return IntfId(Qel::String(name)); }
IpGenAddr addr(std::string const& text) { return *IpGenAddr::parse(text); }
std::string group(int i) { return "239.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }
// The index alone fixes the key; include changes only the filter mode. So member(i, false)
// overwrites what member(i, true) stored, and either form's key finds or deletes the record.
Membership member(int i, bool include) {
  return Membership(RouteIntfKey(addr(i % 2 ? "10.0.0.1" : "0.0.0.0"), addr(group(i)),
                                 intf("Ethernet" + std::to_string(i % 3 + 1))),
                    include ? Routing::Gmp::Quipu::filterModeInclude : Routing::Gmp::Quipu::filterModeExclude);
}

// Logs each notice as text, in order of arrival. A keyed notice carries the key but not whether
// the entry was set or deleted.
class Heard : public Status::NotifieeConst {
 public:
  std::vector<std::string> events;
  void onMembership(RouteIntfKey const& k) override { events.push_back("membership " + valueToStrep(k).stringValue()); }
  void onMembership() override { events.push_back("membership table"); }
  void onIntfStatus(IntfId k) override { events.push_back("intfStatus " + k.stringValue()); }
  void onIntfStatus() override { events.push_back("intfStatus table"); }
  // Hands over the log and leaves it empty, so the next check sees only later notices.
  std::vector<std::string> take() { return std::exchange(events, {}); }
};

Qel::Ptr<Heard> listen(Status* s) {
  Qel::Ptr<Heard> h = Qel::newTrackedObject<Heard>();
  h->notifierIs(Qel::Ptr<Qel::PtrInterface const>(s));
  h->isRegisteredNotifieeIs(true);
  return h;
}

using Root = TestSupport::NamedRoot;

template <typename Table>
std::vector<std::string> texts(Table const& t) {
  std::vector<std::string> out;
  // The size bound ends the walk at most one row past the table's own count, so an iterator that
  // kept yielding rows would show up as an unequal list, not as a hang.
  for (typename Table::IteratorConst it(&t); it.valid() && out.size() <= t.impl()->members(); it.advance()) {
    out.push_back(valueToStrep(it.value()).stringValue());
  }
  // Sorted because two tables with equal content need not iterate in the same order.
  std::sort(out.begin(), out.end());
  return out;
}

struct GmpStatus : ::testing::Test {
  TestSupport::TempDir dir{"gmp"};
  void SetUp() override { Quipu::RootPath::baseDirectoryIs(dir.path()); }
  void TearDown() override {
    // The event loop gets a turn before the base directory changes; dir itself is destroyed only
    // after TearDown.
    Dovra::Platform::EventLoop::current().runOnce(0);
    Quipu::RootPath::baseDirectoryIs("");
  }
};

TEST(GmpIntfStatus, LayoutDefaultsAndText) {
  IntfStatus const s(intf("Ethernet7"), true);
  // Eight bytes of interface id, the enabled flag at offset 8, then three bytes of padding that
  // must be zero too.
  unsigned char bytes[12];
  std::memcpy(bytes, &s, sizeof bytes);
  IntfId id;
  std::memcpy(&id, bytes, 8);
  EXPECT_EQ(id, intf("Ethernet7"));
  EXPECT_EQ(bytes[8], 1);
  EXPECT_EQ(bytes[9] | bytes[10] | bytes[11], 0) << "every byte copied to shared memory is defined";
  IntfStatus const none;
  EXPECT_TRUE(!none);
  EXPECT_EQ(none.key(), intf(""));
  EXPECT_FALSE(none.enabled());
  // A record with a name counts as present even while it is disabled.
  EXPECT_FALSE(!IntfStatus(intf("Vlan1")));
  // The two differ only in the enabled flag, so equality must compare it.
  EXPECT_NE(s, IntfStatus(intf("Ethernet7")));
  EXPECT_EQ(valueToStrep(s).stringValue(),
            "Value('Routing::Gmp::Quipu::IntfStatus', ** {'key': 'Ethernet7', 'enabled': True})");
}

TEST_F(GmpStatus, TablesBoundServedAndNotified) {
  Qel::Ptr<Status> s = Routing::Gmp::Quipu::statusFactory("gmpStatus");
  EXPECT_EQ(s->membership.path(), "gmpStatus/membership");
  EXPECT_EQ(s->intfStatus.path(), "gmpStatus/intfStatus");
  EXPECT_EQ(s->membership.classType(), "Routing::Gmp::Quipu::Status");
  Qel::Ptr<Heard> h = listen(s.ptr());

  // Nothing has called init yet: the tables must already store, find, delete and notify on their
  // own.
  s->membershipIs(member(1, true));
  s->intfStatusIs(IntfStatus(intf("Ethernet2"), true));
  bool found = false;
  // Looked up through the exclude form's key, yet the include record comes back, since the mode is
  // no part of the key.
  EXPECT_EQ(Membership(s->membership.safeLookup(member(1, false).key(), found, nullptr)), member(1, true));
  EXPECT_TRUE(found);
  EXPECT_EQ(s->membershipDel(member(2, true).key()), Membership()) << "absent: the default record";
  EXPECT_EQ(s->membershipDel(member(1, true).key()), member(1, true));
  EXPECT_EQ(s->intfStatusDel(intf("Ethernet2")), IntfStatus(intf("Ethernet2"), true));
  std::string const k = "membership " + valueToStrep(member(1, true).key()).stringValue();
  // Four notices for five calls: deleting the absent member(2) is silent, and a delete reads the
  // same as a set.
  EXPECT_EQ(h->take(), (std::vector<std::string>{k, "intfStatus Ethernet2", k, "intfStatus Ethernet2"}));

  // What a reader or shadow delivers, once the tables are opened.
  s->membership.init(QuipuType::writer, true, 10);
  s->intfStatus.init(QuipuType::writer, true, 10);
  // These calls raise by hand what a follower would receive. A removed key and a changed value
  // both reach the keyed callback, and collection() reaches the one without a key.
  s->membership.notifySet().keyRemoved(member(1, true).key());
  s->intfStatus.notifySet().valueChanged(IntfStatus(intf("Vlan5")));
  s->intfStatus.notifySet().collection();
  EXPECT_EQ(h->take(), (std::vector<std::string>{k, "intfStatus Vlan5", "intfStatus table"}));

  Qel::Ptr<Root> root(new Root("gmp"));
  // The paths follow the parent, gaining its name as a prefix.
  s->parentIs(root.ptr());
  EXPECT_EQ(s->membership.path(), "gmp/gmpStatus/membership");
  EXPECT_EQ(s->intfStatus.path(), "gmp/gmpStatus/intfStatus");
  s->parentIs(nullptr);
}

// The modes this process follows the writer in.
QuipuType const kFollowers[] = {QuipuType::reader, QuipuType::shadow, QuipuType::keyshadow};

// Runs in the writer process and again on this process's model, so it must depend on nothing but
// n; otherwise the two would drift apart.
void step(Status& s, int n) {
  switch (n) {
    case 0:
      for (int i = 0; i < 30; ++i) s.membershipIs(member(i, true));
      for (int i = 1; i <= 3; ++i) s.intfStatusIs(IntfStatus(intf("Ethernet" + std::to_string(i)), true));
      break;
    case 1:  // overwrites
      // Turns eight records (0, 4, ... 28) to exclude without changing the number of entries.
      for (int i = 0; i < 30; i += 4) s.membershipIs(member(i, false));
      s.intfStatusIs(IntfStatus(intf("Ethernet2"), false));
      break;
    case 2:  // removals, and growth
      // Removes ten of the thirty (0, 3, ... 27), then adds 1500, which leaves 1520 memberships.
      for (int i = 0; i < 30; i += 3) s.membershipDel(member(i, true).key());
      s.intfStatusDel(intf("Ethernet3"));
      for (int i = 100; i < 1600; ++i) s.membershipIs(member(i, i % 2 == 0));
      break;
    case 3:
      for (int i = 100; i < 1600; ++i) s.membershipDel(member(i, true).key());
      break;
  }
}
// Must match the cases in step(), which silently ignores a larger number.
constexpr int kSteps = 4;

// Both processes build this same tree, so both arrive at gmp/gmpStatus/membership and
// gmp/gmpStatus/intfStatus. The status is unparented before either member is released.
struct Tree {
  Qel::Ptr<Root> root{new Root("gmp")};
  Qel::Ptr<Status> status = Routing::Gmp::Quipu::statusFactory("gmpStatus");
  Tree() { status->parentIs(root.ptr()); }
  ~Tree() { status->parentIs(nullptr); }
};

// Lives in the writer process. Its destructor body detaches the tables while w still exists, as
// members are destroyed afterwards.
struct Publisher : TestSupport::StepPeer::Body {
  Tree w;
  Publisher() {
    w.status->membership.init(QuipuType::writer, false, 1u << 12);
    w.status->intfStatus.init(QuipuType::writer, false, 64);
  }
  ~Publisher() override {
    w.status->membership.cleanupAndDetach();
    w.status->intfStatus.cleanupAndDetach();
  }
  // The leading :: is needed: inside this class a plain step would name this method.
  void step(int n) override { ::step(*w.status, n); }
};

struct GmpFollow : GmpStatus, ::testing::WithParamInterface<QuipuType> {};

TEST_P(GmpFollow, BothTablesReachTheOtherProcess) {
  QuipuType const mode = GetParam();
  TestSupport::StepPeer writer([] { return std::make_unique<Publisher>(); });
  // The follower's init comes after the writer is ready, because the mount status is checked at
  // once, without a retry.
  ASSERT_TRUE(writer.ready());
  Tree follower;
  follower.status->membership.init(mode, false, 0);
  follower.status->intfStatus.init(mode, false, 0);
  ASSERT_NE(follower.status->membership.mountStatus(), 0u);
  ASSERT_NE(follower.status->intfStatus.mountStatus(), 0u);
  Qel::Ptr<Heard> heard = listen(follower.status.ptr());
  // The model is never opened on shared files. It repeats the writer's steps locally to give the
  // expected content, and its own notices name the keys each step changed.
  Qel::Ptr<Status> model = Routing::Gmp::Quipu::statusFactory("model");
  Qel::Ptr<Heard> changed = listen(model.ptr());

  auto equal = [&] {
    return texts(follower.status->membership) == texts(model->membership) &&
           texts(follower.status->intfStatus) == texts(model->intfStatus);
  };
  for (int n = 0; n < kSteps; ++n) {
    SCOPED_TRACE("step " + std::to_string(n));
    // The writer finishes the step before the model repeats it, so a plain reader can be compared
    // at once.
    ASSERT_TRUE(writer.run(n));
    step(*model, n);
    // take() empties the model's log and expectFollowed empties the follower's, so each step is
    // judged by its own changes.
    TestSupport::expectFollowed(mode, equal, heard->events, changed->take());
  }
  // 30 added less 10 removed; the 1500 of step 2 are gone again after step 3. Of three interfaces,
  // Ethernet3 was deleted.
  EXPECT_EQ(texts(follower.status->membership).size(), 20u);
  EXPECT_EQ(texts(follower.status->intfStatus).size(), 2u);
  EXPECT_EQ(writer.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, GmpFollow, ::testing::ValuesIn(kFollowers), TestSupport::modeName);

}  // namespace
