// The shadow's private copy against in-process maps, side by side in one
// run: lookups (hits and misses, keys in random order) in a table of 1k,
// 100k and 1M group-shaped records (a 4-byte address and an 8-byte
// interface id as key, 40-byte records) for
//   shadow         the value store's private structures: the slot array in
//                  private memory and its ShadowHashMap, looked up with the
//                  index's exact-key walk, as a value-store lookup does;
//   store          the value store itself (Quipu::ShadowStore::lookup: the
//                  delivery-cache checks, the index walk and the answer's
//                  version anchor), filled by a synchronisation walk over
//                  the files of a real table writer in this process;
//   unordered_map  std::unordered_map<Key, Record> with the same hash;
//   libcuckoo      libcuckoo::cuckoohash_map<Key, Record> with the same hash,
//                  read through find_fn (no copy of the record);
//   absl           absl::flat_hash_map<Key, Record> with the same hash,
//                  reserved (when Abseil is found).
// Every loop adds a field of the record it found, so no lookup is dead.
//
// Then the memory each uses per entry: private dirty bytes of a fresh child
// process (/proc/self/smaps_rollup) after it built the structure, less
// before, over the number of entries, at 100k and 1M entries, for the value
// shadow, the key shadow (keys-only slots and the same index) and
// std::unordered_map<Key, Record>. The shadows' slot arrays are measured at
// the exact entry count and at the next power of two, which is where a
// writer's slot file that grew by doubling stands (the private array is
// always as large as the shared file).
//
// Every benchmark runs five times, all repetitions interleaved in random
// order, and the summary after the run gives the median ns per lookup of
// each and the ratios. The store's tables live in a directory of this run's
// own under QUIPU_SHM_DIR, or /dev/shm when that is not set.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "BenchSummary.h"
#include "Mem/Local.h"
#include "Quipu/Operations.h"
#include "Quipu/QuipuReader.h"
#include "Quipu/QuipuWriter.h"
#include "Quipu/ReaderCounters.h"
#include "Quipu/RootPath.h"
#include "Quipu/ShadowHashMap.h"
#include "Quipu/ShadowSlots.h"
#include "Quipu/ShadowStore.h"
#include "Quipu/SlotCounters.h"
#include "../tests/Quipu/shadow/GroupRecords.h"

#ifdef IGMP_BENCH_LIBCUCKOO
#include <libcuckoo/cuckoohash_map.hh>
#endif
#ifdef IGMP_BENCH_ABSL
#include <absl/container/flat_hash_map.h>
#endif

namespace {

Dovra::Platform::DebugHandler& handler() { return Dovra::Platform::namedDebugHandler("ShadowIndexBench"); }

using Key = ShadowTest::GroupKey;
using Record = ShadowTest::GroupRecord;

struct KeyHash {
  size_t operator()(Key const& k) const { return k.hash(); }
};

using Ops = Quipu::Ops<Key, Record>;

// Entry i: group 224.0.0.0 + i / 48 on interface Ethernet(i % 48 + 1); a
// miss asks for interface 49 or above, which no entry uses.
Key keyOf(uint32_t i) { return ShadowTest::groupKey(i / 48, i % 48 + 1); }
Key missOf(uint32_t i) { return ShadowTest::groupKey(i / 48, i % 48 + 49); }
Record recordOf(uint32_t i) {
  Record r(keyOf(i));
  r.filterMode = i & 1;
  r.creationTime = i;
  return r;
}

// The store's private structures: the slot array in a block of private
// memory, every slot constructed empty, and the index over the used ones.
template <typename Slot>
struct PrivateCopy {
  Ops ops;
  Quipu::ReaderCounters stats;
  Quipu::SlotCounters<Record> occupancy{handler()};
  Quipu::ShadowHashMap<Key, Record, Slot, Ops> index{handler(), &stats, &occupancy, &ops};
  Mem::Local block{handler(), false, Mem::Local::LOCAL_DEFAULT_FLAGS};
  Slot* slots = nullptr;

  PrivateCopy(uint32_t n, uint32_t capacity) {
    if (!index.initialize()) throw std::bad_alloc();
    slots = static_cast<Slot*>(block.resize(Mem::multiplyOverflowCheck(capacity, sizeof(Slot))));
    if (slots == nullptr) throw std::bad_alloc();
    for (uint32_t i = 0; i < capacity; ++i) new (&slots[i]) Slot(ops);
    for (uint32_t i = 0; i < n; ++i) {
      if constexpr (Slot::holdsValue) {
        slots[i].value = recordOf(i);
      } else {
        slots[i].key = keyOf(i);
      }
      index.write(i, slots[i], true);
    }
  }
};

using ValueSlot = Quipu::ValueShadowSlot<Key, Record, Ops>;
using KeySlot = Quipu::KeyShadowSlot<Key, Record, Ops>;

struct ShadowMap {
  PrivateCopy<ValueSlot> copy;
  explicit ShadowMap(uint32_t n) : copy(n, n) {}
  Record const* find(Key const& k) const {
    ValueSlot const* s = copy.index.find(k);
    return s == nullptr ? nullptr : &s->value;
  }
  template <typename F>
  bool read(Key const& k, F const& f) const {
    Record const* r = find(k);
    if (r != nullptr) f(*r);
    return r != nullptr;
  }
};

// The value store over a table that a writer in this process filled with
// the n records; the store took them in by one synchronisation walk.
struct StoreMap {
  struct Front {
    Quipu::Notify<Key, Record> active;
    Quipu::Notify<Key, Record> const& notifySet() const { return active; }
  };
  struct NoQueue {
    bool validateNotif() const { return true; }
  };
  using TableWriter = Quipu::QuipuWriter<Key, Record, Ops>;
  using TableReader = Quipu::QuipuReader<Key, Record, Ops>;
  using Store = Quipu::ShadowStore<Key, Record, Quipu::ValueShadowSlot<Key, Record, Ops, Front>, Ops,
                                   Quipu::ValueShadowCache<Key, Record, Ops>, Front, TableReader, NoQueue>;

  std::string name;
  std::unique_ptr<TableWriter> writer;
  std::unique_ptr<TableReader> reader;
  NoQueue queue;
  Front front;
  std::unique_ptr<Store> store;

  explicit StoreMap(uint32_t n) : name("bench/store" + std::to_string(n)) {
    Quipu::MapDescriptor md;
    md.localMem = false;
    md.maxSize = 1u << 21;
    writer = std::make_unique<TableWriter>(handler(), name, Ops(), md, "ShadowIndexBench");
    writer->initialize();
    for (uint32_t i = 0; i < n; ++i) writer->write(recordOf(i), true);
    reader = std::make_unique<TableReader>(handler(), name, Ops());
    store = std::make_unique<Store>(handler(), reader.get(), &queue, &front, false);
    if (!reader->initialize() || !store->initialize()) throw std::runtime_error("cannot attach to " + name);
    reader->slotTable().doResize();
    reader->bucketTable().doResize();
    for (uint32_t s = reader->capacity(); s-- > 0;) store->doSlot(s, Store::SYNC_SEQUENCE, false);
    if (reader->counters().members != n) throw std::runtime_error("the walk missed entries of " + name);
  }
  template <typename F>
  bool read(Key const& k, F const& f) const {
    bool found = false;
    Record const& r = store->lookup(k, found, nullptr);
    if (found) f(r);
    return found;
  }
};

struct StdMap {
  std::unordered_map<Key, Record, KeyHash> map;
  explicit StdMap(uint32_t n) {
    map.reserve(n);
    for (uint32_t i = 0; i < n; ++i) map.emplace(keyOf(i), recordOf(i));
  }
  template <typename F>
  bool read(Key const& k, F const& f) const {
    auto it = map.find(k);
    if (it == map.end()) return false;
    f(it->second);
    return true;
  }
};

#ifdef IGMP_BENCH_LIBCUCKOO
struct CuckooMap {
  libcuckoo::cuckoohash_map<Key, Record, KeyHash> map;
  explicit CuckooMap(uint32_t n) {
    map.reserve(n);
    for (uint32_t i = 0; i < n; ++i) map.insert(keyOf(i), recordOf(i));
  }
  template <typename F>
  bool read(Key const& k, F const& f) const {
    return map.find_fn(k, f);
  }
};
#endif

#ifdef IGMP_BENCH_ABSL
struct AbslMap {
  absl::flat_hash_map<Key, Record, KeyHash> map;
  explicit AbslMap(uint32_t n) {
    map.reserve(n);
    for (uint32_t i = 0; i < n; ++i) map.emplace(keyOf(i), recordOf(i));
  }
  template <typename F>
  bool read(Key const& k, F const& f) const {
    auto it = map.find(k);
    if (it == map.end()) return false;
    f(it->second);
    return true;
  }
};
#endif

// One structure of each kind and size, built on first use and kept, since
// the repetitions of all benchmarks run interleaved.
template <typename M>
M const& instance(uint32_t n) {
  static std::map<uint32_t, std::unique_ptr<M>> held;
  auto& m = held[n];
  if (!m) m = std::make_unique<M>(n);
  return *m;
}

// The entry numbers in a random order, the same for every map.
std::vector<uint32_t> const& order(uint32_t n) {
  static std::map<uint32_t, std::vector<uint32_t>> orders;
  auto& o = orders[n];
  if (o.empty()) {
    o.resize(n);
    std::iota(o.begin(), o.end(), 0u);
    std::shuffle(o.begin(), o.end(), std::mt19937(n));
  }
  return o;
}

template <typename M, bool hits>
void lookupBench(benchmark::State& state) {
  auto const n = static_cast<uint32_t>(state.range(0));
  M const& map = instance<M>(n);
  std::vector<uint32_t> const& ids = order(n);
  // The keys asked for, made before the loop so that it times lookups only.
  std::vector<Key> keys(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) keys[i] = hits ? keyOf(ids[i]) : missOf(ids[i]);
  uint64_t sum = 0, found = 0;
  size_t i = 0;
  for (auto _ : state) {
    found += map.read(keys[i], [&](Record const& r) { sum += r.filterMode + 1; });
    if (++i == keys.size()) i = 0;
  }
  benchmark::DoNotOptimize(sum);
  if (found != (hits ? uint64_t(state.iterations()) : 0u)) state.SkipWithError("wrong lookup results");
}

// Private dirty bytes of this process, from /proc/self/smaps_rollup.
int64_t privateDirtyBytes() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Private_Dirty:", 0) == 0) return std::stoll(line.substr(14)) * 1024;
  }
  return -1;
}

// Bytes per entry that `build` leaves dirty, measured in a child process so
// that nothing earlier in this process (heap pages, earlier structures)
// blurs the figure.
template <typename Build>
double bytesPerEntry(uint32_t n, Build const& build) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    int64_t before = privateDirtyBytes();
    auto held = build(n);
    int64_t after = privateDirtyBytes();
    double per = double(after - before) / double(n);
    benchmark::DoNotOptimize(held);
    ssize_t w = ::write(fds[1], &per, sizeof per);
    ::_exit(w == sizeof per ? 0 : 1);
  }
  ::close(fds[1]);
  double per = -1;
  if (::read(fds[0], &per, sizeof per) != sizeof per) per = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return per;
}

uint32_t powerOfTwoAtLeast(uint32_t n) {
  uint32_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

using Bench::SummaryReporter;

std::vector<std::string> const MAPS = {"shadow", "store", "unordered_map", "libcuckoo", "absl"};
std::vector<int64_t> const SIZES = {1000, 100000, 1000000};

template <typename M>
void registerMap(std::string const& name) {
  for (int64_t n : SIZES) {
    benchmark::RegisterBenchmark((name + "/hit").c_str(), lookupBench<M, true>)->Arg(n)->MinTime(0.5);
    benchmark::RegisterBenchmark((name + "/miss").c_str(), lookupBench<M, false>)->Arg(n)->MinTime(0.5);
  }
}

void printSummary(SummaryReporter const& reporter) {
  auto figure = [&](std::string const& map, std::string const& kind, int64_t n) {
    return reporter.median(map + "/" + kind + "/" + std::to_string(n));
  };
  std::printf("\nns per lookup, median of the repetitions (keys in random order)\n%-5s %8s", "", "entries");
  for (auto const& m : MAPS) std::printf(" %14s", m.c_str());
  std::printf("   shadow/unordered_map  store/unordered_map  shadow/libcuckoo  shadow/absl  store/absl\n");
  for (std::string kind : {"hit", "miss"}) {
    for (int64_t n : SIZES) {
      std::printf("%-5s %8lld", kind.c_str(), (long long)n);
      for (auto const& m : MAPS) {
        double f = figure(m, kind, n);
        if (f < 0) {
          std::printf(" %14s", "-");
        } else {
          std::printf(" %14.1f", f);
        }
      }
      double s = figure("shadow", kind, n), u = figure("unordered_map", kind, n), c = figure("libcuckoo", kind, n);
      double st = figure("store", kind, n);
      std::printf("   %20.2f", u > 0 ? s / u : -1.0);
      std::printf(" %20.2f", u > 0 ? st / u : -1.0);
      std::printf("  %16.2f", c > 0 ? s / c : -1.0);
      double a = figure("absl", kind, n);
      std::printf("  %11.2f  %10.2f\n", a > 0 ? s / a : -1.0, a > 0 ? st / a : -1.0);
    }
  }

  std::printf("\nprivate dirty bytes per entry (record %zu bytes, key %zu bytes)\n", sizeof(Record), sizeof(Key));
  std::printf("%8s %22s %22s %22s %22s %14s\n", "entries", "value shadow (exact)", "value shadow (pow2)",
              "key shadow (exact)", "key shadow (pow2)", "unordered_map");
  for (uint32_t n : {100000u, 1000000u}) {
    uint32_t p = powerOfTwoAtLeast(n);
    double ve = bytesPerEntry(n, [](uint32_t k) { return std::make_unique<PrivateCopy<ValueSlot>>(k, k); });
    double vp = bytesPerEntry(n, [p](uint32_t k) { return std::make_unique<PrivateCopy<ValueSlot>>(k, p); });
    double ke = bytesPerEntry(n, [](uint32_t k) { return std::make_unique<PrivateCopy<KeySlot>>(k, k); });
    double kp = bytesPerEntry(n, [p](uint32_t k) { return std::make_unique<PrivateCopy<KeySlot>>(k, p); });
    double um = bytesPerEntry(n, [](uint32_t k) {
      auto m = std::make_unique<std::unordered_map<Key, Record, KeyHash>>();
      for (uint32_t i = 0; i < k; ++i) m->emplace(keyOf(i), recordOf(i));
      return m;
    });
    std::printf("%8u %22.1f %22.1f %22.1f %22.1f %14.1f\n", n, ve, vp, ke, kp, um);
  }
  std::printf("(slot sizes: value %zu bytes, key %zu bytes; the pow2 columns hold the array at %s)\n",
              sizeof(ValueSlot), sizeof(KeySlot), "the next power of two of slots");
}

}  // namespace

int main(int argc, char** argv) {
  // Five repetitions of every benchmark in random order, so that a busy
  // machine slows all maps alike; flags given on the command line win.
  if (!Bench::initializeWithDefaults(argc, argv,
                                     {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"})) {
    return 1;
  }
  std::string const base = Bench::tableDirectory("shadowindexbench");
  Quipu::RootPath::baseDirectoryIs(base);
  registerMap<ShadowMap>("shadow");
  registerMap<StoreMap>("store");
  registerMap<StdMap>("unordered_map");
#ifdef IGMP_BENCH_LIBCUCKOO
  registerMap<CuckooMap>("libcuckoo");
#endif
#ifdef IGMP_BENCH_ABSL
  registerMap<AbslMap>("absl");
#endif
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printSummary(reporter);
  benchmark::Shutdown();
  std::filesystem::remove_all(base);
  return 0;
}
