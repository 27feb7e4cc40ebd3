// Named debug handlers and debug streams.
//
// A component traces through one Dovra::Platform::DebugHandler. A handler has
// a name and a word of level bits (bit L enables level L, levels 0 to 9). The
// caller tests the bit before it builds a message, so a disabled level costs a
// load and a branch; DOVRA_TRACE does exactly that.
//
// Level words are set by name through the registry: programmatically with
// levelMaskIs(pattern, mask), or at start-up from the environment variable
// DOVRA_TRACE, a comma-separated list of pattern=mask (mask in C notation,
// for example "Quipu*=0x3ff,Plim::Local<bool>=1"). A pattern ending in '*'
// matches every name with that prefix; the longest matching pattern wins.
// Names no pattern matches get the default mask, 0x1 (failures only).
//
// Emitted records go to the installed sink: by default one line on stderr,
// "<handler>/<level> <function>() <file>:<line>: <text>" with the function
// and file left out when the text already begins with them. Tests install a
// capturing sink (see CaptureSink).
//
// Thread safety: the registry and the sink are guarded by a mutex; a
// handler's level word is an atomic, so levels may change while other
// threads trace.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace Dovra::Platform {

// An output string stream, constructed empty and destroyed after the emit.
class DebugStream : public std::ostringstream {
 public:
  DebugStream() = default;
};

struct DebugRecord {
  std::string handler;
  int level = 0;
  std::string file;
  int line = 0;
  std::string function;
  std::string text;
};

using DebugSink = std::function<void(DebugRecord const&)>;

class DebugHandler {
 public:
  explicit DebugHandler(std::string name);
  DebugHandler(std::string name, uint32_t levelMask);
  virtual ~DebugHandler();
  DebugHandler(DebugHandler const&) = delete;
  DebugHandler& operator=(DebugHandler const&) = delete;

  std::string const& name() const { return name_; }
  // Always inlined: every trace statement tests its level, on hot paths too.
  [[gnu::always_inline]] uint32_t levelMask() const { return levelMask_.load(std::memory_order_relaxed); }
  void levelMaskIs(uint32_t mask) { levelMask_.store(mask, std::memory_order_relaxed); }
  [[gnu::always_inline]] bool enabled(int level) const {
    return level >= 0 && level < 32 && (levelMask() >> level) & 1u;
  }

  // Hands the built message to the sink. The caller has already tested the
  // level bit (assertions emit whatever the mask says).
  virtual void emit(DebugStream& stream, int level, char const* file, int line, char const* function);

 private:
  friend DebugHandler& namedDebugHandler(std::string const& name);
  struct Unregistered {};
  DebugHandler(Unregistered, std::string name, uint32_t levelMask)
      : name_(std::move(name)), levelMask_(levelMask) {}

  std::string name_;
  std::atomic<uint32_t> levelMask_;
};

// A new handler for `name`, owned by the caller, with the mask configured for
// that name.
std::unique_ptr<DebugHandler> getDebugHandler(std::string const& name);

// The handler the platform keeps under `name` (made on first use, never
// freed), for components that are given a handler by name.
DebugHandler& namedDebugHandler(std::string const& name);

// Sets the mask of every handler (existing and future) whose name matches
// `pattern` ("name" or "prefix*").
void levelMaskIs(std::string const& pattern, uint32_t mask);

// The mask a new handler of this name would get.
uint32_t configuredLevelMask(std::string const& name);

// Replaces the sink; returns the previous one. An empty sink restores the
// stderr sink.
DebugSink debugSinkIs(DebugSink sink);

// Collects every emitted record while it lives (tests).
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(CaptureSink const&) = delete;
  CaptureSink& operator=(CaptureSink const&) = delete;

  std::vector<DebugRecord> records() const;
  // Texts of records at `level` (all levels when negative).
  std::vector<std::string> texts(int level = -1) const;
  bool contains(std::string const& fragment) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<DebugRecord> records_;
  DebugSink previous_;
};

}  // namespace Dovra::Platform

namespace Dovra {

// Base of every tracing component: gives the component its handler.
class Debuggable {
 public:
  explicit Debuggable(Platform::DebugHandler& handler) : debugHandler_(&handler) {}
  // The handler the platform keeps under that name.
  explicit Debuggable(std::string const& name) : debugHandler_(&Platform::namedDebugHandler(name)) {}
  Debuggable(Debuggable const&) = default;
  Debuggable& operator=(Debuggable const&) = default;

  Platform::DebugHandler& debugHandler() const { return *debugHandler_; }

 private:
  Platform::DebugHandler* debugHandler_;
};

}  // namespace Dovra

// Emits `expr` (anything streamable with <<) at `level` through `handler`
// when that level is enabled; builds nothing otherwise.
#define DOVRA_TRACE(handler, level, expr)                                          \
  do {                                                                             \
    ::Dovra::Platform::DebugHandler& dovraTraceHandler_ = (handler);               \
    if (dovraTraceHandler_.enabled(level)) {                                       \
      ::Dovra::Platform::DebugStream dovraTraceStream_;                            \
      dovraTraceStream_ << expr;                                                   \
      dovraTraceHandler_.emit(dovraTraceStream_, (level), __FILE__, __LINE__, __func__); \
    }                                                                              \
  } while (0)
