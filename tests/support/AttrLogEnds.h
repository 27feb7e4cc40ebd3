// Two attribute-log ends in one process joined by the in-memory pump, for
// tests of a type streamed on its own: a root streamed from end a arrives
// as a remote root at end b. Also what such tests read and write by hand:
// the messages waiting in an end's output, and frames as a peer writes them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Qel/AttrLogTransport.h"
#include "Qel/Demuxer.h"

namespace TestSupport {

struct AttrLogEnds {
  explicit AttrLogEnds(bool flowOutMode = false) {
    namespace Log = Qel::NboAttrLog;
    Log::Demuxer::Options oa{"b", Log::Demuxer::sideInitiator};
    oa.flowOutMode = flowOutMode;
    Log::Demuxer::Options ob{"a", Log::Demuxer::sideAcceptor};
    ob.flowOutMode = flowOutMode;
    a = Qel::Ptr<Log::Demuxer>(new Log::Demuxer(oa));
    b = Qel::Ptr<Log::Demuxer>(new Log::Demuxer(ob));
    pump = std::make_unique<Log::MemoryPump>(a, b);
  }
  ~AttrLogEnds() {
    a->close();
    b->close();
  }
  // Streams `root` from a and returns its replica at b, as E.
  template <typename E>
  E* stream(Qel::Ptr<E> const& root) {
    adapter = a->rootIs(root);
    pump->run();
    return b->remoteRoots().empty() ? nullptr : dynamic_cast<E*>(b->remoteRoots().back().ptr());
  }

  Qel::Ptr<Qel::NboAttrLog::Demuxer> a, b;
  std::unique_ptr<Qel::NboAttrLog::MemoryPump> pump;
  Qel::Ptr<Qel::Entity::QelNboAttrLogSa> adapter;
};

// One message waiting in an output: its header and the bytes between its
// tokens.
struct WaitingMessage {
  Qel::NboAttrLog::MsgHeader header;
  std::vector<uint8_t> body;
};

inline std::vector<WaitingMessage> waitingMessages(Qel::NboAttrLog::Out const& out, size_t from = 0) {
  auto be = [](uint8_t const* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
  };
  std::vector<WaitingMessage> messages;
  for (size_t at = from; at + 4 <= out.committedBytes();) {
    uint8_t const* const f = out.committedData() + at;
    uint32_t const length = uint32_t(be(f, 4));
    WaitingMessage m;
    m.header.entityId = Qel::EntityId::fromU64(be(f + 4, 8));
    m.header.attrId = Qel::AttributeId(uint32_t(be(f + 12, 4)));
    m.header.variableSize = f[16];
    m.header.fixedSize = uint32_t(be(f + 17, 4));
    m.header.auxWord = uint32_t(be(f + 21, 4));
    m.header.auxFlag = f[25];
    m.body.assign(f + 27, f + 4 + length - 1);  // after token 1, before token 3
    messages.push_back(std::move(m));
    at += 4 + length;
  }
  return messages;
}

// A frame as a peer writes it, built byte by byte (network order).
struct PeerFrame {
  std::vector<uint8_t> body;
  PeerFrame& u8(uint8_t v) {
    body.push_back(v);
    return *this;
  }
  PeerFrame& u32(uint32_t v) { return u8(uint8_t(v >> 24)).u8(uint8_t(v >> 16)).u8(uint8_t(v >> 8)).u8(uint8_t(v)); }
  PeerFrame& text(std::string const& s) {
    u32(uint32_t(s.size()));
    for (char c : s) u8(uint8_t(c));
    return *this;
  }
  // The whole frame: length, header, token 1, body, token 3.
  std::vector<uint8_t> bytes(Qel::NboAttrLog::MsgHeader const& h) const {
    PeerFrame f;
    f.u32(uint32_t(h.entityId.u64() >> 32)).u32(uint32_t(h.entityId.u64()));
    f.u32(uint32_t(h.attrId)).u8(h.variableSize).u32(h.fixedSize).u32(h.auxWord).u8(h.auxFlag);
    f.u8(Qel::Connection::Out::transactOpen);
    for (uint8_t b : body) f.u8(b);
    f.u8(Qel::Connection::Out::transactClose);
    PeerFrame whole;
    whole.u32(uint32_t(f.body.size()));
    for (uint8_t b : f.body) whole.u8(b);
    return whole.body;
  }
};

}  // namespace TestSupport
