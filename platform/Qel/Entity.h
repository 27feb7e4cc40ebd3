// Qel::Entity: the base of every runtime entity (a counted object with a
// name, a parent and attributes described by its type descriptor), and
// Qel::Entity::NotifieeConst, the base of every entity notifiee interface.
//
// Fields after the counted base: the entity flag word (0x88 at
// construction), one spare word, the parent attribute id (136 until the
// entity joins a parent), the parent and the list of attribute-log adapters.
//
// The parent link holds no count. A parent owns its members and children
// (through its collections and child pointers), and detaches each one
// (parentIs(null)) when it lets it go or is destroyed itself; a counted link
// back would keep parent and children alive forever.
//
// The descriptor Qel::Entity::_qelType declares the five attributes every
// entity type inherits, in this order: name 130, fullName 141, parent 138,
// parentAttrName 139, entity 143.
//
// Thread safety: none beyond the counts; an entity belongs to the thread that
// runs its notifications.
#pragma once

#include <cstdint>

#include "Qel/Notifiee.h"
#include "Qel/NotifieeList.h"
#include "Qel/String.h"
#include "Qel/Type.h"

namespace Qel {

class Entity : public PtrInterface {
 public:
  class NotifieeConst;
  // The attribute-log stream adapter base (attribute-log layer).
  class QelNboAttrLogSa;

  static constexpr AttributeId noParentAttrId = 136;
  static constexpr uint32_t initialFlags = 0x88;

  enum InheritedAttrId : uint32_t {
    nameAttrId = 130,
    fullNameAttrId = 141,
    parentAttrIdAttr = 138,
    parentAttrNameAttrId = 139,
    entityAttrId = 143,
  };

  Entity() = default;
  ~Entity() override;

  QelType const* fwkType() const override { return &_qelType; }

  // Virtual operations after the counted base's, in the runtime's order.
  virtual void nameIsFromBackup(Name const& name);
  // The entity's name; keyed members have the empty name.
  virtual Name name() const;
  // Called after the parent changed (nothing by default).
  virtual void handleParent(Entity* parent);
  virtual bool qelHasAttrLogInterface() const { return false; }
  // The entity's attribute-log adapter for an output log, made when there is
  // none (types with an attribute-log form override it; the base has none
  // and answers null), and its removal (Qel/StreamAdapter.h).
  virtual Ptr<QelNboAttrLogSa> qelNboAttrLogSaIs(PtrInterface::NotifieeConst::Qel_BitSet flags, unsigned int word,
                                                 Ptr<NboAttrLog::Out> const& out, PtrInterface* owner);
  virtual Ptr<QelNboAttrLogSa> qelNboAttrLogSaDel(Ptr<NboAttrLog::Out const> const& out);
  virtual void reconstruct() {}
  virtual void saveConstructParams() {}
  virtual void entBackupDel() {}

  Entity* parent() const { return parent_; }
  // Sets the parent (null detaches), then calls handleParent.
  void parentIs(Entity* parent);
  AttributeId parentAttrId() const { return parentAttrId_; }
  void parentAttrIdIs(AttributeId id) { parentAttrId_ = id; }
  // The name of the parent's attribute that holds this entity ("" without a
  // parent).
  String parentAttrName() const;
  // Path from the root: the root's name, then for each level the parent's
  // attribute name and this entity's name, or its key text when it is a
  // keyed member without a name: "igmp/intfConfig/Ethernet1".
  String fullName() const;

  uint32_t qelEntityFlags() const { return flags_; }

  // The entity's list of attribute-log adapters, one per output log (the
  // list holds each counted; Qel/StreamAdapter.h):
  //  - baseQelNboAttrLogSaIs: the adapter for `out` with found = true, or
  //    null with found = false (the other arguments are the creator's and
  //    are not used);
  //  - baseQelNboAttrLogSaDel: takes the adapter for `out` (the first
  //    argument; the second names the same log) out of the list and returns
  //    it, or null;
  //  - qelNboAttrLogSa: the adapter for `out`, or null.
  Ptr<QelNboAttrLogSa> baseQelNboAttrLogSaIs(bool& found, PtrInterface::NotifieeConst::Qel_BitSet flags,
                                             unsigned int word, Ptr<NboAttrLog::Out> const& out,
                                             PtrInterface* owner);
  Ptr<QelNboAttrLogSa> baseQelNboAttrLogSaDel(Ptr<NboAttrLog::Out const> const& out,
                                              Ptr<NboAttrLog::Out const> const& same);
  Ptr<QelNboAttrLogSa> qelNboAttrLogSa(Ptr<NboAttrLog::Out const> const& out) const;
  uint32_t qelNboAttrLogSaCount() const;

  static QelType const _qelType;

 private:
  uint32_t flags_ = initialFlags;
  uint32_t spareWord_ = 0;
  AttributeId parentAttrId_ = noParentAttrId;
  Entity* parent_ = nullptr;
  // Attribute-log adapters (made with the first one).
  struct AttrLogAdapters;
  friend class QelNboAttrLogSa;
  AttrLogAdapters* attrLogAdapters_ = nullptr;
  // Unbinds and releases the adapters (the destructor).
  void qelAttrLogAdaptersDrop() noexcept;
};

class Entity::NotifieeConst : public PtrInterface::NotifieeConst {
 public:
  NotifieeConst() = default;
  ~NotifieeConst() override;

  // Stores the notifier and counts it (the weak-reference flag is the typed
  // interface's to honour; see Notifiee.h).
  void notifierIs(Ptr<PtrInterface const> const& notifier) override {
    PtrInterface::NotifieeConst::notifierIs(notifier);
  }

  Entity const* notifierEntity() const { return static_cast<Entity const*>(qelNotifier()); }

  static QelType const _qelType;

 protected:
  // The registration steps of a typed notifiee interface (the model's
  // Qel::EntityNotifieeConst<T> and the platform's own entity types call
  // them after their type check):
  //  - qelRegisteredIs(b): nothing when the registered flag is b; otherwise
  //    store it and join (b) or leave the notifier's list;
  //  - qelNotifierMoveTo(n): n (already cast to the notifier type, null when
  //    the cast failed) becomes the notifier with a counted assignment, which
  //    a weak notifiee undoes (one reference back to the old notifier, one
  //    less on the new); a registered notifiee moves from the old notifier's
  //    list to the new one's; nothing when n is the current notifier;
  //  - qelNotifieeLeave(): for destructors; a weak notifiee adds the
  //    reference the base destructor drops, a registered notifiee not marked
  //    for deletion leaves the notifier's list.
  void qelRegisteredIs(bool registered);
  void qelNotifierMoveTo(PtrInterface const* notifier);
  void qelNotifieeLeave();
  // Adds (join) or removes this notifiee in the notifier's list, holding a
  // reference to the notifier meanwhile; nothing without a notifier or list.
  void qelNotifieeListMembershipIs(PtrInterface const* notifier, bool join);
};

}  // namespace Qel

// The five attribute entries every entity table begins with, naming `owner`
// (the entity type's descriptor) as their owner.
#define QEL_ENTITY_BASE_ATTRS(owner)                                                                         \
  {"name", 130, (owner), &::Qel::Name::_qelType, nullptr, nullptr, nullptr, 0x180002ffu},                    \
      {"fullName", 141, (owner), &::Qel::Name::_qelType, nullptr, nullptr, nullptr, 0x100000ffu},             \
      {"parent", 138, (owner), &::Qel::Entity::_qelType, nullptr, nullptr, nullptr, 0x382002ffu},             \
      {"parentAttrName", 139, (owner), &::Qel::Builtin<::Qel::String>::_qelType, nullptr, nullptr, nullptr,   \
       0x100000ffu},                                                                                          \
      {"entity", 143, (owner), &::Qel::Entity::_qelType, &::Qel::Builtin<::Qel::String>::_qelType, nullptr,   \
       nullptr, 0x102100ffu}
