/*
 * Watches one file through the directory that holds it and tells a watcher when the file may have
 * changed. recomputePath() either watches that directory (Mode::Direct) or climbs to the nearest
 * ancestor that can be watched (Mode::Fallback) and waits there for the next component;
 * handleEvent() calls it again as directories come and go. wd_, mode_, watchedDir_ and
 * nextComponent_ belong together, and dropWatch() resets them before a new watch is sought. The
 * constructor sets no watch, so initialize() or recomputePath() has to follow.
 */
#include "Mem/WatchDescriptor.h"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace Mem::WatchDescriptor {

namespace {

constexpr int kRecomputeAttempts = 8;

// The directory above `path`; `path` itself for "/" and ".".
std::string parentOf(std::string const& path) {
  // "/a/b" gives "/a", "/a" gives "/" and "a" gives "."; returning "/" and "." unchanged is what
  // ends the climb in recomputePath().
  if (path == "/" || path == ".") return path;
  size_t const slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(std::string const& path) {
  size_t const slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Reader::Reader(Dovra::Platform::DebugHandler& handler, std::string path, InotifyMgr::Watcher* watcher)
    : Debuggable(handler), watcher_(watcher), mgr_(InotifyMgr::current()), id_(mgr_.registerReader(this)) {
  setPath(std::move(path));
}

Reader::~Reader() {
  dropWatch();
  mgr_.unregisterReader(id_);
}

void Reader::setPath(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  path_ = std::move(path);
  dir_ = parentOf(path_);
  file_ = baseOf(path_);
}

void Reader::dropWatch() {
  if (wd_ >= 0) mgr_.removeWatch(wd_, id_);
  wd_ = -1;
  mode_ = Mode::None;
  watchedDir_.clear();
  nextComponent_.clear();
}

bool Reader::watchDirectory() {
  int const wd = mgr_.addWatch(dir_, id_);
  if (wd < 0) {
    DOVRA_TRACE(debugHandler(), 5, "WatchDescriptor::Reader() cannot watch " << dir_ << ": " << std::strerror(errno));
    return false;
  }
  wd_ = wd;
  mode_ = Mode::Direct;
  watchedDir_ = dir_;
  DOVRA_TRACE(debugHandler(), 5, "WatchDescriptor::Reader() watching " << path_);
  return true;
}

bool Reader::initialize() {
  dropWatch();
  return watchDirectory();
}

bool Reader::recomputePath(bool force, std::string const& newPath) {
  if (!newPath.empty()) {
    setPath(newPath);
    force = true;
  }
  if (!force && mode_ == Mode::Direct) return true;
  // Another round comes only when the awaited component already exists; the bound ends the loop
  // when dir_ still cannot be watched although that component is there.
  for (int attempt = 0; attempt < kRecomputeAttempts; ++attempt) {
    dropWatch();
    if (watchDirectory()) return true;
    // Climb to the nearest directory that exists and wait there for the next
    // component on the way down.
    std::string child = dir_;
    for (;;) {
      // With only "/run" present and dir_ "/run/t/x", the watch on "/run/t" fails and the one on
      // "/run" holds, with nextComponent_ "t".
      std::string const parent = parentOf(child);
      if (parent == child) {
        DOVRA_TRACE(debugHandler(), 1, "WatchDescriptor::Reader::recomputePath() nothing to watch for " << path_);
        return false;
      }
      int const wd = mgr_.addWatch(parent, id_);
      if (wd >= 0) {
        wd_ = wd;
        mode_ = Mode::Fallback;
        watchedDir_ = parent;
        nextComponent_ = baseOf(child);
        break;
      }
      child = parent;
    }
    DOVRA_TRACE(debugHandler(), 5,
                "WatchDescriptor::Reader::recomputePath() waiting in " << watchedDir_ << " for " << nextComponent_);
    // The component may have appeared before the watch was in place.
    struct stat st{};
    std::string const next = (watchedDir_ == "/" ? "" : watchedDir_) + "/" + nextComponent_;
    if (::stat(next.c_str(), &st) != 0) return false;
  }
  return mode_ == Mode::Direct;
}

void Reader::handleEvent(uint32_t mask, std::string const& name) {
  bool const gone = (mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0;
  bool tell = false;
  if (mask & IN_Q_OVERFLOW) {
    // The lost events may have concerned the file, so the watcher is told whatever the mode; a
    // direct watch is kept as it is.
    recomputePath(false, "");
    tell = true;
  } else if (mode_ == Mode::Direct) {
    if (gone) {
      recomputePath(true, "");
      tell = true;
    } else {
      // A rename by replaceFile() shows up as IN_MOVED_TO, writing in place as IN_CLOSE_WRITE.
      tell = name == file_ && (mask & (IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM));
    }
  } else if (mode_ == Mode::Fallback) {
    if (gone || (name == nextComponent_ && (mask & (IN_CREATE | IN_MOVED_TO)))) {
      // Arriving in the file's directory: the file may have come with it.
      tell = recomputePath(true, "");
    }
  }
  if (!tell || watcher_ == nullptr) return;
  // Fetched before the call because the catch block may run after this reader is gone.
  auto& h = debugHandler();
  std::string const eventName = file_;  // the reader may not outlive the call
  try {
    watcher_->notify(eventName, 0);  // may destroy this reader
  } catch (std::exception const& e) {
    // One watcher's failure must not cost the others their events.
    DOVRA_TRACE(h, 0, "WatchDescriptor::Reader::handleEvent() notify() failed: " << e.what());
  }
}

}  // namespace Mem::WatchDescriptor
