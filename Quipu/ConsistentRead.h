// The two checks every reader-side component makes of a table file another
// process writes, written once here so that the plain reader, the safe slot
// read, a shadow's delivery and the keys-only shadow all make them the same
// way.
//
//  1. Quipu::consistentCopy: copy something guarded by a version word (a
//     slot under its status word, a header under its count's version):
//     load the word, copy, load it again, and keep the copy only when both
//     loads agree. A writer that keeps changing the word makes the copy try
//     again, at most ReadBounds::copyRounds times; then the copy is
//     reported unreadable (false) and the caller raises
//     Dovra::CorruptionDetectedException or answers "not found", as its own
//     contract says. A writer killed in the middle of a change leaves the
//     word as it was, so the copy then succeeds at once: no reader ever
//     waits on a dead writer.
//
//  2. Quipu::FileCount: the bounds of a count read from a file header (the
//     slot count, the bucket count, a queue file's capacity), checked on
//     every attach and every remap. The bytes the count needs are computed
//     in 64 bits, so a count whose file size wraps in 32 bits is refused;
//     so are counts below the format's minimum, above its maximum, counts
//     that must be a power of two and are not, and counts the file is too
//     short for. The check answers with a fault code; each caller renders
//     its own message, as their texts differ.
//
// ReadBounds also bounds the other retry loops of the reading side (walks
// started again from their bucket, remap-and-retry passes, a shadow's
// deliveries that keep failing), so that no read spins for ever on a
// damaged file, a writer gone mad or an owner callback that always raises.
//
// All of this only reads shared memory; nothing here is thread-safe beyond
// that (a caller's buffers belong to its own thread).
#pragma once

#include <atomic>
#include <cstdint>

namespace Quipu {

struct ReadBounds {
  // Consistent copies of one slot, or of one header, that may find the
  // version word changed before one succeeds.
  static constexpr uint32_t copyRounds = 4096;
  // Restarts of one walk from its bucket because a link it followed changed.
  static constexpr uint32_t chainRestarts = 4096;
  // Remap-and-retry passes of one read operation (each needs the writer to
  // have changed a file's count since the pass before).
  static constexpr uint32_t remapPasses = 64;
  // Attempts of one delivery to a shadow's copy (the same slot of a walk,
  // or the same place in the writer's queue) that raise something other
  // than corruption, an owner callback's exception or a failed remap or
  // resize, before the shadow reports it through the front end's
  // corruption handling (which detaches it and retries from the remount
  // timer) instead of trying again.
  static constexpr uint32_t deliveryAttempts = 5;
};

// Copies under the 32-bit version word `word`: copy(version) is called with
// the version just loaded and must copy what that version guards; the copy
// counts when the word reads the same after it. True with the version in
// `seen`; false after ReadBounds::copyRounds tries that all saw the word
// change.
template <typename Copy>
inline bool consistentCopy(uint32_t const* word, Copy&& copy, uint32_t& seen,
                           uint32_t rounds = ReadBounds::copyRounds) {
  uint32_t version = __atomic_load_n(word, __ATOMIC_ACQUIRE);
  for (uint32_t round = 0; round < rounds; ++round) {
    copy(version);
    // The copy's loads stay before the second load of the word.
    std::atomic_thread_fence(std::memory_order_acquire);
    uint32_t const again = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    if (again == version) [[likely]] {
      seen = version;
      return true;
    }
    version = again;
  }
  return false;
}

// The bounds of one kind of count in a file header: a header of
// `headerBytes`, then `count` elements of `elementBytes`.
struct FileCount {
  enum Fault : uint32_t {
    none = 0,
    belowMinimum,    // fewer than the format allows (0 slots, 0 or 1 buckets)
    aboveMaximum,    // more than the format allows
    notPowerOfTwo,   // the format keeps a power of two
    beyondFile,      // the file is too short for the count
    beyondAddress,   // the bytes do not fit the 32-bit sizes a mapping takes
  };

  uint32_t headerBytes;
  uint32_t elementBytes;
  uint32_t minimum;
  uint32_t maximum;
  bool powerOfTwo;

  // The bytes `count` elements need, without wrapping.
  constexpr uint64_t bytesFor(uint32_t count) const { return headerBytes + uint64_t(elementBytes) * count; }

  // What is wrong with `count` in a file of `fileBytes`, or none.
  constexpr Fault check(uint32_t count, uint64_t fileBytes) const {
    if (count < minimum) return belowMinimum;
    if (count > maximum) return aboveMaximum;
    if (powerOfTwo && (count & (count - 1)) != 0) return notPowerOfTwo;
    uint64_t const needed = bytesFor(count);
    if (needed > 0xFFFFFFFFull) return beyondAddress;
    if (needed > fileBytes) return beyondFile;
    return none;
  }

  static constexpr char const* text(Fault fault) {
    switch (fault) {
      case none: return "sound";
      case belowMinimum: return "below the minimum";
      case aboveMaximum: return "above the maximum";
      case notPowerOfTwo: return "not a power of two";
      case beyondFile: return "beyond the end of the file";
      case beyondAddress: return "beyond 32-bit file sizes";
    }
    return "unknown";
  }
};

}  // namespace Quipu
