#include <gtest/gtest.h>

#include <thread>

#include "Dovra/Assert.h"
#include "igmp/runtime/Runtime.h"

namespace {

TEST(ExpectTest, ChainsPerThreadNewestFirst) {
  EXPECT_EQ(Qel::Expect::newest(), nullptr);
  {
    Qel::Expect outer(48);
    EXPECT_TRUE(Qel::Expect::isExpected(48));
    {
      Qel::Expect inner(16);
      EXPECT_EQ(Qel::Expect::newest(), &inner);
      EXPECT_TRUE(inner.expects(48));  // copied from the previous newest
      EXPECT_TRUE(Qel::Expect::isExpected(16));
      std::thread([] { EXPECT_EQ(Qel::Expect::newest(), nullptr); }).join();
    }
    EXPECT_FALSE(Qel::Expect::isExpected(16));
    EXPECT_EQ(Qel::Expect::newest(), &outer);
  }
  EXPECT_EQ(Qel::Expect::newest(), nullptr);
}

TEST(ExpectTest, UnlinkOutOfOrderAsserts) {
  Qel::Expect outer(48);
  Qel::Expect inner(16);
  try {
    outer.unlink();
    FAIL() << "unlinked an entry that is not the newest";
  } catch (Dovra::AssertException const& e) {
    EXPECT_NE(std::string(e.what()).find("*newestPtr == this"), std::string::npos);
  }
  inner.unlink();
  EXPECT_EQ(Qel::Expect::newest(), &outer);
}

TEST(RuntimeTest, BitReverseAndUnsignedText) {
  EXPECT_EQ(Qel::bitReverse(1u), 0x80000000u);
  EXPECT_EQ(Qel::bitReverse(0x0000000fu), 0xf0000000u);
  EXPECT_EQ(Qel::bitReverse(Qel::bitReverse(0x12345678u)), 0x12345678u);
  EXPECT_EQ(Qel::valueToStrep(4294967295u), Qel::String("4294967295"));
}

}  // namespace
