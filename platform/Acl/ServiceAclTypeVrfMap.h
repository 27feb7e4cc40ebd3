// Acl::ServiceAclTypeVrfMap: the service ACL settings of a configuration
// root, an entity made from a name and owned by Routing::Igmp::Config
// (serviceAclTypeVrfMap). It holds the name of the ACL applied to the
// service (attribute 258, "aclName", empty by default).
//
// Thread safety: an entity belongs to the thread that runs its notifications.
#pragma once

#include "Qel/Entity.h"
#include "Qel/NamedChildSa.h"
#include "Qel/NotifieeList.h"
#include "Qel/String.h"

namespace Acl {

class ServiceAclTypeVrfMap : public Qel::Entity {
 public:
  class NotifieeConst : public Qel::Entity::NotifieeConst {
   public:
    ~NotifieeConst() override;
    void isRegisteredNotifieeIs(bool registered) override;
    void notifierIs(Qel::Ptr<Qel::PtrInterface const> const& notifier) override;
    ServiceAclTypeVrfMap const* notifier() const { return static_cast<ServiceAclTypeVrfMap const*>(qelNotifier()); }

    virtual void onAclName() {}
  };
  class Notifiee : public NotifieeConst {};

  explicit ServiceAclTypeVrfMap(Qel::Name name);
  ~ServiceAclTypeVrfMap() override;

  Qel::NotifieeList* notifieeList() const override { return &notifiees_; }
  void zeroReferencesIs(bool zero) override;
  Qel::QelType const* fwkType() const override { return &_qelType; }
  Qel::Name name() const override { return name_; }
  void nameIsFromBackup(Qel::Name const& name) override { name_ = name; }
  QEL_NAMED_CHILD_ATTRLOG

  Qel::String const& aclName() const { return aclName_; }
  void aclNameIs(Qel::String const& value);

  static Qel::QelType const _qelType;

 private:
  Qel::Name name_;
  Qel::String aclName_;
  mutable Qel::NotifieeList notifiees_;
};

class ServiceAclTypeVrfMap::QelNboAttrLogSa : public Qel::NamedChildSaOf<ServiceAclTypeVrfMap> {
 public:
  using NamedChildSaOf::NamedChildSaOf;
};

}  // namespace Acl
