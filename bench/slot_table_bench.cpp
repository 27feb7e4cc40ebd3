// Costs of the slot file's hot paths: a reader's consistent copy of a slot,
// the writer's in-place rewrite through the lookaside slot, a slot taken
// from and given back to the free list, and filling a table from its
// initial size (growth and remaps included). Beside them, their floors in
// private memory: a plain copy and a plain store of a slot's value in an
// array of the same slots, and a std::vector of the records filled from
// empty.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchRecords.h"
#include "Quipu/SlotReader.h"
#include "Quipu/SlotWriter.h"

namespace {

using Bench::Key;
using Bench::Record;

using Ops = Quipu::Ops<Key, Record>;
using Table = Quipu::SlotTable<Record>;
using Writer = Quipu::SlotWriterTable<Key, Record, Ops>;
using Reader = Quipu::SlotReaderTable<Key, Record, Ops>;

Dovra::Platform::DebugHandler& handler() { return Dovra::Platform::namedDebugHandler("SlotTableBench"); }

// A table directory that is removed afterwards.
struct Directory {
  std::string path;
  Directory() {
    char pattern[] = "/tmp/slotbench-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~Directory() { Mem::RootPath(handler(), path).cleanup(); }
};

struct Fixture {
  Directory dir;
  Mem::RootPath root{handler(), dir.path};
  Ops ops;
  Quipu::Writer::Counters counters;
  Writer writer{handler(), root, 1u << 20, ops, counters, false, false, false, ""};

  explicit Fixture(uint32_t entries) {
    writer.attach(1);
    for (uint32_t i = 0; i < entries; ++i) {
      uint32_t s = writer.alloc(Key{i}.hash());
      Table::fillFreeSlot(*writer.slots()[s], Table::END, Record(Key{i}));
    }
  }
};

void BM_ReaderCopy(benchmark::State& state) {
  Fixture f(1024);
  Quipu::ReaderCounters stats;
  Reader reader(handler(), f.root, f.ops, &stats);
  reader.attach();
  reader.doResize();
  Record out;
  uint32_t slot = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(reader.getValue(slot, &out));
    slot = (slot + 1) & 1023;
  }
}
BENCHMARK(BM_ReaderCopy);

// The same copies from an array of the same slots in private memory.
void BM_PlainCopy(benchmark::State& state) {
  std::vector<Table::Slot> slots(1024);
  for (uint32_t i = 0; i < 1024; ++i) slots[i].value = Record(Key{i});
  Record out;
  uint32_t slot = 0;
  for (auto _ : state) {
    out = slots[slot].value;
    benchmark::DoNotOptimize(out);
    slot = (slot + 1) & 1023;
  }
}
BENCHMARK(BM_PlainCopy);

void BM_WriterRewrite(benchmark::State& state) {
  Fixture f(1024);
  Record value(Key{7});
  Table::Slot& slot = *f.writer.slots()[7];
  for (auto _ : state) {
    value.words[0] += 1;
    Table::rewriteValue(*f.writer.header(), slot, value);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_WriterRewrite);

// The same rewrite as one plain store of the value.
void BM_PlainRewrite(benchmark::State& state) {
  std::vector<Table::Slot> slots(1024);
  Record value(Key{7});
  Table::Slot& slot = slots[7];
  for (auto _ : state) {
    value.words[0] += 1;
    slot.value = value;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PlainRewrite);

void BM_AllocAndFree(benchmark::State& state) {
  Fixture f(1024);
  f.writer.freeSlot(100);
  for (auto _ : state) {
    uint32_t s = f.writer.alloc(42);
    Table::fillFreeSlot(*f.writer.slots()[s], Table::END, Record(Key{42}));
    f.writer.freeSlot(s);
  }
}
BENCHMARK(BM_AllocAndFree);

void BM_FillFromInitialSize(benchmark::State& state) {
  uint32_t entries = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    Fixture f(entries);
    benchmark::DoNotOptimize(f.writer.capacity());
  }
  state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_FillFromInitialSize)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// The same records appended to a std::vector that grows from empty.
void BM_VectorFill(benchmark::State& state) {
  uint32_t entries = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    std::vector<Table::Slot> slots;
    for (uint32_t i = 0; i < entries; ++i) slots.push_back(Table::Slot{{}, 0, Key{i}.hash(), Record(Key{i})});
    benchmark::DoNotOptimize(slots.data());
  }
  state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_VectorFill)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
