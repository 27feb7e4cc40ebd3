// A watch on one file, such as a table's "fenix" file.
//
// Mem::WatchDescriptor::Reader watches the directory that holds the file
// (inotify, through the thread's Mem::InotifyMgr) and calls its watcher's
// notify(name, 0), `name` being the file's name, when the file is created,
// written and closed, renamed into place, renamed away or deleted, and when
// the directory itself is deleted or renamed (the file is then gone too).
// Events of other files in the directory are not reported.
//
// A directory that does not exist yet: initialize() answers false, and
// recomputePath() then watches the nearest existing ancestor for the next
// missing component, moving down as the components appear. Once the file's
// own directory exists, the reader watches it and calls notify() once, since
// the file may have appeared with it. If the directory goes away later, the
// reader falls back to an ancestor in the same way.
//
// The watch ends when the reader is destroyed; the destructor never throws.
// A reader is used on the thread that made it; notify() runs on that
// thread's event loop and may destroy the reader.
#pragma once

#include <cstdint>
#include <string>

#include "Dovra/Debug.h"
#include "Mem/InotifyMgr.h"

namespace Mem::WatchDescriptor {

class Reader : public Dovra::Debuggable {
 public:
  // Watches `path` for `watcher` (not owned; must outlive the reader or
  // destroy it first). Nothing is watched before initialize().
  Reader(Dovra::Platform::DebugHandler& handler, std::string path, InotifyMgr::Watcher* watcher);
  ~Reader();
  Reader(Reader const&) = delete;
  Reader& operator=(Reader const&) = delete;

  // Watches the file's directory. False when that cannot be done (the
  // directory is missing, not a directory, or not readable).
  bool initialize();
  // Sets up the watch again, for `newPath` when it is not empty. With
  // `force` clear, a reader that already watches its file's directory keeps
  // its watch. Falls back to watching an ancestor when the directory is
  // missing. True when the file's own directory is watched.
  bool recomputePath(bool force, std::string const& newPath);

  std::string const& path() const { return path_; }
  // Watching the file's directory (not an ancestor, not nothing).
  bool watching() const { return mode_ == Mode::Direct; }
  // The directory watched now, empty when none.
  std::string const& watchedDirectory() const { return watchedDir_; }

 private:
  friend class Mem::InotifyMgr;
  enum class Mode { None, Direct, Fallback };

  void setPath(std::string path);
  void dropWatch();
  bool watchDirectory();
  // Called by the manager for each event of the watched directory.
  void handleEvent(uint32_t mask, std::string const& name);

  std::string path_;
  std::string dir_;
  std::string file_;
  InotifyMgr::Watcher* watcher_;
  InotifyMgr& mgr_;
  uint64_t id_;
  Mode mode_ = Mode::None;
  int wd_ = -1;
  std::string watchedDir_;
  std::string nextComponent_;  // Fallback: the child of watchedDir_ on the way to dir_
};

}  // namespace Mem::WatchDescriptor
