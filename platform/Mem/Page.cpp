/*
 * Reads the page size once at load time and does size arithmetic that throws instead of wrapping
 * at 32 bits.
 */
#include "Mem/Page.h"

#include <unistd.h>

#include <sstream>

#include "Dovra/Exception.h"

namespace Mem {

namespace {
uint32_t systemPageSize() {
  long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<uint32_t>(size) : 4096u;
}
}  // namespace

uint32_t const pageSize_ = systemPageSize();

uint32_t roundUpToWholePage(uint32_t n) {
  // With 4096-byte pages 4097 becomes 8192 and 0 stays 0. The 64-bit sum keeps 0xfffff001 from
  // wrapping, so it reaches the check as 0x100000000 and throws.
  uint64_t rounded = (static_cast<uint64_t>(n) + pageSize_ - 1) / pageSize_ * pageSize_;
  if (rounded > UINT32_MAX) {
    std::stringstream text;
    text << "Mem::roundUpToWholePage() n:" << n << " overflows 32 bits";
    throw Dovra::MemoryResourceException(text.str(), true);
  }
  return static_cast<uint32_t>(rounded);
}

uint32_t multiplyOverflowCheck(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) {
    std::stringstream text;
    text << "Mem::multiplyOverflowCheck() a:" << a << " b:" << b << " overflows 32 bits";
    throw Dovra::MemoryResourceException(text.str(), true);
  }
  return product;
}

}  // namespace Mem
