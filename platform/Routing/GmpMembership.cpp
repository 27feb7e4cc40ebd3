/*
 * Hashes membership keys and renders keys and records as text. The record's text form is built
 * from the key's, and the stream operators print those same forms.
 */
#include "Routing/GmpMembership.h"

#include <ostream>
#include <string>

#include "Dovra/Util.h"

namespace Routing::Gmp::Quipu {

uint32_t RouteIntfKey::hash() const {
  uint32_t h = Dovra::Util::fmix32(src_.hash());
  // Multiplying before the XOR makes the order of members count. If every member hashes to 0, h
  // stays 0 throughout, because fmix32(0) is 0.
  h = Dovra::Util::fmix32(h * 0x9e3779b1u ^ grp_.hash());
  return Dovra::Util::fmix32(h * 0x9e3779b1u ^ intfId_.hash());
}

Qel::String stringValue(FilterMode value) {
  switch (value) {
    case filterModeExclude:
      return Qel::String("filterModeExclude");
    case filterModeInclude:
      return Qel::String("filterModeInclude");
  }
  // Reached by a value outside the enumeration, which a record copied from shared memory can hold:
  // 7 gives "7".
  return Qel::String(std::to_string(uint32_t(value)));
}

Qel::String valueToStrep(RouteIntfKey const& key) {
  return Qel::String("Value('Routing::Gmp::Quipu::RouteIntfKey', ** {'src': " +
                     Velto::valueToStrep(key.src()).stringValue() + ", 'grp': " +
                     Velto::valueToStrep(key.grp()).stringValue() + ", 'intfId': " +
                     Velto::valueToStrep(key.intfId()).stringValue() + "})");
}

Qel::String valueToStrep(Membership const& membership) {
  std::string mode = stringValue(membership.filterMode()).stringValue();
  // Only the named values 0 and 1 are quoted; 7 is printed as a bare number. An enumerator added
  // above 1 needs this bound moved.
  if (membership.filterMode() <= filterModeInclude) mode = "'" + mode + "'";
  return Qel::String("Value('Routing::Gmp::Quipu::Membership', ** {'key': " +
                     valueToStrep(membership.key()).stringValue() + ", 'filterMode': " + mode + "})");
}

std::ostream& operator<<(std::ostream& os, RouteIntfKey const& key) { return os << valueToStrep(key); }
std::ostream& operator<<(std::ostream& os, Membership const& membership) { return os << valueToStrep(membership); }

}  // namespace Routing::Gmp::Quipu
