// Qel::StreamAdapter and Qel::Entity::QelNboAttrLogSa: the bases of every
// attribute-log stream adapter. One adapter binds one entity (its notifier)
// to one output log (Qel::NboAttrLog::Out) of one connection (its
// Qel::NboAttrLog::Demuxer). The generated adapter of each entity type
// derives from Entity::QelNboAttrLogSa, overrides the hooks marked "the
// type's" below and calls the services marked "runtime".
//
// What the runtime provides to an adapter:
//  - its entity id on the connection (assigned by qelOnInit or on first
//    announcement, or bound to the peer's id with doEntityIdIs);
//  - the output log (nboAttrLogOut(): null when detached, which means:
//    write nothing) and the demultiplexer (demuxer());
//  - its flow-out (flowOut(), made through the type's flowOutIs when the
//    demultiplexer's createFlowOut asks for one) and the scheduler that calls
//    handleAttrFlowOut(resume) until it answers 0; continueFlowOut() tells a
//    walk whether it may write more in this call;
//  - the answers handlingFlowInFor (incoming data of that attribute is being
//    applied: do not echo), prepareImmediateTransmission (send now, or leave
//    it to the flow-out), convertedToWritable, readOnlyRemoteOk;
//  - transaction markers (sendTransactionMarker) and the base handling of
//    received markers, sync modes, remounts and unknown messages.
//
// Entity list: an entity keeps its adapters, one per output log, counted
// (baseQelNboAttrLogSaIs / baseQelNboAttrLogSaDel / qelNboAttrLogSa on
// Qel::Entity). An adapter enters its entity's list when it is bound to the
// entity (notifierIs) and leaves it when it is bound to another, remounted
// elsewhere, dropped, or when the entity dies (the entity's destructor
// unbinds its adapters, which then hold no entity). An adapter that holds its
// entity counted (flag bit 6 clear) and the entity's list form a cycle that
// lasts until the adapter is dropped from the entity, remounted, or its
// connection closes; adapters of a connection's roots and their children
// hold their entities weakly (the connection's default flags carry bit 6).
// An adapter still bound to its entity outside the list (remounted off its
// log, left by a closed connection, or a second adapter on one log) is
// known to the entity without a count, and the entity's end unbinds it as
// well: a weakly held entity never outlives the adapter's pointer to it.
//
// Flag word: see Qel/AttrLog.h (AttrLogFlags). The constructor starts from
// the notifiee's initial word (bit 26, canSend) and takes the creator's
// notification bits over it (notificationFlagsIs), so the runtime's own bits
// (20, 21, 22, 24, 26) are the runtime's to set: bit 20 (flow-out mode) when
// the connection streams in flow-out mode.
//
// Thread safety: none; an adapter belongs to the thread that runs its
// entity's notifications and its connection.
#pragma once

#include <cstdint>

#include "Qel/AttrLog.h"
#include "Qel/Entity.h"
#include "Qel/Exception.h"
#include "Qel/NboAttrLog.h"
#include "Qel/Notifiee.h"

namespace Qel {

namespace NboAttrLog {
class Demuxer;
class FlowOut;
}  // namespace NboAttrLog

class StreamAdapter : public PtrInterface::NotifieeConst {
 public:
  // 0 and 1: changes stream as they happen (1 after a completed full
  // synchronisation); 2: the peer is resending the whole entity, so the
  // collections are bracketed (a start when the mode becomes 2, an end when
  // it leaves 2).
  enum SyncMode : uint32_t { syncModeLive = 0, syncModeSynced = 1, syncModeFull = 2 };
  enum AttrTransactionType : uint32_t {
    attrTransactionStart = 0,
    attrTransactionAbort = 1,
    attrTransactionEnd = 2,
  };
  struct DeserializationOptions {
    uint32_t bits = 0;
  };

  // Every bit except 4, 5, 10 to 13 and 25: the flags a child adapter inherits.
  static constexpr uint32_t inheritedFlagsMask() { return 0xfdffc3cfu; }

  StreamAdapter() = default;
  ~StreamAdapter() override;

  // ---- virtual operations, in the runtime's slot order ----
  // Own notification bit only (bit 29); the stream adapter is never in its
  // entity's notifiee list.
  void hasNotificationActiveIs(bool on) override;
  // At the last reference, while the whole object still exists: gives up the
  // flow-out (through the type's freeResyncState).
  void zeroReferencesIs(bool zero) override;
  virtual void handleSyncMode() {}
  // Runtime: the walk over the inherited attributes, none of which is
  // streamed: 0.
  virtual AttributeId handleAttrFlowOut(AttributeId resume);
  // The type's: frees a collection walk's bookmark.
  virtual void freeResyncState(Ptr<NboAttrLog::FlowOut> const& flowOut);
  // Runtime: a new adapter gets its entity id.
  virtual void qelOnInit();
  virtual void qelInstantiateSerialize() {}
  virtual Entity const* qelNotifierEntity() const;
  virtual Entity* qelNotifierEntity();
  // The type's: writes the orphan record (the base writes nothing).
  virtual void doSerializeOrphan() {}
  // The type's: applies one incoming message; the base hands it to
  // doBaseQelNboAttrLogSaMsg.
  virtual void handleAttrDeserialization(AttributeId attrId, DeserializationOptions options, unsigned int n,
                                         Ptr<NboAttrLog::In> const& in);
  // Runtime base (see Entity::QelNboAttrLogSa).
  virtual void handleAttrTransaction(AttributeId attrId, AttrTransactionType type, unsigned int n);
  // Runtime: assigns an entity id from the connection when there is none;
  // raises EntityIdUnavailableException when none can be assigned.
  virtual void doAssignEntityId();
  // The type's factory of its flow-out; the base makes a plain flow-out.
  virtual Ptr<NboAttrLog::FlowOut> flowOutIs(Ptr<NboAttrLog::Out> const& out, ConnectDesc const& desc, bool flag,
                                             AttributeId start);
  virtual void doNotification(AttributeId, void*) {}
  virtual Ptr<StreamAdapter> cloneSa() { return nullptr; }
  // Runtime: records the mode.
  virtual void syncModeIs(SyncMode mode) { syncMode_ = mode; }
  // Runtime: sets or clears the zombie mark (bit 31).
  virtual void qelDoZombieReactors(bool zombie);
  // Runtime base (see Entity::QelNboAttrLogSa).
  virtual void doRemountSelf(Ptr<NboAttrLog::Out> const& out);
  virtual void setFilter() {}

  // ---- runtime services ----
  EntityId const& entityId() const { return entityId_; }
  // The entity id, assigned first when there is none (announcements write
  // it); raises EntityIdUnavailableException when none can be assigned.
  EntityId const& announcedEntityId();
  NboAttrLog::Demuxer* demuxer() const { return demuxer_; }
  PtrInterface* owner() const { return owner_; }
  SyncMode syncMode() const { return syncMode_; }
  // The output log, or null (write nothing).
  Ptr<NboAttrLog::Out> nboAttrLogOut() const { return out_; }
  Ptr<NboAttrLog::FlowOut> flowOut() const;
  // Whether the running walk may write more now (see Demuxer: budget and
  // room); outside a walk, whether the output has room.
  bool continueFlowOut() const;
  // Raises the read-only error for a local write through a read-only proxy.
  [[noreturn]] void doThrowReadOnly(char const* attrName) const;
  // Whether a read-only peer may write this attribute (Demuxer setting).
  bool readOnlyRemoteOk(AttributeId attrId) const;
  // The text of the refusal of a read-only peer's write: "write-update from
  // readonly proxy: <entity> peerName: <peer>".
  std::string peerWriteRefusal() const;
  // Starts this adapter streaming: a full flow-out from the first attribute.
  void doThis();
  // Gives a child adapter this adapter's runtime bits (flow-out mode, canSend).
  void doFixChildFlags(StreamAdapter* child) const;
  // Binds the adapter to an entity id given by the peer (or by the local
  // side), on `demuxer`'s connection. Raises StreamFormatException for ids 0
  // and 1 and for an id bound to another adapter (ids are never reused on a
  // connection).
  void doEntityIdIs(EntityId const& id, NboAttrLog::Demuxer* demuxer, bool fromPeer);
  // The runtime's handling of a message the type does not stream: refused
  // with NboAttrLog::UnknownAttributeException (the connection counts it
  // and skips the message).
  [[noreturn]] void doBaseQelNboAttrLogSaMsg(AttributeId attrId, DeserializationOptions options, unsigned int n,
                                             Ptr<NboAttrLog::In> const& in) const;
  // Invokes the owner object's hook (NboAttrLog::Owner) when there is one.
  void qelOwnerHookIs(bool applied) const;

 protected:
  friend class NboAttrLog::Demuxer;
  friend class Entity;

  SyncMode syncMode_ = syncModeLive;
  EntityId entityId_;
  NboAttrLog::Demuxer* demuxer_ = nullptr;
  PtrInterface* owner_ = nullptr;
  Ptr<NboAttrLog::Out> out_;
  Ptr<NboAttrLog::FlowOut> flowOut_;
};

// The runtime base of the generated adapters.
class Entity::QelNboAttrLogSa : public StreamAdapter {
 public:
  class IsActiveAnchor;
  class HandlingScheduledFlowOutAnchor;

  // Flag word: the initial notifiee word with the notification bits of
  // `flags`, plus flow-out mode when the connection streams so; the output
  // log, its demultiplexer, the owner object; the sync mode of the
  // connection. The entity id is assigned later (qelOnInit, or bound).
  QelNboAttrLogSa(Qel_BitSet const& flags, unsigned int word, Ptr<NboAttrLog::Out> const& out, PtrInterface* owner);
  ~QelNboAttrLogSa() override;

  // The counted assignment of the notifier (the generated notifierIs does
  // its weak-reference balancing around this call), and the entity list:
  // the adapter leaves the old entity's list and joins the new one's for its
  // output log (unless that entity has an adapter there already).
  void notifierIs(Ptr<PtrInterface const> const& notifier) override;
  // A notification handler threw: a read-only error passes on to the writer;
  // other runtime errors are counted and the adapter's state is resent later
  // (full flow-out); anything else passes on.
  void onNotificationException() override;
  void onZeroReferences() override {}
  // Marker types: start and end are accepted; the flow-in record of the
  // entity ends with the end or abort of its attribute's transaction.
  void handleAttrTransaction(AttributeId attrId, AttrTransactionType type, unsigned int n) override;
  // Moves the adapter to another output log (null: detached): leaves the old
  // connection (flow-out dropped, entity id unbound), takes the new one's
  // demultiplexer; the entity id is assigned anew when needed.
  void doRemountSelf(Ptr<NboAttrLog::Out> const& out) override;

  // Whether incoming data of this attribute (either sign) for this adapter's
  // entity is being applied right now.
  bool handlingFlowInFor(AttributeId attrId) const;
  // True: send now. False when the output has no room or the connection is
  // closing.
  bool prepareImmediateTransmission(AttributeId attrId, bool noRoom) const;
  // Whether a read-only proxy may write after all (false unless set).
  bool convertedToWritable(bool) const { return convertibleToWritable_; }
  // Whether a write of the attribute coming from the peer is refused: the
  // peer is read-only, may not write this attribute, and this adapter may
  // not be converted to writable.
  bool refusesPeerWrite(AttributeId attrId) const;
  void convertibleToWritableIs(bool on) { convertibleToWritable_ = on; }
  // Writes a transaction marker for the attribute (nothing without output).
  void sendTransactionMarker(AttributeId attrId, AttrTransactionType type, unsigned int n);
  // Reads a sync mode (U32, 0 to 2) from `in` (null: the connection's input)
  // and sets it through syncModeIs; other values raise StreamFormatException.
  void handleAttrDeserializationSyncMode(Ptr<NboAttrLog::In> const& in);
  // Writes a sync-mode message (the peer's adapter takes the mode).
  void syncModeMsgIs(SyncMode mode);

 private:
  friend class Entity;
  friend class NboAttrLog::Demuxer;
  // The entity was destroyed: unbind from it and from the connection.
  void qelEntityGone();
  // Joins the entity's list for the output log; an adapter bound to an
  // entity without being in its list (no log, or the entity has one on this
  // log) is noted with the entity instead, so that the entity's end unbinds
  // it too.
  void listWithEntity();
  void unlistFromEntity(bool release);
  void noteUnlisted();
  void forgetUnlisted();
  // This adapter, counted, when something holds it already (never while it
  // is being constructed: a count taken and dropped then would destroy it).
  QelNboAttrLogSa* heldSelf() { return references() ? this : nullptr; }

  Entity* listedWith_ = nullptr;    // the entity whose list holds this adapter
  Entity* unlistedWith_ = nullptr;  // the entity that knows this adapter as unlisted
  bool convertibleToWritable_ = false;
};

// Moves the active mark (flag bit 4) to the adapter it is given; clears the
// mark of the adapter it holds when it goes.
class Entity::QelNboAttrLogSa::IsActiveAnchor {
 public:
  IsActiveAnchor() = default;
  IsActiveAnchor(IsActiveAnchor const&) = delete;
  IsActiveAnchor& operator=(IsActiveAnchor const&) = delete;
  ~IsActiveAnchor() { telIs(nullptr); }

  void telIs(Entity::QelNboAttrLogSa* adapter) {
    if (held_) held_->qelFlags().isActiveIs(false);
    held_ = adapter;
    if (held_) held_->qelFlags().isActiveIs(true);
  }
  Entity::QelNboAttrLogSa* tel() const { return held_; }

 private:
  Entity::QelNboAttrLogSa* held_ = nullptr;
};

// Sets bit 22 (handling a scheduled flow-out) for one walk when the adapter
// has a flow-out, clears it when it has none, and restores the saved bit
// when it goes; holds a reference to the adapter meanwhile.
class Entity::QelNboAttrLogSa::HandlingScheduledFlowOutAnchor {
 public:
  HandlingScheduledFlowOutAnchor(StreamAdapter* adapter, bool hasFlowOut)
      : adapter_(adapter),
        saved_(adapter && adapter->qelFlags().bit(AttrLogFlags::handlingScheduledFlowOut)) {
    if (adapter_) adapter_->qelFlags().bitIs(AttrLogFlags::handlingScheduledFlowOut, hasFlowOut);
  }
  HandlingScheduledFlowOutAnchor(HandlingScheduledFlowOutAnchor const&) = delete;
  HandlingScheduledFlowOutAnchor& operator=(HandlingScheduledFlowOutAnchor const&) = delete;
  ~HandlingScheduledFlowOutAnchor() {
    if (adapter_) adapter_->qelFlags().bitIs(AttrLogFlags::handlingScheduledFlowOut, saved_);
  }

 private:
  Ptr<StreamAdapter> adapter_;
  bool saved_;
};

namespace NboAttrLog {

// A message for an attribute the adapter's type does not stream.
QEL_EXCEPTION_KIND(UnknownAttributeException, "Qel::NboAttrLog::UnknownAttributeException");

// The owner object of an adapter may be one of these: the adapters call its
// hook (through StreamAdapter::qelOwnerHookIs) once per incoming member or
// child they put in place.
class Owner : public PtrInterface {
 public:
  ~Owner() override;
  virtual void memberAppliedIs(bool applied) = 0;
};

}  // namespace NboAttrLog
}  // namespace Qel
