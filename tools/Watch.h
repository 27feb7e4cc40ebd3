// Tools::Watch: what igmp-show --watch prints after its render, one line
// per event, as text or as one JSON document per line:
//
//   <table> changed <key>            {"table": ..., "event": "changed", "key": ...}
//   <table> removed <key>            the same with "removed"
//   <table> detached                 its writer went away
//   <table> attached <writer id>     {"table": ..., "event": "attached", "writer": "0x..."}
//   stream closed                    the publisher's stream ended
//   stream connected                 a publisher's state arrived whole again
//
// A key is its parts' texts joined by blanks ("239.1.1.1 Ethernet1"). A
// table's mount state is told once it held for `steady` seconds: while a
// killed writer's descriptors close one by one, a table may reconnect to it
// for a moment. The stream is told once per loss and once per return: a
// connection that ends before its state arrived whole is no return.
//
// Thread safety: none; it belongs to the event-loop thread of its tables.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "IgmpState.h"
#include "SharedMem/FenixFile.h"
#include "Stream.h"

namespace Tools {

class Watch : public Igmp::Quipu::Status::NotifieeConst {
 public:
  // Follows the changes of `tables` from now on, until destroyed (before
  // the tables: their own teardown is no change to report).
  Watch(IgmpTables& tables, bool json, double steady);
  ~Watch() override;

  // Tells the mount changes of the tables that held long enough.
  void mounts();
  // Tells the stream's state: `stream` is the current connection (null
  // when none), whose publisher's state is whole when it says synced().
  void stream(StreamClient const* stream);

  void onGroupRecord(Igmp::Quipu::GroupIntfKey const& k) override;
  void onSourceRecord(Igmp::Quipu::SrcGrpIntfKey const& k) override;
  void onQuerierStatisticsRecord(Velto::IntfId k) override;
  void onPacketStatisticsRecord(Velto::IntfId k) override;

 private:
  struct Gmp : Routing::Gmp::Quipu::Status::NotifieeConst {
    explicit Gmp(Watch& w) : watch(w) {}
    void onMembership(Routing::Gmp::Quipu::RouteIntfKey const& k) override;
    void onIntfStatus(Velto::IntfId k) override;
    Watch& watch;
  };
  // The writer incarnation a table is connected to (0: none): a writer that
  // restarts keeps its id when its files were whole, and takes a new one
  // when it re-formatted them.
  struct Mount {
    SharedMem::FenixId told = 0;
    SharedMem::FenixId seen = 0;
    std::chrono::steady_clock::time_point since;
  };

  // `detail` names the member of a JSON line that holds `value`.
  void event(std::string const& table, std::string const& what, std::string const& value = std::string(),
             char const* detail = "key");
  template <typename Table, typename Key>
  void change(char const* table, Table const& t, Key const& key, std::string const& keyText);
  void mounts(bool tell);

  IgmpTables& tables_;
  bool json_;
  std::chrono::duration<double> steady_;
  Gmp gmp_;
  std::map<std::string, Mount> mounts_;
  bool connected_ = true;  // as last told: the render came from a whole state
};

}  // namespace Tools
