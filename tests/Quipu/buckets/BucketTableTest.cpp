// The "buckets" file: format, attach, adopt and re-format round trips, the
// writer's and the readers' resizes and bounds, damaged headers and files.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "BucketFixture.h"
#include "Dovra/Exception.h"
#include "support/Reasons.h"

namespace {

using namespace BucketTest;
using Quipu::BucketTable;
using Link = Quipu::BucketTable::Link;

// Gives a versioned count in the text form the messages use, version in hex and value in decimal,
// so {0x1c, 3} becomes "1c:3".
std::string verText(Mem::VerU32 v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

TEST_F(BucketFile, WriterFormatsANewFileAndAReaderMapsIt) {
  Dovra::Platform::CaptureSink sink;
  // The level mask is widened around the attach only, because the sink checks further down look
  // for messages logged during it.
  handler().levelMaskIs(0x3ff);
  // This local w hides the fixture's member of the same name, which stays null here. Tests that
  // call attachBoth() use the members instead.
  auto w = writer();
  EXPECT_FALSE(w->attach(FENIX));
  handler().levelMaskIs(1);

  // The bytes on file, in their documented places.
  auto const* bytes = reinterpret_cast<unsigned char const*>(w->header());
  EXPECT_EQ(std::memcmp(bytes, "QUIPUBKT", 8), 0);
  // Twelve words span 48 bytes: the 32-byte header and two buckets of 8 bytes. Word i lies at byte
  // 4 * i, so the count's version and value are words 4 and 5 (bytes 16 and 20), and bucket 0
  // starts at word 8 (byte 32).
  uint32_t words[12];
  std::memcpy(words, bytes, sizeof words);
  EXPECT_EQ(words[2], 2u);                              // version
  EXPECT_EQ(words[3], FENIX);                           // fenix
  EXPECT_EQ(words[4], 0u);                              // count version
  EXPECT_EQ(words[5], 2u);                              // count
  EXPECT_EQ(words[6], static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(words[8], 4u);                              // bucket 0 {4, 0x80000001}
  EXPECT_EQ(words[9], 0x80000001u);
  EXPECT_EQ(words[10], 4u);                             // bucket 1 {4, 0xFFFFFFFF}
  EXPECT_EQ(words[11], 0xFFFFFFFFu);
  EXPECT_EQ(w->numBuckets(), 2u);
  EXPECT_EQ(w->bucketBits(), 1u);
  EXPECT_EQ(w->region().memSize(), 48u);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(sink.contains("BucketWriter::attach() to new file " + file()));
  // The magic is printed as one little-endian 64-bit number, so the file's first byte, 'Q' (0x51),
  // shows up as the last two hex digits.
  EXPECT_TRUE(sink.contains("BucketTable::Header()  magic:544b425550495551 version:2 fenix:10002 numBuckets:0:2"));

  auto r = reader();
  EXPECT_EQ(verText(r->numBuckets()), "0:0");
  ASSERT_TRUE(r->attach());
  // The marker text proves that validate() writes the reason only when it fails. A wanted fenix of
  // 0 matches whatever the header holds.
  std::string reason = "untouched";
  EXPECT_TRUE(r->validate(FENIX, reason));
  EXPECT_TRUE(r->validate(0, reason));
  EXPECT_EQ(reason, "untouched");
  EXPECT_FALSE(r->validate(FENIX + 1, reason));
  EXPECT_EQ(reason, "BucketTable::validate() bad fenix:10002 wanted:10003");

  // Only the header is mapped until the first doResize.
  EXPECT_EQ(verText(r->numBuckets()), "ffffffff:0");
  // The bound is tested against the count, while the "max" in the message is the count minus one
  // in 32-bit arithmetic: 2 buckets give 1, and 0 buckets wrap to 4294967295. That is why index 0
  // is refused under such a large maximum.
  EXPECT_EQ(reasonOf([&] { (*r)[0]; }),
            "Dovra::CorruptionDetectedException(\"BucketReader::operator[] out-of-range, index:0 max:4294967295\")");
  // The local count ffffffff:0 differs from the header's 0:2, so the first call maps the buckets
  // and returns true. The second finds equal counts, returns false and leaves the resize counter
  // at 1.
  EXPECT_TRUE(r->doResize());
  EXPECT_FALSE(r->doResize()) << "nothing changed: no remap";
  EXPECT_EQ(verText(r->numBuckets()), "0:2");
  EXPECT_EQ(r->bucketBits(), 1u);
  EXPECT_EQ((*r)[0]->loadAtomic(), Link(4, 0x80000001u));
  EXPECT_EQ((*r)[1]->loadAtomic(), Link(4, 0xFFFFFFFFu));
  EXPECT_EQ(readerCounters.word(4), 1u);
  EXPECT_NO_THROW(r->checkResize());
}

TEST_F(BucketFile, SameFenixIsAdoptedAndAnythingElseReformatted) {
  auto w = writer();
  ASSERT_FALSE(w->attach(FENIX));
  // Three doublings take 2 buckets to 4, 8 and 16, each raising the count's version by one, hence
  // 3:16 below.
  for (int i = 0; i < 3; ++i) grow(*w);  // 16 buckets
  // grow() writes only the buckets it adds, so buckets 0 and 1 still hold their formatted values.
  // Without this fill the pattern check after adoption would fail on those two.
  fillPattern(*w);
  EXPECT_EQ(verText(w->header()->numBuckets), "3:16");
  EXPECT_EQ(writerCounters.bucketResizes, 3u);
  w.reset();

  // A restarted writer (count 0 again) keeps the file, its count and buckets.
  Dovra::Platform::CaptureSink sink;
  handler().levelMaskIs(0x3ff);
  auto again = writer();
  // attach() returns false both for a new file and for an adopted one; true is kept for replacing
  // a file that was already there, as the re-format cases below show.
  EXPECT_FALSE(again->attach(FENIX));
  handler().levelMaskIs(1);
  EXPECT_TRUE(sink.contains("BucketWriter::attach() to existing " + file() + "numBuckets: 3:16"));
  EXPECT_EQ(again->numBuckets(), 16u);
  EXPECT_EQ(again->bucketBits(), 4u);
  EXPECT_EQ(again->region().size(), 32u + 8 * 16);
  for (uint32_t b = 0; b < 16; ++b) EXPECT_EQ((*again)[b]->ref, pattern(b));

  // Growing and shrinking raise the count's version by one each.
  grow(*again);
  shrink(*again);
  // From 3:16, growing gives 4:32 and shrinking gives 5:16. The version does not return with the
  // size, so a reader that mapped 3:16 can still tell that the count has changed.
  EXPECT_EQ(verText(again->header()->numBuckets), "5:16");

  // A detached writer re-attaches at its last count's size first.
  again->detach();
  EXPECT_EQ(again->header(), nullptr);
  // numBuckets() survives the detach although the header pointer is gone. The count is what sizes
  // the next mapping.
  EXPECT_EQ(again->numBuckets(), 16u);
  EXPECT_FALSE(again->attach(FENIX));
  EXPECT_EQ(again->numBuckets(), 16u);

  // Another writer's valid file is formatted anew.
  sink.clear();
  handler().levelMaskIs(0x3ff);
  EXPECT_TRUE(again->attach(FENIX + 1));
  handler().levelMaskIs(1);
  EXPECT_TRUE(sink.contains("BucketWriter::attach() re-formatted " + file()));
  EXPECT_EQ(again->header()->fenix, FENIX + 1);
  EXPECT_EQ(verText(again->header()->numBuckets), "0:2");
  EXPECT_EQ(again->numBuckets(), 2u);
  EXPECT_EQ(again->region().memSize(), 48u) << "a new file, not the old one cut";

  // So is a file of the same fenix whose header is damaged.
  again->header()->version = 3;
  // The damage is written through the live mapping, and attach() is called without a detach first,
  // so it has to cope with a writer that is still attached.
  EXPECT_TRUE(again->attach(FENIX + 1));
  EXPECT_EQ(again->header()->version, 2u);
  // After two re-formats, no temporary file carrying this process's id may be left beside the
  // table.
  EXPECT_EQ(::access((file() + ".tmp." + std::to_string(::getpid())).c_str(), F_OK), -1);
}

TEST_F(BucketFile, ReformatLeavesReadersTheOldFileWhole) {
  auto w = writer();
  ASSERT_FALSE(w->attach(FENIX));
  while (w->numBuckets() < 2048) grow(*w);  // 16 KiB of buckets, several pages
  fillPattern(*w);
  auto r = reader();
  ASSERT_TRUE(r->attach());
  ASSERT_TRUE(r->doResize());

  // The reader's mapping must keep the old file alive. Had the file been cut to 48 bytes in place,
  // the reader's pages past the first would have lost their backing and touching them would raise
  // SIGBUS; 2048 buckets take 16384 bytes, enough to reach such pages.
  EXPECT_TRUE(w->attach(FENIX + 1));

  // The old reader still reads every bucket of the file it maps, and its
  // count did not change under it.
  for (uint32_t b = 0; b < 2048; ++b) ASSERT_EQ((*r)[b]->loadAtomic().ref, pattern(b)) << b;
  // The reader compares its count with the header in its own mapping, which is still the old
  // file's. It therefore sees no change and keeps validating under the old fenix; only a fresh
  // attach finds the new file.
  EXPECT_NO_THROW(r->checkResize());
  EXPECT_FALSE(r->doResize());
  std::string reason;
  EXPECT_TRUE(r->validate(FENIX, reason)) << reason;

  // A reader that attaches now sees the new file.
  auto late = reader();
  ASSERT_TRUE(late->attach());
  EXPECT_TRUE(late->validate(FENIX + 1, reason)) << reason;
  ASSERT_TRUE(late->doResize());
  EXPECT_EQ(late->numBuckets().value(), 2u);
}

TEST_F(BucketFile, BucketAccessIsBoundedByTheMappedCount) {
  auto w = writer();
  EXPECT_EQ(reasonOf([&] { (*w)[0]; }),
            "Dovra::CorruptionDetectedException(\"BucketWriter::operator[] out-of-range, index:0 max:4294967295\")");
  ASSERT_FALSE(w->attach(FENIX));
  EXPECT_EQ(reasonOf([&] { (*w)[2]; }),
            "Dovra::CorruptionDetectedException(\"BucketWriter::operator[] out-of-range, index:2 max:1\")");
  // The largest 32-bit index checks that the bound test does not wrap round and let it through.
  EXPECT_EQ(reasonOf([&] { (*w)[0xFFFFFFFFu]; }),
            "Dovra::CorruptionDetectedException(\"BucketWriter::operator[] out-of-range, index:4294967295 max:1\")");
  // Bucket b lies at byte 32 + 8 * b, so bucket 1 is at 40.
  EXPECT_EQ(reinterpret_cast<char*>((*w)[1]) - reinterpret_cast<char*>(w->header()), 40);

  auto r = reader();
  ASSERT_TRUE(r->attach());
  ASSERT_TRUE(r->doResize());
  grow(*w);
  // Until the reader remaps, its bound is the count it mapped.
  EXPECT_EQ(reasonOf([&] { (*r)[2]; }),
            "Dovra::CorruptionDetectedException(\"BucketReader::operator[] out-of-range, index:2 max:1\")");
  w->detach();
  // After a detach the bound is that of an empty mapping, even though numBuckets() still reports
  // the last count.
  EXPECT_EQ(reasonOf([&] { (*w)[0]; }),
            "Dovra::CorruptionDetectedException(\"BucketWriter::operator[] out-of-range, index:0 max:4294967295\")");
  r->detach();
  EXPECT_EQ(reasonOf([&] { (*r)[0]; }),
            "Dovra::CorruptionDetectedException(\"BucketReader::operator[] out-of-range, index:0 max:4294967295\")")
      << "a detached reader maps nothing";
}

TEST_F(BucketFile, ReaderFollowsTheWritersCount) {
  // An ASSERT inside attachBoth() returns only from that helper. The wrapper stops the test as
  // well, before it uses a null w or r.
  ASSERT_NO_FATAL_FAILURE(attachBoth());

  grow(*w);
  // checkResize() only reports the mismatch and does not remap; the reader has to call doResize()
  // before the check passes again.
  EXPECT_EQ(reasonOf([&] { r->checkResize(); }),
            "Dovra::CorruptionDetectedException(\"BucketReader::compareNumBuckets() found mismatch, local "
            "numBuckets:0:2 header numBuckets:1:4\")");
  EXPECT_TRUE(r->doResize());
  EXPECT_NO_THROW(r->checkResize());
  EXPECT_EQ(r->numBuckets().value(), 4u);
  EXPECT_EQ((*r)[3]->loadAtomic().ref, pattern(3));

  // Forced moves: every remap of either side moves its mapping.
  Mem::Local::forceMoveOnResizeIs(true);
  // The writer goes from 4 to 8, 16 and back to 8 buckets while the reader stays at 4. A single
  // doResize() then takes the reader straight to the latest count, without visiting 16.
  grow(*w);
  grow(*w);
  shrink(*w);
  EXPECT_EQ(writerCounters.bucketResizes, 4u);
  // Four resizes but three remaps: the first grow ran before moves were forced, and its mapping
  // stayed in place.
  EXPECT_EQ(writerCounters.bucketRemaps, 3u);
  EXPECT_TRUE(r->doResize());
  EXPECT_EQ(r->numBuckets().value(), 8u);
  EXPECT_EQ(r->bucketBits(), 3u);
  // The three are the first mapping in attachBoth(), the step to 4 buckets and the step to 8. Only
  // the last ran with forced moves, so the base moved once.
  EXPECT_EQ(readerCounters.bucketResizes, 3u);
  EXPECT_EQ(readerCounters.bucketBaseMoves, 1u);
  EXPECT_EQ(readerCounters.word(5), 1u);
  for (uint32_t b = 0; b < 8; ++b) EXPECT_EQ((*r)[b]->loadAtomic().ref, pattern(b));
}

TEST_F(BucketFile, FailedResizesKeepTheOldMapping) {
  ASSERT_NO_FATAL_FAILURE(attachBoth());

  // The argument arms one failure: the next allocation is refused and later ones succeed, which is
  // why the grow() below works without a reset.
  Mem::Local::failAllocations(1);
  EXPECT_EQ(reasonOf([&] { w->resize(4); }),
            "Dovra::MemoryResourceException(\"BucketWriter::resize() failed shmem " + file() +
                " from 2 to 4 buckets, needed 64 bytes. Reason: injected allocation failure\")");
  EXPECT_EQ(w->numBuckets(), 2u);
  EXPECT_EQ((*w)[1]->ref, pattern(1));
  EXPECT_EQ(writerCounters.bucketResizes, 0u);

  grow(*w);
  Mem::Local::failAllocations(1);
  EXPECT_EQ(reasonOf([&] { r->doResize(); }),
            "Dovra::MemoryResourceException(\"BucketReader::doResize() failed to resize " + file() +
                " from 2 to 4 buckets, needed 64 bytes. Reason: injected allocation failure\")");
  EXPECT_EQ(r->numBuckets().value(), 2u);
  EXPECT_EQ((*r)[1]->loadAtomic().ref, pattern(1));
  // The refused attempt left the old count in place, so the retry still sees a difference and
  // remaps.
  EXPECT_TRUE(r->doResize());
  EXPECT_EQ(r->numBuckets().value(), 4u);

  // A count whose buckets cannot fit in a 32-bit file size.
  EXPECT_EQ(reasonOf([&] { w->resize(0x80000000u); }),
            "Dovra::MemoryResourceException(\"BucketWriter::resize() failed shmem " + file() +
                " from 4 to 2147483648 buckets, needed 17179869216 bytes. Reason: size exceeds 32 bits\")");
  EXPECT_EQ(w->numBuckets(), 4u);

  // A smaller count, already published, is taken even when the remap is
  // refused: the larger mapping holds it.
  w->header()->numBuckets.setRefAtomic(2, 1);
  // The counters belong to the fixture and are shared by its writers, so the check compares with a
  // snapshot rather than a fixed number.
  uint64_t resizes = writerCounters.bucketResizes;
  Mem::Local::failAllocations(1);
  EXPECT_NO_THROW(w->resize(2));
  EXPECT_EQ(w->numBuckets(), 2u);
  EXPECT_EQ((*w)[1]->ref, pattern(1));
  EXPECT_EQ(writerCounters.bucketResizes, resizes + 1);

  // A writer that cannot map its file at all.
  auto blocked = writer();
  Mem::Local::failAllocations(1);
  // This writer has no earlier count, so it asks for the bare header first: 32 bytes and no
  // buckets.
  EXPECT_EQ(reasonOf([&] { blocked->attach(FENIX); }),
            "Dovra::InvalidInitializeException(\"BucketWriter::attach() cannot attach to shmem " + file() +
                " of size:32 bytes. Reason: injected allocation failure\")");
}

TEST_F(BucketFile, ProcessMemoryTableHasNoFile) {
  auto w = writer(true);
  EXPECT_FALSE(w->attach(FENIX));
  EXPECT_EQ(w->region().getFilename(), Mem::Local::ANONYMOUS);
  EXPECT_EQ(::access(file().c_str(), F_OK), -1);
  grow(*w);
  EXPECT_EQ((*w)[3]->ref, pattern(3));

  // Its cleanup leaves alone a shared table's file under the same path.
  auto shared = writer();
  ASSERT_FALSE(shared->attach(FENIX));
  // Cleanup reports success for a process-memory table although there is no file of its own to
  // remove.
  EXPECT_TRUE(w->cleanup());
  EXPECT_EQ(::access(file().c_str(), F_OK), 0);
  EXPECT_TRUE(shared->cleanup());
  EXPECT_EQ(::access(file().c_str(), F_OK), -1);
  EXPECT_EQ(shared->header()->fenix, FENIX) << "the mapping outlives the file";
}

// Header checks, each with its reason text.
TEST(BucketHeader, DamagedHeadersAreFoundWithTheirReasons) {
  // The sound header has 8 buckets and so needs 32 + 8 * 8 = 96 bytes. Each case lists its name,
  // the damage, the file size, the wanted fenix and the expected reason, which is empty when the
  // header must pass.
  BucketTable::Header sound{};
  sound.magic = BucketTable::MAGIC;
  sound.version = 2;
  sound.fenix = FENIX;
  sound.numBuckets = Mem::VerU32(5, 8);
  TestSupport::HeaderCase<BucketTable::Header> const cases[] = {
      {"sound", [](BucketTable::Header&) {}, 96, FENIX, ""},
      {"longer file", [](BucketTable::Header&) {}, 4096, FENIX, ""},
      {"any fenix", [](BucketTable::Header& h) { h.fenix = 0xdead; }, 96, 0, ""},
      {"short file before bad magic", [](BucketTable::Header& h) { h.magic = 1; }, 20, FENIX,
       "BucketTable::validate() bad header file size: 20 wanted:32"},
      {"magic", [](BucketTable::Header& h) { h.magic = 0x544B425550495552ull; }, 96, FENIX,
       "BucketTable::validate() bad magic: 544b425550495552"},
      {"version", [](BucketTable::Header& h) { h.version = 3; }, 96, FENIX, "BucketTable::validate() bad version: 3"},
      {"fenix", [](BucketTable::Header& h) { h.fenix = 0x2000a; }, 96, FENIX,
       "BucketTable::validate() bad fenix:2000a wanted:10002"},
      {"count above 2^31", [](BucketTable::Header& h) { h.numBuckets = Mem::VerU32(5, 0x80000001u); }, 96, FENIX,
       "BucketTable::validate() bad numBuckets:5:2147483649"},
      {"count 0", [](BucketTable::Header& h) { h.numBuckets = Mem::VerU32(5, 0); }, 96, FENIX,
       "BucketTable::validate() bad numBuckets:5:0"},
      {"count 1", [](BucketTable::Header& h) { h.numBuckets = Mem::VerU32(5, 1); }, 96, FENIX,
       "BucketTable::validate() bad numBuckets:5:1"},
      {"count 3", [](BucketTable::Header& h) { h.numBuckets = Mem::VerU32(0x1c, 3); }, 96, FENIX,
       "BucketTable::validate() bad numBuckets:1c:3"},
      {"count 2^31 fits no file", [](BucketTable::Header& h) { h.numBuckets = Mem::VerU32(5, 0x80000000u); }, 96,
       FENIX, "BucketTable::validate() bad shmem size:96 wanted:17179869216 for numBuckets:2147483648"},
      {"file one byte short", [](BucketTable::Header&) {}, 95, FENIX,
       "BucketTable::validate() bad shmem size:95 wanted:96 for numBuckets:8"},
  };
  TestSupport::expectHeaderCases(handler(), sound, cases);
}

// Damaged files as a reader meets them.
TEST_F(BucketFile, DamagedFilesAreFoundByReaders) {
  auto r = reader();
  Dovra::Platform::CaptureSink sink;
  EXPECT_FALSE(r->attach());
  EXPECT_TRUE(sink.contains("BucketReader::attach() no shared memory region"));

  auto w = writer();
  ASSERT_FALSE(w->attach(FENIX));
  grow(*w);
  grow(*w);  // 8 buckets, 96 bytes
  fillPattern(*w);
  // This pointer goes into the writer's mapping, so the damage reaches the shared file at once.
  // The writer must not resize or detach while the cases run, or the pointer would dangle.
  BucketTable::Header* h = w->header();

  // Each damage is met twice: by a reader that attaches and validates after
  // it, and by one that had mapped the sound file and follows the count.
  struct Case {
    char const* what;
    std::function<void()> damage;
    std::string validateReason;  // the count's text form is appended
    std::string resizeReason;    // the plain count is appended; empty: the follower sees no change
  };
  std::vector<Case> cases = {
      {"magic", [&] { h->magic ^= 1; }, "BucketTable::validate() bad magic: 544b425550495550", ""},
      {"count 0", [&] { h->numBuckets.setRefAtomic(0, 1); }, "BucketTable::validate() bad numBuckets:",
       "BucketReader::doResize() found invalid numBuckets:"},
      {"count 3", [&] { h->numBuckets.setRefAtomic(3, 1); }, "BucketTable::validate() bad numBuckets:",
       "BucketReader::doResize() found invalid numBuckets:"},
      {"count beyond the file", [&] { h->numBuckets.setRefAtomic(64, 1); },
       "BucketTable::validate() bad shmem size:96 wanted:544 for numBuckets:64",
       "BucketReader::doResize() bad shmem size:96 wanted:544"},
      {"count above 2^31", [&] { h->numBuckets.setRefAtomic(0x80000001u, 1); },
       "BucketTable::validate() bad numBuckets:", "BucketReader::doResize() bad shmem size:96 wanted:17179869224"},
  };
  for (Case& c : cases) {
    uint64_t magic = h->magic;
    Mem::VerU32 count = h->numBuckets;
    auto follower = reader();
    ASSERT_TRUE(follower->attach());
    ASSERT_TRUE(follower->doResize());
    c.damage();
    // The expected text is taken from the live header because the version rises with every damage
    // and every repair. Starting at 2:8, the magic case leaves 3:8, so count 0 reads 4:0 and,
    // after a repair to 5:8, count 3 reads 6:3.
    std::string damaged = verText(h->numBuckets);
    std::string const plain = std::to_string(h->numBuckets.value());
    bool countText = c.validateReason.back() == ':';

    auto view = reader();
    ASSERT_TRUE(view->attach()) << c.what;
    std::string reason;
    EXPECT_FALSE(view->validate(FENIX, reason)) << c.what;
    EXPECT_EQ(reason, c.validateReason + (countText ? damaged : "")) << c.what;

    // doResize() looks at the count, not the magic, so the follower misses the first damage. For
    // count 0x80000001, validate() names the count, while doResize() reports the size it would
    // need: 32 + 8 * 2147483649 = 17179869224.
    std::string found = reasonOf([&] { follower->doResize(); });
    if (c.resizeReason.empty()) {
      EXPECT_EQ(found, "no exception") << c.what;
    } else {
      bool countInText = c.resizeReason.back() == ':';
      EXPECT_EQ(found, "Dovra::CorruptionDetectedException(\"" + c.resizeReason + (countInText ? plain : "") +
                           "\")")
          << c.what;
      EXPECT_EQ(follower->numBuckets(), count) << "a refused count is not adopted";
    }
    h->magic = magic;
    // The repair restores the value under a new version, never the old one, so the next case must
    // start with a fresh follower.
    h->numBuckets.setRefAtomic(count.value(), 1);
  }

  // A file shorter than a header still maps (inside its page) and fails on
  // its size.
  w->cleanup();
  w->detach();
  {
    // The old file has been removed by now, so this creates a new one instead of truncating a file
    // that is still mapped.
    std::FILE* f = std::fopen(file().c_str(), "w");
    // Ten bytes hold the full magic and the low two bytes of version 2, so the length is the first
    // thing found wrong.
    std::fwrite("QUIPUBKT\2\0", 1, 10, f);
    std::fclose(f);
  }
  auto view = reader();
  ASSERT_TRUE(view->attach());
  std::string reason;
  EXPECT_FALSE(view->validate(0, reason));
  EXPECT_EQ(reason, "BucketTable::validate() bad header file size: 10 wanted:32");
}

}  // namespace
