// Test support: watching any entity of the IgmpConfig unit through its
// type's generic notifiee; short ways to write interface ids and source
// groups.
//
//     Watch w(config);            // registered, counted notifiee
//     config->enabledIs(true);
//     EXPECT_EQ(w.take(), Events{"enabled"});
//
// Each change is logged as the attribute's name, with the key's text for
// keyed notifications ("intfConfig('Ethernet1')"). A weak watch holds no
// reference to its entity, so it hears the entity's destructor; it leaves
// the entity's list by itself after `detachAfter` events (it must, before the
// entity is gone, since a weak notifiee cannot leave a dead notifier).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Qel/AllocTrack.h"
#include "Qel/Entity.h"
#include "Qel/GenericIf.h"
#include "Qel/Type.h"
#include "Velto/IntfId.h"
#include "Velto/IpAddr.h"
#include "igmp/IgmpConfigValues.h"

namespace IgmpTest {

using Events = std::vector<std::string>;

class Watch : public Qel::GenericIf::NotifieeConst {
 public:
  explicit Watch(Qel::Entity* entity, bool weak = false, size_t detachAfter = 0) : type_(entity->fwkType()) {
    notifiee_ = type_->genericIfNotifiee(this);
    if (weak) notifiee_->isWeakReferenceIs(true);
    notifiee_->notifierIs(Qel::Ptr<Qel::PtrInterface const>(entity));
    notifiee_->isRegisteredNotifieeIs(true);
    detachAfter_ = detachAfter;
  }
  template <typename E>
  explicit Watch(Qel::Ptr<E> const& entity, bool weak = false, size_t detachAfter = 0)
      : Watch(static_cast<Qel::Entity*>(entity.ptr()), weak, detachAfter) {}
  ~Watch() override = default;

  void onRawAttribute(uint32_t attrId) override { record(name(attrId)); }
  void onRawAttribute(uint32_t attrId, void const* key) override {
    Qel::QelAttr const* const attr = type_->attr(attrId);
    std::string text = name(attrId) + "(";
    if (attr && attr->keyType) text += attr->keyType->genericIf(key)->strRep().stringValue();
    record(text + ")");
  }

  // The events so far, which are then forgotten.
  Events take() { return std::exchange(events_, {}); }
  Events const& events() const { return events_; }
  // Runs at every event, after it is logged.
  void onEventIs(std::function<void(std::string const&)> fn) { onEvent_ = std::move(fn); }
  Qel::PtrInterface::NotifieeConst* notifiee() const { return notifiee_.ptr(); }

 private:
  std::string name(uint32_t attrId) const {
    Qel::QelAttr const* const attr = type_->attr(attrId);
    return attr ? attr->name : "attr" + std::to_string(attrId);
  }
  void record(std::string text) {
    events_.push_back(std::move(text));
    if (onEvent_) onEvent_(events_.back());
    if (detachAfter_ && ++heard_ == detachAfter_) {
      notifiee_->notifierIs(Qel::Ptr<Qel::PtrInterface const>());
    }
  }

  Qel::QelType const* type_;
  Qel::Ptr<Qel::PtrInterface::NotifieeConst> notifiee_;
  Events events_;
  std::function<void(std::string const&)> onEvent_;
  size_t detachAfter_ = 0;
  size_t heard_ = 0;
};

inline Velto::IntfId intf(char const* name) { return Velto::IntfId(Qel::String(name)); }
inline Routing::Igmp::SourceGroup sg(char const* source, char const* group) {
  return Routing::Igmp::SourceGroup(*Velto::IpAddr::parse(source), *Velto::IpAddr::parse(group));
}

// Objects of the runtime still allocated (entities, nodes, strings,
// wrappers), for checks that a scenario leaves nothing behind.
inline int64_t liveObjects() { return Qel::AllocTrackTypeInfo::liveTotal(); }

}  // namespace IgmpTest
