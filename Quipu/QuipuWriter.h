// Quipu::QuipuWriter: the single writer of one shared table, and
// Quipu::QuipuTemporary, the same writer over process memory.
//
// A writer owns the table's "slots" file (Quipu/SlotWriter.h), its hash
// chains over the "buckets" file (Quipu/WriterHashMap.h), the notification
// queue "conquer.1"/"conquer.2" with the readers' wake-up socket
// (Quipu/ConquerWriter.h) and its statistics (Quipu/WriterCounters.h).
// Readers in other processes read those files without locks, relying on
// the order of the writer's stores (below).
//
// API (everything from one thread, the one running the event loop):
//
//   QuipuWriter<Key, Value, Ops> w(handler, "status/groups", ops, descriptor);
//   QuipuWriter<Key, Value, Ops> w(handler, name, ops, classType, localMem,
//       maxSize, fixedCapacity, shrinkSlots, pruneConquer[, useHeap,
//       heapCheckEnabled]);
//   w.initialize()          attach or re-format the files, listen for readers,
//                           publish the fenix id; true, or raises
//   w.write(value, overwrite) -> Value const*   the value as now stored
//   w.remove(key, &removed) / w.remove(key, removed) / w.remove(key, nullptr)
//   w.lookup(key, found, buffer) -> Value const* (the default value when
//                           absent; buffer, when given, gets a copy of it)
//   w.first(value, hint), w.next(key, value, hint)   resumable walk
//   w.directWrite(key) / w.directUpdate(key) -> Value*, then w.directCommit()
//   w.validate(), w.validate(fenix), w.validateFiles(), w.cleanup(), w.detach()
//   w.members(), capacity(), minSize(), maxSize(), sequence(), fenixId(),
//   quiesced(), clientQuiesced(name), writerCounters(), mountStatus(),
//   rootPath(), quipuName()
//   w.slotTable(), w.hashMap(), w.conquerWriter(), w.counters()   the parts,
//                           for the validator, tests and tools
//
// Restart: the writer attaches under the fenix id on record in the table's
// "fenix" file (a new one, (pid, instance), when none is). It keeps the
// files' contents only when no file had to be re-formatted and the
// Quipu::Validator passes; otherwise it re-formats all four under the same
// pid with the instance number raised by one, and readers see the new id.
// The decision comes first, from the headers and the validator, before any
// file is formatted, and a re-format formats every file under the raised id:
// a writer killed during a re-format never leaves a re-formatted file under
// an id readers already hold. Temporary files of writers killed while
// replacing a file ("<file>.tmp.<pid>") are removed when the next writer
// starts.
// Running out of process memory while validating fails initialize() and
// re-formats nothing: a local shortage never destroys a table.
//
// One writer per table: initialize() takes the table's writer lock with the
// wake-up socket, so a second writer of a table that has a live one fails
// with Dovra::InvalidInitializeException ("... another writer holds ...")
// before touching a file. The lock is held until detach().
//
// Store order (readers rely on it; link words change by one 64-bit atomic
// store of {version + 4, ref}, status words and counts by plain stores,
// Quipu/SlotTable.h gives the slot protocol):
//  - new key: slot taken from the free list (the file grows first when none
//    is free), its link takes the successor, status + 2, value, status + 2
//    | OCCUPIED, then the predecessor's link publishes it, then the
//    notification, then a bucket doubling when due;
//  - overwrite: lookaside rhash and value, status + 2 (LOOKASIDE), value,
//    status + 2, notification; `overwrite` false changes nothing;
//  - remove: the predecessor skips the entry, OCCUPIED cleared, the slot
//    heads the free list, occupiedSlots - 1, notification, then a slot
//    shrink and a bucket halving when due;
//  - slot shrink (occupancy below half the shrink threshold, no corral
//    pending): queue room and position cells for all moves are reserved,
//    free slots at or above the new count leave the free list,
//    the corral opens (with readers connected), each upper entry is copied
//    into the free-list head, which takes its successor, the predecessor's
//    link switches to the copy, the copy is notified, the old slot's older
//    notification is tombstoned, it loses OCCUPIED and is notified; the
//    corral closes, the smaller count is published, the file's tail is
//    released. The next shrink waits until every reader has acknowledged the
//    corral (the queue writer then calls shrink());
//  - direct commit: new key: link to successor, status + 4 | OCCUPIED,
//    predecessor's link; present key: as an overwrite from the lookaside
//    slot; then the notification and a bucket doubling when due.
// The room for each notification is reserved before the publishing store,
// so a published change is always announced.
//
// Direct writes: directWrite(key) returns a buffer holding Value(key) (the
// new key's own, still unreachable slot, or the lookaside value for a
// present key); directUpdate(key) returns the lookaside value filled with
// the key's current value, or null when the key is absent. The client fills
// the buffer, keeps its key, calls nothing else on the table, then calls
// directCommit(), which refuses (platform assertion, the direct write
// abandoned, the table unchanged) a buffer whose key is not the one opened.
// Unpaired calls stop on the platform assertion.
//
// The destructor detaches (files are kept) and never throws; an open direct
// write of a new key gives its slot back to the free list.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <ios>
#include <sstream>
#include <string>

#include "Dovra/Assert.h"
#include "Dovra/Debug.h"
#include "Dovra/Exception.h"
#include "Mem/Atomics.h"
#include "Mem/WriterLock.h"
#include "Quipu/AutoMemMove.h"
#include "Quipu/ConquerWriter.h"
#include "Quipu/MapDescriptor.h"
#include "Quipu/QuipuBase.h"
#include "Quipu/RootPath.h"
#include "Quipu/SlotWriter.h"
#include "Quipu/Util.h"
#include "Quipu/Validator.h"
#include "Quipu/WriterCounters.h"
#include "Quipu/WriterHashMap.h"
#include "SharedMem/FenixFile.h"

namespace Quipu {

template <typename Key, typename Value, typename Ops = Quipu::Ops<Key, Value>,
          typename ConquerWriterT = ConquerWriter>
class QuipuWriter : public QuipuBase<Key, Value, Ops>, public Dovra::Debuggable, public QuipuShrinker {
  using Base = QuipuBase<Key, Value, Ops>;

 public:
  using SlotTableType = SlotWriterTable<Key, Value, Ops>;
  using HashMapType = WriterHashMap<Key, Value, Ops>;
  using ValidatorType = Validator<Key, Value, Ops, ConquerWriterT>;
  using Table = SlotTable<Value>;
  using Slot = typename Table::Slot;
  static constexpr uint32_t NO_SLOT = 0xFFFFFFFFu;
  static constexpr char const* LAST_OWNER_FILE = "last-owner";

  QuipuWriter(Dovra::Platform::DebugHandler& handler, std::string const& name, Ops const& ops,
              std::string const& classType, bool localMem, uint32_t maxSize, bool fixedCapacity, bool shrinkSlots,
              bool pruneConquer, bool useHeap = false, bool heapCheckEnabled = false)
      : Base(ops),
        Dovra::Debuggable(handler),
        localMem_(localMem),
        root_(handler, name, !localMem),
        slots_(handler, root_, maxSize, this->ops_, counters_, localMem, fixedCapacity, shrinkSlots, classType),
        map_(handler, root_, localMem, &counters_, this->ops_, &slots_),
        conquer_(handler, root_, counters_, localMem, pruneConquer, *this) {
    slots_.memory().useHeapIs(useHeap);
    if (heapCheckEnabled) slots_.memory().enableHeapCheck();
  }

  QuipuWriter(Dovra::Platform::DebugHandler& handler, std::string const& name, Ops const& ops,
              MapDescriptor const& md, std::string const& classType = std::string())
      : QuipuWriter(handler, name, ops, classType, md.localMem, md.maxSize, md.fixedCapacity, md.shrinkSlots,
                    md.pruneConquer, md.useHeap, md.heapCheckEnabled) {}

  ~QuipuWriter() override { quietDetach(); }

  // ------------------------------------------------------------ lifecycle

  bool initialize() override;
  void detach() override;
  bool validate() override { return validate(fenixId_); }
  bool validate(SharedMem::FenixId fenix) { return runValidator(fenix, false); }
  bool validateFiles() override;
  void cleanup() override;

  // ------------------------------------------------------------ table

  // Final: calls through the writer's own type are direct calls.
  Value const* write(Value const& value, bool overwrite) final;
  using Base::remove;
  bool remove(Key const& key, Value* removed) final;
  Value const* lookup(Key const& key, bool& found, void* buffer) const final;
  bool first(Value& value, IterHint& hint) const override { return map_.first(0, value, hint); }
  bool next(Key const& key, Value& value, IterHint& hint) const override { return map_.next(key, value, hint); }

  uint32_t members() const override { return slots_.header() ? slots_.header()->occupiedSlots : 0; }
  uint32_t minSize() const override {
    return slots_.fixedCapacity() ? slots_.maxSlots() : Table::initialSlotCount();
  }
  uint32_t maxSize() const override { return slots_.maxSlots(); }
  uint32_t capacity() const override { return slots_.capacity(); }
  QuipuType type() const override { return QuipuType::writer; }

  Value* directWrite(Key const& key) override;
  Value* directUpdate(Key const& key) override;
  void directCommit() override;

  Writer::Counters writerCounters() const override {
    Writer::Counters copy = counters_;
    auto const stats = conquer_.stats();
    copy.kickStat1 = stats.kicksSent;
    copy.kickStat2 = stats.kicksCoalesced;
    copy.connectedReaders = stats.connectedReaders;
    copy.kickStat3 = stats.readersDropped;
    return copy;
  }
  uint64_t sequence() const override { return counters_.sequence; }
  bool clientQuiesced(std::string const& readerName) const override {
    return !readerName.empty() && conquer_.clientQuiesced(readerName);
  }
  bool quiesced() const override { return conquer_.quiesced(); }
  RootPath rootPath() const override { return root_; }
  std::string quipuName() const override { return root_.quipuName(); }
  int mountStatus() const override {
    int const status = localMem_ ? 0 : (this->initialized ? 1 : 0);
    DOVRA_TRACE(debugHandler(), 5, "QuipuWriter::mountStatus: " << status);
    return status;
  }
  uint32_t fenixId() const override { return fenixId_; }

  // Called back by the queue writer once the readers have passed the last
  // shrink's corral: shrinks again when the table is still nearly empty.
  void shrink() override;
  // Shrinks the slot file when `threshold` is not 0 and no corral is pending.
  void doMaybeShrinkSlots(uint32_t threshold);

  // ------------------------------------------------------------ parts

  SlotTableType& slotTable() { return slots_; }
  SlotTableType const& slotTable() const { return slots_; }
  HashMapType& hashMap() { return map_; }
  HashMapType const& hashMap() const { return map_; }
  ConquerWriterT& conquerWriter() { return conquer_; }
  ConquerWriterT const& conquerWriter() const { return conquer_; }
  Writer::Counters const& counters() const { return counters_; }
  bool localMem() const { return localMem_; }
  bool directOpen() const { return directSlot_ != NO_SLOT || directNew_; }
  // The validator while one runs, else null.
  ValidatorType const* validator() const { return validator_; }
  // The instance number the next writer of this type without a fenix on
  // record starts with (tests).
  static uint16_t nextInstanceId() { return instanceId_; }
  static void nextInstanceIdIs(uint16_t id) { instanceId_ = id; }

 protected:
  // Detaches without raising (the destructors).
  void quietDetach() noexcept;

 private:
  using SlotLinkPtr = SlotLink*;

  void attach();
  // Whether the files now in the table's folder cannot all be kept under
  // fenixId_ (judged from their headers and lengths; nothing is changed).
  bool mustReformat() const;
  // Steps 2 to 6 of an attach: counters zeroed, all four files attached
  // under fenixId_; true when any existing file was re-formatted.
  bool attachFiles();
  void chooseFenix();
  bool runValidator(SharedMem::FenixId fenix, bool attaching);
  void detachFiles();
  typename Table::Header* header() const { return slots_.header(); }
  Slot& slotAt(uint32_t s) const { return *slots_.slots()[s]; }
  // The slot a new key will get: the free-list head, or the first slot of
  // a growth.
  uint32_t nextFreeSlot() const {
    uint32_t const head = header()->freeSlots;
    return head != Table::END ? head : slots_.capacity();
  }
  // The platform assertion of an operation called while a direct write is
  // open; `subject` is what the operation was given.
  template <typename T>
  void checkDirectClosed(char const* function, char const* what, T const& subject) {
    if (!directOpen()) return;
    DOVRA_FAIL(debugHandler(), "QuipuWriter::" << function << "() unbalanced directSlot:" << directSlot_
                                               << " containing value:" << slotAt(directSlot_).value << what
                                               << subject << " - Make sure the DirectIs/Commit are properly paired!");
  }
  void abandonDirect();
  // The queue position of the slot that heads bucket b's chain (the key's
  // slot, most of the time) is read while the chain is searched, instead of
  // after it.
  void prefetchPosition(uint32_t b) const {
    uint32_t const head = map_.headOf(b);
    if (!(head & Table::CONTINUE)) conquer_.prefetch(head);
  }
  static SharedMem::FenixId nonZero(SharedMem::FenixId id) {
    // 0 means "no writer" (and makes validation accept any fenix).
    return id != 0 ? id : SharedMem::makeFenixId(0, 1);
  }

  bool localMem_;
  RootPath root_;
  SharedMem::FenixId fenixId_ = 0;
  uint32_t directSlot_ = NO_SLOT;
  SlotLink* directPrev_ = nullptr;
  bool directNew_ = false;
  Key directKey_{};
  Writer::Counters counters_;
  SlotTableType slots_;
  HashMapType map_;
  ConquerWriterT conquer_;
  ValidatorType* validator_ = nullptr;

  static inline uint16_t instanceId_ = 0;
};

// The process-local writer: the same writer over process memory (no files,
// no socket, no fenix file), as the front end's default writer of a table
// no client has initialised yet.
template <typename Key, typename Value, typename Ops = Quipu::Ops<Key, Value>,
          typename ConquerWriterT = ConquerWriter>
class QuipuTemporary : public QuipuWriter<Key, Value, Ops, ConquerWriterT> {
  using Writer = QuipuWriter<Key, Value, Ops, ConquerWriterT>;

 public:
  static constexpr uint32_t DEFAULT_MAX_SIZE = 100;

  // localMem, maxSize 100, growable, shrinking, pruning, no heap settings,
  // no class type.
  QuipuTemporary(Dovra::Platform::DebugHandler& handler, std::string const& name, Ops const& ops)
      : Writer(handler, name, ops, std::string(), true, DEFAULT_MAX_SIZE, false, true, true) {}
  QuipuTemporary(Dovra::Platform::DebugHandler& handler, std::string const& name, Ops const& ops,
                 MapDescriptor md)
      : Writer(handler, name, ops, [&] {
          md.localMem = true;
          return md;
        }()) {}
  ~QuipuTemporary() override { this->quietDetach(); }
};

// ================================================================ lifecycle

template <typename K, typename V, typename O, typename C>
bool QuipuWriter<K, V, O, C>::initialize() {
  auto& h = debugHandler();
  if (!localMem_ && !Mem::Atomics::checkCpuSupport()) {
    DOVRA_TRACE(h, 0, "Hardware does not support Atomics");
    throw Dovra::InvalidInitializeException("Hardware does not support Atomics", true);
  }
  if (this->initialized) return true;
  // Takes the table's writer lock: a second writer stops here, before any
  // file is touched.
  conquer_.createKickSocket();
  try {
    attach();
    conquer_.doEnableListen();
    if (!localMem_) SharedMem::FenixFile::write(h, root_.path(), fenixId_);
  } catch (...) {
    // A writer that failed to start holds no lock and no socket.
    conquer_.deleteKickSocket();
    throw;
  }
  this->initialized = true;
  return true;
}

template <typename K, typename V, typename O, typename C>
void QuipuWriter<K, V, O, C>::chooseFenix() {
  uint16_t const pid = static_cast<uint16_t>(::getpid() & 0xFFFF);
  if (localMem_) {
    fenixId_ = SharedMem::makeFenixId(pid, 0);
    return;
  }
  fenixId_ = SharedMem::FenixFile::read(debugHandler(), root_.path());
  if (fenixId_ == 0) {
    fenixId_ = nonZero(SharedMem::makeFenixId(pid, instanceId_));
    instanceId_ = static_cast<uint16_t>(instanceId_ + 1);
  }
}

template <typename K, typename V, typename O, typename C>
bool QuipuWriter<K, V, O, C>::mustReformat() const {
  if (localMem_) return false;  // process memory starts empty every time
  int present = 0;
  for (char const* name : {"slots", "buckets", "conquer.1", "conquer.2"}) {
    present += ::access(root_.file(name).c_str(), F_OK) == 0;
  }
  if (present == 0) return false;  // a new table
  // A table with some of its files missing is not kept either: its queue
  // would start again under the same fenix, and readers would not remount.
  return present != 4 || !slots_.keeps(fenixId_) || !map_.buckets().keeps(fenixId_) ||
         !conquer_.keeps(Conquer::CONQUER_1, fenixId_) || !conquer_.keeps(Conquer::CONQUER_2, fenixId_);
}

template <typename K, typename V, typename O, typename C>
bool QuipuWriter<K, V, O, C>::attachFiles() {
  counters_ = Writer::Counters{};
  bool const r1 = slots_.attach(fenixId_);
  bool const r2 = map_.attach(fenixId_);
  conquer_.detachConquer();
  bool const r3 = conquer_.attachConquer(Conquer::CONQUER_1, fenixId_);
  bool const r4 = conquer_.attachConquer(Conquer::CONQUER_2, fenixId_);
  return r1 || r2 || r3 || r4;
}

template <typename K, typename V, typename O, typename C>
void QuipuWriter<K, V, O, C>::attach() {
  auto& h = debugHandler();
  chooseFenix();
  if (!localMem_) root_.removeStaleTemporaries();
  // Whether anything must be re-formatted is decided before any file is
  // formatted: the headers first, then (for files that would all be kept)
  // the validator over the attached files, which changes nothing.
  bool reformat = mustReformat();
  if (!reformat) reformat = attachFiles() || !runValidator(fenixId_, true);
  if (reformat) {
    DOVRA_TRACE(h, 1, "QuipuWriter::attach() failed, all entries from " << root_.path() << " will be lost");
    uint16_t const instance = static_cast<uint16_t>(SharedMem::fenixInstance(fenixId_) + 1);
    fenixId_ = nonZero(SharedMem::makeFenixId(SharedMem::fenixPid(fenixId_), instance));
    // Every file is re-formatted under the new identifier, none under the
    // one readers hold: a writer killed in the middle of the re-format
    // leaves files that carry either the old identifier and their old
    // contents, or one no reader was ever given, so the next writer
    // re-formats again and readers remount once it publishes its own. The
    // fenix file names the new identifier only once the files are ready
    // (initialize()), so that no reader attaches to them half made.
    attachFiles();
    if (!runValidator(fenixId_, true)) {
      DOVRA_TRACE(h, 0, "QuipuWriter::attach() failed validation");
      throw Dovra::InvalidInitializeException("QuipuWriter::attach() failed validation", true);
    }
    DOVRA_TRACE(h, 1, "QuipuWriter::attach(): re-formatted successfully");
  }
  root_.removeFile(Util::CORRUPTION_FILE);
  if (!localMem_) {
    DOVRA_TRACE(h, 1, "QuipuWriter::attach() success " << root_.path() << " capacity: " << capacity()
                                                       << " fenixId: " << fenixId_);
  }
}

template <typename K, typename V, typename O, typename C>
bool QuipuWriter<K, V, O, C>::runValidator(SharedMem::FenixId fenix, bool attaching) {
  // Allocating the marks may raise Dovra::MemoryResourceException: it passes.
  ValidatorType validator(debugHandler(), this);
  validator_ = &validator;
  bool result = false;
  try {
    result = validator.validate(fenix);
  } catch (...) {
    validator_ = nullptr;
    throw;
  }
  validator_ = nullptr;
  if (!result && attaching && validator.memoryFailure()) {
    // Not a verdict on the files: re-formatting would destroy a table for a
    // shortage of this process's memory.
    throw Dovra::MemoryResourceException("QuipuWriter::attach() validation ran out of memory: " +
                                             validator.reason(),
                                         true);
  }
  return result;
}

template <typename K, typename V, typename O, typename C>
bool QuipuWriter<K, V, O, C>::validateFiles() {
  auto& h = debugHandler();
  // Every check runs; the table is sound only when all of them pass.
  bool ok = Util::validateFile(h, map_.buckets().region().getFilename(), map_.buckets().region().size());
  ok = Util::validateFile(h, slots_.memory().getFilename(), slots_.memory().size()) && ok;
  ok = conquer_.validateFile() && ok;
  ok = conquer_.validateSocket() && ok;
  if (!localMem_) ok = SharedMem::FenixFile::validate(h, root_.path(), fenixId_) && ok;
  if (ok) root_.removeFile(Util::CORRUPTION_FILE);
  return ok;
}

template <typename K, typename V, typename O, typename C>
void QuipuWriter<K, V, O, C>::cleanup() {
  auto& h = debugHandler();
  int const fd = conquer_.lockDescriptor();
  Mem::WriterLock::AutoLock lock(h, root_, "quipu", fd >= 0 ? fd : Mem::WriterLock::AutoLock::UNLOCKED);
  DOVRA_TRACE(h, 1, "QuipuWriter::cleanup() removing Quipu files " << root_.path());
  root_.removeFile(SharedMem::FenixFile::NAME);
  root_.removeFile(LAST_OWNER_FILE);
  root_.removeFile(Util::CORRUPTION_FILE);
  conquer_.cleanup();
  map_.buckets().cleanup();
  DOVRA_TRACE(h, 3, "SlotWriter::cleanup() removing file: " << slots_.memory().getFilename());
  slots_.memory().removeFile();
  root_.cleanup();
}

template <typename K, typename V, typename O, typename C>
void QuipuWriter<K, V, O, C>::detach() {
  if (directNew_) {
    DOVRA_FAIL(debugHandler(), "QuipuWriter::detach() unbalanced directSlot:"
                                   << directSlot_ << " containing value:" << slotAt(directSlot_).value
                                   << " - Make sure the DirectIs/Commit are properly paired!");
  }
  detachFiles();
}

template <typename K, typename V, typename O, typename C>
void QuipuWriter<K, V, O, C>::detachFiles() {
  // An open direct write of a present key changed nothing yet; it does not
  // survive the detach (it would block every later write).
  directSlot_ = NO_SLOT;
  directPrev_ = nullptr;
  directNew_ = false;
  conquer_.deleteKickSocket();
  slots_.detach();
  map_.buckets().detach();
  conquer_.detachConquer();
  this->initialized = false;
}

template <typename K, typename V, typename O, typename C>
void QuipuWriter<K, V, O, C>::quietDetach() noexcept {
  auto& h = debugHandler();
  try {
    if (directNew_ && header() != nullptr) {
      DOVRA_TRACE(h, 0, "QuipuWriter::~QuipuWriter() unbalanced directSlot:"
                            << directSlot_ << " - the uncommitted new slot goes back to the free list");
      abandonDirect();
    }
    detachFiles();
  } catch (std::exception const& e) {
    DOVRA_TRACE(h, 0, "QuipuWriter::~QuipuWriter() detach failed: " << e.what());
  }
}

// ================================================================ table

template <typename K, typename V, typename O, typename C>
V const* QuipuWriter<K, V, O, C>::write(V const& value, bool overwrite) {
  auto& h = debugHandler();
  K const& key = O::keyOf(value);
  uint32_t const hash = O::hash(key);
  uint32_t const b = map_.bucketOf(hash);
  checkDirectClosed("write", " when writing value:", value);
  prefetchPosition(b);
  SlotLink* prev;
  SlotLink* curr;
  if (!map_.find(key, b, &prev, &curr, hash)) {
    uint32_t const reserved = nextFreeSlot();
    conquer_.reserve(reserved, 1);
    uint32_t const s = map_.insert(value, hash, prev, curr);
    DOVRA_TRACE(h, 9, "QuipuWriter::write() new " << key << " bucket:" << b << " slot:" << s
                                                  << " next:" << (slotAt(s).next.ref & ~Table::CONTINUE));
    if (s == reserved) {
      conquer_.notifyReserved(s);
    } else {
      conquer_.notify(s);
    }
    if (header()->occupiedSlots > map_.bucketGrowThreshold()) map_.growBuckets();
    return &slotAt(s).value;
  }
  uint32_t const s = prev->ref & ~Table::CONTINUE;
  DOVRA_TRACE(h, 9, "QuipuWriter::write() existing " << key << " bucket:" << b << " slot:" << s
                                                     << " next:" << (curr->ref & ~Table::CONTINUE));
  Slot& slot = slotAt(s);
  if (!overwrite) return &slot.value;
  conquer_.reserve(s, 1);
  Table::rewriteValue(*header(), slot, value);
  conquer_.notifyReserved(s);
  return &slot.value;
}

template <typename K, typename V, typename O, typename C>
bool QuipuWriter<K, V, O, C>::remove(K const& key, V* removed) {
  auto& h = debugHandler();
  uint32_t const hash = O::hash(key);
  uint32_t const b = map_.bucketOf(hash);
  checkDirectClosed("remove", " when removing key:", key);
  prefetchPosition(b);
  SlotLink* prev;
  SlotLink* curr;
  if (!map_.find(key, b, &prev, &curr, hash)) {
    DOVRA_TRACE(h, 9, "QuipuWriter::remove() " << key << " bucket:" << b << " not found");
    return false;
  }
  uint32_t const s = prev->ref & ~Table::CONTINUE;
  if (removed != nullptr) slots_.copySlotValue(s, *removed);
  conquer_.reserve(s, 1);
  map_.unlink(prev, curr);
  counters_.removes += 1;
  uint32_t const occupied = header()->occupiedSlots;
  uint32_t const threshold = slots_.shrinkThresholdValue();
  uint32_t const t = occupied < threshold / 2 ? threshold : 0;
  conquer_.notifyReserved(s);
  DOVRA_TRACE(h, 9, "QuipuWriter::remove() " << key << " bucket:" << b << " slot:" << s);
  doMaybeShrinkSlots(t);
  if (header()->occupiedSlots < map_.bucketShrinkThreshold()) map_.shrinkBuckets();
  return true;
}

template <typename K, typename V, typename O, typename C>
V const* QuipuWriter<K, V, O, C>::lookup(K const& key, bool& found, void* buffer) const {
  V const* p = map_.lookup(key, found, buffer);
  if (p != nullptr) return p;
  found = false;
  V const& fallback = this->ops_.defaultValue();
  if (buffer != nullptr) std::memcpy(buffer, static_cast<void const*>(&fallback), sizeof(V));
  return &fallback;
}

// ================================================================ slot shrink

template <typename K, typename V, typename O, typename C>
void QuipuWriter<K, V, O, C>::shrink() {
  if (header() == nullptr) return;
  uint32_t const t = slots_.shrinkThresholdValue();
  doMaybeShrinkSlots(header()->occupiedSlots < t / 2 ? t : 0);
}

template <typename K, typename V, typename O, typename C>
void QuipuWriter<K, V, O, C>::doMaybeShrinkSlots(uint32_t threshold) {
  auto& h = debugHandler();
  if (threshold == 0) return;
  if (conquer_.corralStart() != 0) {
    DOVRA_TRACE(h, 5, "QuipuWriter::doMaybeShrinkSlots() shrink started, ignoring shrinkThreshold:" << threshold);
    return;
  }
  uint32_t const occupied = header()->occupiedSlots;
  uint64_t target = 0;
  if (occupied != 0) target = uint64_t(1) << (33u - static_cast<uint32_t>(__builtin_clz(occupied)));
  uint32_t const capacity = slots_.capacity();
  uint32_t const count = static_cast<uint32_t>(std::max<uint64_t>(target, slots_.initialSlots()) < capacity
                                                   ? std::max<uint64_t>(target, slots_.initialSlots())
                                                   : capacity);
  DOVRA_TRACE(h, 5, "QuipuWriter::doMaybeShrinkSlots() threshold:" << count << " shrinkThreshold:" << threshold
                                                                   << (threshold > count ? " SUPER SHRINK!" : ""));
  // A count that would not shrink the file leaves it alone.
  if (count >= capacity) return;
  // Room for every move's two notifications and a position cell for every
  // slot moved, before anything changes: a move half-way through the shrink
  // cannot then fail for want of queue room or process memory, which would
  // leave moved-from slots neither occupied nor on the free list.
  uint32_t moves = 0;
  for (uint32_t s = count; s < capacity; ++s) moves += (slotAt(s).status & Table::OCCUPIED) ? 1 : 0;
  if (moves != 0) conquer_.reserve(capacity - 1, 2 * moves);
  slots_.purgeFreeSlots(count);
  conquer_.markShrinkStart();
  for (uint32_t s = count; s < capacity; ++s) {
    Slot& from = slotAt(s);
    if (!(from.status & Table::OCCUPIED)) {
      DOVRA_TRACE(h, 9, "QuipuWriter::doMaybeShrinkSlots skipping not occupied slot:" << s);
      continue;
    }
    K const key = O::keyOf(from.value);
    uint32_t const hash = O::hash(key);
    SlotLink* prev;
    SlotLink* curr;
    if (!map_.find(key, map_.bucketOf(hash), &prev, &curr, hash)) {
      DOVRA_FAIL(nullptr, "QuipuWriter::doMaybeShrinkSlots() fromSlot:" << s << " key not found");
    }
    // Room for the new slot's notification, the tombstone and the old
    // slot's notification, before the chain switches.
    conquer_.reserve(s, 2);
    uint32_t const to = slots_.move(s, header()->freeSlots);
    DOVRA_TRACE(h, 9, "QuipuWriter::doMaybeShrinkSlots() moving fromSlot:" << s << " toSlot:" << to);
    prev->setRefAtomic(to, BucketTable::LINK_STEP);
    conquer_.notify(to);
    if (conquer_.tombstone(s)) counters_.uniqueNotifications -= 1;
    Table::markFree(from);
    conquer_.notify(s);
  }
  conquer_.markShrinkEnd();
  slots_.shrink(count);
  DOVRA_TRACE(h, 5, "QuipuWriter::doMaybeShrinkSlots() at threshold:" << count << " done");
}

// ================================================================ direct writes

template <typename K, typename V, typename O, typename C>
V* QuipuWriter<K, V, O, C>::directWrite(K const& key) {
  auto& h = debugHandler();
  checkDirectClosed("directWrite", " when modifying key:", key);
  uint32_t const hash = O::hash(key);
  uint32_t const b = map_.bucketOf(hash);
  SlotLink* prev;
  SlotLink* curr;
  bool const found = map_.find(key, b, &prev, &curr, hash);
  uint32_t s;
  if (!found) {
    // The commit's notification cannot fail for want of room afterwards:
    // nothing else runs on the table until then.
    conquer_.reserve(nextFreeSlot(), 1);
    uint32_t const mapped = static_cast<uint32_t>(Table::bytesFor(slots_.capacity()));
    AutoMemMove prevGuard(h, &prev, slots_.headerAddress(), mapped);
    AutoMemMove currGuard(h, &curr, slots_.headerAddress(), mapped);
    s = slots_.alloc(hash);
  } else {
    s = prev->ref & ~Table::CONTINUE;
    conquer_.reserve(s, 1);
  }
  counters_.directWrites += 1;
  Slot& slot = slotAt(s);
  V* buffer = (slot.status & Table::OCCUPIED) ? &header()->lookaside.value : &slot.value;
  V const fresh(key);
  std::memcpy(static_cast<void*>(buffer), static_cast<void const*>(&fresh), sizeof(V));
  DOVRA_TRACE(h, 9, "QuipuWriter::directWrite() " << (found ? " existing " : " new ") << key << " bucket:" << b
                                                  << " slot:" << s << " next:" << (prev->ref & ~Table::CONTINUE));
  directPrev_ = prev;
  directSlot_ = s;
  directNew_ = !found;
  directKey_ = key;
  return buffer;
}

template <typename K, typename V, typename O, typename C>
V* QuipuWriter<K, V, O, C>::directUpdate(K const& key) {
  checkDirectClosed("directUpdate", " when modifying key:", key);
  uint32_t const hash = O::hash(key);
  SlotLink* curr;
  if (!map_.find(key, map_.bucketOf(hash), &directPrev_, &curr, hash)) return nullptr;
  uint32_t const s = directPrev_->ref & ~Table::CONTINUE;
  conquer_.reserve(s, 1);
  counters_.directWrites += 1;
  Slot& slot = slotAt(s);
  V* buffer = &slot.value;
  if (slot.status & Table::OCCUPIED) {
    // The update starts from the key's current value, not from whatever
    // the last rewrite of any slot left in the lookaside slot.
    buffer = &header()->lookaside.value;
    std::memcpy(static_cast<void*>(buffer), Table::valueBytes(slot), Table::valueSize);
  }
  directSlot_ = s;
  directNew_ = false;
  directKey_ = key;
  return buffer;
}

template <typename K, typename V, typename O, typename C>
void QuipuWriter<K, V, O, C>::abandonDirect() {
  if (directNew_) slots_.freeSlot(directSlot_);
  directSlot_ = NO_SLOT;
  directPrev_ = nullptr;
  directNew_ = false;
}

template <typename K, typename V, typename O, typename C>
void QuipuWriter<K, V, O, C>::directCommit() {
  auto& h = debugHandler();
  uint32_t const s = directSlot_;
  DOVRA_TRACE(h, 9, "QuipuWriter::directCommit() slot: " << s);
  if (s == NO_SLOT) {
    DOVRA_FAIL(nullptr, "QuipuWriter::directCommit() not in direct mode! "
                            << "Make sure the DirectIs/Commit are properly paired!");
  }
  Slot& slot = slotAt(s);
  V const& buffer = directNew_ ? slot.value : header()->lookaside.value;
  if (!(O::keyOf(buffer) == directKey_)) {
    // A buffer with another key would put an entry into the wrong chain:
    // the direct write is abandoned and nothing is published.
    K const opened = directKey_;
    K const written = O::keyOf(buffer);
    abandonDirect();
    DOVRA_FAIL(h, "QuipuWriter::directCommit() slot:" << s << " holds key:" << written
                                                      << " but the direct write was opened for key:" << opened);
  }
  if (directNew_) slot.next.setRefAtomic(directPrev_->ref, BucketTable::LINK_STEP);
  counters_.directCommits += 1;
  if (slot.status & Table::OCCUPIED) {
    Table::rewriteFromLookaside(*header(), slot);
  } else {
    Table::markOccupied(slot);
  }
  directSlot_ = NO_SLOT;
  if (directNew_) {
    directPrev_->setRefAtomic(s, BucketTable::LINK_STEP);
    directNew_ = false;
  }
  directPrev_ = nullptr;
  conquer_.notify(s);
  if (header()->occupiedSlots > map_.bucketGrowThreshold()) map_.growBuckets();
}

}  // namespace Quipu
