// Qel::NboAttrLog::Demuxer: one end of an attribute-log connection. It owns
// the connection's output log (Out) and input ring (In), knows every stream
// adapter on the connection by entity id, receives frames and hands each to
// the adapter of its entity, keeps the incoming-transaction records
// (flow-ins) and schedules the adapters' flow-outs.
//
// Receiving. The transport feeds bytes (bytesIs); every complete frame (see
// Qel/AttrLog.h) is checked, put into the input ring without its closing
// token, and dispatched:
//  - orphan records make the announced root entity through its type's
//    newEntityForAttrLog hook, give it an adapter bound to the sender's
//    entity id and keep it (remoteRoots());
//  - transaction markers go to the adapter's handleAttrTransaction;
//  - every other message goes to the adapter's handleAttrDeserialization on
//    the applying path (no input argument: the adapter reads the input
//    through its output log's reverseLog()); while it runs,
//    handlingFlowInFor answers true for that entity and attribute.
// Input from the peer is untrusted. A frame is rejected, counted under its
// reason (stats()) and skipped, the stream staying in step, when: its length
// is below a header or above maxFrameLength (the declared bytes are skipped
// as they arrive); its tokens or header flags are malformed; its entity id
// is unknown; its attribute is not streamed by the entity's type (or is a
// removal form of an attribute that has none); a scalar's value has the
// wrong size, a bool is not 0 or 1, an enumeration value is no enumerator, a
// text is longer than the frame; an extended-member offset lies outside the
// message; an orphan record names an unknown type; or the adapter's handler
// raises a runtime error (the readers raise when a value runs past the
// message, so nothing is ever read beyond what arrived). What the entity
// received before such an error stays. Nothing is retried.
//
// Entity ids. Each end assigns ids of its own parity (Side), so that ids
// assigned by the two ends never collide; 1 is the orphan record's.
//
// Flow-outs and the scheduler. createFlowOut gives an adapter a flow-out
// (through its flowOutIs) owing everything from a start attribute on, or
// keeps the one it has when that already owes as much (a fuller one
// replaces it; transactions the old one began become pending aborts of the
// new one). runFlowOuts(budget) is one round: each waiting flow-out gets one
// call of its adapter's handleAttrFlowOut with its resume point, while the
// output has room; in that call continueFlowOut() answers false once
// `budget` messages were written (an item always goes first), or the output
// has no room. The walk's answer is the next resume point. Resume points:
//  - in flow-out mode (flag bit 20) the handlers say where they deferred a
//    change (FlowOut::attrIdIs), and the walk resumes at the lowest such
//    point or its own answer, whichever is lower;
//  - outside it the handlers only mark dirty bits, so such a flow-out walks
//    from the first attribute, and a walk that ends with dirty attributes
//    left (deferred behind it) starts again from the first attribute, as
//    long as a whole cycle writes something.
// An answer of 0 with nothing deferred ends the flow-out (freeResyncState,
// then dropped); in flow-out mode the dirty bits are not consulted, as sends
// there leave them set. A flow-out whose walk writes nothing and stands
// still is parked until kicked (a new createFlowOut for it, flowOutsKick(),
// or more entity ids); a walk that raises runtime errors three times in a row
// is given up and counted. Transports call runFlowOuts from their event
// loop; tests call it with any budget to stop walks wherever they like.
//
// State word (stateWord()): 0 opening, 1 open, 2 closing, 3 closed. The
// adapters run their transaction steps only below 2, so closing a connection
// never deletes members.
//
// Thread safety: none; a connection belongs to one thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "Dovra/Debug.h"
#include "Qel/AttrLog.h"
#include "Qel/FlowOut.h"
#include "Qel/NboAttrLog.h"
#include "Qel/StreamAdapter.h"

namespace Qel::NboAttrLog {

struct EntityIdHash {
  size_t operator()(EntityId const& id) const noexcept { return std::hash<uint64_t>()(id.u64()); }
};

class Demuxer : public PtrInterface {
 public:
  // The initiator assigns odd entity ids, the acceptor even ones.
  enum Side : uint32_t { sideAcceptor = 0, sideInitiator = 1 };
  enum State : uint32_t { stateOpening = 0, stateOpen = 1, stateClosing = 2, stateClosed = 3 };

  enum class Reject : uint32_t {
    oversizedFrame,        // length word above maxFrameLength
    shortFrame,            // length word below a header and two tokens
    truncatedInput,        // the connection ended inside a frame
    malformedMessage,      // tokens, header flags or record sections wrong
    unknownEntity,         // no adapter has the entity id
    unknownAttribute,      // not streamed by the type, or no removal form
    unknownType,           // orphan record of a type without a log form
    badValue,              // value size, bool, enumerator or range
    offsetOutsideMessage,  // extended-member offsets
    truncatedValue,        // a reader ran past the message
    refused,               // the adapter's guards (active, read-only peer)
    handlerError,          // other runtime errors of the handler
    count_
  };
  static char const* rejectName(Reject reason);

  struct Stats {
    uint64_t framesReceived = 0;
    uint64_t framesApplied = 0;
    uint64_t rootsReceived = 0;
    uint64_t transactionsReceived = 0;
    uint64_t flowOutsDone = 0;
    uint64_t flowOutsAbandoned = 0;
    uint64_t handlerErrors = 0;  // notification handlers that raised (resent later)
    std::array<uint64_t, size_t(Reject::count_)> rejects{};
    uint64_t rejected() const;
    uint64_t rejectedFor(Reject reason) const { return rejects[size_t(reason)]; }
  };

  struct Options {
    std::string peerName;
    Side side = sideInitiator;
    uint32_t maxFrameLength = defaultMaxFrameLength;
    uint32_t outputCapacity = 64 * 1024;
    // Adapters are made in flow-out mode (flag bit 20).
    bool flowOutMode = false;
    // Adapters treat the peer as read-only (flag bit 3).
    bool readOnlyPeer = false;
  };

  explicit Demuxer(Options options);
  ~Demuxer() override;
  Demuxer(Demuxer const&) = delete;
  Demuxer& operator=(Demuxer const&) = delete;

  Ptr<Out> const& out() const { return out_; }
  Ptr<In> const& in() const { return in_; }
  String const& peerName() const { return out_->peerName(); }
  Side side() const { return options_.side; }
  bool flowOutMode() const { return options_.flowOutMode; }
  bool readOnlyPeer() const { return options_.readOnlyPeer; }
  uint32_t stateWord() const { return state_; }
  void stateIs(State state);
  // The demultiplexer is its connection's face to the adapters.
  Demuxer* connection() { return this; }
  bool usesExternalConnection() const { return false; }
  // Bogons counted by the readers of keys and identities.
  uint32_t bogonCount() const { return in_->bogonCount(); }
  Stats const& stats() const { return stats_; }
  std::string const& lastReject() const { return lastReject_; }
  Dovra::Platform::DebugHandler& debug() const { return debug_; }

  // Called whenever there is work for the transport: a message was
  // completed on the output, or a flow-out is waiting.
  void wakeupIs(std::function<void()> wakeup) { wakeup_ = std::move(wakeup); }

  // ---- local roots (sending side) ----
  // Streams a root entity: makes its adapter (flags: `flags`' notification
  // bits, by default a weak hold), gives it an entity id and writes its
  // orphan record, which starts its full flow-out. Raises RangeException
  // when the entity's type has no attribute-log form.
  Ptr<Entity::QelNboAttrLogSa> rootIs(Ptr<Entity> const& root, PtrInterface::NotifieeConst::Qel_BitSet flags,
                                      PtrInterface* owner = nullptr);
  Ptr<Entity::QelNboAttrLogSa> rootIs(Ptr<Entity> const& root) {
    return rootIs(root, defaultFlags(), nullptr);
  }
  static PtrInterface::NotifieeConst::Qel_BitSet defaultFlags() {
    return PtrInterface::NotifieeConst::Qel_BitSet(AttrLogFlags::weakNotifier);
  }

  // ---- remote roots (receiving side) ----
  std::vector<Ptr<Entity>> const& remoteRoots() const { return remoteRoots_; }
  // Called with every root an orphan record brought.
  void remoteRootHandlerIs(std::function<void(Ptr<Entity> const&)> handler) { remoteRootHandler_ = std::move(handler); }
  // Owner object given to the adapters of remote roots (and so to their
  // children); not counted.
  void remoteOwnerIs(PtrInterface* owner) { remoteOwner_ = owner; }

  // ---- receiving ----
  // Bytes from the peer; complete frames are dispatched at once.
  void bytesIs(void const* bytes, size_t length);
  // The peer closed its side: a frame left unfinished is counted.
  void inputEnded();

  // ---- entity ids and adapters ----
  EntityId newEntityId();
  // Limits how many more ids may be assigned (nullopt: no limit); raising
  // the limit kicks parked flow-outs.
  void entityIdLimitIs(std::optional<uint32_t> left);
  StreamAdapter* adapter(EntityId const& id) const;
  size_t adapters() const { return members_.size(); }
  // Whether a read-only peer may write the attribute (by id, both signs).
  bool readOnlyRemoteOk(AttributeId attrId) const { return readOnlyRemoteOk_.count(attrId < 0 ? -attrId : attrId) != 0; }
  void readOnlyRemoteOkIs(AttributeId attrId, bool ok);
  // True when `entity` has an adapter on this connection bound to another id
  // than `id` (the peer is announcing a new incarnation of it).
  bool checkEphemeralEntityDeletion(Entity* entity, EntityId const& id, bool member) const;

  // ---- flow-ins ----
  Ptr<FlowIn> flowIn(EntityId const& id) const;
  Ptr<FlowIn> flowInIs(EntityId const& id);
  void flowInDel(EntityId const& id);
  size_t flowIns() const { return flowIns_.size(); }
  // Whether a message for (id, |attrId|) is being applied right now.
  bool applying(EntityId const& id, AttributeId attrId) const;

  // ---- flow-outs ----
  void createFlowOut(Ptr<StreamAdapter> const& adapter, ConnectDesc const& desc, bool flag, AttributeId start);
  // Waiting flow-outs, parked ones included.
  size_t flowOuts() const { return queue_.size() - queueHoles_; }
  // One round of the scheduler (see the top); true while flow-outs that are
  // not parked remain.
  bool runFlowOuts(uint32_t budget);
  // Un-parks every parked flow-out.
  void flowOutsKick();
  // Inside a walk: whether it may go on (budget and room).
  bool continueFlowOut(StreamAdapter const* adapter) const;

  // Detaches every adapter (flow-outs given up, entity ids unbound, entity
  // lists left), releases the remote roots and ends in state 3.
  void close();

 private:
  friend class Qel::StreamAdapter;
  friend class Qel::Entity::QelNboAttrLogSa;

  void reject(Reject reason, std::string const& text);
  void frameIs(uint8_t const* frame, uint32_t length);
  void dispatch(MsgHeader const& header);
  void orphanRecord(MsgHeader const& header);
  void transactionMarker(MsgHeader const& header, StreamAdapter* adapter, QelType const* type);
  bool attributeChecked(MsgHeader const& header, QelType const* type);
  bool scalarChecked(MsgHeader const& header, QelAttr const& attr);
  bool extendedChecked();

  void memberIs(StreamAdapter* adapter, bool member);
  void bindEntityId(StreamAdapter* adapter, EntityId const& id);
  void unbindEntityId(StreamAdapter* adapter);
  void flowOutDrop(StreamAdapter* adapter);
  void enqueue(Ptr<FlowOut> const& flowOut, size_t at);
  void dequeue(FlowOut* flowOut);
  void compactQueue();
  void finish(Ptr<FlowOut> const& flowOut);
  void replace(StreamAdapter* adapter, AttributeId start);
  void step(Ptr<FlowOut> const& flowOut, uint32_t budget);
  void outputCommitted();
  void wake() const;
  friend class Out;

  Options options_;
  Ptr<Out> out_;
  Ptr<In> in_;
  uint32_t state_ = stateOpening;
  Stats stats_;
  std::string lastReject_;
  Dovra::Platform::DebugHandler& debug_;
  std::function<void()> wakeup_;

  // receiving
  std::vector<uint8_t> staging_;
  size_t stagingRead_ = 0;
  uint64_t skipping_ = 0;  // bytes of a refused frame still to come
  bool receiving_ = false;
  EntityId applyingId_;
  AttributeId applyingAttr_ = 0;
  bool isApplying_ = false;

  // adapters and ids
  std::set<StreamAdapter*> members_;
  std::unordered_map<EntityId, StreamAdapter*, EntityIdHash> byId_;
  uint64_t nextId_;
  std::optional<uint32_t> idsLeft_;
  std::set<AttributeId> readOnlyRemoteOk_;
  std::unordered_map<EntityId, Ptr<FlowIn>, EntityIdHash> flowIns_;
  std::vector<Ptr<Entity>> remoteRoots_;
  std::function<void(Ptr<Entity> const&)> remoteRootHandler_;
  PtrInterface* remoteOwner_ = nullptr;

  // flow-outs: the waiting ones in the order they came. One that leaves
  // leaves a null hole at its place (each knows its place, so leaving costs
  // the same whatever the queue's length); holes are swept out between
  // rounds once they are half the queue, and the rounds start at the first
  // place that is not a hole (queueHead_), so that a round costs what it
  // steps, not the queue's length. A round steps the flow-outs that held
  // their place before it began.
  std::vector<Ptr<FlowOut>> queue_;
  size_t queueHoles_ = 0;
  size_t queueHead_ = 0;
  uint64_t round_ = 0;
  bool inRound_ = false;
  FlowOut* walking_ = nullptr;
  uint64_t walkMessagesStart_ = 0;
  uint32_t walkBudget_ = 0;
};

}  // namespace Qel::NboAttrLog
