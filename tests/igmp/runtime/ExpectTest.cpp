/*
 * Exercises runtime pieces whose state follows nested scopes, plus two pure conversions. An Expect
 * links itself as its thread's newest entry, and a DeserializingEidAnchor sets the current
 * constrainer's entity id. Leaving the scope brings back the outer state, so nested objects must
 * end in reverse order.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Dovra/Assert.h"
#include "Qel/MsgChannel.h"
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
      // A new thread starts with an empty chain, even while this one holds two entries.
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
    // The refused unlink must leave the chain intact, since inner is unlinked as the newest just
    // below.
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
  // The largest 32-bit value would read as -1 if it were formatted as signed.
  EXPECT_EQ(Qel::valueToStrep(4294967295u), Qel::String("4294967295"));
}

TEST(DeserializingEidAnchorTest, SetsAndRestoresTheConstrainer) {
  { Qel::MsgChannel::DeserializingEidAnchor nothing({5, 0}, nullptr); }  // no constrainer: nothing
  Qel::MsgChannel::Constrainer constrainer;
  // A nonzero starting id lets the last check tell restoring from resetting.
  constrainer.deserializingEidIs({1, 2});
  Qel::MsgChannel::constrainerIs(&constrainer);
  {
    Qel::MsgChannel::DeserializingEidAnchor outer({7, 0}, nullptr);
    EXPECT_EQ(constrainer.deserializingEid(), Qel::EntityId(7, 0));
    {
      Qel::MsgChannel::DeserializingEidAnchor inner({9, 1}, nullptr);
      // The second part fills the high 32 bits: (1 << 32) + 9.
      EXPECT_EQ(constrainer.deserializingEid().u64(), 0x100000009ull);
    }
    EXPECT_EQ(constrainer.deserializingEid(), Qel::EntityId(7, 0));
  }
  EXPECT_EQ(constrainer.deserializingEid(), Qel::EntityId(1, 2));
  // The constrainer is a local, so its pointer must be cleared before it is destroyed.
  Qel::MsgChannel::constrainerIs(nullptr);
}

}  // namespace
