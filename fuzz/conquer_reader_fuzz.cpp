// Feeds damaged notification-queue files ("conquer.1", "conquer.2" and the
// "fenix" file) to the queue reader, and changes them under it the way a
// writer, a damaged writer or a third party could: words rewritten, files
// lengthened. The reader attaches (validation), then runs a script of its
// operations: consumption slices, positioning, remaps, the newest sequence,
// the live and quiesced tests, and restarts from an applied sequence. Every
// step must end in a result or a Dovra::Exception, never in a crash, a hang,
// an out-of-bounds access or an assertion.
//
// Input: a 32-bit little-endian length L, then L bytes laid out as the
// table's files (FuzzFiles::layOutTable: a byte saying which files exist,
// then each file's length and bytes; the reader reads "conquer.1",
// "conquer.2" and "fenix"), then the script: each step is one byte, some
// followed by arguments:
//   0 conquer()         1 latestSequence()     2 findPosition()
//   3 doResize()        4 quiesced() and validateNotif()
//   5 <file:1> <offset:2> <value:4>   writes a 32-bit word into a queue file
//   6 <sequence:4>      restarts consumption after that applied sequence
//   7 <file:1> <bytes:2> lengthens a queue file (files never get shorter)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Dovra/Exception.h"
#include "FuzzFiles.h"
#include "Quipu/conquerreader/TestShadow.h"

namespace {

using FuzzFiles::tableDirectory;
using Reader = QueueReaderTest::TestShadow::Reader;

char const* const FILES[] = {"conquer.1", "conquer.2"};

struct Input {
  uint8_t const* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint32_t take(uint32_t bytes) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < bytes && at < size; ++i) v |= uint32_t(data[at++]) << (8 * i);
    return v;
  }
};

void layOut(Input& in) {
  uint32_t const length = in.take(4);
  size_t const bytes = std::min<size_t>(length, in.size - in.at);
  FuzzFiles::layOutTable(in.data + in.at, bytes);
  in.at += bytes;
}

void writeWord(uint32_t file, uint32_t offset, uint32_t value) {
  int const fd = ::open((tableDirectory() + "/" + FILES[file & 1]).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && uint64_t(offset) + 4 <= uint64_t(st.st_size)) {
    if (::pwrite(fd, &value, 4, off_t(offset)) != 4) std::abort();
  }
  ::close(fd);
}

void lengthen(uint32_t file, uint32_t bytes) {
  int const fd = ::open((tableDirectory() + "/" + FILES[file & 1]).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && ::ftruncate(fd, st.st_size + off_t(bytes)) != 0) std::abort();
  ::close(fd);
}

template <typename F>
void step(F&& f) {
  try {
    f();
  } catch (Dovra::Exception const&) {
    // A verdict on damaged files.
  }
}

void exercise(Input& in) {
  QueueReaderTest::TestStore store;
  QueueReaderTest::TestMap map;
  QueueReaderTest::TestShadow shadow("table", &store, &map);
  map.owner = nullptr;  // reports are counted; the reader stays attached for the next step
  Reader& r = shadow.reader();
  store.answer = [&](uint32_t, uint64_t) { return r.validateNotif(); };
  shadow.sample_ = 1;
  shadow.yieldTime_ = 0;
  if (!shadow.initialize()) return;
  for (int steps = 0; in.more() && steps < 64; ++steps) {
    uint8_t const op = uint8_t(in.take(1));
    switch (op % 8) {
      case 0: step([&] { r.conquer(); }); break;
      case 1: step([&] { r.latestSequence(); }); break;
      case 2: step([&] { r.findPosition(); }); break;
      case 3: step([&] { r.doResize(); }); break;
      case 4:
        step([&] { r.quiesced(); });
        step([&] { r.validateNotif(); });
        break;
      case 5: {
        uint32_t const file = in.take(1);
        uint32_t const offset = in.take(2);
        writeWord(file, offset, in.take(4));
        break;
      }
      case 6:
        shadow.counters.sequenceIs(in.take(4));
        r.enabled = true;
        r.handleEnabled();
        r.enabled = false;
        break;
      case 7: {
        uint32_t const file = in.take(1);
        lengthen(file, in.take(2));
        break;
      }
    }
  }
  step([&] { r.doProcessNotifications(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size == 0) return 0;
  Input in{data, size};
  layOut(in);
  exercise(in);
  return 0;
}
