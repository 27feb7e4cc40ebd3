/*
 * Keeps one process-wide constrainer pointer; the release store pairs with the acquire load, so a
 * reader that sees the pointer also sees the object's earlier setup.
 */
#include "Qel/MsgChannel.h"

#include <atomic>

namespace Qel {

namespace {
std::atomic<MsgChannel::Constrainer*> processConstrainer{nullptr};
}  // namespace

MsgChannel::Constrainer::~Constrainer() = default;

MsgChannel::Constrainer* MsgChannel::constrainer() { return processConstrainer.load(std::memory_order_acquire); }

void MsgChannel::constrainerIs(Constrainer* constrainer) {
  processConstrainer.store(constrainer, std::memory_order_release);
}

}  // namespace Qel
