// Quipu::Allocator: the allocation policy of a table's keys (or values)
// inside its operations bundle.
//
// It holds two elements: the first is the table's default (the key of
// default records, or the value returned for a missing key) and is carried
// over when the policy is copied; the second is a scratch element that
// starts default-constructed in every copy.
#pragma once

namespace Quipu {

template <typename T, typename Scratch = T>
class Allocator {
 public:
  Allocator() = default;
  explicit Allocator(T const& defaultElement) : default_(defaultElement) {}
  Allocator(Allocator const& other) : default_(other.default_), scratch_() {}
  Allocator& operator=(Allocator const& other) {
    default_ = other.default_;
    scratch_ = Scratch();
    return *this;
  }

  T const& defaultElement() const { return default_; }
  Scratch& scratch() { return scratch_; }
  Scratch const& scratch() const { return scratch_; }

 private:
  T default_{};
  Scratch scratch_{};
};

}  // namespace Quipu
