// The attribute-log stream between igmp-publish and the show processes, over
// a Unix stream socket ($QUIPU_SHM_DIR/igmp.sock by default).
//
// StreamServer (publisher): listens on the socket and streams its root
// entities to every process that connects, each on a connection of its
// own (Qel::NboAttrLog::Demuxer over a UnixStreamConnection). A connection
// starts with every root's orphan record and full flow-out; once that is
// written and the connection owes nothing, each root's adapter sends sync
// mode "synced", which tells the peer that its replicas are whole. Later
// changes follow as they happen. The peer is read-only: what it might write
// back is refused. A connection the peer closed is dropped on the next turn
// of the event loop.
//
// Opening the socket (StreamServer::listen) refuses, with a StreamError
// saying why: a path longer than a socket address holds; a path that exists
// and is no socket; a socket a live publisher answers on. A socket nobody
// answers on (left by a publisher that died) is replaced. The destructor
// removes the socket it made.
//
// StreamClient (show process): connects to the socket (tryConnect: null
// when no publisher is there), keeps the replicas of the publisher's roots
// (root<T>()) and tells whether they are whole (synced()) and whether the
// publisher went away (closed()).
//
// Thread safety: none; both belong to the thread whose event loop runs them.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Dovra/EventLoop.h"
#include "Qel/AttrLogTransport.h"
#include "Qel/Demuxer.h"
#include "Qel/Entity.h"

namespace Tools {

class StreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "$QUIPU_SHM_DIR/igmp.sock" (the tables' base directory).
std::string defaultSocketPath();

class StreamServer : public Dovra::Platform::FdEventHandler, public Dovra::Platform::TimeoutHandler {
 public:
  // Listens on `path` (see the top); raises StreamError.
  StreamServer(std::string path, std::vector<Qel::Ptr<Qel::Entity>> roots);
  ~StreamServer() override;
  StreamServer(StreamServer const&) = delete;
  StreamServer& operator=(StreamServer const&) = delete;

  std::string const& path() const { return path_; }
  size_t connections() const { return peers_.size(); }
  // Connections whose peers hold whole replicas.
  size_t syncedConnections() const;

  void readFdEvent(int fd) override;
  void timeout() override;

 private:
  struct Peer {
    Qel::Ptr<Qel::NboAttrLog::Demuxer> end;
    std::unique_ptr<Qel::NboAttrLog::UnixStreamConnection> connection;
    std::vector<Qel::Ptr<Qel::Entity::QelNboAttrLogSa>> adapters;
    bool synced = false;
    bool gone = false;
  };
  void accept();

  std::string path_;
  std::vector<Qel::Ptr<Qel::Entity>> roots_;
  int fd_ = -1;
  std::shared_ptr<Dovra::Platform::FdControl> fdControl_;
  // Drops closed connections and sends "synced" to connections that owe
  // nothing, a few times a second while any is pending.
  std::shared_ptr<Dovra::Platform::TimerControl> timer_;
  std::list<Peer> peers_;
};

class StreamClient {
 public:
  // Connects to a publisher at `path`; null when none answers there (no
  // socket, or nobody listening). Raises StreamError for a path that cannot
  // be a socket address, and for other failures.
  static std::unique_ptr<StreamClient> tryConnect(std::string const& path);
  ~StreamClient();
  StreamClient(StreamClient const&) = delete;
  StreamClient& operator=(StreamClient const&) = delete;

  // Every replica is whole: each root the publisher streams arrived and
  // said "synced".
  bool synced() const;
  bool closed() const { return closed_; }
  // The replica of type T, or null.
  template <typename T>
  Qel::Ptr<T> root() const {
    for (Qel::Ptr<Qel::Entity> const& r : end_->remoteRoots()) {
      if (auto* t = dynamic_cast<T*>(r.ptr())) return Qel::Ptr<T>(t);
    }
    return Qel::Ptr<T>();
  }
  Qel::NboAttrLog::Demuxer const& end() const { return *end_; }

 private:
  StreamClient(int fd);

  Qel::Ptr<Qel::NboAttrLog::Demuxer> end_;
  std::unique_ptr<Qel::NboAttrLog::UnixStreamConnection> connection_;
  bool closed_ = false;
};

}  // namespace Tools
