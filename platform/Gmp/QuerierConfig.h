// Gmp::Igmp::QuerierConfig: the querier settings of one IGMP interface, an
// entity made from a name and owned by the interface's configuration
// (Routing::Igmp::IntfConfig.gmpQuerierConfig).
//
// Attributes (ids from 258): version (IgmpVersion, 3), queryInterval
// (seconds, 125), maxQueryResponseTime (seconds, 10), lastMemberQueryCount
// (2), lastMemberQueryInterval (seconds, 1), startupQueryCount (2). Setters
// store and notify only on change.
//
// Attribute log: the entity streams as its identity only (its name), through
// its adapter QuerierConfig::QelNboAttrLogSa (Qel/NamedChildSa.h); the
// descriptor is registered at load and makes the entity again from an
// orphan record.
//
// Thread safety: an entity belongs to the thread that runs its notifications.
#pragma once

#include <cstdint>

#include "Gmp/IgmpTypes.h"
#include "Qel/Entity.h"
#include "Qel/NamedChildSa.h"
#include "Qel/NotifieeList.h"

namespace Gmp::Igmp {

class QuerierConfig : public Qel::Entity {
 public:
  class NotifieeConst : public Qel::Entity::NotifieeConst {
   public:
    ~NotifieeConst() override;
    void isRegisteredNotifieeIs(bool registered) override;
    void notifierIs(Qel::Ptr<Qel::PtrInterface const> const& notifier) override;
    QuerierConfig const* notifier() const { return static_cast<QuerierConfig const*>(qelNotifier()); }

    virtual void onVersion() {}
    virtual void onQueryInterval() {}
    virtual void onMaxQueryResponseTime() {}
    virtual void onLastMemberQueryCount() {}
    virtual void onLastMemberQueryInterval() {}
    virtual void onStartupQueryCount() {}
  };
  class Notifiee : public NotifieeConst {};

  explicit QuerierConfig(Qel::Name name);
  ~QuerierConfig() override;

  Qel::NotifieeList* notifieeList() const override { return &notifiees_; }
  void zeroReferencesIs(bool zero) override;
  Qel::QelType const* fwkType() const override { return &_qelType; }
  Qel::Name name() const override { return name_; }
  void nameIsFromBackup(Qel::Name const& name) override { name_ = name; }
  QEL_NAMED_CHILD_ATTRLOG

  IgmpVersion version() const { return version_; }
  void versionIs(IgmpVersion value);
  double queryInterval() const { return queryInterval_; }
  void queryIntervalIs(double value);
  double maxQueryResponseTime() const { return maxQueryResponseTime_; }
  void maxQueryResponseTimeIs(double value);
  uint32_t lastMemberQueryCount() const { return lastMemberQueryCount_; }
  void lastMemberQueryCountIs(uint32_t value);
  double lastMemberQueryInterval() const { return lastMemberQueryInterval_; }
  void lastMemberQueryIntervalIs(double value);
  uint32_t startupQueryCount() const { return startupQueryCount_; }
  void startupQueryCountIs(uint32_t value);

  static Qel::QelType const _qelType;

 private:
  Qel::Name name_;
  IgmpVersion version_ = igmpVersion3;
  double queryInterval_ = 125;
  double maxQueryResponseTime_ = 10;
  uint32_t lastMemberQueryCount_ = 2;
  double lastMemberQueryInterval_ = 1;
  uint32_t startupQueryCount_ = 2;
  mutable Qel::NotifieeList notifiees_;
};

class QuerierConfig::QelNboAttrLogSa : public Qel::NamedChildSaOf<QuerierConfig> {
 public:
  using NamedChildSaOf::NamedChildSaOf;
};

}  // namespace Gmp::Igmp
