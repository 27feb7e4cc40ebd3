// Framing and room of the attribute log's output side; entity and type ids.
#include "Qel/NboAttrLog.h"

#include <algorithm>
#include <string>

#include "Qel/Demuxer.h"
#include "Qel/Exception.h"

namespace Qel::NboAttrLog {

void Out::dropUncommitted() {
  std::vector<uint8_t>& bytes = mutableBuffer();
  if (bytes.size() == committed_) return;
  // An open message (an exception left it unfinished) or bytes written
  // outside a message: neither may reach the peer.
  bytes.resize(committed_);
  // Without this reset, later tokens would be counted against a message whose bytes are gone.
  frameStart_ = noFrame;
  depth_ = 0;
  ++dropped_;
}

void Out::nextHeaderIs(MsgHeader const& header) {
  dropUncommitted();
  // The sum is formed as size_t because the default capacity is already UINT32_MAX. With capacity
  // 1000 and frame limit 500, 1499 committed bytes still admit a message and 1500 do not.
  if (committed_ >= size_t(capacity_) + maxFrameLength_) {
    throw AttrLogRecordException("NboAttrLog::Out: output to '" + peerName_.stringValue() + "' is full, " +
                                 std::to_string(committed_) + " bytes wait");
  }
  frameStart_ = buffer().size();
  depth_ = 0;
  u32Is(0);  // the length, filled in when the message is complete
  u64Is(header.entityId.u64());
  intIs(header.attrId);
  u8Is(header.variableSize);
  u32Is(header.fixedSize);
  u32Is(header.auxWord);
  u8Is(header.auxFlag);
}

void Out::tokenIs(TransactToken token) {
  u8Is(token);
  // Outside a message the token is just a byte, with no depth or commit.
  if (frameStart_ == noFrame) return;
  if (token == transactOpen) {
    ++depth_;
    return;
  }
  if (token != transactClose) return;
  if (depth_ > 0) --depth_;
  // Nested pairs commit once: open, open, close, close gives depths 1, 2, 1, 0, and the last one
  // falls through. A close with nothing open completes the message too.
  if (depth_ > 0) return;
  std::vector<uint8_t>& bytes = mutableBuffer();
  // The length word does not count its own 4 bytes: a frame from 100 to 130 has length 26.
  size_t const length = bytes.size() - frameStart_ - 4;
  if (length > maxFrameLength_) {
    dropUncommitted();
    throw AttrLogRecordException("NboAttrLog::Out: message of " + std::to_string(length) +
                                 " bytes exceeds the limit of " + std::to_string(maxFrameLength_));
  }
  uint8_t* const word = bytes.data() + frameStart_;
  // Most significant byte first: 300 is stored as 0, 0, 1, 44.
  word[0] = uint8_t(length >> 24);
  word[1] = uint8_t(length >> 16);
  word[2] = uint8_t(length >> 8);
  word[3] = uint8_t(length);
  committed_ = bytes.size();
  frameStart_ = noFrame;
  ++messages_;
  // Told last, when the counters already describe the finished message.
  if (demuxer_) demuxer_->outputCommitted();
}

bool Out::hasSufficientBuffer() const {
  if (forcedRoom_) return *forcedRoom_;
  // With reserve 256 and capacity 1000, 744 pending bytes still fit and 745 do not.
  return pendingBytes() + reserve_ <= capacity_;
}

void Out::committedBytesDel(size_t n) {
  if (frameStart_ == noFrame) dropUncommitted();  // stray bytes never go out
  n = std::min(n, committed_);
  std::vector<uint8_t>& bytes = mutableBuffer();
  bytes.erase(bytes.begin(), bytes.begin() + ptrdiff_t(n));
  committed_ -= n;
  // An open message survives the removal and moves down with the buffer: taking 40 bytes turns a
  // frame start of 100 into 60.
  if (frameStart_ != noFrame) frameStart_ -= n;
}

std::vector<uint8_t> Out::framesTaken() {
  if (frameStart_ == noFrame) dropUncommitted();
  std::vector<uint8_t> taken(committedData(), committedData() + committed_);
  committedBytesDel(committed_);
  return taken;
}

Ptr<In> Out::reverseLog() const { return demuxer_ ? demuxer_->in() : Ptr<In>(); }

Ptr<Out> const& operator<<(Ptr<Out> const& out, TypeId const& value) {
  out->stringIs(value.name());
  return out;
}

}  // namespace Qel::NboAttrLog
