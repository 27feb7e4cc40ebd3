// Helpers for the static-join value collections of IntfConfig members
// streamed between the two ends of AttrLogPeers: keys, a digest of both
// collections, and hand-made member records and transaction markers.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

#include "AttrLogPeers.h"

namespace ValueJoins {

using namespace AttrLogPeers;
using Routing::Igmp::SourceGroup;

inline Velto::IntfId intf(uint32_t n) { return *Velto::IntfId::parse("Ethernet" + std::to_string(n)); }
inline Qel::String acl(uint32_t n) { return Qel::String("acl-" + std::to_string(1000 + n)); }
inline SourceGroup sg(uint32_t n) {
  return SourceGroup(Velto::IpAddr::fromHostOrder(0x0a000000u + n), Velto::IpAddr::fromHostOrder(0xef010000u + n % 7));
}

// Both collections in their order, with the values.
inline std::string joins(IntfConfig const& c) {
  std::ostringstream os;
  os << c.intfId() << " acl{";
  for (auto it = c.staticJoinAclIteratorConst(); it; it.advance()) os << it->key() << "=" << it->value() << " ";
  os << "} sg{";
  for (auto it = c.staticJoinSourceGroupIteratorConst(); it; it.advance()) {
    os << it->key() << "=" << it->value() << " ";
  }
  os << "}";
  return os.str();
}

inline std::string joins(Config const& c) {
  std::string s = digest(c);
  for (auto it = c.intfConfigIteratorConst(); it; it.advance()) s += " " + joins(*it);
  return s;
}

inline void text(FrameBytes& f, std::string const& s) {
  f.u32(uint32_t(s.size()));
  for (char ch : s) f.u8(uint8_t(ch));
}

inline void sourceGroup(FrameBytes& f, SourceGroup const& key) {
  f.u32(key.sourceAddr().hostOrder());
  f.u32(key.groupAddr().hostOrder());
}

// A staticJoinAcl record as a peer writes it (removal: no value).
inline std::vector<uint8_t> aclRecord(Qel::EntityId id, Qel::String const& key, bool value, bool removal = false) {
  return frame({id, removal ? -270 : 270, 1, 0, 0, 0}, [&](FrameBytes& f) {
    text(f, key.stringValue());
    if (!removal) f.u8(value);
  });
}

inline std::vector<uint8_t> sgRecord(Qel::EntityId id, SourceGroup const& key, bool value, bool removal = false) {
  return frame({id, removal ? -271 : 271, 1, 0, 0, 0}, [&](FrameBytes& f) {
    sourceGroup(f, key);
    if (!removal) f.u8(value);
  });
}

inline std::vector<uint8_t> marker(Qel::EntityId id, Qel::AttributeId aid, uint32_t type) {
  return frame({id, aid, 0, 8, 0, Log::auxFlagTransaction}, [&](FrameBytes& f) { f.u32(type), f.u32(0); });
}

inline void feed(Log::Demuxer& end, std::vector<uint8_t> const& bytes) { end.bytesIs(bytes.data(), bytes.size()); }

}  // namespace ValueJoins
