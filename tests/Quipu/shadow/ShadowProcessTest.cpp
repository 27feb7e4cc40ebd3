// A table writer in a child process and, in this process, a shadow store
// of either kind fed by the real queue reader (StoreOwner.h), with a client
// that builds its own view of the table from the callbacks alone.
//
//  - In lock step (one change, then wait until the store applied it): every
//    insert and overwrite gives exactly one change callback with the new
//    record and every removal exactly one removal callback, while the
//    writer's file grows and its slot shrink moves entries (moves report
//    nothing; the keys-only store, which cannot compare records, reports a
//    moved key again with its unchanged record).
//  - Free running (the writer far ahead of the store): many changes with
//    growth and slot shrinks; the store's copy and the client's view equal
//    the writer's table, no record torn, no generation going back.
//
// SHADOW_LOCKSTEP_STEPS (default 1200) and SHADOW_CHURN_CHANGES (default
// 40000) size the two runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Dovra/EventLoop.h"
#include "Quipu/QuipuWriter.h"
#include "StoreOwner.h"
#include "support/CommandChild.h"
#include "support/TempDir.h"

namespace OwnerTest {
namespace {

using Writer = Quipu::QuipuWriter<IdKey, SelfCheckRecord, CheckOps>;
constexpr char const* TABLE = "status/shadowed";

uint64_t setting(char const* name, uint64_t fallback) {
  char const* text = std::getenv(name);
  return text ? std::strtoull(text, nullptr, 10) : fallback;
}

// The writer child's commands, one a line on `down`, answered on `up`:
//   "put <k>"        writes key k at its next generation:
//                    "ok <sequence> <generation> <slotShrinks> <slotGrows>"
//   "del <k>"        removes key k: "ok <sequence> 0 <slotShrinks> <slotGrows>"
//   "fill <n>"       writes keys 0, 7, 14, ... (n of them): "filled <seq>"
//   "churn <n> <seed>"  n random changes over 6000 keys (inserts,
//                    overwrites, removals; the middle tenth removes down to
//                    a few keys, so that the slot file shrinks): "ran <seq>"
//   "settle"         runs until every reader acknowledged the last
//                    sequence: "settled <sequence> <keys> <slotShrinks>
//                    <slotGrows> <k>:<g>,<k>:<g>,..." (every key held)
//   "quit"
// It starts with "ready" once its table is initialised; its event loop
// turns between changes and while it waits.
int runWriter(TestSupport::Pipe& up, TestSupport::Pipe& down) {
  int rc = 1;
  std::thread([&] {
    auto& loop = Dovra::Platform::EventLoop::current();
    Quipu::MapDescriptor md;
    md.localMem = false;
    md.maxSize = 1u << 20;
    md.shrinkSlots = true;
    Writer w(handler(), TABLE, CheckOps(), md, "OwnerTest");
    w.initialize();
    std::map<uint32_t, uint32_t> held;
    std::map<uint32_t, uint32_t> generation;
    auto put = [&](uint32_t k) {
      uint32_t const g = ++generation[k];
      w.write(SelfCheckRecord(IdKey{k}, g), true);
      held[k] = g;
      return g;
    };
    auto drop = [&](uint32_t k) {
      w.remove(IdKey{k}, nullptr);
      held.erase(k);
    };
    auto counts = [&] {
      auto const c = w.writerCounters();
      return std::to_string(c.slotShrinks) + " " + std::to_string(c.slotGrows);
    };
    up.writeLine("ready");
    for (;;) {
      std::optional<std::string> line;
      while (!(line = down.tryReadLine())) loop.runOnce(0.0005);
      std::istringstream in(*line);
      std::string verb;
      in >> verb;
      if (verb == "quit") break;
      if (verb == "put" || verb == "del") {
        uint32_t k = 0;
        in >> k;
        uint32_t const g = verb == "put" ? put(k) : (drop(k), 0u);
        up.writeLine("ok " + std::to_string(w.sequence()) + " " + std::to_string(g) + " " + counts());
      } else if (verb == "fill") {
        uint32_t n = 0;
        in >> n;
        for (uint32_t k = 0; k < n; ++k) put(k * 7);
        up.writeLine("filled " + std::to_string(w.sequence()));
      } else if (verb == "churn") {
        uint64_t n = 0;
        uint32_t seed = 0;
        in >> n >> seed;
        std::mt19937 rng(seed);
        std::vector<uint32_t> live;
        for (auto const& [k, g] : held) live.push_back(k);
        auto dropAt = [&](size_t i) {
          drop(live[i]);
          live[i] = live.back();
          live.pop_back();
        };
        for (uint64_t i = 0; i < n; ++i) {
          uint32_t const r = rng() % 100;
          if (i >= n * 9 / 20 && i < n * 11 / 20 && live.size() > 12) {
            dropAt(rng() % live.size());
          } else if (r < 40 && !live.empty()) {
            put(live[rng() % live.size()]);
          } else if (r < 80 || live.empty()) {
            uint32_t const k = rng() % 6000;
            if (!held.count(k)) live.push_back(k);
            put(k);
          } else {
            dropAt(rng() % live.size());
          }
          if (i % 64 == 0) loop.runOnce(0);
        }
        up.writeLine("ran " + std::to_string(w.sequence()));
      } else if (verb == "settle") {
        auto& q = w.conquerWriter();
        loop.runUntil([&] { return q.lowestSequence("") == q.currentSequence(); }, 120.0);
        std::ostringstream out;
        out << "settled " << q.lowestSequence("") << " " << held.size() << " " << counts() << " ";
        for (auto const& [k, g] : held) out << k << ":" << g << ",";
        up.writeLine(out.str());
      }
    }
    rc = 0;
  }).join();
  return rc;
}

struct WriterProcess : TestSupport::CommandChild {
  WriterProcess() : CommandChild(runWriter) {}
};

struct Settled {
  uint64_t sequence = 0, keys = 0, slotShrinks = 0, slotGrows = 0;
  std::map<uint32_t, uint32_t> table;
  static std::optional<Settled> parse(std::optional<std::string> const& line) {
    if (!line) return std::nullopt;
    std::istringstream in(*line);
    std::string verb, entries;
    Settled s;
    in >> verb >> s.sequence >> s.keys >> s.slotShrinks >> s.slotGrows >> entries;
    if (verb != "settled") return std::nullopt;
    std::istringstream list(entries);
    for (std::string entry; std::getline(list, entry, ',');) {
      auto const colon = entry.find(':');
      s.table[uint32_t(std::stoul(entry.substr(0, colon)))] = uint32_t(std::stoul(entry.substr(colon + 1)));
    }
    return s;
  }
};

template <typename Kind>
struct ShadowProcess : ::testing::Test {
  static constexpr bool VALUES = Kind::value;
  TestSupport::TempDir dir{"shadowprocess"};
  void SetUp() override { Quipu::RootPath::baseDirectoryIs(dir.path()); }
  void TearDown() override {
    Dovra::Platform::EventLoop::current().runOnce(0);
    Quipu::RootPath::baseDirectoryIs("");
  }
};
TYPED_TEST_SUITE(ShadowProcess, Kinds, KindNames);

// The reader's side: owner, front end and client, attached to the writer.
template <bool Values>
struct Follower {
  OwnerMap<Values> map;
  StoreOwner<Values> owner{TABLE, &map};
  Client<Values> client;

  Follower() { client.install(map, owner); }
  bool attach() { return owner.initialize() && owner.queue().connected; }
  // Runs until the store applied `sequence`.
  bool reach(uint64_t sequence) {
    return run([&] { return owner.counters().sequence() >= sequence; });
  }
};

TYPED_TEST(ShadowProcess, InLockStepEveryChangeGivesOneCallback) {
  constexpr bool VALUES = TypeParam::value;
  WriterProcess writer;
  ASSERT_EQ(writer.answer(), "ready");
  Follower<VALUES> f;
  ASSERT_TRUE(f.attach());

  std::mt19937 rng(VALUES ? 11 : 12);
  std::map<uint32_t, uint32_t> model;
  uint32_t nextKey = 0;
  uint64_t const steps = setting("SHADOW_LOCKSTEP_STEPS", 1200);
  auto step = [&](bool put, uint32_t key) {
    auto const answer = writer.ask((put ? "put " : "del ") + std::to_string(key));
    ASSERT_TRUE(answer.has_value());
    std::istringstream in(*answer);
    std::string ok;
    uint64_t sequence = 0;
    uint32_t generation = 0;
    in >> ok >> sequence >> generation;
    ASSERT_TRUE(f.reach(sequence)) << "not applied: " << *answer;
    std::vector<std::string> expected;
    if (put) {
      model[key] = generation;
      expected.push_back("put " + std::to_string(key) + ":" + std::to_string(generation));
    } else {
      model.erase(key);
      expected.push_back("del " + std::to_string(key));
    }
    std::vector<std::string> events = f.client.take();
    if (!VALUES) {
      // Keys the writer's shrink moved come again with their records.
      std::erase_if(events, [](std::string const& e) { return e.rfind("again ", 0) == 0; });
    }
    ASSERT_EQ(events, expected) << "step " << *answer;
  };
  auto anyKey = [&] {
    auto it = model.begin();
    std::advance(it, rng() % model.size());
    return it->first;
  };
  // Growth: mostly new keys.
  for (uint64_t i = 0; i < steps / 2; ++i) {
    uint32_t const r = rng() % 100;
    if (r < 70 || model.empty()) {
      step(true, nextKey++);
    } else if (r < 90) {
      step(true, anyKey());
    } else {
      step(false, anyKey());
    }
    if (this->HasFatalFailure()) return;
  }
  // Shrink: removals down to a few keys.
  while (model.size() > 8) {
    step(false, anyKey());
    if (this->HasFatalFailure()) return;
  }
  // Churn over a small key space.
  for (uint64_t i = 0; i < steps / 4; ++i) {
    uint32_t const key = rng() % 40;
    step(!model.count(key) || rng() % 3 != 0, key);
    if (this->HasFatalFailure()) return;
  }

  auto const settled = Settled::parse(writer.ask("settle"));
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->table, model);
  EXPECT_EQ(f.client.view, model);
  EXPECT_EQ(f.owner.contents(), model);
  EXPECT_EQ(f.client.fault, "");
  EXPECT_GT(settled->slotGrows, 3u);
  EXPECT_GT(settled->slotShrinks, 0u);
  EXPECT_GT(f.owner.counters().indexKeyMoves, 0u) << "the shrink moved entries";
  EXPECT_GT(f.owner.counters().shadowGrows, 1u);
  EXPECT_GT(f.owner.counters().shadowShrinks, 0u);
  EXPECT_TRUE(f.map.reports.empty());
  EXPECT_EQ(f.owner.resyncs, 0);
  EXPECT_EQ(writer.quit(), 0);
}

TYPED_TEST(ShadowProcess, FreeRunningTheCopyAndTheCallbacksEndEqualToTheWriter) {
  constexpr bool VALUES = TypeParam::value;
  WriterProcess writer;
  ASSERT_EQ(writer.answer(), "ready");
  // A first table before the shadow attaches: its first walk delivers it.
  ASSERT_TRUE(writer.ask("fill 300"));
  Follower<VALUES> f;
  ASSERT_TRUE(f.attach());
  EXPECT_EQ(f.client.view.size(), 300u) << "the first walk reports every entry";

  uint64_t const changes = setting("SHADOW_CHURN_CHANGES", 40000);
  auto const ran = writer.ask("churn " + std::to_string(changes) + (VALUES ? " 5" : " 6"), 600);
  ASSERT_TRUE(ran && ran->rfind("ran ", 0) == 0);
  auto const settled = Settled::parse(writer.ask("settle", 600));
  ASSERT_TRUE(settled) << "the store did not acknowledge the writer's last sequence";
  ASSERT_TRUE(f.reach(settled->sequence));

  EXPECT_EQ(f.client.fault, "");
  EXPECT_EQ(f.owner.contents(), settled->table) << "the store's copy";
  EXPECT_EQ(f.client.view, settled->table) << "the view built from the callbacks";
  EXPECT_EQ(f.owner.counters().members, settled->keys);
  EXPECT_GT(settled->slotShrinks, 0u);
  EXPECT_GT(settled->slotGrows, 0u);
  EXPECT_TRUE(f.map.reports.empty());
  EXPECT_EQ(f.owner.resyncs, 0);
  // Several notifications of one key can reach the store after the writer
  // changed it for the last time: the first reports the last record, the
  // others find the version delivered and report nothing (the keys-only
  // store cannot tell and reports the key again).
  std::vector<std::string> const events = f.client.take();
  auto const again = std::count_if(events.begin(), events.end(),
                                   [](std::string const& e) { return e.rfind("again ", 0) == 0; });
  if (VALUES) {
    EXPECT_EQ(again, 0) << "a record reported twice";
  }
  Quipu::ReaderCounters const& c = f.owner.counters();
  std::cout << changes << " changes: " << c.notificationsApplied << " applied, " << c.notificationsSkipped
            << " passed over, " << c.slotsRejected << " refused; " << events.size() << " callbacks (" << again
            << " again); index moves " << c.indexKeyMoves << ", private array grown " << c.shadowGrows
            << " and shrunk " << c.shadowShrinks << " times; writer slot shrinks " << settled->slotShrinks << "\n";
  EXPECT_EQ(writer.quit(), 0);
}

}  // namespace
}  // namespace OwnerTest
