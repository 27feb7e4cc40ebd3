// Quipu::QuipuMap: the handle through which a process uses one shared
// table, as its writer, as a reader, shadow or key shadow of a writer in
// another process, or as a table kept in process memory.
//
// The handle holds no entries. It owns one implementation (Quipu/QuipuBase.h)
// and replaces it as the table's life goes on:
//   - nothing after construction; an owner that binds the table
//     (QelQuipu/QelQuipuMap.h) installs a process-local writer
//     (createDefaultLocalWriter), so the table works before it is opened;
//   - init(md) opens the table once by descriptor (Quipu/MapDescriptor.h):
//       localMem set, any mode  a writer in process memory
//       writer                  the shared writer (Quipu/QuipuWriter.h),
//                               guarded by a Mem::WriterSentry
//       reader, shadow,         the placeholder (Quipu/QuipuBaseDummy.h) and
//       keyshadow               the remount watcher ReaderMounter, which
//                               attaches the real implementation as soon as
//                               the table's "fenix" file names a live writer
//   - attach() puts a reader or shadow in the placeholder's place, detach()
//     puts a placeholder (holding the old implementation) in the reader's;
//   - controlDetach() and cleanupAndDetach() take the table out of service;
//     init may then open it again, in any mode.
//
// API (everything on the thread whose event loop runs the table):
//
//   QuipuMap<Key, Value, Ops> t;      t.entityNotifyIs(callbacks);
//   t.init(md) / t.init(type, localMem, size)
//   t.impl()->write(value, true), lookup, first/next, ...   the current
//                                     implementation, for the table's data
//   t.safeLookup(key, found, copy)    a lookup that turns corruption into
//                                     a detach (readers) and the default
//   QuipuMap::BaseIterator it(&t); it.first(v); it.next(key, v)   a walk
//                                     that ends at corruption
//   t.attach(), detach(), controlDetach(), cleanupAndDetach(), tryAttach()
//   t.notifying(on), yieldTimeIs(s), sampleIs(n)   kept and handed to every
//                                     implementation the table gets
//   t.collectionReadyIs(ready), advertiseCollectionReady()
//   t.corruptionDetected(message)     what readers call on damaged memory
//   t.handleDisconnect()              what a shadow calls when its writer
//                                     connection is lost
//   forwarders with traces: mountStatus, validate, validateFiles, sequence,
//   cleanup, quiesced, clientQuiesced, readerCounters, writerCounters,
//   rootPath, quipuName, fenixId, maxSize, capacity, owner, ...
//
// Readiness. A writer table (and any table with localMem) is ready from
// init; a reader table from each successful attach, and not ready from each
// detach; a shadow from its first full synchronisation. With onReadyFn set
// every ready change goes to it and nothing else happens. An asynchronous
// table without onReadyFn advertises itself at its first ready: the owner's
// callbacks (entityNotify_) replace the do-nothing active ones (notify_) and
// the owner's collection callback runs once. A synchronous table has the
// owner's callbacks active from init.
//
// Opening is all or nothing. Every refusal of init is raised before the
// table changes; an init that fails later (a writer that cannot start, a
// first attach that raises) puts back the implementation, handler, watcher,
// descriptor and callbacks the table had, leaks nothing and leaves the table
// not initialised. Only the environment switch Z7_CHROOT lets a reader
// table whose first attach raised Dovra::InvalidInitializeException open
// anyway (traced at level 0).
//
// Writes made before init are dropped by it: the process-local writer that
// served the table until then, with its entries, goes, and the opened table
// starts from what its own files hold.
//
// Re-entrancy. Implementations call back into the handle from inside their
// own operations (a shadow reports corruption or a lost connection, its
// deliveries reach owner callbacks that may call tryAttach(), notifying(),
// controlDetach() ...). So the handle never destroys an implementation, a
// remount watcher or a debug handler on the spot: replaced ones are
// detached (when still initialised) and freed on the next turn of the
// event loop (or by the destructor), and a lost connection is acted on from
// the event loop, not inside the shadow's connection code. A detach puts
// the placeholder in place before the old implementation stops, so the
// callbacks its flush and its not-ready signal reach find the table
// detached; a mount asked for from there (tryAttach, notifying(true))
// waits for the next loop turn, and is dropped if the table was taken out
// of service meanwhile. The remount watcher attaches after its own detach
// only while it is still the table's watcher: a not-ready callback may let
// the table go (controlDetach) or open it again in another mode.
//
// Corruption. A writer table raises Dovra::CorruptionDetectedException
// "QuipuMap::corruptionDetected() <root> <message>". A reader-mode table
// detaches (the placeholder serves: lookups find nothing, walks end), writes
// the "corruption-detected" marker with the message for the writer (whose
// sentry validates the table and re-formats it when it is damaged, giving
// it a new fenix id), and arms its 60 s retry, so it attaches again, with
// the files validated again, without waiting for anyone to ask.
//
// Tracing goes to the table's debug handler, "Quipu-<path>" from init on;
// a handle used before anybody installed one gets that handler on first
// use. Texts are built only when the handler's level bit is set.
//
// Not thread-safe; no locks, no atomics: a table belongs to one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Dovra/Assert.h"
#include "Dovra/Debug.h"
#include "Dovra/EventLoop.h"
#include "Dovra/Exception.h"
#include "Mem/InotifyMgr.h"
#include "Mem/WatchDescriptor.h"
#include "Mem/WriterLock.h"
#include "Mem/WriterSentry.h"
#include "Quipu/ControlBase.h"
#include "Quipu/MapDescriptor.h"
#include "Quipu/Notify.h"
#include "Quipu/QuipuBase.h"
#include "Quipu/QuipuBaseDummy.h"
#include "Quipu/QuipuWriter.h"
#include "Quipu/ReaderImplementations.h"
#include "Quipu/RootPath.h"
#include "Quipu/Util.h"
#include "SharedMem/FenixFile.h"

namespace Quipu {

template <typename Key, typename Value, typename OpsT = Ops<Key, Value>,
          template <typename> class Impls = ReaderImplementations>
class QuipuMap : public ControlBase, public Mem::WriterSentry::Notifiee {
 public:
  using KeyType = Key;
  using ValueType = Value;
  using OpsType = OpsT;
  using Impl = QuipuBase<Key, Value, OpsT>;
  using Placeholder = QuipuBaseDummy<Key, Value, OpsT>;
  using SharedWriter = QuipuWriter<Key, Value, OpsT>;
  using LocalWriter = QuipuTemporary<Key, Value, OpsT>;
  using NotifySet = Notify<Key, Value>;
  using Implementations = Impls<QuipuMap>;
  class ReaderMounter;
  class BaseIterator;

  QuipuMap() = default;
  ~QuipuMap() override;
  QuipuMap(QuipuMap const&) = delete;
  QuipuMap& operator=(QuipuMap const&) = delete;

  // ------------------------------------------------------------ opening

  void init(MapDescriptor const& md) override;
  void init(QuipuType type, bool localMem, unsigned size) override;
  bool initialized() const override { return initialized_; }
  // A new, initialised process-local writer of this table on `handler`,
  // for the caller to install.
  std::unique_ptr<Impl> createDefaultLocalWriter(Dovra::Platform::DebugHandler& handler) const;

  // ------------------------------------------------------------ attach and detach

  void attach();
  void detach();
  void controlDetach() override;
  void cleanupAndDetach() override;
  void tryAttach() const override;
  // A shadow lost its connection to the writer: the remount decision runs
  // on the next turn of the event loop (shadow and keyshadow modes only).
  void handleDisconnect();

  // ------------------------------------------------------------ readiness and corruption

  void notifying(bool on) const override;
  void yieldTimeIs(double const& seconds) const override;
  void sampleIs(unsigned count) const override;
  void collectionReadyIs(bool ready);
  void advertiseCollectionReady() override;
  void corruptionDetected(std::string const& message);
  Value const& safeLookup(Key const& key, bool& found, void* copy) const;

  // ------------------------------------------------------------ forwarders

  uint32_t mountStatus() const override;
  bool validate() override;
  bool validateFiles() override;
  uint64_t sequence() const override;
  void cleanup() override;
  bool quiesced() const override;
  bool clientQuiesced(std::string const& readerName) const override;
  ReaderCounters readerCounters() const override;
  Writer::Counters writerCounters() const override;
  void validateVersionAnchor() const override { impl()->validateVersionAnchor(); }
  Mem::CacheVersionAnchor getCacheVersionAnchor() const override { return impl()->getCacheVersionAnchor(); }
  bool compareVersionAnchor(Mem::CacheVersionAnchor const& anchor) const override {
    return getCacheVersionAnchor() == anchor;
  }
  std::string rootPath() const override { return impl_ ? impl_->rootPath().path() : std::string(); }
  std::string quipuName() const override { return impl()->quipuName(); }
  SharedMem::FenixId fenixId() const override { return impl()->fenixId(); }
  uint32_t maxSize() const override { return impl()->maxSize(); }
  uint32_t capacity() const override { return impl()->capacity(); }
  QuipuType mode() const override { return md_.mode; }
  std::string owner() const override;
  std::string classType() const override { return std::string(); }
  // Writer sentry: the table failed validation after a reader's report.
  void reformat() override;

  // ------------------------------------------------------------ parts

  // The current implementation (asserts that there is one).
  Impl* impl() const {
    DOVRA_ASSERT(nullptr, impl_ != nullptr, "QuipuMap::impl() " << path_ << " has no implementation");
    return impl_.get();
  }
  // The table's debug handler; a default one is made when none is installed.
  Dovra::Platform::DebugHandler& debugHandler() const;
  std::string const& path() const { return path_; }
  std::string const& tableName() const { return tableName_; }
  OpsT const& ops() const { return ops_; }
  MapDescriptor const& descriptor() const { return md_; }
  bool advertised() const { return advertised_; }
  bool notifyingEnabled() const { return notifying_; }
  double yieldTime() const { return yieldTime_; }
  uint32_t sample() const { return sample_; }
  // The active callbacks (those readers and shadows call) and the owner's.
  NotifySet const& notifySet() const { return notify_; }
  NotifySet const& entityNotifySet() const { return entityNotify_; }
  // Installs the owner's callbacks (Quipu/Notify.h; empty members become
  // do-nothing ones). They become active at init (synchronous) or at the
  // advertisement.
  void entityNotifyIs(NotifySet callbacks) { entityNotify_ = filled(std::move(callbacks)); }
  // The remount watcher or writer sentry, null when none.
  Mem::InotifyMgr::Watcher* watcher() const { return watcher_.get(); }
  ReaderMounter* mounter() const { return dynamic_cast<ReaderMounter*>(watcher_.get()); }
  // Implementations, watchers and handlers replaced but not yet freed.
  size_t retiredCount() const { return retired_.count(); }

 protected:
  // Things the handle replaced: freed together on the next turn of the
  // event loop (implementations, then watchers, then handlers), or by the
  // handle's destructor.
  class Retired : public Dovra::Platform::CallbackHandler {
   public:
    ~Retired() override;
    void impl(std::unique_ptr<Impl> impl);
    void watcher(std::unique_ptr<Mem::InotifyMgr::Watcher> watcher);
    void handler(std::unique_ptr<Dovra::Platform::DebugHandler> handler);
    void callback() override { freeAll(); }
    void freeAll();
    size_t count() const { return impls_.size() + watchers_.size() + handlers_.size(); }

   private:
    void schedule();
    std::vector<std::unique_ptr<Impl>> impls_;
    std::vector<std::unique_ptr<Mem::InotifyMgr::Watcher>> watchers_;
    std::vector<std::unique_ptr<Dovra::Platform::DebugHandler>> handlers_;
    std::shared_ptr<Dovra::Platform::CallbackControl> control_;
  };

  // A remount decision taken on the next loop turn, as the event `event`
  // of the table's remount watcher (none when the table has no remount
  // watcher by then): a lost connection, and a mount asked for while the
  // table was detaching.
  class DeferredRemount : public Dovra::Platform::CallbackHandler {
   public:
    DeferredRemount(QuipuMap& table, char const* event) : table_(table), event_(event) {}
    ~DeferredRemount() override { control_.reset(); }
    void schedule();
    void callback() override;

   private:
    QuipuMap& table_;
    char const* event_;
    std::shared_ptr<Dovra::Platform::CallbackControl> control_;
  };

  // What init replaces, kept until the new state stands.
  struct Previous {
    std::unique_ptr<Impl> impl;
    std::unique_ptr<Dovra::Platform::DebugHandler> handler;
    std::unique_ptr<Mem::InotifyMgr::Watcher> watcher;
    MapDescriptor md;
    NotifySet notify;
    bool advertised = false;
  };

  // Steps of init after its checks: builds and installs the implementation
  // for `md` under path_, all or nothing. Also re-opens a table elsewhere.
  void open(MapDescriptor const& md);
  Previous install(MapDescriptor const& md, std::unique_ptr<Impl> impl,
                   std::unique_ptr<Dovra::Platform::DebugHandler> handler);
  void restore(Previous previous);
  void retire(Previous previous);
  void retireImpl(std::unique_ptr<Impl> impl);
  void retireWatcher(std::unique_ptr<Mem::InotifyMgr::Watcher> watcher);
  void checkDescriptor(MapDescriptor const& md) const;
  uint32_t shadowFlags() const;
  static NotifySet filled(NotifySet set);
  // corruptionDetected for the const operations that meet corruption.
  void reportCorruption(std::string const& message) const {
    const_cast<QuipuMap*>(this)->corruptionDetected(message);
  }

  std::string path_;
  NotifySet notify_;
  NotifySet entityNotify_;
  std::string tracePrefix_ = "Quipu";
  mutable std::unique_ptr<Dovra::Platform::DebugHandler> debugHandler_;
  OpsT ops_;
  std::string tableName_;
  std::unique_ptr<Impl> impl_;
  bool initialized_ = false;
  bool advertised_ = false;
  std::unique_ptr<Mem::InotifyMgr::Watcher> watcher_;
  MapDescriptor md_;
  mutable bool notifying_ = true;
  mutable double yieldTime_ = 0.05;
  mutable uint32_t sample_ = 8;
  Value value_{};
  Retired retired_;
  // Set while detach() runs: the old implementation's flush and the
  // not-ready signal reach owner callbacks, and a mount they ask for waits
  // for the next loop turn (attachAfterDetach_).
  bool detaching_ = false;
  // Counts the openings by init, so that a detach can tell whether a
  // callback opened the table anew meanwhile.
  uint32_t openings_ = 0;
  DeferredRemount disconnect_{*this, "QuipuMap::handleDisconnect()"};
  DeferredRemount attachAfterDetach_{*this, "QuipuMap::detach() done"};
};

// ==================================================================== ReaderMounter

// Keeps a reader, shadow or key-shadow table attached to the current
// incarnation of its writer. It watches the table's "fenix" file (through
// Mem::WatchDescriptor::Reader) and runs one decision for every event it is
// told of: the watch's, init's, tryAttach's, enabled notifications, a lost
// shadow connection, its own 60 s retry timer. With F the writer id in the
// fenix file and M the id of the incarnation the table is attached to (0
// while the placeholder serves):
//
//   F == M == 0                                   nothing
//   F == M != 0, reader, or shadow connected      nothing
//   F == M != 0, shadow not connected             attach (reconnect)
//   F != 0, M == 0                                attach
//   F != M, M != 0                                detach, attach
//
// The attach after a detach runs only while this is still the table's
// watcher: the detach's not-ready signal may have let the table go or
// opened it again. An exception from the decision (an owner callback that
// raised) passes to the caller, with the retry timer armed first when the
// table is left not fully attached.
//
// Events named "corruption-detected" only count. While the client has
// notifications off on an advertised table, events that find the writer id
// unchanged only count; a changed id still remounts, so the table never
// stays on an old incarnation's files.
//
// Afterwards, while the table is not fully attached (a reader attached, a
// shadow connected), the retry timer is armed for 60 s; once it is, the
// timer is cancelled, except for a plain reader whose fenix watch is not
// working, which keeps retrying every 60 s since nothing else would tell it
// that the writer restarted. A retry that attaches the table writes
// "CANARY: <handler> ReaderMounter::timeout() remounted after <n> timeouts"
// to the system log.
template <typename Key, typename Value, typename OpsT, template <typename> class Impls>
class QuipuMap<Key, Value, OpsT, Impls>::ReaderMounter : public Mem::InotifyMgr::Watcher,
                                                        public Dovra::Platform::TimeoutHandler {
 public:
  static constexpr double RETRY_SECONDS = 60.0;

  explicit ReaderMounter(QuipuMap& table);
  ~ReaderMounter() override { timer_.reset(); }

  void notify(std::string const& eventName, unsigned int) override;
  uint32_t remountTimeouts() const override { return remountTimeouts_; }
  void timeout() override;

  bool fullyAttached() const;
  // Arms the retry timer (the table detached itself after corruption).
  void retryLater() {
    if (!retired_) armTimer();
  }
  // Stops every further action (the table let this watcher go).
  void shutDown() {
    retired_ = true;
    timer_.reset();
  }
  bool timerArmed() const { return timer_ && timer_->armed(); }
  Mem::WatchDescriptor::Reader const& watch() const { return watch_; }

 private:
  void armTimer();
  bool shadowMode() const {
    return table_.md_.mode == QuipuType::shadow || table_.md_.mode == QuipuType::keyshadow;
  }
  uint32_t status() const { return static_cast<uint32_t>(table_.impl()->mountStatus()); }

  QuipuMap& table_;
  uint32_t remountTimeouts_ = 0;
  std::shared_ptr<Dovra::Platform::TimerControl> timer_;
  Mem::WatchDescriptor::Reader watch_;
  bool retired_ = false;
};

// ==================================================================== BaseIterator

// A walk over the current implementation that ends, instead of raising, when
// the table reports corruption (the table is told, and detaches in the
// reader modes; in writer mode the table's exception passes).
template <typename Key, typename Value, typename OpsT, template <typename> class Impls>
class QuipuMap<Key, Value, OpsT, Impls>::BaseIterator {
 public:
  explicit BaseIterator(QuipuMap const* table) : table_(table) {}

  bool first(Value& value) const { return step([&] { return table_->impl()->first(value, hint_); }); }
  bool next(Key const& key, Value& value) const {
    return step([&] { return table_->impl()->next(key, value, hint_); });
  }
  QuipuMap const* table() const { return table_; }
  IterHint const& hint() const { return hint_; }

 private:
  template <typename F>
  bool step(F const& f) const {
    try {
      return f();
    } catch (Dovra::CorruptionDetectedException const& e) {
      table_->reportCorruption(e.msg());
      return false;
    }
  }

  QuipuMap const* table_;
  mutable IterHint hint_;
};

// ==================================================================== opening

template <typename K, typename V, typename O, template <typename> class I>
QuipuMap<K, V, O, I>::~QuipuMap() {
  if (debugHandler_) DOVRA_TRACE(*debugHandler_, 2, "QuipuMap::~QuipuMap() deleting state");
  if (auto* m = mounter()) m->shutDown();
  watcher_.reset();
  impl_.reset();
  retired_.freeAll();
  debugHandler_.reset();
}

template <typename K, typename V, typename O, template <typename> class I>
Dovra::Platform::DebugHandler& QuipuMap<K, V, O, I>::debugHandler() const {
  if (!debugHandler_) {
    debugHandler_ = Dovra::Platform::getDebugHandler(Util::traceHandleName(path_, tracePrefix_, false));
  }
  return *debugHandler_;
}

template <typename K, typename V, typename O, template <typename> class I>
void QuipuMap<K, V, O, I>::init(QuipuType type, bool localMem, unsigned size) {
  MapDescriptor md;
  md.mode = type;
  md.localMem = localMem;
  md.maxSize = size;
  init(md);
}

template <typename K, typename V, typename O, template <typename> class I>
void QuipuMap<K, V, O, I>::checkDescriptor(MapDescriptor const& md) const {
  if (md.useHeap && !md.localMem) {
    throw Dovra::InvalidInitializeException(
        "QuipuMap::init() cannot initialize collection " + path_ + " heap allocation in non-local mode not allowed",
        true);
  }
  if (md.mode == QuipuType::writer && md.maxSize == 0) {
    throw Dovra::InvalidInitializeException(
        "QuipuMap::init() 0 is not a valid initialization size for collection " + path_ + " in writer mode", true);
  }
  if (md.onReadyFn && !md.asynchronous) {
    throw Dovra::InvalidInitializeException("QuipuMap::init() onReadyFn specified in synchronous mode", true);
  }
  DOVRA_ASSERT(nullptr, !(md.asynchronous && !notifying_),
               "QuipuMap::init() notifications unexpectedly disabled prior "
                   << " to initialization with asynchronous mode");
  DOVRA_ASSERT(nullptr, md.localMem || static_cast<uint32_t>(md.mode) <= static_cast<uint32_t>(QuipuType::keyshadow),
               "QuipuMap::init() not a valid reader type:" << md.mode);
}

template <typename K, typename V, typename O, template <typename> class I>
void QuipuMap<K, V, O, I>::init(MapDescriptor const& md) {
  Dovra::Platform::DebugHandler& h = debugHandler();
  DOVRA_TRACE(h, 1, "QuipuMap::init() name:" << path_ << " " << md);
  if (initialized_) {
    std::ostringstream text;
    text << "QuipuMap::init() name:" << path_ << " already initialized with " << md_;
    if (md_ == md) {
      DOVRA_TRACE(h, 1, text.str());
      return;
    }
    throw Dovra::InvalidInitializeException(text.str(), true);
  }
  checkDescriptor(md);
  open(md);
}

template <typename K, typename V, typename O, template <typename> class I>
void QuipuMap<K, V, O, I>::open(MapDescriptor const& md) {
  ++openings_;
  auto handler = Dovra::Platform::getDebugHandler(Util::traceHandleName(path_, tracePrefix_, false));
  if (md.localMem || md.mode == QuipuType::writer) {
    // The writer starts before anything of the table changes: a writer that
    // cannot start leaves the table as it was.
    auto writer = std::make_unique<SharedWriter>(*handler, path_, ops_, classType(), md.localMem, md.maxSize,
                                           md.fixedCapacity, md.shrinkSlots, md.pruneConquer, md.useHeap,
                                           md.heapCheckEnabled);
    if (!writer->initialize()) {
      throw Dovra::InvalidInitializeException("QuipuMap::init() failed to initialize collection" + path_, true);
    }
    retire(install(md, std::move(writer), std::move(handler)));
    if (!md.localMem) {
      watcher_ = std::make_unique<Mem::WriterSentry>(*debugHandler_, *this, impl_->rootPath());
      watcher_->notify("QuipuMap::init()", 0);
    }
  } else {
    // The remount watcher's first decision may attach at once, so the
    // placeholder, descriptor and handler are in place before it runs; a
    // failure puts the previous ones back.
    auto placeholder = std::make_unique<Placeholder>(*handler, path_, ops_, nullptr, false);
    Previous previous = install(md, std::move(placeholder), std::move(handler));
    Mem::InotifyMgr::Watcher* opened = nullptr;
    try {
      watcher_ = std::make_unique<ReaderMounter>(*this);
      opened = watcher_.get();
      watcher_->notify("QuipuMap::init()", 0);
    } catch (Dovra::InvalidInitializeException const& e) {
      if (std::getenv("Z7_CHROOT") == nullptr) {
        restore(std::move(previous));
        throw;
      }
      DOVRA_TRACE(debugHandler(), 0,
                  "QuipuMap::init() " << path_ << " Z7_CHROOT is set, opening anyway after: " << e.msg());
    } catch (...) {
      restore(std::move(previous));
      throw;
    }
    retire(std::move(previous));
    if (watcher_.get() != opened) {
      // A callback of the first attach took the table out of service.
      DOVRA_TRACE(debugHandler(), 1, "QuipuMap::init() " << path_ << " taken out of service while opening");
      return;
    }
  }
  impl_->sampleIs(sample_);
  initialized_ = true;
  // A table kept in process memory is complete from the start, whatever
  // its mode says.
  if (md_.mode == QuipuType::writer || md_.localMem) collectionReadyIs(true);
}

template <typename K, typename V, typename O, template <typename> class I>
typename QuipuMap<K, V, O, I>::Previous QuipuMap<K, V, O, I>::install(
    MapDescriptor const& md, std::unique_ptr<Impl> impl, std::unique_ptr<Dovra::Platform::DebugHandler> handler) {
  Previous previous{std::move(impl_), std::move(debugHandler_), std::move(watcher_), md_, notify_, advertised_};
  md_ = md;
  advertised_ = !md.asynchronous;
  notify_ = md.asynchronous ? NotifySet() : filled(entityNotify_);
  impl_ = std::move(impl);
  debugHandler_ = std::move(handler);
  return previous;
}

template <typename K, typename V, typename O, template <typename> class I>
void QuipuMap<K, V, O, I>::restore(Previous previous) {
  retireWatcher(std::move(watcher_));
  retireImpl(std::move(impl_));
  retired_.handler(std::move(debugHandler_));
  impl_ = std::move(previous.impl);
  debugHandler_ = std::move(previous.handler);
  watcher_ = std::move(previous.watcher);
  md_ = std::move(previous.md);
  notify_ = std::move(previous.notify);
  advertised_ = previous.advertised;
}

template <typename K, typename V, typename O, template <typename> class I>
void QuipuMap<K, V, O, I>::retire(Previous previous) {
  retireWatcher(std::move(previous.watcher));
  retireImpl(std::move(previous.impl));
  retired_.handler(std::move(previous.handler));
}

template <typename K, typename V, typename O, template <typename> class I>
void QuipuMap<K, V, O, I>::retireImpl(std::unique_ptr<Impl> impl) {
  if (!impl) return;
  // A replaced implementation stops its work now (it may still be on the
  // stack, so it is freed later).
  if (impl->isInitialized()) impl->detach();
  retired_.impl(std::move(impl));
}

template <typename K, typename V, typename O, template <typename> class I>
void QuipuMap<K, V, O, I>::retireWatcher(std::unique_ptr<Mem::InotifyMgr::Watcher> watcher) {
  if (!watcher) return;
  if (auto* m = dynamic_cast<ReaderMounter*>(watcher.get())) m->shutDown();
  retired_.watcher(std::move(watcher));
}

template <typename K, typename V, typename O, template <typename> class I>
std::unique_ptr<typename QuipuMap<K, V, O, I>::Impl> QuipuMap<K, V, O, I>::createDefaultLocalWriter(
    Dovra::Platform::DebugHandler& handler) const {
  auto writer = std::make_unique<LocalWriter>(handler, path_, ops_);
  if (!writer->initialize()) {
    DOVRA_FAIL(nullptr, "QuipuMap::createDefaultLocalWriter(): unable to initialize local QuipuTemporary");
  }
  return writer;
}

template <typename K, typename V, typename O, template <typename> class I>
typename QuipuMap<K, V, O, I>::NotifySet QuipuMap<K, V, O, I>::filled(NotifySet set) {
  // Building a set turns empty members into do-nothing ones.
  return NotifySet(std::move(set.collection), std::move(set.valueChanged), std::move(set.keyChanged),
                   std::move(set.keyRemoved));
}

// ==================================================================== retired things

template <typename K, typename V, typename O, template <typename> class I>
QuipuMap<K, V, O, I>::Retired::~Retired() {
  control_.reset();
  freeAll();
}

template <typename K, typename V, typename O, template <typename> class I>
void QuipuMap<K, V, O, I>::Retired::schedule() {
  if (!control_) control_ = Dovra::Platform::getCallbackControl(this);
  control_->schedule();
}

template <typename K, typename V, typename O, template <typename> class I>
void QuipuMap<K, V, O, I>::Retired::impl(std::unique_ptr<Impl> impl) {
  if (!impl) return;
  impls_.push_back(std::move(impl));
  schedule();
}

template <typename K, typename V, typename O, template <typename> class I>
void QuipuMap<K, V, O, I>::Retired::watcher(std::unique_ptr<Mem::InotifyMgr::Watcher> watcher) {
  if (!watcher) return;
  watchers_.push_back(std::move(watcher));
  schedule();
}

template <typename K, typename V, typename O, template <typename> class I>
void QuipuMap<K, V, O, I>::Retired::handler(std::unique_ptr<Dovra::Platform::DebugHandler> handler) {
  if (!handler) return;
  handlers_.push_back(std::move(handler));
  schedule();
}

template <typename K, typename V, typename O, template <typename> class I>
void QuipuMap<K, V, O, I>::Retired::freeAll() {
  // Taken out first: a destructor that retires more does not disturb the walk.
  auto impls = std::move(impls_);
  auto watchers = std::move(watchers_);
  auto handlers = std::move(handlers_);
  impls_.clear();
  watchers_.clear();
  handlers_.clear();
  impls.clear();
  watchers.clear();
  handlers.clear();
}

template <typename K, typename V, typename O, template <typename> class I>
void QuipuMap<K, V, O, I>::DeferredRemount::schedule() {
  if (!control_) control_ = Dovra::Platform::getCallbackControl(this);
  control_->schedule();
}

template <typename K, typename V, typename O, template <typename> class I>
void QuipuMap<K, V, O, I>::DeferredRemount::callback() {
  if (auto* m = table_.mounter()) m->notify(event_, 0);
}

// ==================================================================== attach and detach

template <typename K, typename V, typename O, template <typename> class I>
uint32_t QuipuMap<K, V, O, I>::shadowFlags() const {
  return (md_.mode == QuipuType::keyshadow ? 1u : 0u) | (md_.asynchronous ? 2u : 0u) | (md_.notifyFlush ? 4u : 0u);
}

template <typename K, typename V, typename O, template <typename> class I>
void QuipuMap<K, V, O, I>::attach() {
  Dovra::Platform::DebugHandler& h = debugHandler();
  // A table kept in process memory is a writer whatever its mode says.
  if (md_.mode == QuipuType::writer || md_.localMem) {
    DOVRA_FAIL(nullptr, "QuipuMap::attach() invoked for a writer");
  }
  if (detaching_) {
    // Asked for from inside the detach (an owner callback of the flush or
    // of the not-ready signal): the implementation being detached may be
    // the one an attach would re-initialise, under its own flush.
    DOVRA_TRACE(h, 2, "QuipuMap::attach() " << rootPath() << " is detaching, attaching from the event loop");
    attachAfterDetach_.schedule();
    return;
  }
  // `kept` goes back in place when the attach fails; on success it is
  // retired. A reconnect keeps the shadow installed and holds a stand-by
  // placeholder instead.
  std::unique_ptr<Impl> kept;
  QuipuType const current = impl()->type();
  if (md_.mode == QuipuType::reader) {
    auto fresh = Implementations::newReader(*this);
    kept = std::move(impl_);
    impl_ = std::move(fresh);
  } else if (current == QuipuType::shadow || current == QuipuType::keyshadow) {
    kept = std::make_unique<Placeholder>(h, path_, ops_, nullptr, false);
  } else {
    auto fresh = Implementations::newShadow(*this, shadowFlags());
    kept = std::move(impl_);
    impl_ = std::move(fresh);
  }
  Impl* const attaching = impl_.get();
  DOVRA_TRACE(h, 2, "QuipuMap::attach() attempting to attach " << attaching->rootPath() << " as " << md_.mode);
  bool ok = false;
  try {
    attaching->yieldTimeIs(yieldTime_);
    attaching->sampleIs(sample_);
    attaching->notifying(notifying_);
    ok = attaching->initialize();
  } catch (...) {
    // The previous implementation serves again; the new one is freed.
    if (impl_.get() == attaching) {
      retireImpl(std::move(impl_));
      impl_ = std::move(kept);
    } else {
      retireImpl(std::move(kept));
    }
    throw;
  }
  if (impl_.get() != attaching) {
    // The implementation detached itself while it initialised (it found
    // corruption): the placeholder now holding it stays.
    DOVRA_TRACE(h, 1, "QuipuMap::attach() " << rootPath() << " detached while initializing");
    retireImpl(std::move(kept));
    return;
  }
  if (!ok) {
    DOVRA_TRACE(h, 1, "QuipuMap::attach() initialize failed for " << attaching->rootPath());
    retireImpl(std::move(impl_));
    impl_ = std::move(kept);
    return;
  }
  DOVRA_TRACE(h, 2, "QuipuMap::attach() successful");
  retireImpl(std::move(kept));
  if (impl_->type() == QuipuType::reader) collectionReadyIs(true);
}

template <typename K, typename V, typename O, template <typename> class I>
void QuipuMap<K, V, O, I>::detach() {
  Dovra::Platform::DebugHandler& h = debugHandler();
  DOVRA_TRACE(h, 1, "QuipuMap::detach() " << rootPath());
  if (detaching_) {
    // From a callback of this detach: it is under way already.
    DOVRA_TRACE(h, 5, "QuipuMap::detach() " << rootPath() << " already detaching");
    return;
  }
  Impl* const old = impl();
  // The placeholder serves before the old implementation stops: its detach
  // (a shadow's flush reports every key) and the not-ready signal reach
  // owner callbacks, which then find the table detached, and whatever they
  // ask of it reaches the placeholder, never the implementation that is
  // stopping. A mount they ask for runs from the event loop.
  auto placeholder = std::make_unique<Placeholder>(h, path_, ops_, old, false);
  (void)impl_.release();  // now owned by the placeholder
  impl_ = std::move(placeholder);
  uint32_t const opening = openings_;
  detaching_ = true;
  try {
    old->detach();
    // Not told to a table that a callback opened anew meanwhile.
    if (openings_ == opening) collectionReadyIs(false);
  } catch (...) {
    detaching_ = false;
    throw;
  }
  detaching_ = false;
}

template <typename K, typename V, typename O, template <typename> class I>
void QuipuMap<K, V, O, I>::controlDetach() {
  detach();
  retireWatcher(std::move(watcher_));
  initialized_ = false;
}

template <typename K, typename V, typename O, template <typename> class I>
void QuipuMap<K, V, O, I>::cleanupAndDetach() {
  DOVRA_TRACE(debugHandler(), 5, "QuipuMap::cleanupAndDetach() " << impl()->rootPath());
  if (!initialized_) {
    DOVRA_FAIL(nullptr, "QuipuMap::cleanupAndDetach() "
                            << "trying to cleanup uninitialized quipu. "
                            << "initialized_:" << initialized_);
  }
  cleanup();
  controlDetach();
}

template <typename K, typename V, typename O, template <typename> class I>
void QuipuMap<K, V, O, I>::tryAttach() const {
  Dovra::Platform::DebugHandler& h = debugHandler();
  DOVRA_TRACE(h, 5, "QuipuMap::tryAttach() " << impl()->rootPath());
  if (!watcher_ || mode() == QuipuType::writer) return;
  int status = impl()->mountStatus();
  if (status != 0) {
    DOVRA_TRACE(h, 5, "QuipuMap::tryAttach() " << impl()->rootPath() << " is already mounted, mountStatus:" << status);
    return;
  }
  watcher_->notify("tryAttach", 0);
  status = impl()->mountStatus();
  if (status == 0) return;
  std::ostringstream line;
  line << "CANARY: mounted " << impl()->rootPath() << " mountStatus:" << status;
  Util::systemLog(line.str());
  DOVRA_TRACE(h, 1, "QuipuMap::tryAttach() " << line.str());
}

template <typename K, typename V, typename O, template <typename> class I>
void QuipuMap<K, V, O, I>::handleDisconnect() {
  if (md_.mode != QuipuType::shadow && md_.mode != QuipuType::keyshadow) {
    DOVRA_FAIL(nullptr, "ReaderMounter::handleDisconnect() wrong type:" << md_.mode);
  }
  DOVRA_TRACE(debugHandler(), 1, "QuipuMap::handleDisconnect()");
  disconnect_.schedule();
}

// ==================================================================== readiness

template <typename K, typename V, typename O, template <typename> class I>
void QuipuMap<K, V, O, I>::notifying(bool on) const {
  DOVRA_TRACE(debugHandler(), 5, "QuipuMap::notifying() " << impl()->rootPath() << " notifying:" << on);
  if (initialized_ && !advertised_) {
    DOVRA_FAIL(nullptr, "QuipuMap::notifying() not allowed at this time, initialized:" << initialized_
                                                                                       << " advertised:" << advertised_);
  }
  notifying_ = on;
  impl()->notifying(on);
  if (on && watcher_) watcher_->notify("Notifications enabled", 0);
}

template <typename K, typename V, typename O, template <typename> class I>
void QuipuMap<K, V, O, I>::yieldTimeIs(double const& seconds) const {
  DOVRA_TRACE(debugHandler(), 5, "QuipuMap::yieldTimeIs() " << impl()->rootPath() << " yieldTime:" << seconds);
  yieldTime_ = seconds;
  impl()->yieldTimeIs(seconds);
}

template <typename K, typename V, typename O, template <typename> class I>
void QuipuMap<K, V, O, I>::sampleIs(unsigned count) const {
  DOVRA_TRACE(debugHandler(), 5, "QuipuMap::sampleIs() " << impl()->rootPath() << " sample:" << count);
  sample_ = count;
  impl()->sampleIs(count);
}

template <typename K, typename V, typename O, template <typename> class I>
void QuipuMap<K, V, O, I>::collectionReadyIs(bool ready) {
  DOVRA_TRACE(debugHandler(), 5, "QuipuMap::collectionReadyIs() ready:" << ready << " notifying:" << notifying_);
  if (md_.onReadyFn) {
    auto const onReady = md_.onReadyFn;
    onReady(this, ready);
    return;
  }
  if (md_.asynchronous && ready && !advertised_) advertiseCollectionReady();
}

template <typename K, typename V, typename O, template <typename> class I>
void QuipuMap<K, V, O, I>::advertiseCollectionReady() {
  DOVRA_TRACE(debugHandler(), 1, "QuipuMap::advertiseCollectionReady()");
  if (!md_.asynchronous) DOVRA_FAIL(nullptr, "QuipuMap::advertiseCollectionReady() in synchronous mode");
  if (advertised_) DOVRA_FAIL(nullptr, "QuipuMap::advertiseCollectionReady() collection already advertised");
  if (!notifying_) DOVRA_FAIL(nullptr, "QuipuMap::advertiseCollectionReady() notifications unexpectedly disabled");
  advertised_ = true;
  NotifySet const owner = filled(entityNotify_);
  notify_.collection = owner.collection;
  notify_.valueChanged = owner.valueChanged;
  notify_.keyChanged = owner.keyChanged;
  notify_.keyRemoved = owner.keyRemoved;
  // A copy: the callback may replace the set while it runs.
  auto const collection = notify_.collection;
  collection();
}

// ==================================================================== corruption

template <typename K, typename V, typename O, template <typename> class I>
void QuipuMap<K, V, O, I>::corruptionDetected(std::string const& message) {
  Dovra::Platform::DebugHandler& h = debugHandler();
  std::string const text = "QuipuMap::corruptionDetected() " + rootPath() + " " + message;
  DOVRA_TRACE(h, 1, text);
  if (md_.mode == QuipuType::writer) throw Dovra::CorruptionDetectedException(text, true);
  detach();
  Util::writeCorruptionFile(h, rootPath(), message);
  // The table attaches again, with its files validated again, by itself.
  if (auto* m = mounter()) m->retryLater();
}

template <typename K, typename V, typename O, template <typename> class I>
V const& QuipuMap<K, V, O, I>::safeLookup(K const& key, bool& found, void* copy) const {
  try {
    return *impl()->lookup(key, found, copy);
  } catch (Dovra::CorruptionDetectedException const& e) {
    reportCorruption(e.msg());
    return ops_.defaultValue();
  }
}

template <typename K, typename V, typename O, template <typename> class I>
void QuipuMap<K, V, O, I>::reformat() {
  Dovra::Platform::DebugHandler& h = debugHandler();
  if (!initialized_ || md_.localMem || md_.mode != QuipuType::writer) return;
  DOVRA_TRACE(h, 1, "QuipuMap::reformat() " << rootPath() << " failed validation after a reader's report");
  // Attaching again re-formats the files the validator refuses, under a new
  // instance number, and removes the marker.
  Impl* const writer = impl();
  writer->detach();
  try {
    writer->initialize();
  } catch (Dovra::Exception const& e) {
    // A writer that cannot start again serves as a placeholder: writes are
    // refused instead of reaching unmapped files.
    DOVRA_TRACE(h, 0, "QuipuMap::reformat() " << rootPath() << " cannot start again: " << e.msg());
    detach();
    throw;
  }
}

// ==================================================================== forwarders

template <typename K, typename V, typename O, template <typename> class I>
uint32_t QuipuMap<K, V, O, I>::mountStatus() const {
  DOVRA_TRACE(debugHandler(), 5, "QuipuMap::mountStatus() " << impl()->rootPath());
  return static_cast<uint32_t>(impl()->mountStatus());
}

template <typename K, typename V, typename O, template <typename> class I>
bool QuipuMap<K, V, O, I>::validate() {
  DOVRA_TRACE(debugHandler(), 5, "QuipuMap::validate() " << impl()->rootPath());
  return impl()->validate();
}

template <typename K, typename V, typename O, template <typename> class I>
bool QuipuMap<K, V, O, I>::validateFiles() {
  DOVRA_TRACE(debugHandler(), 5, "QuipuMap::validateFiles() " << impl()->rootPath());
  return impl()->validateFiles();
}

template <typename K, typename V, typename O, template <typename> class I>
uint64_t QuipuMap<K, V, O, I>::sequence() const {
  DOVRA_TRACE(debugHandler(), 5, "QuipuMap::sequence() " << impl()->rootPath());
  return impl()->sequence();
}

template <typename K, typename V, typename O, template <typename> class I>
void QuipuMap<K, V, O, I>::cleanup() {
  DOVRA_TRACE(debugHandler(), 5, "QuipuMap::cleanup() " << impl()->rootPath());
  impl()->cleanup();
}

template <typename K, typename V, typename O, template <typename> class I>
bool QuipuMap<K, V, O, I>::quiesced() const {
  DOVRA_TRACE(debugHandler(), 5, "QuipuMap::quiesced() " << impl()->rootPath() << " type:" << impl()->type());
  return impl()->quiesced();
}

template <typename K, typename V, typename O, template <typename> class I>
bool QuipuMap<K, V, O, I>::clientQuiesced(std::string const& readerName) const {
  DOVRA_TRACE(debugHandler(), 5,
              "QuipuMap::clientQuiesced() " << impl()->rootPath() << " readerName:" << readerName);
  return impl()->clientQuiesced(readerName);
}

template <typename K, typename V, typename O, template <typename> class I>
ReaderCounters QuipuMap<K, V, O, I>::readerCounters() const {
  ReaderCounters counters = impl()->readerCounters();
  if (watcher_) {
    counters.mounterEvents = watcher_->eventCount();
    counters.remountTimeouts = watcher_->remountTimeouts();
  }
  return counters;
}

template <typename K, typename V, typename O, template <typename> class I>
Writer::Counters QuipuMap<K, V, O, I>::writerCounters() const {
  Writer::Counters counters = impl()->writerCounters();
  if (watcher_) counters.writerSentryCount = watcher_->eventCount();
  return counters;
}

template <typename K, typename V, typename O, template <typename> class I>
std::string QuipuMap<K, V, O, I>::owner() const {
  std::string text;
  pid_t const pid = Mem::WriterLock::readOwnerPid(debugHandler(), impl()->rootPath(), "quipu", text);
  return text + ":" + std::to_string(pid);
}

// ==================================================================== ReaderMounter

template <typename K, typename V, typename O, template <typename> class I>
QuipuMap<K, V, O, I>::ReaderMounter::ReaderMounter(QuipuMap& table)
    : Mem::InotifyMgr::Watcher(table.debugHandler()),
      table_(table),
      watch_(table.debugHandler(), table.rootPath() + "/" + SharedMem::FenixFile::NAME, this) {
  if (!watch_.initialize()) {
    DOVRA_TRACE(debugHandler(), 1, "ReaderMounter::ReaderMounter() failed to initialize watch, try to recompute path");
    (void)watch_.recomputePath(false, "");
  }
}

template <typename K, typename V, typename O, template <typename> class I>
bool QuipuMap<K, V, O, I>::ReaderMounter::fullyAttached() const {
  return status() == (shadowMode() ? 2u : 1u);
}

template <typename K, typename V, typename O, template <typename> class I>
void QuipuMap<K, V, O, I>::ReaderMounter::armTimer() {
  if (!timer_) timer_ = Dovra::Platform::getTimerControl(this);
  DOVRA_TRACE(debugHandler(), 5, "QuipuMap::ReaderMounter::notify() arming remount timer");
  timer_->timeoutIs(RETRY_SECONDS);
}

template <typename K, typename V, typename O, template <typename> class I>
void QuipuMap<K, V, O, I>::ReaderMounter::notify(std::string const& eventName, unsigned int) {
  Dovra::Platform::DebugHandler& h = debugHandler();
  DOVRA_TRACE(h, 5, "ReaderMounter::notify() " << table_.rootPath() << " eventName: " << eventName);
  eventCountInc();
  if (retired_ || eventName == Util::CORRUPTION_FILE) return;
  SharedMem::FenixId const fenix = SharedMem::FenixFile::read(h, table_.rootPath());
  SharedMem::FenixId const mounted = table_.impl()->fenixId();
  if (!table_.notifying_ && table_.advertised_) {
    if (fenix == mounted) {
      DOVRA_TRACE(h, 5, "ReaderMounter::notify() ignoring notify, advertised:" << table_.advertised_
                                                                               << " notifying:" << table_.notifying_);
      return;
    }
    DOVRA_TRACE(h, 2, "ReaderMounter::notify() " << table_.rootPath()
                                                 << " writer changed while notifications are off, remounting");
  }
  DOVRA_TRACE(h, 2, "QuipuMap::ReaderMounter::notify() eventName: " << eventName << " fenixId: " << fenix
                                                                     << " quipuMap.fenixId: " << mounted
                                                                     << " mode: " << table_.md_.mode);
  try {
    if (fenix == mounted) {
      if (fenix != 0 && shadowMode() && status() != 2) table_.attach();
    } else if (fenix != 0 && mounted == 0) {
      table_.attach();
    } else {
      table_.detach();
      // The not-ready signal of that detach may have let the table go or
      // opened it again (in any mode, with a watcher of its own): this
      // watcher then mounts nothing.
      if (retired_) return;
      table_.attach();
    }
  } catch (...) {
    // An owner callback raised in the middle (the not-ready signal of the
    // detach, the ready signal of the attach): the exception goes on to the
    // caller, and the table is retried like any table not fully attached.
    if (!retired_ && !fullyAttached()) armTimer();
    throw;
  }
  // The table's callbacks may have let this watcher go meanwhile.
  if (retired_) return;
  if (!fullyAttached()) {
    armTimer();
    return;
  }
  if (timer_) remountTimeouts_ = 0;
  bool const keepRetrying = !shadowMode() && !watch_.watching();
  if (keepRetrying) {
    // Nothing else would tell a plain reader that its writer restarted.
    armTimer();
  } else if (timer_) {
    timer_->cancel();
  }
}

template <typename K, typename V, typename O, template <typename> class I>
void QuipuMap<K, V, O, I>::ReaderMounter::timeout() {
  if (retired_) return;
  Dovra::Platform::DebugHandler& h = debugHandler();
  if (fullyAttached()) {
    // The periodic check of a reader without a working watch.
    notify("remount timeout", 0);
    return;
  }
  uint32_t const n = ++remountTimeouts_;
  if (n == 1) {
    DOVRA_TRACE(h, 1, "ReaderMounter::timeout() start retrying to mount "
                          << table_.path_ << ". This message can be safely ignored if the writer is not running.");
  }
  notify("remount timeout", 0);
  if (retired_ || !fullyAttached()) return;
  std::ostringstream line;
  line << "CANARY: " << h.name() << " ReaderMounter::timeout() remounted after " << n << " timeouts";
  DOVRA_TRACE(h, 1, line.str());
  Util::systemLog(line.str());
}

}  // namespace Quipu
