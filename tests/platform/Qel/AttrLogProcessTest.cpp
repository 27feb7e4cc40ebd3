// The attribute log between two real processes over a connected Unix stream
// socket, each driven by its own event loop: a root with members replicates,
// a stream of changes through a small output buffer (so that changes wait in
// flow-outs and the socket pushes back) arrives in full, and a change made by
// the receiver comes back. The receiver reports its replica only after the
// sender's last word, which the sender writes once it owes nothing more.
#include <gtest/gtest.h>

#include <string>

#include "AttrLogFixture.h"
#include "Dovra/EventLoop.h"
#include "Qel/AttrLogTransport.h"
#include "support/PeerProcess.h"

namespace {

using namespace AttrLogTest;
using Dovra::Platform::EventLoop;

constexpr uint32_t kAnswer = 12345;
constexpr int kChanges = 2000;

int receiver(int fd, TestSupport::Pipe& pipe) {
  registerTypes();
  Ptr<Log::Demuxer> const end(new Log::Demuxer({"sender", Log::Demuxer::sideAcceptor}));
  Log::UnixStreamConnection connection(fd, end);
  bool peerGone = false;
  connection.closedHandlerIs([&] { peerGone = true; });
  EventLoop& loop = EventLoop::current();
  auto replica = [&]() -> Box* {
    return end->remoteRoots().empty() ? nullptr : static_cast<Box*>(end->remoteRoots()[0].ptr());
  };
  if (!loop.runUntil([&] { return replica() && replica()->label() == "done"; }, 30)) return 2;
  replica()->countIs(kAnswer);  // goes back to the sender
  // "done" can overtake member changes still owed at the sender; "end"
  // comes once the sender owes nothing, so everything arrived before it.
  if (!loop.runUntil([&] { return replica()->label() == "end"; }, 30)) return 6;
  if (!loop.runUntil([&] { return TestSupport::owesNothing(*end); }, 30)) return 3;
  pipe.writeLine(digest(*replica()));
  if (!loop.runUntil([&] { return peerGone; }, 30)) return 4;
  if (end->stats().rejected() != 0) return 5;
  end->close();
  return 0;
}

TEST(AttrLogProcessTest, ReplicatesBetweenTwoProcessesOverAUnixSocket) {
  registerTypes();
  TestSupport::PeerProcess peer([](int fd, TestSupport::Pipe&, TestSupport::Pipe& out) { return receiver(fd, out); });
  TestSupport::Pipe& pipe = peer.fromPeer;

  Log::Demuxer::Options options{"receiver", Log::Demuxer::sideInitiator};
  options.outputCapacity = 2048;  // changes outrun the socket: they wait in flow-outs
  Ptr<Log::Demuxer> const end(new Log::Demuxer(options));
  auto connection = std::make_unique<Log::UnixStreamConnection>(peer.fd(), end, 8);
  EventLoop& loop = EventLoop::current();

  Ptr<Box> const box(new Box("cfg"));
  for (uint32_t k = 1; k <= 50; ++k) box->itemIs(k)->tagIs(String("member " + std::to_string(k)));
  end->rootIs(box);
  for (int i = 0; i < kChanges; ++i) {
    box->countIs(uint32_t(i));
    box->itemIs(uint32_t(1 + i % 50))->weightIs(uint32_t(i));
    if (i % 100 == 0) box->itemDel(uint32_t(1 + (i / 100) % 50));
    if (i % 150 == 0) box->itemIs(uint32_t(100 + i));
    if (i % 10 == 0) loop.runOnce(0);  // let the socket drain now and then
  }
  box->ratioIs(0.125);
  box->levelIs(levelHigh);
  box->labelIs("done");
  ASSERT_TRUE(loop.runUntil([&] { return box->count() == kAnswer; }, 30)) << "the receiver's change came back";
  // The last word, once nothing is owed: the receiver reports after it.
  ASSERT_TRUE(loop.runUntil([&] { return TestSupport::owesNothing(*end); }, 30));
  box->labelIs("end");
  ASSERT_TRUE(loop.runUntil([&] { return TestSupport::owesNothing(*end); }, 30));
  auto const line = pipe.readLine(30);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, digest(*box));
  EXPECT_GT(connection->bytesSent(), 0u);
  EXPECT_GT(end->stats().flowOutsDone, 0u) << "changes waited for room";
  EXPECT_EQ(end->stats().rejected(), 0u);

  connection.reset();  // closes the socket: the receiver sees the end
  EXPECT_EQ(peer.child.wait(30), 0);
  end->close();
}

}  // namespace
