/*
 * Creates a uniquely named directory on construction and deletes its whole tree on destruction.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace TestSupport {

TempDir::TempDir(std::string const& tag) {
  char const* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR means /tmp, so tag "table" gives "/tmp/table-XXXXXX".
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
  // mkdtemp rewrites the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = buf.data();
}

TempDir::~TempDir() { removeTree(path_); }

void removeTree(std::string const& path) {
  // Filesystem errors go into ec and are dropped; thrown from the destructor, they would end the
  // process.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace TestSupport
