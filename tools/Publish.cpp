// igmp-publish: the process that owns the IGMP state and publishes it, as the
// IGMP agent and the programs beside it would: the IGMP status tables and
// the group-management tables as shared-table writers under $QUIPU_SHM_DIR,
// the configuration, the IGMP routing status, Ip::Status and the multicast
// VRF configuration through the attribute log on a Unix socket that any
// number of show processes connect to. It prints "ready" once everything is
// published, changes the state every second unless --static, and exits 0 on
// SIGTERM or SIGINT.
//
// Exit codes: 0 stopped by a signal; 1 the tables' directory, the tables or
// the socket could not be had (another publisher holds them, for one); 2
// bad arguments or a malformed scenario (nothing published).
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Dovra/EventLoop.h"
#include "Cli.h"
#include "IgmpState.h"
#include "Qel/Time.h"
#include "Quipu/RootPath.h"
#include "Scenario.h"
#include "StopSignals.h"
#include "Stream.h"

namespace {

using Tools::UsageError;
using Tools::IgmpState;
using Tools::Scenario;
namespace IQ = Igmp::Quipu;
namespace GQ = Routing::Gmp::Quipu;

constexpr char const* kUsage =
    "usage: igmp-publish [--scenario FILE.json] [--static] [--groups N] [--socket PATH]\n"
    "  --scenario FILE  publish the state the file describes (docs/scenario.md); default: a built-in one\n"
    "  --static         publish once and change nothing afterwards\n"
    "  --groups N       publish N generated groups besides the scenario's\n"
    "  --socket PATH    the attribute-log socket (default $QUIPU_SHM_DIR/igmp.sock)\n";
constexpr char const* kDetails =
    "It prints \"ready\" once everything is published and runs until SIGTERM or SIGINT.\n"
    "Exit codes: 0 stopped by a signal; 1 the tables' directory, the tables or the socket could not be had;\n"
    "  2 bad arguments or a malformed scenario (nothing published).\n"
    "Environment: QUIPU_SHM_DIR the tables' base directory, made when missing (default /dev/shm/quipu);\n"
    "  QEL_FIXED_CLOCK=NOW,UTCNOW clocks that stand still; DOVRA_TRACE trace levels.\n";

constexpr uint32_t kMaxGroups = 10'000'000;
constexpr double kChangeInterval = 1.0;
// Group records whose expiry a change round refreshes.
constexpr size_t kRefreshPerRound = 64;
constexpr double kGroupTimeout = 260;

struct Options {
  std::optional<std::string> scenario;
  bool isStatic = false;
  uint32_t groups = 0;
  std::string socket;
};

uint32_t number(std::string const& text, char const* option, uint32_t max) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(text) > max) {
    throw UsageError(std::string(option) + " takes a whole number from 0 to " + std::to_string(max) + ", not \"" +
                     text + "\"");
  }
  return uint32_t(std::stoul(text));
}

Options parse(int argc, char** argv) {
  Options o;
  o.socket = Tools::defaultSocketPath();
  for (int i = 1; i < argc; ++i) {
    std::string const a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError(a + " needs a value");
      return argv[++i];
    };
    if (a == "--scenario") {
      o.scenario = value();
    } else if (a == "--static") {
      o.isStatic = true;
    } else if (a == "--groups") {
      o.groups = number(value(), "--groups", kMaxGroups);
    } else if (a == "--socket") {
      o.socket = value();
    } else {
      throw UsageError("unknown argument \"" + a + "\"");
    }
  }
  return o;
}

// The changes a running IGMP process makes, one round a second: refreshed
// expiries, a group that joins and leaves in turn, counters, and the
// querier timers kept running as a querier keeps them: the elected querier's
// general-query timer starts again at every query interval, and an
// interface that hears another querier refreshes that querier's expiry each
// time its query comes, once a query interval.
class Changes : public Dovra::Platform::TimeoutHandler {
 public:
  Changes(IgmpState& state, Scenario const& scenario) : state_(state) {
    double const now = Qel::now();
    for (IQ::GroupRecord const& g : scenario.groupRecord) {
      if (std::isfinite(g.expiryTime()) && g.expiryTime() > 0) refreshed_.push_back(g.key());
    }
    for (IQ::QuerierStatisticsRecord const& q : scenario.querierRecord) {
      counted_.push_back(q.key());
      if (runningTimer(q.generalQueryExpiryTime(), q) || runningTimer(q.otherQuerierExpiryTime(), q)) {
        queriers_.push_back({q.key(), now});
      }
    }
    std::vector<Velto::IntfId> const intfs = scenario.interfaces();
    if (!intfs.empty()) churn_ = IQ::GroupIntfKey(*Velto::IpAddr::parse("239.255.0.1"), intfs.front());
    timer_->timeoutIs(kChangeInterval);
  }

  void timeout() override {
    round();
    timer_->timeoutIs(kChangeInterval);
  }

 private:
  struct Querier {
    Velto::IntfId intf;
    double lastQuery;  // when the other querier's query was last heard
  };

  // A timer the rounds keep running: set (neither 0 nor infinite) on an
  // interface that queries at some interval.
  static bool runningTimer(double expiry, IQ::QuerierStatisticsRecord const& q) {
    return expiry != 0.0 && std::isfinite(expiry) && std::isfinite(q.queryInterval()) && q.queryInterval() > 0;
  }

  void round() {
    ++round_;
    double const now = Qel::now();
    IQ::Status& igmp = *state_.tables.igmp;
    for (size_t n = 0; n < std::min(kRefreshPerRound, refreshed_.size()); ++n) {
      IQ::GroupIntfKey const key = refreshed_[cursor_++ % refreshed_.size()];
      bool found = false;
      IQ::GroupRecord const g = *igmp.groupRecord.impl()->lookup(key, found, nullptr);
      if (!found) continue;
      igmp.groupRecordIs(IQ::GroupRecord(key, g.filterMode(), g.compatibilityMode(), g.creationTime(),
                                         now + kGroupTimeout, g.lastReporter()));
    }
    if (churn_) {
      GQ::RouteIntfKey const member(Velto::IpGenAddr(), Velto::IpGenAddr(churn_->grp()), churn_->intfId());
      if (round_ % 2) {
        igmp.groupRecordIs(IQ::GroupRecord(*churn_, Gmp::Igmp::filterModeExclude, Gmp::Igmp::igmpVersion3, now,
                                           now + kGroupTimeout, *Velto::IpAddr::parse("10.255.0.1")));
        state_.tables.gmp->membershipIs(GQ::Membership(member, GQ::filterModeExclude));
      } else {
        (void)state_.tables.gmp->membershipDel(member);
        (void)igmp.groupRecordDel(*churn_);
      }
    }
    for (Velto::IntfId const id : counted_) {
      bool found = false;
      IQ::IgmpPacketStatisticsRecord p = *igmp.packetStatisticsRecord.impl()->lookup(id, found, nullptr);
      if (!found) p = IQ::IgmpPacketStatisticsRecord(id);
      p.v3ReportReceivedIs(p.v3ReportReceived() + 1);
      if (round_ % 5 == 0) p.v3QueriesSentIs(p.v3QueriesSent() + 1);
      igmp.packetStatisticsRecordIs(p);
    }
    for (Querier& q : queriers_) timers(q, now);
  }

  void timers(Querier& querier, double now) {
    IQ::Status& igmp = *state_.tables.igmp;
    bool found = false;
    IQ::QuerierStatisticsRecord q = *igmp.querierStatisticsRecord.impl()->lookup(querier.intf, found, nullptr);
    if (!found) return;
    bool changed = false;
    double const interval = q.queryInterval();
    if (runningTimer(q.generalQueryExpiryTime(), q) && q.generalQueryExpiryTime() <= now) {
      // The query went out; the next one is due an interval after it.
      double const missed = std::floor((now - q.generalQueryExpiryTime()) / interval) + 1;
      q.generalQueryExpiryTimeIs(q.generalQueryExpiryTime() + missed * interval);
      changed = true;
    }
    if (runningTimer(q.otherQuerierExpiryTime(), q) && now - querier.lastQuery >= interval) {
      querier.lastQuery = now;
      q.otherQuerierExpiryTimeIs(now + q.otherQuerierPresentInterval());
      changed = true;
    }
    if (changed) igmp.querierStatisticsRecordIs(q);
  }

  IgmpState& state_;
  std::vector<IQ::GroupIntfKey> refreshed_;
  std::vector<Velto::IntfId> counted_;
  std::vector<Querier> queriers_;
  std::optional<IQ::GroupIntfKey> churn_;
  size_t cursor_ = 0;
  uint64_t round_ = 0;
  std::shared_ptr<Dovra::Platform::TimerControl> timer_ = Dovra::Platform::getTimerControl(this);
};

// Room for every entry of the largest table, with some to spare.
uint32_t tableSize(Scenario const& s) {
  size_t const most = std::max({s.membership.size(), s.groupRecord.size(), s.sourceRecord.size(), size_t(1024)});
  return uint32_t(std::min<size_t>(most + most / 2 + 1024, UINT32_MAX));
}

int run(Options const& o) {
  // Everything that can be refused is checked before anything is published.
  Scenario scenario = o.scenario ? Tools::scenarioFromFile(*o.scenario) : Tools::builtinScenario(Qel::now());
  if (o.groups) Tools::addGeneratedGroups(scenario, o.groups, Qel::now());

  // The tables' directory, then the tables' own lock, then the socket: a
  // second publisher of the same tables is refused before it touches them.
  std::string reason;
  if (!Quipu::RootPath::makeBaseDirectory(reason)) {
    throw std::runtime_error("the tables' directory (QUIPU_SHM_DIR): " + reason);
  }
  Tools::PublisherLock const lock;

  Dovra::Platform::EventLoop& loop = Dovra::Platform::EventLoop::current();
  Tools::StopSignals signals([&loop](int) { loop.stop(); });
  IgmpState state;
  Tools::StreamServer server(o.socket, state.streamedRoots());

  Quipu::MapDescriptor md;
  md.mode = Quipu::QuipuType::writer;
  md.localMem = false;
  md.maxSize = tableSize(scenario);
  state.tables.open(md);
  state.apply(scenario);
  state.prune(scenario);
  std::unique_ptr<Changes> changes = o.isStatic ? nullptr : std::make_unique<Changes>(state, scenario);
  std::printf("ready\n");
  std::fflush(stdout);
  loop.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return Tools::runProgram("igmp-publish", kUsage, kDetails, argc, argv, [&] {
    try {
      return run(parse(argc, argv));
    } catch (Tools::ScenarioError const& e) {
      std::fprintf(stderr, "igmp-publish: %s (nothing published)\n", e.what());
      return 2;
    }
  });
}
