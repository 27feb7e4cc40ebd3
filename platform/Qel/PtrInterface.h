// Qel::PtrInterface and Qel::Ptr: the object runtime's counted objects and
// counted pointers.
//
// A counted object is a virtual table, the allocation tracker it was
// recorded under (Qel/AllocTrack.h) and one 32-bit count word:
//
//     bits 0..28, 30   reference count (countMask = 0x5fffffff)
//     bit 29           notification active (hasNotificationActiveIs)
//     bit 31           marked for deletion (qelMarkedForDeletionIs)
//
// An object counts as unreferenced when (word & countMask) == 0, whatever
// bits 29 and 31 hold. When referencesDec() takes the count to zero the
// object is handed to handleZeroRef(), which tells the object
// (zeroReferencesIs) and then, unless that handler took a new reference,
// destroys it through maybeDelete(). While an object is being disposed of, a
// bias (dyingBias) sits in its count so that references taken and dropped by
// code that runs inside its destructor (notifications of entity destructors)
// can never bring the count to zero a second time.
//
// Thread safety: counts are changed with locked atomic instructions exactly
// when the process-wide switch VFPtrInterface::enableThreadSafePointers is
// set; otherwise with plain loads and stores. The switch is read at every
// count change. Everything else about a counted object belongs to the thread
// that owns it.
//
// Qel::Ptr<T> holds one reference of its target when not null. T is any type
// with const referencesInc() and referencesDec() (counted objects, and the
// shared text of Qel::String). Assignment takes the new reference before it
// drops the old one; destruction never throws.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

namespace Qel {

struct QelType;
class NotifieeList;
class AllocTrackTypeInfo;

class VFPtrInterface {
 public:
  // Process-wide: when true every count change is atomic. Switch it on before
  // a second thread touches counted objects, and leave it on.
  static std::atomic<bool> enableThreadSafePointers;
};

namespace CountWord {

inline constexpr uint32_t countMask = 0x5fffffffu;
inline constexpr uint32_t notificationActiveBit = 0x20000000u;
inline constexpr uint32_t markedForDeletionBit = 0x80000000u;
// Added to the count while an object is being disposed of (bit 28, a count
// bit), so that its count cannot reach zero again during its destruction.
inline constexpr uint32_t dyingBias = 0x10000000u;

inline bool threadSafe() { return VFPtrInterface::enableThreadSafePointers.load(std::memory_order_relaxed); }

inline void increment(uint32_t& word) {
  std::atomic_ref<uint32_t> ref(word);
  if (threadSafe()) {
    ref.fetch_add(1, std::memory_order_relaxed);
  } else {
    ref.store(ref.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
}

// Returns the count bits after the decrement. The atomic form releases this
// thread's writes and, when the count reaches zero, acquires the others'.
inline uint32_t decrement(uint32_t& word) {
  std::atomic_ref<uint32_t> ref(word);
  if (threadSafe()) return (ref.fetch_sub(1, std::memory_order_acq_rel) - 1) & countMask;
  uint32_t const value = ref.load(std::memory_order_relaxed) - 1;
  ref.store(value, std::memory_order_relaxed);
  return value & countMask;
}

inline void add(uint32_t& word, uint32_t amount) {
  std::atomic_ref<uint32_t> ref(word);
  if (threadSafe()) {
    ref.fetch_add(amount, std::memory_order_acq_rel);
  } else {
    ref.store(ref.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
  }
}

inline void bitIs(uint32_t& word, uint32_t bit, bool on) {
  std::atomic_ref<uint32_t> ref(word);
  if (threadSafe()) {
    if (on) {
      ref.fetch_or(bit, std::memory_order_relaxed);
    } else {
      ref.fetch_and(~bit, std::memory_order_relaxed);
    }
  } else {
    uint32_t const value = ref.load(std::memory_order_relaxed);
    ref.store(on ? value | bit : value & ~bit, std::memory_order_relaxed);
  }
}

inline uint32_t load(uint32_t const& word) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(word)).load(std::memory_order_relaxed);
}

}  // namespace CountWord

class PtrInterface {
 public:
  class NotifieeConst;

  PtrInterface() = default;
  // A copy is a new object: it starts unreferenced.
  PtrInterface(PtrInterface const&) {}
  PtrInterface& operator=(PtrInterface const&) { return *this; }

  // Virtual operations, in the runtime's slot order.
  // Disposes of an unreferenced object: records the deallocation with the
  // tracker of a tracked allocation, then deletes it.
  virtual void maybeDelete();
  // The object's notifiee list; none for plain counted objects.
  virtual NotifieeList* notifieeList() const;
  // Sets or clears bit 29 of the count word.
  virtual void hasNotificationActiveIs(bool on);
  // Called when the count reached zero, before the object is disposed of.
  virtual void zeroReferencesIs(bool zero);
  virtual QelType const* fwkType() const;
  virtual ~PtrInterface();

  void referencesInc() const { CountWord::increment(qelRefCount_); }
  // Drops one reference; at zero the object is disposed of. Returns the
  // remaining count bits. Never throws.
  uint32_t referencesDec() const noexcept {
    uint32_t const left = CountWord::decrement(qelRefCount_);
    if (left == 0) handleZeroRef();
    return left;
  }
  uint32_t references() const { return CountWord::load(qelRefCount_) & CountWord::countMask; }
  uint32_t qelRefCountWord() const { return CountWord::load(qelRefCount_); }

  bool hasNotificationActive() const {
    return (CountWord::load(qelRefCount_) & CountWord::notificationActiveBit) != 0;
  }
  bool qelMarkedForDeletion() const {
    return (CountWord::load(qelRefCount_) & CountWord::markedForDeletionBit) != 0;
  }
  void qelMarkedForDeletionIs(bool on) const { CountWord::bitIs(qelRefCount_, CountWord::markedForDeletionBit, on); }

  // Disposes of an object whose count bits reached zero (see the top).
  void handleZeroRef() const noexcept;

  // Memory of entities, tree nodes and other runtime objects.
  static void* qelMemAlloc(size_t size);
  static void qelMemFree(void* memory) noexcept;
  static void* operator new(size_t size) { return qelMemAlloc(size); }
  static void operator delete(void* memory) noexcept { qelMemFree(memory); }
  // Placement form (tracked allocations construct in qelMemAlloc memory).
  static void* operator new(size_t, void* where) noexcept { return where; }
  static void operator delete(void*, void*) noexcept {}

  // The tracker a tracked allocation recorded this object under; maybeDelete
  // records the deallocation with it.
  AllocTrackTypeInfo* qelAllocTracker() const { return qelAllocTracker_; }
  void qelAllocTrackerIs(AllocTrackTypeInfo* tracker) { qelAllocTracker_ = tracker; }

  static QelType const _qelType;

 protected:
  // For the runtime's own flag changes (notification bit of notifiees).
  void qelCountBitIs(uint32_t bit, bool on) const { CountWord::bitIs(qelRefCount_, bit, on); }

 private:
  // The count word last: a derived class's first fields of 4-byte alignment
  // fill the 4 bytes after it (on 64-bit builds).
  AllocTrackTypeInfo* qelAllocTracker_ = nullptr;
  mutable uint32_t qelRefCount_ = 0;
};

template <typename T>
class Ptr {
 public:
  using element_type = T;

  constexpr Ptr() noexcept = default;
  constexpr Ptr(std::nullptr_t) noexcept {}
  Ptr(T* p) noexcept : p_(p) {  // NOLINT: a counted pointer is made from a raw one implicitly
    if (p_) p_->referencesInc();
  }
  Ptr(Ptr const& other) noexcept : Ptr(other.p_) {}
  Ptr(Ptr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ptr(Ptr<U> const& other) noexcept : Ptr(static_cast<T*>(other.ptr())) {}  // NOLINT
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ptr(Ptr<U>&& other) noexcept : p_(other.release()) {}  // NOLINT
  ~Ptr() {
    if (p_) p_->referencesDec();
  }

  Ptr& operator=(Ptr const& other) noexcept {
    ptrAssign(other.p_);
    return *this;
  }
  Ptr& operator=(Ptr&& other) noexcept {
    if (this != &other) {
      T* const old = std::exchange(p_, other.release());
      if (old) old->referencesDec();
    }
    return *this;
  }
  Ptr& operator=(T* p) noexcept {
    ptrAssign(p);
    return *this;
  }
  Ptr& operator=(std::nullptr_t) noexcept {
    ptrAssign(nullptr);
    return *this;
  }

  // Same target: nothing. Otherwise take a reference of p, store it, then
  // drop the old target's.
  void ptrAssign(T* p) noexcept {
    if (p == p_) return;
    if (p) p->referencesInc();
    T* const old = std::exchange(p_, p);
    if (old) old->referencesDec();
  }

  T* ptr() const noexcept { return p_; }
  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // Hands the held reference to the caller and leaves the pointer null.
  T* release() noexcept { return std::exchange(p_, nullptr); }
  // Takes over a reference the caller already holds.
  static Ptr adopt(T* p) noexcept {
    Ptr result;
    result.p_ = p;
    return result;
  }

 private:
  T* p_ = nullptr;
};

template <typename T, typename U>
bool operator==(Ptr<T> const& a, Ptr<U> const& b) noexcept {
  return a.ptr() == b.ptr();
}
template <typename T, typename U>
bool operator==(Ptr<T> const& a, U const* b) noexcept {
  return a.ptr() == b;
}
template <typename T>
bool operator==(Ptr<T> const& a, std::nullptr_t) noexcept {
  return a.ptr() == nullptr;
}

// The target as a U when it is one (dynamic cast), else null.
template <typename U, typename T>
Ptr<U> ptr_cast(Ptr<T> const& p) {
  return Ptr<U>(dynamic_cast<U*>(p.ptr()));
}

}  // namespace Qel

template <typename T>
struct std::hash<Qel::Ptr<T>> {
  size_t operator()(Qel::Ptr<T> const& p) const noexcept { return std::hash<T*>()(p.ptr()); }
};
