// Routing::Igmp::Config and IntfConfig: defaults, keyed collections of members
// and of values, owned children, notifiee registration and the order of the
// notifications a destruction makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "Observe.h"
#include "Qel/Exception.h"
#include "igmp/IgmpConfig.h"

namespace {

using namespace Routing::Igmp;
using IgmpTest::intf;
using IgmpTest::sg;
using IgmpTest::Events;
using IgmpTest::Watch;

TEST(ConfigEntitiesTest, Defaults) {
  Qel::Ptr<Config> config = configFactory("igmp");
  EXPECT_EQ(config->name(), Qel::Name("igmp"));
  EXPECT_EQ(config->reviewLoopQuantum(), 0.005);
  EXPECT_EQ(config->intfConfigMap().members(), 0u);
  EXPECT_FALSE(config->serviceAclTypeVrfMap());
  EXPECT_EQ(config->parent(), nullptr);
  // A Config on its own has this parent attribute id even without a parent. A member of a
  // collection gets its id from the attribute it joins.
  EXPECT_EQ(config->parentAttrId(), 136);
  EXPECT_TRUE(config->qelHasAttrLogInterface());
  EXPECT_EQ(config->fwkType(), &Config::_qelType);

  Qel::Ptr<IntfConfig> i = intfConfigFactory(intf("Ethernet1"));
  EXPECT_EQ(i->intfId(), intf("Ethernet1"));
  // An IntfConfig is identified by its interface id; its entity name stays empty.
  EXPECT_TRUE(i->name().empty());
  EXPECT_FALSE(i->enabled());
  EXPECT_FALSE(i->implicitlyEnabled());
  EXPECT_EQ(i->versionDefault(), Gmp::Igmp::igmpVersion3);
  EXPECT_EQ(i->lastMemberQueryCountDefault(), 2u);
  EXPECT_EQ(i->lastMemberQueryIntervalDefault(), 1u);
  EXPECT_EQ(i->queryResponseIntervalDefault(), 10u);
  EXPECT_EQ(i->queryIntervalDefault(), 125u);
  EXPECT_EQ(i->startupQueryCountDefault(), 2u);
  EXPECT_EQ(i->startupQueryIntervalDefault(), 31u);
  EXPECT_EQ(i->routerAlertConfigOption(), routerAlertOptionalConnected);
  // These defaults are static and can be read without an object. They agree with the values a new
  // object showed above.
  EXPECT_FALSE(IntfConfig::enabledDefault());
  EXPECT_EQ(IntfConfig::routerAlertConfigOptionDefault(), routerAlertOptionalConnected);
  EXPECT_FALSE(i->gmpQuerierConfig());
  EXPECT_EQ(i->staticJoinAclMap().members(), 0u);
  EXPECT_EQ(i->staticJoinSourceGroupMap().members(), 0u);
  EXPECT_EQ(i->parent(), nullptr);
}

// Members join with their parent set and parent attribute id 258, and their
// path names the key.
TEST(ConfigEntitiesTest, MembersAreParented) {
  Qel::Ptr<Config> config = configFactory("igmp");
  Qel::Ptr<IntfConfig> m = config->newIntfConfig(intf("Ethernet3/1"));
  EXPECT_EQ(m->parent(), config.ptr());
  EXPECT_EQ(m->parentAttrId(), 258);
  // A slash within the key goes into the path unchanged, so "Ethernet3/1" looks like two path
  // elements and the path cannot simply be split at slashes to get the key back.
  EXPECT_EQ(m->fullName(), Qel::String("igmp/intfConfig/Ethernet3/1"));
  EXPECT_EQ(config->intfConfig(intf("Ethernet3/1")), m);
  EXPECT_EQ(config->intfConfig(intf("Ethernet4")), nullptr);
}

TEST(ConfigEntitiesTest, GetOrCreateNotifiesOnceAfterInsertion) {
  Qel::Ptr<Config> config = configFactory("igmp");
  Watch watch(config);
  bool sawMemberInPlace = false;
  // The callback runs while the notification is being made, so what it looks up is the state a
  // notifiee would see. The member must already be found by its key and have its parent set.
  watch.onEventIs([&](std::string const&) {
    Qel::Ptr<IntfConfig> const m = config->intfConfig(intf("Ethernet1"));
    sawMemberInPlace = m && m->parent() == config.ptr();
  });
  Qel::Ptr<IntfConfig> const first = config->intfConfigIs(intf("Ethernet1"));
  EXPECT_TRUE(sawMemberInPlace);
  Qel::Ptr<IntfConfig> const again = config->intfConfigIs(intf("Ethernet1"));
  EXPECT_EQ(first, again);
  // Two calls, one event: the second call finds the member and returns it silently.
  EXPECT_EQ(watch.take(), Events{"intfConfig('Ethernet1')"});

  // Creation without notification; a key already present is refused and
  // changes nothing.
  config->newIntfConfig(intf("Ethernet2"));
  EXPECT_TRUE(watch.take().empty());
  // Unlike intfConfigIs, which returns a member that exists, this call insists on making a new one
  // and raises if the key is taken.
  EXPECT_THROW(config->newIntfConfig(intf("Ethernet2")), Qel::NameInUseException);
  EXPECT_EQ(config->intfConfigMap().members(), 2u);
}

TEST(ConfigEntitiesTest, DeleteReturnsTheUnparentedMember) {
  Qel::Ptr<Config> config = configFactory("igmp");
  config->intfConfigIs(intf("Ethernet1"))->enabledIs(true);
  Watch watch(config);
  // Deleting an absent key returns null and makes no notification.
  EXPECT_EQ(config->intfConfigDel(intf("Ethernet9")), nullptr);
  EXPECT_TRUE(watch.take().empty());

  Qel::Ptr<IntfConfig> const removed = config->intfConfigDel(intf("Ethernet1"));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->parent(), nullptr);
  EXPECT_TRUE(removed->enabled());  // still usable by its holder
  EXPECT_EQ(config->intfConfig(intf("Ethernet1")), nullptr);
  EXPECT_EQ(watch.take(), Events{"intfConfig('Ethernet1')"});

  // By iterator: at the end, nothing.
  EXPECT_EQ(config->intfConfigDel(config->intfConfigIteratorConst()), nullptr);
  EXPECT_TRUE(watch.take().empty());
}

// Every member is visited exactly once in map order, whatever the walk
// removes: its current member, members it has passed or members ahead.
TEST(ConfigEntitiesTest, HashWalkSurvivesRemovals) {
  Qel::Ptr<Config> config = configFactory("igmp");
  std::set<Velto::IntfId> all;
  // 300 members make it likely that the removals below touch neighbours in the hash order and not
  // just isolated entries.
  for (int n = 1; n <= 300; ++n) {
    Velto::IntfId const id = intf(("Ethernet" + std::to_string(n)).c_str());
    config->intfConfigIs(id);
    all.insert(id);
  }
  // Map order: ascending bit-reversed hash.
  std::vector<uint32_t> hashes;
  for (auto it = config->intfConfigIteratorConst(); it; it.advance()) {
    // The same order is rebuilt from each key's own hash. Equal values count as sorted, so
    // colliding keys do no harm to the check below.
    hashes.push_back(Qel::bitReverse(it->intfId().hash()));
  }
  EXPECT_EQ(hashes.size(), 300u);
  EXPECT_TRUE(std::is_sorted(hashes.begin(), hashes.end()));

  std::set<Velto::IntfId> visited;
  int step = 0;
  for (auto it = config->intfConfigIteratorConst(); it; it.advance(), ++step) {
    // A second visit to the same member would make the insertion report false.
    EXPECT_TRUE(visited.insert(it->intfId()).second);
    // The iterator stays usable after its member is removed: the key is read through it again
    // below, and advance goes on from there. Steps 0, 3, 6 and so on take this path.
    if (step % 3 == 0) config->intfConfigDel(it);  // the current member
    if (step % 7 == 0) {
      // A member ahead of the walk: it must then not be visited.
      auto ahead = config->intfConfigIteratorConst(it->intfId());
      ahead.advance();
      if (ahead) {
        // The expected set shrinks only when a member ahead is really removed. Current members
        // stay in it, because they were visited before they went.
        all.erase(ahead->intfId());
        config->intfConfigDel(ahead->intfId());
      }
    }
  }
  EXPECT_EQ(visited, all);
}

TEST(ConfigEntitiesTest, DelAllNotifiesEachMemberOnce) {
  Qel::Ptr<Config> config = configFactory("igmp");
  config->intfConfigDelAll();  // empty: nothing
  // A multiset, because the members go in hash order and not in order of creation. A member
  // announced twice would still show up as an extra element.
  std::multiset<std::string> expected;
  for (int n = 1; n <= 40; ++n) {
    std::string const name = "Vlan" + std::to_string(n);
    config->intfConfigIs(intf(name.c_str()));
    expected.insert("intfConfig('" + name + "')");
  }
  std::vector<Qel::Ptr<IntfConfig>> held;
  // The handles keep the members alive after the collection lets go, so their parents can be
  // looked at afterwards.
  for (auto it = config->intfConfigIteratorConst(); it; it.advance()) held.emplace_back(it.ptr());
  Watch watch(config);
  config->intfConfigDelAll();
  Events const events = watch.take();
  EXPECT_EQ(std::multiset<std::string>(events.begin(), events.end()), expected);
  EXPECT_EQ(config->intfConfigMap().members(), 0u);
  for (auto const& m : held) EXPECT_EQ(m->parent(), nullptr);
}

TEST(ConfigEntitiesTest, StaticJoinAcl) {
  Qel::Ptr<IntfConfig> i = intfConfigFactory(intf("Ethernet1"));
  Watch watch(i);
  i->staticJoinAclIs("x", true);
  // Writing the value that is already stored changes nothing and makes no notification.
  i->staticJoinAclIs("x", true);
  EXPECT_EQ(watch.take(), Events{"staticJoinAcl('x')"});
  i->staticJoinAclIs("x", false);
  EXPECT_EQ(watch.take(), Events{"staticJoinAcl('x')"});
  // The count is needed beside the read below it: an absent key also reads as false, so the value
  // alone cannot show that "x" is still stored.
  EXPECT_EQ(i->staticJoinAclMap().members(), 1u);
  EXPECT_FALSE(i->staticJoinAcl("x"));

  // Deleting returns the removed value: false for an absent key (silently)
  // and for a present key holding false (notified).
  EXPECT_FALSE(i->staticJoinAclDel("absent"));
  EXPECT_TRUE(watch.take().empty());
  EXPECT_FALSE(i->staticJoinAclDel("x"));
  EXPECT_EQ(watch.take(), Events{"staticJoinAcl('x')"});
  i->staticJoinAclIs("y", true);
  // Throws away the event from adding "y", so that the next check sees the deletions alone.
  watch.take();
  EXPECT_TRUE(i->staticJoinAclDel(i->staticJoinAclIteratorConst()));
  // The map is empty now, so the iterator is at its end and the deletion returns false without an
  // event. The single event below belongs to the deletion before it.
  EXPECT_FALSE(i->staticJoinAclDel(i->staticJoinAclIteratorConst()));  // at the end
  EXPECT_EQ(watch.take(), Events{"staticJoinAcl('y')"});

  // Creation without notification, replacing a node of the same key.
  i->newStaticJoinAcl("z", true);
  i->newStaticJoinAcl("z", false);
  EXPECT_TRUE(watch.take().empty());
  // The second creation replaced the first: still one node, now holding false.
  EXPECT_EQ(i->staticJoinAclMap().members(), 1u);
  EXPECT_FALSE(i->staticJoinAcl("z"));
}

TEST(ConfigEntitiesTest, ValueCollectionsWalkAndDeleteInKeyOrder) {
  Qel::Ptr<IntfConfig> i = intfConfigFactory(intf("Ethernet1"));
  for (char const* acl : {"m", "b", "zz", "a", "ab", ""}) i->staticJoinAclIs(acl, true);
  // Group first, then source.
  std::vector<SourceGroup> const groups = {sg("10.0.0.9", "239.0.0.1"), sg("10.0.0.1", "239.0.0.2"),
                                           sg("10.0.0.2", "239.0.0.1"), sg("0.0.0.0", "224.0.0.5")};
  for (SourceGroup const& g : groups) i->staticJoinSourceGroupIs(g, true);

  std::vector<std::string> acls;
  for (auto it = i->staticJoinAclIteratorConst(); it; it.advance()) acls.push_back(it->key().stringValue());
  // A prefix sorts before the longer key, so "ab" stands between "a" and "b", and the empty
  // string, itself a legal key, comes first.
  EXPECT_EQ(acls, (std::vector<std::string>{"", "a", "ab", "b", "m", "zz"}));

  // Removing the current node while walking yields the next greater key.
  std::vector<std::string> seen;
  for (auto it = i->staticJoinAclIteratorConst("ab"); it; it.advance()) {
    // The key is copied out before the node it belongs to is deleted.
    seen.push_back(it->key().stringValue());
    i->staticJoinAclDel(it);
  }
  // The walk started at "ab", so "" and "a" were neither seen nor deleted. They are what the final
  // DelAll of this test finds.
  EXPECT_EQ(seen, (std::vector<std::string>{"ab", "b", "m", "zz"}));

  Watch watch(i);
  i->staticJoinSourceGroupDelAll();
  EXPECT_EQ(watch.take(), (Events{"staticJoinSourceGroup(Value('Routing::Igmp::SourceGroup', ** {'sourceAddr': "
                                  "'0.0.0.0', 'groupAddr': '224.0.0.5'}))",
                                  "staticJoinSourceGroup(Value('Routing::Igmp::SourceGroup', ** {'sourceAddr': "
                                  "'10.0.0.2', 'groupAddr': '239.0.0.1'}))",
                                  "staticJoinSourceGroup(Value('Routing::Igmp::SourceGroup', ** {'sourceAddr': "
                                  "'10.0.0.9', 'groupAddr': '239.0.0.1'}))",
                                  "staticJoinSourceGroup(Value('Routing::Igmp::SourceGroup', ** {'sourceAddr': "
                                  "'10.0.0.1', 'groupAddr': '239.0.0.2'}))"}));
  i->staticJoinAclDelAll();
  EXPECT_EQ(watch.take(), (Events{"staticJoinAcl('')", "staticJoinAcl('a')"}));
  EXPECT_EQ(i->staticJoinAclMap().members(), 0u);
}

// Owned children made from a name, on both types that have one: the same
// name keeps the child silently; another name replaces it and un-parents
// the old one; deleting un-parents and notifies, once.
struct NamedChildCase {
  // Used three ways: as the text of the expected event, as the printed form of the case and as the
  // suffix of the test's name. It must therefore match the attribute's real name.
  char const* attr;
  Qel::AttributeId parentAttrId;
  std::function<Qel::Ptr<Qel::Entity>()> make;  // the owner
  // The functions take a plain Entity and cast it to the owner's type without a check, so they may
  // be used only on an owner that came from the same case's make.
  std::function<Qel::Ptr<Qel::Entity>(Qel::Entity&, char const*)> is;
  std::function<Qel::Ptr<Qel::Entity>(Qel::Entity&)> get;
  std::function<Qel::Ptr<Qel::Entity>(Qel::Entity&)> del;
};
// GoogleTest finds this by argument lookup and prints the attribute name; otherwise it would dump
// the bytes of the struct.
void PrintTo(NamedChildCase const& c, std::ostream* os) { *os << c.attr; }

class NamedChildTest : public ::testing::TestWithParam<NamedChildCase> {};

TEST_P(NamedChildTest, ReplacementByName) {
  NamedChildCase const& c = GetParam();
  Qel::Ptr<Qel::Entity> owner = c.make();
  Watch watch(owner);
  Events const once{c.attr};

  Qel::Ptr<Qel::Entity> const a = c.is(*owner, "a");
  EXPECT_EQ(a->name(), Qel::Name("a"));
  EXPECT_EQ(a->parent(), owner.ptr());
  EXPECT_EQ(a->parentAttrId(), c.parentAttrId);
  // Asking for the same name again gives back the same object, and the single event below covers
  // both calls.
  EXPECT_EQ(c.is(*owner, "a"), a);
  EXPECT_EQ(watch.take(), once);

  // The handle to the first child keeps it alive through the replacement, so that its parent can
  // be checked after it has been displaced.
  Qel::Ptr<Qel::Entity> const b = c.is(*owner, "b");
  EXPECT_NE(b, a);
  EXPECT_EQ(a->parent(), nullptr);
  EXPECT_EQ(b->parent(), owner.ptr());
  EXPECT_EQ(c.get(*owner), b);
  // A replacement is announced once, not as a removal followed by an addition.
  EXPECT_EQ(watch.take(), once);

  Qel::Ptr<Qel::Entity> const removed = c.del(*owner);
  EXPECT_EQ(removed, b);
  EXPECT_EQ(b->parent(), nullptr);
  EXPECT_EQ(c.get(*owner), nullptr);
  EXPECT_EQ(watch.take(), once);
  EXPECT_EQ(c.del(*owner), nullptr);
  EXPECT_TRUE(watch.take().empty());
}

// The last argument names each test after its attribute. GoogleTest wants such names to be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Owners, NamedChildTest,
    ::testing::Values(
        NamedChildCase{
            "gmpQuerierConfig", 269, [] { return Qel::Ptr<Qel::Entity>(intfConfigFactory(intf("Vlan1"))); },
            [](Qel::Entity& e, char const* n) {
              return Qel::Ptr<Qel::Entity>(static_cast<IntfConfig&>(e).gmpQuerierConfigIs(n));
            },
            [](Qel::Entity& e) { return Qel::Ptr<Qel::Entity>(static_cast<IntfConfig&>(e).gmpQuerierConfig()); },
            [](Qel::Entity& e) { return Qel::Ptr<Qel::Entity>(static_cast<IntfConfig&>(e).gmpQuerierConfigDel()); }},
        NamedChildCase{
            "serviceAclTypeVrfMap", 260, [] { return Qel::Ptr<Qel::Entity>(configFactory("igmp")); },
            [](Qel::Entity& e, char const* n) {
              return Qel::Ptr<Qel::Entity>(static_cast<Config&>(e).serviceAclTypeVrfMapIs(n));
            },
            [](Qel::Entity& e) { return Qel::Ptr<Qel::Entity>(static_cast<Config&>(e).serviceAclTypeVrfMap()); },
            [](Qel::Entity& e) { return Qel::Ptr<Qel::Entity>(static_cast<Config&>(e).serviceAclTypeVrfMapDel()); }}),
    [](auto const& info) { return std::string(info.param.attr); });

TEST(ConfigEntitiesTest, NewChildIsParentedButNotStored) {
  Qel::Ptr<IntfConfig> i = intfConfigFactory(intf("Vlan1"));
  Watch watch(i);
  // The child points to its parent, but the owner keeps no reference to it: the handle here is the
  // only way to reach it, and the getter still returns null.
  Qel::Ptr<Gmp::Igmp::QuerierConfig> const c = i->newGmpQuerierConfig("q");
  EXPECT_EQ(c->parent(), i.ptr());
  EXPECT_EQ(c->parentAttrId(), 269);
  EXPECT_EQ(i->gmpQuerierConfig(), nullptr);
  EXPECT_TRUE(watch.take().empty());
}

// A typed notifiee of the model: registration, and a notifier of another
// type counting as none.
class ConfigNotifiee : public Config::Notifiee {
 public:
  // Keeps the keys in order of arrival, so that the test sees how often it was called and for
  // which members.
  void onIntfConfig(Velto::IntfId key) override { keys.push_back(key.stringValue()); }
  void onReviewLoopQuantum() override { ++quantum; }
  std::vector<std::string> keys;
  int quantum = 0;
};

TEST(ConfigEntitiesTest, TypedNotifiee) {
  Qel::Ptr<Config> config = configFactory("igmp");
  Qel::Ptr<Status> status = statusFactory("igmp");
  Qel::Ptr<ConfigNotifiee> n(new ConfigNotifiee);
  // The notifier is set first and registration is switched on after it. From then on, changes to
  // the Config call the overrides above.
  n->notifierIs(Qel::Ptr<Qel::PtrInterface const>(config));
  n->isRegisteredNotifieeIs(true);
  EXPECT_EQ(n->notifierPtr(), config.ptr());
  config->intfConfigIs(intf("Ethernet5"));
  config->reviewLoopQuantumIs(0.25);
  EXPECT_EQ(n->keys, std::vector<std::string>{"Ethernet5"});
  EXPECT_EQ(n->quantum, 1);

  // The Status is refused as a notifier of the wrong type, without an error. The old registration
  // ends all the same: the Config's list is empty and its next change leaves the counter at 1.
  n->notifierIs(Qel::Ptr<Qel::PtrInterface const>(status));  // not a Config
  EXPECT_EQ(n->notifierPtr(), nullptr);
  EXPECT_EQ(config->notifieeList()->members(), 0u);
  config->reviewLoopQuantumIs(0.5);
  EXPECT_EQ(n->quantum, 1);
}

// Destroying a Config announces each member's removal and then the ACL
// child's, to the notifiees still registered, before the list is emptied;
// members held elsewhere survive, un-parented.
TEST(ConfigEntitiesTest, DestructionOrder) {
  int64_t const before = IgmpTest::liveObjects();
  Qel::Ptr<IntfConfig> kept;
  {
    Qel::Ptr<Config> config = configFactory("igmp");
    for (char const* n : {"Ethernet1", "Ethernet2", "Ethernet3"}) config->intfConfigIs(intf(n));
    config->serviceAclTypeVrfMapIs("acl");
    kept = config->intfConfig(intf("Ethernet2"));
    // The watch must not keep the Config alive, or clearing the handle below would destroy
    // nothing. Four events are expected, three members and one child, and the watch detaches after
    // the fourth.
    Watch watch(config, /*weak=*/true, /*detachAfter=*/4);
    config = nullptr;
    Events events = watch.take();
    // ASSERT, because the last element is read and removed next, which an empty list would not
    // allow.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events.back(), "serviceAclTypeVrfMap");
    events.pop_back();
    // The child's event was checked for its place at the end and taken off. The members go in hash
    // order, so their events are sorted before being compared.
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (Events{"intfConfig('Ethernet1')", "intfConfig('Ethernet2')", "intfConfig('Ethernet3')"}));
  }
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->parent(), nullptr);
  // The surviving member counts as a live object, so it is released before the count is compared.
  kept = nullptr;
  EXPECT_EQ(IgmpTest::liveObjects(), before);
}

TEST(ConfigEntitiesTest, IntfConfigDestructionRemovesItsChild) {
  int64_t const before = IgmpTest::liveObjects();
  Qel::Ptr<Gmp::Igmp::QuerierConfig> child;
  {
    Qel::Ptr<IntfConfig> i = intfConfigFactory(intf("Ethernet1"));
    // Held here so that the child outlives its owner and its cleared parent can be seen.
    child = i->gmpQuerierConfigIs("q");
    for (char const* acl : {"a", "b", "c"}) i->staticJoinAclIs(acl, true);
    i->staticJoinSourceGroupIs(sg("1.1.1.1", "239.1.1.1"), true);
    // One event is expected, for the child. The three ACL nodes and the source group node are
    // values, not entities, and add none to the count.
    Watch watch(i, /*weak=*/true, /*detachAfter=*/1);
    i = nullptr;
    EXPECT_EQ(watch.take(), Events{"gmpQuerierConfig"});  // nodes go silently
  }
  EXPECT_EQ(child->parent(), nullptr);
  child = nullptr;
  EXPECT_EQ(IgmpTest::liveObjects(), before);
}

TEST(ConfigEntitiesTest, NameFromBackup) {
  Qel::Ptr<Config> config = configFactory("igmp");
  Watch watch(config);
  config->nameIsFromBackup("other");
  // The name can change on a living object by this route, and the watch sees no event for it.
  EXPECT_EQ(config->name(), Qel::Name("other"));
  EXPECT_TRUE(watch.take().empty());
}

}  // namespace
