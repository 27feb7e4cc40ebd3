// 64-bit atomics: ordering-free unit checks and a torn-read check between a
// writer process and a reader process on one shared file mapping. The 32-bit
// build is the one where a 64-bit access could split into two halves.
#include "Mem/Atomics.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Dovra/Assert.h"
#include "Mem/Shared.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace {

using TestSupport::Child;
using TestSupport::Pipe;
using TestSupport::TempDir;

Dovra::Platform::DebugHandler& handler() { return Dovra::Platform::namedDebugHandler("AtomicsTest"); }

TEST(Atomics, LoadAndStoreWholeWords) {
  alignas(8) uint64_t word = 0;
  for (uint64_t value : {0ull, 1ull, 0xFFFFFFFFull, 0x100000000ull, 0xDEADBEEFCAFEF00Dull, ~0ull}) {
    Mem::Atomics::store64(&word, value);
    EXPECT_EQ(Mem::Atomics::load64(&word), value);
    EXPECT_EQ(word, value);
  }
}

TEST(Atomics, MisalignedWordStopsOnTheAssertion) {
  alignas(8) unsigned char bytes[16] = {};
  EXPECT_THROW(Mem::Atomics::load64(bytes + 4), Dovra::AssertException);
  EXPECT_THROW(Mem::Atomics::store64(bytes + 4, 1), Dovra::AssertException);
}

TEST(Atomics, CpuSupportAndItsTestHook) {
  Mem::Atomics::cpuSupportOverrideIs(-1);
  EXPECT_TRUE(Mem::Atomics::checkCpuSupport());  // every x86 this runs on has it
  Mem::Atomics::cpuSupportOverrideIs(0);
  EXPECT_FALSE(Mem::Atomics::checkCpuSupport());
  Mem::Atomics::cpuSupportOverrideIs(-1);
  EXPECT_TRUE(Mem::Atomics::checkCpuSupport());
}

// The writer stores words whose halves belong together (high = ~low) until
// the reader process has loaded two million of them and seen a thousand
// changes; the reader counts words
// whose halves do not match. One such word means a torn access.
TEST(Atomics, NoTornWordsBetweenProcesses) {
  TempDir dir("atomics");
  Mem::Shared writer(handler(), dir.path(), "words", false, Mem::Shared::SHARED_DEFAULT_FLAGS, false);
  auto* word = static_cast<uint64_t*>(writer.attach(4096, Mem::Mode::readWrite, true));
  ASSERT_NE(word, nullptr) << writer.errorText();
  Mem::Atomics::store64(word, 0xFFFFFFFF00000000ull);
  // The reader's "seen enough" mark, in a file of its own.
  Mem::Shared flag(handler(), dir.path(), "flag", false, Mem::Shared::SHARED_DEFAULT_FLAGS, false);
  auto* enough = static_cast<uint64_t*>(flag.attach(4096, Mem::Mode::readWrite, true));
  ASSERT_NE(enough, nullptr);

  Pipe ready;
  Child reader = Child::start([&] {
    ready.useForWriting();
    Mem::Shared view(handler(), dir.path(), "words", false, Mem::Shared::SHARED_DEFAULT_FLAGS, false);
    Mem::Shared mark(handler(), dir.path(), "flag", false, Mem::Shared::SHARED_DEFAULT_FLAGS, false);
    auto* mapped = static_cast<uint64_t const*>(view.attach(4096, Mem::Mode::readOnly, true));
    auto* done = static_cast<uint64_t*>(mark.attach(4096, Mem::Mode::readWrite, true));
    if (mapped == nullptr || done == nullptr) return 2;
    ready.writeLine("ready");
    uint64_t torn = 0, changes = 0, last = Mem::Atomics::load64(mapped);
    for (uint64_t reads = 0; reads < 2000000 || changes < 1000; ++reads) {
      uint64_t w = Mem::Atomics::load64(mapped);
      if ((w >> 32) != (~w & 0xFFFFFFFFull)) ++torn;
      if (w != last) ++changes;
      last = w;
    }
    Mem::Atomics::store64(done, 1);
    std::fprintf(stderr, "reader: %llu changes seen, %llu torn\n", (unsigned long long)changes,
                 (unsigned long long)torn);
    return torn == 0 && changes > 0 ? 0 : 1;
  });
  ready.useForReading();
  ASSERT_EQ(ready.readLine(30), "ready");
  // Both halves change on every store, so a torn read shows. The bound only
  // keeps a broken reader from hanging the test.
  for (uint32_t i = 1; i < 0x7FFFFFFFu && Mem::Atomics::load64(enough) == 0; ++i) {
    Mem::Atomics::store64(word, (static_cast<uint64_t>(~i) << 32) | i);
  }
  EXPECT_EQ(reader.wait(60), 0);
}

}  // namespace
