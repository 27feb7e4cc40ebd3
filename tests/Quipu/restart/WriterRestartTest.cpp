// The table writer killed with SIGKILL at random points of its work and
// started again, many times in a row, while reader processes keep reading.
// Every restart must either keep the table, which then validates and still
// holds the keys the writer never removes, or re-format it under a new
// restart identifier: the same pid part, the instance number raised. The
// readers re-attach when the identifier changes, may meet damage reports
// while a writer is dead or re-formatting, and must never crash or accept
// a torn value.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../slots/TestRecords.h"
#include "../support/SharedWords.h"
#include "Quipu/QuipuReader.h"
#include "Quipu/QuipuWriter.h"
#include "Quipu/RootPath.h"
#include "SharedMem/FenixFile.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace {

using namespace SlotTest;
using QuipuTest::SharedWords;
using TestSupport::Child;
using TestSupport::Pipe;

Dovra::Platform::DebugHandler& handler() { return Dovra::Platform::namedDebugHandler("WriterRestartTest"); }

using Writer = Quipu::QuipuWriter<IdKey, SelfCheckRecord, CheckOps>;
using Reader = Quipu::QuipuReader<IdKey, SelfCheckRecord, CheckOps>;

constexpr char const* TABLE = "restart/table";
constexpr uint32_t STABLE = 32;  // written first, then only overwritten
constexpr uint32_t KEYS = 6000;
constexpr uint32_t RESTARTS = 40;

enum Word : uint32_t { STOP = 0, WRITES = 1, READER_FAULTS = 2 };

struct Restarts : ::testing::Test {
  TestSupport::TempDir dir{"restart"};
  std::unique_ptr<SharedWords> words;

  void SetUp() override {
    Quipu::RootPath::baseDirectoryIs(dir.path());
    words = std::make_unique<SharedWords>(handler(), dir.path());
    ASSERT_TRUE(words->ok());
  }
  void TearDown() override { Quipu::RootPath::baseDirectoryIs(""); }

  std::string tablePath() const { return Quipu::RootPath(handler(), TABLE, false).path(); }

  // A writer process: initializes, reports what it found on the pipe, then
  // writes, overwrites and removes until it is killed. Keys below STABLE are
  // re-created when the table came back empty.
  Child startWriter(Pipe& report, uint32_t round) {
    return Child::start([&report, round, this]() -> int {
      report.useForWriting();
      SharedWords shared(handler(), dir.path());
      Quipu::MapDescriptor md;
      md.localMem = false;
      md.maxSize = 1u << 16;
      md.shrinkSlots = true;
      Writer writer(handler(), TABLE, CheckOps(), md, "WriterRestartTest");
      writer.initialize();
      bool valid = writer.validate();
      uint32_t stableFound = 0, torn = 0;
      for (uint32_t k = 0; k < STABLE; ++k) {
        bool found = false;
        SelfCheckRecord const* v = writer.lookup(IdKey{k}, found, nullptr);
        if (!found) continue;
        ++stableFound;
        if (!v->consistent()) ++torn;
      }
      report.writeLine(std::to_string(writer.fenixId()) + " " + std::to_string(valid) + " " +
                       std::to_string(writer.members()) + " " + std::to_string(stableFound) + " " +
                       std::to_string(torn));
      std::minstd_rand random(round * 977u + 3);
      uint32_t generation = round << 20;
      for (uint32_t k = 0; k < STABLE; ++k) writer.write(SelfCheckRecord(IdKey{k}, ++generation), true);
      report.writeLine("stable");
      for (uint64_t n = 0;; ++n) {
        uint32_t key = STABLE + uint32_t(random() % (KEYS - STABLE));
        switch (random() % 8) {
          case 0:
          case 1:
          case 2:
            writer.write(SelfCheckRecord(IdKey{key}, ++generation), true);
            break;
          case 3:
            writer.write(SelfCheckRecord(IdKey{uint32_t(random() % STABLE)}, ++generation), true);
            break;
          default:
            // Removing more than inserting lets the table shrink, until a
            // burst of inserts grows it again.
            if ((n >> 12) % 2 == 0) {
              writer.write(SelfCheckRecord(IdKey{key}, ++generation), true);
            } else {
              writer.remove(IdKey{key}, nullptr);
            }
        }
        shared.add(WRITES, 1);
      }
    });
  }

  // A reader process: looks up and walks, re-attaching when the fenix on
  // record changes or a read reports damage that no remap explains.
  Child startReader(uint32_t id) {
    return Child::start([id, this] {
      SharedWords shared(handler(), dir.path());
      Quipu::RootPath root(handler(), TABLE, false);
      std::minstd_rand random(id);
      uint64_t reads = 0, damage = 0, attaches = 0, torn = 0;
      uint32_t attachedFenix = 0;
      std::unique_ptr<Reader> reader;
      while (shared.get(STOP) == 0) {
        uint32_t onRecord = SharedMem::FenixFile::read(handler(), root.path());
        if (!reader || onRecord != attachedFenix) {
          reader = std::make_unique<Reader>(handler(), TABLE, CheckOps());
          if (!reader->initialize()) {
            reader.reset();
            continue;
          }
          attachedFenix = reader->fenixId();
          ++attaches;
        }
        try {
          SelfCheckRecord v;
          for (uint32_t i = 0; i < 200; ++i, ++reads) {
            uint32_t key = uint32_t(random() % KEYS);
            bool found = false;
            reader->lookup(IdKey{key}, found, &v);
            if (found && (!v.consistent() || v.key().id != key)) ++torn;
          }
          Quipu::IterHint hint;
          uint32_t steps = 0;
          for (bool more = reader->first(v, hint); more && steps <= 4 * KEYS; more = reader->next(v.key(), v, hint)) {
            if (!v.consistent()) ++torn;
            ++steps;
            ++reads;
          }
        } catch (Dovra::CorruptionDetectedException const&) {
          ++damage;
          reader.reset();
        }
      }
      std::fprintf(stderr, "reader %u: %llu reads, %llu attaches, %llu damage reports, %u chain restarts, %llu torn\n",
                   id, (unsigned long long)reads, (unsigned long long)attaches, (unsigned long long)damage,
                   reader ? reader->readerCounters().chainRestarts : 0u, (unsigned long long)torn);
      shared.add(READER_FAULTS, torn);
      return torn == 0 ? 0 : 1;
    });
  }
};

TEST_F(Restarts, EveryRestartKeepsAValidTableOrReformatsUnderANewIdentifier) {
  std::vector<Child> readers;
  for (uint32_t r = 1; r <= 2; ++r) readers.push_back(startReader(r));
  std::minstd_rand random(17);
  uint32_t kept = 0, reformatted = 0;
  // Whether the table on record holds every stable key: not after a
  // re-format until a writer has finished writing them again.
  bool allStable = false;
  for (uint32_t round = 0; round < RESTARTS; ++round) {
    SharedMem::FenixId before = SharedMem::FenixFile::read(handler(), tablePath());
    Pipe report;
    Child writer = startWriter(report, round);
    report.useForReading();
    auto line = report.readLine(60);
    ASSERT_TRUE(line.has_value()) << "round " << round << ": the writer did not initialize";
    unsigned fenix = 0, valid = 0, members = 0, stable = 0, torn = 0;
    ASSERT_EQ(std::sscanf(line->c_str(), "%u %u %u %u %u", &fenix, &valid, &members, &stable, &torn), 5) << *line;
    EXPECT_EQ(fenix, SharedMem::FenixFile::read(handler(), tablePath())) << "round " << round;
    if (before != 0 && fenix == before) {
      // Kept: the table validates and holds every key never removed.
      ++kept;
      EXPECT_TRUE(valid) << "round " << round;
      if (allStable) {
        EXPECT_EQ(stable, STABLE) << "round " << round;
      }
      EXPECT_EQ(torn, 0u) << "round " << round;
    } else if (before != 0) {
      ++reformatted;
      EXPECT_EQ(SharedMem::fenixPid(fenix), SharedMem::fenixPid(before)) << "round " << round;
      EXPECT_EQ(SharedMem::fenixInstance(fenix), uint16_t(SharedMem::fenixInstance(before) + 1)) << "round " << round;
      EXPECT_EQ(members, 0u) << "round " << round;
      EXPECT_TRUE(valid) << "round " << round;
    }
    if (fenix != before) allStable = false;
    // Kill it after a random amount of work (zero included: during its
    // first writes).
    uint64_t start = words->get(WRITES);
    uint64_t target = random() % 3 == 0 ? 0 : random() % 40000;
    for (int spin = 0; words->get(WRITES) - start < target && spin < 2000000; ++spin) ::sched_yield();
    writer.kill(SIGKILL);
    EXPECT_EQ(writer.wait(30), 128 + SIGKILL);
    if (report.readLine(0.2) == "stable") allStable = true;
  }
  words->set(STOP, 1);
  for (auto& r : readers) EXPECT_EQ(r.wait(60), 0);
  std::fprintf(stderr, "%u restarts: %u kept the table, %u re-formatted it, %llu writes in all\n", RESTARTS, kept,
               reformatted, (unsigned long long)words->get(WRITES));
  EXPECT_EQ(words->get(READER_FAULTS), 0u);
}

}  // namespace
