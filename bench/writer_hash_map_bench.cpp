// Costs of the writer's hash chains: inserting keys into an empty table (slot
// file growth and bucket doublings included), finding present and absent
// keys, removing and re-inserting a key at a steady size, walking the whole
// table, and one doubling plus halving of the bucket count. Beside the first
// four, the same operations on a std::unordered_map<Key, Record> with the
// same hash, grown from empty as the table is.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "BenchRecords.h"
#include "Quipu/WriterHashMap.h"

namespace {

using Bench::Key;
using Bench::Record;

using Ops = Quipu::Ops<Key, Record>;
using Slots = Quipu::SlotWriterTable<Key, Record, Ops>;
using Map = Quipu::WriterHashMap<Key, Record, Ops>;

Dovra::Platform::DebugHandler& handler() { return Dovra::Platform::namedDebugHandler("WriterHashMapBench"); }

// A table in a directory of its own, removed afterwards, written the way the
// table writer writes it (without the notification queue).
struct Table {
  std::string path = makeDirectory();
  Mem::RootPath root{handler(), path};
  Ops ops;
  Quipu::Writer::Counters counters;
  Slots slots{handler(), root, 1u << 21, ops, counters, false, false, false, ""};
  Map map{handler(), root, false, &counters, ops, &slots};

  explicit Table(uint32_t entries) {
    slots.attach(1);
    map.attach(1);
    for (uint32_t i = 0; i < entries; ++i) insert(Key{i});
  }
  ~Table() {
    slots.detach();
    map.buckets().detach();
    root.cleanup();
  }
  static std::string makeDirectory() {
    char pattern[] = "/tmp/hashmapbench-XXXXXX";
    return ::mkdtemp(pattern);
  }

  void insert(Key k) {
    uint32_t h = k.hash();
    Quipu::SlotLink* prev;
    Quipu::SlotLink* curr;
    if (map.find(k, map.bucketOf(h), &prev, &curr, h)) return;
    map.insert(Record(k), h, prev, curr);
    if (slots.header()->occupiedSlots > map.bucketGrowThreshold()) map.growBuckets();
  }
  void remove(Key k) {
    uint32_t h = k.hash();
    Quipu::SlotLink* prev;
    Quipu::SlotLink* curr;
    if (!map.find(k, map.bucketOf(h), &prev, &curr, h)) return;
    map.unlink(prev, curr);
    if (slots.header()->occupiedSlots < map.bucketShrinkThreshold()) map.shrinkBuckets();
  }
};

void BM_InsertIntoEmptyTable(benchmark::State& state) {
  uint32_t n = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto t = std::make_unique<Table>(0);
    state.ResumeTiming();
    for (uint32_t i = 0; i < n; ++i) t->insert(Key{i});
    state.PauseTiming();
    t.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_InsertIntoEmptyTable)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// Lookups of present keys (second argument 1) or absent ones (0).
void BM_Lookup(benchmark::State& state) {
  uint32_t n = static_cast<uint32_t>(state.range(0));
  uint32_t offset = state.range(1) ? 0 : n;
  Table t(n);
  uint32_t i = 0;
  for (auto _ : state) {
    bool found;
    benchmark::DoNotOptimize(t.map.lookup(Key{offset + i}, found, nullptr));
    i = i + 1 == n ? 0 : i + 1;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_Lookup)->ArgsProduct({{1 << 10, 1 << 16, 1 << 20}, {1, 0}})->ArgNames({"entries", "present"});

// A removal and the insertion that brings the key back: the table keeps its
// size, so neither count changes.
void BM_RemoveAndReinsert(benchmark::State& state) {
  uint32_t n = static_cast<uint32_t>(state.range(0));
  Table t(n);
  uint32_t i = 0;
  for (auto _ : state) {
    t.remove(Key{i});
    t.insert(Key{i});
    i = i + 1 == n ? 0 : i + 1;
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 2);
}
BENCHMARK(BM_RemoveAndReinsert)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);

void BM_WalkTable(benchmark::State& state) {
  uint32_t n = static_cast<uint32_t>(state.range(0));
  Table t(n);
  for (auto _ : state) {
    Record value;
    Quipu::IterHint hint;
    uint32_t count = 0;
    for (bool more = t.map.first(0, value, hint); more; more = t.map.next(value.key(), value, hint)) ++count;
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
  // Steps that found their place by a search from the key, not from the hint.
  state.counters["slow_per_entry"] = double(t.counters.slowIterations) / (double(state.iterations()) * n);
}
BENCHMARK(BM_WalkTable)->Arg(1 << 10)->Arg(1 << 16)->Unit(benchmark::kMicrosecond);

// The pause of one doubling and one halving of the bucket count.
void BM_DoubleAndHalveBuckets(benchmark::State& state) {
  uint32_t n = static_cast<uint32_t>(state.range(0));
  Table t(n);
  for (auto _ : state) {
    t.map.growBuckets();
    t.map.shrinkBuckets();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_DoubleAndHalveBuckets)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

struct KeyHash {
  size_t operator()(Key const& k) const { return k.hash(); }
};
using Peer = std::unordered_map<Key, Record, KeyHash>;

Peer peerOf(uint32_t n) {
  Peer m;
  for (uint32_t i = 0; i < n; ++i) m.emplace(Key{i}, Record(Key{i}));
  return m;
}

void BM_UnorderedInsertIntoEmpty(benchmark::State& state) {
  uint32_t n = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    Peer m;
    for (uint32_t i = 0; i < n; ++i) m.emplace(Key{i}, Record(Key{i}));
    benchmark::DoNotOptimize(m.size());
    state.PauseTiming();
    m = Peer();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_UnorderedInsertIntoEmpty)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_UnorderedLookup(benchmark::State& state) {
  uint32_t n = static_cast<uint32_t>(state.range(0));
  uint32_t offset = state.range(1) ? 0 : n;
  Peer m = peerOf(n);
  uint32_t i = 0;
  for (auto _ : state) {
    auto it = m.find(Key{offset + i});
    benchmark::DoNotOptimize(it == m.end() ? nullptr : &it->second);
    i = i + 1 == n ? 0 : i + 1;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_UnorderedLookup)->ArgsProduct({{1 << 10, 1 << 16, 1 << 20}, {1, 0}})->ArgNames({"entries", "present"});

void BM_UnorderedRemoveAndReinsert(benchmark::State& state) {
  uint32_t n = static_cast<uint32_t>(state.range(0));
  Peer m = peerOf(n);
  uint32_t i = 0;
  for (auto _ : state) {
    m.erase(Key{i});
    m.emplace(Key{i}, Record(Key{i}));
    i = i + 1 == n ? 0 : i + 1;
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 2);
}
BENCHMARK(BM_UnorderedRemoveAndReinsert)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);

// The walk copies every record out, as the table's walk does.
void BM_UnorderedWalk(benchmark::State& state) {
  uint32_t n = static_cast<uint32_t>(state.range(0));
  Peer m = peerOf(n);
  for (auto _ : state) {
    uint32_t sum = 0;
    for (auto const& [k, v] : m) {
      Record value = v;
      benchmark::DoNotOptimize(value);
      sum += value.key().id;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_UnorderedWalk)->Arg(1 << 10)->Arg(1 << 16)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
