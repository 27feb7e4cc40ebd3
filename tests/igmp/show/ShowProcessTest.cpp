// The show commands across processes: tables published by a writer process
// and read here through reader-mode tables render exactly what the same
// state renders from this process's own tables; a real control-C sent
// while a process renders 100 000 groups ends that output properly.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "Quipu/MapDescriptor.h"
#include "Quipu/RootPath.h"
#include "ShowFixture.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace ShowTest {
namespace {

using Quipu::QuipuType;

// How this process opens the published tables. The shadow serves the same
// reads: QuipuType::shadow here makes these tests read through shadows.
constexpr QuipuType kReadingMode = QuipuType::reader;

constexpr unsigned kSize = 1u << 12;

// Applies `f` to each table the commands read, with its name.
template <typename F>
void eachTable(World& w, F&& f) {
  f("membership", w.gmp->membership);
  f("intfStatus", w.gmp->intfStatus);
  f("groupRecord", w.igmp->groupRecord);
  f("sourceRecord", w.igmp->sourceRecord);
  f("querierStatisticsRecord", w.igmp->querierStatisticsRecord);
}

// The shared tables' content.
void publish(World& w) {
  for (char const* name : {"Ethernet1", "Ethernet2", "Vlan10"}) w.candidate(name);
  IgmpQuipu::QuerierStatisticsRecord q(intf("Ethernet1"));
  q.electedQuerierAddrIs(ip("10.0.0.1"));
  q.robustnessIs(2);
  q.startupQueryIntervalIs(31.25);
  q.generalQueryExpiryTimeIs(kNow + 45);
  w.querier(q);
  w.member("10.1.1.1", "224.1.1.1", "Ethernet1", GmpQ::filterModeInclude);
  w.member("10.1.1.2", "224.1.1.1", "Ethernet1", GmpQ::filterModeExclude);
  w.member("", "239.1.1.1", "Ethernet2", GmpQ::filterModeExclude);
  w.group("224.1.1.1", "Ethernet1", Gmp::Igmp::filterModeInclude, kNow - 30, 0, "10.0.0.2");
  w.group("239.1.1.1", "Ethernet2", Gmp::Igmp::filterModeExclude, kNow - 40, kNow + 100, "10.0.0.3");
  w.source("10.1.1.1", "224.1.1.1", "Ethernet1", kNow - 10, kNow + 20);
}

// The entities of this process the commands read besides the tables.
void localInputs(World& w) {
  for (char const* name : {"Ethernet1", "Ethernet2", "Vlan10"}) w.igmpStatus->intfStatusIs(intf(name))->enabledIs(true);
  w.address("Ethernet1", "10.0.0.1", "default");
  w.vrf("default", true);
  w.querierConfig("Ethernet1")->queryIntervalIs(60);
}

// Every render of the three commands, by name.
std::map<std::string, Rendered> renderAll(World const& w) {
  std::map<std::string, Rendered> out;
  for (uint32_t fmt : {cliprint::formatText, cliprint::formatJson}) {
    std::string const f = fmt == cliprint::formatText ? " text" : " json";
    out["groups" + f] = capture([&](uint32_t fd) { w.groupsShow()->render(fd, fmt, false, IntfId(), IpAddr()); });
    out["groups detail" + f] =
        capture([&](uint32_t fd) { w.groupsShow()->render(fd, fmt, true, IntfId(), IpAddr()); });
    out["interface" + f] = capture([&](uint32_t fd) { w.interfaceShow()->render(fd, fmt, IntfId()); });
    out["membership" + f] = capture([&](uint32_t fd) { w.membershipShow()->render(fd, fmt, IntfId(), IpGenAddr()); });
  }
  return out;
}

using ShowProcess = SharedTablesFixture;

TEST_F(ShowProcess, TablesPublishedByAWriterProcessRenderAsTheirOwn) {
  World own;
  publish(own);
  localInputs(own);
  std::map<std::string, Rendered> const expected = renderAll(own);

  TestSupport::Pipe up;
  TestSupport::Child writer = TestSupport::Child::start([&up] {
    up.useForWriting();
    int result = 1;
    // A thread of its own gets an event loop of its own.
    std::thread([&] {
      Qel::Ptr<Root> root(new Root("igmp"));
      World w;
      w.gmp->parentIs(root.ptr());
      w.igmp->parentIs(root.ptr());
      eachTable(w, [](char const*, auto& table) { table.init(QuipuType::writer, false, kSize); });
      publish(w);
      up.writeLine("ready");
      auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < end) Dovra::Platform::EventLoop::current().runOnce(0.1);
      result = 0;
    }).join();
    return result;
  });
  up.useForReading();
  ASSERT_EQ(up.readLine(30), "ready");

  Qel::Ptr<Root> root(new Root("igmp"));
  World reading;
  reading.gmp->parentIs(root.ptr());
  reading.igmp->parentIs(root.ptr());
  std::map<std::string, bool> ready;
  eachTable(reading, [&](char const* name, auto& table) {
    Quipu::MapDescriptor md;
    md.mode = kReadingMode;
    md.localMem = false;
    md.maxSize = kSize;
    md.asynchronous = true;
    md.onReadyFn = [&ready, name](Quipu::ControlBase*, bool r) { ready[name] = r; };
    table.init(md);
  });
  localInputs(reading);
  ASSERT_TRUE(Dovra::Platform::EventLoop::current().runUntil(
      [&] {
        size_t n = 0;
        for (auto const& [name, r] : ready) n += r;
        return n == 5;
      },
      20.0))
      << "the tables never became ready";

  std::map<std::string, Rendered> const got = renderAll(reading);
  for (auto const& [what, r] : expected) {
    EXPECT_EQ(got.at(what).raised, "") << what;
    EXPECT_EQ(got.at(what).text, r.text) << what;
  }
  writer.kill(SIGKILL);
  writer.wait();
  reading.gmp->parentIs(nullptr);
  reading.igmp->parentIs(nullptr);
}

// Reads everything from `fd` until its end; after the first bytes, `onFirst`.
std::string readAll(int fd, std::function<void()> const& onFirst) {
  std::string out;
  char buffer[65536];
  bool first = true;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    ssize_t const n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, size_t(n));
    if (first) {
      first = false;
      onFirst();
    }
  }
  return out;
}

// A process renders 100 000 groups into a pipe; control-C comes once the
// output has begun (the pipe being full, the render cannot be done by then).
TEST_F(ShowFixture, ControlCDuringALargeRenderEndsTheOutputProperly) {
  constexpr int kGroups = 100000;
  for (uint32_t fmt : {cliprint::formatText, cliprint::formatJson}) {
    SCOPED_TRACE(fmt == cliprint::formatText ? "text" : "JSON");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    TestSupport::Child renderer = TestSupport::Child::start([&] {
      ::close(fds[0]);
      World w;
      for (int i = 0; i < kGroups; ++i) {
        std::string const grp = "239." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                                std::to_string(i & 255);
        w.member("", grp.c_str(), "Ethernet1", GmpQ::filterModeExclude);
        w.group(grp.c_str(), "Ethernet1", Gmp::Igmp::filterModeExclude, kNow - i, kNow + i, "10.0.0.2");
      }
      try {
        w.groupsShow()->render(uint32_t(fds[1]), fmt, false, IntfId(), IpAddr());
      } catch (PartialOutputException const& e) {
        return e.cause() == PartialOutputException::Cause::interrupted ? 3 : 4;
      }
      return 0;
    });
    ::close(fds[1]);
    std::string const out = readAll(fds[0], [&] { renderer.kill(SIGINT); });
    ::close(fds[0]);
    EXPECT_EQ(renderer.wait(60), 3) << "the render reported the interruption";
    if (fmt == cliprint::formatText) {
      std::string const exiting = "exiting interrupted by control-c\n";
      ASSERT_GT(out.size(), exiting.size());
      EXPECT_EQ(out.substr(out.size() - exiting.size()), exiting);
      size_t const rows = size_t(std::count(out.begin(), out.end(), '\n')) - 5;
      EXPECT_LT(rows, size_t(kGroups)) << "the render was cut short";
      EXPECT_EQ(out.find("NOTE: static-group information"), 0u);
    } else {
      Json const doc = Json::parse(out);  // valid and whole as a document
      EXPECT_EQ(doc["partial"], true);
      EXPECT_EQ(doc["partialReason"], "interrupted by control-c");
      EXPECT_LT(doc["groupList"].size(), size_t(kGroups));
      EXPECT_GT(doc["groupList"].size(), 0u);
    }
  }
}

}  // namespace
}  // namespace ShowTest
