// The rows a show command's setup gathers while it reads the tables: they
// are applied in ascending key order, rows of one key in the order they were
// gathered, whether they are sorted in one piece or in buckets, and also
// when the read is cut short.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "igmp/IgmpCapiModelShowGathered.h"

namespace {

using IgmpCapiModel::frame::Gathered;

struct Row {
  uint32_t const& key() const { return k; }

  uint32_t k;
  uint32_t order;
  int seq;  // the position in which the test gathered it
};

// Gathers `keys` into rows (k, seq) and returns them as applied.
std::vector<std::pair<uint32_t, int>> applied(Gathered<Row>& rows, std::vector<uint32_t> const& keys) {
  std::vector<std::pair<uint32_t, int>> out;
  rows.readThenApply(
      [&] {
        int seq = 0;
        for (uint32_t k : keys) rows.add(Row{k, 0, seq++});
      },
      [&](Row const& r) { out.emplace_back(r.k, r.seq); });
  return out;
}

// What applying must give: by key, then by gathering order.
std::vector<std::pair<uint32_t, int>> expectedOrder(std::vector<uint32_t> const& keys) {
  std::vector<std::pair<uint32_t, int>> out;
  for (int i = 0; i < int(keys.size()); ++i) out.emplace_back(keys[size_t(i)], i);
  std::stable_sort(out.begin(), out.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
  return out;
}

TEST(GatheredTest, RowsAreAppliedByKeyThenInTheOrderGathered) {
  struct Case {
    char const* what;
    size_t chunkRows;
    size_t bucketRows;
    size_t n;
    uint32_t keyRange;
  };
  Case const cases[] = {
      {"none", 2048, 16384, 0, 10},
      {"one piece", 2048, 16384, 1000, 100},
      {"one piece, many chunks", 7, 16384, 1000, 100},
      {"buckets", 16, 64, 5000, 100000},
      {"buckets, keys repeated across bucket bounds", 16, 64, 5000, 7},
      {"buckets, one key", 5, 8, 300, 1},
      {"just past one piece", 4, 100, 101, 1000},
  };
  for (Case const& c : cases) {
    std::mt19937 rng(uint32_t(c.n) + c.keyRange);
    std::vector<uint32_t> keys;
    for (size_t i = 0; i < c.n; ++i) keys.push_back(rng() % c.keyRange);
    Gathered<Row> rows(c.chunkRows, c.bucketRows);
    EXPECT_EQ(applied(rows, keys), expectedOrder(keys)) << c.what;
    EXPECT_EQ(rows.size(), 0u) << c.what;  // applied rows are let go
    // The same object gathers anew.
    EXPECT_EQ(applied(rows, {3, 1, 3, 2}), expectedOrder({3, 1, 3, 2})) << c.what;
  }
}

TEST(GatheredTest, RowsReadBeforeTheReadWasCutShortAreAppliedAndTheExceptionGoesOn) {
  Gathered<Row> rows(4, 16);
  std::vector<uint32_t> seen;
  EXPECT_THROW(rows.readThenApply(
                   [&] {
                     for (uint32_t k : {9u, 4u, 7u}) rows.add(Row{k, 0, 0});
                     throw std::runtime_error("interrupted");
                   },
                   [&](Row const& r) { seen.push_back(r.k); }),
               std::runtime_error);
  EXPECT_EQ(seen, (std::vector<uint32_t>{4, 7, 9}));
  EXPECT_EQ(rows.size(), 0u);
}

}  // namespace
