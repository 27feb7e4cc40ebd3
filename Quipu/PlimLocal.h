// Plim::Local<T>: a growable array in this process's memory (a Mem::Local
// block), used by the validator for its marks.
//
// capacity: elements the block holds; members: elements in use. push grows
// the block by the growth factor (2.0, computed in single precision, at
// least one element); capacityIs(n) makes n elements available, new ones
// false (value-initialised). A failed growth raises
// Dovra::MemoryResourceException "Plim::Local::doResize( n=<n> ) unable to
// resize" and leaves members and capacity as they were.
//
// The array traces through the debug handler named "Plim::Local<" + the
// element type's readable name + ">" (for bool: "Plim::Local<bool>").
#pragma once

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <type_traits>

#include "Dovra/Exception.h"
#include "Dovra/Util.h"
#include "Mem/Local.h"

namespace Plim {

template <typename T>
class Interface {
 public:
  virtual void push(T const& x) = 0;
  virtual void pop() = 0;
  virtual T get(uint32_t i) const = 0;
  virtual T get(uint32_t i) = 0;
  virtual uint32_t members() const = 0;
  virtual void capacityIs(uint32_t n) = 0;
  virtual ~Interface() = default;
};

template <typename T>
class Local : public Interface<T>, public Dovra::Debuggable {
  static_assert(std::is_trivially_copyable_v<T>, "elements live in raw process memory");

 public:
  Local() : Dovra::Debuggable(handlerName()), block_(false, Mem::Local::LOCAL_DEFAULT_FLAGS) { doResize(1); }

  Local(uint32_t count, T const& init)
      : Dovra::Debuggable(handlerName()), block_(false, Mem::Local::LOCAL_DEFAULT_FLAGS) {
    if (count > capacity_) doResize(count);
    for (uint32_t i = 0; i < count; ++i) data_[i] = init;
    members_ = count;
  }

  Local(Local const&) = delete;
  Local& operator=(Local const&) = delete;
  ~Local() override = default;

  void push(T const& x) override {
    if (members_ == capacity_) {
      auto grown = static_cast<uint32_t>(std::ceil(static_cast<float>(members_) * growth_));
      doResize(grown > members_ ? grown : members_ + 1);
    }
    data_[members_++] = x;
  }
  void pop() override { --members_; }
  T get(uint32_t i) const override { return data_[i]; }
  T get(uint32_t i) override { return data_[i]; }
  uint32_t members() const override { return members_; }
  void capacityIs(uint32_t n) override {
    if (n >= members_) {
      if (n > capacity_) doResize(n);
      for (uint32_t i = members_; i < n; ++i) data_[i] = T();
    }
    members_ = n;
  }

  uint32_t capacity() const { return capacity_; }
  // Writable access, for callers that set marks in place.
  T& operator[](uint32_t i) { return data_[i]; }

  static std::string handlerName() { return "Plim::Local<" + Dovra::typeName<T>() + ">"; }

 private:
  void doResize(uint32_t n) {
    void* base = block_.resize(Mem::multiplyOverflowCheck(n, sizeof(T)));
    if (n == 0 && base == nullptr) {
      data_ = nullptr;
      capacity_ = 0;
      return;
    }
    if (base == nullptr) {
      std::stringstream text;
      text << "Plim::Local::doResize( n=" << n << " ) unable to resize";
      DOVRA_TRACE(debugHandler(), 0, text.str());
      throw Dovra::MemoryResourceException(text.str(), true);
    }
    data_ = static_cast<T*>(base);
    capacity_ = block_.size() / sizeof(T);
  }

  uint32_t capacity_ = 0;
  uint32_t members_ = 0;
  Mem::Local block_;
  T* data_ = nullptr;
  float growth_ = 2.0f;
};

}  // namespace Plim
