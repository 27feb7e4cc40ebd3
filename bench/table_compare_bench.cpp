// The shared-memory table against other maps, side by side in one run:
// insert, overwrite, remove and lookup of 1k, 100k and 1M records of 40
// bytes, for the table's writer (with its notification queue), std::unordered_map,
// LMDB (one put or delete per write transaction, syncing off; gets inside one
// read transaction) and a libcuckoo map; and lookups by a reader process
// while the table's files were written by another process. After the run a
// summary gives each figure in ns per operation with its ratio to the others,
// and the bytes of shared memory the table uses per record.
//
// LMDB and libcuckoo are optional: without their headers (and library) the
// build leaves them out and the summary shows "-".
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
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
#include "../tests/Quipu/support/ChainReader.h"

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

Record recordOf(uint32_t id, uint32_t generation) {
  Record r{Key{id}};
  for (uint32_t i = 0; i < 9; ++i) r.words[i] = generation + i;
  return r;
}

// The keys of a table of n records, and the same keys shuffled.
struct Keys {
  std::vector<uint32_t> ordered, shuffled;
  explicit Keys(uint32_t n) : ordered(n) {
    std::iota(ordered.begin(), ordered.end(), 1u);
    shuffled = ordered;
    std::shuffle(shuffled.begin(), shuffled.end(), std::minstd_rand(n));
  }
};

// The shared-memory table through its writer: every write also appends its
// notification to the queue files, as in any real table. Each map has a
// private base directory for its table.
struct QuipuMap {
  using Ops = Quipu::Ops<Key, Record>;
  using Writer = Quipu::QuipuWriter<Key, Record, Ops>;
  using Table = Quipu::SlotTable<Record>;
  static constexpr char const* NAME = "bench/table";
  std::string base;
  std::unique_ptr<Writer> writer;

  explicit QuipuMap(std::string const& dir = makeDirectory("quipubench")) : base(dir) {
    Quipu::RootPath::baseDirectoryIs(base);
    Quipu::MapDescriptor md;
    md.localMem = false;
    md.maxSize = 1u << 21;
    md.shrinkSlots = false;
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
  // The table's directory below `dir`.
  static std::string tableDirectory(std::string const& dir) { return dir + "/" + NAME; }
  void put(Record const& r) { writer->write(r, true); }
  void remove(uint32_t id) { writer->remove(Key{id}, nullptr); }
  bool get(uint32_t id, Record& out) const {
    bool found = false;
    writer->lookup(Key{id}, found, &out);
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
  std::unordered_map<uint32_t, Record, Fmix> map;
  void put(Record const& r) { map.insert_or_assign(r.key().id, r); }
  void remove(uint32_t id) { map.erase(id); }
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
struct LmdbMap {
  std::string path = makeDirectory("lmdbbench");
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  MDB_txn* reads = nullptr;

  LmdbMap() {
    check(mdb_env_create(&env), "mdb_env_create");
    check(mdb_env_set_mapsize(env, size_t(1) << 30), "mdb_env_set_mapsize");
    check(mdb_env_open(env, path.c_str(), MDB_NOSYNC | MDB_NOMETASYNC | MDB_NOTLS, 0600), "mdb_env_open");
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
  void put(Record const& r) {
    MDB_txn* txn;
    check(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
    uint32_t id = r.key().id;
    MDB_val k{sizeof id, &id}, v{sizeof r, const_cast<Record*>(&r)};
    check(mdb_put(txn, dbi, &k, &v, 0), "mdb_put");
    check(mdb_txn_commit(txn), "mdb_txn_commit");
  }
  void remove(uint32_t id) {
    MDB_txn* txn;
    check(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
    MDB_val k{sizeof id, &id};
    int rc = mdb_del(txn, dbi, &k, nullptr);
    if (rc != MDB_NOTFOUND) check(rc, "mdb_del");
    check(mdb_txn_commit(txn), "mdb_txn_commit");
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
#endif

#ifdef IGMP_BENCH_LIBCUCKOO
struct CuckooMap {
  libcuckoo::cuckoohash_map<uint32_t, Record, Fmix> map;
  void put(Record const& r) { map.insert_or_assign(r.key().id, r); }
  void remove(uint32_t id) { map.erase(id); }
  bool get(uint32_t id, Record& out) const { return map.find(id, out); }
  void beginReads() {}
  void endReads() {}
};
#endif

template <typename M>
void fill(M& m, Keys const& keys) {
  for (uint32_t id : keys.ordered) m.put(recordOf(id, 0));
}

int64_t iterationsFor(int64_t n) { return std::max<int64_t>(1, 300000 / n); }

// Bytes of shared memory per record of the table at each size.
std::map<uint32_t, double> sharedBytesPerRecord;

template <typename M>
void insertBench(benchmark::State& state) {
  uint32_t n = uint32_t(state.range(0));
  Keys keys(n);
  for (auto _ : state) {
    state.PauseTiming();
    auto m = std::make_unique<M>();
    state.ResumeTiming();
    fill(*m, keys);
    state.PauseTiming();
    if constexpr (std::is_same_v<M, QuipuMap>) sharedBytesPerRecord[n] = double(m->sharedBytes()) / n;
    m.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

template <typename M>
void overwriteBench(benchmark::State& state) {
  uint32_t n = uint32_t(state.range(0));
  Keys keys(n);
  M m;
  fill(m, keys);
  uint32_t generation = 0;
  for (auto _ : state) {
    ++generation;
    for (uint32_t id : keys.shuffled) m.put(recordOf(id, generation));
  }
  state.SetItemsProcessed(state.iterations() * n);
}

template <typename M>
void removeBench(benchmark::State& state) {
  uint32_t n = uint32_t(state.range(0));
  Keys keys(n);
  for (auto _ : state) {
    state.PauseTiming();
    auto m = std::make_unique<M>();
    fill(*m, keys);
    state.ResumeTiming();
    for (uint32_t id : keys.shuffled) m->remove(id);
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

template <typename M>
void lookupBench(benchmark::State& state) {
  uint32_t n = uint32_t(state.range(0));
  Keys keys(n);
  M m;
  fill(m, keys);
  Record out;
  uint64_t found = 0;
  for (auto _ : state) {
    m.beginReads();
    for (uint32_t id : keys.shuffled) found += m.get(id, out);
    m.endReads();
  }
  benchmark::DoNotOptimize(found);
  if (found != uint64_t(state.iterations()) * n) state.SkipWithError("lookups missed");
  state.SetItemsProcessed(state.iterations() * n);
}

// A writer process fills a table and leaves its files; this process maps
// them read-only and looks every key up through the reader tables.
void readerLookupBench(benchmark::State& state) {
  uint32_t n = uint32_t(state.range(0));
  Keys keys(n);
  std::string path = makeDirectory("quipureader");
  pid_t pid = ::fork();
  if (pid == 0) {
    // Leaves without destructors: the files stay for the reader.
    QuipuMap writer(path);
    fill(writer, keys);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  {
    Mem::RootPath root(handler(), QuipuMap::tableDirectory(path));
    QuipuTest::ChainReader<Key, Record> reader(handler(), root);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !reader.attach()) {
      state.SkipWithError("the writer process failed");
    } else {
      Record out;
      uint64_t found = 0;
      for (auto _ : state) {
        for (uint32_t id : keys.shuffled) found += reader.lookup(Key{id}, out);
      }
      if (found != uint64_t(state.iterations()) * n) state.SkipWithError("lookups missed");
      state.SetItemsProcessed(state.iterations() * n);
    }
    reader.detach();
  }
  std::filesystem::remove_all(path);
}

// Keeps every run's time per operation for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  // name "<map>/<operation>/<records>" -> ns per operation
  std::map<std::string, double> nsPerOp;

  void ReportRuns(std::vector<Run> const& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (auto const& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      std::string name = run.benchmark_name();
      name = name.substr(0, name.find("/iterations"));
      double n = std::stod(name.substr(name.rfind('/') + 1));
      nsPerOp[name] = run.real_accumulated_time * 1e9 / double(run.iterations) / n;
    }
  }
};

std::vector<std::string> const MAPS = {"quipu", "unordered_map", "lmdb", "libcuckoo"};
std::vector<std::string> const OPERATIONS = {"insert", "overwrite", "remove", "lookup", "readerLookup"};
std::vector<int64_t> const SIZES = {1000, 100000, 1000000};

template <typename M>
void registerMap(std::string const& name) {
  for (int64_t n : SIZES) {
    auto add = [&](std::string const& op, void (*fn)(benchmark::State&)) {
      benchmark::RegisterBenchmark((name + "/" + op).c_str(), fn)->Arg(n)->Iterations(iterationsFor(n))->Unit(
          benchmark::kMillisecond);
    };
    add("insert", insertBench<M>);
    add("overwrite", overwriteBench<M>);
    add("remove", removeBench<M>);
    add("lookup", lookupBench<M>);
  }
}

void printSummary(SummaryReporter const& reporter) {
  auto figure = [&](std::string const& map, std::string const& op, int64_t n) -> double {
    // The reader-process lookup is compared with the other maps' lookups.
    std::string o = op == "readerLookup" && map != "quipu" ? "lookup" : op;
    auto it = reporter.nsPerOp.find(map + "/" + o + "/" + std::to_string(n));
    return it == reporter.nsPerOp.end() ? -1.0 : it->second;
  };
  std::printf("\nns per operation (readerLookup: the table's reader process; other maps: their lookup)\n");
  std::printf("%-13s %8s", "operation", "records");
  for (auto const& m : MAPS) std::printf(" %14s", m.c_str());
  std::printf("   ratios a/b of a's figure to b's (qu quipu, un unordered_map, lm lmdb, li libcuckoo)\n");
  for (auto const& op : OPERATIONS) {
    for (int64_t n : SIZES) {
      std::printf("%-13s %8lld", op.c_str(), (long long)n);
      for (auto const& m : MAPS) {
        double f = figure(m, op, n);
        if (f < 0) {
          std::printf(" %14s", "-");
        } else {
          std::printf(" %14.1f", f);
        }
      }
      std::printf("  ");
      for (size_t a = 0; a < MAPS.size(); ++a) {
        for (size_t b = 0; b < MAPS.size(); ++b) {
          double fa = figure(MAPS[a], op, n), fb = figure(MAPS[b], op, n);
          if (a == b || fa < 0 || fb <= 0) continue;
          std::printf(" %s/%s %.2f", MAPS[a].substr(0, 2).c_str(), MAPS[b].substr(0, 2).c_str(), fa / fb);
        }
      }
      std::printf("\n");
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
  for (int64_t n : SIZES) {
    benchmark::RegisterBenchmark("quipu/readerLookup", readerLookupBench)
        ->Arg(n)
        ->Iterations(iterationsFor(n))
        ->Unit(benchmark::kMillisecond);
  }
  registerMap<StdMap>("unordered_map");
#ifdef IGMP_BENCH_LMDB
  registerMap<LmdbMap>("lmdb");
#endif
#ifdef IGMP_BENCH_LIBCUCKOO
  registerMap<CuckooMap>("libcuckoo");
#endif
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printSummary(reporter);
  benchmark::Shutdown();
  return 0;
}
