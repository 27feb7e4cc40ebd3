// The message-channel anchor of entities built from incoming messages.
#include "Qel/MsgChannel.h"

namespace Qel {

MsgChannel::DeserializingEidAnchor::DeserializingEidAnchor(EntityId eid, Entity* parent)
    : constrainer_(MsgChannel::constrainer()) {
  // With no constrainer the saved fields are left unfilled; the destructor makes the same test
  // before reading them.
  if (!constrainer_) return;
  savedEid_ = constrainer_->deserializingEid();
  savedParent_ = constrainer_->deserializingInParent();
  constrainer_->deserializingEidIs(eid);
  constrainer_->deserializingInParentIs(parent);
}

// Puts the saved pair back, so nested anchors have to end in the reverse order of their making.
MsgChannel::DeserializingEidAnchor::~DeserializingEidAnchor() {
  if (!constrainer_) return;
  constrainer_->deserializingEidIs(savedEid_);
  constrainer_->deserializingInParentIs(savedParent_);
}

}  // namespace Qel
