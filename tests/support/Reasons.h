// Reason texts in tests: the msg() of what a call raises, and a table of
// damaged headers run through a header's validate().
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "Dovra/Debug.h"
#include "Dovra/Exception.h"

namespace TestSupport {

// The msg() of the Dovra::Exception `body` raises, or "no exception".
inline std::string reasonOf(std::function<void()> const& body) {
  try {
    body();
  } catch (Dovra::Exception const& e) {
    return e.msg();
  }
  return "no exception";
}

// One damaged header: `damage` applied to a sound header, validated against
// `fileSize` and the `wanted` fenix, must give `reason` (empty: valid).
template <typename Header>
struct HeaderCase {
  char const* what;
  void (*damage)(Header&);
  uint32_t fileSize;
  uint32_t wanted;
  char const* reason;
};

// Runs every case on a copy of `sound`: a failure replaces the reason text
// and traces it at level 0, a success leaves the reason text alone.
template <typename Header, size_t N>
void expectHeaderCases(Dovra::Platform::DebugHandler& handler, Header const& sound,
                       HeaderCase<Header> const (&cases)[N]) {
  Dovra::Platform::CaptureSink sink;
  for (HeaderCase<Header> const& c : cases) {
    Header h = sound;
    c.damage(h);
    std::string reason = "before";
    bool ok = h.validate(handler, c.fileSize, c.wanted, reason);
    EXPECT_EQ(ok, *c.reason == 0) << c.what;
    EXPECT_EQ(reason, *c.reason ? c.reason : "before") << c.what;
    if (*c.reason) {
      EXPECT_TRUE(sink.contains(c.reason)) << c.what << ": traced at level 0";
    }
  }
}

}  // namespace TestSupport
