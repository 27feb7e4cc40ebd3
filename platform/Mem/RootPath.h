// Mem::RootPath: the directory of one shared-memory object (one table), held
// as a path text, with the operations on the small files kept beside the
// object's data.
//
// Files of an object, all directly in its directory:
//   "slots", "buckets", "conquer.1", "conquer.2"  table files (Mem::Shared)
//   "fenix"                                        the writer's restart id
//                                                  (SharedMem/FenixFile.h)
//   "corruption-detected"                          marker a reader leaves
//                                                  (Quipu/Util.h)
//   "last-owner"                                   marker of the last writer
//   "<prefix>.lock"                                the writer lock
//                                                  (Mem/WriterLock.h)
//   "<prefix>..."                                  anything else the support
//                                                  layer keeps there, such as
//                                                  wake-up sockets
//   "<name>.tmp.<pid>"                             a small file being replaced
// where <prefix> is socknamePrefix() ("shmem" here, "quipu" for tables).
//
// Small files are replaced atomically (replaceFile: write a new file, then
// rename it over the old one), so a reader or a file watch sees the old or
// the new contents, never a torn mix. Files are created 0644, directories
// 0755; nothing is group- or world-writable.
//
// cleanup() removes only the object's own files (the names above) and then
// the directory itself when it is empty; it follows no symbolic link and
// never descends into another directory.
#pragma once

#include <ostream>
#include <string>

#include "Dovra/Debug.h"

namespace Mem {

class RootPath : public Dovra::Debuggable {
 public:
  RootPath(Dovra::Platform::DebugHandler& handler, std::string path);
  RootPath(RootPath const&) = default;
  RootPath& operator=(RootPath const&) = default;
  virtual ~RootPath();

  // Put in front of the names of the object's sockets and lock files.
  virtual char const* socknamePrefix() const { return "shmem"; }

  // The directory, without a trailing '/'.
  std::string const& path() const { return path_; }
  // path() + "/" + name.
  std::string file(std::string const& name) const { return path_ + "/" + name; }

  // Deletes `name` ("fenix", "last-owner", "corruption-detected", ...) from the
  // directory; a missing file is no error. `name` must be a plain file name.
  bool removeFile(std::string const& name) const;
  // Removes the object's remaining own files and its directory (see above).
  void cleanup() const;
  // Removes the temporary files ("<name>.tmp.<pid>") left by processes that
  // are gone (a writer killed while it replaced a file); those of living
  // processes stay.
  void removeStaleTemporaries() const;
  // True when `name` is one of the object's own file names.
  bool ownFileName(std::string const& name) const;

 private:
  std::string path_;
};

std::ostream& operator<<(std::ostream& out, RootPath const& root);

// Writes `content` to `directory`/`name` atomically: a new file
// "<name>.tmp.<pid>" (mode 0644), then a rename over `name`. False with the
// reason in `error` when that fails; the temporary file is then removed.
bool replaceFile(std::string const& directory, std::string const& name, std::string const& content,
                 std::string& error);

// Reads at most `maxBytes` of `directory`/`name` into `content`, following no
// symbolic link. False when the file is missing, not a regular file or
// unreadable (`error` says which; a missing file leaves `error` empty).
bool readSmallFile(std::string const& directory, std::string const& name, size_t maxBytes, std::string& content,
                   std::string& error);

}  // namespace Mem
