// The wake-up channel between real processes: a writer agent and reader
// agents in forked children (KickAgents.h), plus raw sockets in the test
// process for peers that break the protocol.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "KickAgents.h"
#include "Mem/KickProtocol.h"
#include "support/TempDir.h"

namespace {

using KickTest::Remote;
using KickTest::WriterOptions;
using Mem::KickMessage;
using Mem::KickType;

constexpr char kNone[] = "none";  // lowestSequence() of no reader, as the agents print it

// ---------------------------------------------------------------- raw peers

int rawConnect(std::string const& path) {
  int const fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

std::vector<unsigned char> encode(KickMessage const& m) {
  std::vector<unsigned char> out(Mem::kKickMessageSize);
  Mem::encodeKickMessage(m, out.data());
  return out;
}

std::vector<unsigned char> hello(std::string const& name, uint64_t seq = 0) {
  KickMessage m;
  m.type = KickType::Hello;
  m.name = name;
  m.sequence = seq;
  return encode(m);
}

std::vector<unsigned char> seqMessage(uint64_t seq, uint32_t flags = 0) {
  KickMessage m;
  m.type = KickType::Seq;
  m.sequence = seq;
  m.flags = flags;
  return encode(m);
}

bool sendRaw(int fd, std::vector<unsigned char> const& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

// Waits until the peer closes `fd`: true on end of stream or reset.
bool closedByPeer(int fd, double timeout = 20.0) {
  unsigned char buf[256];
  for (int waited = 0; waited < int(timeout * 1000); waited += 10) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    ssize_t const n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    // Anything the writer sent before closing (ACKs) is read and ignored.
  }
  return false;
}

std::vector<unsigned char> patched(std::vector<unsigned char> bytes, size_t offset, std::vector<unsigned char> const& with) {
  std::copy(with.begin(), with.end(), bytes.begin() + long(offset));
  return bytes;
}

class KickProcessTest : public ::testing::Test {
 protected:
  TestSupport::TempDir dir_{"kick"};
  std::string socketPath() const { return Mem::kickSocketPath(dir_.path(), "quipu"); }
};

// ---------------------------------------------------------------- main paths

TEST_F(KickProcessTest, ReaderConnectsIsKickedAndAcknowledges) {
  Remote writer = Remote::writer(dir_.path());
  Remote reader = Remote::reader(dir_.path(), "alpha");
  ASSERT_EQ(reader.call("connect"), "ok");
  ASSERT_EQ(writer.call("wait-readers 1"), "ok");
  // Registered, in step with the (empty) queue, and waiting for a wake-up.
  ASSERT_EQ(writer.call("wait-waiting 1"), "ok");
  EXPECT_EQ(writer.stat("registrations"), 1);
  EXPECT_EQ(writer.stat("recorded"), 1);  // updateNumReaders() ran on the registration
  EXPECT_EQ(writer.call("names"), "alpha");

  EXPECT_EQ(writer.call("publish 1"), "ok 1");
  ASSERT_EQ(writer.call("wait-lowest alpha 1"), "ok");
  ASSERT_EQ(writer.call("wait-waiting 1"), "ok");
  EXPECT_EQ(writer.call("updates"), "0:1");
  EXPECT_EQ(writer.stat("kicks"), 1);

  ASSERT_EQ(reader.call("wait-asleep 1"), "ok");
  std::string const stats = reader.call("stats");
  EXPECT_EQ(KickTest::field(stats, "ready"), 1) << stats;
  EXPECT_EQ(KickTest::field(stats, "kicks"), 1) << stats;
  EXPECT_EQ(KickTest::field(stats, "kicksCounted"), 1) << stats;  // readerKicksCounterInc saw the wake-up
  EXPECT_GE(KickTest::field(stats, "acks"), 2) << stats;           // the first report and the one after the kick
  EXPECT_EQ(KickTest::field(stats, "writerSeq"), 1) << stats;

  EXPECT_EQ(writer.call("lowest -"), "1");
  EXPECT_EQ(writer.call("lowest nobody"), kNone);
}

TEST_F(KickProcessTest, LowestAcknowledgementOverSeveralReadersAndAReaderKilledMidway) {
  Remote writer = Remote::writer(dir_.path());
  Remote a = Remote::reader(dir_.path(), "a");
  Remote b = Remote::reader(dir_.path(), "b");
  Remote c = Remote::reader(dir_.path(), "c");
  for (Remote* r : {&a, &b, &c}) ASSERT_EQ(r->call("connect"), "ok");
  ASSERT_EQ(writer.call("wait-waiting 3"), "ok");
  EXPECT_EQ(writer.call("lowest -"), "0");

  writer.call("publish 2");
  ASSERT_EQ(writer.call("wait-lowest - 2"), "ok");

  // c stops consuming at 2, b at 5; a follows everything.
  ASSERT_EQ(c.call("hold"), "ok");
  writer.call("publish 3");
  ASSERT_EQ(writer.call("wait-lowest a 5"), "ok");
  ASSERT_EQ(writer.call("wait-lowest b 5"), "ok");
  ASSERT_EQ(b.call("hold"), "ok");
  writer.call("publish 1");
  ASSERT_EQ(writer.call("wait-lowest a 6"), "ok");
  EXPECT_EQ(writer.call("lowest b"), "5");
  EXPECT_EQ(writer.call("lowest c"), "2");
  EXPECT_EQ(writer.call("lowest -"), "2");

  // Killed while it holds an unconsumed wake-up: the writer carries on,
  // counts one reader less, tells the hook, and the lowest moves on.
  c.kill(SIGKILL);
  EXPECT_EQ(c.wait(), 128 + SIGKILL);
  ASSERT_EQ(writer.call("wait-readers 2"), "ok");
  EXPECT_EQ(writer.stat("recorded"), 2);
  EXPECT_EQ(writer.call("lowest -"), "5");
  EXPECT_EQ(writer.call("lowest c"), kNone);
  EXPECT_EQ(writer.call("names"), "a,b");

  writer.call("publish 1");
  ASSERT_EQ(writer.call("wait-lowest a 7"), "ok");
  ASSERT_EQ(b.call("release"), "ok");
  ASSERT_EQ(writer.call("wait-lowest - 7"), "ok");
  EXPECT_EQ(writer.stat("dropped"), 0);  // a death is a departure, not a fault
  EXPECT_EQ(writer.stat("departures"), 1);
}

TEST_F(KickProcessTest, KicksGoOnlyToWaitingReadersAndAreCoalesced) {
  Remote writer = Remote::writer(dir_.path());
  Remote busy = Remote::reader(dir_.path(), "busy");
  Remote idle = Remote::reader(dir_.path(), "idle");
  ASSERT_EQ(busy.call("connect"), "ok");
  ASSERT_EQ(idle.call("connect"), "ok");
  ASSERT_EQ(writer.call("wait-waiting 2"), "ok");
  ASSERT_EQ(busy.call("hold"), "ok");  // will not consume, so never waits again

  writer.call("publish 1");  // both were waiting: one kick each
  EXPECT_EQ(writer.stat("kicks"), 2);
  ASSERT_EQ(writer.call("wait-lowest idle 1"), "ok");
  ASSERT_EQ(writer.call("wait-waiting 1"), "ok");  // idle waits again, busy does not

  // A burst of ten while idle waits: one kick for idle, none for busy, the
  // other nine wake-ups coalesced. (idle holds its pass until the burst is
  // over, so that it does not report a partial view of the burst.)
  ASSERT_EQ(idle.call("hold"), "ok");
  long long const coalescedBefore = writer.stat("coalesced");
  writer.call("publish 10");
  EXPECT_EQ(writer.stat("kicks"), 3);
  EXPECT_EQ(writer.stat("coalesced") - coalescedBefore, 9);
  ASSERT_EQ(idle.call("release"), "ok");
  ASSERT_EQ(writer.call("wait-lowest idle 11"), "ok");
  ASSERT_EQ(idle.call("wait-asleep 11"), "ok");
  EXPECT_EQ(KickTest::field(idle.call("stats"), "kicks"), 2);
  EXPECT_EQ(KickTest::field(busy.call("stats"), "kicks"), 1);  // one wake-up for eleven notifications

  ASSERT_EQ(busy.call("release"), "ok");
  ASSERT_EQ(writer.call("wait-lowest busy 11"), "ok");
  ASSERT_EQ(writer.call("wait-waiting 2"), "ok");
  EXPECT_EQ(writer.stat("kicks"), 3);
  std::string const stats = busy.call("stats");
  EXPECT_EQ(KickTest::field(stats, "kicksCounted"), 1) << stats;
}

// ---------------------------------------------------------------- writer restart

TEST_F(KickProcessTest, ReadersReRegisterAfterAWriterRestartAndTheWaitEnds) {
  Remote first = Remote::writer(dir_.path());
  Remote a = Remote::reader(dir_.path(), "a", true);
  Remote b = Remote::reader(dir_.path(), "b", true);
  ASSERT_EQ(a.call("connect"), "ok");
  ASSERT_EQ(b.call("connect"), "ok");
  first.call("publish 3");
  ASSERT_EQ(first.call("wait-lowest - 3"), "ok");
  EXPECT_EQ(first.stat("recorded"), 2);
  EXPECT_EQ(first.stat("waits"), 0);

  first.kill(SIGKILL);
  first.wait();
  ASSERT_EQ(a.call("wait-disconnected"), "ok");
  ASSERT_EQ(b.call("wait-disconnected"), "ok");

  // The restarted writer finds two readers on record and waits for both;
  // they come back by themselves, under their names, with their sequences.
  Remote second = Remote::writer(dir_.path());
  ASSERT_EQ(second.call("wait-readers 2"), "ok");
  std::string const stats = second.call("stats");
  EXPECT_EQ(KickTest::field(stats, "waits"), 1) << stats;
  EXPECT_EQ(KickTest::field(stats, "waitsCompleted"), 1) << stats;
  EXPECT_EQ(KickTest::field(stats, "waitTimeouts"), 0) << stats;
  EXPECT_EQ(KickTest::field(stats, "waiter"), 0) << stats;
  EXPECT_EQ(KickTest::field(stats, "recorded"), 2) << stats;
  EXPECT_EQ(second.call("names"), "a,b");
  EXPECT_EQ(second.call("lowest -"), "3");

  second.call("publish 1");
  ASSERT_EQ(second.call("wait-lowest - 4"), "ok");
  EXPECT_EQ(second.call("updates"), "3:4,3:4");
  EXPECT_EQ(KickTest::field(a.call("stats"), "connections"), 2);
}

TEST_F(KickProcessTest, WaitForReadersEndsByTimeoutWhenOneNeverReturns) {
  Remote first = Remote::writer(dir_.path());
  Remote a = Remote::reader(dir_.path(), "a", true);
  Remote b = Remote::reader(dir_.path(), "b", false);
  ASSERT_EQ(a.call("connect"), "ok");
  ASSERT_EQ(b.call("connect"), "ok");
  ASSERT_EQ(first.call("wait-readers 2"), "ok");
  first.kill(SIGKILL);
  first.wait();
  b.kill(SIGKILL);
  b.wait();

  WriterOptions options;
  options.manualClock = true;
  options.readerWaitTimeout = 30.0;
  Remote second = Remote::writer(dir_.path(), options);
  ASSERT_EQ(second.call("wait-readers 1"), "ok");
  EXPECT_EQ(second.stat("waiter"), 1);
  EXPECT_EQ(second.stat("recorded"), 2);  // kept while waiting
  ASSERT_EQ(second.call("advance 29"), "ok");
  EXPECT_EQ(second.stat("waiter"), 1);
  ASSERT_EQ(second.call("advance 2"), "ok");
  std::string const stats = second.call("stats");
  EXPECT_EQ(KickTest::field(stats, "waiter"), 0) << stats;
  EXPECT_EQ(KickTest::field(stats, "waitTimeouts"), 1) << stats;
  EXPECT_EQ(KickTest::field(stats, "waitsCompleted"), 0) << stats;
  EXPECT_EQ(KickTest::field(stats, "recorded"), 1) << stats;  // updateNumReaders() after the timeout
}

// ---------------------------------------------------------------- faulty readers

struct BadPeer {
  char const* what;
  bool registerFirst;  // send a valid HELLO before the bad packet
  std::vector<unsigned char> packet;
  bool protocolError;  // counted as a protocol error (else a departure)
};

std::vector<BadPeer> badPeers() {
  auto const good = hello("peer");
  std::vector<unsigned char> longName = good;
  std::fill(longName.begin() + 32, longName.end(), 'x');
  std::vector<unsigned char> oversized = seqMessage(1);
  oversized.resize(oversized.size() + 20, 0);
  uint16_t const version2 = 2;
  uint16_t const unknownType = 0x42;
  auto bytesOf = [](auto v) {
    std::vector<unsigned char> out(sizeof v);
    std::memcpy(out.data(), &v, sizeof v);
    return out;
  };
  KickMessage kick;
  kick.type = KickType::Kick;
  return {
      {"short packet", false, std::vector<unsigned char>(good.begin(), good.begin() + 10), true},
      {"oversized packet", true, oversized, true},
      {"empty packet", false, {}, false},
      {"bad magic", false, patched(good, 0, {'J', 'U', 'N', 'K'}), true},
      {"other version", false, patched(good, 4, bytesOf(version2)), true},
      {"unknown type", true, patched(seqMessage(1), 6, bytesOf(unknownType)), true},
      {"SEQ before HELLO", false, seqMessage(1), true},
      {"name too long", false, longName, true},
      {"empty name", false, patched(good, 32, {0, 0, 0, 0}), true},
      {"control byte in name", false, patched(good, 33, {'\n'}), true},
      {"bytes after the name", false, patched(good, 40, {'z'}), true},
      {"second HELLO", true, good, true},
      {"writer message", true, encode(kick), true},
      {"reserved word set", true, patched(seqMessage(1), 28, {1}), true},
      {"unknown flag", true, patched(seqMessage(1), 24, {2}), true},
      {"name on SEQ", true, patched(seqMessage(1), 32, {'n'}), true},
      {"writer sequence on SEQ", true, patched(seqMessage(1), 16, {7}), true},
  };
}

TEST_F(KickProcessTest, AMalformedMessageDisconnectsOnlyItsSender) {
  WriterOptions options;
  options.manualClock = true;  // for the peer that never registers
  options.helloTimeout = 10.0;
  Remote writer = Remote::writer(dir_.path(), options);
  Remote good = Remote::reader(dir_.path(), "good");
  ASSERT_EQ(good.call("connect"), "ok");
  ASSERT_EQ(writer.call("wait-waiting 1"), "ok");

  long long protocolErrors = 0;
  long long departures = 0;
  for (BadPeer const& peer : badPeers()) {
    SCOPED_TRACE(peer.what);
    int const fd = rawConnect(socketPath());
    ASSERT_GE(fd, 0);
    if (peer.registerFirst) {
      ASSERT_TRUE(sendRaw(fd, hello("peer")));
    }
    ASSERT_TRUE(sendRaw(fd, peer.packet));
    EXPECT_TRUE(closedByPeer(fd));
    ::close(fd);
    (peer.protocolError ? protocolErrors : departures) += 1;
    ASSERT_EQ(writer.call("wait-readers 1"), "ok");
    EXPECT_EQ(writer.stat("proto"), protocolErrors);
    EXPECT_EQ(writer.stat("departures"), departures);
  }

  // A peer that connects and never registers is dropped after the timeout.
  int const silent = rawConnect(socketPath());
  ASSERT_GE(silent, 0);
  ASSERT_EQ(writer.call("wait-connections " + std::to_string(badPeers().size() + 2)), "ok");
  ASSERT_EQ(writer.call("advance 11"), "ok");
  EXPECT_TRUE(closedByPeer(silent));
  ::close(silent);
  EXPECT_EQ(writer.stat("proto"), protocolErrors + 1);

  // The writer never stopped: the good reader is still served.
  writer.call("publish 1");
  ASSERT_EQ(writer.call("wait-lowest good 1"), "ok");
  EXPECT_EQ(writer.stat("readers"), 1);
  EXPECT_EQ(KickTest::field(good.call("stats"), "disconnections"), 0);
}

TEST_F(KickProcessTest, AReaderThatNeverReadsItsAcksIsDroppedWithoutBlockingTheWriter) {
  Remote writer = Remote::writer(dir_.path());
  int const fd = rawConnect(socketPath());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendRaw(fd, hello("flood")));
  // Every SEQ asks for an ACK that this peer never reads: the writer's
  // non-blocking sends find the queue full and it drops the peer.
  auto const seq = seqMessage(0);
  bool closed = false;
  for (int i = 0; i < 200000 && !closed; ++i) {
    ssize_t const n = ::send(fd, seq.data(), seq.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 10);
    } else if (n < 0) {
      closed = true;  // EPIPE or ECONNRESET: the writer hung up
    }
  }
  if (!closed) closed = closedByPeer(fd);
  ::close(fd);
  EXPECT_TRUE(closed);
  ASSERT_EQ(writer.call("wait-readers 0"), "ok");
  EXPECT_GE(writer.stat("sendFailures"), 1);
  EXPECT_EQ(writer.stat("dropped"), 1);

  Remote reader = Remote::reader(dir_.path(), "after");
  ASSERT_EQ(reader.call("connect"), "ok");
  writer.call("publish 1");
  ASSERT_EQ(writer.call("wait-lowest after 1"), "ok");
}

// ---------------------------------------------------------------- faulty writer

TEST_F(KickProcessTest, AReaderDropsAWriterThatSendsGarbage) {
  // The test process plays the writer on a plain listening socket.
  int const listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string const path = socketPath();
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);

  KickMessage ackBeyond;
  ackBeyond.type = KickType::Ack;
  ackBeyond.sequence = 9;
  ackBeyond.writerSequence = 3;
  struct Case {
    char const* what;
    std::vector<unsigned char> packet;
  };
  std::vector<Case> const cases = {
      {"a reader's message", seqMessage(1)},
      {"an ACK beyond the writer's sequence", encode(ackBeyond)},
      {"bad magic", patched(seqMessage(1), 0, {0, 0, 0, 0})},
  };
  Remote reader = Remote::reader(dir_.path(), "victim");
  int expectedDisconnections = 0;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(reader.call("connect"), "ok");
    int const conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn, 0);
    // The reader speaks the protocol: HELLO with its name, then its sequence.
    unsigned char buf[128];
    KickMessage m;
    std::string reason;
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    ASSERT_TRUE(Mem::decodeKickMessage(buf, size_t(n), m, reason)) << reason;
    EXPECT_EQ(m.type, KickType::Hello);
    EXPECT_EQ(m.name, "victim");
    n = ::recv(conn, buf, sizeof buf, 0);
    ASSERT_TRUE(Mem::decodeKickMessage(buf, size_t(n), m, reason)) << reason;
    EXPECT_EQ(m.type, KickType::Seq);

    ASSERT_TRUE(sendRaw(conn, c.packet));
    EXPECT_TRUE(closedByPeer(conn));
    ::close(conn);
    ASSERT_EQ(reader.call("wait-disconnected"), "ok");
    ++expectedDisconnections;
    std::string const stats = reader.call("stats");
    EXPECT_EQ(KickTest::field(stats, "connected"), 0) << stats;
    EXPECT_EQ(KickTest::field(stats, "disconnections"), expectedDisconnections) << stats;
    EXPECT_EQ(KickTest::field(stats, "proto"), expectedDisconnections) << stats;
  }
  ::close(listener);
}

}  // namespace
