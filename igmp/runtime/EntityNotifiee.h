// Typed notifiee registration, compiled into every entity type of the model:
// Qel::EntityNotifieeConst<T> is the base of T::NotifieeConst (through it,
// of Qel::Entity::NotifieeConst).
//
//  - isRegisteredNotifieeIs(b): nothing when the registered flag already is
//    b; otherwise stores it and, with a notifier, joins (b) or leaves (!b)
//    the notifier's notifiee list (NotifieeList::newMember / deleteMember),
//    holding a reference to the notifier meanwhile.
//  - notifierIs(p): p cast to T (a pointer to another type counts as none).
//    The current notifier: nothing. Otherwise the runtime's counted
//    assignment; a weak notifiee then undoes its counting (one reference
//    back to the old notifier, one less on the new one), so it holds none.
//    A registered notifiee moves from the old notifier's list to the new's.
//  - destructor: with a notifier, a weak notifiee first adds the reference
//    the base destructor drops; a registered notifiee not marked for
//    deletion (bit 31 of its count word) leaves the notifier's list.
// The steps after the type check are the runtime's (Qel/Entity.h).
//
// Thread safety: a notifiee belongs to its notifier's thread.
#pragma once

#include "Qel/Entity.h"

namespace Qel {

template <typename T>
class EntityNotifieeConst : public Entity::NotifieeConst {
 public:
  using NotifierType = T;

  EntityNotifieeConst() = default;
  ~EntityNotifieeConst() override { qelNotifieeLeave(); }

  void isRegisteredNotifieeIs(bool registered) override { qelRegisteredIs(registered); }

  void notifierIs(Ptr<PtrInterface const> const& notifier) override {
    T const* const typed = dynamic_cast<T const*>(notifier.ptr());
    qelNotifierMoveTo(typed);
  }

  // The notifier, typed.
  Ptr<T const> notifier() const { return Ptr<T const>(notifierPtr()); }
  T const* notifierPtr() const { return static_cast<T const*>(qelNotifier()); }
};

}  // namespace Qel
