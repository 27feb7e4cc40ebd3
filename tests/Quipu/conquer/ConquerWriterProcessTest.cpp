// The queue writer against reader processes over the real wake-up socket.
//
// The writer runs in the test process on its event loop. Each reader is a
// process forked before the writer exists (so it inherits none of the
// writer's descriptors); it maps both queue files read-only, follows the
// active file across switches and remaps, applies every live notification,
// acknowledges what it applied, and obeys one-line commands:
//   attach            map the files, connect, report sequence 0
//   limit N           apply nothing above sequence N (-1: no limit)
//   state             "last=.. resyncs=.. errors=.. switches=.. connected=.."
//   digest            "slot:seq,..." of the latest notification seen per slot
//   close, reconnect  leave (BYE) and come back with the last sequence
// A reader that finds, at an acknowledgement, that the writer has pruned
// past the sequence it reported counts a resync (a real shadow re-walks the
// slot file then) and continues from the newest entry.
#include <signal.h>

#include <atomic>
#include <map>
#include <optional>

#include "ConquerWriterFixture.h"
#include "support/Process.h"

namespace {

using namespace ConquerTest;
using Dovra::Platform::EventLoop;

class QueueReader : public Mem::ReaderKickSm {
 public:
  QueueReader(Mem::RootPath const& root, std::string const& name)
      : ReaderKickSm(handler(), root.path()), queue_(handler(), root, false) {
    readerNameIs(name);
  }

  std::string attach() {
    for (auto id : {Conquer::CONQUER_1, Conquer::CONQUER_2}) {
      if (!map(id)) return "fail cannot map " + queue_.file(id).getFilename();
    }
    doConnect();
    if (!connected) return "fail cannot connect";
    enabled = true;
    sendSequence(lastSeq_);
    return "ok";
  }
  std::string reconnect() {
    doConnect();
    if (!connected) return "fail cannot connect";
    sendSequence(lastSeq_);
    return "ok";
  }
  void limitIs(uint64_t limit) {
    limit_ = limit;
    doConquer();
  }
  std::string state() const {
    return "last=" + std::to_string(lastSeq_) + " resyncs=" + std::to_string(resyncs_) +
           " errors=" + std::to_string(errors_) + " switches=" + std::to_string(switches_) +
           " connected=" + std::to_string(connected) + (error_.empty() ? "" : " error=" + error_);
  }
  std::string digest() const {
    std::string out;
    for (auto const& [slot, seq] : latest_) out += std::to_string(slot) + ":" + std::to_string(seq) + ",";
    return out.empty() ? "-" : out;
  }

  // As a shadow does: every acknowledgement checks the prune point, and a
  // reader in step goes on consuming.
  void handleAck() override {
    uint64_t const minSeq = c1()->loadMinSeq();
    enabled = false;
    if (minSeq > previousSeqSent) {
      ++resyncs_;
      latest_.clear();
      lastSeq_ = newest();
      gen_ = c1()->loadSwitch().generation - 1;
    }
    enabled = true;
    handleEnabled();
  }
  void handleEnabled() override {
    if (enabled) doConquer();
  }
  uint64_t doProcessNotifications() override {
    consume();
    return lastSeq_;
  }

 private:
  Conquer::Header const* c1() const { return queue_.header(Conquer::CONQUER_1); }

  bool map(Conquer::ConquerTableId id) {
    Mem::SharedMemWrapper& f = queue_.file(id);
    uint32_t const size = f.memSize();
    if (size < Conquer::HEADER_SIZE) return false;
    f.detach();
    void* base = f.attach(size, Mem::Mode::readOnly, true);
    queue_.mappedIs(id, base);
    mapped_[id] = base ? (size - Conquer::HEADER_SIZE) / Conquer::ENTRY_SIZE : 0;
    return base != nullptr;
  }
  // The entries of file `id` this reader may read: what the writer
  // published and the mapping holds, remapping once when it grew.
  uint32_t capacity(Conquer::ConquerTableId id) {
    uint32_t published = queue_.table(id)->loadNotifications().value();
    if (published > mapped_[id]) map(id);
    return std::min(published, mapped_[id]);
  }
  void fail(std::string const& why) {
    ++errors_;
    if (error_.empty()) error_ = why;
  }
  uint64_t newest() {
    auto id = Conquer::ConquerTableId(c1()->loadSwitch().currentTable & 1);
    uint32_t const n = std::min(queue_.table(id)->loadCurrentPos(), capacity(id));
    return n ? queue_.table(id)->sequence(n - 1) : lastSeq_;
  }
  bool switched() const {
    std::atomic_thread_fence(std::memory_order_acquire);
    return c1()->loadSwitch().generation != gen_;
  }

  void consume() {
    for (int round = 0; round < 1000; ++round) {
      Conquer::Switch const s = c1()->loadSwitch();
      if (s.currentTable >= 2) return fail("bad table id");
      auto const id = Conquer::ConquerTableId(s.currentTable);
      if (s.generation != gen_) {
        gen_ = s.generation;
        ++switches_;
        // The first entry above lastSeq_.
        uint32_t const n = std::min(queue_.table(id)->loadCurrentPos(), capacity(id));
        uint32_t low = 0, high = n;
        while (low < high) {
          uint32_t const mid = low + (high - low) / 2;
          if (queue_.table(id)->sequence(mid) <= lastSeq_) {
            low = mid + 1;
          } else {
            high = mid;
          }
        }
        pos_ = low;
        if (switched()) continue;
      }
      Conquer::Table const* t = queue_.table(id);
      uint32_t const cap = capacity(id);
      uint32_t n = t->loadCurrentPos();
      if (n > cap) return fail("currentPos " + std::to_string(n) + " beyond capacity " + std::to_string(cap));
      while (pos_ < n) {
        Conquer::Notification const e = t->load(pos_);
        if (switched()) break;
        if (e.sequence > limit_) return;
        if (e.sequence <= lastSeq_) {
          return fail("unexpected sequence " + std::to_string(e.sequence) + " after " + std::to_string(lastSeq_));
        }
        if (!e.tombstone()) latest_[e.slot] = e.sequence;
        lastSeq_ = e.sequence;
        ++pos_;
        if (pos_ == n) n = std::min(t->loadCurrentPos(), cap);
      }
      if (!switched()) return;
    }
  }

  Conquer queue_;
  uint32_t mapped_[2] = {0, 0};
  uint32_t gen_ = ~0u;
  uint32_t pos_ = 0;
  uint64_t lastSeq_ = 0;
  uint64_t limit_ = ~uint64_t(0);
  std::map<uint32_t, uint64_t> latest_;
  int resyncs_ = 0;
  int errors_ = 0;
  int switches_ = 0;
  std::string error_;
};

int runReader(TestSupport::Pipe& commands, TestSupport::Pipe& replies, std::string const& name) {
  Quipu::RootPath root(handler(), "table", false);
  QueueReader reader(root, name);
  for (;;) {
    EventLoop::current().runOnce(0.002);
    while (auto line = commands.readLine(0.002)) {
      std::istringstream in(*line);
      std::string verb;
      in >> verb;
      if (verb == "exit") return 0;
      if (verb == "attach") {
        replies.writeLine(reader.attach());
      } else if (verb == "limit") {
        long long n = -1;
        in >> n;
        reader.limitIs(n < 0 ? ~uint64_t(0) : uint64_t(n));
        replies.writeLine("ok");
      } else if (verb == "state") {
        replies.writeLine(reader.state());
      } else if (verb == "digest") {
        replies.writeLine(reader.digest());
      } else if (verb == "close") {
        reader.doCloseWriterConnection(true);
        replies.writeLine("ok");
      } else if (verb == "reconnect") {
        replies.writeLine(reader.reconnect());
      } else {
        replies.writeLine("unknown " + verb);
      }
    }
  }
}

// A reader process seen from the test, which keeps its own loop running
// while it waits for an answer.
class Remote {
 public:
  explicit Remote(std::string const& name) : name_(name) {
    commands_ = std::make_unique<TestSupport::Pipe>();
    replies_ = std::make_unique<TestSupport::Pipe>();
    child_ = TestSupport::Child::start([this] {
      commands_->useForReading();
      replies_->useForWriting();
      return runReader(*commands_, *replies_, name_);
    });
    commands_->useForWriting();
    replies_->useForReading();
  }
  ~Remote() {
    if (child_.running()) {
      try {
        commands_->writeLine("exit");
      } catch (std::exception const&) {
        // gone already
      }
      if (!child_.wait(5.0)) child_.kill(SIGKILL);
    }
  }

  std::string call(std::string const& command) {
    commands_->writeLine(command);
    std::optional<std::string> line;
    run([&] { return bool(line = replies_->readLine(0.002)); }, 30.0);
    return line.value_or("timeout");
  }
  long long stat(std::string const& key) {
    std::string const s = call("state");
    size_t at = s.find(key + "=");
    return at == std::string::npos ? -1 : std::stoll(s.substr(at + key.size() + 1));
  }
  void kill() {
    child_.kill(SIGKILL);
    child_.wait(10.0);
  }
  std::string const& name() const { return name_; }

 private:
  std::string name_;
  std::unique_ptr<TestSupport::Pipe> commands_;
  std::unique_ptr<TestSupport::Pipe> replies_;
  TestSupport::Child child_;
};

struct QueueProcesses : QueueWriter {
  std::map<uint32_t, uint64_t> truth;  // slot -> sequence of its latest notification

  void note(uint32_t slot) {
    w->notify(slot);
    truth[slot] = w->currentSequence();
  }
  std::string truthDigest() const {
    std::string out;
    for (auto const& [slot, seq] : truth) out += std::to_string(slot) + ":" + std::to_string(seq) + ",";
    return out;
  }
  // The prune point never passes a connected reader's acknowledgement.
  void checkPrunePoint() {
    for (auto const& r : w->readers()) ASSERT_LE(w->minSeq(), r.sequence) << r.name;
  }
  void churn(int count, uint32_t slots = 40) {
    for (int i = 0; i < count; ++i) {
      note(uint32_t(i * 7) % slots);
      if (i % 25 == 0) {
        EventLoop::current().runOnce(0.001);
        ASSERT_NO_FATAL_FAILURE(checkPrunePoint());
      }
    }
  }
  bool caughtUp(std::string const& name, uint64_t seq) {
    return run([&] { return w->lowestSequence(name) == seq; }, 30.0);
  }
  void attachAll(std::vector<Remote*> const& remotes) {
    for (Remote* r : remotes) ASSERT_EQ(r->call("attach"), "ok") << r->name();
    ASSERT_TRUE(run([&] { return w->connectedReaders() == remotes.size(); }));
  }
};

TEST_F(QueueProcesses, PruningFollowsReadersAtDifferentPositionsAndPassesOnesThatLeave) {
  Remote fast("fast"), mid("mid"), slow("slow");
  make();
  listen();
  ASSERT_NO_FATAL_FAILURE(attachAll({&fast, &mid, &slow}));
  ASSERT_EQ(mid.call("limit 200"), "ok");
  ASSERT_EQ(slow.call("limit 50"), "ok");

  // Fewer notifications than a file holds: the held readers reach their
  // positions before anything could be compacted away.
  ASSERT_NO_FATAL_FAILURE(churn(200));
  ASSERT_TRUE(caughtUp("mid", 200));
  ASSERT_TRUE(caughtUp("slow", 50));
  ASSERT_NO_FATAL_FAILURE(churn(3000));
  ASSERT_TRUE(caughtUp("fast", w->currentSequence()));
  ASSERT_NO_FATAL_FAILURE(churn(400));  // at least one more compaction
  EXPECT_EQ(w->minSeq(), 50u) << "the slowest reader holds the prune point";
  EXPECT_GE(counters.conquerSwitches, 8u);

  // The slowest reader dies: the next compactions prune past it, up to the
  // next slowest.
  slow.kill();
  ASSERT_TRUE(run([&] { return w->connectedReaders() == 2; }));
  ASSERT_NO_FATAL_FAILURE(churn(400));
  EXPECT_EQ(w->minSeq(), 200u);

  ASSERT_EQ(mid.call("limit -1"), "ok");
  ASSERT_TRUE(caughtUp("mid", w->currentSequence()));
  ASSERT_TRUE(caughtUp("fast", w->currentSequence()));
  // Everything the readers were told is every slot's latest change, and
  // nothing was pruned under a connected reader.
  EXPECT_EQ(fast.call("digest"), truthDigest());
  EXPECT_EQ(mid.call("digest"), truthDigest());
  for (Remote* r : {&fast, &mid}) {
    EXPECT_EQ(r->stat("resyncs"), 0) << r->call("state");
    EXPECT_EQ(r->stat("errors"), 0) << r->call("state");
    EXPECT_GE(r->stat("switches"), 8) << r->call("state");
  }

  // A reader that leaves and comes back after the queue was pruned past it
  // learns from the prune point that it must resynchronise.
  uint64_t const left = w->currentSequence();
  ASSERT_EQ(mid.call("close"), "ok");
  ASSERT_TRUE(run([&] { return w->connectedReaders() == 1; }));
  ASSERT_NO_FATAL_FAILURE(churn(400));
  ASSERT_TRUE(caughtUp("fast", w->currentSequence()));
  ASSERT_NO_FATAL_FAILURE(churn(400));
  EXPECT_GT(w->minSeq(), left);
  ASSERT_EQ(mid.call("reconnect"), "ok");
  ASSERT_TRUE(run([&] { return mid.stat("resyncs") == 1; }));
  ASSERT_TRUE(caughtUp("mid", w->currentSequence()));
  EXPECT_EQ(mid.stat("errors"), 0) << mid.call("state");
  // fast was last seen caught up before the second churn above; the writer
  // has issued more since, so its digest is compared once it has applied them.
  ASSERT_TRUE(caughtUp("fast", w->currentSequence()));
  EXPECT_EQ(fast.call("digest"), truthDigest());
}

TEST_F(QueueProcesses, CorralIsReleasedByTheLastAcknowledgementOrByTheReaderLeaving) {
  Remote a("a"), b("b");
  make();
  listen();
  ASSERT_NO_FATAL_FAILURE(attachAll({&a, &b}));
  for (uint32_t s = 0; s < 40; ++s) note(s);
  ASSERT_TRUE(caughtUp("a", 40));
  ASSERT_TRUE(caughtUp("b", 40));

  auto shrink = [&](std::vector<std::pair<uint32_t, uint32_t>> const& moves) {
    uint64_t const before = w->currentSequence();
    shrinkMoves(moves);
    for (size_t k = 0; k < moves.size(); ++k) {
      truth[moves[k].second] = before + 2 * k + 1;
      truth[moves[k].first] = before + 2 * k + 2;
    }
  };

  // b is held before the corral; a passes it.
  ASSERT_EQ(b.call("limit 40"), "ok");
  shrink({{39, 0}, {38, 1}});
  EXPECT_EQ(w->corralStart(), 41u);
  EXPECT_EQ(w->corralEnd(), 44u);
  ASSERT_TRUE(caughtUp("a", 44));
  EXPECT_EQ(shrinker.calls, 0);
  EXPECT_EQ(w->corralEnd(), 44u);
  // b's acknowledgement of the corral releases it and calls shrink().
  ASSERT_EQ(b.call("limit -1"), "ok");
  ASSERT_TRUE(run([&] { return shrinker.calls == 1; }));
  EXPECT_EQ(w->corralStart(), 0u);
  EXPECT_EQ(w->minSeq(), 44u);
  ASSERT_NO_FATAL_FAILURE(expectConsistent());

  // Again, but b dies holding the corral.
  ASSERT_TRUE(caughtUp("b", 44));
  ASSERT_EQ(b.call("limit 44"), "ok");
  shrink({{37, 2}});
  ASSERT_TRUE(caughtUp("a", 46));
  EXPECT_EQ(shrinker.calls, 1);
  b.kill();
  ASSERT_TRUE(run([&] { return shrinker.calls == 2; }));
  EXPECT_EQ(w->corralStart(), 0u);
  ASSERT_NO_FATAL_FAILURE(expectConsistent());

  for (uint32_t s = 0; s < 10; ++s) note(s);
  ASSERT_TRUE(caughtUp("a", w->currentSequence()));
  EXPECT_EQ(a.call("digest"), truthDigest());
  EXPECT_EQ(a.stat("errors"), 0) << a.call("state");
  EXPECT_EQ(a.stat("resyncs"), 0) << a.call("state");
}

}  // namespace
