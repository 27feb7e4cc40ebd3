// What the fuzz targets share: a quiet debug handler, a private table
// directory under a fresh base directory, and writing an input out as one
// of the table's files.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Dovra/Debug.h"
#include "Quipu/RootPath.h"

namespace FuzzFiles {

inline Dovra::Platform::DebugHandler& handler() {
  static Dovra::Platform::DebugHandler h("Quipu.fuzz", 0);
  return h;
}

// The base directory of this process's own, removed with everything in it
// when the process exits (a run that ends, not one that crashes: its files
// stay for the crash's inquest).
inline std::string const& baseDirectory() {
  // Never destroyed: the exit handler still needs it after the statics go.
  static std::string const* const base = [] {
    char pattern[] = "/tmp/igmp-fuzz-XXXXXX";
    char* made = ::mkdtemp(pattern);
    if (made == nullptr) std::abort();
    auto const* path = new std::string(made);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(baseDirectory(), ignored);
    });
    return path;
  }();
  return *base;
}

// The directory of table "table" under baseDirectory().
inline std::string const& tableDirectory() {
  static std::string const dir = [] {
    Quipu::RootPath::baseDirectoryIs(baseDirectory());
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

// The table's files, in the order of the input format below.
inline char const* const TABLE_FILES[] = {"slots", "buckets", "conquer.1", "conquer.2", "fenix"};

// Lays an input out as the table's files, removing whatever an earlier input
// left: one byte whose bits 0-4 say which of TABLE_FILES exist, then for each
// existing file in that order a 32-bit little-endian length and that many
// bytes (cut short at the end of the input).
inline void layOutTable(uint8_t const* data, size_t size) {
  std::string const& dir = tableDirectory();
  std::error_code ignored;
  for (auto const& entry : std::filesystem::directory_iterator(dir, ignored)) std::filesystem::remove(entry, ignored);
  if (size == 0) return;
  uint8_t const present = data[0];
  size_t at = 1;
  for (uint32_t f = 0; f < 5; ++f) {
    if (!(present & (1u << f))) continue;
    uint32_t length = 0;
    for (uint32_t i = 0; i < 4 && at < size; ++i) length |= uint32_t(data[at++]) << (8 * i);
    size_t const take = std::min<size_t>(length, size - at);
    writeFile(dir + "/" + TABLE_FILES[f], data + at, take);
    at += take;
  }
}

}  // namespace FuzzFiles
