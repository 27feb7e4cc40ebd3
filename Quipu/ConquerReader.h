// Quipu::ConquerReader: a shadow table's consumer of the writer's
// notification queue (the files "conquer.1" and "conquer.2",
// Quipu/ConquerTable.h), with its end of the wake-up channel
// (Mem::ReaderKickSm) as its second base.
//
// The writer appends one {sequence, slot} per change to the active file and,
// when it is full, copies the live entries into the other file and switches
// the active file (Quipu/ConquerWriter.h). The reader maps both files
// read-only, finds its place again by sequence whenever the active file has
// switched, remaps a file whenever the writer changed its capacity, and hands
// every live notification, in sequence order, to its owner's store. It never
// writes shared memory and takes no lock.
//
// API (everything from the thread that runs the event loop):
//
//   ConquerReader<Key, Value, Map, Ops> r(&shadow, handler, rootPath, &counters);
//   r.initialize()        maps both headers, validates them against the
//                         "fenix" file (a damaged header writes the
//                         corruption file), connects the wake-up channel;
//                         false when the queue cannot be followed
//   r.latestSequence()    sequence of the newest entry of the active file
//                         (its prune point when it holds none)
//   r.findPosition()      positions after lastSeq() (false: empty file)
//   r.doResize()          remaps the active file when its capacity changed
//   r.conquer()           one time slice of consumption; the state machine
//                         runs it through doProcessNotifications()
//   r.validateNotif()     the notification being delivered is still live
//   r.quiesced()          the owner applied the writer's newest notification,
//                         in whichever file it lies (the reader positions
//                         itself in a file the writer switched to)
//   r.detachConquer()     unmaps both files (the owner's detach)
//   r.notifications(id)[i], r.lastSeq(), r.currentPos(), r.switched()
//
// The owner (template parameter Shadow, by default the shadow table
// Quipu::QuipuShadow<Key, Value, Map, Ops>) is reached through `shadow_` and
// must give this class access to:
//   store_                pointer to the store: bool doSlot(uint32_t slot,
//                         uint64_t sequence, bool compare), true when it
//                         dealt with the notification, false when it
//                         declined it (validateNotif() was false); and
//                         std::string failedKey(), the key of the callback
//                         that raised in the last delivery that raised
//   map_                  pointer to the front end: void
//                         corruptionDetected(std::string const&) (detaches
//                         the table and records the corruption), void
//                         handleDisconnect() (remounts after a lost writer)
//   yieldTime_, sample_   the time slice (seconds; 0: no slicing) and the
//                         number of steps between two looks at the clock,
//                         read at every look
//   resync(), maybeEnableConquer()   what an acknowledgement leads to:
//                         a full walk when the writer pruned past this
//                         reader's report, else consumption on again (the
//                         owner sets `enabled` and calls handleEnabled())
// The counters are the owner's reader's block (Quipu/ReaderCounters.h); the
// reader adds to words 15-27 and 37 as each operation below says.
//
// Consumption: conquer() is one time slice of steps. A step (one call of
// doConquer()) applies at most one notification and passes over the
// tombstones and declined notifications before it. After every sample_
// steps the slice compares the time it took with yieldTime_; when over, it
// sets `yield` and ends, and the state machine reports the last consumed
// sequence and runs the next slice from the event loop. The hooks:
// readerKicksCounterInc counts wake-ups; handleAck switches consumption off
// and asks the owner for a full walk (the writer pruned past this reader's
// last report) or to switch it on again; handleEnabled restarts after the
// last applied change, with a new search; handleConnected counts connections
// (a new one consumes nothing before its first acknowledgement) and hands a
// lost one to the front end, whose remount decision runs from the event
// loop.
//
// What the reader re-checks, in place of the writer's store order:
//  - the switch test: the queue has switched when conquer.1's switch version
//    differs from the local copy (one 32-bit load after an acquire fence).
//    Every outcome drawn from entries of the active file is confirmed by it
//    after the entries were read; a failed test discards the reading and
//    makes the next findPosition() search the new active file. Lowering the
//    local copy by one forces that search (after a remap, and when
//    consumption restarts);
//  - the {switch version, table id} word is read with one 64-bit load, and a
//    table id above 1 is corruption, never an index;
//  - an entry is read only below the file's currentPos (acquire load) and
//    below the capacity this reader mapped, so no index ever leaves the
//    mapping, whatever a header says;
//  - a capacity is mapped only when the file this reader has open holds it
//    (Quipu::FileCount, sizes in 64 bits), and after each remap (and
//    before the reader takes every entry of a file as consumed) currentPos
//    must lie within the capacity and the entries must ascend; a file
//    shorter than its capacity is re-read a bounded number of times (the
//    switch word and the writer's fenix with it) and is then corruption, so
//    that a damaged header never holds up the event loop;
//  - consumed sequences must rise strictly.
// Whatever fails these checks raises Dovra::CorruptionDetectedException. A
// remap explains some of them (the writer changed a file meanwhile): the
// callers remap and read again, and report only what no remap explains.
//
// Failures: initialize() traces and returns false, writing the corruption
// file for a header that does not validate. A corruption met while
// consuming is reported once to the front end (map_->corruptionDetected,
// which detaches the table) and raised again to the state machine, which
// ends the connection without further reports. A failed remap raises
// Dovra::MemoryResourceException. Any other exception of a pass (a failed
// remap, an owner callback's) passes to the state machine, which ends the
// connection; the reconnect resumes after the last applied change and so
// tries again. After ReadBounds::deliveryAttempts passes in a row that
// failed at the same place, the pass is given up and reported as
// corruption ("ConquerReader::doProcessNotifications() delivery of
// slot:<i> sequence:<q> key:<key> failed <n> times: <what>"), since a
// reconnect would only fail again: the table detaches and its remount timer
// tries later.
//
// Re-entrancy: a delivery (store_->doSlot) may detach the owner, which
// unmaps the queue files and closes the connection; the reader reads no
// shared memory after such a delivery, and the state machine reports
// nothing for that slice. The owner must not be destroyed from inside a
// delivery or a hook (the front end defers that to the event loop).
//
// Destruction releases the wake-up channel, then the file handles; closing
// the connection and unmapping are the owner's detach.
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>
#include <thread>

#include "Dovra/Assert.h"
#include "Dovra/Debug.h"
#include "Dovra/EventLoop.h"
#include "Dovra/Exception.h"
#include "Mem/Atomics.h"
#include "Mem/ReaderKickSm.h"
#include "Mem/RootPath.h"
#include "Quipu/ConquerTable.h"
#include "Quipu/ConsistentRead.h"
#include "Quipu/ReaderCounters.h"
#include "Quipu/Util.h"
#include "SharedMem/FenixFile.h"

namespace Quipu {

// The shadow table (Quipu/QuipuShadow.h), declared here with its defaults:
// the store policy that makes its store.
template <typename Shadow>
struct ShadowStores;
template <typename Key, typename Value, typename Map, typename Ops, template <typename> class Stores = ShadowStores>
class QuipuShadow;

template <typename Key, typename Value, typename Map, typename Ops,
          typename Shadow = QuipuShadow<Key, Value, Map, Ops>>
class ConquerReader : public Conquer, public Mem::ReaderKickSm {
 public:
  using Notification = Conquer::Notification;
  static constexpr Mem::VerU32 ATTACHED_UNMAPPED{0xFFFFFFFFu, 0};
  // The bounds of a queue file's capacity: a 72-byte header, 12 bytes an
  // entry, sizes within 32 bits and within the file.
  static constexpr FileCount capacityCount{HEADER_SIZE, ENTRY_SIZE, 0, 0xFFFFFFFFu, false};
  // How often doResize() re-reads a file shorter than its capacity while
  // the writer may still be changing it, before it calls it corruption.
  static constexpr uint32_t RESIZE_ATTEMPTS = ReadBounds::remapPasses;

  // The reader's view of one queue file: its table from header byte 56 and
  // the {version, capacity} it was last mapped with. The capacity bounds
  // every index: a fresh view ({0xFFFFFFFF, 0}) admits none.
  struct ConquerNotifications {
    Conquer::Table const* base = nullptr;
    Mem::VerU32 numNotifications{0, 0};

    // Entry `index`, which must lie below the mapped capacity.
    Notification const* operator[](uint32_t index) const {
      if (index >= numNotifications.value()) [[unlikely]] outOfRange(index, numNotifications.value());
      return reinterpret_cast<Notification const*>(base->entryAddress(index));
    }
    uint64_t sequence(uint32_t index) const { return sequenceOf((*this)[index]); }
    uint32_t slot(uint32_t index) const { return slotOf((*this)[index]); }

   private:
    [[noreturn, gnu::noinline, gnu::cold]] static void outOfRange(uint32_t index, uint32_t max) {
      std::ostringstream text;
      text << "ConquerReader::ConquerSlots::operator[] out-of-range index:" << index << " max:" << max;
      throw Dovra::CorruptionDetectedException(text.str(), true);
    }
  };

  // An entry's sequence never changes while it is below currentPos; its slot
  // may turn into a tombstone at any time (one 32-bit store).
  static uint64_t sequenceOf(Notification const* n) {
    uint64_t s;
    std::memcpy(&s, n, sizeof s);
    return s;
  }
  static uint32_t slotOf(Notification const* n) {
    return __atomic_load_n(reinterpret_cast<uint32_t const*>(reinterpret_cast<unsigned char const*>(n) + 8),
                           __ATOMIC_RELAXED);
  }

  // `root` must outlive the reader (the owner keeps it).
  ConquerReader(Shadow* shadow, Dovra::Platform::DebugHandler& handler, Mem::RootPath const& root,
                ReaderCounters* counters)
      : Conquer(handler, root, false),
        Mem::ReaderKickSm(handler, root.path(), root.socknamePrefix()),
        shadow_(shadow),
        counters_(counters) {
    DOVRA_ASSERT(handler, counters != nullptr, "ConquerReader::ConquerReader() needs the reader's statistics");
  }
  ~ConquerReader() override = default;

  bool initialize();
  bool attachConquer(ConquerTableId id);
  bool findPosition() {
    if (!switched()) [[likely]] return true;  // positioned: the common call
    return search();
  }
  uint64_t latestSequence();
  bool doResize();

  uint64_t conquer();
  bool doConquer(uint32_t& consumed) {
    uint32_t made = 0;
    return steps(consumed, 1, made);
  }
  // The state machine's doConquer(): schedules a consumption pass.
  using Mem::ReaderKickSm::doConquer;
  bool validateNotif();
  bool quiesced() const;

  // Unmaps both queue files and forgets where they were; the views,
  // lastSeq() and currentPos() stay (the owner's detach).
  void detachConquer() { unmapFiles(); }

  // The hooks of the wake-up state machine.
  void readerKicksCounterInc(unsigned int n) override;
  uint64_t doProcessNotifications() override;
  void handleConnected() override;
  void handleAck() override;
  void handleEnabled() override;

  // Whether the active file switched since this reader positioned itself
  // (always true while conquer.1 is not mapped).
  bool switched() const {
    Header const* c1 = header_[CONQUER_1];
    if (c1 == nullptr) return true;
    // The reads this test confirms stay before it.
    std::atomic_thread_fence(std::memory_order_acquire);
    return __atomic_load_n(&c1->generation, __ATOMIC_RELAXED) != generation_;
  }
  bool attached() const { return header_[CONQUER_1] != nullptr && header_[CONQUER_2] != nullptr; }
  // Whether the writer switched files since the active file was last read
  // from the switch word (the local copy may have been lowered since, to
  // force a search; this test ignores that).
  bool switchedSinceChosen() const {
    Header const* c1 = header_[CONQUER_1];
    if (c1 == nullptr) return true;
    std::atomic_thread_fence(std::memory_order_acquire);
    return __atomic_load_n(&c1->generation, __ATOMIC_RELAXED) != tableGeneration_;
  }

  ConquerNotifications const& notifications(ConquerTableId id) const { return conquerNotifications_[id & 1]; }
  uint64_t lastSeq() const { return lastSeq_; }
  uint32_t currentPos() const { return currentPos_; }
  SharedMem::FenixId fenixId() const { return fenixId_; }
  ReaderCounters* counters() const { return counters_; }
  Shadow* shadow() const { return shadow_; }

 private:
  Dovra::Platform::DebugHandler& handler() const { return Conquer::debugHandler(); }
  // The view of the active file; its id was checked by getTable().
  ConquerNotifications const& current() const { return conquerNotifications_[currentTableId_ & 1]; }
  uint32_t writtenIn(ConquerNotifications const& t) const { return t.base->loadCurrentPos(); }
  // A copy of file `id`'s header, its versioned words each read whole.
  Header headerCopy(ConquerTableId id) const;
  // What is wrong with file `id` as mapped, empty when nothing: its
  // currentPos must lie within the capacity and its sequences must rise.
  // The text names `function`.
  std::string damageOf(ConquerTableId id, char const* function) const;
  bool search();
  // Up to `budget` steps of doConquer() in one call (conquer() hands it the
  // steps left before its next look at the clock), counting them in `made`
  // as they complete; the result is the last step's.
  bool steps(uint32_t& consumed, uint32_t budget, uint32_t& made);
  // The cold parts of doConquer(): traces and corruption reports.
  [[gnu::noinline, gnu::cold]] void traceNotifying(uint32_t slot, uint32_t tablePos) const;
  [[gnu::noinline, gnu::cold]] void traceTombstone(uint32_t slot) const;
  [[gnu::noinline]] bool declined(uint32_t slot);
  [[noreturn, gnu::noinline, gnu::cold]] void unexpectedSequence(uint64_t seq, uint32_t slot, uint32_t tablePos) const;
  [[noreturn, gnu::noinline, gnu::cold]] void unexpectedPosition(uint32_t tablePos) const;
  [[noreturn]] static void corrupt(std::ostringstream const& text) {
    throw Dovra::CorruptionDetectedException(text.str(), true);
  }
  void failedPass(std::exception const& e);

  // The notification being handed to the store (sequence 0: none), for the
  // report of a delivery that keeps failing.
  struct Delivery {
    uint64_t sequence = 0;
    uint32_t slot = 0;
  };

  Shadow* shadow_;
  ConquerNotifications conquerNotifications_[2];
  uint64_t lastSeq_ = 0;
  uint32_t currentPos_ = 0;
  ReaderCounters* counters_;
  SharedMem::FenixId fenixId_ = 0;
  uint32_t tableGeneration_ = 0;  // the switch version getTable() last read
  Delivery delivery_;
  // Passes in a row that failed at the same place (failedPlace_).
  uint32_t failures_ = 0;
  uint64_t failedPlace_ = 0;
  // Set while the store delivers a notification of this reader: the owner's
  // callbacks may ask quiesced(), which must not reposition the reader then.
  bool delivering_ = false;
  struct Delivering {
    explicit Delivering(bool& flag) : flag_(flag) { flag_ = true; }
    ~Delivering() { flag_ = false; }
    bool& flag_;
  };
};

// ---------------------------------------------------------------- attach

template <typename K, typename V, typename M, typename O, typename S>
inline Conquer::Header ConquerReader<K, V, M, O, S>::headerCopy(ConquerTableId id) const {
  Header const* h = header_[id & 1];
  Header copy;
  std::memcpy(static_cast<void*>(&copy), h, sizeof copy);
  copy.notifications = h->notifications.loadAtomic();
  Switch const s = h->loadSwitch();
  copy.generation = s.generation;
  copy.currentTable = s.currentTable;
  copy.minSeq = h->loadMinSeq();
  return copy;
}

template <typename K, typename V, typename M, typename O, typename S>
bool ConquerReader<K, V, M, O, S>::initialize() {
  DOVRA_ASSERT(nullptr, initialized, "ConquerReader::initialize(): ReaderKickSm not initialized");
  auto& h = handler();
  if (!attachConquer(CONQUER_1) || !attachConquer(CONQUER_2)) {
    DOVRA_TRACE(h, 0, "ConquerReader::initialize() failed to attach");
    return false;
  }
  SharedMem::FenixId const fenix = SharedMem::FenixFile::read(h, Conquer::rootPath_.path());
  if (fenix == 0) {
    DOVRA_TRACE(h, 0, "ConquerReader::initialize() failed to read fenix file");
    return false;
  }
  for (ConquerTableId id : {CONQUER_1, CONQUER_2}) {
    std::string reason;
    // The size of the file this handle has open: the one it maps.
    if (!headerCopy(id).validate(h, file(id).fileSize(), fenix, reason)) {
      DOVRA_TRACE(h, 0, "ConquerReader::initialize() failed validation, reason: " << reason);
      Util::writeCorruptionFile(h, Conquer::rootPath_.path(), reason);
      return false;
    }
  }
  fenixId_ = fenix;
  // One below the file's, so that the first findPosition() searches.
  generation_ = header_[CONQUER_1]->loadSwitch().generation - 1;
  tableGeneration_ = generation_;
  currentTableId_ = CONQUER_1;
  Mem::ReaderKickSm::doConnect();
  return true;
}

template <typename K, typename V, typename M, typename O, typename S>
bool ConquerReader<K, V, M, O, S>::attachConquer(ConquerTableId id) {
  auto& h = handler();
  Mem::SharedMemWrapper& f = file(id);
  if (f.memSize() == 0) {
    DOVRA_TRACE(h, 0, "ConquerReader::attachConquer() " << f.getFilename() << " no shared memory region yet");
    return false;
  }
  void* base = f.attach(HEADER_SIZE, Mem::Mode::readOnly, true);
  if (base == nullptr) {
    DOVRA_TRACE(h, 0, "ConquerReader::attachConquer() cannot attach to file " << f.getFilename()
                                                                              << " with size:" << HEADER_SIZE);
    return false;
  }
  mappedIs(id, base);
  conquerNotifications_[id & 1] = {table_[id & 1], ATTACHED_UNMAPPED};
  headerCopy(id).trace(h);
  return true;
}

// ---------------------------------------------------------------- positioning

// findPosition() once the queue has switched (or a search was forced).
template <typename K, typename V, typename M, typename O, typename S>
bool ConquerReader<K, V, M, O, S>::search() {
  auto& h = handler();
  DOVRA_ASSERT(h, attached(), "ConquerReader::findPosition() queue files are not attached");
  for (;;) {
    if (!switched()) return true;
    counters_->conquerSwaps += 1;
    try {
      getTable();  // a table id above 1 raises here
      tableGeneration_ = generation_;
      doResize();
    } catch (Dovra::Exception const&) {
      // Not positioned: the next call looks again (and meets the same damage).
      generation_ -= 1;
      throw;
    }
    currentPos_ = 0;
    ConquerNotifications const& t = current();
    uint32_t const n = writtenIn(t);
    if (n == 0) {
      if (!switched()) return false;
      continue;
    }
    uint32_t low = 0;
    uint32_t high = n - 1;
    uint64_t lowSeq = t.sequence(low);
    uint64_t highSeq = t.sequence(high);
    if (lastSeq_ > highSeq) {
      // Everything this file holds was consumed already: caught up. (The
      // writer dropped what this reader consumed last: a tombstone left as
      // its newest entry by a writer stopped before its next append, which
      // the restarted writer's compaction leaves out.) Rare, so the whole
      // file is checked first: entries that do not rise (damage) are never
      // passed over as consumed.
      std::string const damage = damageOf(ConquerTableId(currentTableId_), "findPosition");
      if (switched()) {
        DOVRA_TRACE(h, 7, "ConquerReader::findPosition() conquerSwapped again");
        continue;
      }
      if (!damage.empty()) {
        generation_ -= 1;  // not positioned: the next call meets it again
        throw Dovra::CorruptionDetectedException(damage, true);
      }
      currentPos_ = n;
      DOVRA_TRACE(h, 7, "ConquerReader::findPosition() caught up, pos:" << currentPos_ << " lastSeq:" << lastSeq_
                                                                       << " highSeq:" << highSeq);
      return true;
    }
    for (;;) {
      if (switched()) {
        DOVRA_TRACE(h, 7, "ConquerReader::findPosition() conquerSwapped again");
        break;
      }
      if (!(lowSeq <= lastSeq_ && lastSeq_ <= highSeq)) {
        if (switched()) {
          DOVRA_TRACE(h, 7, "ConquerReader::findPosition() conquerSwapped again");
          break;
        }
        DOVRA_TRACE(h, 9, "ConquerReader::findPosition() low pos:" << currentPos_ << " sequence:"
                                                                   << t.sequence(currentPos_));
        return true;
      }
      counters_->findPositionSteps += 1;
      uint32_t const mid = low + (high - low) / 2;
      uint64_t const midSeq = t.sequence(mid);
      if (lastSeq_ > midSeq) {
        low = mid + 1;
        lowSeq = t.sequence(low);
        currentPos_ = low;
      } else if (lastSeq_ < midSeq) {
        high = mid - 1;  // below 0 it is out of range: raises
        highSeq = t.sequence(high);
        currentPos_ = mid;
      } else {
        if (switched()) {
          DOVRA_TRACE(h, 7, "ConquerReader::findPosition() conquerSwapped again");
          break;
        }
        currentPos_ = mid + 1;
        DOVRA_TRACE(h, 7, "ConquerReader::findPosition() mid pos:"
                              << currentPos_ << " sequence:"
                              << (currentPos_ < t.numNotifications.value() ? t.sequence(currentPos_) : ~uint64_t(0)));
        return true;
      }
    }
  }
}

template <typename K, typename V, typename M, typename O, typename S>
uint64_t ConquerReader<K, V, M, O, S>::latestSequence() {
  uint64_t result = 0;
  do {
    try {
      findPosition();
      ConquerNotifications const& t = current();
      uint32_t const n = writtenIn(t);
      result = n > 0 ? t.sequence(n - 1) : header_[CONQUER_1]->loadMinSeq();
    } catch (Dovra::CorruptionDetectedException const&) {
      if (doResize()) continue;  // to the switch test: the remap forces another pass
      throw;
    }
  } while (switched());
  return result;
}

// ---------------------------------------------------------------- remap

template <typename K, typename V, typename M, typename O, typename S>
bool ConquerReader<K, V, M, O, S>::doResize() {
  auto& h = handler();
  // After getTable() refused a table id there is no file to remap.
  if (currentTableId_ >= 2 || !attached()) return false;
  ConquerTableId const id = ConquerTableId(currentTableId_);
  ConquerNotifications& v = conquerNotifications_[id];
  Table const* table = table_[id];
  if (__atomic_load_n(&table->notifications.version, __ATOMIC_ACQUIRE) == v.numNotifications.version) return false;

  Mem::SharedMemWrapper& f = file(id);
  Mem::VerU32 count;
  uint64_t needed = 0;
  for (uint32_t attempt = 0;; ++attempt) {
    count = table->loadNotifications();
    needed = capacityCount.bytesFor(count.value());
    uint32_t const size = f.fileSize();
    if (capacityCount.check(count.value(), size) == FileCount::none) break;
    if (__atomic_load_n(&table->notifications.version, __ATOMIC_ACQUIRE) == count.version &&
        !switchedSinceChosen()) {
      std::ostringstream text;
      text << "ConquerReader::doResize() requesting to map " << f.getFilename() << " " << count.value()
           << " conquer notifications. Requested file resize to " << needed << " but real file size is " << size;
      corrupt(text);
    }
    // The capacity or the active file changed while it was read: the writer
    // may be at work on this file. It resizes a file before it announces the
    // capacity, so this cannot last; a writer that restarted, or a damaged
    // header, is corruption.
    SharedMem::FenixId const fenix = SharedMem::FenixFile::read(h, Conquer::rootPath_.path());
    if (fenix != fenixId_ || attempt + 1 >= RESIZE_ATTEMPTS) {
      std::ostringstream text;
      text << "ConquerReader::doResize() " << f.getFilename() << " stays shorter than its capacity of "
           << count.value() << " conquer notifications, needed " << needed << " bytes, real file size is " << size
           << ", switch version:" << header_[CONQUER_1]->loadSwitch().generation << " fenix:" << std::hex << fenix
           << " wanted:" << fenixId_ << std::dec << " attempts:" << (attempt + 1);
      corrupt(text);
    }
    std::this_thread::yield();
  }

  DOVRA_TRACE(h, 5, "ConquerReader::doResize() " << f.getFilename() << " from " << v.numNotifications
                                                 << " notifications to " << count.value());
  void* old = header_[id];
  void* base = f.resize(uint32_t(needed));
  if (base == nullptr) {
    std::ostringstream text;
    text << "ConquerReader::doResize() failed to resize " << f.getFilename() << " to size " << needed << " : "
         << f.errorText();
    throw Dovra::MemoryResourceException(text.str(), true);
  }
  if (base != old) {
    DOVRA_TRACE(h, 5, "ConquerReader::doResize() changed base address mapping from " << old << " to " << base);
    counters_->conquerBaseMoves += 1;
  }
  counters_->conquerResizes += 1;
  mappedIs(id, base);
  currentTable_ = table_[id];
  v = {table_[id], count};
  std::string const damage = damageOf(id, "doResize");
  bool const void_ = switchedSinceChosen();
  // Forces the next findPosition() to search the remapped file, also when it
  // turns out damaged.
  generation_ -= 1;
  if (!damage.empty() && !void_) throw Dovra::CorruptionDetectedException(damage, true);
  DOVRA_TRACE(h, 5, "ConquerReader::doResize() successful");
  return true;
}

// Checked after every remap and before a reader stands after every entry
// of a file; the callers discard the finding when the writer switched files
// meanwhile.
template <typename K, typename V, typename M, typename O, typename S>
std::string ConquerReader<K, V, M, O, S>::damageOf(ConquerTableId id, char const* function) const {
  ConquerNotifications const& t = conquerNotifications_[id];
  uint32_t const capacity = t.numNotifications.value();
  uint32_t const n = writtenIn(t);
  std::ostringstream text;
  if (n > capacity) {
    text << "ConquerReader::" << function << "() " << file(id).getFilename() << " currentPos:" << n
         << " beyond its capacity:" << capacity;
    return text.str();
  }
  uint64_t prev = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t const s = sequenceOf(t[i]);
    if (s <= prev) {
      text << "ConquerReader::" << function << "() " << file(id).getFilename() << " sequence:" << s
           << " at position:" << i << " not above the one before:" << prev;
      return text.str();
    }
    prev = s;
  }
  return std::string();
}

// ---------------------------------------------------------------- consumption

// Each step applies at most one notification and passes over the
// tombstones and declined notifications before it. The position and the
// last consumed sequence live in registers between entries and are written
// back before every delivery (the store asks validateNotif() about the
// entry at currentPos_) and every way out.
template <typename K, typename V, typename M, typename O, typename S>
bool ConquerReader<K, V, M, O, S>::steps(uint32_t& consumed, uint32_t budget, uint32_t& made) {
  for (;;) {
    if (!findPosition()) {
      counters_->findPositionFailures += 1;
      ++made;
      return false;
    }
    ConquerNotifications const& view = current();
    // What a step reads, kept in registers; taken again after a delivery,
    // which may remap, switch or detach.
    Table const* table = nullptr;
    uint32_t capacity = 0;
    Header const* c1 = nullptr;
    uint32_t generation = 0;
    bool tracing = false;
    auto take = [&] {
      table = view.base;
      capacity = view.numNotifications.value();
      c1 = header_[CONQUER_1];
      generation = generation_;
      tracing = handler().enabled(9);
    };
    // The switch test, on the copies.
    auto switchedNow = [&] {
      std::atomic_thread_fence(std::memory_order_acquire);
      return __atomic_load_n(&c1->generation, __ATOMIC_RELAXED) != generation;
    };
    take();
    uint32_t tablePos = table->loadCurrentPos();
    uint32_t pos = currentPos_;
    uint64_t last = lastSeq_;
    uint32_t skipped = 0;
    auto keep = [&] {
      currentPos_ = pos;
      lastSeq_ = last;
      counters_->notificationsSkipped += skipped;
      skipped = 0;
    };
    bool searchAgain = false;
    while (pos < tablePos) {
      if (pos >= capacity) [[unlikely]] {
        keep();
        (void)view[pos];  // raises
      }
      auto const* e = reinterpret_cast<Notification const*>(table->entryAddress(pos));
      uint64_t const seq = sequenceOf(e);
      uint32_t const slot = slotOf(e);
      if (switchedNow()) {
        keep();
        counters_->conquerSwaps += 1;
        ++made;
        return true;
      }
      if (seq <= last) [[unlikely]] {
        keep();
        unexpectedSequence(seq, slot, tablePos);
      }
      if (slot == TOMBSTONE) {
        if (tracing) [[unlikely]] traceTombstone(slot);
      } else {
        keep();
        if (tracing) [[unlikely]] traceNotifying(slot, tablePos);
        delivery_ = {seq, slot};
        bool accepted;
        {
          Delivering const delivering(delivering_);
          accepted = shadow_->store_->doSlot(slot, seq, false);
        }
        delivery_.sequence = 0;
        if (accepted) {
          counters_->sequenceIs(seq);
          counters_->notificationsApplied += 1;
          consumed += 1;
          lastSeq_ = last = seq;
          currentPos_ = ++pos;
          // That step is done. The next one starts as a call of doConquer()
          // would: after the time check, when the delivery stopped or
          // detached the reader, and with a new search after a switch.
          if (++made == budget || stop) return true;
          take();
          if (switchedNow()) {
            searchAgain = true;
            break;
          }
          tablePos = table->loadCurrentPos();
          continue;
        }
        if (declined(slot)) {
          ++made;
          return true;
        }
      }
      ++skipped;
      last = seq;
      ++pos;
      tablePos = table->loadCurrentPos();
    }
    if (searchAgain) continue;  // the next step begins with its search
    keep();
    ++made;
    if (switched()) {
      counters_->conquerSwaps += 1;
      return true;
    }
    if (currentPos_ != tablePos) [[unlikely]] unexpectedPosition(tablePos);
    counters_->conquerCaughtUp += 1;
    return false;
  }
}

// A delivery the store declined: true when the queue switched meanwhile
// (the notification is found again after the switch), false when it is to
// be passed over (it was tombstoned).
template <typename K, typename V, typename M, typename O, typename S>
bool ConquerReader<K, V, M, O, S>::declined(uint32_t slot) {
  counters_->slotsRejected += 1;
  if (switched()) {
    DOVRA_TRACE(handler(), 9, "ConquerReader::doConquer() conquer queue was swapped during doSlot()");
    counters_->conquerSwaps += 1;
    return true;
  }
  DOVRA_TRACE(handler(), 9, "ConquerReader::doConquer() notifying slot:" << slot << " was tombstoned during doSlot()");
  return false;
}

template <typename K, typename V, typename M, typename O, typename S>
void ConquerReader<K, V, M, O, S>::traceNotifying(uint32_t slot, uint32_t tablePos) const {
  DOVRA_TRACE(handler(), 9, "ConquerReader::doConquer() notifying slot:" << slot << " currentPos:" << currentPos_
                                                                         << " table currentPos:" << tablePos);
}

template <typename K, typename V, typename M, typename O, typename S>
void ConquerReader<K, V, M, O, S>::traceTombstone(uint32_t slot) const {
  DOVRA_TRACE(handler(), 9, "ConquerReader::doConquer() notifying slot:" << slot << " is tombstoned");
}

template <typename K, typename V, typename M, typename O, typename S>
void ConquerReader<K, V, M, O, S>::unexpectedSequence(uint64_t seq, uint32_t slot, uint32_t tablePos) const {
  std::ostringstream text;
  text << "ConquerReader::doConquer() unexpected sequence in"
       << " active queue, lastSeq:" << lastSeq_ << " notifSeq:" << seq << " notifSlot:" << slot
       << " currentPos:" << currentPos_ << " tablePos:" << tablePos;
  corrupt(text);
}

template <typename K, typename V, typename M, typename O, typename S>
void ConquerReader<K, V, M, O, S>::unexpectedPosition(uint32_t tablePos) const {
  std::ostringstream text;
  text << "ConquerReader::doConquer() unexpected position in"
       << " active queue, currentPos:" << currentPos_ << " tablePos:" << tablePos;
  corrupt(text);
}

template <typename K, typename V, typename M, typename O, typename S>
uint64_t ConquerReader<K, V, M, O, S>::conquer() {
  auto& h = handler();
  uint32_t consumed = 0;
  double const start = Dovra::time();
  yield = false;
  DOVRA_TRACE(h, 5, "ConquerReader::conquer() Walking conquer queue, sample:"
                        << shadow_->sample_ << " yieldTime:" << shadow_->yieldTime_ << " currentPos:" << currentPos_
                        << " start:" << start);
  // n: steps since the last look at the clock.
  uint32_t n = 0;
  for (;;) {
    if (stop) break;
    double const yieldTime = shadow_->yieldTime_;
    uint32_t const sample = shadow_->sample_;
    if (yieldTime != 0 && n >= sample) {
      if (Dovra::time() - start > yieldTime) {
        yield = true;
        counters_->conquerYields += 1;
        break;
      }
      n = 0;
    }
    uint32_t const budget = yieldTime == 0 ? UINT32_MAX : (sample > n ? sample - n : 1);
    uint32_t made = 0;
    bool more = false;
    try {
      more = steps(consumed, budget, made);
    } catch (Dovra::CorruptionDetectedException const&) {
      n += made + 1;
      if (doResize()) continue;
      throw;
    }
    n += made;
    if (!more) break;
  }
  DOVRA_TRACE(h, 5, "ConquerReader::conquer() Consumed " << consumed << " notifications in "
                                                         << (Dovra::time() - start) << " seconds until sequence:"
                                                         << lastSeq_ << " currentPos:" << currentPos_
                                                         << " yield:" << yield << " stop:" << stop);
  return lastSeq_;
}

template <typename K, typename V, typename M, typename O, typename S>
uint64_t ConquerReader<K, V, M, O, S>::doProcessNotifications() {
  delivery_ = {};
  try {
    return conquer();
  } catch (Dovra::CorruptionDetectedException const& e) {
    shadow_->map_->corruptionDetected(e.msg());
    throw;
  } catch (Dovra::AssertException const&) {
    throw;
  } catch (std::exception const& e) {
    failedPass(e);
    throw;
  }
}

// A pass that raised something other than corruption: the state machine
// ends the connection, and the reconnect resumes after the last applied
// change, so the pass is tried again. Passes that keep failing at the same
// place, without anything consumed in between, are given up after
// ReadBounds::deliveryAttempts and reported through the front end as
// corruption, which detaches the shadow and leaves the retry to the remount
// timer (reconnecting at once would only fail again).
template <typename K, typename V, typename M, typename O, typename S>
void ConquerReader<K, V, M, O, S>::failedPass(std::exception const& e) {
  // Where the pass stood: the notification it was delivering, else the last
  // one it consumed.
  uint64_t const place = delivery_.sequence != 0 ? delivery_.sequence : lastSeq_;
  if (place != failedPlace_) {
    failedPlace_ = place;
    failures_ = 0;
  }
  failures_ += 1;
  if (failures_ < ReadBounds::deliveryAttempts) return;
  std::ostringstream text;
  text << "ConquerReader::doProcessNotifications() ";
  if (delivery_.sequence != 0) {
    text << "delivery of slot:" << delivery_.slot << " sequence:" << delivery_.sequence;
    std::string const key = shadow_->store_->failedKey();
    if (!key.empty()) text << " key:" << key;
  } else {
    text << "consumption after sequence:" << lastSeq_;
  }
  text << " failed " << failures_ << " times: " << e.what();
  failures_ = 0;
  DOVRA_TRACE(handler(), 0, text.str());
  shadow_->map_->corruptionDetected(text.str());
}

template <typename K, typename V, typename M, typename O, typename S>
bool ConquerReader<K, V, M, O, S>::validateNotif() {
  if (currentTableId_ >= 2 || !attached()) return false;
  uint32_t const slot = current().slot(currentPos_);
  return slot != TOMBSTONE && !switched();
}

template <typename K, typename V, typename M, typename O, typename S>
bool ConquerReader<K, V, M, O, S>::quiesced() const {
  auto& h = handler();
  if (!attached()) return false;
  if (switched()) {
    DOVRA_TRACE(h, 5, "ConquerReader::quiesced() conquer swapped");
    // The writer's newest change lies in the file it switched to, and no
    // notification may come to make the next slice look there (a switch on
    // the last acknowledgement): the reader positions itself there now.
    // That changes nothing of what it consumed. Never under a delivery,
    // which is itself newer than what the owner applied.
    if (delivering_) return false;
    try {
      const_cast<ConquerReader*>(this)->findPosition();
    } catch (Dovra::Exception const& e) {
      // Left to the next slice, which reports what it meets.
      DOVRA_TRACE(h, 5, "ConquerReader::quiesced() cannot position: " << e.msg());
      return false;
    }
    if (switched()) return false;
  }
  if (currentTableId_ >= 2) return false;
  ConquerNotifications const& t = current();
  uint32_t const pos = writtenIn(t);
  uint64_t writerSeq = 0;
  if (pos == 0) {
    // An empty active file holds no entry to compare: everything the writer
    // issued lies at or below its prune point (0 for a queue that never held
    // a notification).
    writerSeq = header_[CONQUER_1]->loadMinSeq();
  } else {
    uint32_t const idx = pos - 1;
    if (idx >= t.numNotifications.value()) {
      DOVRA_TRACE(h, 5, "ConquerReader::quiesced() latest notification out-of-range");
      return false;
    }
    writerSeq = t.sequence(idx);
  }
  uint64_t const shadowSeq = counters_->sequence();
  DOVRA_TRACE(h, 5, "ConquerReader::quiesced() writerSeq:" << writerSeq << " shadowSeq:" << shadowSeq);
  // Above the newest entry only when the writer dropped the notification
  // applied last (a tombstone it left as its newest entry): nothing is left.
  return writerSeq <= shadowSeq && !switched();
}

// ---------------------------------------------------------------- hooks

template <typename K, typename V, typename M, typename O, typename S>
void ConquerReader<K, V, M, O, S>::readerKicksCounterInc(unsigned int n) {
  counters_->readerKicks += n;
}

template <typename K, typename V, typename M, typename O, typename S>
void ConquerReader<K, V, M, O, S>::handleConnected() {
  if (connected) {
    // A new connection consumes nothing before its first acknowledgement
    // says whether the writer pruned past this reader (then a full walk
    // comes first): consumption left on from a lost connection would read
    // on over the notifications the writer dropped meanwhile.
    enabled = false;
    counters_->connections += 1;
    DOVRA_TRACE(handler(), 5, "ConquerReader::handleConnected() connections: " << counters_->connections);
    return;
  }
  // Last statement: the front end's remount may replace the owner.
  shadow_->map_->handleDisconnect();
}

template <typename K, typename V, typename M, typename O, typename S>
void ConquerReader<K, V, M, O, S>::handleAck() {
  // Acknowledgements come only over a live connection, which exists only
  // while the headers are mapped (the owner's detach closes it first).
  uint64_t const minSeq = header_[CONQUER_1] != nullptr ? header_[CONQUER_1]->loadMinSeq() : 0;
  DOVRA_TRACE(handler(), 1, "ConquerReader::handleAck() minSeq:" << minSeq << " previousSeqSent:" << previousSeqSent);
  enabled = false;
  if (minSeq > previousSeqSent || shadow_->compareOwed()) {
    shadow_->resync();
  } else {
    shadow_->maybeEnableConquer();
  }
}

template <typename K, typename V, typename M, typename O, typename S>
void ConquerReader<K, V, M, O, S>::handleEnabled() {
  if (!enabled) return;
  lastSeq_ = counters_->sequence();
  generation_ -= 1;
  Mem::ReaderKickSm::doConquer();
}

}  // namespace Quipu
