/*
 * Builds the entities both programs share and fills them from a scenario. IgmpTables hangs the two
 * status entities below one root, PublisherLock keeps a second publisher away from their files,
 * and IgmpState adds the streamed entities. A publisher takes the lock before it opens the tables;
 * apply() then writes a scenario's records, and prune() removes the table entries whose keys the
 * scenario lacks.
 */
#include "IgmpState.h"

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "Dovra/Exception.h"

namespace Tools {

namespace {

// Removes every entry of `table` whose key is not in `keep`, through `del`.
template <typename Table, typename Key, typename Del>
void pruneTable(Table& table, std::set<Key> const& keep, Del del) {
  // The keys are collected first and deleted afterwards, so the table doesn't change under its own
  // iterator.
  std::vector<Key> stale;
  for (typename Table::IteratorConst it(&table); it; ++it) {
    if (keep.count(it.key()) == 0) stale.push_back(it.key());
  }
  for (Key const& key : stale) del(key);
}

// Key comes first because callers have to name it; the other two are deduced. Items with the same
// key fall together in the set.
template <typename Key, typename List, typename KeyOf>
std::set<Key> keysOf(List const& list, KeyOf keyOf) {
  std::set<Key> keys;
  for (auto const& item : list) keys.insert(keyOf(item));
  return keys;
}

}  // namespace

// The parents are set here, before open() can be called, because the tables' paths begin with the
// root's name.
IgmpTables::IgmpTables()
    : root(new RootEntity("igmp")),
      gmp(Routing::Gmp::Quipu::statusFactory(Qel::Name("gmpStatus"))),
      igmp(Igmp::Quipu::statusFactory(Qel::Name("quipuStatus"))) {
  gmp->parentIs(root.ptr());
  igmp->parentIs(root.ptr());
}

// Undoes the constructor's links in reverse order, so neither status still has the root as its
// parent when the members are released.
IgmpTables::~IgmpTables() {
  igmp->parentIs(nullptr);
  gmp->parentIs(nullptr);
}

void IgmpTables::open(Quipu::MapDescriptor const& md) {
  each([&](char const*, auto& table) { table.init(md); });
}

bool IgmpTables::writerRunning(pid_t& pid) {
  pid = 0;
  // The publisher holds its lock before it opens a table.
  std::string name;
  Dovra::Platform::DebugHandler& handler = gmp->membership.debugHandler();
  bool running = Mem::WriterLock::held(handler, Mem::RootPath(handler, Quipu::RootPath::baseDirectory() + "/igmp"),
                                       "publisher", pid, name);
  each([&](char const*, auto& table) {
    pid_t holder = 0;
    Mem::RootPath const root(table.debugHandler(), table.rootPath());
    if (!Mem::WriterLock::held(table.debugHandler(), root, "quipu", holder, name)) return;
    // An id already found is kept, and an unknown one is filled in. If the publisher's lock is
    // held with id 0 and a table's lock names 4242, the result is 4242.
    if (!running || pid == 0) pid = holder;
    running = true;
  });
  return running;
}

namespace {

Dovra::Platform::DebugHandler& publisherHandler() { return Dovra::Platform::namedDebugHandler("igmp-publish"); }

}  // namespace

// root_ is declared before lock_ and so is built first, which lock_ needs because it is
// constructed from it.
PublisherLock::PublisherLock() : root_(publisherHandler(), "igmp", true), lock_(publisherHandler(), root_, "publisher") {
  std::string owner;
  if (lock_.tryLock(owner)) return;
  // "<pid> <name>" from a holder; a failure to open the file otherwise.
  pid_t const pid = owner.empty() || owner[0] < '0' || owner[0] > '9' ? 0 : pid_t(std::atol(owner.c_str()));
  // Separates a lock that can't be had from one that is taken. An owner such as "4242
  // igmp-publish" gives the id 4242, because atol stops at the blank; a text that doesn't begin
  // with a digit gives 0, and the message then leaves the id out.
  if (owner.rfind("cannot open", 0) == 0) {
    throw Dovra::InvalidInitializeException("PublisherLock::PublisherLock() " + owner, true);
  }
  throw Held("another publisher" + (pid ? " (process " + std::to_string(pid) + ")" : std::string()) +
             " holds the tables in " + root_.path());
}

PublisherLock::~PublisherLock() = default;

IgmpState::IgmpState()
    : config(Routing::Igmp::configFactory(Qel::Name("config"))),
      igmpStatus(Routing::Igmp::statusFactory(Qel::Name("status"))),
      ip(Ip::statusFactory(Qel::Name("ip"))),
      mfib(Routing::Multicast::Fib::vrfConfigFactory(Qel::Name("mfib"))) {}

// Settings missing from the scenario are not written, so the entity keeps the value it has;
// applying a second scenario doesn't reset what the first one set.
void IgmpState::apply(Scenario const& s) {
  for (auto const& id : s.intfStatusTable) tables.gmp->intfStatusIs(Routing::Gmp::Quipu::IntfStatus(id, true));
  for (auto const& [id, enabled] : s.igmpIntfStatus) igmpStatus->intfStatusIs(id)->enabledIs(enabled);
  for (auto const& c : s.intfConfig) {
    Qel::Ptr<Routing::Igmp::IntfConfig> const intf = config->intfConfigIs(c.intf);
    if (c.routerAlertConfigOption) intf->routerAlertConfigOptionIs(*c.routerAlertConfigOption);
    if (!c.gmpQuerierConfig) continue;
    Scenario::QuerierSettings const& q = *c.gmpQuerierConfig;
    // Reached only when the scenario has querier settings; an interface without them gets its
    // configuration but no querier entity from here.
    Qel::Ptr<Gmp::Igmp::QuerierConfig> const querier = intf->gmpQuerierConfigIs(Qel::Name("querier"));
    if (q.version) querier->versionIs(*q.version);
    if (q.queryInterval) querier->queryIntervalIs(*q.queryInterval);
    if (q.maxResponseTime) querier->maxQueryResponseTimeIs(*q.maxResponseTime);
    if (q.lastMemberQueryCount) querier->lastMemberQueryCountIs(*q.lastMemberQueryCount);
    if (q.lastMemberQueryInterval) querier->lastMemberQueryIntervalIs(*q.lastMemberQueryInterval);
    if (q.startupQueryCount) querier->startupQueryCountIs(*q.startupQueryCount);
  }
  for (auto const& i : s.ipStatus) {
    Qel::Ptr<Ip::IntfStatus> const status = ip->intfStatusIs(i.intf);
    status->addrIs(i.addr);
    status->vrfNameIs(i.vrf);
  }
  for (auto const& [vrf, enabled] : s.mfibVrfConfig) mfib->vrfIs(vrf)->routingEnabledIs(enabled);
  for (auto const& q : s.querierRecord) {
    tables.igmp->querierStatisticsRecordIs(q);
    // The scenario has no counters, so each querier's interface gets a packet record made from its
    // key alone. prune() relies on this pairing.
    tables.igmp->packetStatisticsRecordIs(Igmp::Quipu::IgmpPacketStatisticsRecord(q.key()));
  }
  for (auto const& g : s.groupRecord) tables.igmp->groupRecordIs(g);
  for (auto const& src : s.sourceRecord) tables.igmp->sourceRecordIs(src);
  for (auto const& m : s.membership) tables.gmp->membershipIs(m);
}

// Compares keys only: an entry whose key is in the scenario stays, whatever its values, and
// apply() is what overwrites those. The streamed entities are not touched.
void IgmpState::prune(Scenario const& s) {
  namespace IQ = Igmp::Quipu;
  namespace GQ = Routing::Gmp::Quipu;
  Igmp::Quipu::Status& igmp = *tables.igmp;
  GQ::Status& gmp = *tables.gmp;
  // Used for two tables, since apply() writes a querier record and a packet record for the same
  // interfaces.
  auto const querierIntfs = keysOf<Velto::IntfId>(s.querierRecord, [](auto const& q) { return q.key(); });
  pruneTable(igmp.groupRecord, keysOf<IQ::GroupIntfKey>(s.groupRecord, [](auto const& g) { return g.key(); }),
             [&](IQ::GroupIntfKey const& k) { (void)igmp.groupRecordDel(k); });
  pruneTable(igmp.sourceRecord, keysOf<IQ::SrcGrpIntfKey>(s.sourceRecord, [](auto const& r) { return r.key(); }),
             [&](IQ::SrcGrpIntfKey const& k) { (void)igmp.sourceRecordDel(k); });
  pruneTable(igmp.querierStatisticsRecord, querierIntfs,
             [&](Velto::IntfId k) { (void)igmp.querierStatisticsRecordDel(k); });
  pruneTable(igmp.packetStatisticsRecord, querierIntfs,
             [&](Velto::IntfId k) { (void)igmp.packetStatisticsRecordDel(k); });
  pruneTable(gmp.membership, keysOf<GQ::RouteIntfKey>(s.membership, [](auto const& m) { return m.key(); }),
             [&](GQ::RouteIntfKey const& k) { (void)gmp.membershipDel(k); });
  pruneTable(gmp.intfStatus, keysOf<Velto::IntfId>(s.intfStatusTable, [](auto const& id) { return id; }),
             [&](Velto::IntfId k) { (void)gmp.intfStatusDel(k); });
}

std::vector<Qel::Ptr<Qel::Entity>> IgmpState::streamedRoots() const {
  // The tables are left out because other processes attach to their files directly.
  return {config, igmpStatus, ip, mfib};
}

}  // namespace Tools
