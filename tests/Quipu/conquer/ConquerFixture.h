// A table directory of its own for each queue-file test, with the mapping
// and formatting a queue writer does, done the plain way.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "Dovra/Debug.h"
#include "Quipu/ConquerTable.h"
#include "Quipu/RootPath.h"
#include "support/Reasons.h"
#include "support/TempDir.h"

namespace ConquerTest {

inline Dovra::Platform::DebugHandler& handler() { return Dovra::Platform::namedDebugHandler("ConquerTest"); }

constexpr uint32_t FENIX = 0x00010002;
using Quipu::Conquer;

struct QueueFile : ::testing::Test {
  TestSupport::TempDir dir{"conquer"};
  std::unique_ptr<Quipu::RootPath> root;

  void SetUp() override {
    Quipu::RootPath::baseDirectoryIs(dir.path());
    root = std::make_unique<Quipu::RootPath>(handler(), "table", true);
  }
  void TearDown() override { Quipu::RootPath::baseDirectoryIs(""); }

  std::unique_ptr<Conquer> queue(bool localMem = false) {
    return std::make_unique<Conquer>(handler(), *root, localMem);
  }

  // Maps and formats file `id` for `capacity` entries, as the queue writer does.
  static void format(Conquer& q, Conquer::ConquerTableId id, uint32_t capacity) {
    void* base = q.file(id).attach(uint32_t(Conquer::bytesFor(capacity)), Mem::Mode::readWrite, true);
    ASSERT_NE(base, nullptr) << q.file(id).errorText();
    static_cast<Conquer::Header*>(base)->format(FENIX, capacity);
    q.mappedIs(id, base);
  }
  static void formatBoth(Conquer& q, uint32_t capacity = Conquer::initialCapacity()) {
    format(q, Conquer::CONQUER_1, capacity);
    format(q, Conquer::CONQUER_2, capacity);
    q.getTable();
  }
  // Maps file `id` read-only, whole, as a queue reader does.
  static bool mapForReading(Conquer& q, Conquer::ConquerTableId id) {
    uint32_t size = q.file(id).memSize();
    void* base = size ? q.file(id).attach(size, Mem::Mode::readOnly, true) : nullptr;
    q.mappedIs(id, base);
    return base != nullptr;
  }
};

using TestSupport::reasonOf;

}  // namespace ConquerTest
