// The shared-memory table's writer side by side with the maps a user would
// pick instead, in one run: insert, overwrite, remove and lookup of 1k, 100k
// and 1M records of 40 bytes (the group record's size), for
//
//   quipu          the table's writer over shared files, with its notification
//                  queue, growing from its first page by doubling and shrinking
//                  as it empties (its default)
//   unordered_map  std::unordered_map
//   lmdb           LMDB, one put or delete per write transaction, syncing off
//                  (MDB_NOSYNC | MDB_NOMETASYNC); gets in one read transaction
//   lmdb-writemap  the same with MDB_WRITEMAP: its fastest setting that still
//                  keeps a crashed writer's data (the map is written in place)
//   libcuckoo      a libcuckoo map
//   floor          lookups only: what the table's format costs at the least,
//                  two dependent loads (a bucket word, then the slot it names)
//                  over shared arrays of the table's sizes
//
// in two regimes:
//
//   throughput     the keys of a run in random order, each operation
//                  independent of the one before, so the processor overlaps
//                  the memory reads of several;
//   latency        each operation's key is the one the value it wrote, read or
//                  removed names (the records form a random cycle), so no
//                  operation starts before the one before has finished: what
//                  an operation costs a writer that handles one event at a
//                  time. A map whose interface gives no such value for an
//                  operation is left out of that row.
//
// Every loop uses what it reads. After the run a summary gives each figure in
// ns per operation with quipu's ratio to each peer, computed from the medians
// when --benchmark_repetitions is given, and the bytes of shared memory the
// table uses per record. LMDB and libcuckoo are optional: without their
// headers (and library) the build leaves them out.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "BenchRecords.h"
#include "Dovra/EventLoop.h"
#include "Quipu/QuipuWriter.h"
#include "Quipu/RootPath.h"

#ifdef IGMP_BENCH_LMDB
#include <lmdb.h>
#endif
#ifdef IGMP_BENCH_LIBCUCKOO
#include <libcuckoo/cuckoohash_map.hh>
#endif

namespace {

using Bench::Key;
using Bench::Record;

Dovra::Platform::DebugHandler& handler() { return Dovra::Platform::namedDebugHandler("TableCompareBench"); }

std::string makeDirectory(char const* what) {
  std::string pattern = std::string("/dev/shm/") + what + "-XXXXXX";
  if (!std::filesystem::is_directory("/dev/shm")) pattern = std::string("/tmp/") + what + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  return ::mkdtemp(buffer.data());
}

// The keys 1..n in a random cycle: a run visits them in cycle order, and
// each record names the key after its own in words[0].
struct Cycle {
  std::vector<uint32_t> order;
  std::unordered_map<uint32_t, uint32_t> nextOf;
  explicit Cycle(uint32_t n) : order(n) {
    std::iota(order.begin(), order.end(), 1u);
    std::shuffle(order.begin(), order.end(), std::minstd_rand(n));
    nextOf.reserve(n);
    for (uint32_t i = 0; i < n; ++i) nextOf[order[i]] = order[(i + 1) % n];
  }
  Record record(uint32_t id, uint32_t generation) const {
    Record r{Key{id}};
    r.words[0] = nextOf.at(id);
    for (uint32_t i = 1; i < 9; ++i) r.words[i] = generation + i;
    return r;
  }
};

// The records of a cycle, built before the timed loops.
std::vector<Record> recordsOf(Cycle const& cycle, uint32_t generation) {
  std::vector<Record> out;
  out.reserve(cycle.order.size());
  for (uint32_t id : cycle.order) out.push_back(cycle.record(id, generation));
  return out;
}

// Each map: put returns words[0] of the value as stored, remove that of the
// value removed, get copies the value out. A map whose interface cannot give
// such a word from the stored value sets the matching `chains` flag false.
struct QuipuMap {
  using Ops = Quipu::Ops<Key, Record>;
  using Writer = Quipu::QuipuWriter<Key, Record, Ops>;
  using Table = Quipu::SlotTable<Record>;
  static constexpr char const* NAME = "bench/table";
  static constexpr bool chainsPut = true, chainsRemove = true, chainsGet = true;
  std::string base = makeDirectory("quipubench");
  std::unique_ptr<Writer> writer;

  QuipuMap() {
    Quipu::RootPath::baseDirectoryIs(base);
    Quipu::MapDescriptor md;  // shrinking and pruning as by default
    md.localMem = false;
    md.maxSize = 1u << 21;  // grows by doubling up to 2M records
    writer = std::make_unique<Writer>(handler(), NAME, Ops(), md, "TableCompareBench");
    writer->initialize();
  }
  ~QuipuMap() {
    writer->cleanup();
    writer.reset();
    Dovra::Platform::EventLoop::current().runOnce(0);
    std::filesystem::remove_all(base);
    Quipu::RootPath::baseDirectoryIs("");
  }
  uint32_t put(Record const& r) { return writer->write(r, true)->words[0]; }
  uint32_t remove(uint32_t id) {
    Record removed;
    writer->remove(Key{id}, &removed);
    return removed.words[0];
  }
  bool get(uint32_t id, Record& out) const {
    bool found = false;
    Record const* p = writer->lookup(Key{id}, found, nullptr);
    std::memcpy(static_cast<void*>(&out), p, sizeof out);
    return found;
  }
  void beginReads() {}
  void endReads() {}
  // Bytes of the slot and bucket files in use.
  uint64_t sharedBytes() const {
    return Table::bytesFor(writer->capacity()) + Quipu::BucketTable::bytesFor(writer->hashMap().numBuckets());
  }
};

struct Fmix {
  size_t operator()(uint32_t k) const { return Dovra::Util::fmix32(k); }
};

struct StdMap {
  static constexpr bool chainsPut = true, chainsRemove = true, chainsGet = true;
  std::unordered_map<uint32_t, Record, Fmix> map;
  uint32_t put(Record const& r) { return map.insert_or_assign(r.key().id, r).first->second.words[0]; }
  uint32_t remove(uint32_t id) {
    auto it = map.find(id);
    uint32_t const word = it->second.words[0];
    map.erase(it);
    return word;
  }
  bool get(uint32_t id, Record& out) const {
    auto it = map.find(id);
    if (it == map.end()) return false;
    out = it->second;
    return true;
  }
  void beginReads() {}
  void endReads() {}
};

#ifdef IGMP_BENCH_LMDB
template <unsigned EXTRA_FLAGS>
struct LmdbMap {
  static constexpr bool chainsPut = false, chainsRemove = false, chainsGet = true;
  std::string path = makeDirectory("lmdbbench");
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  MDB_txn* reads = nullptr;

  LmdbMap() {
    check(mdb_env_create(&env), "mdb_env_create");
    check(mdb_env_set_mapsize(env, size_t(1) << 30), "mdb_env_set_mapsize");
    check(mdb_env_open(env, path.c_str(), MDB_NOSYNC | MDB_NOMETASYNC | MDB_NOTLS | EXTRA_FLAGS, 0600),
          "mdb_env_open");
    MDB_txn* txn;
    check(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
    check(mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &dbi), "mdb_dbi_open");
    check(mdb_txn_commit(txn), "mdb_txn_commit");
  }
  ~LmdbMap() {
    mdb_env_close(env);
    std::filesystem::remove_all(path);
  }
  static void check(int rc, char const* what) {
    if (rc != 0) {
      std::fprintf(stderr, "%s: %s\n", what, mdb_strerror(rc));
      std::abort();
    }
  }
  uint32_t put(Record const& r) {
    MDB_txn* txn;
    check(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
    uint32_t id = r.key().id;
    MDB_val k{sizeof id, &id}, v{sizeof r, const_cast<Record*>(&r)};
    check(mdb_put(txn, dbi, &k, &v, 0), "mdb_put");
    check(mdb_txn_commit(txn), "mdb_txn_commit");
    return r.words[0];
  }
  uint32_t remove(uint32_t id) {
    MDB_txn* txn;
    check(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
    MDB_val k{sizeof id, &id};
    int rc = mdb_del(txn, dbi, &k, nullptr);
    if (rc != MDB_NOTFOUND) check(rc, "mdb_del");
    check(mdb_txn_commit(txn), "mdb_txn_commit");
    return 0;
  }
  void beginReads() { check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &reads), "mdb_txn_begin"); }
  void endReads() {
    mdb_txn_abort(reads);
    reads = nullptr;
  }
  bool get(uint32_t id, Record& out) const {
    MDB_val k{sizeof id, &id}, v;
    if (mdb_get(reads, dbi, &k, &v) != 0) return false;
    std::memcpy(&out, v.mv_data, sizeof out);
    return true;
  }
};
using LmdbPlain = LmdbMap<0>;
using LmdbWritemap = LmdbMap<MDB_WRITEMAP>;
#endif

#ifdef IGMP_BENCH_LIBCUCKOO
struct CuckooMap {
  static constexpr bool chainsPut = false, chainsRemove = true, chainsGet = true;
  libcuckoo::cuckoohash_map<uint32_t, Record, Fmix> map;
  uint32_t put(Record const& r) {
    map.insert_or_assign(r.key().id, r);
    return r.words[0];
  }
  uint32_t remove(uint32_t id) {
    uint32_t word = 0;
    map.erase_fn(id, [&word](Record& v) {
      word = v.words[0];
      return true;
    });
    return word;
  }
  bool get(uint32_t id, Record& out) const { return map.find(id, out); }
  void beginReads() {}
  void endReads() {}
};
#endif

// The format's floor: n keys' bucket words (the table's bucket count for n
// records) naming slots of the table's size in the table's slot array (its
// capacity for n records), both in shared files. A lookup hashes the key,
// reads its bucket word, then the slot it names. Keys whose bucket another
// key took first are left out, so that every bucket word names its own key's
// slot and the cycle visits every array place once.
struct Floor {
  static constexpr bool chainsGet = true;
  using Slot = Quipu::SlotTable<Record>::Slot;
  struct Mapping {
    void* base = nullptr;
    size_t bytes = 0;
    Mapping(std::string const& path, size_t size) : bytes(size) {
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::ftruncate(fd, off_t(size)) != 0) std::abort();
      base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      ::close(fd);
      ::unlink(path.c_str());
      if (base == MAP_FAILED) std::abort();
    }
    ~Mapping() { ::munmap(base, bytes); }
  };
  std::string dir = makeDirectory("floorbench");
  uint32_t mask;
  std::vector<uint32_t> keys;  // the keys kept, in cycle order
  std::unique_ptr<Mapping> buckets, slots;

  explicit Floor(Cycle const& cycle) {
    uint32_t const n = uint32_t(cycle.order.size());
    uint32_t count = 2;
    while (count < n) count <<= 1;  // buckets double while records outnumber them
    uint32_t capacity = std::max<uint32_t>(Quipu::SlotTable<Record>::initialSlotCount(), 1);
    while (capacity < n) capacity <<= 1;  // slots double below maxSize
    mask = count - 1;
    buckets = std::make_unique<Mapping>(dir + "/buckets", size_t(count) * 8);
    slots = std::make_unique<Mapping>(dir + "/slots", size_t(capacity) * sizeof(Slot));
    auto* words = static_cast<uint64_t*>(buckets->base);
    auto* array = static_cast<Slot*>(slots->base);
    std::vector<bool> taken(count);
    for (uint32_t id : cycle.order) {
      uint32_t b = Key{id}.hash() & mask;
      if (taken[b]) continue;
      taken[b] = true;
      keys.push_back(id);
    }
    // Slot places in random order, as the table allocates them in insertion
    // order and reaches them in hash order.
    std::vector<uint32_t> place(capacity);
    std::iota(place.begin(), place.end(), 0u);
    std::shuffle(place.begin(), place.end(), std::minstd_rand(capacity));
    for (size_t i = 0; i < keys.size(); ++i) {
      uint32_t const s = place[i];
      words[Key{keys[i]}.hash() & mask] = uint64_t(s) << 32;
      array[s].status = 1;
      array[s].value = Record{Key{keys[i]}};
      array[s].value.words[0] = keys[(i + 1) % keys.size()];
    }
  }
  ~Floor() {
    buckets.reset();
    slots.reset();
    std::filesystem::remove_all(dir);
  }
  bool get(uint32_t id, Record& out) const {
    uint64_t const word = static_cast<uint64_t const*>(buckets->base)[Key{id}.hash() & mask];
    Slot const& slot = static_cast<Slot const*>(slots->base)[word >> 32];
    std::memcpy(static_cast<void*>(&out), &slot.value, sizeof out);
    return slot.status != 0;
  }
};

enum class Regime { throughput, latency };

// Fills m in ascending key order: where a map keeps a record has nothing to
// do with the order in which a run visits them.
template <typename M>
void fill(M& m, Cycle const& cycle) {
  for (uint32_t id = 1; id <= cycle.order.size(); ++id) benchmark::DoNotOptimize(m.put(cycle.record(id, 0)));
}

// Runs op(i, key) -> word over the cycle: in throughput with key = order[i],
// the words only summed; in latency with key = the word the operation before
// gave (which is order[i] again, but known only once it has finished).
template <typename Op>
void runCycle(Regime regime, std::vector<uint32_t> const& order, Op op) {
  if (regime == Regime::throughput) {
    uint64_t sum = 0;
    for (size_t i = 0; i < order.size(); ++i) sum += op(i, order[i]);
    benchmark::DoNotOptimize(sum);
  } else {
    uint32_t key = order[0];
    for (size_t i = 0; i < order.size(); ++i) key = op(i, key);
    benchmark::DoNotOptimize(key);
  }
}

// Where the record of `key` lies among the records in cycle order: i, but
// computed from `key`, so that in latency a put waits for the word the one
// before gave, without a lookup of its own.
size_t at(Cycle const& cycle, size_t i, uint32_t key) { return i + (key - cycle.order[i]); }

int64_t iterationsFor(int64_t n) { return std::max<int64_t>(1, 300000 / n); }

// Bytes of shared memory per record of the table at each size.
std::map<uint32_t, double> sharedBytesPerRecord;

template <typename M>
void insertBench(benchmark::State& state, Regime regime) {
  uint32_t n = uint32_t(state.range(0));
  Cycle cycle(n);
  auto const records = recordsOf(cycle, 0);
  for (auto _ : state) {
    state.PauseTiming();
    auto m = std::make_unique<M>();
    state.ResumeTiming();
    runCycle(regime, cycle.order, [&](size_t i, uint32_t key) { return m->put(records[at(cycle, i, key)]); });
    state.PauseTiming();
    if constexpr (std::is_same_v<M, QuipuMap>) sharedBytesPerRecord[n] = double(m->sharedBytes()) / n;
    m.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

template <typename M>
void overwriteBench(benchmark::State& state, Regime regime) {
  uint32_t n = uint32_t(state.range(0));
  Cycle cycle(n);
  M m;
  fill(m, cycle);
  std::vector<Record> generations[2] = {recordsOf(cycle, 1), recordsOf(cycle, 2)};
  uint32_t round = 0;
  for (auto _ : state) {
    auto const& records = generations[round++ & 1];
    runCycle(regime, cycle.order, [&](size_t i, uint32_t key) { return m.put(records[at(cycle, i, key)]); });
  }
  state.SetItemsProcessed(state.iterations() * n);
}

template <typename M>
void removeBench(benchmark::State& state, Regime regime) {
  uint32_t n = uint32_t(state.range(0));
  Cycle cycle(n);
  for (auto _ : state) {
    state.PauseTiming();
    auto m = std::make_unique<M>();
    fill(*m, cycle);
    state.ResumeTiming();
    runCycle(regime, cycle.order, [&](size_t, uint32_t key) { return m->remove(key); });
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

template <typename M>
void lookupBench(benchmark::State& state, Regime regime) {
  uint32_t n = uint32_t(state.range(0));
  Cycle cycle(n);
  M m;
  fill(m, cycle);
  uint64_t found = 0;
  Record out;
  for (auto _ : state) {
    m.beginReads();
    runCycle(regime, cycle.order, [&](size_t, uint32_t key) {
      found += m.get(key, out);
      return out.words[0];
    });
    m.endReads();
  }
  if (found != uint64_t(state.iterations()) * n) state.SkipWithError("lookups missed");
  state.SetItemsProcessed(state.iterations() * n);
}

void floorBench(benchmark::State& state, Regime regime) {
  uint32_t n = uint32_t(state.range(0));
  Cycle cycle(n);
  Floor floor(cycle);
  uint64_t found = 0;
  Record out;
  for (auto _ : state) {
    runCycle(regime, floor.keys, [&](size_t, uint32_t key) {
      found += floor.get(key, out);
      return out.words[0];
    });
  }
  if (found != uint64_t(state.iterations()) * floor.keys.size()) state.SkipWithError("lookups missed");
  // Per kept key: a third of the keys share a bucket with another.
  state.counters["keys"] = double(floor.keys.size());
  state.SetItemsProcessed(int64_t(state.iterations() * floor.keys.size()));
}

// Keeps every run's time per operation for the summary: the median of the
// repetitions when there are several, else the single run.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  // "<map>/<operation>/<regime>/<records>" -> ns per operation
  std::map<std::string, double> nsPerOp;

  void ReportRuns(std::vector<Run> const& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (auto const& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      bool const median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      if (run.run_type == Run::RT_Iteration && run.repetitions > 1) continue;
      std::string const name = run.run_name.function_name + "/" + run.run_name.args;
      // Items per run: the records, or the floor's kept keys.
      auto keys = run.counters.find("keys");
      double const items =
          keys != run.counters.end() ? keys->second.value : std::stod(run.run_name.args.substr(0, run.run_name.args.find('/')));
      nsPerOp[name] = run.real_accumulated_time * 1e9 / double(run.iterations) / items;
    }
  }
};

std::vector<std::string> const PEERS = {"unordered_map", "lmdb", "lmdb-writemap", "libcuckoo", "floor"};
std::vector<std::string> const OPERATIONS = {"insert", "overwrite", "remove", "lookup"};
std::vector<std::string> const REGIMES = {"throughput", "latency"};
std::vector<int64_t> const SIZES = {1000, 100000, 1000000};

template <typename M>
void registerMap(std::string const& name) {
  for (int r = 0; r < 2; ++r) {
    Regime const regime = r == 0 ? Regime::throughput : Regime::latency;
    std::string const suffix = "/" + REGIMES[r];
    for (int64_t n : SIZES) {
      auto add = [&](std::string const& op, auto fn) {
        benchmark::RegisterBenchmark((name + "/" + op + suffix).c_str(), fn, regime)
            ->Arg(n)
            ->Iterations(iterationsFor(n))
            ->Unit(benchmark::kMillisecond);
      };
      bool const all = regime == Regime::throughput;
      if (all || M::chainsPut) add("insert", insertBench<M>);
      if (all || M::chainsPut) add("overwrite", overwriteBench<M>);
      if (all || M::chainsRemove) add("remove", removeBench<M>);
      if (all || M::chainsGet) add("lookup", lookupBench<M>);
    }
  }
}

void printSummary(SummaryReporter const& reporter) {
  auto figure = [&](std::string const& map, std::string const& op, std::string const& regime, int64_t n) {
    auto it = reporter.nsPerOp.find(map + "/" + op + "/" + regime + "/" + std::to_string(n));
    return it == reporter.nsPerOp.end() ? -1.0 : it->second;
  };
  for (auto const& regime : REGIMES) {
    std::printf("\n%s: ns per operation, and quipu's figure over each peer's\n", regime.c_str());
    std::printf("%-10s %8s %9s", "operation", "records", "quipu");
    for (auto const& p : PEERS) std::printf(" %14s", p.c_str());
    std::printf("   ratios\n");
    for (auto const& op : OPERATIONS) {
      for (int64_t n : SIZES) {
        double const q = figure("quipu", op, regime, n);
        std::printf("%-10s %8lld", op.c_str(), (long long)n);
        if (q < 0) {
          std::printf(" %9s", "-");
        } else {
          std::printf(" %9.1f", q);
        }
        std::string ratios;
        for (auto const& p : PEERS) {
          double const f = figure(p, op == "lookup" && p == "floor" ? "lookup" : op, regime, n);
          if (f < 0) {
            std::printf(" %14s", "-");
            continue;
          }
          std::printf(" %14.1f", f);
          if (q >= 0 && f > 0) {
            char text[64];
            std::snprintf(text, sizeof text, " /%s %.2f", p.c_str(), q / f);
            ratios += text;
          }
        }
        if (op == "overwrite") {
          double const l = figure("quipu", "lookup", regime, n);
          if (q >= 0 && l > 0) {
            char text[64];
            std::snprintf(text, sizeof text, " /its-lookup %.2f", q / l);
            ratios += text;
          }
        }
        std::printf("  %s\n", ratios.c_str());
      }
    }
  }
  std::printf("\nshared memory of the table (slot and bucket files in use) per record:\n");
  for (auto const& [n, bytes] : sharedBytesPerRecord)
    std::printf("  %8u records: %.1f bytes (record %zu bytes)\n", n, bytes, sizeof(Record));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  registerMap<QuipuMap>("quipu");
  registerMap<StdMap>("unordered_map");
#ifdef IGMP_BENCH_LMDB
  registerMap<LmdbPlain>("lmdb");
  registerMap<LmdbWritemap>("lmdb-writemap");
#endif
#ifdef IGMP_BENCH_LIBCUCKOO
  registerMap<CuckooMap>("libcuckoo");
#endif
  for (int r = 0; r < 2; ++r) {
    for (int64_t n : SIZES) {
      benchmark::RegisterBenchmark(("floor/lookup/" + REGIMES[r]).c_str(), floorBench,
                                   r == 0 ? Regime::throughput : Regime::latency)
          ->Arg(n)
          ->Iterations(iterationsFor(n))
          ->Unit(benchmark::kMillisecond);
    }
  }
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printSummary(reporter);
  benchmark::Shutdown();
  return 0;
}
