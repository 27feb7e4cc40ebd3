// Tools::IgmpState: the entities igmp-publish owns and publishes and
// igmp-show reads, named alike in both processes.
//
// The shared tables live below one root entity "igmp", so their paths are
// the same in every process:
//   igmp/gmpStatus/membership, igmp/gmpStatus/intfStatus,
//   igmp/quipuStatus/groupRecord, igmp/quipuStatus/sourceRecord,
//   igmp/quipuStatus/querierStatisticsRecord,
//   igmp/quipuStatus/packetStatisticsRecord
// The publisher opens them as writers, a show process as shadows or
// readers (IgmpTables::open). The other inputs of the show commands (the
// IGMP configuration, the IGMP routing status, Ip::Status and the multicast
// VRF configuration) are entities of their own, which the publisher
// streams through the attribute log (Stream.h) and a show process receives
// as replicas.
//
// Thread safety: none; the entities belong to the event-loop thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

#include "Ip/Status.h"
#include "Qel/Entity.h"
#include "Mem/WriterLock.h"
#include "Quipu/MapDescriptor.h"
#include "Quipu/RootPath.h"
#include "Routing/MfibVrfConfig.h"
#include "igmp/IgmpConfigEntities.h"
#include "igmp/IgmpConfigStatus.h"
#include "igmp/IgmpStatusEntity.h"
#include "services/Routing/GmpStatus.h"
#include "Scenario.h"

namespace Tools {

// A named root entity: the parent whose name begins the tables' paths.
class RootEntity : public Qel::Entity {
 public:
  explicit RootEntity(char const* name) : name_(name) {}
  Qel::Name name() const override { return name_; }

 private:
  Qel::Name name_;
};

struct IgmpTables {
  IgmpTables();
  ~IgmpTables();
  IgmpTables(IgmpTables const&) = delete;
  IgmpTables& operator=(IgmpTables const&) = delete;

  // Calls f(name, table) for each of the six tables, in a fixed order.
  template <typename F>
  void each(F&& f) {
    f("membership", gmp->membership);
    f("intfStatus", gmp->intfStatus);
    f("groupRecord", igmp->groupRecord);
    f("sourceRecord", igmp->sourceRecord);
    f("querierStatisticsRecord", igmp->querierStatisticsRecord);
    f("packetStatisticsRecord", igmp->packetStatisticsRecord);
  }
  // Opens every table by `md`.
  void open(Quipu::MapDescriptor const& md);
  // Whether a process holds the publisher's lock (PublisherLock) or the
  // writer lock of any of the tables (their files under the base
  // directory), and that process's id (0 when it is not known yet).
  bool writerRunning(pid_t& pid);

  Qel::Ptr<RootEntity> root;
  Qel::Ptr<Routing::Gmp::Quipu::Status> gmp;
  Qel::Ptr<Igmp::Quipu::Status> igmp;
};

// The lock of the tables' publisher, "<base>/igmp/publisher.lock", taken
// before any table is opened and held while the object lives, so that a
// second publisher of the same tables is refused before it touches them,
// with PublisherLock::Held: "another publisher (process <pid>) holds the
// tables in <base>/igmp" (without the process id while the holder has not
// written it yet). Makes the directory "<base>/igmp" when missing (as the
// tables' writers do); raises Dovra::InvalidInitializeException when it
// cannot be had.
class PublisherLock {
 public:
  class Held : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  PublisherLock();
  ~PublisherLock();
  PublisherLock(PublisherLock const&) = delete;
  PublisherLock& operator=(PublisherLock const&) = delete;

 private:
  Quipu::RootPath root_;
  Mem::WriterLock lock_;
};

struct IgmpState {
  IgmpState();

  // Writes every record and setting of the scenario through the entities.
  void apply(Scenario const& scenario);
  // Removes the table entries the scenario does not hold: what an earlier
  // publisher left in the files a restarted one attached again.
  void prune(Scenario const& scenario);
  // The entities that travel through the attribute log.
  std::vector<Qel::Ptr<Qel::Entity>> streamedRoots() const;

  IgmpTables tables;
  Qel::Ptr<Routing::Igmp::Config> config;
  Qel::Ptr<Routing::Igmp::Status> igmpStatus;
  Qel::Ptr<Ip::Status> ip;
  Qel::Ptr<Routing::Multicast::Fib::VrfConfig> mfib;
};

}  // namespace Tools
