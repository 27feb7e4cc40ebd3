#include "igmp/IgmpConfigAttrLog.h"

#include <optional>
#include <set>
#include <string>

#include "Qel/Exception.h"

namespace Routing::Igmp {

using Qel::AttributeId;
using Qel::Ptr;
using Qel::SaAttr;
namespace Log = Qel::NboAttrLog;
namespace F = Qel::AttrLogFlags;

namespace {

constexpr SaAttr kIntfConfigSaAttrs[] = {
    {IntfConfig::enabledAttrId, 0x2, SaAttr::scalar, "enabled", 0, 1},
    {IntfConfig::implicitlyEnabledAttrId, 0x4, SaAttr::scalar, "implicitlyEnabled", 0, 1},
    {IntfConfig::versionDefaultAttrId, 0x8, SaAttr::scalar, "versionDefault", 1, 0},
    {IntfConfig::lastMemberQueryCountDefaultAttrId, 0x10, SaAttr::scalar, "lastMemberQueryCountDefault", 0, 4},
    {IntfConfig::lastMemberQueryIntervalDefaultAttrId, 0x20, SaAttr::scalar, "lastMemberQueryIntervalDefault", 0, 4},
    {IntfConfig::queryResponseIntervalDefaultAttrId, 0x40, SaAttr::scalar, "queryResponseIntervalDefault", 0, 4},
    {IntfConfig::queryIntervalDefaultAttrId, 0x80, SaAttr::scalar, "queryIntervalDefault", 0, 4},
    {IntfConfig::startupQueryCountDefaultAttrId, 0x100, SaAttr::scalar, "startupQueryCountDefault", 0, 4},
    {IntfConfig::startupQueryIntervalDefaultAttrId, 0x200, SaAttr::scalar, "startupQueryIntervalDefault", 0, 4},
    {IntfConfig::gmpQuerierConfigAttrId, 0x400, SaAttr::ownedChild, "gmpQuerierConfig", 1, 0},
    {IntfConfig::staticJoinAclAttrId, 0x800, SaAttr::valueCollection, "staticJoinAcl", 1, 0},
    {IntfConfig::staticJoinSourceGroupAttrId, 0x1000, SaAttr::valueCollection, "staticJoinSourceGroup", 1, 0},
    {IntfConfig::routerAlertConfigOptionAttrId, 0x2000, SaAttr::scalar, "routerAlertConfigOption", 1, 0},
};
constexpr Qel::SaAttrTable kIntfConfigSaTable{kIntfConfigSaAttrs, 13};

constexpr SaAttr kConfigSaAttrs[] = {
    {Config::intfConfigAttrId, 0x2, SaAttr::entityCollection, "intfConfig", 1, 0},
    {Config::reviewLoopQuantumAttrId, 0x4, SaAttr::scalar, "reviewLoopQuantum", 1, 0},
    {Config::serviceAclTypeVrfMapAttrId, 0x8, SaAttr::ownedChild, "serviceAclTypeVrfMap", 1, 0},
};
constexpr Qel::SaAttrTable kConfigSaTable{kConfigSaAttrs, 3};

}  // namespace

// ---- IntfConfig ----

IntfConfig::QelNboAttrLogSa::FlowOut::FlowOut(Ptr<Out> const& out, Ptr<Qel::StreamAdapter> const& adapter,
                                              Qel::ConnectDesc const& desc, bool flag, AttributeId start)
    : AttrLogSaFlowOut(out, adapter, desc, flag, start, kIntfConfigSaTable) {}

IntfConfig::QelNboAttrLogSa::FlowOut::~FlowOut() = default;

IntfConfig::QelNboAttrLogSa::QelNboAttrLogSa(Flags const& flags, Ptr<IntfConfig> const& entity, unsigned int word,
                                             Ptr<Out> const& out, Qel::PtrInterface* owner)
    : AttrLogSa(flags, word, out, owner, kIntfConfigSaTable) {
  bindEntity(entity, QelNboAttrLogSaAdapter_::QelNboAttrLogSaAdapter_Is(entity, this));
}

IntfConfig::QelNboAttrLogSa::~QelNboAttrLogSa() = default;

Ptr<IntfConfig::QelNboAttrLogSa> IntfConfig::QelNboAttrLogSa::QelNboAttrLogSaIs(Flags const& flags,
                                                                               Ptr<IntfConfig> const& entity,
                                                                               unsigned int word, Ptr<Out> const& out,
                                                                               Qel::PtrInterface* owner) {
  return Qel::newAttrLogSa<QelNboAttrLogSa>(flags, entity, word, out, owner);
}

IntfConfig* IntfConfig::QelNboAttrLogSa::entity() const {
  return static_cast<IntfConfig*>(const_cast<Qel::PtrInterface*>(qelNotifier()));
}

Ptr<IntfConfig::QelNboAttrLogSa::FlowOut> IntfConfig::QelNboAttrLogSa::flowOut() const {
  return Ptr<FlowOut>(static_cast<FlowOut*>(Qel::StreamAdapter::flowOut().ptr()));
}

Ptr<Log::FlowOut> IntfConfig::QelNboAttrLogSa::flowOutIs(Ptr<Out> const& out, Qel::ConnectDesc const& desc, bool flag,
                                                         AttributeId start) {
  return newFlowOut<FlowOut>(this, out, desc, flag, start);
}

Ptr<Qel::StreamAdapter> IntfConfig::QelNboAttrLogSa::cloneSa() {
  Flags const flags(qelFlags().value() & Flags::notificationBitMask());
  return QelNboAttrLogSaIs(flags, notifier(), 1, demuxer() ? demuxer()->out() : nullptr, owner());
}

void IntfConfig::QelNboAttrLogSa::freeResyncState(Ptr<Log::FlowOut> const& flowOut) {
  auto* const fo = dynamic_cast<FlowOut*>(flowOut.ptr());
  if (!fo) return;
  // Freed as the key type of the collection that saved it.
  if (fo->qelBookmarkAttrId() == staticJoinAclAttrId) (void)fo->qelBookmarkDel<Qel::String>();
  if (fo->qelBookmarkAttrId() == staticJoinSourceGroupAttrId) (void)fo->qelBookmarkDel<SourceGroup>();
}

void IntfConfig::QelNboAttrLogSa::doSerializeOrphan() {
  writeOrphan(&IntfConfig::_qelType, [this](Ptr<Out> const& out) { out << entity()->intfId(); });
}

void IntfConfig::QelNboAttrLogSa::writeScalar(Ptr<Out> const& out, AttributeId id) {
  IntfConfig const* const e = entity();
  switch (id) {
    case enabledAttrId: out << e->enabled(); break;
    case implicitlyEnabledAttrId: out << e->implicitlyEnabled(); break;
    case versionDefaultAttrId: out << int(e->versionDefault()); break;
    case lastMemberQueryCountDefaultAttrId: out << e->lastMemberQueryCountDefault(); break;
    case lastMemberQueryIntervalDefaultAttrId: out << e->lastMemberQueryIntervalDefault(); break;
    case queryResponseIntervalDefaultAttrId: out << e->queryResponseIntervalDefault(); break;
    case queryIntervalDefaultAttrId: out << e->queryIntervalDefault(); break;
    case startupQueryCountDefaultAttrId: out << e->startupQueryCountDefault(); break;
    case startupQueryIntervalDefaultAttrId: out << e->startupQueryIntervalDefault(); break;
    case routerAlertConfigOptionAttrId: out << int(e->routerAlertConfigOption()); break;
    default: break;
  }
}

// ---- IntfConfig: value collections ----

namespace {

// The parts of one value collection, by key type.
template <typename K>
struct ValueColl;

template <>
struct ValueColl<Qel::String> {
  using Map = IntfConfig::StaticJoinAclMap;
  static constexpr AttributeId id = IntfConfig::staticJoinAclAttrId;
  static constexpr char const* name = "staticJoinAcl";
  static constexpr uint32_t syncedBit = 0x800;
  static Map const& map(IntfConfig const& e) { return e.staticJoinAclMap(); }
  static std::set<Qel::String> const& dirty(IntfConfig::QelNboAttrLogSa::FlowOut const& fo) {
    return fo.qelStaticJoinAclDirtyKeys();
  }
  static void dirtyIs(IntfConfig::QelNboAttrLogSa::FlowOut& fo, Qel::String const& key, bool on) {
    fo.qelIsStaticJoinAclDirtyIs(key, on);
  }
  static void set(IntfConfig& e, Qel::String const& key, bool value) { e.staticJoinAclIs(key, value); }
  static void del(IntfConfig& e, Qel::String const& key) { (void)e.staticJoinAclDel(key); }
  static Qel::String read(Ptr<Log::In> const& in) { return in->nextString(); }
  static void handle(IntfConfig::QelNboAttrLogSa& a, Qel::String const& key) { a.onStaticJoinAcl(key); }
};

template <>
struct ValueColl<SourceGroup> {
  using Map = IntfConfig::StaticJoinSourceGroupMap;
  static constexpr AttributeId id = IntfConfig::staticJoinSourceGroupAttrId;
  static constexpr char const* name = "staticJoinSourceGroup";
  static constexpr uint32_t syncedBit = 0x1000;
  static Map const& map(IntfConfig const& e) { return e.staticJoinSourceGroupMap(); }
  static std::set<SourceGroup> const& dirty(IntfConfig::QelNboAttrLogSa::FlowOut const& fo) {
    return fo.qelStaticJoinSourceGroupDirtyKeys();
  }
  static void dirtyIs(IntfConfig::QelNboAttrLogSa::FlowOut& fo, SourceGroup const& key, bool on) {
    fo.qelIsStaticJoinSourceGroupDirtyIs(key, on);
  }
  static void set(IntfConfig& e, SourceGroup const& key, bool value) { e.staticJoinSourceGroupIs(key, value); }
  static void del(IntfConfig& e, SourceGroup const& key) { (void)e.staticJoinSourceGroupDel(key); }
  static SourceGroup read(Ptr<Log::In> const& in) { return SourceGroup(in.ptr(), Qel::StreamBogon::count); }
  static void handle(IntfConfig::QelNboAttrLogSa& a, SourceGroup const& key) { a.onStaticJoinSourceGroup(key); }
};

}  // namespace

void IntfConfig::QelNboAttrLogSa::onStaticJoinAcl(Qel::String key) {
  IntfConfig const* const e = entity();
  if (!e) return;
  QelStaticJoinAcl const* const node = e->staticJoinAclMap()[key];
  qelHandleStaticJoinAclSerializeSing(key, node && node->value(), !node);
}

void IntfConfig::QelNboAttrLogSa::onStaticJoinSourceGroup(SourceGroup const& key) {
  IntfConfig const* const e = entity();
  if (!e) return;
  QelStaticJoinSourceGroup const* const node = e->staticJoinSourceGroupMap()[key];
  qelHandleStaticJoinSourceGroupSerializeSing(key, node && node->value(), !node);
}

void IntfConfig::QelNboAttrLogSa::qelHandleStaticJoinAclSerializeSing(Qel::String key, bool value, bool deleted) {
  valueMemberSerializeSing(key, value, deleted);
}

void IntfConfig::QelNboAttrLogSa::qelHandleStaticJoinSourceGroupSerializeSing(SourceGroup const& key, bool value,
                                                                              bool deleted) {
  valueMemberSerializeSing(key, value, deleted);
}

bool IntfConfig::QelNboAttrLogSa::qelHandleStaticJoinAclSerializeColl() {
  return valueMemberSerializeColl<Qel::String>();
}

bool IntfConfig::QelNboAttrLogSa::qelHandleStaticJoinSourceGroupSerializeColl() {
  return valueMemberSerializeColl<SourceGroup>();
}

bool IntfConfig::QelNboAttrLogSa::collectionFlowOut(AttributeId id) {
  if (id == staticJoinAclAttrId) return qelHandleStaticJoinAclSerializeColl();
  if (id == staticJoinSourceGroupAttrId) return qelHandleStaticJoinSourceGroupSerializeColl();
  return AttrLogSa::collectionFlowOut(id);
}

template <typename K>
void IntfConfig::QelNboAttrLogSa::valueMemberSerializeSing(K const& key, bool value, bool deleted) {
  using C = ValueColl<K>;
  SaAttr const* const attr = saAttrs().find(C::id);
  SendGate const gate = sendGate(*attr, applyingMember(C::id, key));
  if (!gate.sends()) return;  // the value being applied goes nowhere
  Ptr<Out> const& out = gate.out();
  if (!sendNow(C::id, *out)) {
    if (owedFlowOut(C::id)) C::dirtyIs(*flowOut(), key, true);
    return;
  }
  out->nextHeaderIs({entityId(), deleted ? -C::id : C::id, 1, 0, 0, 0});
  out << Qel::Connection::Out::transactOpen << key;
  if (!deleted) out << value;
  out << Qel::Connection::Out::transactClose;
  // The key's state went: what was owed for it is paid, in either mode (a
  // record that the log refused raised before this point and stays owed).
  if (Ptr<FlowOut> const fo = flowOut()) C::dirtyIs(*fo, key, false);
}

template <typename K>
bool IntfConfig::QelNboAttrLogSa::valueMemberSerializeColl() {
  using C = ValueColl<K>;
  if (qelFlags().bit(F::muted)) return false;
  if (!qelFlags().isActive() && handlingFlowInFor(C::id)) return false;
  if (!outputForSend(false)) return true;
  if (qelFlags().bit(F::readOnlyProxy) && !convertedToWritable(false)) doThrowReadOnly(C::name);
  IntfConfig const* const e = entity();
  if (!e) return true;
  Ptr<IntfConfig const> const hold(e);
  typename C::Map const& map = C::map(*e);
  Ptr<FlowOut> const fo = flowOut();
  bool const fullPass =
      !(fo && ((fo->qelDataBits() & Log::FlowOut::dataBitNoFullPass) || fo->qelDirtyBit(C::syncedBit)));
  if (fullPass) {
    typename C::Map::IteratorConst it(map);
    if (fo && fo->qelBookmarkAttrId() == C::id) {
      // Resumes at the bookmarked key, or the one that follows it when it
      // has gone meanwhile.
      it = typename C::Map::IteratorConst(map, fo->template qelBookmarkDel<K>());
    } else if (fo) {
      sendTransactionMarker(C::id, attrTransactionStart, 0);
    }
    while (it) {
      K const key = it->key();
      valueMemberSerializeSing(key, it->value(), false);
      if (!fo) {
        it.advance();
        continue;
      }
      // A key that could not go (the stop bit, or the log had no room and
      // the key is owed) is where the pass resumes: passed by, it would be
      // missing from the pass, and the peer would delete it at the end
      // marker.
      bool const stop = (fo->qelDataBits() & Log::FlowOut::dataBitStop) || C::dirty(*fo).count(key) != 0;
      if (!stop) {
        it.advance();
        if (continueFlowOut()) continue;
      }
      if (it) {
        fo->qelBookmarkIs(C::id, stop ? key : K(it->key()));
        return false;
      }
      // Stopped right after the last member: the pass is complete.
      sendTransactionMarker(C::id, attrTransactionEnd, 0);
      fo->qelDirtyBitIs(C::syncedBit, true);
      return C::dirty(*fo).empty();
    }
    if (!fo) return true;
  }
  if (fo->attrId() != C::id) return true;
  if (!fo->qelDirtyBit(C::syncedBit)) {
    fo->qelDirtyBitIs(C::syncedBit, true);
    sendTransactionMarker(C::id, attrTransactionEnd, 0);
  }
  // The dirty keys in key order; each write unmarks its key.
  std::set<K> const& dirty = C::dirty(*fo);
  auto next = dirty.begin();
  while (next != dirty.end()) {
    if (!continueFlowOut()) return false;
    K const key = *next;
    auto const* const node = map[key];
    valueMemberSerializeSing(key, node && node->value(), !node);
    if (fo->qelDataBits() & Log::FlowOut::dataBitStop) return false;
    if (dirty.count(key)) return false;  // not written after all: it stays owed
    next = dirty.upper_bound(key);
  }
  return true;
}

// An incoming member record: key and value (a removal: the key only).
template <typename K>
void IntfConfig::QelNboAttrLogSa::valueMemberApply(bool applying, bool removal, Ptr<In> const& input) {
  using C = ValueColl<K>;
  uint32_t const bogons = input->bogonCount();
  K const key = C::read(input);
  bool const value = !removal && input->nextbool();
  if (!applying) {
    C::handle(*this, key);
    return;
  }
  // A bool byte other than 0 or 1 is refused, as for a scalar.
  if (input->bogonCount() != bogons) Qel::throwRangeException(std::string(C::name) + ": bool byte out of range");
  IntfConfig* const e = entity();
  // The member's own change heard now is the echo; a local notifiee's
  // change of another member meanwhile is sent.
  Applying const applied(*this, C::id, &key);
  if (removal) {
    C::del(*e, key);
    return;
  }
  C::set(*e, key, value);
  // The key's own node, if a local notifiee has not removed it meanwhile,
  // is confirmed: it no longer owes its deletion at a transaction's end.
  if (auto const* const node = C::map(*e)[key]) node->qelMarkedForDeletionIs(false);
}

template <typename K>
void IntfConfig::QelNboAttrLogSa::valueMemberSweep(AttrTransactionType type) {
  using C = ValueColl<K>;
  if (type != attrTransactionStart && type != attrTransactionEnd) return;
  IntfConfig* const e = entity();
  if (!e) return;
  Ptr<IntfConfig> const hold(e);
  typename C::Map const& map = C::map(*e);
  uint32_t version = 0;
  do {
    version = map.version();
    for (typename C::Map::IteratorConst it(map); it; it.advance()) {
      if (type == attrTransactionStart) {
        it->qelMarkedForDeletionIs(true);
      } else if (it->qelMarkedForDeletion()) {
        K const key = it->key();
        Applying const applied(*this, C::id, &key);
        qelFlags().isActiveIs(true);  // the deletion is not sent back to the peer
        Qel::AttrLogSaClearActive const clear{this};
        C::del(*e, key);
      }
    }
  } while (map.version() != version);
}

void IntfConfig::QelNboAttrLogSa::handleAttrTransaction(AttributeId aid, AttrTransactionType type, unsigned int n) {
  transactionFlowIn(aid, type);
  if (aid == gmpQuerierConfigAttrId) {
    // A start marks the querier child's adapter on this log (its
    // announcement clears the mark again); the child is never deleted.
    IntfConfig const* const e = entity();
    Ptr<Gmp::Igmp::QuerierConfig> const child = e ? e->gmpQuerierConfig() : nullptr;
    Ptr<Out> const out = nboAttrLogOut();
    if (type == attrTransactionStart && child && out) {
      if (auto const sa = Qel::ptr_cast<Gmp::Igmp::QuerierConfig::QelNboAttrLogSa>(child->qelNboAttrLogSa(out))) {
        sa->qelFlags().isMarkedForDeletionIs(true);
      }
    }
  } else if (aid == staticJoinAclAttrId) {
    valueMemberSweep<Qel::String>(type);
  } else if (aid == staticJoinSourceGroupAttrId) {
    valueMemberSweep<SourceGroup>(type);
  }
  Qel::Entity::QelNboAttrLogSa::handleAttrTransaction(aid, type, n);
}

void IntfConfig::QelNboAttrLogSa::onMember(AttributeId attrId, void* key) {
  if (!key) return;
  if (attrId == staticJoinAclAttrId || attrId == -staticJoinAclAttrId) {
    onStaticJoinAcl(*static_cast<Qel::String*>(key));
  } else if (attrId == staticJoinSourceGroupAttrId || attrId == -staticJoinSourceGroupAttrId) {
    onStaticJoinSourceGroup(*static_cast<SourceGroup*>(key));
  }
}

// ---- IntfConfig: the querier child ----

void IntfConfig::QelNboAttrLogSa::onGmpQuerierConfig() {
  IntfConfig* const e = entity();
  if (!e) return;
  Ptr<Gmp::Igmp::QuerierConfig> const child = e->gmpQuerierConfig();
  streamOwnedChild(gmpQuerierConfigAttrId, child, [&] {
    return gmpQuerierConfigNboAttrLogAdapterIs(childFlags(), child, 1, nboAttrLogOut(), owner());
  });
}

Ptr<Gmp::Igmp::QuerierConfig::QelNboAttrLogSa> IntfConfig::QelNboAttrLogSa::gmpQuerierConfigNboAttrLogAdapterIs(
    Flags const& flags, Ptr<Gmp::Igmp::QuerierConfig> const& child, unsigned int word, Ptr<Out> const&,
    Qel::PtrInterface* owner) {
  return namedChildAdapterIs<Gmp::Igmp::QuerierConfig::QelNboAttrLogSa>(gmpQuerierConfigAttrId, flags, child, word,
                                                                       owner);
}

Ptr<Gmp::Igmp::QuerierConfig::QelNboAttrLogSa> IntfConfig::QelNboAttrLogSa::gmpQuerierConfigNboAttrLogAdapterDel(
    Ptr<Gmp::Igmp::QuerierConfig> const& child) {
  return childAdapterDel<Gmp::Igmp::QuerierConfig::QelNboAttrLogSa>(child, nboAttrLogOut());
}

void IntfConfig::QelNboAttrLogSa::doRemountSelf(Ptr<Out> const& out) {
  // The child's adapter is found on the log this adapter leaves.
  Ptr<Out> const old = nboAttrLogOut();
  Qel::Entity::QelNboAttrLogSa::doRemountSelf(out);
  if (out == old) return;  // the log it is on already: nothing leaves it
  if (IntfConfig* const e = entity()) {
    (void)childAdapterDel<Gmp::Igmp::QuerierConfig::QelNboAttrLogSa>(e->gmpQuerierConfig(), old);
  }
}

void IntfConfig::QelNboAttrLogSa::qelChildAttrLogIs(AttributeId attrId, Ptr<Qel::PtrInterface> const& child) {
  if (attrId != gmpQuerierConfigAttrId) return;
  auto* const querier = dynamic_cast<Gmp::Igmp::QuerierConfig*>(child.ptr());
  if (!querier || !nboAttrLogOut()) return;
  (void)gmpQuerierConfigNboAttrLogAdapterIs(childFlags(), Ptr<Gmp::Igmp::QuerierConfig>(querier), 1, nboAttrLogOut(),
                                           owner());
}

void IntfConfig::QelNboAttrLogSa::handleAttrDeserialization(AttributeId attrId, DeserializationOptions options,
                                                            unsigned int n, Ptr<In> const& in) {
  IsActiveAnchor anchor;
  Ptr<In> const input = deserializationInput(attrId, in, anchor);
  if (!input) return;
  bool const applying = !in;
  MemberForm const form = memberForm(attrId, *input, {gmpQuerierConfigAttrId, -gmpQuerierConfigAttrId});
  Ptr<Log::FlowIn> const hold = demuxer() ? demuxer()->flowIn(entityId()) : nullptr;
  IntfConfig* const e = entity();
  using Sa = QelNboAttrLogSa;
  switch (form.attrId) {
    case Log::syncModeAttrId: handleAttrDeserializationSyncMode(input); return;
    case enabledAttrId:
      return Qel::applyOrHandle(applying, this, e, input->nextbool(), &IntfConfig::enabledIs, &Sa::onEnabled);
    case implicitlyEnabledAttrId:
      return Qel::applyOrHandle(applying, this, e, input->nextbool(), &IntfConfig::implicitlyEnabledIs,
                           &Sa::onImplicitlyEnabled);
    case versionDefaultAttrId:
      return Qel::applyOrHandle(applying, this, e, Gmp::Igmp::IgmpVersion(input->nextU32()),
                           &IntfConfig::versionDefaultIs, &Sa::onVersionDefault);
    case lastMemberQueryCountDefaultAttrId:
      return Qel::applyOrHandle(applying, this, e, input->nextU32(), &IntfConfig::lastMemberQueryCountDefaultIs,
                           &Sa::onLastMemberQueryCountDefault);
    case lastMemberQueryIntervalDefaultAttrId:
      return Qel::applyOrHandle(applying, this, e, input->nextU32(), &IntfConfig::lastMemberQueryIntervalDefaultIs,
                           &Sa::onLastMemberQueryIntervalDefault);
    case queryResponseIntervalDefaultAttrId:
      return Qel::applyOrHandle(applying, this, e, input->nextU32(), &IntfConfig::queryResponseIntervalDefaultIs,
                           &Sa::onQueryResponseIntervalDefault);
    case queryIntervalDefaultAttrId:
      return Qel::applyOrHandle(applying, this, e, input->nextU32(), &IntfConfig::queryIntervalDefaultIs,
                           &Sa::onQueryIntervalDefault);
    case startupQueryCountDefaultAttrId:
      return Qel::applyOrHandle(applying, this, e, input->nextU32(), &IntfConfig::startupQueryCountDefaultIs,
                           &Sa::onStartupQueryCountDefault);
    case startupQueryIntervalDefaultAttrId:
      return Qel::applyOrHandle(applying, this, e, input->nextU32(), &IntfConfig::startupQueryIntervalDefaultIs,
                           &Sa::onStartupQueryIntervalDefault);
    case routerAlertConfigOptionAttrId:
      return Qel::applyOrHandle(applying, this, e, RouterAlertConfigOption(input->nextU32()),
                           &IntfConfig::routerAlertConfigOptionIs, &Sa::onRouterAlertConfigOption);
    case staticJoinAclAttrId:
    case -staticJoinAclAttrId: return valueMemberApply<Qel::String>(applying, attrId < 0, input);
    case staticJoinSourceGroupAttrId:
    case -staticJoinSourceGroupAttrId: return valueMemberApply<SourceGroup>(applying, attrId < 0, input);
    case gmpQuerierConfigAttrId:
    case -gmpQuerierConfigAttrId:
      return applyOwnedChild(form, input, applying,
                             {[e] { return Ptr<Qel::Entity>(e->gmpQuerierConfig()); },
                              [e](Qel::Name const& name) { (void)e->gmpQuerierConfigIs(name); },
                              [e] { (void)e->gmpQuerierConfigDel(); }, [this] { onGmpQuerierConfig(); }});
    default: doBaseQelNboAttrLogSaMsg(attrId, options, n, in);
  }
}

IntfConfig::QelNboAttrLogSa::QelNboAttrLogSaAdapter_::~QelNboAttrLogSaAdapter_() = default;

Ptr<IntfConfig::QelNboAttrLogSa::QelNboAttrLogSaAdapter_>
IntfConfig::QelNboAttrLogSa::QelNboAttrLogSaAdapter_::QelNboAttrLogSaAdapter_Is(Ptr<IntfConfig> const& entity,
                                                                               IntfConfig::QelNboAttrLogSa* reactor) {
  return make<QelNboAttrLogSaAdapter_>(entity, reactor);
}

Ptr<Qel::Entity::QelNboAttrLogSa> IntfConfig::qelNboAttrLogSaIs(Qel::AttrLogSa::Flags flags, unsigned int word, Ptr<Log::Out> const& out,
                                                               Qel::PtrInterface* owner) {
  return Qel::attrLogSaFor<QelNboAttrLogSa>(this, flags, word, out, owner);
}

Ptr<Qel::Entity::QelNboAttrLogSa> IntfConfig::qelNboAttrLogSaDel(Ptr<Log::Out const> const& out) {
  return baseQelNboAttrLogSaDel(out, out);
}

// ---- Config ----

Config::QelNboAttrLogSa::FlowOut::FlowOut(Ptr<Out> const& out, Ptr<Qel::StreamAdapter> const& adapter,
                                          Qel::ConnectDesc const& desc, bool flag, AttributeId start)
    : AttrLogSaKeysFlowOut(out, adapter, desc, flag, start, kConfigSaTable) {}

Config::QelNboAttrLogSa::FlowOut::~FlowOut() = default;

Config::QelNboAttrLogSa::QelNboAttrLogSa(Flags const& flags, Ptr<Config> const& entity, unsigned int word,
                                         Ptr<Out> const& out, Qel::PtrInterface* owner)
    : SaBase(flags, word, out, owner, kConfigSaTable) {
  bindEntity(entity, QelNboAttrLogSaAdapter_::QelNboAttrLogSaAdapter_Is(entity, this));
}

Config::QelNboAttrLogSa::~QelNboAttrLogSa() = default;

Config* Config::QelNboAttrLogSa::entity() const {
  return static_cast<Config*>(const_cast<Qel::PtrInterface*>(qelNotifier()));
}

Ptr<Config::QelNboAttrLogSa::FlowOut> Config::QelNboAttrLogSa::flowOut() const {
  return Ptr<FlowOut>(static_cast<FlowOut*>(Qel::StreamAdapter::flowOut().ptr()));
}

Ptr<Log::FlowOut> Config::QelNboAttrLogSa::flowOutIs(Ptr<Out> const& out, Qel::ConnectDesc const& desc, bool flag,
                                                     AttributeId start) {
  return newFlowOut<FlowOut>(this, out, desc, flag, start);
}

Ptr<Qel::StreamAdapter> Config::QelNboAttrLogSa::cloneSa() {
  Flags const flags(qelFlags().value() & Flags::notificationBitMask());
  return Qel::newAttrLogSa<QelNboAttrLogSa>(flags, notifier(), 1, demuxer() ? demuxer()->out() : nullptr, owner());
}

void Config::QelNboAttrLogSa::freeResyncState(Ptr<Log::FlowOut> const& flowOut) { membersBookmarkFree(flowOut); }

void Config::QelNboAttrLogSa::doSerializeOrphan() {
  writeOrphan(&Config::_qelType, [this](Ptr<Out> const& out) { out << entity()->name().string(); });
}

void Config::QelNboAttrLogSa::writeScalar(Ptr<Out> const& out, AttributeId id) {
  if (id == reviewLoopQuantumAttrId) out << entity()->reviewLoopQuantum();
}

void Config::QelNboAttrLogSa::onMember(AttributeId attrId, void* key) {
  if (key && (attrId == intfConfigAttrId || attrId == -intfConfigAttrId)) onIntfConfig(*static_cast<Velto::IntfId*>(key));
}

// ---- Config: intfConfig members ----

void Config::QelNboAttrLogSa::doRemountSelf(Ptr<Out> const& out) {
  // The children's adapters are found on the log this adapter leaves.
  Ptr<Out> const old = nboAttrLogOut();
  SaBase::doRemountSelf(out);  // and the members' adapters
  if (out == old) return;       // the log it is on already: nothing leaves it
  if (Config* const c = entity()) {
    (void)childAdapterDel<Acl::ServiceAclTypeVrfMap::QelNboAttrLogSa>(c->serviceAclTypeVrfMap(), old);
  }
}

// ---- Config: the service ACL child ----

void Config::QelNboAttrLogSa::onServiceAclTypeVrfMap() {
  Config* const c = entity();
  if (!c) return;
  Ptr<Acl::ServiceAclTypeVrfMap> const child = c->serviceAclTypeVrfMap();
  streamOwnedChild(serviceAclTypeVrfMapAttrId, child, [&] {
    return serviceAclTypeVrfMapNboAttrLogAdapterIs(childFlags(), child, 1, nboAttrLogOut(), owner());
  });
}

Ptr<Acl::ServiceAclTypeVrfMap::QelNboAttrLogSa> Config::QelNboAttrLogSa::serviceAclTypeVrfMapNboAttrLogAdapterIs(
    Flags const& flags, Ptr<Acl::ServiceAclTypeVrfMap> const& child, unsigned int word, Ptr<Out> const&,
    Qel::PtrInterface* owner) {
  return namedChildAdapterIs<Acl::ServiceAclTypeVrfMap::QelNboAttrLogSa>(serviceAclTypeVrfMapAttrId, flags, child,
                                                                         word, owner);
}

Ptr<Acl::ServiceAclTypeVrfMap::QelNboAttrLogSa> Config::QelNboAttrLogSa::serviceAclTypeVrfMapNboAttrLogAdapterDel(
    Ptr<Acl::ServiceAclTypeVrfMap> const& child) {
  return childAdapterDel<Acl::ServiceAclTypeVrfMap::QelNboAttrLogSa>(child, nboAttrLogOut());
}

void Config::QelNboAttrLogSa::serviceAclTypeVrfMapTransactionIs(AttrTransactionType type) {
  Config* const c = entity();
  if (type != attrTransactionStart || !c) return;
  Ptr<Acl::ServiceAclTypeVrfMap> const child = c->serviceAclTypeVrfMap();
  Ptr<Acl::ServiceAclTypeVrfMap::QelNboAttrLogSa> const childAdapter =
      child ? Qel::ptr_cast<Acl::ServiceAclTypeVrfMap::QelNboAttrLogSa>(child->qelNboAttrLogSa(nboAttrLogOut()))
            : nullptr;
  if (childAdapter) childAdapter->qelFlags().isMarkedForDeletionIs(true);
}

void Config::QelNboAttrLogSa::qelChildAttrLogIs(AttributeId attrId, Ptr<Qel::PtrInterface> const& child) {
  if (attrId == serviceAclTypeVrfMapAttrId) {
    auto* const acl = dynamic_cast<Acl::ServiceAclTypeVrfMap*>(child.ptr());
    if (!acl || !nboAttrLogOut()) return;
    (void)serviceAclTypeVrfMapNboAttrLogAdapterIs(childFlags(), Ptr<Acl::ServiceAclTypeVrfMap>(acl), 1,
                                                  nboAttrLogOut(), owner());
    return;
  }
  SaBase::qelChildAttrLogIs(attrId, child);  // intfConfig members
}

// ---- Config: transactions ----

void Config::QelNboAttrLogSa::handleAttrTransaction(AttributeId aid, AttrTransactionType type, unsigned int n) {
  transactionFlowIn(aid, type);
  membersSweep(aid, type);
  if (aid == serviceAclTypeVrfMapAttrId) serviceAclTypeVrfMapTransactionIs(type);
  Qel::Entity::QelNboAttrLogSa::handleAttrTransaction(aid, type, n);
}

void Config::QelNboAttrLogSa::handleAttrDeserialization(AttributeId attrId, DeserializationOptions options,
                                                        unsigned int n, Ptr<In> const& in) {
  IsActiveAnchor anchor;
  Ptr<In> const input = deserializationInput(attrId, in, anchor);
  if (!input) return;
  bool const applying = !in;
  MemberForm const form = memberForm(attrId, *input, {intfConfigAttrId, -intfConfigAttrId, serviceAclTypeVrfMapAttrId,
                                                      -serviceAclTypeVrfMapAttrId});
  Ptr<Log::FlowIn> const hold = demuxer() ? demuxer()->flowIn(entityId()) : nullptr;
  switch (form.attrId) {
    case Log::syncModeAttrId: handleAttrDeserializationSyncMode(input); return;
    case reviewLoopQuantumAttrId:
      return Qel::applyOrHandle(applying, this, entity(), input->nextSeconds(), &Config::reviewLoopQuantumIs,
                           &QelNboAttrLogSa::onReviewLoopQuantum);
    case intfConfigAttrId:
    case -intfConfigAttrId: (void)membersApply(form, input, applying); return;
    case serviceAclTypeVrfMapAttrId:
    case -serviceAclTypeVrfMapAttrId: {
      Config* const c = entity();
      return applyOwnedChild(form, input, applying,
                             {[c] { return Ptr<Qel::Entity>(c->serviceAclTypeVrfMap()); },
                              [c](Qel::Name const& name) { (void)c->serviceAclTypeVrfMapIs(name); },
                              [c] { (void)c->serviceAclTypeVrfMapDel(); }, [this] { onServiceAclTypeVrfMap(); }});
    }
    default: doBaseQelNboAttrLogSaMsg(attrId, options, n, in);
  }
}

Config::QelNboAttrLogSa::QelNboAttrLogSaAdapter_::~QelNboAttrLogSaAdapter_() = default;

Ptr<Config::QelNboAttrLogSa::QelNboAttrLogSaAdapter_>
Config::QelNboAttrLogSa::QelNboAttrLogSaAdapter_::QelNboAttrLogSaAdapter_Is(Ptr<Config> const& entity,
                                                                           Config::QelNboAttrLogSa* reactor) {
  return make<QelNboAttrLogSaAdapter_>(entity, reactor);
}

Ptr<Qel::Entity::QelNboAttrLogSa> Config::qelNboAttrLogSaIs(Qel::AttrLogSa::Flags flags, unsigned int word, Ptr<Log::Out> const& out,
                                                           Qel::PtrInterface* owner) {
  return Qel::attrLogSaFor<QelNboAttrLogSa>(this, flags, word, out, owner);
}

Ptr<Qel::Entity::QelNboAttrLogSa> Config::qelNboAttrLogSaDel(Ptr<Log::Out const> const& out) {
  return baseQelNboAttrLogSaDel(out, out);
}

}  // namespace Routing::Igmp

namespace _qel_Routing_Igmp_Config {

Qel::Ptr<Qel::Entity> newEntityForAttrLog(Qel::Ptr<Qel::NboAttrLog::In> const& in,
                                          Qel::PtrInterface::NotifieeConst::Qel_BitSet, unsigned int) {
  return Routing::Igmp::configFactory(Qel::Name(in->nextString()));
}

void childAttrLogIs(Qel::QelType const* type, char const* attrName, Qel::Ptr<Qel::PtrInterface> const& child,
                    Qel::Ptr<Qel::NboAttrLog::Out> const& out) {
  using Routing::Igmp::Config;
  Qel::attrLogSaChildFor<Config>(
      type, attrName, child, out,
      {{"intfConfig", Config::intfConfigAttrId}, {"serviceAclTypeVrfMap", Config::serviceAclTypeVrfMapAttrId}});
}

}  // namespace _qel_Routing_Igmp_Config

namespace _qel_Routing_Igmp_IntfConfig {

Qel::Ptr<Qel::Entity> newEntityForAttrLog(Qel::Ptr<Qel::NboAttrLog::In> const& in,
                                          Qel::PtrInterface::NotifieeConst::Qel_BitSet, unsigned int) {
  return Routing::Igmp::intfConfigFactory(Velto::IntfId(in.ptr(), Qel::StreamBogon::count));
}

void childAttrLogIs(Qel::QelType const* type, char const* attrName, Qel::Ptr<Qel::PtrInterface> const& child,
                    Qel::Ptr<Qel::NboAttrLog::Out> const& out) {
  using Routing::Igmp::IntfConfig;
  Qel::attrLogSaChildFor<IntfConfig>(type, attrName, child, out,
                                             {{"gmpQuerierConfig", IntfConfig::gmpQuerierConfigAttrId}});
}

}  // namespace _qel_Routing_Igmp_IntfConfig
