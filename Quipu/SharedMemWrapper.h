// Mem::SharedMemWrapper: the handle of one table file ("slots", "buckets",
// "conquer.1", "conquer.2" or "fenix") under a table's root path.
//
// One object that keeps the file either in shared memory (Mem::Shared, a
// mapped file under the root path) or, for a process-local table, in a
// block of this process's memory (its Mem::Local part), chosen once by
// `localMem`. Writers attach with Mem::Mode::readWrite, readers with
// Mem::Mode::readOnly (see Mem/Shared.h for what each mode allows); every
// caller passes true as the attach flag (create the file when missing).
//
// attach and resize return the base (which may move on resize) or null, with
// the reason in errorText(); region() is the cell holding the current
// mapping, for version anchors. Destruction releases the mapping.
//
// Re-formatting a file that readers may map: attachReplacement(n) maps a new,
// zeroed file of n bytes that is not yet at the path (process memory: a new
// block), publishReplacement() puts it there (see Mem/Shared.h).
//
// readHead copies the start of the file now at the path without mapping or
// changing it: a writer decides from the headers whether it must re-format
// before it maps anything, since a writer's mapping lengthens a short file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "Mem/RootPath.h"
#include "Mem/Shared.h"

namespace Mem {

class SharedMemWrapper : public Shared {
 public:
  SharedMemWrapper(Dovra::Platform::DebugHandler& handler, RootPath const& root, char const* name, bool localMem)
      : Shared(handler, root.path(), name, false, localMem ? Local::LOCAL_DEFAULT_FLAGS : Shared::SHARED_DEFAULT_FLAGS,
               false),
        localMem_(localMem) {
    DOVRA_TRACE(debugHandler(), 5, "SharedMemWrapper::SharedMemWrapper() prefix:" << root.path() << " name:" << name
                                                                               << " localMem:" << localMem);
  }
  ~SharedMemWrapper() override = default;

  void* attach(uint32_t size, Mode mode, bool create) {
    return localMem_ ? Local::attach(size, mode) : Shared::attach(size, mode, create);
  }
  void* resize(uint32_t size) { return localMem_ ? Local::resize(size) : Shared::resize(size); }
  void* attachReplacement(uint32_t size) {
    if (!localMem_) return Shared::attachReplacement(size);
    Local::detach();
    return Local::attach(size, Mode::readWrite);
  }
  bool publishReplacement() { return localMem_ || Shared::publishReplacement(); }
  void detach() {
    if (localMem_) {
      Local::detach();
    } else {
      Shared::detach();
    }
  }

  // The name used in messages: the file's path, or Mem::Local::HEAP /
  // Mem::Local::ANONYMOUS for process memory.
  std::string getFilename() const override { return localMem_ ? Local::getFilename() : Shared::getFilename(); }

  bool localMem() const { return localMem_; }

  // Copies the first `bytes` of the file at the path into `out` (the rest of
  // `out` zeroed when the file is shorter) and returns how many were read: 0
  // when there is no file, it cannot be read, or the handle is process memory.
  uint32_t readHead(void* out, uint32_t bytes) const {
    std::memset(out, 0, bytes);
    if (localMem_) return 0;
    int fd = ::open(Shared::getFilename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    uint32_t done = 0;
    while (done < bytes) {
      ssize_t n = ::pread(fd, static_cast<char*>(out) + done, bytes - done, done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<uint32_t>(n);
    }
    ::close(fd);
    return done;
  }

 private:
  bool localMem_;
};

}  // namespace Mem
