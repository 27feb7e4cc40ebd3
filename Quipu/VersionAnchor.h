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

  uint32_t version = 0;
  uint32_t offset = UNSET;
  MappedRegion const* region = nullptr;

  constexpr VersionAnchor() = default;
  constexpr VersionAnchor(uint32_t v, uint32_t o, MappedRegion const* r) : version(v), offset(o), region(r) {}

  // The current base of the mapping, null when there is none.
  void* base() const { return region ? region->base : nullptr; }
  CacheVersionAnchor cache() const { return {version, offset}; }
  void reset() { *this = VersionAnchor(); }
  void invalidate() { offset = NO_SLOT; }

  // Returns when the status word at the recorded offset of the current
  // mapping still equals `version`; otherwise raises
  // Mem::VersionMismatchException (also when the offset lies outside the
  // mapping or nothing is mapped). Stops on the assertion for an anchor that
  // never recorded a read.
  void validate() const {
    if (offset == UNSET) {
      DOVRA_FAIL(nullptr, "VersionAnchor::validate() should not be called on a "
                              << "default-constructed VersionAnchor");
    }
    if (offset != NO_SLOT && region != nullptr && region->base != nullptr &&
        static_cast<uint64_t>(offset) + sizeof(uint32_t) <= region->size && offset % sizeof(uint32_t) == 0) {
      auto const* word = reinterpret_cast<uint32_t const*>(static_cast<char const*>(region->base) + offset);
      if (__atomic_load_n(word, __ATOMIC_ACQUIRE) == version) return;
    }
    throw VersionMismatchException();
  }
};

}  // namespace Mem
