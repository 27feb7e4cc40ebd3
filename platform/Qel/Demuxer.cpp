/*
 * Carries the attribute log of one connection in both directions. Incoming bytes are staged, cut
 * into length-prefixed frames, copied into the input ring and checked, then handed to the adapter
 * bound to the entity id in the header; a refused frame is counted and skipped, and the connection
 * carries on. Outgoing state leaves through flow-outs, which wait in one queue and are walked in
 * rounds under a message budget until nothing is due. Both directions share the map from entity
 * ids to adapters, and adapters are held as plain pointers there, so each must be detached before
 * it goes away. Closing first blocks new work, then detaches the flow-outs and adapters, and last
 * lets go of the output.
 */
#include "Qel/Demuxer.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>

#include "Qel/EnumType.h"
#include "Qel/Exception.h"
#include "Qel/Type.h"

namespace Qel::NboAttrLog {

namespace {

// Each byte is widened before its shift, because a byte of 0x80 or more shifted left by 24 would
// not fit a signed int. The bytes 00 00 01 02 give 258.
uint32_t bigEndian32(uint8_t const* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Maps an attribute and its removal form to one number: 7 and -7 both give 7. Negating in unsigned
// arithmetic keeps the most negative id well defined.
uint32_t magnitude(AttributeId id) { return id < 0 ? 0u - uint32_t(id) : uint32_t(id); }

// Marks the message being applied, for handlingFlowInFor.
class ApplyingScope {
 public:
  // The old values are copied in the initializer list, before the body overwrites them, so the
  // destructor restores an enclosing scope instead of just switching the mark off.
  ApplyingScope(bool& on, EntityId& id, AttributeId& attr, EntityId const& newId, AttributeId newAttr)
      : on_(on), id_(id), attr_(attr), savedOn_(on), savedId_(id), savedAttr_(attr) {
    on_ = true;
    id_ = newId;
    attr_ = newAttr;
  }
  ApplyingScope(ApplyingScope const&) = delete;
  ApplyingScope& operator=(ApplyingScope const&) = delete;
  ~ApplyingScope() {
    on_ = savedOn_;
    id_ = savedId_;
    attr_ = savedAttr_;
  }

 private:
  bool& on_;
  EntityId& id_;
  AttributeId& attr_;
  bool savedOn_;
  EntityId savedId_;
  AttributeId savedAttr_;
};

// Skips what a handler left of the message in the input ring.
struct RestOfMessage {
  In& in;
  // Runs on every way out of frameIs, early returns included, so the next frame is always read
  // from its own first byte.
  ~RestOfMessage() { in.nextBytes(in.unread()); }
};

}  // namespace

// There is no default case, so a compiler can warn when a new reason has no text. count_ and
// values outside the enumeration end at "?".
char const* Demuxer::rejectName(Reject reason) {
  switch (reason) {
    case Reject::oversizedFrame: return "oversized frame";
    case Reject::shortFrame: return "short frame";
    case Reject::truncatedInput: return "truncated input";
    case Reject::malformedMessage: return "malformed message";
    case Reject::unknownEntity: return "unknown entity";
    case Reject::unknownAttribute: return "unknown attribute";
    case Reject::unknownType: return "unknown type";
    case Reject::badValue: return "bad value";
    case Reject::offsetOutsideMessage: return "offset outside message";
    case Reject::truncatedValue: return "truncated value";
    case Reject::refused: return "refused";
    case Reject::handlerError: return "handler error";
    case Reject::count_: break;
  }
  return "?";
}

uint64_t Demuxer::Stats::rejected() const { return std::accumulate(rejects.begin(), rejects.end(), uint64_t(0)); }

Demuxer::Demuxer(Options options)
    : options_(std::move(options)), debug_(Dovra::Platform::namedDebugHandler("Qel::NboAttrLog")) {
  // Raised before the output and the input ring are sized from it, so that a limit set too low
  // still admits the smallest valid frame.
  options_.maxFrameLength = std::max(options_.maxFrameLength, minFrameLength);
  out_ = Ptr<Out>(new Out);
  out_->demuxerIs(this);
  out_->peerNameIs(String(options_.peerName));
  out_->capacityIs(options_.outputCapacity);
  out_->maxFrameLengthIs(options_.maxFrameLength);
  // The ring holds one message at a time.
  in_ = Ptr<In>(new In(options_.maxFrameLength + 8));
  // The two sides number from different parities and newEntityId() steps by 2, so their ids cannot
  // collide: 3, 5, 7 on the initiator, 2, 4, 6 on the other side.
  nextId_ = options_.side == sideInitiator ? 3 : 2;
}

Demuxer::~Demuxer() { close(); }

void Demuxer::stateIs(State state) { state_ = state; }

// Only records the refusal: it neither throws nor closes, so the caller has to return by itself.
// The counters add up, while lastReject_ keeps just the latest text.
void Demuxer::reject(Reject reason, std::string const& text) {
  ++stats_.rejects[size_t(reason)];
  lastReject_ = std::string(rejectName(reason)) + ": " + text;
  DOVRA_TRACE(debug_, 0, "Demuxer::reject() peer: " << options_.peerName << " reason: " << rejectName(reason)
                                                     << " text: " << text);
}

// ---- local roots ----

Ptr<Entity::QelNboAttrLogSa> Demuxer::rootIs(Ptr<Entity> const& root, PtrInterface::NotifieeConst::Qel_BitSet flags,
                                             PtrInterface* owner) {
  // Each failure in this method throws, so a caller that gets a result has a non-null adapter.
  if (!root) throwRangeException("null ValidPtr");
  if (state_ >= stateClosing) throwInternalException("connection to '" + options_.peerName + "' is closing");
  Ptr<Entity::QelNboAttrLogSa> adapter = root->qelNboAttrLogSaIs(flags, 1, out_, owner);
  if (!adapter) {
    QelType const* const type = root->fwkType();
    throwRangeException(std::string(type ? type->name : "entity") + " has no attribute-log form");
  }
  adapter->qelOnInit();
  adapter->doSerializeOrphan();
  adapter->doThis();  // the type's orphan record starts it already; a second request changes nothing
  return adapter;
}

// ---- receiving ----

void Demuxer::bytesIs(void const* bytes, size_t length) {
  auto const* p = static_cast<uint8_t const*>(bytes);
  // With nothing staged ahead of them, bytes of a skipped frame are dropped without being
  // buffered. If 1000 are still to skip and 400 arrive, 600 remain and the call returns at the
  // length test. With staged bytes ahead, the loop below does the skipping, which keeps the stream
  // in order.
  if (skipping_ && stagingRead_ == staging_.size()) {
    size_t const n = size_t(std::min<uint64_t>(skipping_, length));
    skipping_ -= n;
    p += n;
    length -= n;
  }
  if (length == 0) return;
  staging_.insert(staging_.end(), p, p + length);
  if (receiving_) return;  // fed from inside a dispatch: the running loop takes them
  receiving_ = true;
  // Clears the flag even when an exception leaves the loop; otherwise later calls would stage
  // their bytes and never process them.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } const done{receiving_};
  while (true) {
    // Measured again on each pass, and the frame pointer is taken again too, because a dispatch
    // may append to staging_ and move its storage.
    size_t avail = staging_.size() - stagingRead_;
    if (skipping_) {
      size_t const n = size_t(std::min<uint64_t>(skipping_, avail));
      skipping_ -= n;
      stagingRead_ += n;
      avail -= n;
      if (skipping_) break;
    }
    if (avail < 4) break;
    uint8_t const* const frame = staging_.data() + stagingRead_;
    uint32_t const frameLength = bigEndian32(frame);
    if (frameLength > options_.maxFrameLength) {
      ++stats_.framesReceived;
      reject(Reject::oversizedFrame, "frame of " + std::to_string(frameLength) + " bytes exceeds the limit of " +
                                         std::to_string(options_.maxFrameLength));
      // Consumes only the length prefix; the body is dropped as it comes, so an oversized frame is
      // never collected in memory. With a limit of 100, a prefix of 250 and 46 body bytes at hand,
      // the next pass drops those 46 and leaves 204 to skip.
      stagingRead_ += 4;
      skipping_ = frameLength;
      continue;
    }
    if (frameLength < minFrameLength) {
      ++stats_.framesReceived;
      reject(Reject::shortFrame, "frame of " + std::to_string(frameLength) + " bytes is shorter than a header and " +
                                     "its tokens (" + std::to_string(minFrameLength) + ")");
      stagingRead_ += 4;
      // May be 0, in which case the next pass goes straight on to the following prefix.
      skipping_ = frameLength;
      continue;
    }
    // The prefix stays unread, so the same length is parsed again once more bytes have come. The
    // subtraction cannot wrap, since at least 4 bytes are available here.
    if (avail - 4 < frameLength) break;
    // Moved past the frame before it is dispatched, so a frame whose handling throws is not
    // applied a second time.
    stagingRead_ += 4 + frameLength;
    frameIs(frame + 4, frameLength);  // copies the frame into the ring before anything runs
  }
  if (stagingRead_ == staging_.size()) {
    staging_.clear();
    stagingRead_ = 0;
  } else if (stagingRead_ >= 64 * 1024) {
    // Erasing shifts the remaining bytes down, so it waits until at least 64 KiB have been
    // consumed rather than running after each partial frame.
    staging_.erase(staging_.begin(), staging_.begin() + ptrdiff_t(stagingRead_));
    stagingRead_ = 0;
  }
}

// A stream may end only between frames. A partial frame in staging_ or an unfinished skip counts
// as one truncation, and the state is then reset for both.
void Demuxer::inputEnded() {
  size_t const left = staging_.size() - stagingRead_;
  if (left || skipping_) {
    reject(Reject::truncatedInput, "the connection ended inside a frame (" + std::to_string(left) +
                                       " bytes buffered, " + std::to_string(skipping_) + " being skipped)");
  }
  staging_.clear();
  stagingRead_ = 0;
  skipping_ = 0;
}

void Demuxer::frameIs(uint8_t const* frame, uint32_t length) {
  ++stats_.framesReceived;
  // bytesIs() has refused frames below minFrameLength, so length - 1 is a valid index. The closing
  // token is tested here and left out of the ring, so unread() later counts value bytes alone.
  if (frame[length - 1] != Connection::Out::transactClose) {
    reject(Reject::malformedMessage, "message does not end with its closing token");
    return;
  }
  in_->bytesIs(frame, length - 1);
  RestOfMessage const rest{*in_};
  MsgHeader header;
  // The reads follow the order of the fields on the wire and each one advances the ring, so they
  // cannot be rearranged.
  header.entityId = in_->nextEntityId();
  header.attrId = in_->nextint();
  header.variableSize = in_->nextU8();
  header.fixedSize = in_->nextU32();
  header.auxWord = in_->nextU32();
  header.auxFlag = in_->nextU8();
  if (in_->nextU8() != Connection::Out::transactOpen) {
    reject(Reject::malformedMessage, "message does not begin with its opening token");
    return;
  }
  // Later code relies on these ranges: scalarChecked() treats variableSize as a yes or no, and
  // dispatch() takes an auxFlag other than the transaction one as an attribute record.
  if (header.variableSize > 1 || header.auxFlag > auxFlagTransaction) {
    reject(Reject::malformedMessage, "header flags " + std::to_string(header.variableSize) + "/" +
                                         std::to_string(header.auxFlag) + " out of range");
    return;
  }
  DOVRA_TRACE(debug_, 7, "Demuxer::frameIs() entityId: " << header.entityId.u64() << " attrId: " << header.attrId
                                                          << " bytes: " << length);
  dispatch(header);
}

void Demuxer::dispatch(MsgHeader const& header) {
  std::string const where = " (entity id " + std::to_string(header.entityId.u64()) + ", attribute " +
                            std::to_string(header.attrId) + ")";
  try {
    // Tested before the id lookup, because an orphan record introduces an entity and its header id
    // stands for no bound one. All three header fields must match.
    if (header.entityId == orphanEntityId && header.attrId == orphanAttrId && header.auxFlag == auxFlagAttribute) {
      orphanRecord(header);
      return;
    }
    StreamAdapter* const adapter = this->adapter(header.entityId);
    Entity const* const entity = adapter ? adapter->qelNotifierEntity() : nullptr;
    QelType const* const type = entity ? entity->fwkType() : nullptr;
    if (!type) {
      reject(Reject::unknownEntity, "no entity has entity id " + std::to_string(header.entityId.u64()));
      return;
    }
    // The map holds a plain pointer, so this counted hold keeps the adapter alive if handling the
    // message drops the other references to it.
    Ptr<StreamAdapter> const hold(adapter);
    if (header.auxFlag == auxFlagTransaction) {
      transactionMarker(header, adapter, type);
      return;
    }
    // Runs before the handler, so a value that fails the checks changes nothing in the entity.
    // attributeChecked() has already recorded the reason.
    if (!attributeChecked(header, type)) return;
    ApplyingScope const scope(isApplying_, applyingId_, applyingAttr_, header.entityId, header.attrId);
    adapter->handleAttrDeserialization(header.attrId, StreamAdapter::DeserializationOptions(), 0, nullptr);
    // Counted only after the handler returns; a message whose handler throws shows up under its
    // reject reason instead.
    ++stats_.framesApplied;
  } catch (UnknownAttributeException const& e) {
    reject(Reject::unknownAttribute, e.what() + where);
  } catch (StreamFormatException const& e) {
    reject(Reject::truncatedValue, e.what() + where);
  } catch (RangeException const& e) {
    reject(Reject::badValue, e.what() + where);
  } catch (InternalException const& e) {
    reject(Reject::refused, e.what() + where);
  } catch (ReadOnlyException const& e) {
    reject(Reject::refused, e.what() + where);
  } catch (Dovra::Exception const& e) {
    reject(Reject::handlerError, e.what() + where);
  } catch (std::length_error const& e) {
    reject(Reject::badValue, e.what() + where);
  }
}

void Demuxer::orphanRecord(MsgHeader const&) {
  // The record holds three sections in fixed order: type, identity, entity id. Each begins with a
  // tag byte that is checked before its content is read.
  if (in_->nextU8() != Out::payloadSectionType) {
    reject(Reject::malformedMessage, "orphan record without its type section");
    return;
  }
  TypeId const typeId = in_->nextTypeId();
  QelType const* const type = typeNode(typeId.name().view());
  if (!type || !type->isEntity() || !type->newEntityForAttrLog) {
    reject(Reject::unknownType, "orphan record of unknown type '" + typeId.name().stringValue() + "'");
    return;
  }
  if (in_->nextU8() != Out::payloadSectionIdentity) {
    reject(Reject::malformedMessage, "orphan record without its identity section");
    return;
  }
  // Decoding reports bad identity bytes through this counter, not through its result, so it is
  // read before and after. If it goes from 5 to 6, the entity just built is discarded.
  uint32_t const bogons = bogonCount();
  Ptr<Entity> entity = type->newEntityForAttrLog(in_, defaultFlags(), 1);
  if (!entity) throwRangeException("null ValidPtr");
  if (bogonCount() != bogons) {
    reject(Reject::badValue, std::string("the identity of a ") + type->name + " does not decode");
    return;
  }
  if (in_->nextU8() != Out::payloadSectionEntityId) {
    reject(Reject::malformedMessage, "orphan record without its entity-id section");
    return;
  }
  EntityId const id = in_->nextEntityId();
  if (id.isNull() || id == orphanEntityId) {
    reject(Reject::malformedMessage, "orphan record with entity id " + std::to_string(id.u64()));
    return;
  }
  // A repeated announcement of the same type under a live id counts as applied but adds no root
  // and does not call the handler again.
  if (StreamAdapter* const existing = adapter(id)) {
    Entity const* const bound = existing->qelNotifierEntity();
    if (bound && bound->fwkType() == type) {
      ++stats_.framesApplied;  // announced again
      return;
    }
    reject(Reject::malformedMessage, "entity id " + std::to_string(id.u64()) + " is bound to another entity");
    return;
  }
  // A root announced again under a new entity id (its sender remounted it)
  // is the same root: its adapter takes the new id.
  String const path = entity->fullName();
  // An entity without a path cannot be recognized by name, so it skips the search and becomes a
  // new root.
  if (!path.empty()) {
    for (Ptr<Entity> const& root : remoteRoots_) {
      if (root->fwkType() != type || root->fullName() != path) continue;
      if (Ptr<Entity::QelNboAttrLogSa> const adapter = root->qelNboAttrLogSa(out_)) {
        adapter->doEntityIdIs(id, this, true);
        ++stats_.framesApplied;
        return;
      }
    }
  }
  Ptr<Entity::QelNboAttrLogSa> const adapter = entity->qelNboAttrLogSaIs(defaultFlags(), 1, out_, remoteOwner_);
  if (!adapter) {
    reject(Reject::unknownType, std::string(type->name) + " has no attribute-log form");
    return;
  }
  adapter->doEntityIdIs(id, this, true);
  // This counted hold keeps the root until close() clears the list.
  remoteRoots_.push_back(entity);
  ++stats_.rootsReceived;
  ++stats_.framesApplied;
  // Called last, when the root has its id, is held and is counted, so the handler sees it fully
  // set up.
  if (remoteRootHandler_) remoteRootHandler_(entity);
}

void Demuxer::transactionMarker(MsgHeader const& header, StreamAdapter* adapter, QelType const* type) {
  // The body is exactly two 32-bit words, the marker type and a count. Checking the size first
  // keeps both reads within the message.
  if (in_->unread() != 8) {
    reject(Reject::badValue, "transaction marker with a body of " + std::to_string(in_->unread()) + " bytes");
    return;
  }
  uint32_t const markerType = in_->nextU32();
  uint32_t const n = in_->nextU32();
  // Has to precede the cast to AttrTransactionType below, which does no range check of its own.
  if (markerType > StreamAdapter::attrTransactionEnd) {
    reject(Reject::badValue, "transaction marker type " + std::to_string(markerType) + " out of range");
    return;
  }
  // Zero and negative ids are turned away: a marker has no removal form, unlike an attribute
  // record.
  QelAttr const* const attr = header.attrId > 0 ? type->attr(uint32_t(header.attrId)) : nullptr;
  if (!attr || !attr->isStreamed()) {
    reject(Reject::unknownAttribute, "transaction marker for attribute " + std::to_string(header.attrId) +
                                         ", which " + type->name + " does not stream");
    return;
  }
  // A marker writes its attribute as much as a record does (an end deletes
  // what the peer did not send again), so a read-only peer's marker is
  // refused as its records are, unless the peer may write that attribute.
  auto const* const sa = dynamic_cast<Entity::QelNboAttrLogSa const*>(adapter);
  // An entity adapter decides for itself. Any other adapter falls back to its read-only flag
  // together with the exemptions set through readOnlyRemoteOkIs().
  if (sa ? sa->refusesPeerWrite(header.attrId)
         : adapter->qelFlags().bit(AttrLogFlags::readOnlyPeer) && !readOnlyRemoteOk(header.attrId)) {
    reject(Reject::refused, adapter->peerWriteRefusal() + " (entity id " + std::to_string(header.entityId.u64()) +
                                ", attribute " + std::to_string(header.attrId) + ")");
    return;
  }
  ++stats_.transactionsReceived;
  ApplyingScope const scope(isApplying_, applyingId_, applyingAttr_, header.entityId, header.attrId);
  adapter->handleAttrTransaction(header.attrId, StreamAdapter::AttrTransactionType(markerType), n);
  ++stats_.framesApplied;
}

// Looks at the value without consuming it: wherever bytes are read for a check, the read position
// is put back, because the handler decodes the same value from its start.
bool Demuxer::attributeChecked(MsgHeader const& header, QelType const* type) {
  AttributeId const attrId = header.attrId;
  if (attrId == syncModeAttrId) {
    // Starts above the valid range, so a body that is not 4 bytes long fails the same test as a
    // bad mode.
    uint32_t mode = UINT32_MAX;
    if (in_->unread() == 4) {
      uint32_t const position = in_->readPosition();
      mode = in_->nextU32();
      in_->readPositionIs(position);
    }
    if (mode > StreamAdapter::syncModeFull) {
      reject(Reject::badValue, "sync-mode message with a bad mode");
      return false;
    }
    return true;
  }
  if (attrId == extendedMemberAttrId || attrId == -extendedMemberAttrId) return extendedChecked();
  // Looked up by magnitude, so a removal finds its attribute: -7 is checked against attribute 7.
  QelAttr const* const attr = type->attr(magnitude(attrId));
  if (!attr || !attr->isStreamed()) {
    reject(Reject::unknownAttribute, "attribute id " + std::to_string(attrId) + " is not streamed by " + type->name);
    return false;
  }
  bool const hasMembers = attr->isKeyed() || attr->hasFlag(AttrFlags::entityReference) ||
                          (attr->valueType && attr->valueType->isEntity());
  // Keyed, reference and entity-valued attributes pass here with either sign; their content is
  // left to the handler. Only plain values go on to the size checks.
  if (hasMembers) return true;
  if (attrId < 0) {
    reject(Reject::unknownAttribute, std::string("attribute ") + attr->name + " of " + type->name +
                                         " has no removal form");
    return false;
  }
  return scalarChecked(header, *attr);
}

bool Demuxer::scalarChecked(MsgHeader const& header, QelAttr const& attr) {
  uint32_t const n = in_->unread();
  auto bad = [&](std::string const& what) {
    reject(Reject::badValue, std::string(attr.name) + ": " + what);
    return false;
  };
  // The stated size binds only when it is nonzero and the value is not marked variable. A header
  // that states 4 is rejected if 5 bytes remain.
  if (header.variableSize == 0 && header.fixedSize != 0 && n != header.fixedSize) {
    return bad("the header states " + std::to_string(header.fixedSize) + " value bytes, the message has " +
               std::to_string(n));
  }
  QelType const* const t = attr.valueType;
  auto sized = [&](uint32_t want) { return n == want ? true : bad("a value of " + std::to_string(n) +
                                                                  " bytes where " + std::to_string(want) +
                                                                  " belong"); };
  // The bool, text and enumeration branches read from the ring, so the position is saved for the
  // restore at the end. A value type that matches no branch keeps ok true and passes.
  uint32_t const position = in_->readPosition();
  bool ok = true;
  if (t == &Builtin<bool>::_qelType) {
    ok = sized(1);
    if (ok) {
      uint8_t const b = in_->nextU8();
      if (b > 1) ok = bad("bool byte " + std::to_string(b));
    }
  } else if (t == &Builtin<unsigned char>::_qelType) {
    ok = sized(1);
  } else if (t == &Builtin<unsigned short>::_qelType) {
    ok = sized(2);
  } else if (t == &Builtin<unsigned int>::_qelType || t == &Builtin<int>::_qelType) {
    ok = sized(4);
  } else if (t == &Builtin<uint64_t>::_qelType || t == &Builtin<double>::_qelType) {
    ok = sized(8);
  } else if (t == &Builtin<String>::_qelType) {
    // A text is a 4-byte length followed by exactly that many bytes. With n = 9, a length of 5
    // passes, 6 runs past the message and 3 leaves 2 bytes over. The n < 4 test comes first, so n
    // - 4 is never used after wrapping.
    uint32_t const length = n >= 4 ? in_->nextU32() : UINT32_MAX;
    if (n < 4 || length > n - 4 || length > ByteConnection::maxStringLength) {
      ok = bad("a text longer than the message");
    } else if (length != n - 4) {
      ok = bad(std::to_string(n - 4 - length) + " bytes after the text");
    }
  } else if (t && t->isEnumeration()) {
    ok = sized(4);
    if (ok) {
      uint32_t const value = in_->nextU32();
      if (!EnumType<unsigned int>::enumerator(t, value)) {
        ok = bad("value " + std::to_string(value) + " is no enumerator of " + t->name);
      }
    }
  }
  if (in_->readPosition() != position) in_->readPositionIs(position);
  return ok;
}

// The value starts with two 16-bit ends, both measured from the start of the value: one for the
// header, one for the key. They are checked against the bytes at hand before the handler uses
// them.
bool Demuxer::extendedChecked() {
  uint32_t const n = in_->unread();
  if (n < 4) {
    reject(Reject::offsetOutsideMessage, "extended member header of " + std::to_string(n) + " bytes");
    return false;
  }
  uint32_t const position = in_->readPosition();
  uint32_t const headerEnd = in_->nextU16();
  uint32_t const keyEnd = in_->nextU16();
  in_->readPositionIs(position);
  // The header is those 4 bytes plus whole 4-byte words: an end of 12 means two words, while 10 is
  // refused.
  if (headerEnd < 4 || headerEnd > n || (headerEnd - 4) % 4 != 0) {
    reject(Reject::offsetOutsideMessage, "extended member header end " + std::to_string(headerEnd) +
                                             " in a value of " + std::to_string(n) + " bytes");
    return false;
  }
  // A key end of 0 is exempt. Otherwise it lies between the header end and the value end, both
  // included: with n = 20 and a header end of 12, it may be 12 to 20.
  if (keyEnd != 0 && (keyEnd < headerEnd || keyEnd > n)) {
    reject(Reject::offsetOutsideMessage, "extended member key end " + std::to_string(keyEnd) + " outside " +
                                             std::to_string(headerEnd) + ".." + std::to_string(n));
    return false;
  }
  return true;
}

// ---- entity ids and adapters ----

EntityId Demuxer::newEntityId() {
  // An unset idsLeft_ means no limit. At 0 this throws before nextId_ moves, so a refused call
  // uses up no id.
  if (idsLeft_ && *idsLeft_ == 0) {
    throw EntityIdUnavailableException("no entity id can be assigned on the connection to '" + options_.peerName +
                                       "'");
  }
  EntityId id;
  // Ids that are already bound are passed over: with nextId_ at 3, and 3 and 5 taken, the result
  // is 7 and the next search starts at 9.
  do {
    id = EntityId::fromU64(nextId_);
    nextId_ += 2;
  } while (byId_.count(id));
  if (idsLeft_) --*idsLeft_;
  return id;
}

void Demuxer::entityIdLimitIs(std::optional<uint32_t> left) {
  idsLeft_ = left;
  // A flow-out may have stalled because no id was left, so a new limit gives each one another try.
  flowOutsKick();
}

// Returns null for an unbound id. The pointer carries no hold, so a caller that runs handlers must
// take one, as dispatch() does.
StreamAdapter* Demuxer::adapter(EntityId const& id) const {
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : it->second;
}

void Demuxer::readOnlyRemoteOkIs(AttributeId attrId, bool ok) {
  // Stored by magnitude, so one exemption covers both writing an attribute and removing from it.
  uint32_t const id = magnitude(attrId);
  if (ok) {
    readOnlyRemoteOk_.insert(AttributeId(id));
  } else {
    readOnlyRemoteOk_.erase(AttributeId(id));
  }
}

bool Demuxer::checkEphemeralEntityDeletion(Entity* entity, EntityId const& id, bool) const {
  if (!entity) return false;
  Ptr<Entity::QelNboAttrLogSa> const existing = entity->qelNboAttrLogSa(out_);
  // True only when the entity already has an adapter here under a different, non-null id. An
  // adapter still without an id does not count.
  return existing && !existing->entityId().isNull() && existing->entityId() != id;
}

// The set holds plain pointers which close() dereferences, so an adapter has to be taken out
// before it is destroyed.
void Demuxer::memberIs(StreamAdapter* adapter, bool member) {
  if (member) {
    members_.insert(adapter);
  } else {
    members_.erase(adapter);
  }
}

void Demuxer::bindEntityId(StreamAdapter* adapter, EntityId const& id) {
  if (adapter->demuxer_ != this) return;
  auto it = byId_.find(id);
  if (it != byId_.end() && it->second != adapter) {
    // Ids are never reused on a connection, so a peer that binds a live id
    // to another entity is confused or hostile: the binding is refused.
    throw StreamFormatException("entity id " + std::to_string(id.u64()) + " is bound to another entity");
  }
  // Comes after the conflict check, so a refused binding leaves the adapter with its former id.
  // Removing that id first keeps an adapter from being found under two.
  unbindEntityId(adapter);
  adapter->entityId_ = id;
  byId_[id] = adapter;
}

void Demuxer::unbindEntityId(StreamAdapter* adapter) {
  if (adapter->entityId_.isNull()) return;
  auto it = byId_.find(adapter->entityId_);
  // The entry is erased only if it still points to this adapter, so another adapter's binding is
  // left alone.
  if (it != byId_.end() && it->second == adapter) byId_.erase(it);
  adapter->entityId_ = EntityId();
}

// ---- flow-ins ----

Ptr<FlowIn> Demuxer::flowIn(EntityId const& id) const {
  auto it = flowIns_.find(id);
  return it == flowIns_.end() ? nullptr : it->second;
}

Ptr<FlowIn> Demuxer::flowInIs(EntityId const& id) {
  Ptr<FlowIn>& slot = flowIns_[id];
  // The lookup above creates an empty slot for a new id, which is filled here; later calls with
  // that id return the same object.
  if (!slot) slot = Ptr<FlowIn>(new FlowIn(id));
  return slot;
}

void Demuxer::flowInDel(EntityId const& id) { flowIns_.erase(id); }

bool Demuxer::applying(EntityId const& id, AttributeId attrId) const {
  // Compares magnitudes, so while a removal with -5 is applied, a question about attribute 5 is
  // answered with true.
  return isApplying_ && applyingId_ == id && magnitude(applyingAttr_) == magnitude(attrId);
}

// ---- flow-outs ----

void Demuxer::createFlowOut(Ptr<StreamAdapter> const& adapter, ConnectDesc const& desc, bool flag, AttributeId start) {
  StreamAdapter* const a = adapter.ptr();
  if (!a || a->demuxer_ != this || !a->out_ || state_ >= stateClosing) return;
  if (start < 0) start = nothingDue;  // compared as unsigned by the flow-outs: nothing due
  if (FlowOut* const existing = a->flowOut_.ptr()) {
    existing->stalled_ = false;
    // A running flow-out is enough if it began no later than start and has not yet passed it. If
    // it began at 3 and resumes at 10, a start of 5 needs a new walk; if it would resume at 4, the
    // 5 is still ahead and nothing changes.
    bool const owesMore = start < existing->start_ || start < existing->resumeAttrId();
    if (owesMore && existing->walking_) {
      // Replacing it now would pull the flow-out from under its own walk. step() picks this up
      // afterwards, and the minimum keeps the earliest of several requests.
      existing->restartAt_ = std::min(existing->restartAt_, start);  // after the running walk
    } else if (owesMore) {
      replace(a, start);
    }
    wake();
    return;
  }
  Ptr<FlowOut> flowOut = a->flowOutIs(a->out_, desc, flag, start);
  if (!flowOut) return;
  // Outside flow-out mode the handlers mark what they defer without saying
  // where: such a flow-out walks from the first attribute.
  if (!a->qelFlags().bit(AttrLogFlags::flowOutMode)) flowOut->resume_ = std::min(flowOut->resume_, 0);
  a->flowOut_ = flowOut;
  enqueue(flowOut, queue_.size());
  wake();
}

// The adapter must have a flow-out, since the old one is read for its settings. If no fresh one is
// made, the old one stays in place.
void Demuxer::replace(StreamAdapter* adapter, AttributeId start) {
  Ptr<FlowOut> const old = adapter->flowOut_;
  Ptr<FlowOut> fresh = adapter->flowOutIs(adapter->out_, old->desc_, old->flag_, start);
  if (!fresh) return;
  // Transactions the old flow-out began and did not end are aborted first.
  for (AttributeId id : old->openTransactions_) fresh->pendingAbortIs(id);
  // Aborts that the old flow-out still owed are carried over as well, or the peer would be left
  // with open transactions.
  for (AttributeId id : old->pendingAborts_) fresh->pendingAbortIs(id);
  if (!adapter->qelFlags().bit(AttrLogFlags::flowOutMode)) fresh->resume_ = std::min(fresh->resume_, 0);
  adapter->flowOut_ = fresh;
  // The fresh flow-out takes the old one's place.
  size_t at = old->queueIndex_;
  if (at < queue_.size() && queue_[at] == old) {
    // Makes a later dequeue() of the old flow-out a no-op, now that its slot belongs to the fresh
    // one.
    old->queueIndex_ = SIZE_MAX;
    ++queueHoles_;  // enqueue fills it again
  } else {
    at = queue_.size();
  }
  enqueue(fresh, at);
  adapter->freeResyncState(old);
  DOVRA_TRACE(debug_, 5, "Demuxer::replace() entityId: " << adapter->entityId_.u64() << " start: " << start);
}

void Demuxer::flowOutDrop(StreamAdapter* adapter) {
  // Moving the pointer out clears the adapter's own first, which is how step() notices a drop in
  // the middle of a walk. The local hold keeps the object valid until its state is freed.
  Ptr<FlowOut> const flowOut = std::move(adapter->flowOut_);
  if (!flowOut) return;
  dequeue(flowOut.ptr());
  adapter->freeResyncState(flowOut);
}

// At the end, or (at < size) in the hole at `at`.
void Demuxer::enqueue(Ptr<FlowOut> const& flowOut, size_t at) {
  if (at < queue_.size()) {
    // The slot must be an empty one already counted in queueHoles_, because the count goes down
    // here.
    queue_[at] = flowOut;
    --queueHoles_;
  } else {
    at = queue_.size();
    queue_.push_back(flowOut);
  }
  flowOut->queueIndex_ = at;
  // The stamp is what makes runFlowOuts() pass over this flow-out until a later round.
  flowOut->queuedInRound_ = round_;
}

// Leaves a hole instead of closing the gap, so the stored indexes of the others and a loop running
// over the queue stay valid. A second call finds no matching slot and does nothing.
void Demuxer::dequeue(FlowOut* flowOut) {
  size_t const at = flowOut->queueIndex_;
  if (at >= queue_.size() || queue_[at].ptr() != flowOut) return;
  flowOut->queueIndex_ = SIZE_MAX;
  ++queueHoles_;
  Ptr<FlowOut> const leaving = std::move(queue_[at]);  // released after the bookkeeping
}

void Demuxer::compactQueue() {
  // Moving entries during a round would shift them under the loop. Otherwise it compacts only when
  // more than half the slots are holes: 6 of 10 is enough, 5 of 10 is not.
  if (inRound_ || queueHoles_ * 2 <= queue_.size()) return;
  size_t kept = 0;
  for (size_t i = 0; i < queue_.size(); ++i) {
    if (!queue_[i]) continue;
    if (kept != i) queue_[kept] = std::move(queue_[i]);
    queue_[kept]->queueIndex_ = kept;
    ++kept;
  }
  queue_.resize(kept);
  queueHoles_ = 0;
  queueHead_ = 0;
}

void Demuxer::finish(Ptr<FlowOut> const& flowOut) {
  dequeue(flowOut.ptr());
  StreamAdapter* const adapter = flowOut->adapter_;
  // The adapter may already have a newer flow-out, which must not be cleared here.
  if (adapter->flowOut_ == flowOut) {
    adapter->flowOut_ = nullptr;
    adapter->freeResyncState(flowOut);
  }
}

bool Demuxer::runFlowOuts(uint32_t budget) {
  if (state_ >= stateClosing) return false;
  compactQueue();
  bool const nested = inRound_;
  // Anything queued from now on carries at least this number and fails the test in the loop, while
  // earlier entries carry a smaller one. A nested call takes a higher number, so the outer loop
  // also passes over what was queued during it.
  uint64_t const round = ++round_;
  inRound_ = true;
  struct RoundEnd {
    bool& inRound;
    bool nested;
    // Restores the former value rather than false, so the end of a nested round does not allow
    // compaction under the outer one.
    ~RoundEnd() { inRound = nested; }
  } const roundEnd{inRound_, nested};
  // Flow-outs that join meanwhile go after the end, or fill a hole with
  // this round's number: either way they wait for the next round.
  while (queueHead_ < queue_.size() && !queue_[queueHead_]) ++queueHead_;
  size_t const end = queue_.size();
  // The size is tested again on each pass because close(), called from within a step, empties the
  // queue.
  for (size_t i = queueHead_; i < end && i < queue_.size(); ++i) {
    if (!out_->hasSufficientBuffer()) break;
    Ptr<FlowOut> const flowOut = queue_[i];
    if (!flowOut || flowOut->stalled_ || flowOut->queuedInRound_ >= round) continue;
    step(flowOut, budget);
  }
  // Tells whether another round has something to do. Stalled flow-outs do not count, since running
  // them again would change nothing until they are kicked.
  return std::any_of(queue_.begin() + std::ptrdiff_t(std::min(queueHead_, queue_.size())), queue_.end(),
                     [](Ptr<FlowOut> const& f) { return f && !f->stalled_; });
}

void Demuxer::step(Ptr<FlowOut> const& flowOut, uint32_t budget) {
  Ptr<StreamAdapter> const adapter(flowOut->adapter_);
  // Taken before low_ is reset, so what was due until now sets the start of this walk. Afterwards,
  // a changed low_ means that something was deferred during the walk itself.
  AttributeId const resume = flowOut->resumeAttrId();
  flowOut->low_ = nothingDue;
  flowOut->resume_ = resume;
  uint64_t const before = out_->messages();
  // continueFlowOut() reads this and the two values below to limit the walk, so they are set
  // before the handler runs.
  walking_ = flowOut.ptr();
  walkMessagesStart_ = before;
  // With a budget of 0 continueFlowOut() would refuse before the first message, and the walk could
  // never advance.
  walkBudget_ = std::max(budget, 1u);
  flowOut->walking_ = true;
  AttributeId next = 0;
  std::string failure;
  bool giveUp = false;
  try {
    next = adapter->handleAttrFlowOut(resume);
  } catch (ReadOnlyException const& e) {
    failure = e.what();
    giveUp = true;  // retrying cannot help
  } catch (Dovra::Exception const& e) {
    failure = e.what();
  }
  flowOut->walking_ = false;
  walking_ = nullptr;
  uint64_t const wrote = out_->messages() - before;
  flowOut->cycleMessages_ += wrote;
  // Nothing after this may touch a flow-out that is no longer the adapter's own, so the test
  // precedes all queue and retry handling.
  if (adapter->flowOut_ != flowOut) return;  // dropped or replaced while it walked
  if (!failure.empty()) {
    DOVRA_TRACE(debug_, 0, "Demuxer::step() entityId: " << adapter->entityId_.u64() << " resume: " << resume
                                                        << " error: " << failure);
    // A failed walk stays queued and is retried from the same attribute. The third failure in a
    // row gives it up; any walk that succeeds sets the count back to 0.
    if (giveUp || ++flowOut->failures_ >= 3) {
      ++stats_.flowOutsAbandoned;
      finish(flowOut);
    }
    return;
  }
  flowOut->failures_ = 0;
  // Carries out the request that createFlowOut() postponed while this walk was running.
  if (flowOut->restartAt_ != nothingDue) {
    AttributeId const start = flowOut->restartAt_;
    flowOut->restartAt_ = nothingDue;
    replace(adapter.ptr(), start);
    return;
  }
  if (next != 0) {
    // No message, no advance and nothing deferred means that another walk would end the same way.
    // With resume at 12, a return of 12 stalls and a return of 15 does not. flowOutsKick() or
    // createFlowOut() clears the mark.
    if (wrote == 0 && next == resume && flowOut->low_ == nothingDue) flowOut->stalled_ = true;
    flowOut->resume_ = next;
    return;
  }
  if (flowOut->low_ != nothingDue) {  // deferred while it walked
    flowOut->resume_ = nothingDue;
    return;
  }
  bool const flowOutMode = adapter->qelFlags().bit(AttrLogFlags::flowOutMode);
  // The last condition ends the repetition: a full pass from the start that wrote no message will
  // not clear the remaining marks, so the flow-out finishes instead of circling forever.
  if (!flowOutMode && flowOut->hasDirtyAttributes() && !(flowOut->cycleFromStart_ && flowOut->cycleMessages_ == 0)) {
    // Outside flow-out mode the dirty state is exact: what is still marked
    // was deferred behind the walk, so it walks again from the start.
    flowOut->resume_ = 0;
    flowOut->cycleFromStart_ = true;
    // Counts anew for the coming pass, which may take several steps; each step adds what it wrote.
    flowOut->cycleMessages_ = 0;
    return;
  }
  ++stats_.flowOutsDone;
  finish(flowOut);
}

void Demuxer::flowOutsKick() {
  for (Ptr<FlowOut> const& flowOut : queue_) {
    if (flowOut) flowOut->stalled_ = false;
  }
  if (flowOuts() != 0) wake();
}

bool Demuxer::continueFlowOut(StreamAdapter const* adapter) const {
  // The adapter being walked is bound by both its budget and the buffer, any other by the buffer
  // alone. With a budget of 4 and a walk begun at message count 100, it is told to stop at 104.
  if (walking_ && walking_->adapter_ == adapter) {
    return out_->messages() - walkMessagesStart_ < walkBudget_ && out_->hasSufficientBuffer();
  }
  return out_->hasSufficientBuffer();
}

void Demuxer::outputCommitted() { wake(); }

void Demuxer::wake() const {
  if (wakeup_) wakeup_();
}

// ---- closing ----

void Demuxer::close() {
  if (state_ == stateClosed) return;
  // Set before anything is torn down, so rootIs(), createFlowOut() and runFlowOuts() refuse work
  // that callbacks might ask for meanwhile.
  state_ = stateClosing;
  // Taken out of the member first, so the loop below walks a list that no callback can change. A
  // moved-from vector has no promised content, hence the explicit clear.
  std::vector<Ptr<FlowOut>> const flowOuts = std::move(queue_);
  queue_.clear();
  queueHoles_ = 0;
  queueHead_ = 0;
  for (Ptr<FlowOut> const& flowOut : flowOuts) {
    if (!flowOut) continue;
    flowOut->queueIndex_ = SIZE_MAX;
    StreamAdapter* const adapter = flowOut->adapter_;
    if (adapter->flowOut_ != flowOut) continue;
    adapter->flowOut_ = nullptr;
    adapter->freeResyncState(flowOut);
  }
  // Every adapter leaves the connection and its entity's list (which breaks
  // the entity-adapter cycles of counted holds).
  std::vector<StreamAdapter*> const members(members_.begin(), members_.end());
  std::vector<Ptr<StreamAdapter>> held;
  for (StreamAdapter* a : members) {
    // The holds keep these adapters alive until all are detached, since unlisting one may release
    // the last reference to another. One without references gets no hold, because releasing it
    // would bring its count back to zero.
    if (a->references()) held.emplace_back(a);
  }
  members_.clear();
  byId_.clear();
  for (StreamAdapter* a : members) {
    a->entityId_ = EntityId();
    // From here on bindEntityId() ignores this adapter, so it cannot enter the cleared id map
    // again.
    a->demuxer_ = nullptr;
    if (auto* const entityAdapter = dynamic_cast<Entity::QelNboAttrLogSa*>(a)) entityAdapter->unlistFromEntity(true);
    a->out_ = nullptr;
  }
  flowIns_.clear();
  // Released only after the loop, when no adapter points to this connection any more.
  held.clear();
  remoteRoots_.clear();
  // The output is counted and may outlive this object, so its pointer back has to go.
  out_->demuxerIs(nullptr);
  state_ = stateClosed;
  wakeup_ = nullptr;
}

}  // namespace Qel::NboAttrLog
