// Versioned words, remembered reads and the rebasing guard, on real
// mappings, and a reader process that follows what a writer process
// publishes.
#include <gtest/gtest.h>

#include <sstream>

#include "Dovra/Assert.h"
#include "Quipu/AutoMemMove.h"
#include "Quipu/SharedMemWrapper.h"
#include "Quipu/VersionAnchor.h"
#include "Quipu/VersionedRef.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace {

using TestSupport::Child;
using TestSupport::Pipe;
using TestSupport::TempDir;

Dovra::Platform::DebugHandler& handler() { return Dovra::Platform::namedDebugHandler("VersionedWordsTest"); }

TEST(VersionedRef, SetRefAtomicAndTextForm) {
  Mem::VersionedRef<uint32_t> link{8, 3};
  link.setRefAtomic(7, 4);
  EXPECT_EQ(link, (Mem::VersionedRef<uint32_t>{12, 7}));
  Mem::VerU32 count{0, 2};
  count.setRefAtomic(4, 1);
  EXPECT_EQ(count.version, 1u);
  EXPECT_EQ(count.value(), 4u);
  Mem::VerU32 wrapping{0xFFFFFFFEu, 1};
  wrapping.setRefAtomic(5, 4);
  EXPECT_EQ(wrapping.version, 2u) << "u32 arithmetic wraps";

  // The version is the low half of the little-endian word.
  EXPECT_EQ((Mem::VerU32{0x1c, 16}).word(), 0x000000100000001cull);
  EXPECT_EQ(Mem::VerU32::fromWord(0x000000100000001cull), (Mem::VerU32{0x1c, 16}));
  EXPECT_EQ(count.loadAtomic(), count);

  std::ostringstream text;
  text << Mem::VerU32{28, 16} << ' ' << 255 << ' ' << Mem::VersionedRef<uint32_t>{4, 0xFFFFFFFFu};
  EXPECT_EQ(text.str(), "1c:16 255 4:4294967295") << "the stream is left in decimal";
}

TEST(VersionedRef, LayoutOnEveryBuild) {
  struct Header {
    uint32_t magic;
    Mem::VerU32 numSlots;  // 8-aligned even where uint64_t is 4-aligned
  };
  static_assert(sizeof(Header) == 16 && offsetof(Header, numSlots) == 8);
  EXPECT_EQ(alignof(Mem::VersionedRef<uint32_t>), 8u);
}

TEST(VersionAnchor, ValidatesThroughTheCurrentMapping) {
  TempDir dir("anchor");
  Mem::RootPath root(handler(), dir.path());
  Mem::SharedMemWrapper slots(handler(), root, "slots", false);
  auto* words = static_cast<uint32_t*>(slots.attach(4096, Mem::Mode::readWrite, true));
  ASSERT_NE(words, nullptr);
  words[10] = 0x11;

  Mem::VersionAnchor unset;
  EXPECT_THROW(unset.validate(), Dovra::AssertException);
  Mem::VersionAnchor noSlot{0, Mem::VersionAnchor::NO_SLOT, &slots.region()};
  EXPECT_THROW(noSlot.validate(), Mem::VersionMismatchException);

  Mem::VersionAnchor anchor{0x11, 40, &slots.region()};
  EXPECT_NO_THROW(anchor.validate());
  EXPECT_EQ(anchor.base(), words);
  EXPECT_EQ(anchor.cache(), (Mem::CacheVersionAnchor{0x11, 40}));
  words[10] = 0x15;
  EXPECT_THROW(anchor.validate(), Mem::VersionMismatchException);
  words[10] = 0x11;

  // The file moves: the anchor follows the new mapping, and the old base is
  // never read again (it is unmapped by now).
  Mem::Local::forceMoveOnResizeIs(true);
  auto* moved = static_cast<uint32_t*>(slots.resize(8192));
  Mem::Local::forceMoveOnResizeIs(false);
  ASSERT_NE(moved, nullptr);
  ASSERT_NE(moved, words);
  EXPECT_EQ(anchor.base(), moved);
  EXPECT_NO_THROW(anchor.validate());
  moved[10] = 0x19;
  EXPECT_THROW(anchor.validate(), Mem::VersionMismatchException);

  // An offset the mapping no longer covers, and no mapping at all.
  Mem::VersionAnchor far{0, 8188, &slots.region()};
  EXPECT_NO_THROW(far.validate());
  ASSERT_NE(slots.resize(4096), nullptr);
  EXPECT_THROW(far.validate(), Mem::VersionMismatchException);
  slots.detach();
  EXPECT_THROW(anchor.validate(), Mem::VersionMismatchException);

  try {
    anchor.validate();
  } catch (Dovra::Exception const& e) {
    EXPECT_EQ(e.msg(), "Mem::VersionMismatchException(\"\")");
    EXPECT_FALSE(e.flag());
  }
}

TEST(AutoMemMove, RebasesOnlyPointersInsideARegionThatMoved) {
  alignas(8) static char first[256], second[256], elsewhere[16];
  struct Case {
    char const* what;
    void* ptr;
    bool regionMoves;
    void* expected;
  } cases[] = {
      {"inside, moved", first + 40, true, second + 40},
      {"at base + size, moved", first + 200, true, second + 200},
      {"inside, not moved", first + 40, false, first + 40},
      {"at the base itself", first, true, first},
      {"past the end", first + 201, true, first + 201},
      {"in another region", elsewhere, true, elsewhere},
      {"null", nullptr, true, nullptr},
  };
  for (auto const& c : cases) {
    void* base = first;
    void* ptr = c.ptr;
    {
      Quipu::AutoMemMove guard(handler(), &ptr, &base, 200);
      if (c.regionMoves) base = second;
    }
    EXPECT_EQ(ptr, c.expected) << c.what;
  }
  // A region that is gone leaves the pointer alone.
  void* base = first;
  void* ptr = first + 8;
  {
    Quipu::AutoMemMove guard(handler(), &ptr, &base, 200);
    base = nullptr;
  }
  EXPECT_EQ(ptr, first + 8);
}

TEST(AutoMemMove, FollowsARealRemap) {
  Mem::Local block(false, Mem::Local::LOCAL_DEFAULT_FLAGS);
  auto* header = static_cast<uint64_t*>(block.attach(4096, Mem::Mode::readWrite));
  ASSERT_NE(header, nullptr);
  header[100] = 42;
  uint64_t* slot = header + 100;
  Mem::Local::forceMoveOnResizeIs(true);
  {
    Quipu::AutoMemMove guard(handler(), &slot, &header, 4096);
    header = static_cast<uint64_t*>(block.resize(8192));
  }
  Mem::Local::forceMoveOnResizeIs(false);
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(slot, header + 100);
  EXPECT_EQ(*slot, 42u);
}

// The writer publishes a block of payload words under a versioned count:
// count version odd while it writes, even when done, as a slot's status word
// does. The reader process copies the payload between two loads of the
// count and keeps only copies whose version is even and unchanged; every
// kept copy must be whole (all words equal the count's value).
TEST(VersionedRef, ReaderProcessFollowsPublishedWords) {
  TempDir dir("follow");
  Mem::RootPath root(handler(), dir.path());
  struct Shared {
    Mem::VerU32 count;
    uint32_t payload[30];
  };
  Mem::SharedMemWrapper file(handler(), root, "slots", false);
  auto* shared = static_cast<Shared*>(file.attach(sizeof(Shared), Mem::Mode::readWrite, true));
  ASSERT_NE(shared, nullptr);
  // The reader's "seen enough" mark, in a file it may write.
  Mem::SharedMemWrapper flagFile(handler(), root, "flag", false);
  auto* enough = static_cast<uint32_t*>(flagFile.attach(4096, Mem::Mode::readWrite, true));
  ASSERT_NE(enough, nullptr);

  Pipe ready;
  Child reader = Child::start([&] {
    ready.useForWriting();
    Mem::SharedMemWrapper view(handler(), root, "slots", false);
    Mem::SharedMemWrapper mark(handler(), root, "flag", false);
    auto* in = static_cast<Shared const*>(view.attach(sizeof(Shared), Mem::Mode::readOnly, true));
    auto* done = static_cast<uint32_t*>(mark.attach(4096, Mem::Mode::readWrite, true));
    if (in == nullptr || done == nullptr) return 2;
    ready.writeLine("ready");
    uint64_t kept = 0, torn = 0, lastValue = 0, values = 0;
    while (kept < 50000 || values < 100) {
      Mem::VerU32 before = in->count.loadAtomic();
      uint32_t copy[30];
      // Acquire loads keep the second load of the count after the copy.
      for (int i = 0; i < 30; ++i) copy[i] = __atomic_load_n(&in->payload[i], __ATOMIC_ACQUIRE);
      Mem::VerU32 after = in->count.loadAtomic();
      if (before.version % 2 == 0 && before == after) {
        ++kept;
        for (uint32_t w : copy) torn += w != before.value();
        if (before.value() < lastValue) ++torn;  // published values only rise
        values += before.value() != lastValue;
        lastValue = before.value();
      }
    }
    __atomic_store_n(done, 1, __ATOMIC_RELEASE);
    std::fprintf(stderr, "reader: %llu consistent copies of %llu values, %llu bad\n", (unsigned long long)kept,
                 (unsigned long long)values, (unsigned long long)torn);
    return torn == 0 && values > 1 ? 0 : 1;
  });
  ready.useForReading();
  ASSERT_EQ(ready.readLine(30), "ready");
  // The bound only keeps a broken reader from hanging the test.
  for (uint32_t value = 1; value < 0x7FFFFFFFu && __atomic_load_n(enough, __ATOMIC_ACQUIRE) == 0; ++value) {
    shared->count.setRefAtomic(shared->count.value(), 1);  // odd: writing
    // Release stores keep the odd count before the payload.
    for (uint32_t& w : shared->payload) __atomic_store_n(&w, value, __ATOMIC_RELEASE);
    shared->count.setRefAtomic(value, 1);  // even: published
  }
  EXPECT_EQ(reader.wait(60), 0);
}

}  // namespace
