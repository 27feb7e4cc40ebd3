// Value types of the IGMP configuration and status model:
//
//  - Routing::Igmp::SourceGroup: a (sourceAddr, groupAddr) pair, 8 bytes,
//    both zero by default; ordered by group address, then source address.
//    It keys the static joins of the configuration and the static source
//    groups of the status.
//  - Routing::Igmp::Robustness: a robustness count `val`, 1 to 65535
//    (min 1, max 65535, defaultVal 2). Every way of building one checks the
//    range ("Robustness::val < Robustness::min or > Robustness::max not
//    allowed") except reading it from the attribute log, which takes what
//    the peer sent.
//  - Routing::Igmp::RouterAlertConfigOption: 0 routerAlertMandatory,
//    1 routerAlertOptional, 2 routerAlertOptionalConnected.
//
// Text forms:
//   SourceGroup  Value('Routing::Igmp::SourceGroup', ** {'sourceAddr': '10.1.1.1', 'groupAddr': '239.1.1.1'})
//   short form   ( S:10.1.1.1, G:239.1.1.1 )     (operator<< of a pointer)
//   Robustness   the decimal value
//   option       the enumerator name in single quotes ('routerAlertOptional')
// Attribute-log forms: SourceGroup is sourceAddr then groupAddr, each as an
// address (a U32); Robustness is val as a U32; the option is its number.
//
// Each type has a descriptor (SourceGroup::_qelType, Robustness::_qelType,
// _qelType_RouterAlertConfigOption) whose hooks wrap, build, parse and
// reflect over values (namespaces _qel_Routing_Igmp_SourceGroup and
// _qel_Routing_Igmp_Robustness).
#pragma once

#include <cstdint>
#include <iosfwd>

#include "Qel/ByteConnection.h"
#include "Qel/GenericIfImpl.h"
#include "Qel/NboAttrLog.h"
#include "Qel/String.h"
#include "Qel/Type.h"
#include "Velto/IpAddr.h"

namespace Routing::Igmp {

class SourceGroup {
 public:
  constexpr SourceGroup() = default;
  constexpr SourceGroup(Velto::IpAddr sourceAddr, Velto::IpAddr groupAddr)
      : sourceAddr_(sourceAddr), groupAddr_(groupAddr) {}
  // Reads the attribute-log form.
  SourceGroup(Qel::NboAttrLog::In* in, Qel::StreamBogon bogon);
  // Parses the text form from `it` (advanced past it); a text that does not
  // match raises Qel::RangeException.
  SourceGroup(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end);

  constexpr Velto::IpAddr sourceAddr() const { return sourceAddr_; }
  constexpr Velto::IpAddr groupAddr() const { return groupAddr_; }
  void sourceAddrIs(Velto::IpAddr addr) { sourceAddr_ = addr; }
  void groupAddrIs(Velto::IpAddr addr) { groupAddr_ = addr; }

  // One-at-a-time hash of the group address's four bytes (most significant
  // first), then the source address's.
  uint32_t hash() const;

  constexpr bool operator==(SourceGroup const& other) const {
    return sourceAddr_ == other.sourceAddr_ && groupAddr_ == other.groupAddr_;
  }
  constexpr bool operator!=(SourceGroup const& other) const { return !(*this == other); }
  constexpr bool operator<(SourceGroup const& other) const {
    if (groupAddr_ != other.groupAddr_) return groupAddr_ < other.groupAddr_;
    return sourceAddr_ < other.sourceAddr_;
  }
  constexpr bool operator<=(SourceGroup const& other) const { return !(other < *this); }
  constexpr bool operator>(SourceGroup const& other) const { return !(*this <= other); }
  constexpr bool operator>=(SourceGroup const& other) const { return !(*this < other); }

  static Qel::QelType const _qelType;

 private:
  Velto::IpAddr sourceAddr_;
  Velto::IpAddr groupAddr_;
};

static_assert(sizeof(SourceGroup) == 8);

Qel::Ptr<Qel::NboAttrLog::Out> const& operator<<(Qel::Ptr<Qel::NboAttrLog::Out> const& out,
                                                 SourceGroup const& sourceGroup);
Qel::String valueToStrep(SourceGroup const& sourceGroup);
SourceGroup sequenceToValue(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end, SourceGroup*);
std::ostream& operator<<(std::ostream& os, SourceGroup const& sourceGroup);
// The short form "( S:<source>, G:<group> )".
std::ostream& operator<<(std::ostream& os, SourceGroup const* sourceGroup);

class Robustness {
 public:
  static constexpr uint32_t min = 1;
  static constexpr uint32_t max = 65535;
  static constexpr uint32_t defaultVal = 2;
  static constexpr char const* rangeText = "Robustness::val < Robustness::min or > Robustness::max not allowed";

  Robustness() = default;
  explicit Robustness(uint32_t val);
  // Reads the attribute-log form, without the range check.
  Robustness(Qel::NboAttrLog::In* in, Qel::StreamBogon bogon);
  // Parses the decimal text ("val"), then checks the range.
  Robustness(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end);

  uint32_t val() const { return val_; }
  // The reflective write: nothing when equal; outside the range raises and
  // keeps the value.
  void valIs(uint32_t val);

  bool operator==(Robustness const& other) const { return val_ == other.val_; }
  bool operator!=(Robustness const& other) const { return val_ != other.val_; }

  static Qel::QelType const _qelType;

 private:
  static void checkRange(uint32_t val);
  uint32_t val_ = defaultVal;
};

static_assert(sizeof(Robustness) == 4);

Qel::Ptr<Qel::NboAttrLog::Out> const& operator<<(Qel::Ptr<Qel::NboAttrLog::Out> const& out, Robustness robustness);
Qel::String valueToStrep(Robustness const& robustness);
Robustness sequenceToValue(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end, Robustness*);
std::ostream& operator<<(std::ostream& os, Robustness const& robustness);

enum RouterAlertConfigOption : uint32_t {
  routerAlertMandatory = 0,
  routerAlertOptional = 1,
  routerAlertOptionalConnected = 2,
};
extern Qel::QelType const _qelType_RouterAlertConfigOption;

RouterAlertConfigOption RouterAlertConfigOptionInstance(unsigned int value);
RouterAlertConfigOption RouterAlertConfigOptionInstance(Qel::String const& name);
Qel::String stringValue(RouterAlertConfigOption value);
Qel::String valueToStrep(RouterAlertConfigOption const& value);
std::ostream& operator<<(std::ostream& os, RouterAlertConfigOption const& value);
RouterAlertConfigOption sequenceToValue(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end,
                                        RouterAlertConfigOption*);

}  // namespace Routing::Igmp

QEL_ENUM_TYPE_OF(Routing::Igmp::RouterAlertConfigOption, Routing::Igmp::_qelType_RouterAlertConfigOption);

// Robustness values have no hash; their wrappers default to defaultVal.
template <>
struct Qel::GenericIfImpl::ValueTraits<Routing::Igmp::Robustness> {
  static QelType const* type() { return &Routing::Igmp::Robustness::_qelType; }
  [[noreturn]] static uint32_t hash(Routing::Igmp::Robustness const&) {
    throwUnhashableException(&Routing::Igmp::Robustness::_qelType);
  }
  static String strRep(Routing::Igmp::Robustness const& value) { return Routing::Igmp::valueToStrep(value); }
  static Routing::Igmp::Robustness defaultValue() { return Routing::Igmp::Robustness(); }
  static Routing::Igmp::Robustness parse(String const& text) {
    return valueFromStrep<Routing::Igmp::Robustness>(text);
  }
};

// Reflective hooks of the two value types (the hook words of their
// descriptors).
namespace _qel_Routing_Igmp_SourceGroup {
using GenericIf_ = Qel::GenericIfImpl::GenericIfValue<Routing::Igmp::SourceGroup>;
Qel::Ptr<Qel::GenericIf const> FromVoidPointer(Qel::QelType const* type, void const* object, bool flag);
Qel::Ptr<Qel::GenericIf const> genericIfFromCtorArgs(Qel::QelType const* type, Qel::GenericIf::Args const& args,
                                                     bool flag);
Qel::Ptr<Qel::GenericIf const> FromStrRep(Qel::QelType const* type, Qel::String const& text, bool flag);
Qel::Ptr<Qel::GenericIf const> genericIfAttributeOp(void* object, bool flag, Qel::GenericIf::AttributeOp const& op,
                                                    void* key, void* value, bool* notHandled);
}  // namespace _qel_Routing_Igmp_SourceGroup

namespace _qel_Routing_Igmp_Robustness {
using GenericIf_ = Qel::GenericIfImpl::GenericIfValue<Routing::Igmp::Robustness>;
Qel::Ptr<Qel::GenericIf const> FromVoidPointer(Qel::QelType const* type, void const* object, bool flag);
Qel::Ptr<Qel::GenericIf const> genericIfFromCtorArgs(Qel::QelType const* type, Qel::GenericIf::Args const& args,
                                                     bool flag);
Qel::Ptr<Qel::GenericIf const> FromStrRep(Qel::QelType const* type, Qel::String const& text, bool flag);
Qel::Ptr<Qel::GenericIf const> genericIfAttributeOp(void* object, bool flag, Qel::GenericIf::AttributeOp const& op,
                                                    void* key, void* value, bool* notHandled);
}  // namespace _qel_Routing_Igmp_Robustness
