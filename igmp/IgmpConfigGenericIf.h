// The reflective ("generic") interface of the unit's nine entity types: free
// functions in one namespace per type, _qel_Routing_Igmp_<Type>, whose
// addresses are the hook words of the type's descriptor. The runtime's
// generic interface (Qel::GenericIf) calls them; clients use Qel::GenericIf.
//
//  - genericIfAttributeOp(object, flag, op, key, args, notHandled): one
//    operation on one attribute (codes 0 read, 1 write, 2 delete, 3 member
//    count, 4 version, 5 contains, 8 call). `object` is the entity as a
//    Qel::Entity*. `key` addresses a key of the collection's key type
//    (codes 0, 2, 5 on collections; code 1 on value collections). `args`
//    addresses the new value (code 1 on a scalar or value collection) or
//    the argument list (code 1 on an entity collection or owned child,
//    code 8). An attribute the type does not declare sets *notHandled and
//    yields an empty result; a declared attribute with a code it does not
//    offer raises Qel::OpNotSupportedException (writing a key or a constant
//    among them).
//  - genericIfIterator(object, attr, table) / genericIfIteratorKey(object,
//    attr, key, table): a walk over a keyed collection, at its first member
//    or at the member with exactly that key (the end when absent); null,
//    with *table unchanged, for any other attribute. Hash maps walk in map
//    order, ordered maps in ascending key order; a walk copes with changes
//    made since its last step, including removal of its current member.
//  - genericIfNotifiee(observer): a new notifiee of the type that forwards
//    every change to observer->onRawAttribute(attribute id[, &key]); it is
//    registered with no entity (the caller sets its notifier and registers
//    it) and holds the observer uncounted, so the observer must outlive it or
//    unregister it first.
//  - genericIfFromCtorArgs(type, args, flag): an entity made by the type's
//    factory from its single constructor argument, wrapped.
//  - newEntityForDir(name, dir): a new root entity (the directory is unused).
//
// StaticSourceGroup has neither a constructor hook nor walks (its members
// come from IntfStatus only); ClearConfig and ClearStatus have no walks; only
// the roots have newEntityForDir.
#pragma once

#include "Qel/Entity.h"
#include "Qel/GenericIf.h"
#include "Qel/String.h"
#include "Qel/Type.h"

#define IGMP_DECLARE_DIR_HOOK ::Qel::Ptr<::Qel::Entity> newEntityForDir(::Qel::Name const& name, ::Qel::Dir* dir);
#define IGMP_DECLARE_CTOR_HOOK                                                         \
  ::Qel::Ptr<::Qel::GenericIf const> genericIfFromCtorArgs(::Qel::QelType const* type, \
                                                           ::Qel::GenericIf::Args const& args, bool flag);
#define IGMP_DECLARE_ATTRIBUTE_HOOKS                                                                              \
  ::Qel::Ptr<::Qel::GenericIf const> genericIfAttributeOp(                                                        \
      void* object, bool flag, ::Qel::GenericIf::AttributeOp const& op, void* key, void* args, bool* notHandled); \
  ::Qel::Ptr<::Qel::PtrInterface::NotifieeConst> genericIfNotifiee(::Qel::GenericIf::NotifieeConst* observer);
#define IGMP_DECLARE_ITERATOR_HOOKS                                                  \
  void* genericIfIterator(void* object, ::Qel::QelAttr const* attr,                  \
                          ::Qel::GenericIf::Iterator::IteratorVTable const** table); \
  void* genericIfIteratorKey(void* object, ::Qel::QelAttr const* attr, void* key,    \
                             ::Qel::GenericIf::Iterator::IteratorVTable const** table);

namespace _qel_Routing_Igmp_Config {
IGMP_DECLARE_DIR_HOOK
IGMP_DECLARE_CTOR_HOOK
IGMP_DECLARE_ATTRIBUTE_HOOKS
IGMP_DECLARE_ITERATOR_HOOKS
}  // namespace _qel_Routing_Igmp_Config

namespace _qel_Routing_Igmp_IntfConfig {
IGMP_DECLARE_CTOR_HOOK
IGMP_DECLARE_ATTRIBUTE_HOOKS
IGMP_DECLARE_ITERATOR_HOOKS
}  // namespace _qel_Routing_Igmp_IntfConfig

namespace _qel_Routing_Igmp_Status {
IGMP_DECLARE_DIR_HOOK
IGMP_DECLARE_CTOR_HOOK
IGMP_DECLARE_ATTRIBUTE_HOOKS
IGMP_DECLARE_ITERATOR_HOOKS
}  // namespace _qel_Routing_Igmp_Status

namespace _qel_Routing_Igmp_IntfStatus {
IGMP_DECLARE_CTOR_HOOK
IGMP_DECLARE_ATTRIBUTE_HOOKS
IGMP_DECLARE_ITERATOR_HOOKS
}  // namespace _qel_Routing_Igmp_IntfStatus

namespace _qel_Routing_Igmp_StaticSourceGroup {
IGMP_DECLARE_ATTRIBUTE_HOOKS
}  // namespace _qel_Routing_Igmp_StaticSourceGroup

namespace _qel_Routing_Igmp_ClearConfigColl {
IGMP_DECLARE_DIR_HOOK
IGMP_DECLARE_CTOR_HOOK
IGMP_DECLARE_ATTRIBUTE_HOOKS
IGMP_DECLARE_ITERATOR_HOOKS
}  // namespace _qel_Routing_Igmp_ClearConfigColl

namespace _qel_Routing_Igmp_ClearConfig {
IGMP_DECLARE_CTOR_HOOK
IGMP_DECLARE_ATTRIBUTE_HOOKS
}  // namespace _qel_Routing_Igmp_ClearConfig

namespace _qel_Routing_Igmp_ClearStatusColl {
IGMP_DECLARE_DIR_HOOK
IGMP_DECLARE_CTOR_HOOK
IGMP_DECLARE_ATTRIBUTE_HOOKS
IGMP_DECLARE_ITERATOR_HOOKS
}  // namespace _qel_Routing_Igmp_ClearStatusColl

namespace _qel_Routing_Igmp_ClearStatus {
IGMP_DECLARE_CTOR_HOOK
IGMP_DECLARE_ATTRIBUTE_HOOKS
}  // namespace _qel_Routing_Igmp_ClearStatus

#undef IGMP_DECLARE_DIR_HOOK
#undef IGMP_DECLARE_CTOR_HOOK
#undef IGMP_DECLARE_ATTRIBUTE_HOOKS
#undef IGMP_DECLARE_ITERATOR_HOOKS
