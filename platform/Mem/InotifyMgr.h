// File watches on the event loop.
//
// Mem::InotifyMgr owns one inotify descriptor per thread, registered with
// that thread's event loop, and hands each kernel event to the watch
// descriptors (Mem::WatchDescriptor::Reader) that asked for it. Users do not
// call the manager; they build a WatchDescriptor::Reader with a
// Mem::InotifyMgr::Watcher, which is told of changes by notify().
//
// Sharing: the kernel gives one watch per directory and descriptor, so
// several readers on files of the same directory share it; the manager
// counts the users of each watch and removes it with the last one. All
// watches use one event mask, so sharing never narrows what a reader sees.
//
// Dispatch is safe against re-entry: a watcher's notify() may destroy any
// reader (its own included) or make new ones; each reader is looked up again
// by its id right before it is called, and a destroyed reader is never
// called. When the kernel reports that events were lost (queue overflow),
// every reader is told, as if its file had changed.
//
// Threads: the manager of a thread, and every reader made on that thread,
// are used on that thread only.
//
// Fork: a child forked without exec inherits the forking thread's manager,
// whose inotify instance it shares with the parent (events read by one are
// lost to the other, a watch removed by one is gone for both). In the child
// that manager is inert: it reads nothing, adds and removes no kernel watch
// (the inherited readers it serves are the parent's copies), and
// current() gives the child a manager of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "Dovra/Debug.h"
#include "Dovra/EventLoop.h"

namespace Mem {

namespace WatchDescriptor {
class Reader;
}

class InotifyMgr : public Dovra::Platform::FdEventHandler {
 public:
  // What a watch tells of changes.
  class Watcher : public Dovra::Debuggable {
   public:
    explicit Watcher(Dovra::Platform::DebugHandler& handler) : Debuggable(handler) {}
    virtual ~Watcher();
    // A watched file (or its directory) changed; `eventName` is the file's
    // name (see WatchDescriptor::Reader). The second argument is unused
    // (0).
    virtual void notify(std::string const& eventName, unsigned int) = 0;
    // Remount retries of the watcher's owner, for statistics; none here.
    virtual uint32_t remountTimeouts() const { return 0; }
    // Events counted by the watcher (it raises the count itself, typically
    // once per notify()).
    uint32_t eventCount() const { return eventCount_; }
    void eventCountInc() { ++eventCount_; }

   private:
    uint32_t eventCount_ = 0;
  };

  // The calling thread's manager, made on first use.
  static InotifyMgr& current();

  InotifyMgr();
  ~InotifyMgr() override;
  InotifyMgr(InotifyMgr const&) = delete;
  InotifyMgr& operator=(InotifyMgr const&) = delete;

  // Tests: while set, every new kernel watch fails (ENOSPC), as when the
  // system's watch limit is reached.
  static void failWatchesIs(bool fail);

  // Kernel watches held, and readers registered (tests, diagnostics).
  size_t watches() const { return users_.size(); }
  size_t readers() const { return readers_.size(); }

  void readFdEvent(int fd) override;
  // Made in another process, which forked this one.
  bool inherited() const;

 private:
  friend class WatchDescriptor::Reader;

  // The mask of every watch.
  static uint32_t watchMask();

  uint64_t registerReader(WatchDescriptor::Reader* reader);
  void unregisterReader(uint64_t id);
  // Watches directory `dir` for reader `id`: the watch descriptor, or -1
  // with errno set.
  int addWatch(std::string const& dir, uint64_t id);
  void removeWatch(int wd, uint64_t id);
  void dispatch(int wd, uint32_t mask, std::string const& name);
  void dispatchAll();

  int fd_ = -1;
  uint64_t generation_;  // Dovra::Platform::forkGeneration() of the maker
  std::shared_ptr<Dovra::Platform::FdControl> control_;
  std::map<int, std::set<uint64_t>> users_;  // kernel watch -> reader ids
  std::map<uint64_t, WatchDescriptor::Reader*> readers_;
  uint64_t nextId_ = 1;
};

}  // namespace Mem
