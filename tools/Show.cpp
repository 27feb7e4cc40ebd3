// igmp-show: the IGMP show commands as a process of their own. It connects
// to igmp-publish's attribute-log stream, opens the shared tables as
// shadows (or readers with --reader), waits until the tables are attached
// and the replicas whole, renders the command through its show model to
// standard output, and exits. With --watch it then prints every change the
// shadows deliver, one line each, until SIGINT or SIGTERM.
//
// The wait ends early: at once when the publisher goes away; with --reader,
// as soon as the tables are attached while nothing writes them, which then
// render as their writer left them (standard error says so).
//
// Exit codes: 0 the whole output; 1 no publisher, it went away, or its state
// did not arrive in time; 2 bad arguments; 3 the output was partial
// (standard error says why, standard output ends with the show model's own
// notice).
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Cli.h"
#include "Dovra/EventLoop.h"
#include "IgmpState.h"
#include "Quipu/RootPath.h"
#include "StopSignals.h"
#include "Stream.h"
#include "Watch.h"
#include "cliprint/Printer.h"
#include "igmp/IgmpCapiModelShow.h"

namespace {

using Tools::IgmpTables;
using Tools::StreamClient;
using Tools::UsageError;

constexpr char const* kUsage =
    "usage: igmp-show [--json] [--reader] [--watch] [--socket PATH] [--timeout SECONDS] COMMAND\n"
    "  groups [--detail] [--interface NAME] [--group ADDR]\n"
    "  interface [NAME]\n"
    "  membership [--interface NAME] [--group ADDR]\n"
    "  --json            JSON instead of text; with --watch, the output is one document, then one JSON\n"
    "                    document per line for each change\n"
    "  --reader          read the tables in place instead of keeping shadow copies; tables whose writer\n"
    "                    is not running are shown as it left them\n"
    "  --watch           after the output, print every change of the tables until interrupted\n"
    "  --socket PATH     the publisher's socket (default $QUIPU_SHM_DIR/igmp.sock)\n"
    "  --timeout SECONDS how long to wait for the publisher and its state, above 0 (default 5)\n";
constexpr char const* kDetails =
    "Exit codes: 0 the whole output; 1 no publisher, it went away, or its state did not arrive in time;\n"
    "  2 bad arguments; 3 the output is partial (standard error says why).\n"
    "Environment: QUIPU_SHM_DIR the tables' base directory (default /dev/shm/quipu);\n"
    "  QEL_FIXED_CLOCK=NOW,UTCNOW clocks that stand still; DOVRA_TRACE trace levels.\n";

constexpr double kRetry = 0.05;  // between attempts to reach the publisher
constexpr double kSteady = 0.2;  // a table's mount state told once it holds this long
// The --timeout range: the event loop waits whole milliseconds.
constexpr double kShortestWait = 0.001;
constexpr double kLongestWait = 3600;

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
  Velto::IpGenAddr group;  // 0.0.0.0: no filter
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
      auto const id = Tools::interfaceNamed(name);
      if (!id) throw UsageError(Tools::notAnInterfaceName(name));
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
      if (t.empty() || *end != '\0' || !(o.timeout >= kShortestWait) || o.timeout > kLongestWait) {
        throw UsageError("--timeout takes seconds above 0 (0.001 to 3600), not \"" + t + "\"");
      }
    } else if (o.command == C::none && (a == "groups" || a == "interface" || a == "membership")) {
      o.command = a == "groups" ? C::groups : a == "interface" ? C::interface : C::membership;
    } else if (o.command == C::groups && a == "--detail") {
      o.detail = true;
    } else if ((o.command == C::groups || o.command == C::membership) && a == "--interface") {
      o.intf = interfaceName(value());
    } else if (o.command == C::groups && a == "--group") {
      std::string const g = value();
      auto const addr = Tools::groupNamed(g);
      if (!addr) {
        throw UsageError("\"" + g + "\" is not a group address (a multicast address, " + Tools::kGroupRange + ")");
      }
      o.group = *addr;
    } else if (o.command == C::membership && a == "--group") {
      std::string const g = value();
      auto const addr = Tools::anyGroupNamed(g);
      if (!addr) {
        throw UsageError("\"" + g + "\" is not a group address (a multicast address, " + Tools::kGroupRange +
                         ", or IPv6 in ff00::/8)");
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
  enum class End { waiting, arrived, asLeft, publisherLeft, writerLeft };

  std::unique_ptr<StreamClient> stream;
  std::map<std::string, bool> ready;  // by table name
  bool everConnected = false;
  bool writerSeen = false;  // the tables' writer ran during the wait
  End end = End::waiting;

  std::vector<std::string> unready() const {
    std::vector<std::string> names;
    for (auto const& [name, r] : ready) {
      if (!r) names.push_back(name);
    }
    return names;
  }
  bool synced() const { return stream && stream->synced(); }
};

// The publisher's replica of type T, when its state arrived whole.
template <typename T>
Qel::Ptr<T> streamed(Arrival const& arrival) {
  return arrival.synced() ? arrival.stream->template root<T>() : Qel::Ptr<T>();
}

// Rounded: 0.3 s is 300 ms, however the product of the two rounds.
std::string waited(double seconds) { return " (waited " + std::to_string(std::llround(seconds * 1000)) + " ms)"; }

int run(Options const& o) {
  std::string reason;
  if (!Quipu::RootPath::checkBaseDirectory(reason)) {
    throw std::runtime_error("the tables' directory (QUIPU_SHM_DIR): " + reason);
  }
  Dovra::Platform::EventLoop& loop = Dovra::Platform::EventLoop::current();
  // Declared before the tables, which tell them of their last detach.
  Arrival arrival;
  std::unique_ptr<Tools::Watch> watch;
  IgmpTables tables;
  tables.each([&](char const* name, auto& table) {
    arrival.ready[name] = false;
    Quipu::MapDescriptor md;
    md.mode = o.reader ? Quipu::QuipuType::reader : Quipu::QuipuType::shadow;
    md.localMem = false;
    md.asynchronous = true;
    // Only the watch listens to the tables' entities: without it, the keys
    // a detach removes (the last one, at exit, included) are told to nobody,
    // and the shadows empty their copies without telling them one by one.
    md.notifyFlush = o.watch;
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
  auto const started = std::chrono::steady_clock::now();
  (void)loop.runUntil(
      [&] {
        auto const now = std::chrono::steady_clock::now();
        bool const connected = arrival.stream && !arrival.stream->closed();
        if (!connected && !arrival.everConnected && now - lastAttempt > std::chrono::duration<double>(kRetry)) {
          lastAttempt = now;
          connect();
        }
        bool const tablesReady = arrival.unready().empty();
        pid_t writer = 0;
        if (tablesReady && arrival.synced() && !arrival.stream->closed()) {
          arrival.end = Arrival::End::arrived;
        } else if (o.reader && tablesReady && !tables.writerRunning(writer)) {
          arrival.end = Arrival::End::asLeft;
        } else if (arrival.everConnected && arrival.stream->closed()) {
          arrival.end = Arrival::End::publisherLeft;
        } else if (!o.reader) {
          // The tables' writer seen running, then gone, before its
          // publisher's state came (from a stream elsewhere, or none yet).
          bool const running = tables.writerRunning(writer);
          if (arrival.writerSeen && !running) arrival.end = Arrival::End::writerLeft;
          arrival.writerSeen = arrival.writerSeen || running;
        }
        return arrival.end != Arrival::End::waiting;
      },
      o.timeout);
  double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  switch (arrival.end) {
    case Arrival::End::waiting:
      if (!arrival.everConnected) {
        std::fprintf(stderr, "igmp-show: no publisher at %s%s\n", o.socket.c_str(), waited(o.timeout).c_str());
      } else if (!arrival.synced()) {
        std::fprintf(stderr, "igmp-show: the publisher's state did not arrive%s\n", waited(o.timeout).c_str());
      } else {
        std::string names;
        for (std::string const& n : arrival.unready()) names += (names.empty() ? "" : ", ") + n;
        std::fprintf(stderr, "igmp-show: tables not ready: %s%s\n", names.c_str(), waited(o.timeout).c_str());
      }
      return 1;
    case Arrival::End::publisherLeft:
      std::fprintf(stderr, "igmp-show: the publisher at %s went away before its state arrived%s\n", o.socket.c_str(),
                   waited(seconds).c_str());
      return 1;
    case Arrival::End::writerLeft:
      std::fprintf(stderr, "igmp-show: the tables' writer went away before its publisher's state arrived%s\n",
                   waited(seconds).c_str());
      return 1;
    case Arrival::End::asLeft: {
      bool const streamedState = o.command == Options::Command::interface || o.detail;
      std::fprintf(stderr, "igmp-show: the tables' writer is not running: they are shown as it left them%s\n",
                   arrival.synced() || !streamedState ? "" : ", without the state its publisher streams");
      break;
    }
    case Arrival::End::arrived:
      break;
  }

  uint32_t const fmt = o.json ? cliprint::formatJson : cliprint::formatText;
  try {
    switch (o.command) {
      case Options::Command::groups:
        IgmpCapiModel::showIpIgmpGroupsFactory(tables.gmp, tables.igmp, streamed<Ip::Status>(arrival))
            ->render(STDOUT_FILENO, fmt, o.detail, o.intf, o.group.v4Addr());
        break;
      case Options::Command::interface:
        IgmpCapiModel::showIpIgmpInterfaceFactory(tables.gmp, tables.igmp,
                                                  streamed<Routing::Igmp::Config>(arrival),
                                                  streamed<Routing::Igmp::Status>(arrival),
                                                  streamed<Ip::Status>(arrival),
                                                  streamed<Routing::Multicast::Fib::VrfConfig>(arrival))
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
  watch = std::make_unique<Tools::Watch>(tables, o.json, kSteady);
  while (!stopped) {
    loop.runOnce(kRetry);
    watch->mounts();
    auto const now = std::chrono::steady_clock::now();
    if ((!arrival.stream || arrival.stream->closed()) &&
        now - lastAttempt > std::chrono::duration<double>(kRetry * 4)) {
      lastAttempt = now;
      connect();
    }
    watch->stream(arrival.stream.get());
  }
  watch.reset();  // the tables' own teardown is no change to report
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return Tools::runProgram("igmp-show", kUsage, kDetails, argc, argv, [&] { return run(parse(argc, argv)); });
}
