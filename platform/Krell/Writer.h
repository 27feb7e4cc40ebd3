// Krell: the platform's registry of named 64-bit counters, through which a
// process publishes its operation counts (the IGMP status entity counts every
// table operation here).
//
//   uint64_t* c = Krell::writer().counter("groupRecordIs");
//   ++*c;
//
// counter(name) returns the address of the counter of that name, made (at 0)
// on first request; the same name always gives the same address, and the
// counter lives until the process ends, so callers keep the pointer. Every
// object that asks for a name shares its one counter.
//
// Thread safety: counter() may be called from any thread (the registry is
// guarded by a mutex). The counters themselves are plain words: each is
// changed by the thread that owns the objects counting into it, without
// atomics, and read by that thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace Krell {

class Writer {
 public:
  Writer() = default;
  Writer(Writer const&) = delete;
  Writer& operator=(Writer const&) = delete;

  uint64_t* counter(std::string_view name);
  // The number of counters made so far.
  size_t counters() const;

 private:
  mutable std::mutex mutex_;
  // Node-based storage: a counter never moves once made.
  std::unordered_map<std::string, std::unique_ptr<uint64_t>> counters_;
};

// The process's registry.
Writer& writer();

}  // namespace Krell
