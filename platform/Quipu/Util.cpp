/*
 * Checks files before they are mapped, leaves damage markers, builds trace names and sends lines
 * to the system log. Failures are reported by a false result and a level 0 trace. The log sink is
 * the one piece of state kept here, and both functions that touch it take the same mutex.
 */
#include "Quipu/Util.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "Mem/Local.h"
#include "Mem/RootPath.h"

namespace Quipu::Util {

bool validateFile(Dovra::Platform::DebugHandler& handler, std::string const& name, uint32_t size) {
  if (name == Mem::Local::HEAP || name == Mem::Local::ANONYMOUS) return true;
  struct stat st {};
  std::string problem;
  // lstat does not follow a link, so a symbolic link ends up as "not a regular file". The first
  // failing test supplies the only reason traced.
  if (::lstat(name.c_str(), &st) != 0) {
    problem = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else if (static_cast<uint64_t>(st.st_size) < size) {
    problem = "holds " + std::to_string(st.st_size) + " bytes, " + std::to_string(size) + " mapped";
  } else if (st.st_uid != ::geteuid()) {
    problem = "owned by uid " + std::to_string(st.st_uid);
  } else if (st.st_mode & 022) {
    problem = "group- or world-writable";
  }
  if (problem.empty()) return true;
  DOVRA_TRACE(handler, 0, "Util::validateFile() " << name << ": " << problem);
  return false;
}

bool writeCorruptionFile(Dovra::Platform::DebugHandler& handler, std::string const& rootPath,
                         std::string const& message) {
  std::string error;
  if (Mem::replaceFile(rootPath, CORRUPTION_FILE, message + "\n", error)) {
    DOVRA_TRACE(handler, 1, "Util::writeCorruptionFile() " << rootPath << ": " << message);
    return true;
  }
  DOVRA_TRACE(handler, 0, "Util::writeCorruptionFile() " << error);
  return false;
}

std::string traceHandleName(std::string const& path, std::string const& prefix, bool local) {
  std::string name = prefix + "-" + path;
  if (local) name += ".local";
  return name;
}

namespace {

// Function-local statics are built on first use, so logging also works from another file's static
// initializers.
std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}

SystemLogSink& sink() {
  static SystemLogSink current;
  return current;
}

}  // namespace

void systemLog(std::string const& line) {
  int const priority = LOG_LOCAL5 | LOG_DEBUG;
  SystemLogSink capture;
  {
    std::lock_guard<std::mutex> lock(sinkMutex());
    // The sink is copied under the lock and called after its release, so it may itself call
    // systemLog or systemLogSinkIs without deadlock. A sink just replaced can therefore still
    // receive a line already under way.
    capture = sink();
  }
  if (capture) {
    capture(priority, line);
    return;
  }
  ::syslog(priority, "%s", line.c_str());
}

SystemLogSink systemLogSinkIs(SystemLogSink replacement) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  SystemLogSink previous = std::move(sink());
  sink() = std::move(replacement);
  return previous;
}

}  // namespace Quipu::Util
