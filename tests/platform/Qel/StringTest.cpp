// Shared counted text and names.
#include <gtest/gtest.h>

#include <sstream>

#include "Qel/AllocTrack.h"
#include "Qel/Hash.h"
#include "Qel/String.h"

namespace {

using Qel::String;

// Checks the counted text behind String, then its ordering, joining and hashing, and last the
// equality of Name. Comparing data() pointers tells shared storage from merely equal bytes, and
// the allocation tracker shows when a text is freed.
TEST(StringTest, EmptyAndOneByteTextsAreShared) {
  String const empty;
  EXPECT_EQ(String(nullptr), empty);
  EXPECT_EQ(String(nullptr).data(), empty.data());
  // The empty text shares its storage with the entry for byte 0, yet its size is 0, not 1.
  EXPECT_EQ(empty.data(), String::singleCharData(0));
  EXPECT_EQ(String("").data(), empty.data());
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_STREQ(empty.charPtr(), "");
  EXPECT_EQ(String("x").data(), String::singleCharData('x'));
  EXPECT_EQ(String("x").size(), 1u);
}

TEST(StringTest, TextIsCountedAndFreedWithItsLastReference) {
  auto& tracker = Qel::AllocTrackTypeInfo::of<String::Data>();
  // Other strings may be alive already, so the test compares against this starting count.
  int64_t const live = tracker.live();
  {
    String a("multicast");
    String b = a;
    EXPECT_EQ(a.data(), b.data());
    EXPECT_EQ(a.data()->references(), 2u);
    EXPECT_EQ(tracker.live(), live + 1);
  }
  EXPECT_EQ(tracker.live(), live);
}

TEST(StringTest, ConcatenationOrderAndBytes) {
  String const a("Ether");
  EXPECT_EQ(a + "net1", String("Ethernet1"));
  EXPECT_EQ("x" + a, String("xEther"));
  EXPECT_EQ(String() + a, a);
  // Byte-wise order, a proper prefix first, bytes as unsigned.
  EXPECT_LT(String("abc"), String("abd"));
  EXPECT_LT(String("ab"), String("abc"));
  // As unsigned, 0xe9 is 233 and sorts after 'z' at 122; as a signed char it would be negative and
  // sort first.
  EXPECT_LT(String("z"), String("\xe9"));
  // The length must be given, since reading up to the terminator would stop after "a".
  String const withZero("a\0b", 3);
  EXPECT_EQ(withZero.size(), 3u);
  EXPECT_NE(withZero, String("a"));
  std::ostringstream os;
  os << withZero;
  EXPECT_EQ(os.str(), std::string("a\0b", 3));
}

TEST(StringTest, HashIsPaulHsiehHashOfTheBytes) {
  EXPECT_EQ(String("default").hash(), Qel::paulHsiehHash("default", 7));
  EXPECT_EQ(Qel::paulHsiehHash("", 0), 0u);
  // Every remainder length gives a distinct, stable value.
  EXPECT_NE(Qel::paulHsiehHash("abcd", 4), Qel::paulHsiehHash("abcde", 5));
  // Lengths 4 to 7 leave 0 to 3 bytes after the hash's four-byte steps, which covers each tail
  // case.
  EXPECT_NE(Qel::paulHsiehHash("abcde", 5), Qel::paulHsiehHash("abcdef", 6));
  EXPECT_NE(Qel::paulHsiehHash("abcdef", 6), Qel::paulHsiehHash("abcdefg", 7));
  EXPECT_EQ(Qel::paulHsiehHash("abcdefg", 7), Qel::paulHsiehHash(std::string("abcdefg").data(), 7));
}

TEST(NameTest, EqualityAndIdentity) {
  Qel::Name const a("igmp");
  Qel::Name const b(String("igmp"));
  EXPECT_EQ(a, b);
  // Built separately, b has equal bytes but its own text; the copy c below shares that of a.
  EXPECT_FALSE(a.sameText(b));
  Qel::Name const c = a;
  EXPECT_TRUE(a.sameText(c));
  EXPECT_TRUE(Qel::Name().empty());
}

}  // namespace
