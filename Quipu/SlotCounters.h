// Quipu::SlotCounters: how small could a slot array become and still hold
// every occupied slot index?
//
// Counts occupied slot indexes per power-of-two range: counter 0 holds the
// indexes below 2^shift, counter k (k >= 1) those in
// [2^(shift+k-1), 2^(shift+k)). Bit k of nonZeroCounters_ is set exactly
// while counter k is not 0, so largestOccupied is one bit scan. 2^shift is
// half the initial slot count of the table's slot file (Quipu/SlotTable.h).
//
// A user counts a slot in when it becomes occupied and out when it becomes
// free; an entry moving from slot a to slot b is counted out of a, then
// into b. Process-local, one thread.
#pragma once

#include <cstdint>

#include "Dovra/Assert.h"
#include "Dovra/Debug.h"
#include "Dovra/Util.h"
#include "Mem/Page.h"
#include "Quipu/SlotTable.h"

namespace Quipu {

template <typename Value>
class SlotCounters : public Dovra::Debuggable {
 public:
  static constexpr uint32_t RANGES = 32;

  explicit SlotCounters(Dovra::Platform::DebugHandler& handler) : Dovra::Debuggable(handler), shift_(initialShift()) {}
  virtual ~SlotCounters() = default;

  void increment(uint32_t slot) {
    uint32_t k = range(slot);
    nonZeroCounters_ |= 1u << k;
    counters_[k] += 1;
  }

  void decrement(uint32_t slot) {
    uint32_t k = range(slot);
    DOVRA_ASSERT(debugHandler(), counters_[k] != 0, "SlotCounters::decrement() slot:" << slot << " was not counted");
    if (--counters_[k] == 0) nonZeroCounters_ &= ~(1u << k);
  }

  // The smallest power-of-two slot count, not below 2^shift, that holds
  // every counted index; 0 when nothing is counted.
  uint32_t largestOccupied() const {
    DOVRA_TRACE(debugHandler(), 9,
                "SlotCounters::largestOccupied() nonZeroCounters_:0x" << Dovra::dumpHex(&nonZeroCounters_, 4));
    if (nonZeroCounters_ == 0) return 0;
    uint32_t msb = 31u - static_cast<uint32_t>(__builtin_clz(nonZeroCounters_));
    uint32_t result = 1u << (shift_ + msb);
    DOVRA_TRACE(debugHandler(), 9,
                "SlotCounters::largestOccupied() shrinkable to newNumSlots:" << result << " msb:" << msb);
    return result;
  }

  // Nothing counted (every slot free at once).
  void clear() {
    for (uint32_t& c : counters_) c = 0;
    nonZeroCounters_ = 0;
  }

  uint32_t shift() const { return shift_; }
  uint32_t counter(uint32_t k) const { return counters_[k]; }
  uint32_t nonZeroCounters() const { return nonZeroCounters_; }

  // floor(log2 q) - 1 for q = (page size - header size) / slot size; 0 when
  // the page is not larger than the header or q < 2.
  static uint32_t initialShift() {
    using Table = SlotTable<Value>;
    if (Mem::pageSize_ <= Table::headerSize) return 0;
    uint32_t q = (Mem::pageSize_ - Table::headerSize) / Table::slotSize;
    if (q < 2) return 0;
    return 30u - static_cast<uint32_t>(__builtin_clz(q));
  }

 private:
  // 0 below 2^shift, else the bit length of slot >> shift. Indexes must
  // stay below 2^(shift + 31).
  uint32_t range(uint32_t slot) const {
    uint32_t high = slot >> shift_;
    if (high == 0) return 0;
    uint32_t k = 32u - static_cast<uint32_t>(__builtin_clz(high));
    DOVRA_ASSERT(debugHandler(), k < RANGES, "SlotCounters::range() slot:" << slot << " beyond the counted ranges");
    return k;
  }

  uint32_t shift_;
  uint32_t counters_[RANGES] = {};
  uint32_t nonZeroCounters_ = 0;
};

}  // namespace Quipu
