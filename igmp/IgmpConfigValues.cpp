/*
 * Converts the IGMP source/group pair, the robustness count and the router-alert option between
 * objects, the attribute log and text, and lets generic code reach the first two by reflection.
 * Text enters through the iterator constructors, which consume exactly the literals that
 * valueToStrep writes, so each parser and its writer must change together. The log form carries no
 * field names, so there the order of reads and writes is the whole contract. The hooks at the end
 * box values in wrappers, and genericIfAttributeOp serves operators on the whole value first, then
 * single attributes by numeric id.
 */
#include "igmp/IgmpConfigValues.h"

#include <ostream>

#include "Qel/EnumType.h"
#include "Qel/Exception.h"
#include "Qel/Text.h"
#include "igmp/runtime/Allocate.h"
#include "igmp/runtime/Deserialize.h"
#include "igmp/runtime/Runtime.h"

namespace Routing::Igmp {

// ---- SourceGroup ----

SourceGroup::SourceGroup(Qel::NboAttrLog::In* in, Qel::StreamBogon) {
  // Each address travels as the number it is (its octets in order).
  sourceAddr_ = Velto::IpAddr::fromHostOrder(in->nextU32());
  // The log holds two bare numbers, so the second one is the group only because operator<< writes
  // it second; swapping either side would silently exchange the addresses.
  groupAddr_ = Velto::IpAddr::fromHostOrder(in->nextU32());
}

// Spaces, quotes and field order must match valueToStrep character for character, since needString
// compares literals and nothing skips white space or accepts the fields in another order.
SourceGroup::SourceGroup(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end) {
  Qel::needString(it, end, "Value('Routing::Igmp::SourceGroup', ** {");
  Qel::needString(it, end, "'sourceAddr': ");
  sourceAddr_ = Qel::deserializeAttr<Velto::IpAddr>(it, end, "sourceAddr");
  Qel::needString(it, end, ", 'groupAddr': ");
  groupAddr_ = Qel::deserializeAttr<Velto::IpAddr>(it, end, "groupAddr");
  Qel::needString(it, end, "})");
}

uint32_t SourceGroup::hash() const {
  uint32_t h = 0;
  auto feed = [&h](uint32_t number) {
    // The shifts run 24, 16, 8, 0, and the loop ends when shift reaches -8; an unsigned counter
    // would wrap there and never end.
    for (int shift = 24; shift >= 0; shift -= 8) {
      h += (number >> shift) & 0xffu;
      h += h << 10;
      h ^= h >> 6;
    }
  };
  feed(groupAddr_.hostOrder());
  feed(sourceAddr_.hostOrder());
  // These last three steps mix the final bytes through the word and must run once, after both
  // addresses have been fed.
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}

Qel::Ptr<Qel::NboAttrLog::Out> const& operator<<(Qel::Ptr<Qel::NboAttrLog::Out> const& out,
                                                 SourceGroup const& sourceGroup) {
  Velto::operator<<(out, sourceGroup.sourceAddr());
  return Velto::operator<<(out, sourceGroup.groupAddr());
}

Qel::String valueToStrep(SourceGroup const& sourceGroup) {
  // Both texts stay in locals because format receives raw pointers to them. They arrive already
  // quoted, which is why the format string has no quotes around %s.
  Qel::String const source = Velto::valueToStrep(sourceGroup.sourceAddr());
  Qel::String const group = Velto::valueToStrep(sourceGroup.groupAddr());
  return Qel::format("Value('Routing::Igmp::SourceGroup', ** {'sourceAddr': %s, 'groupAddr': %s})",
                     source.charPtr(), group.charPtr());
}

// The unnamed pointer is never read; it only lets overload resolution pick the parser by result
// type.
SourceGroup sequenceToValue(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end, SourceGroup*) {
  return SourceGroup(it, end);
}

std::ostream& operator<<(std::ostream& os, SourceGroup const& sourceGroup) {
  return os << valueToStrep(sourceGroup);
}

// Without this overload a stream would print a SourceGroup pointer as a memory address. The
// pointer is dereferenced at once, so it must not be null.
std::ostream& operator<<(std::ostream& os, SourceGroup const* sourceGroup) {
  return os << "( S:" << sourceGroup->sourceAddr() << ", G:" << sourceGroup->groupAddr() << " )";
}

// ---- Robustness ----

void Robustness::checkRange(uint32_t val) {
  // Both bounds are allowed: 1 and 65535 pass, while 0 and 65536 raise.
  if (val < min || val > max) Qel::throwRangeException(rangeText);
}

Robustness::Robustness(uint32_t val) : val_(val) { checkRange(val); }

Robustness::Robustness(Qel::NboAttrLog::In* in, Qel::StreamBogon) : val_(in->nextU32()) {}

// The range check runs after the number has been read, so when it raises, the caller's iterator
// has already moved past the number.
Robustness::Robustness(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end)
    : val_(Qel::deserializeAttr<unsigned int>(it, end, "val")) {
  checkRange(val_);
}

void Robustness::valIs(uint32_t val) {
  // Equality is tested before the range, so writing back a value that came from the log unchecked,
  // say 0 over 0, does nothing and does not raise.
  if (val == val_) return;
  // The check must come before the assignment, so that a rejected value leaves the old one in
  // place.
  checkRange(val);
  val_ = val;
}

Qel::Ptr<Qel::NboAttrLog::Out> const& operator<<(Qel::Ptr<Qel::NboAttrLog::Out> const& out, Robustness robustness) {
  return Qel::NboAttrLog::operator<<(out, static_cast<unsigned int>(robustness.val()));
}

Qel::String valueToStrep(Robustness const& robustness) { return Qel::valueToStrep(robustness.val()); }

Robustness sequenceToValue(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end, Robustness*) {
  return Robustness(it, end);
}

std::ostream& operator<<(std::ostream& os, Robustness const& robustness) { return os << valueToStrep(robustness); }

// ---- RouterAlertConfigOption ----

using OptionEnum = Qel::EnumType<unsigned int>;

// This enum's conversions all go through EnumType with its descriptor, so names and numbers are
// kept in the descriptor and not repeated here.
RouterAlertConfigOption RouterAlertConfigOptionInstance(unsigned int value) {
  return RouterAlertConfigOption(OptionEnum::instance(&_qelType_RouterAlertConfigOption, value));
}

RouterAlertConfigOption RouterAlertConfigOptionInstance(Qel::String const& name) {
  return RouterAlertConfigOption(OptionEnum::instance(&_qelType_RouterAlertConfigOption, name));
}

Qel::String stringValue(RouterAlertConfigOption value) {
  return OptionEnum::stringValue(&_qelType_RouterAlertConfigOption, value);
}

Qel::String valueToStrep(RouterAlertConfigOption const& value) {
  return OptionEnum::valueToStrep(&_qelType_RouterAlertConfigOption, value);
}

std::ostream& operator<<(std::ostream& os, RouterAlertConfigOption const& value) {
  return OptionEnum::operatorLessLess(os, &_qelType_RouterAlertConfigOption, value);
}

RouterAlertConfigOption sequenceToValue(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end,
                                        RouterAlertConfigOption*) {
  return RouterAlertConfigOption(OptionEnum::sequenceToValue(it, end, &_qelType_RouterAlertConfigOption));
}

}  // namespace Routing::Igmp

// ---- reflective hooks ----

namespace {

using Qel::GenericIf;
using Qel::Ptr;
using Routing::Igmp::Robustness;
using Routing::Igmp::SourceGroup;

Ptr<GenericIf const> wrapBool(bool value) { return Qel::Builtin<bool>::_qelType.genericIf(&value); }

// A known attribute with an operation it does not offer.
[[noreturn]] void unsupported(GenericIf::AttributeOp const& op) {
  Qel::GenericIfImpl::throwOpNotSupportedException(op);
}

// Wrapper comes first so that callers can name it and leave T to be deduced from the value.
template <typename Wrapper, typename T>
Ptr<GenericIf const> wrap(T const& value, bool flag) {
  return Qel::allocate<Wrapper, Qel::GenericIf>(value, flag);
}

// The constructor advances the iterator past the value, and strepToValueEnd then gets the position
// where it stopped. Wrapping comes last, so no wrapper is made if either step throws.
template <typename T, typename Wrapper>
Ptr<GenericIf const> parseWhole(Qel::String const& text, bool flag) {
  Qel::String::IteratorConst it = text.begin();
  T const value(it, text.end());
  Qel::strepToValueEnd(it, text.end());
  return wrap<Wrapper>(value, flag);
}

}  // namespace

namespace _qel_Routing_Igmp_SourceGroup {

// A null object yields a wrapper of the default pair, with both addresses zero.
Ptr<GenericIf const> FromVoidPointer(Qel::QelType const*, void const* object, bool flag) {
  return wrap<GenericIf_>(object ? *static_cast<SourceGroup const*>(object) : SourceGroup(), flag);
}

Ptr<GenericIf const> genericIfFromCtorArgs(Qel::QelType const* type, GenericIf::Args const& args, bool flag) {
  Velto::IpAddr source, group;
  // The output pointers follow the constructor's parameter order, source before group.
  Qel::GenericIfImpl::unwrapConstructorArgs(type, args, &source, &group);
  return wrap<GenericIf_>(SourceGroup(source, group), flag);
}

Ptr<GenericIf const> FromStrRep(Qel::QelType const*, Qel::String const& text, bool flag) {
  return parseWhole<SourceGroup, GenericIf_>(text, flag);
}

// Without op.attr the operation applies to the whole object, and key is the right operand. With
// it, value points to the new value for a write or to the argument list for a call. A write
// returns null.
Ptr<GenericIf const> genericIfAttributeOp(void* object, bool, GenericIf::AttributeOp const& op, void* key,
                                          void* value, bool* notHandled) {
  auto* const sg = static_cast<SourceGroup*>(object);
  if (!op.attr) {
    // Each case returns or throws, so control cannot reach the switch below, which dereferences
    // op.attr.
    switch (op.code) {
      case GenericIf::opIsDefault:
        return wrapBool(*sg == SourceGroup());
      case GenericIf::opEqual:
        return wrapBool(*sg == *static_cast<SourceGroup const*>(key));
      case GenericIf::opLess:
        return wrapBool(*sg < *static_cast<SourceGroup const*>(key));
      default:
        unsupported(op);
    }
  }
  switch (op.attr->id) {
    case 2:
    case 3: {
      bool const source = op.attr->id == 2;
      if (op.code == GenericIf::opRead) {
        // The accessors return by value, so a local copy supplies the address that wrapAttrValue
        // takes.
        Velto::IpAddr const addr = source ? sg->sourceAddr() : sg->groupAddr();
        return Qel::GenericIfImpl::wrapAttrValue(op.attr, &addr, false);
      }
      if (op.code != GenericIf::opWrite) unsupported(op);
      Velto::IpAddr const addr = *static_cast<Velto::IpAddr const*>(value);
      if (source) {
        sg->sourceAddrIs(addr);
      } else {
        sg->groupAddrIs(addr);
      }
      return nullptr;
    }
    case 4: {
      if (op.code != GenericIf::opCall) unsupported(op);
      // No output pointers are passed, because hash takes no arguments.
      Qel::GenericIfImpl::unwrapFunctionArgs(*static_cast<GenericIf::Args const*>(value));
      uint32_t const h = sg->hash();
      return Qel::GenericIfImpl::wrapAttrValue(op.attr, &h, false);
    }
    // An unknown id is reported through the flag instead of an exception; unsupported is kept for
    // known attributes.
    default:
      *notHandled = true;
      return nullptr;
  }
}

}  // namespace _qel_Routing_Igmp_SourceGroup

namespace _qel_Routing_Igmp_Robustness {

Ptr<GenericIf const> FromVoidPointer(Qel::QelType const*, void const* object, bool flag) {
  return wrap<GenericIf_>(object ? *static_cast<Robustness const*>(object) : Robustness(Robustness::defaultVal), flag);
}

Ptr<GenericIf const> genericIfFromCtorArgs(Qel::QelType const* type, GenericIf::Args const& args, bool flag) {
  // 0 lies outside the range, so if it were left in place the constructor would raise instead of
  // building a value.
  unsigned int val = 0;
  Qel::GenericIfImpl::unwrapConstructorArgs(type, args, &val);
  return wrap<GenericIf_>(Robustness(val), flag);
}

Ptr<GenericIf const> FromStrRep(Qel::QelType const*, Qel::String const& text, bool flag) {
  return parseWhole<Robustness, GenericIf_>(text, flag);
}

Ptr<GenericIf const> genericIfAttributeOp(void* object, bool, GenericIf::AttributeOp const& op, void* key,
                                          void* value, bool* notHandled) {
  auto* const r = static_cast<Robustness*>(object);
  if (!op.attr) {
    switch (op.code) {
      case GenericIf::opIsDefault:
        return wrapBool(r->val() == Robustness::defaultVal);
      case GenericIf::opEqual:
        return wrapBool(*r == *static_cast<Robustness const*>(key));
      default:
        unsupported(op);
    }
  }
  // Ids 3 to 5 only choose a constant and break to the shared code below, where anything but a
  // read is refused; id 2 is the sole writable attribute.
  uint32_t constant = 0;
  switch (op.attr->id) {
    case 2:
      if (op.code == GenericIf::opRead) {
        uint32_t const val = r->val();
        return Qel::GenericIfImpl::wrapAttrValue(op.attr, &val, false);
      }
      if (op.code != GenericIf::opWrite) unsupported(op);
      // The write goes through valIs, so an out-of-range value such as 65536 raises and the object
      // keeps its count.
      r->valIs(*static_cast<unsigned int const*>(value));
      return nullptr;
    case 3:
      constant = Robustness::min;
      break;
    case 4:
      constant = Robustness::max;
      break;
    case 5:
      constant = Robustness::defaultVal;
      break;
    default:
      *notHandled = true;
      return nullptr;
  }
  if (op.code != GenericIf::opRead) unsupported(op);
  return Qel::GenericIfImpl::wrapAttrValue(op.attr, &constant, false);
}

}  // namespace _qel_Routing_Igmp_Robustness
