// Quipu::SlotReaderTable: the reading side of a table's "slots" file (see
// Quipu/SlotTable.h for the format and the slot protocol).
//
// A reader process maps the file read-only, follows every growth and
// shrink of the writer by remapping when the version of the header's slot
// count changes, hands out slot addresses within the count it mapped, and
// copies one slot consistently while the writer process may be changing
// it. It never writes shared memory and takes no lock.
//
// Calling order: attach (maps the header only) -> the owner validates its
// own consistent copy of the header (copyHeader, validateHeader) ->
// doResize (maps the slots) -> any number of getValue, slots()[i] and
// doResize -> detach. The owner calls doResize after any of its reads
// raised Dovra::CorruptionDetectedException or finished, and reads again
// when it remapped.
//
// What is re-checked, because the file is input from another process:
//  - the header is copied under numSlots's version (load, copy, re-read
//    until unchanged), and the count is mapped only when the file holds it;
//    a file too small for a count the writer still publishes is corruption;
//  - every slot index is checked against the mapped count;
//  - a slot is copied under its status word (read, copy from the lookaside
//    slot when LOOKASIDE is set, re-read until unchanged), and an occupied
//    slot's copy through the lookaside slot must be the slot's own rewrite
//    (its rhash and key), else it is damage.
// The file is never shorter than any count the writer published (the
// writer releases a shrunk tail without cutting the file), so a reader
// still mapping an older, larger count reads zeros there, never a fault.
//
// Statistics: adds to words 1 (copies from the lookaside slot), 8 (remaps
// by doResize) and 10 (remaps that moved the mapping) of the owner's
// Quipu::ReaderCounters, and to no other word.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>
#include <sstream>
#include <string>
#include <utility>

#include "Dovra/Assert.h"
#include "Quipu/ConsistentRead.h"
#include "Quipu/ReaderCounters.h"
#include "Quipu/SlotTable.h"
#include "Quipu/VersionAnchor.h"

namespace Quipu {

template <typename Key, typename Value, typename Ops>
class SlotReaderTable : public SlotTable<Value> {
  using Base = SlotTable<Value>;

 public:
  using Header = typename Base::Header;
  using Slot = typename Base::Slot;
  using Base::headerSize;
  using Base::LOOKASIDE;
  using Base::slotSize;
  using Base::valueSize;

  // The mapped part of the slot array: index i is valid for i < numSlots.
  struct Slots {
    Slot const* base = nullptr;
    uint32_t numSlots = 0;

    Slot const* operator[](uint32_t index) const {
      if (index >= numSlots) [[unlikely]] outOfRange(index, numSlots);
      return at(index);
    }
    // Slot `index`, which the caller found below numSlots.
    Slot const* at(uint32_t index) const {
      return reinterpret_cast<Slot const*>(reinterpret_cast<char const*>(base) + size_t(index) * slotSize);
    }
    // Out of line, so that the check costs a lookup one compare and branch.
    [[noreturn, gnu::cold, gnu::noinline]] static void outOfRange(uint32_t index, uint32_t numSlots) {
      std::ostringstream text;
      text << "SlotReader::Slots::operator[] out-of-range "
           << "index:" << index << " numSlots:" << numSlots;
      throw Dovra::CorruptionDetectedException(text.str(), true);
    }
  };

  // {status word, rhash} of one consistent slot copy.
  using Read = std::pair<uint32_t, uint32_t>;

  static constexpr Mem::VerU32 ATTACHED_UNMAPPED{0xFFFFFFFFu, 0};

  SlotReaderTable(Dovra::Platform::DebugHandler& handler, Mem::RootPath const& rootPath, Ops const& ops,
                  ReaderCounters* counters)
      : Base(handler, rootPath, false), ops_(ops), defaultValue_(ops.defaultValue()), counters_(counters) {
    DOVRA_ASSERT(handler, counters != nullptr, "SlotReader::SlotReader() needs the reader's statistics");
  }
  ~SlotReaderTable() override = default;

  // Maps the header of an existing "slots" file. False (traced at level 0)
  // when there is none or it cannot be mapped.
  bool attach() {
    uint32_t size = this->existingSize();
    if (size == 0) {
      DOVRA_TRACE(this->debugHandler(), 0, "SlotReader::attach() no shared memory region");
      return false;
    }
    void* base = this->mem_.attach(headerSize, Mem::Mode::readOnly, true);
    if (base == nullptr) {
      DOVRA_TRACE(this->debugHandler(), 0, "SlotReader::attach() cannot attach to shmem size:" << headerSize);
      this->header_ = nullptr;
      mapped_ = {0, 0};  // nothing mapped, no slot to address
      slots_ = {};
      return false;
    }
    this->header_ = static_cast<Header*>(base);
    Header copy;
    copyHeader(copy);
    copy.trace(this->debugHandler());
    mapped_ = ATTACHED_UNMAPPED;
    slots_ = {};
    return true;
  }

  // A consistent copy of the header: numSlots loaded atomically, the header
  // copied, repeated until numSlots's version in the file is unchanged
  // (Quipu::consistentCopy). False when not attached, or when the version
  // kept changing over ReadBounds::copyRounds copies.
  bool copyHeader(Header& out) const {
    Header const* h = this->header_;
    if (h == nullptr) return false;
    Mem::VerU32 first;
    uint32_t seen = 0;
    bool const settled = consistentCopy(
        &h->numSlots.version,
        [&](uint32_t) {
          first = h->numSlots.loadAtomic();
          std::memcpy(static_cast<void*>(&out), h, headerSize);
        },
        seen);
    if (!settled) return false;
    out.numSlots = first;
    return true;
  }

  // Validates a consistent copy of the header against the length of the
  // mapped file and the writer's fenix (0: any), as Header::validate.
  bool validateHeader(uint32_t wantedFenix, std::string& reason) const {
    Header copy;
    if (!copyHeader(copy)) {
      reason = this->header_ == nullptr ? "SlotReader::validateHeader() not attached"
                                        : "SlotReader::validateHeader() numSlots kept changing while copied";
      return false;
    }
    return copy.validate(this->debugHandler(), this->mem_.fileSize(), wantedFenix, reason);
  }

  // The bounds of the header's slot count: at least one slot, at most as
  // many as link words can name, and no more than the file holds.
  static constexpr FileCount slotCount{headerSize, slotSize, 1, 0x80000000u, false};

  // Follows a change of the header's slot count; true when it remapped.
  // The count is checked against the file this handle has open (after a
  // re-format the path names another file, which this mapping never shows)
  // and against slotCount; a count the file is too short for is waited out
  // only while the writer keeps changing it, at most
  // ReadBounds::copyRounds times. Damage raises
  // Dovra::CorruptionDetectedException, a failed remap
  // Dovra::MemoryResourceException; either leaves the old mapping.
  bool doResize() {
    if (current()) [[likely]] return false;
    return remap();
  }
  // True when doResize would not remap: nothing attached, or the header's
  // count has the version mapped. One load.
  bool current() const { return this->header_ == nullptr || countUnchanged(); }
  // current() where the header is known to be mapped (slots were read).
  bool countUnchanged() const {
    return __atomic_load_n(&this->header_->numSlots.version, __ATOMIC_ACQUIRE) == mapped_.version;
  }

 private:
  // doResize once the count's version differs from the mapped one: kept out
  // of line so that the check every read makes stays one load and a branch.
  [[gnu::noinline]] bool remap() {
    Header const* h = this->header_;
    Header copy;
    uint32_t count = 0;
    uint64_t needed = 0;
    for (uint32_t round = 0;; ++round) {
      if (!copyHeader(copy)) {
        throw Dovra::CorruptionDetectedException(
            "SlotReader::doResize() numSlots of " + this->mem_.getFilename() + " kept changing while copied", true);
      }
      count = copy.numSlots.value();
      needed = slotCount.bytesFor(count);
      uint32_t const fileSize = this->mem_.fileSize();
      FileCount::Fault const fault = slotCount.check(count, fileSize);
      if (fault == FileCount::none) break;
      if (fault == FileCount::beyondFile || fault == FileCount::beyondAddress) {
        // The writer lengthens the file before it publishes a larger count:
        // a count the file cannot hold is damage unless it moved on since.
        if (__atomic_load_n(&h->numSlots.version, __ATOMIC_ACQUIRE) != copy.numSlots.version &&
            round + 1 < ReadBounds::copyRounds) {
          continue;
        }
        std::ostringstream text;
        text << "SlotReader::doResize() requesting to map " << this->mem_.getFilename() << " " << count
             << " slots. Requested file resize to " << needed << " but real file size is " << fileSize;
        throw Dovra::CorruptionDetectedException(text.str(), true);
      }
      std::ostringstream text;
      text << "SlotReader::doResize() bad numSlots:" << count << " in " << this->mem_.getFilename() << ", "
           << FileCount::text(fault);
      throw Dovra::CorruptionDetectedException(text.str(), true);
    }
    DOVRA_TRACE(this->debugHandler(), 2,
                "SlotReader::doResize() " << this->rootPath_ << " from " << mapped_ << " slots to " << count);
    void* old = this->header_;
    void* base = this->mem_.resize(static_cast<uint32_t>(needed));
    if (base == nullptr) {
      // The handle keeps the old mapping: so does this table.
      std::ostringstream text;
      text << "SlotReader::doResize() failed to resize " << this->mem_.getFilename() << " from " << mapped_ << " to "
           << count << " slots, needed " << needed << " bytes. Reason: " << this->mem_.errorText();
      throw Dovra::MemoryResourceException(text.str(), true);
    }
    this->header_ = static_cast<Header*>(base);
    if (base != old) {
      DOVRA_TRACE(this->debugHandler(), 5,
                  "SlotReader::doResize() changed base address mapping from " << old << " to " << base);
      counters_->slotBaseMoves += 1;
    }
    carryAnchor(readAnchor_, copy.numSlots);
    carryAnchor(secondAnchor_, copy.numSlots);
    counters_->slotResizes += 1;
    copy.trace(this->debugHandler());
    mapped_ = copy.numSlots;
    slots_ = {&this->header_->slotAt(0), count};
    DOVRA_TRACE(this->debugHandler(), 5, "SlotReader::doResize() successful");
    return true;
  }

 public:

  // A consistent copy of slot `slot`: its status word and rhash, and its
  // value into `out` unless null. The copy belongs to the returned status;
  // the entry is present when it has OCCUPIED. Records the read anchor.
  // Raises Dovra::CorruptionDetectedException for an index beyond the
  // mapped count, and when the status kept changing over
  // ReadBounds::copyRounds copies.
  Read getValue(uint32_t slot, Value* out) const {
    Slot const* s = slots_[slot];
    Read const read = copySlot(*s, out, slot);
    recordRead(*s, read.first);
    return read;
  }

  // What a copy through the lookaside slot found there and in the slot
  // itself, taken inside the copy's round so that it belongs to the status
  // the copy settles on.
  struct AsideCopy {
    uint32_t rhash = 0;
    uint32_t slotRhash = 0;
    alignas(Key) unsigned char key[sizeof(Key)];
    alignas(Key) unsigned char slotKey[sizeof(Key)];

    void take(Slot const& lookaside, Slot const& s) {
      rhash = __atomic_load_n(&lookaside.rhash, __ATOMIC_RELAXED);
      slotRhash = __atomic_load_n(&s.rhash, __ATOMIC_RELAXED);
      std::memcpy(key, Base::valueBytes(lookaside), sizeof(Key));
      std::memcpy(slotKey, Base::valueBytes(s), sizeof(Key));
    }
    Key const& lookasideKey() const { return *std::launder(reinterpret_cast<Key const*>(key)); }
    Key const& ownKey() const { return *std::launder(reinterpret_cast<Key const*>(slotKey)); }
    // The lookaside slot holds this slot's rewrite: the writer puts the
    // rhash and new record of the slot it rewrites there, and a rewrite
    // never changes a slot's key (its bytes, rewritten with the same
    // bytes, read the same at any moment).
    bool owned() const { return rhash == slotRhash && lookasideKey() == ownKey(); }
  };

  // A settled copy of an occupied slot with LOOKASIDE set must have read
  // the slot's own rewrite: anything else is another slot's record (a
  // LOOKASIDE bit that stayed set), and taking it would serve that record
  // under this slot, or lose it. A free slot being filled shows LOOKASIDE
  // too, over whatever the lookaside slot holds; it is not occupied, and
  // its copy is never used.
  static void checkAside(char const* function, uint32_t slot, uint32_t status, AsideCopy const& aside) {
    if ((status & (Base::OCCUPIED | LOOKASIDE)) != (Base::OCCUPIED | LOOKASIDE) || aside.owned()) [[likely]] return;
    foreignAside(function, slot, aside);
  }
  [[noreturn, gnu::cold, gnu::noinline]] static void foreignAside(char const* function, uint32_t slot,
                                                                 AsideCopy const& aside) {
    std::ostringstream text;
    text << function << "() slot:" << slot << " has LOOKASIDE set but the lookaside slot holds rhash:" << aside.rhash
         << " key:" << aside.lookasideKey() << ", not the slot's rhash:" << aside.slotRhash
         << " key:" << aside.ownKey();
    throw Dovra::CorruptionDetectedException(text.str(), true);
  }

  // The consistent copy of slot `s` (index `slot`, for the message) without
  // recording the anchor: the one slot-copy primitive of the reading side.
  // A copy through the lookaside slot that is not the slot's own raises
  // Dovra::CorruptionDetectedException (checkAside).
  Read copySlot(Slot const& s, Value* out, uint32_t slot) const {
    uint32_t rhash = 0;
    uint32_t status = 0;
    AsideCopy aside;
    bool const settled = consistentCopy(
        &s.status,
        [&](uint32_t seen) {
          Slot const* from = &s;
          if (seen & LOOKASIDE) [[unlikely]] {
            from = &this->header_->lookaside;
            counters_->lookasideReads += 1;
            aside.take(*from, s);
          }
          rhash = __atomic_load_n(&from->rhash, __ATOMIC_RELAXED);
          if (out != nullptr) std::memcpy(static_cast<void*>(out), Base::valueBytes(*from), valueSize);
        },
        status);
    if (!settled) [[unlikely]] {
      std::ostringstream text;
      text << "SlotReader::getValue() slot:" << slot << " changed during each of " << ReadBounds::copyRounds
           << " copies";
      throw Dovra::CorruptionDetectedException(text.str(), true);
    }
    checkAside("SlotReader::getValue", slot, status, aside);
    return {status, rhash};
  }

  // Records the read anchor for slot `s` read under `status`, with the
  // mapped count's version as its generation.
  void recordRead(Slot const& s, uint32_t status) const {
    readAnchor_ = Mem::VersionAnchor(
        status,
        static_cast<uint32_t>(reinterpret_cast<char const*>(&s.status) - reinterpret_cast<char const*>(this->header_)),
        &this->mem_.region(), mapped_.version, GENERATION_OFFSET);
  }

  Slots const& slots() const { return slots_; }
  uint32_t capacity() const override { return mapped_.value(); }
  // The header's numSlots as last mapped: {0, 0} detached,
  // {0xFFFFFFFF, 0} attached but not yet mapped.
  Mem::VerU32 mappedCount() const { return mapped_; }

  void detach() override {
    DOVRA_TRACE(this->debugHandler(), 5, "SlotReader::detach() delegating to SlotTable::detach()");
    Base::detach();
    mapped_ = Mem::VerU32(0, 0);
    slots_ = {};
  }

  // The anchor of the last getValue; the owner hands it out and checks it.
  Mem::VersionAnchor const& readAnchor() const { return readAnchor_; }
  void resetReadAnchor() { readAnchor_.reset(); }
  // A further anchor kept valid across remaps (an owner may record into it).
  Mem::VersionAnchor& secondAnchor() { return secondAnchor_; }

  Ops const& ops() const { return ops_; }
  Value const& defaultValue() const { return defaultValue_; }
  Value& scratchValue() { return scratchValue_; }
  ReaderCounters* counters() const { return counters_; }

 private:
  // Where the slot count's version lies in the file: the anchors'
  // generation word.
  static constexpr uint32_t GENERATION_OFFSET = offsetof(Header, numSlots);

  // Carries an anchor over a remap from the mapped count to `now`. Only a
  // change the reader can prove harmless keeps it: the count's version moved
  // by exactly one (a single growth or shrink) and the anchored slot lies
  // inside the new count. Anything else may have released and formatted the
  // slot again, so the anchor no longer names a slot. Anchors without a
  // generation keep their generation-less meaning and only lose slots past
  // the new end.
  void carryAnchor(Mem::VersionAnchor& anchor, Mem::VerU32 now) const {
    if (anchor.offset == Mem::VersionAnchor::UNSET || anchor.offset == Mem::VersionAnchor::NO_SLOT) return;
    uint64_t const end = SlotTable<Value>::bytesFor(now.value());
    if (anchor.offset >= end) {
      anchor.invalidate();
      return;
    }
    if (anchor.generationOffset == Mem::VersionAnchor::NO_GENERATION) return;
    if (anchor.generation != mapped_.version || now.version != mapped_.version + 1) {
      anchor.invalidate();
      return;
    }
    anchor.generation = now.version;
  }

  Ops ops_;
  Value defaultValue_;
  Value scratchValue_{};
  ReaderCounters* counters_;
  Mem::VerU32 mapped_{0, 0};
  Slots slots_;
  mutable Mem::VersionAnchor readAnchor_;
  Mem::VersionAnchor secondAnchor_;
};

}  // namespace Quipu
