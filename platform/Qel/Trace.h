// Trace handles of the object runtime: model code traces through a named
// Qel::TraceHandle, which emits through the platform's debug handler of the
// same name (levels, masks and sinks as in Dovra/Debug.h; for example
// DOVRA_TRACE='IgmpCapiModel=0x100' enables level 8 of that handle).
//
//     QEL_TRACE(handle, 8, "ShowIpIgmpGroups::setup() groups: " << n);
//
// Thread safety: as for debug handlers (levels are atomics).
#pragma once

#include <string>

#include "Dovra/Debug.h"

namespace Qel {

class TraceHandle {
 public:
  explicit TraceHandle(std::string const& name) : handler_(&Dovra::Platform::namedDebugHandler(name)) {}
  TraceHandle(TraceHandle const&) = default;
  TraceHandle& operator=(TraceHandle const&) = default;
  ~TraceHandle() {}  // nothing to release: the handler belongs to the platform

  std::string const& name() const { return handler_->name(); }
  bool enabled(int level) const { return handler_->enabled(level); }
  Dovra::Platform::DebugHandler& handler() const { return *handler_; }

 private:
  Dovra::Platform::DebugHandler* handler_;
};

// Builds one trace record for a handle; QEL_TRACE uses it so that nothing is
// built when the level is disabled.
class TraceHelper {
 public:
  TraceHelper(TraceHandle const& handle, int level, char const* file, int line, char const* function)
      : handle_(handle), level_(level), file_(file), line_(line), function_(function) {}
  TraceHelper(TraceHelper const&) = delete;
  TraceHelper& operator=(TraceHelper const&) = delete;
  ~TraceHelper() { handle_.handler().emit(stream_, level_, file_, line_, function_); }

  std::ostream& stream() { return stream_; }

 private:
  TraceHandle const& handle_;
  int level_;
  char const* file_;
  int line_;
  char const* function_;
  Dovra::Platform::DebugStream stream_;
};

}  // namespace Qel

#define QEL_TRACE(handle, level, expr)                                                  \
  do {                                                                                  \
    ::Qel::TraceHandle const& qelTraceHandle_ = (handle);                               \
    if (qelTraceHandle_.enabled(level)) {                                               \
      ::Qel::TraceHelper(qelTraceHandle_, (level), __FILE__, __LINE__, __func__).stream() << expr; \
    }                                                                                   \
  } while (0)
