// The writer lock of a shared-memory object: an exclusive flock on the file
// "<lockName>.lock" in the object's root path.
//
// Mem::WriterLock is held by the object's writer for as long as it is
// attached, so that a second process opening the same table as writer is
// refused instead of re-formatting files under the first one (tryLock()).
// While held, the lock file holds "<pid> <process name>\n", which
// readOwnerPid reports.
//
// Mem::WriterLock::AutoLock holds the lock for one scope (the writer's
// cleanup). Given the descriptor of a lock the caller already holds (for
// example WriterLock::fd()), it takes nothing and releases nothing; given
// UNLOCKED it opens the lock file and waits for the lock, releasing it when
// destroyed, also on exceptions.
//
// flock locks belong to the open file: they are released when the holder
// exits or dies, so a crashed writer never leaves a table locked.
#pragma once

#include <sys/types.h>

#include <string>

#include "Mem/RootPath.h"

namespace Mem {

class WriterLock : public Dovra::Debuggable {
 public:
  WriterLock(Dovra::Platform::DebugHandler& handler, RootPath const& root, std::string const& lockName);
  ~WriterLock();
  WriterLock(WriterLock const&) = delete;
  WriterLock& operator=(WriterLock const&) = delete;

  // Takes the lock without waiting. False when another holder has it (its
  // pid and name are then in `owner`) or the lock file cannot be opened.
  bool tryLock(std::string& owner);
  void unlock();
  bool locked() const { return fd_ >= 0; }
  // The descriptor holding the lock, or AutoLock::UNLOCKED.
  int fd() const { return fd_; }
  std::string const& lockFile() const { return path_; }

  // The process id that holds the named lock, 0 when nobody holds it; `text`
  // gets the holder's process name (empty when none).
  static pid_t readOwnerPid(Dovra::Platform::DebugHandler& handler, RootPath const& root,
                            std::string const& lockName, std::string& text);
  // Whether anybody holds the named lock; `pid` and `text` get the holder's
  // process id and name, 0 and empty when it is not known (a holder that
  // has not written them yet) or nobody holds it.
  static bool held(Dovra::Platform::DebugHandler& handler, RootPath const& root, std::string const& lockName,
                   pid_t& pid, std::string& text);

  class AutoLock : public Dovra::Debuggable {
   public:
    static constexpr int UNLOCKED = -1;
    AutoLock(Dovra::Platform::DebugHandler& handler, RootPath const& root, std::string const& lockName, int fd);
    ~AutoLock();
    AutoLock(AutoLock const&) = delete;
    AutoLock& operator=(AutoLock const&) = delete;
    // True while the scope holds the lock (taken here or held by the caller).
    bool locked() const { return locked_; }

   private:
    int fd_ = UNLOCKED;
    bool owned_ = false;
    bool locked_ = false;
  };

 private:
  std::string path_;
  int fd_ = AutoLock::UNLOCKED;
};

}  // namespace Mem
