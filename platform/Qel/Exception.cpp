/*
 * Anchors the exception classes by defining their virtual destructors in one place, and supplies
 * the functions that raise them.
 */
#include "Qel/Exception.h"

namespace Qel {

Exception::~Exception() = default;
RangeException::~RangeException() = default;
InternalException::~InternalException() = default;
TypeException::~TypeException() = default;
OpNotSupportedException::~OpNotSupportedException() = default;
UnhashableException::~UnhashableException() = default;
NameInUseException::~NameInUseException() = default;
EntityIdUnavailableException::~EntityIdUnavailableException() = default;
AttrLogRecordException::~AttrLogRecordException() = default;
StreamFormatException::~StreamFormatException() = default;
ReadOnlyException::~ReadOnlyException() = default;

void throwRangeException(std::string const& text) { throw RangeException(text); }

void throwInternalException(std::string const& text) { throw InternalException(text); }

// Each call puts its name in front, so "bad value" passed through "mtu" and then "intf" reads
// "intf: mtu: bad value". A null name counts as empty, leaving ": bad value".
void rethrowFromDeserializeAttr(RangeException const& e, char const* attrName) {
  throw RangeException(std::string(attrName ? attrName : "") + ": " + e.message());
}

}  // namespace Qel
