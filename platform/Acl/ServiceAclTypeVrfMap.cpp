/*
 * Keeps one ACL name per VRF in an ordered map and tells notifiees which VRF changed, leaving them
 * to read the new value. The map is also reached through the attribute log, which writes changes
 * out and applies received records by way of AclNames, and through the reflection hooks at the
 * end. Both of those write through aclNameIs and aclNameDel, so their changes notify just as
 * direct calls do. The version moves when a key is added or removed, not when a name is replaced.
 */
#include "Acl/ServiceAclTypeVrfMap.h"

#include <optional>

#include "Qel/AttrLogSaValues.h"
#include "Qel/GenericIfHooks.h"
#include "Qel/GenericIfImpl.h"

namespace Acl {

namespace {

Qel::QelCtorArg const kNameArgs[] = {{"name", "Qel::Name"}, {nullptr, nullptr}};
// The reflection hooks compare the id in the aclName row with aclNameAttrId, so the two have to
// stay equal.
Qel::QelAttr const kAttrs[] = {
    QEL_ENTITY_BASE_ATTRS(&ServiceAclTypeVrfMap::_qelType),
    {"aclName", 258, &ServiceAclTypeVrfMap::_qelType, &Qel::Builtin<Qel::String>::_qelType, &L3::VrfName::_qelType,
     nullptr, nullptr, 0xb80103ffu},
};

constexpr Qel::SaAttr kSaAttrs[] = {
    {ServiceAclTypeVrfMap::aclNameAttrId, 0x2, Qel::SaAttr::valueCollection, "aclName", 1, 0},
};
// The count is written by hand and has to grow with kSaAttrs.
constexpr Qel::SaAttrTable kSaTable{kSaAttrs, 1};

constexpr Qel::QelType makeType() {
  Qel::QelType type = Qel::GenericIfImpl::withNewEntityForAttrLog(
      Qel::GenericIfImpl::entityDescriptor("Acl::ServiceAclTypeVrfMap", sizeof(ServiceAclTypeVrfMap),
                                           &Qel::Entity::_qelType, kAttrs,
                                           uint32_t(sizeof(kAttrs) / sizeof(kAttrs[0])), kNameArgs,
                                           Qel::TypeFlags::lowBits | Qel::TypeFlags::entity | Qel::TypeFlags::attrLog),
      [](Qel::Ptr<Qel::NboAttrLog::In> const& in, Qel::PtrInterface::NotifieeConst::Qel_BitSet,
         unsigned int) -> Qel::Ptr<Qel::Entity> {
        // A null stream raises the range error before anything is allocated or read.
        if (!in) Qel::throwRangeException("null ValidPtr");
        return Qel::Ptr<Qel::Entity>(Qel::AllocTrackTypeInfo::newObject<ServiceAclTypeVrfMap>(
            Qel::AllocTrackTypeInfo::of<ServiceAclTypeVrfMap>(), Qel::Name(in->nextString())));
      });
  // These hooks are defined at the end of the file, in a namespace of their own.
  type.genericIfFromCtorArgs = &_qel_Acl_ServiceAclTypeVrfMap::genericIfFromCtorArgs;
  type.genericIfAttributeOp = &_qel_Acl_ServiceAclTypeVrfMap::genericIfAttributeOp;
  type.genericIfIterator = &_qel_Acl_ServiceAclTypeVrfMap::genericIfIterator;
  type.genericIfIteratorKey = &_qel_Acl_ServiceAclTypeVrfMap::genericIfIteratorKey;
  type.genericIfNotifiee = &_qel_Acl_ServiceAclTypeVrfMap::genericIfNotifiee;
  return type;
}

// The entry keys in order, as Qel::AttrLogSaValues walks them.
std::optional<L3::VrfName> keyAt(ServiceAclTypeVrfMap::AclNameMap const& map,
                                 ServiceAclTypeVrfMap::AclNameMap::const_iterator it) {
  // Copies the key out, so a caller that keeps its place across changes of the map depends on no
  // iterator.
  return it == map.end() ? std::nullopt : std::optional<L3::VrfName>(it->first);
}

// aclName for Qel::AttrLogSaValues.
struct AclNameValues {
  using Adapter = ServiceAclTypeVrfMap::QelNboAttrLogSa;
  using Owner = ServiceAclTypeVrfMap;
  using Key = L3::VrfName;
  using Value = Qel::String;
  static constexpr Qel::AttributeId attrId = ServiceAclTypeVrfMap::aclNameAttrId;
  static constexpr char const* name = "aclName";

  // Only a missing entry gives nullopt; an entry whose ACL name is empty gives an empty string.
  // onAclName relies on the difference to tell a removed VRF from one with an empty name.
  static std::optional<Qel::String> value(Owner const& e, Key const& k) {
    auto const it = e.aclNameMap().find(k);
    return it == e.aclNameMap().end() ? std::nullopt : std::optional<Qel::String>(it->second.aclName);
  }
  static std::optional<Key> first(Owner const& e) { return keyAt(e.aclNameMap(), e.aclNameMap().begin()); }
  // Includes k itself, where after() does not: with keys a and c, from(a) gives a, from(b) gives c
  // and after(a) gives c.
  static std::optional<Key> from(Owner const& e, Key const& k) {
    return keyAt(e.aclNameMap(), e.aclNameMap().lower_bound(k));
  }
  static std::optional<Key> after(Owner const& e, Key const& k) {
    return keyAt(e.aclNameMap(), e.aclNameMap().upper_bound(k));
  }
  // Replacing the name of an existing VRF leaves this number unchanged, so it shows changes of the
  // key set only.
  static uint32_t version(Owner const& e) { return e.aclNameVersion(); }
  static void set(Owner& e, Key const& k, Value const& v) { e.aclNameIs(k, v); }
  static void del(Owner& e, Key const& k) { (void)e.aclNameDel(k); }
  // Writes through a const map, which needs markedForDeletion to be mutable in the entry. Marking
  // neither notifies nor moves the version, and a key without an entry is ignored. The mark goes
  // with the entry when it is erased; aclNameIs does not touch it.
  static void markIs(Owner const& e, Key const& k, bool on) {
    auto const it = e.aclNameMap().find(k);
    if (it != e.aclNameMap().end()) it->second.markedForDeletion = on;
  }
  static bool marked(Owner const& e, Key const& k) {
    auto const it = e.aclNameMap().find(k);
    return it != e.aclNameMap().end() && it->second.markedForDeletion;
  }
  // A name over 100 bytes raises the range error: the record is refused.
  static Key readKey(Qel::NboAttrLog::In& in) { return L3::VrfName(in.nextString()); }
  static Value readValue(Qel::NboAttrLog::In& in) { return in.nextString(); }
  static void handler(Adapter& a, Key const& k) { a.onAclName(k); }
  // A set, so a VRF that changes several times is held once.
  static std::set<Key>& dirtyKeys(Adapter::FlowOut& fo) { return fo.qelAclNameDirtyKeys(); }
};

using AclNames = Qel::AttrLogSaValues<AclNameValues>;

}  // namespace

Qel::QelType const ServiceAclTypeVrfMap::_qelType = makeType();

namespace {
// Has to stand below _qelType: objects in one file are initialised in the order of their
// definition, and this one takes the type's address.
Qel::TypeRegistration const registration(&ServiceAclTypeVrfMap::_qelType);
}  // namespace

ServiceAclTypeVrfMap::ServiceAclTypeVrfMap(Qel::Name name) : name_(std::move(name)) {}

ServiceAclTypeVrfMap::~ServiceAclTypeVrfMap() { notifiees_.deleteAll(); }

void ServiceAclTypeVrfMap::zeroReferencesIs(bool) {
  notifiees_.doVisitAs<NotifieeConst>([](NotifieeConst* n) { n->onZeroReferences(); });
}

// Callers change the map first, so a notifiee that calls aclName(vrf) from its handler reads the
// new state: the new name after a set, an empty string after a removal.
void ServiceAclTypeVrfMap::notify(L3::VrfName const& vrf) {
  notifiees_.doVisitAs<NotifieeConst>([&vrf](NotifieeConst* n) { n->onAclName(vrf); });
}

// Returns an empty string both for a VRF without an entry and for one whose name is empty;
// aclNameContains tells them apart.
Qel::String ServiceAclTypeVrfMap::aclName(L3::VrfName const& vrf) const {
  auto const it = aclNames_.find(vrf);
  return it == aclNames_.end() ? Qel::String() : it->second.aclName;
}

void ServiceAclTypeVrfMap::aclNameIs(L3::VrfName const& vrf, Qel::String const& aclName) {
  auto const [it, added] = aclNames_.try_emplace(vrf);
  // The test of `added` matters for an empty name: try_emplace has just made an entry with an
  // empty name, so the comparison alone would take a new VRF set to "" for no change. As written,
  // the first such call moves the version and notifies, and a second one returns here.
  if (!added && it->second.aclName == aclName) return;
  it->second.aclName = aclName;
  if (added) ++version_;
  notify(vrf);
}

// vrf may refer to the key inside the entry being erased, as it does when aclNameDelAll calls, so
// it must not be read after the erase; the notification uses the copy. Removing an absent VRF
// returns an empty string and notifies nobody.
Qel::String ServiceAclTypeVrfMap::aclNameDel(L3::VrfName const& vrf) {
  auto const it = aclNames_.find(vrf);
  if (it == aclNames_.end()) return Qel::String();
  Qel::String const removed = it->second.aclName;
  L3::VrfName const key = it->first;  // the notification outlives the entry
  aclNames_.erase(it);
  ++version_;
  notify(key);
  return removed;
}

// Starts again from the first entry each time, since a notifiee may change the map during
// aclNameDel and leave a held iterator invalid. Three entries give three notifications and move
// the version by three, and entries added meanwhile are removed too.
void ServiceAclTypeVrfMap::aclNameDelAll() {
  while (!aclNames_.empty()) (void)aclNameDel(aclNames_.begin()->first);
}

Qel::Ptr<Qel::Entity::QelNboAttrLogSa> ServiceAclTypeVrfMap::qelNboAttrLogSaIs(
    Qel::PtrInterface::NotifieeConst::Qel_BitSet flags, unsigned int word, Qel::Ptr<Qel::NboAttrLog::Out> const& out,
    Qel::PtrInterface* owner) {
  return Qel::attrLogSaFor<QelNboAttrLogSa>(this, flags, word, out, owner);
}

Qel::Ptr<Qel::Entity::QelNboAttrLogSa> ServiceAclTypeVrfMap::qelNboAttrLogSaDel(
    Qel::Ptr<Qel::NboAttrLog::Out const> const& out) {
  return baseQelNboAttrLogSaDel(out, out);
}

ServiceAclTypeVrfMap::NotifieeConst::~NotifieeConst() { qelNotifieeLeave(); }
void ServiceAclTypeVrfMap::NotifieeConst::isRegisteredNotifieeIs(bool registered) { qelRegisteredIs(registered); }
void ServiceAclTypeVrfMap::NotifieeConst::notifierIs(Qel::Ptr<Qel::PtrInterface const> const& notifier) {
  qelNotifierMoveTo(dynamic_cast<ServiceAclTypeVrfMap const*>(notifier.ptr()));
}

// ---- attribute log ----

class ServiceAclTypeVrfMap::QelNboAttrLogSa::QelNboAttrLogSaAdapter_
    : public Qel::AttrLogSaNotifiee<ServiceAclTypeVrfMap::Notifiee, ServiceAclTypeVrfMap::QelNboAttrLogSa> {
 public:
  using AttrLogSaNotifiee::AttrLogSaNotifiee;
  void onAclName(L3::VrfName const& vrf) override {
    // Without a reactor the change is dropped.
    if (reactor_) reactor_->onAclName(vrf);
  }
};

ServiceAclTypeVrfMap::QelNboAttrLogSa::FlowOut::FlowOut(Qel::Ptr<Out> const& out,
                                                        Qel::Ptr<Qel::StreamAdapter> const& adapter,
                                                        Qel::ConnectDesc const& desc, bool flag,
                                                        Qel::AttributeId start)
    : AttrLogSaFlowOut(out, adapter, desc, flag, start, kSaTable) {}

ServiceAclTypeVrfMap::QelNboAttrLogSa::FlowOut::~FlowOut() = default;

ServiceAclTypeVrfMap::QelNboAttrLogSa::QelNboAttrLogSa(Flags const& flags, Qel::Ptr<ServiceAclTypeVrfMap> const& entity,
                                                       unsigned int word, Qel::Ptr<Out> const& out,
                                                       Qel::PtrInterface* owner)
    : AttrLogSa(flags, word, out, owner, kSaTable) {
  // The adapter joins the two sides: it listens to the entity and calls back into this object,
  // which is how a change in the map reaches onAclName below.
  bindEntity(entity, QelNboAttrLogSaAdapter_::make<QelNboAttrLogSaAdapter_>(entity, this));
}

ServiceAclTypeVrfMap::QelNboAttrLogSa::~QelNboAttrLogSa() = default;

ServiceAclTypeVrfMap* ServiceAclTypeVrfMap::QelNboAttrLogSa::entity() const {
  // The cast is unchecked and relies on the constructor, which binds a ServiceAclTypeVrfMap. The
  // const is removed because applying a record writes to the entity. Callers have to expect null,
  // as onAclName does.
  return static_cast<ServiceAclTypeVrfMap*>(const_cast<Qel::PtrInterface*>(qelNotifier()));
}

Qel::Ptr<ServiceAclTypeVrfMap::QelNboAttrLogSa::FlowOut> ServiceAclTypeVrfMap::QelNboAttrLogSa::flowOut() const {
  // Unchecked as well: it relies on flowOutIs making flow-outs of this class.
  return Qel::Ptr<FlowOut>(static_cast<FlowOut*>(Qel::StreamAdapter::flowOut().ptr()));
}

Qel::Ptr<Qel::NboAttrLog::FlowOut> ServiceAclTypeVrfMap::QelNboAttrLogSa::flowOutIs(Qel::Ptr<Out> const& out,
                                                                                   Qel::ConnectDesc const& desc,
                                                                                   bool flag, Qel::AttributeId start) {
  return newFlowOut<FlowOut>(this, out, desc, flag, start);
}

void ServiceAclTypeVrfMap::QelNboAttrLogSa::freeResyncState(Qel::Ptr<Qel::NboAttrLog::FlowOut> const& flowOut) {
  // A null flow-out, or one of another class, casts to null and nothing is freed.
  if (auto* const fo = dynamic_cast<FlowOut*>(flowOut.ptr())) AclNames::bookmarkFree(*fo);
}

// Writes the entity's name, which the factory in makeType reads back with nextString; a change to
// one side needs the same change in the other.
void ServiceAclTypeVrfMap::QelNboAttrLogSa::doSerializeOrphan() {
  writeOrphan(&ServiceAclTypeVrfMap::_qelType,
              [this](Qel::Ptr<Out> const& out) { out << entity()->name().string(); });
}

// Looks the value up now instead of taking it from the change, so what is written is the current
// state. For a removed VRF the lookup gives nullopt.
void ServiceAclTypeVrfMap::QelNboAttrLogSa::onAclName(L3::VrfName const& vrf) {
  ServiceAclTypeVrfMap const* const e = entity();
  if (!e) return;
  AclNames::serializeSing(*this, vrf, AclNameValues::value(*e, vrf));
}

bool ServiceAclTypeVrfMap::QelNboAttrLogSa::qelHandleAclNameSerializeColl() { return AclNames::serializeColl(*this); }

bool ServiceAclTypeVrfMap::QelNboAttrLogSa::collectionFlowOut(Qel::AttributeId id) {
  return id == aclNameAttrId ? qelHandleAclNameSerializeColl() : AttrLogSa::collectionFlowOut(id);
}

// Both signs of the id lead to the same call, because onAclName finds out from the map whether the
// entry still exists. A null key is ignored.
void ServiceAclTypeVrfMap::QelNboAttrLogSa::onMember(Qel::AttributeId attrId, void* key) {
  if (key && (attrId == aclNameAttrId || attrId == -aclNameAttrId)) onAclName(*static_cast<L3::VrfName*>(key));
}

void ServiceAclTypeVrfMap::QelNboAttrLogSa::handleAttrTransaction(Qel::AttributeId aid, AttrTransactionType type,
                                                                  unsigned int n) {
  transactionFlowIn(aid, type);
  // Only aclName has entries to sweep; the steps before and after run for any attribute.
  if (aid == aclNameAttrId) AclNames::sweep(*this, type);
  Qel::Entity::QelNboAttrLogSa::handleAttrTransaction(aid, type, n);
}

void ServiceAclTypeVrfMap::QelNboAttrLogSa::handleAttrDeserialization(Qel::AttributeId attrId,
                                                                      DeserializationOptions options, unsigned int n,
                                                                      Qel::Ptr<In> const& in) {
  // Declared at function scope because deserializationInput fills it and it has to last until the
  // record has been applied.
  IsActiveAnchor anchor;
  Qel::Ptr<In> const input = deserializationInput(attrId, in, anchor);
  if (!input) return;
  // Not read again: the counted pointer keeps the flow-in alive while handlers run during the
  // apply.
  Qel::Ptr<Qel::NboAttrLog::FlowIn> const hold = demuxer() ? demuxer()->flowIn(entityId()) : nullptr;
  switch (attrId) {
    case Qel::NboAttrLog::syncModeAttrId: handleAttrDeserializationSyncMode(input); return;
    case aclNameAttrId:
    // A negative id is the removal of a key and a positive one its setting. !in tells apply
    // whether the caller passed a stream of its own.
    case -aclNameAttrId: return AclNames::apply(*this, !in, attrId < 0, input);
    default: doBaseQelNboAttrLogSaMsg(attrId, options, n, in);
  }
}

}  // namespace Acl

// ---- reflection ----

namespace _qel_Acl_ServiceAclTypeVrfMap {

using namespace Qel::GenericIfHooks;
using Acl::ServiceAclTypeVrfMap;
using IteratorVTable = Qel::GenericIf::Iterator::IteratorVTable;

namespace {

class GenericIfNotifiee_ : public ForwardingNotifiee<ServiceAclTypeVrfMap::NotifieeConst> {
 public:
  using ForwardingNotifiee::ForwardingNotifiee;
  // Passes the address of the caller's key, which in aclNameDel is a local copy, so it is good
  // only for the length of the call.
  void onAclName(L3::VrfName const& vrf) override { forward(ServiceAclTypeVrfMap::aclNameAttrId, &vrf); }
};

// A walk's position: the entry it stands on, found again by key at every
// step, so that entries added or removed meanwhile never leave it dangling.
struct Position {
  // Holds no reference, so the entity has to outlive the walk.
  ServiceAclTypeVrfMap const* map;
  // Empty once the walk has ended.
  std::optional<L3::VrfName> at;
};

Position& positionOf(Qel::GenericIf::Iterator const& it) { return *static_cast<Position*>(it.position); }

// Also false for a null position, which the iterator hooks return for other attributes. obj and
// key dereference the position unchecked, so this has to be true before they are called.
bool nonnull(Qel::GenericIf::Iterator const& it) { return it.position && positionOf(it).at.has_value(); }
Result obj(Qel::GenericIf::Iterator const& it) {
  Position const& p = positionOf(it);
  // If the entry was removed since the last step, this gives an empty string while key() still
  // gives its VRF name.
  Qel::String const value = p.map->aclName(*p.at);
  return Qel::GenericIfImpl::wrapAttrValue(it.attr, static_cast<void const*>(&value), false);
}
Result key(Qel::GenericIf::Iterator const& it) {
  return Qel::GenericIfImpl::wrapAttrIndex(it.attr, &*positionOf(it).at, false);
}
// Searches by key value, so it works even when the current entry is gone: with a, b and c,
// standing on b after b was removed, it moves to c. An entry added before the current key is not
// visited.
void inc(Qel::GenericIf::Iterator const& it) {
  Position& p = positionOf(it);
  if (!p.at) return;
  auto const next = p.map->aclNameMap().upper_bound(*p.at);
  p.at = next == p.map->aclNameMap().end() ? std::nullopt : std::optional<L3::VrfName>(next->first);
}
// Frees the Position that the iterator hooks allocate with new.
void del(Qel::GenericIf::Iterator const& it) { delete static_cast<Position*>(it.position); }

// Filled by position, so the order has to follow the fields of IteratorVTable.
constexpr IteratorVTable kWalk{&obj, &key, &nonnull, &inc, &del};

}  // namespace

Result genericIfFromCtorArgs(Qel::QelType const* type, Qel::GenericIf::Args const& args, bool flag) {
  return fromName<ServiceAclTypeVrfMap>(type, args, flag);
}

Result genericIfAttributeOp(void* object, bool, Op const& op, void* key, void* args, bool* notHandled) {
  if (!op.attr || op.attr->id != uint32_t(ServiceAclTypeVrfMap::aclNameAttrId)) {
    *notHandled = true;
    // A write returns null too, so it is notHandled that tells the caller this attribute was not
    // served.
    return nullptr;
  }
  ServiceAclTypeVrfMap& e = entityOf<ServiceAclTypeVrfMap>(object);
  auto wrap = [&op](Qel::String const& value) {
    return Qel::GenericIfImpl::wrapAttrValue(op.attr, static_cast<void const*>(&value), false);
  };
  switch (op.code) {
    case Qel::GenericIf::opRead: return wrap(e.aclName(valueAt<L3::VrfName>(key)));
    case Qel::GenericIf::opWrite:
      e.aclNameIs(valueAt<L3::VrfName>(key), valueAt<Qel::String>(args));
      return nullptr;
    // Gives back the name that was removed, or an empty string when there was no entry.
    case Qel::GenericIf::opDelete: return wrap(e.aclNameDel(valueAt<L3::VrfName>(key)));
    case Qel::GenericIf::opMemberCount: return builtin<unsigned int>(uint32_t(e.aclNameMap().size()));
    case Qel::GenericIf::opVersion: return builtin<unsigned int>(e.aclNameVersion());
    case Qel::GenericIf::opContains: return builtin<bool>(e.aclNameContains(valueAt<L3::VrfName>(key)));
    default: Qel::GenericIfImpl::throwOpNotSupportedException(op);
  }
}

void* genericIfIterator(void* object, Qel::QelAttr const* attr, IteratorVTable const** table) {
  if (!attr || attr->id != uint32_t(ServiceAclTypeVrfMap::aclNameAttrId)) return nullptr;
  ServiceAclTypeVrfMap const& e = entityOf<ServiceAclTypeVrfMap>(object);
  *table = &kWalk;
  auto const first = e.aclNameMap().begin();
  return new Position{&e, first == e.aclNameMap().end() ? std::nullopt : std::optional<L3::VrfName>(first->first)};
}

void* genericIfIteratorKey(void* object, Qel::QelAttr const* attr, void* key, IteratorVTable const** table) {
  if (!attr || attr->id != uint32_t(ServiceAclTypeVrfMap::aclNameAttrId)) return nullptr;
  ServiceAclTypeVrfMap const& e = entityOf<ServiceAclTypeVrfMap>(object);
  L3::VrfName const& vrf = valueAt<L3::VrfName>(key);
  *table = &kWalk;
  // An absent key gives a walk that has already ended, not one at the next greater key: with a and
  // c, asking for b yields nothing. From a present key the walk goes on to the end of the map.
  return new Position{&e, e.aclNameContains(vrf) ? std::optional<L3::VrfName>(vrf) : std::nullopt};
}

Qel::Ptr<Qel::PtrInterface::NotifieeConst> genericIfNotifiee(Qel::GenericIf::NotifieeConst* observer) {
  return newNotifiee<GenericIfNotifiee_>(observer);
}

}  // namespace _qel_Acl_ServiceAclTypeVrfMap
