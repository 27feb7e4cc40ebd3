/*
 * Implements a root entity, its per-interface members and the way a member is carried in the
 * attribute log. A member's setter stores a changed value, calls the member's own notifiees and
 * then reports the interface id to the root. For the log, the output operator writes a member's
 * fields, and readKey, readValue and apply rebuild them at the receiving end through the same
 * setters.
 */
#include "Ip/Status.h"

#include "Qel/GenericIfImpl.h"
#include "Qel/NboAttrLog.h"

namespace Ip {

namespace {

using namespace Qel::MemberRootFlags;

Qel::QelCtorArg const kIntfIdArgs[] = {{"intfId", "Velto::IntfId"}, {nullptr, nullptr}};

Qel::QelAttr const kStatusAttrs[] = {
    QEL_ENTITY_BASE_ATTRS(&Status::_qelType),
    {"intfStatus", Status::intfStatusAttrId, &Status::_qelType, &IntfStatus::_qelType, &Velto::IntfId::_qelType,
     "intfId", kIntfIdArgs, collection | Qel::AttrFlags::streamed},
};
Qel::QelAttr const kIntfStatusAttrs[] = {
    QEL_ENTITY_BASE_ATTRS(&IntfStatus::_qelType),
    {"intfId", 258, &IntfStatus::_qelType, &Velto::IntfId::_qelType, nullptr, nullptr, nullptr, key},
    {"addr", 259, &IntfStatus::_qelType, &Velto::IpAddr::_qelType, nullptr, nullptr, nullptr, settable},
    {"vrfName", 260, &IntfStatus::_qelType, &L3::VrfName::_qelType, nullptr, nullptr, nullptr, settable},
};

template <size_t N>
constexpr uint32_t countOf(Qel::QelAttr const (&)[N]) {
  // The size comes from the array type, so the rows added by the base macro are counted too and a
  // new row needs no other change.
  return uint32_t(N);
}

// Stores a changed value, tells the member's notifiees, then its root.
template <typename T, typename On>
void change(IntfStatus& member, Qel::NotifieeList& list, T& field, T const& value, On on) {
  if (field == value) return;
  field = value;
  list.doVisitAs<IntfStatus::NotifieeConst>([&](IntfStatus::NotifieeConst* n) { (n->*on)(); });
  // A member without a parent, or with a parent that isn't a Status, gives null here, and only its
  // own notifiees are told.
  if (auto* const root = dynamic_cast<Status*>(member.parent())) root->memberChanged(member.intfId());
}

constexpr Qel::QelType makeType() {
  return Qel::GenericIfImpl::withNewEntityForAttrLog(
      Qel::GenericIfImpl::entityDescriptor("Ip::Status", sizeof(Status), &Qel::Entity::_qelType, kStatusAttrs,
                                           countOf(kStatusAttrs), Qel::memberRootCtorArgs,
                                           entityType | Qel::TypeFlags::attrLog),
      [](Qel::Ptr<Qel::NboAttrLog::In> const& in, Qel::PtrInterface::NotifieeConst::Qel_BitSet,
         unsigned int) -> Qel::Ptr<Qel::Entity> {
        // Refuses a null log before the root's name is read from it.
        if (!in) Qel::throwRangeException("null ValidPtr");
        return Qel::Ptr<Qel::Entity>(statusFactory(Qel::Name(in->nextString())));
      });
}

}  // namespace

Qel::QelType const Status::_qelType = makeType();

namespace {
Qel::TypeRegistration const registration(&Status::_qelType);
}  // namespace
Qel::QelType const IntfStatus::_qelType =
    Qel::GenericIfImpl::entityDescriptor("Ip::IntfStatus", sizeof(IntfStatus), &Qel::Entity::_qelType,
                                         kIntfStatusAttrs, countOf(kIntfStatusAttrs), kIntfIdArgs, entityType);

// ---- IntfStatus ----

IntfStatus::~IntfStatus() { notifiees_.deleteAll(); }

void IntfStatus::addrIs(Velto::IpAddr value) { change(*this, notifiees_, addr_, value, &NotifieeConst::onAddr); }
void IntfStatus::vrfNameIs(L3::VrfName const& value) {
  change(*this, notifiees_, vrfName_, value, &NotifieeConst::onVrfName);
}

// ---- attribute log ----

Qel::Ptr<Qel::NboAttrLog::Out> const& operator<<(Qel::Ptr<Qel::NboAttrLog::Out> const& out,
                                                 IntfStatusFields const& fields) {
  // Address first, then VRF name: readValue takes them back in this order, so both have to change
  // together.
  return out << fields.addr << fields.vrfName;
}

void IntfStatusStream::apply(Member& m, Value const& v) {
  // Each setter compares and notifies by itself. A record that changes both fields makes the root
  // report the interface twice, and at the first report the VRF name is still the old one.
  m.addrIs(v.addr);
  m.vrfNameIs(v.vrfName);
}

IntfStatusStream::Key IntfStatusStream::readKey(Qel::NboAttrLog::In& in) {
  return Velto::IntfId(&in, Qel::StreamBogon::count);
}

// A VRF name over its longest raises the range error: the record is refused.
IntfStatusStream::Value IntfStatusStream::readValue(Qel::NboAttrLog::In& in) {
  Velto::IpAddr const addr = Velto::IpAddr::fromAttrLog(in);
  return {addr, L3::VrfName(in.nextString())};
}

// Also used by the descriptor's hook above, so a root made from a log record is created the same
// way as one made directly.
Qel::Ptr<Status> statusFactory(Qel::Name const& name) { return Qel::newTrackedObject<Status>(name); }

}  // namespace Ip
