// Qel::PtrInterface::NotifieeConst: the base of every notifiee (an object
// that an entity calls back when its attributes change), and its flag word
// Qel_BitSet.
//
// Layout after the count word: the flag word, the notifier (a counted
// pointer to the notifying object), the weak-reference flag, the registered
// flag, one spare byte and one spare word.
//
// Flag word bits used by the runtime and the model:
//
//     bit 4  (0x10)       active (isActiveIs)
//     bit 5  (0x20)       marked for deletion (isMarkedForDeletionIs)
//     bit 19 (0x80000)    registration remembered while notification is off
//     bit 26 (0x4000000)  set by the constructor
//
// Bits 20, 21, 22, 24 and 26 are the runtime's own; every other bit is a
// notification flag (notificationBitMask() = 0xfa8fffff).
//
// The weak-reference flag means the notifier pointer holds no count on the
// notifier. isWeakReferenceIs() adjusts the count when it changes the flag;
// the base destructor always drops one count through the pointer, so a typed
// notifiee that is weak at destruction adds one first (the typed
// registration of the model does so).
//
// Registration: the base isRegisteredNotifieeIs() only stores the flag; typed
// notifiee interfaces override it to join or leave their notifier's list
// (see Qel::Entity::NotifieeConst and the model's typed registration).
//
// Thread safety: as for every counted object; a notifiee is used from the
// thread that runs its notifier's notifications.
#pragma once

#include <cstdint>

#include "Qel/PtrInterface.h"

namespace Qel {

class PtrInterface::NotifieeConst : public PtrInterface {
 public:
  class Qel_BitSet {
   public:
    static constexpr uint32_t activeBit = 0x10u;
    static constexpr uint32_t markedForDeletionBit = 0x20u;
    static constexpr uint32_t rememberedRegistrationBit = 0x80000u;
    static constexpr uint32_t initialBits = 0x04000000u;

    constexpr Qel_BitSet() = default;
    constexpr explicit Qel_BitSet(uint32_t bits) : bits_(bits) {}

    static constexpr uint32_t notificationBitMask() { return 0xfa8fffffu; }

    constexpr uint32_t value() const { return bits_; }
    constexpr void valueIs(uint32_t bits) { bits_ = bits; }
    constexpr bool bit(uint32_t mask) const { return (bits_ & mask) != 0; }
    constexpr void bitIs(uint32_t mask, bool on) { bits_ = on ? bits_ | mask : bits_ & ~mask; }

    constexpr bool isActive() const { return bit(activeBit); }
    constexpr void isActiveIs(bool on) { bitIs(activeBit, on); }
    constexpr bool isMarkedForDeletion() const { return bit(markedForDeletionBit); }
    constexpr void isMarkedForDeletionIs(bool on) { bitIs(markedForDeletionBit, on); }

    // Replaces the bits under notificationBitMask() with those of `flags` and
    // keeps bits 20, 21, 22, 24 and 26.
    constexpr void notificationFlagsIs(Qel_BitSet flags) {
      bits_ = (bits_ & ~notificationBitMask()) | (flags.bits_ & notificationBitMask());
    }

    constexpr bool operator==(Qel_BitSet const&) const = default;

   private:
    uint32_t bits_ = 0;
  };

  // No notifier, flags 0x04000000, notification active (bit 29 set).
  NotifieeConst();
  ~NotifieeConst() override;

  // Virtual operations after the counted base's, in the runtime's order.
  virtual NotifieeConst* qelReactor() { return this; }
  virtual void isRegisteredNotifieeIs(bool registered) { registered_ = registered; }
  // Stores the notifier with a counted assignment (typed interfaces override
  // this to check the notifier's type and move their registration).
  virtual void notifierIs(Ptr<PtrInterface const> const& notifier) { notifier_ = notifier; }
  virtual void handleNotification() {}
  // Called by a notifiee list visit when one of this notifiee's handlers
  // threw, inside the catch block; the default passes the exception on.
  virtual void onNotificationException();
  virtual void onZeroReferences() {}
  virtual void qelFwkActivity() {}
  virtual void actsm() {}

  // Switching off clears bit 29, remembers the registered flag in bit 19 and
  // leaves the notifier's list; switching on sets bit 29 and rejoins when
  // bit 19 says so. Nothing when the bit already has the value.
  void hasNotificationActiveIs(bool on) override;

  Qel_BitSet& qelFlags() { return flags_; }
  Qel_BitSet const& qelFlags() const { return flags_; }

  PtrInterface const* qelNotifier() const { return notifier_.ptr(); }
  bool isRegisteredNotifiee() const { return registered_; }
  bool isWeakReference() const { return weakReference_; }
  // Switching on drops the notifier pointer's count, switching off takes it
  // again; nothing when the flag already has the value.
  void isWeakReferenceIs(bool weak);

  static QelType const _qelType;

 private:
  Qel_BitSet flags_{Qel_BitSet::initialBits};
  Ptr<PtrInterface const> notifier_;
  bool weakReference_ = false;
  bool registered_ = false;
  [[maybe_unused]] uint8_t spareByte_ = 0;
  [[maybe_unused]] uint32_t spareWord_ = 0;
};

}  // namespace Qel
