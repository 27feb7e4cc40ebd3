// The applying path of an owned child's records, compiled into the model
// with the deserialising-id anchor it holds (Qel/MsgChannel.h): the
// platform's own child types have no owned children.
#include <optional>

#include "Qel/AttrLogSa.h"
#include "Qel/MsgChannel.h"

namespace Qel {

namespace Log = NboAttrLog;

namespace {

EntityId peekEntityId(Log::In& in) {
  uint32_t const position = in.readPosition();
  EntityId const id = in.nextEntityId();
  in.readPositionIs(position);
  return id;
}

}  // namespace

void AttrLogSa::applyOwnedChild(MemberForm const& form, Ptr<Log::In> const& input, bool applying,
                                OwnedChildOps const& ops) {
  // The child's own changes heard while it is applied are the echo (on the
  // handler path its handler runs as for a local change).
  std::optional<Applying> applied;
  if (applying) applied.emplace(*this, form.attrId < 0 ? -form.attrId : form.attrId);
  if (form.attrId < 0) {  // cleared: the record has no body
    applying ? ops.del() : ops.handler();
    return;
  }
  Log::Demuxer* const d = demuxer();
  uint32_t const bogons = d ? d->bogonCount() : 0;
  Name const name(input->nextString());
  memberKeyEndSkip(form, *input);
  if (d && d->bogonCount() != bogons) {
    (void)input->nextEntityId();  // a name that does not decode: the record is dropped
    return;
  }
  if (!applying) {
    ops.handler();
    return;
  }
  {
    MsgChannel::DeserializingEidAnchor const anchor(peekEntityId(*input), qelNotifierEntity());
    ops.set(name);  // a new child's notification binds its adapter
  }
  if (qelFlags().isActive()) {  // the child of that name was there already
    EntityId const id = peekEntityId(*input);
    Ptr<Entity> const present = ops.current();
    if (d && d->checkEphemeralEntityDeletion(present.ptr(), id, false)) {
      // The peer announces a new incarnation: the child is made again.
      ops.del();
      qelFlags().isActiveIs(true);
      ops.set(name);
    } else {
      ops.handler();
    }
  }
  if (owner()) qelOwnerHookIs(true);
}

}  // namespace Qel
