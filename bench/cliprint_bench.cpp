// One row of the groups show command (five cells: group, interface, uptime,
// expiry, last reporter), printed through the printer with its formatters in
// text and in JSON, beside the same row formatted by snprintf into a buffer
// written in the same large pieces: what type-checked formatting costs over
// raw printf. Output goes to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "igmp/CliPrint.h"
#include "igmp/IgmpCliPrint.h"

namespace {

struct Row {
  char group[16];
  char intf[16];
  char reporter[16];
  double uptime;
  double expires;
};

Row row(int64_t i) {
  Row r{};
  std::snprintf(r.group, sizeof r.group, "239.%d.%d.%d", int(i >> 16 & 255), int(i >> 8 & 255), int(i & 255));
  std::snprintf(r.intf, sizeof r.intf, "Ethernet%d", int(i % 48 + 1));
  std::snprintf(r.reporter, sizeof r.reporter, "10.0.%d.%d", int(i >> 8 & 255), int(i & 255));
  r.uptime = 1000.0 - double(i % 5000);
  r.expires = 1000.0 + double(i % 260);
  return r;
}

// Rows made before the timed loops, which cycle through them.
std::vector<Row> const& rows() {
  static std::vector<Row> const all = [] {
    std::vector<Row> v;
    for (int64_t i = 0; i < 4096; ++i) v.push_back(row(i));
    return v;
  }();
  return all;
}

int devNull() {
  static int const fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

void printerRows(benchmark::State& state, uint32_t fmt) {
  cliprint::PrinterConfig config;
  cliprint::initPrinterConfig(config, uint32_t(devNull()), fmt);
  cliprint::Printer printer(config);
  printer.start();
  cliprint::StringAttrInfo group(printer, "groupAddress");
  cliprint::StringAttrInfo intf(printer, "interfaceName");
  cliprint::StringAttrInfo reporter(printer, "lastReporter");
  cliprint::TimeDeltaAttrInfo uptime(printer, "uptime");
  cliprint::TimeDeltaAttrInfo expires(printer, "expires");
  double const now = 1000.0;
  printer.startList("groupList");
  int64_t i = 0;
  for (auto _ : state) {
    Row r = rows()[size_t(i++ & 4095)];
    printer.startListEntry();
    group.setValue(r.group, unsigned(strlen(r.group)));
    intf.setValue(r.intf, unsigned(strlen(r.intf)));
    reporter.setValue(r.reporter, unsigned(strlen(r.reporter)));
    uptime.setUptime(r.uptime, now);
    expires.setExpires(r.expires, now);
    printer.addAttributes("%-17s", 1, group);
    printer.addAttributes("%-25s", 1, intf);
    printer.addAttributes("%-10s", 1, uptime);
    printer.addAttributes("%-10s", 1, expires);
    printer.addAttributes("%-20s\n", 1, reporter);
    printer.endListEntry();
  }
  printer.endList();
  printer.end();
  state.SetItemsProcessed(state.iterations());
}

void BM_GroupRowPrinterText(benchmark::State& state) { printerRows(state, cliprint::formatText); }
BENCHMARK(BM_GroupRowPrinterText);

void BM_GroupRowPrinterJson(benchmark::State& state) { printerRows(state, cliprint::formatJson); }
BENCHMARK(BM_GroupRowPrinterJson);

// The same cells by snprintf, the time texts made by the same function.
void BM_GroupRowSnprintf(benchmark::State& state) {
  std::string out;
  double const now = 1000.0;
  int64_t i = 0;
  char cell[64];
  for (auto _ : state) {
    Row const& r = rows()[size_t(i++ & 4095)];
    std::string const up = cliprint::TimeDeltaAttrInfo::timeDeltaInfo(now - r.uptime);
    std::string const ex = cliprint::TimeDeltaAttrInfo::timeDeltaInfo(r.expires - now);
    out.append(cell, size_t(std::snprintf(cell, sizeof cell, "%-17s", r.group)));
    out.append(cell, size_t(std::snprintf(cell, sizeof cell, "%-25s", r.intf)));
    out.append(cell, size_t(std::snprintf(cell, sizeof cell, "%-10s", up.c_str())));
    out.append(cell, size_t(std::snprintf(cell, sizeof cell, "%-10s", ex.c_str())));
    out.append(cell, size_t(std::snprintf(cell, sizeof cell, "%-20s\n", r.reporter)));
    if (out.size() >= 64 * 1024) {
      benchmark::DoNotOptimize(::write(devNull(), out.data(), out.size()));
      out.clear();
    }
  }
  benchmark::DoNotOptimize(::write(devNull(), out.data(), out.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GroupRowSnprintf);

}  // namespace

BENCHMARK_MAIN();
