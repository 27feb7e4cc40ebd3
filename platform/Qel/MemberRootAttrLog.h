// Qel::MemberRootAttrLogSa: the attribute-log stream adapter of a
// Qel::MemberRoot whose members are plain sets of fields (the platform's
// stand-ins for other programs' roots: Ip::Status, the multicast VRF
// configuration). The root's collection streams as a value collection
// (Qel/AttrLogSaValues.h): a member travels as one record, +id {key,
// fields} or -id {key}, written when the member is made, taken out or one
// of its fields changes (MemberRoot::memberChanged), or owed in the
// flow-out when the log has no room. A full resend is bracketed by
// transaction markers; at the receiving end an end marker deletes the
// members the peer did not send again, without echo, and an incoming record
// makes the member when absent and sets its fields through its setters
// (their notifications reach the receiving process's notifiees; the echo is
// not sent back). The root announces itself with an orphan record (its type
// name, its name, the entity id), from which its type's newEntityForAttrLog
// hook makes it again at the receiving end.
//
// Traits describe the collection:
//
//   struct Traits {
//     using Root = ...;                      // the MemberRoot<Key, Member> type
//     using Key = ...;  using Member = ...;  using Value = ...;   // the fields
//     static constexpr AttributeId attrId;   // the collection's id
//     static constexpr char const* name;     // for the read-only error
//     static Value valueOf(Member const&);
//     static void apply(Member&, Value const&);   // through the setters
//     static Key readKey(NboAttrLog::In&);        // bogons counted by the reader
//     static Value readValue(NboAttrLog::In&);    // a value that does not decode raises
//   };
//   Ptr<NboAttrLog::Out> << Key and << Value write them.
//
// A root type derives from StreamedMemberRoot<Traits> (below), which gives
// it its adapter class (Root::QelNboAttrLogSa) and the entity's
// attribute-log hooks; its descriptor gives the newEntityForAttrLog hook and
// a streamed collection attribute.
//
// Thread safety: none; an adapter belongs to its entity's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>

#include "Qel/AttrLogSa.h"
#include "Qel/AttrLogSaValues.h"
#include "Qel/MemberRoot.h"

namespace Qel {

template <typename Traits>
class MemberRootAttrLogSa : public AttrLogSa {
 public:
  using Root = typename Traits::Root;
  using Key = typename Traits::Key;
  using Value = typename Traits::Value;
  using Base = MemberRoot<Key, typename Traits::Member>;

  // The has-synced bit of the collection (0x2) and the keys whose member's
  // state is owed.
  class FlowOut : public AttrLogSaFlowOut {
   public:
    FlowOut(Ptr<Out> const& out, Ptr<StreamAdapter> const& adapter, ConnectDesc const& desc, bool flag,
            AttributeId start)
        : AttrLogSaFlowOut(out, adapter, desc, flag, start, table()) {}
    std::set<Key>& dirtyKeys() { return dirty_; }

   protected:
    bool hasDirtyKeys(AttributeId id) const override { return id == Traits::attrId && !dirty_.empty(); }

   private:
    std::set<Key> dirty_;
  };

  MemberRootAttrLogSa(Flags const& flags, Ptr<Root> const& entity, unsigned int word, Ptr<Out> const& out,
                      PtrInterface* owner)
      : AttrLogSa(flags, word, out, owner, table()) {
    bindEntity(entity, Notifiee::template make<Notifiee>(Ptr<Base>(entity), this));
  }

  Root* entity() const { return static_cast<Root*>(const_cast<PtrInterface*>(qelNotifier())); }
  Entity const* qelNotifierEntity() const override { return entity(); }
  Entity* qelNotifierEntity() override { return entity(); }
  Ptr<FlowOut> flowOut() const { return Ptr<FlowOut>(static_cast<FlowOut*>(StreamAdapter::flowOut().ptr())); }

  Ptr<NboAttrLog::FlowOut> flowOutIs(Ptr<Out> const& out, ConnectDesc const& desc, bool flag,
                                     AttributeId start) override {
    return newFlowOut<FlowOut>(this, out, desc, flag, start);
  }
  void freeResyncState(Ptr<NboAttrLog::FlowOut> const& flowOut) override {
    if (auto* const fo = dynamic_cast<FlowOut*>(flowOut.ptr())) Members::bookmarkFree(*fo);
  }
  void doSerializeOrphan() override {
    writeOrphan(&Root::_qelType, [this](Ptr<Out> const& out) { out << entity()->name().string(); });
  }
  void handleAttrDeserialization(AttributeId attrId, DeserializationOptions options, unsigned int n,
                                 Ptr<In> const& in) override {
    IsActiveAnchor anchor;
    Ptr<In> const input = deserializationInput(attrId, in, anchor);
    if (!input) return;
    Ptr<NboAttrLog::FlowIn> const hold = demuxer() ? demuxer()->flowIn(entityId()) : nullptr;
    if (attrId == NboAttrLog::syncModeAttrId) {
      handleAttrDeserializationSyncMode(input);
    } else if (attrId == Traits::attrId || attrId == -Traits::attrId) {
      Members::apply(*this, !in, attrId < 0, input);
    } else {
      doBaseQelNboAttrLogSaMsg(attrId, options, n, in);
    }
  }
  // The flow-in step, then the collection's sweep, then the base.
  void handleAttrTransaction(AttributeId aid, AttrTransactionType type, unsigned int n) override {
    transactionFlowIn(aid, type);
    if (aid == Traits::attrId) Members::sweep(*this, type);
    Entity::QelNboAttrLogSa::handleAttrTransaction(aid, type, n);
  }

  // The member's current state: its fields, or its removal.
  void onKey(Key const& key) {
    if (Root const* const e = entity()) Members::serializeSing(*this, key, Spec::value(*e, key));
  }

 protected:
  void writeScalar(Ptr<Out> const&, AttributeId) override {}
  void onMember(AttributeId attrId, void* key) override {
    if (key && (attrId == Traits::attrId || attrId == -Traits::attrId)) onKey(*static_cast<Key*>(key));
  }
  bool collectionFlowOut(AttributeId id) override {
    return id == Traits::attrId ? Members::serializeColl(*this) : AttrLogSa::collectionFlowOut(id);
  }

 private:
  static SaAttrTable const& table() {
    static constexpr SaAttr attrs[] = {{Traits::attrId, 0x2, SaAttr::valueCollection, Traits::name, 1, 0}};
    static constexpr SaAttrTable attrTable{attrs, 1};
    return attrTable;
  }

  // Hears every member made, taken out or changed.
  class Notifiee : public AttrLogSaNotifiee<typename Base::NotifieeConst, MemberRootAttrLogSa> {
   public:
    using AttrLogSaNotifiee<typename Base::NotifieeConst, MemberRootAttrLogSa>::AttrLogSaNotifiee;
    void onMember(Key const& key) override {
      if (this->reactor_) this->reactor_->onKey(key);
    }
    void onMemberChanged(Key const& key) override {
      if (this->reactor_) this->reactor_->onKey(key);
    }
  };

  static std::optional<Key> keyAt(Root const& e, typename Base::Members::const_iterator it) {
    return it == e.end() ? std::nullopt : std::optional<Key>(it->first);
  }

  // The collection for Qel::AttrLogSaValues.
  struct Spec {
    using Adapter = MemberRootAttrLogSa;
    using Owner = Root;
    using Key = typename Traits::Key;
    using Value = typename Traits::Value;
    static constexpr AttributeId attrId = Traits::attrId;
    static constexpr char const* name = Traits::name;
    static std::optional<Value> value(Owner const& e, Key const& k) {
      auto const* const m = e.member(k);
      return m ? std::optional<Value>(Traits::valueOf(*m)) : std::nullopt;
    }
    static std::optional<Key> first(Owner const& e) { return keyAt(e, e.begin()); }
    static std::optional<Key> from(Owner const& e, Key const& k) { return keyAt(e, e.lowerBound(k)); }
    static std::optional<Key> after(Owner const& e, Key const& k) { return keyAt(e, e.upperBound(k)); }
    static uint32_t version(Owner const& e) { return e.version(); }
    static void set(Owner& e, Key const& k, Value const& v) { Traits::apply(*e.memberIs(k), v); }
    static void del(Owner& e, Key const& k) { (void)e.memberDel(k); }
    static void markIs(Owner& e, Key const& k, bool on) { e.markIs(k, on); }
    static bool marked(Owner const& e, Key const& k) { return e.marked(k); }
    static Key readKey(NboAttrLog::In& in) { return Traits::readKey(in); }
    static Value readValue(NboAttrLog::In& in) { return Traits::readValue(in); }
    static void handler(Adapter& a, Key const& k) { a.onKey(k); }
    static std::set<Key>& dirtyKeys(FlowOut& fo) { return fo.dirtyKeys(); }
  };
  using Members = AttrLogSaValues<Spec>;
};

// The base of a root streamed by MemberRootAttrLogSa<Traits>: a
// MemberRoot<Traits::Key, Traits::Member> with the adapter class and the
// hooks that make and drop the adapter of Traits::Root (the derived type).
template <typename Traits>
class StreamedMemberRoot : public MemberRoot<typename Traits::Key, typename Traits::Member> {
 public:
  class QelNboAttrLogSa : public MemberRootAttrLogSa<Traits> {
   public:
    using MemberRootAttrLogSa<Traits>::MemberRootAttrLogSa;
  };

  using MemberRoot<typename Traits::Key, typename Traits::Member>::MemberRoot;

  bool qelHasAttrLogInterface() const override { return true; }
  Ptr<Entity::QelNboAttrLogSa> qelNboAttrLogSaIs(PtrInterface::NotifieeConst::Qel_BitSet flags, unsigned int word,
                                                 Ptr<NboAttrLog::Out> const& out, PtrInterface* owner) override {
    return attrLogSaFor<QelNboAttrLogSa>(static_cast<typename Traits::Root*>(this), flags, word, out, owner);
  }
  Ptr<Entity::QelNboAttrLogSa> qelNboAttrLogSaDel(Ptr<NboAttrLog::Out const> const& out) override {
    return this->baseQelNboAttrLogSaDel(out, out);
  }
};

}  // namespace Qel
