// Quipu::SlotWriterTable: the writer's side of a table's "slots" file (see
// Quipu/SlotTable.h for the format and the slot protocol).
//
// It attaches the file (adopting a valid one of the same fenix, otherwise
// formatting a new one), keeps the free list, hands out slots for new keys,
// grows the file when no slot is free, and carries out the slot moves and
// the cut of a shrink. Only the writer process uses it, from one thread.
//
// Free list: `freeSlots` heads a list through the link words of the free
// slots. Slots added by formatting or growth are listed in ascending order,
// so the lowest new index is taken first; a freed slot is pushed on the
// head, so it is taken next. At rest occupiedSlots + list length = count.
//
// What readers in other processes may rely on:
//  - link words and numSlots change only by one 64-bit atomic store each;
//  - growth formats and links the new slots and grows the file before it
//    publishes the larger count;
//  - a shrink publishes the smaller count before the file's tail is given
//    back, and the file is never made shorter: the tail's pages are
//    released (they read as zeros) so a reader still mapping the old size
//    never faults;
//  - a re-format writes a new file and renames it over "slots", so readers
//    keep the old file until they remount under the new fenix.
//
// A failed remap keeps the old mapping and the table's state as they were
// (the mapping layer leaves the old mapping in place), so a failed growth
// leaves a usable table and the exception reaches the caller.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>

#include "Dovra/Assert.h"
#include "Quipu/Exceptions.h"
#include "Quipu/MapDescriptor.h"
#include "Quipu/SlotTable.h"
#include "Quipu/WriterCounters.h"

namespace Quipu {

template <typename Key, typename Value, typename Ops>
class SlotWriterTable final : public SlotTable<Value> {
  using Base = SlotTable<Value>;

 public:
  using Header = typename Base::Header;
  using Slot = typename Base::Slot;
  using Base::END;
  using Base::headerSize;
  using Base::OCCUPIED;
  using Base::slotSize;
  using Base::valueSize;

  // The writer's view of the slot array: index i is valid for i <= max
  // while the table is attached.
  struct Slots {
    Slot* base = nullptr;
    uint32_t max = 0;

    [[gnu::always_inline]] Slot* operator[](uint32_t index) const {
      if (base == nullptr || index > max) [[unlikely]] outOfRange(index, max);
      return reinterpret_cast<Slot*>(reinterpret_cast<char*>(base) + size_t(index) * slotSize);
    }
    // Kept out of line so that the hot callers stay small.
    [[noreturn, gnu::cold, gnu::noinline]] static void outOfRange(uint32_t index, uint32_t max) {
      std::ostringstream text;
      text << "SlotWriter::Slots::operator[] out-of-range index: " << index << " max:" << max;
      throw Dovra::CorruptionDetectedException(text.str(), true);
    }
  };

  SlotWriterTable(Dovra::Platform::DebugHandler& handler, Mem::RootPath const& rootPath,
                  MapDescriptor const& descriptor, Ops& ops, Writer::Counters& counters,
                  std::string const& classType)
      : SlotWriterTable(handler, rootPath, descriptor.maxSize, ops, counters, descriptor.localMem,
                        descriptor.fixedCapacity, descriptor.shrinkSlots, classType) {
    this->mem_.useHeapIs(descriptor.useHeap);
    if (descriptor.heapCheckEnabled) this->mem_.enableHeapCheck();
  }

  SlotWriterTable(Dovra::Platform::DebugHandler& handler, Mem::RootPath const& rootPath, uint32_t maxSlots, Ops& ops,
                  Writer::Counters& counters, bool localMem, bool fixedCapacity, bool shrinkSlots,
                  std::string const& classType)
      : Base(handler, rootPath, localMem),
        maxSlots_(maxSlots),
        ops_(ops),
        initialSlots_(fixedCapacity ? maxSlots : Base::initialSlotCount()),
        counters_(counters),
        classType_(classType),
        fixedCapacity_(fixedCapacity),
        shrinkSlots_(shrinkSlots) {}

  ~SlotWriterTable() override = default;

  // The slot-allocation policy's callback (client data: this table).
  // Nothing installs it.
  static void slotAllocated(void* clientData, uint32_t slot) {
    auto* table = static_cast<SlotWriterTable*>(clientData);
    table->ops_.slotAllocator.setSlotValue(table->slots_[slot], table->ops_.defaultValue());
  }

  // Maps the file for the writer under `fenix`: adopts an existing file of
  // that fenix when it validates against its real size (and, for a fixed
  // capacity, has the configured count); otherwise formats. True only when
  // an existing file was re-formatted (its entries are lost).
  bool attach(uint32_t fenix) {
    detach();
    if (initialSlots_ == 0) {
      throw Dovra::InvalidInitializeException(
          "SlotWriter::attach() a fixed-capacity table needs a maxSize above 0", true);
    }
    uint32_t existing = this->existingSize();
    uint32_t wanted = checkedBytes(initialSlots_, "SlotWriter::attach() cannot attach to shmem ");
    void* base = this->mem_.attach(wanted, Mem::Mode::readWrite, true);
    if (base == nullptr) {
      std::ostringstream text;
      text << "SlotWriter::attach() cannot attach to shmem " << name() << " size:" << wanted << ": "
           << this->mem_.errorText();
      throw Dovra::InvalidInitializeException(text.str(), true);
    }
    this->header_ = static_cast<Header*>(base);
    bool reformatted = false;
    if (existing == 0) {
      format(fenix);
      if (!this->mem_.localMem()) DOVRA_TRACE(this->debugHandler(), 2, "SlotWriter::attach() to new file " << name());
    } else if (adoptable(fenix, existing)) {
      uint32_t count = this->header_->numSlots.value();
      uint32_t size = checkedBytes(count, "SlotWriter::attach() failed to resize ");
      void* grown = this->mem_.resize(size);
      if (grown == nullptr) {
        std::ostringstream text;
        text << "SlotWriter::attach() failed to resize " << name() << " to size " << size << " : "
             << this->mem_.errorText();
        throw Dovra::MemoryResourceException(text.str(), true);
      }
      this->header_ = static_cast<Header*>(grown);
      takeOverCount();
      DOVRA_TRACE(this->debugHandler(), 2, "SlotWriter::attach() to existing " << name());
    } else {
      reformat(fenix, wanted);
      reformatted = true;
      DOVRA_TRACE(this->debugHandler(), 1, "SlotWriter::attach() re-formatted " << name());
    }
    this->header_->trace(this->debugHandler());
    return reformatted;
  }

  // Whether attach(fenix) would keep the file now at the path (see attach),
  // judged from its header and length without mapping or changing it.
  bool keeps(uint32_t fenix) const {
    uint32_t existing = this->existingSize();
    Header h;
    if (existing == 0 || this->mem_.readHead(&h, sizeof h) == 0) return false;
    return keepable(h, fenix, existing);
  }

  // Takes a free slot for a new key with hash `hash`, growing the file when
  // none is free. Sets the slot's rhash; its link, status and value are the
  // caller's to fill and publish. Growth may move the mapping.
  uint32_t alloc(uint32_t hash) {
    Header* h = this->header_;
    if (h->freeSlots == END) {
      if (!grow()) {
        std::ostringstream text;
        text << "SlotWriter::alloc() Quipu table full (occupancy:" << this->header_->occupiedSlots
             << " tableSize:" << maxSlots_ << ") " << this->rootPath_;
        DOVRA_TRACE(this->debugHandler(), 0, text.str());
        throw TableFullException(text.str(), true);
      }
      h = this->header_;
    }
    uint32_t s = h->freeSlots;
    Slot* slot = slots_[s];
    slot->rhash = Dovra::Util::reverse(hash);
    h->freeSlots = slot->next.ref;
    h->occupiedSlots += 1;
    counters_.allocs += 1;
    return s;
  }

  // Puts slot `index`, already unlinked from its chain, on the head of the
  // free list: it stops being occupied first, then its link word points
  // into the free list. Its rhash and value stay until it is reused.
  void freeSlot(uint32_t index) {
    Slot* slot = slots_[index];
    Header* h = this->header_;
    uint32_t head = h->freeSlots;
    Base::markFree(*slot);
    h->freeSlots = index;
    slot->next.setRefAtomic(head, 4);
    h->occupiedSlots -= 1;
  }

  // Adds slots: up to maxSlots by doubling, beyond it by a tenth. False for
  // a fixed-capacity table.
  bool grow() {
    Header* h = this->header_;
    if (h->occupiedSlots != h->numSlots.value()) {
      std::ostringstream text;
      text << "SlotWriter::grow() the slot table is full but numSlots: " << h->numSlots
           << " and occupiedSlots: " << h->occupiedSlots << " are not equal";
      throw Dovra::CorruptionDetectedException(text.str(), true);
    }
    if (fixedCapacity_) return false;
    uint32_t n = slotCount_;
    uint64_t wanted = nextSize(n, maxSlots_);
    if (wanted > std::numeric_limits<uint32_t>::max()) wanted = std::numeric_limits<uint32_t>::max();
    auto count = static_cast<uint32_t>(wanted);
    Mem::VerU32 old = h->numSlots;
    resize(count);
    h = this->header_;
    slots_ = {&h->slotAt(0), count - 1};
    for (uint32_t i = n; i < count; ++i) Base::formatSlot(*slots_[i]);
    uint32_t head = addFreeSlots(n, count);
    if (count > h->mostSlots) h->mostSlots = count;
    h->numSlots.setRefAtomic(count, 1);
    h->freeSlots = head;
    DOVRA_TRACE(this->debugHandler(), 2,
                "SlotWriter::grow() " << this->rootPath_ << " from " << old << " slots to " << h->numSlots);
    takeOverCount();
    counters_.slotGrows += 1;
    return true;
  }

  // The size growth goes to from n slots (doubling below maxSlots, then
  // ceil(n * 1.1f) with the single-precision 1.1 taken exactly).
  static uint64_t nextSize(uint32_t n, uint32_t maxSlots) {
    if (n < maxSlots) return std::min<uint64_t>(2ull * n, maxSlots);
    return (uint64_t(n) * 9227469ull + 8388607ull) >> 23;
  }

  // Remaps the file to hold n slots. The counts and the view are the
  // caller's to set. A refused remap raises Dovra::MemoryResourceException
  // and leaves the old mapping in place.
  void resize(uint32_t n) {
    DOVRA_TRACE(this->debugHandler(), 5,
                "SlotWriter::resize() " << this->rootPath_ << " from " << slotCount_ << " to " << n << " slots");
    if (n > maxSlots_) {
      DOVRA_TRACE(this->debugHandler(), 5, "SlotWriter::resize() overflowing by " << n - maxSlots_ << " slots");
    }
    uint64_t bytes = Base::bytesFor(n);
    void* old = this->header_;
    void* base = bytes <= std::numeric_limits<uint32_t>::max() ? this->mem_.resize(static_cast<uint32_t>(bytes))
                                                               : nullptr;
    if (base == nullptr) {
      // The old mapping stays (the handle's base; null only when the
      // mapping layer could not keep it).
      if (this->mem_.base() == nullptr) forget();
      std::ostringstream text;
      text << "SlotWriter::resize() failed to resize " << name() << " from " << slotCount_ << " to " << n
           << " slots, needed " << bytes << " bytes. Reason: "
           << (bytes <= std::numeric_limits<uint32_t>::max() ? this->mem_.errorText()
                                                              : std::string("size does not fit in 32 bits"));
      throw Dovra::MemoryResourceException(text.str(), true);
    }
    this->header_ = static_cast<Header*>(base);
    if (base != old) {
      DOVRA_TRACE(this->debugHandler(), 5,
                  "SlotWriter::resize() remap base address changed from " << old << " to " << base);
      counters_.slotRemaps += 1;
    }
    DOVRA_TRACE(this->debugHandler(), 5, "SlotWriter::resize() to " << n << " successfully");
  }

  // Links slots end - 1 down to start into an empty free list; returns the
  // new head (start), which the caller stores in freeSlots.
  uint32_t addFreeSlots(uint32_t start, uint32_t end) {
    DOVRA_ASSERT(this->debugHandler(), start < end,
                 "SlotWriterTable::addFreeSlots() bad index range, start: " << start << " end: " << end);
    DOVRA_ASSERT(this->debugHandler(), this->header_->freeSlots == END,
                 "SlotWriterTable::addFreeSlots() free-list is not empty");
    uint32_t next = END;
    for (uint32_t i = end; i-- > start;) {
      slots_[i]->next.setRefAtomic(next, 4);
      next = i;
    }
    return start;
  }

  // Before a shrink to `threshold` slots: removes every free slot at or
  // above it from the free list; the others keep their order.
  void purgeFreeSlots(uint32_t threshold) {
    Header* h = this->header_;
    DOVRA_ASSERT(nullptr, threshold < slotCount_,
                 "SlotWriter::purgeFreeSlots() bad threshold: " << threshold << " numSlots:" << slotCount_);
    DOVRA_ASSERT(nullptr, h->freeSlots != END, "SlotWriterTable::purgeFreeSlots() free-list is empty");
    uint32_t visited = 0;
    Slot* prev = nullptr;
    for (uint32_t s = h->freeSlots; s != END;) {
      if (++visited > slotCount_) throw freeListMismatch(visited);
      Slot* slot = slots_[s];
      uint32_t next = slot->next.ref;
      if (s < threshold) {
        prev = slot;
      } else {
        DOVRA_TRACE(this->debugHandler(), 7, "SlotWriter::purgeFreeSlots() removing slot id " << s << " from free-list");
        if (prev == nullptr) {
          h->freeSlots = next;
        } else {
          prev->next.setRefAtomic(next, 4);
        }
      }
      s = next;
    }
    if (uint64_t(h->occupiedSlots) + visited != h->numSlots.value()) throw freeListMismatch(visited);
  }

  // Moves the entry of slot `from` into `to`, the head of the free list,
  // which must lie below it. `to` ends up complete and occupied, pointing
  // to from's successor; from's link word is left alone so that a reader
  // standing on it still reaches the rest of the chain. Returns `to`.
  uint32_t move(uint32_t from, uint32_t to) {
    DOVRA_ASSERT(nullptr, to < from,
                 "SlotWriter::move() should always move entries to lower section fromSlotId:" << from
                                                                                              << " toSlotId:" << to);
    Slot* source = slots_[from];
    Slot* target = slots_[to];
    target->rhash = source->rhash;
    this->header_->freeSlots = target->next.ref;
    std::memcpy(Base::valueBytes(*target), Base::valueBytes(*source), valueSize);
    Base::markOccupied(*target);
    target->next.setRefAtomic(source->next.loadAtomic().ref, 4);
    DOVRA_TRACE(this->debugHandler(), 7, "SlotWriter::move() fromSlotId:" << from << " toSlotId:" << to);
    return to;
  }

  // Publishes the smaller count n, then gives back the file's tail. The
  // file keeps its length (see the file comment). A refused remap is not
  // an error here: the old, larger mapping still holds every slot below n.
  void shrink(uint32_t n) {
    DOVRA_TRACE(this->debugHandler(), 5, "SlotWriter::shrink() newNumSlots:" << n);
    Header* h = this->header_;
    Mem::VerU32 old = h->numSlots;
    h->numSlots.setRefAtomic(n, 1);
    try {
      resize(n);
    } catch (Dovra::MemoryResourceException const& e) {
      DOVRA_TRACE(this->debugHandler(), 0, "SlotWriter::shrink() keeping the larger mapping: " << e.msg());
    }
    takeOverCount();
    counters_.slotShrinks += 1;
    DOVRA_TRACE(this->debugHandler(), 2,
                "SlotWriter::shrink() " << this->rootPath_ << " from " << old << " slots to "
                                        << this->header_->numSlots);
  }

  // Recomputes shrinkThreshold_: the largest power of two below the count
  // when shrinking applies, else 0.
  void shrinkThreshold() {
    if (shrinkSlots_ && !fixedCapacity_ && slotCount_ > initialSlots_) {
      uint32_t top = 31u - static_cast<uint32_t>(__builtin_clz(slotCount_ - 1));
      shrinkThreshold_ = 1u << top;
    } else {
      shrinkThreshold_ = 0;
    }
    DOVRA_TRACE(this->debugHandler(), 5, "SlotWriter::shrinkThreshold(): shrinkThreshold_:" << shrinkThreshold_);
  }

  void copySlotValue(uint32_t index, Value& value) const {
    std::memcpy(static_cast<void*>(&value), Base::valueBytes(*slots_[index]), valueSize);
  }

  uint32_t capacity() const override { return slotCount_; }

  void detach() override {
    DOVRA_TRACE(this->debugHandler(), 5, "SlotWriter::detach()");
    slotCount_ = 0;
    slots_ = {};
    Base::detach();
  }

  Slots const& slots() const { return slots_; }
  uint32_t maxSlots() const { return maxSlots_; }
  uint32_t initialSlots() const { return initialSlots_; }
  uint32_t shrinkThresholdValue() const { return shrinkThreshold_; }
  bool fixedCapacity() const { return fixedCapacity_; }
  bool shrinkSlots() const { return shrinkSlots_; }
  std::string const& classType() const { return classType_; }
  Writer::Counters& counters() { return counters_; }

 private:
  std::string name() const { return this->mem_.getFilename(); }

  uint32_t checkedBytes(uint32_t count, char const* what) const {
    uint64_t bytes = Base::bytesFor(count);
    if (bytes > std::numeric_limits<uint32_t>::max()) {
      std::ostringstream text;
      text << what << name() << " size:" << bytes << ": " << count << " slots do not fit in 32 bits";
      throw Dovra::MemoryResourceException(text.str(), true);
    }
    return static_cast<uint32_t>(bytes);
  }

  // An existing file of this fenix that validates against the file's real
  // size is kept; a fixed-capacity file must also have the configured count.
  bool adoptable(uint32_t fenix, uint32_t existing) {
    Header const* h = this->header_;
    if (fixedCapacity_ && h->numSlots.value() != initialSlots_) {
      DOVRA_TRACE(this->debugHandler(), 1,
                  "SlotWriter::attach() wanted capacity:" << initialSlots_
                                                          << " for fixed-size table, but existing file has capacity:"
                                                          << h->numSlots);
      return false;
    }
    return keepable(*h, fenix, existing);
  }
  bool keepable(Header const& h, uint32_t fenix, uint32_t existing) const {
    if (fixedCapacity_ && h.numSlots.value() != initialSlots_) return false;
    if (h.fenix != fenix) return false;
    std::string reason;
    return h.validate(this->debugHandler(), existing, fenix, reason);
  }

  // Formats the mapped file: header, initial slots, free list.
  void format(uint32_t fenix) {
    Header::formatAt(this->header_, this->debugHandler(), initialSlots_, maxSlots_, Base::RESERVED_WORD, fenix,
                     valueTypeName<Value>(), valueSize, classType_);
    takeOverCount();
    this->header_->freeSlots = addFreeSlots(0, initialSlots_);
  }

  // Formats a new file and renames it over the old one (see
  // Mem::SharedMemWrapper::attachReplacement), so that readers still mapping
  // the old file keep valid memory until they remount. A process-memory
  // table gets a fresh block.
  void reformat(uint32_t fenix, uint32_t wanted) {
    forget();
    void* base = this->mem_.attachReplacement(wanted);
    if (base == nullptr) throwReformatFailure(wanted, this->mem_.errorText());
    this->header_ = static_cast<Header*>(base);
    try {
      format(fenix);
    } catch (...) {
      // Detaching drops the unpublished file; the old one stays in place.
      forget();
      this->mem_.detach();
      throw;
    }
    if (!this->mem_.publishReplacement()) {
      std::string const reason = this->mem_.errorText();
      this->mem_.detach();
      throwReformatFailure(wanted, reason);
    }
  }

  void forget() {
    slotCount_ = 0;
    slots_ = {};
    this->header_ = nullptr;
  }

  [[noreturn]] void throwReformatFailure(uint32_t wanted, std::string const& reason) {
    forget();
    std::ostringstream text;
    text << "SlotWriter::attach() failed to resize " << name() << " to size " << wanted << " : " << reason;
    throw Dovra::MemoryResourceException(text.str(), true);
  }

  // The table's count, view and threshold from the header's count.
  void takeOverCount() {
    Header* h = this->header_;
    slotCount_ = h->numSlots.value();
    slots_ = {slotCount_ == 0 ? nullptr : &h->slotAt(0), slotCount_ == 0 ? 0 : slotCount_ - 1};
    shrinkThreshold();
  }

  Dovra::CorruptionDetectedException freeListMismatch(uint32_t length) const {
    std::ostringstream text;
    text << "SlotWriter::purgeFreeSlots() numSlots mismatch, length of freeList: " << length
         << ", occupiedSlots: " << this->header_->occupiedSlots << " do not add up to numSlots: "
         << this->header_->numSlots;
    return Dovra::CorruptionDetectedException(text.str(), true);
  }

  uint32_t slotCount_ = 0;
  uint32_t maxSlots_;
  Ops& ops_;
  uint32_t initialSlots_;
  Slots slots_;
  Writer::Counters& counters_;
  std::string classType_;
  bool fixedCapacity_;
  bool shrinkSlots_;
  uint32_t shrinkThreshold_ = 0;
};

}  // namespace Quipu
