/*
 * Emits a failed assertion through a debug handler and then throws it as an AssertException; the
 * pointer form picks a handler and passes on to the reference form.
 */
#include "Dovra/Assert.h"

namespace Dovra {

// Null file or function becomes an empty string, since std::string can't be built from a null
// pointer.
AssertException::AssertException(std::string const& text, char const* file, char const* function, int line)
    : std::logic_error(text), file_(file ? file : ""), function_(function ? function : ""), line_(line) {}

AssertException::~AssertException() = default;

void debugAndThrowAssertException(Platform::DebugHandler& handler, int level, Platform::DebugStream& stream,
                                  char const* file, char const* function, int line) {
  handler.emit(stream, level, file, line, function);
  // str() copies the text without draining the stream, so the exception carries exactly what was
  // emitted.
  throw AssertException(stream.str(), file, function, line);
}

void debugAndThrowAssertException(Platform::DebugHandler* handler, int level, Platform::DebugStream& stream,
                                  char const* file, char const* function, int line) {
  debugAndThrowAssertException(handler ? *handler : Platform::namedDebugHandler("Dovra::assert"), level,
                               stream, file, function, line);
}

}  // namespace Dovra
