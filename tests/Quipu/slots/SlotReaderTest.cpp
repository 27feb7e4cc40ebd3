// The reader's slot table in one process against a writer's table: its
// states, following growth and shrink, consistent slot copies through the
// lookaside slot (which must hold the slot's own rewrite), anchors, bounds,
// and damaged counts.
#include <gtest/gtest.h>

#include <string>

#include "Quipu/SlotReader.h"
#include "Quipu/SlotWriter.h"
#include "TestRecords.h"
#include "support/Reasons.h"
#include "support/TempDir.h"

namespace {

using namespace SlotTest;
using TestSupport::TempDir;

Dovra::Platform::DebugHandler& handler() { return Dovra::Platform::namedDebugHandler("SlotReaderTest"); }

using Writer = Quipu::SlotWriterTable<IdKey, SelfCheckRecord, CheckOps>;
using Reader = Quipu::SlotReaderTable<IdKey, SelfCheckRecord, CheckOps>;
using Table = Quipu::SlotTable<SelfCheckRecord>;
constexpr uint32_t FENIX = 0x00030007;

struct ReaderFixture : ::testing::Test {
  TempDir dir{"slotreader"};
  Mem::RootPath root{handler(), dir.path()};
  CheckOps ops;
  Quipu::Writer::Counters wcounters;
  Quipu::ReaderCounters stats;
  Writer writer{handler(), root, 1u << 16, ops, wcounters, false, false, true, ""};
  Reader reader{handler(), root, ops, &stats};

  uint32_t put(uint32_t id, uint32_t generation = 1) {
    IdKey key{id};
    uint32_t s = writer.alloc(key.hash());
    Table::fillFreeSlot(*writer.slots()[s], Table::END, SelfCheckRecord(key, generation));
    return s;
  }
  SelfCheckRecord read(uint32_t slot, uint32_t* status = nullptr) {
    SelfCheckRecord out;
    auto [st, rhash] = reader.getValue(slot, &out);
    if (status) *status = st;
    EXPECT_EQ(rhash, Dovra::Util::reverse(out.key().hash()));
    return out;
  }
};

TEST_F(ReaderFixture, AttachesMapsAndFollowsTheWritersCount) {
  EXPECT_FALSE(reader.doResize()) << "detached";
  {
    Dovra::Platform::CaptureSink capture;
    EXPECT_FALSE(reader.attach()) << "no file yet";
    EXPECT_TRUE(capture.contains("SlotReader::attach() no shared memory region"));
  }
  ASSERT_FALSE(writer.attach(FENIX));
  ASSERT_TRUE(reader.attach());
  EXPECT_EQ(reader.capacity(), 0u);
  EXPECT_EQ(reader.mappedCount(), (Mem::VerU32{0xFFFFFFFFu, 0}));
  EXPECT_THROW(reader.getValue(0, nullptr), Dovra::CorruptionDetectedException) << "slots not mapped yet";
  std::string why;
  EXPECT_TRUE(reader.validateHeader(FENIX, why)) << why;

  EXPECT_TRUE(reader.doResize()) << "the first remap happens whatever the header's version (0 here)";
  EXPECT_EQ(reader.capacity(), 32u);
  EXPECT_EQ(reader.mappedCount(), (Mem::VerU32{0, 32}));
  EXPECT_EQ(stats.slotResizes, 1u);
  EXPECT_FALSE(reader.doResize()) << "nothing changed";
  EXPECT_EQ(stats.slotResizes, 1u);

  for (uint32_t i = 0; i < 40; ++i) put(i);
  EXPECT_EQ(reader.capacity(), 32u) << "the old view until the owner remaps";
  EXPECT_THROW(reader.slots()[32], Dovra::CorruptionDetectedException);
  Mem::Local::forceMoveOnResizeIs(true);
  Dovra::Platform::levelMaskIs("SlotReaderTest", 0x25);
  Dovra::Platform::CaptureSink capture;
  EXPECT_TRUE(reader.doResize());
  Dovra::Platform::levelMaskIs("SlotReaderTest", 0x1);
  Mem::Local::forceMoveOnResizeIs(false);
  EXPECT_EQ(reader.capacity(), 64u);
  EXPECT_EQ(stats.slotResizes, 2u);
  EXPECT_EQ(stats.slotBaseMoves, 1u);
  EXPECT_TRUE(capture.contains("SlotReader::doResize() " + dir.path() + " from 0:32 slots to 64"));
  EXPECT_TRUE(capture.contains("SlotReader::doResize() changed base address mapping from "));
  EXPECT_TRUE(capture.contains("SlotReader::doResize() successful"));
  for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(read(i), SelfCheckRecord(IdKey{i}, 1));
  uint32_t status = 0;
  read(50, &status);
  EXPECT_EQ(status & Table::OCCUPIED, 0u) << "a free slot";

  reader.detach();
  EXPECT_EQ(reader.capacity(), 0u);
  EXPECT_EQ(reader.mappedCount(), (Mem::VerU32{0, 0}));
  EXPECT_FALSE(reader.doResize());
  EXPECT_EQ(stats.word(8), 2u);
  EXPECT_EQ(stats.word(10), 1u);
}

TEST_F(ReaderFixture, SlotBoundsAreTheMappedCount) {
  ASSERT_FALSE(writer.attach(FENIX));
  ASSERT_TRUE(reader.attach());
  ASSERT_TRUE(reader.doResize());
  EXPECT_NO_THROW(reader.slots()[31]);
  try {
    reader.slots()[32];
    FAIL();
  } catch (Dovra::CorruptionDetectedException const& e) {
    EXPECT_EQ(e.message(), "SlotReader::Slots::operator[] out-of-range index:32 numSlots:32");
  }
  Reader::Slots empty;
  EXPECT_THROW(empty[0], Dovra::CorruptionDetectedException);
}

// A count the file cannot hold while the writer publishes no newer one is
// corruption; the reader keeps its mapping and view.
TEST_F(ReaderFixture, CountLargerThanTheFileIsCorruption) {
  ASSERT_FALSE(writer.attach(FENIX));
  ASSERT_TRUE(reader.attach());
  ASSERT_TRUE(reader.doResize());
  uint32_t length = writer.memory().memSize();
  writer.header()->numSlots.setRefAtomic(100000, 1);
  try {
    reader.doResize();
    FAIL() << "a count beyond the file was mapped";
  } catch (Dovra::CorruptionDetectedException const& e) {
    EXPECT_EQ(e.message(), "SlotReader::doResize() requesting to map " + dir.file("slots") +
                               " 100000 slots. Requested file resize to " +
                               std::to_string(Table::bytesFor(100000)) + " but real file size is " +
                               std::to_string(length));
  }
  EXPECT_EQ(reader.capacity(), 32u);
  EXPECT_NO_THROW(reader.getValue(31, nullptr));
  std::string why;
  EXPECT_FALSE(reader.validateHeader(FENIX, why));
  EXPECT_EQ(why.rfind("SlotTable::Header::validate() bad shmem size:", 0), 0u) << why;
}

TEST_F(ReaderFixture, CopiesComeFromTheLookasideSlotWhileASlotIsRewritten) {
  ASSERT_FALSE(writer.attach(FENIX));
  uint32_t s = put(5, 1);
  ASSERT_TRUE(reader.attach());
  ASSERT_TRUE(reader.doResize());
  uint32_t status = 0;
  EXPECT_EQ(read(s, &status), SelfCheckRecord(IdKey{5}, 1));
  EXPECT_EQ(status, 5u) << "a first entry: 0 + 2, then (+2) | OCCUPIED";

  // The writer stopped in the middle of a rewrite: LOOKASIDE set, the new
  // value only in the lookaside slot, the slot itself half written.
  Table::Header& h = *writer.header();
  Table::Slot& slot = *writer.slots()[s];
  h.lookaside.rhash = slot.rhash;
  SelfCheckRecord next(IdKey{5}, 2);
  std::memcpy(Table::valueBytes(h.lookaside), &next, sizeof next);
  Table::storeStatus(slot, slot.status + 2);
  slot.value.words[3] = 0xdead;
  EXPECT_EQ(read(s, &status), next);
  EXPECT_EQ(status, 7u) << "LOOKASIDE shows in the returned status";
  EXPECT_EQ(stats.lookasideReads, 1u) << "counted once per pass";
  auto [st, rhash] = reader.getValue(s, nullptr);
  EXPECT_EQ(st, 7u);
  EXPECT_EQ(rhash, slot.rhash);
  EXPECT_EQ(stats.word(1), 2u);
  // The writer finishes: the slot's value, then LOOKASIDE cleared.
  std::memcpy(Table::valueBytes(slot), &next, sizeof next);
  Table::storeStatus(slot, slot.status + 2);
  EXPECT_EQ(read(s, &status), next);
  EXPECT_EQ(status, 9u);

  // The other changes of the protocol, each advancing the change count.
  Table::rewriteValue(h, slot, SelfCheckRecord(IdKey{5}, 3));
  EXPECT_EQ(read(s, &status), SelfCheckRecord(IdKey{5}, 3));
  EXPECT_EQ(status, 13u);
  SelfCheckRecord prepared(IdKey{5}, 4);
  std::memcpy(Table::valueBytes(h.lookaside), &prepared, sizeof prepared);
  Table::rewriteFromLookaside(h, slot);
  EXPECT_EQ(read(s, &status), prepared);
  EXPECT_EQ(status, 17u);
  writer.freeSlot(s);
  read(s, &status);
  EXPECT_EQ(status, 16u) << "freed: OCCUPIED cleared, the count kept";
  EXPECT_EQ(stats.lookasideReads, 2u) << "no further lookaside copies";
}

TEST_F(ReaderFixture, ACopyThroughTheLookasideSlotMustBeTheSlotsOwnRewrite) {
  ASSERT_FALSE(writer.attach(FENIX));
  uint32_t const s5 = put(5);
  uint32_t const s6 = put(6);
  ASSERT_TRUE(reader.attach());
  ASSERT_TRUE(reader.doResize());
  Table::Header& h = *writer.header();
  // The last rewrite, of key 6, left its rhash and record in the lookaside
  // slot.
  Table::rewriteValue(h, *writer.slots()[s6], SelfCheckRecord(IdKey{6}, 2));
  Table::Slot& slot = *writer.slots()[s5];
  uint32_t const sound = slot.status;

  // Key 5's slot, occupied, with LOOKASIDE left set: the lookaside slot
  // holds another slot's record.
  Table::storeStatus(slot, sound | Table::LOOKASIDE);
  std::string const why = TestSupport::reasonOf([&] { read(s5); });
  EXPECT_EQ(why, "Dovra::CorruptionDetectedException(\"SlotReader::getValue() slot:" + std::to_string(s5) +
                     " has LOOKASIDE set but the lookaside slot holds rhash:" + std::to_string(h.lookaside.rhash) +
                     " key:6, not the slot's rhash:" + std::to_string(slot.rhash) + " key:5\")");
  EXPECT_THROW(reader.getValue(s5, nullptr), Dovra::CorruptionDetectedException) << "a status read as well";
  // The same record under the slot's key but another rhash is no more its own.
  h.lookaside.value.key_ = IdKey{5};
  EXPECT_THROW(read(s5), Dovra::CorruptionDetectedException);

  // A free slot being filled shows LOOKASIDE over whatever the lookaside
  // slot holds: an empty slot, whose copy is not used.
  Table::storeStatus(slot, sound);
  writer.freeSlot(s5);
  Table::storeStatus(slot, slot.status + 2);
  uint32_t status = 0;
  EXPECT_NO_THROW(status = reader.getValue(s5, nullptr).first);
  EXPECT_EQ(status & (Table::OCCUPIED | Table::LOOKASIDE), Table::LOOKASIDE);
}

TEST_F(ReaderFixture, AnchorsRecordTheSlotReadAndFollowRemaps) {
  ASSERT_FALSE(writer.attach(FENIX));
  for (uint32_t i = 0; i < 40; ++i) put(i);
  ASSERT_TRUE(reader.attach());
  EXPECT_EQ(reader.readAnchor().offset, Mem::VersionAnchor::UNSET);
  ASSERT_TRUE(reader.doResize());
  auto [status, rhash] = reader.getValue(37, nullptr);
  (void)rhash;
  Mem::VersionAnchor anchor = reader.readAnchor();
  EXPECT_EQ(anchor.version, status);
  EXPECT_EQ(anchor.offset, Table::headerSize + 37 * Table::slotSize + 8);
  EXPECT_NO_THROW(anchor.validate());
  Table::rewriteValue(*writer.header(), *writer.slots()[37], SelfCheckRecord(IdKey{37}, 2));
  EXPECT_THROW(anchor.validate(), Mem::VersionMismatchException);
  reader.resetReadAnchor();
  EXPECT_EQ(reader.readAnchor().offset, Mem::VersionAnchor::UNSET);

  // A second anchor past the end of a smaller mapping no longer names a
  // slot; a default one stays default.
  reader.secondAnchor() = Mem::VersionAnchor(5, anchor.offset, &reader.memory().region());
  for (uint32_t i = 0; i < 40; ++i) writer.freeSlot(i);
  writer.purgeFreeSlots(32);
  writer.shrink(32);
  Mem::Local::forceMoveOnResizeIs(true);
  ASSERT_TRUE(reader.doResize());
  Mem::Local::forceMoveOnResizeIs(false);
  EXPECT_EQ(reader.capacity(), 32u);
  EXPECT_EQ(reader.secondAnchor().offset, Mem::VersionAnchor::NO_SLOT);
  EXPECT_THROW(reader.secondAnchor().validate(), Mem::VersionMismatchException);
  Reader other(handler(), root, ops, &stats);
  ASSERT_TRUE(other.attach());
  ASSERT_TRUE(other.doResize());
  EXPECT_EQ(other.secondAnchor().offset, Mem::VersionAnchor::UNSET);
}

// A writer that re-formats puts a new file in place; a reader keeps reading
// the file it mapped until it attaches again.
TEST_F(ReaderFixture, ReformatLeavesReadersTheirFile) {
  ASSERT_FALSE(writer.attach(FENIX));
  for (uint32_t i = 0; i < 100; ++i) put(i);
  ASSERT_TRUE(reader.attach());
  ASSERT_TRUE(reader.doResize());
  Writer restarted(handler(), root, 1u << 16, ops, wcounters, false, false, true, "");
  ASSERT_TRUE(restarted.attach(FENIX + 0x10000));
  EXPECT_FALSE(reader.doResize());
  EXPECT_EQ(reader.capacity(), 128u);
  for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(read(i), SelfCheckRecord(IdKey{i}, 1));
  std::string why;
  EXPECT_TRUE(reader.validateHeader(FENIX, why)) << why;
  reader.detach();
  ASSERT_TRUE(reader.attach());
  ASSERT_TRUE(reader.doResize());
  EXPECT_FALSE(reader.validateHeader(FENIX, why));
  EXPECT_TRUE(reader.validateHeader(FENIX + 0x10000, why)) << why;
  EXPECT_EQ(reader.capacity(), 32u);
}

// A reader still mapping the larger count reads the released tail as free
// slots, without a fault, until it remaps.
TEST_F(ReaderFixture, ReadsPastAShrinkWithoutFault) {
  ASSERT_FALSE(writer.attach(FENIX));
  for (uint32_t i = 0; i < 4096; ++i) put(i);
  ASSERT_TRUE(reader.attach());
  ASSERT_TRUE(reader.doResize());
  ASSERT_EQ(reader.capacity(), 4096u);
  for (uint32_t i = 1; i < 4096; ++i) writer.freeSlot(i);
  writer.purgeFreeSlots(32);
  writer.shrink(32);
  uint32_t status = 0;
  for (uint32_t i = 32; i < 4096; i += 7) {
    reader.getValue(i, nullptr);
    status |= reader.readAnchor().version;
  }
  EXPECT_EQ(status & Table::OCCUPIED, 0u);
  EXPECT_EQ(read(0), SelfCheckRecord(IdKey{0}, 1));
  EXPECT_TRUE(reader.doResize());
  EXPECT_EQ(reader.capacity(), 32u);
}

}  // namespace
