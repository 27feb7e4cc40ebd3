// The "slots" file: layout on every build, format, checksum, validation of
// damaged headers and files with their reasons, and the header trace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Dovra/Debug.h"
#include "Quipu/SlotReader.h"
#include "Quipu/SlotWriter.h"
#include "TestRecords.h"
#include "support/TempDir.h"

namespace {

using namespace SlotTest;
using TestSupport::TempDir;

// Checks the slot file at two levels: the header inside a mapped file, and whole files on disk.
// The header tests take the live header from an attached writer, change fields in place, and
// expect validation to refuse it with a particular reason, restoring the saved bytes between
// cases. The whole-file tests put a short, empty or foreign file in the directory first, then let
// a reader judge it and a writer attach to it. A writer's attach formats or replaces the file,
// while a reader's attach only maps it and leaves the judgement to a separate header validation.
Dovra::Platform::DebugHandler& handler() { return Dovra::Platform::namedDebugHandler("SlotFileTest"); }

using GroupTable = Quipu::SlotTable<GroupLikeRecord>;
using Header = GroupTable::Header;
using Writer = Quipu::SlotWriterTable<GroupLikeKey, GroupLikeRecord, GroupOps>;
using Reader = Quipu::SlotReaderTable<GroupLikeKey, GroupLikeRecord, GroupOps>;

// The four record shapes of the IGMP tables give the documented sizes, on
// the 32-bit and the 64-bit build alike.
template <typename Record>
void expectSizes(uint32_t valueSize, uint32_t slotSize, uint32_t headerSize, uint32_t initial) {
  using T = Quipu::SlotTable<Record>;
  // The expected numbers follow one pattern: a slot is the value plus 16 bytes, rounded up to a
  // multiple of 8, and the header is 184 bytes plus one slot, the lookaside slot. For a 40-byte
  // value that gives 56 and 184 + 56 = 240.
  EXPECT_EQ(T::valueSize, valueSize);
  EXPECT_EQ(T::slotSize, slotSize);
  EXPECT_EQ(T::headerSize, headerSize);
  // Slot 0 begins at headerSize, so the constant and the real struct size must agree or the slot
  // offsets would be wrong.
  EXPECT_EQ(sizeof(typename T::Header), headerSize);
  // The initial count depends on the page size, so the listed counts hold for 4096-byte pages
  // only. With 56-byte slots, (4096 - 240) / 56 leaves room for 68, and the count is the power of
  // two below that, 64.
  if (Mem::pageSize_ == 4096) {
    EXPECT_EQ(T::initialSlotCount(), initial);
  }
}

TEST(SlotFile, SizesOfTheTableShapes) {
  expectSizes<GroupLikeRecord>(40, 56, 240, 64);
  expectSizes<SizedRecord<32>>(32, 48, 232, 64);
  expectSizes<SizedRecord<88>>(88, 104, 288, 32);
  // 68 + 16 = 84 is rounded up to 88, and the header becomes 184 + 88 = 272.
  expectSizes<SelfCheckRecord>(68, 88, 272, 32);  // four fill bytes after the value
  // A header as large as a page leaves room for one slot only.
  EXPECT_EQ(Quipu::SlotTable<SizedRecord<4000>>::initialSlotCount(), 1u);
  // The lookaside slot takes its share of the page too: with slots of over 1900 bytes, the header
  // and one slot fill about 4000 of the 4096 bytes.
  EXPECT_EQ(Quipu::SlotTable<SizedRecord<1900>>::initialSlotCount(), 1u);
}

// A formatted file in a private directory, written by a writer table.
struct Formatted : ::testing::Test {
  // The members are built in this order and destroyed in reverse: the writer needs the root, the
  // ops and the counters, and is gone before the directory is.
  TempDir dir{"slotfile"};
  Mem::RootPath root{handler(), dir.path()};
  GroupOps ops;
  Quipu::Writer::Counters counters;
  Writer writer{handler(), root, 1000, ops, counters, false, false, true, "Test::Owner"};
  // Non-zero on purpose, because validation takes an expected fenix of 0 to mean that any will do.
  static constexpr uint32_t FENIX = 0x00011234;

  // False means that no existing file had to be replaced, as is expected in a new directory.
  void SetUp() override { ASSERT_FALSE(writer.attach(FENIX)); }
  // This is the mapped file itself and not a copy, so a test that changes it changes what a reader
  // of the same file sees.
  Header& header() { return *writer.header(); }
  uint32_t fileSize() { return writer.memory().memSize(); }
  // The size is what validation is told, not what the file has, so a test can pretend that the
  // file is short without cutting it. The expectation inside makes a header that passes by mistake
  // fail the test here.
  std::string reason(uint32_t size, uint32_t fenix = FENIX) {
    std::string why;
    EXPECT_FALSE(header().validate(handler(), size, fenix, why));
    return why;
  }
};

TEST_F(Formatted, FormatWritesTheDocumentedHeader) {
  Header& h = header();
  unsigned char const* bytes = reinterpret_cast<unsigned char const*>(&h);
  EXPECT_EQ(std::memcmp(bytes, "QUIPUSLT", 8), 0);
  EXPECT_EQ(h.version, 11u);
  EXPECT_EQ(h.fenix, FENIX);
  EXPECT_STREQ(h.valueType, "Igmp::Quipu::GroupRecord");
  EXPECT_STREQ(h.classType, "Test::Owner");
  EXPECT_EQ(h.valueSize, 40u);
  EXPECT_EQ(h.slotSize, 56u);
  EXPECT_EQ(h.maxSlots, 1000u);
  EXPECT_EQ(h.reserved, 2u);
  // The stored hash is not part of its own input; otherwise storing it would change the result,
  // and recomputing it here could not match.
  EXPECT_EQ(h.hash, h.checksum());
  EXPECT_EQ(h.occupiedSlots, 0u);
  EXPECT_EQ(h.mostSlots, GroupTable::initialSlotCount());
  EXPECT_EQ(h.numSlots, (Mem::VerU32{0, GroupTable::initialSlotCount()}));
  EXPECT_EQ(h.freeSlots, 0u) << "the free list starts at slot 0";
  // Every slot and the lookaside slot hold the default record.
  auto expectDefault = [](GroupTable::Slot const& s) {
    EXPECT_EQ(s.status, 0u);
    EXPECT_EQ(s.rhash, 0u);
    EXPECT_EQ(s.value.filterMode, 1u);
    EXPECT_EQ(s.value.compatibilityMode, 3u);
  };
  expectDefault(h.lookaside);
  EXPECT_EQ(h.lookaside.next, (Quipu::SlotLink{0, GroupTable::END}));
  for (uint32_t i = 0; i < h.numSlots.value(); ++i) {
    expectDefault(h.slotAt(i));
    // Slot 0 links to 1 and so on up to slot 63, the last of 64, which ends the list with END.
    uint32_t next = i + 1 < h.numSlots.value() ? i + 1 : GroupTable::END;
    EXPECT_EQ(h.slotAt(i).next, (Quipu::SlotLink{4, next})) << "free list in ascending order, linked once";
  }
  std::string why;
  EXPECT_TRUE(h.validate(handler(), fileSize(), FENIX, why)) << why;
  EXPECT_TRUE(h.validate(handler(), fileSize(), 0, why)) << "fenix 0 accepts any";
}

TEST_F(Formatted, ChecksumCoversTheStaticFieldsOnly) {
  Header& h = header();
  std::string why;
  // Counts, fenix and the free-list head are not covered.
  h.occupiedSlots = 3;
  // Both 3 and 7 stay within the 64 slots, so the range checks pass and only a checksum over these
  // fields could fail.
  h.freeSlots = 7;
  h.fenix = 0x77;
  // The count keeps its value, so the size check still holds; only the version stored beside it is
  // meant to change.
  h.numSlots.setRefAtomic(h.numSlots.value(), 1);
  EXPECT_TRUE(h.validate(handler(), fileSize(), 0, why)) << why;
  // The static fields are, also the bytes after a name's NUL.
  std::function<void(Header&)> changes[] = {
      [](Header& x) { x.maxSlots += 1; },         [](Header& x) { x.valueSize += 8; },
      [](Header& x) { x.slotSize += 8; },         [](Header& x) { x.reserved = 3; },
      [](Header& x) { x.valueType[0] = 'X'; },    [](Header& x) { x.classType[63] = 'X'; },
      [](Header& x) { x.valueType[40] = 'X'; },
  };
  for (auto& change : changes) {
    // Each change is undone from this copy, so every one is judged alone against an otherwise
    // sound header.
    Header saved = h;
    change(h);
    EXPECT_FALSE(h.validate(handler(), fileSize(), 0, why));
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // Changed sizes and names also break the layout, yet the checksum is reported because it is
    // compared first.
    EXPECT_EQ(why.rfind("SlotTable::Header::validate() checksum fail: ", 0), 0u) << why;
    std::memcpy(static_cast<void*>(&h), &saved, sizeof saved);
  }
}

// One damage per row, each found with its reason, in the order of the checks.
TEST_F(Formatted, DamagedHeadersAreFoundWithTheirReasons) {
  uint32_t size = fileSize();
  // Taken before any damage; the rows below compute their limits from this sound count of 64.
  uint32_t count = header().numSlots.value();
  std::string hex = [] {
    std::ostringstream t;
    t << std::hex << (Quipu::SlotTable<GroupLikeRecord>::MAGIC ^ 1);
    return t.str();
  }();
  struct Case {
    char const* what;
    std::function<void(Header&)> damage;
    // The size handed to validation, which need not be the size of the file.
    uint32_t fileSize;
    // Only the beginning of the message, so a row may leave out a varying tail such as the hash
    // values.
    std::string reason;
  };
  // Rows that change a static field must renew the hash, or validation would stop at the checksum
  // and never reach the layout check they are meant for.
  auto rehash = [](Header& h) { h.hash = h.checksum(); };
  std::string layout = "SlotTable::Header::validate() bad value layout: valueType:";
  // Rows that raise the count raise mostSlots too, so that only the file size is wrong. The row
  // with 0x7FFFFFFF slots needs a 64-bit sum: 240 + 0x7FFFFFFF * 56 is 120259084472, which cut to
  // 32 bits would be 184 and seem to fit the file.
  Case cases[] = {
      {"file shorter than a header", [](Header&) {}, 239,
       "SlotTable::Header::validate() bad header file size: 239 wanted:240"},
      {"magic", [](Header& h) { h.magic ^= 1; }, size, "SlotTable::Header::validate() bad magic: " + hex},
      {"version", [](Header& h) { h.version = 12; }, size, "SlotTable::Header::validate() bad version: 12"},
      {"another fenix", [](Header& h) { h.fenix = 0xabc; }, size, "SlotTable::validate() bad fenix:abc wanted:11234"},
      {"checksum", [](Header& h) { h.hash += 1; }, size, "SlotTable::Header::validate() checksum fail: "},
      {"other value type", [&](Header& h) { std::strcpy(h.valueType, "Igmp::Quipu::SourceRecord"); rehash(h); }, size,
       layout + "Igmp::Quipu::SourceRecord valueSize:40 slotSize:56 wanted valueType:Igmp::Quipu::GroupRecord "
                "valueSize:40 slotSize:56"},
      {"other value size", [&](Header& h) { h.valueSize = 32; rehash(h); }, size, layout},
      {"other slot size", [&](Header& h) { h.slotSize = 48; rehash(h); }, size, layout},
      {"type name without NUL", [&](Header& h) { std::memset(h.valueType, 'A', 64); rehash(h); }, size,
       layout + std::string(64, 'A') + " valueSize:40"},
      {"occupiedSlots above the count", [&](Header& h) { h.occupiedSlots = count + 1; }, size,
       "SlotTable::Header::validate() bad occupiedSlots: 65 num slots: 0:64"},
      {"freeSlots at the count", [&](Header& h) { h.freeSlots = count; }, size,
       "SlotTable::Header::validate() bad freeSlots: 64 slots: 64"},
      {"count beyond the file", [&](Header& h) { h.numSlots = Mem::VerU32{0, count + 1}; h.mostSlots = count + 1; },
       size, "SlotTable::Header::validate() bad shmem size:" + std::to_string(size) + " wanted:" +
                 std::to_string(240 + (count + 1) * 56) + " for 65 slots"},
      {"file one byte short", [](Header&) {}, 240 + count * 56 - 1,
       "SlotTable::Header::validate() bad shmem size:" + std::to_string(240 + count * 56 - 1)},
      {"count whose size needs more than 32 bits",
       [](Header& h) { h.numSlots = Mem::VerU32{0, 0x7FFFFFFFu}; h.mostSlots = 0x7FFFFFFFu; }, size,
       "SlotTable::Header::validate() bad shmem size:" + std::to_string(size) +
           " wanted:" + std::to_string(240 + uint64_t(0x7FFFFFFFu) * 56) + " for 2147483647 slots"},
      {"mostSlots below the count", [&](Header& h) { h.mostSlots = count - 1; }, size,
       "SlotTable::Header::validate bad mostSlots:63 numSlots:64"},
      {"no slots", [](Header& h) { h.numSlots = Mem::VerU32{3, 0}; h.freeSlots = 0xFFFFFFFFu; }, size,
       "SlotTable::Header::validate() bad numSlots: 3:0"},
  };
  Dovra::Platform::CaptureSink capture;
  for (Case const& c : cases) {
    Header saved = header();
    c.damage(header());
    std::string why = reason(c.fileSize);
    EXPECT_EQ(why.rfind(c.reason, 0), 0u) << c.what << ": " << why;
    EXPECT_TRUE(capture.contains(why)) << c.what << ": rejected at level 0";
    // Without this the damage of one row would still be there in the next, and the earlier check
    // would answer for it.
    std::memcpy(static_cast<void*>(&header()), &saved, sizeof saved);
  }
  // The edges that stay valid.
  std::string why;
  // 240 + 64 * 56 = 3824 bytes suffice, while the row above with 3823 is refused.
  EXPECT_TRUE(header().validate(handler(), 240 + count * 56, FENIX, why)) << "exactly the needed size";
  // A full table is valid: the occupied count may equal the slot count, and the free list is then
  // empty, which 0xFFFFFFFF marks although it is no slot's index.
  header().occupiedSlots = count;
  header().freeSlots = 0xFFFFFFFFu;
  EXPECT_TRUE(header().validate(handler(), size, FENIX, why)) << why;
}

TEST_F(Formatted, TypeNamesUpTo63Characters) {
  std::string fits(63, 'c');
  std::string tooLong(64, 'c');
  // Formatting needs only memory, so a plain block of 240 + 2 * 56 = 352 bytes stands in for a
  // mapped file.
  std::vector<unsigned char> block(GroupTable::bytesFor(2));
  // 63 characters and the NUL fill the 64-byte field exactly.
  Header* h = Header::formatAt(block.data(), handler(), 2, 10, 2, 1, fits, 40, fits);
  EXPECT_EQ(Header::fieldText(h->classType), fits);
  // Caught by hand because the message is compared as well as the type; FAIL covers the case where
  // nothing is thrown.
  try {
    Header::formatAt(block.data(), handler(), 2, 10, 2, 1, tooLong, 40, "");
    FAIL() << "a 64-character value type name was accepted";
  } catch (Dovra::InvalidInitializeException const& e) {
    EXPECT_EQ(e.message(), "SlotTable::Header() value typename " + tooLong + " exceeds 64 characters");
  }
  try {
    // The value type name is short here, so the refusal can only come from the class type name.
    Header::formatAt(block.data(), handler(), 2, 10, 2, 1, "v", 40, tooLong);
    FAIL() << "a 64-character class type name was accepted";
  } catch (Dovra::InvalidInitializeException const& e) {
    EXPECT_EQ(e.message(), "SlotTable::Header() class typename: " + tooLong + " exceeds 64 characters");
  }
}

TEST_F(Formatted, TraceDumpsTheHeader) {
  // Each level is one bit of the mask: 0x8 is level 3, where the header dump is written, and 0x1
  // is level 0.
  Dovra::Platform::levelMaskIs("SlotFileTest", 0x1 | 0x8);
  Dovra::Platform::CaptureSink capture;
  header().trace(handler());
  // Put back before the first assertion, so a failure below cannot leave the extra level on for
  // later tests.
  Dovra::Platform::levelMaskIs("SlotFileTest", 0x1);
  auto texts = capture.texts(3);
  ASSERT_EQ(texts.size(), 1u);
  std::ostringstream hash;
  hash << std::hex << header().hash;
  // The magic, the fenix and the hash are printed in hex, the other numbers in decimal. The magic
  // shows the bytes of QUIPUSLT from last to first, since the number is stored low byte first: 54
  // is the T and 51 the Q.
  EXPECT_EQ(texts[0], "SlotTable::Header()  magic:544c535550495551 version:11 fenix:11234 valueSize:40 "
                      "valueType:Igmp::Quipu::GroupRecord classType:Test::Owner maxSlots:1000 hash:" +
                          hash.str() +
                          " slotSize: 56 occupiedSlots:0 freeSlots: 0 mostSlots:64 numSlots:0:64");
}

// The same damage seen by a reader on its consistent copy, and by a writer
// that restarts with the same fenix and re-formats.
TEST_F(Formatted, ReaderAndRestartedWriterRejectADamagedFile) {
  Quipu::ReaderCounters stats;
  Reader reader(handler(), root, ops, &stats);
  ASSERT_TRUE(reader.attach());
  std::string why;
  EXPECT_TRUE(reader.validateHeader(FENIX, why)) << why;
  // Written through the writer's mapping and seen by the reader through its own, as both map the
  // same file. One flipped bit in the stored hash is enough.
  header().hash ^= 0x10;
  EXPECT_FALSE(reader.validateHeader(FENIX, why));
  EXPECT_EQ(why.rfind("SlotTable::Header::validate() checksum fail: ", 0), 0u) << why;

  Writer again(handler(), root, 1000, ops, counters, false, false, true, "Test::Owner");
  // True reports that an existing file was given up and replaced.
  EXPECT_TRUE(again.attach(FENIX)) << "a damaged file is re-formatted";
  EXPECT_TRUE(again.header()->validate(handler(), again.memory().memSize(), FENIX, why)) << why;
  // The reader still maps the file it attached, not the new one.
  EXPECT_FALSE(reader.validateHeader(FENIX, why));
}

// Whole files that are short, empty or of another record layout: a reader
// refuses each with its reason, and a writer of the same fenix re-formats it.
TEST(SlotFileDamage, DamagedFilesAreRefusedAndReformatted) {
  using Other = Quipu::SlotWriterTable<IdKey, SizedRecord<40>, Quipu::Ops<IdKey, SizedRecord<40>>>;
  using Bigger = Quipu::SlotWriterTable<IdKey, SelfCheckRecord, CheckOps>;
  constexpr uint32_t FENIX = 0x00050001;
  struct Case {
    char const* what;
    std::function<void(Mem::RootPath const&)> make;
    std::string reason;  // empty: the reader cannot attach at all
  };
  auto truncated = [](uint32_t length) {
    // The lambda returns nothing, as the fatal assertions inside require; a failed one leaves only
    // this lambda, not the test.
    return [length](Mem::RootPath const& root) {
      std::string path = root.file("slots");
      FILE* f = std::fopen(path.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fclose(f);
      // Truncating to a greater length extends the empty file with zeros, which is how the
      // 4096-byte case gets its header of zeros.
      ASSERT_EQ(::truncate(path.c_str(), length), 0);
    };
  };
  std::string layout = "SlotTable::Header::validate() bad value layout: valueType:";
  // Both foreign files carry the fenix the reader asks for, so the layout is what refuses them.
  // The first has the same sizes, 40 and 56, and differs only in the name of its value type.
  Case cases[] = {
      {"empty file", truncated(0), ""},
      {"ten bytes", truncated(10), "SlotTable::Header::validate() bad header file size: 10 wanted:240"},
      {"one byte short of a header", truncated(239), "SlotTable::Header::validate() bad header file size: 239 wanted:240"},
      {"a header of zeros", truncated(4096), "SlotTable::Header::validate() bad magic: 0"},
      {"same sizes, another record",
       [](Mem::RootPath const& root) {
         Quipu::Ops<IdKey, SizedRecord<40>> ops;
         Quipu::Writer::Counters counters;
         Other other(handler(), root, 100, ops, counters, false, false, true, "");
         other.attach(FENIX);
       },
       layout + Dovra::typeName<SizedRecord<40>>() + " valueSize:40 slotSize:56"},
      {"another record size",
       [](Mem::RootPath const& root) {
         CheckOps ops;
         Quipu::Writer::Counters counters;
         Bigger other(handler(), root, 100, ops, counters, false, false, true, "");
         other.attach(FENIX);
       },
       layout + "Test::SelfCheckRecord valueSize:68 slotSize:88"},
  };
  for (Case const& c : cases) {
    // A new directory for each row, so no file is carried over; it is declared first to outlive
    // the tables that use it.
    TempDir dir("slotdamage");
    Mem::RootPath root(handler(), dir.path());
    c.make(root);
    GroupOps ops;
    Quipu::ReaderCounters stats;
    Reader reader(handler(), root, ops, &stats);
    if (c.reason.empty()) {
      EXPECT_FALSE(reader.attach()) << c.what;
    } else {
      // Attaching checks neither the length against the header nor the contents, so even ten bytes
      // can be attached; the validation after it has to refuse them.
      ASSERT_TRUE(reader.attach()) << c.what;
      std::string why;
      EXPECT_FALSE(reader.validateHeader(FENIX, why)) << c.what;
      EXPECT_EQ(why.rfind(c.reason, 0), 0u) << c.what << ": " << why;
    }
    Quipu::Writer::Counters counters;
    Writer writer(handler(), root, 100, ops, counters, false, false, true, "");
    EXPECT_EQ(writer.attach(FENIX), c.reason.size() > 0 || ::access(dir.file("slots").c_str(), F_OK) != 0)
        << c.what << ": re-formatted unless the file was empty";
    std::string why;
    EXPECT_TRUE(writer.header()->validate(handler(), writer.memory().memSize(), FENIX, why)) << c.what << ": " << why;
    // A new reader is needed, because the first one still maps the file that was refused.
    Reader after(handler(), root, ops, &stats);
    ASSERT_TRUE(after.attach());
    EXPECT_TRUE(after.validateHeader(FENIX, why)) << c.what << ": " << why;
  }
}

}  // namespace
