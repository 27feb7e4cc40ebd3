// Versioned 64-bit words: the links and counts that readers in other
// processes follow.
//
// Layout (8 bytes, 8-byte aligned on every build):
//   bytes 0-3  version  advanced by a fixed step on every change, never reset
//   bytes 4-7  ref      a link word's slot or bucket reference
//              (value)  or, in a Mem::VerU32, the count
// As one little-endian u64 the version is the low half.
//
// Who writes, and how: only the table's single writer changes these words,
// each change one Mem::Atomics::store64 (release) of {version + step, ref}
// (setRefAtomic, or a store of the same word built by hand). The old version
// is read with a plain load: nobody else writes it. Formatting may write
// plain fields before anyone can map the file.
//
// What a reader re-checks: it reads a word with one Mem::Atomics::load64
// (acquire, loadAtomic); seeing the same version before and after copying
// something tells it the copy belongs to that version.
//
// Steps: link words of slots and bucket words +4; slot count, bucket count
// and queue capacity +1.
//
// Text form: the version in hexadecimal without prefix, ':', the value in
// decimal ({28, 16} prints "1c:16"); the stream is left in decimal.
#pragma once

#include <cstdint>
#include <cstring>
#include <ios>
#include <ostream>

#include "Mem/Atomics.h"

namespace Mem {

template <typename T>
struct alignas(8) VersionedRef {
  static_assert(sizeof(T) == 4, "a versioned word holds a 32-bit reference");

  uint32_t version = 0;
  T ref{};

  constexpr VersionedRef() = default;
  constexpr VersionedRef(uint32_t v, T r) : version(v), ref(r) {}

  uint64_t word() const {
    uint64_t w;
    std::memcpy(&w, this, sizeof(w));
    return w;
  }
  static VersionedRef fromWord(uint64_t w) {
    VersionedRef v;
    std::memcpy(static_cast<void*>(&v), &w, sizeof(w));
    return v;
  }

  // One indivisible read of the whole word (acquire).
  VersionedRef loadAtomic() const { return fromWord(Atomics::load64(this)); }
  // One indivisible write of the whole word (release).
  void storeAtomic(VersionedRef v) { Atomics::store64(this, v.word()); }
  // {old version + step, value} in one store; the writer's only way to change
  // the word.
  void setRefAtomic(T value, uint32_t step) { storeAtomic(VersionedRef(version + step, value)); }

  friend bool operator==(VersionedRef const& a, VersionedRef const& b) {
    return a.version == b.version && a.ref == b.ref;
  }
};

// A versioned count.
struct VerU32 : VersionedRef<uint32_t> {
  using VersionedRef<uint32_t>::VersionedRef;
  constexpr VerU32() = default;
  constexpr VerU32(VersionedRef<uint32_t> const& v) : VersionedRef<uint32_t>(v) {}  // NOLINT: same word

  uint32_t value() const { return ref; }
  VerU32 loadAtomic() const { return VerU32(VersionedRef<uint32_t>::loadAtomic()); }
};

static_assert(sizeof(VersionedRef<uint32_t>) == 8 && alignof(VersionedRef<uint32_t>) == 8);
static_assert(sizeof(VerU32) == 8 && alignof(VerU32) == 8);

template <typename T>
std::ostream& operator<<(std::ostream& out, VersionedRef<T> const& v) {
  return out << std::hex << v.version << ':' << std::dec << v.ref;
}

inline std::ostream& operator<<(std::ostream& out, VerU32 const& v) {
  return out << static_cast<VersionedRef<uint32_t> const&>(v);
}

}  // namespace Mem
