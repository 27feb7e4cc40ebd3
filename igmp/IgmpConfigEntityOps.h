// The entity pattern shared by every entity type of the IgmpConfig unit,
// written once: templates that the entity classes call, and the macros at
// the end that declare and define the per-type operations whose names
// differ from type to type (keyed collections of members, the common
// overrides, the writable notifiee). Clients use the entity classes.
//
//  - scalarIs: store a value only when it differs from the stored one, then
//    call the attribute's notification on every notifiee. Comparison is the
//    type's ==, so a NaN is never equal (always stored and notified) and
//    0.0 equals -0.0.
//  - keyed collections of member entities (hash maps): get-or-create,
//    creation without notification, removal by key or by iterator, removal
//    of all members one at a time with one notification each;
//  - keyed collections of values (ordered maps of key to bool);
//  - owned children made from a name.
//
// Creation that yields no object raises the runtime's range error
// "null ValidPtr" and leaves the collection or child unchanged.
//
// Thread safety: none; an entity belongs to the thread that runs its
// notifications.
#pragma once

#include <utility>

#include "Qel/Entity.h"
#include "Qel/Exception.h"
#include "Qel/NotifieeList.h"
#include "igmp/runtime/Allocate.h"

namespace Routing::Igmp::detail {

inline constexpr char const* nullValidPtr = "null ValidPtr";

template <typename T>
T* validPtr(Qel::Ptr<T> const& p) {
  if (!p) Qel::throwRangeException(nullValidPtr);
  return p.ptr();
}

// The result of a factory: the object, or "null ValidPtr".
template <typename T>
Qel::Ptr<T> validated(Qel::Ptr<T> p) {
  validPtr(p);
  return p;
}

// Calls `on` (a notification without arguments) on every notifiee of the
// list, as the notifier's interface N.
template <typename N>
void notifyAll(Qel::NotifieeList& list, void (N::*on)()) {
  list.doVisitAs<N>([on](N* n) { (n->*on)(); });
}

// Calls `on` with the key on every notifiee of the list (a notification
// that takes its key by value gives every notifiee its own copy).
template <typename N, typename On, typename K>
void notifyKey(Qel::NotifieeList& list, On on, K const& key) {
  list.doVisitAs<N>([on, &key](N* n) { (n->*on)(key); });
}

template <typename N, typename T>
void scalarIs(Qel::NotifieeList& list, T& field, T const& value, void (N::*on)()) {
  if (field == value) return;
  field = value;
  notifyAll<N>(list, on);
}

// ---- keyed collections of member entities ----

// A new member made from the key, given the collection's attribute id,
// inserted under its own key and parented to `owner`; nothing is notified.
// A key already present raises the map's NameInUseException and inserts
// nothing.
template <typename Member, typename Map, typename K>
Qel::Ptr<Member> newMember(Qel::Entity* owner, Map& map, Qel::AttributeId attrId, K const& key) {
  Qel::Ptr<Member> member = Qel::allocate<Member>(key);
  validPtr(member)->parentAttrIdIs(attrId);
  map.newMember(member.ptr());
  member->parentIs(owner);
  return member;
}

// The member with the key; absent, `make(key)` creates it and `notify(key)`
// announces it once it is in the map with its parent set.
template <typename Member, typename Map, typename K, typename Make, typename Notify>
Qel::Ptr<Member> memberIs(Map& map, K const& key, Make make, Notify notify) {
  if (Member* const existing = map[key]) return Qel::Ptr<Member>(existing);
  Qel::Ptr<Member> member = make(key);
  validPtr(member);
  notify(key);
  return member;
}

// Removes the member with the key: out of the map, parent cleared, key
// notified; the removed member is returned (null, silently, when absent).
template <typename Member, typename Map, typename K, typename Notify>
Qel::Ptr<Member> memberDel(Map& map, K const& key, Notify notify) {
  Qel::Ptr<Member> member(map[key]);
  if (!member) return member;
  map.deleteMember(member.ptr());
  member->parentIs(nullptr);
  notify(key);
  return member;
}

// Removes every member through `del(iterator)`, in map order; the
// iterator finds its successor again after each removal.
template <typename Map, typename Del>
void memberDelAll(Map const& map, Del del) {
  for (typename Map::IteratorConst it(map); it; it.advance()) del(it);
}

// ---- keyed collections of values (ordered maps of key to bool) ----

template <typename Node, typename Map, typename K>
Qel::Ptr<Node> newValueNode(Map& map, K const& key, bool value) {
  Qel::Ptr<Node> node = Qel::allocate<Node>(key, value);
  map.memberIs(validPtr(node));
  return node;
}

// Sets the key's value; a new key or a changed value notifies the key once.
template <typename Node, typename Map, typename K, typename Notify>
void valueIs(Map& map, K const& key, bool value, Notify notify) {
  if (Node* const node = map[key]) {
    if (node->value() == value) return;
    node->valueIs(value);
  } else {
    newValueNode<Node>(map, key, value);
  }
  notify(key);
}

// Removes the key's node and notifies the key; returns the removed value,
// false (silently) when the key is absent.
template <typename Node, typename Map, typename K, typename Notify>
bool valueDel(Map& map, K const& key, Notify notify) {
  Qel::Ptr<Node> const node(map[key]);
  if (!node) return false;
  K const removedKey = node->key();
  map.memberDel(node.ptr());
  notify(removedKey);
  return node->value();
}

template <typename Map, typename Del>
void valueDelAll(Map const& map, Del del) {
  for (typename Map::IteratorConst it(map); it; it.advance()) del(it);
}

// ---- owned children made from a name ----

// A new child of `owner` made from the name, parented with the attribute
// id; not stored, nothing notified.
template <typename Child>
Qel::Ptr<Child> newNamedChild(Qel::Entity* owner, Qel::AttributeId attrId, Qel::Name const& name) {
  Qel::Ptr<Child> child = Qel::allocate<Child>(name);
  validPtr(child)->parentAttrIdIs(attrId);
  child->parentIs(owner);
  return child;
}

// The child of that name: the stored child when its name is equal (nothing
// notified); otherwise a new child made by `make(name)` replaces the stored
// one, which loses its parent, and `notify()` announces the change. The
// new child is made before the old one is touched, so a failed creation
// leaves the stored child in place and parented.
template <typename Child, typename Make, typename Notify>
Qel::Ptr<Child> namedChildIs(Qel::Ptr<Child>& field, Qel::Name const& name, Make make, Notify notify) {
  if (field && field->name() == name) return field;
  Qel::Ptr<Child> child = make(name);
  validPtr(child);
  if (field) field->parentIs(nullptr);
  field = child;
  notify();
  return child;
}

// Removes the stored child: field cleared, parent cleared, `notify()`; the
// removed child is returned (null, silently, without a child).
template <typename Child, typename Notify>
Qel::Ptr<Child> childDel(Qel::Ptr<Child>& field, Notify notify) {
  Qel::Ptr<Child> child = std::move(field);
  if (!child) return child;
  child->parentIs(nullptr);
  notify();
  return child;
}

}  // namespace Routing::Igmp::detail

// The operations of a keyed collection `attr` of member entities, held in
// the field `attr##_` of type `Attr##Map` (declared by the class), keyed by
// KeyArg (how callers pass the key): the lookup (null when absent), the map,
// iterators at the first member or at a key, get-or-create, creation without
// notification, removal by key or iterator, removal of all, and the key
// notification (`on##Attr(key)` on every notifiee, NotifyArg being how that
// notification takes its key). The class declares the attribute id
// `attr##AttrId`.
#define IGMP_ENTITY_COLLECTION_DECL(Member, attr, Attr, KeyArg)                                           \
  using Attr##IteratorConst = Attr##Map::IteratorConst;                                                   \
  ::Qel::Ptr<Member> attr(KeyArg key) const { return ::Qel::Ptr<Member>(attr##_[key]); }                  \
  Attr##Map const& attr##Map() const { return attr##_; }                                                  \
  Attr##IteratorConst attr##IteratorConst() const { return Attr##IteratorConst(attr##_); }                \
  Attr##IteratorConst attr##IteratorConst(KeyArg key) const { return Attr##IteratorConst(attr##_, key); } \
  ::Qel::Ptr<Member> attr##Is(KeyArg key);                                                                \
  ::Qel::Ptr<Member> new##Attr(KeyArg key);                                                               \
  ::Qel::Ptr<Member> attr##Del(KeyArg key);                                                               \
  ::Qel::Ptr<Member> attr##Del(Attr##IteratorConst const& it);                                            \
  void attr##DelAll();                                                                                    \
  void attr##Notify(KeyArg key);

#define IGMP_ENTITY_COLLECTION_DEF(Owner, Member, attr, Attr, KeyArg, NotifyArg)                              \
  ::Qel::Ptr<Member> Owner::attr##Is(KeyArg key) {                                                            \
    return ::Routing::Igmp::detail::memberIs<Member>(                                                         \
        attr##_, key, [this](KeyArg k) { return new##Attr(k); }, [this](KeyArg k) { attr##Notify(k); });      \
  }                                                                                                           \
  ::Qel::Ptr<Member> Owner::new##Attr(KeyArg key) {                                                           \
    return ::Routing::Igmp::detail::newMember<Member>(this, attr##_, attr##AttrId, key);                      \
  }                                                                                                           \
  ::Qel::Ptr<Member> Owner::attr##Del(KeyArg key) {                                                           \
    return ::Routing::Igmp::detail::memberDel<Member>(attr##_, key, [this](KeyArg k) { attr##Notify(k); });   \
  }                                                                                                           \
  /* The iterator form removes by a copy of the current member's key. */                                      \
  ::Qel::Ptr<Member> Owner::attr##Del(Attr##IteratorConst const& it) {                                        \
    if (!it) return nullptr;                                                                                  \
    auto const key = it->qelMapKey();                                                                         \
    return attr##Del(key);                                                                                    \
  }                                                                                                           \
  void Owner::attr##DelAll() {                                                                                \
    ::Routing::Igmp::detail::memberDelAll(attr##_, [this](Attr##IteratorConst const& it) { attr##Del(it); }); \
  }                                                                                                           \
  void Owner::attr##Notify(KeyArg key) {                                                                      \
    ::Routing::Igmp::detail::notifyKey<NotifieeConst>(                                                        \
        notifiees_, static_cast<void (NotifieeConst::*)(NotifyArg)>(&NotifieeConst::on##Attr), key);          \
  }

// The entity operations every entity class of the unit overrides the same
// way: its notifiee list (the field notifiees_), the zero-reference
// notification, its descriptor and its attribute-log interface.
#define IGMP_ENTITY_OVERRIDES                                                      \
  ::Qel::NotifieeList* notifieeList() const override { return &notifiees_; }       \
  /* Calls onZeroReferences() on every notifiee; the argument is not consulted. */ \
  void zeroReferencesIs(bool zero) override;                                       \
  ::Qel::QelType const* fwkType() const override { return &_qelType; }             \
  bool qelHasAttrLogInterface() const override { return true; }

// The attribute-log stream adapter of an entity class (declared in its own
// header) and the entity's operations on it: the adapter for an output log,
// made when there is none ("null ValidPtr" for a null log), and its removal.
#define IGMP_ENTITY_ATTRLOG                                                                                 \
  class QelNboAttrLogSa;                                                                                    \
  ::Qel::Ptr<::Qel::Entity::QelNboAttrLogSa> qelNboAttrLogSaIs(                                             \
      ::Qel::PtrInterface::NotifieeConst::Qel_BitSet flags, unsigned int word,                              \
      ::Qel::Ptr<::Qel::NboAttrLog::Out> const& out, ::Qel::PtrInterface* owner) override;                  \
  ::Qel::Ptr<::Qel::Entity::QelNboAttrLogSa> qelNboAttrLogSaDel(::Qel::Ptr<::Qel::NboAttrLog::Out const> const& out) \
      override;

// The writable notifiee interface, which differs from NotifieeConst only in
// its destructor.
#define IGMP_ENTITY_NOTIFIEE              \
  class Notifiee : public NotifieeConst { \
   public:                                \
    ~Notifiee() override;                 \
  };

// Out-of-line parts of the above for entity class Type.
#define IGMP_ENTITY_BASICS_DEF(Type)                                                  \
  Type::NotifieeConst::~NotifieeConst() = default;                                    \
  Type::Notifiee::~Notifiee() = default;                                              \
  void Type::zeroReferencesIs(bool) {                                                 \
    ::Routing::Igmp::detail::notifyAll(notifiees_, &NotifieeConst::onZeroReferences); \
  }
