/*
 * Streams entity state from a publisher to its readers over a Unix socket. The server claims the
 * path, accepts peers from the event loop and gives each its own demuxer carrying all the roots. A
 * timer then polls the peers: it marks one synced once its initial output has drained, and erases
 * those whose connection closed. The client connects once and reports itself synced when every
 * root it received carries that mark.
 */
#include "Stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "Quipu/RootPath.h"

namespace Tools {

namespace {

namespace Log = Qel::NboAttrLog;

constexpr double kSyncPoll = 0.01;

std::string failure(std::string const& what, int error) { return what + ": " + std::strerror(error); }

sockaddr_un socketAddress(std::string const& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty()) throw StreamError("the socket path is empty");
  // The terminating NUL must fit too: with the 108-byte sun_path of Linux, 107 bytes pass and 108
  // are refused.
  if (path.size() >= sizeof(address.sun_path)) {
    throw StreamError("socket path " + path + " is too long (" + std::to_string(path.size()) + " bytes, at most " +
                      std::to_string(sizeof(address.sun_path) - 1) + ")");
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

int streamSocket() {
  int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw StreamError(failure("socket", errno));
  return fd;
}

// 0: connected; otherwise the error of connect.
int connectTo(int fd, sockaddr_un const& address) {
  int const rc = ::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address);
  return rc == 0 ? 0 : errno;
}

}  // namespace

std::string defaultSocketPath() { return Quipu::RootPath::baseDirectory() + "/igmp.sock"; }

// ==================================================================== StreamServer

StreamServer::StreamServer(std::string path, std::vector<Qel::Ptr<Qel::Entity>> roots)
    : path_(std::move(path)), roots_(std::move(roots)) {
  sockaddr_un const address = socketAddress(path_);
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw StreamError(path_ + " exists and is not a socket");
    // A publisher that answers owns it; one that died left it behind.
    int const probe = streamSocket();
    // Connecting tells a live socket from a leftover: success means someone is listening,
    // ECONNREFUSED means the file has no listener and may be removed. Other errors leave the file
    // alone.
    int const error = connectTo(probe, address);
    ::close(probe);
    if (error == 0) throw StreamError("socket " + path_ + " is in use by a running publisher");
    if (error != ECONNREFUSED) throw StreamError(failure("socket " + path_, error));
    // ENOENT is fine here, since the file being gone is the result wanted.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) throw StreamError(failure("removing stale " + path_, errno));
  }
  fd_ = streamSocket();
  if (::bind(fd_, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
    // Saved first, because close may overwrite errno before the message is built.
    int const error = errno;
    ::close(fd_);
    throw StreamError(failure("socket " + path_, error));
  }
  if (::listen(fd_, 16) != 0 || ::fcntl(fd_, F_SETFL, O_NONBLOCK) != 0) {
    int const error = errno;
    ::close(fd_);
    ::unlink(path_.c_str());
    throw StreamError(failure("socket " + path_, error));
  }
  fdControl_ = Dovra::Platform::getFdControl(this, fd_);
  timer_ = Dovra::Platform::getTimerControl(this);
}

StreamServer::~StreamServer() {
  timer_.reset();
  fdControl_.reset();
  for (Peer& p : peers_) {
    p.connection.reset();
    p.end->close();
  }
  peers_.clear();
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
}

// A closed peer stays in the list until the timer erases it, so it is left out of the count here.
size_t StreamServer::syncedConnections() const {
  size_t n = 0;
  for (Peer const& p : peers_) n += p.synced && !p.gone;
  return n;
}

void StreamServer::readFdEvent(int) { accept(); }

void StreamServer::accept() {
  for (;;) {
    int const fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) break;  // EAGAIN, or a connection that went before it was taken
    Log::Demuxer::Options options{"show", Log::Demuxer::sideInitiator};
    // A show process only reads: whatever it might send back is refused.
    options.readOnlyPeer = true;
    // The closed handler below captures this reference, so the container must keep its elements in
    // place while other peers are added or erased.
    Peer& p = peers_.emplace_back();
    p.end = Qel::Ptr<Log::Demuxer>(new Log::Demuxer(options));
    p.connection = std::make_unique<Log::UnixStreamConnection>(fd, p.end);
    // Only marks the peer and wakes the timer: erasing it here would destroy the connection while
    // its own handler is running.
    p.connection->closedHandlerIs([&p, this] {
      p.gone = true;
      timer_->timeoutIs(0);
    });
    for (Qel::Ptr<Qel::Entity> const& root : roots_) p.adapters.push_back(p.end->rootIs(root));
  }
  // An armed timer is left alone, so an immediate wake-up already requested for a closed peer is
  // not pushed back.
  if (!timer_->armed()) timer_->timeoutIs(kSyncPoll);
}

void StreamServer::timeout() {
  bool pending = false;
  for (auto it = peers_.begin(); it != peers_.end();) {
    Peer& p = *it;
    if (p.gone) {
      p.connection.reset();
      p.end->close();
      it = peers_.erase(it);
      continue;
    }
    if (!p.synced) {
      // Both the committed bytes and the waiting flows must be zero before the synced mark goes
      // out, so that it follows the initial state.
      if (p.end->out()->committedBytes() == 0 && p.end->flowOuts() == 0) {
        for (auto const& a : p.adapters) a->syncModeMsgIs(Qel::StreamAdapter::syncModeSynced);
        p.connection->flush();
        p.synced = true;
      } else {
        pending = true;
      }
    }
    ++it;
  }
  // Rearmed only while some peer is still unsynced; with none, the timer rests until the next
  // accept or close.
  if (pending) timer_->timeoutIs(kSyncPoll);
}

// ==================================================================== StreamClient

std::unique_ptr<StreamClient> StreamClient::tryConnect(std::string const& path) {
  sockaddr_un const address = socketAddress(path);
  int const fd = streamSocket();
  int const error = connectTo(fd, address);
  if (error != 0) {
    ::close(fd);
    // No socket file, or one without a listener, means there is no publisher yet: null lets the
    // caller try again, while other errors throw.
    if (error == ENOENT || error == ECONNREFUSED) return nullptr;
    throw StreamError(failure("socket " + path, error));
  }
  return std::unique_ptr<StreamClient>(new StreamClient(fd));
}

StreamClient::StreamClient(int fd)
    : end_(new Log::Demuxer({"publisher", Log::Demuxer::sideAcceptor})),
      connection_(std::make_unique<Log::UnixStreamConnection>(fd, end_)) {
  connection_->closedHandlerIs([this] { closed_ = true; });
}

StreamClient::~StreamClient() {
  connection_.reset();
  end_->close();
}

bool StreamClient::synced() const {
  auto const& roots = end_->remoteRoots();
  // Without this check, a fresh connection with no roots yet would pass the loop below and count
  // as synced.
  if (roots.empty()) return false;
  for (Qel::Ptr<Qel::Entity> const& r : roots) {
    auto const adapter = r->qelNboAttrLogSa(end_->out());
    if (!adapter || adapter->syncMode() != Qel::StreamAdapter::syncModeSynced) return false;
  }
  return true;
}

}  // namespace Tools
