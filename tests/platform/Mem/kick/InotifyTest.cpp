// File watches on the event loop: a table's "fenix" file replaced by rename,
// the end of a watch with its descriptor, and a table directory that comes
// and goes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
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

}  // namespace
