// Tools::StopSignals: SIGTERM and SIGINT as events of the event loop. The
// signal handler only writes the signal's number to a pipe; the loop reads
// it and calls the handler given, outside the signal's context. SIGPIPE is
// ignored meanwhile (a peer that went away is seen as a failed send). The
// destructor puts the default dispositions back.
//
// One object at a time per process.
#pragma once

#include <functional>
#include <memory>

#include "Dovra/EventLoop.h"

namespace Tools {

class StopSignals : public Dovra::Platform::FdEventHandler {
 public:
  explicit StopSignals(std::function<void(int signal)> onSignal);
  ~StopSignals() override;
  StopSignals(StopSignals const&) = delete;
  StopSignals& operator=(StopSignals const&) = delete;

  void readFdEvent(int fd) override;

 private:
  std::function<void(int)> onSignal_;
  int fds_[2] = {-1, -1};
  std::shared_ptr<Dovra::Platform::FdControl> control_;
};

}  // namespace Tools
