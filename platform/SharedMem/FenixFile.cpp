/*
 * Turns a 32-bit id into nine bytes of text and back, and moves that text to and from a root path
 * through the Mem helpers. write() formats and replaces the file, read() loads and parses it, and
 * validate() compares a fresh read() with the id its caller holds. A failed read ends as the id 0,
 * whereas a failed write is traced and thrown.
 */
#include "SharedMem/FenixFile.h"

#include <cstdio>

#include "Dovra/Exception.h"
#include "Mem/RootPath.h"

namespace SharedMem {

std::string FenixFile::format(FenixId id) {
  char text[16];
  std::snprintf(text, sizeof(text), "%08x\n", static_cast<unsigned>(id));
  return text;
}

FenixId FenixFile::parse(std::string const& content) {
  // The size test comes first, so content[8] is in range even for empty content.
  if (content.size() != 9 || content[8] != '\n') return 0;
  FenixId id = 0;
  for (size_t i = 0; i < 8; ++i) {
    char c = content[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else {
      return 0;
    }
    // Eight digits of four bits fill the id exactly, so the shift loses nothing.
    id = (id << 4) | digit;
  }
  return id;
}

FenixId FenixFile::read(Dovra::Platform::DebugHandler& handler, std::string const& rootPath) {
  std::string content, error;
  if (!Mem::readSmallFile(rootPath, NAME, 64, content, error)) {
    // A read that fails with an empty error gives 0 without a trace.
    if (!error.empty()) DOVRA_TRACE(handler, 0, "FenixFile::read() " << error);
    return 0;
  }
  FenixId id = parse(content);
  if (id == 0) DOVRA_TRACE(handler, 0, "FenixFile::read() " << rootPath << "/" << NAME << " holds no valid id");
  DOVRA_TRACE(handler, 5, "FenixFile::read() " << rootPath << " fenix:" << std::hex << id << std::dec);
  return id;
}

void FenixFile::write(Dovra::Platform::DebugHandler& handler, std::string const& rootPath, FenixId id) {
  std::string error;
  if (!Mem::replaceFile(rootPath, NAME, format(id), error)) {
    DOVRA_TRACE(handler, 0, "FenixFile::write() " << error);
    throw Dovra::InvalidInitializeException("FenixFile::write() " + error, true);
  }
  DOVRA_TRACE(handler, 1, "FenixFile::write() " << rootPath << " fenix:" << std::hex << id << std::dec);
}

bool FenixFile::validate(Dovra::Platform::DebugHandler& handler, std::string const& rootPath, FenixId id) {
  FenixId onRecord = read(handler, rootPath);
  if (onRecord == id) return true;
  DOVRA_TRACE(handler, 0, "FenixFile::validate() " << rootPath << " fenix file holds " << std::hex << onRecord
                                                    << ", wanted " << id << std::dec);
  return false;
}

}  // namespace SharedMem
