// Quipu::Validator: checks that the four files of one table writer agree
// with each other before the writer trusts them. It repairs nothing: it
// answers with a bool and a reason text, and traces why it failed.
//
// The checks, in order (the first failure ends the run):
//  1. the bucket-file header, the slot-file header (both against the mapped
//     size and the wanted fenix; 0 accepts any), and the queue writer's own
//     validation of both queue files, which also rebuilds the writer's
//     ConquerPos, live count and sequence; all three always run, the reason
//     is the last failure's;
//  2. the writer's walk over its hash chains reaches every occupied slot
//     exactly once (the walk calls markOccupied for every entry it returns),
//     each with a sound status word and a sound queue position, and reaches
//     as many as the header's occupiedSlots;
//  3. the free list: in range, no slot twice, none occupied, and a recorded
//     queue position of a free slot names that slot;
//  4. occupied and free slots add up to the slot count;
//  5. every entry of the active queue file against the slot it names:
//     outside the corral a live entry is its slot's recorded position, inside
//     it never; a tombstone is claimed by no slot; no entry naming an
//     occupied slot is left unclaimed.
//
// Dovra::CorruptionDetectedException and Dovra::MemoryResourceException met
// during the checks become a false result with the exception's msg() as the
// reason; memoryFailure() tells the second kind apart, so that the writer's
// attach never destroys a table because this process ran short of memory.
// Other exceptions pass through.
//
// A validator lives for one run; it reads the files with plain loads on the
// writer's thread and changes nothing in them.
#pragma once

#include <cstdint>
#include <ios>
#include <sstream>
#include <string>

#include "Dovra/Debug.h"
#include "Dovra/Exception.h"
#include <utility>

#include "Quipu/ConquerWriter.h"
#include "Quipu/IterHint.h"
#include "Quipu/PlimLocal.h"
#include "Quipu/SlotTable.h"

namespace Quipu {

template <typename Key, typename Value, typename Ops, typename ConquerWriterT>
class QuipuWriter;

template <typename Key, typename Value, typename Ops, typename ConquerWriterT = ConquerWriter>
class Validator : public Dovra::Debuggable {
 public:
  using Writer = QuipuWriter<Key, Value, Ops, ConquerWriterT>;
  static constexpr uint32_t NONE = 0xFFFFFFFFu;

  // One flag per slot of `writer` for each walk (raises
  // Dovra::MemoryResourceException when they cannot be allocated).
  Validator(Dovra::Platform::DebugHandler& handler, Writer* writer)
      : Dovra::Debuggable(handler),
        writer_(writer),
        occupiedMarks_(writer->capacity(), false),
        freeMarks_(writer->capacity(), false) {}
  virtual ~Validator() = default;
  Validator(Validator const&) = delete;
  Validator& operator=(Validator const&) = delete;

  // The whole check; fenix 0 lets the header checks accept any fenix. The
  // validator registers itself with the writer's hash map while it runs.
  bool validate(uint32_t fenix);
  // Called back by the writer's walk for every entry it returns; raises
  // Dovra::CorruptionDetectedException on a fault.
  void markOccupied(uint32_t slotIndex);

  std::string const& reason() const { return reason_; }
  bool memoryFailure() const { return memoryFailure_; }
  uint32_t occupiedCount() const { return occupiedCount_; }
  uint32_t freeCount() const { return freeCount_; }

 private:
  using Table = SlotTable<Value>;

  bool doValidate(uint32_t fenix);
  bool walkOccupiedSlots();
  bool walkFreeSlots();
  bool fail(std::ostringstream const& text) {
    reason_ = text.str();
    DOVRA_TRACE(debugHandler(), 0, reason_);
    return false;
  }
  [[noreturn]] static void raise(std::ostringstream const& text) {
    throw Dovra::CorruptionDetectedException(text.str(), true);
  }
  typename Table::Header const* slotHeader() const { return writer_->slotTable().header(); }
  Conquer::Table const* activeQueue() const { return writer_->conquerWriter().currentTable(); }
  uint32_t currentPos() const {
    Conquer::Table const* t = activeQueue();
    return t ? t->currentPos : 0;
  }

  Writer* writer_;
  uint32_t occupiedCount_ = 0;
  uint32_t freeCount_ = 0;
  Plim::Local<bool> occupiedMarks_;
  Plim::Local<bool> freeMarks_;
  Plim::Local<bool> conquerMarks_;
  std::string reason_;
  bool memoryFailure_ = false;
};

template <typename Key, typename Value, typename Ops, typename C>
bool Validator<Key, Value, Ops, C>::validate(uint32_t fenix) {
  // The writer's walk reports every entry it hands out to this validator
  // for as long as the check runs.
  struct Registration {
    explicit Registration(Validator* v) : map(v->writer_->hashMap()) { map.validatorIs(v); }
    ~Registration() { map.validatorIs(nullptr); }
    decltype(std::declval<Writer&>().hashMap()) map;
  } registration(this);
  try {
    if (doValidate(fenix)) return true;
  } catch (Dovra::CorruptionDetectedException const& e) {
    reason_ = e.msg();
    DOVRA_TRACE(debugHandler(), 0, "Validator::validate caught: " << reason_);
  } catch (Dovra::MemoryResourceException const& e) {
    reason_ = e.msg();
    memoryFailure_ = true;
    DOVRA_TRACE(debugHandler(), 0, "Validator::validate caught: " << reason_);
  }
  DOVRA_TRACE(debugHandler(), 0,
              "Validator::validate() Quipu " << writer_->rootPath().path() << " validation failed: " << reason_);
  return false;
}

template <typename Key, typename Value, typename Ops, typename C>
bool Validator<Key, Value, Ops, C>::doValidate(uint32_t fenix) {
  auto& h = debugHandler();
  auto& slots = writer_->slotTable();
  auto& buckets = writer_->hashMap().buckets();
  auto& queue = writer_->conquerWriter();
  bool ok = true;
  std::string why;
  if (buckets.header() == nullptr) {
    why = "Validator::doValidate() bucket file is not attached";
    DOVRA_TRACE(h, 0, why);
    ok = false;
  } else if (!buckets.header()->validate(h, buckets.region().size(), fenix, why)) {
    ok = false;
  }
  if (slots.header() == nullptr) {
    why = "Validator::doValidate() slot file is not attached";
    DOVRA_TRACE(h, 0, why);
    ok = false;
  } else if (!slots.header()->validate(h, slots.memory().size(), fenix, why)) {
    ok = false;
  }
  uint32_t const mostSlots = slots.header() ? slots.header()->mostSlots : 0;
  if (!queue.validate(fenix, mostSlots, why)) ok = false;
  if (!ok) {
    reason_ = why;
    return false;
  }

  Conquer::Table const* active = activeQueue();
  conquerMarks_.capacityIs(active->notifications.value());

  if (!walkOccupiedSlots() || !walkFreeSlots()) return false;

  uint32_t const capacity = writer_->capacity();
  if (uint64_t(occupiedCount_) + freeCount_ != capacity) {
    std::ostringstream text;
    text << "Validator::doValidate() bad slotCount:" << (uint64_t(occupiedCount_) + freeCount_)
         << " occupiedSlots:" << occupiedCount_ << " freeSlots:" << freeCount_ << " capacity:" << capacity;
    return fail(text);
  }

  uint64_t const corralStart = queue.corralStart();
  uint64_t const corralEnd = queue.corralEnd();
  for (uint32_t p = 0;; ++p) {
    uint32_t const end = active->currentPos;
    if (end == 0 || p >= end) return true;
    Conquer::Notification const n = active->load(p);
    uint64_t const q = n.sequence;
    uint32_t const s = n.slot;
    bool const claimed = p < conquerMarks_.members() && conquerMarks_[p];
    if (n.tombstone()) {
      if (claimed) {
        std::ostringstream text;
        text << "Validator::doValidate() active tombstone pos:" << p;
        return fail(text);
      }
      continue;
    }
    bool const inCorral = corralStart != 0 && q >= corralStart && (corralEnd == 0 || q <= corralEnd);
    // A corral entry is never a slot's recorded position, so it is unclaimed
    // even when its slot is occupied (the target of a shrink move).
    if (!claimed && !inCorral && s < capacity && (slots.slots()[s]->status & Table::OCCUPIED)) {
      std::ostringstream text;
      text << "Validator::doValidate() occupied slot:" << s << " on deleted notification:" << p;
      return fail(text);
    }
    uint32_t const r = s < queue.conquerPosCells() ? queue.conquerPos(s) : NONE;
    if (inCorral) {
      if (r == p) {
        std::ostringstream text;
        text << "Validator::doValidate() corral pos:" << p << " seq:" << q << " slot:" << s << " conquerPos:" << p;
        return fail(text);
      }
    } else if (r != p) {
      std::ostringstream text;
      text << "Validator::doValidate() conquer pos:" << p << " has slot:" << s << " seq:" << q
           << " with wrong conquerSlot:" << r;
      return fail(text);
    }
  }
}

template <typename Key, typename Value, typename Ops, typename C>
bool Validator<Key, Value, Ops, C>::walkOccupiedSlots() {
  auto& h = debugHandler();
  DOVRA_TRACE(h, 5, "Validator::walkOccupiedSlots() starting");
  Value value = writer_->ops().defaultValue();
  IterHint hint;
  if (writer_->hashMap().first(0, value, hint)) {
    uint32_t walked = 1;
    uint32_t limit = slotHeader()->occupiedSlots;
    for (;;) {
      if (walked > limit) {
        std::ostringstream text;
        text << "Validator::walkOccupiedSlots() walkedSlots:" << walked
             << " is greater than header->occupiedSlots:" << limit;
        return fail(text);
      }
      Key const key = Ops::keyOf(value);
      if (!writer_->next(key, value, hint)) break;
      ++walked;
      limit = slotHeader()->occupiedSlots;
    }
  }
  DOVRA_TRACE(h, 5, "Validator::walkOccupiedSlots() marked " << occupiedCount_ << " slots");
  uint32_t const occupied = slotHeader()->occupiedSlots;
  if (occupied == occupiedCount_) return true;
  std::ostringstream text;
  text << "Validator::walkOccupiedSlots() mismatch header->occupiedSlots:" << occupied << " count:" << occupiedCount_;
  return fail(text);
}

template <typename Key, typename Value, typename Ops, typename C>
void Validator<Key, Value, Ops, C>::markOccupied(uint32_t slotIndex) {
  auto& h = debugHandler();
  DOVRA_TRACE(h, 9, "Validator::markOccupied() slotIndex: " << slotIndex);
  if (slotIndex >= occupiedMarks_.members()) {
    std::ostringstream text;
    text << "Validator::markOccupied() slot: " << slotIndex << " beyond capacity: " << occupiedMarks_.members();
    raise(text);
  }
  if (occupiedMarks_[slotIndex]) {
    std::ostringstream text;
    text << "Validator::markOccupied() duplicate slot: " << slotIndex;
    raise(text);
  }
  ++occupiedCount_;
  occupiedMarks_[slotIndex] = true;
  uint32_t const status = writer_->slotTable().slots()[slotIndex]->status;
  if (!(status & Table::OCCUPIED)) {
    std::ostringstream text;
    text << "Validator::markOccupied() missing OCCUPIED bit: 0x" << std::hex << status;
    raise(text);
  }
  if (status & Table::LOOKASIDE) {
    std::ostringstream text;
    text << "Validator::markOccupied() stuck LOOKASIDE bit: 0x" << std::hex << status;
    raise(text);
  }
  auto const& queue = writer_->conquerWriter();
  uint32_t const p = slotIndex < queue.conquerPosCells() ? queue.conquerPos(slotIndex) : NONE;
  if (p == NONE) {
    DOVRA_TRACE(h, 9,
                "Validator::markOccupied() no notification in conquer queue"
                    << " for occupied slotId:" << slotIndex);
    return;
  }
  uint32_t const end = currentPos();
  if (p >= end || p >= conquerMarks_.members()) {
    std::ostringstream text;
    text << "Validator::markOccupied() slot:" << slotIndex << " bad conquer index:" << p << " size:" << end;
    raise(text);
  }
  uint32_t const named = activeQueue()->slot(p);
  if (named != slotIndex) {
    std::ostringstream text;
    text << "Validator::markOccupied() slot:" << slotIndex << " bad notification:" << p << " slot:" << named;
    raise(text);
  }
  if (conquerMarks_[p]) {
    std::ostringstream text;
    text << "Validator::markOccupied() slot:" << slotIndex << " duplicate conquer position:" << p;
    raise(text);
  }
  conquerMarks_[p] = true;
}

template <typename Key, typename Value, typename Ops, typename C>
bool Validator<Key, Value, Ops, C>::walkFreeSlots() {
  auto& h = debugHandler();
  DOVRA_TRACE(h, 5, "Validator::walkFreeSlots() starting");
  auto& slots = writer_->slotTable();
  auto const& queue = writer_->conquerWriter();
  for (uint32_t i = slotHeader()->freeSlots; i != NONE;) {
    DOVRA_TRACE(h, 9, "Validator::walkFreeSlots() walking slotIndex: " << i);
    if (i >= slotHeader()->numSlots.value() || i >= freeMarks_.members()) {
      std::ostringstream text;
      text << "Validator::walkFreeSlots() corrupted free slot detected with out of bound index: " << i;
      return fail(text);
    }
    if (freeMarks_[i]) {
      std::ostringstream text;
      text << "Validator::walkFreeSlots() duplicate freeSlot detected: " << i;
      return fail(text);
    }
    ++freeCount_;
    freeMarks_[i] = true;
    uint32_t const p = i < queue.conquerPosCells() ? queue.conquerPos(i) : NONE;
    if (p != NONE) {
      if (p >= currentPos()) {
        std::ostringstream text;
        text << "Validator::walkFreeSlots() slot index:" << i << " has out of range conquer slot: " << p;
        return fail(text);
      }
      uint32_t const named = activeQueue()->slot(p);
      if (named != i) {
        std::ostringstream text;
        text << "Validator::walkFreeSlots() slot index:" << i << " has slot:" << named << " with wrong conquer slot:"
             << p;
        return fail(text);
      }
    }
    auto const* slot = slots.slots()[i];
    if (slot->status & Table::OCCUPIED) {
      std::ostringstream text;
      text << "Validator::walkFreeSlots() corrupted free slot not marked as empty: " << i;
      return fail(text);
    }
    i = slot->next.ref;
  }
  DOVRA_TRACE(h, 5, "Validator::walkFreeSlots() marked " << freeCount_ << " free slots");
  return true;
}

}  // namespace Quipu

#include "Quipu/QuipuWriter.h"
