// The groups show command over N groups (one membership and one group record
// each), rendered whole (setup, printing and the release of the previous
// output tree) to /dev/null in text and in JSON, beside its floor: the same
// records read from the tables into a vector (the membership walk and one
// group-record lookup per membership, the times converted to the wall clock
// with both clocks read anew for every conversion, as the command's
// contract asks), sorted by the key the output is ordered by, and printed
// with snprintf (the doubles of the JSON floor with std::to_chars, shortest
// form, as the printer writes them) into a buffer written in 64 KiB pieces.
// What the output tree, the formatters and the printer cost over the bare
// reads, a sort and printf.
//
// The tables are those igmp-show reads: a writer process (forked, under a
// tables directory of its own in /dev/shm) publishes them, and this
// process opens them as shadows (second argument 0) or plain readers (1),
// the shadows' first walk done before the timed loop. The groups sit on 48
// interfaces, their group addresses spread over the multicast range so that
// the walk's order (the table's hash order) has nothing to do with the
// output's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Dovra/EventLoop.h"
#include "IgmpState.h"
#include "Ip/Status.h"
#include "cliprint/Printer.h"
#include "igmp/IgmpCapiModelShow.h"
#include "igmp/IgmpCliPrint.h"
#include "igmp/IgmpStatusEntity.h"
#include "services/Routing/GmpStatus.h"

namespace {

using Velto::IntfId;
using Velto::IpAddr;

int devNull() {
  static int const fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

// Publishes N groups as the tables' writer, then waits for its parent to
// close `stop`.
[[noreturn]] void publish(int64_t n, int ready, int stop) {
  Tools::IgmpTables tables;
  Quipu::MapDescriptor md;
  md.mode = Quipu::QuipuType::writer;
  md.localMem = false;
  md.maxSize = uint32_t(n + n / 2 + 1024);
  tables.open(md);
  double const now = Qel::now();
  for (int64_t i = 0; i < n; ++i) {
    // Distinct group addresses in 224.0.0.0/4, spread out: an odd multiplier
    // is a bijection modulo 2^28.
    IpAddr const grp = IpAddr::fromHostOrder(0xE0000000u | (uint32_t(i) * 2654435761u & 0x0FFFFFFFu));
    IntfId const intf(Qel::String(("Ethernet" + std::to_string(i % 48 + 1)).c_str()));
    tables.gmp->membershipIs(Routing::Gmp::Quipu::Membership(
        Routing::Gmp::Quipu::RouteIntfKey(Velto::IpGenAddr(), Velto::IpGenAddr(grp), intf),
        Routing::Gmp::Quipu::filterModeExclude));
    tables.igmp->groupRecordIs(Igmp::Quipu::GroupRecord(Igmp::Quipu::GroupIntfKey(grp, intf),
                                                        Gmp::Igmp::filterModeExclude, Gmp::Igmp::igmpVersion3,
                                                        now - double(i % 5000), now + double(i % 260),
                                                        IpAddr::fromHostOrder(0x0A000000u | uint32_t(i))));
  }
  char const byte = 1;
  if (::write(ready, &byte, 1) != 1) std::_Exit(1);
  char ignored;
  while (::read(stop, &ignored, 1) > 0) {
  }
  std::_Exit(0);
}

// N groups published by a writer process, read here as shadows or readers.
class Inputs {
 public:
  Inputs(int64_t n, bool reader) {
    dir_ = "/dev/shm/show-groups-bench." + std::to_string(::getpid()) + "." + std::to_string(n) +
           (reader ? ".reader" : ".shadow");
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ::setenv("QUIPU_SHM_DIR", dir_.c_str(), 1);
    int ready[2], stop[2];
    if (::pipe(ready) != 0 || ::pipe(stop) != 0) throw std::runtime_error("pipe");
    writer_ = ::fork();
    if (writer_ == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      publish(n, ready[1], stop[0]);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    stop_ = stop[1];
    char byte = 0;
    if (::read(ready[0], &byte, 1) != 1) throw std::runtime_error("the writer process did not get ready");
    ::close(ready[0]);

    tables_ = std::make_unique<Tools::IgmpTables>();
    size_t unready = 0;
    tables_->each([&](char const*, auto& table) {
      ++unready;
      Quipu::MapDescriptor md;
      md.mode = reader ? Quipu::QuipuType::reader : Quipu::QuipuType::shadow;
      md.localMem = false;
      md.asynchronous = true;
      md.onReadyFn = [&unready, &table, counted = false](Quipu::ControlBase*, bool isReady) mutable {
        if (!isReady || counted) return;
        counted = true;
        --unready;
        if (!table.advertised()) table.advertiseCollectionReady();
      };
      table.init(md);
    });
    if (!Dovra::Platform::EventLoop::current().runUntil([&] { return unready == 0; }, 600)) {
      throw std::runtime_error("the tables did not get ready");
    }
  }
  ~Inputs() {
    tables_.reset();
    ::close(stop_);
    int status = 0;
    ::waitpid(writer_, &status, 0);
    std::filesystem::remove_all(dir_);
  }

  Qel::Ptr<Routing::Gmp::Quipu::Status> gmp() const { return tables_->gmp; }
  Qel::Ptr<Igmp::Quipu::Status> igmp() const { return tables_->igmp; }
  Qel::Ptr<Ip::Status> ip() const { return ip_; }

 private:
  std::string dir_;
  pid_t writer_ = -1;
  int stop_ = -1;
  std::unique_ptr<Tools::IgmpTables> tables_;
  Qel::Ptr<Ip::Status> ip_ = Ip::statusFactory("ip");
};

// The inputs of the running benchmarks, (N, reader), made when first asked
// for; the previous ones go first, so that one writer process and one set
// of tables live at a time.
std::unique_ptr<Inputs> made;

Inputs const& inputs(benchmark::State const& state) {
  static std::pair<int64_t, int64_t> key{-1, -1};
  std::pair<int64_t, int64_t> const wanted{state.range(0), state.range(1)};
  if (!made || key != wanted) {
    made.reset();
    made = std::make_unique<Inputs>(wanted.first, wanted.second != 0);
    key = wanted;
  }
  return *made;
}

void showGroups(benchmark::State& state, uint32_t fmt) {
  Inputs const& in = inputs(state);
  Qel::Ptr<IgmpCapiModel::ShowIpIgmpGroups> const show =
      IgmpCapiModel::showIpIgmpGroupsFactory(in.gmp(), in.igmp(), in.ip());
  for (auto _ : state) {
    show->render(uint32_t(devNull()), fmt, false, IntfId(), IpAddr());
    benchmark::DoNotOptimize(show->capiModel().ptr());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ShowGroupsText(benchmark::State& state) { showGroups(state, cliprint::formatText); }
void BM_ShowGroupsJson(benchmark::State& state) { showGroups(state, cliprint::formatJson); }

// ---- the floor ----

struct Row {
  Igmp::Quipu::GroupIntfKey key;
  Gmp::Igmp::IgmpFilterMode filterMode;
  IpAddr reporter;
  double uptime;
  double expires;
};

double wall(double monotonic) {
  double const utc = Qel::utcNow();
  return (utc + monotonic) - Qel::now();
}

// Walks the memberships and looks each one's group record up, as the
// command does: each(record) for every record found.
template <typename Each>
void eachGroupRecord(Inputs const& in, Each&& each) {
  auto const& membership = in.gmp()->membership;
  auto const& groupRecord = in.igmp()->groupRecord;
  Routing::Gmp::Quipu::MembershipValue m = membership.ops().defaultValue();
  Quipu::IterHint hint;
  for (bool more = membership.impl()->first(m, hint); more;
       more = membership.impl()->next(Routing::Gmp::Quipu::RouteIntfKey(m.key()), m, hint)) {
    Igmp::Quipu::GroupIntfKey const key(m.key().grp().v4Addr(), m.key().intfId());
    bool found = false;
    Igmp::Quipu::GroupRecord const& r = *groupRecord.impl()->lookup(key, found, nullptr);
    if (!r) continue;  // the default record: no group record
    each(r);
  }
}

// The walk and the lookups into a vector, sorted by key.
std::vector<Row> floorRows(Inputs const& in) {
  std::vector<Row> rows;
  eachGroupRecord(in, [&](Igmp::Quipu::GroupRecord const& r) {
    double const expires = r.filterMode() != Gmp::Igmp::filterModeExclude                ? 0.0
                           : r.expiryTime() > std::numeric_limits<double>::max() ? 0.0
                                                                                 : wall(r.expiryTime());
    rows.push_back(Row{r.key(), r.filterMode(), r.lastReporter(), wall(r.creationTime()), expires});
  });
  std::sort(rows.begin(), rows.end(), [](Row const& a, Row const& b) { return a.key < b.key; });
  return rows;
}

// The reads alone: the walk and the lookups, each record's fields used.
void BM_Reads(benchmark::State& state) {
  Inputs const& in = inputs(state);
  for (auto _ : state) {
    uint64_t sum = 0;
    eachGroupRecord(in, [&](Igmp::Quipu::GroupRecord const& r) {
      sum += r.lastReporter().hostOrder() + uint64_t(r.creationTime());
    });
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Appends the line and writes the buffer out in 64 KiB pieces.
class Out {
 public:
  void add(char const* text, int n) {
    out_.append(text, size_t(n));
    if (out_.size() >= 64 * 1024) flush();
  }
  void add(std::string_view text) { add(text.data(), int(text.size())); }
  void flush() {
    benchmark::DoNotOptimize(::write(devNull(), out_.data(), out_.size()));
    out_.clear();
  }

 private:
  std::string out_;
};

void BM_FloorText(benchmark::State& state) {
  Inputs const& in = inputs(state);
  Out out;
  for (auto _ : state) {
    std::vector<Row> const rows = floorRows(in);
    out.add("NOTE: static-group information not shown below.  Use the\n"
            "      'show ip igmp static-groups' command.\n"
            "IGMP Connected Group Membership\n");
    char line[256];
    out.add(line, std::snprintf(line, sizeof line, "%-17s%-25s%-10s%-10s%-20s\n", "Group Address", "Interface",
                                "Uptime", "Expires", "Last Reporter"));
    for (Row const& row : rows) {
      std::string const g = row.key.grp().stringValue(), i = row.key.intfId().stringValue();
      std::string const rep = row.reporter.stringValue();
      std::string const up = cliprint::TimeDeltaAttrInfo::timeDeltaInfo(Qel::utcNow() - row.uptime);
      std::string const ex =
          row.expires == 0.0 ? std::string("never") : cliprint::TimeDeltaAttrInfo::timeDeltaInfo(row.expires - Qel::utcNow());
      out.add(line, std::snprintf(line, sizeof line, "%-17s%-25s%-10s%-10s%-20s\n", g.c_str(), i.c_str(), up.c_str(),
                                  ex.c_str(), rep.c_str()));
    }
    out.flush();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The shortest text that reads back to the same double.
std::string number(double v) {
  char buffer[64];
  auto const r = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
  return std::string(buffer, r.ptr);
}

void BM_FloorJson(benchmark::State& state) {
  Inputs const& in = inputs(state);
  Out out;
  for (auto _ : state) {
    std::vector<Row> const rows = floorRows(in);
    out.add("{\n  \"groupList\": [");
    char entry[512];
    char const* separator = "\n";
    for (Row const& row : rows) {
      std::string const g = row.key.grp().stringValue(), i = row.key.intfId().stringValue();
      std::string const rep = row.reporter.stringValue();
      std::string const up = number(row.uptime), ex = number(row.expires);
      out.add(entry, std::snprintf(entry, sizeof entry,
                                   "%s    {\n      \"filterMode\": \"%s\",\n      \"groupAddress\": \"%s\",\n"
                                   "      \"interfaceName\": \"%s\",\n      \"uptime\": %s,\n"
                                   "      \"expires\": %s,\n      \"lastReporter\": \"%s\"\n    }",
                                   separator,
                                   row.filterMode == Gmp::Igmp::filterModeInclude ? "filterModeInclude"
                                                                                  : "filterModeExclude",
                                   g.c_str(), i.c_str(), up.c_str(), ex.c_str(), rep.c_str()));
      separator = ",\n";
    }
    out.add("\n  ]\n}\n");
    out.flush();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

// Size by size (the largest last), each size in both table modes, the four
// benchmarks of one set of tables one after the other.
int main(int argc, char** argv) {
  for (int64_t n : {1000, 100000, 1000000}) {
    for (int64_t reader : {0, 1}) {
      for (auto [name, fn] : {std::pair{"BM_Reads", &BM_Reads}, {"BM_ShowGroupsText", &BM_ShowGroupsText},
                              {"BM_FloorText", &BM_FloorText},
                              {"BM_ShowGroupsJson", &BM_ShowGroupsJson}, {"BM_FloorJson", &BM_FloorJson}}) {
        benchmark::RegisterBenchmark(name, fn)->Args({n, reader})->Unit(benchmark::kMillisecond);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  made.reset();  // the writer process and the tables' files
  benchmark::Shutdown();
  return 0;
}
