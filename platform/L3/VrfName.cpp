/*
 * Bounds a VRF name and converts it to and from its runtime forms. Parsed text goes through the
 * same checking constructor as text given directly, while output, hashing and logging all work on
 * the one string held inside.
 */
#include "L3/VrfName.h"

#include <ostream>

#include "Dovra/Util.h"
#include "Qel/Exception.h"
#include "Qel/GenericIfImpl.h"
#include "Qel/NboAttrLog.h"
#include "Qel/Text.h"
#include "Qel/Type.h"

namespace L3 {

VrfName::VrfName(Qel::String text) : name_(std::move(text)) {
  // Measured on name_ because text has already been moved from. Exactly 100 bytes pass; 101 raise.
  if (name_.size() > maxLength) Qel::throwRangeException(tooLongText);
}

uint32_t VrfName::hash() const { return Dovra::Util::hash(name_.charPtr(), name_.size()); }

std::ostream& operator<<(std::ostream& os, VrfName const& name) { return os << name.stringValue(); }

Qel::String valueToStrep(VrfName const& name) { return Qel::valueToStrep(name.stringValue()); }

VrfName sequenceToValue(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end, VrfName*) {
  return VrfName(Qel::sequenceToValue(it, end, static_cast<Qel::String*>(nullptr)));
}

Qel::Ptr<Qel::NboAttrLog::Out> const& operator<<(Qel::Ptr<Qel::NboAttrLog::Out> const& out, VrfName const& name) {
  out->stringIs(name.stringValue());
  return out;
}

Qel::QelType const VrfName::_qelType = Qel::GenericIfImpl::valueDescriptor<VrfName>(
    "L3::VrfName", Qel::TypeFlags::lowBits | Qel::TypeFlags::value | Qel::TypeFlags::attrLog);

}  // namespace L3
