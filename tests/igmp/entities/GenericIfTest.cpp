// The reflective interface of the nine entity types: every declared
// attribute read and, where it is settable, written through Qel::GenericIf,
// with the change observed through the type's generic notifiee; collections
// counted, versioned, probed and walked; the unsupported operations; the
// constructor and directory hooks.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "Observe.h"
#include "Qel/Exception.h"
#include "Qel/GenericIfImpl.h"
#include "igmp/IgmpConfig.h"
#include "igmp/runtime/Allocate.h"

namespace {

using namespace Routing::Igmp;
using IgmpTest::intf;
using IgmpTest::sg;
using IgmpTest::Events;
using IgmpTest::Watch;
using Qel::GenericIf;
using Result = Qel::Ptr<GenericIf const>;

// The entity wrapped with the trailing flag set, so that results can show
// which of them carry it.
Result wrap(Qel::Entity* e) { return e->fwkType()->genericIf(static_cast<Qel::Entity const*>(e), true); }

// Wraps the entity anew for the call and finds the attribute by name. `key` and `args` are
// untyped, so the caller must point them at an object of the type the attribute expects: a value
// for a scalar write, a GenericIf::Args for a creating write or a call.
Result op(Qel::Entity* e, char const* attr, uint32_t code, void* key = nullptr, void* args = nullptr) {
  return wrap(e)->attributeOp(attr, code, key, args);
}

// T has to be named by the caller, since nothing in the arguments lets it be deduced.
template <typename T>
T value(Result const& r) {
  EXPECT_TRUE(r);
  EXPECT_FALSE(r->flag());  // plain values never carry the flag
  return Qel::genericValue<T>(*r);
}

// Gives a bare pointer that does not own the entity, so a caller that goes on to delete the member
// must hold its own Qel::Ptr first. A missing entity arrives as a non-null result that holds null:
// the first check still passes and nullptr is returned.
Qel::Entity* entityOf(Result const& r) {
  EXPECT_TRUE(r);
  EXPECT_TRUE(r->flag());  // entities carry the caller's flag
  return static_cast<Qel::Entity*>(r->voidPtrIs(&Qel::Entity::_qelType));
}

// Wraps the values in the order given, so args(a, b) yields a list of two. The list is named by
// the callers before use because op() takes its address.
template <typename... Ts>
GenericIf::Args args(Ts const&... values) {
  return GenericIf::Args{Qel::genericIfOf(values)...};
}

// Reports just the refusal of an operation. Another exception type, such as Qel::TypeException for
// bad arguments, passes through and fails the test instead of being mistaken for a refusal.
bool unsupported(std::function<void()> const& f) {
  try {
    f();
  } catch (Qel::OpNotSupportedException const&) {
    return true;
  }
  return false;
}

// ---- one row per declared attribute of every type ----

struct AttrCase {
  std::string type;  // short type name
  std::string attr;
  // Makes a fresh entity per call, so rows cannot disturb one another.
  std::function<Qel::Ptr<Qel::Entity>()> make;
  // Runs against the entity from `make` and a Watch already attached to it; the check drains the
  // events with take() as it goes.
  std::function<void(Qel::Entity&, Watch&)> check;
};
// GoogleTest finds this overload by argument-dependent lookup and prints, say, "Config.intfConfig"
// for a failing row instead of the bytes of the struct.
void PrintTo(AttrCase const& c, std::ostream* os) { *os << c.type << "." << c.attr; }

// Turns a factory for a concrete type into one for the common base, so that rows of different
// types fit in one table. Callers spell out E because a lambda argument does not let the compiler
// deduce it through std::function.
template <typename E>
std::function<Qel::Ptr<Qel::Entity>()> maker(std::function<Qel::Ptr<E>()> make) {
  return [make] { return Qel::Ptr<Qel::Entity>(make()); };
}

auto const config = maker<Config>([] { return configFactory("igmp"); });
auto const intfConfig = maker<IntfConfig>([] { return intfConfigFactory(intf("Ethernet1")); });
auto const status = maker<Status>([] { return statusFactory("igmp"); });
auto const intfStatus = maker<IntfStatus>([] { return intfStatusFactory(intf("Ethernet1")); });
// Allocated directly: this type refuses creation from constructor arguments, and in the running
// entity its instances are made through the interface status that owns them.
auto const staticSourceGroup =
    maker<StaticSourceGroup>([] { return Qel::allocate<StaticSourceGroup>(sg("10.0.0.1", "239.1.1.1")); });
auto const clearConfigColl = maker<ClearConfigColl>([] { return clearConfigCollFactory("clear"); });
auto const clearConfig = maker<ClearConfig>([] { return clearConfigFactory(L3::VrfName("red")); });
auto const clearStatusColl = maker<ClearStatusColl>([] { return clearStatusCollFactory("cleared"); });
auto const clearStatus = maker<ClearStatus>([] { return clearStatusFactory(L3::VrfName("red")); });

// A settable scalar: reads its default, a write stores and notifies once,
// an equal write notifies nothing; codes 2 to 5 and 8 are not offered.
template <typename T>
AttrCase scalar(std::string type, std::string attr, std::function<Qel::Ptr<Qel::Entity>()> make, T initial, T changed) {
  // Captures by value because the check is stored in the row and runs long after this function has
  // returned. `initial` and `changed` must differ, or the write below would notify nothing and the
  // event check would fail.
  auto check = [attr, initial, changed](Qel::Entity& e, Watch& w) {
    char const* const a = attr.c_str();
    EXPECT_EQ(value<T>(op(&e, a, GenericIf::opRead)), initial);
    // A non-const copy is needed because op() takes the value through a plain void pointer.
    T v = changed;
    EXPECT_EQ(op(&e, a, GenericIf::opWrite, nullptr, &v), nullptr);
    EXPECT_EQ(value<T>(op(&e, a, GenericIf::opRead)), changed);
    // This repeats the same value before the events are taken, so the single event expected next
    // covers both writes: the first notified, the second did not.
    op(&e, a, GenericIf::opWrite, nullptr, &v);
    EXPECT_EQ(w.take(), Events{attr});
    for (uint32_t code : {2u, 3u, 4u, 5u, 8u}) EXPECT_TRUE(unsupported([&] { op(&e, a, code); })) << code;
  };
  return AttrCase{std::move(type), attr, std::move(make), check};
}

// A key or a constant: reads the value; writing is not offered.
template <typename T>
AttrCase readOnly(std::string type, std::string attr, std::function<Qel::Ptr<Qel::Entity>()> make, T expected) {
  auto check = [attr, expected](Qel::Entity& e, Watch& w) {
    char const* const a = attr.c_str();
    EXPECT_EQ(value<T>(op(&e, a, GenericIf::opRead)), expected);
    // Writes back the value the attribute already holds, which shows that the write is refused as
    // an operation and not because of the value.
    T v = expected;
    EXPECT_TRUE(unsupported([&] { op(&e, a, GenericIf::opWrite, nullptr, &v); }));
    EXPECT_TRUE(unsupported([&] { op(&e, a, GenericIf::opMemberCount); }));
    EXPECT_TRUE(w.take().empty());
  };
  return AttrCase{std::move(type), attr, std::move(make), check};
}

// A keyed collection of member entities, with a key present (`present`,
// made by the row) and one absent.
template <typename K>
AttrCase entityCollection(std::string type, std::string attr, std::function<Qel::Ptr<Qel::Entity>()> make, K present,
                          K absent, uint32_t initialMembers) {
  auto check = [attr, present, absent, initialMembers](Qel::Entity& e, Watch& w) {
    char const* const a = attr.c_str();
    K p = present;
    K q = absent;
    // Both helpers go through the generic interface again at each use, so they see the state at
    // that moment.
    auto count = [&] { return value<unsigned int>(op(&e, a, GenericIf::opMemberCount)); };
    auto version = [&] { return value<unsigned int>(op(&e, a, GenericIf::opVersion)); };
    EXPECT_EQ(count(), initialMembers);
    // Compared later for inequality alone; the test does not rely on how far the version moves.
    unsigned int const v0 = version();

    // Code 1 takes the key from the argument list, not from `key`.
    GenericIf::Args list = args(present);
    // The absent key `q` is passed as a decoy: if the write used it, the later lookups of `q`
    // would find a member. `held` keeps the member alive past its deletion, so that the pointer
    // comparison there is still meaningful.
    Qel::Ptr<Qel::Entity> const held(entityOf(op(&e, a, GenericIf::opWrite, &q, &list)));
    Qel::Entity* const member = held.ptr();
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(member->parent(), &e);
    EXPECT_EQ(entityOf(op(&e, a, GenericIf::opWrite, nullptr, &list)), member);  // get-or-create
    EXPECT_EQ(count(), initialMembers + 1);
    EXPECT_NE(version(), v0);
    // One event for two writes: the second returned the existing member and notified nothing.
    EXPECT_EQ(w.take().size(), 1u);

    EXPECT_EQ(entityOf(op(&e, a, GenericIf::opRead, &p)), member);
    EXPECT_EQ(entityOf(op(&e, a, GenericIf::opRead, &q)), nullptr);  // a wrapped null
    EXPECT_TRUE(value<bool>(op(&e, a, GenericIf::opContains, &p)));
    EXPECT_FALSE(value<bool>(op(&e, a, GenericIf::opContains, &q)));
    // Deleting an absent key is not an error; it yields a wrapped null and, as the next line
    // checks, no event.
    EXPECT_EQ(entityOf(op(&e, a, GenericIf::opDelete, &q)), nullptr);
    EXPECT_TRUE(w.take().empty());
    // Deletion hands back the member it removed. For vrfClearConfig, which starts with one member,
    // the count runs 1, 2 and back to 1.
    EXPECT_EQ(entityOf(op(&e, a, GenericIf::opDelete, &p)), member);
    EXPECT_EQ(count(), initialMembers);
    EXPECT_EQ(w.take().size(), 1u);
    EXPECT_TRUE(unsupported([&] { op(&e, a, GenericIf::opCall, nullptr, &list); }));
  };
  return AttrCase{std::move(type), attr, std::move(make), check};
}

// A keyed collection of values (key to bool).
template <typename K>
AttrCase valueCollection(std::string type, std::string attr, std::function<Qel::Ptr<Qel::Entity>()> make, K key) {
  auto check = [attr, key](Qel::Entity& e, Watch& w) {
    char const* const a = attr.c_str();
    K k = key;
    // Reading an absent key gives false and not an error, so a read alone cannot tell a missing
    // key from one stored with false; opContains does that.
    EXPECT_FALSE(value<bool>(op(&e, a, GenericIf::opRead, &k)));
    EXPECT_FALSE(value<bool>(op(&e, a, GenericIf::opContains, &k)));
    EXPECT_FALSE(value<bool>(op(&e, a, GenericIf::opDelete, &k)));
    EXPECT_TRUE(w.take().empty());
    // The stored value must be true to be told apart from the false that an absent key reads as.
    bool on = true;
    EXPECT_EQ(op(&e, a, GenericIf::opWrite, &k, &on), nullptr);  // key from `key`, value from `args`
    EXPECT_TRUE(value<bool>(op(&e, a, GenericIf::opRead, &k)));
    EXPECT_TRUE(value<bool>(op(&e, a, GenericIf::opContains, &k)));
    EXPECT_EQ(value<unsigned int>(op(&e, a, GenericIf::opMemberCount)), 1u);
    EXPECT_EQ(w.take().size(), 1u);
    // Here deletion reports whether something was removed, unlike entity collections, which return
    // the removed member. The same call gave false above, while the key was absent.
    EXPECT_TRUE(value<bool>(op(&e, a, GenericIf::opDelete, &k)));
    EXPECT_EQ(value<unsigned int>(op(&e, a, GenericIf::opMemberCount)), 0u);
    EXPECT_EQ(w.take().size(), 1u);
    EXPECT_TRUE(unsupported([&] { op(&e, a, GenericIf::opCall); }));
  };
  return AttrCase{std::move(type), attr, std::move(make), check};
}

// An owned child made from a name (named) or without arguments.
AttrCase ownedChild(std::string type, std::string attr, std::function<Qel::Ptr<Qel::Entity>()> make, bool named) {
  auto check = [attr, named](Qel::Entity& e, Watch& w) {
    char const* const a = attr.c_str();
    EXPECT_EQ(entityOf(op(&e, a, GenericIf::opRead)), nullptr);
    // The list must match what the child's creation takes: one name, or nothing at all.
    GenericIf::Args list = named ? args(Qel::Name("one")) : GenericIf::Args{};
    // Holding a reference here lets the test look at the child's parent after the attribute has
    // let go of it.
    Qel::Ptr<Qel::Entity> const child(entityOf(op(&e, a, GenericIf::opWrite, nullptr, &list)));
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->parent(), &e);
    EXPECT_EQ(entityOf(op(&e, a, GenericIf::opWrite, nullptr, &list)), child.ptr());  // kept
    EXPECT_EQ(entityOf(op(&e, a, GenericIf::opRead)), child.ptr());
    EXPECT_EQ(w.take(), Events{attr});
    // The child exists by now, yet surplus arguments are still rejected. The failed call must
    // leave the child in place, because the deletion below expects to get the same one back.
    if (!named) {
      GenericIf::Args extra = args(Qel::Name("x"));
      EXPECT_THROW(op(&e, a, GenericIf::opWrite, nullptr, &extra), Qel::TypeException);
    }
    EXPECT_EQ(entityOf(op(&e, a, GenericIf::opDelete)), child.ptr());
    EXPECT_EQ(child->parent(), nullptr);
    // The second deletion finds nothing and adds no event, so the one event taken next belongs to
    // the first.
    EXPECT_EQ(entityOf(op(&e, a, GenericIf::opDelete)), nullptr);
    EXPECT_EQ(w.take(), Events{attr});
    // Code 2 is missing from this list, unlike the one for scalars, because an owned child can be
    // deleted.
    for (uint32_t code : {3u, 4u, 5u, 8u}) EXPECT_TRUE(unsupported([&] { op(&e, a, code); })) << code;
  };
  return AttrCase{std::move(type), attr, std::move(make), check};
}

// Builds the table anew on each call. It serves both as the parameters of AttributeTest and as the
// list of covered attributes, so a new attribute needs its row just here.
std::vector<AttrCase> attrCases() {
  using Gmp::Igmp::IgmpVersion;
  Velto::IpAddr const group = *Velto::IpAddr::parse("239.1.2.3");
  // Where T is not spelled out, the type of the literals decides it, and the value is then written
  // through a void pointer as that type. So the literals must match the attribute: refCount uses
  // uint16_t(3) because a plain 3 would make T an int, and the counts use 2u, not 2.
  return {
      entityCollection("Config", "intfConfig", config, intf("Ethernet2"), intf("Ethernet3"), 0),
      scalar<double>("Config", "reviewLoopQuantum", config, 0.005, 0.5),
      ownedChild("Config", "serviceAclTypeVrfMap", config, true),

      readOnly("IntfConfig", "intfId", intfConfig, intf("Ethernet1")),
      readOnly("IntfConfig", "enabledDefault", intfConfig, false),
      scalar("IntfConfig", "enabled", intfConfig, false, true),
      scalar("IntfConfig", "implicitlyEnabled", intfConfig, false, true),
      scalar("IntfConfig", "versionDefault", intfConfig, Gmp::Igmp::igmpVersion3, Gmp::Igmp::igmpVersion2),
      scalar("IntfConfig", "lastMemberQueryCountDefault", intfConfig, 2u, 5u),
      scalar("IntfConfig", "lastMemberQueryIntervalDefault", intfConfig, 1u, 5u),
      scalar("IntfConfig", "queryResponseIntervalDefault", intfConfig, 10u, 5u),
      scalar("IntfConfig", "queryIntervalDefault", intfConfig, 125u, 5u),
      scalar("IntfConfig", "startupQueryCountDefault", intfConfig, 2u, 5u),
      scalar("IntfConfig", "startupQueryIntervalDefault", intfConfig, 31u, 5u),
      ownedChild("IntfConfig", "gmpQuerierConfig", intfConfig, true),
      valueCollection("IntfConfig", "staticJoinAcl", intfConfig, Qel::String("acl1")),
      valueCollection("IntfConfig", "staticJoinSourceGroup", intfConfig, sg("10.0.0.1", "239.0.0.1")),
      scalar("IntfConfig", "routerAlertConfigOption", intfConfig, routerAlertOptionalConnected, routerAlertOptional),
      readOnly("IntfConfig", "routerAlertConfigOptionDefault", intfConfig, routerAlertOptionalConnected),

      entityCollection("Status", "intfStatus", status, intf("Vlan2"), intf("Vlan3"), 0),
      scalar("Status", "initialized", status, false, true),

      readOnly("IntfStatus", "intfId", intfStatus, intf("Ethernet1")),
      readOnly("IntfStatus", "enabledDefault", intfStatus, false),
      scalar("IntfStatus", "enabled", intfStatus, false, true),
      ownedChild("IntfStatus", "gmpQuerierStatus", intfStatus, false),
      entityCollection("IntfStatus", "staticSourceGroup", intfStatus, sg("10.0.0.1", "239.0.0.1"),
                       sg("10.0.0.2", "239.0.0.1"), 0),

      readOnly("StaticSourceGroup", "sourceGroup", staticSourceGroup, sg("10.0.0.1", "239.1.1.1")),
      scalar("StaticSourceGroup", "refCount", staticSourceGroup, uint16_t(0), uint16_t(3)),

      entityCollection("ClearConfigColl", "vrfClearConfig", clearConfigColl, L3::VrfName("red"), L3::VrfName("blue"),
                       1),
      AttrCase{"ClearConfigColl", "doInit", clearConfigColl,
               [](Qel::Entity& e, Watch& w) {
                 auto& coll = static_cast<ClearConfigColl&>(e);
                 GenericIf::Args none;
                 // A call with an empty argument list returns a null result, not a wrapped value.
                 EXPECT_EQ(op(&e, "doInit", GenericIf::opCall, nullptr, &none), nullptr);
                 EXPECT_TRUE(w.take().empty());  // "default" is there
                 coll.vrfClearConfigDel(ClearConfigColl::defaultVrfName());
                 // Drops the event of the deletion, so that the next take() shows just what doInit
                 // itself caused.
                 w.take();
                 op(&e, "doInit", GenericIf::opCall, nullptr, &none);
                 // The event text carries the key, which proves that the member put back is
                 // "default" and that nothing else was notified.
                 EXPECT_EQ(w.take(), Events{"vrfClearConfig('default')"});
                 EXPECT_TRUE(coll.vrfClearConfig(ClearConfigColl::defaultVrfName()));
                 GenericIf::Args some = args(Qel::Name("x"));
                 EXPECT_THROW(op(&e, "doInit", GenericIf::opCall, nullptr, &some), Qel::TypeException);
                 for (uint32_t code : {0u, 1u, 2u, 3u}) EXPECT_TRUE(unsupported([&] { op(&e, "doInit", code); }));
               }},

      readOnly("ClearConfig", "vrfName", clearConfig, L3::VrfName("red")),
      scalar("ClearConfig", "gAddrToClear", clearConfig, Velto::IpAddr(), group),
      scalar("ClearConfig", "intfIdToClear", clearConfig, Velto::IntfId(), intf("Ethernet4")),
      scalar("ClearConfig", "clearGrpRequestTime", clearConfig, 0.0, 12.5),
      scalar("ClearConfig", "clearStatsRequestTime", clearConfig, 0.0, 13.5),

      entityCollection("ClearStatusColl", "vrfClearStatus", clearStatusColl, L3::VrfName("red"), L3::VrfName("blue"),
                       0),

      readOnly("ClearStatus", "vrfName", clearStatus, L3::VrfName("red")),
      scalar("ClearStatus", "lastGrpClearTime", clearStatus, 0.0, 1.5),
      scalar("ClearStatus", "lastStatsClearTime", clearStatus, 0.0, 2.5),
  };
}

class AttributeTest : public ::testing::TestWithParam<AttrCase> {};

// The Watch is attached after make() has finished, so what happens during construction, such as
// the "default" member of ClearConfigColl, does not show up as an event in the check. `e` owns the
// entity throughout.
TEST_P(AttributeTest, ThroughTheGenericInterface) {
  AttrCase const& c = GetParam();
  Qel::Ptr<Qel::Entity> e = c.make();
  Watch watch(e);
  c.check(*e, watch);
}

// The type is part of the test name because attributes such as "enabled" occur in more than one
// type and names must be unique. The separator is an underscore since GoogleTest does not accept a
// dot there.
INSTANTIATE_TEST_SUITE_P(EveryAttribute, AttributeTest, ::testing::ValuesIn(attrCases()),
                         [](auto const& info) { return info.param.type + "_" + info.param.attr; });

// The table above covers every attribute the nine descriptors declare.
TEST(GenericIfTest, EveryDeclaredAttributeHasARow) {
  std::set<std::string> covered;
  for (AttrCase const& c : attrCases()) covered.insert("Routing::Igmp::" + c.type + "." + c.attr);
  std::set<std::string> declared;
  for (Qel::QelType const* t : igmpConfigTypes) {
    // The list also holds types that are not entities; they have no rows.
    if (!t->isEntity()) continue;
    for (uint32_t i = 0; i < t->attrCount; ++i) {
      // Attributes with an id below 258 are left out of the comparison, so no row is demanded for
      // them.
      if (t->attrs[i].id >= 258) declared.insert(std::string(t->name) + "." + t->attrs[i].name);
    }
  }
  // Equality works both ways: it fails for a declared attribute without a row and for a row whose
  // attribute is no longer declared. Two rows for the same attribute would collapse in the set and
  // go unnoticed.
  EXPECT_EQ(covered, declared);
}

// An id the type does not declare is left to others (the inherited runtime
// attributes are the entity base's), without an error.
TEST(GenericIfTest, UndeclaredAttributesAreNotHandled) {
  // A made-up descriptor whose id, 999, stands for an attribute foreign to the types below.
  Qel::QelAttr const foreign{"foreign", 999, nullptr, &Qel::Builtin<bool>::_qelType, nullptr, nullptr, nullptr, 0};
  for (auto const& make : {config, intfConfig, status, intfStatus, staticSourceGroup, clearConfigColl, clearConfig,
                           clearStatusColl, clearStatus}) {
    Qel::Ptr<Qel::Entity> e = make();
    Qel::QelType const* const t = e->fwkType();
    for (Qel::QelAttr const* attr : {&foreign, t->attr("name"), t->attr("parent"), t->attr("fullName")}) {
      // Reset for each attribute, so that a true afterwards must have been set by this very call.
      bool notHandled = false;
      GenericIf::AttributeOp const o{attr, GenericIf::opRead};
      // Calls the type's hook directly. Going through the wrapper would let the entity base answer
      // for "name" and hide that the hook declined it.
      EXPECT_EQ(t->genericIfAttributeOp(static_cast<Qel::Entity*>(e.ptr()), false, o, nullptr, nullptr, &notHandled),
                nullptr);
      EXPECT_TRUE(notHandled) << t->name << " " << attr->name;
    }
  }
  // Through the generic interface the entity base answers those.
  Qel::Ptr<Qel::Entity> c = config();
  EXPECT_EQ(value<Qel::Name>(op(c.ptr(), "name", GenericIf::opRead)), Qel::Name("igmp"));
}

// ---- walks ----

TEST(GenericIfTest, WalkMembersOfAHashCollection) {
  Qel::Ptr<Config> c = configFactory("igmp");
  Qel::QelAttr const* const attr = Config::_qelType.attr("intfConfig");
  Result const g = wrap(c.ptr());
  {
    // An empty collection separates the two queries: valid() says that the attribute can be
    // walked, nonnull() that the walk stands on a member.
    Qel::GenericIfIteration empty(*g, attr);
    EXPECT_TRUE(empty.valid());
    EXPECT_FALSE(empty.nonnull());
  }
  // The wrapper `g` was made while the collection was empty; it refers to the live entity, so the
  // walk below sees these members.
  for (int n = 1; n <= 20; ++n) c->intfConfigIs(intf(("Ethernet" + std::to_string(n)).c_str()));
  std::vector<std::string> walked;
  for (Qel::GenericIfIteration it(*g, attr); it.nonnull(); it.inc()) {
    Result const key = it.key();
    EXPECT_FALSE(key->flag());
    Velto::IntfId const id = Qel::genericValue<Velto::IntfId>(*key);
    Result const member = it.obj();
    EXPECT_TRUE(member->flag());
    // The void pointer is taken as the entity base first and then cast down, the same base that
    // entityOf() assumes.
    EXPECT_EQ(static_cast<IntfConfig*>(static_cast<Qel::Entity*>(member->voidPtrIs(&IntfConfig::_qelType)))->intfId(),
              id);
    walked.push_back(id.stringValue());
    // `id` is a copy taken before the removal, so it does not depend on the member that goes away
    // here. The inc() that follows must still reach the next member.
    c->intfConfigDel(id);  // removing the current member does not break the walk
  }
  // Twenty steps with twenty distinct names mean that nothing was skipped or visited twice. The
  // order is left unchecked, as a hash collection promises none.
  EXPECT_EQ(walked.size(), 20u);
  EXPECT_EQ(std::set<std::string>(walked.begin(), walked.end()).size(), 20u);
}

TEST(GenericIfTest, WalkAtAKeyStandsOnExactlyThatKey) {
  Qel::Ptr<ClearStatusColl> c = clearStatusCollFactory("cleared");
  for (char const* vrf : {"red", "green", "blue"}) c->vrfClearStatusIs(L3::VrfName(vrf));
  Qel::QelAttr const* const attr = ClearStatusColl::_qelType.attr("vrfClearStatus");
  Result const g = wrap(c.ptr());
  L3::VrfName green("green");
  Qel::GenericIfIteration at(*g, attr, &green);
  ASSERT_TRUE(at.nonnull());
  EXPECT_EQ(Qel::genericValue<L3::VrfName>(*at.key()), green);
  // With a key that is not there the walk is still valid but stands on nothing; it does not fall
  // back to another member.
  L3::VrfName absent("purple");
  Qel::GenericIfIteration none(*g, attr, &absent);
  EXPECT_TRUE(none.valid());
  EXPECT_FALSE(none.nonnull());

  Qel::Ptr<IntfConfig> i = intfConfigFactory(intf("Ethernet1"));
  // Inserted as c, a, b and expected back as a, b, c, so the walk follows key order. "b" is stored
  // with false and still appears: presence does not depend on the value.
  for (char const* acl : {"c", "a", "b"}) i->staticJoinAclIs(acl, acl[0] != 'b');
  Qel::QelAttr const* const acls = IntfConfig::_qelType.attr("staticJoinAcl");
  Result const gi = wrap(i.ptr());
  std::vector<std::pair<std::string, bool>> walked;
  for (Qel::GenericIfIteration it(*gi, acls); it.nonnull(); it.inc()) {
    walked.emplace_back(Qel::genericValue<Qel::String>(*it.key()).stringValue(), Qel::genericValue<bool>(*it.obj()));
    EXPECT_FALSE(it.obj()->flag());
  }
  EXPECT_EQ(walked, (std::vector<std::pair<std::string, bool>>{{"a", true}, {"b", false}, {"c", true}}));
  // "aa" sorts between "a" and "b". A search for the next key not less than it would stop at "b";
  // the walk must stand on nothing instead.
  Qel::String between("aa");
  Qel::GenericIfIteration notThere(*gi, acls, &between);
  EXPECT_FALSE(notThere.nonnull());

  Qel::QelAttr const* const groups = IntfConfig::_qelType.attr("staticJoinSourceGroup");
  i->staticJoinSourceGroupIs(sg("10.0.0.2", "239.0.0.1"), true);
  i->staticJoinSourceGroupIs(sg("10.0.0.1", "239.0.0.2"), true);
  std::vector<SourceGroup> order;
  for (Qel::GenericIfIteration it(*gi, groups); it.nonnull(); it.inc()) {
    order.push_back(Qel::genericValue<SourceGroup>(*it.key()));
  }
  EXPECT_EQ(order, (std::vector<SourceGroup>{sg("10.0.0.2", "239.0.0.1"), sg("10.0.0.1", "239.0.0.2")}));
}

TEST(GenericIfTest, WalksOnlyOverCollections) {
  Qel::Ptr<Config> c = configFactory("igmp");
  // Serves purely as a recognisable address and is never dereferenced. Finding it unchanged
  // afterwards shows that the hook leaves the output parameter alone when it returns null.
  Qel::GenericIf::Iterator::IteratorVTable const* const marker =
      reinterpret_cast<Qel::GenericIf::Iterator::IteratorVTable const*>(&c);
  Qel::GenericIf::Iterator::IteratorVTable const* table = marker;
  EXPECT_EQ(Config::_qelType.genericIfIterator(static_cast<Qel::Entity*>(c.ptr()),
                                               Config::_qelType.attr("reviewLoopQuantum"), &table),
            nullptr);
  EXPECT_EQ(table, marker);
  Qel::Ptr<Status> s = statusFactory("igmp");
  Qel::GenericIfIteration scalar(*wrap(s.ptr()), Status::_qelType.attr("initialized"));
  EXPECT_FALSE(scalar.valid());
  // These types declare no collection, so their iterator hooks are null and a caller has to test
  // for that before using them.
  for (Qel::QelType const* t : {&StaticSourceGroup::_qelType, &ClearConfig::_qelType, &ClearStatus::_qelType}) {
    EXPECT_EQ(t->genericIfIterator, nullptr);
    EXPECT_EQ(t->genericIfIteratorKey, nullptr);
  }
}

// ---- notifiees, creation ----

TEST(GenericIfTest, NotifieeWithoutObserverIgnoresChanges) {
  Qel::Ptr<IntfConfig> i = intfConfigFactory(intf("Ethernet1"));
  // Null stands for the observer that would receive the callbacks. The changes below, one to a
  // scalar and one to a keyed collection, must get by without it.
  Qel::Ptr<Qel::PtrInterface::NotifieeConst> n = IntfConfig::_qelType.genericIfNotifiee(nullptr);
  n->notifierIs(Qel::Ptr<Qel::PtrInterface const>(i));
  n->isRegisteredNotifieeIs(true);
  i->enabledIs(true);
  i->staticJoinAclIs("a", true);
  // The notifiee stays registered although it has nobody to pass the changes on to.
  EXPECT_EQ(i->notifieeList()->members(), 1u);
}

TEST(GenericIfTest, NotifieesAreTrackedAndUnregistered) {
  auto& tracker = Qel::AllocTrackTypeInfo::of<Qel::Entity::NotifieeConst>();
  // The count is shared by the whole process, so the test compares against this baseline and not
  // against zero.
  int64_t const live = tracker.live();
  {
    Qel::Ptr<Status> s = statusFactory("igmp");
    // No notifier is set and registration is not switched on, so the checks below describe the
    // state a notifiee is created in.
    Qel::Ptr<Qel::PtrInterface::NotifieeConst> n = Status::_qelType.genericIfNotifiee(nullptr);
    EXPECT_EQ(tracker.live(), live + 1);
    EXPECT_FALSE(n->isRegisteredNotifiee());
    EXPECT_EQ(n->qelNotifier(), nullptr);
    EXPECT_TRUE(n->hasNotificationActive());
  }
  EXPECT_EQ(tracker.live(), live);
}

TEST(GenericIfTest, EntitiesFromConstructorArguments) {
  struct Case {
    Qel::QelType const* type;
    GenericIf::Args args;
  };
  std::vector<Case> const cases = {
      {&Config::_qelType, args(Qel::Name("a"))},          {&IntfConfig::_qelType, args(intf("Ethernet9"))},
      {&Status::_qelType, args(Qel::Name("b"))},          {&IntfStatus::_qelType, args(intf("Ethernet9"))},
      {&ClearConfigColl::_qelType, args(Qel::Name("c"))}, {&ClearConfig::_qelType, args(L3::VrfName("red"))},
      {&ClearStatusColl::_qelType, args(Qel::Name("d"))}, {&ClearStatus::_qelType, args(L3::VrfName("red"))},
  };
  for (Case const& c : cases) {
    // The second argument becomes the flag of the result, as the next checks show.
    Result const made = c.type->fromCtorArgs(c.args, true);
    ASSERT_TRUE(made) << c.type->name;
    EXPECT_TRUE(made->flag());
    EXPECT_EQ(made->type(), c.type);
    auto* const e = static_cast<Qel::Entity*>(made->voidPtrIs(c.type));
    EXPECT_EQ(e->parent(), nullptr);
    Qel::QelAttr const* const key = c.type->attr(258);
    if (key->hasFlag(0x580002ffu)) {  // members: their key is the argument
      // Compared as text because the key types differ from row to row (interface id, VRF name),
      // which lets one loop serve them all.
      EXPECT_EQ(made->attributeOp(key, GenericIf::opRead)->strRep(), c.args[0]->strRep()) << c.type->name;
    } else {
      EXPECT_EQ(Qel::GenericIfImpl::ValueTraits<Qel::Name>::strRep(e->name()), c.args[0]->strRep());
    }
    EXPECT_THROW(c.type->fromCtorArgs(GenericIf::Args{}), Qel::TypeException);
    // Here the count of arguments is right but a double is neither a name nor a key, so this
    // covers the type check where the line above covers the count.
    EXPECT_THROW(c.type->fromCtorArgs(args(3.5)), Qel::TypeException);
  }
  // A new request collection made this way holds "default" too.
  Result const coll = ClearConfigColl::_qelType.fromCtorArgs(args(Qel::Name("c")));
  // The count of 1 comes from construction alone: nothing has been added to this collection.
  EXPECT_EQ(value<unsigned int>(coll->attributeOp("vrfClearConfig", GenericIf::opMemberCount)), 1u);
  // Static source groups are made only by their interface.
  EXPECT_THROW(StaticSourceGroup::_qelType.fromCtorArgs(args(sg("1.1.1.1", "239.1.1.1"))),
               Qel::OpNotSupportedException);
}

TEST(GenericIfTest, RootsFromADirectory) {
  for (Qel::QelType const* t :
       {&Config::_qelType, &Status::_qelType, &ClearConfigColl::_qelType, &ClearStatusColl::_qelType}) {
    Qel::Ptr<Qel::Entity> e = t->newEntityForDir(Qel::Name("root"), nullptr);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->fwkType(), t);
    EXPECT_EQ(e->name(), Qel::Name("root"));
    EXPECT_TRUE(e->hasNotificationActive());
  }
  // These types offer no creation from a directory: the hook itself is null, so there is nothing
  // to call, in contrast to an operation that throws.
  for (Qel::QelType const* t : {&IntfConfig::_qelType, &IntfStatus::_qelType, &StaticSourceGroup::_qelType,
                                &ClearConfig::_qelType, &ClearStatus::_qelType}) {
    EXPECT_EQ(t->newEntityForDir, nullptr) << t->name;
  }
}

TEST(GenericIfTest, NanWrittenThroughTheInterfaceAlwaysNotifies) {
  Qel::Ptr<ClearConfig> c = clearConfigFactory(L3::VrfName("red"));
  Watch watch(c);
  double nan = std::numeric_limits<double>::quiet_NaN();
  op(c.ptr(), "clearGrpRequestTime", GenericIf::opWrite, nullptr, &nan);
  // NaN compares unequal to itself, so the check that silences an equal write does not catch this
  // one. Writing the same variable twice gives two events, where an ordinary value such as 12.5
  // would give one.
  op(c.ptr(), "clearGrpRequestTime", GenericIf::opWrite, nullptr, &nan);
  EXPECT_EQ(watch.take(), (Events{"clearGrpRequestTime", "clearGrpRequestTime"}));
  // An equality check could not pass here for the same reason, hence isnan.
  EXPECT_TRUE(std::isnan(value<double>(op(c.ptr(), "clearGrpRequestTime", GenericIf::opRead))));
}

}  // namespace
