// The writer sentry on a real directory watch and event loop.
#include "Mem/WriterSentry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "Dovra/EventLoop.h"
#include "Quipu/Util.h"
#include "SharedMem/FenixFile.h"
#include "support/TempDir.h"

namespace {

using Dovra::Platform::EventLoop;
using TestSupport::TempDir;

Dovra::Platform::DebugHandler& handler() { return Dovra::Platform::namedDebugHandler("WriterSentryTest"); }

// Answers like a writer's front end: validateFiles clears the marker.
struct FakeWriter : Mem::WriterSentry::Notifiee {
  // Only a reference to the root is kept, so the RootPath must outlive the writer. Each callback
  // adds one letter to the log, which lets a test check both the calls and their order.
  explicit FakeWriter(Mem::RootPath const& r) : root(r) {}
  uint32_t fenixId() const override { return 0x10001; }
  bool validate() override {
    calls += "v";
    return validates;
  }
  bool validateFiles() override {
    calls += "f";
    // The removal is itself a change in the watched directory, which is how the tests can check
    // that the sentry does not answer its own writer's cleanup with another check.
    root.removeFile(Quipu::Util::CORRUPTION_FILE);
    return true;
  }
  void reformat() override { calls += "r"; }
  Mem::RootPath const& root;
  std::string calls;
  bool validates = true;
};

struct Sentry : ::testing::Test {
  // The order of these members matters: the root takes its path from the directory, and the writer
  // keeps a reference to the root.
  TempDir dir{"sentry"};
  Mem::RootPath root{handler(), dir.path()};
  FakeWriter writer{root};
  // Waits for the exact log, for at most 10 seconds. A log that has grown past the wanted text can
  // never match again, so surplus calls fail the test as well as missing ones.
  bool runUntilCalls(std::string const& wanted) {
    return EventLoop::current().runUntil([&] { return writer.calls == wanted; }, 10);
  }
};

TEST_F(Sentry, NotifyCountsAndChecksOnce) {
  Mem::WriterSentry sentry(handler(), writer, root);
  EXPECT_TRUE(sentry.watching());
  EXPECT_EQ(sentry.remountTimeouts(), 0u);
  sentry.notify("QuipuMap::init()", 0);
  sentry.notify("again", 0);
  // Both events are counted before the loop has run; the single "f" follows from the loop.
  EXPECT_EQ(sentry.events(), 2u);
  EXPECT_TRUE(runUntilCalls("f")) << writer.calls;
  EventLoop::current().runOnce(0.05);
  EXPECT_EQ(writer.calls, "f") << "a burst of events costs one check";
  EXPECT_EQ(sentry.checks(), 1u);
}

TEST_F(Sentry, CorruptionMarkerMakesTheWriterValidate) {
  Mem::WriterSentry sentry(handler(), writer, root);
  ASSERT_TRUE(Quipu::Util::writeCorruptionFile(handler(), root.path(), "reader saw a bad chain"));
  EXPECT_TRUE(runUntilCalls("vf")) << writer.calls;
  EXPECT_GE(sentry.events(), 1u);
  // The marker's removal by the files check is not a new event worth a check.
  EventLoop::current().runOnce(0.05);
  EXPECT_EQ(writer.calls, "vf");

  // A table that fails validation is re-formatted (which is the writer's
  // business, as is removing the marker then); no files check follows.
  writer.validates = false;
  ASSERT_TRUE(Quipu::Util::writeCorruptionFile(handler(), root.path(), "again"));
  EXPECT_TRUE(runUntilCalls("vfvr")) << writer.calls;
  EventLoop::current().runOnce(0.05);
  EXPECT_EQ(writer.calls, "vfvr");
}

TEST_F(Sentry, ReplacedFenixOrRemovedTableFileIsChecked) {
  Mem::WriterSentry sentry(handler(), writer, root);
  // The id differs from the 0x10001 that FakeWriter reports as its own.
  SharedMem::FenixFile::write(handler(), root.path(), 0x20002);  // another writer took over
  EXPECT_TRUE(runUntilCalls("f")) << writer.calls;
  std::ofstream(root.file("slots")) << "x";
  EXPECT_TRUE(runUntilCalls("ff")) << writer.calls;
  ASSERT_EQ(::unlink(root.file("slots").c_str()), 0);
  EXPECT_TRUE(runUntilCalls("fff")) << writer.calls;
  // Comparing the event count, not the log, shows that a file of no interest is not even counted.
  uint32_t events = sentry.events();
  std::ofstream(root.file("unrelated")) << "x";
  EventLoop::current().runOnce(0.05);
  EXPECT_EQ(sentry.events(), events);
}

TEST_F(Sentry, MissingDirectoryMeansNoWatchButNotify) {
  Mem::RootPath gone(handler(), dir.file("missing"));
  FakeWriter other(gone);
  Mem::WriterSentry sentry(handler(), other, gone);
  EXPECT_FALSE(sentry.watching());
  sentry.notify("QuipuMap::init()", 0);
  EXPECT_TRUE(EventLoop::current().runUntil([&] { return other.calls == "f"; }, 10));
}

}  // namespace
