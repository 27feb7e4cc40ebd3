// Quipu::ReaderCounters: the statistics of one table reader.
//
// 38 u32 words without gaps, owned by the reader and handed by pointer to its
// slot and bucket reader tables, its queue reader, resynchroniser and (for a
// shadow) store and index, which each add to their own words only. Words
// 13-14 (syncSequence) and 24-25 (sequence) each hold one u64, low word
// first, so the block has the same layout on the 32-bit and 64-bit builds.
// Every word other than members and the two sequences is a count that only
// grows, wrapping at 2^32. Nothing resets the block: a detach and a new
// attach keep it. mounterEvents and remountTimeouts are filled only in the
// copy the front end returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Quipu {

struct ReaderCounters {
  uint32_t members = 0;               // 0: keys in a shadow's private index
  uint32_t lookasideReads = 0;        // 1: slot copies taken from the lookaside slot
  uint32_t indexGrows = 0;            // 2
  uint32_t indexShrinks = 0;          // 3
  uint32_t bucketResizes = 0;         // 4: remaps of the "buckets" file
  uint32_t bucketBaseMoves = 0;       // 5: ... whose mapping moved
  uint32_t shadowGrows = 0;           // 6
  uint32_t shadowShrinks = 0;         // 7
  uint32_t slotResizes = 0;           // 8: remaps of the "slots" file
  uint32_t chainRestarts = 0;         // 9
  uint32_t slotBaseMoves = 0;         // 10: ... whose mapping moved
  uint32_t indexPatches = 0;          // 11
  uint32_t syncYields = 0;            // 12
  uint32_t syncSequenceLow = 0;       // 13: writer sequence at the start of the
  uint32_t syncSequenceHigh = 0;      // 14:   last completed full synchronisation
  uint32_t conquerSwaps = 0;          // 15
  uint32_t findPositionSteps = 0;     // 16
  uint32_t findPositionFailures = 0;  // 17
  uint32_t conquerCaughtUp = 0;       // 18
  uint32_t readerKicks = 0;           // 19
  uint32_t notificationsSkipped = 0;  // 20
  uint32_t notificationsApplied = 0;  // 21
  uint32_t conquerYields = 0;         // 22
  uint32_t connections = 0;           // 23
  uint32_t sequenceLow = 0;           // 24: sequence of the last change applied
  uint32_t sequenceHigh = 0;          // 25
  uint32_t conquerResizes = 0;        // 26
  uint32_t conquerBaseMoves = 0;      // 27
  uint32_t keyMismatches = 0;         // 28
  uint32_t slowNexts = 0;             // 29
  uint32_t indexWrites = 0;           // 30
  uint32_t resyncs = 0;               // 31
  uint32_t indexKeyMoves = 0;         // 32
  uint32_t mounterEvents = 0;         // 33: front end only
  uint32_t remountTimeouts = 0;       // 34: front end only
  uint32_t deliveryLookupHits = 0;    // 35
  uint32_t deliveryLookupMisses = 0;  // 36
  uint32_t slotsRejected = 0;         // 37

  static constexpr size_t kWords = 38;

  uint64_t syncSequence() const { return uint64_t(syncSequenceHigh) << 32 | syncSequenceLow; }
  void syncSequenceIs(uint64_t s) {
    syncSequenceLow = uint32_t(s);
    syncSequenceHigh = uint32_t(s >> 32);
  }
  uint64_t sequence() const { return uint64_t(sequenceHigh) << 32 | sequenceLow; }
  void sequenceIs(uint64_t s) {
    sequenceLow = uint32_t(s);
    sequenceHigh = uint32_t(s >> 32);
  }

  // Word i of the block, 0 <= i < kWords.
  uint32_t word(size_t i) const {
    uint32_t w = 0;
    std::memcpy(&w, reinterpret_cast<unsigned char const*>(this) + 4 * i, sizeof w);
    return w;
  }

  friend bool operator==(ReaderCounters const&, ReaderCounters const&) = default;
};

static_assert(sizeof(ReaderCounters) == ReaderCounters::kWords * 4, "38 words without gaps");
static_assert(offsetof(ReaderCounters, syncSequenceLow) == 13 * 4);
static_assert(offsetof(ReaderCounters, sequenceLow) == 24 * 4);
static_assert(offsetof(ReaderCounters, slotsRejected) == 37 * 4);

}  // namespace Quipu
