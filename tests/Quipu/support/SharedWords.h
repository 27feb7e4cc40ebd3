// 64-bit words in a small shared file, with which test processes pace each
// other and report counts (stop flags, progress, totals).
#pragma once

#include <cstdint>
#include <string>

#include "Mem/Atomics.h"
#include "Mem/Shared.h"

namespace QuipuTest {

class SharedWords {
 public:
  static constexpr uint32_t COUNT = 512;

  SharedWords(Dovra::Platform::DebugHandler& handler, std::string const& dir, std::string const& name = "words")
      : file_(handler, dir, name, false, Mem::Shared::SHARED_DEFAULT_FLAGS, false) {
    words_ = static_cast<uint64_t*>(file_.attach(COUNT * sizeof(uint64_t), Mem::Mode::readWrite, true));
  }
  bool ok() const { return words_ != nullptr; }
  uint64_t get(uint32_t w) const { return Mem::Atomics::load64(words_ + w); }
  void set(uint32_t w, uint64_t v) { Mem::Atomics::store64(words_ + w, v); }
  void add(uint32_t w, uint64_t v) { __atomic_fetch_add(words_ + w, v, __ATOMIC_ACQ_REL); }

 private:
  Mem::Shared file_;
  uint64_t* words_ = nullptr;
};

}  // namespace QuipuTest
