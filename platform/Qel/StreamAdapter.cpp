/*
 * Ties entities to the logs that stream them. An adapter joins its log's demuxer when constructed
 * or remounted, and its entity's adapter list when notifierIs() binds it. The list holds one
 * counted adapter per log, while further bound adapters are kept as plain pointers, so each
 * adapter records in listedWith_ or unlistedWith_ where it must be taken out. When the entity
 * goes, qelAttrLogAdaptersDrop() unbinds both kinds. The rest handles entity ids, flow-outs,
 * refused writes, and transaction and sync mode messages.
 */
#include "Qel/StreamAdapter.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "Qel/AllocTrack.h"
#include "Qel/Demuxer.h"
#include "Qel/FlowOut.h"
#include "Qel/Trace.h"

namespace Qel {

// ---- the entity's adapter list ----

struct Entity::AttrLogAdapters {
  // Keyed by the raw log pointer. The counted half keeps a listed adapter alive until its entry is
  // removed.
  std::vector<std::pair<NboAttrLog::Out const*, Ptr<Entity::QelNboAttrLogSa>>> entries;
  // Adapters bound to the entity that are not in `entries` (remounted off
  // their log, left by a closed connection, or a second adapter on one log):
  // not counted; they are told when the entity dies.
  std::vector<Entity::QelNboAttrLogSa*> unlisted;

  auto find(NboAttrLog::Out const* out) {
    return std::find_if(entries.begin(), entries.end(), [out](auto const& e) { return e.first == out; });
  }
};

Ptr<Entity::QelNboAttrLogSa> Entity::qelNboAttrLogSaIs(PtrInterface::NotifieeConst::Qel_BitSet, unsigned int,
                                                       Ptr<NboAttrLog::Out> const&, PtrInterface*) {
  return nullptr;
}

Ptr<Entity::QelNboAttrLogSa> Entity::qelNboAttrLogSaDel(Ptr<NboAttrLog::Out const> const& out) {
  return baseQelNboAttrLogSaDel(out, out);
}

Ptr<Entity::QelNboAttrLogSa> Entity::baseQelNboAttrLogSaIs(bool& found, PtrInterface::NotifieeConst::Qel_BitSet,
                                                           unsigned int, Ptr<NboAttrLog::Out> const& out,
                                                           PtrInterface*) {
  Ptr<QelNboAttrLogSa> existing = qelNboAttrLogSa(out);
  found = bool(existing);
  return existing;
}

// Returns null when the log has no adapter here. Otherwise the list's reference passes to the
// caller, and an adapter still bound to its entity moves to the unlisted ones.
Ptr<Entity::QelNboAttrLogSa> Entity::baseQelNboAttrLogSaDel(Ptr<NboAttrLog::Out const> const& out,
                                                            Ptr<NboAttrLog::Out const> const&) {
  if (!attrLogAdapters_) return nullptr;
  auto it = attrLogAdapters_->find(out.ptr());
  if (it == attrLogAdapters_->entries.end()) return nullptr;
  Ptr<QelNboAttrLogSa> adapter = std::move(it->second);
  attrLogAdapters_->entries.erase(it);
  // Cleared first, because noteUnlisted() does nothing while listedWith_ is set.
  adapter->listedWith_ = nullptr;
  adapter->noteUnlisted();
  return adapter;
}

Ptr<Entity::QelNboAttrLogSa> Entity::qelNboAttrLogSa(Ptr<NboAttrLog::Out const> const& out) const {
  if (!attrLogAdapters_ || !out) return nullptr;
  auto it = attrLogAdapters_->find(out.ptr());
  return it == attrLogAdapters_->entries.end() ? nullptr : it->second;
}

uint32_t Entity::qelNboAttrLogSaCount() const {
  return attrLogAdapters_ ? uint32_t(attrLogAdapters_->entries.size()) : 0;
}

void Entity::qelAttrLogAdaptersDrop() noexcept {
  if (!attrLogAdapters_) return;
  // The unlisted adapters first, one at a time, while the list is in place:
  // one released meanwhile takes itself out of it.
  std::vector<QelNboAttrLogSa*>& unlisted = attrLogAdapters_->unlisted;
  while (!unlisted.empty()) {
    QelNboAttrLogSa* const adapter = unlisted.back();
    unlisted.pop_back();
    // With the pointer popped and this field cleared, the forgetUnlisted() calls made while
    // unbinding find nothing to remove.
    adapter->unlistedWith_ = nullptr;
    Ptr<QelNboAttrLogSa> const hold(adapter->heldSelf());
    adapter->qelEntityGone();
  }
  // Take the list first: the adapters leave it while they are unbound.
  AttrLogAdapters* const list = std::exchange(attrLogAdapters_, nullptr);
  for (auto& entry : list->entries) {
    // Makes unlistFromEntity() return at once, so unbinding cannot erase from the vector being
    // walked.
    entry.second->listedWith_ = nullptr;
    entry.second->qelEntityGone();
  }
  delete list;  // releases the adapters
}

// ---- StreamAdapter ----

StreamAdapter::~StreamAdapter() {
  if (demuxer_) {
    demuxer_->flowOutDrop(this);
    demuxer_->unbindEntityId(this);
    demuxer_->memberIs(this, false);
  }
}

void StreamAdapter::hasNotificationActiveIs(bool on) { qelCountBitIs(CountWord::notificationActiveBit, on); }

// Drops the flow-out as soon as the count reaches zero, ahead of the destructor, which repeats the
// call for objects that get that far.
void StreamAdapter::zeroReferencesIs(bool zero) {
  if (zero && demuxer_) demuxer_->flowOutDrop(this);
}

AttributeId StreamAdapter::handleAttrFlowOut(AttributeId) { return 0; }

void StreamAdapter::freeResyncState(Ptr<NboAttrLog::FlowOut> const&) {}

void StreamAdapter::qelOnInit() {
  if (entityId_.isNull()) doAssignEntityId();
}

Entity const* StreamAdapter::qelNotifierEntity() const { return dynamic_cast<Entity const*>(qelNotifier()); }

Entity* StreamAdapter::qelNotifierEntity() { return const_cast<Entity*>(dynamic_cast<Entity const*>(qelNotifier())); }

void StreamAdapter::handleAttrDeserialization(AttributeId attrId, DeserializationOptions options, unsigned int n,
                                              Ptr<NboAttrLog::In> const& in) {
  doBaseQelNboAttrLogSaMsg(attrId, options, n, in);
}

void StreamAdapter::handleAttrTransaction(AttributeId, AttrTransactionType, unsigned int) {}

// Does nothing when an id is set or there is no demuxer, so it can be called repeatedly. The id is
// not stored here: bindEntityId() receives the adapter, and announcedEntityId() checks entityId_
// again afterwards.
void StreamAdapter::doAssignEntityId() {
  if (!entityId_.isNull() || !demuxer_) return;
  EntityId const id = demuxer_->newEntityId();
  demuxer_->bindEntityId(this, id);
}

Ptr<NboAttrLog::FlowOut> StreamAdapter::flowOutIs(Ptr<NboAttrLog::Out> const& out, ConnectDesc const& desc, bool flag,
                                                  AttributeId start) {
  auto* const fo = AllocTrackTypeInfo::newObject<NboAttrLog::FlowOut>(AllocTrackTypeInfo::of<NboAttrLog::FlowOut>(),
                                                                     out, Ptr<StreamAdapter>(this), desc, flag, start);
  Ptr<NboAttrLog::FlowOut> result(fo);
  // The qualified name calls the base version directly and bypasses any override in the flow-out's
  // class.
  result->PtrInterface::hasNotificationActiveIs(true);
  return result;
}

void StreamAdapter::qelDoZombieReactors(bool zombie) {
  if (zombie != qelMarkedForDeletion()) qelMarkedForDeletionIs(zombie);
}

// Leaves the old demuxer completely before out_ and demuxer_ change, since the three calls must
// reach the connection that knows this adapter. A null log leaves the adapter without a demuxer.
void StreamAdapter::doRemountSelf(Ptr<NboAttrLog::Out> const& out) {
  if (out == out_) return;
  if (demuxer_) {
    demuxer_->flowOutDrop(this);
    demuxer_->unbindEntityId(this);
    demuxer_->memberIs(this, false);
  }
  out_ = out;
  demuxer_ = out ? out->demuxer() : nullptr;
  if (demuxer_) demuxer_->memberIs(this, true);
}

EntityId const& StreamAdapter::announcedEntityId() {
  if (entityId_.isNull()) doAssignEntityId();
  if (entityId_.isNull()) {
    throw EntityIdUnavailableException("StreamAdapter: no connection to assign an entity id on");
  }
  return entityId_;
}

Ptr<NboAttrLog::FlowOut> StreamAdapter::flowOut() const { return flowOut_; }

// The demuxer decides when there is one; otherwise the log's buffer room does. With neither, the
// answer is false.
bool StreamAdapter::continueFlowOut() const {
  if (demuxer_) return demuxer_->continueFlowOut(this);
  return out_ && out_->hasSufficientBuffer();
}

void StreamAdapter::doThrowReadOnly(char const* attrName) const {
  Entity const* const entity = qelNotifierEntity();
  throw ReadOnlyException(std::string("attribute '") + (attrName ? attrName : "") + "' of " +
                          (entity ? entity->fullName().stringValue() : std::string("(no entity)")) +
                          " is read-only here: the adapter streams a read-only proxy");
}

bool StreamAdapter::readOnlyRemoteOk(AttributeId attrId) const {
  return demuxer_ && demuxer_->readOnlyRemoteOk(attrId);
}

std::string StreamAdapter::peerWriteRefusal() const {
  Entity const* const entity = qelNotifierEntity();
  return "write-update from readonly proxy: " + (entity ? entity->fullName().stringValue() : std::string()) +
         " peerName: " + (out_ ? out_->peerName().stringValue() : std::string());
}

void StreamAdapter::doThis() {
  if (demuxer_) demuxer_->createFlowOut(Ptr<StreamAdapter>(this), ConnectDesc(), false, 0);
}

// Copies just the two runtime bits and keeps the child's others. If this adapter has flowOutMode
// but not canSend, a child with canSend and readOnlyPeer ends up with flowOutMode and
// readOnlyPeer.
void StreamAdapter::doFixChildFlags(StreamAdapter* child) const {
  if (!child) return;
  uint32_t const runtimeBits = AttrLogFlags::flowOutMode | AttrLogFlags::canSend;
  PtrInterface::NotifieeConst::Qel_BitSet& flags = child->qelFlags();
  flags.valueIs((flags.value() & ~runtimeBits) | (qelFlags().value() & runtimeBits));
}

// Null and orphan ids are refused even without a connection. A null demuxer argument skips the
// connection check, and binding the id already held changes nothing.
void StreamAdapter::doEntityIdIs(EntityId const& id, NboAttrLog::Demuxer* demuxer, bool) {
  if (id.isNull() || id == NboAttrLog::orphanEntityId) {
    throw StreamFormatException("StreamAdapter: entity id " + std::to_string(id.u64()) + " cannot be bound");
  }
  if (demuxer && demuxer != demuxer_) {
    throw StreamFormatException("StreamAdapter: entity id bound on another connection than the adapter's");
  }
  if (!demuxer_) return;
  if (id == entityId_) return;
  demuxer_->bindEntityId(this, id);
}

// Where handleAttrDeserialization() ends up unless overridden: an attribute that reaches this
// point is unknown, and the exception names the entity's type if there is one.
void StreamAdapter::doBaseQelNboAttrLogSaMsg(AttributeId attrId, DeserializationOptions, unsigned int,
                                             Ptr<NboAttrLog::In> const&) const {
  Entity const* const entity = qelNotifierEntity();
  QelType const* const type = entity ? entity->fwkType() : nullptr;
  throw NboAttrLog::UnknownAttributeException("attribute id " + std::to_string(attrId) + " is not streamed by " +
                                              (type ? type->name : "this adapter"));
}

void StreamAdapter::qelOwnerHookIs(bool applied) const {
  if (auto* const owner = dynamic_cast<NboAttrLog::Owner*>(owner_)) owner->memberAppliedIs(applied);
}

NboAttrLog::Owner::~Owner() = default;
NboAttrLog::UnknownAttributeException::~UnknownAttributeException() = default;

// ---- Entity::QelNboAttrLogSa ----

Entity::QelNboAttrLogSa::QelNboAttrLogSa(Qel_BitSet const& flags, unsigned int, Ptr<NboAttrLog::Out> const& out,
                                         PtrInterface* owner) {
  qelFlags().notificationFlagsIs(flags);
  isRegisteredNotifieeIs(false);
  out_ = out;
  demuxer_ = out ? out->demuxer() : nullptr;
  owner_ = owner;
  if (demuxer_) {
    if (demuxer_->flowOutMode()) qelFlags().bitIs(AttrLogFlags::flowOutMode, true);
    if (demuxer_->readOnlyPeer()) qelFlags().bitIs(AttrLogFlags::readOnlyPeer, true);
    demuxer_->memberIs(this, true);
  }
}

Entity::QelNboAttrLogSa::~QelNboAttrLogSa() {
  forgetUnlisted();
  // Only reached with the list still holding this adapter when a
  // constructor failed after binding: the list's reference goes with it.
  unlistFromEntity(false);
}

// Does nothing without an entity or when already listed. The first adapter on a log gets the
// entry; a second one, or one without a log, is noted as unlisted.
void Entity::QelNboAttrLogSa::listWithEntity() {
  Entity* const entity = qelNotifierEntity();
  if (!entity || listedWith_) return;
  if (!entity->attrLogAdapters_) entity->attrLogAdapters_ = new AttrLogAdapters;
  AttrLogAdapters& list = *entity->attrLogAdapters_;
  if (!out_ || list.find(out_.ptr()) != list.entries.end()) {
    noteUnlisted();  // no log, or the entity has an adapter on this one (a clone)
    return;
  }
  forgetUnlisted();
  list.entries.emplace_back(out_.ptr(), Ptr<QelNboAttrLogSa>(this));
  listedWith_ = entity;
}

// Searches by adapter and not by log, so it does not depend on out_. With release false the count
// is left untouched, because the destructor is already running.
void Entity::QelNboAttrLogSa::unlistFromEntity(bool release) {
  Entity* const entity = std::exchange(listedWith_, nullptr);
  if (!entity || !entity->attrLogAdapters_) return;
  auto& entries = entity->attrLogAdapters_->entries;
  auto it = std::find_if(entries.begin(), entries.end(), [this](auto const& e) { return e.second.ptr() == this; });
  if (it == entries.end()) return;
  // Held until return, so the adapter is still alive while noteUnlisted() runs.
  Ptr<QelNboAttrLogSa> held = std::move(it->second);
  entries.erase(it);
  if (!release) {
    (void)held.release();  // the object is being destroyed already
    return;
  }
  noteUnlisted();  // still bound to the entity (remounted off, or its connection closed)
}

// Needs the notifier still set, as it takes the entity from there. The early return keeps an
// adapter from being entered twice for one entity.
void Entity::QelNboAttrLogSa::noteUnlisted() {
  Entity* const entity = qelNotifierEntity();
  if (!entity || listedWith_ || unlistedWith_ == entity) return;
  forgetUnlisted();
  if (!entity->attrLogAdapters_) entity->attrLogAdapters_ = new AttrLogAdapters;
  entity->attrLogAdapters_->unlisted.push_back(this);
  unlistedWith_ = entity;
}

void Entity::QelNboAttrLogSa::forgetUnlisted() {
  Entity* const entity = std::exchange(unlistedWith_, nullptr);
  if (!entity || !entity->attrLogAdapters_) return;
  auto& unlisted = entity->attrLogAdapters_->unlisted;
  unlisted.erase(std::remove(unlisted.begin(), unlisted.end(), this), unlisted.end());
}

void Entity::QelNboAttrLogSa::notifierIs(Ptr<PtrInterface const> const& notifier) {
  if (notifier.ptr() == qelNotifier()) return;
  Ptr<QelNboAttrLogSa> const self(heldSelf());  // leaving the list may drop the last other reference
  unlistFromEntity(true);
  // unlistFromEntity() has just noted the adapter as unlisted with the old entity. That note must
  // go before the notifier changes, or the old entity would keep a plain pointer to an adapter no
  // longer bound to it.
  forgetUnlisted();
  PtrInterface::NotifieeConst::notifierIs(notifier);
  listWithEntity();
}

// Drops the flow-out and the id but stays a member of the demuxer; that ends on remounting or
// destruction.
void Entity::QelNboAttrLogSa::qelEntityGone() {
  Ptr<QelNboAttrLogSa> const self(heldSelf());
  if (demuxer_) {
    demuxer_->flowOutDrop(this);
    demuxer_->unbindEntityId(this);
  }
  notifierIs(nullptr);  // the type's: its notifiee adapter lets go of the entity too
}

// Must be called from within a catch handler, since the bare throw rethrows the current exception
// and would otherwise terminate the program. A Qel::Exception is counted and answered with a new
// flow-out for this adapter; exceptions of other types pass through.
void Entity::QelNboAttrLogSa::onNotificationException() {
  try {
    throw;
  } catch (ReadOnlyException const&) {
    throw;  // the local writer hears of it
  } catch (Qel::Exception const& e) {
    if (!demuxer_) return;
    ++demuxer_->stats_.handlerErrors;
    QEL_TRACE(TraceHandle("Qel::NboAttrLog"), 0,
              "QelNboAttrLogSa::onNotificationException() error: " << e.what() << " entityId: " << entityId_.u64());
    demuxer_->createFlowOut(Ptr<StreamAdapter>(this), ConnectDesc(), false, 0);
  }
}

// The start of a transaction is ignored. Any other type ends the entity's pending flow-in, but
// only if that flow-in is at this same attribute.
void Entity::QelNboAttrLogSa::handleAttrTransaction(AttributeId attrId, AttrTransactionType type, unsigned int) {
  if (!demuxer_ || type == attrTransactionStart) return;
  Ptr<NboAttrLog::FlowIn> const flow = demuxer_->flowIn(entityId_);
  if (flow && flow->aid() == attrId) demuxer_->flowInDel(entityId_);
}

// All three must hold: the peer is read-only, the attribute is not exempt, and the adapter has not
// been converted to writable.
bool Entity::QelNboAttrLogSa::refusesPeerWrite(AttributeId attrId) const {
  return qelFlags().bit(AttrLogFlags::readOnlyPeer) && !readOnlyRemoteOk(attrId) && !convertedToWritable(false);
}

void Entity::QelNboAttrLogSa::doRemountSelf(Ptr<NboAttrLog::Out> const& out) {
  if (out == out_) return;
  Ptr<QelNboAttrLogSa> const self(heldSelf());
  // Must come before the base call: the entry is filed under the old log. It becomes an unlisted
  // note, which listWithEntity() turns back into an entry if the new log is free.
  unlistFromEntity(true);
  StreamAdapter::doRemountSelf(out);
  listWithEntity();
}

bool Entity::QelNboAttrLogSa::handlingFlowInFor(AttributeId attrId) const {
  return demuxer_ && !entityId_.isNull() && demuxer_->applying(entityId_, attrId);
}

bool Entity::QelNboAttrLogSa::prepareImmediateTransmission(AttributeId, bool noRoom) const {
  // The comparison relies on the order of the states: every value from stateClosing upwards
  // refuses. Without a demuxer, a log with room is enough.
  return !noRoom && out_ && (!demuxer_ || demuxer_->stateWord() < NboAttrLog::Demuxer::stateClosing);
}

void Entity::QelNboAttrLogSa::sendTransactionMarker(AttributeId attrId, AttrTransactionType type, unsigned int n) {
  if (!out_) return;
  Ptr<NboAttrLog::Out> const out = out_;
  // The 8 matches the two 4-byte words written next, as the 4 in syncModeMsgIs() matches its
  // single word.
  out->nextHeaderIs({entityId_, attrId, 0, 8, 0, NboAttrLog::auxFlagTransaction});
  out << Connection::Out::transactOpen << uint32_t(type) << uint32_t(n) << Connection::Out::transactClose;
  if (!flowOut_) return;
  // Remembers which attributes have a transaction open on the current flow-out; any type other
  // than start closes it.
  if (type == attrTransactionStart) {
    flowOut_->openTransactions_.insert(attrId);
  } else {
    flowOut_->openTransactions_.erase(attrId);
  }
}

void Entity::QelNboAttrLogSa::handleAttrDeserializationSyncMode(Ptr<NboAttrLog::In> const& in) {
  // A null input falls back to the log's reverse direction; with no log either, nothing is read
  // and the mode stays.
  Ptr<NboAttrLog::In> const input = in ? in : (out_ ? out_->reverseLog() : nullptr);
  if (!input) return;
  uint32_t const mode = input->nextU32();
  // Checked before the cast, so that a number from the stream above syncModeFull does not become a
  // SyncMode.
  if (mode > syncModeFull) throw StreamFormatException("sync mode " + std::to_string(mode) + " out of range");
  syncModeIs(SyncMode(mode));
}

void Entity::QelNboAttrLogSa::syncModeMsgIs(SyncMode mode) {
  if (!out_) return;
  Ptr<NboAttrLog::Out> const out = out_;
  out->nextHeaderIs({entityId_, NboAttrLog::syncModeAttrId, 0, 4, 0, 0});
  out << Connection::Out::transactOpen << uint32_t(mode) << Connection::Out::transactClose;
}

}  // namespace Qel
