// Ip::Status: the IP program's status of the router's interfaces, as far as
// the IGMP show commands read it: a named root holding one Ip::IntfStatus
// per interface (collection intfStatus, keyed by Velto::IntfId), each with
// the interface's IPv4 address (addr, 0.0.0.0 by default) and the name of
// its VRF (vrfName, empty when the interface carries none).
//
// Attributes (ids from 258): Status: intfStatus; IntfStatus: intfId (the
// key), addr, vrfName. intfStatus(id) looks a member up without allocating
// or throwing; intfStatusIs(id) makes it when absent, intfStatusDel(id)
// takes it out, and either change is told to the root's notifiees
// (onIntfStatus(id)); the collection's rules are Qel::MemberRoot's. Setters
// store and notify only on change, and a member's change is also told to
// the root's notifiees (onIntfStatusChanged(id)).
//
// Attribute log: Status::QelNboAttrLogSa (Qel/MemberRootAttrLog.h) streams
// the root with an orphan record (type name, name, entity id) and each
// interface as one record, +258 {interface id, addr, vrfName} or -258
// {interface id}; the receiving end keeps a replica of the whole root.
//
// Thread safety: an entity belongs to the thread that runs its notifications.
#pragma once

#include "L3/VrfName.h"
#include "Qel/Entity.h"
#include "Qel/MemberRoot.h"
#include "Qel/MemberRootAttrLog.h"
#include "Qel/NotifieeList.h"
#include "Velto/IntfId.h"
#include "Velto/IpAddr.h"

namespace Ip {

class IntfStatus : public Qel::Entity {
 public:
  class NotifieeConst : public Qel::TypedNotifieeConst<IntfStatus> {
   public:
    virtual void onAddr() {}
    virtual void onVrfName() {}
  };

  explicit IntfStatus(Velto::IntfId intfId) : intfId_(intfId) {}
  ~IntfStatus() override;

  Qel::NotifieeList* notifieeList() const override { return &notifiees_; }
  Qel::QelType const* fwkType() const override { return &_qelType; }

  Velto::IntfId intfId() const { return intfId_; }
  Velto::IpAddr addr() const { return addr_; }
  void addrIs(Velto::IpAddr value);
  L3::VrfName const& vrfName() const { return vrfName_; }
  void vrfNameIs(L3::VrfName const& value);

  static Qel::QelType const _qelType;

 private:
  Velto::IntfId const intfId_;
  Velto::IpAddr addr_;
  L3::VrfName vrfName_;
  mutable Qel::NotifieeList notifiees_;
};

class Status;

// The fields of one interface as the attribute log carries them.
struct IntfStatusFields {
  Velto::IpAddr addr;
  L3::VrfName vrfName;
};
Qel::Ptr<Qel::NboAttrLog::Out> const& operator<<(Qel::Ptr<Qel::NboAttrLog::Out> const& out,
                                                 IntfStatusFields const& fields);

struct IntfStatusStream {
  using Root = Status;
  using Key = Velto::IntfId;
  using Member = IntfStatus;
  using Value = IntfStatusFields;
  static constexpr Qel::AttributeId attrId = 258;
  static constexpr char const* name = "intfStatus";
  static Value valueOf(Member const& m) { return {m.addr(), m.vrfName()}; }
  static void apply(Member& m, Value const& v);
  static Key readKey(Qel::NboAttrLog::In& in);
  static Value readValue(Qel::NboAttrLog::In& in);
};

class Status : public Qel::StreamedMemberRoot<IntfStatusStream> {
 public:
  static constexpr Qel::AttributeId intfStatusAttrId = 258;

  class NotifieeConst : public MemberRoot::NotifieeConst {
   public:
    using NotifierType = Status;
    virtual void onIntfStatus(Velto::IntfId) {}
    virtual void onIntfStatusChanged(Velto::IntfId) {}

   private:
    void onMember(Velto::IntfId const& intfId) final { onIntfStatus(intfId); }
    void onMemberChanged(Velto::IntfId const& intfId) final { onIntfStatusChanged(intfId); }
  };

  explicit Status(Qel::Name name) : StreamedMemberRoot(std::move(name), intfStatusAttrId) {}

  Qel::QelType const* fwkType() const override { return &_qelType; }

  IntfStatus* intfStatus(Velto::IntfId const& intfId) const { return member(intfId); }
  Qel::Ptr<IntfStatus> intfStatusIs(Velto::IntfId const& intfId) { return memberIs(intfId); }
  Qel::Ptr<IntfStatus> intfStatusDel(Velto::IntfId const& intfId) { return memberDel(intfId); }
  uint32_t intfStatusCount() const { return members(); }

  static Qel::QelType const _qelType;
};

// A new status root.
Qel::Ptr<Status> statusFactory(Qel::Name const& name);

}  // namespace Ip
