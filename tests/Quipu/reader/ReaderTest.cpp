// The plain table reader against a writer in the same process: attach and
// lifecycle, keyed lookup, slot reads, ordered walks with their hints, the
// safe slot read, and read anchors, through growth and shrink of the files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Mem/Atomics.h"
#include "ReaderFixture.h"

namespace ReaderTest {
namespace {

using Dovra::Platform::CaptureSink;

TEST_F(ReaderFixture, AttachFollowsTheWriterAndKeepsItsCountersAcrossDetach) {
  auto reader = makeReader();
  {
    CaptureSink sink;
    EXPECT_FALSE(reader->initialize()) << "no files yet";
    EXPECT_TRUE(sink.contains("QuipuReader::initialize() failed to attach to buckets"));
  }
  EXPECT_FALSE(corruptionFileExists());

  auto writer = makeWriter();
  for (uint32_t i = 0; i < 10; ++i) writer->write(record(i), true);
  handler().levelMaskIs(levelMask | 0x3);
  {
    CaptureSink sink;
    ASSERT_TRUE(reader->initialize());
    EXPECT_TRUE(sink.contains("QuipuReader::initialize() success " + root->path() + " capacity: 0 fenixId: " +
                              std::to_string(writer->fenixId())));
  }
  EXPECT_EQ(reader->capacity(), 0u) << "the slots are mapped on first use";
  EXPECT_TRUE(reader->initialize()) << "already attached";
  EXPECT_EQ(reader->fenixId(), writer->fenixId());
  EXPECT_EQ(reader->mountStatus(), 1);
  EXPECT_TRUE(reader->quiesced());
  EXPECT_EQ(reader->members(), 10u);
  EXPECT_EQ(reader->maxSize(), writer->maxSize());
  EXPECT_EQ(reader->type(), Quipu::QuipuType::reader);
  EXPECT_EQ(reader->minSize(), 0u);
  EXPECT_EQ(reader->sequence(), 0u);
  EXPECT_EQ(reader->quipuName(), TABLE);

  bool found = false;
  SelfCheckRecord out;
  EXPECT_EQ(*reader->lookup(IdKey{3}, found, &out), record(3));
  EXPECT_TRUE(found);
  EXPECT_EQ(reader->capacity(), writer->capacity());
  EXPECT_EQ(*reader->directLookup(IdKey{4}, found, nullptr), record(4));
  Quipu::ReaderCounters before = reader->readerCounters();
  EXPECT_EQ(before.slotResizes, 1u);
  EXPECT_EQ(before.bucketResizes, 1u);

  reader->detach();
  EXPECT_EQ(reader->mountStatus(), 0);
  EXPECT_EQ(reader->capacity(), 0u);
  EXPECT_EQ(reader->members(), 0u);
  {
    CaptureSink sink;
    handler().levelMaskIs(levelMask | (1u << 5));
    reader->detach();
    EXPECT_TRUE(sink.contains("QuipuReader::detach() already detached"));
  }
  ASSERT_TRUE(reader->initialize());
  EXPECT_EQ(reader->readerCounters(), before) << "detach and attach keep the statistics";
  EXPECT_EQ(*reader->lookup(IdKey{9}, found, nullptr), record(9));
}

// A reader whose slots file could not be attached (initialize refused it)
// maps the buckets on its first lookup all the same; lookups that end on an
// empty chain then answer "absent" without reading a slot header that is
// not there, however many follow.
TEST_F(ReaderFixture, LookupsAfterAFailedSlotAttachMissWithoutTheSlotHeader) {
  auto writer = makeWriter();
  auto reader = makeReader();
  ASSERT_TRUE(reader->initialize());
  bool found = true;
  reader->lookup(IdKey{1}, found, nullptr);
  EXPECT_FALSE(found);
  reader->detach();
  ASSERT_EQ(::unlink(file("slots").c_str()), 0);
  {
    CaptureSink sink;
    EXPECT_FALSE(reader->initialize());
    EXPECT_TRUE(sink.contains("QuipuReader::initialize() failed to attach to slots"));
  }
  for (uint32_t k = 0; k < 4; ++k) {
    found = true;
    SelfCheckRecord out = record(99);
    EXPECT_EQ(reader->lookup(IdKey{k}, found, &out), &reader->defaultValue());
    EXPECT_FALSE(found);
    EXPECT_EQ(out, reader->defaultValue());
  }
  EXPECT_GT(reader->numBuckets(), 0u) << "the buckets were mapped";
}

TEST_F(ReaderFixture, RefusesFilesOfAnotherWriterAndWritesTheCorruptionFile) {
  auto writer = makeWriter();
  auto reader = makeReader();
  // A fenix file naming no writer: no verdict on the files.
  SharedMem::FenixFile::write(handler(), root->path(), 0);
  EXPECT_FALSE(reader->initialize());
  EXPECT_FALSE(corruptionFileExists());
  // A fenix id other than the one the headers carry.
  SharedMem::FenixFile::write(handler(), root->path(), writer->fenixId() + 0x10000);
  CaptureSink sink;
  EXPECT_FALSE(reader->initialize());
  EXPECT_TRUE(sink.contains("QuipuReader::initialize() failed to validate buckets"));
  ASSERT_TRUE(corruptionFileExists());
  std::ifstream in(file("corruption-detected"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("BucketTable::validate() bad fenix:"), std::string::npos) << text;
  EXPECT_FALSE(reader->quiesced());
}

TEST_F(ReaderFixture, WritingOperationsAreRefused) {
  auto writer = makeWriter();
  auto reader = makeReader();
  ASSERT_TRUE(reader->initialize());
  Quipu::QuipuBase<IdKey, SelfCheckRecord, CheckOps>& table = *reader;
  SelfCheckRecord v = record(1);
  struct Case {
    char const* text;
    std::function<void()> call;
  };
  std::vector<Case> cases = {
      {"validate to read-only Quipu table", [&] { table.validate(); }},
      {"validateFiles to read-only Quipu table", [&] { table.validateFiles(); }},
      {"cleanup to read-only Quipu table", [&] { table.cleanup(); }},
      {"write to read-only Quipu table", [&] { table.write(v, true); }},
      {"remove to read-only Quipu table", [&] { table.remove(v.key(), nullptr); }},
      {"write to read-only Quipu table", [&] { table.directWrite(v.key()); }},
      {"write to read-only Quipu table", [&] { table.directUpdate(v.key()); }},
      {"write to read-only Quipu table", [&] { table.directCommit(); }},
  };
  for (auto const& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.text << ": nothing raised";
    } catch (Dovra::NoPermissionException const& e) {
      EXPECT_EQ(e.message(), c.text);
    }
  }
  EXPECT_THROW(table.writerCounters(), Dovra::UnimplementedException);
  EXPECT_THROW(table.clientQuiesced("x"), Dovra::UnimplementedException);
}

// Rounds of inserts, overwrites and removals that grow the table to
// thousands of entries and back: after each, every lookup and a whole walk
// agree with the model, and the reader maps what the writer has.
TEST_F(ReaderFixture, LookupsAndWalksAgreeWithTheWriterThroughGrowthAndShrink) {
  auto writer = makeWriter();
  auto reader = makeReader();
  ASSERT_TRUE(reader->initialize());
  Model model;
  std::minstd_rand random(5);
  uint32_t generation = 0;
  uint32_t most = 0, fewest = ~0u;
  for (uint32_t round = 0; round < 24; ++round) {
    bool growing = round % 8 < 4;
    for (uint32_t i = 0; i < 600; ++i) {
      uint32_t key = uint32_t(random() % 3000);
      if (growing || random() % 5 == 0) {
        SelfCheckRecord v(IdKey{key}, ++generation);
        writer->write(v, true);
        model[v.key()] = v;
      } else {
        writer->remove(IdKey{key}, nullptr);
        model.erase(IdKey{key});
      }
    }
    for (uint32_t key = 0; key < 3000; key += 3) {
      bool found = false;
      SelfCheckRecord out;
      auto it = model.find(IdKey{key});
      SelfCheckRecord const& got = *reader->lookup(IdKey{key}, found, &out);
      ASSERT_EQ(found, it != model.end()) << key;
      if (found) {
        EXPECT_EQ(out, it->second);
        EXPECT_EQ(got, it->second);
        EXPECT_NO_THROW(reader->validateVersionAnchor());
      } else {
        EXPECT_EQ(out, SelfCheckRecord()) << "a miss leaves the default value";
        EXPECT_EQ(reader->getCacheVersionAnchor().offset, Mem::VersionAnchor::UNSET);
      }
    }
    ASSERT_EQ(walk(*reader), values(model)) << "round " << round;
    EXPECT_EQ(reader->numBuckets(), writer->hashMap().numBuckets());
    EXPECT_EQ(reader->capacity(), writer->capacity());
    most = std::max(most, writer->capacity());
    fewest = std::min(fewest, writer->capacity());
  }
  EXPECT_GE(most, 4 * fewest) << "the slot file grew and shrank";
  EXPECT_EQ(reader->readerCounters().chainRestarts, 0u) << "nothing changed during a read";
}

// The key handed to next() may be the one in the very buffer the walk
// fills, and the hint may be stale after a remap: the walk still returns
// every present key once, in order.
TEST_F(ReaderFixture, NextWithTheKeyOfItsOwnBufferWalksCorrectlyWhileTheTableGrows) {
  auto writer = makeWriter();
  auto reader = makeReader();
  ASSERT_TRUE(reader->initialize());
  Model model;
  for (uint32_t i = 0; i < 40; ++i) {
    writer->write(record(i), true);
    model[IdKey{i}] = record(i);
  }
  SelfCheckRecord v;
  Quipu::IterHint hint;
  std::vector<SelfCheckRecord> seen;
  uint32_t added = 1000;
  for (bool more = reader->first(v, hint); more; more = reader->next(v.key(), v, hint)) {
    seen.push_back(v);
    // Keys added after the walk began may or may not be seen; the original
    // ones must all be.
    if (seen.size() <= 40) {
      for (int k = 0; k < 40; ++k) writer->write(record(added++), true);
    }
    ASSERT_LT(seen.size(), 4000u);
  }
  std::vector<SelfCheckRecord> original;
  for (auto const& s : seen) {
    if (s.key().id < 40) original.push_back(s);
  }
  EXPECT_EQ(original, values(model));
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_TRUE(HashMapTest::before(seen[i - 1].key(), seen[i].key()));
  EXPECT_GT(reader->readerCounters().slotResizes, 3u);
  // A lookup whose key lies in its own destination.
  bool found = false;
  SelfCheckRecord buffer = record(7, 99);
  reader->lookup(buffer.key(), found, &buffer);
  EXPECT_TRUE(found);
  EXPECT_EQ(buffer, record(7));
}

// A walk during which the writer changes the table between two steps, up to
// emptying it and filling it again: every step returns the table's first
// entry after the key it was given, as the table is at that step, whatever
// the writer grew, shrank (moving entries down), halved or doubled since the
// reader last mapped the files, and whatever became of the hinted slot. So
// every key present throughout the walk comes once, in order; a key the
// writer removed before the walk reached it and put back behind the walk's
// place does not. Each case runs with and without every remap moving its
// mapping.
TEST_F(ReaderFixture, EachStepOfAWalkReturnsTheFirstEntryAfterItsKeyWhateverTheWriterChangedBefore) {
  struct Table {
    Writer& writer;
    Model model;
    std::set<uint32_t> dropped;
    void put(SelfCheckRecord const& r) {
      writer.write(r, true);
      model[r.key()] = r;
    }
    void drop(IdKey const& k) {
      ASSERT_TRUE(writer.remove(k, nullptr)) << k.id;
      model.erase(k);
      dropped.insert(k.id);
    }
  };
  constexpr uint32_t FLOOR = 4;
  using Change = std::function<void(Table&, IdKey const& last)>;
  struct Case {
    char const* what;
    uint32_t keys;  // the table before the walk: keys 0 .. keys - 1
    std::map<size_t, Change> changes;  // by the step after which they come
    bool missesKeysPutBack;
  };
  std::vector<Case> const cases = {
      // What the growth test's readers meet between two cycles: the writer
      // removes every key down to FLOOR in descending order; the walk takes
      // a step over the nearly empty table; the writer writes 0 .. 999 in
      // ascending order. Keys 4 .. 999 were there when the walk began and
      // when it ended, but not throughout: those whose place the step
      // passed are not returned.
      {"emptied to the floor and filled to half again", 2000,
       {{700,
         [](Table& t, IdKey const&) {
           for (uint32_t k = 2000; k-- > FLOOR;) t.drop(IdKey{k});
         }},
        {701,
         [](Table& t, IdKey const&) {
           for (uint32_t k = 0; k < 1000; ++k) t.put(record(k, 2));
         }}},
       true},
      {"grown to sixteen times its size", 500,
       {{200,
         [](Table& t, IdKey const&) {
           for (uint32_t k = 500; k < 8000; ++k) t.put(record(k));
         }}},
       false},
      // The shrink moves the entry the walk stands on (its slot lies above
      // every count the file shrinks to) and releases its slot.
      {"shrunk to a few entries, the hinted one moved", 2000,
       {{1500,
         [](Table& t, IdKey const& last) {
           uint32_t const slot = slotOf(t.writer, last);
           ASSERT_GE(slot, 64u);
           Model const before = t.model;
           for (auto const& [k, v] : before) {
             if (!(k == last) && k.id >= FLOOR) t.drop(k);
           }
           ASSERT_LT(t.writer.capacity(), slot);
           ASSERT_LT(slotOf(t.writer, last), t.writer.capacity()) << "moved down";
         }}},
       false},
      // The freed slot heads the free list: the next new key takes it.
      {"the hinted entry removed and its slot taken by another key", 300,
       {{100,
         [](Table& t, IdKey const& last) {
           uint32_t const slot = slotOf(t.writer, last);
           t.drop(last);
           t.put(record(5000));
           ASSERT_EQ(slotOf(t.writer, IdKey{5000}), slot);
         }}},
       false},
      {"every entry rewritten, the hinted one removed and put back", 300,
       {{150,
         [](Table& t, IdKey const& last) {
           Model const before = t.model;
           for (auto const& [k, v] : before) t.put(record(k.id, 3));
           t.drop(last);
           t.put(record(last.id, 4));
         }}},
       false},
  };
  for (bool moves : {false, true}) {
    for (Case const& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (moves ? ", every remap moving" : ""));
      Mem::Local::forceMoveOnResizeIs(moves);
      auto writer = makeWriter();
      auto reader = makeReader();
      ASSERT_TRUE(reader->initialize());
      Table table{*writer, {}, {}};
      for (uint32_t k = 0; k < c.keys; ++k) table.put(record(k));
      Model const initial = table.model;
      std::multiset<uint32_t> seen;
      SelfCheckRecord v;
      Quipu::IterHint hint;
      ASSERT_TRUE(reader->first(v, hint));
      ASSERT_EQ(v, table.model.begin()->second);
      for (size_t step = 1;; ++step) {
        seen.insert(v.key().id);
        IdKey const last = v.key();
        if (auto change = c.changes.find(step); change != c.changes.end()) {
          change->second(table, last);
          if (HasFatalFailure()) return;
        }
        auto const expected = table.model.upper_bound(last);
        bool const more = reader->next(v.key(), v, hint);
        ASSERT_EQ(more, expected != table.model.end()) << "after " << last.id << ", step " << step;
        if (!more) break;
        ASSERT_EQ(v, expected->second) << "after " << last.id << ", step " << step;
        ASSERT_LT(step, 20000u);
      }
      ASSERT_GT(seen.size(), c.changes.rbegin()->first) << "every change came before the walk's end";
      EXPECT_EQ(reader->capacity(), writer->capacity()) << "the reader followed the writer's counts";
      EXPECT_EQ(reader->numBuckets(), writer->hashMap().numBuckets());
      size_t putBackMissed = 0;
      for (auto const& [k, r] : initial) {
        if (table.dropped.count(k.id) == 0) {
          EXPECT_EQ(seen.count(k.id), 1u) << "key " << k.id << ", present throughout";
        } else if (table.model.count(k) != 0 && seen.count(k.id) == 0) {
          ++putBackMissed;
        }
      }
      EXPECT_EQ(putBackMissed > 0, c.missesKeysPutBack) << putBackMissed;
      reader->detach();
      writer->cleanup();
    }
  }
}

TEST_F(ReaderFixture, NextContinuesFromTheHintOnlyWhileTheHintedSlotStands) {
  auto writer = makeWriter();
  auto reader = makeReader();
  ASSERT_TRUE(reader->initialize());
  Model model;
  for (uint32_t i = 0; i < 50; ++i) {
    writer->write(record(i), true);
    model[IdKey{i}] = record(i);
  }
  ASSERT_EQ(walk(*reader), values(model));
  EXPECT_EQ(reader->readerCounters().slowNexts, 0u) << "an unchanged table is walked from hints alone";

  SelfCheckRecord v;
  Quipu::IterHint hint;
  ASSERT_TRUE(reader->first(v, hint));
  auto second = std::next(model.begin());
  // The hinted entry is rewritten: its status changes, next searches again.
  writer->write(SelfCheckRecord(v.key(), 2), true);
  ASSERT_TRUE(reader->next(v.key(), v, hint));
  EXPECT_EQ(v, second->second);
  EXPECT_EQ(reader->readerCounters().slowNexts, 1u);
  // The start hint always searches; so does a key no longer present.
  IdKey gone = std::next(second)->first;
  SelfCheckRecord after = std::next(second, 2)->second;
  writer->remove(gone, nullptr);
  Quipu::IterHint fresh;
  ASSERT_TRUE(reader->next(gone, v, fresh));
  EXPECT_EQ(v, after);
  EXPECT_EQ(reader->readerCounters().slowNexts, 2u);
  // After the last entry: false, the anchor reset.
  Quipu::IterHint last;
  EXPECT_FALSE(reader->next(std::prev(model.end())->first, v, last));
  EXPECT_EQ(reader->getCacheVersionAnchor().offset, Mem::VersionAnchor::UNSET);
}

// A shrink releases a slot, a growth formats it again, and a new entry's
// status in it climbs through the same values as the old one's: neither an
// anchor nor a hint taken on the old entry may take the new one for it.
TEST_F(ReaderFixture, AnchorsAndHintsDoNotConfirmAnotherEntryAfterShrinkAndRegrowth) {
  auto writer = makeWriter();
  auto reader = makeReader();
  ASSERT_TRUE(reader->initialize());
  uint32_t const low = writer->capacity();
  Model model;
  for (uint32_t i = 0; i < 4 * low; ++i) {
    writer->write(record(i), true);
    model[IdKey{i}] = record(i);
  }
  // An entry in the upper half, still in its first status.
  IdKey upper{~0u};
  uint32_t slot = 0;
  for (auto const& [k, v] : model) {
    slot = slotOf(*writer, k);
    if (slot >= 2 * low && writer->slotTable().slots()[slot]->status == 5) {
      upper = k;
      break;
    }
  }
  ASSERT_NE(upper.id, ~0u);
  bool found = false;
  ASSERT_TRUE((reader->lookup(upper, found, nullptr), found));
  Mem::VersionAnchor const anchor = reader->slotTable().readAnchor();
  EXPECT_NO_THROW(reader->validateVersionAnchor());
  // A walk standing on `upper`, with its hint.
  SelfCheckRecord v;
  Quipu::IterHint hint;
  for (bool more = reader->first(v, hint); more && !(v.key() == upper); more = reader->next(v.key(), v, hint)) {
  }
  ASSERT_EQ(v.key(), upper);
  Quipu::IterHint const standing = hint;
  SelfCheckRecord const successor = std::next(model.find(upper))->second;

  // Shrink to the smallest file, then grow again until another key sits in
  // that slot under the very status the anchor and the hint recorded.
  for (auto const& [k, r] : model) writer->remove(k, nullptr);
  ASSERT_LT(writer->capacity(), slot);
  uint32_t id = 100000;
  IdKey other{0};
  while (true) {
    writer->write(record(id), true);
    if (slotOf(*writer, IdKey{id}) == slot) {
      other = IdKey{id};
      break;
    }
    ASSERT_LT(id++, 100000 + 16 * low);
  }
  ASSERT_EQ(writer->slotTable().slots()[slot]->status, anchor.version) << "the status repeats";
  EXPECT_THROW(reader->validateVersionAnchor(), Mem::VersionMismatchException);
  EXPECT_THROW(anchor.validate(), Mem::VersionMismatchException);

  // The walk goes on after `upper` in table order, not after `other`, also
  // when the reader has seen the new counts already (no remap then tells
  // the step to search again).
  writer->write(successor, true);
  while (writer->members() < 4 * low) writer->write(record(++id), true);
  ASSERT_EQ(writer->slotTable().slots()[slot]->status, anchor.version);
  ASSERT_GE(writer->hashMap().numBuckets(), standing.bucket + 1);
  reader->getValue(0, v, nullptr);
  uint32_t const slowBefore = reader->readerCounters().slowNexts;
  hint = standing;
  ASSERT_TRUE(reader->next(upper, v, hint));
  Model now;
  for (uint32_t k = 100000; k <= id; ++k) now[IdKey{k}] = record(k);
  now[successor.key()] = successor;
  auto expected = now.upper_bound(upper);
  ASSERT_NE(expected, now.end());
  EXPECT_EQ(v, expected->second);
  EXPECT_EQ(reader->readerCounters().slowNexts, slowBefore + 1) << "the hint was not trusted";
}

// An anchor survives a remap the reader can prove harmless (one growth) and
// is dropped by one it cannot explain (two count changes seen at once).
TEST_F(ReaderFixture, AnAnchorIsCarriedOverOneGrowthButNotOverChangesItDidNotSee) {
  auto writer = makeWriter();
  auto reader = makeReader();
  ASSERT_TRUE(reader->initialize());
  uint32_t const low = writer->capacity();
  for (uint32_t i = 0; i < low; ++i) writer->write(record(i), true);
  bool found = false;
  SelfCheckRecord v;
  ASSERT_TRUE((reader->lookup(IdKey{1}, found, nullptr), found));
  Mem::VersionAnchor& kept = reader->slotTable().secondAnchor();
  kept = reader->slotTable().readAnchor();
  writer->write(record(low), true);  // one growth
  ASSERT_EQ(writer->capacity(), 2 * low);
  EXPECT_THROW(kept.validate(), Mem::VersionMismatchException) << "not before the reader has seen the change";
  EXPECT_TRUE(reader->getValue(slotOf(*writer, IdKey{2}), v, nullptr));  // remaps
  EXPECT_NO_THROW(kept.validate()) << "carried over the single growth";
  EXPECT_NO_THROW(reader->validateVersionAnchor());

  for (uint32_t i = low + 1; i <= 4 * low; ++i) writer->write(record(i), true);  // two more growths
  ASSERT_EQ(writer->capacity(), 8 * low);
  EXPECT_TRUE(reader->getValue(slotOf(*writer, IdKey{2}), v, nullptr));
  EXPECT_EQ(kept.offset, Mem::VersionAnchor::NO_SLOT) << "two changes at once may have released the slot";
  EXPECT_THROW(kept.validate(), Mem::VersionMismatchException);
  kept.reset();
}

TEST_F(ReaderFixture, GetValueAndSafeValueReadSlotsByIndex) {
  auto writer = makeWriter();
  auto reader = makeReader();
  SelfCheckRecord v, d = record(77);
  {
    CaptureSink sink;
    handler().levelMaskIs(levelMask | (1u << 5));
    EXPECT_FALSE(reader->safeValue(0, &v, &d)) << "detached";
    EXPECT_TRUE(sink.contains("QuipuReader::safeValue() slotIndex:0 shmemCapacity:0, returning not found"));
    EXPECT_EQ(d, record(77)) << "untouched";
  }
  ASSERT_TRUE(reader->initialize());
  for (uint32_t i = 0; i < 10; ++i) writer->write(record(i), true);
  uint32_t const s3 = slotOf(*writer, IdKey{3});
  EXPECT_TRUE(reader->safeValue(s3, &v, &d)) << "beyond the reader's mapping: remaps and reads";
  EXPECT_EQ(v, record(3));
  EXPECT_NO_THROW(reader->validateVersionAnchor());
  EXPECT_TRUE(reader->safeValue(s3, nullptr, nullptr)) << "the status alone";
  uint32_t const cap = writer->capacity();
  {
    CaptureSink sink;
    handler().levelMaskIs(levelMask | (1u << 5));
    EXPECT_FALSE(reader->safeValue(cap, &v, &d));
    EXPECT_TRUE(sink.contains("QuipuReader::safeValue() slotIndex:" + std::to_string(cap) +
                              " shmemCapacity:" + std::to_string(cap) + ", returning not found"));
  }
  EXPECT_EQ(d, record(77));
  uint32_t const freeSlot = cap - 1;
  EXPECT_FALSE(reader->safeValue(freeSlot, &v, &d));
  EXPECT_EQ(d, SelfCheckRecord()) << "an empty slot gives the default value";
  EXPECT_EQ(reader->getCacheVersionAnchor().offset, Mem::VersionAnchor::UNSET);
  d = record(77);
  EXPECT_FALSE(reader->getValue(freeSlot, v, &d));
  EXPECT_EQ(d, SelfCheckRecord());
  EXPECT_TRUE(reader->getValue(s3, v, nullptr));
  EXPECT_EQ(v, record(3));
  EXPECT_FALSE(reader->getValue(cap + 5, v, nullptr)) << "beyond the writer's slots";

  // A slot the writer is rewriting is read from the lookaside slot, every
  // copy counted.
  auto& header = *writer->slotTable().header();
  auto& slot = *writer->slotTable().slots()[s3];
  std::memcpy(Table::valueBytes(header.lookaside), &static_cast<SelfCheckRecord const&>(record(3, 5)),
              sizeof(SelfCheckRecord));
  header.lookaside.rhash = slot.rhash;
  uint32_t const lookasides = reader->readerCounters().lookasideReads;
  Table::storeStatus(slot, slot.status + 2);
  EXPECT_TRUE(reader->safeValue(s3, &v, nullptr));
  EXPECT_EQ(v, record(3, 5));
  bool found = false;
  EXPECT_EQ(*reader->lookup(IdKey{3}, found, nullptr), record(3, 5));
  EXPECT_EQ(reader->readerCounters().lookasideReads, lookasides + 2);

  // An index past the writer's count, however far: not found.
  Table::storeStatus(slot, slot.status + 2);
  handler().levelMaskIs(levelMask | (1u << 5));
  CaptureSink sink;
  auto view = reader->slotTable().slots();
  EXPECT_FALSE(reader->safeValue(view.numSlots + 100, &v, nullptr));
  EXPECT_TRUE(sink.contains("shmemCapacity:"));
}

// Damage a lookup meets raises the text of the check that finds it, as the
// protocol's attempt makes them, whether the lookup would otherwise end on
// its common path or not; with the damage undone the same lookup answers
// again.
TEST_F(ReaderFixture, EachCheckOfALookupRaisesItsOwnText) {
  auto writer = makeWriter();
  for (uint32_t k = 0; k < 200; ++k) writer->write(record(k), true);
  auto reader = makeReader();
  ASSERT_TRUE(reader->initialize());
  bool found = false;
  reader->lookup(IdKey{0}, found, nullptr);  // maps the files
  uint32_t const n = reader->numBuckets();
  auto bucketOf = [&](IdKey const& k) { return CheckOps::hash(k) & (n - 1); };
  auto rhashOf = [](IdKey const& k) { return Dovra::Util::reverse(CheckOps::hash(k)); };

  IdKey const key{7};
  uint32_t const s = slotOf(*writer, key);
  uint32_t const b = bucketOf(key);
  Table::Slot& slot = const_cast<Table::Slot&>(*writer->slotTable().slots()[s]);
  // A key of another bucket, an absent key after `key` in its bucket, and an
  // empty bucket with an absent key of its own.
  uint32_t other = 1000;
  while (Reader::belongs(CheckOps::hash(IdKey{other}), b, n)) ++other;
  uint32_t after = 1000;
  while (bucketOf(IdKey{after}) != b || rhashOf(IdKey{after}) <= rhashOf(key)) ++after;
  uint32_t inEmpty = 1000;
  while (reader->bucketTable()[bucketOf(IdKey{inEmpty})]->loadAtomic().ref < Reader::CONTINUE) ++inEmpty;
  uint32_t const empty = bucketOf(IdKey{inEmpty});
  ASSERT_LT(rhashOf(key), 0xFFFFFFFFu);
  ASSERT_GT(rhashOf(key), 0u);

  std::string const bucketsFile = file("buckets");
  uint64_t const emptyAt = Quipu::BucketTable::HEADER_SIZE + uint64_t(Quipu::BucketTable::LINK_SIZE) * empty;
  Quipu::SlotLink const emptyLink = reader->bucketTable()[empty]->loadAtomic();
  auto& header = *writer->slotTable().header();
  struct Case {
    char const* what;
    uint32_t sought;
    std::function<void()> damage;
    std::string text;
  };
  std::vector<Case> const cases = {
      {"an unoccupied slot on a stable link", key.id,
       [&] { Table::storeStatus(slot, slot.status & ~Table::OCCUPIED); },
       "QuipuReader::doLookup() slot:" + std::to_string(s) + " not marked as occupied key:7"},
      {"a key of another bucket", key.id, [&] { std::memcpy(Table::valueBytes(slot), &other, sizeof other); },
       "QuipuReader::doLookup() corrupt key detected key:" + std::to_string(other) +
           " bucketIndex:" + std::to_string(b)},
      {"an rhash that is not its key's", key.id, [&] { slot.rhash = rhashOf(key) - 1; },
       "QuipuReader::doLookup() slot:" + std::to_string(s) + " rhash:" + std::to_string(rhashOf(key) - 1) +
           " does not match key:7"},
      {"a slot linked to itself", after,
       [&] { slot.next.storeAtomic(Quipu::SlotLink(slot.next.version + 4, s)); },
       "QuipuReader::doLookup() hash chain cycle detected, slotCount:"},
      {"a marker to a bucket beyond the count", inEmpty,
       [&] { pokeWord(bucketsFile, emptyAt, Quipu::SlotLink(emptyLink.version + 4, Reader::CONTINUE | (n + 3)).word()); },
       "BucketReader::operator[] out-of-range, index:" + std::to_string(n + 3)},
      {"a rewrite whose lookaside slot holds another key's", key.id,
       [&] {
         SelfCheckRecord const foreign = record(other, 3);
         std::memcpy(Table::valueBytes(header.lookaside), &foreign, sizeof foreign);
         header.lookaside.rhash = rhashOf(IdKey{other});
         Table::storeStatus(slot, slot.status + 2);
       },
       "QuipuReader::doLookup() slot:" + std::to_string(s) + " has LOOKASIDE set but the lookaside slot holds"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    Table::Slot const saved = slot;
    c.damage();
    try {
      reader->lookup(IdKey{c.sought}, found, nullptr);
      ADD_FAILURE() << "no exception";
    } catch (Dovra::CorruptionDetectedException const& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
    slot.next.storeAtomic(saved.next);
    slot.rhash = saved.rhash;
    std::memcpy(Table::valueBytes(slot), Table::valueBytes(saved), sizeof(SelfCheckRecord));
    Table::storeStatus(slot, saved.status);
    pokeWord(bucketsFile, emptyAt, emptyLink.word());
    SelfCheckRecord out;
    EXPECT_EQ(*reader->lookup(key, found, &out), record(7));
    EXPECT_TRUE(found);
    EXPECT_FALSE(*reader->lookup(IdKey{c.sought == key.id ? after : c.sought}, found, nullptr) == record(7));
    EXPECT_FALSE(found);
  }
  EXPECT_EQ(reader->readerCounters().chainRestarts, 0u) << "no link changed while a lookup read";
}

// The walk's bucket order and the successors verifyNextBucket accepts.
TEST(ReaderWalkOrder, BucketsFollowInBitReversedOrderAndResizesAreTolerated) {
  std::vector<uint32_t> order;
  for (uint32_t b = 0, i = 0; i < 8; ++i, b = Reader::successor(b, 3)) order.push_back(b);
  EXPECT_EQ(order, (std::vector<uint32_t>{0, 4, 2, 6, 1, 5, 3, 7}));
  EXPECT_EQ(Reader::successor(7, 3), 0u);
  EXPECT_EQ(Reader::successor(0, 1), 1u);
  EXPECT_EQ(Reader::successor(1, 1), 0u);
  EXPECT_EQ(Reader::successor(0x7FFFFFFFu, 31), 0u);

  struct Case {
    uint32_t h, b, n;
    bool belongs;
  };
  for (Case c : std::vector<Case>{{13, 5, 8, true},       // 13 mod 8
                                  {13, 1, 8, true},       // 13 mod 4 (halved)
                                  {13, 13, 8, true},      // 13 mod 16 (doubled)
                                  {13, 6, 8, false},
                                  {29, 13, 16, true},     // 29 mod 16
                                  {6, 3, 8, false},
                                  {0x80000001u, 1, 0x80000000u, true},
                                  {5, 0, 1, true},        // n 1: the halved modulus is skipped
                                  {5, 1, 2, true}}) {
    EXPECT_EQ(Reader::belongs(c.h, c.b, c.n), c.belongs) << c.h << " in " << c.b << " of " << c.n;
  }
}

}  // namespace
}  // namespace ReaderTest
