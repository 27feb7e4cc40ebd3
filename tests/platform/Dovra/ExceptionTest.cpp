/*
 * Checks how exception kinds render themselves and how a failed assertion reaches its caller. The
 * kinds are held, read and caught through the base class, so the name they report has to come from
 * the dynamic type. The assertion tests put a capture sink in place before the macro runs, then
 * look at the exception that arrives or at the records the sink took.
 */
#include <gtest/gtest.h>

#include <memory>

#include "Dovra/Assert.h"
#include "Dovra/Exception.h"

namespace {

using namespace Dovra;

TEST(ExceptionTest, MsgNamesTheMostDerivedKindWithTheQuotedMessage) {
  struct Case {
    std::unique_ptr<Exception> e;
    char const* rendered;
  };
  Case cases[] = {
      {std::make_unique<CorruptionDetectedException>("ab", true), "Dovra::CorruptionDetectedException(\"ab\")"},
      {std::make_unique<MemoryResourceException>("x y", true), "Dovra::MemoryResourceException(\"x y\")"},
      {std::make_unique<InvalidInitializeException>("", true), "Dovra::InvalidInitializeException(\"\")"},
      {std::make_unique<NoPermissionException>("cleanup to read-only Quipu table", true),
       "Dovra::NoPermissionException(\"cleanup to read-only Quipu table\")"},
      {std::make_unique<UnimplementedException>("readerCounters() not implemented", true),
       "Dovra::UnimplementedException(\"readerCounters() not implemented\")"},
      {std::make_unique<Exception>("base", false), "Dovra::Exception(\"base\")"},
  };
  for (auto const& c : cases) {
    // Going through a base reference is the point: if msg() used the static type, the first row
    // would render as Dovra::Exception("ab").
    Exception const& asBase = *c.e;
    EXPECT_EQ(asBase.msg(), c.rendered);
    EXPECT_EQ(std::string(asBase.what()), asBase.message());
  }
}

TEST(ExceptionTest, KindsAreCaughtByTheirOwnTypeAndByTheBase) {
  try {
    // Handlers are tried in order, so the sibling kind stands before the base; behind it, a wrong
    // match would go unnoticed.
    throw CorruptionDetectedException("SlotReader::operator[] out-of-range index: 7", true);
  } catch (MemoryResourceException const&) {
    FAIL() << "caught as the wrong kind";
  } catch (Exception const& e) {
    EXPECT_STREQ(e.name(), "Dovra::CorruptionDetectedException");
    EXPECT_TRUE(e.flag());
  }
}

TEST(AssertTest, BuildsItsMessageAtAnyLevelMaskAndNeverReturns) {
  // The mask is 0, yet one record is expected below: assertion output does not depend on the
  // handler's mask.
  Platform::DebugHandler quiet("AssertTest.quiet", 0);
  Platform::CaptureSink capture;
  bool reachedAfter = false;
  try {
    int start = 5, end = 3;
    DOVRA_ASSERT(quiet, start <= end,
                 "SlotWriterTable::addFreeSlots() bad index range, start: " << start << " end: " << end);
    reachedAfter = true;
  } catch (AssertException const& e) {
    EXPECT_STREQ(e.what(), "SlotWriterTable::addFreeSlots() bad index range, start: 5 end: 3");
    EXPECT_NE(e.file().find("ExceptionTest.cpp"), std::string::npos);
    // gtest compiles a test's body into a member function named TestBody.
    EXPECT_EQ(e.function(), "TestBody");
    EXPECT_GT(e.line(), 0);
  }
  EXPECT_FALSE(reachedAfter);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, 0);
  EXPECT_EQ(records[0].handler, "AssertTest.quiet");
}

TEST(AssertTest, NullHandlerStillEmitsAndThrowsAndIsNoDovraException) {
  Platform::CaptureSink capture;
  Platform::DebugHandler* none = nullptr;
  bool caughtAsDovra = false;
  try {
    // The inner handler would take the exception if AssertException derived from Exception; since
    // it does not, it passes on to the outer one.
    try {
      DOVRA_FAIL(none, "VersionAnchor::validate() should not be called on a default-constructed VersionAnchor");
    } catch (Exception const&) {
      caughtAsDovra = true;
    }
  } catch (AssertException const&) {
  }
  EXPECT_FALSE(caughtAsDovra);
  EXPECT_TRUE(capture.contains("default-constructed VersionAnchor"));
}

}  // namespace
