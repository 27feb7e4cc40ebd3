// The plain table reader against other ways to read a map, side by side in
// one run: lookups that hit and miss, with uniform and skewed (Zipf 0.99)
// keys, and a full walk, over 1k, 100k and 1M records of 40 bytes.
//
//  quipu      Quipu::QuipuReader in this process over the files of a table
//             that a writer process filled and keeps changing (a few
//             records rewritten every millisecond while the benchmark runs)
//  chain      the bare chain walk over that table's own files: the key's
//             bucket word, then the slots of its chain compared by (rhash,
//             key) until the key or its place, with no check at all (no
//             versions, no status, no bounds); its walk follows the one
//             chain from bucket 0 to the end marker
//  floor      two dependent loads per lookup over that table's own files:
//             the key's bucket word, then the record of the slot it names
//  unordered  std::unordered_map in this process
//  cuckoo     libcuckoo's cuckoohash_map::find in this process
//  lmdb       LMDB mdb_get inside a read transaction (renewed every 4096
//             gets), the database in /dev/shm
//  boostipc   a boost::unordered_map in Boost.Interprocess shared memory,
//             each lookup under a sharable (read) lock of an
//             interprocess_sharable_mutex
// The present keys are the even ids 2..2n; a miss asks a random odd id
// below 2n, so that misses fall between present keys over the whole key
// range (an ordered map then searches a different path for each). Every
// contender hashes the same keys with the same 32-bit hash; every lookup and
// every walk step folds the whole record it found into the loop's sum, so
// that each delivers (and each loop uses) all 40 bytes, as the reader's
// lookup copies them. quipu, chain and floor share one table (one writer
// process per size, kept for the whole run).
//
// After the run a summary gives ns per operation (the median of the
// repetitions when --benchmark_repetitions is given) and quipu's time over
// each other contender's, with the load average at the start and the end.
// Under callgrind (valgrind --tool=callgrind --collect-atstart=no) only the
// timed loops are collected, so the instructions of one benchmark divided by
// its items give instructions per operation.
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/sync/interprocess_sharable_mutex.hpp>
#include <boost/interprocess/sync/sharable_lock.hpp>
#include <boost/unordered_map.hpp>
#include <libcuckoo/cuckoohash_map.hh>
#include <sys/prctl.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define BENCH_TOGGLE_COLLECT() CALLGRIND_TOGGLE_COLLECT
#define BENCH_UNDER_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#else
#define BENCH_UNDER_VALGRIND() false
#define BENCH_TOGGLE_COLLECT() \
  do {                         \
  } while (0)
#endif

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "BenchRecords.h"
#include "Quipu/QuipuReader.h"
#include "Quipu/QuipuWriter.h"
#include "Quipu/RootPath.h"

namespace {

using Bench::Key;
using Bench::Record;
using Ops = Quipu::Ops<Key, Record>;
namespace bip = boost::interprocess;

Dovra::Platform::DebugHandler& handler() { return Dovra::Platform::namedDebugHandler("ReaderCompareBench"); }

Record recordOf(uint32_t id, uint32_t generation) {
  Record r{Key{id}};
  for (uint32_t i = 0; i < 9; ++i) r.words[i] = generation + i;
  return r;
}

// What every lookup gives its loop: all of the record it found, folded into
// one word, so that every contender delivers (and every loop uses) the whole
// record, as a reader's lookup copies it.
uint32_t fold(Record const& r) {
  uint32_t const* w = r.words;
  return r.key().id + w[0] + w[1] + w[2] + w[3] + w[4] + w[5] + w[6] + w[7] + w[8];
}

// The i-th present key (i from 0): the even ids, so that odd ids are absent
// keys between them.
uint32_t presentId(uint32_t i) { return 2 * (i + 1); }

struct KeyHash {
  size_t operator()(uint32_t id) const { return Key{id}.hash(); }
  size_t operator()(Key const& k) const { return k.hash(); }
};

// Present keys presentId(0..n-1); lookup sequences of up to 2^20 keys.
struct Workload {
  uint32_t n;
  std::vector<uint32_t> hits, misses, skewed;
  explicit Workload(uint32_t count) : n(count) {
    uint32_t const length = std::min<uint32_t>(count, 1u << 20);
    std::minstd_rand random(count);
    std::vector<uint32_t> all(count);
    for (uint32_t i = 0; i < count; ++i) all[i] = presentId(i);
    std::shuffle(all.begin(), all.end(), random);
    hits.assign(all.begin(), all.begin() + length);
    // Absent keys across the whole key range: the odd ids 1..2n-1.
    for (uint32_t i = 0; i < length; ++i) misses.push_back(2 * uint32_t(random() % count) + 1);
    // Zipf(0.99) over a random permutation of the keys.
    std::vector<double> cdf(count);
    double sum = 0;
    for (uint32_t i = 0; i < count; ++i) cdf[i] = (sum += 1.0 / std::pow(double(i + 1), 0.99));
    std::uniform_real_distribution<double> u(0, sum);
    for (uint32_t i = 0; i < length; ++i) {
      size_t rank = size_t(std::lower_bound(cdf.begin(), cdf.end(), u(random)) - cdf.begin());
      skewed.push_back(all[std::min<size_t>(rank, count - 1)]);
    }
  }
  std::vector<uint32_t> const& sequence(int which) const { return which == 0 ? hits : which == 1 ? misses : skewed; }
};

std::string makeDirectory(char const* what) {
  std::string pattern = std::string(std::filesystem::is_directory("/dev/shm") ? "/dev/shm/" : "/tmp/") + what +
                        "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  return ::mkdtemp(buffer.data());
}

// ------------------------------------------------------------ the shared table

using Reader = Quipu::QuipuReader<Key, Record, Ops>;
using Writer = Quipu::QuipuWriter<Key, Record, Ops>;

// The table of n records that quipu, chain and floor read: a writer process
// fills it, then rewrites a few records every millisecond until the run
// ends. One per size, made on first use and kept for the whole run, so that
// the three read the very same files and repetitions need not fill again.
class SharedTable {
 public:
  static std::string const& of(uint32_t n) {
    auto& t = tables()[n];
    if (!t) t.reset(new SharedTable(n));
    return t->name_;
  }
  static void closeAll() {
    tables().clear();
    if (!base().empty()) std::filesystem::remove_all(base());
    Quipu::RootPath::baseDirectoryIs("");
  }
  ~SharedTable() {
    ::kill(writer_, SIGKILL);
    ::waitpid(writer_, nullptr, 0);
  }

 private:
  static std::map<uint32_t, std::unique_ptr<SharedTable>>& tables() {
    static std::map<uint32_t, std::unique_ptr<SharedTable>> all;
    return all;
  }
  static std::string& base() {
    static std::string directory;
    return directory;
  }
  explicit SharedTable(uint32_t n) : name_("bench/table" + std::to_string(n)) {
    if (base().empty()) {
      base() = makeDirectory("quipureader");
      Quipu::RootPath::baseDirectoryIs(base());
    }
    int ready[2];
    if (::pipe(ready) != 0) std::abort();
    writer_ = ::fork();
    if (writer_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a benchmark that died
      ::close(ready[0]);
      Quipu::MapDescriptor md;
      md.localMem = false;
      md.maxSize = 1u << 22;
      Writer w(handler(), name_, Ops(), md, "ReaderCompareBench");
      w.initialize();
      for (uint32_t i = 0; i < n; ++i) w.write(recordOf(presentId(i), 1), true);
      char c = 'r';
      if (::write(ready[1], &c, 1) != 1) ::_exit(1);
      std::minstd_rand random(7);
      for (uint32_t generation = 2;; ++generation) {
        for (int i = 0; i < 4; ++i) w.write(recordOf(presentId(uint32_t(random() % n)), generation), true);
        ::usleep(1000);
      }
    }
    ::close(ready[1]);
    char c = 0;
    if (::read(ready[0], &c, 1) != 1) std::abort();
    ::close(ready[0]);
  }

  std::string name_;
  pid_t writer_ = -1;
};

// ------------------------------------------------------------ contenders

// QuipuReader over the shared table.
struct QuipuContender {
  std::unique_ptr<Reader> reader;

  explicit QuipuContender(uint32_t n) : reader(std::make_unique<Reader>(handler(), SharedTable::of(n), Ops())) {
    if (!reader->initialize()) std::abort();
  }
  // Without a buffer of its own: the reader copies the record into its
  // scratch value and answers a pointer to it.
  uint32_t get(uint32_t id) {
    bool found = false;
    Record const* r = reader->lookup(Key{id}, found, nullptr);
    return found ? fold(*r) : 0;
  }
  uint64_t walk() {
    uint64_t sum = 0;
    Record v;
    Quipu::IterHint hint;
    for (bool more = reader->first(v, hint); more; more = reader->next(v.key(), v, hint)) sum += fold(v);
    return sum;
  }
  // Walk steps that searched from the key instead of following the hint, and
  // chain walks begun again after meeting a change.
  Quipu::ReaderCounters counters() const { return reader->readerCounters(); }
};

// The shared table's files as a reader maps them: the bucket words and the
// slots, taken from a reader once its first lookup has mapped both. The
// writer only rewrites records in place after filling, so the counts stay.
struct TableFiles {
  using Slot = Reader::Slot;
  static constexpr uint32_t CONTINUE = Reader::CONTINUE;
  static constexpr uint32_t END = Reader::END;

  Reader reader;
  uint64_t const* buckets = nullptr;
  char const* slots = nullptr;
  uint32_t mask = 0;

  explicit TableFiles(uint32_t n) : reader(handler(), SharedTable::of(n), Ops()) {
    bool found = false;
    if (!reader.initialize()) std::abort();
    reader.lookup(Key{presentId(0)}, found, nullptr);
    if (!found) std::abort();
    buckets = reinterpret_cast<uint64_t const*>(reader.bucketTable()[0]);
    slots = reinterpret_cast<char const*>(reader.slotTable().slots().base);
    mask = reader.numBuckets() - 1;
  }
  // The ref half of a link word ({version, ref}, one 8-byte load).
  static uint32_t refOf(uint64_t const* word) { return uint32_t(__atomic_load_n(word, __ATOMIC_RELAXED) >> 32); }
  uint32_t bucketRef(uint32_t b) const { return refOf(buckets + b); }
  Slot const& slot(uint32_t i) const { return *reinterpret_cast<Slot const*>(slots + size_t(i) * sizeof(Slot)); }
};
static_assert(sizeof(TableFiles::Slot) == 56);

// The bare chain walk over the table's files, with no check: the key's
// bucket, then each slot's rhash and key until the key or its place.
struct ChainContender : TableFiles {
  using TableFiles::TableFiles;
  uint32_t get(uint32_t id) {
    Key const key{id};
    uint32_t const h = key.hash();
    uint32_t ref = bucketRef(h & mask);
    if (ref >= CONTINUE) return 0;
    uint32_t const rh = Dovra::Util::reverse(h);  // only once the chain holds a slot
    while (ref < CONTINUE) {
      Slot const& s = slot(ref);
      uint32_t const rs = s.rhash;
      Key const& k2 = s.value.key();
      if (rs == rh && k2 == key) return fold(s.value);
      if (rs != rh ? rs > rh : key < k2) return 0;
      ref = refOf(reinterpret_cast<uint64_t const*>(&s.next));
    }
    return 0;
  }
  // The one chain in table order, from bucket 0 over the bucket markers to
  // the end marker.
  uint64_t walk() {
    uint64_t sum = 0;
    for (uint32_t ref = bucketRef(0); ref != END;) {
      if (ref & CONTINUE) {
        ref = bucketRef(ref & ~CONTINUE);
        continue;
      }
      Slot const& s = slot(ref);
      sum += fold(s.value);
      ref = refOf(reinterpret_cast<uint64_t const*>(&s.next));
    }
    return sum;
  }
};

// Two dependent loads over the table's files: the key's bucket word, then the
// record of the slot it names (of slot 0 for an empty bucket, without a
// branch).
struct FloorContender : TableFiles {
  using TableFiles::TableFiles;
  uint32_t get(uint32_t id) {
    uint32_t const ref = bucketRef(Key{id}.hash() & mask);
    return fold(slot(ref < CONTINUE ? ref : 0).value);
  }
};

struct UnorderedContender {
  std::unordered_map<uint32_t, Record, KeyHash> map;
  explicit UnorderedContender(uint32_t n) {
    map.reserve(n);
    for (uint32_t i = 0; i < n; ++i) map.emplace(presentId(i), recordOf(presentId(i), 1));
  }
  uint32_t get(uint32_t id) {
    auto it = map.find(id);
    return it == map.end() ? 0 : fold(it->second);
  }
  uint64_t walk() {
    uint64_t sum = 0;
    for (auto const& [k, v] : map) sum += fold(v);
    return sum;
  }
};

struct CuckooContender {
  libcuckoo::cuckoohash_map<uint32_t, Record, KeyHash> map;
  explicit CuckooContender(uint32_t n) {
    map.reserve(n);
    for (uint32_t i = 0; i < n; ++i) map.insert(presentId(i), recordOf(presentId(i), 1));
  }
  uint32_t get(uint32_t id) {
    Record out;
    return map.find(id, out) ? fold(out) : 0;
  }
  uint64_t walk() {
    uint64_t sum = 0;
    auto locked = map.lock_table();
    for (auto const& [k, v] : locked) sum += fold(v);
    return sum;
  }
};

struct LmdbContender {
  std::string path = makeDirectory("lmdbreader");
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  MDB_txn* reads = nullptr;
  uint32_t sinceRenew = 0;
  static void check(int rc) {
    if (rc != 0) {
      std::fprintf(stderr, "lmdb: %s\n", mdb_strerror(rc));
      std::abort();
    }
  }
  explicit LmdbContender(uint32_t n) {
    check(mdb_env_create(&env));
    check(mdb_env_set_mapsize(env, size_t(1) << 30));
    check(mdb_env_open(env, path.c_str(), MDB_NOSYNC | MDB_NOMETASYNC | MDB_NOTLS, 0600));
    MDB_txn* txn;
    check(mdb_txn_begin(env, nullptr, 0, &txn));
    check(mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &dbi));
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t id = presentId(i);
      Record r = recordOf(id, 1);
      MDB_val k{sizeof id, &id}, v{sizeof r, &r};
      check(mdb_put(txn, dbi, &k, &v, MDB_APPEND));
    }
    check(mdb_txn_commit(txn));
    check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &reads));
  }
  ~LmdbContender() {
    mdb_txn_abort(reads);
    mdb_env_close(env);
    std::filesystem::remove_all(path);
  }
  uint32_t get(uint32_t id) {
    if (++sinceRenew == 4096) {
      sinceRenew = 0;
      mdb_txn_reset(reads);
      check(mdb_txn_renew(reads));
    }
    MDB_val k{sizeof id, &id}, v;
    if (mdb_get(reads, dbi, &k, &v) != 0) return 0;
    return fold(*static_cast<Record const*>(v.mv_data));
  }
  uint64_t walk() {
    uint64_t sum = 0;
    MDB_cursor* cursor;
    check(mdb_cursor_open(reads, dbi, &cursor));
    MDB_val k, v;
    for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
      sum += fold(*static_cast<Record const*>(v.mv_data));
    }
    mdb_cursor_close(cursor);
    return sum;
  }
};

struct BoostIpcContender {
  using Value = std::pair<uint32_t const, Record>;
  using Allocator = bip::allocator<Value, bip::managed_shared_memory::segment_manager>;
  using Map = boost::unordered_map<uint32_t, Record, KeyHash, std::equal_to<uint32_t>, Allocator>;
  std::string name = "reader-compare-" + std::to_string(::getpid());
  std::unique_ptr<bip::managed_shared_memory> segment;
  Map* map = nullptr;
  bip::interprocess_sharable_mutex* mutex = nullptr;
  explicit BoostIpcContender(uint32_t n) {
    bip::shared_memory_object::remove(name.c_str());
    segment = std::make_unique<bip::managed_shared_memory>(bip::create_only, name.c_str(),
                                                           size_t(n) * 160 + (size_t(1) << 20));
    mutex = segment->construct<bip::interprocess_sharable_mutex>("mutex")();
    map = segment->construct<Map>("map")(n, KeyHash(), std::equal_to<uint32_t>(),
                                         Allocator(segment->get_segment_manager()));
    for (uint32_t i = 0; i < n; ++i) map->emplace(presentId(i), recordOf(presentId(i), 1));
  }
  ~BoostIpcContender() {
    segment.reset();
    bip::shared_memory_object::remove(name.c_str());
  }
  uint32_t get(uint32_t id) {
    bip::sharable_lock<bip::interprocess_sharable_mutex> lock(*mutex);
    auto it = map->find(id);
    return it == map->end() ? 0 : fold(it->second);
  }
  uint64_t walk() {
    bip::sharable_lock<bip::interprocess_sharable_mutex> lock(*mutex);
    uint64_t sum = 0;
    for (auto const& [k, v] : *map) sum += fold(v);
    return sum;
  }
};

// ------------------------------------------------------------ benchmarks

char const* const CASES[] = {"hit", "miss", "skewed", "walk"};

// Operations of every timed loop of the run (what callgrind collected).
uint64_t timedOperations = 0;

template <typename C>
void run(benchmark::State& state) {
  uint32_t const n = uint32_t(state.range(0));
  int const which = int(state.range(1));
  static std::map<uint32_t, std::unique_ptr<Workload>> workloads;
  auto& w = workloads[n];
  if (!w) w = std::make_unique<Workload>(n);
  C contender(n);
  uint64_t sum = 0, items = 0;
  BENCH_TOGGLE_COLLECT();
  if (which == 3) {
    if constexpr (requires { contender.walk(); }) {
      for (auto _ : state) sum += contender.walk();
    }
    items = uint64_t(state.iterations()) * n;
  } else {
    auto const& keys = w->sequence(which);
    for (auto _ : state) {
      for (uint32_t id : keys) sum += contender.get(id);
    }
    items = uint64_t(state.iterations()) * keys.size();
  }
  BENCH_TOGGLE_COLLECT();
  timedOperations += items;
  benchmark::DoNotOptimize(sum);
  if constexpr (requires { contender.counters(); }) {
    Quipu::ReaderCounters const c = contender.counters();
    state.counters["slow_nexts"] = double(c.slowNexts) / double(items);
    state.counters["restarts"] = double(c.chainRestarts) / double(items);
  }
  state.SetItemsProcessed(int64_t(items));
  state.counters["ns_per_op"] = benchmark::Counter(double(items), benchmark::Counter::kIsRate |
                                                                      benchmark::Counter::kInvert);
}

// Keeps ns per operation of every run: with --benchmark_repetitions the
// median of its repetitions (reported after them, beside the mean, the
// standard deviation and the coefficient of variation, which are no times),
// else the median of the single runs seen.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(std::vector<Run> const& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (auto const& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      auto it = run.counters.find("ns_per_op");
      if (it == run.counters.end()) continue;
      std::string const key = run.run_name.function_name + "/" + run.run_name.args;
      double const ns = it->second.value * 1e9;
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") medians_[key] = ns;
      } else {
        singles_[key].push_back(ns);
      }
    }
  }
  // ns per operation of "<contender>/<records>/<case>", or -1.
  double ns(std::string const& key) {
    if (auto it = medians_.find(key); it != medians_.end()) return it->second;
    auto it = singles_.find(key);
    if (it == singles_.end() || it->second.empty()) return -1;
    auto& v = it->second;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }

 private:
  std::map<std::string, double> medians_;
  std::map<std::string, std::vector<double>> singles_;
};

std::vector<std::string> const CONTENDERS = {"quipu", "chain", "floor", "unordered", "cuckoo", "lmdb", "boostipc"};

template <typename C>
void add(char const* name) {
  for (int64_t n : {1000, 100000, 1000000}) {
    for (int which = 0; which < 4; ++which) {
      if (which == 3 && !requires(C c) { c.walk(); }) continue;
      benchmark::RegisterBenchmark(name, run<C>)->Args({n, which})->MinTime(0.2)->Unit(benchmark::kMillisecond);
    }
  }
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  add<QuipuContender>("quipu");
  add<ChainContender>("chain");
  add<FloorContender>("floor");
  add<UnorderedContender>("unordered");
  add<CuckooContender>("cuckoo");
  add<LmdbContender>("lmdb");
  add<BoostIpcContender>("boostipc");
  benchmark::Initialize(&argc, argv);
  std::string const loadBefore = loadAverage();
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  SharedTable::closeAll();
  if (BENCH_UNDER_VALGRIND()) std::printf("\noperations in the collected loops: %llu\n", (unsigned long long)timedOperations);
  std::printf("\nload average %s at the start, %s at the end\n", loadBefore.c_str(), loadAverage().c_str());
  std::printf("ns per operation, and quipu's time over each other's (lower is better for quipu)\n");
  std::printf("%-7s %-8s", "case", "records");
  for (auto const& c : CONTENDERS) std::printf(" %10s", c.c_str());
  for (size_t i = 1; i < CONTENDERS.size(); ++i) std::printf(" %9s", ("q/" + CONTENDERS[i].substr(0, 6)).c_str());
  std::printf("\n");
  for (int which = 0; which < 4; ++which) {
    for (int n : {1000, 100000, 1000000}) {
      std::string const args = std::to_string(n) + "/" + std::to_string(which);
      std::printf("%-7s %-8d", CASES[which], n);
      auto get = [&](std::string const& c) { return reporter.ns(c + "/" + args); };
      for (auto const& c : CONTENDERS) {
        double v = get(c);
        if (v < 0) std::printf(" %10s", "-"); else std::printf(" %10.1f", v);
      }
      double q = get("quipu");
      for (size_t i = 1; i < CONTENDERS.size(); ++i) {
        double v = get(CONTENDERS[i]);
        if (v <= 0 || q < 0) std::printf(" %9s", "-"); else std::printf(" %9.2f", q / v);
      }
      std::printf("\n");
    }
  }
  return 0;
}
