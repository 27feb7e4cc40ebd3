// Tools::Scenario: the IGMP state that igmp-publish publishes, read from a
// scenario file (docs/scenario.md), built in, or generated for scale.
//
// A scenario holds values only, no entity: a file is read and checked whole
// before anything is published, so a malformed file publishes nothing.
// Publishing it (Tools::Published::apply, Published.h) writes every record
// and setting through the entities' own operations.
//
//   Scenario s = Tools::scenarioFromFile("lab.json");   // ScenarioError
//   Scenario b = Tools::builtinScenario(Qel::now());
//   Tools::addGeneratedGroups(b, 100000, Qel::now());
//
// ScenarioError::what() names the file, the member and what is wrong:
//   "lab.json: groupRecord[2].grp: \"239.1.1\" is not a dotted-quad address"
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Gmp/IgmpTypes.h"
#include "L3/VrfName.h"
#include "Routing/GmpMembership.h"
#include "Velto/IntfId.h"
#include "Velto/IpAddr.h"
#include "igmp/IgmpConfigValues.h"
#include "igmp/IgmpStatus.h"

namespace Tools {

class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Scenario {
  // The querier settings of an interface; a field left out keeps the
  // querier configuration's default.
  struct QuerierSettings {
    std::optional<Gmp::Igmp::IgmpVersion> version;
    std::optional<double> queryInterval;
    std::optional<double> maxResponseTime;
    std::optional<uint32_t> lastMemberQueryCount;
    std::optional<double> lastMemberQueryInterval;
    std::optional<uint32_t> startupQueryCount;
  };
  struct IntfSettings {
    Velto::IntfId intf;
    std::optional<Routing::Igmp::RouterAlertConfigOption> routerAlertConfigOption;
    std::optional<QuerierSettings> gmpQuerierConfig;
  };
  struct IpIntf {
    Velto::IntfId intf;
    Velto::IpAddr addr;
    L3::VrfName vrf;
  };

  std::vector<Routing::Gmp::Quipu::Membership> membership;
  std::vector<Igmp::Quipu::GroupRecord> groupRecord;
  std::vector<Igmp::Quipu::SourceRecord> sourceRecord;
  std::vector<Velto::IntfId> intfStatusTable;
  std::vector<std::pair<Velto::IntfId, bool>> igmpIntfStatus;
  std::vector<IntfSettings> intfConfig;
  std::vector<Igmp::Quipu::QuerierStatisticsRecord> querierRecord;
  std::vector<IpIntf> ipStatus;
  std::vector<std::pair<L3::VrfName, bool>> mfibVrfConfig;

  // The interfaces the scenario names anywhere, in the order first named.
  std::vector<Velto::IntfId> interfaces() const;
};

// Reads and checks a scenario file; raises ScenarioError.
Scenario scenarioFromFile(std::string const& path);
// The same for a document already read; `origin` names it in errors.
Scenario scenarioFromText(std::string const& text, std::string const& origin);

// A few interfaces with addresses, querier settings and state, groups of
// both filter modes with sources, and their memberships; times around `now`.
Scenario builtinScenario(double now);

// Adds `count` groups (one membership and one group record each) spread
// over the scenario's interfaces ("Ethernet1" when it names none), joined
// around `now` and expiring 260 s later.
void addGeneratedGroups(Scenario& scenario, uint32_t count, double now);

}  // namespace Tools
