// Velto::IntfId: an interface identifier, two 32-bit words (8 bytes, 4-byte
// aligned), derived from the interface name by a fixed rule with no
// per-process table, so an id means the same interface in every process, in
// shared tables and on the attribute log.
//
// Names are a type prefix followed by one to three slash-separated numbers
// and an optional ".sub" number: "Ethernet3", "Ethernet3/1/2", "Vlan10",
// "Port-Channel5.100". The encoding:
//
//     word0  bits 31..24  type code (1 Ethernet, 2 Port-Channel, 3 Vlan,
//                         4 Loopback, 5 Management, 6 Tunnel, 7 Vxlan,
//                         8 Bridge)
//            bits 23..0   first number           (0 .. 16777215)
//     word1  bits 31..22  second number + 1      (0 = absent; up to 1022)
//            bits 21..14  third number + 1       (0 = absent; up to 254)
//            bits 13..0   subinterface + 1       (0 = absent; up to 16382)
//
// The empty name is the id {0, 0}, the default id. Ids order by type, then
// numerically by their numbers (Ethernet2 < Ethernet10 < Ethernet10/1).
//
// Object-runtime forms: the text form is the name in single quotes
// ('Ethernet1/2'; the parser takes it with or without the quotes); on the
// attribute log an id is its two words as U32s. The descriptor is
// IntfId::_qelType ("Velto::IntfId").
#pragma once

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Qel/String.h"

namespace Qel {
struct QelType;
enum class StreamBogon : uint32_t;
namespace NboAttrLog {
class Out;
class In;
}  // namespace NboAttrLog
}  // namespace Qel

namespace Velto {

class IntfId {
 public:
  constexpr IntfId() = default;
  // The id of a name: both words zero, then filled from the name
  // (handleInitialized); a name that does not follow the rule raises
  // Qel::RangeException.
  explicit IntfId(Qel::String const& name) { handleInitialized(name); }
  // Reads the attribute-log form; words that are no valid id count a bogon
  // on the input and give the default id.
  IntfId(Qel::NboAttrLog::In* in, Qel::StreamBogon bogon);
  void handleInitialized(Qel::String const& name);
  static constexpr IntfId fromWords(uint32_t word0, uint32_t word1) {
    IntfId id;
    id.words_[0] = word0;
    id.words_[1] = word1;
    return id;
  }
  // The id of `name`; nullopt when the name does not follow the rule above.
  static std::optional<IntfId> parse(std::string_view name);
  // The type names a name begins with ("Ethernet", "Port-Channel", ...), in
  // the order of their type codes.
  static std::span<std::string_view const> typeNames();
  // Whether `words` are an id that parse() can produce (used when reading ids
  // received from another process).
  static bool validWords(uint32_t word0, uint32_t word1);

  constexpr uint32_t word0() const { return words_[0]; }
  constexpr uint32_t word1() const { return words_[1]; }
  constexpr bool isEmpty() const { return words_[0] == 0 && words_[1] == 0; }

  // The interface name ("" for the default id).
  std::string stringValue() const;
  uint32_t hash() const;

  constexpr bool operator==(IntfId const& other) const {
    return words_[0] == other.words_[0] && words_[1] == other.words_[1];
  }
  constexpr std::strong_ordering operator<=>(IntfId const& other) const {
    if (auto c = words_[0] <=> other.words_[0]; c != 0) return c;
    return words_[1] <=> other.words_[1];
  }

  static Qel::QelType const _qelType;

 private:
  uint32_t words_[2] = {0, 0};
};

static_assert(sizeof(IntfId) == 8 && alignof(IntfId) == 4);

std::ostream& operator<<(std::ostream& os, IntfId const& id);

Qel::String valueToStrep(IntfId const& id);
IntfId sequenceToValue(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end, IntfId*);
Qel::Ptr<Qel::NboAttrLog::Out> const& operator<<(Qel::Ptr<Qel::NboAttrLog::Out> const& out, IntfId id);

}  // namespace Velto
