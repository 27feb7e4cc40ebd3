// Gmp::Igmp::QuerierStatus: the querier state of one IGMP interface, an
// entity made without arguments and owned by the interface's status
// (Routing::Igmp::IntfStatus.gmpQuerierStatus). It has no name.
//
// Attributes (ids from 258): state (QuerierState, initial), querierAddr
// (the elected querier, 0.0.0.0), querierVersion (IgmpVersion, 0). Setters
// store and notify only on change.
//
// Thread safety: an entity belongs to the thread that runs its notifications.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "Gmp/IgmpTypes.h"
#include "Qel/Entity.h"
#include "Qel/NotifieeList.h"
#include "Velto/IpAddr.h"

namespace Gmp::Igmp {

class QuerierStatus : public Qel::Entity {
 public:
  enum QuerierState : uint32_t {
    querierStateInitial = 0,
    querierStateQuerier = 1,
    querierStateNonQuerier = 2,
  };

  class NotifieeConst : public Qel::Entity::NotifieeConst {
   public:
    ~NotifieeConst() override;
    void isRegisteredNotifieeIs(bool registered) override;
    void notifierIs(Qel::Ptr<Qel::PtrInterface const> const& notifier) override;
    QuerierStatus const* notifier() const { return static_cast<QuerierStatus const*>(qelNotifier()); }

    virtual void onState() {}
    virtual void onQuerierAddr() {}
    virtual void onQuerierVersion() {}
  };
  class Notifiee : public NotifieeConst {};

  QuerierStatus() = default;
  ~QuerierStatus() override;

  Qel::NotifieeList* notifieeList() const override { return &notifiees_; }
  void zeroReferencesIs(bool zero) override;
  Qel::QelType const* fwkType() const override { return &_qelType; }

  QuerierState state() const { return state_; }
  void stateIs(QuerierState value);
  Velto::IpAddr querierAddr() const { return querierAddr_; }
  void querierAddrIs(Velto::IpAddr value);
  IgmpVersion querierVersion() const { return querierVersion_; }
  void querierVersionIs(IgmpVersion value);

  static Qel::QelType const _qelType;

 private:
  QuerierState state_ = querierStateInitial;
  Velto::IpAddr querierAddr_;
  IgmpVersion querierVersion_ = igmpVersionUnknown;
  mutable Qel::NotifieeList notifiees_;
};

extern Qel::QelType const _qelType_QuerierState;

Qel::String stringValue(QuerierStatus::QuerierState value);
Qel::String valueToStrep(QuerierStatus::QuerierState const& value);
QuerierStatus::QuerierState sequenceToValue(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end,
                                            QuerierStatus::QuerierState*);
std::ostream& operator<<(std::ostream& os, QuerierStatus::QuerierState const& value);

}  // namespace Gmp::Igmp

QEL_ENUM_TYPE_OF(Gmp::Igmp::QuerierStatus::QuerierState, Gmp::Igmp::_qelType_QuerierState);
