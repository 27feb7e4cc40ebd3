// The messages waiting in an end's output, decoded: each header and the
// bytes of its body (between the two tokens), for tests that check records
// field by field.
#pragma once

#include <cstdint>
#include <vector>

#include "Qel/Demuxer.h"

namespace AttrLogPeers {

struct WaitingFrame {
  Qel::NboAttrLog::MsgHeader header;
  std::vector<uint8_t> body;

  uint32_t u32At(size_t at) const {
    return uint32_t(body[at]) << 24 | uint32_t(body[at + 1]) << 16 | uint32_t(body[at + 2]) << 8 | body[at + 3];
  }
  uint64_t u64At(size_t at) const { return uint64_t(u32At(at)) << 32 | u32At(at + 4); }
};

inline std::vector<WaitingFrame> waitingFrames(Qel::NboAttrLog::Demuxer const& end) {
  std::vector<WaitingFrame> frames;
  Qel::NboAttrLog::Out const& out = *end.out();
  uint8_t const* const data = out.committedData();
  auto u32 = [](uint8_t const* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  };
  for (size_t at = 0; at + 4 <= out.committedBytes();) {
    uint8_t const* const f = data + at + 4;
    uint32_t const length = u32(data + at);
    WaitingFrame w;
    w.header.entityId = Qel::EntityId::fromU64(uint64_t(u32(f)) << 32 | u32(f + 4));
    w.header.attrId = Qel::AttributeId(u32(f + 8));
    w.header.variableSize = f[12];
    w.header.fixedSize = u32(f + 13);
    w.header.auxWord = u32(f + 17);
    w.header.auxFlag = f[21];
    // Header (22 bytes), opening token, body, closing token.
    w.body.assign(f + Qel::NboAttrLog::headerBytes + 1, f + length - 1);
    frames.push_back(std::move(w));
    at += 4 + length;
  }
  return frames;
}

}  // namespace AttrLogPeers
