// One writer per table, between processes: a second writer process is
// refused while the first lives, and takes the table over, contents kept,
// once the first has exited or was killed.
#include <signal.h>

#include <thread>

#include "WriterFixture.h"
#include "support/Process.h"

namespace WriterTest {
namespace {

struct WriterProcesses : WriterFixture {
  // A child that writes `n` records, reports its fenix, and holds the table
  // until it reads "quit".
  TestSupport::Child startWriter(TestSupport::Pipe& up, TestSupport::Pipe& down, uint32_t n) {
    return TestSupport::Child::start([&, n] {
      up.useForWriting();
      down.useForReading();
      // A thread of its own gets an event loop of its own, not the one this
      // process inherited from the test process.
      int result = 1;
      std::thread([&] {
        auto w = make();
        w->initialize();
        for (uint32_t i = 0; i < n; ++i) w->write(record(i, 3), true);
        up.writeLine(std::to_string(w->fenixId()));
        auto line = down.readLine(60);
        result = line && *line == "quit" ? 0 : 1;
      }).join();
      return result;
    });
  }
};

TEST_F(WriterProcesses, SecondWriterIsRefusedWhileTheFirstLives) {
  TestSupport::Pipe up, down;
  auto child = startWriter(up, down, 20);
  up.useForReading();
  down.useForWriting();
  auto fenix = up.readLine();
  ASSERT_TRUE(fenix);

  auto second = make();
  std::string const reason = TestSupport::reasonOf([&] { second->initialize(); });
  EXPECT_NE(reason.find("Dovra::InvalidInitializeException"), std::string::npos) << reason;
  EXPECT_NE(reason.find("another writer holds"), std::string::npos) << reason;
  EXPECT_FALSE(second->isInitialized());

  down.writeLine("quit");
  EXPECT_EQ(child.wait(), 0) << "the first writer was not disturbed";
  ASSERT_TRUE(second->initialize());
  EXPECT_EQ(std::to_string(second->fenixId()), *fenix) << "the files were kept";
  EXPECT_EQ(contents(*second).size(), 20u);
}

TEST_F(WriterProcesses, AKilledWritersLockIsReleasedAndItsTableKept) {
  TestSupport::Pipe up, down;
  auto child = startWriter(up, down, 50);
  up.useForReading();
  down.useForWriting();
  auto fenix = up.readLine();
  ASSERT_TRUE(fenix) << "child exit " << child.wait(5).value_or(-1);
  child.kill(SIGKILL);
  child.wait();
  auto w = make();
  ASSERT_TRUE(w->initialize());
  EXPECT_EQ(std::to_string(w->fenixId()), *fenix);
  auto kept = contents(*w);
  ASSERT_EQ(kept.size(), 50u);
  for (auto const& [id, value] : kept) EXPECT_EQ(value, record(id, 3));
}

}  // namespace
}  // namespace WriterTest
