// The IGMP configuration replicating between two processes: a sender builds
// a Config with a few interfaces (settings, static joins of both kinds, a
// querier child) and streams it over a Unix stream socket through a small
// output buffer (what does not fit waits and follows as the socket drains);
// the receiver's replica is printed as a table, the sender changes settings,
// deletes an interface and adds one, and the replica is printed again. Each
// process runs its own event loop.
//
// Hand-shakes: the receiver knows the sender is done with a phase when the
// sender's last word arrives, a review loop quantum the sender sets once it
// owes nothing (the stream keeps its order, so everything before it has been
// applied); the sender waits on a pipe for the receiver to have printed
// before it changes anything, so the two processes' lines never interleave.
#include "ConfigReplicationDemo.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "DemoLines.h"
#include "Dovra/EventLoop.h"
#include "Qel/AttrLogTransport.h"
#include "igmp/IgmpConfigAttrLog.h"

namespace Demo {
namespace {

namespace Log = Qel::NboAttrLog;
using Dovra::Platform::EventLoop;
using Qel::Ptr;
using Routing::Igmp::Config;
using Routing::Igmp::IntfConfig;
using Routing::Igmp::SourceGroup;

constexpr uint32_t kOutputBytes = 1024;
constexpr double kTimeout = 4;  // seconds for any one wait
// The sender's last word of each phase.
constexpr double kFirstPhaseDone = 0.5;
constexpr double kSecondPhaseDone = 0.25;

Velto::IntfId intf(char const* name) { return *Velto::IntfId::parse(name); }
SourceGroup sg(char const* source, char const* group) {
  return SourceGroup(*Velto::IpAddr::parse(source), *Velto::IpAddr::parse(group));
}

void interfaceIs(Config& c, char const* name, bool enabled, Gmp::Igmp::IgmpVersion version, uint32_t queryInterval) {
  Ptr<IntfConfig> const m = c.intfConfigIs(intf(name));
  m->enabledIs(enabled);
  m->versionDefaultIs(version);
  m->queryIntervalDefaultIs(queryInterval);
}

Ptr<Config> configuration() {
  Ptr<Config> const c = Routing::Igmp::configFactory(Qel::Name("igmp"));
  interfaceIs(*c, "Ethernet1", true, Gmp::Igmp::igmpVersion3, 125);
  interfaceIs(*c, "Ethernet2", true, Gmp::Igmp::igmpVersion2, 60);
  interfaceIs(*c, "Ethernet3", false, Gmp::Igmp::igmpVersion3, 125);
  interfaceIs(*c, "Ethernet4", true, Gmp::Igmp::igmpVersion3, 90);
  c->intfConfig(intf("Ethernet1"))->staticJoinAclIs(Qel::String("video"), true);
  c->intfConfig(intf("Ethernet1"))->staticJoinSourceGroupIs(sg("10.1.1.1", "239.1.1.1"), true);
  c->intfConfig(intf("Ethernet2"))->gmpQuerierConfigIs(Qel::Name("querier-e2"))->queryIntervalIs(60);
  c->intfConfig(intf("Ethernet3"))->staticJoinSourceGroupIs(sg("10.3.0.5", "232.1.1.1"), true);
  c->intfConfig(intf("Ethernet3"))->staticJoinSourceGroupIs(sg("10.3.0.6", "232.1.1.2"), true);
  c->intfConfig(intf("Ethernet4"))->staticJoinAclIs(Qel::String("studio"), true);
  return c;
}

// Settings changed, a static join of each kind replaced, a querier moved,
// one interface deleted and one added.
void changes(Config& c) {
  Ptr<IntfConfig> const e1 = c.intfConfig(intf("Ethernet1"));
  (void)e1->staticJoinAclDel(Qel::String("video"));
  e1->staticJoinAclIs(Qel::String("news"), true);
  Ptr<IntfConfig> const e2 = c.intfConfig(intf("Ethernet2"));
  e2->versionDefaultIs(Gmp::Igmp::igmpVersion3);
  e2->queryIntervalDefaultIs(30);
  (void)e2->gmpQuerierConfigDel();
  Ptr<IntfConfig> const e3 = c.intfConfig(intf("Ethernet3"));
  e3->enabledIs(true);
  (void)e3->staticJoinSourceGroupDel(sg("10.3.0.5", "232.1.1.1"));
  e3->staticJoinSourceGroupIs(sg("10.3.0.7", "232.1.1.3"), true);
  Ptr<Gmp::Igmp::QuerierConfig> const q3 = e3->gmpQuerierConfigIs(Qel::Name("querier-e3"));
  q3->versionIs(Gmp::Igmp::igmpVersion2);
  q3->lastMemberQueryCountIs(3);
  c.intfConfigDel(intf("Ethernet4"));
  interfaceIs(c, "Ethernet5", true, Gmp::Igmp::igmpVersion2, 125);
  c.intfConfig(intf("Ethernet5"))->staticJoinAclIs(Qel::String("video"), true);
}

// Runs the loop until the end has written everything and owes nothing.
bool drained(Log::Demuxer& end) {
  return EventLoop::current().runUntil(
      [&] { return end.out()->committedBytes() == 0 && end.flowOuts() == 0; }, kTimeout);
}

// Sets the phase's last word once the sender owes nothing, and sees it go.
bool lastWordIs(Log::Demuxer& end, Config& c, double quantum) {
  if (!drained(end)) return false;
  c.reviewLoopQuantumIs(quantum);
  return drained(end);
}

int sender(int socket, int fromReceiver) {
  Log::Demuxer::Options options{"receiver", Log::Demuxer::sideInitiator};
  options.outputCapacity = kOutputBytes;
  Ptr<Log::Demuxer> const end(new Log::Demuxer(options));
  auto connection = std::make_unique<Log::UnixStreamConnection>(socket, end, 8);

  Ptr<Config> const config = configuration();
  std::printf("sender: Config \"igmp\" with %u interfaces, streamed through a %u-byte output\n",
              unsigned(config->intfConfigMap().members()), kOutputBytes);
  std::fflush(stdout);
  end->rootIs(config);
  if (!lastWordIs(*end, *config, kFirstPhaseDone)) return 2;
  if (readLine(fromReceiver) != "shown") return 3;

  std::printf("sender: Ethernet1 joins acl news for video; Ethernet2 v3, query 30 s, no querier;\n"
              "        Ethernet3 enabled, joins 10.3.0.7 for 10.3.0.5, querier-e3 (v2, last-member count 3);\n"
              "        Ethernet4 deleted; Ethernet5 added (v2, joins acl video)\n");
  std::fflush(stdout);
  changes(*config);
  if (!lastWordIs(*end, *config, kSecondPhaseDone)) return 4;
  if (readLine(fromReceiver) != "shown") return 5;

  Log::Demuxer::Stats const& s = end->stats();
  std::printf("sender counters:   frames sent %llu (%llu bytes), received %llu, applied %llu, rejected %llu\n",
              (unsigned long long)end->out()->messages(), (unsigned long long)connection->bytesSent(),
              (unsigned long long)s.framesReceived, (unsigned long long)s.framesApplied,
              (unsigned long long)s.rejected());
  std::fflush(stdout);
  bool const clean = s.rejected() == 0 && s.framesApplied == 0;
  connection.reset();  // the receiver sees its peer go
  end->close();
  return clean ? 0 : 6;
}

std::string yesNo(bool b) { return b ? "yes" : "no"; }

std::string joins(IntfConfig const& m) {
  std::string text;
  auto add = [&](std::string const& item) { text += (text.empty() ? "" : " ") + item; };
  for (auto it = m.staticJoinAclIteratorConst(); it; it.advance()) {
    add("acl:" + it->key().stringValue() + (it->value() ? "" : "(off)"));
  }
  for (auto it = m.staticJoinSourceGroupIteratorConst(); it; it.advance()) {
    add(it->key().sourceAddr().stringValue() + ">" + it->key().groupAddr().stringValue() +
        (it->value() ? "" : "(off)"));
  }
  return text.empty() ? "-" : text;
}

void show(Config const& c, char const* when) {
  std::printf("receiver: replica %s (review loop quantum %g s), %s\n", c.name().stringValue().c_str(),
              c.reviewLoopQuantum(), when);
  std::printf("  %-10s %-7s %-7s %-6s %-38s %s\n", "interface", "enabled", "version", "query", "static joins",
              "querier");
  // The collection keeps hash order; the table is in interface order.
  std::vector<IntfConfig const*> members;
  for (auto it = c.intfConfigIteratorConst(); it; it.advance()) members.push_back(&*it);
  std::sort(members.begin(), members.end(), [](auto a, auto b) { return a->intfId() < b->intfId(); });
  for (IntfConfig const* m : members) {
    Ptr<Gmp::Igmp::QuerierConfig> const querier = m->gmpQuerierConfig();
    std::string const querierText =
        querier ? querier->name().stringValue() + " (v" + std::to_string(unsigned(querier->version())) + ", query " +
                      std::to_string(unsigned(querier->queryInterval())) + " s, last-member count " +
                      std::to_string(querier->lastMemberQueryCount()) + ")"
                : "-";
    std::printf("  %-10s %-7s v%-6u %-6s %-38s %s\n", m->intfId().stringValue().c_str(),
                yesNo(m->enabled()).c_str(), unsigned(m->versionDefault()),
                (std::to_string(m->queryIntervalDefault()) + " s").c_str(), joins(*m).c_str(), querierText.c_str());
  }
  std::fflush(stdout);
}

int receiver(int socket, int toSender) {
  Ptr<Log::Demuxer> const end(new Log::Demuxer({"sender", Log::Demuxer::sideAcceptor}));
  Log::UnixStreamConnection connection(socket, end);
  bool peerGone = false;
  connection.closedHandlerIs([&] { peerGone = true; });
  EventLoop& loop = EventLoop::current();
  auto replica = [&]() -> Config* {
    return end->remoteRoots().empty() ? nullptr : dynamic_cast<Config*>(end->remoteRoots()[0].ptr());
  };
  auto said = [&](double quantum) { return replica() && replica()->reviewLoopQuantum() == quantum; };
  // Stops waiting at once when the sender went away.
  auto phaseDone = [&](double quantum) {
    loop.runUntil([&] { return peerGone || said(quantum); }, kTimeout);
    return said(quantum);
  };
  if (!phaseDone(kFirstPhaseDone)) return 2;
  show(*replica(), "as streamed");
  sendLine(toSender, "shown");
  if (!phaseDone(kSecondPhaseDone)) return 3;
  show(*replica(), "after the changes");
  Log::Demuxer::Stats const& s = end->stats();
  std::printf("receiver counters: frames sent %llu, received %llu (%llu bytes), applied %llu, rejected %llu\n",
              (unsigned long long)end->out()->messages(), (unsigned long long)s.framesReceived,
              (unsigned long long)connection.bytesReceived(), (unsigned long long)s.framesApplied,
              (unsigned long long)s.rejected());
  std::fflush(stdout);
  bool const clean = s.rejected() == 0 && end->out()->messages() == 0;
  sendLine(toSender, "shown");
  if (!loop.runUntil([&] { return peerGone; }, kTimeout)) return 4;
  end->close();
  return clean ? 0 : 5;
}

// Runs `body` in a child process; the child's exit code is its result.
template <typename Body>
pid_t spawn(char const* who, Body body) {
  std::fflush(stdout);
  pid_t const pid = ::fork();
  if (pid != 0) return pid;
  int rc = 1;
  try {
    rc = body();
  } catch (std::exception const& e) {
    std::printf("%s failed: %s\n", who, e.what());
  }
  if (rc != 0) std::printf("%s stopped (%d)\n", who, rc);
  std::fflush(stdout);
  ::_exit(rc);
}

bool exitedCleanly(pid_t pid) {
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int configReplicationDemo() {
  std::printf("Configuration replication: a sender process and a receiver process over a Unix stream socket\n");
  auto const [senderSocket, receiverSocket] = Log::UnixStreamConnection::socketPair();
  int up[2];
  if (::pipe(up) != 0) return 1;
  pid_t const receiving = spawn("receiver", [&, senderSocket = senderSocket, receiverSocket = receiverSocket] {
    ::close(senderSocket);
    ::close(up[0]);
    return receiver(receiverSocket, up[1]);
  });
  pid_t const sending = spawn("sender", [&, senderSocket = senderSocket, receiverSocket = receiverSocket] {
    ::close(receiverSocket);
    ::close(up[1]);
    return sender(senderSocket, up[0]);
  });
  ::close(senderSocket);
  ::close(receiverSocket);
  ::close(up[0]);
  ::close(up[1]);
  bool const sent = exitedCleanly(sending);
  bool const received = exitedCleanly(receiving);
  return sent && received ? 0 : 1;
}

}  // namespace Demo
