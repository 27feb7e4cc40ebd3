// Streaming a Config's intfConfig members between two attribute-log ends in
// one process (the in-memory pump) through a small output buffer, so that
// every walk stops and resumes many times. The argument is the number of
// members; the per_member counter is the time per member and stays flat as
// the count grows when nothing in the path is worse than linear (what growth
// remains at 10,000 is the cache: the members are walked in hash order,
// scattered over memory); messages and bytes per member count what went over
// the connection.
//  - BM_StreamMembers: a Config whose members each hold a few changed
//    settings is streamed to a new peer: the Config's walk announces every
//    member, each member's own walk sends its settings.
//  - BM_StreamMemberChanges: with the replica in step, a few settings of
//    every member change at once; what does not fit waits as dirty bits and
//    the members' walks send it.
//  - BM_CopySameBytes: the floor of the first: the bytes that streaming the
//    same Config moved, copied from a source buffer through a buffer of the
//    output's size into a destination buffer, one memcpy in and one out per
//    piece.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Qel/AttrLogTransport.h"
#include "igmp/IgmpConfigAttrLog.h"

namespace {

namespace Log = Qel::NboAttrLog;
using Qel::Ptr;
using Routing::Igmp::Config;
using Routing::Igmp::IntfConfig;

constexpr uint32_t kOutput = 2048;  // bytes: a few dozen messages
constexpr uint32_t kBudget = 64;    // messages per walk and round

Velto::IntfId ethernet(uint32_t n) { return Velto::IntfId::fromWords(1u << 24 | (n / 64 + 1), ((n % 64) + 1) << 22); }

void settingsIs(IntfConfig& m, uint32_t v) {
  m.enabledIs(v % 2 == 0);
  m.queryIntervalDefaultIs(100 + v);
  m.startupQueryCountDefaultIs(v % 7 + 1);
}

Ptr<Config> configuration(uint32_t members) {
  Ptr<Config> const c = Routing::Igmp::configFactory(Qel::Name("igmp"));
  for (uint32_t n = 0; n < members; ++n) settingsIs(*c->intfConfigIs(ethernet(n)), n);
  return c;
}

struct Ends {
  Ends() {
    Log::Demuxer::Options oa{"b", Log::Demuxer::sideInitiator};
    oa.outputCapacity = kOutput;
    a = Ptr<Log::Demuxer>(new Log::Demuxer(oa));
    b = Ptr<Log::Demuxer>(new Log::Demuxer({"a", Log::Demuxer::sideAcceptor}));
    pump = std::make_unique<Log::MemoryPump>(a, b);
  }
  ~Ends() {
    a->close();
    b->close();
  }
  Config const* replica() const {
    return b->remoteRoots().empty() ? nullptr : static_cast<Config const*>(b->remoteRoots()[0].ptr());
  }
  Ptr<Log::Demuxer> a, b;
  std::unique_ptr<Log::MemoryPump> pump;
};

void perMember(benchmark::State& state, uint32_t members, uint64_t messages, uint64_t bytes) {
  double const count = double(members) * double(state.iterations());
  state.counters["per_member"] = benchmark::Counter(count, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["messages_per_member"] = double(messages) / count;
  state.counters["bytes_per_member"] = double(bytes) / count;
}

void BM_StreamMembers(benchmark::State& state) {
  uint32_t const members = uint32_t(state.range(0));
  Ptr<Config> const config = configuration(members);
  uint64_t messages = 0, bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto ends = std::make_unique<Ends>();
    state.ResumeTiming();
    ends->a->rootIs(config);
    ends->pump->run(kBudget);
    state.PauseTiming();
    if (!ends->replica() || ends->replica()->intfConfigMap().members() != members) {
      state.SkipWithError("the replica is not in step");
    }
    messages += ends->a->out()->messages();
    bytes += ends->pump->bytesMoved();
    ends.reset();
    state.ResumeTiming();
  }
  perMember(state, members, messages, bytes);
}
BENCHMARK(BM_StreamMembers)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_StreamMemberChanges(benchmark::State& state) {
  uint32_t const members = uint32_t(state.range(0));
  Ptr<Config> const config = configuration(members);
  Ends ends;
  ends.a->rootIs(config);
  ends.pump->run(kBudget);
  uint64_t const messages = ends.a->out()->messages(), bytes = ends.pump->bytesMoved();
  uint32_t round = 0;
  for (auto _ : state) {
    ++round;
    for (auto it = config->intfConfigIteratorConst(); it; it.advance()) settingsIs(*it, round + 1000);
    ends.pump->run(kBudget);
  }
  if (!ends.replica() || ends.replica()->intfConfig(ethernet(0))->queryIntervalDefault() != 1100 + round) {
    state.SkipWithError("the replica is not in step");
  }
  perMember(state, members, ends.a->out()->messages() - messages, ends.pump->bytesMoved() - bytes);
}
BENCHMARK(BM_StreamMemberChanges)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_CopySameBytes(benchmark::State& state) {
  uint32_t const members = uint32_t(state.range(0));
  uint64_t bytes = 0, messages = 0;
  {
    Ptr<Config> const config = configuration(members);
    Ends ends;
    ends.a->rootIs(config);
    ends.pump->run(kBudget);
    if (!ends.replica() || ends.replica()->intfConfigMap().members() != members) {
      state.SkipWithError("the replica is not in step");
      return;
    }
    bytes = ends.pump->bytesMoved();
    messages = ends.a->out()->messages();
  }
  std::vector<char> source(bytes), destination(bytes);
  for (size_t i = 0; i < source.size(); ++i) source[i] = char(i * 31);
  char piece[kOutput];
  uint64_t sum = 0;
  for (auto _ : state) {
    for (size_t at = 0; at < bytes; at += kOutput) {
      size_t const n = std::min<size_t>(kOutput, bytes - at);
      std::memcpy(piece, source.data() + at, n);
      benchmark::ClobberMemory();
      std::memcpy(destination.data() + at, piece, n);
      sum += uint8_t(destination[at]);
    }
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(sum);
  perMember(state, members, messages * uint64_t(state.iterations()), bytes * uint64_t(state.iterations()));
}
BENCHMARK(BM_CopySameBytes)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
