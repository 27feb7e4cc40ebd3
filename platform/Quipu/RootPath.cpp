/*
 * Turns a table name into a directory path below a configurable base and, for a shared writer,
 * creates that chain of directories on disk. The constructor checks the name before any path is
 * built from it, then makeTableDirectory opens the base through openBase and descends through
 * openOwnDirectory. Both walks keep a descriptor on the current directory and open the next one
 * relative to it, so renaming a parent midway cannot redirect the later steps. The base override
 * is process-wide state under a mutex; it is read when a path is built, so changing it later does
 * not move an existing object.
 */
#include "Quipu/RootPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "Dovra/Exception.h"

namespace Quipu {

namespace {

std::mutex baseMutex;
// Guarded by baseMutex. Empty means no override, which sends baseDirectory() on to the
// environment.
std::string baseOverride;

// Being noreturn, it lets callers go on to use a descriptor after a failed check without a further
// branch.
[[noreturn]] void refuse(std::string const& reason) {
  throw Dovra::InvalidInitializeException("RootPath::RootPath() " + reason, true);
}

std::vector<std::string> components(std::string const& name) {
  std::vector<std::string> parts;
  size_t start = name[0] == '/' ? 1 : 0;
  // The bound is <= so that a trailing '/' still yields a final empty part: "a/" gives "a" and "",
  // and "a//b" gives "a", "" and "b". validName relies on these empty parts to reject such names.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    parts.push_back(name.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string relativeName(std::string const& name) { return name[0] == '/' ? name.substr(1) : name; }

// The base directory, opened: each component relative to its parent,
// without following a symbolic link (O_NOFOLLOW), created 0755 when missing
// and `create` is set. A link that root owns is followed in the components
// above the base (system layouts link /dev/shm or /var/run elsewhere; only
// root could have put such a link there); the base itself is never a link.
// Returns the open directory; -1 with the reason when it cannot be had, or
// when a component is missing and `create` is clear (`reason` then empty).
int openBase(std::string const& base, bool create, std::string& reason) {
  reason.clear();
  bool const absolute = !base.empty() && base[0] == '/';
  int fd = ::open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    reason = std::string("cannot open ") + (absolute ? "/" : ".") + ": " + std::strerror(errno);
    return -1;
  }
  std::vector<std::string> parts;
  // Unlike components(), this drops empty and "." parts, so "/dev//shm/./quipu" walks dev, shm,
  // quipu. A base of "/" leaves no parts, and the descriptor opened above is returned as it is.
  for (size_t start = 0; start <= base.size();) {
    size_t end = base.find('/', start);
    if (end == std::string::npos) end = base.size();
    if (end > start && base.compare(start, end - start, ".") != 0) parts.push_back(base.substr(start, end - start));
    start = end + 1;
  }
  std::string shown = absolute ? "" : ".";
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string const& part = parts[i];
    bool const last = i + 1 == parts.size();
    shown += "/" + part;
    // For a relative base the first part replaces the "./" form: "run/quipu" is reported as "run",
    // then "run/quipu".
    if (!absolute && i == 0) shown = part;
    bool created = false;
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (!create) {
        ::close(fd);
        return -1;
      }
      if (::mkdirat(fd, part.c_str(), 0755) == 0) {
        // EEXIST means something appeared under this name since the failed open; the second open
        // below decides whether it is usable.
        created = true;
      } else if (errno != EEXIST) {
        reason = "cannot create " + shown + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
      }
      next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      // Saved because the fstatat call below can overwrite errno before the message is built.
      int const error = errno;
      struct stat st {};
      if (::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        reason = "cannot open " + shown + ": " + std::strerror(error);
      } else if (S_ISLNK(st.st_mode) && !last && st.st_uid == 0) {
        // Opened again without O_NOFOLLOW, for this one case. With base "/dev/shm/quipu", a
        // root-owned link at "/dev/shm" gets here, while a link at "quipu" is the last part and is
        // refused.
        next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) reason = "cannot open " + shown + ": " + std::strerror(errno);
      } else if (S_ISLNK(st.st_mode)) {
        reason = shown + " is a symbolic link, which is not followed";
      } else if (!S_ISDIR(st.st_mode)) {
        reason = shown + " exists and is not a directory";
      } else {
        reason = "cannot open " + shown + ": " + std::strerror(error);
      }
      if (next < 0) {
        ::close(fd);
        return -1;
      }
    }
    // mkdirat's mode passed through the umask.
    if (created) ::fchmod(next, 0755);
    ::close(fd);
    fd = next;
  }
  return fd;
}

// Creates (when missing) and opens one directory below `parentFd`, refusing
// links and other users' directories.
int openOwnDirectory(int parentFd, std::string const& component, std::string const& shown) {
  // Creation is tried first, without a prior existence test, so the result says reliably whether
  // this call made the directory; the mode chosen below depends on it.
  bool created = ::mkdirat(parentFd, component.c_str(), 0755) == 0;
  if (!created && errno != EEXIST) refuse("cannot create " + shown + ": " + std::strerror(errno));
  int fd = ::openat(parentFd, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) refuse("cannot open " + shown + " as a directory (symbolic links are refused): " + std::strerror(errno));
  struct stat st {};
  // Checks the opened descriptor and not the name, so the directory examined is the one that will
  // be used.
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    refuse(shown + " is owned by another user");
  }
  // A new directory gets exactly 0755 even if the umask cut it to 0700. An existing one only loses
  // its group and world write bits: 0775 becomes 0755, 0700 stays 0700.
  mode_t wanted = created ? 0755 : (st.st_mode & 07777 & ~static_cast<mode_t>(022));
  if ((st.st_mode & 07777) != wanted) ::fchmod(fd, wanted);
  return fd;
}

void makeTableDirectory(std::string const& base, std::string const& name) {
  std::string reason;
  int fd = openBase(base, true, reason);
  if (fd < 0) refuse(reason);
  std::string shown = base;
  for (std::string const& component : components(name)) {
    shown += "/" + component;
    int next = -1;
    // openOwnDirectory closes only the descriptor it opened itself, so the parent must be closed
    // here before the exception goes on.
    try {
      next = openOwnDirectory(fd, component, shown);
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
    fd = next;
  }
  ::close(fd);
}

}  // namespace

std::string RootPath::baseDirectory() {
  {
    std::lock_guard<std::mutex> lock(baseMutex);
    // Copied while the lock is held, since baseDirectoryIs may replace the string from another
    // thread.
    if (!baseOverride.empty()) return baseOverride;
  }
  char const* env = std::getenv("QUIPU_SHM_DIR");
  // A variable that is set but empty counts as unset.
  std::string base = env && *env ? env : "/dev/shm/quipu";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}

bool RootPath::makeBaseDirectory(std::string& reason) {
  int const fd = openBase(baseDirectory(), true, reason);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool RootPath::checkBaseDirectory(std::string& reason) {
  int const fd = openBase(baseDirectory(), false, reason);
  if (fd >= 0) ::close(fd);
  // The descriptor alone cannot decide the result: a missing component also gives -1, but with an
  // empty reason, and that counts as success here.
  return reason.empty();
}

void RootPath::baseDirectoryIs(std::string const& directory) {
  std::lock_guard<std::mutex> lock(baseMutex);
  baseOverride = directory;
  while (baseOverride.size() > 1 && baseOverride.back() == '/') baseOverride.pop_back();
}

bool RootPath::validName(std::string const& name, std::string& reason) {
  if (name.empty()) {
    reason = "empty name";
    return false;
  }
  if (name.size() > maxNameLength) {
    reason = "name longer than " + std::to_string(maxNameLength) + " bytes";
    return false;
  }
  for (char c : name) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      reason = "name holds a control character or NUL";
      return false;
    }
  }
  // components("/") would give one empty part; caught here, the reason reads "empty name" instead.
  if (name == "/") {
    reason = "empty name";
    return false;
  }
  for (std::string const& component : components(name)) {
    if (component.empty()) {
      reason = "empty path component in '" + name + "'";
      return false;
    }
    // Testing the first character covers ".", ".." and hidden names at once. The empty check above
    // must come first.
    if (component[0] == '.') {
      reason = "path component '" + component + "' starts with '.'";
      return false;
    }
  }
  return true;
}

RootPath::RootPath(Dovra::Platform::DebugHandler& handler, std::string const& name, bool sharedWriter)
    : Mem::RootPath(handler, [&] {
        std::string reason;
        // Must precede the concatenation, as relativeName strips only one leading '/' and checks
        // nothing else.
        if (!validName(name, reason)) refuse("invalid table name: " + reason);
        return baseDirectory() + "/" + relativeName(name);
      }()),
      name_(name) {
  if (sharedWriter) {
    std::string const relative = relativeName(name);
    // Recovers the base from the path already built instead of asking baseDirectory() again, which
    // might have changed meanwhile. For "/dev/shm/quipu/igmp/status" the relative name has 11
    // bytes, so 26 - 11 - 1 leaves the 14 bytes of "/dev/shm/quipu".
    makeTableDirectory(path().substr(0, path().size() - relative.size() - 1), name);
  }
}

RootPath::~RootPath() = default;

}  // namespace Quipu
