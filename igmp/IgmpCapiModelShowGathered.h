// IgmpCapiModel::frame::Gathered<Row>: what a show command's setup sets in
// its output tree, gathered row by row while the tables are read, and
// applied to the tree in key order once the walk is over (internal to the
// unit).
//
// Why: the tables are walked in their hash order, which has nothing to do
// with the order of the output tree; a row applied when it is read searches
// a tree of n members from its root (at a million members, a cache miss at
// nearly every level). Applied in ascending key order, each new member goes
// after the largest one, which the ordered map appends without a search,
// and the members lie in memory in the order in which they are printed and
// released.
//
// Contract: whatever a row needs from the tables and the clocks is read
// when it is gathered, in the walk's order; apply then sees the rows in
// ascending order of Row::key() (its operator<), rows of one key in the
// order in which they were gathered. Rows of different keys set different
// members, so the tree ends as if each row had been applied when it was
// read.
//
// Memory: rows sit in chunks. Applying many of them sorts them in buckets,
// ranges of (key, order) chosen from a sample: the chunks of the walk are
// released as their rows move to their buckets, and each bucket's rows once
// they are applied, so that the rows' memory goes while the tree grows and
// the peak is about the larger of the two, not their sum.
//
// Row: a copyable type with key() and a field `uint32_t order`, which add()
// sets.
//
// Thread safety: none; a setup's own object.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace IgmpCapiModel::frame {

template <typename Row>
class Gathered {
 public:
  // Rows per chunk of the walk, and the most rows sorted in one piece; the
  // defaults keep a chunk below 100 KiB and a bucket within a core's cache
  // (tests make them small).
  explicit Gathered(size_t chunkRows = 2048, size_t bucketRows = 16384)
      : chunkRows_(std::max<size_t>(chunkRows, 1)), bucketRows_(std::max<size_t>(bucketRows, 2)) {}

  void add(Row row) {
    if (chunks_.empty() || chunks_.back().size() == chunkRows_) {
      chunks_.emplace_back();
      chunks_.back().reserve(chunkRows_);
    }
    row.order = uint32_t(count_++);
    chunks_.back().push_back(row);
  }

  size_t size() const { return count_; }

  // Runs read() (which gathers rows), then applies every row gathered:
  // apply(row) in the order above, each row released once applied. The
  // rows are applied also when read() raises (control-C while the tables
  // are read), so that the tree holds what was read, and the exception goes
  // on.
  template <typename Read, typename Apply>
  void readThenApply(Read&& read, Apply&& apply) {
    try {
      read();
    } catch (...) {
      applyAll(apply);
      throw;
    }
    applyAll(apply);
  }

  // Applies the rows gathered so far and lets them go.
  template <typename Apply>
  void applyAll(Apply&& apply) {
    std::vector<std::vector<Row>> chunks = std::move(chunks_);
    size_t const n = std::exchange(count_, 0);
    chunks_.clear();
    if (n == 0) return;
    if (n <= bucketRows_) {
      std::vector<Row> rows = join(chunks, n);
      applySorted(rows, apply);
      return;
    }
    std::vector<Row> const splitters = splittersOf(chunks, n);
    size_t const bucketChunk = std::max<size_t>(chunkRows_ / 8, 16);
    std::vector<std::vector<std::vector<Row>>> buckets(splitters.size() + 1);
    std::vector<size_t> sizes(buckets.size(), 0);
    for (std::vector<Row>& chunk : chunks) {
      for (Row const& row : chunk) {
        size_t const b = size_t(std::upper_bound(splitters.begin(), splitters.end(), row, before) - splitters.begin());
        std::vector<std::vector<Row>>& bucket = buckets[b];
        if (bucket.empty() || bucket.back().size() == bucketChunk) {
          bucket.emplace_back();
          bucket.back().reserve(bucketChunk);
        }
        bucket.back().push_back(row);
        ++sizes[b];
      }
      std::vector<Row>().swap(chunk);
    }
    for (size_t b = 0; b < buckets.size(); ++b) {
      std::vector<Row> rows = join(buckets[b], sizes[b]);
      applySorted(rows, apply);
    }
  }

 private:
  static bool before(Row const& a, Row const& b) {
    if (a.key() < b.key()) return true;
    if (b.key() < a.key()) return false;
    return a.order < b.order;
  }

  // The rows of `chunks` in one vector; each chunk is released as it is
  // copied.
  static std::vector<Row> join(std::vector<std::vector<Row>>& chunks, size_t n) {
    std::vector<Row> rows;
    rows.reserve(n);
    for (std::vector<Row>& chunk : chunks) {
      rows.insert(rows.end(), chunk.begin(), chunk.end());
      std::vector<Row>().swap(chunk);
    }
    std::vector<std::vector<Row>>().swap(chunks);
    return rows;
  }

  template <typename Apply>
  static void applySorted(std::vector<Row>& rows, Apply& apply) {
    std::sort(rows.begin(), rows.end(), before);
    for (Row const& row : rows) apply(static_cast<Row const&>(row));
    std::vector<Row>().swap(rows);
  }

  // Bucket bounds: every bucket is to hold about half of bucketRows_, so
  // that the unevenness of a sample of 16 rows a bucket rarely takes one
  // beyond it.
  std::vector<Row> splittersOf(std::vector<std::vector<Row>> const& chunks, size_t n) const {
    size_t const buckets = std::max<size_t>(2, n / (bucketRows_ / 2));
    size_t const samples = std::min(n, buckets * 16);
    std::vector<Row> sample;
    sample.reserve(samples);
    for (size_t i = 0; i < samples; ++i) {
      size_t const at = i * n / samples;
      sample.push_back(chunks[at / chunkRows_][at % chunkRows_]);
    }
    std::sort(sample.begin(), sample.end(), before);
    std::vector<Row> splitters;
    splitters.reserve(buckets - 1);
    for (size_t b = 1; b < buckets; ++b) splitters.push_back(sample[b * samples / buckets]);
    return splitters;
  }

  size_t chunkRows_;
  size_t bucketRows_;
  std::vector<std::vector<Row>> chunks_;
  size_t count_ = 0;
};

}  // namespace IgmpCapiModel::frame
