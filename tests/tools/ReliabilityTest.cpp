// The reliability suite, across processes:
//  - igmp-publish is killed with SIGKILL again and again, at random moments
//    of its start (while it writes its thousands of records) and once it is
//    ready, while shadows stay attached: shadows in this process and an
//    igmp-show --watch process. Every restart keeps the table (its files
//    were whole) or re-formats it; after every ready the shadows hold
//    exactly what the publisher published; no reader crashes.
//  - reader processes (a plain reader and a shadow) read a group table that
//    a writer process overwrites, removes and re-adds as fast as it can:
//    no value read is torn.
//  - the group table's writer, in processes forked from this one, is
//    killed 10,000 times: at its kill point between a change stored and
//    its notification queued (also after tombstoning the slot's older
//    notification), at random moments of its writes and of its start, while
//    plain readers, shadows and key shadows follow it throughout, here and
//    in a reader process. After every 30 kills a quiet writer on the kept
//    files is joined by all of them, every shadow and key shadow holds its
//    table and is quiesced; no reader crashes, no record read is torn.
// Short in CI; IGMP_LONG_RUNS=1 runs the lengths bench/README.md reports
// (1000 publisher restarts, 10^8 reads, 10,000 writer kills), and prints the
// figures.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Dovra/EventLoop.h"
#include "IgmpState.h"
#include "Quipu/RootPath.h"
#include "SharedMem/FenixFile.h"
#include "ToolProcess.h"
#include "support/CommandChild.h"
#include "support/KillPoint.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace ToolsTest {
namespace {

constexpr char const* kPublish = IGMP_PUBLISH;
constexpr char const* kShow = IGMP_SHOW;
using Dovra::Platform::EventLoop;
using Clock = std::chrono::steady_clock;

bool longRuns() {
  char const* v = std::getenv("IGMP_LONG_RUNS");
  return v && *v && std::string(v) != "0";
}

// Points this process's tables at a directory for the life of the object.
struct BaseDirectory {
  explicit BaseDirectory(std::string const& path) : previous(Quipu::RootPath::baseDirectory()) {
    Quipu::RootPath::baseDirectoryIs(path);
  }
  ~BaseDirectory() { Quipu::RootPath::baseDirectoryIs(previous); }
  std::string previous;
};

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// What runs beside a wait: this process's loop, and the watching show
// process's output read and dropped, so that it never blocks on it.
ToolProcess* gWatcher = nullptr;
void turn() {
  EventLoop::current().runOnce(0.005);
  if (gWatcher) gWatcher->drain();
}

// Turns until `done` or `timeout` seconds.
bool pumpUntil(std::function<bool()> const& done, double timeout) {
  auto const end = Clock::now() + std::chrono::duration<double>(timeout);
  while (!done()) {
    if (Clock::now() >= end) return false;
    turn();
  }
  return true;
}

// The publisher's "ready", turning meanwhile.
bool readyWhilePumping(ToolProcess& p, double timeout) {
  auto const end = Clock::now() + std::chrono::duration<double>(timeout);
  while (Clock::now() < end) {
    if (std::optional<std::string> line = p.readLine(0.001)) return *line == "ready";
    turn();
  }
  return false;
}

TEST(Reliability, ThePublisherKilledAtAnyMomentRestartsUnderAttachedShadows) {
  uint32_t const restarts = longRuns() ? 1000 : 12;
  uint32_t const groups = 2000;
  TestSupport::TempDir dir("reliability");
  std::string const socket = dir.file("igmp.sock");
  Env const env = {"QUIPU_SHM_DIR=" + dir.path()};
  BaseDirectory const base(dir.path());
  std::vector<std::string> const args = {"--static", "--groups", std::to_string(groups), "--socket", socket};
  Tools::Scenario expected = Tools::builtinScenario(0);
  Tools::addGeneratedGroups(expected, groups, 0);

  // The first publisher, then the shadows: this process's and a watching
  // show process's.
  auto publisher = std::make_unique<ToolProcess>(kPublish, args, env);
  auto const first = Clock::now();
  ASSERT_TRUE(readyWhilePumping(*publisher, 30)) << publisher->err();
  double const startTime = since(first);
  // The watcher is following once it printed the command's output.
  ToolProcess watcher(kShow, {"--watch", "--socket", socket, "membership"}, env);
  std::optional<std::string> const header = watcher.readLine(30);
  ASSERT_TRUE(header && header->rfind("Interface", 0) == 0) << watcher.err();
  gWatcher = &watcher;

  Tools::IgmpTables tables;
  tables.each([&](char const*, auto& table) {
    Quipu::MapDescriptor md;
    md.mode = Quipu::QuipuType::shadow;
    md.localMem = false;
    md.asynchronous = true;
    md.onReadyFn = [&table](Quipu::ControlBase*, bool ready) {
      if (ready && !table.advertised()) table.advertiseCollectionReady();
    };
    table.init(md);
  });
  std::string const fenixDir = dir.path() + "/igmp/quipuStatus/groupRecord";
  auto whole = [&] {
    SharedMem::FenixId const f = SharedMem::FenixFile::read(tables.igmp->groupRecord.debugHandler(), fenixDir);
    return tables.igmp->groupRecord.mountStatus() == 2 && tables.igmp->groupRecord.fenixId() == f &&
           tables.gmp->membership.mountStatus() == 2 &&
           tables.igmp->groupRecord.impl()->members() == expected.groupRecord.size() &&
           tables.gmp->membership.impl()->members() == expected.membership.size() &&
           tables.igmp->sourceRecord.impl()->members() == expected.sourceRecord.size();
  };
  ASSERT_TRUE(pumpUntil(whole, 30)) << "the shadows never held the published state";

  std::mt19937 random(20261226);
  std::uniform_real_distribution<double> moment(0, startTime * 1.2);
  uint32_t kept = 0, reformatted = 0, killedStarting = 0, verified = 0;
  SharedMem::FenixId fenix = tables.igmp->groupRecord.fenixId();
  auto const started = Clock::now();
  for (uint32_t i = 0; i < restarts; ++i) {
    SCOPED_TRACE("restart " + std::to_string(i + 1));
    publisher->signal(SIGKILL);
    ASSERT_EQ(publisher->wait(10), 128 + SIGKILL);
    publisher = std::make_unique<ToolProcess>(kPublish, args, env);
    if (i % 2 == 0 && i + 1 < restarts) {
      // Killed while it starts: somewhere in its writes, or before them.
      double const at = moment(random);
      (void)pumpUntil([] { return false; }, at);
      ++killedStarting;
      continue;
    }
    ASSERT_TRUE(readyWhilePumping(*publisher, 30)) << publisher->err();
    ASSERT_TRUE(pumpUntil(whole, 30)) << "the shadows do not hold what the restarted publisher published";
    SharedMem::FenixId const now = tables.igmp->groupRecord.fenixId();
    (now == fenix ? kept : reformatted) += 1;
    fenix = now;
    ++verified;
  }
  double const elapsed = since(started);
  EXPECT_EQ(kept + reformatted, verified);
  EXPECT_EQ(watcher.wait(0), std::nullopt) << "the watching show process is still running: " << watcher.err();
  watcher.signal(SIGINT);
  std::optional<int> code;
  for (auto const end = Clock::now() + std::chrono::seconds(10); !code && Clock::now() < end;) {
    watcher.drain();  // it may be writing yet
    code = watcher.wait(0.01);
  }
  gWatcher = nullptr;
  EXPECT_EQ(code, 0) << watcher.err();
  publisher->signal(SIGTERM);
  EXPECT_EQ(publisher->wait(10), 0) << publisher->err();
  if (longRuns()) {
    std::printf("restarts %u (%u killed while starting), verified %u: files kept %u, re-formatted %u; "
                "%.1f s, %.1f ms per restart; start of a publisher of %u groups %.1f ms\n",
                restarts, killedStarting, verified, kept, reformatted, elapsed, 1000 * elapsed / restarts, groups,
                1000 * startTime);
  }
}

// A group record whose fields all derive from one number: any mix of two
// writes shows.
Igmp::Quipu::GroupRecord stamped(Igmp::Quipu::GroupIntfKey const& key, uint32_t n) {
  return Igmp::Quipu::GroupRecord(key, Gmp::Igmp::IgmpFilterMode(n & 1), Gmp::Igmp::IgmpVersion(1 + n % 3), double(n),
                                  double(n) + 0.5, Velto::IpAddr::fromHostOrder(n));
}
bool whole(Igmp::Quipu::GroupRecord const& r) {
  auto const n = uint32_t(r.creationTime());
  return double(n) == r.creationTime() && r == stamped(r.key(), n);
}

constexpr uint32_t kKeys = 64;
Igmp::Quipu::GroupIntfKey keyOf(uint32_t i) {
  return Igmp::Quipu::GroupIntfKey(Velto::IpAddr::fromHostOrder(0xe8000000u + i),
                                   *Velto::IntfId::parse(i % 2 ? "Ethernet1" : "Vlan10"));
}

TEST(Reliability, ReadersAcrossProcessesNeverSeeATornValue) {
  uint64_t const readsEach = longRuns() ? 50'000'000 : 5'000'000;
  TestSupport::TempDir dir("torn");
  BaseDirectory const base(dir.path());
  TestSupport::Pipe writerUp, stop;
  TestSupport::Child writer = TestSupport::Child::start([&] {
    writerUp.useForWriting();
    stop.useForReading();
    uint64_t writes = 0;
    std::thread([&] {
      Tools::IgmpTables t;
      t.igmp->groupRecord.init(Quipu::QuipuType::writer, false, 4 * kKeys);
      for (uint32_t i = 0; i < kKeys; ++i) t.igmp->groupRecordIs(stamped(keyOf(i), 1));
      writerUp.writeLine("ready");
      // Overwrites, and now and then a removal and its key again, until told.
      for (uint32_t n = 2; !stop.tryReadLine(); ++n) {
        for (uint32_t k = 0; k < 1024; ++k, ++writes) {
          uint32_t const i = (n * 7 + k) % kKeys;
          if (k % 97 == 0) (void)t.igmp->groupRecordDel(keyOf(i));
          t.igmp->groupRecordIs(stamped(keyOf(i), n));
        }
        EventLoop::current().runOnce(0);
      }
    }).join();
    writerUp.writeLine(std::to_string(writes));
    return 0;
  });
  writerUp.useForReading();
  stop.useForWriting();
  ASSERT_EQ(writerUp.readLine(30), "ready");

  // Each reader reports "<reads> <found> <torn>".
  auto reader = [&](Quipu::QuipuType mode, TestSupport::Pipe& up) {
    return TestSupport::Child::start([&up, mode, readsEach] {
      up.useForWriting();
      std::thread([&] {
        Tools::IgmpTables t;
        bool ready = false;
        Quipu::MapDescriptor md;
        md.mode = mode;
        md.localMem = false;
        md.asynchronous = true;
        md.onReadyFn = [&ready](Quipu::ControlBase*, bool r) { ready = r; };
        t.igmp->groupRecord.init(md);
        if (!EventLoop::current().runUntil([&] { return ready; }, 20)) return;
        uint64_t reads = 0, found = 0, torn = 0;
        Igmp::Quipu::GroupRecordTable const& table = t.igmp->groupRecord;
        for (uint32_t i = 0; reads < readsEach; ++i) {
          bool f = false;
          Igmp::Quipu::GroupRecord const copy = table.safeLookup(keyOf(i % kKeys), f, nullptr);
          ++reads;
          if (f) {
            ++found;
            torn += !whole(copy);
          }
          if (i % 4096 == 0) {
            // A walk now and then; a shadow applies its queue meanwhile.
            for (Igmp::Quipu::GroupRecordTable::IteratorConst it(&table); it; ++it, ++reads) torn += !whole(*it);
            EventLoop::current().runOnce(0);
          }
        }
        up.writeLine(std::to_string(reads) + " " + std::to_string(found) + " " + std::to_string(torn));
      }).join();
      return 0;
    });
  };
  TestSupport::Pipe readerUp, shadowUp;
  auto const started = Clock::now();
  TestSupport::Child r1 = reader(Quipu::QuipuType::reader, readerUp);
  TestSupport::Child r2 = reader(Quipu::QuipuType::shadow, shadowUp);
  readerUp.useForReading();
  shadowUp.useForReading();
  uint64_t reads = 0, torn = 0;
  for (auto* up : {&readerUp, &shadowUp}) {
    std::optional<std::string> const line = up->readLine(120);
    ASSERT_TRUE(line) << "a reader gave no result";
    uint64_t r = 0, f = 0, t = 0;
    ASSERT_EQ(std::sscanf(line->c_str(), "%llu %llu %llu", reinterpret_cast<unsigned long long*>(&r),
                          reinterpret_cast<unsigned long long*>(&f), reinterpret_cast<unsigned long long*>(&t)),
              3);
    EXPECT_GE(r, readsEach);
    EXPECT_GT(f, r / 2) << "the keys were found most of the time";
    reads += r;
    torn += t;
  }
  double const elapsed = since(started);
  EXPECT_EQ(r1.wait(30), 0);
  EXPECT_EQ(r2.wait(30), 0);
  stop.writeLine("stop");
  std::optional<std::string> const writes = writerUp.readLine(30);
  EXPECT_EQ(writer.wait(30), 0);
  EXPECT_EQ(torn, 0u) << "of " << reads << " reads";
  if (longRuns()) {
    std::printf("reads %llu (a reader and a shadow, one process each), torn %llu, while the writer wrote %s; %.1f s\n",
                (unsigned long long)reads, (unsigned long long)torn, writes ? writes->c_str() : "?", elapsed);
  }
}

// ---------------------------------------------------------------- a writer killed at any moment

// The group table's writer in a child process, killed (or killing itself)
// at a moment each round chooses, while plain readers, shadows and key
// shadows follow it throughout, here and in a reader process.

using GroupTable = Igmp::Quipu::GroupRecordTable;
using GroupWriter = GroupTable::SharedWriter;
using GroupShadow = Quipu::QuipuShadow<Igmp::Quipu::GroupIntfKey, Igmp::Quipu::GroupRecordValue,
                                       Quipu::QuipuMap<Igmp::Quipu::GroupIntfKey, Igmp::Quipu::GroupRecordValue>,
                                       Quipu::Ops<Igmp::Quipu::GroupIntfKey, Igmp::Quipu::GroupRecordValue>>;
using Igmp::Quipu::GroupRecord;

constexpr uint32_t kSpace = 3000;  // the killed writers' keys
Igmp::Quipu::GroupIntfKey spaceKey(uint32_t i) { return keyOf(i); }
uint32_t spaceIndex(GroupRecord const& r) { return r.key().grp().hostOrder() - 0xe8000000u; }

// An order-independent digest of a table's records, each checked whole.
struct TableSum {
  uint64_t count = 0;
  uint64_t digest = 0;
  uint64_t torn = 0;
  bool sameRecords(TableSum const& o) const { return count == o.count && digest == o.digest; }
  std::string text() const { return std::to_string(count) + " " + std::to_string(digest); }
};
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}
TableSum sumOf(GroupTable const& table) {
  TableSum s;
  for (GroupTable::IteratorConst it(&table); it; ++it) {
    GroupRecord const& r = *it;
    s.count += 1;
    s.torn += !whole(r);
    s.digest += mix((uint64_t(spaceIndex(r)) << 32) | uint32_t(r.creationTime()));
  }
  return s;
}

// How the writer of a round ends.
enum class Death { AtNotification, AfterTombstone, WhileWriting, WhileStarting };

struct KilledWriterPlan {
  uint32_t seed = 0;
  uint32_t dieAtNotification = 0;  // 0: killed from outside
  bool tombstoneFirst = false;
  bool quiet = false;  // changes nothing; reports its table
  uint32_t readers = 0;  // a quiet writer's readers to wait for
};

// The writer process: the group table's writer on a thread of its own.
// "ready <fenix>" once started. A quiet one then reports "table <fenix>
// <sequence> <count> <digest>" and serves until "quit"; a busy one inserts,
// overwrites and removes records (now and then thinning the table to 16, so
// that its slot file shrinks) until it dies. Every record carries a number
// above every one the table holds, so no write repeats an earlier record.
// It runs on the thread that forked it, whose event loop and file watches
// (this test's) it inherits and must leave alone.
int runKilledWriter(TestSupport::Pipe& up, TestSupport::Pipe& down, KilledWriterPlan const& plan) {
  [&] {
    auto& loop = EventLoop::current();
    Tools::IgmpTables t;
    GroupTable& table = t.igmp->groupRecord;
    table.init(Quipu::QuipuType::writer, false, 1u << 16);
    uint32_t n = 0;
    std::vector<uint32_t> present;
    std::vector<int32_t> at(kSpace, -1);
    for (GroupTable::IteratorConst it(&table); it; ++it) {
      n = std::max(n, uint32_t(it->creationTime()));
      uint32_t const i = spaceIndex(*it);
      at[i] = int32_t(present.size());
      present.push_back(i);
    }
    // With the moment its fenix id was on record (the steady clock is the
    // same in every process).
    up.writeLine("ready " + std::to_string(table.fenixId()) + " " +
                 std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    Clock::now().time_since_epoch())
                                    .count()));
    if (plan.quiet) {
      // Settled: its readers connected and acknowledged everything, no slot
      // shrink pending (an acknowledgement that releases a corral lets the
      // writer shrink on, which it announces), for a while.
      auto* writer = dynamic_cast<GroupWriter*>(table.impl());
      auto settled = [&] {
        auto const& q = writer->conquerWriter();
        return q.connectedReaders() >= plan.readers && table.quiesced() && q.corralStart() == 0;
      };
      auto const end = Clock::now() + std::chrono::seconds(30);
      for (int stable = 0; stable < 20 && Clock::now() < end;) {
        loop.runOnce(0.001);
        stable = settled() ? stable + 1 : 0;
      }
      TableSum const s = sumOf(table);
      up.writeLine("table " + std::to_string(table.fenixId()) + " " + std::to_string(table.sequence()) + " " +
                   s.text());
      (void)down.nextLine([&] { loop.runOnce(0.001); });
      return;
    }
    std::function<void(uint32_t)> tombstone;
    if (plan.tombstoneFirst) {
      auto* writer = dynamic_cast<GroupWriter*>(table.impl());
      tombstone = [writer](uint32_t slot) { writer->conquerWriter().tombstone(slot); };
    }
    TestSupport::armNotifyKillPoint(table.debugHandler(), plan.dieAtNotification, tombstone);
    std::mt19937 rng(plan.seed);
    auto put = [&](uint32_t i) {
      t.igmp->groupRecordIs(stamped(spaceKey(i), ++n));
      if (at[i] < 0) {
        at[i] = int32_t(present.size());
        present.push_back(i);
      }
    };
    auto drop = [&](uint32_t i) {
      (void)t.igmp->groupRecordDel(spaceKey(i));
      uint32_t const last = present.back();
      present[size_t(at[i])] = last;
      at[last] = at[i];
      present.pop_back();
      at[i] = -1;
    };
    bool thinning = rng() % 4 == 0;
    for (uint64_t op = 0;; ++op) {
      uint32_t const r = rng() % 100;
      if (thinning && present.size() > 16) {
        drop(present[rng() % present.size()]);
      } else if (r < 45 && !present.empty()) {
        thinning = false;
        put(present[rng() % present.size()]);
      } else if (r < 80 || present.empty()) {
        put(rng() % kSpace);
      } else {
        drop(present[rng() % present.size()]);
      }
      if (op % 64 == 0) loop.runOnce(0);
    }
  }();
  return 0;
}

// The group table in the three reading modes, each in a tables object of
// its own: a shadow and a key shadow (one synchronous, one asynchronous,
// which way round is the caller's) and a plain reader.
struct Followers {
  explicit Followers(bool asynchronousShadow) {
    open(shadow.igmp->groupRecord, Quipu::QuipuType::shadow, asynchronousShadow);
    open(keyshadow.igmp->groupRecord, Quipu::QuipuType::keyshadow, !asynchronousShadow);
    open(reader.igmp->groupRecord, Quipu::QuipuType::reader, false);
  }
  static void open(GroupTable& table, Quipu::QuipuType mode, bool asynchronous) {
    Quipu::MapDescriptor md;
    md.mode = mode;
    md.localMem = false;
    md.asynchronous = asynchronous;
    if (asynchronous) {
      md.onReadyFn = [&table](Quipu::ControlBase*, bool ready) {
        if (ready && !table.advertised()) table.advertiseCollectionReady();
      };
    }
    table.init(md);
  }
  template <typename F>
  void each(F&& f) {
    f("shadow", shadow.igmp->groupRecord);
    f("keyshadow", keyshadow.igmp->groupRecord);
    f("reader", reader.igmp->groupRecord);
  }
  // A shadow still connected (to a writer that may be gone).
  bool anyConnected() {
    bool any = false;
    each([&](char const*, GroupTable& t) { any = any || t.mountStatus() == 2u; });
    return any;
  }
  // Every table attached to writer `fenix`, the shadows connected to it.
  bool joined(SharedMem::FenixId fenix) {
    bool all = true;
    each([&](char const*, GroupTable& t) {
      bool const plain = t.mode() == Quipu::QuipuType::reader;
      all = all && t.fenixId() == fenix && t.mountStatus() == (plain ? 1u : 2u);
    });
    return all;
  }
  // Every shadow says it applied everything the writer (at `sequence`)
  // published. Its own sequence may lie below the writer's: the last
  // change it applied comes before a tombstone the queue ends in, or that a
  // compaction dropped (the writer's sequence counts it).
  bool caughtUp(uint64_t sequence) {
    bool all = true;
    each([&](char const*, GroupTable& t) {
      if (t.mode() != Quipu::QuipuType::reader) all = all && t.sequence() <= sequence && t.quiesced();
    });
    return all;
  }
  // Each table's attachment and progress, for failure messages.
  std::string state() {
    std::string out;
    each([&](char const* name, GroupTable& t) {
      Quipu::ReaderCounters const c = t.readerCounters();
      out += std::string(" ") + name + ": fenix " + std::to_string(t.fenixId()) + " status " +
             std::to_string(t.mountStatus()) + " sequence " + std::to_string(t.sequence()) + " quiesced " +
             std::to_string(t.quiesced()) + " resyncs " + std::to_string(c.resyncs) + " connections " +
             std::to_string(c.connections);
      if (auto const* shadow = dynamic_cast<GroupShadow const*>(t.impl())) {
        auto const& q = shadow->conquer();
        out += " switched " + std::to_string(q.switched()) + " lastSeq " + std::to_string(q.lastSeq()) +
               " walkDone " + std::to_string(shadow->syncer().done()) + " owed " +
               std::to_string(shadow->compareOwed()) + " enabled " + std::to_string(q.enabled) + " ready " +
               std::to_string(q.conquerReady) + " sent " + std::to_string(q.previousSeqSent) + " writerSeq " +
               std::to_string(q.writerSequence());
      }
      out += ";";
    });
    return out;
  }
  // What differs from the writer's table `expected`; empty when nothing.
  std::string differences(TableSum const& expected, uint64_t& torn) {
    std::string out;
    each([&](char const* name, GroupTable& t) {
      TableSum const s = sumOf(t);
      torn += s.torn;
      if (!s.sameRecords(expected)) {
        out += std::string(" ") + name + " holds " + std::to_string(s.count) + " (writer " +
               std::to_string(expected.count) + "), status " + std::to_string(t.mountStatus()) + ", sequence " +
               std::to_string(t.sequence()) + ", quiesced " + std::to_string(t.quiesced()) + ";";
      }
    });
    return out;
  }
  Tools::IgmpTables shadow, keyshadow, reader;
};

// Reads the writer's "table" line.
struct WriterTable {
  SharedMem::FenixId fenix = 0;
  uint64_t sequence = 0;
  TableSum sum;
  static std::optional<WriterTable> parse(std::optional<std::string> const& line) {
    WriterTable w;
    if (!line) return std::nullopt;
    unsigned long long seq = 0, count = 0, digest = 0;
    unsigned fenix = 0;
    if (std::sscanf(line->c_str(), "table %u %llu %llu %llu", &fenix, &seq, &count, &digest) != 4) return std::nullopt;
    w.fenix = fenix;
    w.sequence = seq;
    w.sum.count = count;
    w.sum.digest = digest;
    return w;
  }
};

// The reader process: the followers on a thread of their own, walked now
// and then while the writers die. "check <table line>" waits until they
// follow that writer and hold its table, then answers "ok" or what
// differs; "quit" answers "walks <n> torn <n>".
int runFollowerProcess(TestSupport::Pipe& up, TestSupport::Pipe& down) {
  int rc = 1;
  std::thread([&] {
    auto& loop = EventLoop::current();
    Followers f(false);
    uint64_t walks = 0, torn = 0, turns = 0;
    auto idle = [&] {
      loop.runOnce(0.001);
      if (++turns % 64 == 0) {
        f.each([&](char const*, GroupTable& t) { torn += sumOf(t).torn; });
        ++walks;
      }
    };
    for (;;) {
      std::string const line = down.nextLine(idle);
      if (line == "quit") {
        up.writeLine("walks " + std::to_string(walks) + " torn " + std::to_string(torn));
        rc = 0;
        return;
      }
      std::optional<WriterTable> const w = WriterTable::parse(line.substr(6));
      if (!w) {
        up.writeLine("bad order: " + line);
        continue;
      }
      bool const followed =
          loop.runUntil([&] { return f.joined(w->fenix) && f.caughtUp(w->sequence); }, 30);
      std::string const diff = f.differences(w->sum, torn);
      up.writeLine(followed && diff.empty() ? std::string("ok")
                                            : "not following sequence " + std::to_string(w->sequence) + ":" + diff +
                                                  f.state());
    }
  }).join();
  return rc;
}

// Waits for `writer` to end by itself, turning this process's loop.
std::optional<int> deathOf(TestSupport::CommandChild& writer, double timeout) {
  auto const end = Clock::now() + std::chrono::duration<double>(timeout);
  while (Clock::now() < end) {
    if (std::optional<int> code = writer.wait(0)) return code;
    turn();
  }
  return std::nullopt;
}

TEST(Reliability, AWriterKilledAtAnyMomentLeavesEveryReaderEqualToItsTable) {
  uint32_t const kills = longRuns() ? 10000 : 24;
  uint32_t const every = longRuns() ? 30 : 12;  // kills between two quiet writers
  TestSupport::TempDir dir("killed");
  BaseDirectory const base(dir.path());
  // Forked first, before this process opens a table.
  TestSupport::CommandChild readerProcess(
      [](TestSupport::Pipe& up, TestSupport::Pipe& down) { return runFollowerProcess(up, down); });
  Followers here(true);

  std::mt19937 random(20270102);
  std::uniform_real_distribution<double> milliseconds(0, 0.002);
  uint32_t deaths[4] = {0, 0, 0, 0};
  uint32_t checks = 0, reformats = 0;
  uint64_t torn = 0;
  std::vector<double> joins;
  SharedMem::FenixId fenix = 0;
  auto const started = Clock::now();
  auto waitTurning = [](double seconds) {
    auto const end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) EventLoop::current().runOnce(0);
  };
  // A quiet writer on the files the last one left: everyone follows it and
  // holds its table; then it is killed too.
  auto check = [&]() -> bool {
    KilledWriterPlan plan;
    plan.quiet = true;
    plan.readers = 4;  // the shadows and key shadows here and in the reader process
    // Joined: how long after its fenix id was on record every table here
    // was attached to it, every shadow connected (they first saw the last
    // writer go).
    (void)pumpUntil([&] { return !here.anyConnected(); }, 10);
    TestSupport::CommandChild quiet(
        [&](TestSupport::Pipe& up, TestSupport::Pipe& down) { return runKilledWriter(up, down, plan); });
    std::optional<std::string> ready, line;
    unsigned started = 0;
    long long publishedAt = 0;
    std::optional<Clock::time_point> joinedAt;
    for (auto const end = Clock::now() + std::chrono::seconds(60); Clock::now() < end && !(line && joinedAt);) {
      turn();
      if (!ready) {
        ready = quiet.poll();
        if (ready && std::sscanf(ready->c_str(), "ready %u %lld", &started, &publishedAt) != 2) break;
      } else if (!line) {
        line = quiet.poll();
      }
      if (ready && !joinedAt && here.joined(started)) joinedAt = Clock::now();
    }
    bool const joined = joinedAt.has_value();
    if (joined) {
      joins.push_back(1e-9 * double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        joinedAt->time_since_epoch())
                                        .count() -
                                    publishedAt));
    }
    std::optional<WriterTable> const w = WriterTable::parse(line);
    EXPECT_TRUE(ready && w) << "the quiet writer did not start or did not report its table";
    if (!w) return false;
    bool const caughtUp = joined && pumpUntil([&] { return here.caughtUp(w->sequence); }, 30);
    std::string const diff = here.differences(w->sum, torn);
    EXPECT_TRUE(joined) << "the restarted writer was not joined";
    EXPECT_TRUE(caughtUp) << "the shadows are not quiesced at the quiet writer's sequence " << w->sequence << ":"
                          << here.state();
    EXPECT_EQ(diff, "") << "after " << checks << " checks";
    readerProcess.send("check " + *line);
    std::optional<std::string> const answer = readerProcess.answer(60);
    EXPECT_EQ(answer, "ok") << "the reader process";
    if (fenix != 0 && w->fenix != fenix) ++reformats;
    fenix = w->fenix;
    ++checks;
    quiet.kill(SIGKILL);
    return joined && caughtUp && diff.empty() && answer == "ok";
  };

  for (uint32_t k = 0; k < kills; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k + 1));
    Death const death = Death(random() % 4);
    KilledWriterPlan plan;
    plan.seed = uint32_t(random());
    if (death == Death::AtNotification || death == Death::AfterTombstone) {
      plan.dieAtNotification = 1 + uint32_t(random() % 2000);
      plan.tombstoneFirst = death == Death::AfterTombstone;
    }
    TestSupport::CommandChild writer(
        [&](TestSupport::Pipe& up, TestSupport::Pipe& down) { return runKilledWriter(up, down, plan); });
    if (death == Death::WhileStarting) {
      waitTurning(2 * milliseconds(random));
      writer.kill(SIGKILL);
    } else {
      ASSERT_TRUE(writer.answer(30)) << "the writer did not start";
      if (death == Death::WhileWriting) {
        waitTurning(milliseconds(random));
        writer.kill(SIGKILL);
      } else {
        ASSERT_EQ(deathOf(writer, 30), 128 + SIGKILL) << "the writer did not die at its kill point";
      }
    }
    deaths[uint32_t(death)] += 1;
    // The readers here read on while the writers come and go.
    here.each([&](char const*, GroupTable& t) { torn += sumOf(t).torn; });
    if ((k + 1) % every == 0 || k + 1 == kills) {
      ASSERT_TRUE(check());
    }
  }
  double const elapsed = since(started);
  readerProcess.send("quit");
  std::optional<std::string> const last = readerProcess.answer(30);
  unsigned long long walks = 0, tornThere = 0;
  ASSERT_TRUE(last && std::sscanf(last->c_str(), "walks %llu torn %llu", &walks, &tornThere) == 2) << *last;
  EXPECT_EQ(readerProcess.wait(30), 0) << "the reader process did not end well";
  EXPECT_EQ(torn + tornThere, 0u);
  std::sort(joins.begin(), joins.end());
  ASSERT_FALSE(joins.empty());
  double const slowest = joins.back();
  EXPECT_LT(slowest, 30.0);
  if (longRuns()) {
    auto quantile = [&](double q) { return 1000 * joins[size_t(q * double(joins.size() - 1))]; };
    std::printf("writer SIGKILLs %u: %u at a notification (the change stored, not queued), %u after tombstoning, "
                "%u while writing, %u while starting, %u quiet writers checked and killed; re-formatted %u; "
                "%.1f s; a restarted writer joined by all followers in %.1f ms median, %.1f ms p99, %.1f ms max "
                "(%zu restarts); reader process walks %llu, torn 0 of them: %s\n",
                kills + checks, deaths[0], deaths[1], deaths[2], deaths[3], checks, reformats, elapsed,
                quantile(0.5), quantile(0.99), 1000 * slowest, joins.size(), walks,
                torn + tornThere == 0 ? "yes" : "no");
  }
}

}  // namespace
}  // namespace ToolsTest
