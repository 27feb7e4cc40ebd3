// A private directory for one test, removed with everything in it when the
// object goes.
#pragma once

#include <string>

namespace TestSupport {

class TempDir {
 public:
  explicit TempDir(std::string const& tag = "igmp");
  ~TempDir();
  TempDir(TempDir const&) = delete;
  TempDir& operator=(TempDir const&) = delete;

  std::string const& path() const { return path_; }
  std::string file(std::string const& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Removes `path` and everything below it; follows no symbolic link.
void removeTree(std::string const& path);

}  // namespace TestSupport
