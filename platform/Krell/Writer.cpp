#include "Krell/Writer.h"

namespace Krell {

uint64_t* Writer::counter(std::string_view name) {
  std::lock_guard<std::mutex> const lock(mutex_);
  auto it = counters_.find(std::string(name));
  if (it == counters_.end()) it = counters_.emplace(std::string(name), std::make_unique<uint64_t>(0)).first;
  return it->second.get();
}

size_t Writer::counters() const {
  std::lock_guard<std::mutex> const lock(mutex_);
  return counters_.size();
}

Writer& writer() {
  // Never destroyed: counters outlive every static object that holds one.
  static Writer* const registry = new Writer();
  return *registry;
}

}  // namespace Krell
