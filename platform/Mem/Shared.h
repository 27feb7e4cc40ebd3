// Mem::Shared: a mapping of one named file under a prefix directory (a
// table's root path, see Mem/RootPath.h), shared with other processes.
//
// Modes (Mem::Mode):
//  - readWrite (the table's single writer): the file is opened read-write,
//    created when missing (the attach flag; every caller passes true) with
//    mode 0644, lengthened to the asked size when shorter, and mapped
//    PROT_READ|PROT_WRITE, MAP_SHARED. An existing file must be a regular file
//    owned by this user; group and world write bits are cleared.
//  - readOnly (readers): opened O_RDONLY and mapped PROT_READ, so a reader can
//    never write a table. Attach fails when the file is missing or when the
//    asked size reaches past the file's last page (touching such a page would
//    raise SIGBUS); a size inside the last page is accepted, so a reader may
//    map a whole page of a small file.
// No open follows a symbolic link in the last component (O_NOFOLLOW).
//
// Files never get shorter. A writer's resize to a smaller size only shrinks
// its own mapping and releases the file's pages past the new size (punching
// a hole, which reads back as zeros): readers that still map the larger size
// keep reading valid memory instead of dying of SIGBUS, and the version
// checks of the table tell them the count changed. memSize() therefore
// reports the file's length, which may exceed what the table uses; every
// table check accepts a longer file. A file is only removed whole
// (removeFile, Mem::RootPath::cleanup); readers keep the unlinked inode until
// they detach.
//
// Replacing a file (a writer re-formatting a table file that readers may
// still map): attachReplacement makes a new file under the temporary name
// "<name>.tmp.<pid>" and maps it; the caller fills it; publishReplacement
// renames it over the path. Readers that map the old file keep its inode, its
// length and its contents until they detach, so none of them dies of SIGBUS,
// and no reader ever opens a half-made file. Until it is published, the
// handle's fileSize() and mapping are the new file's, memSize() still the old
// one's; a detach before publishing removes the temporary file.
//
// A failed attach or resize returns null with the reason in errorText(); a
// failed resize leaves the old mapping in place. Growing a mapping needs room
// for the new length only: when the address space cannot hold the old and
// the new mapping at once (a large file in a 32-bit process), the old one is
// given up first and the file mapped again (the base then moves); in the
// unlikely case that even the old length can then not be mapped again where
// it was, the handle is left without a mapping (base() null).
#pragma once

#include <sys/types.h>

#include <string>

#include "Mem/Local.h"

namespace Mem {

class Shared : public Local {
 public:
  static constexpr uint32_t SHARED_DEFAULT_FLAGS = 0u;

  // `prefix`: the directory; `name`: the file's name in it (no '/').
  // `notOwning`: as for Mem::Local. `removeOnDestroy`: destroying the handle
  // also removes the file (for scratch files; tables pass false).
  Shared(Dovra::Platform::DebugHandler& handler, std::string prefix, std::string name, bool notOwning,
         uint32_t flags, bool removeOnDestroy);
  ~Shared() override;

  // The file's full path, used in messages and file checks.
  std::string getFilename() const override;
  std::string const& prefix() const { return prefix_; }
  std::string const& name() const { return name_; }

  // `create`: in readWrite mode, create the file when it is missing.
  void* attach(uint32_t size, Mode mode, bool create);
  void* resize(uint32_t size);
  void detach();

  // Maps a new file of `size` zero bytes, read-write, that is not yet at the
  // path (see above); null with the reason in errorText() on failure.
  void* attachReplacement(uint32_t size);
  // Renames the file made by attachReplacement over the path; the mapping
  // stays. False with the reason in errorText() when there is nothing to
  // publish or the rename fails.
  bool publishReplacement();

  // The length of the file now at the path (0 when there is none), however
  // little of it this handle maps.
  uint32_t memSize() const;
  // The length of the file this handle has open, or of the file at the path
  // when it has none open.
  uint32_t fileSize() const;
  // Removes the file at the path; a missing file is no error. The mapping,
  // if any, stays valid.
  bool removeFile();

  Mode mode() const { return mode_; }
  int fd() const { return fd_; }

 private:
  void closeFile();
  void dropReplacement();
  void* remapThroughFile(void* base, size_t oldLength, size_t newLength, int prot);

  std::string prefix_;
  std::string name_;
  std::string path_;
  std::string replacement_;  // temporary path while a replacement is unpublished
  int fd_ = -1;
  Mode mode_ = Mode::readWrite;
  bool removeOnDestroy_;
};

}  // namespace Mem
