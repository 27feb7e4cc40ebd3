// A writer restarting on a table that another writer left: the time of
// initialize() on a valid table of 1M and 16M records of 40 bytes (the group
// record's size), which maps the four files and validates them before it
// keeps them. Two tables of each size: "filled" (records written once, the
// free list the tail of the last growth) and "thinned" (then half of them
// removed in random order, the free list scattered over the file). Each is
// validated as the writer does by default, proving the chains and the free
// list in index order, and, for comparison, walking the chains in list order
// (what it does when the walk's level-8 traces are on; the traces go to a
// sink that drops them).
//
// The 16M tables take about 1 GiB of shared memory each and a minute to
// build; WRITER_RESTART_BENCH_SIZES (records, comma-separated) sets other
// sizes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "BenchRecords.h"
#include "Dovra/EventLoop.h"
#include "Quipu/QuipuWriter.h"
#include "Quipu/RootPath.h"

namespace {

using Bench::Key;
using Bench::Record;
using Ops = Quipu::Ops<Key, Record>;
using Writer = Quipu::QuipuWriter<Key, Record, Ops>;

Dovra::Platform::DebugHandler& handler() { return Dovra::Platform::namedDebugHandler("WriterRestartBench"); }

std::string makeDirectory() {
  std::string pattern = "/dev/shm/restartbench-XXXXXX";
  if (!std::filesystem::is_directory("/dev/shm")) pattern = "/tmp/restartbench-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  return ::mkdtemp(buffer.data());
}

// The descriptor every writer of the benchmark uses: the front end's
// defaults, shared files.
Quipu::MapDescriptor descriptor() {
  Quipu::MapDescriptor md;
  md.localMem = false;
  return md;
}

// A table left by a writer that has gone: n records, then (thinned) half of
// them removed in random order.
struct LeftTable {
  std::string base = makeDirectory();
  uint32_t records;
  LeftTable(uint32_t n, bool thinned) : records(n) {
    Quipu::RootPath::baseDirectoryIs(base);
    Writer w(handler(), "bench/table", Ops(), descriptor(), "WriterRestartBench");
    w.initialize();
    for (uint32_t id = 1; id <= n; ++id) {
      Record r{Key{id}};
      r.words[0] = id;
      w.write(r, true);
    }
    if (thinned) {
      std::vector<uint32_t> ids(n);
      std::iota(ids.begin(), ids.end(), 1u);
      std::shuffle(ids.begin(), ids.end(), std::minstd_rand(n));
      for (uint32_t i = 0; i < n / 2; ++i) w.remove(Key{ids[i]}, nullptr);
      records = w.members();
    }
  }
  ~LeftTable() {
    Quipu::RootPath::baseDirectoryIs(base);
    {
      Writer w(handler(), "bench/table", Ops(), descriptor(), "WriterRestartBench");
      w.cleanup();
    }
    Dovra::Platform::EventLoop::current().runOnce(0);
    std::filesystem::remove_all(base);
    Quipu::RootPath::baseDirectoryIs("");
  }
};

// Each table is built once for both ways of validating it (index order runs
// first) and removed after the second.
std::map<std::pair<int64_t, bool>, std::unique_ptr<LeftTable>> tables;

void restartBench(benchmark::State& state, bool thinned, bool listOrder) {
  auto& slot = tables[{state.range(0), thinned}];
  if (!slot) slot = std::make_unique<LeftTable>(uint32_t(state.range(0)), thinned);
  LeftTable& table = *slot;
  Quipu::RootPath::baseDirectoryIs(table.base);
  uint32_t const mask = handler().levelMask();
  auto const previous = Dovra::Platform::debugSinkIs([](Dovra::Platform::DebugRecord const&) {});
  for (auto _ : state) {
    state.PauseTiming();
    auto w = std::make_unique<Writer>(handler(), "bench/table", Ops(), descriptor(), "WriterRestartBench");
    handler().levelMaskIs(listOrder ? 0x101 : 0x1);
    state.ResumeTiming();
    w->initialize();
    state.PauseTiming();
    handler().levelMaskIs(mask);
    if (w->members() != table.records) state.SkipWithError("the table was not kept");
    w.reset();
    Dovra::Platform::EventLoop::current().runOnce(0);
    state.ResumeTiming();
  }
  Dovra::Platform::debugSinkIs(previous);
  state.counters["records"] = table.records;
  state.SetItemsProcessed(int64_t(state.iterations()) * table.records);
  if (listOrder) tables.erase({state.range(0), thinned});
}

std::vector<int64_t> sizes() {
  std::vector<int64_t> out;
  if (char const* text = std::getenv("WRITER_RESTART_BENCH_SIZES")) {
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');) out.push_back(std::stoll(item));
  }
  if (out.empty()) out = {1000000, 16000000};
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int64_t n : sizes()) {
    for (bool thinned : {false, true}) {
      for (bool listOrder : {false, true}) {
        std::string name = std::string("restart/") + (thinned ? "thinned" : "filled") +
                           (listOrder ? "/list-order" : "/index-order");
        benchmark::RegisterBenchmark(name.c_str(), restartBench, thinned, listOrder)
            ->Arg(n)
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
