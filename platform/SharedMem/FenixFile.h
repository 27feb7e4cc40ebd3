// The "fenix" file of a shared table: the restart identifier (fenix id) of
// the writer whose files are in the table's root path.
//
// A fenix id is 32 bits: the low 16 bits a process id, the high 16 bits an
// instance number. 0 means "no writer".
//
// Format: exactly eight lowercase hexadecimal digits and a newline, for
// example "0003a1f2\n". Anything else (a missing file, other lengths, other
// characters, the id 0) reads as 0.
//
// The file is replaced atomically (a new file, then a rename over "fenix"),
// so readers and file watches see the old id or the new one, never a torn
// file, however often writers restart.
#pragma once

#include <cstdint>
#include <string>

#include "Dovra/Debug.h"

namespace SharedMem {

using FenixId = uint32_t;

constexpr FenixId makeFenixId(uint16_t pid, uint16_t instance) {
  return static_cast<FenixId>(pid) | (static_cast<FenixId>(instance) << 16);
}
constexpr uint16_t fenixPid(FenixId id) { return static_cast<uint16_t>(id & 0xffffu); }
constexpr uint16_t fenixInstance(FenixId id) { return static_cast<uint16_t>(id >> 16); }

class FenixFile {
 public:
  static constexpr char const* NAME = "fenix";

  // The id on record in `rootPath`/fenix; 0 when there is none or the file is
  // not sound (traced at level 0 then).
  static FenixId read(Dovra::Platform::DebugHandler& handler, std::string const& rootPath);
  // Publishes `id`. Raises Dovra::InvalidInitializeException
  // "FenixFile::write() ..." when the file cannot be written: readers could
  // never find the writer.
  static void write(Dovra::Platform::DebugHandler& handler, std::string const& rootPath, FenixId id);
  // True when the file holds `id`; a mismatch is traced at level 0.
  static bool validate(Dovra::Platform::DebugHandler& handler, std::string const& rootPath, FenixId id);

  // The file's contents for `id`, and the id in a file's contents (0 when
  // they are not in the format above).
  static std::string format(FenixId id);
  static FenixId parse(std::string const& content);
};

}  // namespace SharedMem
