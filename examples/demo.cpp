// A walk through the library in one program: the network types, the
// platform's event loop driving a timer and a socket wake-up, and a shared
// table: a writer process publishes group records and changes them round by
// round while a reader process in another address space looks them up and
// walks them, without locks; then the writer prints its counters and the
// validator's verdict on its files; and the IGMP configuration replicating
// from a sender process to a receiver process through the attribute log
// (ConfigReplicationDemo.cpp).
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "ConfigReplicationDemo.h"
#include "DemoLines.h"
#include "Dovra/EventLoop.h"
#include "Quipu/QuipuReader.h"
#include "Quipu/QuipuWriter.h"
#include "Quipu/RootPath.h"
#include "Velto/IntfId.h"
#include "Velto/IpAddr.h"

namespace {

// Drives itself in a loop: the timer's timeout() writes a byte to `out`, which makes `in`
// readable, and readFdEvent() reads the byte and arms the timer again. Nothing happens until the
// first timeoutIs(), which main() calls. `out` and `in` must be the two ends of one connection.
// The Waker closes neither, so main() does that after the Waker is gone.
struct Waker : Dovra::Platform::TimeoutHandler, Dovra::Platform::FdEventHandler {
  int out;
  int kicks = 0;
  std::shared_ptr<Dovra::Platform::TimerControl> timer = Dovra::Platform::getTimerControl(this);
  std::shared_ptr<Dovra::Platform::FdControl> fd;
  Waker(int in, int o) : out(o), fd(Dovra::Platform::getFdControl(this, in)) {}
  void timeout() override {
    if (::write(out, "k", 1) != 1) std::perror("write");
  }
  void readFdEvent(int f) override {
    char c;
    if (::read(f, &c, 1) == 1) {
      ++kicks;
      std::printf("  kick %d received %.3f s after start\n", kicks, Dovra::time() - start);
      // Arms the timer for the first two kicks only, so the third leaves nothing pending. One byte
      // is read per call, so `kicks` rises by one and main()'s test for exactly 3 can't be skipped
      // over.
      if (kicks < 3) timer->timeoutIs(0.02);
    }
  }
  double start = Dovra::time();
};

#pragma pack(push, 4)
// Equality, order and hash use the same two fields, so equal keys hash alike. Group embeds the key
// under the same 4-byte packing, and writer and reader must be built with the same layout.
struct GroupKey {
  Velto::IpAddr grp;
  Velto::IntfId intf;
  uint32_t hash() const { return grp.hash() ^ intf.hash(); }
  bool operator==(GroupKey const& o) const { return grp == o.grp && intf == o.intf; }
  bool operator<(GroupKey const& o) const { return grp != o.grp ? grp < o.grp : intf < o.intf; }
};

// A group membership as the writer publishes it; `check` lets the reader
// show that no copy it accepted was torn.
struct Group {
  GroupKey key_;
  Velto::IpAddr lastReporter;
  uint32_t reports = 0;
  uint32_t check = 0;
  Group() = default;
  explicit Group(GroupKey const& k) : key_(k) {}
  // The checksum is taken in the body, once the fields it covers are set. The other two
  // constructors leave `check` at 0, so their records pass whole() only if the sum happens to be
  // 0. Publish records built with this one.
  Group(GroupKey const& k, Velto::IpAddr reporter, uint32_t n) : key_(k), lastReporter(reporter), reports(n) {
    check = sum();
  }
  GroupKey const& key() const { return key_; }
  // Unsigned arithmetic, so overflow wraps harmlessly. A copy with new `reports` (2) and old
  // `check` (made with 1) is off by 1 and fails. Mixed fields can still cancel out: word() one
  // higher and `reports` seven lower give the same sum.
  uint32_t sum() const { return key_.hash() * 31u + lastReporter.word() * 7u + reports; }
  bool whole() const { return check == sum(); }
};
#pragma pack(pop)

std::ostream& operator<<(std::ostream& out, GroupKey const& k) {
  return out << k.grp.stringValue() << "/" << k.intf.stringValue();
}
std::ostream& operator<<(std::ostream& out, Group const& g) { return out << g.key_; }

using GroupOps = Quipu::Ops<GroupKey, Group>;
using GroupWriter = Quipu::QuipuWriter<GroupKey, Group, GroupOps>;
using GroupReader = Quipu::QuipuReader<GroupKey, Group, GroupOps>;
constexpr char const* TABLE = "status/igmp/groups";
// Both processes count these rounds, runWriter() and tableDemo(), so they must agree. From 5 up,
// the `% 6` in runWriter() wraps to group 0, which round 1 removed, and the write would add it
// instead of overwriting.
constexpr int ROUNDS = 3;

Dovra::Platform::DebugHandler& handler() { return Dovra::Platform::namedDebugHandler("Demo"); }

GroupKey groupKey(uint32_t i) {
  return GroupKey{Velto::IpAddr::fromHostOrder(0xef010100u + i),
                  *Velto::IntfId::parse(i % 2 ? "Ethernet3/1" : "Vlan100")};
}
Velto::IpAddr reporter(uint32_t i) { return Velto::IpAddr::fromHostOrder(0x0a000001u + i); }

using Demo::readLine;
using Demo::sendLine;

// The writer process: publishes six groups, then per round overwrites two,
// removes one and adds one, each round after the reader asked for it.
int runWriter(int toReader, int fromReader) {
  Quipu::MapDescriptor md;
  md.localMem = false;
  md.maxSize = 1024;
  GroupWriter writer(handler(), TABLE, GroupOps(), md, "Demo::Group");
  writer.initialize();
  std::printf("writer (pid %d): table %s, fenix 0x%08x\n", int(::getpid()), writer.rootPath().path().c_str(),
              writer.fenixId());
  for (uint32_t i = 0; i < 6; ++i) writer.write(Group(groupKey(i), reporter(i), 1), true);
  std::printf("writer: published %u groups\n", writer.members());
  // Flushed before the hand-shake, so these lines are out before the reader prints its own.
  std::fflush(stdout);
  sendLine(toReader, "published");
  for (int round = 1; round <= ROUNDS; ++round) {
    if (readLine(fromReader) != "next") return 1;
    for (uint32_t i = 0; i < 2; ++i) {
      // Round 1 overwrites groups 1 and 2, removes 0 and adds 6; round 2 overwrites 2 and 3,
      // removes 1 and adds 7; round 3 overwrites 3 and 4, removes 2 and adds 8. The table thus
      // holds six groups after each round, and `reports` is the round plus one on an overwritten
      // group.
      uint32_t g = uint32_t(round + i) % 6;
      writer.write(Group(groupKey(g), reporter(10 * round + g), uint32_t(round + 1)), true);
    }
    writer.remove(groupKey(uint32_t(round - 1)), nullptr);
    writer.write(Group(groupKey(5 + uint32_t(round)), reporter(round), 1), true);
    std::printf("writer: round %d: overwrote 2 groups, removed %s, added %s\n", round,
                Velto::IpAddr::fromHostOrder(0xef010100u + uint32_t(round - 1)).stringValue().c_str(),
                Velto::IpAddr::fromHostOrder(0xef010100u + 5 + uint32_t(round)).stringValue().c_str());
    std::fflush(stdout);
    sendLine(toReader, "changed");
  }
  // The reader sends this after its last walk, so the table is neither validated nor cleaned up
  // while it is still looking.
  if (readLine(fromReader) != "done") return 1;
  Quipu::Writer::Counters c = writer.writerCounters();
  std::printf("writer counters: members %u, allocs %llu, removes %llu, notifications %llu, sequence %llu, "
              "slot grows %llu, bucket resizes %llu\n",
              writer.members(), (unsigned long long)c.allocs, (unsigned long long)c.removes,
              (unsigned long long)c.notifications, (unsigned long long)c.sequence, (unsigned long long)c.slotGrows,
              (unsigned long long)c.bucketResizes);
  // The validator reports through the writer's walk of its chains.
  GroupWriter::ValidatorType validator(handler(), &writer);
  bool valid = validator.validate(writer.fenixId());
  std::printf("validator: %s%s%s\n", valid ? "the table's files are consistent" : "FAILED: ",
              valid ? "" : validator.reason().c_str(), "");
  // Comes after the verdict, because the validator needs the writer and its table in place. The
  // result becomes the child's exit code, which tableDemo() checks.
  writer.cleanup();
  return valid ? 0 : 1;
}

// The reader process's view: a few lookups and the whole table in order.
int show(GroupReader& reader, char const* when) {
  int torn = 0;
  std::printf("reader: %s\n", when);
  // One group of each fate: 0 is found only before round 1, 3 stays throughout with `reports` 1,
  // 1, 3 and 4, and 7 appears from round 2.
  for (uint32_t i : {0u, 3u, 7u}) {
    Group g;
    bool found = false;
    reader.lookup(groupKey(i), found, &g);
    if (found && !g.whole()) ++torn;
    if (found) {
      std::printf("  lookup %-24s reporter %-10s reports %u\n", (std::ostringstream() << groupKey(i)).str().c_str(),
                  g.lastReporter.stringValue().c_str(), g.reports);
    } else {
      std::printf("  lookup %-24s absent\n", (std::ostringstream() << groupKey(i)).str().c_str());
    }
  }
  Group g;
  Quipu::IterHint hint;
  int n = 0;
  std::printf("  walk:");
  // Each step continues from the key just read. The writer is waiting for "next" or "done"
  // meanwhile, so six entries are expected; the limit of 64 ends a walk that would not finish by
  // itself.
  for (bool more = reader.first(g, hint); more && n < 64; more = reader.next(g.key(), g, hint), ++n) {
    if (!g.whole()) ++torn;
    std::printf(" %s(%u)", g.key().grp.stringValue().c_str(), g.reports);
  }
  std::printf("\n  %d entries, %d torn copies\n", n, torn);
  std::fflush(stdout);
  return torn;
}

// The child becomes the writer and this process stays the reader. `down` carries the writer's
// lines and `up` the reader's. Returns 0 only if no copy was torn and the writer exited with 0.
int tableDemo() {
  // A writable array, since mkdtemp() replaces the X's in place; `base` points into it.
  char pattern[] = "/tmp/igmp-demo-XXXXXX";
  char* base = ::mkdtemp(pattern);
  if (base == nullptr) return 1;
  // Set before the fork, so both processes resolve TABLE under the same directory.
  Quipu::RootPath::baseDirectoryIs(base);
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) return 1;
  std::printf("Shared table: a writer process and a reader process\n");
  // Text still buffered at the fork would be printed by both processes.
  std::fflush(stdout);
  pid_t writer = ::fork();
  if (writer == 0) {
    ::close(down[0]);
    ::close(up[1]);
    int rc = 1;
    try {
      rc = runWriter(down[1], up[0]);
    } catch (std::exception const& e) {
      std::printf("writer failed: %s\n", e.what());
    }
    // _exit() does not flush stdio, so the writer's last lines would be lost without this.
    std::fflush(stdout);
    ::_exit(rc);
  }
  ::close(down[1]);
  ::close(up[0]);
  int torn = 0;
  {
    // This process has closed its copy of the write end, so a writer that dies ends the pipe and
    // readLine() returns an empty string instead of blocking. Attaching waits for this line
    // because the table is filled by then.
    if (readLine(down[0]) != "published") return 1;
    GroupReader reader(handler(), TABLE, GroupOps());
    if (!reader.initialize()) {
      std::printf("reader: cannot attach (see the trace above)\n");
      return 1;
    }
    std::printf("reader (pid %d): attached, writer's fenix 0x%08x\n", int(::getpid()), reader.fenixId());
    torn += show(reader, "after publication");
    for (int round = 1; round <= ROUNDS; ++round) {
      sendLine(up[1], "next");
      if (readLine(down[0]) != "changed") return 1;
      torn += show(reader, ("after round " + std::to_string(round)).c_str());
    }
    Quipu::ReaderCounters const s = reader.readerCounters();
    std::printf("reader counters: chain restarts %u, lookaside reads %u, slot remaps %u, bucket remaps %u\n",
                s.chainRestarts, s.lookasideReads, s.slotResizes, s.bucketResizes);
    std::fflush(stdout);
    // Lets the writer validate, clean up and exit; without it the waitpid() below would block.
    sendLine(up[1], "done");
  }
  int status = 0;
  ::waitpid(writer, &status, 0);
  // Only after the writer has exited, since its files live in this directory.
  std::filesystem::remove_all(base);
  return torn == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

}  // namespace

int main() {
  std::printf("Interface ids (deterministic, shared by every process):\n");
  for (char const* name : {"Ethernet1", "Ethernet3/1", "Vlan100", "Port-Channel5.10"}) {
    auto id = Velto::IntfId::parse(name);
    std::printf("  %-18s words 0x%08x 0x%08x hash 0x%08x\n", name, id->word0(), id->word1(), id->hash());
  }
  auto group = Velto::IpAddr::parse("239.1.2.3");
  std::printf("Group %s multicast:%d hash 0x%08x\n", group->stringValue().c_str(), group->isMulticast(),
              group->hash());

  // The demonstrations' processes fork before this process starts its event
  // loop.
  int rc = tableDemo();
  // A failure is remembered but the remaining demonstration still runs.
  if (Demo::configReplicationDemo() != 0) rc = 1;

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 1;
  std::printf("Event loop: three timer-driven kicks over a socket pair\n");
  {
    // Scoped so that the timer and descriptor controls it holds are released before the sockets
    // are closed. It reads from fds[1] and writes to fds[0].
    Waker waker(fds[1], fds[0]);
    waker.timer->timeoutIs(0.02);
    Dovra::Platform::EventLoop::current().runUntil([&] { return waker.kicks == 3; }, 5.0);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return rc;
}
