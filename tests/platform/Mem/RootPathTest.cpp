// A root path's small files: atomic replacement, removal and cleanup that
// removes only the object's own files and follows no symbolic link.
#include "Mem/RootPath.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "Dovra/Assert.h"
#include "support/TempDir.h"

namespace {

using TestSupport::TempDir;

Dovra::Platform::DebugHandler& handler() { return Dovra::Platform::namedDebugHandler("RootPathTest"); }

bool exists(std::string const& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void touch(std::string const& path) { std::ofstream(path) << "x"; }

TEST(RootPath, PathTextAndPrefix) {
  Mem::RootPath root(handler(), "/some/dir///");
  EXPECT_EQ(root.path(), "/some/dir");
  EXPECT_EQ(root.file("fenix"), "/some/dir/fenix");
  EXPECT_STREQ(root.socknamePrefix(), "shmem");
  std::ostringstream text;
  text << root;
  EXPECT_EQ(text.str(), "/some/dir");
}

TEST(RootPath, ReplaceAndReadSmallFiles) {
  TempDir dir("root");
  std::string error, content;
  EXPECT_FALSE(Mem::readSmallFile(dir.path(), "fenix", 64, content, error));
  EXPECT_TRUE(error.empty()) << "a missing file is not an error";
  ASSERT_TRUE(Mem::replaceFile(dir.path(), "fenix", "first\n", error)) << error;
  ASSERT_TRUE(Mem::replaceFile(dir.path(), "fenix", "second\n", error)) << error;
  ASSERT_TRUE(Mem::readSmallFile(dir.path(), "fenix", 64, content, error));
  EXPECT_EQ(content, "second\n");
  ASSERT_TRUE(Mem::readSmallFile(dir.path(), "fenix", 3, content, error));
  EXPECT_EQ(content, "sec");
  struct stat st {};
  ASSERT_EQ(::lstat(dir.file("fenix").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(exists(dir.file("fenix.tmp." + std::to_string(::getpid()))));

  // Reading follows no link.
  ASSERT_EQ(::symlink(dir.file("fenix").c_str(), dir.file("link").c_str()), 0);
  EXPECT_FALSE(Mem::readSmallFile(dir.path(), "link", 64, content, error));
  EXPECT_FALSE(error.empty());
  // Writing into a missing directory fails with a reason.
  EXPECT_FALSE(Mem::replaceFile(dir.file("missing"), "fenix", "x", error));
  EXPECT_NE(error.find("missing"), std::string::npos);
}

TEST(RootPath, RemoveFile) {
  TempDir dir("root");
  Mem::RootPath root(handler(), dir.path());
  touch(dir.file("corruption-detected"));
  EXPECT_TRUE(root.removeFile("corruption-detected"));
  EXPECT_FALSE(exists(dir.file("corruption-detected")));
  EXPECT_TRUE(root.removeFile("corruption-detected"));  // missing: no error
  EXPECT_THROW(root.removeFile("../fenix"), Dovra::AssertException);
  EXPECT_THROW(root.removeFile(".."), Dovra::AssertException);
}

TEST(RootPath, CleanupRemovesOnlyOwnFilesAndFollowsNoLink) {
  TempDir dir("root");
  TempDir outside("outside");
  std::string table = dir.file("table");
  ASSERT_EQ(::mkdir(table.c_str(), 0755), 0);
  Mem::RootPath root(handler(), table);
  for (char const* own : {"slots", "buckets", "conquer.1", "conquer.2", "fenix", "last-owner", "corruption-detected",
                          "shmem.lock", "fenix.tmp.123"}) {
    touch(root.file(own));
  }
  // A socket the support layer keeps there.
  int sock = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string sockPath = root.file("shmem.kick");
  ASSERT_LT(sockPath.size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, sockPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(sock);
  // A link with an own name points outside: the link goes, its target stays.
  touch(outside.file("precious"));
  ASSERT_EQ(::symlink(outside.file("precious").c_str(), root.file("last-owner.tmp.9").c_str()), 0);
  ASSERT_EQ(::unlink(root.file("last-owner").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), root.file("last-owner").c_str()), 0);

  root.cleanup();
  EXPECT_FALSE(exists(table)) << "every own file went, so the directory went too";
  EXPECT_TRUE(exists(outside.file("precious")));

  // A foreign file keeps the directory (and itself).
  ASSERT_EQ(::mkdir(table.c_str(), 0755), 0);
  touch(root.file("slots"));
  touch(root.file("notes.txt"));
  ASSERT_EQ(::mkdir(root.file("fenix.tmp.1").c_str(), 0755), 0);  // an own name, but a directory
  root.cleanup();
  EXPECT_FALSE(exists(root.file("slots")));
  EXPECT_TRUE(exists(root.file("notes.txt")));
  EXPECT_TRUE(exists(root.file("fenix.tmp.1")));
  EXPECT_TRUE(exists(table));

  // A root path that is itself a link is not cleaned through.
  touch(outside.file("slots"));
  std::string linked = dir.file("linked");
  ASSERT_EQ(::symlink(outside.path().c_str(), linked.c_str()), 0);
  Mem::RootPath(handler(), linked).cleanup();
  EXPECT_TRUE(exists(outside.file("slots")));
}

}  // namespace
