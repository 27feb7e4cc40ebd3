// Quipu::AutoMemMove: keeps one pointer into a region valid across an
// operation that may remap the region.
//
// Made with the address of the pointer, the address of the region's base
// (the table's header pointer) and the region's size. If the pointer lies in
// [base, base + size] (both ends included) when the guard is made, the guard
// remembers its offset; when the guard goes and the base has moved, it sets
// the pointer to new base + offset. A pointer outside the region (into
// another file) or equal to the base itself is never touched, nor is any
// pointer when the region is gone (a failed remap left no base). Saved bases
// and offsets are pointer-sized.
//
// The writer wraps every slot allocation, which may grow and remap the slot
// file, in such guards for the pointers it holds into that file.
#pragma once

#include <cstdint>

#include "Dovra/Debug.h"

namespace Quipu {

class AutoMemMove : public Dovra::Debuggable {
 public:
  AutoMemMove(Dovra::Platform::DebugHandler& handler, void** ptr, void** base, uint32_t size)
      : Dovra::Debuggable(handler), ptr_(ptr), base_(base), savedBase_(reinterpret_cast<uintptr_t>(*base)) {
    uintptr_t p = reinterpret_cast<uintptr_t>(*ptr);
    if (savedBase_ != 0 && p >= savedBase_ && p - savedBase_ <= size) offset_ = p - savedBase_;
    DOVRA_TRACE(debugHandler(), 9, "AutoMemMove::AutoMemMove() ptr:" << *ptr << " base:" << *base
                                                                     << " offset:" << offset_);
  }

  // Typed form: the same guard over a T* into a region whose base is a B*.
  template <typename T, typename B>
  AutoMemMove(Dovra::Platform::DebugHandler& handler, T** ptr, B** base, uint32_t size)
      : AutoMemMove(handler, reinterpret_cast<void**>(ptr), reinterpret_cast<void**>(base), size) {}

  virtual ~AutoMemMove() {
    uintptr_t now = reinterpret_cast<uintptr_t>(*base_);
    if (offset_ != 0 && now != 0 && now != savedBase_) {
      void* old = *ptr_;
      *ptr_ = reinterpret_cast<void*>(now + offset_);
      DOVRA_TRACE(debugHandler(), 9, "~AutoMemMove::AutoMemMove() ptr:" << *ptr_ << " moved from:" << old);
    } else {
      DOVRA_TRACE(debugHandler(), 9, "~AutoMemMove::AutoMemMove() ptr: " << *ptr_ << " not moved");
    }
  }

  AutoMemMove(AutoMemMove const&) = delete;
  AutoMemMove& operator=(AutoMemMove const&) = delete;

 private:
  void** ptr_;
  void** base_;
  uintptr_t savedBase_;
  uintptr_t offset_ = 0;
};

}  // namespace Quipu
