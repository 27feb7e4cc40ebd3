// The object-runtime side of the network types: descriptors, text forms,
// parsers and attribute-log forms of Velto::IpAddr and Velto::IntfId.
#include <string>

#include "Qel/ByteConnection.h"
#include "Qel/Exception.h"
#include "Qel/GenericIfImpl.h"
#include "Qel/NboAttrLog.h"
#include "Qel/Text.h"
#include "Qel/Type.h"
#include "Velto/IntfId.h"
#include "Velto/IpAddr.h"

namespace Velto {

namespace {

// Says which characters may belong to an address token; whether they form an address is left to
// IpAddr::parse(), so the characters of "1..2" pass here and the text fails there.
bool isAddressChar(char c) { return (c >= '0' && c <= '9') || c == '.'; }
// Covers the letters and digits of names, the hyphen of Port-Channel, and the '/' and '.' that
// separate numbers.
bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
         c == '-';
}

constexpr uint32_t kFlags = Qel::TypeFlags::lowBits | Qel::TypeFlags::value | Qel::TypeFlags::attrLog;

}  // namespace

Qel::QelType const IpAddr::_qelType = Qel::GenericIfImpl::valueDescriptor<IpAddr>("Velto::IpAddr", kFlags);
Qel::QelType const IntfId::_qelType = Qel::GenericIfImpl::valueDescriptor<IntfId>("Velto::IntfId", kFlags);

Qel::String valueToStrep(IpAddr const& addr) { return Qel::String("'" + addr.stringValue() + "'"); }

// The unnamed pointer only selects the overload, since C++ cannot overload on the return type
// alone.
IpAddr sequenceToValue(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end, IpAddr*) {
  Qel::String::IteratorConst const start = it;
  std::string const text = Qel::takeToken(it, end, isAddressChar);
  std::optional<IpAddr> const addr = IpAddr::parse(text);
  if (!addr) {
    // Puts the iterator back before raising, so a caller that catches the exception finds the
    // position it passed in.
    it = start;
    Qel::throwRangeException("invalid IPv4 address '" + text + "'");
  }
  return *addr;
}

Qel::Ptr<Qel::NboAttrLog::Out> const& operator<<(Qel::Ptr<Qel::NboAttrLog::Out> const& out, IpAddr addr) {
  // Sends the number, not the word as held; fromAttrLog() undoes this with fromHostOrder(), so the
  // two must change together.
  out->u32Is(addr.hostOrder());
  return out;
}

IpAddr IpAddr::fromAttrLog(Qel::NboAttrLog::In& in) { return fromHostOrder(in.nextU32()); }

void IntfId::handleInitialized(Qel::String const& name) {
  std::optional<IntfId> const id = parse(name.view());
  // Raising before the assignment leaves the id unchanged when a name is refused.
  if (!id) Qel::throwRangeException("invalid interface name '" + name.stringValue() + "'");
  *this = *id;
}

IntfId::IntfId(Qel::NboAttrLog::In* in, Qel::StreamBogon) {
  // Both words are read before either is checked, so a refused id still consumes its full length
  // and later reads stay aligned.
  uint32_t const w0 = in->nextU32();
  uint32_t const w1 = in->nextU32();
  if (validWords(w0, w1)) {
    words_[0] = w0;
    words_[1] = w1;
  } else {
    in->bogonCountInc();
  }
}

Qel::String valueToStrep(IntfId const& id) { return Qel::String("'" + id.stringValue() + "'"); }

IntfId sequenceToValue(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end, IntfId*) {
  Qel::String::IteratorConst const start = it;
  std::string const text = Qel::takeToken(it, end, isNameChar);
  // An empty token is a valid name here and gives the default id, whereas IpAddr::parse() refuses
  // empty text.
  std::optional<IntfId> const id = IntfId::parse(text);
  if (!id) {
    it = start;
    Qel::throwRangeException("invalid interface name '" + text + "'");
  }
  return *id;
}

Qel::Ptr<Qel::NboAttrLog::Out> const& operator<<(Qel::Ptr<Qel::NboAttrLog::Out> const& out, IntfId id) {
  // Word0 goes first, matching the order in which the reading constructor takes the words.
  out->u32Is(id.word0());
  out->u32Is(id.word1());
  return out;
}

}  // namespace Velto
