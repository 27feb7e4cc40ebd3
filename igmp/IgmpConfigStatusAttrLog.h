// The attribute-log stream adapters of the IGMP status and clear-request
// entities: Status, IntfStatus, StaticSourceGroup, ClearConfigColl,
// ClearConfig, ClearStatusColl and ClearStatus each have a nested
// QelNboAttrLogSa with its notifiee adapter (QelNboAttrLogSaAdapter_,
// registered with the entity) and its flow-out (FlowOut, one dirty bit per
// streamed scalar, one has-synced bit per collection).
//
// They work as the configuration adapters do (IgmpConfigAttrLog.h): a
// change of a streamed scalar is written at once with the value the entity
// holds then, or, when the log has no room, marked dirty; the flow-out walk
// resends the dirty attributes in ascending id, resuming where it stopped.
// Attributes that are not streamed (the keys, Status.initialized,
// IntfStatus.enabledDefault and the querier-status child 261,
// ClearConfigColl.doInit) have no bit and no walk step; a walk resumed at
// such an id starts at the next streamed attribute, so an IntfStatus walk
// resumed at 261 still walks its static source groups.
//
// The four keyed collections (Status.intfStatus, IntfStatus.staticSourceGroup,
// ClearConfigColl.vrfClearConfig, ClearStatusColl.vrfClearStatus) stream
// their members through Qel::AttrLogSaMembers (igmp/runtime/AttrLogSaMembers.h):
// each member gets its own adapter on the owner's log, announced there with
// its key and entity id and removed by key; a change that cannot go now
// marks the key dirty; the walk sends a full pass between transaction
// markers, resuming at a bookmarked key, then the dirty keys; the peer
// creates members under the sender's entity ids without echo, and at the end
// of a resend deletes the members the sender did not resend. The querier
// status child of an IntfStatus is not streamed: setting or clearing it
// writes nothing.
//
// Thread safety: none; adapters belong to their entity's thread.
#pragma once

#include <set>

#include "Qel/Demuxer.h"
#include "Qel/FlowOut.h"
#include "igmp/IgmpConfigClear.h"
#include "igmp/IgmpConfigStatus.h"
#include "Qel/AttrLogSa.h"
#include "igmp/runtime/AttrLogSaMembers.h"

namespace Routing::Igmp {

// What the seven adapters share: the typed views of the entity and the
// flow-out, the flow-out maker, the clone, the factory and the incoming
// path, which hands each scalar to the type's applyScalar. S is the adapter
// class; S::saTable() its streamed attributes; S::FlowOut its flow-out.
template <typename E, typename S>
class StatusAttrLogSaBase : public Qel::AttrLogSa {
 public:
  StatusAttrLogSaBase(Flags const& flags, unsigned int word, Qel::Ptr<Out> const& out, Qel::PtrInterface* owner)
      : AttrLogSa(flags, word, out, owner, S::saTable()) {}

  // A new adapter (no lookup), notification on.
  static Qel::Ptr<S> QelNboAttrLogSaIs(Flags const& flags, Qel::Ptr<E> const& entity, unsigned int word,
                                       Qel::Ptr<Out> const& out, Qel::PtrInterface* owner) {
    return Qel::newAttrLogSa<S>(flags, entity, word, out, owner);
  }

  Qel::Ptr<E> notifier() const { return Qel::Ptr<E>(entity()); }
  E* entity() const { return static_cast<E*>(const_cast<Qel::PtrInterface*>(qelNotifier())); }
  Qel::Entity const* qelNotifierEntity() const override { return entity(); }
  Qel::Entity* qelNotifierEntity() override { return entity(); }
  // The adapter's flow-out as S::FlowOut.
  auto flowOut() const {
    using FO = typename S::FlowOut;
    return Qel::Ptr<FO>(static_cast<FO*>(Qel::StreamAdapter::flowOut().ptr()));
  }

  Qel::Ptr<Qel::NboAttrLog::FlowOut> flowOutIs(Qel::Ptr<Out> const& out, Qel::ConnectDesc const& desc, bool flag,
                                               Qel::AttributeId start) override {
    return newFlowOut<typename S::FlowOut>(static_cast<S*>(this), out, desc, flag, start);
  }
  Qel::Ptr<Qel::StreamAdapter> cloneSa() override {
    Flags const flags(qelFlags().value() & Flags::notificationBitMask());
    return QelNboAttrLogSaIs(flags, notifier(), 1, demuxer() ? demuxer()->out() : nullptr, owner());
  }
  void handleAttrDeserialization(Qel::AttributeId attrId, DeserializationOptions options, unsigned int n,
                                 Qel::Ptr<In> const& in) override;
  // An adapter with a collection keeps the flow-in record of the marker's
  // attribute and sweeps its members; the others pass the marker straight
  // to the runtime.
  void handleAttrTransaction(Qel::AttributeId aid, AttrTransactionType type, unsigned int n) override {
    if (hasCollection()) {
      transactionFlowIn(aid, type);
      sweepMembers(aid, type);
    }
    Qel::Entity::QelNboAttrLogSa::handleAttrTransaction(aid, type, n);
  }

 protected:
  // The type's: reads the value of scalar `attrId` from `in` and applies it
  // through the entity's setter (`applying`) or runs the handler; false for
  // an id that is not one of its scalars.
  virtual bool applyScalar(Qel::AttributeId, Qel::Ptr<In> const&, bool /*applying*/) { return false; }
  // The type's: the same for a member record (+id or -id) of its collection.
  virtual bool applyMember(Qel::AttributeId, Qel::Ptr<In> const&, bool /*applying*/) { return false; }
  // The type's: the mark-and-sweep of its collection at a marker.
  virtual void sweepMembers(Qel::AttributeId, AttrTransactionType) {}
  static bool hasCollection() {
    for (Qel::SaAttr const& a : S::saTable()) {
      if (a.kind != Qel::SaAttr::scalar) return true;
    }
    return false;
  }
};

// The flow-out of adapter S.
template <typename S>
class StatusAttrLogSaFlowOut : public Qel::AttrLogSaFlowOut {
 public:
  StatusAttrLogSaFlowOut(Qel::Ptr<Qel::NboAttrLog::Out> const& out, Qel::Ptr<Qel::StreamAdapter> const& adapter,
                         Qel::ConnectDesc const& desc, bool flag, Qel::AttributeId start)
      : AttrLogSaFlowOut(out, adapter, desc, flag, start, S::saTable()) {}
};

// The flow-out of adapter S with a collection (attribute Id) keyed by K,
// holding the keys whose current state is owed to the peer.
template <typename S, typename K, Qel::AttributeId Id>
class StatusAttrLogSaCollFlowOut : public Qel::AttrLogSaKeysFlowOut<K, Id> {
 public:
  StatusAttrLogSaCollFlowOut(Qel::Ptr<Qel::NboAttrLog::Out> const& out, Qel::Ptr<Qel::StreamAdapter> const& adapter,
                             Qel::ConnectDesc const& desc, bool flag, Qel::AttributeId start)
      : Qel::AttrLogSaKeysFlowOut<K, Id>(out, adapter, desc, flag, start, S::saTable()) {}
};

// The named operations of collection `attr` (members Member keyed by K,
// passed as KArg) on the adapter, over Qel::AttrLogSaMembers: the key
// handler, the member record and the walk, the dirty-key marks of the
// flow-out, the child-adapter maker, lookup (always null) and remover, and
// the incoming and transaction hooks.
#define IGMP_STATUS_MEMBER_OPS(Member, attr, Attr, KArg)                                                  \
  IGMP_ATTRLOG_MEMBER_OPS(Member, attr, Attr, KArg)                                                      \
                                                                                                         \
 protected:                                                                                              \
  bool applyMember(Qel::AttributeId id, Qel::Ptr<In> const& in, bool applying) override {                \
    return membersApply(id, in, applying);                                                               \
  }                                                                                                      \
  void sweepMembers(Qel::AttributeId id, AttrTransactionType type) override { membersSweep(id, type); } \
                                                                                                         \
 public:

// The descriptions of the four collections, given after their adapters.
struct StatusIntfStatusMembers;
struct IntfStatusStaticSourceGroupMembers;
struct ClearConfigCollVrfClearConfigMembers;
struct ClearStatusCollVrfClearStatusMembers;

// The notifiee adapter of stream adapter S of entity E.
template <typename E, typename S>
class StatusAttrLogSaNotifiee : public Qel::AttrLogSaNotifiee<typename E::Notifiee, S> {
 public:
  using Qel::AttrLogSaNotifiee<typename E::Notifiee, S>::AttrLogSaNotifiee;

 protected:
  template <typename... A>
  void forward(void (S::*handler)(A...), A... args) {
    if (this->reactor_) (this->reactor_->*handler)(args...);
  }
};

template <typename E, typename S>
void StatusAttrLogSaBase<E, S>::handleAttrDeserialization(Qel::AttributeId attrId, DeserializationOptions options,
                                                          unsigned int n, Qel::Ptr<In> const& in) {
  IsActiveAnchor anchor;
  Qel::Ptr<In> const input = deserializationInput(attrId, in, anchor);
  if (!input) return;
  Qel::Ptr<Qel::NboAttrLog::FlowIn> const hold = demuxer() ? demuxer()->flowIn(entityId()) : nullptr;
  if (attrId == Qel::NboAttrLog::syncModeAttrId) {
    handleAttrDeserializationSyncMode(input);
  } else if (!applyScalar(attrId, input, !in) && !applyMember(attrId, input, !in)) {
    doBaseQelNboAttrLogSaMsg(attrId, options, n, in);
  }
}

// ---- StaticSourceGroup ----

class StaticSourceGroup::QelNboAttrLogSa : public StatusAttrLogSaBase<StaticSourceGroup, QelNboAttrLogSa> {
 public:
  using SaBase = StatusAttrLogSaBase<StaticSourceGroup, QelNboAttrLogSa>;
  class FlowOut : public StatusAttrLogSaFlowOut<QelNboAttrLogSa> {
   public:
    using StatusAttrLogSaFlowOut::StatusAttrLogSaFlowOut;
    void qelIsRefCountDirtyIs(bool on) { qelDirtyBitIs(0x2, on); }
  };
  class QelNboAttrLogSaAdapter_;
  static Qel::SaAttrTable const& saTable();

  QelNboAttrLogSa(Flags const& flags, Qel::Ptr<StaticSourceGroup> const& entity, unsigned int word,
                  Qel::Ptr<Out> const& out, Qel::PtrInterface* owner);
  ~QelNboAttrLogSa() override;

  void freeResyncState(Qel::Ptr<Qel::NboAttrLog::FlowOut> const&) override {}
  void doSerializeOrphan() override;

  virtual void onRefCount() { sendScalar(refCountAttrId); }

 protected:
  void writeScalar(Qel::Ptr<Out> const& out, Qel::AttributeId id) override;
  bool applyScalar(Qel::AttributeId id, Qel::Ptr<In> const& in, bool applying) override;
};

class StaticSourceGroup::QelNboAttrLogSa::QelNboAttrLogSaAdapter_
    : public StatusAttrLogSaNotifiee<StaticSourceGroup, StaticSourceGroup::QelNboAttrLogSa> {
 public:
  using StatusAttrLogSaNotifiee::StatusAttrLogSaNotifiee;
  ~QelNboAttrLogSaAdapter_() override;
  static Qel::Ptr<QelNboAttrLogSaAdapter_> QelNboAttrLogSaAdapter_Is(Qel::Ptr<StaticSourceGroup> const& entity,
                                                                     StaticSourceGroup::QelNboAttrLogSa* reactor);
  void onRefCount() override { forward(&QelNboAttrLogSa::onRefCount); }
};

// ---- IntfStatus ----

class IntfStatus::QelNboAttrLogSa
    : public Qel::AttrLogSaMembers<StatusAttrLogSaBase<IntfStatus, IntfStatus::QelNboAttrLogSa>,
                                   IntfStatusStaticSourceGroupMembers, SourceGroup, StaticSourceGroup,
                                   StaticSourceGroup::QelNboAttrLogSa> {
 public:
  using SaBase = AttrLogSaMembers;
  class FlowOut : public StatusAttrLogSaCollFlowOut<QelNboAttrLogSa, SourceGroup, staticSourceGroupAttrId> {
   public:
    using StatusAttrLogSaCollFlowOut::StatusAttrLogSaCollFlowOut;
    void qelIsEnabledDirtyIs(bool on) { qelDirtyBitIs(0x2, on); }
    void qelStaticSourceGroupHasSyncedIs(bool on) { qelDirtyBitIs(0x4, on); }
    void qelIsStaticSourceGroupDirtyIs(SourceGroup const& key, bool on) {
      on ? (void)memberDirtyKeys().insert(key) : (void)memberDirtyKeys().erase(key);
    }
    void qelIsStaticSourceGroupDirtyDel(SourceGroup const& key) { memberDirtyKeys().erase(key); }
  };
  class QelNboAttrLogSaAdapter_;
  static Qel::SaAttrTable const& saTable();

  QelNboAttrLogSa(Flags const& flags, Qel::Ptr<IntfStatus> const& entity, unsigned int word, Qel::Ptr<Out> const& out,
                  Qel::PtrInterface* owner);
  ~QelNboAttrLogSa() override;

  void freeResyncState(Qel::Ptr<Qel::NboAttrLog::FlowOut> const& flowOut) override;
  void doSerializeOrphan() override;

  virtual void onEnabled() { sendScalar(enabledAttrId); }
  IGMP_STATUS_MEMBER_OPS(StaticSourceGroup, staticSourceGroup, StaticSourceGroup, SourceGroup const&)

 protected:
  void writeScalar(Qel::Ptr<Out> const& out, Qel::AttributeId id) override;
  bool applyScalar(Qel::AttributeId id, Qel::Ptr<In> const& in, bool applying) override;
  void onMember(Qel::AttributeId attrId, void* key) override;
};

class IntfStatus::QelNboAttrLogSa::QelNboAttrLogSaAdapter_
    : public StatusAttrLogSaNotifiee<IntfStatus, IntfStatus::QelNboAttrLogSa> {
 public:
  using StatusAttrLogSaNotifiee::StatusAttrLogSaNotifiee;
  ~QelNboAttrLogSaAdapter_() override;
  static Qel::Ptr<QelNboAttrLogSaAdapter_> QelNboAttrLogSaAdapter_Is(Qel::Ptr<IntfStatus> const& entity,
                                                                     IntfStatus::QelNboAttrLogSa* reactor);
  void onEnabled() override { forward(&QelNboAttrLogSa::onEnabled); }
  void onStaticSourceGroup(SourceGroup const& key) override {
    if (reactor_) reactor_->onStaticSourceGroup(key);
  }
};

// ---- Status ----

class Status::QelNboAttrLogSa
    : public Qel::AttrLogSaMembers<StatusAttrLogSaBase<Status, Status::QelNboAttrLogSa>, StatusIntfStatusMembers,
                                   Velto::IntfId, IntfStatus, IntfStatus::QelNboAttrLogSa> {
 public:
  using SaBase = AttrLogSaMembers;
  class FlowOut : public StatusAttrLogSaCollFlowOut<QelNboAttrLogSa, Velto::IntfId, intfStatusAttrId> {
   public:
    using StatusAttrLogSaCollFlowOut::StatusAttrLogSaCollFlowOut;
    void qelIntfStatusHasSyncedIs(bool on) { qelDirtyBitIs(0x2, on); }
    void qelIsIntfStatusDirtyIs(Velto::IntfId key, bool on) {
      on ? (void)memberDirtyKeys().insert(key) : (void)memberDirtyKeys().erase(key);
    }
    void qelIsIntfStatusDirtyDel(Velto::IntfId key) { memberDirtyKeys().erase(key); }
  };
  class QelNboAttrLogSaAdapter_;
  static Qel::SaAttrTable const& saTable();

  QelNboAttrLogSa(Flags const& flags, Qel::Ptr<Status> const& entity, unsigned int word, Qel::Ptr<Out> const& out,
                  Qel::PtrInterface* owner);
  ~QelNboAttrLogSa() override;

  void freeResyncState(Qel::Ptr<Qel::NboAttrLog::FlowOut> const& flowOut) override;
  void doSerializeOrphan() override;

  IGMP_STATUS_MEMBER_OPS(IntfStatus, intfStatus, IntfStatus, Velto::IntfId)

 protected:
  void writeScalar(Qel::Ptr<Out> const&, Qel::AttributeId) override {}
  void onMember(Qel::AttributeId attrId, void* key) override;
};

class Status::QelNboAttrLogSa::QelNboAttrLogSaAdapter_
    : public StatusAttrLogSaNotifiee<Status, Status::QelNboAttrLogSa> {
 public:
  using StatusAttrLogSaNotifiee::StatusAttrLogSaNotifiee;
  ~QelNboAttrLogSaAdapter_() override;
  static Qel::Ptr<QelNboAttrLogSaAdapter_> QelNboAttrLogSaAdapter_Is(Qel::Ptr<Status> const& entity,
                                                                     Status::QelNboAttrLogSa* reactor);
  void onIntfStatus(Velto::IntfId key) override { forward(&QelNboAttrLogSa::onIntfStatus, key); }
};

// ---- ClearConfig ----

class ClearConfig::QelNboAttrLogSa : public StatusAttrLogSaBase<ClearConfig, QelNboAttrLogSa> {
 public:
  using SaBase = StatusAttrLogSaBase<ClearConfig, QelNboAttrLogSa>;
  class FlowOut : public StatusAttrLogSaFlowOut<QelNboAttrLogSa> {
   public:
    using StatusAttrLogSaFlowOut::StatusAttrLogSaFlowOut;
    void qelIsGAddrToClearDirtyIs(bool on) { qelDirtyBitIs(0x2, on); }
    void qelIsIntfIdToClearDirtyIs(bool on) { qelDirtyBitIs(0x4, on); }
    void qelIsClearGrpRequestTimeDirtyIs(bool on) { qelDirtyBitIs(0x8, on); }
    void qelIsClearStatsRequestTimeDirtyIs(bool on) { qelDirtyBitIs(0x10, on); }
  };
  class QelNboAttrLogSaAdapter_;
  static Qel::SaAttrTable const& saTable();

  QelNboAttrLogSa(Flags const& flags, Qel::Ptr<ClearConfig> const& entity, unsigned int word, Qel::Ptr<Out> const& out,
                  Qel::PtrInterface* owner);
  ~QelNboAttrLogSa() override;

  void freeResyncState(Qel::Ptr<Qel::NboAttrLog::FlowOut> const&) override {}
  void doSerializeOrphan() override;

  virtual void onGAddrToClear() { sendScalar(gAddrToClearAttrId); }
  virtual void onIntfIdToClear() { sendScalar(intfIdToClearAttrId); }
  virtual void onClearGrpRequestTime() { sendScalar(clearGrpRequestTimeAttrId); }
  virtual void onClearStatsRequestTime() { sendScalar(clearStatsRequestTimeAttrId); }

 protected:
  void writeScalar(Qel::Ptr<Out> const& out, Qel::AttributeId id) override;
  bool applyScalar(Qel::AttributeId id, Qel::Ptr<In> const& in, bool applying) override;
};

class ClearConfig::QelNboAttrLogSa::QelNboAttrLogSaAdapter_
    : public StatusAttrLogSaNotifiee<ClearConfig, ClearConfig::QelNboAttrLogSa> {
 public:
  using StatusAttrLogSaNotifiee::StatusAttrLogSaNotifiee;
  ~QelNboAttrLogSaAdapter_() override;
  static Qel::Ptr<QelNboAttrLogSaAdapter_> QelNboAttrLogSaAdapter_Is(Qel::Ptr<ClearConfig> const& entity,
                                                                     ClearConfig::QelNboAttrLogSa* reactor);
  void onGAddrToClear() override { forward(&QelNboAttrLogSa::onGAddrToClear); }
  void onIntfIdToClear() override { forward(&QelNboAttrLogSa::onIntfIdToClear); }
  void onClearGrpRequestTime() override { forward(&QelNboAttrLogSa::onClearGrpRequestTime); }
  void onClearStatsRequestTime() override { forward(&QelNboAttrLogSa::onClearStatsRequestTime); }
};

// ---- ClearConfigColl ----

class ClearConfigColl::QelNboAttrLogSa
    : public Qel::AttrLogSaMembers<StatusAttrLogSaBase<ClearConfigColl, ClearConfigColl::QelNboAttrLogSa>,
                                   ClearConfigCollVrfClearConfigMembers, L3::VrfName, ClearConfig, ClearConfig::QelNboAttrLogSa> {
 public:
  using SaBase = AttrLogSaMembers;
  class FlowOut : public StatusAttrLogSaCollFlowOut<QelNboAttrLogSa, L3::VrfName, vrfClearConfigAttrId> {
   public:
    using StatusAttrLogSaCollFlowOut::StatusAttrLogSaCollFlowOut;
    void qelVrfClearConfigHasSyncedIs(bool on) { qelDirtyBitIs(0x2, on); }
    void qelIsVrfClearConfigDirtyIs(L3::VrfName const& key, bool on) {
      on ? (void)memberDirtyKeys().insert(key) : (void)memberDirtyKeys().erase(key);
    }
    void qelIsVrfClearConfigDirtyDel(L3::VrfName const& key) { memberDirtyKeys().erase(key); }
  };
  class QelNboAttrLogSaAdapter_;
  static Qel::SaAttrTable const& saTable();

  QelNboAttrLogSa(Flags const& flags, Qel::Ptr<ClearConfigColl> const& entity, unsigned int word,
                  Qel::Ptr<Out> const& out, Qel::PtrInterface* owner);
  ~QelNboAttrLogSa() override;

  void freeResyncState(Qel::Ptr<Qel::NboAttrLog::FlowOut> const& flowOut) override;
  void doSerializeOrphan() override;

  IGMP_STATUS_MEMBER_OPS(ClearConfig, vrfClearConfig, VrfClearConfig, L3::VrfName)

 protected:
  void writeScalar(Qel::Ptr<Out> const&, Qel::AttributeId) override {}
  void onMember(Qel::AttributeId attrId, void* key) override;
};

class ClearConfigColl::QelNboAttrLogSa::QelNboAttrLogSaAdapter_
    : public StatusAttrLogSaNotifiee<ClearConfigColl, ClearConfigColl::QelNboAttrLogSa> {
 public:
  using StatusAttrLogSaNotifiee::StatusAttrLogSaNotifiee;
  ~QelNboAttrLogSaAdapter_() override;
  static Qel::Ptr<QelNboAttrLogSaAdapter_> QelNboAttrLogSaAdapter_Is(Qel::Ptr<ClearConfigColl> const& entity,
                                                                     ClearConfigColl::QelNboAttrLogSa* reactor);
  void onVrfClearConfig(L3::VrfName key) override {
    if (reactor_) reactor_->onVrfClearConfig(key);
  }
};

// ---- ClearStatus ----

class ClearStatus::QelNboAttrLogSa : public StatusAttrLogSaBase<ClearStatus, QelNboAttrLogSa> {
 public:
  using SaBase = StatusAttrLogSaBase<ClearStatus, QelNboAttrLogSa>;
  class FlowOut : public StatusAttrLogSaFlowOut<QelNboAttrLogSa> {
   public:
    using StatusAttrLogSaFlowOut::StatusAttrLogSaFlowOut;
    void qelIsLastGrpClearTimeDirtyIs(bool on) { qelDirtyBitIs(0x2, on); }
    void qelIsLastStatsClearTimeDirtyIs(bool on) { qelDirtyBitIs(0x4, on); }
  };
  class QelNboAttrLogSaAdapter_;
  static Qel::SaAttrTable const& saTable();

  QelNboAttrLogSa(Flags const& flags, Qel::Ptr<ClearStatus> const& entity, unsigned int word, Qel::Ptr<Out> const& out,
                  Qel::PtrInterface* owner);
  ~QelNboAttrLogSa() override;

  void freeResyncState(Qel::Ptr<Qel::NboAttrLog::FlowOut> const&) override {}
  void doSerializeOrphan() override;

  virtual void onLastGrpClearTime() { sendScalar(lastGrpClearTimeAttrId); }
  virtual void onLastStatsClearTime() { sendScalar(lastStatsClearTimeAttrId); }

 protected:
  void writeScalar(Qel::Ptr<Out> const& out, Qel::AttributeId id) override;
  bool applyScalar(Qel::AttributeId id, Qel::Ptr<In> const& in, bool applying) override;
};

class ClearStatus::QelNboAttrLogSa::QelNboAttrLogSaAdapter_
    : public StatusAttrLogSaNotifiee<ClearStatus, ClearStatus::QelNboAttrLogSa> {
 public:
  using StatusAttrLogSaNotifiee::StatusAttrLogSaNotifiee;
  ~QelNboAttrLogSaAdapter_() override;
  static Qel::Ptr<QelNboAttrLogSaAdapter_> QelNboAttrLogSaAdapter_Is(Qel::Ptr<ClearStatus> const& entity,
                                                                     ClearStatus::QelNboAttrLogSa* reactor);
  void onLastGrpClearTime() override { forward(&QelNboAttrLogSa::onLastGrpClearTime); }
  void onLastStatsClearTime() override { forward(&QelNboAttrLogSa::onLastStatsClearTime); }
};

// ---- ClearStatusColl ----

class ClearStatusColl::QelNboAttrLogSa
    : public Qel::AttrLogSaMembers<StatusAttrLogSaBase<ClearStatusColl, ClearStatusColl::QelNboAttrLogSa>,
                                   ClearStatusCollVrfClearStatusMembers, L3::VrfName, ClearStatus, ClearStatus::QelNboAttrLogSa> {
 public:
  using SaBase = AttrLogSaMembers;
  class FlowOut : public StatusAttrLogSaCollFlowOut<QelNboAttrLogSa, L3::VrfName, vrfClearStatusAttrId> {
   public:
    using StatusAttrLogSaCollFlowOut::StatusAttrLogSaCollFlowOut;
    void qelVrfClearStatusHasSyncedIs(bool on) { qelDirtyBitIs(0x2, on); }
    void qelIsVrfClearStatusDirtyIs(L3::VrfName const& key, bool on) {
      on ? (void)memberDirtyKeys().insert(key) : (void)memberDirtyKeys().erase(key);
    }
    void qelIsVrfClearStatusDirtyDel(L3::VrfName const& key) { memberDirtyKeys().erase(key); }
  };
  class QelNboAttrLogSaAdapter_;
  static Qel::SaAttrTable const& saTable();

  QelNboAttrLogSa(Flags const& flags, Qel::Ptr<ClearStatusColl> const& entity, unsigned int word,
                  Qel::Ptr<Out> const& out, Qel::PtrInterface* owner);
  ~QelNboAttrLogSa() override;

  void freeResyncState(Qel::Ptr<Qel::NboAttrLog::FlowOut> const& flowOut) override;
  void doSerializeOrphan() override;

  IGMP_STATUS_MEMBER_OPS(ClearStatus, vrfClearStatus, VrfClearStatus, L3::VrfName)

 protected:
  void writeScalar(Qel::Ptr<Out> const&, Qel::AttributeId) override {}
  void onMember(Qel::AttributeId attrId, void* key) override;
};

class ClearStatusColl::QelNboAttrLogSa::QelNboAttrLogSaAdapter_
    : public StatusAttrLogSaNotifiee<ClearStatusColl, ClearStatusColl::QelNboAttrLogSa> {
 public:
  using StatusAttrLogSaNotifiee::StatusAttrLogSaNotifiee;
  ~QelNboAttrLogSaAdapter_() override;
  static Qel::Ptr<QelNboAttrLogSaAdapter_> QelNboAttrLogSaAdapter_Is(Qel::Ptr<ClearStatusColl> const& entity,
                                                                     ClearStatusColl::QelNboAttrLogSa* reactor);
  void onVrfClearStatus(L3::VrfName key) override {
    if (reactor_) reactor_->onVrfClearStatus(key);
  }
};

IGMP_ATTRLOG_MEMBERS_SPEC(StatusIntfStatusMembers, Status, IntfStatus, Velto::IntfId, intfStatus, IntfStatus, intfId,
                         Velto::IntfId(&in, Qel::StreamBogon::count))
IGMP_ATTRLOG_MEMBERS_SPEC(IntfStatusStaticSourceGroupMembers, IntfStatus, StaticSourceGroup, SourceGroup,
                         staticSourceGroup, StaticSourceGroup, sourceGroup, SourceGroup(&in, Qel::StreamBogon::count))
// A VRF name over 100 bytes raises "VrfName::bytes > VrfName::maxLength not
// allowed" as it is read, before anything is applied.
IGMP_ATTRLOG_MEMBERS_SPEC(ClearConfigCollVrfClearConfigMembers, ClearConfigColl, ClearConfig, L3::VrfName,
                         vrfClearConfig, VrfClearConfig, vrfName, L3::VrfName(in.nextString()))
IGMP_ATTRLOG_MEMBERS_SPEC(ClearStatusCollVrfClearStatusMembers, ClearStatusColl, ClearStatus, L3::VrfName,
                         vrfClearStatus, VrfClearStatus, vrfName, L3::VrfName(in.nextString()))

}  // namespace Routing::Igmp

// The attribute-log hooks of the type descriptors: each makes a new,
// unattached entity of its type from the identity next on the log.
#define IGMP_STATUS_ATTRLOG_HOOK(Type)                                                                                \
  namespace _qel_Routing_Igmp_##Type {                                                                                \
    Qel::Ptr<Qel::Entity> newEntityForAttrLog(Qel::Ptr<Qel::NboAttrLog::In> const& in,                                \
                                              Qel::PtrInterface::NotifieeConst::Qel_BitSet flags, unsigned int word); \
  }
IGMP_STATUS_ATTRLOG_HOOK(Status)
IGMP_STATUS_ATTRLOG_HOOK(IntfStatus)
IGMP_STATUS_ATTRLOG_HOOK(StaticSourceGroup)
IGMP_STATUS_ATTRLOG_HOOK(ClearConfigColl)
IGMP_STATUS_ATTRLOG_HOOK(ClearConfig)
IGMP_STATUS_ATTRLOG_HOOK(ClearStatusColl)
IGMP_STATUS_ATTRLOG_HOOK(ClearStatus)
#undef IGMP_STATUS_ATTRLOG_HOOK

// The hooks of the four collection owners: a member of the collection
// (named "intfStatus", "staticSourceGroup", "vrfClearConfig",
// "vrfClearStatus") is taken up by its parent's adapter on `out`, which
// announces it; another name goes to the base type's hook; a member whose
// parent has no adapter on `out` is left alone.
#define IGMP_STATUS_CHILD_HOOK(Type)                                                                             \
  namespace _qel_Routing_Igmp_##Type {                                                                           \
    void childAttrLogIs(Qel::QelType const* type, char const* attrName, Qel::Ptr<Qel::PtrInterface> const& child, \
                        Qel::Ptr<Qel::NboAttrLog::Out> const& out);                                              \
  }
IGMP_STATUS_CHILD_HOOK(Status)
IGMP_STATUS_CHILD_HOOK(IntfStatus)
IGMP_STATUS_CHILD_HOOK(ClearConfigColl)
IGMP_STATUS_CHILD_HOOK(ClearStatusColl)
#undef IGMP_STATUS_CHILD_HOOK
