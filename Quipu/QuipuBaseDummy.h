// Quipu::QuipuBaseDummy: the placeholder implementation of a table.
//
// The front end (Quipu/QuipuMap.h) installs it whenever a table has nothing
// real to serve it: a reader-mode table before its reader or shadow
// attaches, after a detach (corruption, a writer restart, an orphaned
// entity), and as the stand-by of a shadow's reconnect.
//
// It behaves as an empty, unattached, read-only reader: lookups find
// nothing and answer the default value, walks end at once, counts and
// sizes are 0, type() is 2 (reader) and mountStatus() 0; writes are refused
// by the interface defaults (Dovra::NoPermissionException "write to
// read-only Quipu table"). Each answered call traces at level 5 as
// "QuipuBaseDummy::<operation>() <name>", built only when level 5 is on.
//
// Ownership: a placeholder built by a detach owns the implementation it
// replaced (already detached by the front end) and destroys it with itself;
// it never calls that implementation's initialize() or detach(), only its
// cleanup(), so a detached writer's files can still be removed. A detach of
// a placeholder makes a chain, destroyed from the outside in.
//
// Used on the thread of the event loop that owns the front end.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "Dovra/Debug.h"
#include "Quipu/QuipuBase.h"
#include "Quipu/RootPath.h"

namespace Quipu {

template <typename Key, typename Value, typename OpsT = Ops<Key, Value>>
class QuipuBaseDummy : public QuipuBase<Key, Value, OpsT>, public Dovra::Debuggable {
  using Base = QuipuBase<Key, Value, OpsT>;

 public:
  // `previous` (may be null) becomes owned by the placeholder; `flag` goes
  // to the root path only (the front end always passes false).
  QuipuBaseDummy(Dovra::Platform::DebugHandler& handler, std::string const& name, OpsT const& ops, Base* previous,
                 bool flag)
      : Base(ops), Dovra::Debuggable(handler), name_(name), root_(handler, name, flag), previous_(previous) {}
  ~QuipuBaseDummy() override = default;

  bool initialize() override {
    trace("initialize");
    return true;
  }
  void detach() override { trace("detach"); }
  bool validate() override {
    trace("validate");
    return true;
  }
  bool validateFiles() override {
    trace("validateFiles");
    return true;
  }
  void cleanup() override {
    trace("cleanup");
    if (previous_) previous_->cleanup();
  }
  Value const* lookup(Key const&, bool& found, void*) const override {
    trace("lookup");
    found = false;
    return &this->ops_.defaultValue();
  }
  bool first(Value& value, IterHint&) const override {
    trace("first");
    value = this->ops_.defaultValue();
    return false;
  }
  bool next(Key const&, Value& value, IterHint& hint) const override {
    trace("next");
    return this->first(value, hint);
  }
  uint32_t members() const override { return traced("members", 0u); }
  uint32_t minSize() const override { return traced("minSize", 0u); }
  uint32_t maxSize() const override { return traced("maxSize", 0u); }
  uint32_t capacity() const override { return traced("capacity", 0u); }
  QuipuType type() const override { return traced("type", QuipuType::reader); }
  ReaderCounters readerCounters() const override { return traced("readerCounters", ReaderCounters{}); }
  RootPath rootPath() const override { return root_; }
  std::string quipuName() const override { return root_.quipuName(); }
  int mountStatus() const override { return traced("mountStatus", 0); }

  // The implementation this placeholder holds, null when none.
  Base const* previous() const { return previous_.get(); }

 private:
  // Level 5, recorded under the operation's own name.
  void trace(char const* operation) const {
    Dovra::Platform::DebugHandler& h = debugHandler();
    if (!h.enabled(5)) return;
    Dovra::Platform::DebugStream stream;
    stream << "QuipuBaseDummy::" << operation << "() " << name_;
    h.emit(stream, 5, __FILE__, __LINE__, operation);
  }
  template <typename T>
  T traced(char const* operation, T answer) const {
    trace(operation);
    return answer;
  }

  std::string name_;
  RootPath root_;
  std::unique_ptr<Base> previous_;
};

}  // namespace Quipu
