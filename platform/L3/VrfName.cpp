#include "L3/VrfName.h"

#include <ostream>

#include "Dovra/Util.h"

namespace L3 {

VrfName::VrfName(std::string_view text) {
  if (text.size() > maxLength) throw std::length_error(tooLongText);
  name_ = text;
}

uint32_t VrfName::hash() const { return Dovra::Util::hash(name_.data(), uint32_t(name_.size())); }

std::ostream& operator<<(std::ostream& os, VrfName const& name) { return os << name.stringValue(); }

}  // namespace L3
