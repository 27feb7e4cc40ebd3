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
// Short in CI; IGMP_LONG_RUNS=1 runs the lengths bench/README.md reports
// (1000 restarts, 10^7 reads), and prints the figures.
#include <gtest/gtest.h>
#include <signal.h>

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

}  // namespace
}  // namespace ToolsTest
