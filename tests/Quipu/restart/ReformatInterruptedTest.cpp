// A re-format interrupted by the writer's death, at each of its steps: no
// file is ever re-formatted under the identifier readers hold, the next
// writer re-formats (or keeps a re-format that was complete) under a new
// identifier that is on record, and a reader attached to the old table keeps
// its mapping whole and is told to remount. Also the temporary files that
// writers killed while replacing a file leave behind.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "../writer/WriterFixture.h"
#include "Quipu/SlotReader.h"
#include "SharedMem/FenixFile.h"
#include "support/Process.h"

namespace WriterTest {
namespace {

namespace fs = std::filesystem;
using TestSupport::Child;

constexpr char const* FILES[] = {"slots", "buckets", "conquer.1", "conquer.2"};

std::string contentsOf(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every table file carries its writer's fenix at byte 12.
uint32_t fenixOf(std::string const& path) {
  std::string const c = contentsOf(path);
  uint32_t fenix = 0;
  if (c.size() >= 16) std::memcpy(&fenix, c.data() + 12, 4);
  return fenix;
}

void patch(std::string const& path, size_t offset, uint32_t word) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(std::streamoff(offset));
  f.write(reinterpret_cast<char const*>(&word), 4);
}

struct Interrupted : WriterFixture {
  std::string tablePath() const { return dir.path() + "/" + TABLE; }

  // A writer process that starts on the table and is killed when it traces
  // its `mark`-th level-1 line from the decision to re-format on (decided,
  // each file replaced, validated, attached, the identifier published); it
  // exits with 0 when the start has fewer lines.
  Child startDying(int mark) {
    return Child::start([this, mark] {
      int seen = -1;
      Dovra::Platform::debugSinkIs([&seen, mark](Dovra::Platform::DebugRecord const& r) {
        if (r.level != 1) return;
        if (seen < 0 && r.text.find(" will be lost") == std::string::npos) return;
        if (++seen == mark) ::raise(SIGKILL);
      });
      handler().levelMaskIs(0x3);
      auto w = make();
      w->initialize();
      return 0;
    });
  }
};

TEST_F(Interrupted, AReformatKilledAtAnyStepNeverReusesTheIdentifierReadersHold) {
  struct Damage {
    char const* what;
    std::function<void(Interrupted&)> apply;
  };
  std::vector<Damage> const damages = {
      {"a damaged bucket header", [](Interrupted& t) { patch(t.path("buckets"), 0, 0x12345678); }},
      {"files only the validator rejects",
       [](Interrupted& t) {
         uint32_t occupied = 0;
         std::string const slots = contentsOf(t.path("slots"));
         std::memcpy(&occupied, slots.data() + 164, 4);
         patch(t.path("slots"), 164, occupied + 1);
       }},
  };
  for (auto const& damage : damages) {
    int killed = 0;
    for (int mark = 0;; ++mark) {
      SCOPED_TRACE(std::string(damage.what) + ", killed at line " + std::to_string(mark));
      fs::remove_all(dir.path() + "/status");
      uint32_t old;
      {
        auto w = make();
        w->initialize();
        for (uint32_t i = 0; i < 10; ++i) w->write(record(i), true);
        old = w->fenixId();
      }
      // A reader of the old table, attached before the re-format.
      Quipu::ReaderCounters stats;
      Quipu::RootPath root(handler(), TABLE, false);
      Quipu::SlotReaderTable<IdKey, SelfCheckRecord, CheckOps> reader(handler(), root, CheckOps(), &stats);
      ASSERT_TRUE(reader.attach());
      damage.apply(*this);
      std::map<std::string, std::string> before;
      for (char const* f : FILES) before[f] = contentsOf(path(f));

      Child dying = startDying(mark);
      std::optional<int> const end = dying.wait(60);
      ASSERT_TRUE(end.has_value());
      if (*end == 0) {
        EXPECT_GE(killed, 7) << "every step of the re-format was a place to die";
        break;
      }
      ASSERT_EQ(*end, 128 + SIGKILL);
      ++killed;
      for (char const* f : FILES) {
        if (fenixOf(path(f)) == old) {
          EXPECT_EQ(contentsOf(path(f)), before[f]) << f << " changed under the identifier on record before";
        }
      }

      auto next = make();
      ASSERT_TRUE(next->initialize());
      EXPECT_NE(next->fenixId(), old);
      EXPECT_EQ(SharedMem::fenixPid(next->fenixId()), SharedMem::fenixPid(old));
      EXPECT_EQ(SharedMem::FenixFile::read(handler(), tablePath()), next->fenixId());
      for (char const* f : FILES) EXPECT_EQ(fenixOf(path(f)), next->fenixId()) << f;
      EXPECT_EQ(next->members(), 0u);
      EXPECT_TRUE(next->validate());

      // The reader still maps the old file whole, and the identifier on
      // record tells it to remount; attached again it finds the new table.
      Quipu::SlotTable<SelfCheckRecord>::Header copy;
      ASSERT_TRUE(reader.copyHeader(copy));
      EXPECT_EQ(copy.fenix, old);
      EXPECT_NE(SharedMem::FenixFile::read(handler(), tablePath()), copy.fenix);
      reader.detach();
      ASSERT_TRUE(reader.attach());
      ASSERT_TRUE(reader.copyHeader(copy));
      EXPECT_EQ(copy.fenix, next->fenixId());
      reader.detach();
    }
  }
}

TEST_F(Interrupted, TemporaryFilesOfDeadWritersGoWhenTheNextWriterStarts) {
  make()->initialize();
  Child gone = Child::start([] { return 0; });
  pid_t const dead = gone.pid();
  ASSERT_EQ(gone.wait(), 0);
  std::string const deadTag = ".tmp." + std::to_string(dead);
  std::string const liveTag = ".tmp." + std::to_string(::getppid());
  std::vector<std::string> const stale = {"slots" + deadTag, "buckets" + deadTag, "conquer.1" + deadTag,
                                          "conquer.2" + deadTag, "fenix" + deadTag};
  std::vector<std::string> const kept = {"slots" + liveTag, "notes" + deadTag, "conquer.2.tmp.x"};
  for (auto const& name : stale) std::ofstream(path(name)) << "left by a killed writer";
  for (auto const& name : kept) std::ofstream(path(name)) << "not a dead writer's";

  auto w = make();
  ASSERT_TRUE(w->initialize());
  for (auto const& name : stale) EXPECT_FALSE(fs::exists(path(name))) << name;
  for (auto const& name : kept) EXPECT_TRUE(fs::exists(path(name))) << name;
  EXPECT_EQ(w->members(), 0u);
  EXPECT_TRUE(w->validate());
}

}  // namespace
}  // namespace WriterTest
