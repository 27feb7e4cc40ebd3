// A table published by a real writer in shared memory, in a private
// directory, for the tests of the types that key and fill shared tables:
// whatever the writer's hash chains, lookups and walks make of a key type's
// hash, order and equality shows here.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Dovra/Debug.h"
#include "Quipu/MapDescriptor.h"
#include "Quipu/Operations.h"
#include "Quipu/QuipuWriter.h"
#include "Quipu/RootPath.h"
#include "support/TempDir.h"

namespace TestSupport {

template <typename Key, typename Value>
class WrittenTable {
 public:
  using Ops = Quipu::Ops<Key, Value>;
  using Writer = Quipu::QuipuWriter<Key, Value, Ops>;

  explicit WrittenTable(std::string const& name) : dir_("table") {
    Quipu::RootPath::baseDirectoryIs(dir_.path());
    Quipu::MapDescriptor md;
    md.localMem = false;
    md.maxSize = 1u << 16;
    writer_ = std::make_unique<Writer>(Dovra::Platform::namedDebugHandler("WrittenTable"), name, Ops(), md, "Test");
    EXPECT_TRUE(writer_->initialize());
  }
  ~WrittenTable() {
    writer_->cleanup();
    writer_.reset();
    Quipu::RootPath::baseDirectoryIs("");
  }
  WrittenTable(WrittenTable const&) = delete;
  WrittenTable& operator=(WrittenTable const&) = delete;

  Writer& writer() { return *writer_; }

  // The value under `key`, or null.
  Value const* find(Key const& key) const {
    bool found = false;
    Value const* const value = writer_->lookup(key, found, nullptr);
    return found ? value : nullptr;
  }

  // Every entry, by the writer's own walk (chain order).
  std::vector<Value> walk() const {
    std::vector<Value> out;
    Value value;
    Quipu::IterHint hint;
    for (bool more = writer_->first(value, hint); more && out.size() <= writer_->members();
         more = writer_->next(value.key(), value, hint)) {
      out.push_back(value);
    }
    return out;
  }

 private:
  TempDir dir_;
  std::unique_ptr<Writer> writer_;
};

}  // namespace TestSupport
