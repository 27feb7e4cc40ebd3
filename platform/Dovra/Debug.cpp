/*
 * Keeps the process-wide table of debug handlers, level patterns and the output sink, and routes
 * each emitted record to that sink or to stderr. Handlers take their mask from the patterns when
 * made, and a later levelMaskIs recomputes it for live ones. One non-recursive mutex guards the
 * table, so code holding it must not call a function here that locks it again.
 */
#include "Dovra/Debug.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

namespace Dovra::Platform {

namespace {

constexpr uint32_t kDefaultMask = 0x1;

bool matches(std::string const& pattern, std::string const& name) {
  if (!pattern.empty() && pattern.back() == '*') {
    // The prefix is compared without its '*', so a lone "*" compares nothing and matches every
    // name.
    return name.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  }
  return pattern == name;
}

void stderrSink(DebugRecord const& r) {
  std::string line = r.handler + "/" + std::to_string(r.level) + " " + r.text;
  // A text with "()" anywhere in it counts as naming its own function. Otherwise handler "Plim" at
  // level 0 with text "lost" gives "Plim/0 lost [run() a.cpp:7]".
  if (r.text.find("()") == std::string::npos && !r.function.empty()) {
    line += " [" + r.function + "() " + r.file + ":" + std::to_string(r.line) + "]";
  }
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Process-wide registry. Built on first use and never destroyed, so that
// handlers with static storage may trace from their destructors.
struct Registry {
  std::mutex mutex;
  std::vector<std::pair<std::string, uint32_t>> patterns;  // in order of setting
  std::set<DebugHandler*> live;
  std::map<std::string, DebugHandler*> named;
  DebugSink sink;

  Registry() {
    // The environment is read once, when the registry is first used; later changes to the variable
    // have no effect.
    if (char const* env = std::getenv("DOVRA_TRACE")) parse(env);
  }

  void parse(std::string const& spec) {
    size_t pos = 0;
    while (pos <= spec.size()) {
      size_t end = spec.find(',', pos);
      if (end == std::string::npos) end = spec.size();
      std::string item = spec.substr(pos, end - pos);
      // The last '=' splits the item, so a pattern may itself contain '='. Items with no '=' or an
      // empty pattern are skipped.
      size_t eq = item.rfind('=');
      if (eq != std::string::npos && eq > 0) {
        char* tail = nullptr;
        unsigned long mask = std::strtoul(item.c_str() + eq + 1, &tail, 0);
        // Trailing characters after the number drop the whole item, so "A=1x" sets nothing.
        if (tail && *tail == '\0') patterns.emplace_back(item.substr(0, eq), uint32_t(mask));
      }
      pos = end + 1;
    }
  }

  // Longest matching pattern wins; among equals, the latest.
  uint32_t maskFor(std::string const& name) const {
    uint32_t mask = kDefaultMask;
    size_t best = 0;
    bool found = false;
    for (auto const& [pattern, m] : patterns) {
      // With "Quipu*" (6 characters) and "Quipu::A" (8), the name Quipu::A takes the second mask
      // in either order, as 6 >= 8 fails. The >= lets a later pattern of equal length replace an
      // earlier one.
      if (matches(pattern, name) && (!found || pattern.size() >= best)) {
        mask = m;
        best = pattern.size();
        found = true;
      }
    }
    return mask;
  }
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

// configuredLevelMask releases the lock before the delegated constructor takes it.
DebugHandler::DebugHandler(std::string name) : DebugHandler(name, configuredLevelMask(name)) {}

DebugHandler::DebugHandler(std::string name, uint32_t levelMask)
    : name_(std::move(name)), levelMask_(levelMask) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.live.insert(this);
}

DebugHandler::~DebugHandler() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Leaving the live set keeps levelMaskIs from touching a destroyed handler.
  r.live.erase(this);
}

void DebugHandler::emit(DebugStream& stream, int level, char const* file, int line, char const* function) {
  DebugRecord record{name_, level, file ? file : "", line, function ? function : "", stream.str()};
  DebugSink sink;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // The sink is copied under the lock and called after its release, so a sink may itself trace
    // or replace the sink without deadlock.
    sink = r.sink;
  }
  if (sink) {
    sink(record);
  } else {
    stderrSink(record);
  }
}

std::unique_ptr<DebugHandler> getDebugHandler(std::string const& name) {
  return std::make_unique<DebugHandler>(name);
}

DebugHandler& namedDebugHandler(std::string const& name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.named.find(name);
  if (it != r.named.end()) return *it->second;
  // Made under the registry lock, so it registers without taking it again.
  auto* handler = new DebugHandler(DebugHandler::Unregistered{}, name, r.maskFor(name));
  // Joining the live set lets later levelMaskIs calls reach this handler.
  r.live.insert(handler);
  r.named.emplace(name, handler);
  return *handler;
}

void levelMaskIs(std::string const& pattern, uint32_t mask) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.patterns.emplace_back(pattern, mask);
  for (DebugHandler* h : r.live) {
    // The mask is recomputed rather than assigned, because a longer pattern set earlier may still
    // win for this name.
    if (matches(pattern, h->name())) h->levelMaskIs(r.maskFor(h->name()));
  }
}

uint32_t configuredLevelMask(std::string const& name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.maskFor(name);
}

DebugSink debugSinkIs(DebugSink sink) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  DebugSink previous = std::move(r.sink);
  r.sink = std::move(sink);
  return previous;
}

CaptureSink::CaptureSink() {
  // The previous sink is kept but not called, so records don't reach it during a capture.
  previous_ = debugSinkIs([this](DebugRecord const& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  });
}

// Nested captures must end in reverse order, since each puts back the sink it replaced.
CaptureSink::~CaptureSink() { debugSinkIs(std::move(previous_)); }

std::vector<DebugRecord> CaptureSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> CaptureSink::texts(int level) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (auto const& r : records_) {
    if (level < 0 || r.level == level) out.push_back(r.text);
  }
  return out;
}

bool CaptureSink::contains(std::string const& fragment) const {
  std::lock_guard lock(mutex_);
  for (auto const& r : records_) {
    if (r.text.find(fragment) != std::string::npos) return true;
  }
  return false;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

}  // namespace Dovra::Platform
