/*
 * Guards a named object against a second writer with an exclusive flock, and uses the text of the
 * locked file to tell others who holds it. tryLock() and AutoLock open the file alike and record
 * the owner only once the lock is theirs; held() reads that record back only when the lock proves
 * to be taken. The lock lasts as long as the open descriptor, so closing the descriptor is what
 * releases it.
 */
#include "Mem/WriterLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace Mem {

namespace {

std::string lockPath(RootPath const& root, std::string const& lockName) { return root.file(lockName + ".lock"); }

int openLockFile(std::string const& path) {
  // O_NOFOLLOW refuses a symbolic link at the path, and O_CLOEXEC keeps a program started by exec
  // from inheriting the descriptor and, with it, the lock. The fchmod undoes the umask: with umask
  // 077 a new file would get mode 0600, and other users could not open it to see who holds it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) ::fchmod(fd, 0644);
  return fd;
}

std::string processName(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Must run with the lock held, or it would overwrite the real holder's record. Truncating first
// leaves no tail of a longer earlier record.
void recordOwner(int fd) {
  std::string text = std::to_string(::getpid()) + " " + processName(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
    (void)written;
  }
}

// "<pid> <name>\n" as recordOwner writes it.
pid_t parseOwner(int fd, std::string& name) {
  char buffer[128] = {};
  ssize_t n = ::pread(fd, buffer, sizeof(buffer) - 1, 0);
  if (n <= 0) return 0;
  std::string text(buffer, static_cast<size_t>(n));
  size_t blank = text.find(' ');
  // Without a blank, npos makes substr take the whole text, so "412" still gives 412. Text that is
  // no number gives 0, the value for an unknown owner.
  pid_t pid = static_cast<pid_t>(std::atol(text.substr(0, blank).c_str()));
  if (blank != std::string::npos) {
    name = text.substr(blank + 1);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  }
  return pid > 0 ? pid : 0;
}

}  // namespace

WriterLock::WriterLock(Dovra::Platform::DebugHandler& handler, RootPath const& root, std::string const& lockName)
    : Dovra::Debuggable(handler), path_(lockPath(root, lockName)) {}

WriterLock::~WriterLock() { unlock(); }

bool WriterLock::tryLock(std::string& owner) {
  owner.clear();
  // A repeated call must not open the file again, since a second descriptor would conflict with
  // this object's own flock.
  if (fd_ >= 0) return true;
  int fd = openLockFile(path_);
  if (fd < 0) {
    owner = std::string("cannot open ") + path_ + ": " + std::strerror(errno);
    DOVRA_TRACE(debugHandler(), 0, "WriterLock::tryLock() " << owner);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    std::string name;
    pid_t pid = parseOwner(fd, name);
    owner = std::to_string(pid) + " " + name;
    DOVRA_TRACE(debugHandler(), 1, "WriterLock::tryLock() " << path_ << " is held by " << owner);
    ::close(fd);
    return false;
  }
  recordOwner(fd);
  fd_ = fd;
  DOVRA_TRACE(debugHandler(), 2, "WriterLock::tryLock() locked " << path_);
  return true;
}

void WriterLock::unlock() {
  if (fd_ < 0) return;
  // Emptied while the lock is still held, so the next holder's record cannot be wiped.
  if (::ftruncate(fd_, 0) != 0) {
    // The stale owner text is harmless: readOwnerPid checks the lock itself.
  }
  ::close(fd_);  // releases the flock
  fd_ = AutoLock::UNLOCKED;
}

pid_t WriterLock::readOwnerPid(Dovra::Platform::DebugHandler& handler, RootPath const& root,
                               std::string const& lockName, std::string& text) {
  pid_t pid = 0;
  (void)held(handler, root, lockName, pid, text);
  return pid;
}

bool WriterLock::held(Dovra::Platform::DebugHandler& handler, RootPath const& root, std::string const& lockName,
                      pid_t& pid, std::string& text) {
  pid = 0;
  text.clear();
  std::string path = lockPath(root, lockName);
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool taken = false;
  // A shared request conflicts with an exclusive holder but not with another shared one, so two
  // probes at once do not take each other for a writer.
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);  // nobody holds it
  } else {
    taken = true;
    pid = parseOwner(fd, text);
  }
  ::close(fd);
  DOVRA_TRACE(handler, 5, "WriterLock::held() " << path << " held:" << taken << " pid:" << pid << " " << text);
  return taken;
}

WriterLock::AutoLock::AutoLock(Dovra::Platform::DebugHandler& handler, RootPath const& root,
                               std::string const& lockName, int fd)
    : Dovra::Debuggable(handler) {
  // A borrowed descriptor leaves owned_ false, so the destructor does not close it. A caller that
  // already holds the lock must pass it, because a fresh open would wait for the caller's own
  // flock.
  if (fd != UNLOCKED) {
    fd_ = fd;
    locked_ = true;
    return;
  }
  std::string path = lockPath(root, lockName);
  fd_ = openLockFile(path);
  if (fd_ < 0) {
    DOVRA_TRACE(debugHandler(), 0, "WriterLock::AutoLock() cannot open " << path << ": " << std::strerror(errno));
    return;
  }
  // Set before the wait, so the descriptor is closed even when flock fails and locked_ stays
  // false.
  owned_ = true;
  int rc;
  do {
    rc = ::flock(fd_, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  locked_ = rc == 0;
  if (locked_) {
    recordOwner(fd_);
  } else {
    DOVRA_TRACE(debugHandler(), 0, "WriterLock::AutoLock() cannot lock " << path << ": " << std::strerror(errno));
  }
}

WriterLock::AutoLock::~AutoLock() {
  if (owned_) ::close(fd_);
}

}  // namespace Mem
