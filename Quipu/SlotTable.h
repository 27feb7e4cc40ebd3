// Quipu::SlotTable: the "slots" file of a shared table, its header, and the
// rules by which the single writer changes a slot so that readers in other
// processes can copy it without locks.
//
// File layout (little-endian, offsets in bytes; the same on the 32-bit and
// 64-bit builds, checked by the static_asserts below):
//
//   offset  width     field          written by / how
//   0       8         magic          "QUIPUSLT" (0x544C535550495551), at format
//   8       4         version        11, at format
//   12      4         fenix          restart id of the formatting writer
//   16      64        valueType      value type name, NUL-terminated (<= 63)
//   80      64        classType      owning class name, NUL-terminated (<= 63)
//   144     4         valueSize      sizeof(Value)
//   148     4         slotSize       16 + valueSize raised to a multiple of 8
//   152     4         maxSlots       the table's soft size limit
//   156     4         reserved       2; covered by the checksum
//   160     4         hash           checksum of the static fields above
//   164     4         occupiedSlots  writer, plain store
//   168     4         freeSlots      free-list head, 0xFFFFFFFF when empty;
//                                    writer, plain store
//   172     4         mostSlots      largest slot count since format; plain
//   176     8         numSlots       Mem::VerU32 {version, count}; writer,
//                                    one 64-bit atomic store, version + 1 per
//                                    change; readers load it atomically
//   184     slotSize  lookaside      spare slot: rhash and new value of the
//                                    slot being rewritten
//   184 + slotSize + i * slotSize    slot i
//
// Slot layout:
//   0   8          next    link word {version, ref}; one 64-bit atomic store
//                          of {version + 4, ref} per change; ref is a slot
//                          index, CONTINUE | bucket, or END
//   8   4          status  bit 0 OCCUPIED, bit 1 LOOKASIDE, bits 2-31 change
//                          count; the slot's version for readers
//   12  4          rhash   bit-reversed hash of the key
//   16  valueSize  value   the record, key first; then fill to 8 bytes
//
// Checksum: the sum mod 2^32 of Dovra::Util::hash over the whole valueType
// and classType fields and the four bytes each of valueSize, slotSize,
// maxSlots and reserved. Not covered: magic, version, fenix, the counts.
//
// Writer/reader protocol (one writer process, any number of readers that
// never write and take no lock):
//  1. A new value for an occupied slot goes first into the lookaside slot
//     (rhash and value), then status += 2 sets LOOKASIDE, then the slot's
//     value is written, then status += 2 clears LOOKASIDE (rewriteValue).
//  2. A free slot taking a new entry: link word -> successor, status += 2,
//     value, status = (status + 2) | OCCUPIED (fillFreeSlot); the caller's
//     store of the predecessor's link publishes it.
//  3. A slot whose value is already in place (direct commit, shrink move):
//     status = (status + 4) | OCCUPIED in one store (markOccupied).
//  4. Removal: the predecessor skips the slot, then status &= ~OCCUPIED
//     (markFree), then the slot goes on the free list.
//  5. A larger count is published only after the file has grown; a smaller
//     one before the file's tail is released.
// A reader copies a slot by reading its status s, copying rhash and value
// (from the lookaside slot when s has LOOKASIDE), and repeating until the
// status read after the copy equals s; the copy belongs to version s and
// the entry is present when s has OCCUPIED. It copies the header by loading
// numSlots atomically, copying, and repeating until numSlots's version is
// unchanged. On x86 plain stores become visible in program order; the
// acquire/release accesses and fences below keep the compiler from
// reordering them, and give the same guarantees on weaker processors.
//
// Everything a reader finds in the file is input from another process:
// Header::validate checks it (including that the record type and sizes are
// the compiled ones), and every index taken from it is bounds-checked.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ios>
#include <new>
#include <sstream>
#include <string>
#include <type_traits>

#include "Dovra/Debug.h"
#include "Dovra/Exception.h"
#include "Dovra/Util.h"
#include "Mem/Page.h"
#include "Mem/RootPath.h"
#include "Quipu/Operations.h"
#include "Quipu/SharedMemWrapper.h"
#include "Quipu/VersionedRef.h"

namespace Quipu {

using SlotLink = Mem::VersionedRef<uint32_t>;

template <typename Value>
class SlotTable : public Dovra::Debuggable {
 public:
  static_assert(std::is_trivially_copyable_v<Value>, "slot values are copied byte for byte between processes");

  static constexpr char const* FILE_NAME = "slots";
  static constexpr uint64_t MAGIC = 0x544C535550495551ull;  // "QUIPUSLT"
  static constexpr uint32_t VERSION = 11;
  static constexpr uint32_t RESERVED_WORD = 2;
  static constexpr uint32_t NAME_FIELD = 64;

  // Status word bits.
  static constexpr uint32_t OCCUPIED = 1u;
  static constexpr uint32_t LOOKASIDE = 2u;
  // Link-word refs other than slot indexes.
  static constexpr uint32_t END = 0xFFFFFFFFu;
  static constexpr uint32_t CONTINUE = 0x80000000u;

  static constexpr uint32_t valueSize = sizeof(Value);
  static constexpr uint32_t slotSize = (16 + valueSize + 7) / 8 * 8;
  static constexpr uint32_t headerSize = 184 + slotSize;

  struct Slot {
    SlotLink next;
    uint32_t status;
    uint32_t rhash;
    Value value;
  };
  static_assert(offsetof(Slot, status) == 8 && offsetof(Slot, rhash) == 12 && offsetof(Slot, value) == 16);
  static_assert(sizeof(Slot) == slotSize, "a slot is 16 + valueSize raised to a multiple of 8");

  struct Header {
    uint64_t magic;
    uint32_t version;
    uint32_t fenix;
    char valueType[NAME_FIELD];
    char classType[NAME_FIELD];
    uint32_t valueSize;
    uint32_t slotSize;
    uint32_t maxSlots;
    uint32_t reserved;
    uint32_t hash;
    uint32_t occupiedSlots;
    uint32_t freeSlots;
    uint32_t mostSlots;
    Mem::VerU32 numSlots;
    Slot lookaside;

    // An uninitialised header, for a reader's copy.
    Header() = default;

    // Formats a header in place at the start of the mapped file, and slots
    // 0 to n - 1 behind it: use through formatAt. Raises
    // Dovra::InvalidInitializeException for a name longer than 63
    // characters (the header is then partly written). The caller links the
    // slots into the free list.
    Header(Dovra::Platform::DebugHandler& handler, uint32_t n, uint32_t maxSlotCount, uint32_t reservedWord,
           uint32_t fenixId, std::string const& valueTypeName, uint32_t sizeOfValue,
           std::string const& classTypeName) {
      fenix = fenixId;
      valueSize = sizeOfValue;
      maxSlots = maxSlotCount;
      reserved = reservedWord;
      mostSlots = n;
      numSlots = Mem::VerU32(0, n);
      magic = MAGIC;
      version = VERSION;
      slotSize = SlotTable::slotSize;
      hash = 0;
      occupiedSlots = 0;
      freeSlots = END;
      formatSlot(lookaside);
      writeName(handler, valueType, valueTypeName, "SlotTable::Header() value typename ");
      writeName(handler, classType, classTypeName, "SlotTable::Header() class typename: ");
      hash = checksum();
      for (uint32_t i = 0; i < n; ++i) formatSlot(slotAt(i));
    }

    static Header* formatAt(void* at, Dovra::Platform::DebugHandler& handler, uint32_t n, uint32_t maxSlotCount,
                            uint32_t reservedWord, uint32_t fenixId, std::string const& valueTypeName,
                            uint32_t sizeOfValue, std::string const& classTypeName) {
      return new (at)
          Header(handler, n, maxSlotCount, reservedWord, fenixId, valueTypeName, sizeOfValue, classTypeName);
    }

    Slot& slotAt(uint32_t i) {
      return *reinterpret_cast<Slot*>(reinterpret_cast<char*>(this) + headerSize + size_t(i) * SlotTable::slotSize);
    }

    uint32_t checksum() const {
      return Dovra::Util::hash(valueType, NAME_FIELD) + Dovra::Util::hash(classType, NAME_FIELD) +
             Dovra::Util::hash(&valueSize, 4) + Dovra::Util::hash(&slotSize, 4) + Dovra::Util::hash(&maxSlots, 4) +
             Dovra::Util::hash(&reserved, 4);
    }

    // Checks this header against the size of its file; wantedFenix 0
    // accepts any fenix. On failure puts the first failed check's text into
    // `reason`, traces it at level 0 and returns false; never throws.
    bool validate(Dovra::Platform::DebugHandler& handler, uint32_t fileSize, uint32_t wantedFenix,
                  std::string& reason) const {
      std::ostringstream why;
      uint32_t count = numSlots.value();
      uint64_t needed = bytesFor(count);
      if (fileSize < headerSize) {
        why << "SlotTable::Header::validate() bad header file size: " << fileSize << " wanted:" << headerSize;
      } else if (magic != MAGIC) {
        why << "SlotTable::Header::validate() bad magic: " << std::hex << magic;
      } else if (version != VERSION) {
        why << "SlotTable::Header::validate() bad version: " << version;
      } else if (wantedFenix != 0 && wantedFenix != fenix) {
        why << "SlotTable::validate() bad fenix:" << std::hex << fenix << " wanted:" << wantedFenix;
      } else if (uint32_t sum = checksum(); sum != hash) {
        why << "SlotTable::Header::validate() checksum fail: " << std::hex << sum << " != " << hash;
      } else if (valueSize != SlotTable::valueSize || slotSize != SlotTable::slotSize ||
                 fieldText(valueType) != valueTypeName<Value>()) {
        // A file of another record layout (another build, another table
        // under this name) is never adopted: its offsets would be wrong.
        why << "SlotTable::Header::validate() bad value layout: valueType:" << fieldText(valueType)
            << " valueSize:" << valueSize << " slotSize:" << slotSize << " wanted valueType:"
            << valueTypeName<Value>() << " valueSize:" << SlotTable::valueSize
            << " slotSize:" << SlotTable::slotSize;
      } else if (occupiedSlots > count) {
        why << "SlotTable::Header::validate() bad occupiedSlots: " << occupiedSlots << " num slots: " << numSlots;
      } else if (freeSlots != END && freeSlots >= count) {
        why << "SlotTable::Header::validate() bad freeSlots: " << freeSlots << " slots: " << count;
      } else if (fileSize < needed) {
        why << "SlotTable::Header::validate() bad shmem size:" << fileSize << " wanted:" << needed << " for "
            << count << " slots";
      } else if (mostSlots < count) {
        why << "SlotTable::Header::validate bad mostSlots:" << mostSlots << " numSlots:" << count;
      } else if (count == 0) {
        // No writer publishes an empty slot array; growth could not double it.
        why << "SlotTable::Header::validate() bad numSlots: " << numSlots;
      } else {
        return true;
      }
      reason = why.str();
      DOVRA_TRACE(handler, 0, reason);
      return false;
    }

    void trace(Dovra::Platform::DebugHandler& handler) const {
      DOVRA_TRACE(handler, 3,
                  "SlotTable::Header() " << " magic:" << std::hex << magic << std::dec << " version:" << version
                                               << " fenix:" << std::hex << fenix << std::dec
                                               << " valueSize:" << valueSize << " valueType:" << fieldText(valueType)
                                               << " classType:" << fieldText(classType) << " maxSlots:" << maxSlots
                                               << " hash:" << std::hex << hash << std::dec
                                               << " slotSize: " << slotSize << " occupiedSlots:" << occupiedSlots
                                               << " freeSlots: " << freeSlots << " mostSlots:" << mostSlots
                                               << " numSlots:" << numSlots);
    }

    // A name field as text: up to its NUL, never past the field (a damaged
    // file need not hold one).
    static std::string fieldText(char const* field) { return std::string(field, ::strnlen(field, NAME_FIELD)); }

   private:
    void writeName(Dovra::Platform::DebugHandler& handler, char* field, std::string const& name,
                   char const* what) {
      if (name.size() >= NAME_FIELD) {
        std::ostringstream text;
        text << what << name << " exceeds " << NAME_FIELD << " characters";
        DOVRA_TRACE(handler, 0, text.str());
        throw Dovra::InvalidInitializeException(text.str(), true);
      }
      std::memcpy(field, name.c_str(), name.size() + 1);
    }
  };
  static_assert(offsetof(Header, version) == 8 && offsetof(Header, fenix) == 12);
  static_assert(offsetof(Header, valueType) == 16 && offsetof(Header, classType) == 80);
  static_assert(offsetof(Header, valueSize) == 144 && offsetof(Header, slotSize) == 148);
  static_assert(offsetof(Header, maxSlots) == 152 && offsetof(Header, reserved) == 156);
  static_assert(offsetof(Header, hash) == 160 && offsetof(Header, occupiedSlots) == 164);
  static_assert(offsetof(Header, freeSlots) == 168 && offsetof(Header, mostSlots) == 172);
  static_assert(offsetof(Header, numSlots) == 176 && offsetof(Header, lookaside) == 184);
  static_assert(sizeof(Header) == headerSize);
  static_assert(std::is_trivially_copyable_v<Header>);

  // Bytes a file needs for `count` slots, without 32-bit wrap-around.
  static constexpr uint64_t bytesFor(uint64_t count) { return headerSize + count * slotSize; }

  // The count a new, growable file starts with: the largest power of two
  // not above (page size - header size) / slot size, at least 1.
  static uint32_t initialSlotCount() {
    if (Mem::pageSize_ <= headerSize) return 1;
    uint32_t q = (Mem::pageSize_ - headerSize) / slotSize;
    if (q == 0) return 1;
    uint32_t p = 1;
    while (p <= q / 2) p <<= 1;
    return p;
  }

  // The writer's side of the slot protocol (see the file comment). Each
  // status store is a release store; the fence after a store that opens a
  // change keeps the value stores that follow from moving before it.
  static uint32_t loadStatus(Slot const& s) { return __atomic_load_n(&s.status, __ATOMIC_ACQUIRE); }
  static void storeStatus(Slot& s, uint32_t status) { __atomic_store_n(&s.status, status, __ATOMIC_RELEASE); }

  // Protocol 1: a new value for an occupied slot, through the lookaside slot.
  static void rewriteValue(Header& header, Slot& s, Value const& value) {
    header.lookaside.rhash = s.rhash;
    std::memcpy(valueBytes(header.lookaside), &value, valueSize);
    uint32_t status = s.status;
    storeStatus(s, status + 2);
    std::atomic_thread_fence(std::memory_order_release);
    std::memcpy(valueBytes(s), &value, valueSize);
    storeStatus(s, (status + 4) | OCCUPIED);
  }
  // The same when the new value was prepared in the lookaside value
  // beforehand (a direct commit of a present key).
  static void rewriteFromLookaside(Header& header, Slot& s) {
    header.lookaside.rhash = s.rhash;
    uint32_t status = s.status;
    storeStatus(s, status + 2);
    std::atomic_thread_fence(std::memory_order_release);
    std::memcpy(valueBytes(s), valueBytes(header.lookaside), valueSize);
    storeStatus(s, status + 4);
  }
  // Protocol 2: a free slot (rhash already set by the allocation) takes
  // `value`, linked to `successor`. Not yet reachable: the caller's store of
  // the predecessor's link word publishes it.
  static void fillFreeSlot(Slot& s, uint32_t successor, Value const& value) {
    s.next.setRefAtomic(successor, 4);
    uint32_t status = s.status;
    storeStatus(s, status + 2);
    std::atomic_thread_fence(std::memory_order_release);
    std::memcpy(valueBytes(s), &value, valueSize);
    storeStatus(s, (status + 4) | OCCUPIED);
  }
  // Protocol 3: rhash and value are in place; one store makes it occupied.
  static void markOccupied(Slot& s) { storeStatus(s, (s.status + 4) | OCCUPIED); }
  // Protocol 4: the slot is unlinked; it stops being occupied (the change
  // count stays).
  static void markFree(Slot& s) { storeStatus(s, s.status & ~OCCUPIED); }

  // The bytes of a slot's value, for copies (a value is copied byte for
  // byte, never assigned, as the writer changes it under readers).
  static unsigned char* valueBytes(Slot& s) { return reinterpret_cast<unsigned char*>(&s) + offsetof(Slot, value); }
  static unsigned char const* valueBytes(Slot const& s) {
    return reinterpret_cast<unsigned char const*>(&s) + offsetof(Slot, value);
  }

  // A slot as formatting leaves it: {link {0, END}, status 0, rhash 0,
  // default value}. The link is stored whole, as a reader still mapping a
  // larger file may load it.
  static void formatSlot(Slot& s) {
    s.next.storeAtomic(SlotLink(0, END));
    s.status = 0;
    s.rhash = 0;
    Value const fresh{};
    std::memcpy(valueBytes(s), &fresh, valueSize);
  }

  virtual ~SlotTable() = default;
  SlotTable(SlotTable const&) = delete;
  SlotTable& operator=(SlotTable const&) = delete;

  virtual void detach() {
    DOVRA_TRACE(debugHandler(), 5, "SlotTable::detach()");
    mem_.detach();
    header_ = nullptr;
  }
  // The slot count the table has mapped.
  virtual uint32_t capacity() const = 0;

  Header* header() const { return header_; }
  // Where the header pointer lives, for Quipu::AutoMemMove guards of
  // pointers into the file across a remap.
  Header** headerAddress() { return &header_; }
  Mem::SharedMemWrapper& memory() { return mem_; }
  Mem::SharedMemWrapper const& memory() const { return mem_; }
  Mem::RootPath const& rootPath() const { return rootPath_; }

 protected:
  SlotTable(Dovra::Platform::DebugHandler& handler, Mem::RootPath const& rootPath, bool localMem)
      : Dovra::Debuggable(handler), rootPath_(rootPath), mem_(handler, rootPath, FILE_NAME, localMem) {}

  // Size of the memory behind the handle: the length of the shared file at
  // its path, or the size of the process-memory block.
  uint32_t existingSize() const { return mem_.localMem() ? mem_.size() : mem_.memSize(); }

  Mem::RootPath const& rootPath_;
  Mem::SharedMemWrapper mem_;
  Header* header_ = nullptr;
};

}  // namespace Quipu
