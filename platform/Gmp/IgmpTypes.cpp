/*
 * Describes three enumerations to the Qel type system and converts their values to and from text.
 * Each enumerator table goes into a descriptor, which the string, strep and stream functions hand
 * to EnumType<unsigned int> with the value. Parsing runs through one template that finds the
 * descriptor from the enum type instead.
 */
#include "Gmp/IgmpTypes.h"

#include <ostream>

#include "Gmp/QuerierStatus.h"
#include "Qel/EnumType.h"
#include "Qel/GenericIfImpl.h"

namespace Gmp::Igmp {

namespace {

using Qel::EnumType;
constexpr uint32_t kEnumeratorFlags = 0x508000ffu;

using Qel::GenericIfImpl::enumDescriptor;

// The text is the spelling of `name` and the number is given by hand, so the compiler checks
// neither against the enum. Only the address of `type` is taken, so a table may refer to a
// descriptor defined further down.
#define GMP_ENUMERATOR(type, name, value) \
  { #name, value, &(type), &(type), nullptr, nullptr, nullptr, kEnumeratorFlags }

Qel::QelAttr const kVersionAttrs[] = {
    GMP_ENUMERATOR(_qelType_IgmpVersion, igmpVersionUnknown, 0),
    GMP_ENUMERATOR(_qelType_IgmpVersion, igmpVersion1, 1),
    GMP_ENUMERATOR(_qelType_IgmpVersion, igmpVersion2, 2),
    GMP_ENUMERATOR(_qelType_IgmpVersion, igmpVersion3, 3),
};
Qel::QelAttr const kFilterModeAttrs[] = {
    GMP_ENUMERATOR(_qelType_IgmpFilterMode, filterModeExclude, 0),
    GMP_ENUMERATOR(_qelType_IgmpFilterMode, filterModeInclude, 1),
};
Qel::QelAttr const kQuerierStateAttrs[] = {
    GMP_ENUMERATOR(_qelType_QuerierState, querierStateInitial, 0),
    GMP_ENUMERATOR(_qelType_QuerierState, querierStateQuerier, 1),
    GMP_ENUMERATOR(_qelType_QuerierState, querierStateNonQuerier, 2),
};

// E cannot be deduced from the arguments, so each caller names it. It selects the descriptor
// through Qel::TypeOf and is the type the result is cast to.
template <typename E>
E parse(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end) {
  return E(EnumType<unsigned int>::sequenceToValue(it, end, Qel::TypeOf<E>::type()));
}

}  // namespace

// The last argument is the table's length written out, here 4 for values 0 to 3; adding an
// enumerator means changing both.
Qel::QelType const _qelType_IgmpVersion = enumDescriptor("Gmp::Igmp::IgmpVersion", kVersionAttrs, 4);
Qel::QelType const _qelType_IgmpFilterMode = enumDescriptor("Gmp::Igmp::IgmpFilterMode", kFilterModeAttrs, 2);
Qel::QelType const _qelType_QuerierState =
    enumDescriptor("Gmp::Igmp::QuerierStatus::QuerierState", kQuerierStateAttrs, 3);

Qel::String stringValue(IgmpVersion value) { return EnumType<unsigned int>::stringValue(&_qelType_IgmpVersion, value); }
Qel::String valueToStrep(IgmpVersion const& value) {
  return EnumType<unsigned int>::valueToStrep(&_qelType_IgmpVersion, value);
}
// The unnamed pointer is never read. Overloads cannot differ by return type alone, so its type
// selects which enum to parse.
IgmpVersion sequenceToValue(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end, IgmpVersion*) {
  return parse<IgmpVersion>(it, end);
}
std::ostream& operator<<(std::ostream& os, IgmpVersion const& value) {
  return EnumType<unsigned int>::operatorLessLess(os, &_qelType_IgmpVersion, value);
}

Qel::String stringValue(IgmpFilterMode value) {
  return EnumType<unsigned int>::stringValue(&_qelType_IgmpFilterMode, value);
}
Qel::String valueToStrep(IgmpFilterMode const& value) {
  return EnumType<unsigned int>::valueToStrep(&_qelType_IgmpFilterMode, value);
}
IgmpFilterMode sequenceToValue(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end,
                               IgmpFilterMode*) {
  return parse<IgmpFilterMode>(it, end);
}
std::ostream& operator<<(std::ostream& os, IgmpFilterMode const& value) {
  return EnumType<unsigned int>::operatorLessLess(os, &_qelType_IgmpFilterMode, value);
}

Qel::String stringValue(QuerierStatus::QuerierState value) {
  return EnumType<unsigned int>::stringValue(&_qelType_QuerierState, value);
}
Qel::String valueToStrep(QuerierStatus::QuerierState const& value) {
  return EnumType<unsigned int>::valueToStrep(&_qelType_QuerierState, value);
}
// Chosen when the last argument is a QuerierState pointer; a typed null is enough.
QuerierStatus::QuerierState sequenceToValue(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end,
                                            QuerierStatus::QuerierState*) {
  return parse<QuerierStatus::QuerierState>(it, end);
}
std::ostream& operator<<(std::ostream& os, QuerierStatus::QuerierState const& value) {
  return EnumType<unsigned int>::operatorLessLess(os, &_qelType_QuerierState, value);
}

}  // namespace Gmp::Igmp
