// How a process opens a table: the mode and the settings of its files.
//
// Quipu::QuipuType     0 writer, 1 shadow (reader with a private copy of the
//                      values), 2 reader (reads the shared files on demand),
//                      3 keyshadow (reader with a private copy of the keys)
// Quipu::MapDescriptor the mode and the table's settings; its defaults are
//                      the front end's default descriptor:
//   md{ mode:writer localMem:1 maxSize:0 fixedCapacity:0 shrinkSlots:1
//       pruneConquer:1 asynchronous:0 onReadyFn:0 notifyFlush:1 useHeap:0
//       heapCheckEnabled:0 }
//
// Equality (this against other), in this order:
//  1. onReadyFn must be set on both sides or on neither (callbacks are not
//     compared);
//  2. this has localMem: equal when the other has localMem too and useHeap
//     is equal; nothing else counts, not even the mode;
//  3. only the other has localMem: unequal;
//  4. both shared: mode, asynchronous and notifyFlush must be equal; for a
//     writer also maxSize, fixedCapacity, shrinkSlots, pruneConquer and
//     heapCheckEnabled. useHeap does not count for shared tables.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>

namespace Quipu {

class ControlBase;

enum class QuipuType : uint32_t { writer = 0, shadow = 1, reader = 2, keyshadow = 3 };

// "writer", "shadow", "reader" or "keyshadow"; nothing for any other value.
inline std::ostream& operator<<(std::ostream& out, QuipuType const& type) {
  switch (type) {
    case QuipuType::writer: return out << "writer";
    case QuipuType::shadow: return out << "shadow";
    case QuipuType::reader: return out << "reader";
    case QuipuType::keyshadow: return out << "keyshadow";
  }
  return out;
}

struct MapDescriptor {
  QuipuType mode = QuipuType::writer;
  bool localMem = true;
  uint32_t maxSize = 0;
  bool fixedCapacity = false;
  bool shrinkSlots = true;
  bool pruneConquer = true;
  bool asynchronous = false;
  std::function<void(ControlBase*, bool)> onReadyFn;
  bool notifyFlush = true;
  bool useHeap = false;
  bool heapCheckEnabled = false;

  bool operator==(MapDescriptor const& other) const {
    if (static_cast<bool>(onReadyFn) != static_cast<bool>(other.onReadyFn)) return false;
    if (localMem) return other.localMem && useHeap == other.useHeap;
    if (other.localMem) return false;
    if (mode != other.mode || asynchronous != other.asynchronous || notifyFlush != other.notifyFlush) return false;
    if (mode != QuipuType::writer) return true;
    return maxSize == other.maxSize && fixedCapacity == other.fixedCapacity && shrinkSlots == other.shrinkSlots &&
           pruneConquer == other.pruneConquer && heapCheckEnabled == other.heapCheckEnabled;
  }
  bool operator!=(MapDescriptor const& other) const { return !(*this == other); }
};

inline std::ostream& operator<<(std::ostream& out, MapDescriptor const& md) {
  return out << "md{"
             << " mode:" << md.mode << " localMem:" << md.localMem << " maxSize:" << md.maxSize
             << " fixedCapacity:" << md.fixedCapacity << " shrinkSlots:" << md.shrinkSlots
             << " pruneConquer:" << md.pruneConquer << " asynchronous:" << md.asynchronous
             << " onReadyFn:" << static_cast<bool>(md.onReadyFn) << " notifyFlush:" << md.notifyFlush
             << " useHeap:" << md.useHeap << " heapCheckEnabled:" << md.heapCheckEnabled << " }";
}

}  // namespace Quipu
