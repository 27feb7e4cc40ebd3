// Checks for tests in which this process follows tables that a writer
// process changes step by step (support/StepPeer.h), in any reader mode.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Dovra/EventLoop.h"
#include "Qel/Entity.h"
#include "Quipu/MapDescriptor.h"

namespace TestSupport {

// After a writer's step that changed the keys `changed`: a plain reader
// reads copies equal to the writer's at once and hears nothing; a shadow or
// key shadow, applying the changes as they arrive, ends with equal copies
// having heard every changed key. `heard` is the follower's log of keyed
// notices (emptied here).
inline void expectFollowed(Quipu::QuipuType mode, std::function<bool()> const& equal,
                           std::vector<std::string>& heard, std::vector<std::string> const& changed) {
  if (mode == Quipu::QuipuType::reader) {
    EXPECT_TRUE(equal());
    EXPECT_TRUE(heard.empty()) << "a plain reader delivers no changes";
  } else {
    std::set<std::string> const keys(changed.begin(), changed.end());
    EXPECT_TRUE(Dovra::Platform::EventLoop::current().runUntil(
        [&] {
          std::set<std::string> const got(heard.begin(), heard.end());
          return equal() && std::includes(got.begin(), got.end(), keys.begin(), keys.end());
        },
        20.0));
  }
  heard.clear();
}

// The mode's name, for parameterised test names.
inline std::string modeName(::testing::TestParamInfo<Quipu::QuipuType> const& info) {
  std::ostringstream name;
  name << info.param;
  return name.str();
}

// A root entity with a name, to parent the entities whose tables are
// followed (the same names give the same table paths in every process).
class NamedRoot : public Qel::Entity {
 public:
  explicit NamedRoot(char const* name) : name_(name) {}
  Qel::Name name() const override { return name_; }

 private:
  Qel::Name name_;
};

}  // namespace TestSupport
