// Attaching to the queue files, finding the reader's place by sequence,
// following switches and capacity changes, and the bounds of every entry
// read, over queue files laid out by hand.
#include <sys/stat.h>

#include "QueueReaderFixture.h"
#include "support/Reasons.h"

namespace QueueReaderTest {
namespace {

using TestSupport::reasonOf;

struct Positions : ReaderFixture {
  // conquer.1 holding `sequences` (slots 1, 2, ...), attached and mapped.
  void attachWith(std::vector<uint64_t> const& sequences, uint32_t capacity = 16) {
    maker->format(capacity);
    uint32_t slot = 1;
    for (uint64_t s : sequences) maker->append(s, slot++);
    ASSERT_TRUE(shadow->initialize());
  }
};

TEST_F(Positions, TheReaderStandsOnTheFirstEntryAfterWhatItConsumed) {
  attachWith({10, 20, 30, 40, 50});
  EXPECT_EQ(reader().latestSequence(), 50u);
  struct Case {
    uint64_t consumed;
    uint32_t position;
  } const cases[] = {
      {0, 0},   {5, 0},   {10, 1}, {15, 1}, {20, 2}, {25, 2}, {30, 3},
      {35, 3},  {40, 4},  {45, 4}, {50, 5},  // caught up: the file's currentPos
      {55, 5},  // above every entry: caught up too
  };
  for (Case const& c : cases) {
    consumedUpTo(c.consumed);
    uint32_t const swaps = shadow->counters.conquerSwaps;
    EXPECT_TRUE(reader().findPosition()) << c.consumed;
    EXPECT_EQ(reader().currentPos(), c.position) << "after " << c.consumed;
    EXPECT_EQ(shadow->counters.conquerSwaps, swaps + 1) << "one pass, counted";
    EXPECT_FALSE(reader().switched());
    // Positioned: a second call changes nothing and counts nothing.
    uint32_t const steps = shadow->counters.findPositionSteps;
    EXPECT_TRUE(reader().findPosition());
    EXPECT_EQ(shadow->counters.findPositionSteps, steps);
  }
  EXPECT_GT(shadow->counters.findPositionSteps, 0u);
}

TEST_F(Positions, AnEmptyActiveFileHasNoPositionAndNoNewestSequence) {
  attachWith({});
  EXPECT_EQ(reader().latestSequence(), 0u);
  consumedUpTo(0);
  EXPECT_FALSE(reader().findPosition());
  EXPECT_EQ(reader().currentPos(), 0u);
  // The writer switches to a file that holds entries: the reader follows.
  maker->fill(Conquer::CONQUER_2, {{7, 3}, {8, 4}});
  maker->switchTo(Conquer::CONQUER_2);
  EXPECT_TRUE(reader().switched());
  EXPECT_EQ(reader().latestSequence(), 8u);
  EXPECT_EQ(reader().currentTableId(), uint32_t(Conquer::CONQUER_2));
  // A compaction that kept nothing: everything issued lies at or below the
  // prune point, which is then the newest sequence.
  maker->fill(Conquer::CONQUER_1, {});
  maker->switchTo(Conquer::CONQUER_1, 8);
  EXPECT_EQ(reader().latestSequence(), 8u);
}

TEST_F(Positions, ASwitchIsFollowedAndACapacityChangeRemapsWithOneMorePass) {
  attachWith({1, 2, 3, 4});
  consumedUpTo(2);
  ASSERT_TRUE(reader().findPosition());
  EXPECT_EQ(reader().currentPos(), 2u);
  uint32_t const resizes = shadow->counters.conquerResizes;

  // Compaction: entries from 3 on go into conquer.2, which first grows.
  maker->resize(Conquer::CONQUER_2, 400);
  std::vector<Notification> kept;
  for (uint64_t s = 3; s <= 300; ++s) kept.push_back({s, uint32_t(s)});
  maker->fill(Conquer::CONQUER_2, kept);
  maker->switchTo(Conquer::CONQUER_2, 2);
  uint32_t const swaps = shadow->counters.conquerSwaps;
  ASSERT_TRUE(reader().findPosition());
  EXPECT_EQ(reader().currentPos(), 0u);  // 3 is the first entry after 2
  EXPECT_EQ(shadow->counters.conquerSwaps, swaps + 2) << "the remap forces a second pass";
  EXPECT_EQ(shadow->counters.conquerResizes, resizes + 1);
  EXPECT_EQ(reader().notifications(Conquer::CONQUER_2).numNotifications.value(), 400u);
  EXPECT_EQ(reader().latestSequence(), 300u);

  // The reader stands on 150 after the next compaction back into conquer.1.
  consumedUpTo(149);
  maker->resize(Conquer::CONQUER_1, 300);
  std::vector<Notification> again;
  for (uint64_t s = 100; s <= 310; s += 2) again.push_back({s, uint32_t(s)});
  maker->fill(Conquer::CONQUER_1, again);
  maker->switchTo(Conquer::CONQUER_1, 99);
  ASSERT_TRUE(reader().findPosition());
  EXPECT_EQ(reader().currentPos(), 25u);  // 150 is entry 25 of 100, 102, ...
  EXPECT_EQ(reader().notifications(Conquer::CONQUER_1).numNotifications.value(), 300u);
}

TEST_F(Positions, ARemapThatMovesTheMappingIsCounted) {
  Mem::Local::forceMoveOnResizeIs(true);
  attachWith({1, 2, 3});
  consumedUpTo(0);
  ASSERT_TRUE(reader().findPosition());
  Mem::Local::forceMoveOnResizeIs(false);
  EXPECT_EQ(shadow->counters.conquerResizes, 1u);  // the first map of the whole file
  EXPECT_EQ(shadow->counters.conquerBaseMoves, 1u);
  EXPECT_EQ(reader().latestSequence(), 3u);
}

TEST_F(Positions, EveryIndexIsBoundByTheMappedCapacity) {
  attachWith({1, 2, 3}, 16);
  auto const& view = reader().notifications(Conquer::CONQUER_1);
  // conquer.2 was never active: only its header is mapped, and its view
  // admits no index.
  auto const& fresh = reader().notifications(Conquer::CONQUER_2);
  EXPECT_EQ(fresh.numNotifications, (Mem::VerU32{0xFFFFFFFFu, 0}));
  EXPECT_EQ(reasonOf([&] { fresh[0]; }),
            "Dovra::CorruptionDetectedException(\"ConquerReader::ConquerSlots::operator[] out-of-range index:0 "
            "max:0\")");
  EXPECT_EQ(reader().notifications(Conquer::CONQUER_1).numNotifications.value(), 16u);
  EXPECT_EQ(reasonOf([&] { view[16]; }),
            "Dovra::CorruptionDetectedException(\"ConquerReader::ConquerSlots::operator[] out-of-range index:16 "
            "max:16\")");
  EXPECT_EQ(view.sequence(2), 3u);
  EXPECT_EQ(view.slot(2), 3u);
}

// ---------------------------------------------------------------- initialize

TEST_F(Positions, InitializeRefusesDamagedHeadersAndRecordsWhy) {
  // The text is the start of the corruption file's; null: none written.
  Damage const cases[] = {
      {"bad magic in conquer.1", [](QueueMaker& m) { m.header(Conquer::CONQUER_1)->magic = 1; },
       "ConquerTable::validate() bad magic: 1"},
      {"bad version in conquer.2", [](QueueMaker& m) { m.header(Conquer::CONQUER_2)->version = 6; },
       "ConquerTable::validate() bad version: 6 conquer version: 7"},
      {"another writer's conquer.2", [](QueueMaker& m) { m.header(Conquer::CONQUER_2)->fenix = 0x00020004; },
       "ConquerTable::validate() bad fenix:20004 wanted:20003"},
      {"conquer.1 shorter than its capacity", [](QueueMaker& m) { m.announce(Conquer::CONQUER_1, 1000); },
       "ConquerTable::validate() bad shmem size:"},
      {"table id 2", [](QueueMaker& m) { m.header(Conquer::CONQUER_1)->currentTable = 2; },
       "ConquerTable::validate() bad tableId:2"},
      {"no fenix file", [this](QueueMaker&) { ::unlink(root->file("fenix").c_str()); }, nullptr},
      {"no conquer.2", [this](QueueMaker&) { ::unlink(root->file("conquer.2").c_str()); }, nullptr},
  };
  eachCase(cases, [&](Damage const& c) {
    maker->format();
    c.apply(*maker);
    Dovra::Platform::CaptureSink sink;
    EXPECT_FALSE(shadow->initialize());
    std::string const file = corruptionFile();
    if (c.text) {
      EXPECT_EQ(file.rfind(c.text, 0), 0u) << file;
      EXPECT_TRUE(sink.contains("ConquerReader::initialize() failed validation, reason: " + std::string(c.text)));
    } else {
      EXPECT_EQ(file, "");
    }
    EXPECT_FALSE(reader().connected);
    EXPECT_TRUE(map.reports.empty());
  });
}

TEST_F(Positions, InitializeNeedsAUsableWakeUpChannel) {
  // A directory whose socket path cannot fit a socket address.
  std::string const name = "t/" + std::string(100, 'x');
  Quipu::RootPath writerRoot(handler(), name, true);
  TestShadow far(name, &store, &map);
  EXPECT_FALSE(far.reader().initialized);
  try {
    far.reader().initialize();
    FAIL() << "no assertion";
  } catch (Dovra::AssertException const& e) {
    EXPECT_STREQ(e.what(), "ConquerReader::initialize(): ReaderKickSm not initialized");
  }
}

// ---------------------------------------------------------------- damage met after attach

TEST_F(Positions, DamageFoundWhilePositioningIsCorruptionNeverAWildRead) {
  Damage const cases[] = {
      {"a table id of 2",
       [](QueueMaker& m) {
         auto* c1 = m.header(Conquer::CONQUER_1);
         c1->switchIs({c1->generation + 1, 2});
       },
       "ConquerTable::getTable() bad tableId: 2"},
      {"a table id of all ones",
       [](QueueMaker& m) {
         auto* c1 = m.header(Conquer::CONQUER_1);
         c1->switchIs({c1->generation + 1, 0xFFFFFFFFu});
       },
       "ConquerTable::getTable() bad tableId: -1"},
      {"the other file shorter than its announced capacity",
       [](QueueMaker& m) {
         m.announce(Conquer::CONQUER_2, 5000);
         m.switchTo(Conquer::CONQUER_2);
       },
       "ConquerReader::doResize() requesting to map "},
      {"a capacity beyond what 32 bits address",
       [](QueueMaker& m) {
         m.announce(Conquer::CONQUER_2, 0xFFFFFFF0u);
         m.switchTo(Conquer::CONQUER_2);
       },
       "ConquerReader::doResize() requesting to map "},
      {"currentPos past the capacity",
       [](QueueMaker& m) {
         m.resize(Conquer::CONQUER_2, 40);
         m.fill(Conquer::CONQUER_2, {{5, 1}, {6, 2}});
         m.table(Conquer::CONQUER_2)->currentPosIs(41);
         m.switchTo(Conquer::CONQUER_2);
       },
       "ConquerReader::doResize() "},
      {"sequences going backwards",
       [](QueueMaker& m) {
         m.resize(Conquer::CONQUER_2, 40);
         m.fill(Conquer::CONQUER_2, {{5, 1}, {9, 2}, {7, 3}});
         m.switchTo(Conquer::CONQUER_2);
       },
       "ConquerReader::doResize() "},
      {"an entry below the one before, past what the reader consumed",
       [](QueueMaker& m) { m.append(2, 9); },
       "conquer.1 sequence:2 at position:3 not above the one before:3"},
      {"currentPos past the capacity of a file mapped before",
       [](QueueMaker& m) {
         auto* c1 = m.header(Conquer::CONQUER_1);
         m.table(Conquer::CONQUER_1)->currentPosIs(17);
         c1->switchIs({c1->generation + 1, 0});
       },
       "ConquerReader::ConquerSlots::operator[] out-of-range index:16 max:16"},
  };
  eachCase(cases, [&](Damage const& c) {
    attachWith({1, 2, 3});
    consumedUpTo(3);
    c.apply(*maker);
    std::string const reason = reasonOf([&] { reader().latestSequence(); });
    EXPECT_NE(reason.find(c.text), std::string::npos) << reason;
    // Consumption cannot get past it either, and reads nothing out of bounds.
    EXPECT_NE(reasonOf([&] { reader().conquer(); }), "no exception");
    if (reader().currentTableId() >= 2) {
      EXPECT_FALSE(reader().validateNotif());
    }
    // Nor does quiesced(), which is false while nothing past the damage was
    // applied (the file whose sequences go backwards had 5 and 9 applied
    // before 7 stopped consumption).
    if (shadow->counters.sequence() == 3) {
      EXPECT_FALSE(reader().quiesced());
    } else {
      EXPECT_NO_THROW(reader().quiesced());
    }
  });
}

TEST_F(Positions, AFileThatStaysShortWhileTheWriterSeemsBusyEndsInCorruption) {
  attachWith({1, 2, 3});
  consumedUpTo(3);
  ASSERT_TRUE(reader().findPosition());
  // The reader still stands on conquer.1 when the writer has switched away
  // from it and announces a capacity that conquer.1 does not hold: as far
  // as the reader can tell, the writer may be resizing that file right now.
  // It re-reads a bounded number of times, the fenix file telling it that
  // the writer is still the same, and then calls it corruption.
  maker->fill(Conquer::CONQUER_2, {{4, 1}});
  maker->switchTo(Conquer::CONQUER_2);
  maker->announce(Conquer::CONQUER_1, 5000);
  std::string const reason = reasonOf([&] { reader().doResize(); });
  EXPECT_NE(reason.find("conquer.1 stays shorter than its capacity of 5000 conquer notifications"), std::string::npos)
      << reason;
  EXPECT_NE(reason.find("attempts:" + std::to_string(TestShadow::Reader::RESIZE_ATTEMPTS)), std::string::npos)
      << reason;

  // A writer that restarted meanwhile is given up at once.
  SharedMem::FenixFile::write(handler(), root->path(), FENIX + 0x10000);
  std::string const restarted = reasonOf([&] { reader().doResize(); });
  EXPECT_NE(restarted.find("attempts:1"), std::string::npos) << restarted;

  // Positioned anew, the short file it is sent to is corruption at once.
  SharedMem::FenixFile::write(handler(), root->path(), FENIX);
  maker->announce(Conquer::CONQUER_2, 6000);
  EXPECT_NE(reasonOf([&] { reader().latestSequence(); }).find("ConquerReader::doResize() requesting to map "),
            std::string::npos);
}

}  // namespace
}  // namespace QueueReaderTest
