#include "Mem/InotifyMgr.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include "Mem/WatchDescriptor.h"

namespace Mem {

namespace {

thread_local std::unique_ptr<InotifyMgr> tCurrentMgr;

Dovra::Platform::DebugHandler& mgrHandler() { return Dovra::Platform::namedDebugHandler("Mem::InotifyMgr"); }

struct Event {
  int wd;
  uint32_t mask;
  std::string name;
};

}  // namespace

InotifyMgr::Watcher::~Watcher() = default;

InotifyMgr& InotifyMgr::current() {
  if (tCurrentMgr && tCurrentMgr->inherited()) {
    // A child forked from this thread's process: the manager and its
    // readers are the parent's (copies), and they keep referring to it, so
    // it lives on, inert; the child watches through a manager of its own.
    (void)tCurrentMgr.release();
  }
  if (!tCurrentMgr) tCurrentMgr = std::make_unique<InotifyMgr>();
  return *tCurrentMgr;
}

InotifyMgr::InotifyMgr() : generation_(Dovra::Platform::forkGeneration()) {
  // A manager without a descriptor (out of inotify instances) still works as
  // an object: every watch then fails and the readers say so.
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) {
    DOVRA_TRACE(mgrHandler(), 0, "InotifyMgr::InotifyMgr() inotify_init1: " << std::strerror(errno));
    return;
  }
  try {
    control_ = Dovra::Platform::getFdControl(this, fd_);
  } catch (std::exception const& e) {
    DOVRA_TRACE(mgrHandler(), 0, "InotifyMgr::InotifyMgr() cannot watch the inotify descriptor: " << e.what());
    ::close(fd_);
    fd_ = -1;
  }
}

InotifyMgr::~InotifyMgr() {
  control_.reset();
  if (fd_ >= 0) ::close(fd_);
}

bool InotifyMgr::inherited() const { return generation_ != Dovra::Platform::forkGeneration(); }

uint32_t InotifyMgr::watchMask() {
  return IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF |
         IN_ONLYDIR;
}

uint64_t InotifyMgr::registerReader(WatchDescriptor::Reader* reader) {
  uint64_t const id = nextId_++;
  readers_.emplace(id, reader);
  return id;
}

void InotifyMgr::unregisterReader(uint64_t id) { readers_.erase(id); }

namespace {
bool failWatches = false;
}  // namespace

void InotifyMgr::failWatchesIs(bool fail) { failWatches = fail; }

int InotifyMgr::addWatch(std::string const& dir, uint64_t id) {
  if (fd_ < 0 || inherited()) {
    errno = EBADF;
    return -1;
  }
  if (failWatches) {
    errno = ENOSPC;
    return -1;
  }
  int const wd = ::inotify_add_watch(fd_, dir.c_str(), watchMask());
  if (wd < 0) return -1;
  users_[wd].insert(id);
  return wd;
}

void InotifyMgr::removeWatch(int wd, uint64_t id) {
  auto it = users_.find(wd);
  if (it == users_.end()) return;
  it->second.erase(id);
  if (!it->second.empty()) return;
  users_.erase(it);
  // The kernel instance of an inherited manager is the parent's: its watch
  // stays.
  if (inherited()) return;
  // Fails harmlessly when the kernel already dropped the watch (its
  // directory was deleted).
  ::inotify_rm_watch(fd_, wd);
}

void InotifyMgr::dispatch(int wd, uint32_t mask, std::string const& name) {
  auto it = users_.find(wd);
  if (it == users_.end()) return;
  std::vector<uint64_t> const ids(it->second.begin(), it->second.end());
  for (uint64_t id : ids) {
    auto r = readers_.find(id);
    if (r == readers_.end() || r->second->wd_ != wd) continue;
    r->second->handleEvent(mask, name);
  }
}

void InotifyMgr::dispatchAll() {
  std::vector<uint64_t> ids;
  for (auto const& [id, reader] : readers_) ids.push_back(id);
  for (uint64_t id : ids) {
    auto r = readers_.find(id);
    if (r != readers_.end()) r->second->handleEvent(IN_Q_OVERFLOW, "");
  }
}

void InotifyMgr::readFdEvent(int fd) {
  if (fd != fd_ || inherited()) return;
  alignas(inotify_event) char buf[16384];
  for (int round = 0; round < 16; ++round) {
    ssize_t const n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // EAGAIN: drained
    // Copy the batch out first: dispatch may add and remove watches.
    std::vector<Event> events;
    for (ssize_t off = 0; off + ssize_t(sizeof(inotify_event)) <= n;) {
      inotify_event ev;
      std::memcpy(&ev, buf + off, sizeof ev);
      char const* name = buf + off + sizeof(inotify_event);
      size_t const len = std::min<size_t>(ev.len, size_t(n - off) - sizeof(inotify_event));
      events.push_back({ev.wd, ev.mask, std::string(name, ::strnlen(name, len))});
      off += ssize_t(sizeof(inotify_event) + ev.len);
    }
    for (auto const& e : events) {
      if (e.mask & IN_Q_OVERFLOW) {
        DOVRA_TRACE(mgrHandler(), 1, "InotifyMgr::readFdEvent() events lost, telling every watcher");
        dispatchAll();
      } else {
        dispatch(e.wd, e.mask, e.name);
      }
    }
  }
}

}  // namespace Mem
