// File watches on the event loop: a table's "fenix" file replaced by rename,
// the end of a watch with its descriptor, and a table directory that comes
// and goes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Dovra/EventLoop.h"
#include "Mem/InotifyMgr.h"
#include "Mem/WatchDescriptor.h"
#include "support/TempDir.h"

namespace {

using Dovra::Platform::EventLoop;

struct RecordingWatcher : Mem::InotifyMgr::Watcher {
  explicit RecordingWatcher(Dovra::Platform::DebugHandler& h) : Watcher(h) {}
  std::vector<std::string> events;
  std::function<void()> onNotify;
  void notify(std::string const& eventName, unsigned int) override {
    eventCountInc();
    events.push_back(eventName);
    if (onNotify) onNotify();
  }
};

// Writes `text` to `dir/name` the way a writer publishes its id: a temporary
// file renamed over the old one.
void replaceByRename(std::string const& dir, std::string const& name, std::string const& text) {
  std::string const tmp = dir + "/." + name + ".tmp";
  int const fd = ::open(tmp.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
  ::close(fd);
  ASSERT_EQ(::rename(tmp.c_str(), (dir + "/" + name).c_str()), 0);
}

class InotifyTest : public ::testing::Test {
 protected:
  void TearDown() override { EventLoop::current().runOnce(0); }
  static bool run(std::function<bool()> const& done) { return EventLoop::current().runUntil(done, 10.0); }
  std::unique_ptr<Dovra::Platform::DebugHandler> handler_ = Dovra::Platform::getDebugHandler("InotifyTest");
  TestSupport::TempDir dir_{"watch"};
};

TEST_F(InotifyTest, AWatcherSeesTheFileReplacedByRenameAndTheWatchEndsWithItsDescriptor) {
  RecordingWatcher watcher(*handler_);
  RecordingWatcher sentinel(*handler_);
  EXPECT_EQ(watcher.remountTimeouts(), 0u);
  auto watch = std::make_unique<Mem::WatchDescriptor::Reader>(*handler_, dir_.file("fenix"), &watcher);
  Mem::WatchDescriptor::Reader sentinelWatch(*handler_, dir_.file("fenix"), &sentinel);
  ASSERT_TRUE(watch->initialize());
  ASSERT_TRUE(sentinelWatch.initialize());
  EXPECT_EQ(Mem::InotifyMgr::current().watches(), 1u);  // one kernel watch serves both

  replaceByRename(dir_.path(), "fenix", "1");
  ASSERT_TRUE(run([&] { return !watcher.events.empty() && !sentinel.events.empty(); }));
  EXPECT_EQ(watcher.events, std::vector<std::string>{"fenix"});  // the temporary file is not reported
  EXPECT_EQ(watcher.eventCount(), 1u);

  // Other files of the directory are not reported.
  replaceByRename(dir_.path(), "slots", "x");
  replaceByRename(dir_.path(), "fenix", "2");
  ASSERT_TRUE(run([&] { return sentinel.events.size() == 2; }));
  EXPECT_EQ(watcher.events.size(), 2u);

  watch.reset();
  EXPECT_EQ(Mem::InotifyMgr::current().watches(), 1u);  // still held for the sentinel
  replaceByRename(dir_.path(), "fenix", "3");
  ASSERT_TRUE(run([&] { return sentinel.events.size() == 3; }));
  EXPECT_EQ(watcher.events.size(), 2u);  // nothing after its descriptor went
}

TEST_F(InotifyTest, AWatchFollowsATableDirectoryThatAppearsAndDisappears) {
  std::string const table = dir_.path() + "/tables/group";
  RecordingWatcher watcher(*handler_);
  Mem::WatchDescriptor::Reader watch(*handler_, table + "/fenix", &watcher);
  EXPECT_FALSE(watch.initialize());
  EXPECT_FALSE(watch.recomputePath(false, ""));
  EXPECT_EQ(watch.watchedDirectory(), dir_.path());  // waits in the nearest existing ancestor

  ASSERT_EQ(::mkdir((dir_.path() + "/tables").c_str(), 0755), 0);
  ASSERT_TRUE(run([&] { return watch.watchedDirectory() == dir_.path() + "/tables"; }));
  ASSERT_EQ(::mkdir(table.c_str(), 0755), 0);
  ASSERT_TRUE(run([&] { return watch.watching(); }));
  ASSERT_EQ(watcher.events.size(), 1u);  // arrived: the file may have come with the directory

  replaceByRename(table, "fenix", "7");
  ASSERT_TRUE(run([&] { return watcher.events.size() == 2; }));

  // The writer's cleanup removes the table: told once the file goes, once
  // the directory goes; then the watch waits above for the table to return.
  ASSERT_EQ(::unlink((table + "/fenix").c_str()), 0);
  ASSERT_EQ(::rmdir(table.c_str()), 0);
  ASSERT_TRUE(run([&] { return !watch.watching() && watcher.events.size() >= 4; }));
  EXPECT_EQ(watch.watchedDirectory(), dir_.path() + "/tables");
  size_t const before = watcher.events.size();
  ASSERT_EQ(::mkdir(table.c_str(), 0755), 0);
  ASSERT_TRUE(run([&] { return watch.watching(); }));
  EXPECT_EQ(watcher.events.size(), before + 1);
  replaceByRename(table, "fenix", "8");
  ASSERT_TRUE(run([&] { return watcher.events.size() == before + 2; }));
  for (auto const& e : watcher.events) EXPECT_EQ(e, "fenix");
}

TEST_F(InotifyTest, AWatcherMayDestroyWatchesWhileTheyAreBeingTold) {
  RecordingWatcher watcher(*handler_);
  auto first = std::make_unique<Mem::WatchDescriptor::Reader>(*handler_, dir_.file("fenix"), &watcher);
  auto second = std::make_unique<Mem::WatchDescriptor::Reader>(*handler_, dir_.file("fenix"), &watcher);
  ASSERT_TRUE(first->initialize());
  ASSERT_TRUE(second->initialize());
  // Whichever is told first destroys both, as a remount replacing the
  // table's mounter would.
  watcher.onNotify = [&] {
    first.reset();
    second.reset();
  };
  replaceByRename(dir_.path(), "fenix", "1");
  ASSERT_TRUE(run([&] { return !watcher.events.empty(); }));
  EventLoop::current().runOnce(0.05);
  EXPECT_EQ(watcher.events.size(), 1u);
  EXPECT_EQ(Mem::InotifyMgr::current().watches(), 0u);
  EXPECT_EQ(Mem::InotifyMgr::current().readers(), 0u);
}

// A child forked from a process that watches a directory: it watches the
// same directory through a file watch of its own, and its watch's events,
// its loop and the end of its watch leave the parent's watch whole: the
// parent hears of every change, also of those made while the child turned
// its loop.
TEST_F(InotifyTest, AForkedChildWatchesOnItsOwnAndLeavesTheParentsWatchWhole) {
  RecordingWatcher parent(*handler_);
  Mem::WatchDescriptor::Reader parentWatch(*handler_, dir_.file("fenix"), &parent);
  ASSERT_TRUE(parentWatch.initialize());
  Mem::InotifyMgr const* const parentsManager = &Mem::InotifyMgr::current();
  pid_t const child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    {
      RecordingWatcher mine(*handler_);
      auto watch = std::make_unique<Mem::WatchDescriptor::Reader>(*handler_, dir_.file("fenix"), &mine);
      if (&Mem::InotifyMgr::current() == parentsManager) code |= 2;
      if (!watch->initialize()) code |= 1;
      replaceByRename(dir_.path(), "fenix", "child");
      if (!EventLoop::current().runUntil([&] { return !mine.events.empty(); }, 10.0)) code |= 4;
      if (!parent.events.empty()) code |= 8;  // the parent's copy is served by the parent only
      watch.reset();
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child's rename, then one after the child's watch went.
  ASSERT_TRUE(run([&] { return parent.events.size() == 1; }));
  replaceByRename(dir_.path(), "fenix", "parent");
  ASSERT_TRUE(run([&] { return parent.events.size() == 2; }));
}

}  // namespace
