// A named root entity for tests that parent entities (entity-bound tables
// take their paths from the parent's full name).
#pragma once

#include "Qel/Entity.h"

namespace TestSupport {

class RootEntity : public Qel::Entity {
 public:
  explicit RootEntity(char const* name) : name_(name) {}
  Qel::Name name() const override { return name_; }

 private:
  Qel::Name name_;
};

}  // namespace TestSupport
