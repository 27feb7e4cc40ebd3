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
std::string baseOverride;

[[noreturn]] void refuse(std::string const& reason) {
  throw Dovra::InvalidInitializeException("RootPath::RootPath() " + reason, true);
}

std::vector<std::string> components(std::string const& name) {
  std::vector<std::string> parts;
  size_t start = name[0] == '/' ? 1 : 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    parts.push_back(name.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string relativeName(std::string const& name) { return name[0] == '/' ? name.substr(1) : name; }

// mkdir -p for the base directory, which is a setting and may pass through
// symbolic links (/dev/shm itself is one on some systems).
void makeBase(std::string const& base) {
  for (size_t at = 1; at <= base.size(); ++at) {
    if (at == base.size() || base[at] == '/') {
      std::string prefix = base.substr(0, at);
      if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
        refuse("cannot create " + prefix + ": " + std::strerror(errno));
      }
    }
  }
}

// Creates (when missing) and opens one directory below `parentFd`, refusing
// links and other users' directories.
int openOwnDirectory(int parentFd, std::string const& component, std::string const& shown) {
  bool created = ::mkdirat(parentFd, component.c_str(), 0755) == 0;
  if (!created && errno != EEXIST) refuse("cannot create " + shown + ": " + std::strerror(errno));
  int fd = ::openat(parentFd, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) refuse("cannot open " + shown + " as a directory (symbolic links are refused): " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    refuse(shown + " is owned by another user");
  }
  mode_t wanted = created ? 0755 : (st.st_mode & 07777 & ~static_cast<mode_t>(022));
  if ((st.st_mode & 07777) != wanted) ::fchmod(fd, wanted);
  return fd;
}

void makeTableDirectory(std::string const& base, std::string const& name) {
  makeBase(base);
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) refuse("cannot open " + base + ": " + std::strerror(errno));
  std::string shown = base;
  for (std::string const& component : components(name)) {
    shown += "/" + component;
    int next = -1;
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
    if (!baseOverride.empty()) return baseOverride;
  }
  char const* env = std::getenv("QUIPU_SHM_DIR");
  std::string base = env && *env ? env : "/dev/shm/quipu";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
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
  if (name == "/") {
    reason = "empty name";
    return false;
  }
  for (std::string const& component : components(name)) {
    if (component.empty()) {
      reason = "empty path component in '" + name + "'";
      return false;
    }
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
        if (!validName(name, reason)) refuse("invalid table name: " + reason);
        return baseDirectory() + "/" + relativeName(name);
      }()),
      name_(name) {
  if (sharedWriter) {
    std::string const relative = relativeName(name);
    makeTableDirectory(path().substr(0, path().size() - relative.size() - 1), name);
  }
}

RootPath::~RootPath() = default;

}  // namespace Quipu
