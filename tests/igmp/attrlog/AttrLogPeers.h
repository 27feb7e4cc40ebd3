// Two attribute-log ends in one process joined by the in-memory pump, with a
// Config streamed from end a and its replica at end b. IntfConfig members
// are made on both sides by the test and their adapters bound to the same
// entity id (bindMember).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Qel/AttrLogTransport.h"
#include "igmp/IgmpConfigAttrLog.h"

namespace AttrLogPeers {

namespace Log = Qel::NboAttrLog;
using Qel::Ptr;
using Routing::Igmp::Config;
using Routing::Igmp::IntfConfig;

inline std::string digest(IntfConfig const& c) {
  std::ostringstream os;
  os << c.intfId() << " " << c.enabled() << c.implicitlyEnabled() << " v" << c.versionDefault() << " "
     << c.lastMemberQueryCountDefault() << "/" << c.lastMemberQueryIntervalDefault() << "/"
     << c.queryResponseIntervalDefault() << "/" << c.queryIntervalDefault() << "/" << c.startupQueryCountDefault()
     << "/" << c.startupQueryIntervalDefault() << " ra" << c.routerAlertConfigOption();
  return os.str();
}

inline std::string digest(Config const& c) {
  std::ostringstream os;
  os << c.name() << " q=" << c.reviewLoopQuantum();
  for (Config::IntfConfigIteratorConst it = c.intfConfigIteratorConst(); it; it.advance()) os << " [" << digest(*it) << "]";
  return os.str();
}

// Binds the member's adapter on `from` and the same member's adapter on
// `to` to one entity id.
inline void bindMember(Qel::Entity& sent, Log::Demuxer& from, Qel::Entity& replica, Log::Demuxer& to) {
  auto const a = sent.qelNboAttrLogSaIs(Log::Demuxer::defaultFlags(), 1, from.out(), nullptr);
  a->qelOnInit();
  auto const b = replica.qelNboAttrLogSaIs(Log::Demuxer::defaultFlags(), 1, to.out(), nullptr);
  b->doEntityIdIs(a->entityId(), &to, true);
}

// The attribute ids of the messages waiting in an end's output, in order.
inline std::vector<Qel::AttributeId> waitingAttrIds(Log::Demuxer const& end) {
  std::vector<Qel::AttributeId> ids;
  Log::Out const& out = *end.out();
  for (size_t at = 0; at + 26 <= out.committedBytes();) {
    uint8_t const* f = out.committedData() + at;
    uint32_t const length = uint32_t(f[0]) << 24 | uint32_t(f[1]) << 16 | uint32_t(f[2]) << 8 | f[3];
    ids.push_back(Qel::AttributeId(uint32_t(f[12]) << 24 | uint32_t(f[13]) << 16 | uint32_t(f[14]) << 8 | f[15]));
    at += 4 + length;
  }
  return ids;
}

// A frame as a peer writes it, for hand-made (malformed or hostile) input.
struct FrameBytes {
  std::vector<uint8_t> bytes;
  void u8(uint8_t v) { bytes.push_back(v); }
  void u16(uint16_t v) { u8(uint8_t(v >> 8)), u8(uint8_t(v)); }
  void u32(uint32_t v) { u16(uint16_t(v >> 16)), u16(uint16_t(v)); }
  void u64(uint64_t v) { u32(uint32_t(v >> 32)), u32(uint32_t(v)); }
};

inline std::vector<uint8_t> frame(Log::MsgHeader const& h, std::function<void(FrameBytes&)> const& body) {
  FrameBytes f;
  f.u64(h.entityId.u64());
  f.u32(uint32_t(h.attrId));
  f.u8(h.variableSize);
  f.u32(h.fixedSize);
  f.u32(h.auxWord);
  f.u8(h.auxFlag);
  f.u8(Qel::Connection::Out::transactOpen);
  if (body) body(f);
  f.u8(Qel::Connection::Out::transactClose);
  // The length word in front of the frame (built byte by byte: GCC misreads
  // a vector range insert here as an overflow).
  uint32_t const n = uint32_t(f.bytes.size());
  std::vector<uint8_t> whole{uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  whole.reserve(4 + f.bytes.size());
  for (uint8_t b : f.bytes) whole.push_back(b);
  return whole;
}

struct Peers {
  explicit Peers(bool flowOutMode = false) {
    Log::Demuxer::Options oa{"b", Log::Demuxer::sideInitiator};
    oa.flowOutMode = flowOutMode;
    Log::Demuxer::Options ob{"a", Log::Demuxer::sideAcceptor};
    ob.flowOutMode = flowOutMode;
    a = Ptr<Log::Demuxer>(new Log::Demuxer(oa));
    b = Ptr<Log::Demuxer>(new Log::Demuxer(ob));
    pump = std::make_unique<Log::MemoryPump>(a, b);
  }
  ~Peers() {
    a->close();
    b->close();
  }
  // Streams `config` from a and returns its replica at b.
  Config* stream(Ptr<Config> const& config) {
    adapter = a->rootIs(config);
    pump->run();
    return replica();
  }
  Config* replica() const {
    return b->remoteRoots().empty() ? nullptr : static_cast<Config*>(b->remoteRoots().at(0).ptr());
  }
  // A member made at a and replicated to b.
  Ptr<IntfConfig> member(Config& sent, char const* name) {
    Ptr<IntfConfig> const m = sent.intfConfigIs(*Velto::IntfId::parse(name));
    pump->run();
    return m;
  }
  template <typename A>
  static A* adapterOf(Qel::Entity& e, Log::Demuxer& end) {
    return static_cast<A*>(e.qelNboAttrLogSa(end.out()).ptr());
  }

  Ptr<Log::Demuxer> a, b;
  std::unique_ptr<Log::MemoryPump> pump;
  Ptr<Qel::Entity::QelNboAttrLogSa> adapter;
};

}  // namespace AttrLogPeers
