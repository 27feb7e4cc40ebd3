/*
 * Tracks where one deferred send stands, who frees its bookmark and where its next walk resumes.
 */
#include "Qel/FlowOut.h"

#include <algorithm>

#include "Qel/StreamAdapter.h"

namespace Qel::NboAttrLog {

FlowOut::FlowOut(Ptr<Out> const& out, Ptr<StreamAdapter> const& adapter, ConnectDesc const& desc, bool flag,
                 AttributeId start)
    : out_(out), adapter_(adapter.ptr()), desc_(desc), flag_(flag), start_(start), attrId_(start), resume_(start) {}

FlowOut::~FlowOut() {
  if (bookmark_ && bookmarkDeleter_) bookmarkDeleter_(bookmark_);
}

void FlowOut::attrIdIs(AttributeId attrId) {
  attrId_ = attrId;
  // A change deferred outside a walk: the next walk must not start past it.
  if (!walking_) low_ = std::min(low_, attrId);
}

void FlowOut::bookmarkIs(void* bookmark) {
  bookmark_ = bookmark;
  // With no deleter the destructor leaves the bookmark alone, so freeing it stays with the caller.
  bookmarkDeleter_ = nullptr;
}

void FlowOut::bookmarkIs(void* bookmark, void (*deleter)(void*)) {
  bookmark_ = bookmark;
  bookmarkDeleter_ = bookmark ? deleter : nullptr;
}

// With resume_ at 40 and low_ lowered to 12 between walks, the next walk starts at 12.
AttributeId FlowOut::resumeAttrId() const { return std::min(resume_, low_); }

FlowIn::~FlowIn() = default;

}  // namespace Qel::NboAttrLog
