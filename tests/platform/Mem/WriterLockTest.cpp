// The writer lock between processes: one holder at a time, the holder's pid
// on record, release when the holder dies, and scoped locks.
#include "Mem/WriterLock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "support/Process.h"
#include "support/TempDir.h"

namespace {

using TestSupport::Child;
using TestSupport::Pipe;
using TestSupport::TempDir;

Dovra::Platform::DebugHandler& handler() { return Dovra::Platform::namedDebugHandler("WriterLockTest"); }

struct Lock : ::testing::Test {
  TempDir dir{"lock"};
  Mem::RootPath root{handler(), dir.path()};
};

TEST_F(Lock, OneHolderAtATimeAndReleaseWhenTheHolderDies) {
  std::string text;
  EXPECT_EQ(Mem::WriterLock::readOwnerPid(handler(), root, "quipu", text), 0);  // no lock file yet

  // The pipe puts the two processes in order: the parent goes past readLine only once the child's
  // tryLock has succeeded, so the refusal below cannot come from asking too early.
  Pipe ready;
  Child holder = Child::start([&] {
    ready.useForWriting();
    Mem::WriterLock lock(handler(), root, "quipu");
    std::string owner;
    if (!lock.tryLock(owner)) return 2;
    ready.writeLine("locked");
    ::pause();
    return 0;
  });
  ready.useForReading();
  ASSERT_EQ(ready.readLine(30), "locked");

  Mem::WriterLock mine(handler(), root, "quipu");
  std::string owner;
  EXPECT_FALSE(mine.tryLock(owner));
  // On a refusal the string starts with the holder's pid, and what follows the first space is cut
  // off before comparing.
  EXPECT_EQ(owner.substr(0, owner.find(' ')), std::to_string(holder.pid()));
  EXPECT_EQ(Mem::WriterLock::readOwnerPid(handler(), root, "quipu", text), holder.pid());
  EXPECT_FALSE(text.empty()) << "the holder's process name";
  EXPECT_EQ(mine.lockFile(), dir.file("quipu.lock"));

  // SIGKILL leaves the child no chance to run unlock or a destructor, so the release comes from
  // the end of the process; the wait makes sure that end has come before the lock is asked for.
  holder.kill(SIGKILL);
  holder.wait(30);
  EXPECT_EQ(Mem::WriterLock::readOwnerPid(handler(), root, "quipu", text), 0);
  EXPECT_TRUE(text.empty());
  ASSERT_TRUE(mine.tryLock(owner));
  EXPECT_TRUE(mine.locked());
  EXPECT_EQ(Mem::WriterLock::readOwnerPid(handler(), root, "quipu", text), ::getpid());
  mine.unlock();
  EXPECT_FALSE(mine.locked());
  EXPECT_EQ(Mem::WriterLock::readOwnerPid(handler(), root, "quipu", text), 0);
}

// Has to be another process, since the test is about exclusion between processes. Returns 0 when
// the child got the lock, 1 when it was refused and -1 when the wait brought no exit code. A lock
// the child did get goes with it, so asking leaves the lock free.
int tryLockInChild(Mem::RootPath const& root) {
  Child other = Child::start([&] {
    Mem::WriterLock lock(handler(), root, "quipu");
    std::string owner;
    return lock.tryLock(owner) ? 0 : 1;
  });
  return other.wait(30).value_or(-1);
}

TEST_F(Lock, ScopedLocks) {
  {
    Mem::WriterLock::AutoLock scoped(handler(), root, "quipu", Mem::WriterLock::AutoLock::UNLOCKED);
    EXPECT_TRUE(scoped.locked());
    EXPECT_EQ(tryLockInChild(root), 1);
  }
  EXPECT_EQ(tryLockInChild(root), 0) << "released with the scope";

  // With a lock the caller holds, the scope neither waits nor releases.
  Mem::WriterLock held(handler(), root, "quipu");
  std::string owner;
  ASSERT_TRUE(held.tryLock(owner));
  {
    // Passing a descriptor instead of UNLOCKED tells the scope that the caller has the lock
    // already; the 1 after the scope shows that it is still held.
    Mem::WriterLock::AutoLock scoped(handler(), root, "quipu", held.fd());
    EXPECT_TRUE(scoped.locked());
  }
  EXPECT_EQ(tryLockInChild(root), 1);
}

TEST_F(Lock, MissingDirectoryIsReportedNotFatal) {
  Mem::RootPath gone(handler(), dir.file("missing"));
  Mem::WriterLock::AutoLock scoped(handler(), gone, "quipu", Mem::WriterLock::AutoLock::UNLOCKED);
  EXPECT_FALSE(scoped.locked());
  Mem::WriterLock lock(handler(), gone, "quipu");
  std::string owner;
  // The string that names the holder on a refusal carries the error text here, so its content
  // tells a busy lock from one that could not be opened.
  EXPECT_FALSE(lock.tryLock(owner));
  EXPECT_NE(owner.find("cannot open"), std::string::npos);
}

}  // namespace
