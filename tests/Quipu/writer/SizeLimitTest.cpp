// The table's size limit in a build whose file sizes are 32-bit (the i386
// build): a table of 40-byte records (56-byte slots) growing by doubling
// holds 2^25 records in a slot file of 1.88 GB; the next record would need
// the file doubled past the largest file size, so the writer refuses it with
// the reason, and the table stays valid with every record it had. Writes
// 1.9 GB of shared memory, so it runs only with IGMP_LONG_RUNS=1 (with
// TMPDIR on a memory file system).
#include <sys/types.h>

#include <cstdlib>
#include <string>

#include "Dovra/Exception.h"
#include "WriterFixture.h"

namespace WriterTest {
namespace {

using Record40 = SlotTest::SizedRecord<40>;
using Writer40 = Quipu::QuipuWriter<IdKey, Record40, Quipu::Ops<IdKey, Record40>>;
static_assert(sizeof(Record40) == 40);

bool longRuns() {
  char const* v = std::getenv("IGMP_LONG_RUNS");
  return v && *v && std::string(v) != "0";
}

TEST_F(WriterFixture, TheRecordBeyondTheLargestFileIsRefusedAndTheTableStaysValid) {
  if (sizeof(off_t) > 4) GTEST_SKIP() << "this build's file sizes hold every 32-bit size";
  if (!longRuns()) GTEST_SKIP() << "writes 1.9 GB of shared memory: IGMP_LONG_RUNS=1 runs it";
  constexpr uint32_t kHeld = 1u << 25;
  Writer40 w(handler(), TABLE, Quipu::Ops<IdKey, Record40>(), shared(1u << 26));
  ASSERT_TRUE(w.initialize());
  for (uint32_t id = 0; id < kHeld; ++id) ASSERT_NE(w.write(Record40(IdKey{id}), false), nullptr) << id;
  EXPECT_EQ(w.capacity(), kHeld);
  std::string text;
  try {
    w.write(Record40(IdKey{kHeld}), false);
  } catch (Dovra::MemoryResourceException const& e) {
    text = e.msg();
  }
  EXPECT_NE(text.find("exceed the largest file size of this build"), std::string::npos) << text;
  EXPECT_EQ(w.members(), kHeld);
  Record40 buffer;
  bool found = true;
  w.lookup(IdKey{kHeld}, found, &buffer);
  EXPECT_FALSE(found);
  for (uint32_t id : {0u, 12345u, kHeld - 1}) {
    Record40 const* held = w.lookup(IdKey{id}, found, &buffer);
    EXPECT_TRUE(found && held->key().id == id) << id;
  }
  EXPECT_TRUE(w.validate());
  w.cleanup();
}

}  // namespace
}  // namespace WriterTest
