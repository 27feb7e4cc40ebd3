/*
 * Implements a settings entity of six scalar attributes and the routes by which they are read,
 * changed and reported. Each setter goes through change(), which stores a differing value and then
 * calls the notifiees; the attribute log's notifiee passes the call to its adapter, which sends
 * the value. Incoming log values go the other way, from handleAttrDeserialization to the matching
 * setter. The generic hooks at the end use the same getters and setters. Attribute ids 258 to 263
 * link these parts, so a new attribute needs an entry in both tables, both notifiee classes and
 * all three switches.
 */
#include "Gmp/QuerierConfig.h"

#include "Qel/GenericIfHooks.h"
#include "Qel/GenericIfImpl.h"

namespace Gmp::Igmp {

namespace {

constexpr uint32_t kSettableStreamed = 0xb80003ffu;
Qel::QelCtorArg const kNameArgs[] = {{"name", "Qel::Name"}, {nullptr, nullptr}};

Qel::QelAttr const kAttrs[] = {
    QEL_ENTITY_BASE_ATTRS(&QuerierConfig::_qelType),
    {"version", 258, &QuerierConfig::_qelType, &_qelType_IgmpVersion, nullptr, nullptr, nullptr, kSettableStreamed},
    {"queryInterval", 259, &QuerierConfig::_qelType, &Qel::Builtin<double>::_qelType, nullptr, nullptr, nullptr,
     kSettableStreamed},
    {"maxQueryResponseTime", 260, &QuerierConfig::_qelType, &Qel::Builtin<double>::_qelType, nullptr, nullptr,
     nullptr, kSettableStreamed},
    {"lastMemberQueryCount", 261, &QuerierConfig::_qelType, &Qel::Builtin<unsigned int>::_qelType, nullptr,
     nullptr, nullptr, kSettableStreamed},
    {"lastMemberQueryInterval", 262, &QuerierConfig::_qelType, &Qel::Builtin<double>::_qelType, nullptr, nullptr,
     nullptr, kSettableStreamed},
    {"startupQueryCount", 263, &QuerierConfig::_qelType, &Qel::Builtin<unsigned int>::_qelType, nullptr, nullptr,
     nullptr, kSettableStreamed},
};

// The streamed attributes with their dirty bits and header sizes.
constexpr Qel::SaAttr kSaAttrs[] = {
    {QuerierConfig::versionAttrId, 0x2, Qel::SaAttr::scalar, "version", 1, 0},
    {QuerierConfig::queryIntervalAttrId, 0x4, Qel::SaAttr::scalar, "queryInterval", 1, 0},
    {QuerierConfig::maxQueryResponseTimeAttrId, 0x8, Qel::SaAttr::scalar, "maxQueryResponseTime", 1, 0},
    {QuerierConfig::lastMemberQueryCountAttrId, 0x10, Qel::SaAttr::scalar, "lastMemberQueryCount", 0, 4},
    {QuerierConfig::lastMemberQueryIntervalAttrId, 0x20, Qel::SaAttr::scalar, "lastMemberQueryInterval", 1, 0},
    {QuerierConfig::startupQueryCountAttrId, 0x40, Qel::SaAttr::scalar, "startupQueryCount", 0, 4},
};
// The 6 is written by hand and equals the number of rows in kSaAttrs, so it has to change with
// them; the count for kAttrs is computed with sizeof instead. The adapter and its flow-out share
// this one table and so agree on the dirty bits.
constexpr Qel::SaAttrTable kSaTable{kSaAttrs, 6};

// Stores a changed value and calls `on` on every notifiee (a NaN always
// counts as changed).
template <typename T, typename On>
void change(Qel::NotifieeList& list, T& field, T const& value, On on) {
  // Writing the present value is silent. On a new entity queryIntervalIs(125) returns here,
  // because 125 is the default, while queryIntervalIs(60) stores 60 and calls onQueryInterval once
  // on each notifiee visited.
  if (field == value) return;
  // The store has to come before the visit: the callbacks carry no value, so a notifiee reads the
  // new one through the getter, as writeScalar does for the log.
  field = value;
  list.doVisitAs<QuerierConfig::NotifieeConst>([&](QuerierConfig::NotifieeConst* n) { (n->*on)(); });
}

constexpr Qel::QelType makeType() {
  Qel::QelType type = Qel::GenericIfImpl::withNewEntityForAttrLog(
      Qel::GenericIfImpl::entityDescriptor("Gmp::Igmp::QuerierConfig", sizeof(QuerierConfig), &Qel::Entity::_qelType,
                                           kAttrs, uint32_t(sizeof(kAttrs) / sizeof(kAttrs[0])), kNameArgs,
                                           Qel::TypeFlags::lowBits | Qel::TypeFlags::entity | Qel::TypeFlags::attrLog),
      [](Qel::Ptr<Qel::NboAttrLog::In> const& in, Qel::PtrInterface::NotifieeConst::Qel_BitSet,
         unsigned int) -> Qel::Ptr<Qel::Entity> {
        // A null log is refused before anything is read from it or any entity is made.
        if (!in) Qel::throwRangeException("null ValidPtr");
        // Only the name is taken from the log here. The new entity starts with the defaults, such
        // as version 3 and 125 seconds, until later attribute messages change them. The string
        // read must be the one that doSerializeOrphan writes.
        return Qel::Ptr<Qel::Entity>(Qel::AllocTrackTypeInfo::newObject<QuerierConfig>(
            Qel::AllocTrackTypeInfo::of<QuerierConfig>(), Qel::Name(in->nextString())));
      });
  // These three hooks are filled in on the local copy, before it becomes the constant descriptor.
  // They live in a namespace of their own, outside Gmp::Igmp, and are defined at the end of the
  // file.
  type.genericIfFromCtorArgs = &_qel_Gmp_Igmp_QuerierConfig::genericIfFromCtorArgs;
  type.genericIfAttributeOp = &_qel_Gmp_Igmp_QuerierConfig::genericIfAttributeOp;
  type.genericIfNotifiee = &_qel_Gmp_Igmp_QuerierConfig::genericIfNotifiee;
  return type;
}

}  // namespace

Qel::QelType const QuerierConfig::_qelType = makeType();

namespace {
// Stands after the definition of _qelType on purpose: objects in one source file are initialized
// in the order of their definitions, so the descriptor is complete when its address is passed on.
Qel::TypeRegistration const registration(&QuerierConfig::_qelType);
}  // namespace

QuerierConfig::QuerierConfig(Qel::Name name) : name_(std::move(name)) {}

// The body runs before the members are destroyed, so the name and the settings can still be read
// while the notifiees are removed.
QuerierConfig::~QuerierConfig() { notifiees_.deleteAll(); }

// The flag isn't looked at: the notifiees are told on each call, whichever value it carries.
void QuerierConfig::zeroReferencesIs(bool) {
  notifiees_.doVisitAs<NotifieeConst>([](NotifieeConst* n) { n->onZeroReferences(); });
}

void QuerierConfig::versionIs(IgmpVersion value) { change(notifiees_, version_, value, &NotifieeConst::onVersion); }
void QuerierConfig::queryIntervalIs(double value) {
  change(notifiees_, queryInterval_, value, &NotifieeConst::onQueryInterval);
}
void QuerierConfig::maxQueryResponseTimeIs(double value) {
  change(notifiees_, maxQueryResponseTime_, value, &NotifieeConst::onMaxQueryResponseTime);
}
void QuerierConfig::lastMemberQueryCountIs(uint32_t value) {
  change(notifiees_, lastMemberQueryCount_, value, &NotifieeConst::onLastMemberQueryCount);
}
void QuerierConfig::lastMemberQueryIntervalIs(double value) {
  change(notifiees_, lastMemberQueryInterval_, value, &NotifieeConst::onLastMemberQueryInterval);
}
void QuerierConfig::startupQueryCountIs(uint32_t value) {
  change(notifiees_, startupQueryCount_, value, &NotifieeConst::onStartupQueryCount);
}

Qel::Ptr<Qel::Entity::QelNboAttrLogSa> QuerierConfig::qelNboAttrLogSaIs(
    Qel::PtrInterface::NotifieeConst::Qel_BitSet flags, unsigned int word, Qel::Ptr<Qel::NboAttrLog::Out> const& out,
    Qel::PtrInterface* owner) {
  return Qel::attrLogSaFor<QelNboAttrLogSa>(this, flags, word, out, owner);
}

Qel::Ptr<Qel::Entity::QelNboAttrLogSa> QuerierConfig::qelNboAttrLogSaDel(
    Qel::Ptr<Qel::NboAttrLog::Out const> const& out) {
  return baseQelNboAttrLogSaDel(out, out);
}

QuerierConfig::NotifieeConst::~NotifieeConst() { qelNotifieeLeave(); }
void QuerierConfig::NotifieeConst::isRegisteredNotifieeIs(bool registered) { qelRegisteredIs(registered); }
void QuerierConfig::NotifieeConst::notifierIs(Qel::Ptr<Qel::PtrInterface const> const& notifier) {
  // A notifier of another type becomes null through the dynamic_cast, and a null one stays null.
  // This lets notifier() use an unchecked static_cast on the stored pointer.
  qelNotifierMoveTo(dynamic_cast<QuerierConfig const*>(notifier.ptr()));
}

// ---- attribute log ----

class QuerierConfig::QelNboAttrLogSa::QelNboAttrLogSaAdapter_
    : public Qel::AttrLogSaNotifiee<QuerierConfig::Notifiee, QuerierConfig::QelNboAttrLogSa> {
 public:
  using AttrLogSaNotifiee::AttrLogSaNotifiee;
  // This and the five callbacks below pass an entity change to the adapter's handler of the same
  // name, which by default calls sendScalar with the attribute's id.
  void onVersion() override { forward(&QelNboAttrLogSa::onVersion); }
  void onQueryInterval() override { forward(&QelNboAttrLogSa::onQueryInterval); }
  void onMaxQueryResponseTime() override { forward(&QelNboAttrLogSa::onMaxQueryResponseTime); }
  void onLastMemberQueryCount() override { forward(&QelNboAttrLogSa::onLastMemberQueryCount); }
  void onLastMemberQueryInterval() override { forward(&QelNboAttrLogSa::onLastMemberQueryInterval); }
  void onStartupQueryCount() override { forward(&QelNboAttrLogSa::onStartupQueryCount); }

 private:
  void forward(void (QelNboAttrLogSa::*handler)()) {
    // Without an adapter the notification is dropped. The handlers are virtual, so a call through
    // the member pointer still reaches an override in a class derived from the adapter.
    if (reactor_) (reactor_->*handler)();
  }
};

QuerierConfig::QelNboAttrLogSa::FlowOut::FlowOut(Qel::Ptr<Out> const& out, Qel::Ptr<Qel::StreamAdapter> const& adapter,
                                                 Qel::ConnectDesc const& desc, bool flag, Qel::AttributeId start)
    : AttrLogSaFlowOut(out, adapter, desc, flag, start, kSaTable) {}

QuerierConfig::QelNboAttrLogSa::FlowOut::~FlowOut() = default;

QuerierConfig::QelNboAttrLogSa::QelNboAttrLogSa(Flags const& flags, Qel::Ptr<QuerierConfig> const& entity,
                                                unsigned int word, Qel::Ptr<Out> const& out,
                                                Qel::PtrInterface* owner)
    : AttrLogSa(flags, word, out, owner, kSaTable) {
  // Binding is done in the body, when the AttrLogSa base is complete, because the new notifiee is
  // given `this`. entity() gets its pointer from the notifier, so it depends on this step.
  bindEntity(entity, QelNboAttrLogSaAdapter_::make<QelNboAttrLogSaAdapter_>(entity, this));
}

QuerierConfig::QelNboAttrLogSa::~QelNboAttrLogSa() = default;

QuerierConfig* QuerierConfig::QelNboAttrLogSa::entity() const {
  // The notifier is held as const, but the constructor received the entity through a non-const
  // pointer, so the setters may be used on the result. The static_cast relies on the bound
  // notifier being a QuerierConfig.
  return static_cast<QuerierConfig*>(const_cast<Qel::PtrInterface*>(qelNotifier()));
}

Qel::Ptr<QuerierConfig::QelNboAttrLogSa::FlowOut> QuerierConfig::QelNboAttrLogSa::flowOut() const {
  // The qualified call is needed: this method hides the base's flowOut(), and an unqualified call
  // would call itself without end. The downcast fits because flowOutIs makes flow-outs of this
  // class.
  return Qel::Ptr<FlowOut>(static_cast<FlowOut*>(Qel::StreamAdapter::flowOut().ptr()));
}

Qel::Ptr<Qel::NboAttrLog::FlowOut> QuerierConfig::QelNboAttrLogSa::flowOutIs(Qel::Ptr<Out> const& out,
                                                                            Qel::ConnectDesc const& desc, bool flag,
                                                                            Qel::AttributeId start) {
  return newFlowOut<FlowOut>(this, out, desc, flag, start);
}

void QuerierConfig::QelNboAttrLogSa::doSerializeOrphan() {
  // The name goes out as a plain string, and the hook in makeType reads it back with nextString.
  // The two have to change together.
  writeOrphan(&QuerierConfig::_qelType, [this](Qel::Ptr<Out> const& out) { out << entity()->name().string(); });
}

void QuerierConfig::QelNboAttrLogSa::writeScalar(Qel::Ptr<Out> const& out, Qel::AttributeId id) {
  QuerierConfig const* const e = entity();
  switch (id) {
    // The cast chooses the stream's int form for the enumeration; the receiving side takes the
    // number back with nextU32. The intervals below go out as doubles and come back through
    // nextSeconds, so each line here has a partner in handleAttrDeserialization.
    case versionAttrId: out << int(e->version()); break;
    case queryIntervalAttrId: out << e->queryInterval(); break;
    case maxQueryResponseTimeAttrId: out << e->maxQueryResponseTime(); break;
    case lastMemberQueryCountAttrId: out << e->lastMemberQueryCount(); break;
    case lastMemberQueryIntervalAttrId: out << e->lastMemberQueryInterval(); break;
    case startupQueryCountAttrId: out << e->startupQueryCount(); break;
    // An id outside the six writes nothing at all.
    default: break;
  }
}

void QuerierConfig::QelNboAttrLogSa::handleAttrDeserialization(Qel::AttributeId attrId,
                                                               DeserializationOptions options, unsigned int n,
                                                               Qel::Ptr<In> const& in) {
  // Declared at function level so that it lasts until the return, and therefore through the setter
  // or handler called from the switch.
  IsActiveAnchor anchor;
  Qel::Ptr<In> const input = deserializationInput(attrId, in, anchor);
  // With no input nothing is read and the entity stays as it is.
  if (!input) return;
  // This must test `in`, the caller's argument: `input` is already known to be non-null here. A
  // null `in` means that the value is to be applied to the entity.
  bool const applying = !in;
  // Not used again by name. It keeps a reference to the flow-in until the function returns, so the
  // object can't disappear during the calls below; without a demuxer it is null.
  Qel::Ptr<Qel::NboAttrLog::FlowIn> const hold = demuxer() ? demuxer()->flowIn(entityId()) : nullptr;
  QuerierConfig* const e = entity();
  using Sa = QelNboAttrLogSa;
  switch (attrId) {
    case Qel::NboAttrLog::syncModeAttrId: handleAttrDeserializationSyncMode(input); return;
    case versionAttrId:
      // The value is read as an argument, before applyOrHandle runs, so it is consumed from the
      // input whether it is then applied or handled. The same holds for the five cases below.
      return Qel::applyOrHandle(applying, this, e, IgmpVersion(input->nextU32()), &QuerierConfig::versionIs,
                                &Sa::onVersion);
    case queryIntervalAttrId:
      return Qel::applyOrHandle(applying, this, e, input->nextSeconds(), &QuerierConfig::queryIntervalIs,
                                &Sa::onQueryInterval);
    case maxQueryResponseTimeAttrId:
      return Qel::applyOrHandle(applying, this, e, input->nextSeconds(), &QuerierConfig::maxQueryResponseTimeIs,
                                &Sa::onMaxQueryResponseTime);
    case lastMemberQueryCountAttrId:
      return Qel::applyOrHandle(applying, this, e, input->nextU32(), &QuerierConfig::lastMemberQueryCountIs,
                                &Sa::onLastMemberQueryCount);
    case lastMemberQueryIntervalAttrId:
      return Qel::applyOrHandle(applying, this, e, input->nextSeconds(), &QuerierConfig::lastMemberQueryIntervalIs,
                                &Sa::onLastMemberQueryInterval);
    case startupQueryCountAttrId:
      return Qel::applyOrHandle(applying, this, e, input->nextU32(), &QuerierConfig::startupQueryCountIs,
                                &Sa::onStartupQueryCount);
    // Other ids go to the base with the caller's own `in`, which may be null, and not with
    // `input`.
    default: doBaseQelNboAttrLogSaMsg(attrId, options, n, in);
  }
}

}  // namespace Gmp::Igmp

// ---- reflection ----

namespace _qel_Gmp_Igmp_QuerierConfig {

using namespace Qel::GenericIfHooks;
using Gmp::Igmp::QuerierConfig;

namespace {

// Translates typed callbacks into attribute ids. An attribute without an override here would fall
// back to the empty callback in NotifieeConst, and a generic observer would never hear of its
// changes.
class GenericIfNotifiee_ : public ForwardingNotifiee<QuerierConfig::NotifieeConst> {
 public:
  using ForwardingNotifiee::ForwardingNotifiee;
  void onVersion() override { forward(QuerierConfig::versionAttrId); }
  void onQueryInterval() override { forward(QuerierConfig::queryIntervalAttrId); }
  void onMaxQueryResponseTime() override { forward(QuerierConfig::maxQueryResponseTimeAttrId); }
  void onLastMemberQueryCount() override { forward(QuerierConfig::lastMemberQueryCountAttrId); }
  void onLastMemberQueryInterval() override { forward(QuerierConfig::lastMemberQueryIntervalAttrId); }
  void onStartupQueryCount() override { forward(QuerierConfig::startupQueryCountAttrId); }
};

}  // namespace

Result genericIfFromCtorArgs(Qel::QelType const* type, Qel::GenericIf::Args const& args, bool flag) {
  return fromName<QuerierConfig>(type, args, flag);
}

Result genericIfAttributeOp(void* object, bool, Op const& op, void*, void* args, bool* notHandled) {
  QuerierConfig& e = entityOf<QuerierConfig>(object);
  // An operation without an attribute is given id 0, which matches no case and so ends in the
  // default branch.
  switch (op.attr ? Qel::AttributeId(op.attr->id) : 0) {
    case QuerierConfig::versionAttrId:
      // Getter and setter are passed together, and the operation decides which is used. A write
      // therefore goes through versionIs and notifies like a direct call, or stays silent when the
      // value is the same.
      return scalar(e, op, args, &QuerierConfig::version, &QuerierConfig::versionIs);
    case QuerierConfig::queryIntervalAttrId:
      return scalar(e, op, args, &QuerierConfig::queryInterval, &QuerierConfig::queryIntervalIs);
    case QuerierConfig::maxQueryResponseTimeAttrId:
      return scalar(e, op, args, &QuerierConfig::maxQueryResponseTime, &QuerierConfig::maxQueryResponseTimeIs);
    case QuerierConfig::lastMemberQueryCountAttrId:
      return scalar(e, op, args, &QuerierConfig::lastMemberQueryCount, &QuerierConfig::lastMemberQueryCountIs);
    case QuerierConfig::lastMemberQueryIntervalAttrId:
      return scalar(e, op, args, &QuerierConfig::lastMemberQueryInterval,
                    &QuerierConfig::lastMemberQueryIntervalIs);
    case QuerierConfig::startupQueryCountAttrId:
      return scalar(e, op, args, &QuerierConfig::startupQueryCount, &QuerierConfig::startupQueryCountIs);
    // The flag is set to true here and is not set to false on any path in this function, so the
    // caller has to clear it before the call.
    default:
      *notHandled = true;
      return nullptr;
  }
}

Qel::Ptr<Qel::PtrInterface::NotifieeConst> genericIfNotifiee(Qel::GenericIf::NotifieeConst* observer) {
  return newNotifiee<GenericIfNotifiee_>(observer);
}

}  // namespace _qel_Gmp_Igmp_QuerierConfig
