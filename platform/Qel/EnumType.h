// Qel::EnumType<unsigned int>: the runtime's support for enumerations, driven
// by the enumeration's type descriptor: its attribute table lists the
// enumerators (flag 0x00800000), each with its name and its numeric value as
// the attribute id.
//
// Text: stringValue() is the enumerator's name; valueToStrep() is the name in
// single quotes, like every text form of the runtime. A number the
// descriptor does not list is kept as it is (its text is the decimal
// number); a name it does not list raises Qel::RangeException
// ("'<name>' is not an enumerator of <type>"). The parser accepts a name,
// quoted or not, or a decimal number.
#pragma once

#include <iosfwd>

#include "Qel/String.h"
#include "Qel/Text.h"
#include "Qel/Type.h"

namespace Qel {

template <typename U>
class EnumType;

template <>
class EnumType<unsigned int> {
 public:
  static unsigned int instance(QelType const* type, unsigned int value) {
    (void)type;
    return value;
  }
  static unsigned int instance(QelType const* type, String const& name);
  // The enumerator entry of a value, or null.
  static QelAttr const* enumerator(QelType const* type, unsigned int value);
  static String stringValue(QelType const* type, unsigned int value);
  static String valueToStrep(QelType const* type, unsigned int value);
  static std::ostream& operatorLessLess(std::ostream& os, QelType const* type, unsigned int value);
  static unsigned int sequenceToValue(StrIter& it, StrIter const& end, QelType const* type);
};

}  // namespace Qel
