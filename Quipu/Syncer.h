// Quipu::Syncer: the full (re)synchronisation of a shadow's private copy
// with the writer's whole "slots" file.
//
// A walk hands every slot, from the highest index down to 0, to the store's
// doSlot(slot, all ones, compare) (Quipu/ShadowStore.h). The shadow runs one
// without comparing after it attaches (over the reader's capacity, or over
// 0 slots while the writer's queue has never held a notification) and one
// comparing walk whenever the writer pruned its queue past what the shadow
// acknowledged (Quipu/QuipuShadow.h, resync()). The store re-reads each slot
// and reports only what differs from the private copy.
//
// API (everything from the thread that runs the event loop):
//
//   Syncer<Shadow> s(&shadow, handler, &counters);
//   s.sync(numSlots, compare)   starts a walk, or restarts the one pending
//                               (the old position is dropped)
//   s.doSync()                  one slice of the walk (sync and the
//                               scheduled callback run it)
//   s.notifying(on)             pauses (cancels what is scheduled) or
//                               resumes a walk
//   s.done()                    no walk is pending
//
// The owner (template parameter Shadow, the shadow table) gives the Syncer:
//   store_                  ShadowStoreBase* whose doSlot takes the slots
//                           (and failedKey() names a failed delivery's key)
//   sample_, yieldTime_     the time slice, read at every look at the clock
//   flags_                  bit 1: a walk is started from the event loop
//                           instead of at once
//   isInitialized()         slices only the walks of an initialized shadow,
//                           so a synchronous first walk runs whole inside
//                           the shadow's initialize()
//   map_                    the front end: corruptionDetected(reason)
//   sharedSlotOccupied(i)   whether the writer's slot i holds an entry now
//                           (comparing walks only)
//   syncComplete()          called when the last slot was handed over; it
//                           cancels the Syncer's callback, records the
//                           sequences, signals readiness once and switches
//                           queue consumption on
//
// The store may make the walk itself (ShadowStoreBase::walkBegin answers
// true: a first walk into an empty copy, a comparing walk; the real store
// always does): the Syncer then runs walkStep with a budget of units (a
// slot looked at, an entry reported, or 32 entries of an index build) up
// to the next look at the clock, and the store returns early after any
// callback that stopped the walk. Otherwise the Syncer hands the slots over
// one doSlot at a time, as below. Either way the position, the slicing,
// pausing, restarting and the failure handling are the same.
//
// Time slicing: once the shadow is initialized, and yieldTime_ is not 0,
// the clock (Dovra::time()) is read after every sample_ slots (before every
// slot but a slice's first for sample_ 0: every slice makes progress, so a
// yield time shorter than one look at the clock cannot stall the walk); when
// more than yieldTime_ passed since the slice began, syncYields counts one,
// the slice ends and the rest is scheduled on the event loop through the
// platform callback control.
//
// A comparing walk handed over slot by slot runs in two passes, each from
// the highest index down: the first hands over the slots the writer's file
// shows occupied, the second those it shows empty (owner's
// sharedSlotOccupied(), a status read).
// So an entry the writer moved to another slot (a slot shrink moves entries
// down; a removal and re-insertion may land higher) is met at its new slot
// while the private copy still holds it at the old one: the store moves it
// and reports it only when its record changed, instead of reporting it
// removed and added again. A slot whose state changes between its look and
// its pass is notified by the writer after the walk's start sequence, and
// that notification is applied after the walk.
//
// A walk is pending from sync() until its completion, apart from the slot
// position: a walk over 0 slots requested while notifications are off is
// pending too, and completes once notifying(true) resumes it.
//
// No slot is ever skipped. The position moves past a slot only after its
// doSlot returned (true, or false: a declined slot counts in slotsRejected
// and the walk goes on). When doSlot raises:
//  - Dovra::CorruptionDetectedException: traced at level 0 and reported to
//    the front end (map_->corruptionDetected, which detaches the shadow in
//    the reader modes); nothing is scheduled, the slot stays pending;
//  - anything else, while the shadow is initialized (a walk from the event
//    loop, a resynchronisation): traced and retried from that same slot on
//    the next turn of the event loop, so readiness is never signalled over
//    a slot that was not delivered; after ReadBounds::deliveryAttempts
//    failures in a row (an owner callback that always raises, memory that
//    never comes) the walk gives up and reports it to the front end as
//    corruption ("Syncer::doSync() delivery of slot:<i> key:<key> failed
//    <n> times: <what>", the key when a callback raised), which detaches
//    the shadow and leaves the retry to the remount timer: the files are
//    sound, but the copy cannot be kept equal to them, and only a detach
//    stops serving it, tells the owner and waits before trying again;
//  - anything else during a shadow's first, synchronous walk: it passes to
//    the caller (the shadow's initialize() fails), the slot stays pending.
// A broken invariant (Dovra::AssertException) always passes on.
//
// Re-entrancy: the store's callbacks run inside doSlot and may switch
// notifications off or detach the shadow (both set `stop`): the slice ends
// after that slot and schedules once; the scheduled call returns at once
// while `stop` holds. The callback control is released with the Syncer,
// which cancels a scheduled call, so none outlives it.
//
// One thread, no locks.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>

#include "Dovra/Assert.h"
#include "Dovra/Debug.h"
#include "Dovra/EventLoop.h"
#include "Dovra/Exception.h"
#include "Quipu/ConsistentRead.h"
#include "Quipu/ReaderCounters.h"

namespace Quipu {

template <typename Shadow>
class Syncer : public Dovra::Platform::CallbackHandler, public Dovra::Debuggable {
 public:
  // A slot delivery of a walk: never an applied sequence, never refused as
  // stale.
  static constexpr unsigned long long SYNC_SEQUENCE = ~0ull;

  Syncer(Shadow* owner, Dovra::Platform::DebugHandler& handler, ReaderCounters* counterBlock)
      : Dovra::Debuggable(handler),
        shadow(owner),
        counters(counterBlock),
        callbackControl(Dovra::Platform::getCallbackControl(this)) {}
  // Releases the callback control (which drops a scheduled call); no trace.
  ~Syncer() override { callbackControl.reset(); }
  Syncer(Syncer const&) = delete;
  Syncer& operator=(Syncer const&) = delete;

  void sync(uint32_t numSlots, bool compare);
  void doSync();
  void callback() override;
  bool handleCallbackException() override { return false; }
  void notifying(bool on);

  // No walk is pending: the last one completed (or none was asked for).
  bool done() const { return !pending_; }
  bool pending() const { return pending_; }
  // Forgets any walk (a shadow that starts over, with a new store);
  // `stopped` as notifying() would leave it.
  void reset(bool stopped) {
    cancel();
    currentSlot = 0;
    pending_ = false;
    failures_ = 0;
    pass_ = 0;
    storeWalk_ = false;
    storeWalkDone_ = false;
    epoch_ += 1;
    stop = stopped;
  }
  void cancel() {
    if (callbackControl) callbackControl->cancel();
  }
  bool scheduled() const { return callbackControl && callbackControl->scheduled(); }

  Shadow* shadow;
  ReaderCounters* counters;
  std::shared_ptr<Dovra::Platform::CallbackControl> callbackControl;
  bool yield = false;   // the last slice ran out of time
  bool stop = false;    // notifications are off: no walk runs
  bool resync = false;  // the pending walk compares
  uint32_t currentSlot = 0;  // slots still to look at in this pass; the next is currentSlot - 1
  // Of a comparing walk handed over slot by slot: 1 while occupied slots
  // are handed over, 2 while empty ones are; 0 otherwise.
  uint32_t pass() const { return pass_; }
  // The pending walk is one the store makes itself.
  bool storeWalk() const { return storeWalk_; }

 private:
  bool asynchronous() const { return (shadow->flags_ & 2u) != 0; }
  void schedule() { callbackControl->schedule(); }
  // The delivery of `slot` (UINT32_MAX: the index build of a store's walk)
  // failed ReadBounds::deliveryAttempts times in a row, the last time with
  // `e`: reported through the front end.
  void giveUp(uint32_t slot, std::exception const& e);
  // One step of the store's own walk: at most `budget` units.
  void storeStep(uint32_t budget, uint32_t& synced);

  bool pending_ = false;
  bool storeWalk_ = false;      // the store walks itself (walkBegin said so)
  bool storeWalkDone_ = false;  // ... and has nothing left
  uint32_t storePosition_ = 0;  // where its last step stood
  uint32_t failures_ = 0;  // consecutive failed deliveries of the same slot
  uint32_t pass_ = 0;
  uint32_t walkSlots_ = 0;  // slots of the walk, for its second pass
  uint32_t epoch_ = 0;      // walks requested so far
};

template <typename S>
void Syncer<S>::sync(uint32_t numSlots, bool compare) {
  auto& h = debugHandler();
  bool const wasPending = pending_;
  // A restart drops the store's walk in progress (what it reported stays).
  if (wasPending && storeWalk_) shadow->store_->walkAbandon();
  currentSlot = numSlots;
  walkSlots_ = numSlots;
  resync = compare;
  epoch_ += 1;
  storeWalk_ = shadow->store_->walkBegin(numSlots, compare);
  storeWalkDone_ = false;
  storePosition_ = numSlots;
  pass_ = compare && !storeWalk_ ? 1 : 0;
  pending_ = true;
  failures_ = 0;
  if (wasPending) {
    DOVRA_TRACE(h, 1, "Syncer::sync() Interrupting and restarting synchronization"
                          << " resync:" << compare << " asynchronous:" << asynchronous() << " numSlots:" << numSlots);
    cancel();
    doSync();
  } else if (asynchronous()) {
    DOVRA_TRACE(h, 1, "Syncer::sync() Scheduling synchronization,"
                          << " resync:" << compare << " asynchronous:" << asynchronous() << " numSlots:" << numSlots);
    schedule();
  } else {
    DOVRA_TRACE(h, 1, "Syncer::sync() Synchronizing,"
                          << " resync:" << compare << " asynchronous:" << asynchronous() << " numSlots:" << numSlots);
    doSync();
  }
}

template <typename S>
void Syncer<S>::doSync() {
  auto& h = debugHandler();
  if (stop) {
    DOVRA_TRACE(h, 1, "Syncer::doSync() notifications temporarily disabled");
    return;
  }
  if (!pending_) return;  // completed meanwhile: nothing to walk
  double const start = Dovra::time();
  uint32_t const epoch = epoch_;
  yield = false;
  uint32_t synced = 0;
  uint32_t since = 0;
  uint32_t looked = 0;  // slots looked at in this call
  DOVRA_TRACE(h, 5, "Syncer::doSync() Syncing, resync:" << resync << " asynchronous:" << asynchronous()
                                                         << " sample:" << shadow->sample_ << " yieldTime:"
                                                         << shadow->yieldTime_ << " currentSlot:" << currentSlot
                                                         << " start:" << start);
  try {
    for (;;) {
      if (storeWalk_) {
        if (storeWalkDone_) break;
      } else if (currentSlot == 0) {
        if (pass_ != 1) break;
        // The occupied slots are done: now the empty ones.
        pass_ = 2;
        currentSlot = walkSlots_;
        continue;
      }
      if (shadow->isInitialized()) {
        double const yieldTime = shadow->yieldTime_;
        // A NaN does not compare equal to 0 either: slicing stays on (and
        // never ends a slice).
        if (!(yieldTime == 0) && since >= shadow->sample_ && looked != 0) {
          if (Dovra::time() - start > yieldTime) {
            counters->syncYields += 1;
            yield = true;
            break;
          }
          since = 0;
        }
      }
      if (storeWalk_) {
        // As many units as are left before the next look at the clock.
        bool const sliced = shadow->isInitialized() && !(shadow->yieldTime_ == 0);
        uint32_t const sample = shadow->sample_ == 0 ? 1 : shadow->sample_;
        uint32_t const budget = !sliced ? UINT32_MAX : since >= sample ? 1 : sample - since;
        uint32_t const before = synced;
        storeStep(budget, synced);
        // A restart from inside the step's callback ran the new walk
        // (scheduling or completing it) in its own doSync.
        if (epoch_ != epoch) return;
        since += synced - before;
        looked += synced - before;
        if (stop) break;  // a callback switched notifications off or detached
        continue;
      }
      uint32_t const slot = currentSlot - 1;
      if (pass_ != 0 && shadow->sharedSlotOccupied(slot) != (pass_ == 1)) {
        // Its turn is the other pass.
        currentSlot = slot;
        since += 1;
        looked += 1;
        continue;
      }
      bool const ok = shadow->store_->doSlot(slot, SYNC_SEQUENCE, resync);
      // A restart from inside the delivery (a new sync) ran the new walk in
      // its own doSync.
      if (epoch_ != epoch) return;
      currentSlot = slot;
      failures_ = 0;
      if (!ok) counters->slotsRejected += 1;
      synced += 1;
      since += 1;
      looked += 1;
      if (stop) break;  // a callback switched notifications off or detached
    }
  } catch (Dovra::CorruptionDetectedException const& e) {
    // The failed slot stays pending; nothing is scheduled.
    DOVRA_TRACE(h, 0, "Syncer::doSync() corruption detected: " << e.msg());
    shadow->map_->corruptionDetected(e.msg());
    return;
  } catch (Dovra::AssertException const&) {
    throw;
  } catch (std::exception const& e) {
    // The first, synchronous walk: the failure is the caller's (the
    // shadow's initialize()).
    if (!shadow->isInitialized()) throw;
    // Otherwise the slot that failed is still pending: it is delivered
    // again on the next turn of the event loop, a bounded number of times.
    failures_ += 1;
    uint32_t const slot = storeWalk_ ? storePosition_ - 1 : currentSlot - 1;
    if (failures_ >= ReadBounds::deliveryAttempts) {
      giveUp(slot, e);
      return;
    }
    DOVRA_TRACE(h, failures_ == 1 ? 0 : 5,
                "Syncer::doSync() delivery of slot " << int64_t(slot == UINT32_MAX ? -1 : int64_t(slot))
                                                     << " failed (attempt " << failures_
                                                     << "), retrying: " << e.what());
    if (!stop) schedule();
    return;
  }
  DOVRA_TRACE(h, 5, "Syncer::doSync() Synced " << synced << " slots in " << (Dovra::time() - start)
                                                << " seconds, currentSlot:" << currentSlot << " yield:" << yield
                                                << " stop:" << stop);
  bool const finished = storeWalk_ ? storeWalkDone_ : currentSlot == 0 && pass_ != 1;
  if (finished && !stop) {
    storeWalk_ = false;
    storeWalkDone_ = false;
    pending_ = false;
    pass_ = 0;
    shadow->syncComplete();
    return;
  }
  if (yield) {
    schedule();
    return;
  }
  if (stop) {
    if (!shadow->isInitialized()) {
      DOVRA_TRACE(h, 1, "Syncer::doSync() Interrupted shadow synchronization, synced "
                            << synced << " slots (" << currentSlot << " slots remaining)");
    }
    // The scheduled call returns at once unless notifications are back on.
    schedule();
    return;
  }
  DOVRA_FAIL(h, "Syncer unexpectedly stopped syncing");
}

template <typename S>
void Syncer<S>::storeStep(uint32_t budget, uint32_t& synced) {
  typename std::remove_reference_t<decltype(*shadow->store_)>::WalkStep step;
  step.budget = budget;
  step.stop = &stop;
  step.position = storePosition_;
  try {
    shadow->store_->walkStep(step);
  } catch (...) {
    storePosition_ = step.position;
    throw;
  }
  storePosition_ = step.position;
  currentSlot = step.position;
  failures_ = 0;
  synced += step.units;
  storeWalkDone_ = step.done;
}

template <typename S>
void Syncer<S>::giveUp(uint32_t slot, std::exception const& e) {
  std::ostringstream text;
  if (slot == UINT32_MAX) {
    text << "Syncer::doSync() building the private index";
  } else {
    text << "Syncer::doSync() delivery of slot:" << slot;
  }
  std::string const key = shadow->store_->failedKey();
  if (!key.empty()) text << " key:" << key;
  text << " failed " << failures_ << " times: " << e.what();
  DOVRA_TRACE(debugHandler(), 0, text.str());
  failures_ = 0;
  // The slot stays pending and nothing is scheduled: the front end detaches
  // the shadow, and its remount builds a new one.
  shadow->map_->corruptionDetected(text.str());
}

template <typename S>
void Syncer<S>::callback() {
  doSync();
}

template <typename S>
void Syncer<S>::notifying(bool on) {
  DOVRA_TRACE(debugHandler(), 5, "Syncer::notifying() notifying: " << on);
  if (on) {
    stop = false;
    if (pending_) schedule();
  } else {
    stop = true;
    cancel();
  }
}

}  // namespace Quipu
