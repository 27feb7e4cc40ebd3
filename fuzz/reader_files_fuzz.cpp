// Feeds a set of damaged table files ("slots", "buckets", "fenix") to the
// plain table reader, the way a reader process meets files another process
// wrote: attach, lookups of keys taken from the input and from the slots, a
// whole walk, and every slot read by index. Damage must end in a verdict
// (false from initialize or safeValue, not-found, or one
// Dovra::CorruptionDetectedException), never in a crash, a hang or an
// out-of-bounds read; a walk that goes on longer than the slot count, or
// out of table order, is a fault.
//
// Input: the table files in the layout of FuzzFiles::layOutTable (the
// writer target's seeds serve here too).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Dovra/Exception.h"
#include "FuzzFiles.h"
#include "Quipu/QuipuReader.h"
#include "Quipu/hashmap/HashMapFixture.h"
#include "Quipu/slots/TestRecords.h"

namespace {

using Reader = Quipu::QuipuReader<SlotTest::GroupLikeKey, SlotTest::GroupLikeRecord, SlotTest::GroupOps>;
using FuzzFiles::handler;

void exercise(uint8_t const* data, size_t size) {
  Reader reader(handler(), "table", SlotTest::GroupOps());
  if (!reader.initialize()) return;
  SlotTest::GroupLikeRecord value;
  try {
    // Keys from the input's last bytes, then the keys the slots hold.
    bool found = false;
    for (size_t at = size >= 96 ? size - 96 : 0; at + sizeof(SlotTest::GroupLikeKey) <= size; at += 12) {
      SlotTest::GroupLikeKey key;
      std::memcpy(static_cast<void*>(&key), data + at, sizeof key);
      reader.lookup(key, found, &value);
    }
    reader.lookup(SlotTest::GroupLikeKey(), found, nullptr);
    Quipu::IterHint hint;
    uint64_t steps = 0;
    SlotTest::GroupLikeRecord last;
    for (bool more = reader.first(value, hint); more; more = reader.next(value.key(), value, hint)) {
      if (steps > 0 && !HashMapTest::before(last.key(), value.key())) std::abort();  // out of order
      if (++steps > uint64_t(reader.capacity()) + 1) std::abort();                   // endless
      last = value;
      SlotTest::GroupLikeRecord again;
      reader.lookup(value.key(), found, &again);
    }
  } catch (Dovra::CorruptionDetectedException const&) {
  }
  for (uint32_t s = 0; s <= reader.capacity() + 1; ++s) reader.safeValue(s, &value, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  FuzzFiles::layOutTable(data, size);
  try {
    exercise(data, size);
  } catch (Dovra::MemoryResourceException const&) {
  }
  return 0;
}
