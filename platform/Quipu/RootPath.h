// Quipu::RootPath: the directory of one shared table, built from the table's
// name.
//
// Layout: <base>/<name>, where <base> is the setting QUIPU_SHM_DIR (an
// environment variable, default "/dev/shm/quipu"; baseDirectoryIs overrides
// it in this process, for tests). A table's name is its path in the object
// tree, such as "/igmp/status/groupRecord" or "status/groupRecord":
// its '/'-separated components become nested directories below <base>.
//
// A name is accepted only when every component is a safe file name, so that
// no name can reach outside <base>:
//  - the name is 1 to maxNameLength bytes, holds no NUL and no control
//    character (bytes below 0x20 and 0x7f);
//  - one leading '/' is allowed and ignored; otherwise components are
//    non-empty (no "//", no trailing '/');
//  - no component is "." or ".." or starts with '.'.
// Anything else raises Dovra::InvalidInitializeException
// "RootPath::RootPath() invalid table name: <reason>".
//
// The base directory: makeBaseDirectory() creates it when missing, with
// its missing parents, 0755, opening each component relative to its parent
// without following a symbolic link (one that root owns is followed above
// the base, for system layouts that link /dev/shm elsewhere; the base
// itself is never a link), and refuses a component that exists and is no
// directory. checkBaseDirectory() makes the same checks on what exists and
// creates nothing.
//
// A root path flagged as a shared writer's creates the base as above and
// its own directories (0755) when missing, component by component below
// <base>, refusing symbolic links and directories owned by another user;
// group and world write bits of the table's own directory are cleared. A
// failure raises Dovra::InvalidInitializeException. Other root paths
// (readers, process-local tables) touch nothing.
//
// path() gives the table's directory as a plain string; the table's files,
// lock and sockets live directly in it (see Mem/RootPath.h).
#pragma once

#include <string>

#include "Mem/RootPath.h"

namespace Quipu {

class RootPath : public Mem::RootPath {
 public:
  static constexpr size_t maxNameLength = 255;

  RootPath(Dovra::Platform::DebugHandler& handler, std::string const& name, bool sharedWriter);
  RootPath(RootPath const&) = default;
  RootPath& operator=(RootPath const&) = default;
  ~RootPath() override;

  char const* socknamePrefix() const override { return "quipu"; }
  // The table's name as given.
  std::string const& quipuName() const { return name_; }

  // The directory below which every table lives.
  static std::string baseDirectory();
  // Replaces the setting for this process; an empty text restores it.
  static void baseDirectoryIs(std::string const& directory);
  // Creates the base directory when missing (see the top). False with the
  // reason ("<path> is a symbolic link, which is not followed", "<path>
  // exists and is not a directory", "cannot create <path>: <error>", ...)
  // when it cannot be had.
  static bool makeBaseDirectory(std::string& reason);
  // True when the base directory is usable or missing; false with the
  // reason when what exists of it cannot be used.
  static bool checkBaseDirectory(std::string& reason);

  // True when `name` is acceptable; otherwise false with the reason.
  static bool validName(std::string const& name, std::string& reason);

 private:
  std::string name_;
};

}  // namespace Quipu
