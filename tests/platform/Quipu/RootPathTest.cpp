// Table root paths: which names are accepted, where they lead, the
// directories a writer creates, and the table utilities' file checks.
#include "Quipu/RootPath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "Dovra/Exception.h"
#include "Mem/Local.h"
#include "Quipu/Util.h"
#include "support/TempDir.h"

namespace {

using TestSupport::TempDir;

// Runs each test in its own temporary directory, which the fixture installs as the process-wide
// base for table paths. A RootPath checks the table name, appends it to the base and, when its
// last argument is true, creates the directories with mode 0755. Refusals arrive as
// InvalidInitializeException from the constructor, or as false with a reason from the static
// checks. The tests then look at the file system itself, including the places where a wrongly
// followed link or name would have left something.
Dovra::Platform::DebugHandler& handler() { return Dovra::Platform::namedDebugHandler("QuipuRootPathTest"); }

// The base is static state shared by the whole process. TearDown resets it so that a later test
// does not inherit this test's directory.
struct Base : ::testing::Test {
  TempDir dir{"quipu"};
  void SetUp() override { Quipu::RootPath::baseDirectoryIs(dir.path()); }
  void TearDown() override { Quipu::RootPath::baseDirectoryIs(""); }
  // lstat() describes a link itself and not its target. The mask drops the file type bits, so
  // results compare directly with values such as 0755.
  mode_t modeOf(std::string const& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
};

TEST_F(Base, TableNamesAcceptedAndRefused) {
  // The cases sit on both sides of the limits: 255 characters pass and 256 fail, and "x..y" passes
  // while a component that starts with a dot fails. The name with the zero byte needs its explicit
  // length 3, or it would end at the zero and become the valid name "a".
  struct Case {
    std::string name;
    bool accepted;
    std::string path;  // below the base, when accepted
  } cases[] = {
      {"groupRecord", true, "groupRecord"},
      {"status/groupRecord", true, "status/groupRecord"},
      {"/model/igmp/status/groupRecord", true, "model/igmp/status/groupRecord"},
      {"a-b_c.d:1 x", true, "a-b_c.d:1 x"},
      {"x..y", true, "x..y"},
      {std::string(255, 'n'), true, std::string(255, 'n')},
      {"", false, ""},
      {"/", false, ""},
      {"..", false, ""},
      {".", false, ""},
      {"../etc", false, ""},
      {"a/../../etc", false, ""},
      {"a/./b", false, ""},
      {".hidden", false, ""},
      {"a/.hidden", false, ""},
      {"a//b", false, ""},
      {"//a", false, ""},
      {"a/", false, ""},
      {std::string("a\0b", 3), false, ""},
      {"line\nbreak", false, ""},
      {"tab\there", false, ""},
      {std::string(256, 'n'), false, ""},
  };
  for (auto const& c : cases) {
    std::string reason;
    EXPECT_EQ(Quipu::RootPath::validName(c.name, reason), c.accepted) << c.name;
    if (c.accepted) {
      Quipu::RootPath root(handler(), c.name, false);
      // A single leading slash is left out of the path but kept by quipuName(), so
      // "/model/igmp/status/groupRecord" still leads below the base.
      EXPECT_EQ(root.path(), dir.path() + "/" + c.path);
      EXPECT_EQ(root.quipuName(), c.name);
    } else {
      EXPECT_FALSE(reason.empty());
      try {
        // Passing true asks for directories to be made, so the name has to be refused before
        // anything is created.
        Quipu::RootPath root(handler(), c.name, true);
        ADD_FAILURE() << "accepted: " << c.name;
      } catch (Dovra::InvalidInitializeException const& e) {
        // rfind() with position 0 can match only at the very start, which makes this a prefix
        // test.
        EXPECT_EQ(e.message().rfind("RootPath::RootPath() invalid table name: ", 0), 0u) << e.message();
      }
    }
  }
  // Nothing was created outside the base, nor for refused names.
  EXPECT_NE(::access((dir.path() + "/../etc").c_str(), F_OK), 0);
}

TEST_F(Base, WriterCreatesDirectoriesReadersDoNot) {
  // With this umask a plain mkdir() of 0755 would give 0700, so the modes checked below must be
  // set explicitly. The umask belongs to the process and is put back right after the writer is
  // made.
  mode_t old = ::umask(077);
  Quipu::RootPath reader(handler(), "igmp/status/groupRecord", false);
  EXPECT_NE(::access(reader.path().c_str(), F_OK), 0);
  Quipu::RootPath writer(handler(), "igmp/status/groupRecord", true);
  ::umask(old);
  EXPECT_EQ(writer.path(), reader.path());
  EXPECT_EQ(modeOf(writer.path()), 0755u);
  EXPECT_EQ(modeOf(dir.path() + "/igmp"), 0755u);
  EXPECT_STREQ(writer.socknamePrefix(), "quipu");
  // Again, over existing directories: fine, and a group-writable one is fixed.
  ::chmod(writer.path().c_str(), 0777);
  Quipu::RootPath again(handler(), "igmp/status/groupRecord", true);
  EXPECT_EQ(modeOf(again.path()), 0755u);
  // Copies keep everything.
  Quipu::RootPath copy = again;
  EXPECT_EQ(copy.path(), again.path());
  EXPECT_EQ(copy.quipuName(), "igmp/status/groupRecord");
  Mem::RootPath const& asMem = copy;
  EXPECT_STREQ(asMem.socknamePrefix(), "quipu");
}

TEST_F(Base, SymbolicLinksBelowTheBaseAreRefused) {
  TempDir elsewhere("elsewhere");
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (dir.path() + "/igmp").c_str()), 0);
  EXPECT_THROW(Quipu::RootPath(handler(), "igmp/status", true), Dovra::InvalidInitializeException);
  // Had the link been followed, "igmp/status" would have made "status" in the other directory.
  EXPECT_NE(::access((elsewhere.path() + "/status").c_str(), F_OK), 0);
  // Now the link is the last component of the path, where the one above stood in the middle.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (dir.path() + "/leaf").c_str()), 0);
  EXPECT_THROW(Quipu::RootPath(handler(), "leaf", true), Dovra::InvalidInitializeException);
  std::ofstream(dir.path() + "/file") << "x";
  EXPECT_THROW(Quipu::RootPath(handler(), "file/table", true), Dovra::InvalidInitializeException);
}

TEST_F(Base, TheBaseDirectoryIsMadeWithItsParentsWithoutFollowingLinks) {
  std::string reason;
  // Missing, with two missing parents: made 0755 whatever the umask.
  std::string const base = dir.path() + "/a/b/shm";
  Quipu::RootPath::baseDirectoryIs(base);
  // A base that does not exist yet passes the check.
  EXPECT_TRUE(Quipu::RootPath::checkBaseDirectory(reason)) << reason;
  EXPECT_NE(::access(base.c_str(), F_OK), 0) << "a check creates nothing";
  mode_t const old = ::umask(077);
  EXPECT_TRUE(Quipu::RootPath::makeBaseDirectory(reason)) << reason;
  ::umask(old);
  EXPECT_EQ(modeOf(dir.path() + "/a"), 0755u);
  EXPECT_EQ(modeOf(base), 0755u);
  EXPECT_TRUE(Quipu::RootPath::makeBaseDirectory(reason)) << "again, over what exists: " << reason;
  EXPECT_TRUE(Quipu::RootPath::checkBaseDirectory(reason)) << reason;

  // What cannot be the base, or lie on the way to it.
  TempDir elsewhere("elsewhere");
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (dir.path() + "/link").c_str()), 0);
  std::ofstream(dir.path() + "/file") << "x";
  // The reason names the component at fault, not the whole base: for "/file/shm" it is "/file"
  // that stops the walk.
  struct Case {
    std::string base;
    std::string reason;
  } const cases[] = {
      {dir.path() + "/link", dir.path() + "/link is a symbolic link, which is not followed"},
      {dir.path() + "/file", dir.path() + "/file exists and is not a directory"},
      {dir.path() + "/file/shm", dir.path() + "/file exists and is not a directory"},
  };
  for (Case const& c : cases) {
    Quipu::RootPath::baseDirectoryIs(c.base);
    EXPECT_FALSE(Quipu::RootPath::makeBaseDirectory(reason)) << c.base;
    EXPECT_EQ(reason, c.reason);
    EXPECT_FALSE(Quipu::RootPath::checkBaseDirectory(reason)) << c.base;
    EXPECT_EQ(reason, c.reason);
    // A writer needs the base as well, so its constructor fails on the same obstacles.
    EXPECT_THROW(Quipu::RootPath(handler(), "t", true), Dovra::InvalidInitializeException) << c.base;
  }
  EXPECT_NE(::access((elsewhere.path() + "/t").c_str(), F_OK), 0) << "nothing made through the link";

  // A link on the way to the base is followed only when root made it (as
  // system layouts link /dev/shm); another user's link is refused.
  Quipu::RootPath::baseDirectoryIs(dir.path() + "/link/shm");
  // Run by an ordinary user, the link just made is not root's and is refused. The test ends here
  // because the steps below need a link owned by root and the right to give it away.
  if (::geteuid() != 0) {
    EXPECT_FALSE(Quipu::RootPath::makeBaseDirectory(reason));
    EXPECT_EQ(reason, dir.path() + "/link is a symbolic link, which is not followed");
    return;
  }
  EXPECT_TRUE(Quipu::RootPath::makeBaseDirectory(reason)) << reason;
  EXPECT_EQ(modeOf(elsewhere.path() + "/shm"), 0755u);
  // lchown() changes the owner of the link itself, not of its target. The same link that was
  // followed a moment ago is now refused, and the new last component "other" shows whether this
  // call made anything.
  ASSERT_EQ(::lchown((dir.path() + "/link").c_str(), 65534, 65534), 0);
  Quipu::RootPath::baseDirectoryIs(dir.path() + "/link/other");
  EXPECT_FALSE(Quipu::RootPath::makeBaseDirectory(reason));
  EXPECT_EQ(reason, dir.path() + "/link is a symbolic link, which is not followed");
  EXPECT_NE(::access((elsewhere.path() + "/other").c_str(), F_OK), 0);
}

TEST_F(Base, BaseDirectorySetting) {
  // Undoes the base set by SetUp, so that the lookups below depend on the environment.
  Quipu::RootPath::baseDirectoryIs("");
  char const* saved = std::getenv("QUIPU_SHM_DIR");
  // Copied because the setenv() and unsetenv() calls below may invalidate the pointer from
  // getenv(). Afterwards saved serves only as a flag that the variable was set.
  std::string restore = saved ? saved : "";
  ::unsetenv("QUIPU_SHM_DIR");
  EXPECT_EQ(Quipu::RootPath::baseDirectory(), "/dev/shm/quipu");
  ::setenv("QUIPU_SHM_DIR", (dir.path() + "/fromEnv/").c_str(), 1);
  // The variable is read again after the change, and its trailing slash is dropped.
  EXPECT_EQ(Quipu::RootPath::baseDirectory(), dir.path() + "/fromEnv");
  // The directory named by the variable does not exist yet, so the writer makes it along with the
  // table's own.
  Quipu::RootPath root(handler(), "t", true);
  EXPECT_EQ(modeOf(dir.path() + "/fromEnv/t"), 0755u);
  if (saved) {
    ::setenv("QUIPU_SHM_DIR", restore.c_str(), 1);
  } else {
    ::unsetenv("QUIPU_SHM_DIR");
  }
}

TEST_F(Base, ValidateFile) {
  Quipu::RootPath root(handler(), "t", true);
  std::string slots = root.file("slots");
  std::ofstream(slots) << std::string(100, 'x');
  ::chmod(slots.c_str(), 0644);
  EXPECT_TRUE(Quipu::Util::validateFile(handler(), slots, 100));
  // The size is a minimum: the file has 100 bytes, so 100 passes and 101 fails.
  EXPECT_FALSE(Quipu::Util::validateFile(handler(), slots, 101)) << "shorter than mapped";
  ::chmod(slots.c_str(), 0666);
  EXPECT_FALSE(Quipu::Util::validateFile(handler(), slots, 100)) << "world-writable";
  ::chmod(slots.c_str(), 0644);
  EXPECT_FALSE(Quipu::Util::validateFile(handler(), root.file("buckets"), 1)) << "missing";
  ASSERT_EQ(::symlink(slots.c_str(), root.file("link").c_str()), 0);
  // The target would pass, with mode 0644 and 100 bytes for a minimum of 1, so the link itself is
  // the cause of the refusal.
  EXPECT_FALSE(Quipu::Util::validateFile(handler(), root.file("link"), 1)) << "a link";
  // A minimum of 0 rules out the size as the cause.
  EXPECT_FALSE(Quipu::Util::validateFile(handler(), root.path(), 0)) << "a directory";
  // These two names stand for memory without a file, so a size of 1 << 20 passes with nothing on
  // disk.
  EXPECT_TRUE(Quipu::Util::validateFile(handler(), Mem::Local::HEAP, 1 << 20));
  EXPECT_TRUE(Quipu::Util::validateFile(handler(), Mem::Local::ANONYMOUS, 1 << 20));
}

TEST_F(Base, CorruptionMarkerAndTraceNames) {
  Quipu::RootPath root(handler(), "t", true);
  ASSERT_TRUE(Quipu::Util::writeCorruptionFile(handler(), root.path(), "Dovra::CorruptionDetectedException(\"x\")"));
  std::ifstream marker(root.file(Quipu::Util::CORRUPTION_FILE));
  std::string line;
  std::getline(marker, line);
  EXPECT_EQ(line, "Dovra::CorruptionDetectedException(\"x\")");
  EXPECT_EQ(modeOf(root.file(Quipu::Util::CORRUPTION_FILE)), 0644u);
  EXPECT_TRUE(root.removeFile(Quipu::Util::CORRUPTION_FILE));
  // The directory does not exist, and the failure is returned as false, not thrown.
  EXPECT_FALSE(Quipu::Util::writeCorruptionFile(handler(), root.file("missing"), "x"));

  // The trace name is the prefix, a dash and the table name with its slashes kept; true as the
  // last argument adds ".local".
  EXPECT_EQ(Quipu::Util::traceHandleName("status/groupRecord", "Quipu", false), "Quipu-status/groupRecord");
  EXPECT_EQ(Quipu::Util::traceHandleName("t", "QuipuTemp", true), "QuipuTemp-t.local");
}

}  // namespace
