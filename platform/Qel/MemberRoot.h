// Building blocks of the platform's own entity types (the stand-ins for
// other programs' entities; the model's entities use the runtime's hash and
// tree maps instead):
//
//  - TypedNotifieeConst<T>: the base of T's notifiee interface: registration
//    with a notifier of type T (a notifier of another type counts as none),
//    the steps of Qel::Entity::NotifieeConst.
//  - newTrackedObject<T>(args): a counted object made as a tracked
//    allocation (Qel::AllocTrackTypeInfo, under T), notification on.
//  - MemberRoot<K, M>: a named root entity holding one keyed collection of
//    member entities M, in key order. The root holds one counted reference
//    per member and is its parent: a member joins with the root as parent
//    (under the collection's attribute id) and leaves with parent null when
//    it is taken out or the root goes; a member someone else holds lives on
//    detached. Every member made or taken out is reported to the root's
//    notifiees (onMember(key)); a member whose own fields changed tells its
//    root (memberChanged), which reports it as onMemberChanged(key), so that
//    whoever follows the whole collection (an attribute-log adapter) hears
//    of every change in one place.
//
//      M* member(key)             the member, or null; no allocation, no throw
//      Ptr<M> memberIs(key)       the member, made as M(key) when absent
//      Ptr<M> memberDel(key)      the member taken out, or null
//      members(), begin()/end()   (pairs of key and Ptr<M>, in key order)
//      lowerBound(key), upperBound(key)   positions in key order
//      version()                  changes whenever a member is made or taken out
//      markIs(key, on), marked(key)       a transaction's mark on a member
//                                 (a full resend from a peer marks every
//                                 member, and deletes those still marked)
//
// Thread safety: none; an entity belongs to the thread that runs its
// notifications.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include "Qel/AllocTrack.h"
#include "Qel/Entity.h"
#include "Qel/NotifieeList.h"
#include "Qel/Type.h"

namespace Qel {

// Descriptor words of such types: attribute flags of a member's key, of a
// field read and set through the interface (not streamed) and of the root's
// collection; the type flags of an entity type; the root's constructor
// arguments.
namespace MemberRootFlags {
inline constexpr uint32_t key = 0x580002ffu;
inline constexpr uint32_t settable = 0xb80002ffu;
inline constexpr uint32_t collection = 0xb9210200u;
inline constexpr uint32_t entityType = TypeFlags::lowBits | TypeFlags::entity;
}  // namespace MemberRootFlags
inline constexpr QelCtorArg memberRootCtorArgs[] = {{"name", "Qel::Name"}, {nullptr, nullptr}};

template <typename T>
class TypedNotifieeConst : public Entity::NotifieeConst {
 public:
  using NotifierType = T;
  ~TypedNotifieeConst() override { qelNotifieeLeave(); }
  void isRegisteredNotifieeIs(bool registered) override { qelRegisteredIs(registered); }
  void notifierIs(Ptr<PtrInterface const> const& notifier) override {
    qelNotifierMoveTo(dynamic_cast<T const*>(notifier.ptr()));
  }
  T const* notifier() const { return static_cast<T const*>(qelNotifier()); }
};

template <typename T, typename... Args>
Ptr<T> newTrackedObject(Args&&... args) {
  Ptr<T> object(AllocTrackTypeInfo::newObject<T>(AllocTrackTypeInfo::of<T>(), std::forward<Args>(args)...));
  object->PtrInterface::hasNotificationActiveIs(true);
  return object;
}

template <typename K, typename M>
class MemberRoot : public Entity {
 public:
  using Members = std::map<K, Ptr<M>>;

  class NotifieeConst : public TypedNotifieeConst<MemberRoot> {
   public:
    virtual void onMember(K const&) {}
    virtual void onMemberChanged(K const&) {}
  };

  MemberRoot(Name name, AttributeId collectionAttrId) : name_(std::move(name)), collectionAttrId_(collectionAttrId) {}
  ~MemberRoot() override {
    while (!members_.empty()) take(members_.begin());
    notifiees_.deleteAll();
  }

  NotifieeList* notifieeList() const override { return &notifiees_; }
  Name name() const override { return name_; }

  M* member(K const& key) const {
    auto const it = members_.find(key);
    return it == members_.end() ? nullptr : it->second.ptr();
  }

  Ptr<M> memberIs(K const& key) {
    auto it = members_.find(key);
    if (it != members_.end()) return it->second;
    Ptr<M> member = newTrackedObject<M>(key);
    members_.emplace(key, member);
    ++version_;
    member->parentAttrIdIs(collectionAttrId_);
    member->parentIs(this);
    notify(key);
    return member;
  }

  Ptr<M> memberDel(K const& key) {
    auto const it = members_.find(key);
    if (it == members_.end()) return nullptr;
    Ptr<M> member = take(it);
    notify(key);
    return member;
  }

  uint32_t members() const { return uint32_t(members_.size()); }
  typename Members::const_iterator begin() const { return members_.begin(); }
  typename Members::const_iterator end() const { return members_.end(); }
  typename Members::const_iterator lowerBound(K const& key) const { return members_.lower_bound(key); }
  typename Members::const_iterator upperBound(K const& key) const { return members_.upper_bound(key); }
  uint32_t version() const { return version_; }

  // Called by a member of this root whose fields changed.
  void memberChanged(K const& key) {
    if (members_.count(key) == 0) return;
    notifiees_.doVisitAs<NotifieeConst>([&](NotifieeConst* n) { n->onMemberChanged(key); });
  }

  void markIs(K const& key, bool on) {
    if (on && members_.count(key)) {
      marked_.insert(key);
    } else {
      marked_.erase(key);
    }
  }
  bool marked(K const& key) const { return marked_.count(key) != 0; }

 private:
  Ptr<M> take(typename Members::iterator it) {
    Ptr<M> member = std::move(it->second);
    marked_.erase(it->first);
    members_.erase(it);
    ++version_;
    member->parentIs(nullptr);
    return member;
  }
  void notify(K const& key) {
    notifiees_.doVisitAs<NotifieeConst>([&](NotifieeConst* n) { n->onMember(key); });
  }

  Name name_;
  AttributeId collectionAttrId_;
  Members members_;
  std::set<K> marked_;
  uint32_t version_ = 0;
  mutable NotifieeList notifiees_;
};

}  // namespace Qel
