// L3::VrfName: the name of a VRF, text of at most 100 bytes. The default name
// is empty.
#pragma once

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>

namespace L3 {

class VrfName {
 public:
  static constexpr size_t maxLength = 100;
  static constexpr char const* tooLongText = "VrfName::bytes > VrfName::maxLength not allowed";

  VrfName() = default;
  // Longer than maxLength bytes raises std::length_error with tooLongText.
  explicit VrfName(std::string_view text);

  std::string const& stringValue() const { return name_; }
  bool empty() const { return name_.empty(); }
  uint32_t hash() const;

  bool operator==(VrfName const& other) const = default;
  std::strong_ordering operator<=>(VrfName const& other) const { return name_ <=> other.name_; }

 private:
  std::string name_;
};

std::ostream& operator<<(std::ostream& os, VrfName const& name);

}  // namespace L3
