// The shadow table measured against its floors, in one run:
//
//  - change latency: a writer process stamps each record with the monotonic
//    clock as it stores it; this process, a shadow-mode table, takes the
//    difference in its value callback. Side by side, the same writer process
//    stamps a one-message ping over a Unix seqpacket socket, and an eventfd
//    wake-up with the stamp in a shared word, both taken in by the same
//    event loop in this process. Paced at 1k, 10k and 100k changes/s;
//    p50/p99/p999 in microseconds;
//  - sustained application: the writer overwrites every key of a table once
//    while this shadow has notifications off, then the shadow applies them
//    with no-op callbacks (items/s);
//  - resynchronisation per record at 1k to 16M records: a shadow's first
//    walk (unsliced, and time-sliced as a table opens it by default), a
//    comparing walk with nothing and with 10% of the records changed,
//    against a memcpy of the mapped slot file and building a reserved
//    std::unordered_map and absl::flat_hash_map (when Abseil is found) of
//    the same records in file order with the table's hash; five
//    repetitions interleaved in random order, medians and ratios after the
//    run. Tables live under QUIPU_SHM_DIR, or /dev/shm.
//
// The writer process runs on a core of its own only when the machine has
// one free; results on a shared machine are noisy (see bench/README.md).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "BenchSummary.h"
#include "Dovra/Debug.h"
#include "Dovra/EventLoop.h"
#include "Dovra/Util.h"
#include "Quipu/QuipuMap.h"
#include "Quipu/QuipuShadow.h"
#include "Quipu/QuipuWriter.h"
#include "Quipu/RootPath.h"

#ifdef IGMP_BENCH_ABSL
#include <absl/container/flat_hash_map.h>
#endif

namespace {

using Dovra::Platform::EventLoop;

uint64_t nowNs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

Dovra::Platform::DebugHandler& handler() { return Dovra::Platform::namedDebugHandler("ShadowTableBench"); }

struct Key {
  uint32_t id = 0;
  uint32_t hash() const { return Dovra::Util::fmix32(id); }
  bool operator==(Key const& o) const { return id == o.id; }
  bool operator<(Key const& o) const { return id < o.id; }
};
std::ostream& operator<<(std::ostream& out, Key const& k) { return out << k.id; }

// 40 bytes, the size of the IGMP group record: the key, a generation and the
// writer's clock when it stored the record.
struct Stamped {
  Key key_;
  uint32_t generation = 0;
  uint64_t stampNs = 0;
  uint32_t words[6] = {};

  Stamped() = default;
  explicit Stamped(Key const& k) : key_(k) {}
  Key const& key() const { return key_; }
  static char const* valueTypeName() { return "ShadowTableBench::Stamped"; }
  bool operator==(Stamped const& o) const { return std::memcmp(this, &o, sizeof o) == 0; }
};
static_assert(sizeof(Stamped) == 40);
std::ostream& operator<<(std::ostream& out, Stamped const& r) { return out << "Stamped{" << r.key_ << "}"; }

using StampOps = Quipu::Ops<Key, Stamped>;
using StampWriter = Quipu::QuipuWriter<Key, Stamped, StampOps>;
using Table = Quipu::QuipuMap<Key, Stamped, StampOps>;
constexpr char const* TABLE = "bench/stamped";

struct BenchTable : Table {
  void pathIs(std::string const& p) { path_ = p; }
};

// A private base directory for every table of the run (under QUIPU_SHM_DIR,
// or /dev/shm), removed at exit.
std::string const& baseDirectory() {
  static std::string const base = [] {
    std::string b = Bench::tableDirectory("shadowtablebench");
    Quipu::RootPath::baseDirectoryIs(b);
    return b;
  }();
  return base;
}

bool readAll(int fd, void* p, size_t n) {
  auto* c = static_cast<unsigned char*>(p);
  while (n > 0) {
    ssize_t const r = ::read(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= size_t(r);
  }
  return true;
}
bool writeAll(int fd, void const* p, size_t n) {
  auto const* c = static_cast<unsigned char const*>(p);
  while (n > 0) {
    ssize_t const r = ::write(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= size_t(r);
  }
  return true;
}

// ---------------------------------------------------------------- the writer process

enum class Op : uint32_t { table = 1, socket = 2, eventfd = 3, burst = 4, quit = 5 };
struct Command {
  Op op;
  uint32_t rate;   // changes per second (paced ops)
  uint32_t count;  // changes
};

constexpr uint32_t KEYS = 1u << 18;  // the table the writer keeps

class WriterProcess {
 public:
  WriterProcess() {
    baseDirectory();
    int commands[2], replies[2];
    if (::pipe(commands) != 0 || ::pipe(replies) != 0 ||
        ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, ping_) != 0) {
      std::abort();
    }
    event_ = ::eventfd(0, EFD_NONBLOCK);
    stamp_ = static_cast<uint64_t*>(
        ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(commands[1]);
      ::close(replies[0]);
      std::thread([&] { serve(commands[0], replies[1]); }).join();
      ::_exit(0);
    }
    ::close(commands[0]);
    ::close(replies[1]);
    commands_ = commands[1];
    replies_ = replies[0];
    waitDone();  // the table is filled
  }
  ~WriterProcess() {
    ask({Op::quit, 0, 0});
    ::waitpid(pid_, nullptr, 0);
    Quipu::RootPath(handler(), TABLE, false).cleanup();
  }
  void ask(Command c) { writeAll(commands_, &c, sizeof c); }
  // Turns this process's loop until the writer answers; its sequence.
  uint64_t waitDone() {
    uint64_t seq = 0;
    for (;;) {
      pollfd p{replies_, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) break;
      EventLoop::current().runOnce(0.0005);
    }
    readAll(replies_, &seq, sizeof seq);
    return seq;
  }
  int pingFd() const { return ping_[0]; }
  int eventFd() const { return event_; }
  uint64_t const* stamp() const { return stamp_; }

 private:
  void serve(int commands, int replies) {
    auto& loop = EventLoop::current();
    Quipu::MapDescriptor md;
    md.localMem = false;
    md.maxSize = 1u << 21;
    StampWriter w(handler(), TABLE, StampOps(), md, "ShadowTableBench");
    w.initialize();
    uint32_t generation = 0;
    auto put = [&](uint32_t key) {
      Stamped r{Key{key}};
      r.generation = ++generation;
      r.stampNs = nowNs();
      w.write(r, true);
    };
    for (uint32_t k = 0; k < KEYS; ++k) put(k);
    auto done = [&] {
      uint64_t const seq = w.sequence();
      writeAll(replies, &seq, sizeof seq);
    };
    done();
    uint32_t next = 0;
    for (;;) {
      Command c{};
      for (;;) {
        pollfd p{commands, POLLIN, 0};
        if (::poll(&p, 1, 0) == 1) break;
        loop.runOnce(0.0005);
      }
      if (!readAll(commands, &c, sizeof c) || c.op == Op::quit) return;
      if (c.op == Op::burst) {
        for (uint32_t i = 0; i < c.count; ++i) {
          put(next++ % KEYS);
          if ((i & 255) == 0) loop.runOnce(0);
        }
        done();
        continue;
      }
      // Paced: change i goes out at start + i / rate; the loop turns while
      // the writer waits.
      uint64_t const start = nowNs();
      uint64_t const gap = 1000000000ull / c.rate;
      for (uint32_t i = 0; i < c.count; ++i) {
        uint64_t const due = start + i * gap;
        while (nowNs() < due) loop.runOnce(0);
        if (c.op == Op::table) {
          put(next++ % KEYS);
        } else if (c.op == Op::socket) {
          uint64_t const t = nowNs();
          (void)!::send(ping_[1], &t, sizeof t, MSG_DONTWAIT);
        } else {
          __atomic_store_n(stamp_, nowNs(), __ATOMIC_RELEASE);
          uint64_t const one = 1;
          (void)!::write(event_, &one, sizeof one);
        }
      }
      done();
    }
  }

  pid_t pid_ = -1;
  int commands_ = -1, replies_ = -1;
  int ping_[2] = {-1, -1};
  int event_ = -1;
  uint64_t* stamp_ = nullptr;
};

// ---------------------------------------------------------------- this process

// Latencies in nanoseconds, recorded while `on`.
struct Latencies {
  std::vector<uint64_t> ns;
  bool on = false;
  void add(uint64_t stamp) {
    if (on) ns.push_back(nowNs() - stamp);
  }
  void report(benchmark::State& state) {
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) { return ns.empty() ? 0.0 : double(ns[size_t(q * double(ns.size() - 1))]) / 1000.0; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["p999_us"] = at(0.999);
    state.counters["samples"] = double(ns.size());
  }
};

// The socket's and the eventfd's ends in this process's event loop.
struct PingReader : Dovra::Platform::FdEventHandler {
  Latencies* into = nullptr;
  WriterProcess* w = nullptr;
  void readFdEvent(int fd) override {
    if (fd == w->pingFd()) {
      uint64_t t = 0;
      while (::recv(fd, &t, sizeof t, MSG_DONTWAIT) == ssize_t(sizeof t)) into->add(t);
    } else {
      uint64_t n = 0;
      if (::read(fd, &n, sizeof n) == ssize_t(sizeof n)) into->add(__atomic_load_n(w->stamp(), __ATOMIC_ACQUIRE));
    }
  }
};

struct Rig {
  WriterProcess writer;
  BenchTable table;
  Latencies latencies;
  uint64_t applied = 0;
  PingReader pings;
  std::shared_ptr<Dovra::Platform::FdControl> pingControl, eventControl;

  Rig() {
    table.pathIs(TABLE);
    table.entityNotifyIs(Quipu::Notify<Key, Stamped>(
        [] {},
        [this](Stamped const& v) {
          ++applied;
          latencies.add(v.stampNs);
        },
        nullptr, nullptr));
    Quipu::MapDescriptor md;
    md.mode = Quipu::QuipuType::shadow;
    md.localMem = false;
    table.init(md);
    pings.w = &writer;
    pings.into = &latencies;
    pingControl = Dovra::Platform::getFdControl(&pings, writer.pingFd());
    eventControl = Dovra::Platform::getFdControl(&pings, writer.eventFd());
  }
  // Runs the loop until the table applied everything up to `seq`.
  void caughtUp(uint64_t seq) {
    EventLoop::current().runUntil([&] { return table.sequence() >= seq; }, 60.0);
  }
};

// Made on first use; main() frees it while the event loop still exists.
std::unique_ptr<Rig>& rigSlot() {
  static std::unique_ptr<Rig> r;
  return r;
}
Rig& rig() {
  if (!rigSlot()) rigSlot() = std::make_unique<Rig>();
  return *rigSlot();
}

void latency(benchmark::State& state, Op op) {
  Rig& r = rig();
  uint32_t const rate = uint32_t(state.range(0));
  uint32_t const count = std::min<uint32_t>(rate, 20000);  // up to 1 s, at least 0.2 s
  for (auto _ : state) {
    r.latencies.ns.clear();
    r.latencies.on = true;
    uint64_t const t0 = nowNs();
    r.writer.ask({op, rate, count});
    uint64_t const seq = r.writer.waitDone();
    if (op == Op::table) r.caughtUp(seq);
    // Wake-ups may coalesce: wait until the last one is taken in.
    size_t seen = 0;
    uint64_t quietSince = nowNs();
    EventLoop::current().runUntil(
        [&] {
          if (r.latencies.ns.size() != seen) {
            seen = r.latencies.ns.size();
            quietSince = nowNs();
          }
          return seen >= count || nowNs() - quietSince > 50000000;
        },
        2.0);
    state.SetIterationTime(double(nowNs() - t0) / 1e9);
    r.latencies.on = false;
  }
  r.latencies.report(state);
}

void BM_LatencyShadowCallback(benchmark::State& state) { latency(state, Op::table); }
void BM_LatencyUnixSocketPing(benchmark::State& state) { latency(state, Op::socket); }
void BM_LatencyEventfdWakeup(benchmark::State& state) { latency(state, Op::eventfd); }

// Interleaved per rate, so that a busy machine slows all three alike.
BENCHMARK(BM_LatencyShadowCallback)->Arg(1000)->Iterations(1)->UseManualTime();
BENCHMARK(BM_LatencyUnixSocketPing)->Arg(1000)->Iterations(1)->UseManualTime();
BENCHMARK(BM_LatencyEventfdWakeup)->Arg(1000)->Iterations(1)->UseManualTime();
BENCHMARK(BM_LatencyShadowCallback)->Arg(10000)->Iterations(1)->UseManualTime();
BENCHMARK(BM_LatencyUnixSocketPing)->Arg(10000)->Iterations(1)->UseManualTime();
BENCHMARK(BM_LatencyEventfdWakeup)->Arg(10000)->Iterations(1)->UseManualTime();
BENCHMARK(BM_LatencyShadowCallback)->Arg(100000)->Iterations(1)->UseManualTime();
BENCHMARK(BM_LatencyUnixSocketPing)->Arg(100000)->Iterations(1)->UseManualTime();
BENCHMARK(BM_LatencyEventfdWakeup)->Arg(100000)->Iterations(1)->UseManualTime();

// The writer overwrites every key once while the table has notifications
// off; timed: the shadow applying all of them.
void BM_SustainedApply(benchmark::State& state) {
  Rig& r = rig();
  uint32_t const n = KEYS;
  for (auto _ : state) {
    r.table.notifying(false);
    r.writer.ask({Op::burst, 0, n});
    uint64_t const seq = r.writer.waitDone();
    uint64_t const before = r.applied;
    uint64_t const t0 = nowNs();
    r.table.notifying(true);
    r.caughtUp(seq);
    state.SetIterationTime(double(nowNs() - t0) / 1e9);
    state.counters["applied"] = double(r.applied - before);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_SustainedApply)->Iterations(3)->UseManualTime();

// ---------------------------------------------------------------- resynchronisation

// The table's own hash, for the maps built beside the walks.
struct KeyHash {
  size_t operator()(Key const& k) const { return k.hash(); }
};

// A table of `n` records written in this process, kept for the whole run
// (every resynchronisation benchmark of its size uses it), with the records
// in file order for the maps built beside the walks.
struct WalkTable {
  struct Front {
    Quipu::Notify<Key, Stamped> active{[] {},
                                       [this](Stamped const& v) {
                                         sum += v.generation;
                                         ++reports;
                                       },
                                       nullptr, [this](Key const&) { ++reports; }};
    uint64_t sum = 0;
    uint64_t reports = 0;
    Dovra::Platform::DebugHandler& debugHandler() const { return handler(); }
    Quipu::Notify<Key, Stamped> const& notifySet() const { return active; }
    void corruptionDetected(std::string const&) { std::abort(); }
    void collectionReadyIs(bool) {}
    void handleDisconnect() {}
  };
  using Shadow = Quipu::QuipuShadow<Key, Stamped, Front, StampOps>;

  uint32_t n;
  std::string name;
  std::unique_ptr<StampWriter> w;
  Front front;
  uint32_t generation = 0;
  uint32_t nextChange = 0;
  std::vector<Stamped> records;  // the table's records in file order

  explicit WalkTable(uint32_t count) : n(count), name("bench/walked" + std::to_string(count)) {
    baseDirectory();
    Quipu::MapDescriptor md;
    md.localMem = false;
    md.maxSize = 1u << 25;
    w = std::make_unique<StampWriter>(handler(), name, StampOps(), md, "ShadowTableBench");
    w->initialize();
    for (uint32_t k = 0; k < n; ++k) put(k);
    auto* header = w->slotTable().header();
    for (uint32_t i = 0; i < w->slotTable().capacity(); ++i) {
      auto const& slot = header->slotAt(i);
      if (slot.status & Quipu::SlotTable<Stamped>::OCCUPIED) records.push_back(slot.value);
    }
    if (records.size() != n) std::abort();
  }
  ~WalkTable() {
    w->cleanup();
    w.reset();
  }
  void put(uint32_t k) {
    Stamped r{Key{k}};
    r.generation = ++generation;
    w->write(r, true);
  }
  // Rewrites `count` records, each of another key.
  void change(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) put(nextChange++ % n);
  }
  std::unique_ptr<Shadow> shadow(uint32_t flags, double yieldTime = 0) {
    auto s = std::make_unique<Shadow>(handler(), name, StampOps(), &front, flags);
    s->yieldTimeIs(yieldTime);  // 0: one walk, unsliced
    return s;
  }
};

// One table per size, made on first use; main() frees them while the event
// loop still exists.
std::map<uint32_t, std::unique_ptr<WalkTable>>& walkTables() {
  static std::map<uint32_t, std::unique_ptr<WalkTable>> tables;
  return tables;
}
WalkTable& walkTable(benchmark::State const& state) {
  auto& t = walkTables()[uint32_t(state.range(0))];
  if (!t) t = std::make_unique<WalkTable>(uint32_t(state.range(0)));
  return *t;
}

// A shadow's first walk, unsliced: the asynchronous initialize() (untimed)
// only schedules it, the loop turn that runs it is timed.
void BM_ResyncFirstWalk(benchmark::State& state) {
  WalkTable& t = walkTable(state);
  for (auto _ : state) {
    state.PauseTiming();
    auto s = t.shadow(2);
    s->initialize();
    uint64_t const before = t.front.reports;
    state.ResumeTiming();
    EventLoop::current().runOnce(0);  // the walk
    state.PauseTiming();
    if (!s->syncer().done()) state.SkipWithError("walk not complete");
    if (t.front.reports - before != t.n) state.SkipWithError("the walk did not report every record once");
    s.reset();
    EventLoop::current().runOnce(0);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
  benchmark::DoNotOptimize(t.front.sum);
}

// The same walk time-sliced as a table opens it by default (asynchronous,
// yieldTime 0.05 s, sample 8): every loop turn timed on its own; the longest
// turn is what the walk holds the event loop for.
void BM_ResyncFirstWalkSliced(benchmark::State& state) {
  WalkTable& t = walkTable(state);
  double longest = 0, turns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = t.shadow(2, 0.05);
    s->initialize();
    state.ResumeTiming();
    while (!s->syncer().done()) {
      uint64_t const t0 = nowNs();
      EventLoop::current().runOnce(0);
      longest = std::max(longest, double(nowNs() - t0) / 1e6);
      turns += 1;
    }
    state.PauseTiming();
    s.reset();
    EventLoop::current().runOnce(0);
    state.ResumeTiming();
  }
  state.counters["longest_turn_ms"] = longest;
  state.counters["turns"] = turns / double(state.iterations());
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

// Comparing walks (resync()) of a shadow that is in step with the table,
// after `percentChanged` of the records were rewritten (untimed). The shadow
// is this benchmark's own: no loop turns while it lives, so nothing but the
// walks brings it up to date.
void comparingWalk(benchmark::State& state, uint32_t percentChanged) {
  WalkTable& t = walkTable(state);
  auto s = t.shadow(0);
  s->initialize();
  uint32_t const changed = uint32_t(uint64_t(t.n) * percentChanged / 100);
  uint64_t reports = 0;
  for (auto _ : state) {
    state.PauseTiming();
    t.change(changed);
    uint64_t const before = t.front.reports;
    state.ResumeTiming();
    s->resync();
    state.PauseTiming();
    reports = t.front.reports - before;
    if (reports != changed) state.SkipWithError("the walk reported other than the records changed");
    state.ResumeTiming();
  }
  state.counters["reports"] = double(reports);
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
  benchmark::DoNotOptimize(t.front.sum);
}
void BM_ResyncCompareNoneChanged(benchmark::State& state) { comparingWalk(state, 0); }
void BM_ResyncCompare10PercentChanged(benchmark::State& state) { comparingWalk(state, 10); }

// The floors: the slot file copied whole, and the records, in file order,
// put into reserved maps with the table's hash (the maps' destruction is not
// timed).
void BM_MemcpySlotFile(benchmark::State& state) {
  WalkTable& t = walkTable(state);
  auto const& slots = t.w->slotTable();
  auto const* base = reinterpret_cast<unsigned char const*>(slots.header());
  size_t const bytes = size_t(Quipu::SlotTable<Stamped>::bytesFor(slots.capacity()));
  std::vector<unsigned char> copy(bytes);
  for (auto _ : state) {
    std::memcpy(copy.data(), base, bytes);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

template <typename Map>
void buildMap(benchmark::State& state) {
  WalkTable& t = walkTable(state);
  for (auto _ : state) {
    auto m = std::make_unique<Map>();
    m->reserve(t.records.size());
    for (auto const& r : t.records) m->emplace(r.key_, r);
    benchmark::DoNotOptimize(m->size());
    state.PauseTiming();
    if (m->size() != t.n) state.SkipWithError("lost records");
    m.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
void BM_BuildUnorderedMap(benchmark::State& state) { buildMap<std::unordered_map<Key, Stamped, KeyHash>>(state); }
#ifdef IGMP_BENCH_ABSL
void BM_BuildAbslFlatHashMap(benchmark::State& state) { buildMap<absl::flat_hash_map<Key, Stamped, KeyHash>>(state); }
// The same with its table in huge pages, as the shadow's arrays are.
void BM_BuildAbslFlatHashMapHuge(benchmark::State& state) {
  buildMap<absl::flat_hash_map<Key, Stamped, KeyHash, std::equal_to<Key>,
                               Bench::HugePageAllocator<std::pair<Key const, Stamped>>>>(state);
}
#endif

std::vector<uint32_t> const WALK_SIZES = {1000, 10000, 100000, 1000000, 16000000};

void registerResync() {
  auto add = [](char const* name, void (*f)(benchmark::State&), uint32_t n) {
    auto* b = benchmark::RegisterBenchmark(name, f)->Arg(n)->Unit(benchmark::kMillisecond)->Repetitions(5);
    if (n >= 1000000) b->MinTime(0.2);
    return b;
  };
  for (uint32_t n : WALK_SIZES) {
    add("resync/first", BM_ResyncFirstWalk, n);
    add("resync/compare0", BM_ResyncCompareNoneChanged, n);
    add("resync/compare10", BM_ResyncCompare10PercentChanged, n);
    add("resync/memcpy", BM_MemcpySlotFile, n);
    add("resync/unordered_map", BM_BuildUnorderedMap, n);
#ifdef IGMP_BENCH_ABSL
    add("resync/absl", BM_BuildAbslFlatHashMap, n);
    add("resync/absl_huge", BM_BuildAbslFlatHashMapHuge, n);
#endif
  }
  for (uint32_t n : {1000000u, 16000000u}) {
    benchmark::RegisterBenchmark("resync/sliced", BM_ResyncFirstWalkSliced)
        ->Arg(n)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(3);
  }
}

void printResyncTable(Bench::SummaryReporter const& r, bool cpu) {
  auto perSlot = [&](char const* what, uint32_t n) {
    std::string const name = std::string("resync/") + what + "/" + std::to_string(n);
    double const ns = cpu ? r.medianCpu(name) : r.median(name);
    return ns < 0 ? -1.0 : ns / n;
  };
  auto ratio = [](double a, double b) { return a > 0 && b > 0 ? a / b : -1.0; };
  std::printf("\nresynchronisation, ns per record (%s), median of the repetitions\n",
              cpu ? "CPU time" : "wall time");
  std::printf("%9s %8s %8s %9s %7s %9s %7s %9s  %10s %10s %13s %14s %12s %11s\n", "records", "first", "compare0",
              "compare10", "memcpy", "unord_map", "absl", "absl_huge", "first/absl", "first/huge", "compare0/absl",
              "compare0/huge", "first/memcpy", "first/unord");
  for (uint32_t n : WALK_SIZES) {
    double const first = perSlot("first", n), c0 = perSlot("compare0", n), c10 = perSlot("compare10", n);
    double const mc = perSlot("memcpy", n), um = perSlot("unordered_map", n), ab = perSlot("absl", n);
    double const ah = perSlot("absl_huge", n);
    if (first < 0 && c0 < 0 && ab < 0) continue;
    std::printf("%9u %8.1f %8.1f %9.1f %7.2f %9.1f %7.1f %9.1f  %10.2f %10.2f %13.2f %14.2f %12.1f %11.2f\n", n, first,
                c0, c10, mc, um, ab, ah, ratio(first, ab), ratio(first, ah), ratio(c0, ab), ratio(c0, ah),
                ratio(first, mc), ratio(first, um));
  }
  double const f1 = perSlot("first", 1000000), f16 = perSlot("first", 16000000);
  std::printf("goals: first/absl <= 0.75 at 1M (%.2f, huge pages %.2f) and 16M (%.2f, huge pages %.2f); "
              "compare0/absl <= 0.5 at 1M (%.2f, huge pages %.2f); first per record at 16M / at 1M <= 1.3 (%.2f)\n",
              ratio(f1, perSlot("absl", 1000000)), ratio(f1, perSlot("absl_huge", 1000000)),
              ratio(f16, perSlot("absl", 16000000)), ratio(f16, perSlot("absl_huge", 16000000)),
              ratio(perSlot("compare0", 1000000), perSlot("absl", 1000000)),
              ratio(perSlot("compare0", 1000000), perSlot("absl_huge", 1000000)), ratio(f16, f1));
}

void printResyncSummary(Bench::SummaryReporter const& r) {
  printResyncTable(r, false);
  printResyncTable(r, true);
  for (uint32_t n : {1000000u, 16000000u}) {
    std::string const name = "resync/sliced/" + std::to_string(n);
    double const total = r.median(name);
    if (total < 0) continue;
    std::printf("sliced first walk at %u records (yieldTime 0.05 s, sample 8): %.1f ns per record, longest loop "
                "turn %.1f ms, %.0f turns\n",
                n, total / n, r.counter(name, "longest_turn_ms"), r.counter(name, "turns"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Repetitions (of the benchmarks that ask for them) interleaved in random
  // order, so that a busy machine slows all contenders alike.
  if (!Bench::initializeWithDefaults(argc, argv, {"--benchmark_enable_random_interleaving=true"})) return 1;
  registerResync();
  Bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printResyncSummary(reporter);
  benchmark::Shutdown();
  walkTables().clear();
  rigSlot().reset();
  EventLoop::current().runOnce(0);
  std::string const base = baseDirectory();
  ::rmdir((base + "/bench").c_str());
  ::rmdir(base.c_str());
  return 0;
}
