// Exceptions of the object runtime. Every kind derives from Qel::Exception,
// itself a Dovra::Exception, so callers that catch the platform family catch
// these too; what() is the message text and msg() renders
// Kind("message").
//
// The raise functions never return.
#pragma once

#include <string>

#include "Dovra/Exception.h"
#include "Qel/String.h"

namespace Qel {

class Exception : public Dovra::Exception {
 public:
  explicit Exception(std::string message) : Dovra::Exception(std::move(message), true) {}
  ~Exception() override;
  char const* name() const override { return "Qel::Exception"; }
};

#define QEL_EXCEPTION_KIND(Kind, Text)                \
  class Kind : public ::Qel::Exception {              \
   public:                                            \
    using ::Qel::Exception::Exception;                \
    ~Kind() override;                                 \
    char const* name() const override { return Text; } \
  }

// A value outside its limits, text that does not parse, a creation that
// yields no object ("null ValidPtr").
QEL_EXCEPTION_KIND(RangeException, "Qel::RangeException");
// A state the runtime refuses ("entity reactor is already active", ...).
QEL_EXCEPTION_KIND(InternalException, "Qel::InternalException");
// Reflective interface: a value of another type than the one asked for.
QEL_EXCEPTION_KIND(TypeException, "Qel::TypeException");
// Reflective interface: an operation the attribute does not offer.
QEL_EXCEPTION_KIND(OpNotSupportedException, "Qel::OpNotSupportedException");
// Reflective interface: hashing a value of a type without a hash.
QEL_EXCEPTION_KIND(UnhashableException, "Qel::UnhashableException");
// A member or name that exists already.
QEL_EXCEPTION_KIND(NameInUseException, "Qel::NameInUseException");
// Attribute log: no entity id can be assigned now.
QEL_EXCEPTION_KIND(EntityIdUnavailableException, "Qel::EntityIdUnavailableException");
// Attribute log: a record could not be written.
QEL_EXCEPTION_KIND(AttrLogRecordException, "Qel::AttrLogRecordException");
// Attribute log: input that ends inside a value, or is malformed.
QEL_EXCEPTION_KIND(StreamFormatException, "Qel::StreamFormatException");
// A write through a read-only view of an entity.
QEL_EXCEPTION_KIND(ReadOnlyException, "Qel::ReadOnlyException");

[[noreturn]] void throwRangeException(std::string const& text);
[[noreturn]] void throwInternalException(std::string const& text);

// Raises `e` again as a range error naming the attribute whose text was
// being read: "<attrName>: <message>".
[[noreturn]] void rethrowFromDeserializeAttr(RangeException const& e, char const* attrName);

}  // namespace Qel
