// Qel::NboAttrLog::FlowOut and FlowIn: the deferred-send state of one stream
// adapter, and the incoming-transaction record of one entity.
//
// A flow-out is what an adapter still owes its peer. The connection's
// scheduler (Demuxer::runFlowOuts) calls the adapter's handleAttrFlowOut
// with the flow-out's resume point until the walk answers 0; then it calls
// freeResyncState and drops the flow-out. Each adapter type derives its own
// flow-out (made by its flowOutIs) with its dirty bits and dirty keys; this
// base holds what the runtime and the walks share:
//  - attrId: where the walk stands (attrIdIs). Set by a handler outside a
//    walk (a change that had to be deferred), it also lowers the point the
//    next walk resumes at, so a deferred change is never skipped;
//  - the bookmark: one owning pointer to a heap copy of the key a stopped
//    collection pass resumes at (qelFlowOutBookmarkEnq / Deq below);
//  - the data bits: 0x10 asks the walk to stop at the current attribute (the
//    adapters set it), 0x04 means "no full pass" (set by the runtime or a
//    test; the walks skip their full passes under it);
//  - the pending aborts: attributes whose transaction a replaced flow-out
//    had started and not ended; the walk sends an abort marker for each
//    first;
//  - hasDirtyAttributes(): the base's own pending work (pending aborts).
//
// A flow-out keeps a plain pointer to its adapter: the adapter owns its
// flow-out and gives it up before it goes.
//
// Thread safety: none; a flow-out belongs to its connection's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <typeinfo>
#include <utility>
#include <vector>

#include "Dovra/Assert.h"
#include "Qel/AttrLog.h"
#include "Qel/NboAttrLog.h"
#include "Qel/NotifieeList.h"
#include "Qel/PtrInterface.h"

namespace Qel {

class StreamAdapter;

namespace NboAttrLog {

class Demuxer;

class FlowOut : public PtrInterface {
 public:
  static constexpr uint8_t dataBitNoFullPass = 0x04;
  static constexpr uint8_t dataBitStop = 0x10;

  FlowOut(Ptr<Out> const& out, Ptr<StreamAdapter> const& adapter, ConnectDesc const& desc, bool flag,
          AttributeId start);
  ~FlowOut() override;

  NotifieeList* notifieeList() const override { return &notifiees_; }

  StreamAdapter* adapter() const { return adapter_; }
  Ptr<Out> const& out() const { return out_; }
  ConnectDesc const& connectDesc() const { return desc_; }
  bool flag() const { return flag_; }
  AttributeId startAttrId() const { return start_; }

  AttributeId attrId() const { return attrId_; }
  void attrIdIs(AttributeId attrId);

  void* bookmark() const { return bookmark_; }
  // Sets the bookmark; the owner of the bookmark frees the old one first
  // (freeResyncState, qelFlowOutBookmarkDeq). A bookmark still held when the
  // flow-out goes is freed with the deleter qelFlowOutBookmarkEnq gave it.
  void bookmarkIs(void* bookmark);
  void bookmarkIs(void* bookmark, void (*deleter)(void*));

  uint8_t qelDataBits() const { return dataBits_; }
  void qelDataBitsIs(uint8_t bits) { dataBits_ = bits; }

  // Attribute ids in ascending order.
  std::vector<AttributeId> pendingAborts() const { return {pendingAborts_.begin(), pendingAborts_.end()}; }
  bool pendingAbort(AttributeId attrId) const { return pendingAborts_.count(attrId) != 0; }
  void pendingAbortIs(AttributeId attrId) { pendingAborts_.insert(attrId); }
  void pendingAbortDel(AttributeId attrId) { pendingAborts_.erase(attrId); }

  virtual bool hasDirtyAttributes() const { return !pendingAborts_.empty(); }

  // Transactions this flow-out started (start marker sent, no end yet).
  std::set<AttributeId> const& openTransactions() const { return openTransactions_; }
  // Where the next walk resumes.
  AttributeId resumeAttrId() const;

 private:
  friend class Demuxer;
  friend class Qel::Entity;

  Ptr<Out> out_;
  StreamAdapter* adapter_;
  ConnectDesc desc_;
  bool flag_;
  AttributeId start_;
  AttributeId attrId_;
  void* bookmark_ = nullptr;
  void (*bookmarkDeleter_)(void*) = nullptr;
  uint8_t dataBits_ = 0;
  std::set<AttributeId> pendingAborts_;
  mutable NotifieeList notifiees_;

  // Scheduler state (Demuxer).
  AttributeId resume_;
  AttributeId low_ = nothingDue;        // lowest attrIdIs outside a walk since the last walk
  AttributeId restartAt_ = nothingDue;  // a fuller flow-out asked for during the walk
  bool walking_ = false;
  bool stalled_ = false;
  uint32_t failures_ = 0;
  bool cycleFromStart_ = false;  // the walks since the last restart began at the first attribute
  uint64_t cycleMessages_ = 0;   // messages those walks wrote
  size_t queueIndex_ = SIZE_MAX;  // its place in the scheduler's queue (SIZE_MAX: not queued)
  uint64_t queuedInRound_ = 0;    // the scheduler round it took that place in
  std::set<AttributeId> openTransactions_;
};

// The incoming-transaction record of one entity id.
class FlowIn : public PtrInterface {
 public:
  explicit FlowIn(EntityId const& id) : entityId_(id) {}
  ~FlowIn() override;

  EntityId const& entityId() const { return entityId_; }
  AttributeId aid() const { return aid_; }
  void aidIs(AttributeId aid) { aid_ = aid; }
  bool handlingTransaction() const { return handlingTransaction_; }
  void handlingTransactionIs(bool on) { handlingTransaction_ = on; }

 private:
  EntityId entityId_;
  AttributeId aid_ = 0;
  bool handlingTransaction_ = false;
};

// Makes a heap copy of `key` the flow-out's bookmark; the flow-out must hold
// none.
template <typename K>
void qelFlowOutBookmarkEnq(Ptr<FlowOut> const& rsc, K const& key) {
  DOVRA_ASSERT(Dovra::Platform::namedDebugHandler("Qel::NboAttrLog"), !rsc->bookmark(), "!rsc->bookmark()");
  rsc->bookmarkIs(new K(key), [](void* p) { delete static_cast<K*>(p); });
}

// Takes the bookmark back: the key it held (its copy freed, the bookmark
// cleared), or K's default when there is none.
template <typename K>
K qelFlowOutBookmarkDeq(Ptr<FlowOut> const& rsc) {
  auto* const held = static_cast<K*>(rsc->bookmark());
  if (!held) return K();
  K key = std::move(*held);
  rsc->bookmarkIs(nullptr);
  delete held;
  return key;
}

}  // namespace NboAttrLog
}  // namespace Qel
