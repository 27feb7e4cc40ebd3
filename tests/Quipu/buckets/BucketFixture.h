// A table directory of its own for each bucket-file test, with a writer view
// and helpers that act as the writer's hash chains would.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "Dovra/Debug.h"
#include "Quipu/BucketReader.h"
#include "Quipu/BucketWriter.h"
#include "Quipu/RootPath.h"
#include "support/Reasons.h"
#include "support/TempDir.h"

namespace BucketTest {

inline Dovra::Platform::DebugHandler& handler() { return Dovra::Platform::namedDebugHandler("BucketTest"); }

constexpr uint32_t FENIX = 0x00010002;

struct BucketFile : ::testing::Test {
  TestSupport::TempDir dir{"buckets"};
  std::unique_ptr<Quipu::RootPath> root;
  Quipu::Writer::Counters writerCounters;
  Quipu::ReaderCounters readerCounters;

  void SetUp() override {
    Quipu::RootPath::baseDirectoryIs(dir.path());
    root = std::make_unique<Quipu::RootPath>(handler(), "table", true);
  }
  void TearDown() override {
    Mem::Local::forceMoveOnResizeIs(false);
    Mem::Local::failAllocations(0);
    Quipu::RootPath::baseDirectoryIs("");
  }

  std::string file() const { return root->file("buckets"); }
  std::unique_ptr<Quipu::BucketWriterTable> writer(bool localMem = false) {
    return std::make_unique<Quipu::BucketWriterTable>(handler(), *root, localMem, &writerCounters);
  }
  std::unique_ptr<Quipu::BucketReaderTable> reader() {
    return std::make_unique<Quipu::BucketReaderTable>(handler(), *root, &readerCounters);
  }

  // A formatted file holding the tests' pattern, and a reader that mapped it.
  std::unique_ptr<Quipu::BucketWriterTable> w;
  std::unique_ptr<Quipu::BucketReaderTable> r;
  void attachBoth();
};

// What a bucket word holds in the tests' own pattern: bucket b refers to
// slot b (chains of one slot each are enough for the storage tests).
inline uint32_t pattern(uint32_t b) { return b; }

// Doubles the writer's count the way the hash chains do: file first, new
// bucket words next, the header's count last.
inline void grow(Quipu::BucketWriterTable& w) {
  uint32_t n = w.numBuckets();
  w.resize(2 * n);
  for (uint32_t b = n; b < 2 * n; ++b) w[b]->setRefAtomic(pattern(b), Quipu::BucketTable::LINK_STEP);
  w.header()->numBuckets.setRefAtomic(2 * n, 1);
}

// Halves it: the smaller count is published before the mapping shrinks.
inline void shrink(Quipu::BucketWriterTable& w) {
  uint32_t half = w.numBuckets() / 2;
  w.header()->numBuckets.setRefAtomic(half, 1);
  w.resize(half);
}

inline void fillPattern(Quipu::BucketWriterTable& w) {
  for (uint32_t b = 0; b < w.numBuckets(); ++b) w[b]->setRefAtomic(pattern(b), Quipu::BucketTable::LINK_STEP);
}

inline void BucketFile::attachBoth() {
  w = writer();
  ASSERT_FALSE(w->attach(FENIX));
  fillPattern(*w);
  r = reader();
  ASSERT_TRUE(r->attach());
  ASSERT_TRUE(r->doResize());
}

using TestSupport::reasonOf;

}  // namespace BucketTest
