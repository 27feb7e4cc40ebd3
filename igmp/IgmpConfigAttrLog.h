// The attribute-log stream adapters of the IGMP configuration entities:
// Routing::Igmp::IntfConfig::QelNboAttrLogSa and
// Routing::Igmp::Config::QelNboAttrLogSa, each with its notifiee adapter
// (QelNboAttrLogSaAdapter_, registered with the entity) and its flow-out
// (FlowOut, one dirty bit per scalar or owned child, one has-synced bit per
// collection).
//
// An adapter binds one entity to one output log. Every change of a streamed
// scalar is written at once as one message carrying the value the entity
// holds then, or, when the log has no room, marked dirty in the flow-out,
// whose walk (handleAttrFlowOut) later resends the dirty attributes in
// ascending attribute id with their values of that time, stopping wherever
// the connection asks and resuming there. A change being applied from the
// peer is not echoed; a local change of another attribute, or of another
// member of the collection being applied, made meanwhile is sent as usual
// (Qel::AttrLogSa::sendGate). Incoming scalar changes are applied through
// the entity's setters under the adapter's active mark.
//
// Collections, entity members and owned children are announced and walked
// by hooks (onIntfConfig, onStaticJoinAcl, onStaticJoinSourceGroup,
// onGmpQuerierConfig, onServiceAclTypeVrfMap and the base's
// collectionFlowOut / ownedChildFlowOut). A value-collection member travels
// (through Qel/AttrLogSaValues.h, which the platform's service ACL map uses
// too) as one record (+id: key and value; -id: key) or, when the log has no
// room, as a dirty key of the flow-out; the walk of a collection is a full pass
// bracketed by start and end transaction markers, resumable at a bookmarked
// key, then a pass over the dirty keys. At the receiving end a start marker
// marks every local node and an end marker deletes the nodes the peer did
// not send again, without echo.
//
// Config's entity members (intfConfig, 258) stream through the members
// layer that the status and clear collections use too
// (igmp/runtime/AttrLogSaMembers.h): each member has its own adapter on the
// Config's log, announced there with its key and entity id and removed by
// key, with the same walk, dirty keys, incoming records and sweep.
//
// Owned children (IntfConfig.gmpQuerierConfig 269, Config.serviceAclTypeVrfMap
// 260) have adapters of their own type's class on the parent's log, owned by
// the child entity's adapter list: the parent's handler announces the child
// {parent id, +id, 1, 0, 151, 0} with its name and the child adapter's entity
// id, or writes the removal {parent id, -id, 0, 0, 0, 0} when the child was
// cleared. Replacing a child by one of another name announces the new child
// only; the peer's setter replaces the old one there. A child from the peer
// is set by name and its adapter bound to the peer's entity id; remounting
// the parent takes the child's adapter off the log. The child's adapter then
// streams the child's own settings (the querier's values, the service ACL
// map's entries) under its entity id, as the parent's adapter streams its
// own.
//
// Thread safety: none; adapters belong to their entity's thread.
#pragma once

#include <set>

#include "Qel/Demuxer.h"
#include "Qel/FlowOut.h"
#include "igmp/IgmpConfigEntities.h"
#include "Qel/AttrLogSa.h"
#include "igmp/runtime/AttrLogSaMembers.h"

namespace Routing::Igmp {

class IntfConfig::QelNboAttrLogSa : public Qel::AttrLogSa {
 public:
  class FlowOut : public Qel::AttrLogSaFlowOut {
   public:
    FlowOut(Qel::Ptr<Out> const& out, Qel::Ptr<Qel::StreamAdapter> const& adapter, Qel::ConnectDesc const& desc,
            bool flag, Qel::AttributeId start);
    ~FlowOut() override;
    void qelIsEnabledDirtyIs(bool on) { qelDirtyBitIs(0x2, on); }
    void qelIsImplicitlyEnabledDirtyIs(bool on) { qelDirtyBitIs(0x4, on); }
    void qelIsVersionDefaultDirtyIs(bool on) { qelDirtyBitIs(0x8, on); }
    void qelIsLastMemberQueryCountDefaultDirtyIs(bool on) { qelDirtyBitIs(0x10, on); }
    void qelIsLastMemberQueryIntervalDefaultDirtyIs(bool on) { qelDirtyBitIs(0x20, on); }
    void qelIsQueryResponseIntervalDefaultDirtyIs(bool on) { qelDirtyBitIs(0x40, on); }
    void qelIsQueryIntervalDefaultDirtyIs(bool on) { qelDirtyBitIs(0x80, on); }
    void qelIsStartupQueryCountDefaultDirtyIs(bool on) { qelDirtyBitIs(0x100, on); }
    void qelIsStartupQueryIntervalDefaultDirtyIs(bool on) { qelDirtyBitIs(0x200, on); }
    void qelIsGmpQuerierConfigDirtyIs(bool on) { qelDirtyBitIs(0x400, on); }
    void qelStaticJoinAclHasSyncedIs(bool on) { qelDirtyBitIs(0x800, on); }
    bool qelStaticJoinAclHasSynced() const { return qelDirtyBit(0x800); }
    void qelStaticJoinSourceGroupHasSyncedIs(bool on) { qelDirtyBitIs(0x1000, on); }
    bool qelStaticJoinSourceGroupHasSynced() const { return qelDirtyBit(0x1000); }
    void qelIsRouterAlertConfigOptionDirtyIs(bool on) { qelDirtyBitIs(0x2000, on); }

    // The value-collection keys whose current state (present with its
    // value, or removed) is owed to the peer, in key order.
    void qelIsStaticJoinAclDirtyIs(Qel::String const& key, bool on) { keyDirtyIs(staticJoinAclDirty_, key, on); }
    bool qelIsStaticJoinAclDirtyDel(Qel::String const& key) { return staticJoinAclDirty_.erase(key) != 0; }
    std::set<Qel::String> const& qelStaticJoinAclDirtyKeys() const { return staticJoinAclDirty_; }
    std::set<Qel::String>& qelStaticJoinAclDirtyKeys() { return staticJoinAclDirty_; }
    void qelIsStaticJoinSourceGroupDirtyIs(SourceGroup const& key, bool on) {
      keyDirtyIs(staticJoinSourceGroupDirty_, key, on);
    }
    bool qelIsStaticJoinSourceGroupDirtyDel(SourceGroup const& key) {
      return staticJoinSourceGroupDirty_.erase(key) != 0;
    }
    std::set<SourceGroup> const& qelStaticJoinSourceGroupDirtyKeys() const { return staticJoinSourceGroupDirty_; }
    std::set<SourceGroup>& qelStaticJoinSourceGroupDirtyKeys() { return staticJoinSourceGroupDirty_; }

   protected:
    bool hasDirtyKeys(Qel::AttributeId id) const override {
      return (id == IntfConfig::staticJoinAclAttrId && !staticJoinAclDirty_.empty()) ||
             (id == IntfConfig::staticJoinSourceGroupAttrId && !staticJoinSourceGroupDirty_.empty());
    }

   private:
    template <typename K>
    static void keyDirtyIs(std::set<K>& keys, K const& key, bool on) {
      on ? (void)keys.insert(key) : (void)keys.erase(key);
    }

    std::set<Qel::String> staticJoinAclDirty_;
    std::set<SourceGroup> staticJoinSourceGroupDirty_;
  };
  class QelNboAttrLogSaAdapter_;

  QelNboAttrLogSa(Flags const& flags, Qel::Ptr<IntfConfig> const& entity, unsigned int word,
                  Qel::Ptr<Out> const& out, Qel::PtrInterface* owner);
  ~QelNboAttrLogSa() override;
  // A new adapter (no lookup), notification on.
  static Qel::Ptr<QelNboAttrLogSa> QelNboAttrLogSaIs(Flags const& flags, Qel::Ptr<IntfConfig> const& entity,
                                                     unsigned int word, Qel::Ptr<Out> const& out,
                                                     Qel::PtrInterface* owner);

  Qel::Ptr<IntfConfig> notifier() const { return Qel::Ptr<IntfConfig>(entity()); }
  IntfConfig* entity() const;
  Qel::Entity const* qelNotifierEntity() const override { return entity(); }
  Qel::Entity* qelNotifierEntity() override { return entity(); }
  Qel::Ptr<FlowOut> flowOut() const;

  void freeResyncState(Qel::Ptr<Qel::NboAttrLog::FlowOut> const& flowOut) override;
  void doSerializeOrphan() override;
  void handleAttrDeserialization(Qel::AttributeId attrId, DeserializationOptions options, unsigned int n,
                                 Qel::Ptr<In> const& in) override;
  Qel::Ptr<Qel::NboAttrLog::FlowOut> flowOutIs(Qel::Ptr<Out> const& out, Qel::ConnectDesc const& desc, bool flag,
                                               Qel::AttributeId start) override;
  Qel::Ptr<Qel::StreamAdapter> cloneSa() override;

  // The handlers, one per streamed attribute in id order.
  virtual void onEnabled() { sendScalar(enabledAttrId); }
  virtual void onImplicitlyEnabled() { sendScalar(implicitlyEnabledAttrId); }
  virtual void onVersionDefault() { sendScalar(versionDefaultAttrId); }
  virtual void onLastMemberQueryCountDefault() { sendScalar(lastMemberQueryCountDefaultAttrId); }
  virtual void onLastMemberQueryIntervalDefault() { sendScalar(lastMemberQueryIntervalDefaultAttrId); }
  virtual void onQueryResponseIntervalDefault() { sendScalar(queryResponseIntervalDefaultAttrId); }
  virtual void onQueryIntervalDefault() { sendScalar(queryIntervalDefaultAttrId); }
  virtual void onStartupQueryCountDefault() { sendScalar(startupQueryCountDefaultAttrId); }
  virtual void onStartupQueryIntervalDefault() { sendScalar(startupQueryIntervalDefaultAttrId); }
  virtual void onGmpQuerierConfig();
  // The key's current state: its value, or its removal when it is gone.
  virtual void onStaticJoinAcl(Qel::String key);
  virtual void onStaticJoinSourceGroup(SourceGroup const& key);
  virtual void onRouterAlertConfigOption() { sendScalar(routerAlertConfigOptionAttrId); }

  // Incoming transaction markers: the flow-in step; a start marks every
  // node of a value collection (and the querier child's adapter on this
  // log), an end deletes the nodes still marked without echo; then the base.
  void handleAttrTransaction(Qel::AttributeId aid, AttrTransactionType type, unsigned int n) override;

  // Streams one member of a value collection: a +id record with the key and
  // `value`, or (`deleted`: the key is not in the collection) a -id record
  // with the key; or a dirty mark when it cannot go now.
  void qelHandleStaticJoinAclSerializeSing(Qel::String key, bool value, bool deleted);
  void qelHandleStaticJoinSourceGroupSerializeSing(SourceGroup const& key, bool value, bool deleted);
  // The resumable walk of a value collection: a full pass between
  // transaction markers (resuming at a bookmarked key), then the dirty
  // keys. True when nothing more is owed now.
  bool qelHandleStaticJoinAclSerializeColl();
  bool qelHandleStaticJoinSourceGroupSerializeColl();

  // Moves the adapter to `out`, then takes the querier child's adapter off
  // the log this adapter left.
  void doRemountSelf(Qel::Ptr<Out> const& out) override;
  void qelChildAttrLogIs(Qel::AttributeId attrId, Qel::Ptr<Qel::PtrInterface> const& child) override;

  // The querier child's adapter on this adapter's own log (the output
  // argument is not used): made or refreshed, then announced.
  Qel::Ptr<::Gmp::Igmp::QuerierConfig::QelNboAttrLogSa> gmpQuerierConfigNboAttrLogAdapterIs(
      Flags const& flags, Qel::Ptr<::Gmp::Igmp::QuerierConfig> const& child, unsigned int word,
      Qel::Ptr<Out> const& out, Qel::PtrInterface* owner);
  // Always null: the child's adapter is found through the child.
  Qel::Ptr<::Gmp::Igmp::QuerierConfig::QelNboAttrLogSa> gmpQuerierConfigNboAttrLogAdapter(
      ::Gmp::Igmp::QuerierConfig const*) {
    return nullptr;
  }
  Qel::Ptr<::Gmp::Igmp::QuerierConfig::QelNboAttrLogSa const> gmpQuerierConfigNboAttrLogAdapter(
      ::Gmp::Igmp::QuerierConfig const*) const {
    return nullptr;
  }
  // Takes the child's adapter off this adapter's log; returns it, or null.
  // Writes nothing.
  Qel::Ptr<::Gmp::Igmp::QuerierConfig::QelNboAttrLogSa> gmpQuerierConfigNboAttrLogAdapterDel(
      Qel::Ptr<::Gmp::Igmp::QuerierConfig> const& child);

 protected:
  void writeScalar(Qel::Ptr<Out> const& out, Qel::AttributeId id) override;
  void onOwnedChild(Qel::AttributeId) override { onGmpQuerierConfig(); }
  void onMember(Qel::AttributeId attrId, void* key) override;
  bool collectionFlowOut(Qel::AttributeId id) override;

};

class IntfConfig::QelNboAttrLogSa::QelNboAttrLogSaAdapter_
    : public Qel::AttrLogSaNotifiee<IntfConfig::Notifiee, IntfConfig::QelNboAttrLogSa> {
 public:
  using AttrLogSaNotifiee::AttrLogSaNotifiee;
  ~QelNboAttrLogSaAdapter_() override;
  static Qel::Ptr<QelNboAttrLogSaAdapter_> QelNboAttrLogSaAdapter_Is(Qel::Ptr<IntfConfig> const& entity,
                                                                     IntfConfig::QelNboAttrLogSa* reactor);

  void onEnabled() override { forward(&QelNboAttrLogSa::onEnabled); }
  void onImplicitlyEnabled() override { forward(&QelNboAttrLogSa::onImplicitlyEnabled); }
  void onVersionDefault() override { forward(&QelNboAttrLogSa::onVersionDefault); }
  void onLastMemberQueryCountDefault() override { forward(&QelNboAttrLogSa::onLastMemberQueryCountDefault); }
  void onLastMemberQueryIntervalDefault() override { forward(&QelNboAttrLogSa::onLastMemberQueryIntervalDefault); }
  void onQueryResponseIntervalDefault() override { forward(&QelNboAttrLogSa::onQueryResponseIntervalDefault); }
  void onQueryIntervalDefault() override { forward(&QelNboAttrLogSa::onQueryIntervalDefault); }
  void onStartupQueryCountDefault() override { forward(&QelNboAttrLogSa::onStartupQueryCountDefault); }
  void onStartupQueryIntervalDefault() override { forward(&QelNboAttrLogSa::onStartupQueryIntervalDefault); }
  void onGmpQuerierConfig() override { forward(&QelNboAttrLogSa::onGmpQuerierConfig); }
  void onStaticJoinAcl(Qel::String key) override {
    if (reactor_) reactor_->onStaticJoinAcl(key);
  }
  void onStaticJoinSourceGroup(SourceGroup const& key) override {
    if (reactor_) reactor_->onStaticJoinSourceGroup(key);
  }
  void onRouterAlertConfigOption() override { forward(&QelNboAttrLogSa::onRouterAlertConfigOption); }

 private:
  void forward(void (QelNboAttrLogSa::*handler)()) {
    if (reactor_) (reactor_->*handler)();
  }
};

// The description of Config.intfConfig for the members layer, given after
// the adapter.
struct ConfigIntfConfigMembers;

class Config::QelNboAttrLogSa
    : public Qel::AttrLogSaMembers<Qel::AttrLogSa, ConfigIntfConfigMembers, Velto::IntfId, IntfConfig,
                                   IntfConfig::QelNboAttrLogSa> {
 public:
  using SaBase = AttrLogSaMembers;
  class FlowOut : public Qel::AttrLogSaKeysFlowOut<Velto::IntfId, Config::intfConfigAttrId> {
   public:
    FlowOut(Qel::Ptr<Out> const& out, Qel::Ptr<Qel::StreamAdapter> const& adapter, Qel::ConnectDesc const& desc,
            bool flag, Qel::AttributeId start);
    ~FlowOut() override;
    void qelIntfConfigHasSyncedIs(bool on) { qelDirtyBitIs(0x2, on); }
    bool qelIntfConfigHasSynced() const { return qelDirtyBit(0x2); }
    void qelIsReviewLoopQuantumDirtyIs(bool on) { qelDirtyBitIs(0x4, on); }
    void qelIsServiceAclTypeVrfMapDirtyIs(bool on) { qelDirtyBitIs(0x8, on); }
    // The intfConfig members whose current state (present or removed) is
    // owed to the peer.
    void qelIsIntfConfigDirtyIs(Velto::IntfId const& key, bool on) {
      on ? (void)memberDirtyKeys().insert(key) : (void)memberDirtyKeys().erase(key);
    }
    void qelIsIntfConfigDirtyDel(Velto::IntfId const& key) { memberDirtyKeys().erase(key); }
    std::set<Velto::IntfId> const& qelIntfConfigDirtyKeys() const { return memberDirtyKeys(); }
  };
  class QelNboAttrLogSaAdapter_;

  QelNboAttrLogSa(Flags const& flags, Qel::Ptr<Config> const& entity, unsigned int word, Qel::Ptr<Out> const& out,
                  Qel::PtrInterface* owner);
  ~QelNboAttrLogSa() override;

  Qel::Ptr<Config> notifier() const { return Qel::Ptr<Config>(entity()); }
  Config* entity() const;
  Qel::Entity const* qelNotifierEntity() const override { return entity(); }
  Qel::Entity* qelNotifierEntity() override { return entity(); }
  Qel::Ptr<FlowOut> flowOut() const;

  void freeResyncState(Qel::Ptr<Qel::NboAttrLog::FlowOut> const& flowOut) override;
  void doSerializeOrphan() override;
  void handleAttrDeserialization(Qel::AttributeId attrId, DeserializationOptions options, unsigned int n,
                                 Qel::Ptr<In> const& in) override;
  // An incoming transaction marker (or the constructor's or a sync-mode
  // change's step): the flow-in bookkeeping, then for intfConfig the sweep
  // (a start marks every member streamed on this log, an end deletes every
  // member still marked or never streamed here, without telling the peer)
  // and for serviceAclTypeVrfMap the child's mark, then the runtime base.
  void handleAttrTransaction(Qel::AttributeId aid, AttrTransactionType type, unsigned int n) override;
  Qel::Ptr<Qel::NboAttrLog::FlowOut> flowOutIs(Qel::Ptr<Out> const& out, Qel::ConnectDesc const& desc, bool flag,
                                               Qel::AttributeId start) override;
  Qel::Ptr<Qel::StreamAdapter> cloneSa() override;

  // Moves the adapter to `out`, then takes the members' adapters and the
  // service ACL child's adapter off the log this adapter left.
  void doRemountSelf(Qel::Ptr<Out> const& out) override;
  void qelChildAttrLogIs(Qel::AttributeId attrId, Qel::Ptr<Qel::PtrInterface> const& child) override;

  // intfConfig (Qel::AttrLogSaMembers): onIntfConfig(key) streams the
  // key's current state; qelHandleIntfConfigSerializeSing(key, member)
  // writes the member's announcement or (null) its removal now, or marks
  // the key dirty when it cannot go, and while a member from the peer is
  // applied binds its adapter to the peer's entity id instead;
  // qelHandleIntfConfigSerializeColl() is the resumable walk (a full pass
  // between transaction markers, then the dirty keys; true when nothing
  // more is owed now); the child-adapter maker
  // intfConfigNboAttrLogAdapterIs (on this adapter's own log, the output
  // argument is not used), lookup and remover.
  IGMP_ATTRLOG_MEMBER_OPS(IntfConfig, intfConfig, IntfConfig, Velto::IntfId)
  virtual void onReviewLoopQuantum() { sendScalar(reviewLoopQuantumAttrId); }
  virtual void onServiceAclTypeVrfMap();

  // The service ACL child's adapter: maker, lookup (always null), remover,
  // as for intfConfig members.
  Qel::Ptr<Acl::ServiceAclTypeVrfMap::QelNboAttrLogSa> serviceAclTypeVrfMapNboAttrLogAdapterIs(
      Flags const& flags, Qel::Ptr<Acl::ServiceAclTypeVrfMap> const& child, unsigned int word,
      Qel::Ptr<Out> const& out, Qel::PtrInterface* owner);
  Qel::Ptr<Acl::ServiceAclTypeVrfMap::QelNboAttrLogSa> serviceAclTypeVrfMapNboAttrLogAdapter(
      Acl::ServiceAclTypeVrfMap const*) {
    return nullptr;
  }
  Qel::Ptr<Acl::ServiceAclTypeVrfMap::QelNboAttrLogSa const> serviceAclTypeVrfMapNboAttrLogAdapter(
      Acl::ServiceAclTypeVrfMap const*) const {
    return nullptr;
  }
  Qel::Ptr<Acl::ServiceAclTypeVrfMap::QelNboAttrLogSa> serviceAclTypeVrfMapNboAttrLogAdapterDel(
      Qel::Ptr<Acl::ServiceAclTypeVrfMap> const& child);

  // The step of serviceAclTypeVrfMap: a start marks the child's adapter on
  // this log for deletion (its announcement clears the mark again); nothing
  // else, at the end neither: an owned child is never deleted by a
  // transaction.
  void serviceAclTypeVrfMapTransactionIs(AttrTransactionType type);

 protected:
  void writeScalar(Qel::Ptr<Out> const& out, Qel::AttributeId id) override;
  void onOwnedChild(Qel::AttributeId) override { onServiceAclTypeVrfMap(); }
  void onMember(Qel::AttributeId attrId, void* key) override;
};

class Config::QelNboAttrLogSa::QelNboAttrLogSaAdapter_
    : public Qel::AttrLogSaNotifiee<Config::Notifiee, Config::QelNboAttrLogSa> {
 public:
  using AttrLogSaNotifiee::AttrLogSaNotifiee;
  ~QelNboAttrLogSaAdapter_() override;
  static Qel::Ptr<QelNboAttrLogSaAdapter_> QelNboAttrLogSaAdapter_Is(Qel::Ptr<Config> const& entity,
                                                                     Config::QelNboAttrLogSa* reactor);

  void onIntfConfig(Velto::IntfId key) override {
    if (reactor_) reactor_->onIntfConfig(key);
  }
  void onReviewLoopQuantum() override {
    if (reactor_) reactor_->onReviewLoopQuantum();
  }
  void onServiceAclTypeVrfMap() override {
    if (reactor_) reactor_->onServiceAclTypeVrfMap();
  }
};

IGMP_ATTRLOG_MEMBERS_SPEC(ConfigIntfConfigMembers, Config, IntfConfig, Velto::IntfId, intfConfig, IntfConfig, intfId,
                          Velto::IntfId(&in, Qel::StreamBogon::count))

}  // namespace Routing::Igmp

// The attribute-log hooks of the type descriptors.
namespace _qel_Routing_Igmp_Config {
// A new, unattached Config named by the string next on the log.
Qel::Ptr<Qel::Entity> newEntityForAttrLog(Qel::Ptr<Qel::NboAttrLog::In> const& in,
                                          Qel::PtrInterface::NotifieeConst::Qel_BitSet flags, unsigned int word);
// A named child of a streamed Config: its parent's adapter on `out` takes
// it up; another name goes to the base type's hook; a child whose parent
// has no Config adapter on `out` is left alone.
void childAttrLogIs(Qel::QelType const* type, char const* attrName, Qel::Ptr<Qel::PtrInterface> const& child,
                    Qel::Ptr<Qel::NboAttrLog::Out> const& out);
}  // namespace _qel_Routing_Igmp_Config

namespace _qel_Routing_Igmp_IntfConfig {
// A new, unattached IntfConfig of the interface id next on the log.
Qel::Ptr<Qel::Entity> newEntityForAttrLog(Qel::Ptr<Qel::NboAttrLog::In> const& in,
                                          Qel::PtrInterface::NotifieeConst::Qel_BitSet flags, unsigned int word);
void childAttrLogIs(Qel::QelType const* type, char const* attrName, Qel::Ptr<Qel::PtrInterface> const& child,
                    Qel::Ptr<Qel::NboAttrLog::Out> const& out);
}  // namespace _qel_Routing_Igmp_IntfConfig
