/*
 * Maps one named file into memory for a writer or for readers, and keeps the file's length, the
 * open descriptor and the mapping in step. attach() and attachReplacement() both begin with
 * detach(), so an earlier mapping is gone even when they fail, and set fd_, kind_ and region_ once
 * everything has succeeded; resize() needs both a descriptor and a mapping. A replacement lives
 * under the name in replacement_ until publishReplacement() renames it, and detach() or the
 * destructor unlinks it otherwise.
 */
#include "Mem/Shared.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

namespace Mem {

namespace {

constexpr mode_t fileMode = 0644;

std::string errnoText(char const* what) { return std::string(what) + ": " + std::strerror(errno); }

// The reason a file cannot be made `size` bytes long on this build (its
// file offsets may be 32 bits), or empty when it can.
std::string beyondFileSizes(uint32_t size) {
  // With a 32-bit off_t the limit is 2147483647, so a size of 3000000000 gets a message; with a
  // 64-bit off_t every uint32_t fits and the result is empty.
  if (static_cast<uint64_t>(size) <= static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return {};
  return std::to_string(size) + " bytes exceed the largest file size of this build (" +
         std::to_string(std::numeric_limits<off_t>::max()) + " bytes)";
}

uint32_t clampSize(off_t size) {
  if (size <= 0) return 0;
  // A 5 GiB file reports 4294967295 here; a plain cast would wrap it round to 1 GiB.
  return static_cast<uint64_t>(size) > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

}  // namespace

Shared::Shared(Dovra::Platform::DebugHandler& handler, std::string prefix, std::string name, bool notOwning,
               uint32_t flags, bool removeOnDestroy)
    : Local(handler, notOwning, flags),
      prefix_(std::move(prefix)),
      name_(std::move(name)),
      path_(prefix_ + "/" + name_),
      removeOnDestroy_(removeOnDestroy) {}

Shared::~Shared() {
  // A non-owning handle does not release its mapping, which stays usable after closeFile() because
  // a mapping holds its own reference to the file.
  if (!notOwning()) release();
  closeFile();
  dropReplacement();
  if (removeOnDestroy_) ::unlink(path_.c_str());
}

std::string Shared::getFilename() const { return path_; }

void Shared::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void* Shared::attach(uint32_t size, Mode mode, bool create) {
  detach();
  error_.clear();
  mode_ = mode;
  if (size == 0) {
    failed("size 0 asked");
    return nullptr;
  }
  if (injectedFailure()) return nullptr;
  bool writer = mode == Mode::readWrite;
  int flags = (writer ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC;
  if (writer && create) flags |= O_CREAT;
  int fd = ::open(path_.c_str(), flags, fileMode);
  if (fd < 0) {
    failed(errnoText(("open " + path_).c_str()));
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    failed(errnoText(("fstat " + path_).c_str()));
    ::close(fd);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    failed(path_ + " is not a regular file");
    ::close(fd);
    return nullptr;
  }
  if (writer) {
    if (st.st_uid != ::geteuid()) {
      failed(path_ + " is owned by uid " + std::to_string(st.st_uid) + ", not by this writer");
      ::close(fd);
      return nullptr;
    }
    // Whatever the umask or an earlier owner left, a table file is 0644.
    if ((st.st_mode & 07777) != fileMode) ::fchmod(fd, fileMode);
    // Checked before ftruncate(), whose off_t argument could not hold such a size. Only a shorter
    // file is changed: it grows, and its new bytes read as zeros.
    if (static_cast<uint64_t>(st.st_size) < size && !beyondFileSizes(size).empty()) {
      failed(beyondFileSizes(size));
      ::close(fd);
      return nullptr;
    }
    if (static_cast<uint64_t>(st.st_size) < size && ::ftruncate(fd, size) != 0) {
      failed(errnoText(("ftruncate " + path_).c_str()));
      ::close(fd);
      return nullptr;
    }
  } else if (mappedLength(clampSize(st.st_size)) < size || st.st_size == 0) {
    // With 4096-byte pages a reader can map a 100-byte file up to size 4096, but 4097 ends here.
    // An empty file has no page to touch, so any size is refused.
    failed(path_ + " holds " + std::to_string(st.st_size) + " bytes, " + std::to_string(size) + " asked");
    ::close(fd);
    return nullptr;
  }
  void* base = ::mmap(nullptr, size, writer ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    failed(errnoText(("mmap " + path_).c_str()));
    ::close(fd);
    return nullptr;
  }
  fd_ = fd;
  kind_ = Kind::file;
  region_ = {base, size};
  return base;
}

void* Shared::resize(uint32_t size) {
  error_.clear();
  if (fd_ < 0 || region_.base == nullptr) {
    failed("not attached");
    return nullptr;
  }
  if (size == 0) {
    failed("size 0 asked");
    return nullptr;
  }
  if (injectedFailure()) return nullptr;
  bool writer = mode_ == Mode::readWrite;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    failed(errnoText(("fstat " + path_).c_str()));
    return nullptr;
  }
  uint64_t length = static_cast<uint64_t>(st.st_size);
  // The file must grow before the mapping does, or touching the new pages would raise SIGBUS.
  if (writer && length < size) {
    if (std::string const beyond = beyondFileSizes(size); !beyond.empty()) {
      failed(beyond);
      return nullptr;
    }
    if (::ftruncate(fd_, size) != 0) {
      failed(errnoText(("ftruncate " + path_).c_str()));
      return nullptr;
    }
    length = size;
  }
  if (!writer && mappedLength(clampSize(st.st_size)) < size) {
    failed(path_ + " holds " + std::to_string(st.st_size) + " bytes, " + std::to_string(size) + " asked");
    return nullptr;
  }
  // The lengths are compared in whole pages: going from 100 to 200 bytes normally leaves the
  // mapping and its base alone and changes only region_.size.
  size_t oldLength = mappedLength(region_.size);
  size_t newLength = mappedLength(size);
  void* base = region_.base;
  // The new mapping is made while the old one still stands, so the base is sure to change, and a
  // refused mmap() leaves the old mapping usable.
  if (forceMoveOnResize()) {
    void* moved = ::mmap(nullptr, size, writer ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd_, 0);
    if (moved == MAP_FAILED) {
      failed(errnoText(("mmap " + path_).c_str()));
      return nullptr;
    }
    ::munmap(base, oldLength);
    base = moved;
  } else if (oldLength != newLength) {
    int const prot = writer ? PROT_READ | PROT_WRITE : PROT_READ;
    void* moved = ::mremap(base, oldLength, newLength, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED && errno == ENOMEM && newLength > oldLength) {
      moved = remapThroughFile(base, oldLength, newLength, prot);
    }
    if (moved == MAP_FAILED) {
      failed(errnoText(("mremap " + path_).c_str()));
      return nullptr;
    }
    base = moved;
  }
  if (writer && size < length) {
    // Give the pages past the new end back to the system; the file keeps its
    // length (see the header). Not every file system can punch holes; the
    // pages then just stay.
    off_t from = static_cast<off_t>(mappedLength(size));
    // Shrinking a 12288-byte file to 5000 with 4096-byte pages gives from = 8192: bytes 8192 to
    // 12287 become a hole, while 5000 to 8191 share the last mapped page and stay. This comes
    // after the remapping, so a resize that failed has discarded nothing.
    if (static_cast<uint64_t>(from) < length) {
      ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, static_cast<off_t>(length) - from);
    }
  }
  region_ = {base, size};
  return base;
}

void* Shared::remapThroughFile(void* base, size_t oldLength, size_t newLength, int prot) {
  // The address space has no room for the old mapping and the new one at
  // once (a large table in a 32-bit process): the file holds the contents,
  // so the old mapping goes first and the file is mapped again at its new
  // length. When even that is refused, the old mapping is made again where
  // it was, so that the caller's pointers stay good.
  ::munmap(base, oldLength);
  void* moved = ::mmap(nullptr, newLength, prot, MAP_SHARED, fd_, 0);
  if (moved != MAP_FAILED) return moved;
  // Saved because the calls below can overwrite errno, and resize() builds its message from it.
  int const refused = errno;
  // MAP_FIXED_NOREPLACE refuses a taken place rather than overwriting the mapping there. A kernel
  // that does not know the flag treats base as a hint and may map elsewhere, so the result is
  // compared with base, not just with MAP_FAILED.
  void* back = ::mmap(base, oldLength, prot, MAP_SHARED | MAP_FIXED_NOREPLACE, fd_, 0);
  if (back != base) {
    // Somebody took the place meanwhile: the handle holds no mapping now.
    if (back != MAP_FAILED) ::munmap(back, oldLength);
    region_ = {};
  }
  errno = refused;
  return MAP_FAILED;
}

void Shared::detach() {
  release();
  closeFile();
  dropReplacement();
}

void Shared::dropReplacement() {
  if (replacement_.empty()) return;
  ::unlink(replacement_.c_str());
  replacement_.clear();
}

void* Shared::attachReplacement(uint32_t size) {
  detach();
  error_.clear();
  mode_ = Mode::readWrite;
  if (size == 0) {
    failed("size 0 asked");
    return nullptr;
  }
  if (injectedFailure()) return nullptr;
  // When name_ is one of the fixed names in RootPath.cpp, this is the form temporaryName()
  // recognises, so RootPath can find and remove a file left by a crash.
  std::string temporary = path_ + ".tmp." + std::to_string(::getpid());
  // A crashed writer of the same process id may have left one behind.
  ::unlink(temporary.c_str());
  int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fileMode);
  if (fd < 0) {
    failed(errnoText(("open " + temporary).c_str()));
    return nullptr;
  }
  // Callers build the reason before fail() runs, so close() and unlink() cannot disturb the errno
  // it came from.
  auto fail = [&](std::string reason) -> void* {
    failed(std::move(reason));
    ::close(fd);
    ::unlink(temporary.c_str());
    return nullptr;
  };
  if (::fchmod(fd, fileMode) != 0) return fail(errnoText(("fchmod " + temporary).c_str()));
  if (std::string const beyond = beyondFileSizes(size); !beyond.empty()) return fail(beyond);
  if (::ftruncate(fd, size) != 0) return fail(errnoText(("ftruncate " + temporary).c_str()));
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return fail(errnoText(("mmap " + temporary).c_str()));
  fd_ = fd;
  kind_ = Kind::file;
  region_ = {base, size};
  replacement_ = temporary;
  return base;
}

bool Shared::publishReplacement() {
  error_.clear();
  if (replacement_.empty() || fd_ < 0) {
    failed("no replacement to publish");
    return false;
  }
  // On failure replacement_ stays set, so the call can be repeated or detach() can remove the
  // file. On success fd_ and the mapping go on with the same inode, now at path_.
  if (::rename(replacement_.c_str(), path_.c_str()) != 0) {
    failed(errnoText(("rename " + replacement_ + " to " + path_).c_str()));
    return false;
  }
  replacement_.clear();
  return true;
}

uint32_t Shared::memSize() const {
  struct stat st {};
  // lstat() reports a symbolic link as itself, so a link counts as no file, in line with the
  // O_NOFOLLOW opens.
  if (::lstat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return clampSize(st.st_size);
}

uint32_t Shared::fileSize() const {
  if (fd_ < 0) return memSize();
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return 0;
  return clampSize(st.st_size);
}

bool Shared::removeFile() {
  if (::unlink(path_.c_str()) == 0 || errno == ENOENT) return true;
  DOVRA_TRACE(debugHandler(), 0, "Mem::Shared::removeFile() " << path_ << ": " << std::strerror(errno));
  return false;
}

}  // namespace Mem
