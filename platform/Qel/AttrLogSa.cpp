/*
 * Streams one entity's attributes to a peer and applies the peer's changes, driven by a table that
 * gives each attribute's id, kind and dirty bit. A local change passes sendGate(), which sorts out
 * echoes of incoming messages, and then sendNow(), which decides between writing a frame at once
 * and leaving the attribute owed in the flow-out. handleAttrFlowOut() later walks the table, pays
 * what is owed and returns the id to resume from, or 0 when nothing is left. Owned children are
 * announced with their entity id first, and only then stream their own state.
 */
#include "Qel/AttrLogSa.h"

#include <algorithm>
#include <optional>
#include <string>

#include "Qel/Exception.h"

namespace Qel {

namespace F = AttrLogFlags;
namespace Log = NboAttrLog;

SaAttr const* SaAttrTable::find(AttributeId id) const {
  for (SaAttr const& a : *this) {
    // A collection also answers to the negated id, the removal form of its members: with a
    // collection 130 in the table, both 130 and -130 find it. For other kinds only the exact id
    // matches.
    if (a.id == id || (a.isCollection() && a.id == -id)) return &a;
  }
  return nullptr;
}

// ---- flow-out ----

AttrLogSaFlowOut::AttrLogSaFlowOut(Ptr<Log::Out> const& out, Ptr<StreamAdapter> const& adapter,
                                   ConnectDesc const& desc, bool flag, AttributeId start, SaAttrTable const& attrs)
    : Log::FlowOut(out, adapter, desc, flag, start), attrs_(attrs) {
  // Unsigned: a negative start behaves as "nothing due".
  uint32_t const s = uint32_t(start);
  for (SaAttr const& a : attrs_) {
    // The dirty bit has opposite senses. For a scalar or child, set means owed; for a collection,
    // set means already walked. With start 130, scalar 129 is not owed and scalar 131 is, while
    // collection 129 counts as walked and collection 131 does not. A start of nothingDue therefore
    // leaves scalars below it clean and collections below it walked.
    if (a.isCollection() ? s > uint32_t(a.id) : s <= uint32_t(a.id)) dirty_ |= a.bit;
  }
}

AttrLogSaFlowOut::~AttrLogSaFlowOut() = default;

bool AttrLogSaFlowOut::hasDirtyAttributes() const {
  if (Log::FlowOut::hasDirtyAttributes()) return true;
  for (SaAttr const& a : attrs_) {
    if (!a.isCollection() && (dirty_ & a.bit)) return true;
  }
  for (SaAttr const& a : attrs_) {
    // A collection is owed when its bit is clear, the reverse of the test above, or when single
    // keys changed after it was walked.
    if (a.isCollection() && (hasDirtyKeys(a.id) || !(dirty_ & a.bit))) return true;
  }
  return false;
}

// ---- adapter: object and lifecycle ----

AttrLogSa::AttrLogSa(Flags const& flags, unsigned int word, Ptr<Log::Out> const& out, PtrInterface* owner,
                     SaAttrTable const& attrs)
    : Entity::QelNboAttrLogSa(flags, word, out, owner), attrs_(attrs) {}

AttrLogSa::~AttrLogSa() {
  isWeakReferenceIs(false);
  // The local pointer keeps the adapter alive through these calls, up to and past the point where
  // the member lets go of it.
  if (Ptr<PtrInterface::NotifieeConst> const n = notifieeAdapter_) {
    n->isRegisteredNotifieeIs(false);
    n->notifierIs(nullptr);
    if (auto* const link = dynamic_cast<AttrLogSaReactorLink*>(n.ptr())) link->qelReactorLinkDrop();
    qelNotifieeForReactorIs(nullptr);
  }
}

void AttrLogSa::bindEntity(Ptr<Entity> const& entity, Ptr<PtrInterface::NotifieeConst> const& notifieeAdapter) {
  // The order matters: notifierIs() passes the entity on to the reactor's adapter, so that must be
  // set first, and it reads the weak mark to decide how the entity is counted.
  qelNotifieeForReactorIs(notifieeAdapter);
  if (qelFlags().bit(F::weakNotifier)) isWeakReferenceIs(true);
  isRegisteredNotifieeIs(false);
  notifierIs(entity);
  Log::Demuxer* const d = demuxer();
  if (!d || d->stateWord() > Log::Demuxer::stateOpen || !qelFlags().isActive()) return;
  // Only an adapter bound while a message is being applied gets here. Under full sync its
  // collections and children open a transaction; in the other modes they are told at once that it
  // has ended.
  AttrTransactionType const type = syncMode() == syncModeFull ? attrTransactionStart : attrTransactionEnd;
  for (SaAttr const& a : attrs_) {
    if (a.kind != SaAttr::scalar) handleAttrTransaction(a.id, type, 0);
  }
}

void AttrLogSa::qelNotifieeForReactorIs(Ptr<PtrInterface::NotifieeConst> const& adapter) {
  if (&adapter == &notifieeAdapter_ || adapter == notifieeAdapter_) return;
  notifieeAdapter_ = adapter;
}

void AttrLogSa::notifierIs(Ptr<PtrInterface const> const& notifier) {
  if (notifieeAdapter_) notifieeAdapter_->notifierIs(notifier);
  PtrInterface const* const old = qelNotifier();
  if (notifier.ptr() != old) {
    bool const weak = isWeakReference();
    // A weak adapter holds no count of its own. It gives the old entity one back before the base
    // call lets go of it, and takes the new entity's away only after the base call has stored it.
    // In the reverse order a count could reach zero too early.
    if (weak && old) old->referencesInc();
    Entity::QelNboAttrLogSa::notifierIs(notifier);
    if (weak && notifier) notifier->referencesDec();
  }
  isRegisteredNotifieeIs(false);
}

void AttrLogSa::hasNotificationActiveIs(bool on) {
  if (on == hasNotificationActive()) return;
  StreamAdapter::hasNotificationActiveIs(on);
  if (notifieeAdapter_) notifieeAdapter_->hasNotificationActiveIs(on);
}

void AttrLogSa::qelDoZombieReactors(bool zombie) {
  if (zombie == qelMarkedForDeletion()) return;
  if (auto* const link = dynamic_cast<AttrLogSaReactorLink*>(notifieeAdapter_.ptr())) link->qelDoZombieReactors(zombie);
  qelMarkedForDeletionIs(zombie);
}

// ---- adapter: streaming ----

Ptr<AttrLogSaFlowOut> AttrLogSa::saFlowOut() const {
  // The cast is unchecked, so a flow-out created for this adapter must be an AttrLogSaFlowOut.
  // Without a flow-out the result is null.
  return Ptr<AttrLogSaFlowOut>(static_cast<AttrLogSaFlowOut*>(flowOut().ptr()));
}

Ptr<Log::Out> AttrLogSa::outputForSend(bool ignoreMark) const {
  uint32_t const f = qelFlags().value();
  // For example, flags 0x4000010 (canSend and active) pass this line but are stopped by the next
  // one, unless the caller ignores the active mark.
  if (f & (F::markedForDeletion | F::suspended) || !(f & F::canSend)) return nullptr;
  if ((f & F::active) && !ignoreMark) return nullptr;
  // A member or child whose announcement could not go yet (no entity id
  // was left) has no id the peer knows: what it would write now is
  // refused there and taken as sent here. Its state goes with the walk
  // that follows its announcement.
  if (entityId().isNull()) return nullptr;
  return nboAttrLogOut();
}

AttrLogSa::SendGate AttrLogSa::sendGate(SaAttr const& attr, bool echo) {
  if (qelFlags().bit(F::muted)) return SendGate(this, SendGate::skip, nullptr);
  if (echo) {
    // Its mark already used up, the echo has nothing left to do.
    if (!qelFlags().isActive()) return SendGate(this, SendGate::skip, nullptr);
    return SendGate(this, SendGate::applied, nboAttrLogOut());
  }
  // The active mark is ignored here because this change is not the echo: a reaction that changes
  // another attribute while a message is being applied must still reach the peer. The read-only
  // test runs only when there is an output to write to.
  Ptr<Log::Out> out = outputForSend(true);
  if (out && qelFlags().bit(F::readOnlyProxy) && !convertedToWritable(false)) doThrowReadOnly(attr.name);
  return SendGate(this, SendGate::local, std::move(out));
}

bool AttrLogSa::sendNow(AttributeId id, Log::Out const& out) const {
  bool const room = out.hasSufficientBuffer();
  uint32_t const f = qelFlags().value();
  // Flags 0x8100000 (flowOutMode and deferToFlowOut) defer even with room in the buffer. With
  // handlingScheduledFlowOut added, 0x8500000, the send goes ahead even without room, since the
  // walk is the very place where deferred values are written.
  if (f & F::flowOutMode) return (f & F::handlingScheduledFlowOut) || (room && !(f & F::deferToFlowOut));
  return prepareImmediateTransmission(id, !room);
}

// In flow-out mode the flow-out is moved to the attribute each time. Outside it, an existing
// flow-out is used where it stands, and only a newly made one is positioned.
Ptr<AttrLogSaFlowOut> AttrLogSa::owedFlowOut(AttributeId id) {
  if (qelFlags().bit(F::flowOutMode)) return deferredFlowOut(id);
  Ptr<AttrLogSaFlowOut> const fo = saFlowOut();
  return fo ? fo : deferredFlowOut(id);
}

Ptr<AttrLogSaFlowOut> AttrLogSa::deferredFlowOut(AttributeId id) {
  if (!flowOut() && demuxer()) {
    // Started at nothingDue, so the new flow-out owes only what the caller marks in it afterwards.
    // Without a demuxer none can be made, and callers must expect null.
    demuxer()->createFlowOut(Ptr<StreamAdapter>(this), ConnectDesc(), false, Log::nothingDue);
  }
  Ptr<AttrLogSaFlowOut> fo = saFlowOut();
  if (fo) fo->attrIdIs(id);
  return fo;
}

void AttrLogSa::sendScalar(AttributeId id) {
  SaAttr const* const s = attrs_.find(id);
  if (!s || s->kind != SaAttr::scalar) return;
  SendGate const gate = sendGate(*s, handlingFlowInFor(id));
  if (!gate.sends()) return;
  Ptr<Log::Out> const& out = gate.out();
  bool const send = sendNow(id, *out);
  if (qelFlags().bit(F::flowOutMode)) {
    // A send leaves the dirty bit as it is: the walk that set it clears it.
    if (!send) {
      if (Ptr<AttrLogSaFlowOut> const fo = owedFlowOut(id)) fo->qelDirtyBitIs(s->bit, true);
      return;
    }
  } else {
    // Outside flow-out mode the bit follows the outcome: a value sent now is no longer owed, even
    // if an earlier attempt was deferred, and a deferred one becomes owed.
    Ptr<AttrLogSaFlowOut> const fo = send ? saFlowOut() : owedFlowOut(id);
    if (fo) fo->qelDirtyBitIs(s->bit, !send);
    if (!send) return;
  }
  // The header and both tokens belong to one frame, so nothing else may be written to this output
  // in between. A value of 4 bytes gives a frame length of 28: 22 for the header, 2 for the tokens
  // and 4 for the value.
  out->nextHeaderIs({entityId(), id, s->variableSize, s->fixedSize, 0, 0});
  out << Connection::Out::transactOpen;
  writeScalar(out, id);
  out << Connection::Out::transactClose;
}

void AttrLogSa::ownedChildFlowOut(AttributeId id) {
  // Paid before the handler runs: a child the handler cannot send now (the
  // log refuses its announcement) is marked owed again.
  if (Ptr<AttrLogSaFlowOut> const fo = saFlowOut()) {
    if (SaAttr const* const a = attrs_.find(id)) fo->qelDirtyBitIs(a->bit, false);
  }
  onOwnedChild(id);
}

// Writes no members itself: it marks the collection as walked, and true tells the walk that it is
// finished and need not be resumed.
bool AttrLogSa::collectionFlowOut(AttributeId id) {
  if (Ptr<AttrLogSaFlowOut> const fo = saFlowOut()) {
    if (SaAttr const* const a = attrs_.find(id)) fo->qelDirtyBitIs(a->bit, true);
  }
  return true;
}

AttributeId AttrLogSa::handleAttrFlowOut(AttributeId resume) {
  Ptr<AttrLogSaFlowOut> const fo = saFlowOut();
  HandlingScheduledFlowOutAnchor const anchor(this, bool(fo));
  if (fo) {
    fo->qelDataBitsIs(fo->qelDataBits() & 0xef);
    // Aborts go out before any attribute, and each is forgotten once its marker has been sent.
    for (AttributeId aid : fo->pendingAborts()) {
      sendTransactionMarker(aid, attrTransactionAbort, 0);
      fo->pendingAbortDel(aid);
    }
  }
  // An adapter that outlived its entity (held weakly) has nothing to write.
  if (!qelNotifierEntity()) return 0;
  AttributeId const first = attrs_.first(), last = attrs_.last();
  AttributeId start;
  // With a table from 130 to 134, a resume of 0 does the inherited attributes first and then
  // starts at 130, a resume of 132 starts there, and a resume of 140 has nothing left. A nonzero
  // inherited result means the base part is unfinished, so it is returned before any attribute of
  // this table is touched.
  if (resume < first) {
    AttributeId const inherited = StreamAdapter::handleAttrFlowOut(resume);
    if (inherited) return inherited;
    if (!continueFlowOut()) return first;
    start = first;
  } else if (resume <= last) {
    start = resume;
  } else {
    return 0;
  }
  if (!fo) return 0;
  for (SaAttr const& a : attrs_) {
    AttributeId const x = a.id;
    if (x < start) continue;
    fo->attrIdIs(x);
    bool done = true;
    if (a.isCollection()) {
      done = collectionFlowOut(x);
    } else if (fo->qelDirtyBit(a.bit)) {
      a.kind == SaAttr::scalar ? sendScalar(x) : ownedChildFlowOut(x);
    }
    // Set when a child could not be announced. Returning its own id makes the next walk try the
    // same child again.
    if (fo->qelDataBits() & Log::FlowOut::dataBitStop) return x;
    if (x == last) return a.isCollection() && !done ? x : 0;  // an unfinished last collection resumes there
    if (continueFlowOut()) continue;
    // x + 1 need not be in the table. With ids 130 and 133, a pause after 130 returns 131, and the
    // next walk skips 130 and begins at 133.
    if (!a.isCollection()) return x + 1;
    // An unfinished collection resumes at itself. After a finished one the walk goes on only if
    // something is still dirty; otherwise 0 ends it.
    return !done ? x : (fo->hasDirtyAttributes() ? x + 1 : 0);
  }
  return 0;
}

void AttrLogSa::syncModeIs(SyncMode mode) {
  StreamAdapter::syncModeIs(mode);
  Log::Demuxer* const d = demuxer();
  if (!d || d->stateWord() >= Log::Demuxer::stateClosing || !qelFlags().isActive()) return;
  // Read after the base call, so the markers follow the mode just set.
  AttrTransactionType const type = syncMode() == syncModeFull ? attrTransactionStart : attrTransactionEnd;
  for (SaAttr const& a : attrs_) {
    if (a.kind != SaAttr::scalar) handleAttrTransaction(a.id, type, 0);
  }
}

void AttrLogSa::transactionFlowIn(AttributeId aid, AttrTransactionType type) {
  Log::Demuxer* const d = demuxer();
  if (!d || entityId().isNull()) return;
  if (Ptr<Log::FlowIn> const flow = d->flowIn(entityId())) {
    // An end marker counts only when the open flow-in stands at the same attribute; one for
    // another attribute changes nothing. Without a flow-in, only a start opens one, and an abort
    // has no effect here.
    if (type == attrTransactionEnd && flow->aid() == aid) flow->handlingTransactionIs(true);
  } else if (!qelFlags().bit(F::muted) && type == attrTransactionStart) {
    d->flowInIs(entityId())->aidIs(aid);
  }
}

void AttrLogSa::doNotification(AttributeId attrId, void* key) {
  SaAttr const* const a = attrs_.find(attrId);
  if (!a) return;
  switch (a->kind) {
    case SaAttr::scalar: sendScalar(attrId); break;
    case SaAttr::ownedChild: onOwnedChild(attrId); break;
    // The id is passed on with its sign, so onMember can tell a removal from an announcement.
    default: onMember(attrId, key); break;
  }
}

void AttrLogSa::qelInstantiateSerialize() {
  StreamAdapter::qelInstantiateSerialize();
  for (SaAttr const& a : attrs_) {
    if (a.kind == SaAttr::entityCollection) (void)collectionFlowOut(a.id);
    if (a.kind == SaAttr::ownedChild) onOwnedChild(a.id);
  }
}

// ---- owned children ----

void AttrLogSa::streamOwnedChild(AttributeId id, Ptr<Entity> const& child,
                                 std::function<Ptr<Entity::QelNboAttrLogSa>()> const& announce) {
  SaAttr const* const a = attrs_.find(id);
  if (!a || a->kind != SaAttr::ownedChild) return;
  // The gate yields three paths: skipped, an echo of the child the peer announced, or a local
  // change to announce. applyingChild() tells the echo from the others.
  SendGate const gate = sendGate(*a, applyingChild(id));
  Ptr<Log::Out> const& out = gate.out();
  if (!out) return;
  if (gate.path() == SendGate::applied) {
    // The child the peer announced: its adapter takes the peer's entity id.
    if (!child) return;
    Ptr<Entity::QelNboAttrLogSa> const childAdapter = child->qelNboAttrLogSaIs(childFlags(), 1, out, owner());
    if (!childAdapter) throwRangeException("null ValidPtr");
    bindIncomingChild(out, *childAdapter);
    return;
  }
  if (gate.path() != SendGate::local) return;
  bool const send = sendNow(id, *out);
  Ptr<AttrLogSaFlowOut> const fo = send ? saFlowOut() : owedFlowOut(id);
  // A send pays what was owed for the child (a failed one marks it again).
  if (fo) fo->qelDirtyBitIs(a->bit, !send);
  if (!send) return;
  if (!child) {
    // Removal is the negated id with an empty body, the smallest frame: length 24.
    out->nextHeaderIs({entityId(), -id, 0, 0, 0, 0});
    out << Connection::Out::transactOpen << Connection::Out::transactClose;
    return;
  }
  Ptr<Entity::QelNboAttrLogSa> childAdapter;
  for (int attempt = 1;; ++attempt) {
    try {
      childAdapter = announce();
      break;
    } catch (AttrLogRecordException const&) {
      // announce() thus runs at most announcementAttempts times. A missing entity id is not
      // retried, as the next handler gives up at once.
      if (attempt < announcementAttempts) continue;  // bounded: a lasting refusal must not spin
    } catch (EntityIdUnavailableException const&) {
    }
    // Not now: the child stays owed and the walk stops at it.
    if (Ptr<AttrLogSaFlowOut> const owed = deferredFlowOut(id)) {
      owed->qelDirtyBitIs(a->bit, true);
      owed->qelDataBitsIs(owed->qelDataBits() | Log::FlowOut::dataBitStop);
    }
    return;
  }
  startAnnouncedChild(*childAdapter);
}

// Called after the announcement, so that the peer knows the child's id before any state refers to
// it. Outside full sync, a walk or an external connection, nothing more is started for the child
// here.
void AttrLogSa::startAnnouncedChild(StreamAdapter& child) {
  doFixChildFlags(&child);
  if (syncMode() == syncModeFull || qelFlags().bit(F::handlingScheduledFlowOut) ||
      (demuxer() && demuxer()->connection() && demuxer()->connection()->usesExternalConnection())) {
    child.doThis();
  }
}

void AttrLogSa::announceNamedChild(Ptr<Log::Out> const& out, AttributeId id, Entity const& child,
                                   Entity::QelNboAttrLogSa& childAdapter) {
  EntityId const childId = childAdapter.announcedEntityId();  // before the message: it may raise
  childAdapter.qelFlags().bitIs(F::announcing, true);
  // The destructor clears the mark on exceptions too, so a failed write cannot leave the child
  // looking as if it were still being announced.
  struct Announcing {
    Entity::QelNboAttrLogSa& c;
    ~Announcing() { c.qelFlags().bitIs(F::announcing, false); }
  } const announcing{childAdapter};
  out->nextHeaderIs({entityId(), id, 1, 0, Log::announcementAuxWord, 0});
  out << Connection::Out::transactOpen << child.name().string() << childId << Connection::Out::transactClose;
}

// The input must stand at the child's entity id, since it is read from there. Without a reverse
// log the child stays unbound.
void AttrLogSa::bindIncomingChild(Ptr<Log::Out> const& out, Entity::QelNboAttrLogSa& child) {
  Ptr<Log::In> const in = out->reverseLog();
  if (!in) return;
  uint32_t const position = in->readPosition();
  EntityId const id = in->nextEntityId();
  child.doEntityIdIs(id, demuxer(), true);
  if (!(entityId().low & 1)) {
    uint32_t const words[2] = {entityId().low, entityId().high};
    in->bytesAtIs(position, words, 8);
  }
  // While this mark is set, outputForSend() refuses all output, so the child could not send
  // changes of its own.
  child.qelFlags().isMarkedForDeletionIs(false);
}

AttrLogSa::MemberForm AttrLogSa::memberForm(AttributeId attrId, Log::In& input,
                                            std::initializer_list<AttributeId> scanSet) const {
  // The unread count at entry is the origin for both offsets, headerEnd and keyEnd, so they
  // include the two 16-bit words that hold them.
  MemberForm form{attrId, input.unread(), 0};
  if (attrId != Log::extendedMemberAttrId && attrId != -Log::extendedMemberAttrId) return form;
  auto const consumed = [&] { return form.unreadAtStart - input.unread(); };
  uint32_t const headerEnd = input.nextU16();
  form.keyEnd = input.nextU16();
  while (consumed() < headerEnd) {
    AttributeId const id = input.nextint();
    // The first id in the scan set wins. With headerEnd 12 there is room for two 4-byte ids; if
    // the first matches, 8 bytes are consumed and the remaining 4 are skipped. If none matches,
    // the form keeps the extended id.
    if (std::find(scanSet.begin(), scanSet.end(), id) == scanSet.end()) continue;
    if (consumed() < headerEnd) input.nextBytes(headerEnd - consumed());
    form.attrId = id;
    break;
  }
  if (form.attrId > 0) (void)input.nextU32();
  return form;
}

// Call it right after the key has been read, on the same input. A keyEnd of 20 with 16 bytes
// consumed skips 4, so a key with further parts still leaves the input at the value. Ordinary
// members have keyEnd 0 and need no skip.
void AttrLogSa::memberKeyEndSkip(MemberForm const& form, Log::In& input) {
  if (form.keyEnd == 0) return;
  uint32_t const consumed = form.unreadAtStart - input.unread();
  if (consumed > form.keyEnd) {
    throw StreamFormatException("the member's key runs past its key end " + std::to_string(form.keyEnd));
  }
  if (consumed < form.keyEnd) input.nextBytes(form.keyEnd - consumed);
}

// ---- orphan record and incoming input ----

void AttrLogSa::writeOrphan(QelType const* type, std::function<void(Ptr<Log::Out> const&)> const& identity) {
  Ptr<Log::Out> const out = nboAttrLogOut();
  if (!out) return;
  EntityId const id = announcedEntityId();  // before the message: it may raise
  qelFlags().bitIs(F::announcing, true);
  struct Announcing {
    AttrLogSa* a;
    ~Announcing() { a->qelFlags().bitIs(F::announcing, false); }
  } const announcing{this};
  out->nextHeaderIs({Log::orphanEntityId, Log::orphanAttrId, 1, 0, 0, 0});
  out << Connection::Out::transactOpen;
  out->currentPayloadSectionIs(Log::Out::payloadSectionType);
  out << TypeId(type);
  out->currentPayloadSectionIs(Log::Out::payloadSectionIdentity);
  // The identity is written by the caller's function between the type and the entity id. It must
  // write only its own fields, because the frame is still open.
  identity(out);
  out->currentPayloadSectionIs(Log::Out::payloadSectionEntityId);
  out << id << Connection::Out::transactClose;
  doThis();
}

Ptr<Log::In> AttrLogSa::deserializationInput(AttributeId attrId, Ptr<Log::In> const& in, IsActiveAnchor& anchor) {
  if (in) return in;  // the handler path: no guard
  Ptr<Log::In> const input = nboAttrLogOut() ? nboAttrLogOut()->reverseLog() : nullptr;
  if (!input) return nullptr;
  if (qelFlags().isActive()) throwInternalException("entity reactor is already active");
  // The anchor belongs to the caller, so the active mark outlasts this call. The caller must keep
  // it alive until the value has been applied, or the change would not be recognised as an echo.
  anchor.telIs(this);
  if (refusesPeerWrite(attrId)) throwInternalException(peerWriteRefusal());
  return input;
}

}  // namespace Qel
