// Process memory blocks, page arithmetic and the remap-moving test hook.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "Dovra/Assert.h"
#include "Dovra/Exception.h"
#include "Mem/Local.h"
#include "Mem/Page.h"

namespace {

TEST(Page, RoundingAndOverflowChecks) {
  ASSERT_EQ(Mem::pageSize_, 4096u);
  struct Case {
    // The last row is the largest multiple of 4096 that fits in 32 bits, so it must come back
    // unchanged.
    uint32_t n, rounded;
  } cases[] = {{0, 0}, {1, 4096}, {4095, 4096}, {4096, 4096}, {4097, 8192}, {0xFFFFF000u, 0xFFFFF000u}};
  for (auto const& c : cases) EXPECT_EQ(Mem::roundUpToWholePage(c.n), c.rounded) << c.n;
  // One byte more would round up to 0x100000000, which does not fit in 32 bits.
  EXPECT_THROW(Mem::roundUpToWholePage(0xFFFFF001u), Dovra::MemoryResourceException);

  EXPECT_EQ(Mem::multiplyOverflowCheck(0, 0xFFFFFFFFu), 0u);
  EXPECT_EQ(Mem::multiplyOverflowCheck(65536, 65535), 0xFFFF0000u);
  EXPECT_EQ(Mem::multiplyOverflowCheck(12, 335), 4020u);
  try {
    // The product is exactly 2^32, which would wrap to 0 and look like a valid empty size; 65536 *
    // 65535 above still fits.
    Mem::multiplyOverflowCheck(65536, 65536);
    FAIL() << "no overflow reported";
  } catch (Dovra::MemoryResourceException const& e) {
    EXPECT_EQ(e.message(), "Mem::multiplyOverflowCheck() a:65536 b:65536 overflows 32 bits");
  }
}

// The parameter goes to useHeapIs: true selects a heap block, false an anonymous mapping.
class LocalBlock : public ::testing::TestWithParam<bool> {};

// The same contract for anonymous mappings and heap blocks.
TEST_P(LocalBlock, AttachResizeKeepContentsAndZeroNewBytes) {
  Mem::Local block(false, Mem::Local::LOCAL_DEFAULT_FLAGS);
  block.useHeapIs(GetParam());
  EXPECT_EQ(block.getFilename(), GetParam() ? Mem::Local::HEAP : Mem::Local::ANONYMOUS);
  // A size of zero gives null without an error text, so a caller needs errorText() to tell it from
  // a failed attach.
  EXPECT_EQ(block.attach(0, Mem::Mode::readWrite), nullptr);
  EXPECT_TRUE(block.errorText().empty());

  auto* bytes = static_cast<unsigned char*>(block.attach(100, Mem::Mode::readWrite));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(block.size(), 100u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(bytes[i], 0);
  // No byte is left at zero, so old contents that reappear after the shrink and regrowth cannot
  // pass for cleared memory.
  for (int i = 0; i < 100; ++i) bytes[i] = static_cast<unsigned char>(i + 1);

  // Shrink, grow again: the kept part survives, the regained part is zero.
  bytes = static_cast<unsigned char*>(block.resize(40));
  ASSERT_NE(bytes, nullptr);
  // The block may move on any resize, so the pointer is taken anew each time. The new size of
  // 12295 bytes reaches into a fourth page.
  bytes = static_cast<unsigned char*>(block.resize(3 * 4096 + 7));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(block.size(), 3u * 4096 + 7);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(bytes[i], i + 1) << i;
  for (uint32_t i = 40; i < block.size(); ++i) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(block.region().base, bytes);
  EXPECT_EQ(block.region().size, block.size());

  // Resizing to zero gives the memory up, so null is the expected result here and not a failure.
  EXPECT_EQ(block.resize(0), nullptr);
  EXPECT_FALSE(block.attached());
  EXPECT_EQ(block.region().base, nullptr);
  // A block never attached gets its first memory from resize.
  EXPECT_NE(block.resize(8), nullptr);
}

TEST_P(LocalBlock, FailedResizeKeepsTheOldBlock) {
  Mem::Local block(false, Mem::Local::LOCAL_DEFAULT_FLAGS);
  block.useHeapIs(GetParam());
  auto* bytes = static_cast<char*>(block.attach(64, Mem::Mode::readWrite));
  ASSERT_NE(bytes, nullptr);
  std::strcpy(bytes, "kept");
  Mem::Local::failAllocations(1);
  // Null here leaves the old block in place, so the result must not overwrite the only pointer to
  // it before it is checked.
  EXPECT_EQ(block.resize(1 << 20), nullptr);
  EXPECT_EQ(block.errorText(), "injected allocation failure");
  EXPECT_EQ(block.base(), bytes);
  EXPECT_EQ(block.size(), 64u);
  EXPECT_STREQ(bytes, "kept");
  EXPECT_NE(block.resize(128), nullptr);  // the next one works again
  // A successful resize also clears the text of the earlier failure.
  EXPECT_TRUE(block.errorText().empty());
}

TEST_P(LocalBlock, ForcedMoveChangesTheBaseAndKeepsContents) {
  Mem::Local block(false, Mem::Local::LOCAL_DEFAULT_FLAGS);
  block.useHeapIs(GetParam());
  auto* first = static_cast<uint32_t*>(block.attach(4096, Mem::Mode::readWrite));
  ASSERT_NE(first, nullptr);
  for (uint32_t i = 0; i < 1024; ++i) first[i] = i * 7;
  Mem::Local::forceMoveOnResizeIs(true);
  // The size stays the same, so only the forced move can account for a new address.
  auto* second = static_cast<uint32_t*>(block.resize(4096));
  auto* third = static_cast<uint32_t*>(block.resize(2048));
  // The switch is static and affects other blocks too, so it is turned off before the assertions,
  // which can leave the test early.
  Mem::Local::forceMoveOnResizeIs(false);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(third, nullptr);
  // Only addresses are compared; after the move, first must not be read through any more.
  EXPECT_NE(second, first);
  EXPECT_NE(third, second);
  // 2048 bytes hold 512 of the 1024 words, and those must have survived both moves.
  for (uint32_t i = 0; i < 512; ++i) ASSERT_EQ(third[i], i * 7);
}

INSTANTIATE_TEST_SUITE_P(AnonymousAndHeap, LocalBlock, ::testing::Bool(),
                         [](auto const& info) { return info.param ? "Heap" : "Anonymous"; });

TEST(Local, HeapCheckFindsAnOverrun) {
  Mem::Local block(false, Mem::Local::LOCAL_DEFAULT_FLAGS);
  block.useHeapIs(true);
  block.enableHeapCheck();
  auto* bytes = static_cast<char*>(block.attach(16, Mem::Mode::readWrite));
  ASSERT_NE(bytes, nullptr);
  EXPECT_TRUE(block.heapCheckPasses());
  // The guard moves with the end of the block, from offset 16 to offset 32.
  ASSERT_NE(block.resize(32), nullptr);
  bytes = static_cast<char*>(block.base());
  bytes[32] = 'x';  // one byte past the block: the guard
  EXPECT_FALSE(block.heapCheckPasses());
  // A broken guard is noticed by resize itself, which asserts instead of carrying the damage into
  // a new block.
  EXPECT_THROW(block.resize(64), Dovra::AssertException);
  bytes[32] = static_cast<char>(0xde);  // repair, so that detach is quiet
  EXPECT_TRUE(block.heapCheckPasses());
}

TEST(Local, TypedAttachChecksTheByteCount) {
  Mem::Local block(false, Mem::Local::LOCAL_DEFAULT_FLAGS);
  auto* cells = block.attachAs<uint32_t>(10);
  ASSERT_NE(cells, nullptr);
  EXPECT_EQ(block.size(), 40u);
  // 0x40000000 elements of 8 bytes make 2^33 bytes, which would wrap to 0 in 32 bits.
  EXPECT_THROW(block.attachAs<uint64_t>(0x40000000u), Dovra::MemoryResourceException);
}

TEST(Local, NotOwningHandleLeavesItsMapping) {
  void* base = nullptr;
  {
    // The first argument is true here, unlike in the other tests: the destructor then leaves the
    // mapping alone, and the test has to unmap it itself.
    Mem::Local block(true, Mem::Local::LOCAL_DEFAULT_FLAGS);
    base = block.attach(4096, Mem::Mode::readWrite);
    ASSERT_NE(base, nullptr);
  }
  static_cast<char*>(base)[0] = 1;  // still mapped
  EXPECT_EQ(::munmap(base, 4096), 0);
}

}  // namespace
