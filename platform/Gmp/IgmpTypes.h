// Enumerations of the IGMP querier model: Gmp::Igmp::IgmpVersion (default 3)
// and Gmp::Igmp::IgmpFilterMode (0 exclude, 1 include; default 1), with their
// descriptors, text forms and parsers (through Qel::EnumType).
#pragma once

#include <cstdint>
#include <iosfwd>

#include "Qel/String.h"
#include "Qel/Type.h"

namespace Gmp::Igmp {

// The numbers are part of the attribute log's format: QuerierConfig writes its version as an int
// and turns the number read back into this type with a plain cast. Renumbering a value would
// change what a peer understands.
enum IgmpVersion : uint32_t {
  igmpVersionUnknown = 0,
  igmpVersion1 = 1,
  igmpVersion2 = 2,
  igmpVersion3 = 3,
};
extern Qel::QelType const _qelType_IgmpVersion;

enum IgmpFilterMode : uint32_t {
  filterModeExclude = 0,
  filterModeInclude = 1,
};
extern Qel::QelType const _qelType_IgmpFilterMode;

Qel::String stringValue(IgmpVersion value);
Qel::String valueToStrep(IgmpVersion const& value);
// The unnamed last parameter picks the overload. The parser for IgmpFilterMode takes the same two
// iterators, and C++ can't tell functions apart by return type alone. The first iterator is a
// non-const reference, so the caller's position can move.
IgmpVersion sequenceToValue(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end, IgmpVersion*);
std::ostream& operator<<(std::ostream& os, IgmpVersion const& value);

Qel::String stringValue(IgmpFilterMode value);
Qel::String valueToStrep(IgmpFilterMode const& value);
IgmpFilterMode sequenceToValue(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end,
                               IgmpFilterMode*);
std::ostream& operator<<(std::ostream& os, IgmpFilterMode const& value);

}  // namespace Gmp::Igmp

QEL_ENUM_TYPE_OF(Gmp::Igmp::IgmpVersion, Gmp::Igmp::_qelType_IgmpVersion);
QEL_ENUM_TYPE_OF(Gmp::Igmp::IgmpFilterMode, Gmp::Igmp::_qelType_IgmpFilterMode);
