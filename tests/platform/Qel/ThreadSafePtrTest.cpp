// With the process-wide thread-safe switch on, counted objects and shared
// text may be shared between threads: every count change is atomic.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Qel/AllocTrack.h"
#include "Qel/PtrInterface.h"
#include "Qel/String.h"

namespace {

struct Shared : Qel::PtrInterface {
  explicit Shared(std::atomic<int>* deaths) : deaths(deaths) {}
  ~Shared() override { deaths->fetch_add(1); }
  std::atomic<int>* deaths;
};

TEST(ThreadSafePtrTest, ConcurrentCopiesKeepExactCounts) {
  Qel::VFPtrInterface::enableThreadSafePointers = true;
  std::atomic<int> deaths{0};
  auto& texts = Qel::AllocTrackTypeInfo::of<Qel::String::Data>();
  int64_t const liveTexts = texts.live();
  {
    Qel::Ptr<Shared> shared(new Shared(&deaths));
    Qel::String const text("shared between threads");
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 20000; ++i) {
          Qel::Ptr<Shared> copy = shared;
          Qel::Ptr<Qel::PtrInterface> base = copy;
          Qel::String s = text;
          Qel::String joined = s + "!";  // new text made and freed per round
          copy = nullptr;
        }
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(shared->references(), 1u);
    EXPECT_EQ(text.data()->references(), 1u);
    EXPECT_EQ(deaths.load(), 0);
  }
  EXPECT_EQ(deaths.load(), 1);
  EXPECT_EQ(texts.live(), liveTexts);
  // Switching back is for tests only: no other thread uses counted objects now.
  Qel::VFPtrInterface::enableThreadSafePointers = false;
}

TEST(ThreadSafePtrTest, LastReleaseRacesDisposeExactlyOnce) {
  Qel::VFPtrInterface::enableThreadSafePointers = true;
  std::atomic<int> deaths{0};
  for (int round = 0; round < 2000; ++round) {
    auto* object = new Shared(&deaths);
    Qel::Ptr<Shared> a(object), b(object);
    std::thread t1([p = std::move(a)]() mutable { p = nullptr; });
    std::thread t2([p = std::move(b)]() mutable { p = nullptr; });
    t1.join();
    t2.join();
  }
  EXPECT_EQ(deaths.load(), 2000);
  Qel::VFPtrInterface::enableThreadSafePointers = false;
}

}  // namespace
