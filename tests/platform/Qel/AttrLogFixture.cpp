/*
 * Two small entity types, a Box that holds Items by key, and the adapters that stream them over an
 * attribute log in both directions. A setter stores a field and notifies; a notifiee adapter
 * passes that to the stream adapter, which writes a message at once or marks the attribute or key
 * in a FlowOut for a later scheduled walk. Incoming messages go from the reverse log through
 * handleAttrDeserialization into the same setters. The same notifications fire then, so an active
 * mark on the stream adapter tells a peer's change from a local one and stops the echo.
 */
#include "AttrLogFixture.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <sstream>

#include "Qel/AllocTrack.h"
#include "Qel/Exception.h"
#include "Qel/Text.h"

namespace AttrLogTest {

using Qel::AllocTrackTypeInfo;
using Qel::Connection;
using Qel::EntityId;
namespace F = Qel::AttrLogFlags;

// ---- descriptors ----

namespace {

constexpr uint32_t kKey = 0x580002ffu;
constexpr uint32_t kScalar = 0xb80003ffu;
constexpr uint32_t kCollection = 0xb9210300u;
constexpr uint32_t kEnumerator = 0x508000ffu;

// Reads an Item's identity, the bare id that Item's doSerializeOrphan writes; the two must change
// together.
Ptr<Qel::Entity> newItemForAttrLog(Ptr<Log::In> const& in, Flags, unsigned int) {
  return Ptr<Qel::Entity>(new Item(in->nextU32()));
}

// A Box is identified by its name, which Box's doSerializeOrphan writes as a string.
Ptr<Qel::Entity> newBoxForAttrLog(Ptr<Log::In> const& in, Flags, unsigned int) {
  return Ptr<Qel::Entity>(new Box(Qel::Name(in->nextString())));
}

// The ids are the enumerator values, 0 to 2, and the count 3 in levelType must follow this table.
Qel::QelAttr const levelAttrs[] = {
    {"levelLow", 0, &levelType, &levelType, nullptr, nullptr, nullptr, kEnumerator},
    {"levelMid", 1, &levelType, &levelType, nullptr, nullptr, nullptr, kEnumerator},
    {"levelHigh", 2, &levelType, &levelType, nullptr, nullptr, nullptr, kEnumerator},
};

// Item's own rows come after those of the base macro. A new streamed scalar also needs a higher
// count in Item::_qelType, a row in itemScalars, and cases in writeValue and
// handleAttrDeserialization.
Qel::QelAttr const itemAttrs[] = {
    QEL_ENTITY_BASE_ATTRS(&Item::_qelType),
    {"id", 258, &Item::_qelType, &Qel::Builtin<unsigned int>::_qelType, nullptr, nullptr, nullptr, kKey},
    {"on", 259, &Item::_qelType, &Qel::Builtin<bool>::_qelType, nullptr, nullptr, nullptr, kScalar},
    {"weight", 260, &Item::_qelType, &Qel::Builtin<unsigned int>::_qelType, nullptr, nullptr, nullptr, kScalar},
    {"tag", 261, &Item::_qelType, &Qel::Builtin<String>::_qelType, nullptr, nullptr, nullptr, kScalar},
};

// The last row is the keyed collection: its members are Items, and the key is an unsigned int, the
// member's `id`. On the wire the positive attribute id adds a member and the negated one removes
// it.
Qel::QelAttr const boxAttrs[] = {
    QEL_ENTITY_BASE_ATTRS(&Box::_qelType),
    {"count", 258, &Box::_qelType, &Qel::Builtin<unsigned int>::_qelType, nullptr, nullptr, nullptr, kScalar},
    {"level", 259, &Box::_qelType, &levelType, nullptr, nullptr, nullptr, kScalar},
    {"ratio", 260, &Box::_qelType, &Qel::Builtin<double>::_qelType, nullptr, nullptr, nullptr, kScalar},
    {"label", 261, &Box::_qelType, &Qel::Builtin<String>::_qelType, nullptr, nullptr, nullptr, kScalar},
    {"item", 262, &Box::_qelType, &Item::_qelType, &Qel::Builtin<unsigned int>::_qelType, "id", nullptr, kCollection},
};

}  // namespace

Qel::QelType const levelType = {"AttrLogTest::Level", 4, nullptr, levelAttrs, 3, nullptr, 0x0011ffffu,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr};
// The attribute count includes the base macro's rows: 9 here with four rows of its own, and 10 for
// Box with five.
Qel::QelType const Item::_qelType = {"AttrLogTest::Item", sizeof(Item), &Qel::Entity::_qelType, itemAttrs, 9,
                                     nullptr, 0x0082ffffu, nullptr, newItemForAttrLog, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr};
Qel::QelType const Box::_qelType = {"AttrLogTest::Box", sizeof(Box), &Qel::Entity::_qelType, boxAttrs, 10,
                                    nullptr, 0x0082ffffu, nullptr, newBoxForAttrLog, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr};

// Registers the three descriptors. The streaming tests do this before they hand over a root.
void registerTypes() {
  Qel::typeNodeIs(&levelType);
  Qel::typeNodeIs(&Item::_qelType);
  Qel::typeNodeIs(&Box::_qelType);
}

// ---- entities ----

Item::~Item() = default;

// An equal value returns before the notification, so setting what is already there sends nothing.
// The field is stored first because the stream adapter reads it back from the item when it writes
// the message. The other setters below keep the same order.
void Item::onIs(bool value) {
  if (value == on_) return;
  on_ = value;
  notify([](NotifieeConst* n) { n->onOn(); });
}

void Item::weightIs(uint32_t value) {
  if (value == weight_) return;
  weight_ = value;
  notify([](NotifieeConst* n) { n->onWeight(); });
}

void Item::tagIs(String const& value) {
  if (value == tag_) return;
  tag_ = value;
  notify([](NotifieeConst* n) { n->onTag(); });
}

// A member can be held elsewhere and outlive the box, so its pointer back to the box is cleared.
Box::~Box() {
  for (auto& [key, member] : items_) member->parentIs(nullptr);
}

void Box::countIs(uint32_t value) {
  if (value == count_) return;
  count_ = value;
  notify([](NotifieeConst* n) { n->onCount(); });
}

void Box::levelIs(Level value) {
  if (value == level_) return;
  level_ = value;
  notify([](NotifieeConst* n) { n->onLevel(); });
}

// The test is ==, under which 0.0 and -0.0 are the same value and a NaN differs from itself, so
// storing NaN twice notifies twice.
void Box::ratioIs(double value) {
  if (value == ratio_) return;
  ratio_ = value;
  notify([](NotifieeConst* n) { n->onRatio(); });
}

void Box::labelIs(String const& value) {
  if (value == label_) return;
  label_ = value;
  notify([](NotifieeConst* n) { n->onLabel(); });
}

// Null for an absent key. The stream adapter's onItem relies on that to tell a removal from an
// addition.
Ptr<Item> Box::item(uint32_t key) const {
  auto it = items_.find(key);
  return it == items_.end() ? nullptr : it->second;
}

// Returns the member already there, without a notification, or makes one. A new member has its
// parent and its place in the map before the notification, because onItem gets just the key and
// looks the member up again. The version tells sweep that the collection changed.
Ptr<Item> Box::itemIs(uint32_t key) {
  if (Ptr<Item> existing = item(key)) return existing;
  Ptr<Item> member(new Item(key));
  member->parentAttrIdIs(itemAttr);
  member->parentIs(this);
  items_.emplace(key, member);
  ++version_;
  notify([key](NotifieeConst* n) { n->onItem(key); });
  return member;
}

// The erase comes before the notification, so onItem finds nothing under the key and treats it as
// a removal. `member` keeps the item alive past the erase and is returned to the caller; an absent
// key gives null and no notification.
Ptr<Item> Box::itemDel(uint32_t key) {
  auto it = items_.find(key);
  if (it == items_.end()) return nullptr;
  Ptr<Item> member = std::move(it->second);
  items_.erase(it);
  ++version_;
  member->parentIs(nullptr);
  notify([key](NotifieeConst* n) { n->onItem(key); });
  return member;
}

// Puts the fields of a box and its members, in key order, into one line, so that two boxes can be
// compared as strings. Doubles have the stream's default six significant digits, so ratios that
// differ further down look alike.
std::string digest(Box const& box) {
  std::ostringstream os;
  os << box.name() << " count=" << box.count() << " level=" << box.level() << " ratio=" << box.ratio()
     << " label='" << box.label() << "'";
  for (auto const& [key, member] : box.items()) {
    os << " [" << key << " on=" << member->on() << " weight=" << member->weight() << " tag='" << member->tag()
       << "']";
  }
  return os.str();
}

// ---- notifiee adapters ----

namespace {

// Turns an Item's notifications into send requests on the stream adapter. The reactor pointer is
// not owned: the stream adapter clears it in its destructor, and a later notification finds null
// and does nothing.
class ItemNotifieeAdapter : public Item::NotifieeConst {
 public:
  ItemNotifieeAdapter(Ptr<Item> const& item, Item::QelNboAttrLogSa* reactor) : reactor_(reactor) {
    isRegisteredNotifieeIs(true);
    notifierIs(item);
    isWeakReferenceIs(true);
  }
  void reactorIs(Item::QelNboAttrLogSa* reactor) { reactor_ = reactor; }
  void onOn() override {
    if (reactor_) reactor_->sendScalar(Item::onAttr);
  }
  void onWeight() override {
    if (reactor_) reactor_->sendScalar(Item::weightAttr);
  }
  void onTag() override {
    if (reactor_) reactor_->sendScalar(Item::tagAttr);
  }
  void onNotificationException() override {
    if (reactor_) reactor_->Qel::Entity::QelNboAttrLogSa::onNotificationException();
  }

 private:
  Item::QelNboAttrLogSa* reactor_;
};

// The Box counterpart. onItem passes on just the key, and the stream adapter looks up whether a
// member is there.
class BoxNotifieeAdapter : public Box::NotifieeConst {
 public:
  BoxNotifieeAdapter(Ptr<Box> const& box, Box::QelNboAttrLogSa* reactor) : reactor_(reactor) {
    isRegisteredNotifieeIs(true);
    notifierIs(box);
    isWeakReferenceIs(true);
  }
  void reactorIs(Box::QelNboAttrLogSa* reactor) { reactor_ = reactor; }
  void onCount() override {
    if (reactor_) reactor_->sendScalar(Box::countAttr);
  }
  void onLevel() override {
    if (reactor_) reactor_->sendScalar(Box::levelAttr);
  }
  void onRatio() override {
    if (reactor_) reactor_->sendScalar(Box::ratioAttr);
  }
  void onLabel() override {
    if (reactor_) reactor_->sendScalar(Box::labelAttr);
  }
  void onItem(uint32_t key) override {
    if (reactor_) reactor_->onItem(key);
  }
  void onNotificationException() override {
    if (reactor_) reactor_->Qel::Entity::QelNboAttrLogSa::onNotificationException();
  }

 private:
  Box::QelNboAttrLogSa* reactor_;
};

// Allocates through the tracker under the NotifieeConst type, and turns notification on after the
// constructor has finished.
template <typename N, typename E, typename R>
Ptr<N> newNotifieeAdapter(Ptr<E> const& entity, R* reactor) {
  N* const n = AllocTrackTypeInfo::newObject<N>(AllocTrackTypeInfo::of<Qel::Entity::NotifieeConst>(), entity, reactor);
  Ptr<N> result(n);
  result->hasNotificationActiveIs(true);
  return result;
}

// A new adapter: tracked under Qel::StreamAdapter, notification on.
template <typename A, typename E>
Ptr<A> newAdapter(Flags const& flags, Ptr<E> const& entity, unsigned int word, Ptr<Log::Out> const& out,
                  Qel::PtrInterface* owner) {
  A* const a = AllocTrackTypeInfo::newObject<A>(AllocTrackTypeInfo::of<Qel::StreamAdapter>(), flags, entity, word, out,
                                               owner);
  Ptr<A> result(a);
  result->hasNotificationActiveIs(true);
  return result;
}

// The entity's adapter for `out`, made when it has none.
template <typename A, typename E>
Ptr<Qel::Entity::QelNboAttrLogSa> adapterFor(E* entity, Flags flags, unsigned int word, Ptr<Log::Out> const& out,
                                             Qel::PtrInterface* owner) {
  if (!out) Qel::throwRangeException("null ValidPtr");
  bool found = false;
  // `found` reports whether the entity already has an adapter for this log. If so, that one is
  // returned and no second one is made for the same log.
  Ptr<Qel::Entity::QelNboAttrLogSa> existing = entity->baseQelNboAttrLogSaIs(found, flags, word, out, owner);
  if (found) {
    if (!existing) Qel::throwRangeException("null ValidPtr");
    return existing;
  }
  return newAdapter<A>(flags, Ptr<E>(entity), word, out, owner);
}

// Clears the active mark on every way out of a send path.
struct ClearActive {
  explicit ClearActive(Qel::Entity::QelNboAttrLogSa* a) : adapter(a) {}
  ClearActive(ClearActive const&) = delete;
  ClearActive& operator=(ClearActive const&) = delete;
  // Runs on early returns and exceptions alike; a mark left behind would make the next local
  // change look like the peer's.
  ~ClearActive() { adapter->qelFlags().isActiveIs(false); }
  Qel::Entity::QelNboAttrLogSa* adapter;
};

}  // namespace

// ---- TestSa ----

TestSa::FlowOut::FlowOut(Ptr<Log::Out> const& out, Ptr<Qel::StreamAdapter> const& adapter,
                         Qel::ConnectDesc const& desc, bool flag, AttributeId start, TestSa const& owner)
    : Log::FlowOut(out, adapter, desc, flag, start), syncedBit_(owner.syncedBit()) {
  // Marks what is still to be sent from `start` on. For a Box with start 260, ratio and label
  // become dirty, but count and level do not. A start of 263 lies past the collection: no scalar
  // is marked, and the synced bit is set, which means that the member pass is over. The unsigned
  // comparison puts a negative start beyond the positive ids.
  uint32_t const s = uint32_t(start);
  for (Scalar const& x : owner.scalars()) {
    scalarMask_ |= x.bit;
    if (s <= uint32_t(x.id)) dirty |= x.bit;
  }
  if (owner.collectionAttr() && s > uint32_t(owner.collectionAttr())) dirty |= syncedBit_;
}

// The synced bit has the opposite sense to the scalar bits: clear means that work is left. So the
// scalars are tested through scalarMask_, and a syncedBit_ of zero leaves the last test out.
bool TestSa::FlowOut::hasDirtyAttributes() const {
  return Log::FlowOut::hasDirtyAttributes() || (dirty & scalarMask_) || !dirtyKeys.empty() ||
         (syncedBit_ && !(dirty & syncedBit_));
}

TestSa::TestSa(Flags const& flags, unsigned int word, Ptr<Log::Out> const& out, Qel::PtrInterface* owner)
    : Qel::Entity::QelNboAttrLogSa(flags, word, out, owner) {}

// The derived destructor has already run and cleared the notifiee adapter's reactor pointer, so a
// notification during this teardown cannot reach the part of the object that is gone. The notifiee
// adapter is unregistered and detached before its reference is dropped.
TestSa::~TestSa() {
  isWeakReferenceIs(false);
  if (notifieeAdapter_) {
    notifieeAdapter_->isRegisteredNotifieeIs(false);
    notifieeAdapter_->notifierIs(nullptr);
    notifieeAdapter_ = nullptr;
  }
}

// Called from the bodies of the derived constructors, not from TestSa's own: virtual calls made
// here have to reach the derived class, such as Box's handleAttrTransaction.
void TestSa::bindEntity(Ptr<Qel::Entity> const& entity, Ptr<Qel::PtrInterface::NotifieeConst> notifieeAdapter) {
  notifieeAdapter_ = std::move(notifieeAdapter);
  // Weak mode is set before notifierIs, which reads it to balance the reference counts.
  if (qelFlags().bit(F::weakNotifier)) isWeakReferenceIs(true);
  isRegisteredNotifieeIs(false);
  notifierIs(entity);
  Log::Demuxer* const d = demuxer();
  // The rest applies to an adapter bound with its active mark set, on a demuxer not past its open
  // state. Full sync mode then starts the collection's transaction, and another mode ends it.
  if (!d || d->stateWord() > Log::Demuxer::stateOpen || !qelFlags().isActive()) return;
  if (AttributeId const c = collectionAttr()) {
    handleAttrTransaction(c, syncMode() == syncModeFull ? attrTransactionStart : attrTransactionEnd, 0);
  }
}

// The notifiee adapter moves to the new entity first. For a weak adapter, the old entity gains a
// reference before the base call and the new one loses one after it, so that the base class's own
// counting leaves this adapter holding none. With the same entity the counts stay untouched.
void TestSa::notifierIs(Ptr<Qel::PtrInterface const> const& notifier) {
  if (notifieeAdapter_) notifieeAdapter_->notifierIs(notifier);
  Qel::PtrInterface const* const old = qelNotifier();
  if (notifier.ptr() != old) {
    bool const weak = isWeakReference();
    if (weak && old) old->referencesInc();
    Qel::Entity::QelNboAttrLogSa::notifierIs(notifier);
    if (weak && notifier) notifier->referencesDec();
  }
  isRegisteredNotifieeIs(false);
}

// Null for an id outside the table, such as the collection's or a base attribute's; sendScalar
// ignores those.
TestSa::Scalar const* TestSa::scalar(AttributeId id) const {
  for (Scalar const& s : scalars()) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// The downcast holds because flowOutIs makes this class's own FlowOut. A null stays null.
Ptr<TestSa::FlowOut> TestSa::testFlowOut() const { return Ptr<FlowOut>(static_cast<FlowOut*>(flowOut().ptr())); }

// Supplies a FlowOut with dirty bits and keys in place of the plain Log::FlowOut. `*this` goes in
// so that its constructor can read the scalar table and the collection's id.
Ptr<Log::FlowOut> TestSa::flowOutIs(Ptr<Log::Out> const& out, Qel::ConnectDesc const& desc, bool flag,
                                    AttributeId start) {
  Ptr<Qel::StreamAdapter> const self(this);
  auto* const fo = AllocTrackTypeInfo::newObject<FlowOut>(AllocTrackTypeInfo::of<Log::FlowOut>(), out, self, desc,
                                                          flag, start, *this);
  Ptr<Log::FlowOut> result(fo);
  result->Qel::PtrInterface::hasNotificationActiveIs(true);
  return result;
}

// Null means that nothing may be sent now: the entity is marked for deletion or suspended, sending
// is not enabled, or the active mark is set. ignoreMark lifts just the last of these, for a local
// change made while a peer's change is being applied.
Ptr<Log::Out> TestSa::outputForSend(bool ignoreMark) const {
  uint32_t const f = qelFlags().value();
  if (f & (F::markedForDeletion | F::suspended) || !(f & F::canSend)) return nullptr;
  if ((f & F::active) && !ignoreMark) return nullptr;
  return nboAttrLogOut();
}

// Announces an entity under the orphan ids instead of as a member of a collection. The parts go
// out in the order type, identity, entity id, each after its section mark, and `identity` must
// write what the type's factory reads. The announcing flag is up while the message is written, and
// doThis runs after it is down.
void TestSa::writeOrphan(Qel::TypeId const& type, std::function<void(Ptr<Log::Out> const&)> const& identity) {
  Ptr<Log::Out> const out = nboAttrLogOut();
  if (!out) return;
  qelFlags().bitIs(F::announcing, true);
  out->nextHeaderIs({Log::orphanEntityId, Log::orphanAttrId, 1, 0, 0, 0});
  out << Connection::Out::transactOpen;
  out->currentPayloadSectionIs(Log::Out::payloadSectionType);
  out << type;
  out->currentPayloadSectionIs(Log::Out::payloadSectionIdentity);
  identity(out);
  out->currentPayloadSectionIs(Log::Out::payloadSectionEntityId);
  out << entityId() << Connection::Out::transactClose;
  qelFlags().bitIs(F::announcing, false);
  doThis();
}

// Chooses what the handler reads. A given `in` comes back as it is, and the caller then sends its
// own attribute instead of applying a value. A null `in` stands for a peer's message: the input is
// the reverse log, and `anchor`, owned by the caller, holds the active mark. A null result means
// that there is no log to read.
Ptr<Log::In> TestSa::deserializationInput(AttributeId attrId, Ptr<Log::In> const& in, IsActiveAnchor& anchor) {
  if (in) return in;  // the handler path: no guard
  Ptr<Log::In> const input = nboAttrLogOut() ? nboAttrLogOut()->reverseLog() : nullptr;
  if (!input) return nullptr;
  if (qelFlags().isActive()) Qel::throwInternalException("entity reactor is already active");
  anchor.telIs(this);
  // A write from a read-only peer is refused unless the attribute permits it or the adapter can be
  // made writable.
  if (qelFlags().bit(F::readOnlyPeer) && !readOnlyRemoteOk(attrId) && !convertedToWritable(false)) {
    Qel::throwInternalException("write-update from readonly proxy: " + qelNotifierEntity()->fullName().stringValue() +
                                " peerName: " + nboAttrLogOut()->peerName().stringValue());
  }
  return input;
}

// Finds or makes the flow-out that will carry a deferred change, and points it at `id`. The caller
// then sets the mark for what is owed. The result is null if no flow-out exists and none could be
// made, so callers test it.
Ptr<TestSa::FlowOut> TestSa::deferredFlowOut(AttributeId id) {
  if (!testFlowOut() && demuxer()) {
    demuxer()->createFlowOut(Ptr<Qel::StreamAdapter>(this), Qel::ConnectDesc(), false, Log::nothingDue);
  }
  Ptr<FlowOut> fo = testFlowOut();
  if (fo) fo->attrIdIs(id);
  return fo;
}

// Sends one scalar or records that it is owed. While a peer's value is applied, the setter's
// notification arrives here with the active mark set. For a peer's count of 42, countIs stores it
// and onCount calls this; outputForSend gives null because of the mark, ClearActive removes the
// mark, and nothing is echoed.
void TestSa::sendScalar(AttributeId id) {
  Scalar const* const s = scalar(id);
  if (!s) return;
  if (qelFlags().bit(F::muted)) return;
  if (!qelFlags().isActive() && handlingFlowInFor(id)) return;  // no echo of what the peer sent
  // The active mark belongs to the attribute being applied: a local change
  // of another attribute made meanwhile (by a notifiee that heard the
  // incoming change first) is sent as any local change, and the mark stays
  // for the handler it belongs to.
  bool const localWhileApplying = qelFlags().isActive() && !handlingFlowInFor(id);
  Ptr<Log::Out> const out = outputForSend(localWhileApplying);
  std::optional<ClearActive> clear;
  // Stands before the null test so that the mark is also cleared when there is no output.
  if (!localWhileApplying) clear.emplace(this);
  if (!out) return;
  if (qelFlags().bit(F::readOnlyProxy) && !convertedToWritable(false)) doThrowReadOnly(s->name);
  bool const room = out->hasSufficientBuffer();
  uint32_t const f = qelFlags().value();
  bool send;
  // In flow-out mode the scheduled walk may write without room, since it has its own stopping test
  // in continueFlowOut. Other calls need room and no deferral; without them they leave a dirty bit
  // for the walk.
  if (f & F::flowOutMode) {
    send = (f & F::handlingScheduledFlowOut) || (room && !(f & F::deferToFlowOut));
    if (!send) {
      if (Ptr<FlowOut> const fo = deferredFlowOut(id)) fo->dirty |= s->bit;
      return;
    }
  } else {
    Ptr<FlowOut> fo = testFlowOut();
    send = prepareImmediateTransmission(id, !room);
    if (!send && !fo) fo = deferredFlowOut(id);  // no flow-out to mark: make one
    // The dirty bit follows the decision: cleared if the value goes out now, set if it is still
    // owed.
    if (fo) fo->dirty = send ? fo->dirty & ~s->bit : fo->dirty | s->bit;
    if (!send) return;
  }
  // The sizes come from the Scalar row and describe what writeValue puts out: weight has 0 and 4
  // for its four bytes.
  out->nextHeaderIs({entityId(), id, s->variableSize, s->fixedSize, 0, 0});
  out << Connection::Out::transactOpen;
  writeValue(out, id);
  out << Connection::Out::transactClose;
  ++sends_;
}

// One step of the scheduled walk, returning the id to resume at, or 0 when it is finished. Box's
// ids run from 258 to 262: a walk told to pause after level returns 260, and the next call skips
// the two ids below that. A resume under 258 starts with the inherited attributes, and one over
// 262 has nothing to do.
AttributeId TestSa::handleAttrFlowOut(AttributeId resume) {
  Ptr<FlowOut> const fo = testFlowOut();
  HandlingScheduledFlowOutAnchor const anchor(this, bool(fo));
  if (fo) {
    fo->qelDataBitsIs(fo->qelDataBits() & 0xef);
    for (AttributeId aid : fo->pendingAborts()) {
      sendTransactionMarker(aid, attrTransactionAbort, 0);
      fo->pendingAbortDel(aid);
    }
  }
  std::vector<AttributeId> ids;
  for (Scalar const& s : scalars()) ids.push_back(s.id);
  if (collectionAttr()) ids.push_back(collectionAttr());
  // Sorted, because a resume id stands for "the lower ones are done", wherever the collection's id
  // falls. front() and back() need at least one id, which both scalar tables provide.
  std::sort(ids.begin(), ids.end());
  AttributeId const first = ids.front(), last = ids.back();
  AttributeId start;
  if (resume < first) {
    // A nonzero result means that the base class has not finished its own attributes, so its
    // resume id is passed on unchanged.
    AttributeId const inherited = Qel::StreamAdapter::handleAttrFlowOut(resume);
    if (inherited) return inherited;
    if (!continueFlowOut()) return first;
    start = first;
  } else if (resume <= last) {
    start = resume;
  } else {
    return 0;
  }
  if (!fo) return 0;
  for (AttributeId x : ids) {
    if (x < start) continue;
    fo->attrIdIs(x);
    bool const isCollection = x == collectionAttr();
    bool done = true;
    if (isCollection) {
      done = serializeColl();
    } else if (fo->dirty & scalar(x)->bit) {
      sendScalar(x);
    }
    // A stop raised during the send keeps the walk at x, since something there is still owed.
    if (fo->qelDataBits() & Log::FlowOut::dataBitStop) return x;
    if (x == last) return isCollection && !done ? x : 0;  // an unfinished last collection resumes there
    if (continueFlowOut()) continue;
    // The scalar was sent or not due, so the walk resumes behind it. x + 1 need not be an id
    // itself: the comparison with `start` finds the next one.
    if (!isCollection) return x + 1;
    return !done ? x : (fo->hasDirtyAttributes() ? x + 1 : 0);
  }
  return 0;
}

// ---- Item adapter ----

namespace {
// The columns are id, dirty bit, name for the read-only error, variable size and fixed size. The
// bool takes one byte and the weight four; the string has no fixed size.
std::vector<TestSa::Scalar> const itemScalars = {
    {Item::onAttr, 0x2, "on", 0, 1},
    {Item::weightAttr, 0x4, "weight", 0, 4},
    {Item::tagAttr, 0x8, "tag", 1, 0},
};
// The bits end at 0x10 because serializeColl uses 0x20 of the same word to mark the finished
// member pass.
std::vector<TestSa::Scalar> const boxScalars = {
    {Box::countAttr, 0x2, "count", 0, 4},
    {Box::levelAttr, 0x4, "level", 1, 0},
    {Box::ratioAttr, 0x8, "ratio", 1, 0},
    {Box::labelAttr, 0x10, "label", 1, 0},
};
}  // namespace

Item::QelNboAttrLogSa::QelNboAttrLogSa(Flags const& flags, Ptr<Item> const& item, unsigned int word,
                                       Ptr<Log::Out> const& out, Qel::PtrInterface* owner)
    : TestSa(flags, word, out, owner) {
  bindEntity(item, newNotifieeAdapter<ItemNotifieeAdapter>(item, this));
}

// The link is cut here, while the derived object is still whole; by the time TestSa's destructor
// runs, this part is gone.
Item::QelNboAttrLogSa::~QelNboAttrLogSa() { notifieeReactorDel(); }

void Item::QelNboAttrLogSa::notifieeReactorDel() {
  if (notifieeAdapter_) static_cast<ItemNotifieeAdapter*>(notifieeAdapter_.ptr())->reactorIs(nullptr);
}

Ptr<Item::QelNboAttrLogSa> Item::QelNboAttrLogSa::make(Flags const& flags, Ptr<Item> const& item, unsigned int word,
                                                       Ptr<Log::Out> const& out, Qel::PtrInterface* owner) {
  return newAdapter<QelNboAttrLogSa>(flags, item, word, out, owner);
}

Ptr<Qel::Entity::QelNboAttrLogSa> Item::qelNboAttrLogSaIs(Flags flags, unsigned int word, Ptr<Log::Out> const& out,
                                                          Qel::PtrInterface* owner) {
  return adapterFor<QelNboAttrLogSa>(this, flags, word, out, owner);
}

std::vector<TestSa::Scalar> const& Item::QelNboAttrLogSa::scalars() const { return itemScalars; }

// The types written must match the readers in handleAttrDeserialization: a bool, a U32 and a
// String. An id without a case writes no value.
void Item::QelNboAttrLogSa::writeValue(Ptr<Log::Out> const& out, AttributeId id) {
  Item const* const i = item();
  switch (id) {
    case onAttr: out << i->on(); break;
    case weightAttr: out << i->weight(); break;
    case tagAttr: out << i->tag(); break;
    default: break;
  }
}

void Item::QelNboAttrLogSa::doSerializeOrphan() {
  writeOrphan(Qel::TypeId(&Item::_qelType), [this](Ptr<Log::Out> const& out) { out << item()->id(); });
}

// The value is read in both modes, so the read position moves past it. With a null `in` it is the
// peer's and goes into the setter; with a given `in` it is dropped and sendScalar sends the local
// value.
void Item::QelNboAttrLogSa::handleAttrDeserialization(AttributeId attrId, DeserializationOptions options,
                                                      unsigned int n, Ptr<Log::In> const& in) {
  // Declared ahead of the rest so that it spans the setter and its notifications; sendScalar may
  // clear the mark earlier.
  IsActiveAnchor anchor;
  Ptr<Log::In> const input = deserializationInput(attrId, in, anchor);
  if (!input) return;
  bool const applying = !in;
  // A reference held for the whole call, so the flow-in stays alive whatever the setter's
  // notifiees do.
  Ptr<Log::FlowIn> const hold = demuxer() ? demuxer()->flowIn(entityId()) : nullptr;
  Item* const i = item();
  switch (attrId) {
    case Log::syncModeAttrId: handleAttrDeserializationSyncMode(input); return;
    case onAttr: {
      bool const v = input->nextbool();
      applying ? i->onIs(v) : sendScalar(onAttr);
      return;
    }
    case weightAttr: {
      uint32_t const v = input->nextU32();
      applying ? i->weightIs(v) : sendScalar(weightAttr);
      return;
    }
    case tagAttr: {
      String const v = input->nextString();
      applying ? i->tagIs(v) : sendScalar(tagAttr);
      return;
    }
    default: doBaseQelNboAttrLogSaMsg(attrId, options, n, in);
  }
}

void Item::QelNboAttrLogSa::doNotification(AttributeId attrId, void*) { sendScalar(attrId); }

// ---- Box adapter ----

Box::QelNboAttrLogSa::QelNboAttrLogSa(Flags const& flags, Ptr<Box> const& box, unsigned int word,
                                      Ptr<Log::Out> const& out, Qel::PtrInterface* owner)
    : TestSa(flags, word, out, owner) {
  bindEntity(box, newNotifieeAdapter<BoxNotifieeAdapter>(box, this));
}

Box::QelNboAttrLogSa::~QelNboAttrLogSa() { notifieeReactorDel(); }

void Box::QelNboAttrLogSa::notifieeReactorDel() {
  if (notifieeAdapter_) static_cast<BoxNotifieeAdapter*>(notifieeAdapter_.ptr())->reactorIs(nullptr);
}

Ptr<Qel::Entity::QelNboAttrLogSa> Box::qelNboAttrLogSaIs(Flags flags, unsigned int word, Ptr<Log::Out> const& out,
                                                         Qel::PtrInterface* owner) {
  return adapterFor<QelNboAttrLogSa>(this, flags, word, out, owner);
}

std::vector<TestSa::Scalar> const& Box::QelNboAttrLogSa::scalars() const { return boxScalars; }

// level goes out as an int and is read back as a U32. Both are the same four bytes, as the
// encoding test shows for levelHigh.
void Box::QelNboAttrLogSa::writeValue(Ptr<Log::Out> const& out, AttributeId id) {
  Box const* const b = box();
  switch (id) {
    case countAttr: out << b->count(); break;
    case levelAttr: out << int(b->level()); break;
    case ratioAttr: out << b->ratio(); break;
    case labelAttr: out << b->label(); break;
    default: break;
  }
}

// Goes by what the box holds now, not when the change was made: a member means an addition, null a
// removal.
void Box::QelNboAttrLogSa::onItem(uint32_t key) { qelHandleItemSerializeSing(key, box()->item(key)); }

// Handles one key in one of three ways. While a peer's message is applied, the member's adapter is
// bound to the peer's entity id and nothing is sent. Otherwise the member or its removal goes out
// at once, or the key goes into the flow-out's sets for later. A null `member` means a removal.
void Box::QelNboAttrLogSa::qelHandleItemSerializeSing(uint32_t key, Ptr<Item> const& member) {
  if (qelFlags().bit(F::muted)) return;
  Ptr<Log::Out> out;
  if (!qelFlags().isActive()) {
    if (handlingFlowInFor(itemAttr)) return;
    if (!qelFlags().isActive()) out = outputForSend();
  }
  bool const applying = qelFlags().isActive();
  if (applying) out = nboAttrLogOut();
  // The mark is used up here in the applying case too. handleAttrDeserialization tests it
  // afterwards to learn whether a new member's notification has already done the binding.
  ClearActive const clear{this};
  if (!out) return;
  if (!applying && qelFlags().bit(F::readOnlyProxy) && !convertedToWritable(false)) doThrowReadOnly("item");
  bool const room = out->hasSufficientBuffer();
  if (applying) {
    // The member came in from the peer: bind its adapter to the peer's id.
    if (!member) return;
    Ptr<Qel::Entity::QelNboAttrLogSa> const child = member->qelNboAttrLogSaIs(childFlags(), 1, out, owner());
    Ptr<Log::In> const in = out->reverseLog();
    uint32_t const position = in->readPosition();
    // The handler has moved the read position back to the start of the id, so the id is still
    // there to read.
    EntityId const id = in->nextEntityId();
    child->doEntityIdIs(id, demuxer(), true);
    if (!(entityId().low & 1)) {
      uint32_t const words[2] = {entityId().low, entityId().high};
      in->bytesAtIs(position, words, 8);
    }
    // The peer has named this member again, so the end of a resync must not sweep it.
    child->qelFlags().isMarkedForDeletionIs(false);
    return;
  }
  uint32_t const f = qelFlags().value();
  if (f & F::flowOutMode) {
    if ((f & F::handlingScheduledFlowOut) || (room && !(f & F::deferToFlowOut))) {
      sendMember(out, key, member);
    } else if (Ptr<FlowOut> const fo = deferredFlowOut(itemAttr)) {
      fo->dirtyKeys.insert(key);
      // The removal is noted apart from the dirty key, because a member made again under this key
      // before the walk must still have the old one's removal ahead of it.
      if (!member) fo->removedKeys.insert(key);
    }
    return;
  }
  Ptr<FlowOut> fo = testFlowOut();
  if (room && prepareImmediateTransmission(itemAttr, false)) {
    // Erased before the send: if sendMember cannot announce the member it puts the key back, and
    // an erase afterwards would lose it.
    if (fo) fo->dirtyKeys.erase(key);
    sendMember(out, key, member);
    return;
  }
  if (!fo) fo = deferredFlowOut(itemAttr);
  if (fo) fo->dirtyKeys.insert(key);
  if (fo && !member) fo->removedKeys.insert(key);
}

// Writes a removal, an announcement, or both in that order. If key 5 is deleted and made again
// while its removal waits, removedKeys holds 5: the removal goes out first, the entry is dropped,
// and the new member is announced.
void Box::QelNboAttrLogSa::sendMember(Ptr<Log::Out> const& out, uint32_t key, Ptr<Item> const& member) {
  Ptr<FlowOut> const fo = testFlowOut();
  if (!member || (fo && fo->removedKeys.count(key))) {
    // The removal, or that of the member this new one replaces: made anew
    // while the removal waited, it is a new member to the peer too.
    out->nextHeaderIs({entityId(), -itemAttr, 1, 0, 0, 0});
    out << Connection::Out::transactOpen << key << Connection::Out::transactClose;
    ++sends_;
    if (fo) fo->removedKeys.erase(key);
    if (!member) return;
  }
  Ptr<Item::QelNboAttrLogSa> child;
  // Attempts 0, 1 and 2 make three tries for a refused message. An unavailable entity id is not
  // tried again; both failures end in the deferral below.
  for (int attempt = 0;; ++attempt) {
    try {
      child = itemNboAttrLogAdapterIs(childFlags(), member, 1, out, owner());
      break;
    } catch (Qel::AttrLogRecordException const&) {
      if (attempt < 2) continue;  // a bounded retry, then as below
    } catch (Qel::EntityIdUnavailableException const&) {
    }
    // Not now: the member stays owed and the walk stops at it.
    if (Ptr<FlowOut> const fo = deferredFlowOut(itemAttr)) {
      fo->dirtyKeys.insert(key);
      // The stop bit makes serializeColl and handleAttrFlowOut end the walk at this key instead of
      // passing over it.
      fo->qelDataBitsIs(fo->qelDataBits() | Log::FlowOut::dataBitStop);
    }
    return;
  }
  doFixChildFlags(child.ptr());
  // doThis comes after the announcement, so the peer knows the child's entity id before anything
  // more about the child arrives.
  if (syncMode() == syncModeFull || qelFlags().bit(F::handlingScheduledFlowOut) ||
      demuxer()->connection()->usesExternalConnection()) {
    child->doThis();
  }
}

// Finds the member's adapter on this log or makes one, then announces the member under its key.
// The log comes from nboAttrLogOut(), not from the parameter.
Ptr<Item::QelNboAttrLogSa> Box::QelNboAttrLogSa::itemNboAttrLogAdapterIs(Flags const& flags, Ptr<Item> const& member,
                                                                         unsigned int word, Ptr<Log::Out> const&,
                                                                         Qel::PtrInterface* owner) {
  Ptr<Log::Out> const out = nboAttrLogOut();
  Ptr<Item::QelNboAttrLogSa> child = Qel::ptr_cast<Item::QelNboAttrLogSa>(member->qelNboAttrLogSa(out));
  if (child) {
    child->qelFlags().notificationFlagsIs(flags);
  } else {
    child = Item::QelNboAttrLogSa::make(flags, member, word, out, owner);
    child->qelOnInit();
  }
  EntityId const id = child->announcedEntityId();  // before the message: it may raise
  child->qelFlags().bitIs(F::announcing, true);
  // A guard object, because closing a message can throw, as it does for an oversized one, and the
  // flag has to come down then too.
  struct Announcing {
    Item::QelNboAttrLogSa* c;
    ~Announcing() { c->qelFlags().bitIs(F::announcing, false); }
  } const announcing{child.ptr()};
  out->nextHeaderIs({entityId(), itemAttr, 1, 0, Log::announcementAuxWord, 0});
  // The receiving side reads these in the same order, the key and then the entity id.
  out << Connection::Out::transactOpen << member->id() << id << Connection::Out::transactClose;
  ++sends_;
  return child;
}

// Takes the member's adapter off `out` by remounting it on no log, and returns it; null if there
// was none.
Ptr<Item::QelNboAttrLogSa> Box::QelNboAttrLogSa::itemNboAttrLogAdapterDel(Ptr<Item> const& member,
                                                                          Ptr<Log::Out> const& out) {
  if (!member || !out) return nullptr;
  Ptr<Item::QelNboAttrLogSa> child = Qel::ptr_cast<Item::QelNboAttrLogSa>(member->qelNboAttrLogSa(out));
  if (child) child->doRemountSelf(nullptr);
  return child;
}

// Streams the members; true tells the walk to go on. A full pass in key order, between a start and
// an end marker, comes first, then the keys that are dirty. With keys 1, 2 and 3 and a pause after
// 2, the bookmark holds 3 and the result is false; the next call goes on at 3.
bool Box::QelNboAttrLogSa::serializeColl() {
  if (qelFlags().bit(F::muted)) return false;
  if (!qelFlags().isActive() && handlingFlowInFor(itemAttr)) return false;
  if (!outputForSend()) return true;
  Box* const b = box();
  Ptr<FlowOut> const fo = testFlowOut();
  bool const fullPass = !(fo && ((fo->qelDataBits() & Log::FlowOut::dataBitNoFullPass) || (fo->dirty & 0x20)));
  if (fullPass) {
    auto it = b->items().begin();
    if (fo && !fo->bookmark()) {
      sendTransactionMarker(itemAttr, attrTransactionStart, 0);
    } else if (fo) {
      // lower_bound, because the bookmarked member may have been removed since; the pass then goes
      // on at the next greater key.
      it = b->items().lower_bound(Log::qelFlowOutBookmarkDeq<uint32_t>(fo));
    }
    while (it != b->items().end()) {
      // Key and member are copied, and the iterator is found anew from the key, since a send may
      // lead to changes in the map.
      uint32_t const key = it->first;
      Ptr<Item> const member = it->second;
      qelHandleItemSerializeSing(key, member);
      if (!fo) {
        it = b->items().upper_bound(key);
        continue;
      }
      bool const stop = fo->qelDataBits() & Log::FlowOut::dataBitStop;
      // The full pass has covered this key, so it is not owed separately. After a stop, sendMember
      // has just put it into the set and it must stay.
      if (!stop) fo->dirtyKeys.erase(key);
      if (continueFlowOut() && !stop) {
        it = b->items().upper_bound(key);
        continue;
      }
      // A stopped key is tried again, while a sent one is passed.
      auto const resume = stop ? b->items().lower_bound(key) : b->items().upper_bound(key);
      if (resume != b->items().end()) {
        Log::qelFlowOutBookmarkEnq(Ptr<Log::FlowOut>(fo), resume->first);
        return false;
      }
      // The pause fell behind the last member, so there is nothing to bookmark and the pass ends
      // here. Keys still in the dirty set decide whether the collection is done.
      sendTransactionMarker(itemAttr, attrTransactionEnd, 0);
      fo->dirty |= 0x20;
      return fo->dirtyKeys.empty();
    }
    if (!fo) return true;
  }
  if (fo->attrId() != itemAttr) return true;
  // A pass that ran to its end without a pause, over an empty box too, gets its end marker here.
  // Setting the bit keeps the marker from going out twice.
  if (!(fo->dirty & 0x20)) {
    fo->dirty |= 0x20;
    sendTransactionMarker(itemAttr, attrTransactionEnd, 0);
  }
  for (auto k = fo->dirtyKeys.begin(); k != fo->dirtyKeys.end();) {
    if (!continueFlowOut()) return false;
    uint32_t const key = *k;
    qelHandleItemSerializeSing(key, b->item(key));
    if (fo->qelDataBits() & Log::FlowOut::dataBitStop) return false;
    // Erased by value after the send, with the next key looked up anew, since a send can change
    // the set. A stop returns before this, so the key stays owed.
    fo->dirtyKeys.erase(key);
    k = fo->dirtyKeys.upper_bound(key);
  }
  return true;
}

// Dequeues a leftover bookmark and discards its key, if the flow-out stands at the collection.
void Box::QelNboAttrLogSa::freeResyncState(Ptr<Log::FlowOut> const& flowOut) {
  if (flowOut->attrId() == itemAttr && flowOut->bookmark()) (void)Log::qelFlowOutBookmarkDeq<uint32_t>(flowOut);
}

void Box::QelNboAttrLogSa::doSerializeOrphan() {
  writeOrphan(Qel::TypeId(&Box::_qelType), [this](Ptr<Log::Out> const& out) { out << box()->name().string(); });
}

// Works as in Item, with the collection added. An item message holds the key and then the entity
// id; the id is read ahead here and left in place for qelHandleItemSerializeSing to read again.
void Box::QelNboAttrLogSa::handleAttrDeserialization(AttributeId attrId, DeserializationOptions options,
                                                     unsigned int n, Ptr<Log::In> const& in) {
  IsActiveAnchor anchor;
  Ptr<Log::In> const input = deserializationInput(attrId, in, anchor);
  if (!input) return;
  bool const applying = !in;
  Ptr<Log::FlowIn> const hold = demuxer() ? demuxer()->flowIn(entityId()) : nullptr;
  Box* const b = box();
  switch (attrId) {
    case Log::syncModeAttrId: handleAttrDeserializationSyncMode(input); return;
    case countAttr: {
      uint32_t const v = input->nextU32();
      applying ? b->countIs(v) : sendScalar(countAttr);
      return;
    }
    case levelAttr: {
      uint32_t const v = input->nextU32();
      applying ? b->levelIs(Level(v)) : sendScalar(levelAttr);
      return;
    }
    case ratioAttr: {
      double const v = input->nextSeconds();
      applying ? b->ratioIs(v) : sendScalar(ratioAttr);
      return;
    }
    case labelAttr: {
      String const v = input->nextString();
      applying ? b->labelIs(v) : sendScalar(labelAttr);
      return;
    }
    case itemAttr: {
      uint32_t const key = input->nextU32();
      if (!applying) {
        onItem(key);
        return;
      }
      uint32_t const position = input->readPosition();
      EntityId const id = input->nextEntityId();
      input->readPositionIs(position);
      if (qelFlags().isActive()) (void)demuxer()->checkEphemeralEntityDeletion(b->item(key).ptr(), id, true);
      Ptr<Item> const member = b->itemIs(key);  // a new member's notification attaches its adapter
      if (qelFlags().isActive()) onItem(key);   // an existing one's: here
      member->qelMarkedForDeletionIs(false);
      if (owner()) qelOwnerHookIs(true);
      return;
    }
    case -itemAttr: {
      uint32_t const key = input->nextU32();
      // The mark is set while itemDel notifies, so onItem ends at the null member and no removal
      // goes back to the peer.
      applying ? (void)b->itemDel(key) : onItem(key);
      return;
    }
    default: doBaseQelNboAttrLogSaMsg(attrId, options, n, in);
  }
}

// The two ends of a resync. The start marks the members' adapters for deletion, an announcement
// from the peer clears a member's mark, and the end deletes members still marked or without an
// adapter on this log. With members 1 and 2, if the peer names just 2 in between, the end deletes
// 1.
void Box::QelNboAttrLogSa::sweep(AttrTransactionType type) {
  Box* const b = box();
  Ptr<Log::Out> const out = nboAttrLogOut();
  uint32_t version;
  do {
    // A deletion raises the version, so the loop runs again until a pass leaves the collection as
    // it was. That also catches members that notifiees add or remove meanwhile.
    version = b->itemVersion();
    // The keys are copied because itemDel and its notifiees change the map; for the same reason
    // each key is looked up again and may be gone.
    std::vector<uint32_t> keys;
    for (auto const& entry : b->items()) keys.push_back(entry.first);
    for (uint32_t key : keys) {
      Ptr<Item> const member = b->item(key);
      if (!member) continue;
      Ptr<Item::QelNboAttrLogSa> const child =
          out ? Qel::ptr_cast<Item::QelNboAttrLogSa>(member->qelNboAttrLogSa(out)) : nullptr;
      if (type == attrTransactionStart) {
        if (child) child->qelFlags().isMarkedForDeletionIs(true);
      } else if (type == attrTransactionEnd && (!child || child->qelFlags().isMarkedForDeletion())) {
        // The mark makes the deletion look like the peer's, so no removal is sent back. It is set
        // anew for each key because onItem clears it.
        qelFlags().isActiveIs(true);
        ClearActive const clear{this};
        b->itemDel(key);
      }
    }
  } while (b->itemVersion() != version);
}

// Records the transaction in the demuxer's flow-in, then marks or sweeps the members, then passes
// the call to the base class. A start makes the flow-in if there is none, unless the adapter is
// muted; an end for the same attribute flags an existing one.
void Box::QelNboAttrLogSa::handleAttrTransaction(AttributeId attrId, AttrTransactionType type, unsigned int n) {
  if (Log::Demuxer* const d = demuxer()) {
    if (Ptr<Log::FlowIn> const flow = d->flowIn(entityId())) {
      if (type == attrTransactionEnd && flow->aid() == attrId) flow->handlingTransactionIs(true);
    } else if (!qelFlags().bit(F::muted) && type == attrTransactionStart) {
      d->flowInIs(entityId())->aidIs(attrId);
    }
  }
  if (attrId == itemAttr) sweep(type);
  Qel::Entity::QelNboAttrLogSa::handleAttrTransaction(attrId, type, n);
}

// For the collection, in its adding or removing form, `key` must point at a uint32_t; for scalars
// it is not used.
void Box::QelNboAttrLogSa::doNotification(AttributeId attrId, void* key) {
  if (attrId == itemAttr || attrId == -itemAttr) {
    onItem(*static_cast<uint32_t*>(key));
  } else {
    sendScalar(attrId);
  }
}

void Box::QelNboAttrLogSa::doRemountSelf(Ptr<Log::Out> const& out) {
  // The children are found on the log this adapter leaves.
  Ptr<Log::Out> const old = nboAttrLogOut();
  Qel::Entity::QelNboAttrLogSa::doRemountSelf(out);
  // `old` can be null if there was no log, and itemNboAttrLogAdapterDel then returns at once.
  for (auto const& entry : box()->items()) (void)itemNboAttrLogAdapterDel(entry.second, old);
}

// While the active mark is set, a change of mode brackets a resync: full mode marks the present
// members, and another mode removes those still marked. Without the mark, or once the demuxer is
// closing, nothing happens beyond the base call.
void Box::QelNboAttrLogSa::syncModeIs(SyncMode mode) {
  Qel::StreamAdapter::syncModeIs(mode);
  Log::Demuxer* const d = demuxer();
  if (!d || d->stateWord() >= Log::Demuxer::stateClosing || !qelFlags().isActive()) return;
  handleAttrTransaction(itemAttr, mode == syncModeFull ? attrTransactionStart : attrTransactionEnd, 0);
}

}  // namespace AttrLogTest
