// Acl::ServiceAclTypeVrfMap: the ACLs a service applies, an entity made from
// a name (the ACL type it maps, such as "ip") and owned by the IGMP
// configuration root (Routing::Igmp::Config.serviceAclTypeVrfMap). It maps
// each VRF to the name of the ACL applied in it: the keyed collection
// aclName (attribute 258, L3::VrfName to Qel::String, in VRF-name order).
// aclNameIs stores and notifies only a change; aclNameDel removes and
// notifies a present entry; every notification carries the VRF.
//
// Attribute log: the adapter ServiceAclTypeVrfMap::QelNboAttrLogSa (on
// Qel::AttrLogSa and Qel::AttrLogSaValues, as the model's value collections)
// writes each entry as one record, +258 {VRF name, ACL name} or -258 {VRF
// name}, or owes its key in the flow-out when the log has no room; a full
// resend is bracketed by transaction markers, and at the receiving end an
// end marker deletes the entries the peer did not send again, without
// echo. Its parent's adapter announces it by name; streamed alone it
// announces itself with an orphan record (type name, name, entity id).
//
// Reflection: the descriptor's hooks make the entity from its name, read,
// write, delete, count and look up entries, walk them in order and make its
// generic notifiee.
//
// Thread safety: an entity belongs to the thread that runs its notifications.
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "L3/VrfName.h"
#include "Qel/AttrLogSa.h"
#include "Qel/Entity.h"
#include "Qel/NotifieeList.h"
#include "Qel/String.h"

namespace Acl {

class ServiceAclTypeVrfMap : public Qel::Entity {
 public:
  enum AttrId : Qel::AttributeId { aclNameAttrId = 258 };

  class NotifieeConst : public Qel::Entity::NotifieeConst {
   public:
    using NotifierType = ServiceAclTypeVrfMap;
    ~NotifieeConst() override;
    void isRegisteredNotifieeIs(bool registered) override;
    void notifierIs(Qel::Ptr<Qel::PtrInterface const> const& notifier) override;
    ServiceAclTypeVrfMap const* notifier() const { return static_cast<ServiceAclTypeVrfMap const*>(qelNotifier()); }

    virtual void onAclName(L3::VrfName const&) {}
  };
  class Notifiee : public NotifieeConst {};
  class QelNboAttrLogSa;

  // One entry: the ACL name, and the mark by which a transaction's end
  // deletes an entry the peer did not send again.
  struct AclEntry {
    Qel::String aclName;
    mutable bool markedForDeletion = false;
  };
  using AclNameMap = std::map<L3::VrfName, AclEntry>;

  explicit ServiceAclTypeVrfMap(Qel::Name name);
  ~ServiceAclTypeVrfMap() override;

  Qel::NotifieeList* notifieeList() const override { return &notifiees_; }
  void zeroReferencesIs(bool zero) override;
  Qel::QelType const* fwkType() const override { return &_qelType; }
  Qel::Name name() const override { return name_; }
  void nameIsFromBackup(Qel::Name const& name) override { name_ = name; }
  bool qelHasAttrLogInterface() const override { return true; }
  Qel::Ptr<Qel::Entity::QelNboAttrLogSa> qelNboAttrLogSaIs(Qel::PtrInterface::NotifieeConst::Qel_BitSet flags,
                                                           unsigned int word, Qel::Ptr<Qel::NboAttrLog::Out> const& out,
                                                           Qel::PtrInterface* owner) override;
  Qel::Ptr<Qel::Entity::QelNboAttrLogSa> qelNboAttrLogSaDel(Qel::Ptr<Qel::NboAttrLog::Out const> const& out) override;

  // The ACL name of `vrf`; empty when the VRF has no entry.
  Qel::String aclName(L3::VrfName const& vrf) const;
  bool aclNameContains(L3::VrfName const& vrf) const { return aclNames_.count(vrf) != 0; }
  void aclNameIs(L3::VrfName const& vrf, Qel::String const& aclName);
  // The removed entry's ACL name; empty when there was none.
  Qel::String aclNameDel(L3::VrfName const& vrf);
  void aclNameDelAll();
  AclNameMap const& aclNameMap() const { return aclNames_; }
  // Changes whenever an entry is added or removed.
  uint32_t aclNameVersion() const { return version_; }

  static Qel::QelType const _qelType;

 private:
  void notify(L3::VrfName const& vrf);

  Qel::Name name_;
  AclNameMap aclNames_;
  uint32_t version_ = 1;
  mutable Qel::NotifieeList notifiees_;
};

class ServiceAclTypeVrfMap::QelNboAttrLogSa : public Qel::AttrLogSa {
 public:
  // The has-synced bit of aclName (0x2) and the VRFs whose entry is owed.
  class FlowOut : public Qel::AttrLogSaFlowOut {
   public:
    FlowOut(Qel::Ptr<Out> const& out, Qel::Ptr<Qel::StreamAdapter> const& adapter, Qel::ConnectDesc const& desc,
            bool flag, Qel::AttributeId start);
    ~FlowOut() override;
    std::set<L3::VrfName>& qelAclNameDirtyKeys() { return dirty_; }
    std::set<L3::VrfName> const& qelAclNameDirtyKeys() const { return dirty_; }

   protected:
    bool hasDirtyKeys(Qel::AttributeId id) const override { return id == aclNameAttrId && !dirty_.empty(); }

   private:
    std::set<L3::VrfName> dirty_;
  };
  class QelNboAttrLogSaAdapter_;

  QelNboAttrLogSa(Flags const& flags, Qel::Ptr<ServiceAclTypeVrfMap> const& entity, unsigned int word,
                  Qel::Ptr<Out> const& out, Qel::PtrInterface* owner);
  ~QelNboAttrLogSa() override;

  ServiceAclTypeVrfMap* entity() const;
  Qel::Ptr<ServiceAclTypeVrfMap> notifier() const { return Qel::Ptr<ServiceAclTypeVrfMap>(entity()); }
  Qel::Entity const* qelNotifierEntity() const override { return entity(); }
  Qel::Entity* qelNotifierEntity() override { return entity(); }
  Qel::Ptr<FlowOut> flowOut() const;

  Qel::Ptr<Qel::NboAttrLog::FlowOut> flowOutIs(Qel::Ptr<Out> const& out, Qel::ConnectDesc const& desc, bool flag,
                                               Qel::AttributeId start) override;
  void freeResyncState(Qel::Ptr<Qel::NboAttrLog::FlowOut> const& flowOut) override;
  // The orphan record: the type, the entity's name, the entity id.
  void doSerializeOrphan() override;
  void handleAttrDeserialization(Qel::AttributeId attrId, DeserializationOptions options, unsigned int n,
                                 Qel::Ptr<In> const& in) override;
  // The flow-in step, then the sweep of aclName, then the base.
  void handleAttrTransaction(Qel::AttributeId aid, AttrTransactionType type, unsigned int n) override;

  // The entry's current state: its ACL name, or its removal.
  virtual void onAclName(L3::VrfName const& vrf);
  // The resumable walk of aclName; true when nothing more is owed now.
  bool qelHandleAclNameSerializeColl();

 protected:
  void writeScalar(Qel::Ptr<Out> const&, Qel::AttributeId) override {}
  void onMember(Qel::AttributeId attrId, void* key) override;
  bool collectionFlowOut(Qel::AttributeId id) override;
};

}  // namespace Acl

// The reflective hooks of the descriptor.
namespace _qel_Acl_ServiceAclTypeVrfMap {
// A ServiceAclTypeVrfMap made from its one constructor argument, the name.
Qel::Ptr<Qel::GenericIf const> genericIfFromCtorArgs(Qel::QelType const* type, Qel::GenericIf::Args const& args,
                                                     bool flag);
// aclName: 0 read (the ACL name of the VRF at `key`, empty when absent), 1
// write (the ACL name at `args`), 2 delete (the removed ACL name), 3 member
// count, 4 version, 5 contains.
Qel::Ptr<Qel::GenericIf const> genericIfAttributeOp(void* object, bool flag, Qel::GenericIf::AttributeOp const& op,
                                                    void* key, void* args, bool* notHandled);
// Walks of aclName in VRF-name order, from the first entry or at the VRF
// given (the end when it has none).
void* genericIfIterator(void* object, Qel::QelAttr const* attr, Qel::GenericIf::Iterator::IteratorVTable const** table);
void* genericIfIteratorKey(void* object, Qel::QelAttr const* attr, void* key,
                           Qel::GenericIf::Iterator::IteratorVTable const** table);
Qel::Ptr<Qel::PtrInterface::NotifieeConst> genericIfNotifiee(Qel::GenericIf::NotifieeConst* observer);
}  // namespace _qel_Acl_ServiceAclTypeVrfMap
