/*
 * Converts between enumeration values and text by scanning the type descriptor's attribute table,
 * where an enumerator's id is its value. Conversion is lenient towards numbers and strict towards
 * names: an unlisted number passes through and prints as decimal, while an unlisted name raises a
 * range error. The parser takes one token and lets its first character choose between the two
 * routes.
 */
#include "Qel/EnumType.h"

#include <ostream>
#include <string>

#include "Qel/Exception.h"

namespace Qel {

namespace {
bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
}  // namespace

QelAttr const* EnumType<unsigned int>::enumerator(QelType const* type, unsigned int value) {
  for (uint32_t i = 0; i < type->attrCount; ++i) {
    QelAttr const& a = type->attrs[i];
    // The flag test keeps other table entries with the same id from matching; with duplicate
    // values, the first entry in the table wins.
    if (a.hasFlag(AttrFlags::enumerator) && a.id == value) return &a;
  }
  return nullptr;
}

unsigned int EnumType<unsigned int>::instance(QelType const* type, String const& name) {
  for (uint32_t i = 0; i < type->attrCount; ++i) {
    QelAttr const& a = type->attrs[i];
    if (a.hasFlag(AttrFlags::enumerator) && name == a.name) return a.id;
  }
  throwRangeException("'" + name.stringValue() + "' is not an enumerator of " + type->name);
}

String EnumType<unsigned int>::stringValue(QelType const* type, unsigned int value) {
  QelAttr const* const e = enumerator(type, value);
  return e ? String(e->name) : String(std::to_string(value));
}

String EnumType<unsigned int>::valueToStrep(QelType const* type, unsigned int value) {
  QelAttr const* const e = enumerator(type, value);
  return e ? String(std::string("'") + e->name + "'") : String(std::to_string(value));
}

std::ostream& EnumType<unsigned int>::operatorLessLess(std::ostream& os, QelType const* type, unsigned int value) {
  return os << stringValue(type, value);
}

unsigned int EnumType<unsigned int>::sequenceToValue(StrIter& it, StrIter const& end, QelType const* type) {
  StrIter const start = it;
  std::string const token = takeToken(it, end, isNameChar);
  if (!token.empty() && token[0] >= '0' && token[0] <= '9') {
    String const digits(token);
    StrIter d = digits.begin();
    unsigned int const value = Qel::sequenceToValue(d, digits.end(), static_cast<unsigned int*>(nullptr));
    // The whole token must be numeric: for "12ab" the number parser stops at "a", so the token is
    // refused and the caller's iterator goes back to where it started.
    if (d != digits.end()) {
      it = start;
      throwRangeException("'" + token + "' is not an enumerator of " + type->name);
    }
    return instance(type, value);
  }
  try {
    return instance(type, String(token));
  } catch (...) {
    it = start;
    throw;
  }
}

}  // namespace Qel
