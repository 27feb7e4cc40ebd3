// Qel::NamedChildSa: the attribute-log stream adapter of an entity type that
// is made from a name and streams no attribute of its own (the platform's
// owned-child types, such as Gmp::Igmp::QuerierConfig and
// Acl::ServiceAclTypeVrfMap). Such an entity travels as its identity only:
// its parent's adapter announces it by name with this adapter's entity id,
// and the peer makes it through the parent's setter; streamed on its own, it
// announces itself with an orphan record (type name, name, entity id), from
// which the type's newEntityForAttrLog hook (newNamedEntityForAttrLog) makes
// it again.
//
// Lifecycle as for every adapter (Qel/StreamAdapter.h): bound to its entity
// (held weakly when flag bit 6 is set), listed with it for its output log,
// moved or detached by doRemountSelf. It registers no notifiee: there is
// nothing to hear. Messages for attributes reach the runtime's handling of
// unknown attributes.
//
// A type's adapter derives from NamedChildSaOf<Type>, which adds the typed
// entity accessors; the type declares its attribute-log operations with
// QEL_NAMED_CHILD_ATTRLOG and defines them with QEL_NAMED_CHILD_ATTRLOG_DEF.
//
// Thread safety: none; an adapter belongs to its entity's thread.
#pragma once

#include "Qel/AllocTrack.h"
#include "Qel/Exception.h"
#include "Qel/StreamAdapter.h"

namespace Qel {

class NamedChildSa : public Entity::QelNboAttrLogSa {
 public:
  NamedChildSa(Qel_BitSet const& flags, Ptr<Entity> const& entity, unsigned int word,
               Ptr<NboAttrLog::Out> const& out, PtrInterface* owner);
  ~NamedChildSa() override;

  // The counted assignment of the entity, undone for a weak hold.
  void notifierIs(Ptr<PtrInterface const> const& notifier) override;
  // The orphan record: the entity's type name, its name, this adapter's
  // entity id; then the adapter starts streaming (which owes nothing).
  void doSerializeOrphan() override;
};

template <typename E>
class NamedChildSaOf : public NamedChildSa {
 public:
  NamedChildSaOf(Qel_BitSet const& flags, Ptr<E> const& entity, unsigned int word, Ptr<NboAttrLog::Out> const& out,
                 PtrInterface* owner)
      : NamedChildSa(flags, entity, word, out, owner) {}

  E* entity() const { return static_cast<E*>(const_cast<PtrInterface*>(qelNotifier())); }
  Ptr<E> notifier() const { return Ptr<E>(entity()); }
};

// The entity's adapter for `out`: the existing one unchanged, else a new
// adapter of class A (tracked, notification on). A null output raises
// "null ValidPtr".
template <typename A, typename E>
Ptr<Entity::QelNboAttrLogSa> namedChildSaFor(E* entity, PtrInterface::NotifieeConst::Qel_BitSet flags,
                                             unsigned int word, Ptr<NboAttrLog::Out> const& out,
                                             PtrInterface* owner) {
  if (!out) throwRangeException("null ValidPtr");
  bool found = false;
  Ptr<Entity::QelNboAttrLogSa> existing = entity->baseQelNboAttrLogSaIs(found, flags, word, out, owner);
  if (found && existing) return existing;
  Ptr<A> const made(AllocTrackTypeInfo::newObject<A>(AllocTrackTypeInfo::of<StreamAdapter>(), flags,
                                                     Ptr<E>(entity), word, out, owner));
  made->hasNotificationActiveIs(true);
  return made;
}

// A new, unattached E made from the name next on the log (the identity of
// NamedChildSa's orphan record).
template <typename E>
Ptr<Entity> newNamedEntityForAttrLog(Ptr<NboAttrLog::In> const& in, PtrInterface::NotifieeConst::Qel_BitSet,
                                     unsigned int) {
  if (!in) throwRangeException("null ValidPtr");
  Name const name(in->nextString());
  return Ptr<Entity>(AllocTrackTypeInfo::newObject<E>(AllocTrackTypeInfo::of<E>(), name));
}

}  // namespace Qel

// In the class of an entity type streamed by a NamedChildSaOf: its adapter
// class, and the entity's adapter for an output log (made when there is
// none; "null ValidPtr" for a null log) and its removal.
#define QEL_NAMED_CHILD_ATTRLOG                                                                               \
  class QelNboAttrLogSa;                                                                                      \
  bool qelHasAttrLogInterface() const override { return true; }                                               \
  ::Qel::Ptr<::Qel::Entity::QelNboAttrLogSa> qelNboAttrLogSaIs(                                               \
      ::Qel::PtrInterface::NotifieeConst::Qel_BitSet flags, unsigned int word,                                \
      ::Qel::Ptr<::Qel::NboAttrLog::Out> const& out, ::Qel::PtrInterface* owner) override;                    \
  ::Qel::Ptr<::Qel::Entity::QelNboAttrLogSa> qelNboAttrLogSaDel(::Qel::Ptr<::Qel::NboAttrLog::Out const> const& out) \
      override;

// Beside the entity type's other definitions: the operations
// QEL_NAMED_CHILD_ATTRLOG declares.
#define QEL_NAMED_CHILD_ATTRLOG_DEF(Type)                                                                     \
  ::Qel::Ptr<::Qel::Entity::QelNboAttrLogSa> Type::qelNboAttrLogSaIs(                                         \
      ::Qel::PtrInterface::NotifieeConst::Qel_BitSet flags, unsigned int word,                                \
      ::Qel::Ptr<::Qel::NboAttrLog::Out> const& out, ::Qel::PtrInterface* owner) {                            \
    return ::Qel::namedChildSaFor<QelNboAttrLogSa>(this, flags, word, out, owner);                            \
  }                                                                                                           \
  ::Qel::Ptr<::Qel::Entity::QelNboAttrLogSa> Type::qelNboAttrLogSaDel(                                        \
      ::Qel::Ptr<::Qel::NboAttrLog::Out const> const& out) {                                                  \
    return baseQelNboAttrLogSaDel(out, out);                                                                  \
  }
