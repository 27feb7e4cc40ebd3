// The platform's assert-and-throw call.
//
// A violated invariant builds its message whatever the level mask says,
// emits it at level 0 through the handler (or the "Dovra::assert" handler
// when none is at hand) and raises Dovra::AssertException. The call never
// returns. AssertException is not a Dovra::Exception: code that handles the
// table's failures never catches a broken invariant by accident.
#pragma once

#include <stdexcept>
#include <string>

#include "Dovra/Debug.h"

namespace Dovra {

class AssertException : public std::logic_error {
 public:
  AssertException(std::string const& text, char const* file, char const* function, int line);
  ~AssertException() override;
  std::string const& file() const { return file_; }
  std::string const& function() const { return function_; }
  int line() const { return line_; }

 private:
  std::string file_;
  std::string function_;
  int line_;
};

[[noreturn]] void debugAndThrowAssertException(Platform::DebugHandler& handler, int level,
                                               Platform::DebugStream& stream, char const* file,
                                               char const* function, int line);
[[noreturn]] void debugAndThrowAssertException(Platform::DebugHandler* handler, int level,
                                               Platform::DebugStream& stream, char const* file,
                                               char const* function, int line);

}  // namespace Dovra

// DOVRA_ASSERT(handler, condition, message-expression): when the condition is
// false, builds the message and raises through debugAndThrowAssertException.
// `handler` is a DebugHandler reference, or a pointer that may be null.
#define DOVRA_ASSERT(handler, condition, expr)                                        \
  do {                                                                                \
    if (!(condition)) [[unlikely]] {                                                  \
      ::Dovra::Platform::DebugStream dovraAssertStream_;                              \
      dovraAssertStream_ << expr;                                                     \
      ::Dovra::debugAndThrowAssertException((handler), 0, dovraAssertStream_, __FILE__, \
                                            __func__, __LINE__);                      \
    }                                                                                 \
  } while (0)

// Unconditional form, for branches that must not be reached.
#define DOVRA_FAIL(handler, expr) DOVRA_ASSERT(handler, false, expr)
