// Routing::Multicast::Fib::VrfConfig: the multicast-forwarding program's
// per-VRF configuration, as far as the IGMP show commands read it: a named
// root holding one Routing::Multicast::Fib::Vrf per VRF (collection vrf,
// keyed by L3::VrfName), each telling whether multicast routing is enabled
// in that VRF (routingEnabled, false by default).
//
// Attributes (ids from 258): VrfConfig: vrf; Vrf: vrfName (the key),
// routingEnabled. vrf(name) looks a member up without allocating or
// throwing; vrfIs(name) makes it when absent and tells the root's notifiees
// (onVrf(name)); vrfDel(name) takes it out and tells them too; the
// collection's rules are Qel::MemberRoot's. The setter stores and notifies
// only on change, and tells the root's notifiees too (onVrfChanged(name)).
//
// Attribute log: VrfConfig::QelNboAttrLogSa (Qel/MemberRootAttrLog.h)
// streams the root with an orphan record (type name, name, entity id) and
// each VRF as one record, +258 {VRF name, routingEnabled} or -258 {VRF
// name}; the receiving end keeps a replica of the whole root.
//
// Thread safety: an entity belongs to the thread that runs its notifications.
#pragma once

#include "L3/VrfName.h"
#include "Qel/Entity.h"
#include "Qel/MemberRoot.h"
#include "Qel/MemberRootAttrLog.h"
#include "Qel/NotifieeList.h"

namespace Routing::Multicast::Fib {

class Vrf : public Qel::Entity {
 public:
  class NotifieeConst : public Qel::TypedNotifieeConst<Vrf> {
   public:
    virtual void onRoutingEnabled() {}
  };

  explicit Vrf(L3::VrfName vrfName) : vrfName_(std::move(vrfName)) {}
  ~Vrf() override;

  Qel::NotifieeList* notifieeList() const override { return &notifiees_; }
  Qel::QelType const* fwkType() const override { return &_qelType; }

  L3::VrfName const& vrfName() const { return vrfName_; }
  bool routingEnabled() const { return routingEnabled_; }
  void routingEnabledIs(bool value);

  static Qel::QelType const _qelType;

 private:
  L3::VrfName const vrfName_;
  bool routingEnabled_ = false;
  mutable Qel::NotifieeList notifiees_;
};

class VrfConfig;

struct VrfStream {
  using Root = VrfConfig;
  using Key = L3::VrfName;
  using Member = Vrf;
  using Value = bool;  // routingEnabled
  static constexpr Qel::AttributeId attrId = 258;
  static constexpr char const* name = "vrf";
  static Value valueOf(Member const& m) { return m.routingEnabled(); }
  static void apply(Member& m, Value const& v) { m.routingEnabledIs(v); }
  static Key readKey(Qel::NboAttrLog::In& in);
  static Value readValue(Qel::NboAttrLog::In& in);
};

class VrfConfig : public Qel::StreamedMemberRoot<VrfStream> {
 public:
  static constexpr Qel::AttributeId vrfAttrId = 258;

  class NotifieeConst : public MemberRoot::NotifieeConst {
   public:
    using NotifierType = VrfConfig;
    virtual void onVrf(L3::VrfName const&) {}
    virtual void onVrfChanged(L3::VrfName const&) {}

   private:
    void onMember(L3::VrfName const& vrfName) final { onVrf(vrfName); }
    void onMemberChanged(L3::VrfName const& vrfName) final { onVrfChanged(vrfName); }
  };

  explicit VrfConfig(Qel::Name name) : StreamedMemberRoot(std::move(name), vrfAttrId) {}

  Qel::QelType const* fwkType() const override { return &_qelType; }

  Vrf* vrf(L3::VrfName const& vrfName) const { return member(vrfName); }
  Qel::Ptr<Vrf> vrfIs(L3::VrfName const& vrfName) { return memberIs(vrfName); }
  Qel::Ptr<Vrf> vrfDel(L3::VrfName const& vrfName) { return memberDel(vrfName); }
  uint32_t vrfCount() const { return members(); }

  static Qel::QelType const _qelType;
};

// A new configuration root.
Qel::Ptr<VrfConfig> vrfConfigFactory(Qel::Name const& name);

}  // namespace Routing::Multicast::Fib
