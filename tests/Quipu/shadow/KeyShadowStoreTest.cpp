// The key shadow store's hold on the writer's "fenix" file: mapped from
// initialize to flush, a missing file failing initialize, never two
// mappings from repeated calls, and gone before the first key callback of
// a flush. Its deliveries and queries are the keys-only store's
// (DeliveryTest.cpp, QueryTest.cpp).
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "Dovra/Debug.h"
#include "DeliveryFixture.h"

namespace DeliveryTest {
namespace {

using KeyShadow = StoreFixture<KeyStore>;

// Mappings of `path` in this process.
int mappingsOf(std::string const& path) {
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) ++n;
  }
  return n;
}

TEST_F(KeyShadow, HoldsOneMappingOfTheFenixPageWhileInitialized) {
  std::string const fenix = file("fenix");
  EXPECT_TRUE(store->fenixMapped());
  EXPECT_EQ(mappingsOf(fenix), 1);
  EXPECT_TRUE(store->initialize());
  EXPECT_TRUE(store->initialize());
  EXPECT_EQ(mappingsOf(fenix), 1) << "a repeated initialize maps the page in place of the old mapping";
  apply(1, 1);
  EXPECT_EQ(events.take(), Lines{"key 1"});
  EXPECT_EQ(find(1), "1:1");

  // The flush unmaps the page before it reports the first key.
  int duringFlush = -1;
  events.during = [&] {
    if (duringFlush < 0) duringFlush = mappingsOf(fenix) + (store->fenixMapped() ? 10 : 0);
  };
  store->flush();
  EXPECT_EQ(events.take(), Lines{removed(1)});
  EXPECT_EQ(duringFlush, 0);
  EXPECT_EQ(mappingsOf(fenix), 0);
  EXPECT_FALSE(store->isInitialized());
  EXPECT_EQ(store->numSlots(), 0u);
}

TEST_F(KeyShadow, AMissingFenixFileFailsInitialize) {
  store.reset();
  ASSERT_TRUE(root->removeFile("fenix"));
  store = makeStore();
  Dovra::Platform::CaptureSink capture;
  EXPECT_FALSE(store->initialize());
  EXPECT_TRUE(capture.contains("KeyShadowStore::initialize() failed to map fenix: " + file("fenix")));
  EXPECT_FALSE(store->isInitialized());
  EXPECT_EQ(store->index().buckets(), nullptr) << "the index was not touched";
  EXPECT_FALSE(store->fenixMapped());
}

}  // namespace
}  // namespace DeliveryTest
