// The "conquer.1"/"conquer.2" files: format and validate round trips, entry
// layout, the switch between the two files, damaged headers and files.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "ConquerFixture.h"
#include "Dovra/Exception.h"
#include "support/Reasons.h"

namespace {

using namespace ConquerTest;
using Notification = Conquer::Notification;

// The entry is the same 12 bytes on the 32-bit and the 64-bit build.
static_assert(sizeof(Notification) == 12 && alignof(Notification) == 1);
// An entry packs an 8-byte sequence and a 4-byte slot with no padding. With alignment 1 an entry
// may start at any offset, which the table needs because entry 0 begins at byte 68, not a multiple
// of 8.
static_assert(offsetof(Notification, sequence) == 0 && offsetof(Notification, slot) == 8);
static_assert(sizeof(Conquer::Header) == 72 && offsetof(Conquer::Header, currentPos) == 64);

// Copies the four bytes out instead of casting the pointer, so any offset works whatever its
// alignment. The value comes back in the machine's own byte order.
uint32_t word(void const* base, size_t offset) {
  uint32_t w;
  std::memcpy(&w, static_cast<unsigned char const*>(base) + offset, sizeof w);
  return w;
}

TEST_F(QueueFile, FormattedFilesRoundTripBetweenWriterAndReader) {
  // The initial capacity follows the page size, so the number is pinned for 4096-byte pages only:
  // (4096 - 72) / 12 rounds down to 335, which fills 4092 bytes.
  if (Mem::pageSize_ == 4096) {
    EXPECT_EQ(Conquer::initialCapacity(), 335u);
  }
  uint32_t capacity = Conquer::initialCapacity();
  auto w = queue();
  formatBoth(*w, capacity);
  EXPECT_EQ(w->file(Conquer::CONQUER_1).memSize(), 72 + 12 * capacity);
  EXPECT_EQ(w->file(Conquer::CONQUER_2).getFilename(), root->file("conquer.2"));

  // The bytes on file, in their documented places.
  Conquer::Header const* h = w->header(Conquer::CONQUER_1);
  EXPECT_EQ(std::memcmp(h, "QUIPUCQR", 8), 0);
  EXPECT_EQ(word(h, 8), 7u);
  EXPECT_EQ(word(h, 12), FENIX);
  for (size_t at : {16, 20, 24, 32, 36, 40, 44, 48, 52, 64}) EXPECT_EQ(word(h, at), 0u) << at;
  EXPECT_EQ(word(h, 56), 1u);  // notifications {1, capacity}
  EXPECT_EQ(word(h, 60), capacity);
  // The table view overlays the tail of the header: notifications at 56, currentPos at 64, entry 0
  // at 68. Moving any of these header fields would also move the entries.
  EXPECT_EQ(reinterpret_cast<unsigned char const*>(w->table(Conquer::CONQUER_1)) -
                reinterpret_cast<unsigned char const*>(h),
            56);
  EXPECT_EQ(w->currentTable(), w->table(Conquer::CONQUER_1));
  EXPECT_EQ(w->otherTable(), w->table(Conquer::CONQUER_2));

  // The preset text shows that validate() leaves the reason alone on success. The second call
  // passes fenix 0, which accepts whatever fenix the file carries.
  std::string reason = "untouched";
  EXPECT_TRUE(h->validate(handler(), w->file(Conquer::CONQUER_1).memSize(), FENIX, reason));
  EXPECT_TRUE(w->header(Conquer::CONQUER_2)->validate(handler(), w->file(Conquer::CONQUER_2).memSize(), 0, reason));
  EXPECT_EQ(reason, "untouched");

  Dovra::Platform::CaptureSink sink;
  // The mask is opened only around trace() and narrowed again at once, because the other tests log
  // through the same named handler.
  handler().levelMaskIs(0x3ff);
  h->trace(handler());
  handler().levelMaskIs(1);
  EXPECT_EQ(sink.texts(3), std::vector<std::string>{"ConquerTable::Header() magic:5251435550495551 version:7 "
                                                    "fenix:10002 numReaders:0 currentTable:0 notifications:1:" +
                                                    std::to_string(capacity) +
                                                    " currentPos:0 corralStart:0 corralEnd:0"});

  // Fill the active file, then read it from a reader's read-only mappings.
  Conquer::Table* t = w->currentTable();
  // Sequences start at 1 while positions start at 0, so position 7 holds sequence 8 and slot 21
  // before it is tombstoned. Entries are stored before currentPos covers them, the order a
  // concurrent reader relies on.
  for (uint32_t i = 0; i < capacity; ++i) t->store(i, Notification{i + 1, 3 * i});
  t->currentPosIs(capacity);
  t->tombstoneAt(7);
  // Entries start at 68 but the file size counts from 72, so for 335 entries the last one ends at
  // 4088 of 4092 bytes.
  unsigned char const* end = t->entryAddress(capacity - 1) + Conquer::ENTRY_SIZE;
  EXPECT_EQ(end - reinterpret_cast<unsigned char const*>(h), 68 + 12 * capacity);
  EXPECT_EQ(end + 4 - reinterpret_cast<unsigned char const*>(h), w->file(Conquer::CONQUER_1).memSize())
      << "the last four bytes of a file are never used";

  // A second Conquer over the same root stands in for the reader. It shares only the files with
  // the writer, so whatever it sees has gone through the mapping.
  auto r = queue();
  ASSERT_TRUE(mapForReading(*r, Conquer::CONQUER_1));
  ASSERT_TRUE(mapForReading(*r, Conquer::CONQUER_2));
  r->getTable();
  EXPECT_TRUE(r->header(Conquer::CONQUER_1)->validate(handler(), r->file(Conquer::CONQUER_1).fileSize(), FENIX,
                                                      reason));
  Conquer::Table const* seen = r->currentTable();
  ASSERT_EQ(seen->loadCurrentPos(), capacity);
  EXPECT_EQ(seen->loadNotifications().value(), capacity);
  for (uint32_t i = 0; i < capacity; ++i) {
    Notification n = seen->load(i);
    ASSERT_EQ(n.sequence, i + 1u) << i;
    // A tombstone replaces the slot only. The sequence stays, so the entries remain consecutive
    // for a reader that looks for gaps.
    ASSERT_EQ(n.slot, i == 7 ? Conquer::TOMBSTONE : 3 * i) << i;
  }
  EXPECT_TRUE(seen->load(7).tombstone());
}

TEST_F(QueueFile, EntriesAreLaidOutAsPacked12ByteRecords) {
  auto w = queue();
  formatBoth(*w, 4);
  w->currentTable()->store(1, Notification{0x0102030405060708ull, 0x0a0b0c0du});
  // Both fields are expected low byte first, sequence and then slot. Entry 1 starts at 68 + 12 =
  // 80, past the header record.
  unsigned char const expected[] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x0d, 0x0c, 0x0b, 0x0a};
  auto const* file = reinterpret_cast<unsigned char const*>(w->header(Conquer::CONQUER_1));
  EXPECT_EQ(std::memcmp(file + 68 + 12, expected, sizeof expected), 0);
  // Entry 0 covers the last four bytes of the 72-byte header record.
  w->currentTable()->store(0, Notification{~0ull, 0x11223344u});
  // Entry 0 spans bytes 68 to 79: the low half of its sequence lies in the header's last word, and
  // its slot is at 76. Formatting a header over a table in use would therefore damage the first
  // entry.
  EXPECT_EQ(word(file, 68), 0xFFFFFFFFu);
  EXPECT_EQ(word(file, 76), 0x11223344u);
}

TEST_F(QueueFile, SwitchWordNamesTheActiveFileForEveryProcess) {
  auto w = queue();
  formatBoth(*w, 16);
  auto r = queue();
  ASSERT_TRUE(mapForReading(*r, Conquer::CONQUER_1));
  ASSERT_TRUE(mapForReading(*r, Conquer::CONQUER_2));

  // The prune point is stored before the switch, as a compaction does, so a reader that sees the
  // new generation also finds a prune point at least that recent.
  w->header(Conquer::CONQUER_1)->minSeqIs(41);
  w->switchTable(Conquer::CONQUER_2);
  EXPECT_EQ(w->generation(), 1u);
  EXPECT_EQ(w->currentTableId(), 1u);
  EXPECT_EQ(w->currentTable(), w->table(Conquer::CONQUER_2));
  EXPECT_EQ(w->otherTable(), w->table(Conquer::CONQUER_1));
  Conquer::Header const* c1 = w->header(Conquer::CONQUER_1);
  // Offset 32 holds the generation and 36 the table id. Only the copy in conquer.1 counts, so a
  // reader needs that file mapped even while conquer.2 is active.
  EXPECT_EQ(word(c1, 32), 1u);
  EXPECT_EQ(word(c1, 36), 1u);
  EXPECT_EQ(word(w->header(Conquer::CONQUER_2), 36), 0u) << "conquer.2 keeps its formatted switch word";

  r->getTable();
  EXPECT_EQ(r->generation(), 1u);
  EXPECT_EQ(r->currentTable(), r->table(Conquer::CONQUER_2));
  EXPECT_EQ(r->otherTable(), r->table(Conquer::CONQUER_1));
  EXPECT_EQ(r->header(Conquer::CONQUER_1)->loadMinSeq(), 41u);

  // The table id is back at 0 but the generation goes on to 2. That is how a reader can tell two
  // switches from none.
  w->switchTable(Conquer::CONQUER_1);
  r->getTable();
  EXPECT_EQ(r->generation(), 2u);
  EXPECT_EQ(r->currentTable(), r->table(Conquer::CONQUER_1));

  // A remap of a file re-points its views, the active or other one included.
  Mem::Local::forceMoveOnResizeIs(true);
  Conquer::Table* before = w->otherTable();
  void* moved = w->file(Conquer::CONQUER_2).resize(uint32_t(Conquer::bytesFor(100)));
  Mem::Local::forceMoveOnResizeIs(false);
  ASSERT_NE(moved, nullptr);
  w->mappedIs(Conquer::CONQUER_2, moved);
  // The old pointer is only compared, never read through, as its mapping is gone after the move.
  EXPECT_NE(w->otherTable(), before);
  EXPECT_EQ(w->otherTable(), w->table(Conquer::CONQUER_2));
  EXPECT_EQ(static_cast<void*>(w->header(Conquer::CONQUER_2)), moved);
  EXPECT_EQ(w->currentTable(), w->table(Conquer::CONQUER_1));
  w->mappedIs(Conquer::CONQUER_2, nullptr);
  EXPECT_EQ(w->otherTable(), nullptr);
}

TEST_F(QueueFile, ProcessMemoryQueueHasNoFiles) {
  // With localMem set, formatting takes the same path as for files, but the memory is anonymous
  // and nothing appears in the table directory.
  auto w = queue(true);
  formatBoth(*w, 8);
  EXPECT_EQ(w->file(Conquer::CONQUER_1).getFilename(), Mem::Local::ANONYMOUS);
  EXPECT_EQ(::access(root->file("conquer.1").c_str(), F_OK), -1);
  EXPECT_EQ(w->currentTable()->loadNotifications().value(), 8u);
}

// Header checks, each with its reason text.
TEST(ConquerHeader, DamagedHeadersAreFoundWithTheirReasons) {
  // Every case changes at most one field of this header, and 4092 is its exact size, 72 + 12 *
  // 335. For the largest capacity the wanted size must be computed in 64 bits: in 32 bits it would
  // wrap to 60 and the 4092-byte file would pass.
  Conquer::Header sound{};
  sound.format(FENIX, 335);
  TestSupport::HeaderCase<Conquer::Header> const cases[] = {
      {"sound", [](Conquer::Header&) {}, 4092, FENIX, ""},
      {"longer file", [](Conquer::Header&) {}, 8192, FENIX, ""},
      {"any fenix", [](Conquer::Header& h) { h.fenix = 0xdead; }, 4092, 0, ""},
      {"header only", [](Conquer::Header& h) { h.notifications = Mem::VerU32(1, 0); }, 72, FENIX, ""},
      {"71 bytes", [](Conquer::Header&) {}, 71, FENIX, "ConquerTable::validate() bad header file size: 71 wanted:72"},
      {"magic", [](Conquer::Header& h) { h.magic = 0x5251435550495552ull; }, 4092, FENIX,
       "ConquerTable::validate() bad magic: 5251435550495552"},
      {"version", [](Conquer::Header& h) { h.version = 6; }, 4092, FENIX,
       "ConquerTable::validate() bad version: 6 conquer version: 7"},
      {"fenix", [](Conquer::Header& h) { h.fenix = 0x3000a; }, 4092, FENIX,
       "ConquerTable::validate() bad fenix:3000a wanted:10002"},
      {"file one byte short", [](Conquer::Header&) {}, 4091, FENIX,
       "ConquerTable::validate() bad shmem size:4091 wanted:4092 for 335 notifications"},
      {"capacity beyond 32 bits",
       [](Conquer::Header& h) { h.notifications = Mem::VerU32(2, 0xFFFFFFFFu); }, 4092, FENIX,
       "ConquerTable::validate() bad shmem size:4092 wanted:51539607612 for 4294967295 notifications"},
      {"table id 2", [](Conquer::Header& h) { h.currentTable = 2; }, 4092, FENIX,
       "ConquerTable::validate() bad tableId:2"},
      {"table id all ones", [](Conquer::Header& h) { h.currentTable = 0xFFFFFFFFu; }, 4092, FENIX,
       "ConquerTable::validate() bad tableId:-1"},
  };
  TestSupport::expectHeaderCases(handler(), sound, cases);
}

// Damaged files as a reader in another process meets them.
TEST_F(QueueFile, DamagedFilesAreFoundByReaders) {
  Dovra::Platform::CaptureSink sink;
  auto w = queue();
  formatBoth(*w, 335);
  Conquer::Header* c1 = w->header(Conquer::CONQUER_1);

  // Each call opens a fresh reader and goes through its steps in order: map both files, validate
  // conquer.1 and then conquer.2, look up the active table. The reason comes from the first step
  // that fails, and is "no exception" when none does.
  auto readerSees = [&](std::string& reason) {
    auto r = queue();
    if (!mapForReading(*r, Conquer::CONQUER_1) || !mapForReading(*r, Conquer::CONQUER_2)) {
      reason = "not mapped";
      return false;
    }
    for (auto id : {Conquer::CONQUER_1, Conquer::CONQUER_2}) {
      if (!r->header(id)->validate(handler(), r->file(id).fileSize(), FENIX, reason)) return false;
    }
    reason = reasonOf([&] { r->getTable(); });
    return reason == "no exception";
  };

  std::string reason;
  EXPECT_TRUE(readerSees(reason)) << reason;

  c1->switchIs(Conquer::Switch{5, 2});
  EXPECT_FALSE(readerSees(reason));
  EXPECT_EQ(reason, "ConquerTable::validate() bad tableId:2");
  // A reader that validated earlier finds it when it looks up the active file,
  // and keeps what it read.
  auto r = queue();
  // This reader skips validate(), so the bad table id reaches getTable() itself. The generation
  // and id it read are kept, while the current table is null and not a stale view.
  ASSERT_TRUE(mapForReading(*r, Conquer::CONQUER_1));
  ASSERT_TRUE(mapForReading(*r, Conquer::CONQUER_2));
  EXPECT_EQ(reasonOf([&] { r->getTable(); }),
            "Dovra::CorruptionDetectedException(\"ConquerTable::getTable() bad tableId: 2\")");
  EXPECT_EQ(r->generation(), 5u);
  EXPECT_EQ(r->currentTableId(), 2u);
  EXPECT_EQ(r->currentTable(), nullptr);
  c1->switchIs(Conquer::Switch{6, 0xFFFFFFFFu});
  EXPECT_EQ(reasonOf([&] { r->getTable(); }),
            "Dovra::CorruptionDetectedException(\"ConquerTable::getTable() bad tableId: -1\")");
  // A valid switch word again, so that conquer.1 passes and the next reasons can only come from
  // conquer.2.
  c1->switchIs(Conquer::Switch{7, 1});

  // conquer.2 announces more entries than its file holds.
  w->header(Conquer::CONQUER_2)->notifications.setRefAtomic(400, 1);
  EXPECT_FALSE(readerSees(reason));
  // 72 + 12 * 400 = 4872, more than the 4092 bytes on file.
  EXPECT_EQ(reason, "ConquerTable::validate() bad shmem size:4092 wanted:4872 for 400 notifications");
  w->header(Conquer::CONQUER_2)->notifications.setRefAtomic(335, 1);
  EXPECT_TRUE(readerSees(reason)) << reason;

  // Another writer's file, then a file too short for a header.
  w->header(Conquer::CONQUER_2)->fenix = 0x20002;
  EXPECT_FALSE(readerSees(reason));
  EXPECT_EQ(reason, "ConquerTable::validate() bad fenix:20002 wanted:10002");
  // The writer lets go of its mappings before conquer.1 is truncated, since touching mapped pages
  // beyond a file's end raises SIGBUS. From here on c1 dangles, and the views of r into that file
  // must not be read.
  w.reset();
  {
    // Magic and version are right and the rest is zero, which leaves the size, one byte short, as
    // the fault. The wrong fenix still in conquer.2 does not show because conquer.1 is checked
    // first.
    unsigned char bytes[71] = {'Q', 'U', 'I', 'P', 'U', 'C', 'Q', 'R', 7};
    std::FILE* f = std::fopen(root->file("conquer.1").c_str(), "w");
    std::fwrite(bytes, 1, sizeof bytes, f);
    std::fclose(f);
  }
  EXPECT_FALSE(readerSees(reason));
  EXPECT_EQ(reason, "ConquerTable::validate() bad header file size: 71 wanted:72");
  // With the file gone, mapForReading() returns false and the reader stops before validating
  // anything.
  ASSERT_EQ(::unlink(root->file("conquer.1").c_str()), 0);
  EXPECT_FALSE(readerSees(reason));
  EXPECT_EQ(reason, "not mapped");
}

}  // namespace
