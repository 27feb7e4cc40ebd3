// File checks and marker files of the shared tables.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Dovra/Debug.h"

namespace Quipu::Util {

// The marker a reader leaves in a table's root path when it finds damage;
// the writer removes it when it attaches.
constexpr char const* CORRUPTION_FILE = "corruption-detected";

// True when the file `name` (a full path) is sound for a handle that maps
// `size` bytes of it: a regular file (not a symbolic link) of at least
// `size` bytes, owned by this user, not group- or world-writable. The names of
// process-memory blocks (Mem::Local::HEAP, Mem::Local::ANONYMOUS) have no file
// and are always sound. A failed check is traced at level 0 with its reason.
bool validateFile(Dovra::Platform::DebugHandler& handler, std::string const& name, uint32_t size);

// Writes `message` and a newline to the marker file in `rootPath`
// (atomically, mode 0644). False, traced at level 0, when that fails.
bool writeCorruptionFile(Dovra::Platform::DebugHandler& handler, std::string const& rootPath,
                         std::string const& message);

// The debug-handler name of a table: `prefix` + "-" + `path`, with ".local"
// appended when `local` is set.
std::string traceHandleName(std::string const& path, std::string const& prefix, bool local);

// Writes one line to the system log (the tables' "CANARY: " mount reports)
// at facility LOG_LOCAL5, priority LOG_DEBUG, as one
// syslog(LOG_LOCAL5 | LOG_DEBUG, "%s", line) call: the facility travels in
// the priority, so the host's own openlog settings (identity, options,
// default facility) are used and never changed. Safe from any thread.
void systemLog(std::string const& line);

// Where systemLog lines go instead of syslog, with the priority they would
// have had (tests capture them); an empty sink restores syslog. Returns the
// previous sink.
using SystemLogSink = std::function<void(int priority, std::string const& line)>;
SystemLogSink systemLogSinkIs(SystemLogSink sink);

}  // namespace Quipu::Util
