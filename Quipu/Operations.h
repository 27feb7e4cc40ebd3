// Quipu::Ops: the operations bundle of one table, the third template
// parameter of every table component (slot tables, writer, reader, shadow).
//
// It carries what the table code needs of its key and value types beyond
// copying bytes:
//   keyAllocator    Quipu::Allocator<Key>: the table's default key (carried
//                   over when the bundle is copied) and a scratch key
//   valueAllocator  Quipu::Allocator<Value>: the table's default value (the
//                   value returned for a missing key) and a scratch value
//   slotAllocator   the slot-allocation policy (Quipu::SlotAllocator); no
//                   component installs one
//   keyOf / hash / rhash
//                   the key-retrieval policy (a value holds its key as its
//                   first field) and the key's 32-bit hash and bit-reversed
//                   hash, which orders every hash chain
//
// Contract of Key and Value (what the table code relies on):
//   Value  trivially copyable (slots are copied byte for byte between
//          processes); holds its key as its first field, returned by
//          key(); default-constructible (the default record: every newly
//          formatted slot holds it); constructible from a key (the key with
//          the record's defaults); printable with <<. Its name in the slot
//          header (valueTypeName) is Value::valueTypeName() when the type
//          provides it, otherwise the demangled name of the type.
//   Key    hash() -> u32, operator<, operator==, printable with <<.
//
// Copying a bundle copies the two defaults and starts fresh scratch
// elements (Quipu::Allocator's copy rule). A bundle belongs to one thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>

#include "Dovra/Assert.h"
#include "Dovra/Util.h"
#include "Quipu/Allocator.h"

namespace Quipu {

// The text a slot header records as the table's value type (at most 63
// characters, see Quipu/SlotTable.h).
template <typename Value>
std::string valueTypeName() {
  if constexpr (requires { { Value::valueTypeName() } -> std::convertible_to<std::string>; }) {
    return std::string(Value::valueTypeName());
  } else {
    return Dovra::typeName<Value>();
  }
}

// Slot-allocation policy: would let a client fill a slot's value itself when
// the slot is allocated. Nothing installs it; calling it is a caller error.
template <typename Value>
class SlotAllocator {
 public:
  void setSlotValue(void* /*slot*/, Value const& /*value*/) const { DOVRA_FAIL(nullptr, "Not implemented"); }
};

template <typename Key, typename Value>
struct Ops {
  using KeyType = Key;
  using ValueType = Value;

  static_assert(std::is_trivially_copyable_v<Value>, "slot values are copied byte for byte between processes");

  Allocator<Key> keyAllocator;
  Allocator<Value> valueAllocator;
  SlotAllocator<Value> slotAllocator;

  Ops() = default;
  Ops(Key const& defaultKey, Value const& defaultValue)
      : keyAllocator(defaultKey), valueAllocator(defaultValue) {}

  Key const& defaultKey() const { return keyAllocator.defaultElement(); }
  Value const& defaultValue() const { return valueAllocator.defaultElement(); }
  Key& scratchKey() { return keyAllocator.scratch(); }
  Value& scratchValue() { return valueAllocator.scratch(); }

  static Key const& keyOf(Value const& value) { return value.key(); }
  static uint32_t hash(Key const& key) { return key.hash(); }
  static uint32_t rhash(Key const& key) { return Dovra::Util::reverse(key.hash()); }
};

}  // namespace Quipu
