#include "Dovra/Exception.h"

namespace Dovra {

// Out-of-line destructors anchor each kind's vtable and type information in
// the platform library, so that a kind thrown in one shared object is caught
// by its type in another.
Exception::~Exception() = default;
CorruptionDetectedException::~CorruptionDetectedException() = default;
MemoryResourceException::~MemoryResourceException() = default;
InvalidInitializeException::~InvalidInitializeException() = default;
NoPermissionException::~NoPermissionException() = default;
UnimplementedException::~UnimplementedException() = default;

std::string Exception::msg() const {
  std::string out = name();
  out += "(\"";
  out += message_;
  out += "\")";
  return out;
}

}  // namespace Dovra
