/*
 * Carries the state of IntfConfig and Config entities over an attribute log in both directions.
 * Outgoing, an adapter bound to one entity writes scalars by attribute id, walks the value
 * collections and streams owned children through adapters of their own. Incoming,
 * handleAttrDeserialization finds the input, picks a branch by attribute id and passes the value
 * to an entity setter or to the adapter's own handler. Transactions on collections and children
 * mark what exists and sweep afterwards. The constant tables, the write side and the read side
 * share the same ids and value types, so the three must change together.
 */
#include "igmp/IgmpConfigAttrLog.h"

#include "Qel/AttrLogSaValues.h"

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

// One row per attribute, each with its own bit, doubling from 0x2 to 0x2000. The kind decides who
// handles the row here: scalar rows have a case in writeScalar, valueCollection rows a branch in
// collectionFlowOut, and the ownedChild row goes through onGmpQuerierConfig. A new attribute needs
// its row, the matching write branch and a case in handleAttrDeserialization.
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
// The row count is written by hand and must follow the array above; a larger number would let a
// reader of the table run past its end.
constexpr Qel::SaAttrTable kIntfConfigSaTable{kIntfConfigSaAttrs, 13};

// Config has one attribute of each kind used here: a collection of entities, a scalar and an owned
// child. It has no value collection, so it needs none of the description structs that IntfConfig
// uses below.
constexpr SaAttr kConfigSaAttrs[] = {
    {Config::intfConfigAttrId, 0x2, SaAttr::entityCollection, "intfConfig", 1, 0},
    {Config::reviewLoopQuantumAttrId, 0x4, SaAttr::scalar, "reviewLoopQuantum", 1, 0},
    {Config::serviceAclTypeVrfMapAttrId, 0x8, SaAttr::ownedChild, "serviceAclTypeVrfMap", 1, 0},
};
constexpr Qel::SaAttrTable kConfigSaTable{kConfigSaAttrs, 3};

}  // namespace

// ---- IntfConfig: the value collections' descriptions ----

namespace {

// The description of a value collection of IntfConfig for
// Qel::AttrLogSaValues (an ordered map of nodes, each carrying its own
// transaction mark).
template <typename Map, typename K, AttributeId Id>
struct IntfConfigValues {
  using Adapter = IntfConfig::QelNboAttrLogSa;
  using Owner = IntfConfig;
  using Key = K;
  using Value = bool;
  static constexpr AttributeId attrId = Id;

  // Left undefined in the template because the accessor differs for each collection. The two
  // explicit specializations further down supply it, and they must stay ahead of the first use
  // that would instantiate it.
  static Map const& map(IntfConfig const& e);
  // An absent key gives nullopt, which stays distinct from a key stored with the value false. The
  // write side relies on that difference to tell a deletion from a false entry.
  static std::optional<bool> value(IntfConfig const& e, K const& k) {
    auto const* const node = map(e)[k];
    return node ? std::optional<bool>(node->value()) : std::nullopt;
  }
  // An iterator past the last node becomes nullopt, so first, from and after all report the end of
  // the map in the same way.
  static std::optional<K> at(typename Map::IteratorConst const& it) {
    return it ? std::optional<K>(it->key()) : std::nullopt;
  }
  static std::optional<K> first(IntfConfig const& e) { return at(typename Map::IteratorConst(map(e))); }
  static std::optional<K> from(IntfConfig const& e, K const& k) { return at(typename Map::IteratorConst(map(e), k)); }
  // Finds the first key strictly greater than k, even if k has been deleted since it was visited.
  // With keys a and c, after(a) lands on a and advances to c. after(b) lands on c at once, and
  // since b < c it must not advance, or c would be skipped.
  static std::optional<K> after(IntfConfig const& e, K const& k) {
    typename Map::IteratorConst it(map(e), k);
    if (it && !(k < it->key())) it.advance();
    return at(it);
  }
  static uint32_t version(IntfConfig const& e) { return map(e).version(); }
  // The mark lives in the map node and not in the entity's value, so it can be set through a const
  // entity. A key that is no longer in the map is ignored.
  static void markIs(IntfConfig const& e, K const& k, bool on) {
    if (auto const* const node = map(e)[k]) node->qelMarkedForDeletionIs(on);
  }
  // A key that is not in the map counts as unmarked.
  static bool marked(IntfConfig const& e, K const& k) {
    auto const* const node = map(e)[k];
    return node && node->qelMarkedForDeletion();
  }
  static bool readValue(Log::In& in) { return in.nextbool(); }
};

// Adds to the shared template what depends on the key type or on the collection's own method
// names: setting, deleting, reading a key, the adapter's handler and the flow-out's set of dirty
// keys.
struct StaticJoinAclValues
    : IntfConfigValues<IntfConfig::StaticJoinAclMap, Qel::String, IntfConfig::staticJoinAclAttrId> {
  static constexpr char const* name = "staticJoinAcl";
  static void set(IntfConfig& e, Qel::String const& k, bool v) { e.staticJoinAclIs(k, v); }
  // The result of the deletion is dropped on purpose, as the callers of this hook get no answer
  // back.
  static void del(IntfConfig& e, Qel::String const& k) { (void)e.staticJoinAclDel(k); }
  static Qel::String readKey(Log::In& in) { return in.nextString(); }
  static void handler(Adapter& a, Qel::String const& k) { a.onStaticJoinAcl(k); }
  // Returned by reference, so that a change made through this hook lands in the set held by that
  // flow-out and not in a copy.
  static std::set<Qel::String>& dirtyKeys(Adapter::FlowOut& fo) { return fo.qelStaticJoinAclDirtyKeys(); }
};

struct StaticJoinSourceGroupValues
    : IntfConfigValues<IntfConfig::StaticJoinSourceGroupMap, SourceGroup, IntfConfig::staticJoinSourceGroupAttrId> {
  static constexpr char const* name = "staticJoinSourceGroup";
  static void set(IntfConfig& e, SourceGroup const& k, bool v) { e.staticJoinSourceGroupIs(k, v); }
  static void del(IntfConfig& e, SourceGroup const& k) { (void)e.staticJoinSourceGroupDel(k); }
  // This key is a compound value that builds itself from the stream, where an ACL key is a single
  // string.
  static SourceGroup readKey(Log::In& in) { return SourceGroup(&in, Qel::StreamBogon::count); }
  static void handler(Adapter& a, SourceGroup const& k) { a.onStaticJoinSourceGroup(k); }
  static std::set<SourceGroup>& dirtyKeys(Adapter::FlowOut& fo) { return fo.qelStaticJoinSourceGroupDirtyKeys(); }
};

template <>
IntfConfig::StaticJoinAclMap const& IntfConfigValues<IntfConfig::StaticJoinAclMap, Qel::String,
                                                     IntfConfig::staticJoinAclAttrId>::map(IntfConfig const& e) {
  return e.staticJoinAclMap();
}
template <>
IntfConfig::StaticJoinSourceGroupMap const&
IntfConfigValues<IntfConfig::StaticJoinSourceGroupMap, SourceGroup, IntfConfig::staticJoinSourceGroupAttrId>::map(
    IntfConfig const& e) {
  return e.staticJoinSourceGroupMap();
}

using StaticJoinAcl = Qel::AttrLogSaValues<StaticJoinAclValues>;
using StaticJoinSourceGroup = Qel::AttrLogSaValues<StaticJoinSourceGroupValues>;

}  // namespace

// ---- IntfConfig ----

IntfConfig::QelNboAttrLogSa::FlowOut::FlowOut(Ptr<Out> const& out, Ptr<Qel::StreamAdapter> const& adapter,
                                              Qel::ConnectDesc const& desc, bool flag, AttributeId start)
    : AttrLogSaFlowOut(out, adapter, desc, flag, start, kIntfConfigSaTable) {}

IntfConfig::QelNboAttrLogSa::FlowOut::~FlowOut() = default;

// The base class gets the flags, the log, the owner and the attribute table. The entity is bound
// in the body, because the notification adapter created there needs a pointer to this object as
// its reactor.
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

// The notifier is held as a const pointer of a general type. The unchecked downcast is valid
// because the constructor binds nothing but an IntfConfig. The result can be null, which is why
// the change handlers below test it first.
IntfConfig* IntfConfig::QelNboAttrLogSa::entity() const {
  return static_cast<IntfConfig*>(const_cast<Qel::PtrInterface*>(qelNotifier()));
}

// The static cast relies on flowOutIs creating this class's FlowOut; a flow-out of another type
// made there would break it.
Ptr<IntfConfig::QelNboAttrLogSa::FlowOut> IntfConfig::QelNboAttrLogSa::flowOut() const {
  return Ptr<FlowOut>(static_cast<FlowOut*>(Qel::StreamAdapter::flowOut().ptr()));
}

Ptr<Log::FlowOut> IntfConfig::QelNboAttrLogSa::flowOutIs(Ptr<Out> const& out, Qel::ConnectDesc const& desc, bool flag,
                                                         AttributeId start) {
  return newFlowOut<FlowOut>(this, out, desc, flag, start);
}

// The clone keeps only the flag bits inside notificationBitMask and drops the rest of this
// adapter's flags. It stays on the same entity and owner, and takes its log from the demuxer, or a
// null log when there is no demuxer.
Ptr<Qel::StreamAdapter> IntfConfig::QelNboAttrLogSa::cloneSa() {
  Flags const flags(qelFlags().value() & Flags::notificationBitMask());
  return QelNboAttrLogSaIs(flags, notifier(), 1, demuxer() ? demuxer()->out() : nullptr, owner());
}

void IntfConfig::QelNboAttrLogSa::freeResyncState(Ptr<Log::FlowOut> const& flowOut) {
  // A flow-out of another type cannot hold a bookmark of these collections, so a failed cast, like
  // a null pointer, ends the call.
  auto* const fo = dynamic_cast<FlowOut*>(flowOut.ptr());
  if (!fo) return;
  // Freed as the key type of the collection that saved it.
  StaticJoinAcl::bookmarkFree(*fo);
  StaticJoinSourceGroup::bookmarkFree(*fo);
}

// An interface's configuration is identified by its interface id, the same kind of value that
// newEntityForAttrLog for IntfConfig reads from a log to create the entity.
void IntfConfig::QelNboAttrLogSa::doSerializeOrphan() {
  writeOrphan(&IntfConfig::_qelType, [this](Ptr<Out> const& out) { out << entity()->intfId(); });
}

// The type written for each id has to match the read in handleAttrDeserialization: bool values are
// read with nextbool, counts and intervals with nextU32. An id that is not a scalar writes
// nothing. The entity is used without a test, so it must still be bound when this is called.
void IntfConfig::QelNboAttrLogSa::writeScalar(Ptr<Out> const& out, AttributeId id) {
  IntfConfig const* const e = entity();
  switch (id) {
    case enabledAttrId: out << e->enabled(); break;
    case implicitlyEnabledAttrId: out << e->implicitlyEnabled(); break;
    // The enumerator travels as a plain integer and is rebuilt from nextU32 on the reading side.
    // The same holds for routerAlertConfigOption below.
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

void IntfConfig::QelNboAttrLogSa::onStaticJoinAcl(Qel::String key) {
  IntfConfig const* const e = entity();
  if (!e) return;
  // The handler is told only which key changed, so it looks up the current state itself. One path
  // therefore serves additions, changes and deletions.
  QelStaticJoinAcl const* const node = e->staticJoinAclMap()[key];
  // A key that is gone is passed on as value false with deleted true, while a key stored as false
  // is passed on as value false with deleted false. The flag and not the value says whether the
  // entry exists.
  qelHandleStaticJoinAclSerializeSing(key, node && node->value(), !node);
}

void IntfConfig::QelNboAttrLogSa::onStaticJoinSourceGroup(SourceGroup const& key) {
  IntfConfig const* const e = entity();
  if (!e) return;
  // Follows the same lookup as onStaticJoinAcl: a missing node means the source group was deleted.
  QelStaticJoinSourceGroup const* const node = e->staticJoinSourceGroupMap()[key];
  qelHandleStaticJoinSourceGroupSerializeSing(key, node && node->value(), !node);
}

void IntfConfig::QelNboAttrLogSa::qelHandleStaticJoinAclSerializeSing(Qel::String key, bool value, bool deleted) {
  // Folds the pair back into one optional: (false, true) becomes nullopt, a deletion, and (false,
  // false) becomes an optional holding false.
  StaticJoinAcl::serializeSing(*this, key, deleted ? std::nullopt : std::optional<bool>(value));
}

void IntfConfig::QelNboAttrLogSa::qelHandleStaticJoinSourceGroupSerializeSing(SourceGroup const& key, bool value,
                                                                              bool deleted) {
  StaticJoinSourceGroup::serializeSing(*this, key, deleted ? std::nullopt : std::optional<bool>(value));
}

// Hands the walk over the whole collection to the shared template. Its result is passed back
// unchanged through collectionFlowOut.
bool IntfConfig::QelNboAttrLogSa::qelHandleStaticJoinAclSerializeColl() { return StaticJoinAcl::serializeColl(*this); }

bool IntfConfig::QelNboAttrLogSa::qelHandleStaticJoinSourceGroupSerializeColl() {
  return StaticJoinSourceGroup::serializeColl(*this);
}

// The value collections are taken here because their key types are known only to this class; other
// ids go to the base class.
bool IntfConfig::QelNboAttrLogSa::collectionFlowOut(AttributeId id) {
  if (id == staticJoinAclAttrId) return qelHandleStaticJoinAclSerializeColl();
  if (id == staticJoinSourceGroupAttrId) return qelHandleStaticJoinSourceGroupSerializeColl();
  return AttrLogSa::collectionFlowOut(id);
}

void IntfConfig::QelNboAttrLogSa::handleAttrTransaction(AttributeId aid, AttrTransactionType type, unsigned int n) {
  // Runs for each transaction whatever the attribute, before the branches below touch any mark.
  transactionFlowIn(aid, type);
  if (aid == gmpQuerierConfigAttrId) {
    // A start marks the querier child's adapter on this log (its
    // announcement clears the mark again); the child is never deleted.
    IntfConfig const* const e = entity();
    Ptr<::Gmp::Igmp::QuerierConfig> const child = e ? e->gmpQuerierConfig() : nullptr;
    Ptr<Out> const out = nboAttrLogOut();
    // Only a start has work to do here, and only when the child already has an adapter on this
    // same log; otherwise there is nothing to mark.
    if (type == attrTransactionStart && child && out) {
      if (auto const sa = Qel::ptr_cast<::Gmp::Igmp::QuerierConfig::QelNboAttrLogSa>(child->qelNboAttrLogSa(out))) {
        sa->qelFlags().isMarkedForDeletionIs(true);
      }
    }
  } else if (aid == staticJoinAclAttrId) {
    // The transaction type is passed on unfiltered, so sweep itself tells a start from an end. It
    // works through the markIs, marked and del hooks of the collection's description.
    StaticJoinAcl::sweep(*this, type);
  } else if (aid == staticJoinSourceGroupAttrId) {
    StaticJoinSourceGroup::sweep(*this, type);
  }
  // The base class is called last and for all ids, including those already treated above.
  Qel::Entity::QelNboAttrLogSa::handleAttrTransaction(aid, type, n);
}

// The attribute id decides what the untyped key points to, so the id and the key must belong
// together or the cast would read the wrong type. The positive and negative forms of an id share a
// handler, because the handler finds out from the map whether the key still exists.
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
  // The child may be null when no querier configuration exists; it is passed to streamOwnedChild
  // as it is.
  Ptr<::Gmp::Igmp::QuerierConfig> const child = e->gmpQuerierConfig();
  // The adapter for the child is made inside the callback, so streamOwnedChild controls whether
  // and when it is created. The captures by reference require the callback to run before this
  // method returns.
  streamOwnedChild(gmpQuerierConfigAttrId, child, [&] {
    return gmpQuerierConfigNboAttrLogAdapterIs(childFlags(), child, 1, nboAttrLogOut(), owner());
  });
}

Ptr<::Gmp::Igmp::QuerierConfig::QelNboAttrLogSa> IntfConfig::QelNboAttrLogSa::gmpQuerierConfigNboAttrLogAdapterIs(
    Flags const& flags, Ptr<::Gmp::Igmp::QuerierConfig> const& child, unsigned int word, Ptr<Out> const&,
    Qel::PtrInterface* owner) {
  return namedChildAdapterIs<::Gmp::Igmp::QuerierConfig::QelNboAttrLogSa>(gmpQuerierConfigAttrId, flags, child, word,
                                                                       owner);
}

Ptr<::Gmp::Igmp::QuerierConfig::QelNboAttrLogSa> IntfConfig::QelNboAttrLogSa::gmpQuerierConfigNboAttrLogAdapterDel(
    Ptr<::Gmp::Igmp::QuerierConfig> const& child) {
  // Looks for the child's adapter on the log this adapter is on now. doRemountSelf calls
  // childAdapterDel directly instead, because it has to name the log being left.
  return childAdapterDel<::Gmp::Igmp::QuerierConfig::QelNboAttrLogSa>(child, nboAttrLogOut());
}

void IntfConfig::QelNboAttrLogSa::doRemountSelf(Ptr<Out> const& out) {
  // The child's adapter is found on the log this adapter leaves.
  Ptr<Out> const old = nboAttrLogOut();
  // From here on nboAttrLogOut() refers to the new log, which is why the old one had to be saved
  // first.
  Qel::Entity::QelNboAttrLogSa::doRemountSelf(out);
  if (out == old) return;  // the log it is on already: nothing leaves it
  // Reached only after a real move. Without this step the querier's adapter would stay behind on
  // the log that its parent has left.
  if (IntfConfig* const e = entity()) {
    (void)childAdapterDel<::Gmp::Igmp::QuerierConfig::QelNboAttrLogSa>(e->gmpQuerierConfig(), old);
  }
}

void IntfConfig::QelNboAttrLogSa::qelChildAttrLogIs(AttributeId attrId, Ptr<Qel::PtrInterface> const& child) {
  // The querier is the only child entity of an interface configuration, so other ids are ignored.
  if (attrId != gmpQuerierConfigAttrId) return;
  auto* const querier = dynamic_cast<::Gmp::Igmp::QuerierConfig*>(child.ptr());
  // A null child, a child of another type or an adapter without a log ends the call quietly, with
  // no adapter made.
  if (!querier || !nboAttrLogOut()) return;
  (void)gmpQuerierConfigNboAttrLogAdapterIs(childFlags(), Ptr<::Gmp::Igmp::QuerierConfig>(querier), 1, nboAttrLogOut(),
                                           owner());
}

void IntfConfig::QelNboAttrLogSa::handleAttrDeserialization(AttributeId attrId, DeserializationOptions options,
                                                            unsigned int n, Ptr<In> const& in) {
  // Declared in the outermost scope so that it lasts until the method returns, after the value has
  // been read and applied.
  IsActiveAnchor anchor;
  Ptr<In> const input = deserializationInput(attrId, in, anchor);
  if (!input) return;
  // A caller that passes no stream has the input found by deserializationInput and selects
  // applying. applyOrHandle receives both the entity's setter and this adapter's handler, and this
  // flag chooses between them.
  bool const applying = !in;
  // Only the querier's two ids are listed, since the value collections below take the sign
  // straight from attrId. The call is given the stream itself, so it has to stay ahead of the
  // value reads in the switch.
  MemberForm const form = memberForm(attrId, *input, {gmpQuerierConfigAttrId, -gmpQuerierConfigAttrId});
  // Not read again: the pointer is there to hold on to the entity's flow-in until the method
  // returns.
  Ptr<Log::FlowIn> const hold = demuxer() ? demuxer()->flowIn(entityId()) : nullptr;
  IntfConfig* const e = entity();
  using Sa = QelNboAttrLogSa;
  switch (form.attrId) {
    case Log::syncModeAttrId: handleAttrDeserializationSyncMode(input); return;
    case enabledAttrId:
      // The value is read as an argument, before applyOrHandle runs, so the stream moves past it
      // whether the value is applied or only handled. The scalar cases below work the same way.
      return Qel::applyOrHandle(applying, this, e, input->nextbool(), &IntfConfig::enabledIs, &Sa::onEnabled);
    case implicitlyEnabledAttrId:
      return Qel::applyOrHandle(applying, this, e, input->nextbool(), &IntfConfig::implicitlyEnabledIs,
                           &Sa::onImplicitlyEnabled);
    case versionDefaultAttrId:
      // Turns the integer written by writeScalar back into the enumerator.
      return Qel::applyOrHandle(applying, this, e, ::Gmp::Igmp::IgmpVersion(input->nextU32()),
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
    // Both signs arrive here. The negative id means that the key is to be deleted, which attrId <
    // 0 passes on as a flag.
    case -staticJoinAclAttrId: return StaticJoinAcl::apply(*this, applying, attrId < 0, input);
    case staticJoinSourceGroupAttrId:
    case -staticJoinSourceGroupAttrId: return StaticJoinSourceGroup::apply(*this, applying, attrId < 0, input);
    case gmpQuerierConfigAttrId:
    case -gmpQuerierConfigAttrId:
      // The four callbacks are, in order, the current child, creation by name, deletion and the
      // adapter's own handler. They let the shared code work on the querier without knowing its
      // type.
      return applyOwnedChild(form, input, applying,
                             {[e] { return Ptr<Qel::Entity>(e->gmpQuerierConfig()); },
                              [e](Qel::Name const& name) { (void)e->gmpQuerierConfigIs(name); },
                              [e] { (void)e->gmpQuerierConfigDel(); }, [this] { onGmpQuerierConfig(); }});
    // The base class gets the original attrId and in, not the resolved form and input, so it sees
    // the message just as the caller sent it.
    default: doBaseQelNboAttrLogSaMsg(attrId, options, n, in);
  }
}

IntfConfig::QelNboAttrLogSa::QelNboAttrLogSaAdapter_::~QelNboAttrLogSaAdapter_() = default;

Ptr<IntfConfig::QelNboAttrLogSa::QelNboAttrLogSaAdapter_>
IntfConfig::QelNboAttrLogSa::QelNboAttrLogSaAdapter_::QelNboAttrLogSaAdapter_Is(Ptr<IntfConfig> const& entity,
                                                                               IntfConfig::QelNboAttrLogSa* reactor) {
  // Ties the entity to the adapter that reacts to it; the constructor of QelNboAttrLogSa hands the
  // result to bindEntity.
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

// SaBase takes care of the members of the intfConfig collection, so this class adds only the
// scalar and the service ACL child.
Config::QelNboAttrLogSa::QelNboAttrLogSa(Flags const& flags, Ptr<Config> const& entity, unsigned int word,
                                         Ptr<Out> const& out, Qel::PtrInterface* owner)
    : SaBase(flags, word, out, owner, kConfigSaTable) {
  bindEntity(entity, QelNboAttrLogSaAdapter_::QelNboAttrLogSaAdapter_Is(entity, this));
}

Config::QelNboAttrLogSa::~QelNboAttrLogSa() = default;

Config* Config::QelNboAttrLogSa::entity() const {
  // As for IntfConfig, the cast depends on the constructor binding an entity of exactly this type,
  // and the result may be null.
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
  // Only the notification bits go to the clone, as in IntfConfig's cloneSa.
  Flags const flags(qelFlags().value() & Flags::notificationBitMask());
  return Qel::newAttrLogSa<QelNboAttrLogSa>(flags, notifier(), 1, demuxer() ? demuxer()->out() : nullptr, owner());
}

// The member collection is the only one Config has, so its bookmark is the only one to free.
void Config::QelNboAttrLogSa::freeResyncState(Ptr<Log::FlowOut> const& flowOut) { membersBookmarkFree(flowOut); }

void Config::QelNboAttrLogSa::doSerializeOrphan() {
  // Config is identified by its name, written as a string; newEntityForAttrLog for Config reads a
  // string to build the name again.
  writeOrphan(&Config::_qelType, [this](Ptr<Out> const& out) { out << entity()->name().string(); });
}

void Config::QelNboAttrLogSa::writeScalar(Ptr<Out> const& out, AttributeId id) {
  // The one scalar row of kConfigSaTable. Other ids write nothing, and the entity must be bound.
  if (id == reviewLoopQuantumAttrId) out << entity()->reviewLoopQuantum();
}

void Config::QelNboAttrLogSa::onMember(AttributeId attrId, void* key) {
  // The key is an interface id for both signs of intfConfig. A null key or another attribute is
  // ignored.
  if (key && (attrId == intfConfigAttrId || attrId == -intfConfigAttrId)) onIntfConfig(*static_cast<Velto::IntfId*>(key));
}

// ---- Config: intfConfig members ----

void Config::QelNboAttrLogSa::doRemountSelf(Ptr<Out> const& out) {
  // The children's adapters are found on the log this adapter leaves.
  Ptr<Out> const old = nboAttrLogOut();
  // The old log has to be read before this line, since the base call switches the adapter to the
  // new one.
  SaBase::doRemountSelf(out);  // and the members' adapters
  if (out == old) return;       // the log it is on already: nothing leaves it
  // SaBase knows only the intfConfig members, so the service ACL child's adapter has to be taken
  // off the old log here.
  if (Config* const c = entity()) {
    (void)childAdapterDel<Acl::ServiceAclTypeVrfMap::QelNboAttrLogSa>(c->serviceAclTypeVrfMap(), old);
  }
}

// ---- Config: the service ACL child ----

void Config::QelNboAttrLogSa::onServiceAclTypeVrfMap() {
  Config* const c = entity();
  if (!c) return;
  Ptr<Acl::ServiceAclTypeVrfMap> const child = c->serviceAclTypeVrfMap();
  // Works like the querier child of IntfConfig: the callback makes the child's adapter, and it
  // must run before this method returns because it captures by reference.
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
  // Only a start marks the child; other transaction types leave this method with nothing done.
  if (type != attrTransactionStart || !c) return;
  Ptr<Acl::ServiceAclTypeVrfMap> const child = c->serviceAclTypeVrfMap();
  // The lookup is made on the log this adapter is on, so adapters of the same child on other logs
  // keep their flags. With no child or no adapter there, nothing is marked.
  Ptr<Acl::ServiceAclTypeVrfMap::QelNboAttrLogSa> const childAdapter =
      child ? Qel::ptr_cast<Acl::ServiceAclTypeVrfMap::QelNboAttrLogSa>(child->qelNboAttrLogSa(nboAttrLogOut()))
            : nullptr;
  if (childAdapter) childAdapter->qelFlags().isMarkedForDeletionIs(true);
}

void Config::QelNboAttrLogSa::qelChildAttrLogIs(AttributeId attrId, Ptr<Qel::PtrInterface> const& child) {
  // The service ACL child is settled entirely inside this branch. Even with a wrong type or no log
  // it returns, so SaBase is never asked about an id that is not one of its members.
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
  // Called without a test of aid, as the attribute id is passed along for membersSweep to judge.
  membersSweep(aid, type);
  if (aid == serviceAclTypeVrfMapAttrId) serviceAclTypeVrfMapTransactionIs(type);
  // The base class comes last, after the members and the service ACL child have been marked or
  // swept.
  Qel::Entity::QelNboAttrLogSa::handleAttrTransaction(aid, type, n);
}

void Config::QelNboAttrLogSa::handleAttrDeserialization(AttributeId attrId, DeserializationOptions options,
                                                        unsigned int n, Ptr<In> const& in) {
  IsActiveAnchor anchor;
  Ptr<In> const input = deserializationInput(attrId, in, anchor);
  if (!input) return;
  // Has the same meaning as in IntfConfig: no stream from the caller selects applying.
  bool const applying = !in;
  // Both the member collection and the service ACL child are listed with each sign, because the
  // two branches below work from the form and not from the sign of attrId.
  MemberForm const form = memberForm(attrId, *input, {intfConfigAttrId, -intfConfigAttrId, serviceAclTypeVrfMapAttrId,
                                                      -serviceAclTypeVrfMapAttrId});
  // Held only to keep a reference to the flow-in while the message is processed.
  Ptr<Log::FlowIn> const hold = demuxer() ? demuxer()->flowIn(entityId()) : nullptr;
  switch (form.attrId) {
    case Log::syncModeAttrId: handleAttrDeserializationSyncMode(input); return;
    case reviewLoopQuantumAttrId:
      // The quantum is read as seconds, so its setter and handler must accept that type and not
      // the plain integer used for IntfConfig's intervals.
      return Qel::applyOrHandle(applying, this, entity(), input->nextSeconds(), &Config::reviewLoopQuantumIs,
                           &QelNboAttrLogSa::onReviewLoopQuantum);
    case intfConfigAttrId:
    // Creating, deleting and handling interface members is left to the base class; its result is
    // not needed here.
    case -intfConfigAttrId: (void)membersApply(form, input, applying); return;
    case serviceAclTypeVrfMapAttrId:
    // The braces give c its own scope; without them the jump to the default label would cross its
    // initialization, which C++ rejects.
    case -serviceAclTypeVrfMapAttrId: {
      Config* const c = entity();
      // The callbacks capture the raw entity pointer and this, so they are meant for use during
      // this call and must not be stored.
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
  // Reads exactly one string, the entity's name, and leaves the stream just after it. The flags
  // and the word are not used.
  return Routing::Igmp::configFactory(Qel::Name(in->nextString()));
}

void childAttrLogIs(Qel::QelType const* type, char const* attrName, Qel::Ptr<Qel::PtrInterface> const& child,
                    Qel::Ptr<Qel::NboAttrLog::Out> const& out) {
  using Routing::Igmp::Config;
  // Pairs the names of Config's two attributes that hold entities with their ids, the same two
  // that qelChildAttrLogIs deals with. An attribute that gains child entities needs an entry here
  // as well.
  Qel::attrLogSaChildFor<Config>(
      type, attrName, child, out,
      {{"intfConfig", Config::intfConfigAttrId}, {"serviceAclTypeVrfMap", Config::serviceAclTypeVrfMapAttrId}});
}

}  // namespace _qel_Routing_Igmp_Config

namespace _qel_Routing_Igmp_IntfConfig {

Qel::Ptr<Qel::Entity> newEntityForAttrLog(Qel::Ptr<Qel::NboAttrLog::In> const& in,
                                          Qel::PtrInterface::NotifieeConst::Qel_BitSet, unsigned int) {
  // The interface id reads itself from the stream and becomes the identity of the new entity.
  return Routing::Igmp::intfConfigFactory(Velto::IntfId(in.ptr(), Qel::StreamBogon::count));
}

void childAttrLogIs(Qel::QelType const* type, char const* attrName, Qel::Ptr<Qel::PtrInterface> const& child,
                    Qel::Ptr<Qel::NboAttrLog::Out> const& out) {
  using Routing::Igmp::IntfConfig;
  // The querier is the single entry because the static join collections hold plain values, which
  // have no adapters of their own.
  Qel::attrLogSaChildFor<IntfConfig>(type, attrName, child, out,
                                             {{"gmpQuerierConfig", IntfConfig::gmpQuerierConfigAttrId}});
}

}  // namespace _qel_Routing_Igmp_IntfConfig
