// The wake-up channel inside one process: the message codec, the socket and
// lock files, and the machines' lifecycle edges on one event loop. The
// exchanges between processes are in KickProcessTest.cpp.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "Dovra/Exception.h"
#include "Mem/KickProtocol.h"
#include "Mem/ReaderKickSm.h"
#include "Mem/WriterKickSm.h"
#include "Mem/WriterLock.h"
#include "support/TempDir.h"

namespace {

using Dovra::Platform::EventLoop;
using Mem::KickMessage;
using Mem::KickType;

TEST(KickProtocolTest, EveryMessageSurvivesEncodingAndDecoding) {
  KickMessage hello;
  hello.type = KickType::Hello;
  hello.sequence = 0x0123456789abcdefull;
  hello.name = std::string(Mem::kKickMaxNameLength, 'n');
  KickMessage seq;
  seq.type = KickType::Seq;
  seq.sequence = ~uint64_t(0) - 1;
  seq.flags = Mem::kKickFlagWaiting;
  KickMessage ack;
  ack.type = KickType::Ack;
  ack.sequence = 5;
  ack.writerSequence = 7;
  KickMessage sleep, bye, kick;
  sleep.type = KickType::Sleep;
  sleep.sequence = 3;
  bye.type = KickType::Bye;
  kick.type = KickType::Kick;
  kick.sequence = 9;
  for (KickMessage const& m : {hello, seq, ack, sleep, bye, kick}) {
    SCOPED_TRACE(Mem::kickTypeName(uint16_t(m.type)));
    unsigned char buf[Mem::kKickMessageSize];
    Mem::encodeKickMessage(m, buf);
    KickMessage out;
    std::string reason;
    ASSERT_TRUE(Mem::decodeKickMessage(buf, sizeof buf, out, reason)) << reason;
    EXPECT_EQ(out.type, m.type);
    EXPECT_EQ(out.sequence, m.sequence);
    EXPECT_EQ(out.writerSequence, m.writerSequence);
    EXPECT_EQ(out.flags, m.flags);
    EXPECT_EQ(out.name, m.name);
  }
  // The layout is fixed: magic first, then version 1, then the type.
  unsigned char buf[Mem::kKickMessageSize];
  Mem::encodeKickMessage(kick, buf);
  EXPECT_EQ(std::memcmp(buf, "KICK", 4), 0);
  EXPECT_EQ(buf[4] | buf[5] << 8, 1);
  EXPECT_EQ(buf[6] | buf[7] << 8, 0x82);
}

TEST(KickProtocolTest, ReaderNamesAreShortAndPrintable) {
  std::string reason;
  EXPECT_TRUE(Mem::validKickName("Igmp-shadow.1234", reason));
  EXPECT_TRUE(Mem::validKickName(std::string(47, 'a'), reason));
  EXPECT_FALSE(Mem::validKickName(std::string(48, 'a'), reason));
  EXPECT_FALSE(Mem::validKickName("", reason));
  EXPECT_FALSE(Mem::validKickName("tab\there", reason));
  EXPECT_FALSE(Mem::validKickName("\xc3\xa9t\xc3\xa9", reason));
}

// ---------------------------------------------------------------- one loop

class KickSocketTest : public ::testing::Test {
 protected:
  void TearDown() override { EventLoop::current().runOnce(0); }
  std::unique_ptr<Dovra::Platform::DebugHandler> handler_ = Dovra::Platform::getDebugHandler("KickTest");
  TestSupport::TempDir dir_{"kick"};
  std::string socketPath() const { return Mem::kickSocketPath(dir_.path(), "quipu"); }
  std::string lockPath() const { return dir_.file("quipu.lock"); }
  static bool run(std::function<bool()> const& done) { return EventLoop::current().runUntil(done, 10.0); }
};

mode_t modeOf(std::string const& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST_F(KickSocketTest, SocketAndLockAreOwnerWritableOnlyAndOneWriterHoldsThem) {
  ::umask(0);  // whatever the process umask, the files get 0644
  Mem::WriterKickSm writer(*handler_, dir_.path(), false);
  writer.createKickSocket();
  ::umask(022);
  EXPECT_TRUE(S_ISSOCK(modeOf(socketPath())));
  EXPECT_EQ(modeOf(socketPath()) & 07777, 0644u);
  EXPECT_EQ(modeOf(lockPath()) & 07777, 0644u);
  EXPECT_GE(writer.lockDescriptor(), 0);
  EXPECT_TRUE(writer.validateSocket());

  Mem::WriterKickSm second(*handler_, dir_.path(), false);
  try {
    second.createKickSocket();
    FAIL() << "a second writer took the socket";
  } catch (Dovra::InvalidInitializeException const& e) {
    EXPECT_NE(std::string(e.what()).find("another writer holds"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(writer.validateSocket());

  // The socket's lock is the table's writer lock: it names its holder, and
  // the writer's cleanup scope reuses it instead of locking again.
  Mem::RootPath root(*handler_, dir_.path());
  std::string holder;
  EXPECT_EQ(Mem::WriterLock::readOwnerPid(*handler_, root, "quipu", holder), ::getpid());
  Mem::WriterLock other(*handler_, root, "quipu");
  EXPECT_FALSE(other.tryLock(holder));
  {
    Mem::WriterLock::AutoLock scope(*handler_, root, "quipu", writer.lockDescriptor());
    EXPECT_TRUE(scope.locked());
  }
  EXPECT_GE(writer.lockDescriptor(), 0);

  writer.deleteKickSocket();
  EXPECT_EQ(modeOf(socketPath()), 0u);
  EXPECT_EQ(writer.lockDescriptor(), -1);
  second.createKickSocket();  // the lock is free again
  EXPECT_TRUE(second.validateSocket());
}

TEST_F(KickSocketTest, AStaleSocketIsReplacedAndAnyOtherFileIsLeftAlone) {
  // A socket file left by a writer that died.
  int const stale = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath().data(), socketPath().size());
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(stale);
  {
    Mem::WriterKickSm writer(*handler_, dir_.path(), false);
    writer.createKickSocket();
    writer.doEnableListen();
    EXPECT_TRUE(writer.validateSocket());
  }
  EXPECT_EQ(modeOf(socketPath()), 0u);  // the destructor removed its own socket

  // A regular file where the socket should be is not ours to delete.
  int const fd = ::open(socketPath().c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "data", 4), 4);
  ::close(fd);
  Mem::WriterKickSm writer(*handler_, dir_.path(), false);
  EXPECT_THROW(writer.createKickSocket(), Dovra::InvalidInitializeException);
  EXPECT_TRUE(S_ISREG(modeOf(socketPath())));
  EXPECT_EQ(writer.lockDescriptor(), -1);  // the failed attempt released the lock

  // A socket replaced behind the writer's back is reported and not removed.
  ::unlink(socketPath().c_str());
  writer.createKickSocket();
  ::unlink(socketPath().c_str());
  ASSERT_EQ(::mkdir(socketPath().c_str(), 0755), 0);
  Dovra::Platform::CaptureSink sink;
  EXPECT_FALSE(writer.validateSocket());
  EXPECT_TRUE(sink.contains("replaced by another file"));
  writer.deleteKickSocket();
  EXPECT_TRUE(S_ISDIR(modeOf(socketPath())));
}

TEST_F(KickSocketTest, ATableInProcessMemoryHasNoSocket) {
  Mem::WriterKickSm writer(*handler_, dir_.path(), true);
  writer.createKickSocket();
  writer.doEnableListen();
  writer.doKickSleepers();
  EXPECT_TRUE(writer.validateSocket());
  EXPECT_EQ(modeOf(socketPath()), 0u);
  EXPECT_EQ(modeOf(lockPath()), 0u);
  EXPECT_EQ(writer.lowestSequence(""), Mem::WriterKickSm::kNoSequence);
  writer.deleteKickSocket();
}

// A reader that records its hooks.
struct HookReader : Mem::ReaderKickSm {
  using ReaderKickSm::ReaderKickSm;
  int connectedCalls = 0;
  int disconnectedCalls = 0;
  int acks = 0;
  std::function<void()> onDisconnect;
  std::function<uint64_t()> process = [this] { return previousSeqSent; };
  void handleConnected() override {
    if (connected) {
      ++connectedCalls;
      return;
    }
    ++disconnectedCalls;
    if (auto hook = onDisconnect) hook();  // a copy: the hook may destroy this reader
  }
  void handleAck() override { ++acks; }
  uint64_t doProcessNotifications() override { return process(); }
};

// A writer that exposes its sequence.
struct SeqWriter : Mem::WriterKickSm {
  using WriterKickSm::WriterKickSm;
  void sequenceIs(uint64_t s) { sequence_ = s; }
};

TEST_F(KickSocketTest, ReadersConnectOnlyOnceTheWriterListens) {
  SeqWriter writer(*handler_, dir_.path(), false);
  HookReader reader(*handler_, dir_.path());
  ASSERT_TRUE(reader.initialized);
  reader.doConnect();
  EXPECT_FALSE(reader.connected);  // no socket at all
  writer.createKickSocket();
  reader.doConnect();
  EXPECT_FALSE(reader.connected);  // bound, not yet listening: the table files may not be ready
  EXPECT_EQ(reader.stats().connectFailures, 2u);
  EXPECT_EQ(reader.connectedCalls, 0);

  writer.doEnableListen();
  reader.doConnect();
  ASSERT_TRUE(reader.connected);
  EXPECT_EQ(reader.connectedCalls, 1);
  ASSERT_TRUE(run([&] { return writer.connectedReaders() == 1; }));
  ASSERT_EQ(writer.readers().size(), 1u);
  EXPECT_EQ(writer.readers()[0].pid, int(::getpid()));  // from the kernel
  EXPECT_EQ(writer.readers()[0].name, reader.readerName());

  // A sequence beyond the writer's own is not believed.
  writer.sequenceIs(10);
  reader.sendSequence(25);
  ASSERT_TRUE(run([&] { return reader.acks == 1; }));
  EXPECT_EQ(writer.lowestSequence(""), 10u);
  EXPECT_EQ(writer.stats().staleAcknowledgements, 1u);
  EXPECT_EQ(reader.writerSequence(), 10u);
  writer.sequenceIs(4);  // the queue was re-formatted under the reader
  EXPECT_EQ(writer.lowestSequence(""), 4u);
  EXPECT_EQ(writer.lowestSequence(reader.readerName()), 4u);

  // A reader that leaves on purpose is a departure; the writer calls no hook of the reader.
  reader.doCloseWriterConnection(true);
  EXPECT_FALSE(reader.connected);
  ASSERT_TRUE(run([&] { return writer.connectedReaders() == 0; }));
  EXPECT_EQ(writer.stats().departures, 1u);
  EXPECT_EQ(writer.stats().readersDropped, 0u);
  EXPECT_EQ(reader.disconnectedCalls, 0);
}

TEST_F(KickSocketTest, AReaderThatWaitsBehindTheWriterIsWokenAtOnceButOnlyOnce) {
  SeqWriter writer(*handler_, dir_.path(), false);
  writer.createKickSocket();
  writer.doEnableListen();
  writer.sequenceIs(5);  // published before the reader looked
  HookReader reader(*handler_, dir_.path());
  reader.process = [] { return uint64_t(0); };  // it saw nothing of it
  reader.doConnect();
  reader.enabled = true;
  reader.doConquer();
  // Its first pass ends "caught up" at 0: since 1..5 exist and it was never
  // woken for them, the writer kicks it at once; the pass after that kick
  // reports the same, and the writer now lets it wait.
  ASSERT_TRUE(run([&] { return writer.waitingReaders() == 1; }));
  EXPECT_EQ(reader.stats().kicks, 1u);
  EXPECT_EQ(writer.stats().kicksSent, 1u);
  EXPECT_TRUE(reader.waitingForKick());
  EventLoop::current().runOnce(0.05);
  EXPECT_EQ(reader.stats().kicks, 1u);
  EXPECT_EQ(reader.stats().passes, 2u);
}

TEST_F(KickSocketTest, AReaderMayBeDestroyedByItsDisconnectHook) {
  Mem::WriterKickSm writer(*handler_, dir_.path(), false);
  writer.createKickSocket();
  writer.doEnableListen();
  auto reader = std::make_unique<HookReader>(*handler_, dir_.path());
  reader->doConnect();
  ASSERT_TRUE(reader->connected);
  ASSERT_TRUE(run([&] { return writer.connectedReaders() == 1; }));
  bool destroyed = false;
  reader->onDisconnect = [&] {
    reader.reset();  // as a remount that replaces the shadow does
    destroyed = true;
  };
  writer.deleteKickSocket();
  ASSERT_TRUE(run([&] { return destroyed; }));
  EventLoop::current().runOnce(0);
}

TEST_F(KickSocketTest, AFailingPassEndsTheConnectionInsteadOfReachingTheLoop) {
  Mem::WriterKickSm writer(*handler_, dir_.path(), false);
  writer.createKickSocket();
  writer.doEnableListen();
  HookReader reader(*handler_, dir_.path());
  reader.process = []() -> uint64_t { throw Dovra::CorruptionDetectedException("queue damaged", true); };
  reader.doConnect();
  reader.enabled = true;
  reader.doConquer();
  Dovra::Platform::CaptureSink sink;
  ASSERT_TRUE(run([&] { return reader.disconnectedCalls == 1; }));
  EXPECT_FALSE(reader.connected);
  EXPECT_EQ(reader.stats().hookFailures, 1u);
  EXPECT_TRUE(sink.contains("queue damaged"));
  ASSERT_TRUE(run([&] { return writer.connectedReaders() == 0; }));
}

}  // namespace
