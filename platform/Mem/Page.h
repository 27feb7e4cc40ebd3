// Page size and the overflow-checked size arithmetic of the shared-memory
// layer. Sizes of files and blocks are u32 bytes throughout (a table file
// stays below 4 GiB); every size made from a count and an element size goes
// through multiplyOverflowCheck.
#pragma once

#include <cstdint>

namespace Mem {

// The platform page size in bytes (sysconf at load time; 4096 on x86).
extern uint32_t const pageSize_;

// The smallest multiple of the page size not below n. Raises
// Dovra::MemoryResourceException when that does not fit in 32 bits.
uint32_t roundUpToWholePage(uint32_t n);

// a * b; raises Dovra::MemoryResourceException
// "Mem::multiplyOverflowCheck() a:<a> b:<b> overflows 32 bits" when the
// product does not fit in 32 bits.
uint32_t multiplyOverflowCheck(uint32_t a, uint32_t b);

}  // namespace Mem
