// Feeds a set of damaged table files ("slots", "buckets", "conquer.1",
// "conquer.2", "fenix") to the table writer, the way a restarted writer
// meets the files its predecessor left: initialize (attach, validation,
// re-format of what does not validate), the validator once more, then a
// walk and a few writes. Every input must end in a verdict (a result or a
// Dovra::Exception), never in a crash, a hang or an out-of-bounds access;
// after initialize succeeds the table must validate.
//
// Input: one byte whose bits 0-4 say which of the five files exist, then
// for each existing file in that order a 32-bit little-endian length and
// that many bytes (cut short at the end of the input).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Dovra/Debug.h"
#include "FuzzFiles.h"
#include "Dovra/Exception.h"
#include "Quipu/QuipuWriter.h"
#include "Quipu/RootPath.h"
#include "Quipu/slots/TestRecords.h"

namespace {

using Writer = Quipu::QuipuWriter<SlotTest::GroupLikeKey, SlotTest::GroupLikeRecord, SlotTest::GroupOps>;

char const* const FILES[] = {"slots", "buckets", "conquer.1", "conquer.2", "fenix"};

using FuzzFiles::handler;
using FuzzFiles::tableDirectory;

// Lays the input out as the table's files, removing whatever an earlier
// input or writer left there.
void layOut(uint8_t const* data, size_t size) {
  std::string const& dir = tableDirectory();
  std::error_code ignored;
  for (auto const& entry : std::filesystem::directory_iterator(dir, ignored)) std::filesystem::remove(entry, ignored);
  uint8_t present = data[0];
  size_t at = 1;
  for (uint32_t f = 0; f < 5; ++f) {
    if (!(present & (1u << f))) continue;
    uint32_t length = 0;
    for (uint32_t i = 0; i < 4 && at < size; ++i) length |= uint32_t(data[at++]) << (8 * i);
    size_t take = std::min<size_t>(length, size - at);
    FuzzFiles::writeFile(dir + "/" + FILES[f], data + at, take);
    at += take;
  }
}

void exercise() {
  Quipu::MapDescriptor md;
  md.localMem = false;
  md.maxSize = 1u << 12;
  md.shrinkSlots = true;
  Writer writer(handler(), "table", SlotTest::GroupOps(), md, "fuzz");
  try {
    writer.initialize();
  } catch (Dovra::Exception const&) {
    return;  // refused: a verdict
  }
  // What initialize kept or formatted validates.
  if (!writer.validate()) std::abort();
  SlotTest::GroupLikeRecord value;
  Quipu::IterHint hint;
  uint32_t steps = 0;
  for (bool more = writer.first(value, hint); more && steps <= writer.capacity(); ++steps) {
    more = writer.next(value.key(), value, hint);
  }
  for (uint32_t i = 0; i < 8; ++i) {
    SlotTest::GroupLikeRecord r;
    r.key_.grp = Velto::IpAddr::fromHostOrder(0xe0000000u + i);
    writer.write(r, true);
    if (i % 3 == 0) writer.remove(r.key(), nullptr);
  }
  if (!writer.validate()) std::abort();
  writer.detach();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size == 0) return 0;
  layOut(data, size);
  exercise();
  return 0;
}
