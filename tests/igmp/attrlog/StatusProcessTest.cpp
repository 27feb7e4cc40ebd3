// The status and clear-request model replicates between two real processes
// over a Unix stream socket, each with its own event loop: members made,
// changed and deleted behind a small output buffer arrive as the sender has
// them; the receiver's own members and changes come back; a resend of the
// collections replaces the members the receiver holds that the sender has
// not.
#include <gtest/gtest.h>

#include <string>

#include "Dovra/EventLoop.h"
#include "StatusModel.h"
#include "support/PeerProcess.h"

namespace {

using namespace AttrLogPeers;
using namespace StatusModel;
using Dovra::Platform::EventLoop;

// The receiver: waits for the sender's first word (VRF "ready" in the clear
// statuses), reports its replica, adds members of its own and changes
// others, waits for the sender's resend (VRF "resent"), reports again.
int receiver(int fd, TestSupport::Pipe& in, TestSupport::Pipe& out) {
  Ptr<Log::Demuxer> const end(new Log::Demuxer({"sender", Log::Demuxer::sideAcceptor}));
  Log::UnixStreamConnection connection(fd, end);
  bool peerGone = false;
  connection.closedHandlerIs([&] { peerGone = true; });
  EventLoop& loop = EventLoop::current();
  auto replica = [&] { return received(*end); };
  auto has = [&](char const* name) {
    Roots const r = replica();
    return r.complete() && r.clearStatuses->vrfClearStatus(L3::VrfName(name));
  };
  if (!loop.runUntil([&] { return has("ready"); }, 60)) return 2;
  out.writeLine(replica().digest());
  // Members of its own, and changes, which go back to the sender.
  Roots const r = replica();
  fill(r, 500, 520);
  churn(r, 1, 40, 7);
  r.clearStatuses->vrfClearStatusIs(L3::VrfName("back"));
  if (!loop.runUntil([&] { return TestSupport::owesNothing(*end); }, 60)) return 3;
  out.writeLine(replica().digest());
  // Members the sender never hears of (made without notification).
  if (!in.readLine(60)) return 4;
  r.status->newIntfStatus(intf(900));
  r.clearConfigs->newVrfClearConfig(vrf(900));
  out.writeLine("extra");
  if (!loop.runUntil([&] { return has("resent"); }, 60)) return 5;
  out.writeLine(replica().digest());
  if (!loop.runUntil([&] { return peerGone; }, 30)) return 6;
  if (end->stats().rejected() != 0) return 7;
  end->close();
  return 0;
}

TEST(StatusProcessTest, TheStatusAndClearModelReplicatesBetweenTwoProcesses) {
  TestSupport::PeerProcess peer(receiver);
  TestSupport::Pipe& toChild = peer.toPeer;
  TestSupport::Pipe& fromChild = peer.fromPeer;

  Log::Demuxer::Options options{"receiver", Log::Demuxer::sideInitiator};
  options.outputCapacity = 1024;  // what outruns the socket waits as dirty bits and keys
  Ptr<Log::Demuxer> const end(new Log::Demuxer(options));
  auto connection = std::make_unique<Log::UnixStreamConnection>(peer.fd(), end, 8);
  EventLoop& loop = EventLoop::current();
  auto drained = [&] { return TestSupport::owesNothing(*end); };

  Roots const sent = Roots::make();
  fill(sent, 1, 60);
  for (Ptr<Qel::Entity> const& root :
       {Ptr<Qel::Entity>(sent.status), Ptr<Qel::Entity>(sent.clearConfigs), Ptr<Qel::Entity>(sent.clearStatuses)}) {
    end->rootIs(root);
  }
  for (uint32_t n = 60; n < 200; ++n) {
    fill(sent, n, n + 1);
    if (n % 3 == 0) churn(sent, n - 50, n - 49, 1);
    if (n % 10 == 0) loop.runOnce(0);  // let the socket drain now and then
  }
  ASSERT_TRUE(loop.runUntil(drained, 60));
  sent.clearStatuses->vrfClearStatusIs(L3::VrfName("ready"));
  ASSERT_TRUE(loop.runUntil(drained, 60));
  auto line = fromChild.readLine(60);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, sent.digest());

  // The receiver's members and changes come back.
  line = fromChild.readLine(60);
  ASSERT_TRUE(line.has_value());
  ASSERT_TRUE(loop.runUntil([&] { return sent.clearStatuses->vrfClearStatus(L3::VrfName("back")) && drained(); }, 60));
  EXPECT_EQ(sent.digest(), *line);

  // A resend of every collection replaces what the receiver holds alone.
  toChild.writeLine("go");
  ASSERT_EQ(fromChild.readLine(60), std::optional<std::string>("extra"));
  std::vector<Ptr<Qel::Entity>> all{sent.status, sent.clearConfigs, sent.clearStatuses};
  for (auto it = sent.status->intfStatusIteratorConst(); it; it.advance()) all.emplace_back(it.ptr());
  for (auto const& e : all) {
    end->createFlowOut(Ptr<Qel::StreamAdapter>(e->qelNboAttrLogSa(end->out()).ptr()), Qel::ConnectDesc(), false, 0);
  }
  ASSERT_TRUE(loop.runUntil(drained, 60));
  sent.clearStatuses->vrfClearStatusIs(L3::VrfName("resent"));
  ASSERT_TRUE(loop.runUntil(drained, 60));
  line = fromChild.readLine(60);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, sent.digest());
  EXPECT_EQ(end->stats().rejected(), 0u) << end->lastReject();
  connection.reset();  // the child sees the peer go
  EXPECT_EQ(peer.child.wait(60), std::optional<int>(0));
  end->close();
}

}  // namespace
