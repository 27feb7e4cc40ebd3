// Notifications consumed per second by the queue reader, against the share
// of tombstones in the queue, side by side with the obvious alternative: the
// same records sent by the same writer process over a Unix stream socket and
// taken in by this process. And the cost of finding the reader's place again
// after the writer switched queue files.
//
// Two processes: this one reads; a child writes. For the queue, the child
// lays out a queue file of N entries (a share of them tombstones) once, and
// every iteration here consumes all N from the reader's position 0. For the
// socket, every iteration asks the child for the N records, which it writes
// from a prepared buffer in as few writes as the socket takes (4 MiB socket
// buffers); this process reads them in 256 KiB reads and hands each live
// record to the same no-op store the queue reader calls. Items are entries
// (tombstones included) in both.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Quipu/ConquerTable.h"
#include "Quipu/RootPath.h"
#include "Quipu/conquerreader/TestShadow.h"
#include "SharedMem/FenixFile.h"

namespace {

using Quipu::Conquer;
using Notification = Conquer::Notification;
using QueueReaderTest::handler;
constexpr uint32_t FENIX = 0x00020003;

// The no-op callback both ways of delivery end in; it uses what it is given.
struct NoopStore : QueueReaderTest::TestStore {
  uint64_t sum = 0;
  bool doSlot(uint32_t slot, uint64_t sequence, bool) override {
    sum += slot ^ sequence;
    return true;
  }
};

// The queue entries for a share of `percent` tombstones, the same for both.
std::vector<Notification> entries(uint32_t n, uint32_t percent) {
  std::vector<Notification> out(n);
  std::mt19937 rng(percent + 1);
  for (uint32_t i = 0; i < n; ++i) {
    out[i] = {uint64_t(i) + 1, rng() % 100 < percent ? Conquer::TOMBSTONE : i % 65536};
  }
  return out;
}

// All `size` bytes through `io` (::read or ::write); false when the other
// end went away.
template <typename IO, typename Byte>
bool whole(IO io, int fd, Byte* p, size_t size) {
  while (size > 0) {
    ssize_t const n = io(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}
bool writeAll(int fd, void const* data, size_t size) {
  return whole(::write, fd, static_cast<unsigned char const*>(data), size);
}
bool readAll(int fd, void* data, size_t size) { return whole(::read, fd, static_cast<unsigned char*>(data), size); }

// The writer process and its two channels.
class Writer {
 public:
  struct Command {
    uint32_t op;  // 1 lay out the queue files, 2 send the records, 3 quit
    uint32_t n;
    uint32_t percent;
  };

  Writer() {
    char pattern[] = "/tmp/conquerreaderbench-XXXXXX";
    base_ = ::mkdtemp(pattern);
    Quipu::RootPath::baseDirectoryIs(base_);
    root_ = std::make_unique<Quipu::RootPath>(handler(), "table", true);
    int commands[2], replies[2], stream[2];
    if (::pipe(commands) != 0 || ::pipe(replies) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, stream) != 0) std::abort();
    int const big = 4 << 20;
    for (int fd : stream) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(commands[1]);
      ::close(replies[0]);
      ::close(stream[0]);
      serve(commands[0], replies[1], stream[1]);
      ::_exit(0);
    }
    ::close(commands[0]);
    ::close(replies[1]);
    ::close(stream[1]);
    commands_ = commands[1];
    replies_ = replies[0];
    stream_ = stream[0];
  }
  ~Writer() {
    ask({3, 0, 0});
    ::waitpid(pid_, nullptr, 0);
    ::close(commands_);
    ::close(replies_);
    ::close(stream_);
    root_->cleanup();
    ::rmdir(base_.c_str());
    Quipu::RootPath::baseDirectoryIs("");
  }
  void ask(Command c) { writeAll(commands_, &c, sizeof c); }
  void waitDone() {
    uint32_t ok = 0;
    readAll(replies_, &ok, sizeof ok);
  }
  int stream() const { return stream_; }

 private:
  void serve(int commands, int replies, int stream) {
    Conquer q(handler(), *root_, false);
    std::vector<Notification> records;
    for (;;) {
      Command c{};
      if (!readAll(commands, &c, sizeof c) || c.op == 3) return;
      if (c.op == 1) {
        records = entries(c.n, c.percent);
        for (auto id : {Conquer::CONQUER_1, Conquer::CONQUER_2}) {
          uint32_t const capacity = id == Conquer::CONQUER_1 ? c.n : 16;
          void* at = q.file(id).attach(uint32_t(Conquer::bytesFor(capacity)), Mem::Mode::readWrite, true);
          static_cast<Conquer::Header*>(at)->format(FENIX, capacity);
          q.mappedIs(id, at);
        }
        q.getTable();
        Conquer::Table* t = q.currentTable();
        for (uint32_t i = 0; i < c.n; ++i) t->store(i, records[i]);
        t->currentPosIs(c.n);
        SharedMem::FenixFile::write(handler(), root_->path(), FENIX);
        uint32_t ok = 1;
        writeAll(replies, &ok, sizeof ok);
      } else if (c.op == 2) {
        writeAll(stream, records.data(), records.size() * sizeof(Notification));
      }
    }
  }

  std::string base_;
  std::unique_ptr<Quipu::RootPath> root_;
  pid_t pid_ = -1;
  int commands_ = -1, replies_ = -1, stream_ = -1;
};

Writer& writer() {
  static Writer w;
  return w;
}

// ---------------------------------------------------------------- consumption

void BM_QueueReader(benchmark::State& state) {
  uint32_t const percent = uint32_t(state.range(0));
  uint32_t const ENTRIES = uint32_t(state.range(1));
  Writer& w = writer();
  w.ask({1, ENTRIES, percent});
  w.waitDone();
  NoopStore store;
  QueueReaderTest::TestMap map;
  QueueReaderTest::TestShadow shadow("table", &store, &map);
  shadow.yieldTime_ = 0;  // one slice per iteration: the reader's own pace
  if (!shadow.initialize()) {
    state.SkipWithError("queue reader did not attach");
    return;
  }
  auto& r = shadow.reader();
  for (auto _ : state) {
    shadow.counters.sequenceIs(0);
    r.enabled = true;
    r.handleEnabled();  // back to the start: lastSeq 0, search again
    r.enabled = false;
    uint64_t const last = r.conquer();
    if (last != ENTRIES) state.SkipWithError("queue not consumed whole");
    benchmark::DoNotOptimize(store.sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * ENTRIES);
  state.counters["applied/iter"] = double(shadow.counters.notificationsApplied) / double(state.iterations());
}

void BM_UnixStream(benchmark::State& state) {
  uint32_t const percent = uint32_t(state.range(0));
  uint32_t const ENTRIES = uint32_t(state.range(1));
  Writer& w = writer();
  w.ask({1, ENTRIES, percent});  // the same records
  w.waitDone();
  NoopStore store;
  // Called as the queue reader calls it: through a pointer the compiler
  // cannot see through.
  QueueReaderTest::TestStore* callback = &store;
  benchmark::DoNotOptimize(callback);
  std::vector<unsigned char> buffer(256 * 1024 + sizeof(Notification));
  size_t const total = size_t(ENTRIES) * sizeof(Notification);
  uint64_t applied = 0;
  for (auto _ : state) {
    w.ask({2, ENTRIES, percent});
    size_t received = 0;
    size_t carry = 0;  // bytes of a record cut by the last read
    while (received < total) {
      ssize_t const n = ::read(w.stream(), buffer.data() + carry, 256 * 1024);
      if (n <= 0) {
        state.SkipWithError("stream ended");
        return;
      }
      received += size_t(n);
      size_t const have = carry + size_t(n);
      size_t const whole = have / sizeof(Notification) * sizeof(Notification);
      for (size_t at = 0; at < whole; at += sizeof(Notification)) {
        Notification rec;
        std::memcpy(&rec, buffer.data() + at, sizeof rec);
        if (rec.slot != Conquer::TOMBSTONE) {
          callback->doSlot(rec.slot, rec.sequence, false);
          ++applied;
        }
      }
      carry = have - whole;
      std::memmove(buffer.data(), buffer.data() + whole, carry);
    }
    benchmark::DoNotOptimize(store.sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * ENTRIES);
  state.counters["applied/iter"] = double(applied) / double(state.iterations());
}

// Real time: the socket's cost lies partly in the other process and the kernel.
// Arguments: the share of tombstones in percent, the number of entries (64Ki
// entries, 768 KiB, stay in the caches; 1Mi entries, 12 MiB, do not).
void sizes(benchmark::internal::Benchmark* b) {
  for (int entries : {1 << 16, 1 << 20}) {
    for (int percent : {0, 50, 90}) b->Args({percent, entries});
  }
}
BENCHMARK(BM_QueueReader)->Apply(sizes)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_UnixStream)->Apply(sizes)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---------------------------------------------------------------- positioning

// 4096 sequences to find, below 2n.
std::vector<uint64_t> randomTargets(uint32_t n) {
  std::mt19937 rng(1);
  std::vector<uint64_t> out(4096);
  for (auto& t : out) t = rng() % (2 * uint64_t(n));
  return out;
}

// Both files hold the same n entries (sequences 1, 3, 5, ...); every
// iteration the writer switches files and the reader finds its place after
// a random sequence (the switch itself, one 64-bit store, is inside the
// timing). Beside it, the floor: std::upper_bound over the same sequences in
// process memory.
void BM_FindPositionAfterSwitch(benchmark::State& state) {
  uint32_t const n = uint32_t(state.range(0));
  char pattern[] = "/tmp/conquerposbench-XXXXXX";
  std::string const base = ::mkdtemp(pattern);
  Quipu::RootPath::baseDirectoryIs(base);
  {
    Quipu::RootPath root(handler(), "table", true);
    Conquer q(handler(), root, false);
    for (auto id : {Conquer::CONQUER_1, Conquer::CONQUER_2}) {
      void* at = q.file(id).attach(uint32_t(Conquer::bytesFor(n)), Mem::Mode::readWrite, true);
      static_cast<Conquer::Header*>(at)->format(FENIX, n);
      q.mappedIs(id, at);
      Conquer::Table* t = q.table(id);
      for (uint32_t i = 0; i < n; ++i) t->store(i, Notification{2 * uint64_t(i) + 1, i});
      t->currentPosIs(n);
    }
    q.getTable();
    SharedMem::FenixFile::write(handler(), root.path(), FENIX);
    NoopStore store;
    QueueReaderTest::TestMap map;
    QueueReaderTest::TestShadow shadow("table", &store, &map);
    if (!shadow.initialize()) {
      state.SkipWithError("queue reader did not attach");
      return;
    }
    auto& r = shadow.reader();
    r.latestSequence();  // maps both files once
    q.switchTable(Conquer::CONQUER_2);
    r.latestSequence();
    std::vector<uint64_t> const targets = randomTargets(n);
    uint32_t const steps = shadow.counters.findPositionSteps;
    uint64_t sum = 0;
    size_t i = 0;
    for (auto _ : state) {
      shadow.counters.sequenceIs(targets[i++ & (targets.size() - 1)]);
      r.enabled = true;
      r.handleEnabled();  // lastSeq from the applied sequence
      r.enabled = false;
      q.switchTable(Conquer::ConquerTableId(q.currentTableId() ^ 1));
      r.findPosition();
      sum += r.currentPos();
    }
    benchmark::DoNotOptimize(sum);
    state.counters["steps"] = double(shadow.counters.findPositionSteps - steps) / double(state.iterations());
    root.cleanup();
  }
  ::rmdir(base.c_str());
  Quipu::RootPath::baseDirectoryIs("");
}

void BM_LowerBoundFloor(benchmark::State& state) {
  uint32_t const n = uint32_t(state.range(0));
  std::vector<uint64_t> sequences(n);
  for (uint32_t i = 0; i < n; ++i) sequences[i] = 2 * uint64_t(i) + 1;
  std::vector<uint64_t> const targets = randomTargets(n);
  uint64_t sum = 0;
  size_t i = 0;
  for (auto _ : state) {
    uint64_t const last = targets[i++ & (targets.size() - 1)];
    sum += uint64_t(std::upper_bound(sequences.begin(), sequences.end(), last) - sequences.begin());
  }
  benchmark::DoNotOptimize(sum);
}

BENCHMARK(BM_FindPositionAfterSwitch)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_LowerBoundFloor)->Arg(1000)->Arg(100000)->Arg(1000000);

}  // namespace

BENCHMARK_MAIN();
