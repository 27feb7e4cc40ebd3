// Table writer operations: write, overwrite, remove and lookup against a
// model through growth and shrink, their edge cases and store effects.
#include "WriterFixture.h"

namespace WriterTest {
namespace {

struct Operations : WriterFixture {};

TEST_F(Operations, Placeholder) {
  auto w = make();
  ASSERT_TRUE(w->initialize());
  w->write(record(1), true);
  bool found = false;
  EXPECT_EQ(*w->lookup(IdKey{1}, found, nullptr), record(1));
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace WriterTest
