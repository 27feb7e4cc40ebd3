// igmp-show: the IGMP show commands as a process of their own. It connects
// to igmp-publish's attribute-log stream, opens the shared tables as
// shadows (or readers with --reader), waits until the tables are attached
// and the replicas whole, renders the command through its show model to
// standard output, and exits. With --watch it then prints every change the
// shadows deliver, one line each, until SIGINT or SIGTERM.
//
// Exit codes: 0 the whole output; 1 no publisher, or the state did not
// arrive in time; 2 bad arguments; 3 the output was partial (standard error
// says why, standard output ends with the show model's own notice).
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "Dovra/EventLoop.h"
#include "Cli.h"
#include "IgmpState.h"
#include "StopSignals.h"
#include "Stream.h"
#include "SharedMem/FenixFile.h"
#include "cliprint/Printer.h"
#include "igmp/IgmpCapiModelShow.h"

namespace {

using Tools::UsageError;
using Tools::IgmpTables;
using Tools::StreamClient;
namespace IQ = Igmp::Quipu;
namespace GQ = Routing::Gmp::Quipu;

constexpr char const* kUsage =
    "usage: igmp-show [--json] [--reader] [--watch] [--socket PATH] [--timeout SECONDS] COMMAND\n"
    "  groups [--detail] [--interface NAME] [--group ADDR]\n"
    "  interface [NAME]\n"
    "  membership [--interface NAME] [--group ADDR]\n"
    "  --json            JSON instead of text\n"
    "  --reader          read the tables in place instead of keeping shadow copies\n"
    "  --watch           after the output, print every change of the tables until interrupted\n"
    "  --socket PATH     the publisher's socket (default $QUIPU_SHM_DIR/igmp.sock)\n"
    "  --timeout SECONDS how long to wait for the publisher and its state (default 5)\n";

constexpr double kRetry = 0.05;  // between attempts to reach the publisher
constexpr double kSteady = 0.2;  // a table's mount state told once it holds this long

std::string hex(uint32_t word) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", word);
  return text;
}

struct Options {
  enum class Command { none, groups, interface, membership };
  Command command = Command::none;
  bool json = false;
  bool reader = false;
  bool watch = false;
  double timeout = 5;
  std::string socket;
  bool detail = false;
  Velto::IntfId intf;  // the empty name: no filter
  Velto::IpGenAddr group;
};

Options parse(int argc, char** argv) {
  Options o;
  o.socket = Tools::defaultSocketPath();
  for (int i = 1; i < argc; ++i) {
    std::string const a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError(a + " needs a value");
      return argv[++i];
    };
    auto interfaceName = [&](std::string const& name) {
      auto const id = Velto::IntfId::parse(name);
      if (!id || name.empty() || name.find('\'') != std::string::npos) {
        throw UsageError("\"" + name + "\" is not an interface name");
      }
      return *id;
    };
    using C = Options::Command;
    if (a == "--json") {
      o.json = true;
    } else if (a == "--reader") {
      o.reader = true;
    } else if (a == "--watch") {
      o.watch = true;
    } else if (a == "--socket") {
      o.socket = value();
    } else if (a == "--timeout") {
      std::string const t = value();
      char* end = nullptr;
      o.timeout = std::strtod(t.c_str(), &end);
      if (t.empty() || *end != '\0' || !(o.timeout > 0) || o.timeout > 3600) {
        throw UsageError("--timeout takes seconds above 0 (at most 3600), not \"" + t + "\"");
      }
    } else if (o.command == C::none && (a == "groups" || a == "interface" || a == "membership")) {
      o.command = a == "groups" ? C::groups : a == "interface" ? C::interface : C::membership;
    } else if (o.command == C::groups && a == "--detail") {
      o.detail = true;
    } else if ((o.command == C::groups || o.command == C::membership) && a == "--interface") {
      o.intf = interfaceName(value());
    } else if ((o.command == C::groups || o.command == C::membership) && a == "--group") {
      std::string const g = value();
      auto const addr = Velto::IpGenAddr::parse(g);
      if (!addr || g.find('\'') != std::string::npos || (o.command == C::groups && !addr->isV4())) {
        throw UsageError("\"" + g + "\" is not a group address");
      }
      o.group = *addr;
    } else if (o.command == C::interface && a.rfind("--", 0) != 0 && o.intf == Velto::IntfId()) {
      o.intf = interfaceName(a);
    } else {
      throw UsageError("unknown argument \"" + a + "\"");
    }
  }
  if (o.command == Options::Command::none) throw UsageError("no command (groups, interface or membership)");
  if (o.watch && o.reader) throw UsageError("--watch follows the changes shadows deliver; it cannot go with --reader");
  return o;
}

// How far the wait for the publisher got.
struct Arrival {
  std::unique_ptr<StreamClient> stream;
  std::map<std::string, bool> ready;  // by table name
  bool everConnected = false;

  std::vector<std::string> unready() const {
    std::vector<std::string> names;
    for (auto const& [name, r] : ready) {
      if (!r) names.push_back(name);
    }
    return names;
  }
  bool complete() const { return stream && stream->synced() && unready().empty(); }
};

// One line per change: "<table> <changed|removed> <key>", per remount
// "<table> detached" and "<table> attached <writer id>", per connection
// "stream closed" and "stream connected"; or the same as JSON lines.
class Watch : public IQ::Status::NotifieeConst {
 public:
  Watch(IgmpTables& tables, bool json) : tables_(tables), json_(json), gmp_(*this) {
    notifierIs(tables.igmp);
    isRegisteredNotifieeIs(true);
    gmp_.notifierIs(tables.gmp);
    gmp_.isRegisteredNotifieeIs(true);
  }

  // `detail` is the key of a change, the writer's id of an attach.
  void event(std::string const& table, std::string const& what, std::string const& key = std::string(),
             char const* detail = "key") {
    if (json_) {
      nlohmann::ordered_json line{{"table", table}, {"event", what}};
      if (!key.empty()) line[detail] = key;
      std::printf("%s\n", line.dump().c_str());
    } else {
      std::printf("%s %s%s%s\n", table.c_str(), what.c_str(), key.empty() ? "" : " ", key.c_str());
    }
    std::fflush(stdout);
  }

  void onGroupRecord(IQ::GroupIntfKey const& k) override {
    change("groupRecord", tables_.igmp->groupRecord, k, text(k.grp(), k.intfId()));
  }
  void onSourceRecord(IQ::SrcGrpIntfKey const& k) override {
    change("sourceRecord", tables_.igmp->sourceRecord, k, text(k.src(), k.grp(), k.intfId()));
  }
  void onQuerierStatisticsRecord(Velto::IntfId k) override {
    change("querierStatisticsRecord", tables_.igmp->querierStatisticsRecord, k, text(k));
  }
  void onPacketStatisticsRecord(Velto::IntfId k) override {
    change("packetStatisticsRecord", tables_.igmp->packetStatisticsRecord, k, text(k));
  }

 private:
  struct Gmp : GQ::Status::NotifieeConst {
    explicit Gmp(Watch& w) : watch(w) {}
    void onMembership(GQ::RouteIntfKey const& k) override {
      watch.change("membership", watch.tables_.gmp->membership, k, text(k.src(), k.grp(), k.intfId()));
    }
    void onIntfStatus(Velto::IntfId k) override {
      watch.change("intfStatus", watch.tables_.gmp->intfStatus, k, text(k));
    }
    Watch& watch;
  };

  template <typename... T>
  static std::string text(T const&... parts) {
    std::ostringstream os;
    ((os << (os.tellp() > 0 ? " " : "") << parts.stringValue().c_str()), ...);
    return os.str();
  }
  template <typename Table, typename Key>
  void change(char const* table, Table const& t, Key const& key, std::string const& keyText) {
    bool found = false;
    (void)t.safeLookup(key, found, nullptr);
    event(table, found ? "changed" : "removed", keyText);
  }

  IgmpTables& tables_;
  bool json_;
  Gmp gmp_;
};

int run(Options const& o) {
  Dovra::Platform::EventLoop& loop = Dovra::Platform::EventLoop::current();
  // Declared before the tables, which tell them of their last detach.
  Arrival arrival;
  std::unique_ptr<Watch> watch;
  IgmpTables tables;
  tables.each([&](char const* name, auto& table) {
    arrival.ready[name] = false;
    Quipu::MapDescriptor md;
    md.mode = o.reader ? Quipu::QuipuType::reader : Quipu::QuipuType::shadow;
    md.localMem = false;
    md.asynchronous = true;
    md.onReadyFn = [&arrival, &table, name = std::string(name)](Quipu::ControlBase*, bool ready) {
      arrival.ready[name] = ready;
      // The entity hears the table's changes from its first readiness on.
      if (ready && !table.advertised()) table.advertiseCollectionReady();
    };
    table.init(md);
  });

  // Reaching the publisher, and waiting for its state.
  auto connect = [&] {
    if (arrival.stream && !arrival.stream->closed()) return;
    arrival.stream = StreamClient::tryConnect(o.socket);
    arrival.everConnected = arrival.everConnected || arrival.stream;
  };
  auto lastAttempt = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  bool const arrived = loop.runUntil(
      [&] {
        auto const now = std::chrono::steady_clock::now();
        if ((!arrival.stream || arrival.stream->closed()) && now - lastAttempt > std::chrono::duration<double>(kRetry)) {
          lastAttempt = now;
          connect();
        }
        return arrival.complete();
      },
      o.timeout);
  if (!arrived) {
    std::string const waited = " (waited " + std::to_string(int(o.timeout * 1000)) + " ms)";
    if (!arrival.everConnected) {
      std::fprintf(stderr, "igmp-show: no publisher at %s%s\n", o.socket.c_str(), waited.c_str());
    } else if (!arrival.stream || !arrival.stream->synced()) {
      std::fprintf(stderr, "igmp-show: the publisher's state did not arrive%s\n", waited.c_str());
    } else {
      std::string names;
      for (std::string const& n : arrival.unready()) names += (names.empty() ? "" : ", ") + n;
      std::fprintf(stderr, "igmp-show: tables not ready: %s%s\n", names.c_str(), waited.c_str());
    }
    return 1;
  }

  StreamClient const& s = *arrival.stream;
  uint32_t const fmt = o.json ? cliprint::formatJson : cliprint::formatText;
  Velto::IpAddr const group4 = o.group.v4Addr();
  try {
    switch (o.command) {
      case Options::Command::groups:
        IgmpCapiModel::showIpIgmpGroupsFactory(tables.gmp, tables.igmp, s.root<Ip::Status>())
            ->render(STDOUT_FILENO, fmt, o.detail, o.intf, group4);
        break;
      case Options::Command::interface:
        IgmpCapiModel::showIpIgmpInterfaceFactory(tables.gmp, tables.igmp, s.root<Routing::Igmp::Config>(),
                                                  s.root<Routing::Igmp::Status>(), s.root<Ip::Status>(),
                                                  s.root<Routing::Multicast::Fib::VrfConfig>())
            ->render(STDOUT_FILENO, fmt, o.intf);
        break;
      case Options::Command::membership:
        IgmpCapiModel::showIpIgmpMembershipFactory(tables.gmp)->render(STDOUT_FILENO, fmt, o.intf, o.group);
        break;
      case Options::Command::none: break;
    }
  } catch (IgmpCapiModel::PartialOutputException const& e) {
    std::fprintf(stderr, "igmp-show: the output is partial: %s\n", e.what());
    return 3;
  }
  if (!o.watch) return 0;

  // Following the changes until interrupted; the stream is reached again
  // when the publisher restarts.
  bool stopped = false;
  Tools::StopSignals signals([&](int) { stopped = true; });
  watch = std::make_unique<Watch>(tables, o.json);
  bool connected = true;
  bool synced = true;
  // The writer incarnation each table is connected to (0: none), to tell
  // its remounts: a writer that restarts keeps its id when its files were
  // whole, and takes a new one when it re-formatted them. A change is told
  // once it held for kSteady seconds: while a killed writer's descriptors
  // close one by one, a table may reconnect to it for a moment.
  struct Mount {
    SharedMem::FenixId told = 0;
    SharedMem::FenixId seen = 0;
    std::chrono::steady_clock::time_point since;
  };
  std::map<std::string, Mount> mountsByTable;
  auto mounts = [&](bool tell) {
    auto const now = std::chrono::steady_clock::now();
    tables.each([&](char const* name, auto const& table) {
      SharedMem::FenixId const id = table.mountStatus() == 2 ? table.fenixId() : 0;
      Mount& m = mountsByTable[name];
      if (id != m.seen) {
        m.seen = id;
        m.since = now;
      }
      if (!tell) {
        m.told = id;
      } else if (m.told != m.seen && now - m.since >= std::chrono::duration<double>(kSteady)) {
        m.told = m.seen;
        watch->event(name, id ? "attached" : "detached", id ? hex(id) : std::string(), "writer");
      }
    });
  };
  mounts(false);
  while (!stopped) {
    loop.runOnce(kRetry);
    mounts(true);
    if (connected && arrival.stream->closed()) {
      connected = false;
      watch->event("stream", "closed");
    }
    auto const now = std::chrono::steady_clock::now();
    if (!connected && now - lastAttempt > std::chrono::duration<double>(kRetry * 4)) {
      lastAttempt = now;
      connect();
      connected = arrival.stream && !arrival.stream->closed();
    }
    // Told once the publisher's state arrived whole again.
    if (connected && !synced && arrival.stream->synced()) watch->event("stream", "connected");
    synced = connected && arrival.stream->synced();
  }
  watch.reset();  // the tables' own teardown is no change to report
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return Tools::runProgram("igmp-show", kUsage, argc, argv, [&] { return run(parse(argc, argv)); });
}
