// The configuration replicates between two real processes over a Unix
// stream socket, each with its own event loop: a stream of scalar changes
// through a small output buffer (changes wait as dirty bits) arrives in
// full, and a change made by the receiver comes back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "AttrLogPeers.h"
#include "Dovra/EventLoop.h"
#include "support/Process.h"

namespace {

using namespace AttrLogPeers;
using Dovra::Platform::EventLoop;

constexpr uint32_t kAnswer = 4711;
constexpr int kChanges = 3000;
constexpr char const* kIntf = "Ethernet9";

int receiver(int fd, TestSupport::Pipe& in, TestSupport::Pipe& pipe) {
  Ptr<Log::Demuxer> const end(new Log::Demuxer({"sender", Log::Demuxer::sideAcceptor}));
  Log::UnixStreamConnection connection(fd, end);
  bool peerGone = false;
  connection.closedHandlerIs([&] { peerGone = true; });
  EventLoop& loop = EventLoop::current();
  auto replica = [&]() -> Config* {
    return end->remoteRoots().empty() ? nullptr : static_cast<Config*>(end->remoteRoots()[0].ptr());
  };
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
  if (!loop.runUntil([&] { return end->out()->committedBytes() == 0 && end->flowOuts() == 0; }, 30)) return 5;
  pipe.writeLine(digest(*replica()));
  if (!loop.runUntil([&] { return peerGone; }, 30)) return 6;
  if (end->stats().rejected() != 0) return 7;
  end->close();
  return 0;
}

TEST(ConfigAdapterProcessTest, ReplicatesBetweenTwoProcessesOverAUnixSocket) {
  auto const [mine, theirs] = Log::UnixStreamConnection::socketPair();
  TestSupport::Pipe toChild, fromChild;
  // Fork before this process makes its event loop: the child makes its own.
  TestSupport::Child child = TestSupport::Child::start([&, theirs = theirs, mine = mine] {
    ::close(mine);
    fromChild.useForWriting();
    toChild.useForReading();
    return receiver(theirs, toChild, fromChild);
  });
  ::close(theirs);
  fromChild.useForReading();
  toChild.useForWriting();

  Log::Demuxer::Options options{"receiver", Log::Demuxer::sideInitiator};
  options.outputCapacity = 1024;  // changes outrun the socket: they wait as dirty bits
  Ptr<Log::Demuxer> const end(new Log::Demuxer(options));
  auto connection = std::make_unique<Log::UnixStreamConnection>(mine, end, 8);
  EventLoop& loop = EventLoop::current();

  Ptr<Config> const config = Routing::Igmp::configFactory(Qel::Name("igmp"));
  end->rootIs(config);
  Ptr<IntfConfig> const member = config->intfConfigIs(*Velto::IntfId::parse(kIntf));
  auto const sa = member->qelNboAttrLogSaIs(Log::Demuxer::defaultFlags(), 1, end->out(), nullptr);
  sa->qelOnInit();
  ASSERT_EQ(sa->entityId().high, 0u);
  ASSERT_TRUE(loop.runUntil([&] { return end->out()->committedBytes() == 0 && end->flowOuts() == 0; }, 30));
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
  EXPECT_EQ(child.wait(30), std::optional<int>(0));
  end->close();
}

}  // namespace
