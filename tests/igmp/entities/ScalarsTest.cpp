// Every settable scalar of every entity type of the unit: a setter stores and
// notifies once per change and never for an equal value; a NaN always
// counts as changed; -0.0 equals 0.0.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <string>

#include "Observe.h"
#include "igmp/IgmpConfig.h"
#include "igmp/runtime/Allocate.h"

namespace {

using namespace Routing::Igmp;
using IgmpTest::intf;
using IgmpTest::Events;
using IgmpTest::Watch;

// One table row with its types erased: the lambdas hide the entity type and the setter's argument
// type, so rows for bools, enums, numbers, addresses and ids fit one vector. The attr text must be
// spelled as in the entity type's metadata, because Watch logs that name and the test compares the
// two.
struct ScalarCase {
  std::string attr;
  std::function<Qel::Ptr<Qel::Entity>()> make;
  // Sets value 0 (the default), 1 or 2; 1 differs from both others.
  std::function<void(Qel::Entity&, int)> set;
  bool isDouble;
};
void PrintTo(ScalarCase const& c, std::ostream* os) { *os << c.attr; }

// E is deduced from both the factory and the setter, so a row that mixes two entity types does not
// compile. Arg is separate from T because a setter may take its value by copy or by const
// reference. The three values must share one exact type, or the deduction of T fails.
template <typename E, typename Arg, typename T>
ScalarCase scalarCase(std::string attr, std::function<Qel::Ptr<E>()> make, void (E::*set)(Arg), T v0, T v1, T v2) {
  return ScalarCase{std::move(attr), [make] { return Qel::Ptr<Qel::Entity>(make()); },
                    [set, v0, v1, v2](Qel::Entity& e, int which) {
                      // Anything other than 0 or 1 picks v2. The cast below is unchecked, so the
                      // entity must come from the make of the same row.
                      T const v = which == 0 ? v0 : which == 1 ? v1 : v2;
                      (static_cast<E&>(e).*set)(v);
                    },
                    std::is_same_v<T, double>};
}

// These are std::function objects and not plain lambdas because the templates deduce E from
// std::function<Qel::Ptr<E>()>, which a lambda argument would not match.
std::function<Qel::Ptr<Config>()> const config = [] { return configFactory("igmp"); };
std::function<Qel::Ptr<IntfConfig>()> const intfConfig = [] { return intfConfigFactory(intf("Ethernet1")); };
std::function<Qel::Ptr<Status>()> const status = [] { return statusFactory("igmp"); };
std::function<Qel::Ptr<IntfStatus>()> const intfStatus = [] { return intfStatusFactory(intf("Ethernet1")); };
std::function<Qel::Ptr<StaticSourceGroup>()> const staticSourceGroup = [] {
  return Qel::allocate<StaticSourceGroup>(SourceGroup());
};
std::function<Qel::Ptr<ClearConfig>()> const clearConfig = [] { return clearConfigFactory(L3::VrfName("red")); };
std::function<Qel::Ptr<ClearStatus>()> const clearStatus = [] { return clearStatusFactory(L3::VrfName("red")); };

// In each row the first value has to be the attribute's default, since the test expects silence
// when it is set on a new entity. The third may equal the first, as in false, true, false, but
// never the second, or the step from 1 to 2 would log nothing.
std::vector<ScalarCase> cases() {
  using Gmp::Igmp::IgmpVersion;
  return {
      scalarCase("reviewLoopQuantum", config, &Config::reviewLoopQuantumIs, 0.005, 1.5, -2.0),
      scalarCase("enabled", intfConfig, &IntfConfig::enabledIs, false, true, false),
      scalarCase("implicitlyEnabled", intfConfig, &IntfConfig::implicitlyEnabledIs, false, true, false),
      scalarCase("versionDefault", intfConfig, &IntfConfig::versionDefaultIs, Gmp::Igmp::igmpVersion3,
                 Gmp::Igmp::igmpVersion2, Gmp::Igmp::igmpVersion1),
      scalarCase("lastMemberQueryCountDefault", intfConfig, &IntfConfig::lastMemberQueryCountDefaultIs, 2u, 7u, 0u),
      scalarCase("lastMemberQueryIntervalDefault", intfConfig, &IntfConfig::lastMemberQueryIntervalDefaultIs, 1u, 9u,
                 0xffffffffu),
      scalarCase("queryResponseIntervalDefault", intfConfig, &IntfConfig::queryResponseIntervalDefaultIs, 10u, 11u, 0u),
      scalarCase("queryIntervalDefault", intfConfig, &IntfConfig::queryIntervalDefaultIs, 125u, 60u, 1u),
      scalarCase("startupQueryCountDefault", intfConfig, &IntfConfig::startupQueryCountDefaultIs, 2u, 3u, 4u),
      scalarCase("startupQueryIntervalDefault", intfConfig, &IntfConfig::startupQueryIntervalDefaultIs, 31u, 30u, 32u),
      scalarCase("routerAlertConfigOption", intfConfig, &IntfConfig::routerAlertConfigOptionIs,
                 routerAlertOptionalConnected, routerAlertMandatory, routerAlertOptional),
      scalarCase("initialized", status, &Status::initializedIs, false, true, false),
      scalarCase("enabled", intfStatus, &IntfStatus::enabledIs, false, true, false),
      scalarCase("refCount", staticSourceGroup, &StaticSourceGroup::refCountIs, uint16_t(0), uint16_t(1),
                 uint16_t(65535)),
      scalarCase("gAddrToClear", clearConfig, &ClearConfig::gAddrToClearIs, Velto::IpAddr(),
                 *Velto::IpAddr::parse("239.1.1.1"), *Velto::IpAddr::parse("224.0.0.1")),
      scalarCase("intfIdToClear", clearConfig, &ClearConfig::intfIdToClearIs, Velto::IntfId(), intf("Ethernet2"),
                 intf("Vlan5")),
      scalarCase("clearGrpRequestTime", clearConfig, &ClearConfig::clearGrpRequestTimeIs, 0.0, 17.5, 1e9),
      scalarCase("clearStatsRequestTime", clearConfig, &ClearConfig::clearStatsRequestTimeIs, 0.0, 3.25, -1.0),
      scalarCase("lastGrpClearTime", clearStatus, &ClearStatus::lastGrpClearTimeIs, 0.0, 2.0, 4.0),
      scalarCase("lastStatsClearTime", clearStatus, &ClearStatus::lastStatsClearTimeIs, 0.0, 8.0, 16.0),
  };
}

class ScalarTest : public ::testing::TestWithParam<ScalarCase> {};

// With the values 2, 7, 0 of lastMemberQueryCountDefault the steps are: 2 silent, 7 logged, 7
// silent, 0 logged, 0 silent, 7 logged. Since take() empties the log, each check covers only the
// call just before it.
TEST_P(ScalarTest, NotifiesOncePerChange) {
  ScalarCase const& c = GetParam();
  Qel::Ptr<Qel::Entity> e = c.make();
  Watch watch(e);
  Events const once{c.attr};
  c.set(*e, 0);  // the default
  EXPECT_TRUE(watch.take().empty());
  c.set(*e, 1);
  EXPECT_EQ(watch.take(), once);
  c.set(*e, 1);
  EXPECT_TRUE(watch.take().empty());
  c.set(*e, 2);
  EXPECT_EQ(watch.take(), once);
  c.set(*e, 2);
  EXPECT_TRUE(watch.take().empty());
  // Going back to a value used before is a change again: the setter compares with what is stored
  // now, not with earlier values.
  c.set(*e, 1);
  EXPECT_EQ(watch.take(), once);
}

// "enabled" occurs for IntfConfig and for IntfStatus, and gtest wants unique names, so the type
// comes first. Colons are not allowed in them, so the 15 characters of "Routing::Igmp::" are
// skipped (sizeof counts 16 with the terminating zero), which leaves IntfConfig_enabled. Every
// entity type in the table must have that prefix.
INSTANTIATE_TEST_SUITE_P(AllScalars, ScalarTest, ::testing::ValuesIn(cases()), [](auto const& info) {
  return std::string(info.param.make()->fwkType()->name + sizeof("Routing::Igmp::") - 1) + "_" + info.param.attr;
});

// The time attributes: a NaN never equals the stored value, and a signed
// zero equals the stored zero.
struct DoubleCase {
  char const* attr;
  std::function<Qel::Ptr<Qel::Entity>()> make;
  std::function<void(Qel::Entity&, double)> set;
  std::function<double(Qel::Entity&)> get;
};
void PrintTo(DoubleCase const& c, std::ostream* os) { *os << c.attr; }

template <typename E>
DoubleCase doubleCase(char const* attr, std::function<Qel::Ptr<E>()> make, void (E::*set)(double const&),
                      double (E::*get)() const) {
  return DoubleCase{attr, [make] { return Qel::Ptr<Qel::Entity>(make()); },
                    [set](Qel::Entity& e, double v) { (static_cast<E&>(e).*set)(v); },
                    [get](Qel::Entity& e) { return (static_cast<E&>(e).*get)(); }};
}

class DoubleScalarTest : public ::testing::TestWithParam<DoubleCase> {};

TEST_P(DoubleScalarTest, NanAlwaysNotifiesAndSignedZeroNever) {
  DoubleCase const& c = GetParam();
  Qel::Ptr<Qel::Entity> e = c.make();
  Watch watch(e);
  double const nan = std::numeric_limits<double>::quiet_NaN();
  // Read before the first set, which overwrites it; it decides how many events the zeros may
  // cause.
  double const initial = c.get(*e);
  c.set(*e, 0.0);
  // The two zeros differ in their sign bit but compare equal, so a setter that compared bytes
  // would log here and again at the next call.
  c.set(*e, -0.0);
  c.set(*e, 0.0);
  c.set(*e, 0.0);
  // Only the first zero can be a change (reviewLoopQuantum starts at 0.005).
  EXPECT_EQ(watch.take().size(), initial == 0.0 ? 0u : 1u);
  // NaN is unequal to everything, itself included, so the second call counts as a change too and
  // two events are logged.
  c.set(*e, nan);
  c.set(*e, nan);
  EXPECT_EQ(watch.take(), (Events{c.attr, c.attr}));
  // EXPECT_EQ against nan would fail even for the right value.
  EXPECT_TRUE(std::isnan(c.get(*e)));
  c.set(*e, 1.0);
  EXPECT_EQ(watch.take(), Events{c.attr});
}

INSTANTIATE_TEST_SUITE_P(
    Times, DoubleScalarTest,
    ::testing::Values(doubleCase("reviewLoopQuantum", config, &Config::reviewLoopQuantumIs, &Config::reviewLoopQuantum),
                      doubleCase("clearGrpRequestTime", clearConfig, &ClearConfig::clearGrpRequestTimeIs,
                                 &ClearConfig::clearGrpRequestTime),
                      doubleCase("clearStatsRequestTime", clearConfig, &ClearConfig::clearStatsRequestTimeIs,
                                 &ClearConfig::clearStatsRequestTime),
                      doubleCase("lastGrpClearTime", clearStatus, &ClearStatus::lastGrpClearTimeIs,
                                 &ClearStatus::lastGrpClearTime),
                      doubleCase("lastStatsClearTime", clearStatus, &ClearStatus::lastStatsClearTimeIs,
                                 &ClearStatus::lastStatsClearTime)),
    [](auto const& info) { return std::string(info.param.attr); });

}  // namespace
