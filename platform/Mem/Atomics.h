// One indivisible 64-bit load or store on a word of shared memory.
//
// The table files publish counts and links as 8-byte versioned words that the
// single writer stores and readers in other processes load, each in one
// access (see Quipu/VersionedRef.h). On x86_64 an aligned 8-byte move is
// indivisible; on 32-bit x86 the compiler's __atomic builtins use an 8-byte
// SSE or x87 move (or cmpxchg8b), which is indivisible only when the word is
// 8-byte aligned. i386 aligns uint64_t struct members to 4 bytes, so every
// access checks the alignment and stops on the assertion rather than tear.
//
// Ordering: load64 is an acquire load and store64 a release store. A writer's
// plain stores made before store64 (a slot's value before the link that
// publishes it) are visible to a reader that load64s the new word; a reader's
// plain loads after load64 are not moved before it.
//
// checkCpuSupport() tells whether the processor has the indivisible 8-byte
// access (always on x86_64, CX8 on 32-bit x86). A test hook forces its answer.
#pragma once

#include <cstdint>

#include "Dovra/Assert.h"

namespace Mem::Atomics {

[[noreturn]] void misaligned(void const* address);

inline uint64_t load64(void const* address) {
  if (reinterpret_cast<uintptr_t>(address) & 7u) [[unlikely]] misaligned(address);
  return __atomic_load_n(static_cast<uint64_t const*>(address), __ATOMIC_ACQUIRE);
}

inline void store64(void* address, uint64_t value) {
  if (reinterpret_cast<uintptr_t>(address) & 7u) [[unlikely]] misaligned(address);
  __atomic_store_n(static_cast<uint64_t*>(address), value, __ATOMIC_RELEASE);
}

// True when load64 and store64 are indivisible on this processor.
bool checkCpuSupport();

// Test hook: 1 forces checkCpuSupport() true, 0 false, -1 restores the
// processor's answer.
void cpuSupportOverrideIs(int answer);

}  // namespace Mem::Atomics
