// Quipu::ConquerWriter: the table writer's side of the notification queue
// (the files "conquer.1" and "conquer.2", Quipu/ConquerTable.h) and of the
// wake-up channel to the readers (Mem::WriterKickSm).
//
// Every change of a slot is announced by notify(slot): the slot's previous
// notification becomes a tombstone, and the entry {sequence_ + 1, slot} is
// appended to the active file and published by raising its currentPos.
// ConquerPos (process memory) remembers for each slot where its live
// notification lies, so that notify is constant time.
//
// The active file never grows in place. When it is full, compact() drops
// what every connected reader has acknowledged (the prune point, prune()),
// copies the live notifications into the other file (resized to twice their
// number, in whole pages) and switches to it. Readers see, in this order:
// the other file's entries and currentPos, the prune point minSeq (one 64-bit
// store), then the switch word (one 64-bit store).
//
// The corral: while the table writer moves slots to shrink the slot file,
// the notifications it issues lie in conquer.1's window [corralStart,
// corralEnd]; they are never tombstoned and never tracked in ConquerPos, so
// every reader sees every move. The table writer starts no further shrink
// while corralStart != 0. Once every connected reader has acknowledged
// corralEnd the queue is compacted past the corral, which clears it, and the
// table writer's QuipuShrinker::shrink() is called back.
//
// Announcing a published change cannot fail: the table writer calls
// reserve(slot, n) before the store that publishes a change, which compacts
// the queue when it lacks room for n notifications and grows ConquerPos to
// cover `slot`. The next n calls of notify/tombstone for slots up to `slot`
// then allocate nothing and raise nothing on sound memory. notify() makes
// that room itself too, for callers that have nothing to lose.
//
// Acknowledgements are untrusted: the lowest acknowledged sequence is taken
// no higher than sequence_, so an acknowledgement above what this writer
// issued (a reader left from an earlier queue) can neither prune what exists
// nor stop the writer.
//
// A reader that disconnects no longer holds the corral: when the number of
// readers changes while a closed corral exists, a deferred check (run from
// the event loop, never inside the operation that dropped the reader)
// releases the corral once the remaining readers have passed it.
//
// Files are never shortened: resizes and compactions publish the capacity
// and let the file handle release the tail (Mem/Shared.h); a re-format writes
// a new file and renames it over the old one, so readers keep their mapping.
//
// Threads: everything runs on the writer's event-loop thread; the wake-up
// hooks are called from the same loop between the table writer's operations.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>
#include <string>

#include "Dovra/Assert.h"
#include "Dovra/Debug.h"
#include "Dovra/EventLoop.h"
#include "Dovra/Exception.h"
#include "Mem/Local.h"
#include "Mem/Page.h"
#include "Mem/RootPath.h"
#include "Mem/WriterKickSm.h"
#include "Quipu/ConquerTable.h"
#include "Quipu/Util.h"
#include "Quipu/WriterCounters.h"

namespace Quipu {

// Implemented by the table writer: called when the readers have acknowledged
// the slot moves of a shrink, so that a table still nearly empty may shrink
// again.
class QuipuShrinker {
 public:
  virtual ~QuipuShrinker() = default;
  virtual void shrink() = 0;
};

class ConquerWriter : public Conquer, public Mem::WriterKickSm {
 public:
  static constexpr uint32_t NO_POSITION = 0xFFFFFFFFu;
  static constexpr uint64_t NO_SEQUENCE = ~uint64_t(0);

  // Slot index -> position of its tracked notification in the active file,
  // NO_POSITION for none. Cells past the end read as NO_POSITION.
  class ConquerPos : public Mem::Local {
   public:
    explicit ConquerPos(Dovra::Platform::DebugHandler& handler)
        : Mem::Local(handler, false, Mem::Local::LOCAL_DEFAULT_FLAGS) {}
    ~ConquerPos() override = default;

    uint32_t cells() const { return cells_; }
    uint32_t operator[](uint32_t slot) const { return slot < cells_ ? data()[slot] : NO_POSITION; }
    // Grows to cover `slot` first.
    void positionIs(uint32_t slot, uint32_t pos) {
      if (slot >= cells_) resize(slot + 1);
      data()[slot] = pos;
    }
    void clear(uint32_t slot) {
      if (slot < cells_) data()[slot] = NO_POSITION;
    }
    void cover(uint32_t slot) {
      if (slot >= cells_) resize(slot + 1);
    }
    // Starts reading slot's cell, which notify will need.
    void prefetch(uint32_t slot) const {
      if (slot < cells_) __builtin_prefetch(data() + slot);
    }
    // (n + 1) cells, n = 0 releases the block; new cells read NO_POSITION.
    void resize(uint32_t n);

   private:
    uint32_t* data() const { return static_cast<uint32_t*>(base()); }
    uint32_t cells_ = 0;
  };

  ConquerWriter(Dovra::Platform::DebugHandler& handler, Mem::RootPath const& root, Writer::Counters& counters,
                bool localMem, bool pruneConquer, QuipuShrinker& shrinker)
      : Conquer(handler, root, localMem),
        Mem::WriterKickSm(handler, root.path(), localMem, root.socknamePrefix()),
        counters_(counters),
        conquerPos_(handler),
        pruneConquer_(pruneConquer),
        shrinker_(shrinker),
        corralCheck_(*this) {}
  ~ConquerWriter() override { corralCheckControl_.reset(); }

  // Maps, keeps or formats queue file `id`; true only when an existing file
  // had to be re-formatted (sequence_ then restarts at 0).
  bool attachConquer(ConquerTableId id, uint32_t fenix);
  // Whether attachConquer(id, fenix) would keep the file now at the path,
  // judged from its header and length without mapping or changing it.
  bool keeps(ConquerTableId id, uint32_t fenix) const;
  // Unmaps both files (completing a wait for readers first; the waiter
  // stays) and forgets every position.
  void detachConquer();

  // Before the store that publishes a change: room for `count`
  // notifications and a position cell for every slot up to `slot`; checks
  // slot's tracked position. Throws (Dovra::MemoryResourceException,
  // Dovra::CorruptionDetectedException) before anything is published.
  [[gnu::always_inline]] void reserve(uint32_t slot, uint32_t count = 1);
  // Announces a change of `slot`.
  void notify(uint32_t slot);
  // The same right after reserve(slot), with nothing done to the queue in
  // between: the stores of notify without the checks reserve made.
  [[gnu::always_inline]] void notifyReserved(uint32_t slot);
  // Starts reading what notify(slot) will read first (its tracked
  // position), so that it arrives while the caller is still busy.
  void prefetch(uint32_t slot) const { conquerPos_.prefetch(slot); }
  // Turns slot's tracked notification into a tombstone; true when it did.
  bool tombstone(uint32_t slot);
  // Resizes the non-active file to hold at least `capacity` entries.
  void resize(ConquerTableId id, uint32_t capacity);

  // Pruning, compaction and the corral.
  uint64_t prune();
  void compact(uint64_t minSeq) { compact(minSeq, 0); }
  void adjustCorral(uint64_t minSeq);
  void markShrinkStart();
  void markShrinkEnd();

  // Wake-up hooks.
  uint32_t numReaders() const override;
  void updateNumReaders() override;
  void updateSequence(uint64_t const& prevSeq, uint64_t const& seq) override;

  bool quiesced() const;
  bool clientQuiesced(std::string const& readerName) const;

  // Checks both headers and the active file, and rebuilds ConquerPos, the
  // live count and sequence_ from it. False with `reason` on damage.
  bool validate(uint32_t fenix, uint32_t mostSlots, std::string& reason);
  bool validateFile() const;
  // Removes both queue files (the caller holds the writer lock).
  void cleanup();

  // State, for the table writer, its validator and tests.
  uint32_t conquerPos(uint32_t slot) const { return conquerPos_[slot]; }
  uint32_t conquerPosCells() const { return conquerPos_.cells(); }
  uint64_t currentSequence() const { return sequence_; }
  uint64_t corralStart() const { return header_[CONQUER_1] ? header_[CONQUER_1]->corralStart : 0; }
  uint64_t corralEnd() const { return header_[CONQUER_1] ? header_[CONQUER_1]->corralEnd : 0; }
  bool corralOpen() const { return corralStart() != 0 && corralEnd() == 0; }
  // Whether a notification of sequence `seq` lies in the corral.
  bool inCorral(uint64_t seq) const { return inWindow(seq, corralStart(), corralEnd()); }
  uint64_t minSeq() const { return header_[CONQUER_1] ? header_[CONQUER_1]->loadMinSeq() : 0; }
  bool pruneConquer() const { return pruneConquer_; }
  uint32_t shrinkCapacity(ConquerTableId id) const { return shrinkCapacity_[id & 1]; }
  bool waitingForReadersNow() const { return waitingForReaders != nullptr; }

 private:
  // Runs the deferred corral check from the event loop.
  class CorralCheck : public Dovra::Platform::CallbackHandler {
   public:
    explicit CorralCheck(ConquerWriter& writer) : writer_(writer) {}
    void callback() override { writer_.corralCheck(); }

   private:
    ConquerWriter& writer_;
  };

  Dovra::Platform::DebugHandler& handler() const { return Conquer::debugHandler(); }
  static bool inWindow(uint64_t seq, uint64_t start, uint64_t end) {
    return start != 0 && seq >= start && (end == 0 || seq <= end);
  }
  [[gnu::always_inline]] void requireMapped(char const* function) const;
  // Appends {sequence_ + 1, slot} and publishes it.
  [[gnu::always_inline]] void append(uint32_t slot);
  // tombstone(slot) once slot's tracked position `p` has been checked.
  [[gnu::always_inline]] bool tombstoneTracked(uint32_t slot, uint32_t p);
  [[gnu::always_inline]] void makeRoom(uint32_t count);
  [[gnu::always_inline]] void checkTracked(uint32_t slot, char const* function) const;
  // The failures of checkTracked, out of line.
  [[noreturn, gnu::cold]] void trackedOutOfRange(uint32_t slot, uint32_t p, char const* function) const;
  [[noreturn, gnu::cold]] void trackedMismatch(uint32_t slot, uint32_t named, char const* function) const;
  [[noreturn, gnu::cold]] void appendOutOfRange(uint32_t pos) const;
  void compact(uint64_t minSeq, uint32_t room);
  uint32_t findNextPosition(Table const& table, uint32_t end, uint64_t minSeq) const;
  void releaseCorral(uint64_t seq);
  void corralCheck();
  void scheduleCorralCheck();
  [[noreturn]] void throwMemory(std::string const& text) const {
    DOVRA_TRACE(handler(), 0, text);
    throw Dovra::MemoryResourceException(text, true);
  }

  Writer::Counters& counters_;
  ConquerPos conquerPos_;
  bool pruneConquer_;
  uint32_t shrinkCapacity_[2] = {0, 0};
  QuipuShrinker& shrinker_;
  CorralCheck corralCheck_;
  std::shared_ptr<Dovra::Platform::CallbackControl> corralCheckControl_;
};

// ---------------------------------------------------------------- ConquerPos

inline void ConquerWriter::ConquerPos::resize(uint32_t n) {
  if (n == 0) {
    Mem::Local::resize(0);
    cells_ = 0;
    return;
  }
  // (n + 1) * 4 bytes; n + 1 itself must not wrap.
  uint32_t const bytes = Mem::multiplyOverflowCheck(n == UINT32_MAX ? n : n + 1, 4);
  uint32_t const old = size();
  if (Mem::Local::resize(bytes) == nullptr) {
    std::ostringstream text;
    text << "ConquerPos::resize() " << getFilename() << " unable to allocate memory for " << (uint64_t(n) + 1)
         << " slots - " << errorText();
    DOVRA_TRACE(debugHandler(), 0, text.str());
    throw Dovra::MemoryResourceException(text.str(), true);
  }
  if (bytes > old) std::memset(static_cast<char*>(base()) + old, 0xFF, bytes - old);
  cells_ = size() / 4;
}

// ---------------------------------------------------------------- attach

inline bool ConquerWriter::attachConquer(ConquerTableId id, uint32_t fenix) {
  auto& h = handler();
  Mem::SharedMemWrapper& f = file(id);
  bool const local = f.localMem();
  uint32_t const existing = local ? f.size() : f.memSize();
  uint32_t const n = initialCapacity();
  if (Mem::pageSize_ <= HEADER_SIZE || n == 0) {
    DOVRA_FAIL(h, "ConquerWriter::attachConquer() unable to calculate notifications");
  }
  uint32_t const size = uint32_t(bytesFor(n));
  void* base = f.attach(size, Mem::Mode::readWrite, true);
  if (base == nullptr) {
    std::ostringstream text;
    text << "ConquerWriter::attachConquer() cannot attach to shmem " << f.getFilename() << " of size:" << size
         << ": " << f.errorText();
    DOVRA_TRACE(h, 0, text.str());
    throw Dovra::InvalidInitializeException(text.str(), true);
  }
  bool reformatted = false;
  bool kept = false;
  if (existing != 0 && static_cast<Header*>(base)->fenix == fenix) {
    std::string reason;
    // Checked against the length found before mapping: the writer's mapping
    // lengthens a file that was cut short, and the zeros it adds would pass
    // for entries naming slot 0.
    if (static_cast<Header*>(base)->validate(h, existing, fenix, reason)) {
      uint32_t const own = uint32_t(bytesFor(static_cast<Header*>(base)->notifications.value()));
      base = f.resize(own);
      if (base == nullptr) {
        std::ostringstream text;
        text << "ConquerWriter::attachConquer() failed to resize " << f.getFilename() << " to size " << own
             << " : " << f.errorText();
        throwMemory(text.str());
      }
      DOVRA_TRACE(h, 2, "ConquerWriter::attachConquer() to existing " << f.getFilename());
      kept = true;
    }
  }
  if (!kept) {
    if (existing != 0) {
      // Readers may map the old file: format a new one and rename it over
      // the old, so they keep reading what they map until they remount.
      base = f.attachReplacement(size);
      if (base == nullptr) {
        std::ostringstream text;
        text << "ConquerWriter::attachConquer() failed to resize " << f.getFilename() << " to size " << size
             << " : " << f.errorText();
        throwMemory(text.str());
      }
      static_cast<Header*>(base)->format(fenix, n);
      if (!f.publishReplacement()) {
        std::ostringstream text;
        text << "ConquerWriter::attachConquer() cannot replace " << f.getFilename() << ": " << f.errorText();
        throwMemory(text.str());
      }
      DOVRA_TRACE(h, 1, "ConquerWriter::attachConquer() re-formatted " << f.getFilename());
      sequence_ = 0;
      reformatted = true;
    } else {
      static_cast<Header*>(base)->format(fenix, n);
      if (!local) DOVRA_TRACE(h, 2, "ConquerWriter::attachConquer() to new file " << f.getFilename());
    }
  }
  mappedIs(id, base);
  header(id)->trace(h);
  return reformatted;
}

inline bool ConquerWriter::keeps(ConquerTableId id, uint32_t fenix) const {
  Mem::SharedMemWrapper const& f = file(id);
  uint32_t const existing = f.localMem() ? 0 : f.memSize();
  Header head;
  if (existing == 0 || f.readHead(&head, sizeof head) == 0) return false;
  std::string reason;
  return head.fenix == fenix && head.validate(handler(), existing, fenix, reason);
}

inline void ConquerWriter::detachConquer() {
  if (auto waiter = waitingForReaders) waiter->complete();
  unmapFiles();
  generation_ = 0;
  currentTableId_ = 0;
  conquerPos_.resize(0);
  shrinkCapacity_[0] = shrinkCapacity_[1] = 0;
}

inline void ConquerWriter::requireMapped(char const* function) const {
  DOVRA_ASSERT(handler(), currentTable_ != nullptr && header_[CONQUER_1] != nullptr,
               "ConquerWriter::" << function << "() queue files are not attached");
}

// ---------------------------------------------------------------- notify

inline void ConquerWriter::makeRoom(uint32_t count) {
  Table const* a = currentTable_;
  uint32_t const pos = a->currentPos;
  uint32_t const capacity = a->notifications.value();
  if (pos > capacity || capacity - pos < count) compact(prune(), count);
}

inline void ConquerWriter::checkTracked(uint32_t slot, char const* function) const {
  uint32_t const p = conquerPos_[slot];
  if (p == NO_POSITION) return;
  Table const* a = currentTable_;
  if (p >= a->notifications.value()) [[unlikely]] trackedOutOfRange(slot, p, function);
  uint32_t const named = a->slot(p);
  if (named != slot) [[unlikely]] trackedMismatch(slot, named, function);
}

inline void ConquerWriter::trackedOutOfRange(uint32_t slot, uint32_t p, char const* function) const {
  std::ostringstream text;
  text << "ConquerWriter::" << function << "() conquer index out-of-range, tomb:" << p
       << " max:" << currentTable_->notifications.value() << " slot:" << slot;
  throw Dovra::CorruptionDetectedException(text.str(), true);
}

inline void ConquerWriter::trackedMismatch(uint32_t slot, uint32_t named, char const* function) const {
  std::ostringstream text;
  text << "ConquerWriter::" << function << "() conquer slot mismatch, slot:" << named << " index:" << slot;
  throw Dovra::CorruptionDetectedException(text.str(), true);
}

inline void ConquerWriter::reserve(uint32_t slot, uint32_t count) {
  requireMapped("reserve");
  makeRoom(count);
  conquerPos_.cover(slot);
  checkTracked(slot, "tombstone");
}

inline void ConquerWriter::notify(uint32_t slot) {
  DOVRA_TRACE(handler(), 9, "ConquerWriter::notify() notifying slot " << slot);
  requireMapped("notify");
  // Everything that can fail for want of room or memory happens before the
  // first store, so a failed notify leaves the queue as it was.
  makeRoom(1);
  if (!corralOpen()) conquerPos_.cover(slot);
  if (!tombstone(slot)) ++counters_.uniqueNotifications;
  append(slot);
}

inline void ConquerWriter::notifyReserved(uint32_t slot) {
  DOVRA_TRACE(handler(), 9, "ConquerWriter::notify() notifying slot " << slot);
  if (!tombstoneTracked(slot, conquerPos_[slot])) ++counters_.uniqueNotifications;
  append(slot);
}

inline void ConquerWriter::append(uint32_t slot) {
  Table* a = currentTable_;
  uint32_t const pos = a->currentPos;
  uint32_t const capacity = a->notifications.value();
  if (pos >= capacity) [[unlikely]] appendOutOfRange(pos);
  ++sequence_;
  a->store(pos, Notification{sequence_, slot});
  ++counters_.notifications;
  if (!corralOpen()) conquerPos_.positionIs(slot, pos);
  a->currentPosIs(pos + 1);
  counters_.sequence = sequence_;
  doKickSleepers();
}

inline void ConquerWriter::appendOutOfRange(uint32_t pos) const {
  std::ostringstream text;
  text << "ConquerWriter::notify() conquer index out-of-range, pos:" << pos
       << " max:" << currentTable_->notifications.value();
  throw Dovra::CorruptionDetectedException(text.str(), true);
}

inline bool ConquerWriter::tombstone(uint32_t slot) {
  requireMapped("tombstone");
  uint32_t const p = conquerPos_[slot];
  if (p != NO_POSITION) checkTracked(slot, "tombstone");
  return tombstoneTracked(slot, p);
}

inline bool ConquerWriter::tombstoneTracked(uint32_t slot, uint32_t p) {
  auto& h = handler();
  if (p == NO_POSITION) {
    DOVRA_TRACE(h, 9, "ConquerWriter::tombstone() slot:" << slot << " not in conquer");
    return false;
  }
  Table* a = currentTable_;
  uint64_t const seq = a->sequence(p);
  if (inCorral(seq)) {
    DOVRA_TRACE(h, 9, "ConquerWriter::tombstone() ignoring tomb.seq:" << seq << " corralStart:" << corralStart()
                                                                      << " corralEnd: " << corralEnd());
    return false;
  }
  DOVRA_TRACE(h, 9, "ConquerWriter::tombstone() tombstoning " << p << " with sequence:" << seq << " for slot " << slot
                                                              << " currentPos " << a->currentPos);
  a->tombstoneAt(p);
  conquerPos_.clear(slot);
  ++counters_.tombstones;
  return true;
}

// ---------------------------------------------------------------- resize

inline void ConquerWriter::resize(ConquerTableId id, uint32_t wanted) {
  auto& h = handler();
  DOVRA_ASSERT(h, header_[id & 1] != nullptr, "ConquerWriter::resize() conquer file is not attached");
  if (currentTable_ == table(id)) DOVRA_FAIL(h, "ConquerWriter::resize() resizing active conquer");
  Mem::SharedMemWrapper& f = file(id);
  uint32_t const oldCapacity = table(id)->notifications.value();
  uint64_t const bytes = bytesFor(wanted);
  if (bytes > UINT32_MAX) {
    std::ostringstream text;
    text << "ConquerWriter::resize() failed to resize " << f.getFilename() << " from " << oldCapacity << " to "
         << wanted << " slots, needed " << bytes << " bytes. Reason: more than 4 GiB";
    throwMemory(text.str());
  }
  uint32_t const rounded = Mem::roundUpToWholePage(uint32_t(bytes));
  uint32_t const n = wanted + (rounded - uint32_t(bytes)) / ENTRY_SIZE;
  uint32_t const size = uint32_t(bytesFor(n));
  DOVRA_TRACE(h, 2, "ConquerWriter::resize() " << f.getFilename() << " from " << oldCapacity << " to " << n
                                              << " notifications");
  // A smaller capacity is published before the file's tail is released, a
  // larger one after the file has grown.
  if (n < oldCapacity) table(id)->notifications.setRefAtomic(n, 1);
  void* old = header_[id & 1];
  void* base = f.resize(size);
  if (base == nullptr) {
    std::ostringstream text;
    text << "ConquerWriter::resize() failed to resize " << f.getFilename() << " from " << oldCapacity << " to " << n
         << " slots, needed " << size << " bytes. Reason: " << f.errorText();
    throwMemory(text.str());
  }
  if (base != old) {
    DOVRA_TRACE(h, 5, "ConquerWriter::resize() remap base address changed from " << old << " to " << base);
    ++counters_.conquerRemaps;
    mappedIs(id, base);
  }
  if (n >= oldCapacity) table(id)->notifications.setRefAtomic(n, 1);
  // The capacity below which a compaction shrinks this file: what half of
  // its pages hold; none for a file of one page.
  uint32_t const mapped = Mem::roundUpToWholePage(size);
  uint32_t shrinkTo = 0;
  if (mapped > Mem::pageSize_) {
    uint32_t const r = Mem::roundUpToWholePage(mapped / 2);
    shrinkTo = r > HEADER_SIZE ? (r - HEADER_SIZE) / ENTRY_SIZE : 0;
  }
  shrinkCapacity_[id & 1] = shrinkTo;
  ++counters_.conquerResizes;
}

// ---------------------------------------------------------------- pruning

inline uint64_t ConquerWriter::prune() {
  auto& h = handler();
  if (!pruneConquer_) return 0;
  uint64_t const old = minSeq();
  if (waitingForReaders) {
    DOVRA_TRACE(h, 9, "ConquerWriter::prune() cannot prune, waiting for readers");
    return old;
  }
  uint64_t low = lowestSequence("");
  // Nothing above what this writer issued can have been acknowledged.
  if (low != NO_SEQUENCE && low > sequence_) low = sequence_;
  if (low <= old) {
    DOVRA_TRACE(h, 9, "ConquerWriter::prune() cannot prune, minSeq:" << old << " lowestSequence:" << low);
    return old;
  }
  if (low == NO_SEQUENCE) low = sequence_;
  if (low <= old) return old;
  DOVRA_TRACE(h, 9, "ConquerWriter::prune() pruning up to minSeq:" << low << " (old minSeq:" << old
                                                                  << ") current sequence: " << sequence_);
  return low;
}

inline uint32_t ConquerWriter::findNextPosition(Table const& a, uint32_t end, uint64_t minSeq) const {
  if (minSeq == 0 || end == 0 || a.sequence(0) > minSeq) return 0;
  uint64_t const highSeq = a.sequence(end - 1);
  if (highSeq < minSeq) {
    DOVRA_FAIL(handler(), "ConquerWriter::findNextPosition() highSeq:" << highSeq << " less-than sequence:" << minSeq);
  }
  // The first entry above minSeq; the newest entry always stays.
  uint32_t low = 0;
  uint32_t high = end - 1;
  while (low < high) {
    uint32_t const mid = low + (high - low) / 2;
    if (a.sequence(mid) <= minSeq) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

inline void ConquerWriter::compact(uint64_t minSeq, uint32_t room) {
  auto& h = handler();
  requireMapped("compact");
  ConquerTableId const aId = ConquerTableId(currentTableId_ & 1);
  ConquerTableId const bId = ConquerTableId((currentTableId_ + 1) & 1);
  Table const* a = currentTable_;
  uint32_t const end = a->currentPos;
  uint32_t const capacity = a->notifications.value();
  DOVRA_TRACE(h, 5, "ConquerWriter::compact() compacting " << (aId == CONQUER_1 ? "primary" : "secondary")
                                                           << " table conquerPos:" << end << " minSeq:" << minSeq
                                                           << " sequence_:" << sequence_);
  if (end > capacity) {
    std::ostringstream text;
    text << "ConquerWriter::compact() table->currentPos:" << end << " out of range: " << capacity;
    throw Dovra::CorruptionDetectedException(text.str(), true);
  }
  uint32_t const copyPos = findNextPosition(*a, end, minSeq);

  // Check everything before changing anything: a damaged file stops the
  // compaction with the positions and the live count as they were.
  uint64_t prev = 0;
  uint32_t pruned = 0;
  uint32_t survivors = 0;
  uint32_t highestSlot = 0;
  for (uint32_t i = 0; i < end; ++i) {
    Notification const n = a->load(i);
    if (n.sequence <= prev) {
      DOVRA_FAIL(h, "ConquerWriter::compact() prevNot:" << prev << " not in ascending order n.sequence:" << n.sequence
                                                        << " at position:" << i);
    }
    prev = n.sequence;
    if (i < copyPos) {
      if (n.sequence > minSeq) {
        std::ostringstream text;
        text << "ConquerWriter::compact() tomb pos:" << i << " has n.sequence:" << n.sequence << " > minSeq:" << minSeq;
        throw Dovra::CorruptionDetectedException(text.str(), true);
      }
      if (!n.tombstone()) ++pruned;
    } else {
      if (n.sequence < minSeq) {
        std::ostringstream text;
        text << "ConquerWriter::compact() copy pos:" << i << " has n.sequence:" << n.sequence << " < minSeq:" << minSeq;
        throw Dovra::CorruptionDetectedException(text.str(), true);
      }
      if (!n.tombstone()) {
        ++survivors;
        highestSlot = std::max(highestSlot, n.slot);
      }
    }
  }

  // The other file holds twice the survivors (and the room asked for);
  // it shrinks when that fits into half of it.
  uint32_t need = 2 * survivors;
  if (room != 0) need = std::max(need, survivors + room);
  uint32_t const otherCapacity = table(bId)->notifications.value();
  if (otherCapacity < need || need < shrinkCapacity_[bId]) resize(bId, need);
  if (survivors != 0) conquerPos_.cover(highestSlot);

  // From here on nothing fails.
  for (uint32_t i = 0; i < copyPos; ++i) {
    Notification const n = a->load(i);
    if (!n.tombstone() && conquerPos_[n.slot] == i) conquerPos_.clear(n.slot);
  }
  if (pruned != 0) {
    ++counters_.prunes;
    counters_.prunedNotifications += pruned;
    if (end != 0 && a->sequence(end - 1) != minSeq) {
      DOVRA_TRACE(h, 4, "Conquer::compact() pruned:" << pruned << " minSeq:" << minSeq << " seq[0]:" << a->sequence(0)
                                                     << " lastPos: " << (end - 1) << " seq[lastPos]:"
                                                     << a->sequence(end - 1) << " copyPos:" << copyPos
                                                     << " seq[copyPos]:" << a->sequence(copyPos));
    }
  }

  // Which copies are tracked follows the corral as this compaction leaves
  // it: the kept newest entry of a corral that is cleared now is live and
  // outside any corral, so it is tracked like any other.
  uint64_t start = corralStart();
  uint64_t stop = corralEnd();
  if (start != 0) {
    if (stop != 0 && stop <= minSeq) {
      start = stop = 0;
    } else if (start <= minSeq) {
      start = minSeq + 1;
    }
  }

  Table* b = table(bId);
  b->currentPosIs(0);
  DOVRA_TRACE(h, 5, "ConquerWriter::compact() copyPos:" << copyPos << " currentPos:" << end);
  uint32_t pos = 0;
  for (uint32_t i = copyPos; i < end; ++i) {
    Notification const n = a->load(i);
    if (n.tombstone()) continue;
    DOVRA_TRACE(h, 9, "ConquerWriter::compact() compacting notif " << i << " to notif " << pos);
    b->store(pos, n);
    if (inWindow(n.sequence, start, stop)) {
      conquerPos_.clear(n.slot);
    } else {
      conquerPos_.positionIs(n.slot, pos);
    }
    ++pos;
  }
  b->currentPosIs(pos);
  counters_.uniqueNotifications = pos;

  adjustCorral(minSeq);
  header_[CONQUER_1]->minSeqIs(minSeq);
  switchTable(bId);
  ++counters_.conquerSwitches;
}

inline void ConquerWriter::adjustCorral(uint64_t minSeq) {
  auto& h = handler();
  Header* c1 = header_[CONQUER_1];
  if (c1 == nullptr || c1->corralStart == 0) return;
  uint64_t const oldStart = c1->corralStart;
  uint64_t const oldEnd = c1->corralEnd;
  if (oldEnd != 0 && oldEnd <= minSeq) {
    c1->corralStart = 0;
    c1->corralEnd = 0;
    DOVRA_TRACE(h, 5, "ConquerWriter::adjustCorral() cleared corralStart:" << oldStart << " corralEnd:" << oldEnd
                                                                           << " minSeq:" << minSeq);
    return;
  }
  if (oldStart <= minSeq) {
    c1->corralStart = minSeq + 1;
    DOVRA_TRACE(h, 5, "ConquerWriter::adjustCorral() adjusted corralStart from:" << oldStart << " to:"
                                                                                 << c1->corralStart
                                                                                 << " minSeq:" << minSeq);
  }
  if (c1->corralEnd != 0 && c1->corralStart > c1->corralEnd) {
    DOVRA_FAIL(h, "ConquerWriter::adjustCorral() corralStart:" << c1->corralStart
                                                               << " greater than corralEnd:" << c1->corralEnd);
  }
}

inline void ConquerWriter::markShrinkStart() {
  requireMapped("markShrinkStart");
  if (connectedReaders() == 0) return;
  Header* c1 = header_[CONQUER_1];
  c1->corralStart = sequence_ + 1;
  c1->corralEnd = 0;
  DOVRA_TRACE(handler(), 5, "ConquerWriter::markShrinkStart() corralStart:" << c1->corralStart);
}

inline void ConquerWriter::markShrinkEnd() {
  requireMapped("markShrinkEnd");
  Header* c1 = header_[CONQUER_1];
  // Closes the corral that markShrinkStart opened, also when the last reader
  // was dropped during the moves: an open corral would keep every later
  // notification untracked.
  if (c1->corralStart == 0 || c1->corralEnd != 0) return;
  if (c1->corralStart <= sequence_) {
    c1->corralEnd = sequence_;
  } else {
    c1->corralStart = 0;
    c1->corralEnd = 0;
  }
  DOVRA_TRACE(handler(), 5, "ConquerWriter::markShrinkEnd() corralStart:" << c1->corralStart
                                                                          << " corralEnd:" << c1->corralEnd);
}

// ---------------------------------------------------------------- hooks

inline uint32_t ConquerWriter::numReaders() const {
  return header_[CONQUER_1] ? header_[CONQUER_1]->numReaders : 0;
}

inline void ConquerWriter::updateNumReaders() {
  Header* c1 = header_[CONQUER_1];
  uint32_t const recorded = c1 ? c1->numReaders : 0;
  DOVRA_TRACE(handler(), 5, "ConquerWriter::updateNumReaders() waitingForReaders:"
                                << static_cast<void const*>(waitingForReaders.get())
                                << " readers:" << connectedReaders() << " numReaders:" << recorded);
  if (!waitingForReaders) {
    if (c1) c1->numReaders = connectedReaders();
  } else if (recorded == connectedReaders()) {
    auto waiter = waitingForReaders;
    waiter->complete();
    waitingForReaders.reset();
  }
  // A reader that left may have been the last one short of the corral.
  if (c1 && c1->corralStart != 0) scheduleCorralCheck();
}

inline void ConquerWriter::updateSequence(uint64_t const& prevSeq, uint64_t const& seq) {
  uint64_t const end = corralEnd();
  DOVRA_TRACE(handler(), 9, "ConquerWriter::updateSequence() prevSeq:" << prevSeq << " seq:" << seq
                                                                       << " corralEnd:" << end);
  uint64_t const acked = std::min(seq, sequence_);
  if (end != 0 && prevSeq < end && end <= acked) releaseCorral(acked);
}

inline void ConquerWriter::releaseCorral(uint64_t seq) {
  auto& h = handler();
  // Runs inside the wake-up machine: a table failure here (no memory for the
  // other file, damage) is traced and leaves the corral for a later
  // acknowledgement or compaction, instead of leaving the writer's event
  // loop. A broken invariant still stops the writer.
  try {
    uint64_t const end = corralEnd();
    uint64_t const p = prune();
    if (end != 0 && end <= p) {
      DOVRA_TRACE(h, 5, "ConquerWriter::updateSequence() updated seq:" << seq
                                                                       << " from reader will prune entire corralEnd:"
                                                                       << end << " via pruneSeq:" << p);
      compact(p);
      shrinker_.shrink();
    } else {
      DOVRA_TRACE(h, 9, "ConquerWriter::updateSequence() updated seq:" << seq
                                                                       << " from reader NOT prune entire corralEnd:"
                                                                       << end);
    }
  } catch (Dovra::Exception const& e) {
    DOVRA_TRACE(h, 0, "ConquerWriter::updateSequence() corral not released: " << e.msg());
  }
}

inline void ConquerWriter::scheduleCorralCheck() {
  if (localMem()) return;
  if (!corralCheckControl_) corralCheckControl_ = Dovra::Platform::getCallbackControl(&corralCheck_);
  corralCheckControl_->schedule();
}

inline void ConquerWriter::corralCheck() {
  if (header_[CONQUER_1] == nullptr || currentTable_ == nullptr || corralEnd() == 0) return;
  DOVRA_TRACE(handler(), 5, "ConquerWriter::corralCheck() readers:" << connectedReaders()
                                                                    << " corralEnd:" << corralEnd());
  releaseCorral(sequence_);
}

inline bool ConquerWriter::quiesced() const {
  uint64_t const lowestSeq = lowestSequence("");
  DOVRA_TRACE(handler(), 5, "ConquerWriter::quiesced() sequence_:" << sequence_ << " lowestSeq:" << lowestSeq);
  return lowestSeq == NO_SEQUENCE || lowestSeq == sequence_;
}

inline bool ConquerWriter::clientQuiesced(std::string const& readerName) const {
  uint64_t const lowestSeq = lowestSequence(readerName);
  DOVRA_TRACE(handler(), 5, "ConquerWriter::clientQuiesced() readerName:" << readerName << " sequence_:" << sequence_
                                                                          << " lowestSeq:" << lowestSeq);
  return lowestSeq == sequence_;
}

// ---------------------------------------------------------------- checks

inline bool ConquerWriter::validate(uint32_t fenix, uint32_t mostSlots, std::string& reason) {
  auto& h = handler();
  auto fail = [&](std::ostringstream const& text) {
    reason = text.str();
    DOVRA_TRACE(h, 0, reason);
    return false;
  };
  for (ConquerTableId id : {CONQUER_1, CONQUER_2}) {
    Header const* hdr = header_[id];
    if (hdr == nullptr) {
      std::ostringstream text;
      text << "ConquerWriter::validate() " << file(id).getFilename() << " is not attached";
      return fail(text);
    }
    if (!hdr->validate(h, file(id).size(), fenix, reason)) {
      DOVRA_TRACE(h, 0, "ConquerWriter::validate() " << file(id).getFilename() << " header validation failed");
      return false;
    }
  }
  getTable();
  if (currentTable_ == nullptr || currentTable_ == otherTable_) {
    std::ostringstream text;
    text << "ConquerWriter::validate() failed to retrieve currentTable information ";
    return fail(text);
  }
  Table const* t = currentTable_;
  uint32_t const end = t->currentPos;
  uint32_t const capacity = t->notifications.value();
  if (end > capacity) {
    std::ostringstream text;
    text << "ConquerWriter::validate() table->currentPos:" << end << " out of range: " << capacity;
    return fail(text);
  }
  uint32_t const old = counters_.uniqueNotifications;
  counters_.uniqueNotifications = 0;
  conquerPos_.resize(0);
  if (end != 0) {
    uint64_t const first = t->sequence(0);
    if (first == 0) {
      std::ostringstream text;
      text << "ConquerWriter::validate() pos:" << 0 << " prevSeq:" << 0 << " bad order: " << 0;
      return fail(text);
    }
    if (first == NO_SEQUENCE) {
      std::ostringstream text;
      text << "ConquerWriter::validate() pos:" << 0 << " sequence:" << NO_SEQUENCE;
      return fail(text);
    }
  }
  for (uint32_t i = 0; i < end; ++i) {
    Notification const n = t->load(i);
    if (!n.tombstone()) {
      if (n.slot >= mostSlots) {
        std::ostringstream text;
        text << "ConquerWriter::validate() pos:" << i << " slotId:" << n.slot << " mostSlots:" << mostSlots;
        return fail(text);
      }
      ++counters_.uniqueNotifications;
      uint32_t const q = conquerPos_[n.slot];
      if (q != NO_POSITION) {
        std::ostringstream text;
        uint64_t const qSeq = t->sequence(q);
        if (inCorral(qSeq)) {
          text << "ConquerWriter::validate() conquerPos slotId:" << n.slot << " points to corral pos:" << q
               << " seq:" << qSeq << " corralStart:" << corralStart() << " corralEnd:" << corralEnd();
        } else {
          text << "ConquerWriter::validate() pos:" << i << " sequence:" << n.sequence
               << " duplicate notification at pos:" << q;
        }
        return fail(text);
      }
      if (!inCorral(n.sequence)) {
        conquerPos_.positionIs(n.slot, i);
        DOVRA_TRACE(h, 9, "ConquerWriter::validate() slot:" << n.slot << " is at pos:" << i);
      }
    }
    if (i + 1 < end) {
      uint64_t const next = t->sequence(i + 1);
      if (next <= n.sequence) {
        std::ostringstream text;
        text << "ConquerWriter::validate() pos:" << (i + 1) << " prevSeq:" << n.sequence << " bad order: " << next;
        return fail(text);
      }
      if (next == NO_SEQUENCE) {
        std::ostringstream text;
        text << "ConquerWriter::validate() pos:" << (i + 1) << " sequence:" << NO_SEQUENCE;
        return fail(text);
      }
    }
  }
  if (old != 0 && old != counters_.uniqueNotifications) {
    std::ostringstream text;
    text << "ConquerWriter::validate() unique notifications mismatch, old:" << old
         << " new:" << counters_.uniqueNotifications;
    return fail(text);
  }
  if (end != 0) sequence_ = t->sequence(end - 1);
  uint64_t const lastSeq = sequence_;
  Header const* c1 = header_[CONQUER_1];
  uint64_t const prunePoint = c1->loadMinSeq();
  if (prunePoint > lastSeq) {
    std::ostringstream text;
    text << "ConquerWriter::validate() minSeq:" << prunePoint << " sequence:" << lastSeq;
    return fail(text);
  }
  if (c1->corralStart != 0 || c1->corralEnd != 0) {
    if (c1->corralStart == 0 || c1->corralStart > c1->corralEnd) {
      std::ostringstream text;
      text << "ConquerWriter::validate() bad corralStart:" << c1->corralStart << " corralEnd:" << c1->corralEnd;
      return fail(text);
    }
    if (prunePoint > c1->corralStart) {
      std::ostringstream text;
      text << "ConquerTable::validate() corralStart:" << c1->corralStart << " less than minSeq:" << prunePoint;
      return fail(text);
    }
    if (c1->corralEnd > lastSeq) {
      std::ostringstream text;
      text << "ConquerWriter::validate() corralEnd:" << c1->corralEnd << " sequence:" << lastSeq;
      return fail(text);
    }
  }
  counters_.sequence = lastSeq;
  return true;
}

inline bool ConquerWriter::validateFile() const {
  auto& h = handler();
  if (!Util::validateFile(h, file(CONQUER_1).getFilename(), file(CONQUER_1).size())) {
    DOVRA_TRACE(h, 0, "ConquerWriter::validateFile(): conquer.1 validation failed");
    return false;
  }
  if (!Util::validateFile(h, file(CONQUER_2).getFilename(), file(CONQUER_2).size())) {
    DOVRA_TRACE(h, 0, "ConquerWriter::validateFile(): conquer.2 validation failed");
    return false;
  }
  return true;
}

inline void ConquerWriter::cleanup() {
  DOVRA_TRACE(handler(), 3, "ConquerWriter::cleanup()");
  conquer1_.removeFile();
  conquer2_.removeFile();
}

}  // namespace Quipu
