// A whole configuration (a Config with many IntfConfig members, their
// static joins and querier children, and the Config's service ACL child)
// replicated to a peer, in one process through the in-memory pump and
// between two processes over a Unix stream socket. It stays in step through
// changes (the replica's own too), deletions and re-creations; through an
// output that fills after any one message of a walk (the walk stops there
// and resumes), entity ids that run out at any adapter of a walk, and a
// resend requested while a walk stands stopped; and through a resend that
// replaces what the peer holds: members and static joins the peer has and
// the sender does not are deleted at the resend's end markers, children are
// set, replaced or cleared to the sender's, and nothing goes back.
#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "AttrLogPeers.h"
#include "Dovra/EventLoop.h"
#include "ValueJoins.h"
#include "support/PeerProcess.h"

namespace {

using namespace AttrLogPeers;
namespace F = Qel::AttrLogFlags;
using Dovra::Platform::EventLoop;
using ValueJoins::acl;
using ValueJoins::sg;

// ---- what a configuration holds ----

// The whole configuration as text: a line for the Config's own attributes
// and child, then a line per member, in the collection's order, with each
// of the member's parts. Two configurations are in step when their texts
// are equal. A child shows its name and its settings: the querier's six
// values, the service ACL map's entries.
using ConfigPart = void (*)(std::ostream&, Config const&);
using IntfConfigPart = void (*)(std::ostream&, IntfConfig const&);

void configScalars(std::ostream& os, Config const& c) { os << c.name() << " q=" << c.reviewLoopQuantum(); }
void configAclChild(std::ostream& os, Config const& c) {
  Ptr<Acl::ServiceAclTypeVrfMap> const acl = c.serviceAclTypeVrfMap();
  os << "acl=" << (acl ? acl->name().stringValue() : "-");
  if (!acl) return;
  for (auto const& [vrf, entry] : acl->aclNameMap()) os << " " << vrf << ":" << entry.aclName;
}
void intfConfigScalars(std::ostream& os, IntfConfig const& m) { os << digest(m); }
void intfConfigJoins(std::ostream& os, IntfConfig const& m) { os << ValueJoins::joins(m); }
void intfConfigQuerier(std::ostream& os, IntfConfig const& m) {
  Ptr<Gmp::Igmp::QuerierConfig> const q = m.gmpQuerierConfig();
  os << "querier=" << (q ? q->name().stringValue() : "-");
  if (!q) return;
  os << " v" << q->version() << " " << q->queryInterval() << "/" << q->maxQueryResponseTime() << "/"
     << q->lastMemberQueryCount() << "/" << q->lastMemberQueryInterval() << "/" << q->startupQueryCount();
}

ConfigPart const kConfigParts[] = {configScalars, configAclChild};
IntfConfigPart const kIntfConfigParts[] = {intfConfigScalars, intfConfigJoins, intfConfigQuerier};

std::string wholeDigest(Config const& c) {
  std::ostringstream os;
  for (ConfigPart part : kConfigParts) {
    part(os, c);
    os << '\n';
  }
  for (auto it = c.intfConfigIteratorConst(); it; it.advance()) {
    char const* separator = "";
    for (IntfConfigPart part : kIntfConfigParts) {
      os << separator;
      part(os, *it);
      separator = " | ";
    }
    os << '\n';
  }
  return os.str();
}

// ---- building and changing one ----

Velto::IntfId intf(uint32_t n) { return *Velto::IntfId::parse("Ethernet" + std::to_string(n)); }

// Member n's settings, varied by `round`.
void settingsIs(IntfConfig& m, uint32_t n, uint32_t round = 0) {
  uint32_t const v = n + 7 * round;
  m.enabledIs(v % 2 == 0);
  m.implicitlyEnabledIs(v % 3 == 0);
  m.versionDefaultIs(v % 4 == 0 ? Gmp::Igmp::igmpVersion2 : Gmp::Igmp::igmpVersion3);
  m.lastMemberQueryCountDefaultIs(v % 5 + 1);
  m.queryIntervalDefaultIs(100 + v);
  m.startupQueryIntervalDefaultIs(3 * v);
  m.routerAlertConfigOptionIs(v % 3 == 1 ? Routing::Igmp::routerAlertMandatory
                                         : Routing::Igmp::routerAlertOptionalConnected);
}

// Member n's static joins, varied by `round`: a few keys set, one of the
// earlier ones removed, values changed.
void joinsIs(IntfConfig& m, uint32_t n, uint32_t round = 0) {
  uint32_t const v = n + 5 * round;
  for (uint32_t j = 0; j < v % 4; ++j) m.staticJoinAclIs(acl(n + j + round), (v + j) % 2 == 0);
  for (uint32_t j = 0; j < (v + 1) % 3; ++j) m.staticJoinSourceGroupIs(sg(n + j + round), (v + j) % 3 == 0);
  if (round > 0) {
    (void)m.staticJoinAclDel(acl(n + round - 1));
    (void)m.staticJoinSourceGroupDel(sg(n + round - 1));
  }
}

// Member n's querier child, by `round`: cleared, kept, set to its usual
// name, or replaced by one of another name; the settings of the child it
// then has, varied by `round`.
void querierIs(IntfConfig& m, uint32_t n, uint32_t round = 0) {
  switch ((n + round) % 4) {
    case 0: (void)m.gmpQuerierConfigDel(); break;
    case 1: break;
    case 2: (void)m.gmpQuerierConfigIs(Qel::Name("q" + std::to_string(n))); break;
    default: (void)m.gmpQuerierConfigIs(Qel::Name("r" + std::to_string(n) + "." + std::to_string(round))); break;
  }
  Ptr<Gmp::Igmp::QuerierConfig> const q = m.gmpQuerierConfig();
  if (!q) return;
  uint32_t const v = n + 3 * round;
  q->versionIs(v % 3 == 0 ? Gmp::Igmp::igmpVersion2 : Gmp::Igmp::igmpVersion3);
  q->queryIntervalIs(60 + v);
  if (v % 2 == 0) q->maxQueryResponseTimeIs(2.5 + v % 7);
  q->lastMemberQueryCountIs(v % 5 + 1);
  q->lastMemberQueryIntervalIs(0.5 * (v % 4 + 1));
  if (v % 3 == 1) q->startupQueryCountIs(v % 9);
}

L3::VrfName vrf(uint32_t n) { return L3::VrfName(Qel::String("vrf" + std::to_string(n))); }

// The service ACL child's entries, by `round`: a few VRFs set, one of the
// earlier ones removed.
void aclEntriesIs(Config& c, uint32_t round) {
  Ptr<Acl::ServiceAclTypeVrfMap> const acl = c.serviceAclTypeVrfMap();
  if (!acl) return;
  for (uint32_t k = round; k < round + 3; ++k) acl->aclNameIs(vrf(k), Qel::String("acl" + std::to_string(k + round)));
  if (round > 1) (void)acl->aclNameDel(vrf(round - 1));
}

void memberIs(Config& c, uint32_t n, uint32_t round = 0) {
  Ptr<IntfConfig> const m = c.intfConfigIs(intf(n));
  settingsIs(*m, n, round);
  joinsIs(*m, n, round);
  querierIs(*m, n, round);
}

Ptr<Config> configuration(uint32_t members) {
  Ptr<Config> const c = Routing::Igmp::configFactory(Qel::Name("igmp"));
  c->reviewLoopQuantumIs(0.5);
  c->serviceAclTypeVrfMapIs(Qel::Name("acl-map"));
  aclEntriesIs(*c, 0);
  for (uint32_t n = 1; n <= members; ++n) memberIs(*c, n);
  return c;
}

// Changes a third of the members (settings, static joins, querier
// children), deletes every seventh, makes again some deleted before, adds
// new ones, and sets, replaces or clears the service ACL child.
void changeRound(Config& c, uint32_t round, uint32_t members) {
  for (uint32_t n = 1 + round % 3; n <= members; n += 3) {
    if (c.intfConfig(intf(n))) memberIs(c, n, round);
  }
  for (uint32_t n = 1 + round % 7; n <= members; n += 7) {
    if (c.intfConfig(intf(n))) {
      c.intfConfigDel(intf(n));
    } else {
      memberIs(c, n, round);
    }
  }
  memberIs(c, members + round, round);
  switch (round % 3) {
    case 0: (void)c.serviceAclTypeVrfMapDel(); break;
    case 1: (void)c.serviceAclTypeVrfMapIs(Qel::Name("acl-" + std::to_string(round))); break;
    default: break;
  }
  aclEntriesIs(c, round);
  c.reviewLoopQuantumIs(round + 0.25);
}

// Runs `change` with the entity's adapter on `end` muted: the peer hears
// nothing of it (an entity without an adapter there says nothing anyway).
template <typename Change>
void muted(Qel::Entity& e, Log::Demuxer& end, Change change) {
  Ptr<Qel::Entity::QelNboAttrLogSa> const sa = e.qelNboAttrLogSa(end.out());
  if (sa) sa->qelFlags().bitIs(F::muted, true);
  change();
  if (sa) sa->qelFlags().bitIs(F::muted, false);
}

// The sender deletes every fifth member, and of the others changes static
// joins and querier children and its service ACL child, without telling
// the peer.
void staleAtSender(Config& c, Log::Demuxer& end, uint32_t members) {
  muted(c, end, [&] {
    for (uint32_t n = 5; n <= members; n += 5) c.intfConfigDel(intf(n));
    (void)c.serviceAclTypeVrfMapIs(Qel::Name("acl-unsaid"))->aclNameIs(vrf(50), Qel::String("unsaid"));
  });
  for (uint32_t n = 1; n <= members; n += 2) {
    Ptr<IntfConfig> const m = c.intfConfig(intf(n));
    if (!m) continue;
    muted(*m, end, [&] {
      (void)m->staticJoinAclDel(acl(n));
      m->staticJoinSourceGroupIs(sg(900 + n), true);
      n % 4 == 1 ? (void)m->gmpQuerierConfigDel() : m->gmpQuerierConfigIs(Qel::Name("unsaid"))->queryIntervalIs(1.5);
    });
  }
}

// The replica makes members the sender never had, gives the members it
// has static joins and querier children the sender does not have, and
// changes a member's settings and its service ACL child, without telling
// the sender.
void staleAtReplica(Config& c, Log::Demuxer& end) {
  muted(c, end, [&] {
    for (uint32_t n = 1; n <= 3; ++n) memberIs(c, 5000 + n);
    (void)c.serviceAclTypeVrfMapDel();
  });
  for (auto it = c.intfConfigIteratorConst(); it; it.advance()) {
    Ptr<IntfConfig> const m(it.ptr());
    muted(*m, end, [&] {
      m->staticJoinAclIs(Qel::String("stale"), true);
      m->staticJoinSourceGroupIs(sg(777), false);
      (void)m->gmpQuerierConfigIs(Qel::Name("stale"))->startupQueryCountIs(77);
    });
  }
  Ptr<IntfConfig> const first(c.intfConfigIteratorConst().ptr());
  muted(*first, end, [&] { settingsIs(*first, 1, 99); });
}

// Starts a resend of the whole configuration, as after a resynchronisation
// request: a flow-out owing everything.
void resend(Log::Demuxer& end, Ptr<Qel::Entity::QelNboAttrLogSa> const& sa) {
  end.createFlowOut(Ptr<Qel::StreamAdapter>(sa.ptr()), Qel::ConnectDesc(), false, 0);
}

// ---- in one process ----

constexpr uint32_t kMembers = 120;

// The replica equals the configuration, and b neither wrote nor refused
// anything; except, with `forgotten`, messages for children the replica
// dropped on its own (it replaced them without telling the sender), which
// arrive under ids it no longer knows until the resend announces them
// again.
void expectInStepWithoutEcho(Peers const& p, Config const& config, bool forgotten = false) {
  ASSERT_NE(p.replica(), nullptr);
  EXPECT_EQ(wholeDigest(*p.replica()), wholeDigest(config));
  EXPECT_EQ(p.a->stats().framesApplied, 0u) << "nothing is echoed back";
  EXPECT_EQ(p.b->out()->messages(), 0u);
  uint64_t const unknown = forgotten ? p.b->stats().rejectedFor(Log::Demuxer::Reject::unknownEntity) : 0;
  EXPECT_EQ(p.b->stats().rejected(), unknown) << p.b->lastReject();
}

// A configuration of kMembers streamed to its replica, in either mode.
class WholeConfigModeTest : public ::testing::TestWithParam<bool> {
 protected:
  WholeConfigModeTest() : p(GetParam()), config(configuration(kMembers)), replica(p.stream(config)) {}
  Peers p;
  Ptr<Config> const config;
  Config* const replica;
};

TEST_P(WholeConfigModeTest, ReplicatesAndStaysInStepThroughChangesAndDeletions) {
  expectInStepWithoutEcho(p, *config);
  for (uint32_t round = 1; round <= 8; ++round) {
    changeRound(*config, round, kMembers);
    p.pump->run();
    SCOPED_TRACE("round " + std::to_string(round));
    expectInStepWithoutEcho(p, *config);
  }
}

TEST_P(WholeConfigModeTest, AResendReplacesWhatThePeerHolds) {
  ASSERT_NE(replica, nullptr);
  staleAtSender(*config, *p.a, kMembers);
  staleAtReplica(*replica, *p.b);
  ASSERT_NE(wholeDigest(*replica), wholeDigest(*config));
  ASSERT_TRUE(replica->intfConfig(intf(5)) && replica->intfConfig(intf(5001)));
  // The resend brackets intfConfig with a start and an end marker: the
  // start opens the replica's incoming-transaction record for its Config,
  // the end closes it.
  Qel::EntityId const replicaId = replica->qelNboAttrLogSa(p.b->out())->entityId();
  ASSERT_FALSE(p.b->flowIn(replicaId));
  resend(*p.a, p.adapter);
  // In small steps: the stale members stay until the end marker.
  bool opened = false, closed = false;
  for (int step = 0;; ++step) {
    ASSERT_LT(step, 100000);
    size_t const moved = p.pump->transfer(64);
    p.a->runFlowOuts(1);
    bool const open = bool(p.b->flowIn(replicaId));
    opened = opened || open;
    closed = closed || (opened && !open);
    if (!closed) {
      ASSERT_TRUE(replica->intfConfig(intf(5)) && replica->intfConfig(intf(5001))) << "step " << step;
    }
    if (!moved && p.a->flowOuts() == 0 && p.a->out()->committedBytes() == 0) break;
  }
  EXPECT_TRUE(closed) << "a start and an end";
  EXPECT_FALSE(replica->intfConfig(intf(5)));
  EXPECT_FALSE(replica->intfConfig(intf(5001)));
  expectInStepWithoutEcho(p, *config);
}

INSTANTIATE_TEST_SUITE_P(Modes, WholeConfigModeTest, ::testing::Values(false, true),
                         [](auto const& info) { return info.param ? "FlowOutMode" : "ImmediateMode"; });

// Where the frames an end holds end, in bytes from the first.
std::vector<size_t> frameEnds(Log::Demuxer const& end) {
  std::vector<size_t> ends;
  Log::Out const& out = *end.out();
  for (size_t at = 0; at + 4 <= out.committedBytes();) {
    uint8_t const* f = out.committedData() + at;
    at += 4 + (uint32_t(f[0]) << 24 | uint32_t(f[1]) << 16 | uint32_t(f[2]) << 8 | f[3]);
    ends.push_back(at);
  }
  return ends;
}

// Runs an end's flow-outs, moving no byte, until they write no more.
void walkUntilStuck(Log::Demuxer& end) {
  for (uint64_t before = UINT64_MAX; before != end.out()->messages();) {
    before = end.out()->messages();
    end.runFlowOuts(UINT32_MAX);
  }
}

constexpr uint32_t kFew = 8;

// A configuration ready for its walk: for a first walk, not streamed yet;
// for a resend, in step with its replica, then made stale on both sides.
Ptr<Config> prepared(Peers& p, bool isResend) {
  Ptr<Config> const config = configuration(kFew);
  if (isResend) {
    p.stream(config);
    staleAtSender(*config, *p.a, kFew);
    staleAtReplica(*p.replica(), *p.b);
  }
  return config;
}

void startWalk(Peers& p, Ptr<Config> const& config, bool isResend) {
  if (isResend) {
    resend(*p.a, p.adapter);
  } else {
    p.adapter = p.a->rootIs(config);
  }
}

// For every k from the first message of the walk to the last: fresh ends,
// the configuration prepared, an output with room for the walk's first k
// messages and not one byte more, the walk run until it stands stopped
// there; then `afterStop`.
template <typename AfterStop>
void atEveryStop(bool flowOutMode, bool isResend, AfterStop afterStop) {
  std::vector<size_t> ends;
  {
    Peers p(flowOutMode);
    Ptr<Config> const config = prepared(p, isResend);
    startWalk(p, config, isResend);
    walkUntilStuck(*p.a);
    ends = frameEnds(*p.a);
  }
  ASSERT_GE(ends.size(), 10 * kFew);
  for (size_t k = 1; k <= ends.size(); ++k) {
    SCOPED_TRACE("stopped after message " + std::to_string(k));
    Peers p(flowOutMode);
    Ptr<Config> const config = prepared(p, isResend);
    uint64_t const before = p.a->out()->messages();
    p.a->out()->capacityIs(uint32_t(ends[k - 1]));
    p.a->out()->reserveIs(1);
    startWalk(p, config, isResend);
    walkUntilStuck(*p.a);
    EXPECT_GE(p.a->out()->messages() - before, k) << "the walk went as far as the output let it";
    afterStop(p, config);
  }
}

// The output fills after the first message of the walk, after the second,
// and so on to the last: the walk stops there, the configuration changes,
// and the rest streams through the same small output.
TEST(WholeConfigTest, AnOutputThatFillsAfterAnyMessageOfAWalk) {
  for (bool isResend : {false, true}) {
    for (bool flowOutMode : {false, true}) {
      SCOPED_TRACE(std::string(isResend ? "resend" : "first walk") + (flowOutMode ? ", flow-out mode" : ""));
      atEveryStop(flowOutMode, isResend, [](Peers& p, Ptr<Config> const& config) {
        changeRound(*config, 1, kFew);
        p.pump->run();
        EXPECT_EQ(p.a->flowOuts(), 0u);
        expectInStepWithoutEcho(p, *config);
      });
    }
  }
}

// A resend requested while the first walk stands stopped after any one of
// its messages: what went so far arrives, both sides go stale, and the
// resend takes the stopped walk's place (its open transactions aborted).
// The replica ends in step all the same.
TEST(WholeConfigTest, AResendWhileAWalkStandsStoppedAfterAnyMessage) {
  for (bool flowOutMode : {false, true}) {
    SCOPED_TRACE(flowOutMode ? "flow-out mode" : "immediate mode");
    atEveryStop(flowOutMode, false, [](Peers& p, Ptr<Config> const& config) {
      p.pump->transfer();
      if (Config* const replica = p.replica()) staleAtReplica(*replica, *p.b);
      staleAtSender(*config, *p.a, kFew);
      resend(*p.a, p.adapter);
      p.pump->run();
      EXPECT_EQ(p.a->flowOuts(), 0u);
      expectInStepWithoutEcho(p, *config, true);
    });
  }
}

// Entity ids that run out after the first n adapters of the walk (the
// root, members, children): what has no id yet waits, owed, and the rest
// follows once ids are back. Nothing goes under an id the peer does not
// know, so the peer refuses nothing.
TEST(WholeConfigTest, EntityIdsThatRunOutAtAnyAdapterOfAWalk) {
  for (bool flowOutMode : {false, true}) {
    for (uint32_t n = 1; n <= 2 * kFew + 4; ++n) {
      SCOPED_TRACE(std::string(flowOutMode ? "flow-out mode" : "immediate mode") + ", ids for " + std::to_string(n));
      Peers p(flowOutMode);
      Ptr<Config> const config = configuration(kFew);
      p.a->entityIdLimitIs(n);
      p.adapter = p.a->rootIs(config);
      p.pump->run();
      changeRound(*config, 1, kFew);  // members without ids among those changed
      p.pump->run();
      EXPECT_EQ(p.b->stats().rejected(), 0u) << p.b->lastReject();
      p.a->entityIdLimitIs(std::nullopt);
      p.pump->run();
      EXPECT_EQ(p.a->flowOuts(), 0u);
      expectInStepWithoutEcho(p, *config);
    }
  }
}

// A member whose announcement waits for an entity id writes nothing of its
// own changes meanwhile (they would go under id 0, be refused by the peer
// and count as sent here); its state goes with the walk after its
// announcement.
TEST(WholeConfigTest, AMemberWaitingForItsEntityIdWritesNothing) {
  for (bool flowOutMode : {false, true}) {
    SCOPED_TRACE(flowOutMode ? "flow-out mode" : "immediate mode");
    Peers p(flowOutMode);
    Ptr<Config> const config = configuration(1);
    Config* const replica = p.stream(config);
    ASSERT_NE(replica, nullptr);
    p.a->entityIdLimitIs(0);
    Ptr<IntfConfig> const m = config->intfConfigIs(intf(2));
    p.pump->run();
    ASSERT_FALSE(replica->intfConfig(intf(2)));
    uint64_t const written = p.a->out()->messages();
    settingsIs(*m, 2, 3);
    joinsIs(*m, 2, 3);
    m->staticJoinAclIs(acl(50), true);
    EXPECT_EQ(p.a->out()->messages(), written);
    p.pump->run();
    EXPECT_EQ(p.b->stats().rejected(), 0u) << p.b->lastReject();
    p.a->entityIdLimitIs(std::nullopt);
    p.pump->run();
    expectInStepWithoutEcho(p, *config);
  }
}

// The replica's own rounds of changes (members, settings, static joins,
// children) go back to the sender as the sender's come to it, turn about:
// both stay in step and neither refuses anything.
TEST(WholeConfigTest, ChangesOfBothSidesTurnAboutStayInStep) {
  for (bool flowOutMode : {false, true}) {
    SCOPED_TRACE(flowOutMode ? "flow-out mode" : "immediate mode");
    Peers p(flowOutMode);
    Ptr<Config> const config = configuration(kFew);
    Config* const replica = p.stream(config);
    ASSERT_NE(replica, nullptr);
    for (uint32_t round = 1; round <= 6; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      changeRound(*replica, round, kFew);
      p.pump->run();
      EXPECT_EQ(wholeDigest(*config), wholeDigest(*replica));
      changeRound(*config, round + 10, kFew);
      p.pump->run();
      EXPECT_EQ(wholeDigest(*config), wholeDigest(*replica));
      EXPECT_EQ(p.a->stats().rejected(), 0u) << p.a->lastReject();
      EXPECT_EQ(p.b->stats().rejected(), 0u) << p.b->lastReject();
    }
  }
}

// ---- between two processes ----

constexpr uint32_t kProcessMembers = 200;

std::string oneLine(std::string text) {
  for (char& c : text) c = c == '\n' ? ';' : c;
  return text;
}

// The receiver's own changes, told to the sender: the querier settings of
// the first member with a querier child, and a service ACL child with
// entries of its own. Returns that member's name.
std::string receiverChanges(Config& replica) {
  std::string changed;
  for (auto it = replica.intfConfigIteratorConst(); it; it.advance()) {
    Ptr<Gmp::Igmp::QuerierConfig> const q = it->gmpQuerierConfig();
    if (!q) continue;
    q->startupQueryCountIs(42);
    q->maxQueryResponseTimeIs(7.25);
    changed = it->intfId().stringValue();
    break;
  }
  Ptr<Acl::ServiceAclTypeVrfMap> const acl = replica.serviceAclTypeVrfMapIs(Qel::Name("acl-peer"));
  acl->aclNameIs(vrf(900), Qel::String("from-peer"));
  acl->aclNameIs(vrf(901), Qel::String("from-peer-too"));
  return changed;
}

// Whether the receiver's changes reached the sender's configuration.
bool receiverChangesArrived(Config const& config, std::string const& member) {
  Ptr<IntfConfig> const m = config.intfConfig(*Velto::IntfId::parse(member));
  Ptr<Gmp::Igmp::QuerierConfig> const q = m ? m->gmpQuerierConfig() : nullptr;
  Ptr<Acl::ServiceAclTypeVrfMap> const acl = config.serviceAclTypeVrfMap();
  return q && q->startupQueryCount() == 42 && q->maxQueryResponseTime() == 7.25 && acl &&
         acl->name() == Qel::Name("acl-peer") && acl->aclName(vrf(901)) == Qel::String("from-peer-too");
}

// The receiving process: reports its replica when the sender's quantum
// says a phase is over (1 after the first stream, 9.75 after the resend);
// in between it changes querier settings and service ACL entries of its
// own, which go to the sender, and then makes the replica stale.
int wholeReceiver(int fd, TestSupport::Pipe& fromSender, TestSupport::Pipe& toSender) {
  Ptr<Log::Demuxer> const end(new Log::Demuxer({"sender", Log::Demuxer::sideAcceptor}));
  Log::UnixStreamConnection connection(fd, end);
  bool peerGone = false;
  connection.closedHandlerIs([&] { peerGone = true; });
  EventLoop& loop = EventLoop::current();
  auto replica = [&]() -> Config* {
    return end->remoteRoots().empty() ? nullptr : static_cast<Config*>(end->remoteRoots()[0].ptr());
  };
  auto quantumIs = [&](double q) {
    return loop.runUntil([&] { return replica() && replica()->reviewLoopQuantum() == q; }, 60);
  };
  if (!quantumIs(1.0)) return 2;
  toSender.writeLine(oneLine(wholeDigest(*replica())));
  // Its own changes only once the sender has compared the replica.
  if (fromSender.readLine(60) != std::optional<std::string>("compared")) return 9;
  std::string const changed = receiverChanges(*replica());
  if (changed.empty()) return 7;
  if (!loop.runUntil([&] { return TestSupport::owesNothing(*end); }, 60)) return 8;
  toSender.writeLine(changed);
  staleAtReplica(*replica(), *end);
  toSender.writeLine("stale");
  if (!quantumIs(9.75)) return 3;
  toSender.writeLine(oneLine(wholeDigest(*replica())));
  if (!loop.runUntil([&] { return peerGone; }, 30)) return 4;
  // Messages for the children the replica dropped on its own come under ids
  // it no longer knows until the resend announces those children again.
  if (end->stats().rejected() != end->stats().rejectedFor(Log::Demuxer::Reject::unknownEntity)) return 5;
  end->close();
  return 0;
}

TEST(WholeConfigProcessTest, ReplicatesChangesAndAResendBetweenTwoProcesses) {
  TestSupport::PeerProcess peer([](int fd, TestSupport::Pipe& in, TestSupport::Pipe& out) {
    return wholeReceiver(fd, in, out);
  });
  TestSupport::Pipe& fromChild = peer.fromPeer;

  // A small output: what outruns the socket waits as dirty bits and keys.
  Log::Demuxer::Options options{"receiver", Log::Demuxer::sideInitiator};
  options.outputCapacity = 1024;
  Ptr<Log::Demuxer> const end(new Log::Demuxer(options));
  auto connection = std::make_unique<Log::UnixStreamConnection>(peer.fd(), end, 8);
  EventLoop& loop = EventLoop::current();
  auto drained = [&] {
    return loop.runUntil([&] { return TestSupport::owesNothing(*end); }, 60);
  };

  Ptr<Config> const config = configuration(kProcessMembers);
  Ptr<Qel::Entity::QelNboAttrLogSa> const sa = end->rootIs(config);
  // Rounds of changes, the socket draining now and then; once everything
  // went, the quantum that ends the phase. The receiver answers with its
  // replica.
  auto phase = [&](uint32_t firstRound, uint32_t lastRound, double quantum) {
    for (uint32_t round = firstRound; round <= lastRound; ++round) {
      changeRound(*config, round, kProcessMembers);
      loop.runOnce(0);
    }
    ASSERT_TRUE(drained());
    config->reviewLoopQuantumIs(quantum);
    ASSERT_TRUE(drained());
    auto const replica = fromChild.readLine(60);
    ASSERT_TRUE(replica.has_value());
    EXPECT_EQ(*replica, oneLine(wholeDigest(*config)));
  };
  ASSERT_NO_FATAL_FAILURE(phase(1, 3, 1.0));
  // The receiver's own querier settings and service ACL entries come back.
  peer.toPeer.writeLine("compared");
  auto const changed = fromChild.readLine(60);
  ASSERT_TRUE(changed.has_value());
  ASSERT_TRUE(loop.runUntil([&] { return receiverChangesArrived(*config, *changed); }, 60));
  uint64_t const fromReceiver = end->stats().framesApplied;
  EXPECT_GT(fromReceiver, 0u);
  ASSERT_EQ(fromChild.readLine(60), std::optional<std::string>("stale"));
  staleAtSender(*config, *end, kProcessMembers);
  resend(*end, sa);
  ASSERT_NO_FATAL_FAILURE(phase(4, 6, 9.75));
  EXPECT_EQ(end->stats().rejected(), 0u);
  EXPECT_EQ(end->stats().framesApplied, fromReceiver) << "nothing but the receiver's own changes came back";
  connection.reset();  // the child sees the peer go
  EXPECT_EQ(peer.child.wait(30), std::optional<int>(0));
  end->close();
}

}  // namespace
