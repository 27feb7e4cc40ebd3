// The two processes of the shadow table's process tests: a table writer in
// a child process (a writer-mode front end, with its sentry) that changes
// its table on command and survives being killed (a restart keeps going
// from what its files hold), and, in the shadow's process, an owner whose
// callbacks check every change they are told of.
#pragma once

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ShadowTableFixture.h"
#include "support/CommandChild.h"
#include "support/KillPoint.h"
#include "support/Process.h"

namespace ShadowTableTest {

constexpr char const* PROCESS_TABLE = "status/followed";

// FNV-1a over (key, generation) pairs in key order.
inline uint64_t digestOf(std::map<uint32_t, uint32_t> const& contents) {
  uint64_t h = 1469598103934665603ull;
  for (auto const& [key, generation] : contents) {
    for (uint32_t w : {key, generation}) {
      for (int i = 0; i < 4; ++i) {
        h ^= (w >> (8 * i)) & 0xffu;
        h *= 1099511628211ull;
      }
    }
  }
  return h;
}

// The contents of a table (any implementation) by its walk.
inline std::map<uint32_t, uint32_t> walkOf(Quipu::QuipuBase<IdKey, SelfCheckRecord, CheckOps> const& table) {
  std::map<uint32_t, uint32_t> out;
  SelfCheckRecord v;
  Quipu::IterHint hint;
  for (bool more = table.first(v, hint); more; more = table.next(v.key_, v, hint)) out[v.key_.id] = v.generation;
  return out;
}

struct TablePlan {
  uint32_t keys = 4000;    // key space
  uint32_t initial = 0;    // keys written before "ready" when absent
  bool prune = true;       // the queue writer prunes what readers acknowledged
  uint32_t seed = 1;
  uint32_t generationBase = 0;  // the lowest generation of the first write
  // The writer kills itself (SIGKILL) at its n-th notification after
  // "ready" (0: never), when the change is in the slot file and the
  // notification not yet in its queue (the notify's level-9 trace is the
  // kill point). With `tombstoneBeforeDying` it first turns the slot's
  // older notification into a tombstone, the next step of its notify.
  uint32_t dieAtNotification = 0;
  bool tombstoneBeforeDying = false;
  // The writer runs on the thread that forked it, with the event loop and
  // file watches that thread had in the test's process.
  bool onForkingThread = false;
};

// Arms `plan`'s kill point in the writer of table `t`.
inline void armKillPoint(ShadowMap& t, TablePlan const& plan) {
  auto* writer = dynamic_cast<CheckWriter*>(t.impl());
  std::function<void(uint32_t)> tombstone;
  if (plan.tombstoneBeforeDying && writer != nullptr) {
    tombstone = [writer](uint32_t slot) { writer->conquerWriter().tombstone(slot); };
  }
  TestSupport::armNotifyKillPoint(t.debugHandler(), plan.dieAtNotification, tombstone);
}

// Runs in the child, on a thread of its own (an event loop of its own): the
// writer of PROCESS_TABLE. Every write carries a generation above every one
// the table holds, so a key's generations only rise, also across restarts.
// Answers on `up`, obeys `down`:
//   (start)            "ready <fenix> <sequence> <size>"
//   "run <n>"          n random inserts, overwrites and removals (the middle
//                      tenth removes down to 16 keys, so the slot file
//                      shrinks), then "ran <sequence>"
//   "touch <a> <b> <n>"  n overwrites of the keys in [a, b), round robin
//   "drop <a> <b>"     removes the keys in [a, b)
//   "turn <n>"         n turns of its event loop, then "ran <sequence>"
//   "settle"           turns its loop until its readers acknowledged its
//                      last sequence, then "settled <sequence> <digest>
//                      of what the table holds
//                      <size> <switches> <prunes> <slotShrinks> <slotGrows>"
//   "quit"
inline int runTableWriter(TestSupport::Pipe& up, TestSupport::Pipe& down, TablePlan const& plan) {
  int rc = 1;
  auto body = [&] {
    auto& loop = EventLoop::current();
    ShadowMap t;
    t.pathIs(PROCESS_TABLE);
    Quipu::MapDescriptor md;
    md.mode = Quipu::QuipuType::writer;
    md.localMem = false;
    md.maxSize = 1u << 20;
    md.pruneConquer = plan.prune;
    t.init(md);
    auto& w = *t.impl();  // the same object after a re-format by the sentry
    std::map<uint32_t, uint32_t> live = walkOf(w);
    uint32_t generation = plan.generationBase;
    for (auto const& [k, g] : live) generation = std::max(generation, g);
    std::vector<uint32_t> keys;
    for (auto const& [k, g] : live) keys.push_back(k);
    std::mt19937 rng(plan.seed);
    auto put = [&](uint32_t key) {
      w.write(SelfCheckRecord(IdKey{key}, ++generation), true);
      if (live.insert({key, generation}).second) {
        keys.push_back(key);
      } else {
        live[key] = generation;
      }
    };
    auto drop = [&](uint32_t key) {
      if (live.erase(key) == 0) return;
      w.remove(IdKey{key}, nullptr);
      keys.erase(std::find(keys.begin(), keys.end(), key));
    };
    for (uint32_t k = 0; k < plan.initial; ++k) {
      if (!live.count(k)) put(k);
    }
    up.writeLine("ready " + std::to_string(t.fenixId()) + " " + std::to_string(t.sequence()) + " " +
                 std::to_string(live.size()));
    armKillPoint(t, plan);
    for (;;) {
      std::istringstream in(down.nextLine([&] { loop.runOnce(0.001); }));
      std::string verb;
      in >> verb;
      if (verb == "quit") break;
      if (verb == "run") {
        uint64_t n = 0;
        in >> n;
        for (uint64_t i = 0; i < n; ++i) {
          uint32_t const r = rng() % 100;
          bool const thinning = i >= n * 9 / 20 && i < n * 11 / 20;
          if (thinning && keys.size() > 16) {
            drop(keys[rng() % keys.size()]);
          } else if (r < 40 && !keys.empty()) {
            put(keys[rng() % keys.size()]);
          } else if (r < 80 || keys.empty()) {
            put(rng() % plan.keys);
          } else {
            drop(keys[rng() % keys.size()]);
          }
          if (i % 64 == 0) loop.runOnce(0);
        }
      } else if (verb == "touch") {
        uint32_t a = 0, b = 0;
        uint64_t n = 0;
        in >> a >> b >> n;
        for (uint64_t i = 0; i < n; ++i) {
          put(a + uint32_t(i % (b - a)));
          if (i % 64 == 0) loop.runOnce(0);
        }
      } else if (verb == "drop") {
        uint32_t a = 0, b = 0;
        in >> a >> b;
        for (uint32_t k = a; k < b; ++k) drop(k);
      } else if (verb == "turn") {
        uint32_t n = 0;
        in >> n;
        for (uint32_t i = 0; i < n; ++i) loop.runOnce(0.01);
      } else if (verb == "settle") {
        loop.runUntil([&] { return t.quiesced(); }, 120.0);
        auto const c = t.writerCounters();
        // From the table itself: its sentry may have re-formatted it.
        live = walkOf(*t.impl());
        keys.clear();
        for (auto const& [k, g] : live) keys.push_back(k);
        std::ostringstream out;
        out << "settled " << t.sequence() << " " << digestOf(live) << " " << live.size() << " " << c.conquerSwitches
            << " " << c.prunes << " " << c.slotShrinks << " " << c.slotGrows;
        up.writeLine(out.str());
        continue;
      }
      up.writeLine("ran " + std::to_string(t.sequence()));
    }
    rc = 0;
  };
  if (plan.onForkingThread) {
    body();
  } else {
    std::thread(body).join();
  }
  return rc;
}

// What "settled" tells.
struct Settled {
  uint64_t sequence = 0;
  uint64_t digest = 0;
  uint64_t size = 0;
  uint64_t switches = 0;
  uint64_t prunes = 0;
  uint64_t slotShrinks = 0;
  uint64_t slotGrows = 0;
};

// The writer child seen from the shadow's process; the event loop of this
// process turns while it waits for the child.
class TableWriterProcess {
 public:
  // `turning` false: this process's event loop does not turn while it
  // waits for the child (here, and in every order() and settle()).
  explicit TableWriterProcess(TablePlan const& plan, bool turning = true)
      : child_([&](TestSupport::Pipe& up, TestSupport::Pipe& down) { return runTableWriter(up, down, plan); }),
        turning_(turning) {
    if (auto line = answer()) {
      std::istringstream in(*line);
      std::string verb;
      in >> verb >> fenix_ >> sequence_ >> size_;
    }
  }
  uint32_t fenix() const { return fenix_; }
  uint64_t startSequence() const { return sequence_; }
  uint64_t startSize() const { return size_; }

  // Sends `line` and waits for the child's answer ("ran <sequence>"): the
  // sequence.
  uint64_t order(std::string const& line) {
    child_.send(line);
    auto reply = answer();
    if (!reply) return 0;
    std::istringstream in(*reply);
    std::string verb;
    uint64_t seq = 0;
    in >> verb >> seq;
    return seq;
  }
  std::optional<Settled> settle() {
    child_.send("settle");
    auto reply = answer();
    if (!reply) return std::nullopt;
    std::istringstream in(*reply);
    std::string verb;
    Settled s;
    in >> verb >> s.sequence >> s.digest >> s.size >> s.switches >> s.prunes >> s.slotShrinks >> s.slotGrows;
    if (verb != "settled") return std::nullopt;
    return s;
  }
  void kill() { child_.kill(SIGKILL); }
  // Sends `line` to a writer armed to die in it, and waits for its death:
  // true when it died of its kill point.
  bool orderToDie(std::string const& line) {
    child_.send(line);
    return child_.wait(30) == 128 + SIGKILL;
  }

 private:
  std::optional<std::string> answer() { return turning_ ? child_.answer() : child_.answerWaiting(); }

  TestSupport::CommandChild child_;
  bool turning_;
  uint32_t fenix_ = 0;
  uint64_t sequence_ = 0;
  uint64_t size_ = 0;
};

// An owner of a shadow-mode table: its callbacks build the table's contents
// and check that no change comes twice or out of order (a key's generation
// only rises) and that no key leaves that was not there.
struct CheckingOwner {
  std::map<uint32_t, uint32_t> rows;
  std::map<uint32_t, uint32_t> highest;  // the highest generation reported per key
  uint64_t values = 0, keys = 0, removals = 0, collections = 0;
  std::vector<std::string> faults;
  // What the collection callback gives the rows (an asynchronous table's
  // owner reads the table when it is first ready).
  std::function<std::map<uint32_t, uint32_t>()> contentsAtCollection;

  Notifications callbacks() {
    return Notifications(
        [this] {
          ++collections;
          if (contentsAtCollection) rows = contentsAtCollection();
        },
        [this](SelfCheckRecord const& v) {
          ++values;
          if (!v.consistent()) fault("torn record of key " + std::to_string(v.key_.id));
          uint32_t& top = highest[v.key_.id];
          if (v.generation <= top) {
            fault("key " + std::to_string(v.key_.id) + " reported at generation " + std::to_string(v.generation) +
                  " after " + std::to_string(top));
          }
          top = std::max(top, v.generation);
          rows[v.key_.id] = v.generation;
        },
        [this](IdKey const& k) {
          ++keys;
          rows[k.id] = 0;
        },
        [this](IdKey const& k) {
          ++removals;
          if (rows.erase(k.id) == 0) fault("key " + std::to_string(k.id) + " removed while absent");
        });
  }
  void clearCounts() { values = keys = removals = 0; }
  void fault(std::string const& what) {
    if (faults.size() < 10) faults.push_back(what);
  }
};

// The shadow's side of a process test: a front end over PROCESS_TABLE in a
// temporary base directory, its checking owner and the captured traces
// (printed when the test failed; SHADOW_DEBUG_ALL=1 prints every level).
struct ShadowProcessFixture : ::testing::Test {
  explicit ShadowProcessFixture(char const* dirName) : dir(dirName) {}

  TestSupport::TempDir dir;
  Dovra::Platform::CaptureSink traces;
  std::unique_ptr<ShadowMap> t;
  CheckingOwner owner;

  void SetUp() override {
    Quipu::RootPath::baseDirectoryIs(dir.path());
    t = std::make_unique<ShadowMap>();
    t->pathIs(PROCESS_TABLE);
    t->entityNotifyIs(owner.callbacks());
  }
  void TearDown() override {
    t.reset();
    loopTurns();
    if (HasFailure()) {
      for (auto const& r : traces.records()) {
        if (r.level <= (std::getenv("SHADOW_DEBUG_ALL") ? 9 : 2)) std::cerr << r.handler << "/" << r.level << " " << r.text << "\n";
      }
    }
    EventLoop::current().manualClockIs(false);
    Quipu::RootPath::baseDirectoryIs("");
  }
  // The next case of a table of cases: a new front end, owner and table.
  void startOver() {
    TearDown();
    owner = CheckingOwner();
    SetUp();
    Quipu::RootPath(handler(), PROCESS_TABLE, false).cleanup();
  }
};

}  // namespace ShadowTableTest
