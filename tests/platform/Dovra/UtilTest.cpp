/*
 * Pins exact results of the helpers for hex dumps, bit reversal, type names and byte hashing; the
 * tests share no state.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "Dovra/Util.h"

namespace {

using Dovra::Util::reverse;

TEST(UtilTest, DumpHexGroupsFourBytesWithNoTrailingBlank) {
  // Lengths 4 and 8 end exactly on a group, so a blank written after a group instead of before the
  // next one would show there.
  unsigned char const bytes[] = {0x05, 0x01, 0x00, 0x00, 0xab, 0xcd, 0xef, 0x10, 0x7f};
  EXPECT_EQ(Dovra::dumpHex(bytes, 0), "");
  EXPECT_EQ(Dovra::dumpHex(bytes, 1), "05");
  EXPECT_EQ(Dovra::dumpHex(bytes, 4), "05010000");
  EXPECT_EQ(Dovra::dumpHex(bytes, 5), "05010000 ab");
  EXPECT_EQ(Dovra::dumpHex(bytes, 8), "05010000 abcdef10");
  EXPECT_EQ(Dovra::dumpHex(bytes, 9), "05010000 abcdef10 7f");
}

TEST(UtilTest, ReverseMirrorsBitsAndIsItsOwnInverse) {
  EXPECT_EQ(reverse(1), 0x80000000u);
  EXPECT_EQ(reverse(0), 0u);
  EXPECT_EQ(reverse(0xFFFFFFFFu), 0xFFFFFFFFu);
  EXPECT_EQ(reverse(0x0000FFFEu), 0x7FFF0000u);
  static_assert(reverse(0x12345678u) == 0x1E6A2C48u);
  // The fixed seed gives the same words on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 10000; ++i) {
    uint32_t const w = rng();
    ASSERT_EQ(reverse(reverse(w)), w);
    // Bit b must land at 31 - b, for example bit 5 at bit 26; the inverse check alone would also
    // pass for a function that returns its input.
    for (int bit : {0, 5, 16, 31}) ASSERT_EQ((reverse(w) >> (31 - bit)) & 1, (w >> bit) & 1);
  }
}

TEST(UtilTest, TypeNameIsDemangled) {
  EXPECT_EQ(Dovra::typeName<bool>(), "bool");
  EXPECT_EQ(Dovra::typeName<std::mt19937>().find("std::"), 0u);
  EXPECT_EQ(Dovra::demangle("*b"), "bool");
  EXPECT_EQ(Dovra::demangle("not a mangled name"), "not a mangled name");
}

TEST(UtilTest, ByteHashIsFixedAndSpreadsBits) {
  // Fixed values: a hash change would break every table file already written.
  EXPECT_EQ(Dovra::Util::hash("", 0), 0u);
  EXPECT_EQ(Dovra::Util::hash("a", 1), 0x3c2569b2u);
  EXPECT_EQ(Dovra::Util::hash("hello", 5), 0x248bfa47u);
  EXPECT_EQ(Dovra::Util::hash("The quick brown fox jumps over the lazy dog", 43), 0x2e4ff723u);
  unsigned char buf[16] = {};
  uint32_t const base = Dovra::Util::hash(buf, 16);
  buf[15] = 1;
  EXPECT_NE(Dovra::Util::hash(buf, 16), base);
  // The shorter input is 15 zero bytes, the longer one adds the 1.
  EXPECT_NE(Dovra::Util::hash(buf, 15), Dovra::Util::hash(buf, 16));
}

}  // namespace
