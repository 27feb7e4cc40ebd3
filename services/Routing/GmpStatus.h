// Routing::Gmp::Quipu::Status: the group-management program's status entity,
// through which it publishes two shared-memory tables that the IGMP show
// commands read, built on this project's own table templates
// (QelQuipu/QelQuipuMap.h) like the IGMP status entity:
//
//   table        key                                record
//   membership   Routing::Gmp::Quipu::RouteIntfKey  Membership   (52 bytes, Routing/GmpMembership.h)
//   intfStatus   Velto::IntfId                      IntfStatus   (12 bytes, below)
//
// The publishing process opens both tables as writers, a reading process as
// readers or shadows of an entity with the same name and parent path (the
// tables' paths are "<parent's full name>/<entity name>/<table>" once the
// entity has a parent). Until a table is opened a process-local writer
// serves it.
//
//   membershipIs(m) / intfStatusIs(s)      write (new key or overwrite) and
//                                          notify the key
//   membershipDel(key) / intfStatusDel(id) remove and notify the key; the
//                                          removed record, or the default
//                                          record when absent (no notice)
//
// Notifiees (Status::NotifieeConst) hear onMembership(key) and
// onIntfStatus(id) for every change made here or delivered by a reader or
// shadow table, and onMembership() / onIntfStatus() when a table announces
// itself as a whole. Exceptions of the tables' implementations pass
// unchanged (a reader's or shadow's table refuses writes and removals).
//
// IntfStatus: one interface the program runs on: the interface id, whether
// group management is enabled on it (one byte) and three reserved zero bytes,
// so that every byte copied into shared memory is defined. The default record
// (the interface id of the empty name, disabled) marks a missing entry.
//
// Thread safety: none; the entity belongs to its event-loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <type_traits>

#include "Qel/Entity.h"
#include "Qel/MemberRoot.h"
#include "Qel/NotifieeList.h"
#include "Qel/String.h"
#include "QelQuipu/QelQuipuMap.h"
#include "Quipu/Operations.h"
#include "Routing/GmpMembership.h"
#include "Velto/IntfId.h"

namespace Routing::Gmp::Quipu {

class IntfStatus {
 public:
  IntfStatus() = default;
  explicit IntfStatus(Velto::IntfId const& key, bool enabled = false) : key_(key), enabled_(enabled) {}

  Velto::IntfId const& key() const { return key_; }
  bool enabled() const { return enabled_; }
  void enabledIs(bool value) { enabled_ = value; }

  bool operator==(IntfStatus const& other) const { return key_ == other.key_ && enabled_ == other.enabled_; }
  bool operator!=(IntfStatus const& other) const { return !(*this == other); }
  bool operator!() const { return *this == IntfStatus(); }

  static char const* valueTypeName() { return "Routing::Gmp::Quipu::IntfStatus"; }

 private:
  friend struct IntfStatusLayout;
  Velto::IntfId key_;
  bool enabled_ = false;
  [[maybe_unused]] uint8_t reserved_[3] = {};
};

struct IntfStatusLayout {
  static_assert(sizeof(IntfStatus) == 12 && alignof(IntfStatus) == 4);
  static_assert(offsetof(IntfStatus, key_) == 0 && offsetof(IntfStatus, enabled_) == 8 &&
                offsetof(IntfStatus, reserved_) == 9);
  static_assert(std::is_trivially_copyable_v<IntfStatus>);
};

// "Value('Routing::Gmp::Quipu::IntfStatus', ** {'key': <interface>, 'enabled': <bool>})"
Qel::String valueToStrep(IntfStatus const& status);
std::ostream& operator<<(std::ostream& os, IntfStatus const& status);

class Status;

using MembershipValue = QelQuipu::QelQuipuMapValueWrapper<Membership, RouteIntfKey, &Membership::key>;
using IntfStatusValue = QelQuipu::QelQuipuMapValueWrapper<IntfStatus, Velto::IntfId, &IntfStatus::key>;
using MembershipTable =
    QelQuipu::QelQuipuMap<Status, MembershipValue, RouteIntfKey, ::Quipu::Ops<RouteIntfKey, MembershipValue>>;
using IntfStatusTable =
    QelQuipu::QelQuipuMap<Status, IntfStatusValue, Velto::IntfId, ::Quipu::Ops<Velto::IntfId, IntfStatusValue>>;

class Status : public Qel::Entity {
 public:
  class NotifieeConst : public Qel::TypedNotifieeConst<Status> {
   public:
    virtual void onMembership(RouteIntfKey const&) {}
    virtual void onMembership() {}
    virtual void onIntfStatus(Velto::IntfId) {}
    virtual void onIntfStatus() {}
  };

  // Binds both tables; a name that is no safe path component is refused
  // with Dovra::InvalidInitializeException.
  explicit Status(Qel::Name name);
  ~Status() override;

  Qel::NotifieeList* notifieeList() const override { return &notifiees_; }
  Qel::QelType const* fwkType() const override { return &_qelType; }
  Qel::Name name() const override { return name_; }
  void handleParent(Qel::Entity* parent) override;

  void membershipIs(Membership const& membership);
  Membership membershipDel(RouteIntfKey const& key);
  void intfStatusIs(IntfStatus const& status);
  IntfStatus intfStatusDel(Velto::IntfId key);

  // What the tables' callbacks call (and the operations above): every
  // notifiee hears of the key, or of the table as a whole.
  void membershipNotify(RouteIntfKey const& key);
  void membershipNotifyCollection();
  void intfStatusNotify(Velto::IntfId key);
  void intfStatusNotifyCollection();

  static Qel::QelType const _qelType;

 private:
  Qel::Name name_;

 public:
  MembershipTable membership;
  IntfStatusTable intfStatus;

 private:
  mutable Qel::NotifieeList notifiees_;
};

// A new status entity without a parent.
Qel::Ptr<Status> statusFactory(Qel::Name const& name);

}  // namespace Routing::Gmp::Quipu
