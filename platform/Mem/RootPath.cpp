/*
 * Decides by name which entries of a shared-memory object's directory belong to the object,
 * deletes just those, and writes and reads its small files. cleanup() and removeStaleTemporaries()
 * work alike: they open the directory, collect the matching names with namesIn(), then check and
 * unlink each one relative to that descriptor. The name tests build on each other, from
 * fixedName() through temporaryName() to temporaryOwner(). replaceFile() and readSmallFile() keep
 * no state and report failures as text in their error argument.
 */
#include "Mem/RootPath.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Dovra/Assert.h"

namespace Mem {

namespace {

constexpr char const* fixedNames[] = {"slots",      "buckets",   "conquer.1", "conquer.2",
                                      "fenix",      "last-owner", "corruption-detected"};

bool fixedName(std::string const& name) {
  for (char const* fixed : fixedNames) {
    if (name == fixed) return true;
  }
  return false;
}

bool startsWith(std::string const& text, std::string const& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// "<fixed>.tmp.<digits>", as replaceFile and Mem::Shared::attachReplacement
// make them.
bool temporaryName(std::string const& name) {
  // For "conquer.1.tmp.42" the marker is found at 9, the part before it is the fixed name
  // "conquer.1", and the digits start at 9 + 5 = 14.
  size_t at = name.find(".tmp.");
  if (at == std::string::npos || !fixedName(name.substr(0, at))) return false;
  std::string digits = name.substr(at + 5);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The process id a temporary name carries; 0 for another name or a number
// no process id can be.
pid_t temporaryOwner(std::string const& name) {
  if (!temporaryName(name)) return 0;
  std::string digits = name.substr(name.find(".tmp.") + 5);
  // Nine digits reach at most 999999999, which fits a 32-bit long, so std::stol cannot overflow
  // here. The digits "0" also yield 0, which counts as no owner; kill() with pid 0 would address
  // the whole process group.
  if (digits.size() > 9) return 0;
  return static_cast<pid_t>(std::stol(digits));
}

// The names in `dirFd` that `keep` accepts.
template <typename Keep>
std::vector<std::string> namesIn(int dirFd, Keep keep) {
  std::vector<std::string> names;
  // closedir() also closes the descriptor it works on, so the listing runs on a duplicate and the
  // caller keeps dirFd for fstatat() and unlinkat(). A directory that cannot be listed gives an
  // empty result.
  int listFd = ::dup(dirFd);
  if (DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr) {
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != ".." && keep(name)) names.push_back(name);
    }
    ::closedir(dir);
  } else if (listFd >= 0) {
    ::close(listFd);
  }
  return names;
}

bool plainName(std::string const& name) {
  // A '/' would lead out of the directory, and at an embedded zero byte c_str() would end the
  // name, so that unlink() would act on a shorter one.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

RootPath::RootPath(Dovra::Platform::DebugHandler& handler, std::string path)
    : Dovra::Debuggable(handler), path_(std::move(path)) {
  while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
}

RootPath::~RootPath() = default;

std::ostream& operator<<(std::ostream& out, RootPath const& root) { return out << root.path(); }

bool RootPath::ownFileName(std::string const& name) const {
  // socknamePrefix() is virtual, so a derived class brings its own prefix into this test. It must
  // not be empty: startsWith() accepts every name for an empty prefix, and cleanup() would then
  // delete all entries that are not directories.
  return fixedName(name) || temporaryName(name) || startsWith(name, socknamePrefix());
}

bool RootPath::removeFile(std::string const& name) const {
  DOVRA_ASSERT(debugHandler(), plainName(name), "RootPath::removeFile() not a plain file name: " << name);
  std::string path = file(name);
  if (::unlink(path.c_str()) == 0) {
    DOVRA_TRACE(debugHandler(), 3, "RootPath::removeFile() removed " << path);
    return true;
  }
  if (errno == ENOENT || errno == ENOTDIR) return true;
  DOVRA_TRACE(debugHandler(), 0, "RootPath::removeFile() " << path << ": " << std::strerror(errno));
  return false;
}

void RootPath::cleanup() const {
  int dirFd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) {
    if (errno != ENOENT) {
      DOVRA_TRACE(debugHandler(), 0, "RootPath::cleanup() cannot open " << path_ << ": " << std::strerror(errno));
    }
    return;
  }
  std::vector<std::string> names = namesIn(dirFd, [this](std::string const& name) { return ownFileName(name); });
  for (std::string const& name : names) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Only files, sockets and links themselves are removed; a directory of
    // that name belongs to somebody else.
    if (S_ISDIR(st.st_mode)) continue;
    if (::unlinkat(dirFd, name.c_str(), 0) == 0) {
      DOVRA_TRACE(debugHandler(), 3, "RootPath::cleanup() removed " << path_ << "/" << name);
    } else {
      DOVRA_TRACE(debugHandler(), 0,
                  "RootPath::cleanup() cannot remove " << path_ << "/" << name << ": " << std::strerror(errno));
    }
  }
  ::close(dirFd);
  // rmdir() refuses a directory that still holds entries, so foreign files keep it in place; that
  // is a normal outcome, hence trace level 3 rather than 0.
  if (::rmdir(path_.c_str()) == 0) {
    DOVRA_TRACE(debugHandler(), 3, "RootPath::cleanup() removed directory " << path_);
  } else {
    DOVRA_TRACE(debugHandler(), 3, "RootPath::cleanup() kept directory " << path_ << ": " << std::strerror(errno));
  }
}

bool replaceFile(std::string const& directory, std::string const& name, std::string const& content,
                 std::string& error) {
  std::string target = directory + "/" + name;
  // The temporary file lies beside the target because rename() works only within one file system.
  // The process id keeps writers in different processes apart and lets removeStaleTemporaries()
  // tell whose file it was.
  std::string temporary = target + ".tmp." + std::to_string(::getpid());
  ::unlink(temporary.c_str());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "open " + temporary + ": " + std::strerror(errno);
    return false;
  }
  ::fchmod(fd, 0644);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "write " + temporary + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(temporary.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so that after a system crash the name does not lead to
  // contents that never reached the disk.
  if (::fdatasync(fd) != 0 || ::close(fd) != 0) {
    error = "sync " + temporary + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    error = "rename " + temporary + " to " + target + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool readSmallFile(std::string const& directory, std::string const& name, size_t maxBytes, std::string& content,
                   std::string& error) {
  content.clear();
  error.clear();
  std::string path = directory + "/" + name;
  // O_NONBLOCK keeps the open from hanging on a FIFO of that name; the regular-file check below
  // then turns it away.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) error = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = path + " is not a regular file";
    ::close(fd);
    return false;
  }
  std::vector<char> buffer(maxBytes);
  size_t done = 0;
  while (done < maxBytes) {
    ssize_t n = ::read(fd, buffer.data() + done, maxBytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // A longer file is cut at maxBytes without an error, so the caller cannot tell a full buffer
  // from a cut one.
  content.assign(buffer.data(), done);
  return true;
}

void RootPath::removeStaleTemporaries() const {
  int dirFd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return;
  auto stale = [](std::string const& name) {
    pid_t owner = temporaryOwner(name);
    // Signal 0 only probes for the process. ESRCH alone counts as gone: EPERM means a living
    // process of another user, and a reused process id keeps the file for as long as its new
    // holder lives.
    return owner != 0 && owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH;
  };
  for (std::string const& name : namesIn(dirFd, stale)) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::unlinkat(dirFd, name.c_str(), 0) == 0) {
      DOVRA_TRACE(debugHandler(), 3, "RootPath::removeStaleTemporaries() removed " << path_ << "/" << name);
    }
  }
  ::close(dirFd);
}

}  // namespace Mem
