// The streaming of one keyed collection of member entities, written once for
// every adapter of the model that has such a collection (Config.intfConfig,
// Status.intfStatus, IntfStatus.staticSourceGroup and the two VRF
// collections of the clear requests): AttrLogSaMembers is a layer between
// an adapter's base (an AttrLogSa) and the adapter, parameterised by the key
// type K, the member entity type M, the member's adapter type MA and a
// description of the collection, Spec:
//
//   struct Spec {
//     using Adapter = ...;                       // the adapter (derives from this layer)
//     static constexpr AttributeId attrId;       // the collection's id
//     static constexpr char const* name;         // for the read-only error
//     static K key(M const&);                    // the member's key
//     static K readKey(NboAttrLog::In&);         // a key from the log (may count a bogon)
//     static auto iterator(Owner const&);        // at the first member, in map order
//     static auto iterator(Owner const&, K);     // at the key, or where it would stand
//     static uint32_t version(Owner const&);     // the map's version word
//     static Ptr<M> member(Owner const&, K);     // lookup, null when absent
//     static Ptr<M> memberIs(Owner&, K);         // get-or-create (notifies a new one)
//     static void memberDel(Owner&, K);          // removal (notifies)
//     static void handler(Adapter&, K);          // the adapter's key handler (onX(key))
//     static std::set<K>& dirtyKeys(Adapter::FlowOut&);  // keys whose state is owed
//   };
//
// IGMP_ATTRLOG_MEMBERS_SPEC (at the end) writes a Spec for an owner with the
// model's entity-collection interface, IGMP_ATTRLOG_MEMBER_OPS the named
// operations of the collection on the adapter (onX, qelHandleXSerializeSing
// and ...Coll, the child-adapter maker, lookup and remover). Spec is only
// used in the bodies of the operations, so it may be defined after the
// adapter class. The adapter provides entity() and flowOut() (typed); its
// FlowOut holds the dirty keys (AttrLogSaKeysFlowOut does, and counts them
// in hasDirtyKeys).
//
// What the layer does for the collection:
//  - membersSerializeSing(key, member): the member's state now: its
//    announcement ({parent id, +id, 1, 0, announcementAuxWord, 0}: key, the
//    member adapter's entity id) or its removal ({parent id, -id, 1, 0, 0,
//    0}: key), or, when it cannot go now, the key marked dirty in the
//    flow-out. A member sent directly drops its dirty key first (a failed
//    send marks it again), so a later dirty pass does not send it twice. An
//    announcement the log refuses (AttrLogRecordException) is tried
//    AttrLogSa::announcementAttempts times; after that, or when no entity id
//    is left, the key stays owed and the walk stops at it. A removal that
//    could not go is remembered as such: a new member made under the key
//    before it went is written as the removal, then the new member's
//    announcement, so that the peer drops the old member (and its state)
//    instead of taking the new one as a change of it. While a member from
//    the peer is applied (named by AttrLogSa::Applying, the active mark
//    held), its adapter is bound to the peer's entity id read off the
//    incoming message instead; any other member a local notifiee changes
//    meanwhile goes as a local change (AttrLogSa::sendGate).
//  - membersSerializeColl(): the resumable walk: a full pass in map order
//    between a start and an end transaction marker (no markers without a
//    flow-out), resuming at the bookmarked key, or where it would stand when
//    it has gone; then the dirty keys. A member that cannot go now stops the
//    pass there with its key owed and bookmarked, whether the pass runs in a
//    scheduled walk or not (it is never passed by: the peer would delete it
//    at the end marker). A read-only proxy raises before it writes
//    anything. True when nothing more is owed now.
//  - membersAdapterIs / membersAdapterDel: the child-adapter maker (on this
//    adapter's own log; bit 25 is set on the child for the announcement and
//    cleared by a scope guard on every way out) and remover.
//  - membersApply(attrId, in, applying): an incoming +id or -id record, or
//    its extended form (144 or -144: a list of candidate ids, the first of
//    +id and -id chosen; one U32 after the list of a positive choice; an
//    addition skips to the key's end, and a key that runs past it raises
//    StreamFormatException). An adapter that streams other members or
//    children reads the extended form itself (AttrLogSa::memberForm with
//    its whole scan set) and passes the result to membersApply(form, in,
//    applying). A key that counts a bogon drops the record (an addition's
//    entity id is consumed); else get-or-create under the peer's entity id
//    (the ephemeral check first, the deserialising-id anchor held), the
//    member's mark cleared and the owner's hook; or the removal. On the
//    handler path the adapter's handler runs.
//  - membersSweep(aid, type): the mark-and-sweep of a transaction: a start
//    marks every member's adapter on this output, an end deletes the
//    members whose adapter is missing or still marked, each named as the
//    member applied with the active mark set and cleared after it, so that
//    its deletion is not echoed (while a local notifiee's change of another
//    member is sent); repeated while the map changed.
//  - membersBookmarkFree(flow-out): freeResyncState's release of the
//    bookmark.
// Overrides (each passes other ids to the base): collectionFlowOut (the
// walk), qelChildAttrLogIs (the descriptor hook's child taken up),
// doRemountSelf (the members' adapters leave the old log too).
//
// Thread safety: none; an adapter belongs to its entity's thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "L3/VrfName.h"
#include "Qel/Exception.h"
#include "Qel/MsgChannel.h"
#include "Qel/AttrLogSa.h"
#include "igmp/runtime/Runtime.h"

namespace Qel {

// How a walk keeps the key it resumes at in the flow-out's bookmark: a heap
// copy of the key; a VRF name as its text.
template <typename K>
struct AttrLogSaBookmark {
  static void enq(Ptr<NboAttrLog::FlowOut> const& fo, K const& key) { NboAttrLog::qelFlowOutBookmarkEnq(fo, key); }
  static K deq(Ptr<NboAttrLog::FlowOut> const& fo) { return NboAttrLog::qelFlowOutBookmarkDeq<K>(fo); }
};

template <>
struct AttrLogSaBookmark<L3::VrfName> {
  static void enq(Ptr<NboAttrLog::FlowOut> const& fo, L3::VrfName const& key) {
    NboAttrLog::qelFlowOutBookmarkEnq(fo, key.stringValue());
  }
  // The default name when there is no bookmark.
  static L3::VrfName deq(Ptr<NboAttrLog::FlowOut> const& fo) {
    if (!fo->bookmark()) return L3::VrfName();
    return L3::VrfName(NboAttrLog::qelFlowOutBookmarkDeq<String>(fo));
  }
};

// The flow-out of an adapter with one keyed collection (attribute Id, keys
// K): the keys whose current state (present or removed) is owed to the
// peer, in key order.
template <typename K, AttributeId Id>
class AttrLogSaKeysFlowOut : public AttrLogSaFlowOut {
 public:
  using AttrLogSaFlowOut::AttrLogSaFlowOut;
  std::set<K>& memberDirtyKeys() { return dirty_; }
  std::set<K> const& memberDirtyKeys() const { return dirty_; }
  // Of those, the keys whose member was removed while its removal could not
  // go: the removal is owed before any new member under the key (each is
  // also a dirty key until its removal is written).
  std::set<K>& memberRemovedKeys() { return removed_; }
  std::set<K> const& memberRemovedKeys() const { return removed_; }

 protected:
  bool hasDirtyKeys(AttributeId id) const override { return id == Id && !dirty_.empty(); }

 private:
  std::set<K> dirty_;
  std::set<K> removed_;
};

template <typename Base, typename Spec, typename K, typename M, typename MA>
class AttrLogSaMembers : public Base {
 public:
  using Base::Base;
  using Flags = AttrLogSa::Flags;
  using Out = NboAttrLog::Out;
  using In = NboAttrLog::In;

  void membersSerializeSing(K const& key, Ptr<M> const& member) {
    SaAttr const* const attr = this->saAttrs().find(Spec::attrId);
    if (!attr) return;
    typename AttrLogSa::SendGate const gate = this->sendGate(*attr, this->applyingMember(Spec::attrId, key));
    Ptr<Out> const& out = gate.out();
    if (!out) return;
    if (gate.path() == AttrLogSa::SendGate::applied) {
      if (member) bindIncoming(out, member);
      return;
    }
    if (gate.path() != AttrLogSa::SendGate::local) return;
    if (this->sendNow(Spec::attrId, *out)) {
      // A member sent directly is no longer owed (a failed send marks it again).
      if (auto const fo = self()->flowOut()) Spec::dirtyKeys(*fo).erase(key);
      send(out, key, member);
      return;
    }
    if (!this->owedFlowOut(Spec::attrId)) return;
    auto& fo = *self()->flowOut();
    Spec::dirtyKeys(fo).insert(key);
    // A removal owed is remembered as such: should a new member be made
    // under the key before it goes, the removal still goes first.
    if (!member) fo.memberRemovedKeys().insert(key);
  }

  bool membersSerializeColl() {
    namespace F = AttrLogFlags;
    using Log = NboAttrLog::FlowOut;
    if (this->qelFlags().bit(F::muted)) return false;
    if (!this->qelFlags().isActive() && this->handlingFlowInFor(Spec::attrId)) return false;
    if (!this->outputForSend(false)) return true;
    // A read-only proxy writes no pass at all: not even the markers, whose
    // end would make the peer delete its members.
    if (this->qelFlags().bit(F::readOnlyProxy) && !this->convertedToWritable(false)) {
      this->doThrowReadOnly(Spec::name);
    }
    auto const* const e = self()->entity();
    if (!e) return true;  // the entity is gone: no member is left to write
    auto const fo = self()->flowOut();
    uint32_t const synced = syncedBit();
    bool const fullPass = !(fo && ((fo->qelDataBits() & Log::dataBitNoFullPass) || fo->qelDirtyBit(synced)));
    if (fullPass) {
      auto it = Spec::iterator(*e);
      if (fo && !fo->bookmark()) {
        this->sendTransactionMarker(Spec::attrId, StreamAdapter::attrTransactionStart, 0);
      } else if (fo) {
        // Resumes at the bookmarked member, or where it would stand when it
        // has gone meanwhile.
        it = Spec::iterator(*e, AttrLogSaBookmark<K>::deq(fo));
      }
      while (it) {
        K const key = Spec::key(*it);
        membersSerializeSing(key, Ptr<M>(it.ptr()));
        if (!fo) {
          it.advance();
          continue;
        }
        // A member that could not go (the stop bit, or the log had no room
        // and its key is owed) is where the pass resumes: passing it by
        // would leave it out of this pass, so the peer would delete it at
        // the end marker.
        if ((fo->qelDataBits() & Log::dataBitStop) || Spec::dirtyKeys(*fo).count(key)) {
          AttrLogSaBookmark<K>::enq(fo, key);
          return false;
        }
        it.advance();
        if (!this->continueFlowOut() && it) {
          AttrLogSaBookmark<K>::enq(fo, Spec::key(*it));
          return false;
        }
      }
      if (!fo) return true;
    }
    if (fo->attrId() != Spec::attrId) return true;
    if (!fo->qelDirtyBit(synced)) {
      fo->qelDirtyBitIs(synced, true);
      this->sendTransactionMarker(Spec::attrId, StreamAdapter::attrTransactionEnd, 0);
    }
    std::set<K>& dirty = Spec::dirtyKeys(*fo);
    while (!dirty.empty()) {
      if (!this->continueFlowOut()) return false;
      K const key = *dirty.begin();
      membersSerializeSing(key, Spec::member(*e, key));  // a key sent is no longer owed
      if ((fo->qelDataBits() & Log::dataBitStop) || dirty.count(key)) return false;
    }
    return true;
  }

  Ptr<MA> membersAdapterIs(Flags const& flags, Ptr<M> const& member, unsigned int word, Ptr<Out> const&,
                           PtrInterface* owner) {
    namespace F = AttrLogFlags;
    Ptr<Out> const out = this->nboAttrLogOut();
    if (!out || !member) throwRangeException("null ValidPtr");
    Ptr<MA> child = ptr_cast<MA>(member->qelNboAttrLogSa(out));
    if (child) {
      child->qelFlags().notificationFlagsIs(flags);
    } else {
      child = MA::QelNboAttrLogSaIs(flags, member, word, out, owner);
      child->qelOnInit();
    }
    EntityId const id = child->announcedEntityId();  // before the message: it may raise
    child->qelFlags().bitIs(F::announcing, true);
    struct Announcing {
      MA* c;
      ~Announcing() { c->qelFlags().bitIs(F::announcing, false); }
    } const announcing{child.ptr()};
    out->nextHeaderIs({this->entityId(), Spec::attrId, 1, 0, NboAttrLog::announcementAuxWord, 0});
    out << Connection::Out::transactOpen << Spec::key(*member) << id << Connection::Out::transactClose;
    return child;
  }

  Ptr<MA> membersAdapterDel(Ptr<M> const& member) { return adapterDel(member, this->nboAttrLogOut()); }

  // The release of a stopped pass's bookmark (freeResyncState), as the key
  // type that saved it.
  static void membersBookmarkFree(Ptr<NboAttrLog::FlowOut> const& fo) {
    if (fo && fo->bookmark() && fo->attrId() == Spec::attrId) (void)AttrLogSaBookmark<K>::deq(fo);
  }

  bool membersApply(AttributeId attrId, Ptr<In> const& input, bool applying) {
    return membersApply(this->memberForm(attrId, *input, {Spec::attrId, -Spec::attrId}), input, applying);
  }

  // The same for a message whose extended form the adapter has read
  // already (with a scan set holding this collection's ids among others).
  bool membersApply(AttrLogSa::MemberForm const& form, Ptr<In> const& input, bool applying) {
    if (form.attrId != Spec::attrId && form.attrId != -Spec::attrId) return false;
    auto* const e = self()->entity();
    uint32_t const bogons = input->bogonCount();
    K const key = Spec::readKey(*input);
    bool const badKey = input->bogonCount() != bogons;
    // The member's own changes heard while it is applied are the echo; any
    // other member a local notifiee changes meanwhile is a local change (on
    // the handler path the handler runs as for a local change).
    std::optional<AttrLogSa::Applying> applied;
    if (applying) applied.emplace(*this, Spec::attrId, &key);
    if (form.attrId < 0) {
      // A key that does not decode names no member: nothing is removed or
      // reported.
      if (badKey) return true;
      applying ? Spec::memberDel(*e, key) : Spec::handler(*self(), key);
      return true;
    }
    AttrLogSa::memberKeyEndSkip(form, *input);
    if (badKey) {
      (void)input->nextEntityId();  // the record is dropped, its entity id consumed
      return true;
    }
    if (!applying) {
      Spec::handler(*self(), key);
      return true;
    }
    EntityId const id = peekEntityId(*input);
    Expect const expect(16);
    if (this->qelFlags().isActive()) {
      (void)this->demuxer()->checkEphemeralEntityDeletion(Spec::member(*e, key).ptr(), id, true);
    }
    Ptr<M> member;
    {
      MsgChannel::DeserializingEidAnchor const made(id, e);
      member = Spec::memberIs(*e, key);  // a new member's notification binds its adapter
    }
    if (this->qelFlags().isActive()) Spec::handler(*self(), key);  // an existing one's: here
    member->qelMarkedForDeletionIs(false);
    if (this->owner()) this->qelOwnerHookIs(true);
    return true;
  }

  void membersSweep(AttributeId aid, StreamAdapter::AttrTransactionType type) {
    if (aid != Spec::attrId) return;
    if (type != StreamAdapter::attrTransactionStart && type != StreamAdapter::attrTransactionEnd) return;
    auto* const e = self()->entity();
    if (!e) return;
    Ptr<Qel::Entity> const hold(e);  // a deletion's notifiees cannot take the owner away mid-walk
    Ptr<Out> const out = this->nboAttrLogOut();
    for (;;) {
      uint32_t const version = Spec::version(*e);
      for (auto it = Spec::iterator(*e); it; it.advance()) {
        Ptr<MA> const child = out ? ptr_cast<MA>(it->qelNboAttrLogSa(out)) : nullptr;
        if (type == StreamAdapter::attrTransactionStart) {
          if (child) child->qelFlags().isMarkedForDeletionIs(true);
        } else if (!child || child->qelFlags().isMarkedForDeletion()) {
          // Held active and named as the member applied, its deletion is not
          // sent back (a local notifiee's changes meanwhile are); the mark
          // is cleared after the deletion, on every way out.
          K const key = Spec::key(*it);
          AttrLogSa::Applying const applied(*this, Spec::attrId, &key);
          this->qelFlags().isActiveIs(true);
          AttrLogSaClearActive const clear{this};
          Spec::memberDel(*e, key);
        }
      }
      if (Spec::version(*e) == version) return;
    }
  }

  void qelChildAttrLogIs(AttributeId attrId, Ptr<PtrInterface> const& child) override {
    if (attrId != Spec::attrId) return Base::qelChildAttrLogIs(attrId, child);
    auto* const member = dynamic_cast<M*>(child.ptr());
    if (!member || !this->nboAttrLogOut()) return;
    (void)membersAdapterIs(this->childFlags(), Ptr<M>(member), 1, this->nboAttrLogOut(), this->owner());
  }

  void doRemountSelf(Ptr<Out> const& out) override {
    // The members' adapters are found on the log this adapter leaves.
    Ptr<Out> const old = this->nboAttrLogOut();
    Base::doRemountSelf(out);
    if (out == old) return;  // the log it is on already: nothing leaves it
    auto const* const e = self()->entity();
    if (!e) return;
    for (auto it = Spec::iterator(*e); it; it.advance()) (void)adapterDel(Ptr<M>(it.ptr()), old);
  }

 protected:
  bool collectionFlowOut(AttributeId id) override {
    return id == Spec::attrId ? membersSerializeColl() : Base::collectionFlowOut(id);
  }

 private:
  // The adapter (deduced when used: Spec may be complete only after it).
  auto* self() { return static_cast<typename Spec::Adapter*>(this); }

  uint32_t syncedBit() const {
    SaAttr const* const a = this->saAttrs().find(Spec::attrId);
    return a ? a->bit : 0;
  }

  // A member the peer announced: its adapter is bound to the id the peer
  // gave it, which is read off the message being applied.
  void bindIncoming(Ptr<Out> const& out, Ptr<M> const& member) {
    if (!out->reverseLog()) return;
    this->bindIncomingChild(out, *member->qelNboAttrLogSaIs(this->childFlags(), 1, out, this->owner()));
  }

  static EntityId peekEntityId(In& in) {
    uint32_t const position = in.readPosition();
    EntityId const id = in.nextEntityId();
    in.readPositionIs(position);
    return id;
  }

  void send(Ptr<Out> const& out, K const& key, Ptr<M> const& member) {
    auto const fo = self()->flowOut();
    if (!member || (fo && fo->memberRemovedKeys().count(key))) {
      // The removal, or the removal of the member this one replaces: a
      // member deleted and made anew under its key while its removal waited
      // is a new member, with a new adapter, and must not reach the peer as
      // a change of the old one (the peer would keep the old member's state
      // and take only what changes from now on).
      out->nextHeaderIs({this->entityId(), -Spec::attrId, 1, 0, 0, 0});
      out << Connection::Out::transactOpen << key << Connection::Out::transactClose;
      if (fo) fo->memberRemovedKeys().erase(key);
      if (!member) return;
    }
    Ptr<MA> child;
    for (int attempt = 1;; ++attempt) {
      try {
        child = membersAdapterIs(this->childFlags(), member, 1, out, this->owner());
        break;
      } catch (AttrLogRecordException const&) {
        if (attempt < AttrLogSa::announcementAttempts) continue;  // bounded: a lasting refusal must not spin
      } catch (EntityIdUnavailableException const&) {
      }
      // Not now: the member stays owed and the walk stops at it.
      if (this->deferredFlowOut(Spec::attrId)) {
        auto const fo = self()->flowOut();
        Spec::dirtyKeys(*fo).insert(key);
        fo->qelDataBitsIs(fo->qelDataBits() | NboAttrLog::FlowOut::dataBitStop);
      }
      return;
    }
    this->startAnnouncedChild(*child);
  }

  Ptr<MA> adapterDel(Ptr<M> const& member, Ptr<Out> const& out) {
    if (!member || !out) return nullptr;
    Ptr<MA> child = ptr_cast<MA>(member->qelNboAttrLogSa(out));
    if (child) child->doRemountSelf(nullptr);
    return child;
  }
};

// The descriptor hook childAttrLogIs of a parent type P whose adapter
// (P::QelNboAttrLogSa) streams the named children in `names`: a child of one
// of those names is taken up by its parent's adapter on `out`
// (qelChildAttrLogIs); a child whose parent has no such adapter is left
// alone; other names go to the base type's hook.
template <typename P>
void attrLogSaChildFor(QelType const* type, char const* attrName, Ptr<PtrInterface> const& child,
                       Ptr<NboAttrLog::Out> const& out,
                       std::initializer_list<std::pair<char const*, AttributeId>> names) {
  std::string_view const name(attrName ? attrName : "");
  for (auto const& [known, attrId] : names) {
    if (name != known) continue;
    auto* const entity = dynamic_cast<Entity*>(child.ptr());
    P* const parent = entity ? dynamic_cast<P*>(entity->parent()) : nullptr;
    auto const adapter = parent && out ? ptr_cast<typename P::QelNboAttrLogSa>(parent->qelNboAttrLogSa(out)) : nullptr;
    if (adapter) adapter->qelChildAttrLogIs(attrId, child);
    return;
  }
  QelType const* const base = type ? type->baseType : nullptr;
  if (base && base->childAttrLogIs) base->childAttrLogIs(base, attrName, child, out);
}

}  // namespace Qel

// The description of collection `attr` of Owner for Qel::AttrLogSaMembers
// (see there), for an owner whose collection has the model's entity
// collection interface (attr(key), attr##Map(), attr##IteratorConst([key]),
// attr##Is(key), attr##Del(key)): its members Member keyed by K, the
// member's key `keyOf`, the key read from the log `in` by `readKeyOf`; the
// adapter's flow-out holds the dirty keys as memberDirtyKeys().
#define IGMP_ATTRLOG_MEMBERS_SPEC(Spec, Owner, Member, K, attr, Attr, keyOf, readKeyOf)               \
  struct Spec {                                                                                       \
    using Adapter = Owner::QelNboAttrLogSa;                                                           \
    static constexpr Qel::AttributeId attrId = Owner::attr##AttrId;                                   \
    static constexpr char const* name = #attr;                                                        \
    static K key(Member const& m) { return m.keyOf(); }                                               \
    static K readKey(Qel::NboAttrLog::In& in) { return readKeyOf; }                                   \
    static Owner::Attr##IteratorConst iterator(Owner const& e) { return e.attr##IteratorConst(); }   \
    static Owner::Attr##IteratorConst iterator(Owner const& e, K const& k) {                          \
      return e.attr##IteratorConst(k);                                                                \
    }                                                                                                 \
    static uint32_t version(Owner const& e) { return e.attr##Map().version(); }                       \
    static Qel::Ptr<Member> member(Owner const& e, K const& k) { return e.attr(k); }                 \
    static Qel::Ptr<Member> memberIs(Owner& e, K const& k) { return e.attr##Is(k); }                 \
    static void memberDel(Owner& e, K const& k) { (void)e.attr##Del(k); }                            \
    static void handler(Adapter& a, K const& k) { a.on##Attr(k); }                                    \
    static std::set<K>& dirtyKeys(Adapter::FlowOut& fo) { return fo.memberDirtyKeys(); }              \
  };

// The named operations of collection `attr` (members Member keyed by K,
// passed as KArg) on an adapter over Qel::AttrLogSaMembers: the key
// handler, the member record and the walk, the child-adapter maker, lookup
// (always null: a member's adapter is found through the member) and
// remover (takes the member's adapter and its children off this adapter's
// log, writes nothing).
#define IGMP_ATTRLOG_MEMBER_OPS(Member, attr, Attr, KArg)                                                           \
  virtual void on##Attr(KArg key) { qelHandle##Attr##SerializeSing(key, entity()->attr(key)); }                     \
  void qelHandle##Attr##SerializeSing(KArg key, Qel::Ptr<Member> const& member) { membersSerializeSing(key, member); } \
  bool qelHandle##Attr##SerializeColl() { return membersSerializeColl(); }                                        \
  Qel::Ptr<Member::QelNboAttrLogSa> attr##NboAttrLogAdapterIs(Flags const& flags, Qel::Ptr<Member> const& member,   \
                                                              unsigned int word, Qel::Ptr<Out> const& out,        \
                                                              Qel::PtrInterface* owner) {                         \
    return membersAdapterIs(flags, member, word, out, owner);                                                     \
  }                                                                                                               \
  Qel::Ptr<Member::QelNboAttrLogSa> attr##NboAttrLogAdapter(Member const*) { return nullptr; }                     \
  Qel::Ptr<Member::QelNboAttrLogSa const> attr##NboAttrLogAdapter(Member const*) const { return nullptr; }         \
  Qel::Ptr<Member::QelNboAttrLogSa> attr##NboAttrLogAdapterDel(Qel::Ptr<Member> const& member) {                   \
    return membersAdapterDel(member);                                                                             \
  }
