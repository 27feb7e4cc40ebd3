// Notifications per second through the queue writer: appends with their
// tombstones and the compactions of a full file, with no reader, and with a
// reader connected over the wake-up socket that acknowledges every batch
// (asleep between batches, so each batch costs one wake-up). The argument is
// the number of distinct slots changed round-robin. Beside them, the obvious
// alternative: every notification as a {sequence, slot} record over a Unix
// stream socket, sent in the same batches and read back at the other end in
// this process (no coalescing: every record is carried).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "Dovra/EventLoop.h"
#include "Mem/ReaderKickSm.h"
#include "Quipu/ConquerWriter.h"
#include "Quipu/RootPath.h"

namespace {

using Dovra::Platform::EventLoop;

Dovra::Platform::DebugHandler& handler() { return Dovra::Platform::namedDebugHandler("ConquerWriterBench"); }

struct NoShrink : Quipu::QuipuShrinker {
  void shrink() override {}
};

class Acknowledger : public Mem::ReaderKickSm {
 public:
  explicit Acknowledger(std::string const& path) : ReaderKickSm(handler(), path) { readerNameIs("bench"); }
  void handleAck() override { ++acks; }
  uint64_t acks = 0;
};

struct Fixture {
  std::string base;
  std::unique_ptr<Quipu::RootPath> root;
  Quipu::Writer::Counters counters;
  NoShrink shrinker;
  std::unique_ptr<Quipu::ConquerWriter> writer;
  std::unique_ptr<Acknowledger> reader;

  explicit Fixture(bool withReader) {
    char pattern[] = "/tmp/conquerbench-XXXXXX";
    base = ::mkdtemp(pattern);
    Quipu::RootPath::baseDirectoryIs(base);
    root = std::make_unique<Quipu::RootPath>(handler(), "table", true);
    writer = std::make_unique<Quipu::ConquerWriter>(handler(), *root, counters, false, true, shrinker);
    writer->attachConquer(Quipu::Conquer::CONQUER_1, 1);
    writer->attachConquer(Quipu::Conquer::CONQUER_2, 1);
    std::string reason;
    if (!writer->validate(1, 1u << 20, reason)) throw std::runtime_error(reason);
    if (!withReader) return;
    writer->createKickSocket();
    writer->doEnableListen();
    reader = std::make_unique<Acknowledger>(root->path());
    reader->doConnect();
    EventLoop::current().runUntil([&] { return writer->connectedReaders() == 1; }, 10.0);
    acknowledge();
  }
  ~Fixture() {
    reader.reset();
    writer->deleteKickSocket();
    writer->cleanup();
    writer.reset();
    EventLoop::current().runOnce(0);
    root->cleanup();
    ::rmdir(base.c_str());
    Quipu::RootPath::baseDirectoryIs("");
  }
  // The reader reports everything so far and waits for the next wake-up.
  void acknowledge() {
    uint64_t const acks = reader->acks;
    reader->sendSequence(writer->currentSequence());
    EventLoop::current().runUntil([&] { return reader->acks > acks; }, 10.0);
  }
};

void notifications(benchmark::State& state, bool withReader) {
  Fixture f(withReader);
  uint32_t const slots = uint32_t(state.range(0));
  constexpr uint32_t batch = 256;
  uint32_t slot = 0;
  uint32_t inBatch = 0;
  for (auto _ : state) {
    f.writer->notify(slot);
    if (++slot == slots) slot = 0;
    if (withReader && ++inBatch == batch) {
      inBatch = 0;
      f.acknowledge();
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["switches"] = double(f.counters.conquerSwitches);
  state.counters["live"] = double(f.counters.uniqueNotifications);
}

void BM_NotifyNoReader(benchmark::State& state) { notifications(state, false); }
void BM_NotifyWithReader(benchmark::State& state) { notifications(state, true); }

BENCHMARK(BM_NotifyNoReader)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK(BM_NotifyWithReader)->Arg(64)->Arg(4096)->Arg(65536);

void BM_NotifyUnixStream(benchmark::State& state) {
  struct Entry {
    uint64_t sequence;
    uint32_t slot;
  } __attribute__((packed));
  constexpr uint32_t batch = 256;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  uint32_t const slots = uint32_t(state.range(0));
  Entry out[batch], in[batch];
  uint64_t sequence = 0, sum = 0;
  uint32_t slot = 0;
  uint32_t inBatch = 0;
  for (auto _ : state) {
    out[inBatch] = Entry{++sequence, slot};
    if (++slot == slots) slot = 0;
    if (++inBatch == batch) {
      inBatch = 0;
      if (::write(fds[0], out, sizeof out) != ssize_t(sizeof out)) throw std::runtime_error("write");
      size_t got = 0;
      while (got < sizeof in) {
        ssize_t const n = ::read(fds[1], reinterpret_cast<char*>(in) + got, sizeof in - got);
        if (n <= 0) throw std::runtime_error("read");
        got += size_t(n);
      }
      for (Entry const& e : in) sum += e.slot;
    }
  }
  benchmark::DoNotOptimize(sum);
  ::close(fds[0]);
  ::close(fds[1]);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_NotifyUnixStream)->Arg(64)->Arg(4096)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
