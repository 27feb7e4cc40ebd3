// Feeds arbitrary bytes as a table's "slots" or "buckets" file to the
// reader-side tables, the way a reader process meets a file another process
// wrote: attach, validate, follow the counts, copy every slot and read every
// bucket word. Damage must end in a verdict (false or
// Dovra::CorruptionDetectedException), never in a crash, a hang or an
// out-of-bounds read.
//
// Input: the first byte chooses the file (even: slots, odd: buckets); the
// rest is the file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "Dovra/Debug.h"
#include "FuzzFiles.h"
#include "Dovra/Exception.h"
#include "Quipu/BucketReader.h"
#include "Quipu/RootPath.h"
#include "Quipu/SlotReader.h"
#include "Quipu/slots/TestRecords.h"

namespace {

using Reader = Quipu::SlotReaderTable<SlotTest::GroupLikeKey, SlotTest::GroupLikeRecord, SlotTest::GroupOps>;

using FuzzFiles::handler;
using FuzzFiles::tableDirectory;

void readSlots(Quipu::RootPath const& root) {
  SlotTest::GroupOps ops;
  Quipu::ReaderCounters counters;
  Reader reader(handler(), root, ops, &counters);
  if (!reader.attach()) return;
  std::string reason;
  if (!reader.validateHeader(0, reason)) return;
  reader.doResize();
  SlotTest::GroupLikeRecord value;
  for (uint32_t i = 0; i < reader.capacity(); ++i) reader.getValue(i, &value);
  (void)reader.slots()[reader.capacity()];  // one past the end: must raise
}

void readBuckets(Quipu::RootPath const& root) {
  Quipu::ReaderCounters counters;
  Quipu::BucketReaderTable reader(handler(), root, &counters);
  if (!reader.attach()) return;
  std::string reason;
  if (!reader.validate(0, reason)) return;
  reader.doResize();
  uint32_t const n = reader.numBuckets().value();
  for (uint32_t b = 0; b < n; ++b) (void)reader[b]->loadAtomic();
  reader.checkResize();
  (void)reader[n];  // one past the end: must raise
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size == 0) return 0;
  bool const slots = (data[0] & 1) == 0;
  FuzzFiles::writeFile(tableDirectory() + (slots ? "/slots" : "/buckets"), data + 1, size - 1);
  Quipu::RootPath root(handler(), "table", false);
  try {
    if (slots) {
      readSlots(root);
    } else {
      readBuckets(root);
    }
  } catch (Dovra::CorruptionDetectedException const&) {
  } catch (Dovra::MemoryResourceException const&) {
  }
  return 0;
}
