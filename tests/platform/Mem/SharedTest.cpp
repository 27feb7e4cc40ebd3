// Mapped files between a writer and reader processes: modes, read-only
// mappings, sizes, files that never get shorter under a reader.
#include "Mem/Shared.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>

#include "support/Process.h"
#include "support/TempDir.h"

namespace {

using TestSupport::Child;
using TestSupport::Pipe;
using TestSupport::TempDir;

Dovra::Platform::DebugHandler& handler() { return Dovra::Platform::namedDebugHandler("SharedTest"); }

struct Files : ::testing::Test {
  TempDir dir{"shared"};
  Mem::Shared handle(char const* name) {
    return Mem::Shared(handler(), dir.path(), name, false, Mem::Shared::SHARED_DEFAULT_FLAGS, false);
  }
  mode_t modeOf(std::string const& name) {
    struct stat st {};
    EXPECT_EQ(::lstat(dir.file(name).c_str(), &st), 0);
    return st.st_mode & 07777;
  }
};

TEST_F(Files, WriterCreatesFile0644WhateverTheUmask) {
  mode_t old = ::umask(0);
  Mem::Shared writer(handler(), dir.path(), "slots", false, 0, false);
  void* base = writer.attach(5000, Mem::Mode::readWrite, true);
  ::umask(old);
  ASSERT_NE(base, nullptr) << writer.errorText();
  EXPECT_EQ(modeOf("slots"), 0644u);
  EXPECT_EQ(writer.memSize(), 5000u);
  EXPECT_EQ(writer.fileSize(), 5000u);
  EXPECT_EQ(writer.getFilename(), dir.file("slots"));
  EXPECT_EQ(writer.name(), "slots");

  // A file another program left group-writable is brought back to 0644.
  std::ofstream(dir.file("buckets")) << "x";
  ::chmod(dir.file("buckets").c_str(), 0666);
  Mem::Shared other(handler(), dir.path(), "buckets", false, 0, false);
  ASSERT_NE(other.attach(64, Mem::Mode::readWrite, true), nullptr);
  EXPECT_EQ(modeOf("buckets"), 0644u);
}

TEST_F(Files, AttachRefusals) {
  Mem::Shared reader(handler(), dir.path(), "slots", false, 0, false);
  EXPECT_EQ(reader.attach(64, Mem::Mode::readOnly, true), nullptr);  // missing
  EXPECT_NE(reader.errorText().find("No such file"), std::string::npos) << reader.errorText();
  EXPECT_EQ(reader.memSize(), 0u);

  Mem::Shared noCreate(handler(), dir.path(), "slots", false, 0, false);
  EXPECT_EQ(noCreate.attach(64, Mem::Mode::readWrite, false), nullptr);

  // Symbolic links are never followed, in either mode.
  std::ofstream(dir.file("target")) << "data";
  ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
  Mem::Shared link(handler(), dir.path(), "link", false, 0, false);
  EXPECT_EQ(link.attach(4, Mem::Mode::readOnly, true), nullptr);
  EXPECT_EQ(link.attach(4, Mem::Mode::readWrite, true), nullptr);
  EXPECT_EQ(link.memSize(), 0u);

  // A reader may map up to the end of the file's last page, not beyond.
  std::ofstream(dir.file("fenix")) << "0001abcd\n";
  Mem::Shared fenix(handler(), dir.path(), "fenix", false, 0, false);
  EXPECT_NE(fenix.attach(4096, Mem::Mode::readOnly, true), nullptr);
  EXPECT_EQ(std::memcmp(fenix.base(), "0001abcd\n", 9), 0);
  EXPECT_EQ(fenix.attach(4097, Mem::Mode::readOnly, true), nullptr);
  EXPECT_EQ(fenix.resize(4096), nullptr);  // detached by the failed attach
}

TEST_F(Files, ReaderMappingIsReadOnly) {
  Mem::Shared writer = handle("slots");
  ASSERT_NE(writer.attach(4096, Mem::Mode::readWrite, true), nullptr);
  Child reader = Child::start([&] {
    Mem::Shared view = handle("slots");
    auto* bytes = static_cast<char*>(view.attach(4096, Mem::Mode::readOnly, true));
    if (bytes == nullptr) return 2;
    // The fault ends the child with 77 (a handler of its own, so that the
    // sanitizers' handlers do not turn it into another exit code).
    struct sigaction action {};
    action.sa_handler = [](int) { ::_exit(77); };
    ::sigaction(SIGSEGV, &action, nullptr);
    *static_cast<char volatile*>(bytes) = 1;  // must fault
    return 0;
  });
  EXPECT_EQ(reader.wait(30), 77);
}

TEST_F(Files, ResizeGrowsMovesAndNeverCutsUnderAReader) {
  Mem::Shared writer = handle("slots");
  auto* words = static_cast<uint32_t*>(writer.attach(4 * 4096, Mem::Mode::readWrite, true));
  ASSERT_NE(words, nullptr);
  for (uint32_t i = 0; i < 4096; ++i) words[i] = i + 1;

  Pipe toReader, fromReader;
  Child reader = Child::start([&] {
    toReader.useForReading();
    fromReader.useForWriting();
    Mem::Shared view = handle("slots");
    auto* mapped = static_cast<uint32_t const*>(view.attach(4 * 4096, Mem::Mode::readOnly, true));
    if (mapped == nullptr) return 2;
    fromReader.writeLine("mapped");
    if (toReader.readLine(30) != "shrunk") return 3;
    // The writer went down to one page: the old tail reads as zeros instead
    // of killing this process with SIGBUS.
    uint64_t sum = 0;
    for (uint32_t i = 0; i < 4096; ++i) sum += mapped[i];
    bool headKept = mapped[0] == 1 && mapped[1023] == 1024;
    bool tailGone = mapped[1024] == 0 && mapped[4095] == 0;
    fromReader.writeLine(std::to_string(sum));
    // A reader remaps to follow growth.
    if (toReader.readLine(30) != "grown") return 4;
    auto* again = static_cast<uint32_t const*>(view.resize(8 * 4096));
    if (again == nullptr) return 5;
    bool grownSeen = again[8 * 1024 - 1] == 77;
    return headKept && tailGone && grownSeen ? 0 : 1;
  });
  toReader.useForWriting();
  fromReader.useForReading();
  ASSERT_EQ(fromReader.readLine(30), "mapped");

  ASSERT_NE(writer.resize(4096), nullptr);
  EXPECT_EQ(writer.size(), 4096u);
  EXPECT_EQ(writer.memSize(), 4u * 4096) << "the file keeps its length";
  toReader.writeLine("shrunk");
  ASSERT_TRUE(fromReader.readLine(30).has_value());

  Mem::Local::forceMoveOnResizeIs(true);
  void* before = writer.base();
  auto* grown = static_cast<uint32_t*>(writer.resize(8 * 4096));
  Mem::Local::forceMoveOnResizeIs(false);
  ASSERT_NE(grown, nullptr);
  EXPECT_NE(static_cast<void*>(grown), before);
  EXPECT_EQ(grown[0], 1u);
  EXPECT_EQ(grown[1024], 0u);
  EXPECT_EQ(writer.memSize(), 8u * 4096);
  grown[8 * 1024 - 1] = 77;
  toReader.writeLine("grown");
  EXPECT_EQ(reader.wait(30), 0);
}

TEST_F(Files, ReaderResizePastTheFileFailsAndKeepsItsMapping) {
  Mem::Shared writer = handle("slots");
  ASSERT_NE(writer.attach(4096, Mem::Mode::readWrite, true), nullptr);
  Mem::Shared reader = handle("slots");
  void* base = reader.attach(4096, Mem::Mode::readOnly, true);
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(reader.resize(3 * 4096), nullptr);
  EXPECT_EQ(reader.base(), base);
  EXPECT_EQ(reader.size(), 4096u);
  EXPECT_EQ(reader.memSize(), 4096u);
}

TEST_F(Files, RemoveFileKeepsMappingsAndForgetsMissingFiles) {
  Mem::Shared writer = handle("conquer.1");
  auto* bytes = static_cast<char*>(writer.attach(128, Mem::Mode::readWrite, true));
  ASSERT_NE(bytes, nullptr);
  std::strcpy(bytes, "still here");
  EXPECT_TRUE(writer.removeFile());
  EXPECT_EQ(writer.memSize(), 0u);
  EXPECT_EQ(writer.fileSize(), 128u) << "the open file is still the mapped one";
  EXPECT_STREQ(bytes, "still here");
  EXPECT_TRUE(writer.removeFile());
  writer.detach();
  EXPECT_FALSE(writer.attached());
}

TEST_F(Files, ReplacementAppearsWholeAndLeavesOldMappingsIntact) {
  Mem::Shared writer = handle("buckets");
  auto* old = static_cast<uint32_t*>(writer.attach(3 * 4096, Mem::Mode::readWrite, true));
  ASSERT_NE(old, nullptr);
  for (uint32_t i = 0; i < 3 * 1024; ++i) old[i] = i + 1;
  Mem::Shared reader = handle("buckets");
  auto* seen = static_cast<uint32_t const*>(reader.attach(3 * 4096, Mem::Mode::readOnly, true));
  ASSERT_NE(seen, nullptr);

  auto* fresh = static_cast<uint32_t*>(writer.attachReplacement(48));
  ASSERT_NE(fresh, nullptr) << writer.errorText();
  EXPECT_EQ(fresh[0], 0u);
  fresh[0] = 0xabcd;
  EXPECT_EQ(writer.fileSize(), 48u);
  EXPECT_EQ(writer.memSize(), 3u * 4096) << "not at the path before it is published";
  EXPECT_EQ(::access(dir.file("buckets.tmp." + std::to_string(::getpid())).c_str(), F_OK), 0);
  ASSERT_TRUE(writer.publishReplacement()) << writer.errorText();
  EXPECT_FALSE(writer.publishReplacement());
  EXPECT_EQ(writer.memSize(), 48u);
  EXPECT_EQ(modeOf("buckets"), 0644u);
  EXPECT_NE(::access(dir.file("buckets.tmp." + std::to_string(::getpid())).c_str(), F_OK), 0);

  // The reader still maps the old file, whole: every page reads back.
  uint64_t sum = 0;
  for (uint32_t i = 0; i < 3 * 1024; ++i) sum += seen[i];
  EXPECT_EQ(sum, uint64_t(3 * 1024) * (3 * 1024 + 1) / 2);
  EXPECT_EQ(reader.fileSize(), 3u * 4096);

  Mem::Shared late = handle("buckets");
  auto* now = static_cast<uint32_t const*>(late.attach(48, Mem::Mode::readOnly, true));
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now[0], 0xabcdu);

  // The published file grows like any other.
  ASSERT_NE(writer.resize(8192), nullptr);
  EXPECT_EQ(writer.memSize(), 8192u);

  // An unpublished replacement goes with a detach.
  ASSERT_NE(writer.attachReplacement(64), nullptr);
  writer.detach();
  EXPECT_NE(::access(dir.file("buckets.tmp." + std::to_string(::getpid())).c_str(), F_OK), 0);
  EXPECT_EQ(writer.memSize(), 8192u);
}

TEST_F(Files, RemoveOnDestroy) {
  {
    Mem::Shared scratch(handler(), dir.path(), "scratch", false, 0, true);
    ASSERT_NE(scratch.attach(16, Mem::Mode::readWrite, true), nullptr);
  }
  EXPECT_NE(::access(dir.file("scratch").c_str(), F_OK), 0);
}

}  // namespace

TEST_F(Files, ASizeBeyondTheBuildsFileSizesIsRefusedWithItsReason) {
  if (sizeof(off_t) > 4) GTEST_SKIP() << "this build's file sizes hold every 32-bit size";
  Mem::Shared writer = handle("slots");
  void* base = writer.attach(4096, Mem::Mode::readWrite, true);
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(writer.resize(0xC0000000u), nullptr);
  EXPECT_EQ(writer.errorText(),
            "3221225472 bytes exceed the largest file size of this build (2147483647 bytes)");
  EXPECT_EQ(writer.base(), base);
  EXPECT_EQ(writer.memSize(), 4096u);
}

#if UINTPTR_MAX == 0xFFFFFFFFu
// In a 32-bit process a large mapping can outgrow the address space before
// the file outgrows its size: the growth needs room only for the new length,
// and a growth that finds none keeps the old mapping where it was. A child
// fills its address space around the mapping to make both happen.
TEST_F(Files, GrowingNeedsRoomForTheNewLengthOnlyInA32BitAddressSpace) {
  constexpr size_t MB = size_t(1) << 20;
  Child child = Child::start([this] {
    Mem::Shared writer(handler(), dir.path(), "slots", false, 0, false);
    auto* base = static_cast<char*>(writer.attach(4 * MB, Mem::Mode::readWrite, true));
    if (base == nullptr) return 1;
    std::memset(base, 7, 4 * MB);
    // 4 MB just below the mapping reserved (when something else lies there,
    // the test cannot be made), then the rest of the address space, largest
    // pieces first.
    auto reserve = [](void* at, size_t bytes, int flags) {
      return ::mmap(at, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | flags, -1, 0);
    };
    void* below = reserve(base - 4 * MB, 4 * MB, MAP_FIXED_NOREPLACE);
    if (below != base - 4 * MB) return 77;
    for (size_t piece = size_t(1) << 30; piece >= 64 * 1024; piece /= 2) {
      while (reserve(nullptr, piece, 0) != MAP_FAILED) {
      }
    }
    // No 8 MB anywhere: the growth fails and the old mapping stays.
    if (writer.resize(8 * MB) != nullptr) return 3;
    if (writer.base() != base || base[4 * MB - 1] != 7) return 4;
    // 4 MB free below the mapping: the growth gives up the old mapping and
    // maps the file again over both, contents whole.
    ::munmap(below, 4 * MB);
    auto* grown = static_cast<char*>(writer.resize(8 * MB));
    if (grown == nullptr || grown == base) return 5;
    for (size_t i = 0; i < 4 * MB; i += 4096) {
      if (grown[i] != 7) return 6;
    }
    grown[8 * MB - 1] = 9;
    return 0;
  });
  std::optional<int> const end = child.wait(60);
  if (end == 77) GTEST_SKIP() << "the place below the mapping was taken";
  EXPECT_EQ(end, 0);
}
#endif
