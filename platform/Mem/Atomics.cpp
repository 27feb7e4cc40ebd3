#include "Mem/Atomics.h"

#include <atomic>

#if defined(__i386__)
#include <cpuid.h>
#endif

namespace Mem::Atomics {

namespace {
std::atomic<int> overrideAnswer{-1};

bool processorSupport() {
#if defined(__x86_64__)
  return true;
#elif defined(__i386__)
  // CPUID leaf 1, EDX bit 8: CMPXCHG8B, which every indivisible 8-byte access
  // of the 32-bit build relies on (the SSE and x87 moves come with it).
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  return (edx & (1u << 8)) != 0 && __atomic_always_lock_free(8, nullptr);
#else
  return __atomic_always_lock_free(8, nullptr);
#endif
}
}  // namespace

void misaligned(void const* address) {
  DOVRA_FAIL(nullptr, "Mem::Atomics 64-bit access to a word not aligned to 8 bytes: " << address);
}

bool checkCpuSupport() {
  int answer = overrideAnswer.load(std::memory_order_relaxed);
  if (answer >= 0) return answer != 0;
  static bool const supported = processorSupport();
  return supported;
}

void cpuSupportOverrideIs(int answer) { overrideAnswer.store(answer < 0 ? -1 : (answer ? 1 : 0)); }

}  // namespace Mem::Atomics
