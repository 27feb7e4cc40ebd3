// The object-runtime side of Velto::IpGenAddr: its descriptor and parser
// (the text form is beside the type).
#include <string>

#include "Qel/Exception.h"
#include "Qel/GenericIfImpl.h"
#include "Qel/Text.h"
#include "Qel/Type.h"
#include "Velto/IpGenAddr.h"

namespace Velto {

namespace {
bool isAddressChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
}
}  // namespace

constinit Qel::QelType const IpGenAddr::_qelType = Qel::GenericIfImpl::valueDescriptor<IpGenAddr>(
    "Velto::IpGenAddr", Qel::TypeFlags::lowBits | Qel::TypeFlags::value);

IpGenAddr sequenceToValue(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end, IpGenAddr*) {
  Qel::String::IteratorConst const start = it;
  std::string const text = Qel::takeToken(it, end, isAddressChar);
  std::optional<IpGenAddr> const addr = IpGenAddr::parse(text);
  if (!addr) {
    it = start;
    Qel::throwRangeException("invalid IP address '" + text + "'");
  }
  return *addr;
}

}  // namespace Velto
