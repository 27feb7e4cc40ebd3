// Helpers for the reflective hooks of the platform's own entity types (the
// querier configuration, the service ACL map): operands as the generic
// interface hands them over, wrapped results, the generic notifiee that
// forwards every notification to its observer, and creation from a name.
//
// Thread safety: as for the wrapped objects.
#pragma once

#include <cstdint>

#include "Qel/AllocTrack.h"
#include "Qel/Entity.h"
#include "Qel/GenericIf.h"
#include "Qel/GenericIfImpl.h"
#include "Qel/Type.h"

namespace Qel::GenericIfHooks {

using Result = Ptr<GenericIf const>;
using Op = GenericIf::AttributeOp;

// The entity a hook was handed (a Qel::Entity*), as E.
template <typename E>
E& entityOf(void* object) {
  return *static_cast<E*>(static_cast<Entity*>(object));
}

// The value a caller passed by address; a missing one is a type error.
template <typename T>
T const& valueAt(void* address) {
  if (!address) GenericIfImpl::throwTypeException(TypeOf<T>::type());
  return *static_cast<T const*>(address);
}

// A plain value wrapped by its own descriptor (counts, versions, bools).
template <typename T>
Result builtin(T value) {
  return TypeOf<T>::type()->genericIf(&value, false);
}

// A read (code 0) or write (code 1) of a scalar: the value wrapped by the
// attribute's type, or the setter called with the value at `args`.
template <typename E, typename T>
Result scalar(E& e, Op const& op, void* args, T (E::*get)() const, void (E::*set)(T)) {
  if (op.code == GenericIf::opRead) {
    T const value = (e.*get)();
    return GenericIfImpl::wrapAttrValue(op.attr, static_cast<void const*>(&value), false);
  }
  if (op.code != GenericIf::opWrite) GenericIfImpl::throwOpNotSupportedException(op);
  (e.*set)(valueAt<std::remove_cvref_t<T>>(args));
  return nullptr;
}

// The base of a type's generic notifiee (N: the type's notifiee): every
// notification becomes onRawAttribute(id) on the observer, held as a plain
// pointer; nothing happens without one.
template <typename N>
class ForwardingNotifiee : public N, public GenericIf::Notifier {
 public:
  explicit ForwardingNotifiee(GenericIf::NotifieeConst* observer) : GenericIf::Notifier(observer) {}

 protected:
  void forward(uint32_t attrId) const {
    if (GenericIf::NotifieeConst* const o = observer()) o->onRawAttribute(attrId);
  }
  void forward(uint32_t attrId, void const* key) const {
    if (GenericIf::NotifieeConst* const o = observer()) o->onRawAttribute(attrId, key);
  }
};

// A new generic notifiee of class G, tracked, notification on, registered
// with nothing.
template <typename G>
Ptr<PtrInterface::NotifieeConst> newNotifiee(GenericIf::NotifieeConst* observer) {
  Ptr<PtrInterface::NotifieeConst> n(
      AllocTrackTypeInfo::newObject<G>(AllocTrackTypeInfo::of<Entity::NotifieeConst>(), observer));
  n->hasNotificationActiveIs(true);
  return n;
}

// An entity E made from its one constructor argument, its name.
template <typename E>
Result fromName(QelType const* type, GenericIf::Args const& args, bool flag) {
  Name name;
  GenericIfImpl::unwrapConstructorArgs(type, args, &name);
  return GenericIfImpl::GenericIfPtrInterface<Entity>::make(
      Ptr<Entity>(AllocTrackTypeInfo::newObject<E>(AllocTrackTypeInfo::of<E>(), name)), flag);
}

}  // namespace Qel::GenericIfHooks
