// The streaming of one keyed collection of plain values (a key mapped to a
// bool, a text, ...), written once for every adapter that has such a
// collection: Routing::Igmp::IntfConfig's staticJoinAcl and
// staticJoinSourceGroup, Acl::ServiceAclTypeVrfMap's aclName. The adapter
// derives from Qel::AttrLogSa; AttrLogSaValues<Spec> holds the collection's
// operations, called by the adapter's named hooks, with Spec describing the
// collection:
//
//   struct Spec {
//     using Adapter = ...;                  // has entity() and flowOut() (typed)
//     using Owner = ...;                    // the entity holding the collection
//     using Key = ...;                      // ordered, written by operator<<
//     using Value = ...;                    // written by operator<<
//     static constexpr AttributeId attrId;  // the collection's id
//     static constexpr char const* name;    // for the read-only error
//     static std::optional<Value> value(Owner const&, Key const&);
//     static std::optional<Key> first(Owner const&);              // smallest key
//     static std::optional<Key> from(Owner const&, Key const&);   // smallest key >= k
//     static std::optional<Key> after(Owner const&, Key const&);  // smallest key > k
//     static uint32_t version(Owner const&);                      // changes with the keys
//     static void set(Owner&, Key const&, Value const&);           // notifies a change
//     static void del(Owner&, Key const&);                         // notifies a removal
//     static void markIs(Owner const&, Key const&, bool);          // a transaction's mark
//     static bool marked(Owner const&, Key const&);
//     static Key readKey(NboAttrLog::In&);      // bogons counted by the reader
//     static Value readValue(NboAttrLog::In&);  // bogons counted by the reader
//     static void handler(Adapter&, Key const&);                   // onX(key)
//     static std::set<Key>& dirtyKeys(Adapter::FlowOut&);          // keys owed
//   };
//
// The records, in the order written to the output log:
//   +id: header {entity id, +id, 1, 0, 0, 0}, token 1, key, value, token 3;
//   -id: header {entity id, -id, 1, 0, 0, 0}, token 1, key, token 3.
//
// What it does:
//  - serializeSing(adapter, key, value): the key's state now (its value, or
//    none: removed), through the adapter's send gate; when it cannot go now,
//    the key is owed in the flow-out. A record written pays what was owed
//    for the key, in either mode.
//  - serializeColl(adapter): the resumable walk: a full pass in key order
//    between a start and an end transaction marker (no markers without a
//    flow-out), resuming at the bookmarked key or the one after it when it
//    has gone; a key that could not go stops the pass there (the peer would
//    delete it at the end marker); then the owed keys. True when nothing
//    more is owed now.
//  - apply(adapter, applying, removal, input): an incoming record: applied
//    through the setter or the deleter, the member named as the one being
//    applied (so its echo is not sent, and a local notifiee's change of
//    another member is), its transaction mark cleared; a key or value that
//    does not decode is refused (RangeException) with nothing changed. On
//    the handler path the handler runs.
//  - sweep(adapter, type): a start marks every member; an end deletes the
//    marked ones, each as the member applied with the active mark held, so
//    nothing is echoed; repeated while the keys changed.
//  - bookmarkFree(flow-out): freeResyncState's release of the bookmark, as
//    the key type that saved it.
//
// Thread safety: none; an adapter belongs to its entity's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "Qel/AttrLogSa.h"
#include "Qel/Exception.h"

namespace Qel {

template <typename Spec>
struct AttrLogSaValues {
  using A = typename Spec::Adapter;
  using K = typename Spec::Key;
  using V = typename Spec::Value;

  static void serializeSing(A& a, K const& key, std::optional<V> const& value) {
    SaAttr const* const attr = a.saAttrs().find(Spec::attrId);
    if (!attr) return;
    AttrLogSa::SendGate const gate = a.sendGate(*attr, a.applyingMember(Spec::attrId, key));
    if (!gate.sends()) return;  // the value being applied goes nowhere
    Ptr<NboAttrLog::Out> const& out = gate.out();
    if (!a.sendNow(Spec::attrId, *out)) {
      if (a.owedFlowOut(Spec::attrId)) Spec::dirtyKeys(*a.flowOut()).insert(key);
      return;
    }
    out->nextHeaderIs({a.entityId(), value ? Spec::attrId : -Spec::attrId, 1, 0, 0, 0});
    out << Connection::Out::transactOpen << key;
    if (value) out << *value;
    out << Connection::Out::transactClose;
    // A record that the log refused raised before this point and stays owed.
    if (auto const fo = a.flowOut()) Spec::dirtyKeys(*fo).erase(key);
  }

  static bool serializeColl(A& a) {
    namespace F = AttrLogFlags;
    using Log = NboAttrLog::FlowOut;
    if (a.qelFlags().bit(F::muted)) return false;
    if (!a.qelFlags().isActive() && a.handlingFlowInFor(Spec::attrId)) return false;
    if (!a.outputForSend(false)) return true;
    if (a.qelFlags().bit(F::readOnlyProxy) && !a.convertedToWritable(false)) a.doThrowReadOnly(Spec::name);
    auto const* const e = a.entity();
    if (!e) return true;
    Ptr<typename Spec::Owner const> const hold(e);
    auto const fo = a.flowOut();
    SaAttr const* const attr = a.saAttrs().find(Spec::attrId);
    uint32_t const synced = attr ? attr->bit : 0;
    bool const fullPass = !(fo && ((fo->qelDataBits() & Log::dataBitNoFullPass) || fo->qelDirtyBit(synced)));
    if (fullPass) {
      std::optional<K> at = Spec::first(*e);
      if (fo && fo->qelBookmarkAttrId() == Spec::attrId) {
        at = Spec::from(*e, fo->template qelBookmarkDel<K>());
      } else if (fo) {
        a.sendTransactionMarker(Spec::attrId, StreamAdapter::attrTransactionStart, 0);
      }
      while (at) {
        K const key = *at;
        serializeSing(a, key, Spec::value(*e, key));
        if (!fo) {
          at = Spec::after(*e, key);
          continue;
        }
        // A key that could not go (the stop bit, or it is owed) is where the
        // pass resumes: passed by, it would be missing from the pass, and
        // the peer would delete it at the end marker.
        bool const stop = (fo->qelDataBits() & Log::dataBitStop) || Spec::dirtyKeys(*fo).count(key) != 0;
        std::optional<K> const next = stop ? std::optional<K>(key) : Spec::after(*e, key);
        if (!stop && a.continueFlowOut()) {
          at = next;
          continue;
        }
        if (next) {
          fo->qelBookmarkIs(Spec::attrId, *next);
          return false;
        }
        // Stopped right after the last member: the pass is complete.
        a.sendTransactionMarker(Spec::attrId, StreamAdapter::attrTransactionEnd, 0);
        fo->qelDirtyBitIs(synced, true);
        return Spec::dirtyKeys(*fo).empty();
      }
      if (!fo) return true;
    }
    if (fo->attrId() != Spec::attrId) return true;
    if (!fo->qelDirtyBit(synced)) {
      fo->qelDirtyBitIs(synced, true);
      a.sendTransactionMarker(Spec::attrId, StreamAdapter::attrTransactionEnd, 0);
    }
    // The owed keys in key order; each record written unmarks its key.
    std::set<K> const& dirty = Spec::dirtyKeys(*fo);
    auto next = dirty.begin();
    while (next != dirty.end()) {
      if (!a.continueFlowOut()) return false;
      K const key = *next;
      serializeSing(a, key, Spec::value(*e, key));
      if (fo->qelDataBits() & Log::dataBitStop) return false;
      if (dirty.count(key)) return false;  // not written after all: it stays owed
      next = dirty.upper_bound(key);
    }
    return true;
  }

  static void apply(A& a, bool applying, bool removal, Ptr<NboAttrLog::In> const& input) {
    uint32_t const bogons = input->bogonCount();
    K const key = Spec::readKey(*input);
    std::optional<V> value;
    if (!removal) value = Spec::readValue(*input);
    if (!applying) {
      Spec::handler(a, key);
      return;
    }
    if (input->bogonCount() != bogons) {
      throwRangeException(std::string(Spec::name) + ": a key or value that does not decode");
    }
    auto* const e = a.entity();
    if (!e) return;
    // The member's own change heard now is the echo; a local notifiee's
    // change of another member meanwhile is sent.
    AttrLogSa::Applying const applied(a, Spec::attrId, &key);
    if (removal) {
      Spec::del(*e, key);
      return;
    }
    Spec::set(*e, key, *value);
    // The key's member, unless a local notifiee removed it meanwhile, is
    // confirmed: it no longer owes its deletion at a transaction's end.
    Spec::markIs(*e, key, false);
  }

  static void sweep(A& a, StreamAdapter::AttrTransactionType type) {
    if (type != StreamAdapter::attrTransactionStart && type != StreamAdapter::attrTransactionEnd) return;
    auto* const e = a.entity();
    if (!e) return;
    Ptr<typename Spec::Owner> const hold(e);  // a deletion's notifiees cannot take it away mid-walk
    uint32_t version = 0;
    do {
      version = Spec::version(*e);
      for (std::optional<K> at = Spec::first(*e); at; at = Spec::after(*e, *at)) {
        K const key = *at;
        if (type == StreamAdapter::attrTransactionStart) {
          Spec::markIs(*e, key, true);
        } else if (Spec::marked(*e, key)) {
          AttrLogSa::Applying const applied(a, Spec::attrId, &key);
          a.qelFlags().isActiveIs(true);  // the deletion is not sent back to the peer
          AttrLogSaClearActive const clear{&a};
          Spec::del(*e, key);
        }
      }
    } while (Spec::version(*e) != version);
  }

  static void bookmarkFree(AttrLogSaFlowOut& fo) {
    if (fo.qelBookmarkAttrId() == Spec::attrId) (void)fo.template qelBookmarkDel<K>();
  }
};

}  // namespace Qel
