// The plain table reader against other ways to read a map, side by side in
// one run: lookups that hit and miss, with uniform and skewed (Zipf 0.99)
// keys, and a full walk, over 1k, 100k and 1M records of 40 bytes.
//
//  quipu      Quipu::QuipuReader in this process over the files of a table
//             that a writer process filled and keeps changing (a few
//             records rewritten every millisecond while the benchmark runs)
//  floor      the format's own floor: two dependent loads per lookup, a
//             bucket word and then the slot it names, over arrays of the
//             table's sizes (a bucket per power of two, 56-byte slots)
//  unordered  std::unordered_map in this process
//  cuckoo     libcuckoo's cuckoohash_map::find in this process
//  lmdb       LMDB mdb_get inside a read transaction (renewed every 4096
//             gets), the database in /dev/shm
//  boostipc   a boost::unordered_map in Boost.Interprocess shared memory,
//             each lookup under a sharable (read) lock of an
//             interprocess_sharable_mutex
// Every contender hashes the same keys with the same 32-bit hash and every
// timed loop adds up a word of each value it read. After the run a summary
// gives ns per operation and the ratio of quipu to each other contender.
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

#include <algorithm>
#include <cmath>
#include <csignal>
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

struct KeyHash {
  size_t operator()(uint32_t id) const { return Key{id}.hash(); }
  size_t operator()(Key const& k) const { return k.hash(); }
};
struct KeyEq {
  bool operator()(Key const& a, Key const& b) const { return a == b; }
};

// Present keys 1..n; lookup sequences of up to 2^20 keys.
struct Workload {
  uint32_t n;
  std::vector<uint32_t> hits, misses, skewed;
  explicit Workload(uint32_t count) : n(count) {
    uint32_t const length = std::min<uint32_t>(count, 1u << 20);
    std::minstd_rand random(count);
    std::vector<uint32_t> all(count);
    std::iota(all.begin(), all.end(), 1u);
    std::shuffle(all.begin(), all.end(), random);
    hits.assign(all.begin(), all.begin() + length);
    for (uint32_t i = 0; i < length; ++i) misses.push_back(count + 1 + uint32_t(random() % (8 * count)));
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

// ------------------------------------------------------------ contenders

// A writer process that fills the table, then rewrites a few records every
// millisecond until it is stopped; this process reads through QuipuReader.
struct QuipuContender {
  using Reader = Quipu::QuipuReader<Key, Record, Ops>;
  using Writer = Quipu::QuipuWriter<Key, Record, Ops>;
  std::string base = makeDirectory("quipureader");
  pid_t writer = -1;
  std::unique_ptr<Reader> reader;

  explicit QuipuContender(uint32_t n) {
    Quipu::RootPath::baseDirectoryIs(base);
    int ready[2];
    if (::pipe(ready) != 0) std::abort();
    writer = ::fork();
    if (writer == 0) {
      ::close(ready[0]);
      Quipu::MapDescriptor md;
      md.localMem = false;
      md.maxSize = 1u << 22;
      Writer w(handler(), "bench/table", Ops(), md, "ReaderCompareBench");
      w.initialize();
      for (uint32_t id = 1; id <= n; ++id) w.write(recordOf(id, 1), true);
      char c = 'r';
      if (::write(ready[1], &c, 1) != 1) ::_exit(1);
      std::minstd_rand random(7);
      for (uint32_t generation = 2;; ++generation) {
        for (int i = 0; i < 4; ++i) w.write(recordOf(1 + uint32_t(random() % n), generation), true);
        ::usleep(1000);
      }
    }
    ::close(ready[1]);
    char c = 0;
    if (::read(ready[0], &c, 1) != 1) std::abort();
    ::close(ready[0]);
    reader = std::make_unique<Reader>(handler(), "bench/table", Ops());
    if (!reader->initialize()) std::abort();
  }
  ~QuipuContender() {
    reader.reset();
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    std::filesystem::remove_all(base);
    Quipu::RootPath::baseDirectoryIs("");
  }
  uint32_t get(uint32_t id) {
    Record out;
    bool found = false;
    reader->lookup(Key{id}, found, &out);
    return found ? out.words[0] : 0;
  }
  uint64_t walk() {
    uint64_t sum = 0;
    Record v;
    Quipu::IterHint hint;
    for (bool more = reader->first(v, hint); more; more = reader->next(v.key(), v, hint)) sum += v.words[0];
    return sum;
  }
  // Walk steps that searched from the key instead of following the hint, and
  // chain walks begun again after meeting a change.
  Quipu::ReaderCounters counters() const { return reader->readerCounters(); }
};

// Two dependent loads per lookup over arrays shaped like the files.
struct FloorContender {
  struct Slot {
    uint64_t link;
    uint32_t status, rhash;
    Record value;
  };
  static_assert(sizeof(Slot) == 56);
  std::vector<uint64_t> buckets;
  std::vector<Slot> slots;
  uint32_t mask;
  explicit FloorContender(uint32_t n) {
    uint32_t count = 2;
    while (count < n) count *= 2;
    mask = count - 1;
    buckets.resize(count);
    slots.resize(n);
    std::minstd_rand random(3);
    for (uint32_t i = 0; i < n; ++i) slots[i].value = recordOf(i + 1, 1);
    for (auto& b : buckets) b = uint64_t(random() % n) << 32;
    for (uint32_t i = 0; i < n; ++i) buckets[Key{i + 1}.hash() & mask] = uint64_t(i) << 32;
  }
  uint32_t get(uint32_t id) {
    uint64_t const word = __atomic_load_n(&buckets[Key{id}.hash() & mask], __ATOMIC_ACQUIRE);
    return slots[uint32_t(word >> 32)].value.words[0];
  }
  uint64_t walk() {
    uint64_t sum = 0;
    for (auto const& s : slots) sum += s.value.words[0];
    return sum;
  }
};

struct UnorderedContender {
  std::unordered_map<uint32_t, Record, KeyHash> map;
  explicit UnorderedContender(uint32_t n) {
    map.reserve(n);
    for (uint32_t id = 1; id <= n; ++id) map.emplace(id, recordOf(id, 1));
  }
  uint32_t get(uint32_t id) {
    auto it = map.find(id);
    return it == map.end() ? 0 : it->second.words[0];
  }
  uint64_t walk() {
    uint64_t sum = 0;
    for (auto const& [k, v] : map) sum += v.words[0];
    return sum;
  }
};

struct CuckooContender {
  libcuckoo::cuckoohash_map<uint32_t, Record, KeyHash> map;
  explicit CuckooContender(uint32_t n) {
    map.reserve(n);
    for (uint32_t id = 1; id <= n; ++id) map.insert(id, recordOf(id, 1));
  }
  uint32_t get(uint32_t id) {
    Record out;
    return map.find(id, out) ? out.words[0] : 0;
  }
  uint64_t walk() {
    uint64_t sum = 0;
    auto locked = map.lock_table();
    for (auto const& [k, v] : locked) sum += v.words[0];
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
    for (uint32_t id = 1; id <= n; ++id) {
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
    return static_cast<Record const*>(v.mv_data)->words[0];
  }
  uint64_t walk() {
    uint64_t sum = 0;
    MDB_cursor* cursor;
    check(mdb_cursor_open(reads, dbi, &cursor));
    MDB_val k, v;
    for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
      sum += static_cast<Record const*>(v.mv_data)->words[0];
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
    for (uint32_t id = 1; id <= n; ++id) map->emplace(id, recordOf(id, 1));
  }
  ~BoostIpcContender() {
    segment.reset();
    bip::shared_memory_object::remove(name.c_str());
  }
  uint32_t get(uint32_t id) {
    bip::sharable_lock<bip::interprocess_sharable_mutex> lock(*mutex);
    auto it = map->find(id);
    return it == map->end() ? 0 : it->second.words[0];
  }
  uint64_t walk() {
    bip::sharable_lock<bip::interprocess_sharable_mutex> lock(*mutex);
    uint64_t sum = 0;
    for (auto const& [k, v] : *map) sum += v.words[0];
    return sum;
  }
};

// ------------------------------------------------------------ benchmarks

char const* const CASES[] = {"hit", "miss", "skewed", "walk"};

template <typename C>
void run(benchmark::State& state) {
  uint32_t const n = uint32_t(state.range(0));
  int const which = int(state.range(1));
  static std::map<uint32_t, std::unique_ptr<Workload>> workloads;
  auto& w = workloads[n];
  if (!w) w = std::make_unique<Workload>(n);
  C contender(n);
  uint64_t sum = 0, items = 0;
  if (which == 3) {
    for (auto _ : state) sum += contender.walk();
    items = uint64_t(state.iterations()) * n;
  } else {
    auto const& keys = w->sequence(which);
    for (auto _ : state) {
      for (uint32_t id : keys) sum += contender.get(id);
    }
    items = uint64_t(state.iterations()) * keys.size();
  }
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

// Keeps each benchmark's ns per operation for the summary: its run's, or
// with --benchmark_repetitions the median of its repetitions (reported after
// them, beside the mean, the standard deviation and the coefficient of
// variation, which are no times).
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;  // "<contender>/<case>/<n>" -> ns per operation
  void ReportRuns(std::vector<Run> const& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (auto const& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      auto it = run.counters.find("ns_per_op");
      if (it == run.counters.end()) continue;
      ns[run.run_name.function_name + "/" + run.run_name.args] = it->second.value * 1e9;
    }
  }
};

std::vector<std::string> const CONTENDERS = {"quipu", "floor", "unordered", "cuckoo", "lmdb", "boostipc"};

template <typename C>
void add(char const* name) {
  for (int64_t n : {1000, 100000, 1000000}) {
    for (int which = 0; which < 4; ++which) {
      if (std::string(name) == "floor" && which == 3) continue;
      benchmark::RegisterBenchmark(name, run<C>)->Args({n, which})->MinTime(0.2)->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  add<QuipuContender>("quipu");
  add<FloorContender>("floor");
  add<UnorderedContender>("unordered");
  add<CuckooContender>("cuckoo");
  add<LmdbContender>("lmdb");
  add<BoostIpcContender>("boostipc");
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nns per operation, and quipu's time over each other's (lower is better for quipu)\n");
  std::printf("%-7s %-8s", "case", "records");
  for (auto const& c : CONTENDERS) std::printf(" %10s", c.c_str());
  for (size_t i = 1; i < CONTENDERS.size(); ++i) std::printf(" %9s", ("q/" + CONTENDERS[i].substr(0, 6)).c_str());
  std::printf("\n");
  for (int which = 0; which < 4; ++which) {
    for (int n : {1000, 100000, 1000000}) {
      std::string const args = std::to_string(n) + "/" + std::to_string(which);
      std::printf("%-7s %-8d", CASES[which], n);
      auto get = [&](std::string const& c) {
        auto it = reporter.ns.find(c + "/" + args);
        return it == reporter.ns.end() ? -1.0 : it->second;
      };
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
