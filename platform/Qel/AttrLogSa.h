// What the generated attribute-log stream adapters share, written once: the
// model's entity types and the platform's owned-child types (the querier
// configuration, the service ACL map) alike, so that every adapter writes
// the same record forms through the same gates.
//
//  - SaAttr / SaAttrTable: the streamed attributes of an adapter type in
//    ascending id order, each with its bit in the flow-out's dirty word, its
//    kind (scalar, owned child, collection of values or of entities), its
//    name (for the read-only error) and its message header sizes.
//  - AttrLogSaFlowOut: the flow-out base of the adapter types: the dirty
//    word QelDirtyBitSet0 (a scalar's or owned child's bit set: its current
//    value is owed; a collection's bit set: the collection has synced),
//    initialised from the start attribute id, and the test for pending work.
//  - AttrLogSa: the adapter base between the runtime's
//    Qel::Entity::QelNboAttrLogSa and each type's adapter: the binding of
//    the entity through the notifiee adapter (weak-reference balancing), the
//    paired notification and zombie switches, the send path of one scalar
//    change, the resumable flow-out walk, the sync-mode step, notification
//    replay, the orphan record and the guards of the applying path. A type's
//    adapter supplies its table, its value writer and reader, and (the hooks
//    marked "type's") its collections and owned children.
//  - the send gate every send path opens with (sendGate), and Applying, by
//    which an incoming record or a sweep names the member or child it is
//    applying: only that member's own echo is held back, every other change
//    goes as a local one.
//  - owned children made from a name (the type's handler, child-adapter
//    maker and remover, and the applying path of a child's records) share
//    streamOwnedChild, namedChildAdapterIs, childAdapterDel and
//    applyOwnedChild (compiled into the model, igmp/runtime/, with the
//    deserialising-id anchor it holds).
//  - AttrLogSaNotifiee: the notifiee adapter base, registered with the
//    entity and forwarding to the stream adapter it serves (a plain pointer).
//
// Thread safety: none; an adapter belongs to its entity's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>

#include "Qel/AllocTrack.h"
#include "Qel/Demuxer.h"
#include "Qel/Entity.h"
#include "Qel/FlowOut.h"
#include "Qel/StreamAdapter.h"

namespace Qel {

struct SaAttr {
  enum Kind : uint8_t { scalar, ownedChild, valueCollection, entityCollection };
  AttributeId id;
  uint32_t bit;
  Kind kind;
  char const* name;
  uint8_t variableSize;
  uint32_t fixedSize;

  bool isCollection() const { return kind == valueCollection || kind == entityCollection; }
};

struct SaAttrTable {
  SaAttr const* attrs;
  uint32_t count;

  SaAttr const* begin() const { return attrs; }
  SaAttr const* end() const { return attrs + count; }
  AttributeId first() const { return attrs[0].id; }
  AttributeId last() const { return attrs[count - 1].id; }
  // The entry of the attribute id (either sign for collections), or null.
  SaAttr const* find(AttributeId id) const;
};

class AttrLogSaFlowOut : public NboAttrLog::FlowOut {
 public:
  AttrLogSaFlowOut(Ptr<NboAttrLog::Out> const& out, Ptr<StreamAdapter> const& adapter, ConnectDesc const& desc,
                   bool flag, AttributeId start, SaAttrTable const& attrs);
  ~AttrLogSaFlowOut() override;

  uint32_t qelDirtyBitSet0() const { return dirty_; }
  bool qelDirtyBit(uint32_t bit) const { return (dirty_ & bit) != 0; }
  void qelDirtyBitIs(uint32_t bit, bool on) { dirty_ = on ? dirty_ | bit : dirty_ & ~bit; }

  // The base's pending work; else a dirty scalar or owned child; else a
  // collection with dirty keys or not synced.
  bool hasDirtyAttributes() const override;

  // The collection whose stopped full pass holds the bookmark (0: none),
  // and the bookmark saved and taken back as that collection's key type.
  // The flow-out's attrId is no guide to it: a change deferred outside a
  // walk moves attrId to its own attribute while the bookmark stays.
  AttributeId qelBookmarkAttrId() const { return bookmark() ? bookmarkAttrId_ : 0; }
  template <typename K>
  void qelBookmarkIs(AttributeId attrId, K const& key) {
    NboAttrLog::qelFlowOutBookmarkEnq(Ptr<NboAttrLog::FlowOut>(this), key);
    bookmarkAttrId_ = attrId;
  }
  template <typename K>
  K qelBookmarkDel() {
    bookmarkAttrId_ = 0;
    return NboAttrLog::qelFlowOutBookmarkDeq<K>(Ptr<NboAttrLog::FlowOut>(this));
  }

 protected:
  // The type's: whether a collection has per-key dirty records.
  virtual bool hasDirtyKeys(AttributeId) const { return false; }

 private:
  SaAttrTable const& attrs_;
  uint32_t dirty_ = 0;
  AttributeId bookmarkAttrId_ = 0;
};

// Clears an adapter's active mark on every way out of a send path.
struct AttrLogSaClearActive {
  explicit AttrLogSaClearActive(Entity::QelNboAttrLogSa* a) : adapter(a) {}
  AttrLogSaClearActive(AttrLogSaClearActive const&) = delete;
  AttrLogSaClearActive& operator=(AttrLogSaClearActive const&) = delete;
  ~AttrLogSaClearActive() { adapter->qelFlags().isActiveIs(false); }
  Entity::QelNboAttrLogSa* adapter;
};

// Implemented by the notifiee adapters, so that the stream adapter base can
// reach its notifiee adapter without knowing its entity type.
class AttrLogSaReactorLink {
 public:
  virtual void qelReactorLinkDrop() = 0;
  virtual void qelDoZombieReactors(bool zombie) = 0;

 protected:
  ~AttrLogSaReactorLink() = default;
};

template <typename Spec>
struct AttrLogSaValues;

class AttrLogSa : public Entity::QelNboAttrLogSa {
  template <typename Spec>
  friend struct AttrLogSaValues;

  // The member or child being applied (Applying).
  struct Item {
    AttributeId attrId = 0;
    void const* key = nullptr;
    bool on = false;
  };

 public:
  using Flags = PtrInterface::NotifieeConst::Qel_BitSet;
  using Out = NboAttrLog::Out;
  using In = NboAttrLog::In;

  // Attempts at a child's announcement while the log refuses the record
  // (AttrLogRecordException); after the last the child stays owed.
  static constexpr int announcementAttempts = 3;

  AttrLogSa(Flags const& flags, unsigned int word, Ptr<Out> const& out, PtrInterface* owner,
            SaAttrTable const& attrs);
  ~AttrLogSa() override;

  SaAttrTable const& saAttrs() const { return attrs_; }

  // ---- object and lifecycle ----
  // Binding: the notifiee adapter first, then the counted assignment, with a
  // weak hold balanced around it; the stream adapter is never registered.
  void notifierIs(Ptr<PtrInterface const> const& notifier) override;
  // Paired with the notifiee adapter's switch.
  void hasNotificationActiveIs(bool on) override;
  // The notifiee adapter first, then the own mark (bit 31).
  void qelDoZombieReactors(bool zombie) override;
  Ptr<PtrInterface::NotifieeConst> const& qelNotifieeForReactor() const { return notifieeAdapter_; }
  void qelNotifieeForReactorIs(Ptr<PtrInterface::NotifieeConst> const& adapter);

  // ---- what is being applied ----
  // Names, for its life, the member or owned child that an incoming record
  // or a transaction's sweep is applying to this adapter's entity: the
  // collection or child attribute `id` and, for a collection, the member's
  // key (which must outlive the scope). A change of that member heard
  // meanwhile is the echo of the change being applied; a change of any other
  // member, even of the same collection, is a local one (see sendGate).
  class Applying {
   public:
    Applying(AttrLogSa& adapter, AttributeId id, void const* key = nullptr)
        : adapter_(adapter), saved_(adapter.applying_) {
      adapter.applying_ = {id, key, true};
    }
    Applying(Applying const&) = delete;
    Applying& operator=(Applying const&) = delete;
    ~Applying() { adapter_.applying_ = saved_; }

   private:
    AttrLogSa& adapter_;
    Item saved_;
  };
  // Whether owned child `id` is being applied.
  bool applyingChild(AttributeId id) const { return applying_.on && applying_.attrId == id; }
  // Whether member `key` of collection `id` is being applied.
  template <typename K>
  bool applyingMember(AttributeId id, K const& key) const {
    return applying_.on && applying_.attrId == id && applying_.key && *static_cast<K const*>(applying_.key) == key;
  }

  // ---- streaming ----
  // The send path of one scalar change (or its deferral).
  void sendScalar(AttributeId id);
  AttributeId handleAttrFlowOut(AttributeId resume) override;
  void syncModeIs(SyncMode mode) override;
  void doNotification(AttributeId attrId, void* key) override;
  void qelInstantiateSerialize() override;
  // The adapter's flow-out as the model's flow-out base (every flow-out of
  // the adapter is made by its type's flowOutIs).
  Ptr<AttrLogSaFlowOut> saFlowOut() const;
  // The first step of every incoming transaction marker, before the type's
  // sweep: an end marker for the attribute of the entity's open flow-in
  // record flags the record as handling its transaction; a start marker
  // with no record opens one for the attribute (unless the adapter is
  // muted).
  void transactionFlowIn(AttributeId aid, AttrTransactionType type);
  // The type's: takes up a named child held in the attribute (the
  // descriptor's childAttrLogIs hook found this adapter as its parent's).
  virtual void qelChildAttrLogIs(AttributeId, Ptr<PtrInterface> const&) {}

 protected:
  // Constructor steps after the runtime base: the notifiee adapter, the
  // weak hold, the registered flag, the binding, the transaction step.
  void bindEntity(Ptr<Entity> const& entity, Ptr<PtrInterface::NotifieeConst> const& notifieeAdapter);
  // The type's: writes the current value of a scalar.
  virtual void writeScalar(Ptr<Out> const& out, AttributeId id) = 0;
  // The type's: streams an owned child (its handler), and replays a member
  // notification of a collection. The base owes nothing for either.
  virtual void onOwnedChild(AttributeId) {}
  virtual void onMember(AttributeId, void*) {}
  // The type's flow-out step of an owned child: the base clears its dirty
  // bit after calling onOwnedChild.
  virtual void ownedChildFlowOut(AttributeId id);
  // The type's collection walk: true when nothing more is owed now. The
  // base marks the collection synced.
  virtual bool collectionFlowOut(AttributeId id);

  // The output the send paths may use, or null when a gate closes (the
  // active mark closes it unless `ignoreMark`; an adapter without an entity
  // id, whose announcement has not gone, has nothing to write under).
  Ptr<Out> outputForSend(bool ignoreMark) const;

  // The gates every send path (scalar, value member, owned child, entity
  // member) opens with, in one place. `echo` says whether the change heard
  // is the very change being applied: for a scalar, the connection applies
  // a message of that attribute to this entity; for an owned child or a
  // member, it is the one named by Applying. Then:
  //  - muted (bit 13): skip; the active mark is not touched;
  //  - the echo, with the active mark still set: the applied path; the
  //    change goes nowhere (a member's or child's adapter is bound to the
  //    peer's entity id instead), and the mark is used up (cleared when the
  //    gate goes, on every way out);
  //  - the echo once the mark is used up: skip;
  //  - any other change, the mark set or not: a local change, sent or owed
  //    as any other, with the output of the send rule (outputForSend,
  //    ignoring the mark, which stays for the handler it belongs to); a
  //    read-only proxy that cannot be made writable raises here.
  // So a local notifiee's change made while another member of the same
  // collection, or a sweep of it, is applied is sent once, and only the
  // applied member's own echo is suppressed; a sweep's deletions are never
  // echoed, whatever started the sweep (a transaction marker, an incoming
  // sync mode, the constructor's step).
  class SendGate {
   public:
    enum Path : uint8_t { skip, applied, local };
    SendGate(AttrLogSa* adapter, Path path, Ptr<Out> out) : adapter_(adapter), path_(path), out_(std::move(out)) {}
    SendGate(SendGate const&) = delete;
    SendGate& operator=(SendGate const&) = delete;
    ~SendGate() {
      if (path_ == applied) adapter_->qelFlags().isActiveIs(false);
    }
    Path path() const { return path_; }
    // Null: nothing is written, and nothing is marked owed.
    Ptr<Out> const& out() const { return out_; }
    // A local change with an output to take it.
    bool sends() const { return path_ == local && out_; }

   private:
    AttrLogSa* adapter_;
    Path path_;
    Ptr<Out> out_;
  };
  SendGate sendGate(SaAttr const& attr, bool echo);
  // Whether a local change of `id` goes out now rather than being owed: in
  // flow-out mode while this adapter's walk runs, or when the output has
  // room and nothing asks to defer; otherwise when the runtime says so.
  bool sendNow(AttributeId id, Out const& out) const;
  // The flow-out a change that cannot go now is recorded in: in flow-out
  // mode the one standing at `id` (made when there is none); otherwise the
  // adapter's own, made when it has none, so that the change is owed and
  // not lost.
  Ptr<AttrLogSaFlowOut> owedFlowOut(AttributeId id);
  // The flags a child adapter made by this adapter starts with.
  Flags childFlags() const { return Flags(qelFlags().value() & inheritedFlagsMask() & Flags::notificationBitMask()); }
  // The flow-out, made (nothing due) when there is none, standing at `id`.
  Ptr<AttrLogSaFlowOut> deferredFlowOut(AttributeId id);
  // The orphan record: the type, the identity (written by `identity`), the
  // entity id; then the adapter starts streaming.
  void writeOrphan(QelType const* type, std::function<void(Ptr<Out> const&)> const& identity);
  // The input of handleAttrDeserialization: `in` on the handler path; on the
  // applying path the connection's, after the guards (active mark,
  // read-only peer), with the active mark held by `anchor`. Null: nothing
  // to read.
  Ptr<In> deserializationInput(AttributeId attrId, Ptr<In> const& in, IsActiveAnchor& anchor);

  // ---- owned children made from a name ----
  // The handler of owned child `id`, streaming `child`, the child the entity
  // holds now (null: it was cleared), with the gates and decisions of a
  // scalar: the child's announcement through `announce` (the type's
  // child-adapter maker, which writes it and returns the child's adapter),
  // or the removal record {id, -id, 0, 0, 0, 0} without body; when it cannot
  // go now, the child's dirty bit (and, when the log refuses the
  // announcement, the walk's stop bit). While a child from the peer is
  // applied it writes nothing: it binds the child's adapter to the entity
  // id of the message.
  void streamOwnedChild(AttributeId id, Ptr<Entity> const& child,
                        std::function<Ptr<Entity::QelNboAttrLogSa>()> const& announce);
  // The child-adapter maker of an owned child: the child's adapter of class
  // A on this adapter's own log, its notification bits refreshed from
  // `flags`, or a new one (tracked, initialised); then the announcement
  // {this id, id, 1, 0, 151, 0}: the child's name, the child adapter's
  // entity id, with the child adapter's bit 25 set while it is written.
  template <typename A, typename C>
  Ptr<A> namedChildAdapterIs(AttributeId id, Flags const& flags, Ptr<C> const& child, unsigned int word,
                             PtrInterface* owner);
  // The remover: the child's adapter of class A on `out` remounted with no
  // output (it and its own children leave the log), or null. Writes
  // nothing.
  template <typename A, typename C>
  static Ptr<A> childAdapterDel(Ptr<C> const& child, Ptr<Out> const& out);
  // Where a message's value began and where its member's key ends: the
  // extended member form (attribute id 144 or -144) carries a header of
  // its own before the member or child, whose offsets count from the first
  // byte of the value; an ordinary message has no key end (0).
  struct MemberForm {
    AttributeId attrId = 0;  // the attribute the message is for
    uint32_t unreadAtStart = 0;
    uint32_t keyEnd = 0;
  };
  // Reads the extended header when the message has one: header end, key
  // end, then the id list up to the header end; the first id of `scanSet`
  // (the member and owned-child ids the type streams, in either sign) is
  // the message's attribute and the rest of the list is skipped. A positive
  // result (the chosen id, or 144 when none matched) has one U32 after the
  // list, read and discarded. The connection has checked the offsets
  // against the message.
  MemberForm memberForm(AttributeId attrId, In& input, std::initializer_list<AttributeId> scanSet) const;
  // After a member's key or a child's name: skips to the key end of an
  // extended form; a key that ran past it raises StreamFormatException.
  static void memberKeyEndSkip(MemberForm const& form, In& input);
  // What the type gives applyOwnedChild: the child held now, its setter by
  // name, its deleter and the adapter's handler.
  struct OwnedChildOps {
    std::function<Ptr<Entity>()> current;
    std::function<void(Name const&)> set;
    std::function<void()> del;
    std::function<void()> handler;
  };
  // An incoming record of an owned child: +id (its name, then its entity
  // id) or -id (nothing). Handler path: the value is consumed and the
  // handler runs. Applying path: the child is cleared, or set by name (a new
  // child's notification reaches the handler, which binds its adapter); a
  // present child of that name is made again when the connection reports it
  // ephemeral for the message's entity id, else the handler binds it. A
  // name whose decoding counted a bogon drops the record. The owner's hook
  // follows an applied +id.
  void applyOwnedChild(MemberForm const& form, Ptr<In> const& input, bool applying, OwnedChildOps const& ops);
  // Binds the adapter of a member or child the peer announced to the entity
  // id next in the message being applied, and clears its transaction mark.
  void bindIncomingChild(Ptr<Out> const& out, Entity::QelNboAttrLogSa& child);
  void announceNamedChild(Ptr<Out> const& out, AttributeId id, Entity const& child,
                          Entity::QelNboAttrLogSa& childAdapter);
  // After a member's or child's announcement: the child adapter takes this
  // adapter's runtime bits, and starts its own full flow-out when this
  // adapter resends everything (sync mode 2, inside its own walk) or the
  // connection is external.
  void startAnnouncedChild(StreamAdapter& child);

  template <typename FO, typename A>
  static Ptr<NboAttrLog::FlowOut> newFlowOut(A* adapter, Ptr<Out> const& out, ConnectDesc const& desc, bool flag,
                                             AttributeId start) {
    Ptr<StreamAdapter> const self(adapter);
    auto* const fo =
        AllocTrackTypeInfo::newObject<FO>(AllocTrackTypeInfo::of<NboAttrLog::FlowOut>(), out, self, desc, flag, start);
    Ptr<NboAttrLog::FlowOut> result(fo);
    result->PtrInterface::hasNotificationActiveIs(true);
    return result;
  }

 private:
  SaAttrTable const& attrs_;
  Ptr<PtrInterface::NotifieeConst> notifieeAdapter_;
  Item applying_;
};

// A new adapter of class A (tracked under Qel::StreamAdapter), notification
// on.
template <typename A, typename E>
Ptr<A> newAttrLogSa(AttrLogSa::Flags const& flags, Ptr<E> const& entity, unsigned int word,
                    Ptr<NboAttrLog::Out> const& out, PtrInterface* owner) {
  A* const a = AllocTrackTypeInfo::newObject<A>(AllocTrackTypeInfo::of<StreamAdapter>(), flags, entity, word, out,
                                               owner);
  Ptr<A> result(a);
  result->hasNotificationActiveIs(true);
  return result;
}

// The entity's adapter for `out`: the existing one unchanged, else a new
// adapter of class A. A null output raises "null ValidPtr".
template <typename A, typename E>
Ptr<Entity::QelNboAttrLogSa> attrLogSaFor(E* entity, AttrLogSa::Flags flags, unsigned int word,
                                          Ptr<NboAttrLog::Out> const& out, PtrInterface* owner) {
  if (!out) throwRangeException("null ValidPtr");
  bool found = false;
  Ptr<Entity::QelNboAttrLogSa> existing = entity->baseQelNboAttrLogSaIs(found, flags, word, out, owner);
  if (found) {
    if (!existing) throwRangeException("null ValidPtr");
    return existing;
  }
  return newAttrLogSa<A>(flags, Ptr<E>(entity), word, out, owner);
}

template <typename A, typename C>
Ptr<A> AttrLogSa::namedChildAdapterIs(AttributeId id, Flags const& flags, Ptr<C> const& child, unsigned int word,
                                      PtrInterface* owner) {
  Ptr<Out> const out = nboAttrLogOut();
  if (!out || !child) throwRangeException("null ValidPtr");
  Ptr<A> adapter = ptr_cast<A>(child->qelNboAttrLogSa(out));
  if (adapter) {
    adapter->qelFlags().notificationFlagsIs(flags);
  } else {
    adapter = newAttrLogSa<A>(flags, child, word, out, owner);
    adapter->qelOnInit();
  }
  announceNamedChild(out, id, *child, *adapter);
  return adapter;
}

template <typename A, typename C>
Ptr<A> AttrLogSa::childAdapterDel(Ptr<C> const& child, Ptr<Out> const& out) {
  if (!child || !out) return nullptr;
  Ptr<A> adapter = ptr_cast<A>(child->qelNboAttrLogSa(out));
  if (adapter) adapter->doRemountSelf(nullptr);
  return adapter;
}

// The notifiee adapter base: an entity notifiee (N, the entity's Notifiee)
// serving the stream adapter R. It holds the entity weakly, is registered
// with it, and points back to R without a count.
template <typename N, typename R>
class AttrLogSaNotifiee : public N, public AttrLogSaReactorLink {
 public:
  using Entity = typename N::NotifierType;

  AttrLogSaNotifiee(Ptr<Entity> const& entity, R* reactor) : reactor_(reactor) {
    this->isRegisteredNotifieeIs(true);
    this->notifierIs(entity);
    this->isWeakReferenceIs(true);
  }

  template <typename A>
  static Ptr<A> make(Ptr<Entity> const& entity, R* reactor) {
    A* const a = AllocTrackTypeInfo::newObject<A>(AllocTrackTypeInfo::of<Qel::Entity::NotifieeConst>(), entity,
                                                 reactor);
    Ptr<A> result(a);
    result->hasNotificationActiveIs(true);
    return result;
  }

  // The stream adapter served; the runtime's own qelReactor() (the
  // notifiee itself) stays visible beside it.
  using N::qelReactor;
  R* qelReactor() const { return reactor_; }
  void qelReactorAdapterIs(R* reactor) {
    if (reactor != reactor_) reactor_ = reactor;
  }
  void qelReactorLinkDrop() override { reactor_ = nullptr; }

  void hasNotificationActiveIs(bool on) override {
    if (on == this->hasNotificationActive()) return;
    N::hasNotificationActiveIs(on);
    if (reactor_ && !this->qelMarkedForDeletion()) reactor_->hasNotificationActiveIs(on);
  }
  void qelDoZombieReactors(bool zombie) override {
    if (zombie == this->qelMarkedForDeletion()) return;
    if (this->qelNotifier()) hasNotificationActiveIs(!zombie);
    this->qelMarkedForDeletionIs(zombie);
  }
  void onZeroReferences() override {
    if (reactor_) reactor_->Qel::Entity::QelNboAttrLogSa::onZeroReferences();
    hasNotificationActiveIs(false);
  }
  void onNotificationException() override {
    if (reactor_) reactor_->Qel::Entity::QelNboAttrLogSa::onNotificationException();
  }

 protected:
  R* reactor_;
};

// An incoming scalar: applied through the entity's setter when it comes from
// the peer, or, on the handler path, the adapter's own handler runs.
template <typename A, typename E, typename V, typename S>
void applyOrHandle(bool applying, A* adapter, E* entity, V const& value, S setter, void (A::*handler)()) {
  if (applying) {
    (entity->*setter)(value);
  } else {
    (adapter->*handler)();
  }
}

}  // namespace Qel
