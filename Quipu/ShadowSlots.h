// The private slots of a shadow store: Quipu::ValueShadowSlot (shadow mode:
// the slot keeps the whole record) and Quipu::KeyShadowSlot (keyshadow mode:
// the slot keeps the key only, values are read from shared memory).
//
// Slot i of a store's private array mirrors slot i of the table's "slots"
// file. Every slot starts with the three link fields of the private index
// (Quipu/ShadowHashMap.h), then the record or the key:
//
//   next    the next slot of the same index chain; null at the chain's end
//   pprev   the address of the pointer that designates this slot: a bucket
//           entry of the index, or the previous slot's `next` (which, `next`
//           being the first field, is the previous slot's own address);
//           null while the slot is not in the index
//   rhash   the key's hash with its 32 bits reversed; the chains' sort key
//   value   the record, its key first (ValueShadowSlot)
//   key     the key (KeyShadowSlot)
//
// A value slot also keeps the version of the shared slot its record was
// delivered from: the slot's status word and the slot file's count version
// (its generation, Quipu/VersionAnchor.h) at that read. A lookup answered
// from the private record names that version as its anchor, without
// reading shared memory, and a delivery that finds the shared slot still at
// that version has nothing new to report. On x86-64 the status word sits in
// what would be padding before the record.
//
// A slot is in use while `next` or `pprev` is non-null. An empty slot has
// both null, rhash 0 and the table's default record (or default key).
// Unlinking a slot clears its links and leaves the record or key in place.
//
// Slots are plain data in a block of private memory that a resize may move
// byte for byte; whoever moves the block re-bases the links
// (ShadowHashMap::patch). Process-local, one thread.
//
// What the index needs of a slot type, besides the link fields:
//   slotKey()          the key the slot holds now
//   clear(ops)         back to the default record (or key); links untouched
//   sameContents(o)    whether two slots hold equal records (value kind;
//                      the keys-only kind answers false: it cannot tell)
//   holdsValue         true for the value kind
#pragma once

#include <cstdint>
#include <type_traits>

namespace Quipu {

// The link fields both slot kinds start with.
template <typename Slot>
struct ShadowSlotLinks {
  Slot* next = nullptr;
  Slot** pprev = nullptr;
  uint32_t rhash = 0;

  bool inUse() const { return next != nullptr || pprev != nullptr; }
};

template <typename K, typename V, typename Ops, typename Map = void>
struct ValueShadowSlot : ShadowSlotLinks<ValueShadowSlot<K, V, Ops, Map>> {
  static constexpr bool holdsValue = true;

  uint32_t sharedStatus = 0;
  uint32_t sharedGeneration = 0;
  V value;

  // An empty slot.
  explicit ValueShadowSlot(Ops const& ops) : value(ops.defaultValue()) {}

  K const& slotKey() const { return Ops::keyOf(value); }
  void clear(Ops const& ops) { value = ops.defaultValue(); }
  bool sameContents(ValueShadowSlot const& other) const { return value == other.value; }
};

template <typename K, typename V, typename Ops, typename Map = void>
struct KeyShadowSlot : ShadowSlotLinks<KeyShadowSlot<K, V, Ops, Map>> {
  static constexpr bool holdsValue = false;

  K key;

  explicit KeyShadowSlot(Ops const& ops) : key(ops.defaultKey()) {}

  K const& slotKey() const { return key; }
  void clear(Ops const& ops) { key = ops.defaultKey(); }
  bool sameContents(KeyShadowSlot const&) const { return false; }
};

}  // namespace Quipu
