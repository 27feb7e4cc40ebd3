// A reader-mode table in this process following a real writer in another:
// the writer appears, is killed and restarted with its files kept or anew,
// and acts on the corruption marker the reader leaves. The reader here is
// the test implementation (it attaches to whatever writer id the "fenix"
// file names); the watch, the retry timer, the writer, its sentry and the
// marker are the real ones. This process runs its loop on the manual clock,
// so only the watch can attach it unless the test moves time.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <thread>

#include "FrontEndFixture.h"
#include "Quipu/SlotTable.h"
#include "support/Process.h"

namespace FrontEndTest {
namespace {

using Clock = std::chrono::steady_clock;

struct MountProcess : FrontEnd {
  Table t;
  std::vector<bool> ready;

  void SetUp() override {
    FrontEnd::SetUp();
    EventLoop::current().manualClockIs(true);
    bind(t, false);
  }
  // A writer process: opens the table as its shared writer, writes
  // `records` records, reports its fenix id and serves (its sentry
  // included) until killed, or for 60 s.
  TestSupport::Child startWriter(TestSupport::Pipe& up, uint32_t records) {
    TestSupport::Child child = TestSupport::Child::start([&up, records, this] {
      up.useForWriting();
      int result = 1;
      // A thread of its own gets an event loop of its own.
      std::thread([&] {
        Table w;
        w.bindForTest(table, false);
        w.init(descriptor(QuipuType::writer, false, 1000));
        for (uint32_t i = 1; i <= records; ++i) w.impl()->write(TRecord(i, i), true);
        up.writeLine(std::to_string(w.fenixId()));
        auto const end = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < end) EventLoop::current().runOnce(0.1);
        result = 0;
      }).join();
      return result;
    });
    up.useForReading();
    return child;
  }
  static uint32_t fenixOf(TestSupport::Pipe& up) {
    auto line = up.readLine(30);
    return line ? static_cast<uint32_t>(std::stoul(*line)) : 0;
  }
  void openReader() {
    Quipu::MapDescriptor md = descriptor(QuipuType::reader, false);
    md.asynchronous = true;
    md.onReadyFn = [this](Quipu::ControlBase*, bool r) { ready.push_back(r); };
    t.init(md);
  }
  bool waitFor(std::function<bool()> const& done) { return EventLoop::current().runUntil(done, 20.0); }
  bool markerPresent() const { return ::access((root() + "/" + Quipu::Util::CORRUPTION_FILE).c_str(), F_OK) == 0; }
};

TEST_F(MountProcess, AReaderFollowsItsWriterThroughStartsKillsAndRestarts) {
  openReader();
  EXPECT_EQ(t.mountStatus(), 0u);
  EXPECT_TRUE(t.mounter()->timerArmed());

  // The writer appears: the watch attaches the reader, long before 60 s.
  TestSupport::Pipe up1;
  auto w1 = startWriter(up1, 5);
  uint32_t const f1 = fenixOf(up1);
  ASSERT_NE(f1, 0u);
  ASSERT_TRUE(waitFor([&] { return t.fenixId() == f1; }));
  EXPECT_EQ(t.mountStatus(), 1u);
  EXPECT_FALSE(t.mounter()->timerArmed());
  EXPECT_EQ(ready, std::vector<bool>{true});
  EXPECT_TRUE(systemLog.lines.empty());
  int const readers = Fakes::built;

  // Killed and restarted with its files kept: the same fenix id, so the
  // reader stays as it is.
  w1.kill(SIGKILL);
  w1.wait();
  uint32_t const events = t.readerCounters().mounterEvents;
  TestSupport::Pipe up2;
  auto w2 = startWriter(up2, 0);
  EXPECT_EQ(fenixOf(up2), f1);
  ASSERT_TRUE(waitFor([&] { return t.readerCounters().mounterEvents > events; }));
  EXPECT_EQ(Fakes::built, readers) << "no new reader for the same incarnation";
  EXPECT_EQ(t.fenixId(), f1);
  EXPECT_EQ(ready, std::vector<bool>{true});

  // Killed, its fenix file gone, restarted: a new incarnation, a new reader.
  w2.kill(SIGKILL);
  w2.wait();
  ASSERT_EQ(::unlink((root() + "/fenix").c_str()), 0);
  ASSERT_TRUE(waitFor([&] { return t.mountStatus() == 0; }));
  EXPECT_TRUE(t.mounter()->timerArmed());
  TestSupport::Pipe up3;
  auto w3 = startWriter(up3, 3);
  uint32_t const f3 = fenixOf(up3);
  EXPECT_NE(f3, f1);
  ASSERT_TRUE(waitFor([&] { return t.fenixId() == f3; }));
  EXPECT_EQ(ready, (std::vector<bool>{true, false, true}));
  EXPECT_GT(Fakes::built, readers);

  // Corruption found by the reader: it detaches and leaves the marker; the
  // writer validates its sound table and removes the marker, keeping its id;
  // the reader's retry attaches it again.
  t.corruptionDetected("Dovra::CorruptionDetectedException(\"test\")");
  EXPECT_EQ(t.mountStatus(), 0u);
  ASSERT_TRUE(waitFor([&] { return !markerPresent(); })) << "the writer never acted on the marker";
  EXPECT_EQ(SharedMem::FenixFile::read(testHandler(), root()), f3);
  EXPECT_EQ(t.mountStatus(), 0u);
  EventLoop::current().advance(60.0);
  EXPECT_EQ(t.fenixId(), f3);
  ASSERT_EQ(systemLog.lines.size(), 1u);
  EXPECT_EQ(systemLog.lines[0].second,
            "CANARY: Quipu-" + table + " ReaderMounter::timeout() remounted after 1 timeouts");
  Quipu::ReaderCounters const c = t.readerCounters();
  EXPECT_GE(c.mounterEvents, 6u);
  EXPECT_EQ(c.remountTimeouts, 0u);
  w3.kill(SIGKILL);
  w3.wait();
}

TEST_F(MountProcess, TheWriterReformatsADamagedTableAtTheReadersReport) {
  TestSupport::Pipe up;
  auto w = startWriter(up, 2);
  uint32_t const f = fenixOf(up);
  ASSERT_NE(f, 0u);
  openReader();
  ASSERT_EQ(t.fenixId(), f);

  // Damage the writer's slot file: a count that its chains do not match.
  using Header = Quipu::SlotTable<TRecord>::Header;
  int const fd = ::open((root() + "/slots").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  void* map = ::mmap(nullptr, sizeof(Header), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto* occupied = reinterpret_cast<uint32_t*>(static_cast<char*>(map) + offsetof(Header, occupiedSlots));
  EXPECT_EQ(*occupied, 2u);
  *occupied = 7;
  ::munmap(map, sizeof(Header));
  ::close(fd);

  // The reader reports it; the writer's validation fails and it re-formats
  // under its next instance number; the reader follows the new id.
  t.corruptionDetected("Dovra::CorruptionDetectedException(\"occupied count\")");
  ASSERT_TRUE(waitFor([&] { return t.fenixId() != 0 && t.fenixId() != f; }));
  uint32_t const g = t.fenixId();
  EXPECT_EQ(SharedMem::fenixPid(g), SharedMem::fenixPid(f));
  EXPECT_EQ(SharedMem::fenixInstance(g), SharedMem::fenixInstance(f) + 1);
  EXPECT_FALSE(markerPresent());
  EXPECT_EQ(ready, (std::vector<bool>{true, false, true}));
  w.kill(SIGKILL);
  w.wait();
}

}  // namespace
}  // namespace FrontEndTest
