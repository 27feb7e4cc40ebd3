// The other end of an attribute log in a process of its own, for tests that
// replicate between two real processes.
//
// PeerProcess makes a connected Unix stream socket pair and forks; the child
// runs `body` on its end of the socket with a pipe each way for hand-shakes,
// and exits with what `body` returns. The fork comes before this process
// makes its event loop, so the child makes its own. This process keeps the
// other end (fd()), reads what the child writes from fromPeer and writes to
// it through toPeer.
#pragma once

#include <unistd.h>

#include <functional>

#include "Qel/AttrLogTransport.h"
#include "Qel/Demuxer.h"
#include "support/Process.h"

namespace TestSupport {

class PeerProcess {
 public:
  // body(fd, in, out): `in` carries what this process writes to toPeer,
  // `out` what it reads from fromPeer.
  using Body = std::function<int(int fd, Pipe& in, Pipe& out)>;

  explicit PeerProcess(Body const& body) {
    auto const [mine, theirs] = Qel::NboAttrLog::UnixStreamConnection::socketPair();
    child = Child::start([&, mine = mine, theirs = theirs] {
      ::close(mine);
      fromPeer.useForWriting();
      toPeer.useForReading();
      return body(theirs, toPeer, fromPeer);
    });
    ::close(theirs);
    fd_ = mine;
    fromPeer.useForReading();
    toPeer.useForWriting();
  }

  int fd() const { return fd_; }

  Pipe toPeer, fromPeer;
  Child child;

 private:
  int fd_ = -1;
};

// Nothing of the end's waits to be written or is owed in a flow-out: all it
// has to say went to its connection.
inline bool owesNothing(Qel::NboAttrLog::Demuxer const& end) {
  return end.out()->committedBytes() == 0 && end.flowOuts() == 0;
}

}  // namespace TestSupport
