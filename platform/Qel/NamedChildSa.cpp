/*
 * Binds an adapter to its entity without registering for notifications, and writes the entity's
 * type, name and id as one orphan message before streaming starts. Because the notifier may be
 * held weakly while the base classes count it, the assignment and the destructor balance the
 * counts by hand.
 */
#include "Qel/NamedChildSa.h"

#include "Qel/Demuxer.h"

namespace Qel {

namespace Log = NboAttrLog;

NamedChildSa::NamedChildSa(Qel_BitSet const& flags, Ptr<Entity> const& entity, unsigned int word,
                           Ptr<Log::Out> const& out, PtrInterface* owner)
    : Entity::QelNboAttrLogSa(flags, word, out, owner) {
  // The weak flag is set while there is no notifier yet, so no count changes here; notifierIs()
  // below then does the balancing.
  if (qelFlags().bit(AttrLogFlags::weakNotifier)) isWeakReferenceIs(true);
  isRegisteredNotifieeIs(false);
  notifierIs(entity);
}

NamedChildSa::~NamedChildSa() {
  // The base destructor drops one count through the notifier pointer.
  isWeakReferenceIs(false);
}

void NamedChildSa::notifierIs(Ptr<PtrInterface const> const& notifier) {
  PtrInterface const* const old = qelNotifier();
  if (notifier.ptr() == old) return;
  bool const weak = isWeakReference();
  // The base assignment releases a count on the old notifier that a weak hold never had, so one is
  // lent first; the count taken on the new one is given back afterwards.
  if (weak && old) old->referencesInc();
  Entity::QelNboAttrLogSa::notifierIs(notifier);
  if (weak && notifier) notifier->referencesDec();
}

void NamedChildSa::doSerializeOrphan() {
  Ptr<Log::Out> const out = nboAttrLogOut();
  Entity const* const entity = qelNotifierEntity();
  if (!out || !entity) return;
  EntityId const id = announcedEntityId();  // before the message: it may raise
  qelFlags().bitIs(AttrLogFlags::announcing, true);
  // Clears the announcing flag on every way out, also when a write below throws.
  struct Announcing {
    NamedChildSa* a;
    ~Announcing() { a->qelFlags().bitIs(AttrLogFlags::announcing, false); }
  } const announcing{this};
  out->nextHeaderIs({Log::orphanEntityId, Log::orphanAttrId, 1, 0, 0, 0});
  out << Connection::Out::transactOpen;
  out->currentPayloadSectionIs(Log::Out::payloadSectionType);
  out << TypeId(entity->fwkType());
  out->currentPayloadSectionIs(Log::Out::payloadSectionIdentity);
  out << entity->name().string();
  out->currentPayloadSectionIs(Log::Out::payloadSectionEntityId);
  out << id << Connection::Out::transactClose;
  doThis();
}

}  // namespace Qel
