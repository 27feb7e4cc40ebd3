// Demonstration of what the library does so far: the network types and the
// platform's event loop driving a timer and a socket wake-up.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "Dovra/EventLoop.h"
#include "Velto/IntfId.h"
#include "Velto/IpAddr.h"

namespace {

struct Waker : Dovra::Platform::TimeoutHandler, Dovra::Platform::FdEventHandler {
  int out;
  int kicks = 0;
  std::shared_ptr<Dovra::Platform::TimerControl> timer = Dovra::Platform::getTimerControl(this);
  std::shared_ptr<Dovra::Platform::FdControl> fd;
  Waker(int in, int o) : out(o), fd(Dovra::Platform::getFdControl(this, in)) {}
  void timeout() override {
    if (::write(out, "k", 1) != 1) std::perror("write");
  }
  void readFdEvent(int f) override {
    char c;
    if (::read(f, &c, 1) == 1) {
      ++kicks;
      std::printf("  kick %d received %.3f s after start\n", kicks, Dovra::time() - start);
      if (kicks < 3) timer->timeoutIs(0.02);
    }
  }
  double start = Dovra::time();
};

}  // namespace

int main() {
  std::printf("Interface ids (deterministic, shared by every process):\n");
  for (char const* name : {"Ethernet1", "Ethernet3/1", "Vlan100", "Port-Channel5.10"}) {
    auto id = Velto::IntfId::parse(name);
    std::printf("  %-18s words 0x%08x 0x%08x hash 0x%08x\n", name, id->word0(), id->word1(), id->hash());
  }
  auto group = Velto::IpAddr::parse("239.1.2.3");
  std::printf("Group %s multicast:%d hash 0x%08x\n", group->stringValue().c_str(), group->isMulticast(),
              group->hash());

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 1;
  std::printf("Event loop: three timer-driven kicks over a socket pair\n");
  {
    Waker waker(fds[1], fds[0]);
    waker.timer->timeoutIs(0.02);
    Dovra::Platform::EventLoop::current().runUntil([&] { return waker.kicks == 3; }, 5.0);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}
