// The configuration replicates between two real processes over a Unix
// stream socket, each with its own event loop: a stream of scalar changes
// through a small output buffer (changes wait as dirty bits) arrives in
// full, and a change made by the receiver comes back; many members made,
// changed and deleted while the socket is slow arrive as the sender has them.
#include <gtest/gtest.h>

#include <string>

#include "AttrLogPeers.h"
#include "Dovra/EventLoop.h"
#include "support/PeerProcess.h"

namespace {

using namespace AttrLogPeers;
using Dovra::Platform::EventLoop;

constexpr uint32_t kAnswer = 4711;
constexpr int kChanges = 3000;
constexpr char const* kIntf = "Ethernet9";

// The sender's end, with a small output: what outruns the socket waits as
// dirty bits and dirty keys.
Ptr<Log::Demuxer> senderEnd() {
  Log::Demuxer::Options options{"receiver", Log::Demuxer::sideInitiator};
  options.outputCapacity = 1024;
  return Ptr<Log::Demuxer>(new Log::Demuxer(options));
}

// The receiver's end on its socket, and the replica it holds.
struct ReceiverEnd {
  explicit ReceiverEnd(int fd)
      : end(new Log::Demuxer({"sender", Log::Demuxer::sideAcceptor})), connection(fd, end) {
    connection.closedHandlerIs([this] { peerGone = true; });
  }
  Config* replica() const {
    return end->remoteRoots().empty() ? nullptr : static_cast<Config*>(end->remoteRoots()[0].ptr());
  }
  Ptr<Log::Demuxer> end;
  Log::UnixStreamConnection connection;
  bool peerGone = false;
};

int receiver(int fd, TestSupport::Pipe& in, TestSupport::Pipe& pipe) {
  ReceiverEnd r(fd);
  Ptr<Log::Demuxer> const& end = r.end;
  bool const& peerGone = r.peerGone;
  EventLoop& loop = EventLoop::current();
  auto replica = [&] { return r.replica(); };
  if (!loop.runUntil([&] { return replica() != nullptr; }, 30)) return 2;
  // The member, made here by hand and bound to the id the sender sends.
  auto const line = in.readLine(30);
  if (!line) return 3;
  Ptr<IntfConfig> const member = replica()->intfConfigIs(*Velto::IntfId::parse(kIntf));
  member->qelNboAttrLogSaIs(Log::Demuxer::defaultFlags(), 1, end->out(), nullptr)
      ->doEntityIdIs(Qel::EntityId(uint32_t(std::stoul(*line)), 0), end.ptr(), true);
  pipe.writeLine("bound");
  if (!loop.runUntil([&] { return replica()->reviewLoopQuantum() == 1.5; }, 30)) return 4;
  member->startupQueryCountDefaultIs(kAnswer);  // goes back to the sender
  if (!loop.runUntil([&] { return TestSupport::owesNothing(*end); }, 30)) return 5;
  pipe.writeLine(digest(*replica()));
  if (!loop.runUntil([&] { return peerGone; }, 30)) return 6;
  if (end->stats().rejected() != 0) return 7;
  end->close();
  return 0;
}

TEST(ConfigAdapterProcessTest, ReplicatesBetweenTwoProcessesOverAUnixSocket) {
  TestSupport::PeerProcess peer(receiver);
  TestSupport::Pipe& toChild = peer.toPeer;
  TestSupport::Pipe& fromChild = peer.fromPeer;

  Ptr<Log::Demuxer> const end = senderEnd();
  auto connection = std::make_unique<Log::UnixStreamConnection>(peer.fd(), end, 8);
  EventLoop& loop = EventLoop::current();

  Ptr<Config> const config = Routing::Igmp::configFactory(Qel::Name("igmp"));
  end->rootIs(config);
  Ptr<IntfConfig> const member = config->intfConfigIs(*Velto::IntfId::parse(kIntf));
  auto const sa = member->qelNboAttrLogSaIs(Log::Demuxer::defaultFlags(), 1, end->out(), nullptr);
  sa->qelOnInit();
  ASSERT_EQ(sa->entityId().high, 0u);
  ASSERT_TRUE(loop.runUntil([&] { return TestSupport::owesNothing(*end); }, 30));
  toChild.writeLine(std::to_string(sa->entityId().low));
  ASSERT_EQ(fromChild.readLine(30), std::optional<std::string>("bound"));
  for (int i = 0; i < kChanges; ++i) {
    member->queryIntervalDefaultIs(uint32_t(i));
    member->enabledIs(i % 2 == 1);
    member->versionDefaultIs(i % 3 == 0 ? Gmp::Igmp::igmpVersion2 : Gmp::Igmp::igmpVersion3);
    config->reviewLoopQuantumIs(double(i) / 8);
    if (i % 10 == 0) loop.runOnce(0);  // let the socket drain now and then
  }
  member->routerAlertConfigOptionIs(Routing::Igmp::routerAlertMandatory);
  config->reviewLoopQuantumIs(1.5);
  ASSERT_TRUE(loop.runUntil([&] { return member->startupQueryCountDefault() == kAnswer; }, 30))
      << "the receiver's change came back";
  auto const line = fromChild.readLine(30);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, digest(*config));
  EXPECT_EQ(end->stats().rejected(), 0u);
  connection.reset();  // the child sees the peer go
  EXPECT_EQ(peer.child.wait(30), std::optional<int>(0));
  end->close();
}

// The receiver of the member test: waits for the sender's last word (a
// quantum of 9.75), then reports its replica.
int memberReceiver(int fd, TestSupport::Pipe& pipe) {
  ReceiverEnd r(fd);
  Ptr<Log::Demuxer> const& end = r.end;
  bool const& peerGone = r.peerGone;
  EventLoop& loop = EventLoop::current();
  auto replica = [&] { return r.replica(); };
  if (!loop.runUntil([&] { return replica() && replica()->reviewLoopQuantum() == 9.75; }, 60)) return 2;
  pipe.writeLine(digest(*replica()));
  if (!loop.runUntil([&] { return peerGone; }, 30)) return 3;
  if (end->stats().rejected() != 0) return 4;
  if (end->out()->messages() != 0) return 5;  // nothing echoed
  end->close();
  return 0;
}

TEST(ConfigAdapterProcessTest, ManyMembersReplicateBetweenTwoProcesses) {
  TestSupport::PeerProcess peer([](int fd, TestSupport::Pipe&, TestSupport::Pipe& out) {
    return memberReceiver(fd, out);
  });
  TestSupport::Pipe& fromChild = peer.fromPeer;

  Ptr<Log::Demuxer> const end = senderEnd();
  auto connection = std::make_unique<Log::UnixStreamConnection>(peer.fd(), end, 8);
  EventLoop& loop = EventLoop::current();

  Ptr<Config> const config = Routing::Igmp::configFactory(Qel::Name("igmp"));
  auto const intf = [](int n) { return *Velto::IntfId::parse("Ethernet" + std::to_string(n)); };
  for (int n = 1; n <= 150; ++n) config->intfConfigIs(intf(n))->queryIntervalDefaultIs(uint32_t(n));
  end->rootIs(config);
  for (int n = 151; n <= 400; ++n) {
    config->intfConfigIs(intf(n))->enabledIs(n % 2 == 0);
    if (n % 3 == 0) config->intfConfigDel(intf(n - 100));
    if (n % 7 == 0) config->intfConfig(intf(n - 1))->startupQueryCountDefaultIs(uint32_t(n));
    if (n % 10 == 0) loop.runOnce(0);  // let the socket drain now and then
  }
  ASSERT_TRUE(loop.runUntil([&] { return TestSupport::owesNothing(*end); }, 60));
  config->reviewLoopQuantumIs(9.75);
  ASSERT_TRUE(loop.runUntil([&] { return TestSupport::owesNothing(*end); }, 60));
  auto const line = fromChild.readLine(60);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, digest(*config));
  EXPECT_EQ(end->stats().rejected(), 0u);
  EXPECT_EQ(end->stats().framesApplied, 0u) << "nothing came back";
  connection.reset();
  EXPECT_EQ(peer.child.wait(30), std::optional<int>(0));
  end->close();
}

}  // namespace
