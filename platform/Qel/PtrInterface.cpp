/*
 * Implements the end of a counted object's life, the notifiee's notification switch and weak hold,
 * and the notifiee list. At the last reference the object is told first, and is deleted only if no
 * handler kept it. A list member removed during a visit leaves a null slot, which is squeezed out
 * when the outermost visit ends.
 */
#include "Qel/PtrInterface.h"

#include <new>
#include <typeinfo>

#include "Qel/AllocTrack.h"
#include "Qel/Notifiee.h"
#include "Qel/NotifieeList.h"

namespace Qel {

std::atomic<bool> VFPtrInterface::enableThreadSafePointers{false};

PtrInterface::~PtrInterface() = default;

void PtrInterface::maybeDelete() {
  // The dynamic type must be read before the delete, while the object is still whole.
  if (qelAllocTracker_) AllocTrackTypeInfo::trackDeallocation(*qelAllocTracker_, typeid(*this));
  delete this;
}

NotifieeList* PtrInterface::notifieeList() const { return nullptr; }

void PtrInterface::hasNotificationActiveIs(bool on) { qelCountBitIs(CountWord::notificationActiveBit, on); }

void PtrInterface::zeroReferencesIs(bool) {}

QelType const* PtrInterface::fwkType() const { return &_qelType; }

void PtrInterface::handleZeroRef() const noexcept {
  auto* const self = const_cast<PtrInterface*>(this);
  // The object hears of its last reference first (entities tell their
  // notifiees). The bias keeps references taken and dropped meanwhile from
  // bringing the count to zero again.
  CountWord::add(qelRefCount_, CountWord::dyingBias);
  self->zeroReferencesIs(true);
  // Unsigned wrap-around makes this addition a subtraction of the bias, leaving only references
  // that handlers still hold.
  CountWord::add(qelRefCount_, 0u - CountWord::dyingBias);
  if ((CountWord::load(qelRefCount_) & CountWord::countMask) != 0) return;  // a handler kept it
  // The bias returns for the destructor, so that references taken and dropped there cannot start a
  // second deletion.
  CountWord::add(qelRefCount_, CountWord::dyingBias);
  self->maybeDelete();
}

void* PtrInterface::qelMemAlloc(size_t size) { return ::operator new(size); }

void PtrInterface::qelMemFree(void* memory) noexcept { ::operator delete(memory); }

// ---- notifiee base ----

PtrInterface::NotifieeConst::NotifieeConst() { qelCountBitIs(CountWord::notificationActiveBit, true); }

PtrInterface::NotifieeConst::~NotifieeConst() = default;

// Rethrows the exception being handled, so it must run inside a catch block; elsewhere the bare
// throw terminates the process.
void PtrInterface::NotifieeConst::onNotificationException() { throw; }

void PtrInterface::NotifieeConst::hasNotificationActiveIs(bool on) {
  if (on == hasNotificationActive()) return;
  if (!on) {
    qelCountBitIs(CountWord::notificationActiveBit, false);
    // Saved before the next call, which clears the registered flag.
    flags_.bitIs(Qel_BitSet::rememberedRegistrationBit, registered_);
    isRegisteredNotifieeIs(false);
  } else {
    qelCountBitIs(CountWord::notificationActiveBit, true);
    if (flags_.bit(Qel_BitSet::rememberedRegistrationBit)) isRegisteredNotifieeIs(true);
  }
}

void PtrInterface::NotifieeConst::isWeakReferenceIs(bool weak) {
  if (weak == weakReference_) return;
  weakReference_ = weak;
  if (!notifier_) return;
  if (weak) {
    // The pointer stays set after its count is given up, so another holder must keep the notifier
    // alive.
    notifier_->referencesDec();
  } else {
    notifier_->referencesInc();
  }
}

// ---- notifiee list ----

bool NotifieeList::isMember(Member notifiee) const {
  for (Member m : members_) {
    if (m == notifiee) return true;
  }
  return false;
}

void NotifieeList::newMember(Member notifiee) {
  if (notifiee == nullptr || isMember(notifiee)) return;
  members_.push_back(notifiee);
  ++live_;
}

void NotifieeList::deleteMember(Member notifiee) {
  if (notifiee == nullptr) return;
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (*it != notifiee) continue;
    --live_;
    // A running visit walks by index up to an end fixed at its start. Erasing A from A, B, C
    // during A's call would make it miss B and read past the end.
    if (visiting_ > 0) {
      *it = nullptr;  // the visit skips it; compacted when the last visit ends
      holes_ = true;
    } else {
      members_.erase(it);
    }
    return;
  }
}

void NotifieeList::deleteAll() {
  // Clearing the vector here would shrink it under the running visit's index.
  if (visiting_ > 0) {
    for (auto& m : members_) m = nullptr;
    holes_ = true;
  } else {
    members_.clear();
  }
  live_ = 0;
}

void NotifieeList::compact() {
  size_t out = 0;
  for (Member m : members_) {
    // Writes never overtake reads, so packing in place is sound and keeps registration order: A,
    // null, C becomes A, C.
    if (m) members_[out++] = m;
  }
  members_.resize(out);
  holes_ = false;
}

NotifieeList::VisitGuard::~VisitGuard() {
  // An inner visit must not compact, since the outer one still holds an index into the vector.
  if (--list_.visiting_ == 0 && list_.holes_) list_.compact();
}

}  // namespace Qel
