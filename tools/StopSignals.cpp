/*
 * Moves a signal out of its asynchronous handler and into the event loop through a non-blocking
 * pipe. The pipe's write end is kept in a file-level variable, because a plain handler function
 * has no object to reach. The constructor sets up the pipe and its loop registration before it
 * installs the handlers, and the destructor removes the handlers first.
 */
#include "StopSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace Tools {

namespace {

int gWriteFd = -1;

extern "C" void onStopSignal(int signal) {
  int const saved = errno;
  unsigned char const byte = static_cast<unsigned char>(signal);
  // A full pipe fails the write at once instead of blocking the interrupted code.
  if (gWriteFd >= 0) (void)!::write(gWriteFd, &byte, 1);
  errno = saved;
}

void dispositionIs(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(signal, &action, nullptr);
}

}  // namespace

StopSignals::StopSignals(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  gWriteFd = fds_[1];
  control_ = Dovra::Platform::getFdControl(this, fds_[0]);
  dispositionIs(SIGTERM, onStopSignal);
  dispositionIs(SIGINT, onStopSignal);
  dispositionIs(SIGPIPE, SIG_IGN);
}

StopSignals::~StopSignals() {
  dispositionIs(SIGTERM, SIG_DFL);
  dispositionIs(SIGINT, SIG_DFL);
  gWriteFd = -1;
  control_.reset();
  ::close(fds_[0]);
  ::close(fds_[1]);
}

void StopSignals::readFdEvent(int fd) {
  unsigned char byte = 0;
  // Reads until the empty pipe returns -1, so several queued signals are handled in one event;
  // SIGTERM arrives as the byte 15.
  while (::read(fd, &byte, 1) == 1) {
    if (onSignal_) onSignal_(byte);
  }
}

}  // namespace Tools
