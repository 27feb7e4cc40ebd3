// What the fuzz targets share: a quiet debug handler, a private table
// directory under a fresh base directory, and writing an input out as one
// of the table's files.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "Dovra/Debug.h"
#include "Quipu/RootPath.h"

namespace FuzzFiles {

inline Dovra::Platform::DebugHandler& handler() {
  static Dovra::Platform::DebugHandler h("Quipu.fuzz", 0);
  return h;
}

// The directory of table "table" under a base directory of this process's own.
inline std::string const& tableDirectory() {
  static std::string const dir = [] {
    char pattern[] = "/tmp/igmp-fuzz-XXXXXX";
    char* made = ::mkdtemp(pattern);
    if (made == nullptr) std::abort();
    Quipu::RootPath::baseDirectoryIs(made);
    return Quipu::RootPath(handler(), "table", true).path();
  }();
  return dir;
}

inline void writeFile(std::string const& path, uint8_t const* data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) std::abort();
    data += n;
    size -= size_t(n);
  }
  ::close(fd);
}

}  // namespace FuzzFiles
