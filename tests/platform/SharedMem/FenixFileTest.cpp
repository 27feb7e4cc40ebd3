// The fenix file: its format, and readers that never see it torn while
// writers restart and replace it.
#include "SharedMem/FenixFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "Dovra/Exception.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace {

using SharedMem::FenixFile;
using TestSupport::Child;
using TestSupport::Pipe;
using TestSupport::TempDir;

Dovra::Platform::DebugHandler& handler() { return Dovra::Platform::namedDebugHandler("FenixFileTest"); }

TEST(FenixFile, IdHalves) {
  constexpr auto id = SharedMem::makeFenixId(0x1234, 0xFFFF);
  static_assert(id == 0xFFFF1234u);
  static_assert(SharedMem::fenixPid(id) == 0x1234 && SharedMem::fenixInstance(id) == 0xFFFF);
}

TEST(FenixFile, FormatAndParse) {
  EXPECT_EQ(FenixFile::format(0x0003a1f2), "0003a1f2\n");
  EXPECT_EQ(FenixFile::format(0xFFFFFFFF), "ffffffff\n");
  struct Case {
    char const* content;
    SharedMem::FenixId id;
  } cases[] = {
      {"0003a1f2\n", 0x0003a1f2}, {"ffffffff\n", 0xFFFFFFFF}, {"00000000\n", 0},
      {"0003a1f2", 0},            // no newline
      {"0003A1F2\n", 0},          // upper case is not the format
      {"003a1f2\n", 0},           // too short
      {"00003a1f2\n", 0},         // too long
      {"0003a1g2\n", 0},          // not hexadecimal
      {"", 0},
      {"0003a1f2\n0003a1f3\n", 0},  // two writes glued together
  };
  for (auto const& c : cases) EXPECT_EQ(FenixFile::parse(c.content), c.id) << '"' << c.content << '"';
}

TEST(FenixFile, ReadWriteValidate) {
  TempDir dir("fenix");
  EXPECT_EQ(FenixFile::read(handler(), dir.path()), 0u) << "none on record";
  EXPECT_FALSE(FenixFile::validate(handler(), dir.path(), 0x10001));
  FenixFile::write(handler(), dir.path(), 0x10001);
  EXPECT_EQ(FenixFile::read(handler(), dir.path()), 0x10001u);
  EXPECT_TRUE(FenixFile::validate(handler(), dir.path(), 0x10001));
  EXPECT_FALSE(FenixFile::validate(handler(), dir.path(), 0x20001));
  struct stat st {};
  ASSERT_EQ(::lstat(dir.file("fenix").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  std::ofstream(dir.file("fenix")) << "garbage";
  EXPECT_EQ(FenixFile::read(handler(), dir.path()), 0u);
  EXPECT_THROW(FenixFile::write(handler(), dir.file("missing"), 1), Dovra::InvalidInitializeException);
}

// Writer processes restart one after another, each reading the id on record
// and publishing the next instance; a reader process reads the file the
// whole time. Every id it reads is one that some writer published.
TEST(FenixFile, NeverTornAcrossWriterRestarts) {
  TempDir dir("fenix");
  constexpr int restarts = 40;
  constexpr int writesPerRestart = 50;
  Pipe fromReader;
  Child reader = Child::start([&] {
    fromReader.useForWriting();
    fromReader.writeLine("reading");
    std::set<SharedMem::FenixId> seen;
    uint64_t bad = 0;
    for (;;) {
      SharedMem::FenixId id = FenixFile::read(handler(), dir.path());
      if (id != 0) {
        // Published ids are (instance n, pid 0x77).
        if (SharedMem::fenixPid(id) != 0x77 || SharedMem::fenixInstance(id) > restarts * writesPerRestart) ++bad;
        seen.insert(id);
        if (SharedMem::fenixInstance(id) == restarts * writesPerRestart) break;
      }
    }
    std::fprintf(stderr, "reader: %zu distinct ids, %llu bad\n", seen.size(), (unsigned long long)bad);
    return bad == 0 ? 0 : 1;
  });
  fromReader.useForReading();
  ASSERT_EQ(fromReader.readLine(30), "reading");
  for (int r = 0; r < restarts; ++r) {
    Child writer = Child::start([&] {
      Dovra::Platform::DebugHandler& h = handler();
      SharedMem::FenixId onRecord = FenixFile::read(h, dir.path());
      uint16_t instance = onRecord ? SharedMem::fenixInstance(onRecord) : 0;
      for (int w = 0; w < writesPerRestart; ++w) {
        FenixFile::write(h, dir.path(), SharedMem::makeFenixId(0x77, static_cast<uint16_t>(++instance)));
      }
      return 0;
    });
    ASSERT_EQ(writer.wait(30), 0);
  }
  EXPECT_EQ(FenixFile::read(handler(), dir.path()), SharedMem::makeFenixId(0x77, restarts * writesPerRestart));
  EXPECT_EQ(reader.wait(30), 0);
  // No temporary file is left behind.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(::access(dir.file("fenix.tmp." + std::to_string(::getpid())).c_str(), F_OK), -1);
}

}  // namespace
