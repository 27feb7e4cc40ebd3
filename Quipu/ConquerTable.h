// Quipu::Conquer: the two notification-queue files of a shared table,
// "conquer.1" and "conquer.2", and what the queue writer (ConquerWriter) and
// the queue readers share: the file handles, the mapped headers, the table
// views, header validation and trace, and the lookup of the active file.
//
// File layout (little-endian; identical on the 32-bit and the 64-bit build).
// Fields marked c1 are the queue's shared state and are meaningful in
// conquer.1's header only; conquer.2 keeps the values the format gave them.
//
//   offset  width  field
//   0       8      magic          "QUIPUCQR" (as a u64: 0x5251435550495551)
//   8       4      version        7
//   12      4      fenix          restart id of the formatting writer
//   16      8      minSeq         c1: prune point, every entry up to it was
//                                 dropped (0: none); one 64-bit atomic store
//   24      4      numReaders     c1: readers recorded by the writer
//   28      4      (reserved)     never written
//   32      4      generation     c1: +1 with every switch of the active file
//   36      4      currentTable   c1: active file, 0 conquer.1, 1 conquer.2
//                                 (32-39 are one word: one 64-bit store/load)
//   40      8      corralStart    c1: first sequence of the corral, 0 none
//   48      8      corralEnd      c1: last sequence of the corral, 0 open
//   56      8      notifications  Mem::VerU32 {version, capacity}
//   64      4      currentPos     entries written into this file
//   68+12i  12     entry i        Notification {u64 sequence; u32 slot}
//
// The entries start inside the 72-byte header record (entry 0 covers its
// last four bytes); a file of capacity n is 72 + 12 n bytes long, or longer,
// and its last four bytes are never used. A slot of all ones is a tombstone:
// it keeps its sequence and place. Within a file the sequences of entries
// 0 .. currentPos - 1 rise strictly; the first sequence after a format is 1.
//
// Order of stores readers rely on (the queue writer keeps it): an entry is
// complete before currentPos is raised past it (a release store; readers
// load it with acquire); afterwards only its slot may change, to a
// tombstone; the active file is only appended to; only the other file is
// resized (the file first, then the capacity with one 64-bit store of
// {version + 1, n}) and refilled, and it is complete, with the prune point
// stored, before one 64-bit store of the switch word names it.
//
// Readers treat every field as untrusted: Header::validate checks sizes in
// 64 bits and the table id, getTable refuses a table id above 1, and entry
// indexes are bounded by the capacity a view has mapped (the callers' own
// bounds checks), never by currentPos alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "Dovra/Assert.h"
#include "Dovra/Debug.h"
#include "Dovra/Exception.h"
#include "Mem/Atomics.h"
#include "Mem/Page.h"
#include "Mem/RootPath.h"
#include "Quipu/SharedMemWrapper.h"
#include "Quipu/VersionedRef.h"

namespace Quipu {

class Conquer : public Dovra::Debuggable {
 public:
  enum ConquerTableId : uint32_t { CONQUER_1 = 0, CONQUER_2 = 1 };

  static constexpr uint64_t MAGIC = 0x5251435550495551ull;  // "QUIPUCQR"
  static constexpr uint32_t VERSION = 7;
  static constexpr uint32_t HEADER_SIZE = 72;
  static constexpr uint32_t TABLE_OFFSET = 56;
  static constexpr uint32_t ENTRIES_OFFSET = 68;
  static constexpr uint32_t ENTRY_SIZE = 12;
  static constexpr uint32_t TOMBSTONE = 0xFFFFFFFFu;

  // One queue entry, packed: 12 bytes on every build.
  struct __attribute__((packed)) Notification {
    uint64_t sequence;
    uint32_t slot;
    bool tombstone() const { return slot == TOMBSTONE; }
  };

  // The view of a file from header byte 56: its capacity, its currentPos and
  // the entries (entry i at this + 12 + 12 i). Indexes are not checked here:
  // callers bound them by the capacity they have mapped.
  struct Table {
    Mem::VerU32 notifications;
    uint32_t currentPos;

    Mem::VerU32 loadNotifications() const { return notifications.loadAtomic(); }
    uint32_t loadCurrentPos() const { return __atomic_load_n(&currentPos, __ATOMIC_ACQUIRE); }
    // Publishes the entries below `pos` (release: they are written first).
    void currentPosIs(uint32_t pos) { __atomic_store_n(&currentPos, pos, __ATOMIC_RELEASE); }

    unsigned char* entryAddress(uint32_t i) {
      return reinterpret_cast<unsigned char*>(this) + (ENTRIES_OFFSET - TABLE_OFFSET) + size_t(ENTRY_SIZE) * i;
    }
    unsigned char const* entryAddress(uint32_t i) const { return const_cast<Table*>(this)->entryAddress(i); }
    Notification* entry(uint32_t i) { return reinterpret_cast<Notification*>(entryAddress(i)); }

    uint64_t sequence(uint32_t i) const {
      uint64_t s;
      std::memcpy(&s, entryAddress(i), sizeof s);
      return s;
    }
    // The slot word may turn into a tombstone under a reader: one 32-bit load.
    uint32_t slot(uint32_t i) const {
      return __atomic_load_n(reinterpret_cast<uint32_t const*>(entryAddress(i) + 8), __ATOMIC_RELAXED);
    }
    Notification load(uint32_t i) const { return Notification{sequence(i), slot(i)}; }
    // Writer: fills entry i (before currentPos covers it).
    void store(uint32_t i, Notification n) {
      std::memcpy(entryAddress(i), &n.sequence, sizeof n.sequence);
      __atomic_store_n(reinterpret_cast<uint32_t*>(entryAddress(i) + 8), n.slot, __ATOMIC_RELAXED);
    }
    // Writer: turns entry i into a tombstone; its sequence stays.
    void tombstoneAt(uint32_t i) {
      __atomic_store_n(reinterpret_cast<uint32_t*>(entryAddress(i) + 8), TOMBSTONE, __ATOMIC_RELAXED);
    }
  };

  // conquer.1's switch word (header bytes 32-39).
  struct Switch {
    uint32_t generation;
    uint32_t currentTable;
  };

  struct Header {
    uint64_t magic;
    uint32_t version;
    uint32_t fenix;
    uint64_t minSeq;
    uint32_t numReaders;
    uint32_t reserved;
    uint32_t generation;
    uint32_t currentTable;
    uint64_t corralStart;
    uint64_t corralEnd;
    Mem::VerU32 notifications;
    uint32_t currentPos;

    // Checks this header against the file's size and the wanted fenix (0
    // accepts any). On failure `reason` is replaced by the message, which is
    // traced at level 0, and the result is false; otherwise `reason` stays.
    bool validate(Dovra::Platform::DebugHandler& handler, uint32_t fileSize, uint32_t wanted,
                  std::string& reason) const;
    // Level 3: the header's fields.
    void trace(Dovra::Platform::DebugHandler& handler) const;
    // Writer: formats this header for `capacity` entries: everything but
    // the reserved word, with the magic stored last (release), so whoever
    // sees the magic sees the whole header.
    void format(uint32_t writerFenix, uint32_t capacity);

    Table* table() { return reinterpret_cast<Table*>(reinterpret_cast<unsigned char*>(this) + TABLE_OFFSET); }
    Table const* table() const { return const_cast<Header*>(this)->table(); }

    uint64_t loadMinSeq() const { return Mem::Atomics::load64(&minSeq); }
    void minSeqIs(uint64_t seq) { Mem::Atomics::store64(&minSeq, seq); }
    Switch loadSwitch() const {
      uint64_t word = Mem::Atomics::load64(&generation);
      Switch s;
      std::memcpy(&s, &word, sizeof s);
      return s;
    }
    void switchIs(Switch s) {
      uint64_t word;
      std::memcpy(&word, &s, sizeof word);
      Mem::Atomics::store64(&generation, word);
    }
  };

  // Bytes a file needs for `capacity` entries, computed without wrapping.
  static constexpr uint64_t bytesFor(uint32_t capacity) { return HEADER_SIZE + uint64_t(ENTRY_SIZE) * capacity; }
  // Capacity of a freshly formatted file: as many entries as one page holds.
  static uint32_t initialCapacity() { return Mem::pageSize_ > HEADER_SIZE ? (Mem::pageSize_ - HEADER_SIZE) / ENTRY_SIZE : 0; }

  // Creates the two file handles ("conquer.1", "conquer.2", in process
  // memory when `localMem`); nothing is mapped.
  Conquer(Dovra::Platform::DebugHandler& handler, Mem::RootPath const& root, bool localMem)
      : Dovra::Debuggable(handler),
        rootPath_(root),
        conquer1_(handler, root, "conquer.1", localMem),
        conquer2_(handler, root, "conquer.2", localMem) {}
  // Unmaps what is mapped; removes no file.
  virtual ~Conquer() = default;
  Conquer(Conquer const&) = delete;
  Conquer& operator=(Conquer const&) = delete;

  // Loads conquer.1's switch word into the local copy and points the active
  // and the other table at their files. A table id above 1 raises
  // Dovra::CorruptionDetectedException (the local copy keeps what was read).
  void getTable();

  // Writer: makes `to` the active file: stores {generation + 1, to} into
  // conquer.1's switch word with one 64-bit store, then getTable().
  void switchTable(ConquerTableId to);

  Mem::SharedMemWrapper& file(ConquerTableId id) { return id == CONQUER_1 ? conquer1_ : conquer2_; }
  Mem::SharedMemWrapper const& file(ConquerTableId id) const { return id == CONQUER_1 ? conquer1_ : conquer2_; }
  // Records where file `id` is mapped (null: not mapped) and re-points its
  // table view and, when it is one of them, the active or the other table.
  void mappedIs(ConquerTableId id, void* base);
  // Unmaps both files and forgets every header and table pointer; the
  // switch version and the table id stay.
  void unmapFiles();

  Header* header(ConquerTableId id) const { return header_[id & 1]; }
  Table* table(ConquerTableId id) const { return table_[id & 1]; }
  Table* currentTable() const { return currentTable_; }
  Table* otherTable() const { return otherTable_; }
  uint32_t generation() const { return generation_; }
  uint32_t currentTableId() const { return currentTableId_; }
  Mem::RootPath const& rootPath() const { return rootPath_; }

 protected:
  Mem::RootPath const& rootPath_;
  uint32_t generation_ = 0;
  uint32_t currentTableId_ = 0;
  Table* currentTable_ = nullptr;
  Table* otherTable_ = nullptr;
  Mem::SharedMemWrapper conquer1_;
  Mem::SharedMemWrapper conquer2_;
  Header* header_[2] = {nullptr, nullptr};
  Table* table_[2] = {nullptr, nullptr};
};

static_assert(sizeof(Conquer::Notification) == Conquer::ENTRY_SIZE && alignof(Conquer::Notification) == 1);
static_assert(offsetof(Conquer::Notification, sequence) == 0 && offsetof(Conquer::Notification, slot) == 8);
static_assert(sizeof(Conquer::Header) == Conquer::HEADER_SIZE && alignof(Conquer::Header) == 8);
static_assert(offsetof(Conquer::Header, magic) == 0);
static_assert(offsetof(Conquer::Header, version) == 8);
static_assert(offsetof(Conquer::Header, fenix) == 12);
static_assert(offsetof(Conquer::Header, minSeq) == 16);
static_assert(offsetof(Conquer::Header, numReaders) == 24);
static_assert(offsetof(Conquer::Header, reserved) == 28);
static_assert(offsetof(Conquer::Header, generation) == 32);
static_assert(offsetof(Conquer::Header, currentTable) == 36);
static_assert(offsetof(Conquer::Header, corralStart) == 40);
static_assert(offsetof(Conquer::Header, corralEnd) == 48);
static_assert(offsetof(Conquer::Header, notifications) == Conquer::TABLE_OFFSET);
static_assert(offsetof(Conquer::Header, currentPos) == 64);
static_assert(offsetof(Conquer::Table, notifications) == 0 && offsetof(Conquer::Table, currentPos) == 8);
static_assert(sizeof(Conquer::Switch) == 8);

inline bool Conquer::Header::validate(Dovra::Platform::DebugHandler& handler, uint32_t fileSize, uint32_t wanted,
                                      std::string& reason) const {
  std::ostringstream text;
  uint32_t capacity = notifications.value();
  if (fileSize < HEADER_SIZE) {
    text << "ConquerTable::validate() bad header file size: " << fileSize << " wanted:" << HEADER_SIZE;
  } else if (magic != MAGIC) {
    text << "ConquerTable::validate() bad magic: " << std::hex << magic << std::dec;
  } else if (version != VERSION) {
    text << "ConquerTable::validate() bad version: " << version << " conquer version: " << VERSION;
  } else if (wanted != 0 && fenix != wanted) {
    text << "ConquerTable::validate() bad fenix:" << std::hex << fenix << " wanted:" << wanted << std::dec;
  } else if (fileSize < bytesFor(capacity)) {
    text << "ConquerTable::validate() bad shmem size:" << fileSize << " wanted:" << bytesFor(capacity) << " for "
         << capacity << " notifications";
  } else if (currentTable >= 2) {
    text << "ConquerTable::validate() bad tableId:" << static_cast<int32_t>(currentTable);
  } else {
    return true;
  }
  reason = text.str();
  DOVRA_TRACE(handler, 0, reason);
  return false;
}

inline void Conquer::Header::trace(Dovra::Platform::DebugHandler& handler) const {
  DOVRA_TRACE(handler, 3,
              "ConquerTable::Header() magic:" << std::hex << magic << std::dec << " version:" << version
                                              << " fenix:" << std::hex << fenix << std::dec
                                              << " numReaders:" << numReaders
                                              << " currentTable:" << static_cast<int32_t>(currentTable)
                                              << " notifications:" << notifications << " currentPos:" << currentPos
                                              << " corralStart:" << corralStart << " corralEnd:" << corralEnd);
}

inline void Conquer::Header::format(uint32_t writerFenix, uint32_t capacity) {
  fenix = writerFenix;
  version = VERSION;
  minSeq = 0;
  numReaders = 0;
  generation = 0;
  currentTable = 0;
  corralStart = 0;
  corralEnd = 0;
  notifications = Mem::VerU32(1, capacity);
  currentPos = 0;
  Mem::Atomics::store64(&magic, MAGIC);
}

inline void Conquer::getTable() {
  DOVRA_ASSERT(debugHandler(), header_[CONQUER_1] != nullptr, "ConquerTable::getTable() conquer.1 is not mapped");
  Switch s = header_[CONQUER_1]->loadSwitch();
  generation_ = s.generation;
  currentTableId_ = s.currentTable;
  if (s.currentTable >= 2) {
    std::ostringstream text;
    text << "ConquerTable::getTable() bad tableId: " << static_cast<int32_t>(s.currentTable);
    throw Dovra::CorruptionDetectedException(text.str(), true);
  }
  currentTable_ = table_[s.currentTable];
  otherTable_ = table_[(s.currentTable + 1) & 1];
}

inline void Conquer::switchTable(ConquerTableId to) {
  DOVRA_ASSERT(debugHandler(), header_[CONQUER_1] != nullptr && to < 2,
               "ConquerTable::switchTable() conquer.1 is not mapped or bad tableId: " << uint32_t(to));
  Header* c1 = header_[CONQUER_1];
  c1->switchIs(Switch{c1->generation + 1, to});
  getTable();
}

inline void Conquer::unmapFiles() {
  conquer1_.detach();
  conquer2_.detach();
  mappedIs(CONQUER_1, nullptr);
  mappedIs(CONQUER_2, nullptr);
  currentTable_ = nullptr;
  otherTable_ = nullptr;
}

inline void Conquer::mappedIs(ConquerTableId id, void* base) {
  uint32_t i = id & 1;
  Table* old = table_[i];
  header_[i] = static_cast<Header*>(base);
  table_[i] = base ? header_[i]->table() : nullptr;
  if (old != nullptr && currentTable_ == old) currentTable_ = table_[i];
  if (old != nullptr && otherTable_ == old) otherTable_ = table_[i];
}

}  // namespace Quipu
