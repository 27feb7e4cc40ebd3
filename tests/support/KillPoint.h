// A writer process that kills itself (SIGKILL) at a chosen moment of its
// own code: when its table's queue writer is about to queue the n-th
// notification from now on, the change it announces being in the slot file
// already and the notification not yet in the queue. The kill point is the
// notify's level-9 trace ("ConquerWriter::notify() notifying slot <s>"), so
// arming it switches level 9 of the table's debug handler on and installs
// the process's debug sink (the writer's other traces then go nowhere).
//
// `beforeDying(slot)` runs at the kill point, with the handler's traces
// off, for a test that carries the writer one step further first (its
// notify's next step is tombstoning the slot's older notification).
//
// For writer processes only: the process does not survive the kill point.
#pragma once

#include <signal.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Dovra/Debug.h"

namespace TestSupport {

inline void armNotifyKillPoint(Dovra::Platform::DebugHandler& handler, uint32_t n,
                               std::function<void(uint32_t slot)> beforeDying = {}) {
  if (n == 0) return;
  static constexpr char const* notifying = "ConquerWriter::notify() notifying slot ";
  handler.levelMaskIs(handler.levelMask() | (1u << 9));
  auto seen = std::make_shared<uint32_t>(0);
  std::string const name = handler.name();
  Dovra::Platform::debugSinkIs([&handler, n, beforeDying, seen, name](Dovra::Platform::DebugRecord const& r) {
    if (r.handler != name || r.text.rfind(notifying, 0) != 0) return;
    if (++*seen != n) return;
    if (beforeDying) {
      handler.levelMaskIs(0x1);
      beforeDying(uint32_t(std::stoul(r.text.substr(std::string(notifying).size()))));
    }
    ::raise(SIGKILL);
  });
}

}  // namespace TestSupport
