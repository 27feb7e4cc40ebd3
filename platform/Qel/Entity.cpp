/*
 * Keeps an entity's link to its parent, builds path names from it, and moves notifiees between
 * notifier lists. A path is built by recursion up to the root, where each parent's type table
 * turns the stored attribute id into a name. On the notifiee side, the registered flag decides
 * whether a move touches the lists, and the weak flag decides how reference counts are balanced.
 */
#include "Qel/Entity.h"

#include "Qel/GenericIfImpl.h"

namespace Qel {

Entity::~Entity() { qelAttrLogAdaptersDrop(); }

void Entity::nameIsFromBackup(Name const&) {}

Name Entity::name() const { return Name(); }

void Entity::handleParent(Entity*) {}

// The new parent is stored before the hook runs, so handleParent already sees it through parent().
void Entity::parentIs(Entity* parent) {
  if (parent == parent_) return;
  parent_ = parent;
  handleParent(parent);
}

String Entity::parentAttrName() const {
  if (!parent_) return String();
  QelType const* const type = parent_->fwkType();
  QelAttr const* const attr = type ? type->attr(uint32_t(parentAttrId_)) : nullptr;
  return attr ? String(attr->name) : String();
}

namespace {

// The text of a keyed member's key, read through the reflective interface of
// its type (the parent attribute names the member type's key attribute).
String keyText(Entity const& member) {
  Entity const* const parent = member.parent();
  QelType const* const parentType = parent->fwkType();
  QelAttr const* const holder = parentType ? parentType->attr(uint32_t(member.parentAttrId())) : nullptr;
  QelType const* const type = member.fwkType();
  if (!holder || !holder->keyName || !type || !type->genericIfAttributeOp) return String();
  QelAttr const* const keyAttr = type->attr(holder->keyName);
  if (!keyAttr) return String();
  bool notHandled = false;
  GenericIf::AttributeOp const op{keyAttr, GenericIf::opRead};
  Ptr<GenericIf const> const key = type->genericIfAttributeOp(
      static_cast<void*>(const_cast<Entity*>(&member)), false, op, nullptr, nullptr, &notHandled);
  if (notHandled || !key) return String();
  // Keys print as literals ('Ethernet1'); the path shows them bare.
  String const text = key->strRep();
  std::string_view v = text.view();
  // 'Ethernet1' has 11 characters, so substr(1, 9) yields Ethernet1. The size test keeps a lone
  // quote, which is both front and back, from being taken as a quoted pair.
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return String(v.substr(1, v.size() - 2));
  return text;
}

}  // namespace

String Entity::fullName() const {
  String own = name().string();
  if (!parent_) return own;
  if (own.empty()) own = keyText(*this);
  return parent_->fullName() + "/" + parentAttrName() + "/" + own;
}

Entity::NotifieeConst::~NotifieeConst() = default;

void Entity::NotifieeConst::qelRegisteredIs(bool registered) {
  if (registered == isRegisteredNotifiee()) return;
  PtrInterface::NotifieeConst::isRegisteredNotifieeIs(registered);
  qelNotifieeListMembershipIs(qelNotifier(), registered);
}

void Entity::NotifieeConst::qelNotifierMoveTo(PtrInterface const* fresh) {
  PtrInterface const* const old = qelNotifier();
  if (fresh == old) return;
  Ptr<PtrInterface const> const holdOld(old);
  bool const weak = isWeakReference();
  // The counted assignment below drops one reference on the old notifier, which a weak notifiee
  // does not hold, so one is added first. The reference it takes on the new notifier is given back
  // afterwards.
  if (weak && old) old->referencesInc();
  Entity::NotifieeConst::notifierIs(Ptr<PtrInterface const>(fresh));
  if (weak && fresh) fresh->referencesDec();
  if (isRegisteredNotifiee()) {
    qelNotifieeListMembershipIs(old, false);
    qelNotifieeListMembershipIs(fresh, true);
  }
}

void Entity::NotifieeConst::qelNotifieeLeave() {
  PtrInterface const* const n = qelNotifier();
  if (!n) return;
  // Must come before the base destructor, whose release this reference balances.
  if (isWeakReference()) n->referencesInc();
  if (isRegisteredNotifiee() && !qelMarkedForDeletion()) qelNotifieeListMembershipIs(n, false);
}

void Entity::NotifieeConst::qelNotifieeListMembershipIs(PtrInterface const* notifier, bool join) {
  if (!notifier) return;
  Ptr<PtrInterface const> const hold(notifier);
  NotifieeList* const list = notifier->notifieeList();
  if (!list) return;
  if (join) {
    list->newMember(this);
  } else {
    list->deleteMember(this);
  }
}

}  // namespace Qel
