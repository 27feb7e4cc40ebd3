// igmp-show and igmp-publish when the other side comes and goes: a
// publisher that goes away while igmp-show waits is told at once; --watch
// tells a lost stream once, however often a connection comes and goes
// before a publisher's state arrives whole again; --reader shows tables
// whose writer is not running as it left them, and says so; a running
// publisher keeps its querier timers going as a querier does.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Qel/Time.h"
#include "ToolProcess.h"

namespace ToolsTest {
namespace {

// A socket that listens where a publisher would and sends nothing: the
// moment a show process connects is seen by accept().
class Listener {
 public:
  explicit Listener(std::string path) : path_(std::move(path)) {
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~Listener() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // The next connection, -1 after `timeout` seconds.
  int accept(double timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(timeout * 1000)) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// The lines a long-running program prints, read as they come.
class Lines {
 public:
  explicit Lines(ToolProcess& p) : p_(p) {}
  // Waits up to `timeout` seconds for a line equal to `wanted` after the
  // last one found; true when it came.
  bool seen(std::string const& wanted, double timeout) {
    auto const end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    for (size_t at = from_;; ++at) {
      while (at == lines_.size()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        if (std::optional<std::string> line = p_.readLine(0.2)) lines_.push_back(std::move(*line));
      }
      if (lines_[at] == wanted) {
        from_ = at + 1;
        return true;
      }
    }
  }
  std::vector<std::string> const& all() const { return lines_; }

 private:
  ToolProcess& p_;
  std::vector<std::string> lines_;
  size_t from_ = 0;
};

TEST_F(Programs, APublisherThatGoesAwayDuringTheWaitIsToldAtOnce) {
  Listener listener(socket);
  ToolProcess waiting(kShow, {"--timeout", "60", "--socket", socket, "groups"}, env);
  int const connection = listener.accept(30);
  ASSERT_GE(connection, 0) << waiting.err();
  ::close(connection);  // gone before its state was sent
  EXPECT_EQ(waiting.wait(30), 1) << "long before the timeout";
  std::string const start = "igmp-show: the publisher at " + socket + " went away before its state arrived (waited ";
  EXPECT_EQ(waiting.err().substr(0, start.size()), start) << waiting.err();
  EXPECT_TRUE(waiting.err().ends_with(" ms)\n")) << waiting.err();
  EXPECT_EQ(waiting.readLine(1), std::nullopt) << "nothing rendered";
}

TEST_F(Programs, TheTablesWriterThatGoesAwayDuringTheWaitIsToldAtOnce) {
  // The shadows hold a running publisher's tables while the stream comes
  // from somewhere that never sends a state; the shadows' readiness is seen
  // in their trace (each advertises itself when it first is), by when the
  // show saw the writer running.
  auto pub = publisher({"--static"});
  std::string const elsewhere = dir.file("elsewhere.sock");
  Listener listener(elsewhere);
  Env traced = env;
  traced.push_back("DOVRA_TRACE=Quipu*=0x3");
  ToolProcess waiting(kShow, {"--timeout", "60", "--socket", elsewhere, "membership"}, traced);
  int const connection = listener.accept(30);
  ASSERT_GE(connection, 0) << waiting.err();
  auto const ready = [&] {
    std::string const err = waiting.err();
    size_t n = 0;
    for (size_t at = err.find("QuipuMap::advertiseCollectionReady()"); at != std::string::npos;
         at = err.find("QuipuMap::advertiseCollectionReady()", at + 1)) {
      ++n;
    }
    return n == 6;
  };
  for (auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !ready() && std::chrono::steady_clock::now() < end;) {
    ASSERT_EQ(waiting.wait(0.01), std::nullopt) << waiting.err();
  }
  ASSERT_TRUE(ready()) << waiting.err();
  pub->signal(SIGKILL);
  ASSERT_EQ(pub->wait(10), 128 + SIGKILL);
  EXPECT_EQ(waiting.wait(30), 1) << "long before the timeout";
  EXPECT_NE(waiting.err().find("\nigmp-show: the tables' writer went away before its publisher's state arrived (waited "),
            std::string::npos)
      << waiting.err();
  ::close(connection);
}

TEST_F(Programs, WatchTellsALostStreamOnceUntilAPublishersStateArrivesAgain) {
  auto first = publisher({"--static"});
  ToolProcess watch(kShow, {"--watch", "--socket", socket, "membership"}, env);
  Lines lines(watch);
  ASSERT_TRUE(lines.seen("Interface----------------Group Address----IncludeSrc----------ExcludeSrc----------", 30))
      << watch.err();
  first->signal(SIGKILL);
  ASSERT_EQ(first->wait(10), 128 + SIGKILL);
  EXPECT_TRUE(lines.seen("stream closed", 10)) << watch.err();
  {
    // Connections that end before any state came, as from publishers that
    // die while they start.
    Listener listener(socket);
    for (int n = 0; n < 3; ++n) {
      int const connection = listener.accept(30);
      ASSERT_GE(connection, 0) << watch.err();
      ::close(connection);
    }
  }
  auto const second = publisher({"--static"});
  EXPECT_TRUE(lines.seen("stream connected", 10)) << watch.err();
  EXPECT_EQ(std::count(lines.all().begin(), lines.all().end(), "stream closed"), 1);
  watch.signal(SIGINT);
  EXPECT_EQ(watch.wait(10), 0) << watch.err();
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(10), 0) << second->err();
}

TEST_F(Programs, ReaderShowsTablesWhoseWriterIsNotRunningAsItLeftThem) {
  auto pub = publisher({"--static"});
  Ran const live = show({"membership"});
  ASSERT_EQ(live.code, 0) << live.err;
  pub->signal(SIGKILL);
  ASSERT_EQ(pub->wait(10), 128 + SIGKILL);

  std::string const warning = "igmp-show: the tables' writer is not running: they are shown as it left them";
  Ran const asLeft = show({"--reader", "--timeout", "60", "membership"});
  EXPECT_EQ(asLeft.code, 0);
  EXPECT_EQ(asLeft.err, warning + "\n");
  EXPECT_EQ(asLeft.out, live.out);
  // A command that needs what the publisher streamed says that too, and
  // that its output is partial.
  Ran const interface = show({"--reader", "--timeout", "60", "interface"});
  EXPECT_EQ(interface.code, 3);
  EXPECT_EQ(interface.err.rfind(warning + ", without the state its publisher streams\n"
                                "igmp-show: the output is partial: no input igmpConfig",
                                0),
            0u)
      << interface.err;
  // Shadows need a running writer: they wait for one.
  Ran const shadows = show({"--timeout", "0.3", "membership"});
  EXPECT_EQ(shadows.code, 1);
  EXPECT_EQ(shadows.err, "igmp-show: no publisher at " + socket + " (waited 300 ms)\n");
}

TEST_F(Programs, ARunningPublisherKeepsItsQuerierTimersGoing) {
  // The real clocks, and a query each second: the elected querier's
  // general-query timer runs out and starts again, the other querier's
  // expiry is refreshed by its queries.
  env = {"QUIPU_SHM_DIR=" + dir.path()};
  double const now = Qel::now();
  nlohmann::json const doc = {
      {"intfStatusTable", {"Ethernet1", "Ethernet2"}},
      {"igmpIntfStatus", {{"Ethernet1", {{"enabled", true}}}, {"Ethernet2", {{"enabled", true}}}}},
      {"querierRecord",
       {{"Ethernet1",
         {{"state", "querierStateQuerier"}, {"robustness", 2}, {"queryInterval", 1},
          {"queryResponseInterval", 2}, {"generalQueryExpiryTime", now + 0.5}}},
        {"Ethernet2",
         {{"state", "querierStateNonQuerier"}, {"robustness", 2}, {"queryInterval", 1},
          {"queryResponseInterval", 2}, {"otherQuerierExpiryTime", now + 1.5}}}}},
  };
  auto const pub = publisher({"--scenario", scenarioFile(doc.dump().c_str())});
  ToolProcess watch(kShow, {"--watch", "--socket", socket, "membership"}, env);
  Lines lines(watch);
  EXPECT_TRUE(lines.seen("querierStatisticsRecord changed Ethernet1", 30)) << watch.err();
  EXPECT_TRUE(lines.seen("querierStatisticsRecord changed Ethernet2", 30)) << watch.err();

  Ran const r = show({"--json", "interface"});
  ASSERT_EQ(r.code, 0) << r.err;
  nlohmann::json const shown = nlohmann::json::parse(r.out)["IgmpInterfaces"];
  double const general = shown["Ethernet1"]["generalQueryExpiryTime"].get<double>();
  double const other = shown["Ethernet2"]["otherQuerierExpiryTime"].get<double>();
  EXPECT_GT(general, now + 0.5) << "started again";
  double const later = general - (now + 0.5);
  EXPECT_NEAR(later, std::round(later), 1e-6) << "a whole number of intervals later";
  // Refreshed to the other-querier present interval (2 x 1 + 2 / 2 s) after
  // a query heard.
  EXPECT_GT(other, now + 1.5);
  EXPECT_LE(other, Qel::now() + 3);
  watch.signal(SIGINT);
  EXPECT_EQ(watch.wait(10), 0) << watch.err();
  pub->signal(SIGTERM);
  EXPECT_EQ(pub->wait(10), 0) << pub->err();
}

}  // namespace
}  // namespace ToolsTest
