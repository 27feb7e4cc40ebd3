/*
 * Turns seven IGMP status and clear-request entity types into attribute-log records and back. Each
 * type has a table of its streamed attributes, then a macro that builds the adapter's constructor,
 * factories and table accessor around that table, then the overrides: writeScalar puts a current
 * value on the log, applyScalar takes one off, and onMember replays a keyed change. The two
 * directions must agree on id and value type, since a record is read back by the id's own reader.
 * The hooks at the end rebuild an entity from the identity on the log and pass a new collection
 * member to its parent's adapter.
 */
#include "igmp/IgmpConfigStatusAttrLog.h"

#include <utility>

#include "Qel/Exception.h"
#include "igmp/runtime/Allocate.h"

namespace Routing::Igmp {

using Qel::AttributeId;
using Qel::Ptr;
using Qel::SaAttr;
namespace Log = Qel::NboAttrLog;

namespace {

// Qel::applyOrHandle for a scalar the type streams; true (the id was handled).
template <typename... Args>
bool applied(Args&&... args) {
  // The value to apply is an argument, so it has already been read off the log when this runs,
  // whichever way applyOrHandle goes. The constant true lets each applyScalar case return in one
  // statement and stops handleAttrDeserialization from trying the member path or the base.
  Qel::applyOrHandle(std::forward<Args>(args)...);
  return true;
}

// The members of a keyed collection replayed by doNotification (either
// sign of the collection's id).
template <typename K, typename A>
void replayMember(A* adapter, AttributeId attrId, AttributeId collId, void* key, void (A::*handler)(K)) {
  // A null key is ignored, as is an id of some other attribute. The cast from void* is unchecked,
  // so the caller has to pass a pointer to exactly the collection's key type; decay turns a K such
  // as SourceGroup const& into the plain type the pointer refers to.
  if (key && (attrId == collId || attrId == -collId)) (adapter->*handler)(*static_cast<std::decay_t<K>*>(key));
}

// The identity of a keyed member as the orphan record writes it.
void writeVrfName(Ptr<Log::Out> const& out, L3::VrfName const& name) { out << name; }

}  // namespace

// The adapter's entity binding, shared by every constructor.
#define IGMP_STATUS_SA_BASICS(Type)                                                                               \
  Type::QelNboAttrLogSa::QelNboAttrLogSa(Flags const& flags, Ptr<Type> const& entity, unsigned int word,          \
                                         Ptr<Out> const& out, Qel::PtrInterface* owner)                           \
      : SaBase(flags, word, out, owner) {                                                                         \
    bindEntity(entity, QelNboAttrLogSaAdapter_::QelNboAttrLogSaAdapter_Is(entity, this));                         \
  }                                                                                                               \
  Type::QelNboAttrLogSa::~QelNboAttrLogSa() = default;                                                            \
  Type::QelNboAttrLogSa::QelNboAttrLogSaAdapter_::~QelNboAttrLogSaAdapter_() = default;                           \
  Ptr<Type::QelNboAttrLogSa::QelNboAttrLogSaAdapter_>                                                             \
  Type::QelNboAttrLogSa::QelNboAttrLogSaAdapter_::QelNboAttrLogSaAdapter_Is(Ptr<Type> const& entity,              \
                                                                            Type::QelNboAttrLogSa* reactor) {     \
    return make<QelNboAttrLogSaAdapter_>(entity, reactor);                                                        \
  }                                                                                                               \
  Ptr<Qel::Entity::QelNboAttrLogSa> Type::qelNboAttrLogSaIs(Qel::AttrLogSa::Flags flags, unsigned int word,       \
                                                            Ptr<Log::Out> const& out, Qel::PtrInterface* owner) { \
    return Qel::attrLogSaFor<QelNboAttrLogSa>(this, flags, word, out, owner);                                     \
  }                                                                                                               \
  Ptr<Qel::Entity::QelNboAttrLogSa> Type::qelNboAttrLogSaDel(Ptr<Log::Out const> const& out) {                    \
    return baseQelNboAttrLogSaDel(out, out);                                                                      \
  }                                                                                                               \
  Qel::SaAttrTable const& Type::QelNboAttrLogSa::saTable() {                                                      \
    static constexpr Qel::SaAttrTable table{k##Type##SaAttrs, uint32_t(std::size(k##Type##SaAttrs))};             \
    return table;                                                                                                 \
  }

// ---- StaticSourceGroup ----

namespace {
// The mask 0x2 has to equal the one that qelIsRefCountDirtyIs passes in this type's FlowOut. If
// the two differ, marking the attribute dirty sets a bit that belongs to no row.
constexpr SaAttr kStaticSourceGroupSaAttrs[] = {
    {StaticSourceGroup::refCountAttrId, 0x2, SaAttr::scalar, "refCount", 0, 2},
};
}  // namespace

// The macro pastes the type name into kStaticSourceGroupSaAttrs, so the table has to be declared
// above this line under exactly that name. The constructor it makes binds the entity in its body,
// once the base is built, because the notifiee adapter is given this adapter as its reactor.
IGMP_STATUS_SA_BASICS(StaticSourceGroup)

void StaticSourceGroup::QelNboAttrLogSa::doSerializeOrphan() {
  // The source group is the identity here, the same value that newEntityForAttrLog for this type
  // reads to build the entity again.
  writeOrphan(&StaticSourceGroup::_qelType, [this](Ptr<Out> const& out) { out << entity()->sourceGroup(); });
}

void StaticSourceGroup::QelNboAttrLogSa::writeScalar(Ptr<Out> const& out, AttributeId id) {
  // The cast selects the 16-bit stream operator whatever type refCount returns, to match nextU16
  // in applyScalar.
  if (id == refCountAttrId) out << static_cast<unsigned short>(entity()->refCount());
}

bool StaticSourceGroup::QelNboAttrLogSa::applyScalar(AttributeId id, Ptr<In> const& in, bool applying) {
  // Returning before the read leaves the input where it was, so the member path or the base that
  // is tried next still finds the whole value.
  if (id != refCountAttrId) return false;
  // nextU16 runs for both settings of applying, so the input moves past the value either way. The
  // flag then chooses between the entity's setter, refCountIs, and the adapter's handler,
  // onRefCount.
  return applied(applying, this, entity(), in->nextU16(), &StaticSourceGroup::refCountIs,
                       &QelNboAttrLogSa::onRefCount);
}

// ---- IntfStatus ----

namespace {
// The querier-status child (261) is not streamed: it has no entry, and a
// walk resumed there goes on with the static source groups.
constexpr SaAttr kIntfStatusSaAttrs[] = {
    {IntfStatus::enabledAttrId, 0x2, SaAttr::scalar, "enabled", 0, 1},
    {IntfStatus::staticSourceGroupAttrId, 0x4, SaAttr::entityCollection, "staticSourceGroup", 1, 0},
};
}  // namespace

IGMP_STATUS_SA_BASICS(IntfStatus)

void IntfStatus::QelNboAttrLogSa::freeResyncState(Ptr<Log::FlowOut> const& flowOut) {
  // The walk over the static source groups can stop part way and keep a bookmarked key in the
  // flow-out; this gives it up. Adapters without a collection have an empty override instead.
  membersBookmarkFree(flowOut);
}

void IntfStatus::QelNboAttrLogSa::doSerializeOrphan() {
  writeOrphan(&IntfStatus::_qelType, [this](Ptr<Out> const& out) { out << entity()->intfId(); });
}

void IntfStatus::QelNboAttrLogSa::writeScalar(Ptr<Out> const& out, AttributeId id) {
  // Any other id writes nothing here. Static source groups are member records and do not pass
  // through this method.
  if (id == enabledAttrId) out << entity()->enabled();
}

bool IntfStatus::QelNboAttrLogSa::applyScalar(AttributeId id, Ptr<In> const& in, bool applying) {
  // A static source group record also gets false here, which is what sends
  // handleAttrDeserialization on to applyMember.
  if (id != enabledAttrId) return false;
  return applied(applying, this, entity(), in->nextbool(), &IntfStatus::enabledIs, &QelNboAttrLogSa::onEnabled);
}

void IntfStatus::QelNboAttrLogSa::onMember(AttributeId attrId, void* key) {
  // K is spelled as a reference because onStaticSourceGroup takes its key by const reference; the
  // replayed key is passed on without a copy.
  replayMember<SourceGroup const&>(this, attrId, staticSourceGroupAttrId, key, &QelNboAttrLogSa::onStaticSourceGroup);
}

// ---- Status ----

namespace {
// Status streams no scalar, so its writeScalar is empty and the base's applyScalar, which returns
// false, stays in force. The entityCollection kind is what makes hasCollection true, and with it
// the flow-in record and member sweep at transaction markers.
constexpr SaAttr kStatusSaAttrs[] = {
    {Status::intfStatusAttrId, 0x2, SaAttr::entityCollection, "intfStatus", 1, 0},
};
}  // namespace

IGMP_STATUS_SA_BASICS(Status)

void Status::QelNboAttrLogSa::freeResyncState(Ptr<Log::FlowOut> const& flowOut) {
  membersBookmarkFree(flowOut);
}

void Status::QelNboAttrLogSa::doSerializeOrphan() {
  // The name goes out as a plain string, since the Status hook reads it with nextString and builds
  // the Qel::Name from that.
  writeOrphan(&Status::_qelType, [this](Ptr<Out> const& out) { out << entity()->name().string(); });
}

void Status::QelNboAttrLogSa::onMember(AttributeId attrId, void* key) {
  // Here the handler takes its key by value, so the interface id is copied out of the caller's
  // storage.
  replayMember<Velto::IntfId>(this, attrId, intfStatusAttrId, key, &QelNboAttrLogSa::onIntfStatus);
}

// ---- ClearConfig ----

namespace {
// One bit per row, the same four masks as in ClearConfig's FlowOut. If gAddrToClear and
// clearStatsRequestTime change while the log has no room, their bits 0x2 and 0x10 give 0x12, and
// the walk resends those two and passes over the rows with 0x4 and 0x8. A new scalar needs a free
// bit here, a matching FlowOut method and a case in both writeScalar and applyScalar.
constexpr SaAttr kClearConfigSaAttrs[] = {
    {ClearConfig::gAddrToClearAttrId, 0x2, SaAttr::scalar, "gAddrToClear", 1, 0},
    {ClearConfig::intfIdToClearAttrId, 0x4, SaAttr::scalar, "intfIdToClear", 1, 0},
    {ClearConfig::clearGrpRequestTimeAttrId, 0x8, SaAttr::scalar, "clearGrpRequestTime", 1, 0},
    {ClearConfig::clearStatsRequestTimeAttrId, 0x10, SaAttr::scalar, "clearStatsRequestTime", 1, 0},
};
}  // namespace

IGMP_STATUS_SA_BASICS(ClearConfig)

void ClearConfig::QelNboAttrLogSa::doSerializeOrphan() {
  writeOrphan(&ClearConfig::_qelType, [this](Ptr<Out> const& out) { writeVrfName(out, entity()->vrfName()); });
}

void ClearConfig::QelNboAttrLogSa::writeScalar(Ptr<Out> const& out, AttributeId id) {
  ClearConfig const* const e = entity();
  // Each value is streamed in its own type, so each case has to stay paired with the reader for
  // the same id in applyScalar.
  switch (id) {
    case gAddrToClearAttrId: out << e->gAddrToClear(); break;
    case intfIdToClearAttrId: out << e->intfIdToClear(); break;
    case clearGrpRequestTimeAttrId: out << e->clearGrpRequestTime(); break;
    case clearStatsRequestTimeAttrId: out << e->clearStatsRequestTime(); break;
    default: break;
  }
}

bool ClearConfig::QelNboAttrLogSa::applyScalar(AttributeId id, Ptr<In> const& in, bool applying) {
  ClearConfig* const e = entity();
  using Sa = QelNboAttrLogSa;
  // Every case reads exactly one value, in the type writeScalar sent: an address, an interface id
  // or a time in seconds. A reader of the wrong type could take the wrong number of bytes and
  // misplace whatever is read after it.
  switch (id) {
    case gAddrToClearAttrId:
      return applied(applying, this, e, Velto::IpAddr::fromAttrLog(*in), &ClearConfig::gAddrToClearIs,
                           &Sa::onGAddrToClear);
    case intfIdToClearAttrId:
      // The interface id is built straight from the input, so constructing the argument is itself
      // the read.
      return applied(applying, this, e, Velto::IntfId(in.ptr(), Qel::StreamBogon::count),
                           &ClearConfig::intfIdToClearIs, &Sa::onIntfIdToClear);
    case clearGrpRequestTimeAttrId:
      return applied(applying, this, e, in->nextSeconds(), &ClearConfig::clearGrpRequestTimeIs,
                           &Sa::onClearGrpRequestTime);
    case clearStatsRequestTimeAttrId:
      return applied(applying, this, e, in->nextSeconds(), &ClearConfig::clearStatsRequestTimeIs,
                           &Sa::onClearStatsRequestTime);
    // Nothing has been read at this point, so the next handler in handleAttrDeserialization starts
    // from an untouched value.
    default: return false;
  }
}

// ---- ClearConfigColl ----

namespace {
// doInit (259) is a function, not streamed.
constexpr SaAttr kClearConfigCollSaAttrs[] = {
    {ClearConfigColl::vrfClearConfigAttrId, 0x2, SaAttr::entityCollection, "vrfClearConfig", 1, 0},
};
}  // namespace

IGMP_STATUS_SA_BASICS(ClearConfigColl)

void ClearConfigColl::QelNboAttrLogSa::freeResyncState(Ptr<Log::FlowOut> const& flowOut) {
  // Gives up the bookmarked VRF name that a walk stopped part way may have left in the flow-out.
  membersBookmarkFree(flowOut);
}

void ClearConfigColl::QelNboAttrLogSa::doSerializeOrphan() {
  writeOrphan(&ClearConfigColl::_qelType, [this](Ptr<Out> const& out) { out << entity()->name().string(); });
}

void ClearConfigColl::QelNboAttrLogSa::onMember(AttributeId attrId, void* key) {
  // The key behind the pointer must be an L3::VrfName; it is copied into the handler's by-value
  // parameter.
  replayMember<L3::VrfName>(this, attrId, vrfClearConfigAttrId, key, &QelNboAttrLogSa::onVrfClearConfig);
}

// ---- ClearStatus ----

namespace {
// The masks match the two methods of ClearStatus's FlowOut: with both times owed to the peer the
// bits are 0x2 and 0x4, together 0x6.
constexpr SaAttr kClearStatusSaAttrs[] = {
    {ClearStatus::lastGrpClearTimeAttrId, 0x2, SaAttr::scalar, "lastGrpClearTime", 1, 0},
    {ClearStatus::lastStatsClearTimeAttrId, 0x4, SaAttr::scalar, "lastStatsClearTime", 1, 0},
};
}  // namespace

IGMP_STATUS_SA_BASICS(ClearStatus)

void ClearStatus::QelNboAttrLogSa::doSerializeOrphan() {
  writeOrphan(&ClearStatus::_qelType, [this](Ptr<Out> const& out) { writeVrfName(out, entity()->vrfName()); });
}

void ClearStatus::QelNboAttrLogSa::writeScalar(Ptr<Out> const& out, AttributeId id) {
  // The two ids are distinct, as the case labels in applyScalar require, so at most one of these
  // tests passes and a call writes at most one value.
  if (id == lastGrpClearTimeAttrId) out << entity()->lastGrpClearTime();
  if (id == lastStatsClearTimeAttrId) out << entity()->lastStatsClearTime();
}

bool ClearStatus::QelNboAttrLogSa::applyScalar(AttributeId id, Ptr<In> const& in, bool applying) {
  // Both values are read by nextSeconds, so the id alone decides which time is set; swapping the
  // setters would still compile and read cleanly.
  switch (id) {
    case lastGrpClearTimeAttrId:
      return applied(applying, this, entity(), in->nextSeconds(), &ClearStatus::lastGrpClearTimeIs,
                           &QelNboAttrLogSa::onLastGrpClearTime);
    case lastStatsClearTimeAttrId:
      return applied(applying, this, entity(), in->nextSeconds(), &ClearStatus::lastStatsClearTimeIs,
                           &QelNboAttrLogSa::onLastStatsClearTime);
    default: return false;
  }
}

// ---- ClearStatusColl ----

namespace {
// The single mask 0x2 marks the collection as synced through qelVrfClearStatusHasSyncedIs.
// Individual names that are still owed are kept in the flow-out's dirty-key set, not in bits.
constexpr SaAttr kClearStatusCollSaAttrs[] = {
    {ClearStatusColl::vrfClearStatusAttrId, 0x2, SaAttr::entityCollection, "vrfClearStatus", 1, 0},
};
}  // namespace

IGMP_STATUS_SA_BASICS(ClearStatusColl)

void ClearStatusColl::QelNboAttrLogSa::freeResyncState(Ptr<Log::FlowOut> const& flowOut) {
  membersBookmarkFree(flowOut);
}

void ClearStatusColl::QelNboAttrLogSa::doSerializeOrphan() {
  writeOrphan(&ClearStatusColl::_qelType, [this](Ptr<Out> const& out) { out << entity()->name().string(); });
}

void ClearStatusColl::QelNboAttrLogSa::onMember(AttributeId attrId, void* key) {
  replayMember<L3::VrfName>(this, attrId, vrfClearStatusAttrId, key, &QelNboAttrLogSa::onVrfClearStatus);
}

#undef IGMP_STATUS_SA_BASICS

}  // namespace Routing::Igmp

// The one token attr yields both the name that is compared, by stringizing, and the id constant,
// by pasting, so the two cannot drift apart. The macro is used outside Routing::Igmp because the
// descriptor namespaces are declared at global scope, which is also why the names in it are fully
// qualified.
#define IGMP_STATUS_CHILD_HOOK(Type, attr)                                                                         \
  void _qel_Routing_Igmp_##Type::childAttrLogIs(Qel::QelType const* type, char const* attrName,                    \
                                                Qel::Ptr<Qel::PtrInterface> const& child,                          \
                                                Qel::Ptr<Qel::NboAttrLog::Out> const& out) {                       \
    Qel::attrLogSaChildFor<Routing::Igmp::Type>(type, attrName, child, out, {{#attr, Routing::Igmp::Type::attr##AttrId}}); \
  }
// Just the types that own a collection get this hook. StaticSourceGroup, ClearConfig and
// ClearStatus have scalars alone and so no members to announce.
IGMP_STATUS_CHILD_HOOK(Status, intfStatus)
IGMP_STATUS_CHILD_HOOK(IntfStatus, staticSourceGroup)
IGMP_STATUS_CHILD_HOOK(ClearConfigColl, vrfClearConfig)
IGMP_STATUS_CHILD_HOOK(ClearStatusColl, vrfClearStatus)
#undef IGMP_STATUS_CHILD_HOOK

// ---- descriptor hooks ----

namespace {

template <typename E>
Qel::Ptr<Qel::Entity> validEntity(Qel::Ptr<E> const& entity) {
  // The check stands between each factory and its hook's caller, so a null result raises a range
  // exception here and is not returned as an entity.
  if (!entity) Qel::throwRangeException("null ValidPtr");
  return entity;
}

}  // namespace

namespace _qel_Routing_Igmp_Status {
Qel::Ptr<Qel::Entity> newEntityForAttrLog(Qel::Ptr<Qel::NboAttrLog::In> const& in,
                                          Qel::PtrInterface::NotifieeConst::Qel_BitSet, unsigned int) {
  // The string is consumed from the log before the factory is called. The flags and word
  // parameters are unnamed because making the entity does not depend on them.
  return validEntity(Routing::Igmp::statusFactory(Qel::Name(in->nextString())));
}
}  // namespace _qel_Routing_Igmp_Status

namespace _qel_Routing_Igmp_IntfStatus {
Qel::Ptr<Qel::Entity> newEntityForAttrLog(Qel::Ptr<Qel::NboAttrLog::In> const& in,
                                          Qel::PtrInterface::NotifieeConst::Qel_BitSet, unsigned int) {
  return validEntity(Routing::Igmp::intfStatusFactory(Velto::IntfId(in.ptr(), Qel::StreamBogon::count)));
}
}  // namespace _qel_Routing_Igmp_IntfStatus

namespace _qel_Routing_Igmp_StaticSourceGroup {
Qel::Ptr<Qel::Entity> newEntityForAttrLog(Qel::Ptr<Qel::NboAttrLog::In> const& in,
                                          Qel::PtrInterface::NotifieeConst::Qel_BitSet, unsigned int) {
  // Reading the key in its own statement puts the read ahead of the allocation, so if the read
  // throws, no entity has been allocated.
  Routing::Igmp::SourceGroup const sourceGroup(in.ptr(), Qel::StreamBogon::count);
  return validEntity(Qel::allocate<Routing::Igmp::StaticSourceGroup>(sourceGroup));
}
}  // namespace _qel_Routing_Igmp_StaticSourceGroup

namespace _qel_Routing_Igmp_ClearConfigColl {
Qel::Ptr<Qel::Entity> newEntityForAttrLog(Qel::Ptr<Qel::NboAttrLog::In> const& in,
                                          Qel::PtrInterface::NotifieeConst::Qel_BitSet, unsigned int) {
  return validEntity(Routing::Igmp::clearConfigCollFactory(Qel::Name(in->nextString())));
}
}  // namespace _qel_Routing_Igmp_ClearConfigColl

// A VRF name over 100 bytes raises "VrfName::bytes > VrfName::maxLength not
// allowed" in L3::VrfName, before anything is made.
namespace _qel_Routing_Igmp_ClearConfig {
Qel::Ptr<Qel::Entity> newEntityForAttrLog(Qel::Ptr<Qel::NboAttrLog::In> const& in,
                                          Qel::PtrInterface::NotifieeConst::Qel_BitSet, unsigned int) {
  return validEntity(Routing::Igmp::clearConfigFactory(L3::VrfName(in->nextString())));
}
}  // namespace _qel_Routing_Igmp_ClearConfig

namespace _qel_Routing_Igmp_ClearStatusColl {
Qel::Ptr<Qel::Entity> newEntityForAttrLog(Qel::Ptr<Qel::NboAttrLog::In> const& in,
                                          Qel::PtrInterface::NotifieeConst::Qel_BitSet, unsigned int) {
  return validEntity(Routing::Igmp::clearStatusCollFactory(Qel::Name(in->nextString())));
}
}  // namespace _qel_Routing_Igmp_ClearStatusColl

namespace _qel_Routing_Igmp_ClearStatus {
Qel::Ptr<Qel::Entity> newEntityForAttrLog(Qel::Ptr<Qel::NboAttrLog::In> const& in,
                                          Qel::PtrInterface::NotifieeConst::Qel_BitSet, unsigned int) {
  // This builds the same L3::VrfName type as the ClearConfig hook, so the 100-byte limit holds
  // here too: a 101-byte name raises before clearStatusFactory is called.
  return validEntity(Routing::Igmp::clearStatusFactory(L3::VrfName(in->nextString())));
}
}  // namespace _qel_Routing_Igmp_ClearStatus
