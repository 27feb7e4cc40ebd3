// Qel::allocate: tracked allocation of a runtime object, as every model type
// makes its entities, nodes, notifiees and reflective wrappers.
//
//     Qel::Ptr<IntfConfig> m = Qel::allocate<IntfConfig>(intfId);
//     auto w = Qel::allocate<Wrapper, Qel::GenericIf>(value, flag);  // counted under Qel::GenericIf
//
// Steps: record the allocation with the tracker of TrackAs (T's own by
// default), take the runtime's memory (PtrInterface::qelMemAlloc), construct
// with the arguments (a throwing constructor undoes the record and frees the
// memory, then the exception passes), switch notification on (when T keeps
// the base hasNotificationActiveIs, bit 29 is set directly; otherwise T's own
// switch is called with true), and return the object counted. The object's
// maybeDelete() records the deallocation with the same tracker.
#pragma once

#include <new>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "Qel/AllocTrack.h"
#include "Qel/PtrInterface.h"

namespace Qel {

template <typename T>
inline constexpr bool keepsBaseNotificationSwitch =
    std::is_same_v<decltype(&T::hasNotificationActiveIs), void (PtrInterface::*)(bool)>;

template <typename T, typename TrackAs = T, typename... Args>
Ptr<T> allocate(Args&&... args) {
  AllocTrackTypeInfo& tracker = AllocTrackTypeInfo::of<TrackAs>();
  AllocTrackTypeInfo::trackAllocation(tracker, typeid(T), sizeof(T));
  void* memory = nullptr;
  T* object;
  try {
    memory = PtrInterface::qelMemAlloc(sizeof(T));
    object = ::new (memory) T(std::forward<Args>(args)...);
  } catch (...) {
    // The record is undone whether the memory or the construction failed.
    AllocTrackTypeInfo::trackDeallocation(tracker, typeid(T));
    if (memory) PtrInterface::qelMemFree(memory);
    throw;
  }
  object->qelAllocTrackerIs(&tracker);
  Ptr<T> result(object);
  if constexpr (keepsBaseNotificationSwitch<T>) {
    object->PtrInterface::hasNotificationActiveIs(true);
  } else {
    object->hasNotificationActiveIs(true);
  }
  return result;
}

}  // namespace Qel
