/*
 * Checks how trace output is switched on and off by level masks, set on a handler directly or
 * through name patterns. A tracer counts how often its message is built, and a capture sink holds
 * what was emitted, so cost and output are checked apart. Patterns and named handlers are looked
 * up by name and outlast a single object, so each test uses names of its own.
 */
#include <gtest/gtest.h>

#include "Dovra/Debug.h"

namespace {

using namespace Dovra::Platform;

struct Tracer : Dovra::Debuggable {
  using Dovra::Debuggable::Debuggable;
  int built = 0;
  std::string costly() {
    ++built;
    return "v";
  }
  void write(int level) { DOVRA_TRACE(debugHandler(), level, "Tracer::write() value:" << costly()); }
};

TEST(DebugTest, OnlyLevelsWhoseBitIsSetAreBuiltAndEmitted) {
  DebugHandler handler("DebugTest.levels", 0);
  Tracer t(handler);
  CaptureSink capture;
  for (int level = 0; level <= 9; ++level) t.write(level);
  EXPECT_EQ(t.built, 0);
  EXPECT_TRUE(capture.records().empty());

  // Bit n admits level n, so the mask 0x204 lets through levels 2 and 9 of the ten written.
  handler.levelMaskIs((1u << 2) | (1u << 9));
  for (int level = 0; level <= 9; ++level) t.write(level);
  EXPECT_EQ(t.built, 2);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, 2);
  EXPECT_EQ(records[1].level, 9);
  EXPECT_EQ(records[0].text, "Tracer::write() value:v");
  EXPECT_EQ(records[0].function, "write");
  EXPECT_NE(records[0].file.find("DebugTest.cpp"), std::string::npos);
}

TEST(DebugTest, PatternsSetMasksOfExistingAndFutureHandlersLongestMatchWins) {
  DebugHandler existing("Quipu::test/one");
  levelMaskIs("Quipu::test/*", 0x30);
  EXPECT_EQ(existing.levelMask(), 0x30u);
  // Matches both patterns, and the longer one gives 0x7; "three" matches only the wildcard and
  // gets 0x30.
  levelMaskIs("Quipu::test/two", 0x7);
  DebugHandler two("Quipu::test/two");
  DebugHandler three("Quipu::test/three");
  EXPECT_EQ(two.levelMask(), 0x7u);
  EXPECT_EQ(three.levelMask(), 0x30u);
  EXPECT_EQ(existing.levelMask(), 0x30u);
  EXPECT_EQ(configuredLevelMask("Unrelated.name"), 0x1u);
}

TEST(DebugTest, NamedHandlersAreSharedAndDebuggableCopiesShareTheHandler) {
  Dovra::Debuggable a("Plim::Local<bool>");
  Dovra::Debuggable b("Plim::Local<bool>");
  Dovra::Debuggable c(a);
  EXPECT_EQ(&a.debugHandler(), &b.debugHandler());
  EXPECT_EQ(&a.debugHandler(), &c.debugHandler());
  EXPECT_EQ(a.debugHandler().name(), "Plim::Local<bool>");
  auto owned = getDebugHandler("Plim::Local<bool>");
  // Asking for a handler directly gives a separate object, even under a shared name.
  EXPECT_NE(owned.get(), &a.debugHandler());
}

}  // namespace
