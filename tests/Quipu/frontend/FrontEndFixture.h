// Test records, test implementations of the reader modes and a fixture for
// the table front end.
//
// FakeImpl stands in for the reader and the shadow a reader-mode attach
// builds (through the TestImpls policy). By default it behaves like them:
// initialize() reads the table's "fenix" file and succeeds when it names a
// writer; a shadow is then connected (mountStatus 2) and signals readiness
// once, as its first synchronisation would. Fakes::onInitialize scripts any
// other outcome (false, an exception, a call back into the table from
// inside initialize()). Every FakeImpl is counted and registered while it
// lives, so tests see what the front end built and freed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Dovra/Assert.h"
#include "Dovra/Debug.h"
#include "Dovra/EventLoop.h"
#include "Dovra/Exception.h"
#include "Dovra/Util.h"
#include "Quipu/QuipuMap.h"
#include "Quipu/RootPath.h"
#include "Quipu/Util.h"
#include "SharedMem/FenixFile.h"
#include "support/TempDir.h"

namespace FrontEndTest {

using Dovra::Platform::EventLoop;
using Quipu::QuipuType;

struct TKey {
  uint32_t id = 0;
  uint32_t hash() const { return Dovra::Util::fmix32(id); }
  bool operator==(TKey const& o) const { return id == o.id; }
  bool operator<(TKey const& o) const { return id < o.id; }
};
inline std::ostream& operator<<(std::ostream& out, TKey const& k) { return out << "TKey(" << k.id << ")"; }

struct TRecord {
  TKey key_;
  uint32_t value = 7;  // the default record's value

  TRecord() = default;
  explicit TRecord(TKey const& key) : key_(key) {}
  TRecord(uint32_t id, uint32_t v) : key_{id}, value(v) {}
  TKey const& key() const { return key_; }
  bool operator==(TRecord const& o) const { return key_ == o.key_ && value == o.value; }
};
inline std::ostream& operator<<(std::ostream& out, TRecord const& r) {
  return out << "TRecord(" << r.key_.id << "," << r.value << ")";
}

using TOps = Quipu::Ops<TKey, TRecord>;
using TBase = Quipu::QuipuBase<TKey, TRecord, TOps>;

// What a FakeImpl shows of itself, without its front-end type.
struct FakeState {
  QuipuType kind = QuipuType::reader;
  uint32_t flags = 0;
  std::string name;
  bool connected = false;
  uint32_t fenix = 0;
  int initializeCalls = 0;
  int detachCalls = 0;
  bool notifyingFlag = true;
  double yieldTime = 0;
  uint32_t sample = 0;
  bool readySignalled = false;
  bool initializedFlag = false;
  // Calls into the owning table, for scripts.
  std::function<void(std::string const&)> reportCorruption;
  std::function<void(bool)> collectionReady;
  std::function<void()> disconnect;
};

struct Fakes {
  static inline std::vector<FakeState*> live;
  static inline int built = 0;
  static inline int destroyed = 0;
  // Replaces the default outcome of initialize() when it returns a value.
  static inline std::function<std::optional<bool>(FakeState&)> onInitialize;
  // Rows every FakeImpl serves, and a lookup/first/next that raises
  // corruption while `corrupt` is set.
  static inline std::map<uint32_t, TRecord> rows;
  static inline bool corrupt = false;
  static inline bool connectShadows = true;

  static void reset() {
    live.clear();
    built = destroyed = 0;
    onInitialize = nullptr;
    rows.clear();
    corrupt = false;
    connectShadows = true;
  }
  static FakeState* last() { return live.empty() ? nullptr : live.back(); }
};

// Over any front end keyed by TKey whose value is made from a TRecord.
template <typename Map>
class FakeImpl : public Quipu::QuipuBase<TKey, typename Map::ValueType, typename Map::OpsType>,
                 public FakeState,
                 public Dovra::Debuggable {
  using V = typename Map::ValueType;
  using Base = Quipu::QuipuBase<TKey, V, typename Map::OpsType>;
  using Base::initialized;
  using Base::ops;

 public:
  FakeImpl(Map& map, QuipuType kind, uint32_t flags)
      : Base(map.ops()), Dovra::Debuggable(map.debugHandler()), root_(map.debugHandler(), map.path(), false) {
    this->kind = kind;
    this->flags = flags;
    name = map.path();
    reportCorruption = [&map](std::string const& m) { map.corruptionDetected(m); };
    collectionReady = [&map](bool r) { map.collectionReadyIs(r); };
    disconnect = [&map] { map.handleDisconnect(); };
    ++Fakes::built;
    Fakes::live.push_back(this);
  }
  ~FakeImpl() override {
    ++Fakes::destroyed;
    std::erase(Fakes::live, static_cast<FakeState*>(this));
  }

  bool initialize() override {
    ++initializeCalls;
    if (Fakes::onInitialize) {
      if (auto scripted = Fakes::onInitialize(*this)) {
        setInitialized(*scripted && (initialized || fenix != 0));
        return *scripted;
      }
    }
    if (initialized) {
      // A shadow that is attached already only reconnects.
      connected = kind != QuipuType::reader && Fakes::connectShadows && fenix != 0;
      return connected;
    }
    uint32_t const f = SharedMem::FenixFile::read(debugHandler(), root_.path());
    if (f == 0) return false;
    fenix = f;
    setInitialized(true);
    if (kind != QuipuType::reader) {
      connected = Fakes::connectShadows;
      if (!readySignalled) {
        readySignalled = true;
        collectionReady(true);
      }
    }
    return true;
  }
  void detach() override {
    ++detachCalls;
    setInitialized(false);
    connected = false;
    fenix = 0;
  }
  V const* lookup(TKey const& key, bool& found, void*) const override {
    throwIfCorrupt("lookup");
    auto it = Fakes::rows.find(key.id);
    found = it != Fakes::rows.end();
    if (!found) return &ops().defaultValue();
    scratch_ = V(it->second);
    return &scratch_;
  }
  bool first(V& value, Quipu::IterHint&) const override {
    throwIfCorrupt("first");
    if (Fakes::rows.empty()) return false;
    value = V(Fakes::rows.begin()->second);
    return true;
  }
  bool next(TKey const& key, V& value, Quipu::IterHint&) const override {
    throwIfCorrupt("next");
    auto it = Fakes::rows.upper_bound(key.id);
    if (it == Fakes::rows.end()) return false;
    value = V(it->second);
    return true;
  }
  uint32_t members() const override { return static_cast<uint32_t>(Fakes::rows.size()); }
  uint32_t minSize() const override { return 1; }
  uint32_t maxSize() const override { return 1000; }
  uint32_t capacity() const override { return 64; }
  QuipuType type() const override { return kind == QuipuType::reader ? QuipuType::reader : QuipuType::shadow; }
  Quipu::ReaderCounters readerCounters() const override {
    Quipu::ReaderCounters c;
    c.connections = 5;
    return c;
  }
  void notifying(bool on) override { notifyingFlag = on; }
  void yieldTimeIs(double const& s) override { yieldTime = s; }
  void sampleIs(uint32_t n) override { sample = n; }
  bool quiesced() const override { return initialized; }
  Quipu::RootPath rootPath() const override { return root_; }
  std::string quipuName() const override { return root_.quipuName(); }
  int mountStatus() const override { return connected ? 2 : (initialized ? 1 : 0); }
  uint32_t fenixId() const override { return fenix; }
  void validateVersionAnchor() const override {}
  Mem::CacheVersionAnchor getCacheVersionAnchor() const override { return {3, 96}; }

 private:
  void setInitialized(bool on) {
    initialized = on;
    initializedFlag = on;
  }
  void throwIfCorrupt(char const* what) const {
    if (Fakes::corrupt) {
      throw Dovra::CorruptionDetectedException(std::string("FakeImpl::") + what + "() bad slot", true);
    }
  }
  Quipu::RootPath root_;
  mutable V scratch_{};
};

template <typename Map>
struct TestImpls {
  static std::unique_ptr<typename Map::Impl> newReader(Map& map) {
    return std::make_unique<FakeImpl<Map>>(map, QuipuType::reader, 0);
  }
  static std::unique_ptr<typename Map::Impl> newShadow(Map& map, uint32_t flags) {
    return std::make_unique<FakeImpl<Map>>(map, QuipuType::shadow, flags);
  }
};

using Map = Quipu::QuipuMap<TKey, TRecord, TOps, TestImpls>;

// A front end with a path, as an owner gives it one (QelQuipu::QelQuipuMap
// does so from its entity).
struct Table : Map {
  // The path, and a process-local writer on the handler named after it,
  // when `local` is set.
  void bindForTest(std::string const& path, bool local = true) {
    path_ = path;
    if (local) impl_ = createDefaultLocalWriter(debugHandler());
  }
  using Map::impl_;
  using Map::notify_;
  using Map::entityNotify_;
};

inline Dovra::Platform::DebugHandler& testHandler() {
  return Dovra::Platform::namedDebugHandler("FrontEndTest");
}

// "<exception kind>: <text>" of what `body` raises, or "no exception".
inline std::string raised(std::function<void()> const& body) {
  try {
    body();
  } catch (Dovra::Exception const& e) {
    return std::string(e.name()) + ": " + e.message();
  } catch (Dovra::AssertException const& e) {
    return std::string("assert: ") + e.what();
  }
  return "no exception";
}

inline Quipu::MapDescriptor descriptor(QuipuType mode, bool localMem, uint32_t maxSize = 100) {
  Quipu::MapDescriptor md;
  md.mode = mode;
  md.localMem = localMem;
  md.maxSize = maxSize;
  return md;
}

// Lines the front end writes to the system log while it lives.
struct SyslogCapture {
  std::vector<std::pair<int, std::string>> lines;
  Quipu::Util::SystemLogSink previous;
  SyslogCapture() {
    previous = Quipu::Util::systemLogSinkIs([this](int p, std::string const& l) { lines.emplace_back(p, l); });
  }
  ~SyslogCapture() { Quipu::Util::systemLogSinkIs(previous); }
};

struct FrontEnd : ::testing::Test {
  TestSupport::TempDir dir{"frontend"};
  SyslogCapture systemLog;  // no test line reaches the machine's log
  std::string const table = "status/groupRecord";

  void SetUp() override {
    Quipu::RootPath::baseDirectoryIs(dir.path());
    Fakes::reset();
  }
  void TearDown() override {
    EventLoop::current().runOnce(0);
    EventLoop::current().manualClockIs(false);
    Quipu::RootPath::baseDirectoryIs("");
    Fakes::reset();
  }
  std::string root() const { return dir.path() + "/" + table; }
  // Publishes a writer id as a writer would.
  void publish(uint32_t fenix) {
    Quipu::RootPath path(testHandler(), table, true);
    SharedMem::FenixFile::write(testHandler(), path.path(), fenix);
  }
  // A table bound the way an owner binds one: path and local writer.
  void bind(Table& t, bool local = true) { t.bindForTest(table, local); }
  static void loopTurn() { EventLoop::current().runOnce(0); }
};

}  // namespace FrontEndTest
