// The groups show command over N groups (one membership and one group record
// each, in process-local tables), rendered whole (setup and printing) to
// /dev/null in text and in JSON, beside its floor: the same table walk and
// lookups collected into a std::map and formatted by snprintf into a buffer
// written in the same large pieces. What the output tree, the formatters and
// the printer cost over the bare reads and printf.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "igmp/IgmpCapiModelShow.h"

#include "Ip/Status.h"
#include "cliprint/Printer.h"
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

struct Inputs {
  Qel::Ptr<Routing::Gmp::Quipu::Status> gmp = Routing::Gmp::Quipu::statusFactory("gmpStatus");
  Qel::Ptr<Igmp::Quipu::Status> igmp = Igmp::Quipu::statusFactory("quipuStatus");
  Qel::Ptr<Ip::Status> ip = Ip::statusFactory("ip");
};

// N groups on 48 interfaces, made once per size.
Inputs const& inputs(int64_t n) {
  static std::map<int64_t, std::unique_ptr<Inputs>> made;
  std::unique_ptr<Inputs>& in = made[n];
  if (in) return *in;
  in = std::make_unique<Inputs>();
  double const now = Qel::now();
  for (int64_t i = 0; i < n; ++i) {
    IpAddr const grp = IpAddr::fromHostOrder(0xEF000000u | uint32_t(i));
    IntfId const intf(Qel::String(("Ethernet" + std::to_string(i % 48 + 1)).c_str()));
    in->gmp->membershipIs(Routing::Gmp::Quipu::Membership(
        Routing::Gmp::Quipu::RouteIntfKey(Velto::IpGenAddr(), Velto::IpGenAddr(grp), intf),
        Routing::Gmp::Quipu::filterModeExclude));
    in->igmp->groupRecordIs(Igmp::Quipu::GroupRecord(Igmp::Quipu::GroupIntfKey(grp, intf),
                                                     Gmp::Igmp::filterModeExclude, Gmp::Igmp::igmpVersion3,
                                                     now - double(i % 5000), now + double(i % 260),
                                                     IpAddr::fromHostOrder(0x0A000000u | uint32_t(i))));
  }
  return *in;
}

void showGroups(benchmark::State& state, uint32_t fmt) {
  Inputs const& in = inputs(state.range(0));
  Qel::Ptr<IgmpCapiModel::ShowIpIgmpGroups> const show = IgmpCapiModel::showIpIgmpGroupsFactory(in.gmp, in.igmp, in.ip);
  for (auto _ : state) {
    show->render(uint32_t(devNull()), fmt, false, IntfId(), IpAddr());
    benchmark::DoNotOptimize(show->capiModel().ptr());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ShowGroupsText(benchmark::State& state) { showGroups(state, cliprint::formatText); }
void BM_ShowGroupsJson(benchmark::State& state) { showGroups(state, cliprint::formatJson); }

// The floor: the same walk and lookups, a std::map by key, snprintf.
void BM_FloorText(benchmark::State& state) {
  Inputs const& in = inputs(state.range(0));
  struct Row {
    double uptime, expires;
    IpAddr reporter;
  };
  std::string out;
  for (auto _ : state) {
    std::map<Igmp::Quipu::GroupIntfKey, Row> rows;
    Routing::Gmp::Quipu::MembershipValue m = in.gmp->membership.ops().defaultValue();
    Quipu::IterHint hint;
    for (bool more = in.gmp->membership.impl()->first(m, hint); more;
         more = in.gmp->membership.impl()->next(Routing::Gmp::Quipu::RouteIntfKey(m.key()), m, hint)) {
      Igmp::Quipu::GroupIntfKey const key(m.key().grp().v4Addr(), m.key().intfId());
      bool found = false;
      Igmp::Quipu::GroupRecord const r = *in.igmp->groupRecord.impl()->lookup(key, found, nullptr);
      if (!r) continue;
      double const utc = Qel::utcNow();
      rows[r.key()] = Row{utc + r.creationTime() - Qel::now(), utc + r.expiryTime() - Qel::now(), r.lastReporter()};
    }
    out.clear();
    char line[256];
    double const utc = Qel::utcNow();
    for (auto const& [key, row] : rows) {
      std::string const g = key.grp().stringValue(), i = key.intfId().stringValue(), rep = row.reporter.stringValue();
      std::string const up = cliprint::TimeDeltaAttrInfo::timeDeltaInfo(utc - row.uptime);
      std::string const ex = cliprint::TimeDeltaAttrInfo::timeDeltaInfo(row.expires - utc);
      int const n = std::snprintf(line, sizeof line, "%-17s%-25s%-10s%-10s%-20s\n", g.c_str(), i.c_str(), up.c_str(),
                                  ex.c_str(), rep.c_str());
      out.append(line, size_t(n));
      if (out.size() >= 64 * 1024) {
        benchmark::DoNotOptimize(::write(devNull(), out.data(), out.size()));
        out.clear();
      }
    }
    benchmark::DoNotOptimize(::write(devNull(), out.data(), out.size()));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_ShowGroupsText)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShowGroupsJson)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorText)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
