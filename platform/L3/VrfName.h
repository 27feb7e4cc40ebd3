// L3::VrfName: the name of a VRF, counted runtime text (Qel::String) of at
// most 100 bytes. The default name is empty.
//
// Building a longer name raises Qel::RangeException with the text
// "VrfName::bytes > VrfName::maxLength not allowed"; every constructor checks
// (from text, from a Qel::String, from its text form, from the attribute log).
//
// Order and equality are those of the text (byte-wise). hash() is a fixed
// hash of the bytes, the same in every process.
//
// Object-runtime forms: the text form is the name in single quotes; on the
// attribute log a name is a String. The descriptor is VrfName::_qelType
// ("L3::VrfName").
#pragma once

#include <compare>
#include <cstdint>
#include <iosfwd>
#include "Qel/String.h"

namespace Qel {
struct QelType;
namespace NboAttrLog {
class Out;
}  // namespace NboAttrLog
}  // namespace Qel

namespace L3 {

class VrfName {
 public:
  static constexpr size_t maxLength = 100;
  static constexpr char const* tooLongText = "VrfName::bytes > VrfName::maxLength not allowed";

  VrfName() = default;
  explicit VrfName(char const* text) : VrfName(Qel::String(text)) {}
  explicit VrfName(Qel::String text);

  Qel::String const& stringValue() const { return name_; }
  char const* charPtr() const { return name_.charPtr(); }
  uint32_t length() const { return name_.size(); }
  bool empty() const { return name_.empty(); }
  uint32_t hash() const;

  bool operator==(VrfName const& other) const { return name_ == other.name_; }
  std::strong_ordering operator<=>(VrfName const& other) const { return name_ <=> other.name_; }

  static Qel::QelType const _qelType;

 private:
  Qel::String name_;
};

std::ostream& operator<<(std::ostream& os, VrfName const& name);

Qel::String valueToStrep(VrfName const& name);
VrfName sequenceToValue(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end, VrfName*);
Qel::Ptr<Qel::NboAttrLog::Out> const& operator<<(Qel::Ptr<Qel::NboAttrLog::Out> const& out, VrfName const& name);

}  // namespace L3
