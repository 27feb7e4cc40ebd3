// Feeds attribute-log frames to a receiving end that already holds replicas
// of what igmp-publish streams (the IGMP configuration with its interfaces
// and querier settings, the IGMP routing status, Ip::Status and the
// multicast VRF configuration, streamed whole first by a real sender), the
// way a damaged or hostile peer could send them, cut into pieces of any
// size. Every frame must end applied or rejected and counted, the stream
// staying in step; the receiver never crashes, hangs, reads out of bounds,
// raises or asserts, and its replicas stay walkable afterwards.
//
// Input: one byte c (the pieces are c % 64 + 1 bytes long; 0 in the top bit
// ends the input with the peer closing mid-stream), then the bytes that
// follow the streamed roots on the connection.
//
// Seeds: with ATTRLOG_FUZZ_SEEDS=DIR set, the target writes the streams a
// real sender writes after the roots (changes of every kind, members
// removed and added, a full resend, sync modes) as seed files into DIR and
// exits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "IgmpState.h"
#include "Qel/Demuxer.h"

namespace {

namespace Log = Qel::NboAttrLog;

std::vector<uint8_t> taken(Log::Demuxer& end) {
  Log::Out& out = *end.out();
  std::vector<uint8_t> bytes(out.committedData(), out.committedData() + out.committedBytes());
  out.committedBytesDel(out.committedBytes());
  return bytes;
}

// Runs the sender's flow-outs until it owes nothing; its output.
std::vector<uint8_t> drained(Log::Demuxer& end) {
  std::vector<uint8_t> all;
  for (int round = 0; round < 10000; ++round) {
    bool const more = end.runFlowOuts(64);
    std::vector<uint8_t> const bytes = taken(end);
    all.insert(all.end(), bytes.begin(), bytes.end());
    if (!more && end.out()->committedBytes() == 0) break;
  }
  return all;
}

struct Sender {
  Tools::IgmpState state;
  Qel::Ptr<Log::Demuxer> end{new Log::Demuxer({"receiver", Log::Demuxer::sideInitiator})};
  std::vector<Qel::Ptr<Qel::Entity::QelNboAttrLogSa>> adapters;
  std::vector<uint8_t> prologue;

  Sender() {
    state.apply(Tools::builtinScenario(1000));
    for (auto const& root : state.streamedRoots()) adapters.push_back(end->rootIs(root));
    prologue = drained(*end);
  }
};

Sender& sender() {
  static Sender* s = new Sender();  // lives for the process
  return *s;
}

// Each seed: what a sender writes after the roots for one kind of change.
std::vector<std::pair<char const*, std::function<std::vector<uint8_t>(Sender&)>>> seedStreams() {
  auto intf = [](char const* n) { return *Velto::IntfId::parse(n); };
  return {
      {"config-settings",
       [=](Sender& s) {
         auto const e1 = s.state.config->intfConfigIs(intf("Ethernet1"));
         e1->enabledIs(true);
         e1->queryIntervalDefaultIs(30);
         e1->gmpQuerierConfigIs(Qel::Name("querier"))->lastMemberQueryCountIs(5);
         s.state.config->intfConfigDel(intf("Ethernet2"));
         s.state.config->intfConfigIs(intf("Ethernet9"))->routerAlertConfigOptionIs(Routing::Igmp::routerAlertOptional);
         return drained(*s.end);
       }},
      {"status-and-ip",
       [=](Sender& s) {
         s.state.igmpStatus->intfStatusIs(intf("Vlan10"))->enabledIs(false);
         s.state.ip->intfStatusIs(intf("Ethernet1"))->addrIs(*Velto::IpAddr::parse("10.9.9.9"));
         (void)s.state.ip->intfStatusDel(intf("Ethernet2"));
         s.state.ip->intfStatusIs(intf("Ethernet7"))->vrfNameIs(L3::VrfName("blue"));
         return drained(*s.end);
       }},
      {"vrfs",
       [](Sender& s) {
         s.state.mfib->vrfIs(L3::VrfName("red"))->routingEnabledIs(true);
         (void)s.state.mfib->vrfDel(L3::VrfName("default"));
         return drained(*s.end);
       }},
      {"resend-and-sync",
       [](Sender& s) {
         for (auto const& a : s.adapters) {
           s.end->createFlowOut(Qel::Ptr<Qel::StreamAdapter>(a.ptr()), Qel::ConnectDesc(), false, 0);
         }
         std::vector<uint8_t> walked = drained(*s.end);
         for (auto const& a : s.adapters) a->syncModeMsgIs(Qel::StreamAdapter::syncModeSynced);
         std::vector<uint8_t> const synced = taken(*s.end);
         walked.insert(walked.end(), synced.begin(), synced.end());
         return walked;
       }},
  };
}

void writeSeeds(char const* dir) {
  for (auto const& [name, stream] : seedStreams()) {
    Sender s;
    std::vector<uint8_t> bytes = stream(s);
    bytes.insert(bytes.begin(), uint8_t(0x07));  // pieces of 8 bytes
    std::ofstream(std::string(dir) + "/" + name, std::ios::binary)
        .write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));
  }
}

// Walks every replica the receiver holds.
size_t walk(Log::Demuxer const& end) {
  size_t n = 0;
  for (Qel::Ptr<Qel::Entity> const& root : end.remoteRoots()) {
    if (auto* c = dynamic_cast<Routing::Igmp::Config*>(root.ptr())) {
      for (auto it = c->intfConfigIteratorConst(); it; it.advance()) n += it->gmpQuerierConfig() ? 2 : 1;
    } else if (auto* s = dynamic_cast<Routing::Igmp::Status*>(root.ptr())) {
      for (auto it = s->intfStatusIteratorConst(); it; it.advance()) n += it->enabled();
    } else if (auto* ip = dynamic_cast<Ip::Status*>(root.ptr())) {
      for (auto const& [id, m] : *ip) n += m->vrfName().empty() ? 1 : 2;
    } else if (auto* v = dynamic_cast<Routing::Multicast::Fib::VrfConfig*>(root.ptr())) {
      for (auto const& [name, m] : *v) n += m->routingEnabled();
    }
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (char const* dir = std::getenv("ATTRLOG_FUZZ_SEEDS")) {
    writeSeeds(dir);
    std::exit(0);
  }
  (void)sender();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size == 0) return 0;
  Sender const& s = sender();
  Qel::Ptr<Log::Demuxer> const receiver(new Log::Demuxer({"publisher", Log::Demuxer::sideAcceptor}));
  receiver->bytesIs(s.prologue.data(), s.prologue.size());
  size_t const piece = size_t(data[0] % 64) + 1;
  bool const cut = (data[0] & 0x80) == 0;
  for (size_t at = 1; at < size; at += piece) {
    receiver->bytesIs(data + at, std::min(piece, size - at));
    (void)taken(*receiver);  // what the replicas write back goes nowhere
  }
  if (cut) receiver->inputEnded();
  Log::Demuxer::Stats const& st = receiver->stats();
  if (st.framesApplied > st.framesReceived) std::abort();
  (void)walk(*receiver);
  receiver->close();
  return 0;
}
