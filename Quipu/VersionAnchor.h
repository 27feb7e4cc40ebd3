// Remembered reads.
//
// A reader that hands out a value remembers where it read it: the status
// word of the slot (the slot's version) and that word's byte offset in the
// slot file's mapping. validate() later confirms the value is still current.
//
// The anchor does not keep a base address: it refers to the mapping cell of
// the handle that maps the file (Mem::Local::region(), which every attach,
// resize and detach updates), so the check always reads through the current
// mapping. A base saved at read time might have been unmapped by a remap
// since, and reading through it could crash or confirm a stale read.
//
//   version  the status word when the value was read
//   offset   byte offset of that word from the start of the mapping;
//            UNSET (0xFFFFFFFE): default-constructed, nothing recorded;
//            NO_SLOT (0xFFFFFFFF): the read found no slot, never valid
//   region   the mapping cell of the slot file's handle
//   generation, generationOffset
//            optionally, a second word of the mapping (the slot file's
//            count version) and the value it held when the read was made;
//            NO_GENERATION as the offset: none is kept
//
// Why the generation: a slot's status word is not unique over the file's
// life. A shrink releases the slots past the new count and a later growth
// formats them again with status 0, after which the status of a new entry
// climbs through the same values as the old one's did; an anchor of the old
// entry would confirm the new one (ABA). The writer changes the count's
// version with every shrink and growth and never repeats it, so an anchor
// whose generation still matches names a slot that was not released since.
// The owner of an anchor that sees a count change it can prove harmless (a
// single growth, or a single shrink that kept the slot) carries the anchor
// to the new generation (Quipu/SlotReader.h).
//
// Mem::CacheVersionAnchor is the {version, offset} pair that a table hands
// out for comparison.
//
// Used by one thread at a time; the status word itself is read with an
// acquire load, as the writer changes it concurrently.
#pragma once

#include <cstdint>

#include "Dovra/Assert.h"
#include "Mem/Local.h"
#include "Quipu/Exceptions.h"

namespace Mem {

struct CacheVersionAnchor {
  uint32_t version = 0;
  uint32_t offset = 0;
  friend bool operator==(CacheVersionAnchor const&, CacheVersionAnchor const&) = default;
};

struct VersionAnchor {
  static constexpr uint32_t UNSET = 0xFFFFFFFEu;
  static constexpr uint32_t NO_SLOT = 0xFFFFFFFFu;
  static constexpr uint32_t NO_GENERATION = 0xFFFFFFFFu;

  uint32_t version = 0;
  uint32_t offset = UNSET;
  MappedRegion const* region = nullptr;
  uint32_t generation = 0;
  uint32_t generationOffset = NO_GENERATION;

  constexpr VersionAnchor() = default;
  constexpr VersionAnchor(uint32_t v, uint32_t o, MappedRegion const* r) : version(v), offset(o), region(r) {}
  constexpr VersionAnchor(uint32_t v, uint32_t o, MappedRegion const* r, uint32_t gen, uint32_t genOffset)
      : version(v), offset(o), region(r), generation(gen), generationOffset(genOffset) {}

  // The current base of the mapping, null when there is none.
  void* base() const { return region ? region->base : nullptr; }
  CacheVersionAnchor cache() const { return {version, offset}; }
  void reset() { *this = VersionAnchor(); }
  void invalidate() { offset = NO_SLOT; }

  // Returns when the status word at the recorded offset of the current
  // mapping still equals `version` (and the generation word, when one is
  // kept, still equals `generation`); otherwise raises
  // Mem::VersionMismatchException (also when an offset lies outside the
  // mapping or nothing is mapped). Stops on the assertion for an anchor that
  // never recorded a read.
  void validate() const {
    if (offset == UNSET) {
      DOVRA_FAIL(nullptr, "VersionAnchor::validate() should not be called on a "
                              << "default-constructed VersionAnchor");
    }
    if (offset != NO_SLOT && wordIs(offset, version) &&
        (generationOffset == NO_GENERATION || wordIs(generationOffset, generation))) {
      return;
    }
    throw VersionMismatchException();
  }

 private:
  // True when the aligned word at `at` of the current mapping reads `value`.
  bool wordIs(uint32_t at, uint32_t value) const {
    if (region == nullptr || region->base == nullptr || at % sizeof(uint32_t) != 0 ||
        static_cast<uint64_t>(at) + sizeof(uint32_t) > region->size) {
      return false;
    }
    auto const* word = reinterpret_cast<uint32_t const*>(static_cast<char const*>(region->base) + at);
    return __atomic_load_n(word, __ATOMIC_ACQUIRE) == value;
  }
};

}  // namespace Mem
