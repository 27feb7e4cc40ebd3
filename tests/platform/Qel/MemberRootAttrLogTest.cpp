// The attribute log of the platform's member roots (Ip::Status and the
// multicast VRF configuration), over the one adapter they share: the root
// and its members arrive as a replica; member fields, new and removed
// members follow one record each without echo; a full resend deletes at the
// peer what the sender no longer has; a walk stopped at every budget while
// members change ends in step; hostile records are refused and change
// nothing.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Ip/Status.h"
#include "Routing/MfibVrfConfig.h"
#include "support/AttrLogEnds.h"

namespace {

using Qel::Ptr;
using TestSupport::AttrLogEnds;
using TestSupport::PeerFrame;
namespace Log = Qel::NboAttrLog;
using Routing::Multicast::Fib::VrfConfig;

// The frame without its last byte.
PeerFrame shortened(PeerFrame f) {
  f.body.pop_back();
  return f;
}

// What each root's test needs: making it, filling member n, changing it,
// and its state as one line.
struct IpStatusCase {
  using Root = Ip::Status;
  static Ptr<Root> make() { return Ip::statusFactory("ip"); }
  static Velto::IntfId key(uint32_t n) { return Velto::IntfId(Qel::String("Ethernet" + std::to_string(n))); }
  static void fill(Root& r, uint32_t n) {
    Ptr<Ip::IntfStatus> const m = r.intfStatusIs(key(n));
    m->addrIs(Velto::IpAddr::fromHostOrder(0x0a000000u + n));
    m->vrfNameIs(L3::VrfName(n % 2 ? "default" : "red"));
  }
  static void change(Root& r, uint32_t n, uint32_t v) {
    r.intfStatusIs(key(n))->addrIs(Velto::IpAddr::fromHostOrder(0x0b000000u + v));
  }
  static void remove(Root& r, uint32_t n) { (void)r.intfStatusDel(key(n)); }
  static std::string state(Root const& r) {
    std::ostringstream os;
    os << r.name();
    for (auto const& [k, m] : r) os << " " << k << "=" << m->addr().stringValue() << "/" << m->vrfName();
    return os.str();
  }
  // A record of member 9 as a peer writes it, with a VRF name of
  // `vrfBytes` bytes.
  static PeerFrame record(size_t vrfBytes) {
    Velto::IntfId const id = key(9);
    return PeerFrame().u32(id.word0()).u32(id.word1()).u32(0x0a000009u).text(std::string(vrfBytes, 'v'));
  }
};

struct VrfConfigCase {
  using Root = VrfConfig;
  static Ptr<Root> make() { return Routing::Multicast::Fib::vrfConfigFactory("mfib"); }
  static L3::VrfName key(uint32_t n) { return L3::VrfName(Qel::String("vrf" + std::to_string(n))); }
  static void fill(Root& r, uint32_t n) { r.vrfIs(key(n))->routingEnabledIs(n % 2 == 1); }
  static void change(Root& r, uint32_t n, uint32_t v) { r.vrfIs(key(n))->routingEnabledIs(v % 2 == 0); }
  static void remove(Root& r, uint32_t n) { (void)r.vrfDel(key(n)); }
  static std::string state(Root const& r) {
    std::ostringstream os;
    os << r.name();
    for (auto const& [k, m] : r) os << " " << k << "=" << m->routingEnabled();
    return os.str();
  }
  static PeerFrame record(size_t vrfBytes) { return PeerFrame().text(std::string(vrfBytes, 'v')).u8(1); }
};

template <typename C>
struct MemberRootAttrLog : ::testing::Test {
  using Root = typename C::Root;
  AttrLogEnds p;
  Ptr<Root> root = C::make();
  Root* replica = nullptr;

  void streamWith(uint32_t members) {
    for (uint32_t n = 1; n <= members; ++n) C::fill(*root, n);
    replica = p.stream(root);
    ASSERT_NE(replica, nullptr);
  }
  typename Root::QelNboAttrLogSa& adapter() { return *static_cast<typename Root::QelNboAttrLogSa*>(p.adapter.ptr()); }
};

using Cases = ::testing::Types<IpStatusCase, VrfConfigCase>;
TYPED_TEST_SUITE(MemberRootAttrLog, Cases);

TYPED_TEST(MemberRootAttrLog, TheRootAndEveryChangeOfItsMembersReplicateWithoutEcho) {
  using C = TypeParam;
  this->streamWith(3);
  EXPECT_EQ(C::state(*this->replica), C::state(*this->root));
  uint64_t const echoes = this->p.b->out()->messages();
  uint64_t const sent = this->p.a->out()->messages();
  C::change(*this->root, 2, 7);
  C::fill(*this->root, 4);
  C::remove(*this->root, 1);
  this->p.pump->run();
  EXPECT_EQ(C::state(*this->replica), C::state(*this->root));
  // Ethernet2 changed, Ethernet4 made and filled (three records: made, and
  // each field, each with the member's whole state), Ethernet1 removed.
  EXPECT_LE(this->p.a->out()->messages() - sent, 5u);
  EXPECT_EQ(this->p.b->out()->messages(), echoes) << "applied records are not sent back";
  EXPECT_EQ(this->p.b->stats().rejected(), 0u) << this->p.b->lastReject();
}

TYPED_TEST(MemberRootAttrLog, AResendDeletesWhatTheSenderNoLongerHas) {
  using C = TypeParam;
  this->streamWith(4);
  auto& sa = this->adapter();
  sa.qelFlags().bitIs(Qel::AttrLogFlags::muted, true);
  C::remove(*this->root, 2);
  C::change(*this->root, 3, 8);
  sa.qelFlags().bitIs(Qel::AttrLogFlags::muted, false);
  auto const rsa = this->replica->qelNboAttrLogSa(this->p.b->out());
  rsa->qelFlags().bitIs(Qel::AttrLogFlags::muted, true);
  C::fill(*this->replica, 7);
  rsa->qelFlags().bitIs(Qel::AttrLogFlags::muted, false);
  ASSERT_NE(C::state(*this->replica), C::state(*this->root));
  uint64_t const written = this->p.b->out()->messages();
  this->p.a->createFlowOut(Ptr<Qel::StreamAdapter>(&sa), Qel::ConnectDesc(), false, 0);
  this->p.pump->run();
  EXPECT_EQ(C::state(*this->replica), C::state(*this->root));
  EXPECT_EQ(this->p.b->out()->messages(), written) << "the deletions are not sent back";
}

TYPED_TEST(MemberRootAttrLog, AWalkStoppedAtEveryBudgetWhileMembersChangeEndsInStep) {
  using C = TypeParam;
  for (uint32_t budget = 1; budget <= 12; ++budget) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    AttrLogEnds p;
    Ptr<typename C::Root> const root = C::make();
    for (uint32_t n = 1; n <= 10; ++n) C::fill(*root, n);
    p.adapter = p.a->rootIs(root);
    p.pump->transfer();
    for (uint32_t round = 0; p.a->runFlowOuts(budget); ++round) {
      p.pump->transfer();
      if (round == 1) C::remove(*root, 3);
      if (round == 2) C::fill(*root, 11);
      if (round == 3) C::change(*root, 1, 5);
    }
    p.pump->run();
    ASSERT_FALSE(p.b->remoteRoots().empty());
    EXPECT_EQ(C::state(*static_cast<typename C::Root*>(p.b->remoteRoots()[0].ptr())), C::state(*root));
    EXPECT_EQ(p.b->stats().rejected(), 0u) << p.b->lastReject();
  }
}

TYPED_TEST(MemberRootAttrLog, HostileRecordsAreRefusedAndChangeNothing) {
  using C = TypeParam;
  using Reject = Log::Demuxer::Reject;
  struct Case {
    char const* what;
    Qel::AttributeId attrId;
    PeerFrame body;
    Reject reason;
  };
  std::vector<Case> const cases = {
      {"a VRF name over 100 bytes", 258, C::record(101), Reject::badValue},
      {"a record cut short", 258, shortened(C::record(3)), Reject::truncatedValue},
      {"a removal without its key", -258, PeerFrame(), Reject::truncatedValue},
      {"an attribute the root does not stream", 259, PeerFrame().u32(1), Reject::unknownAttribute},
  };
  this->streamWith(2);
  std::string const was = C::state(*this->replica);
  auto const good = C::record(3).bytes({this->adapter().entityId(), 258, 1, 0, 0, 0});
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t const before = this->p.b->stats().rejectedFor(c.reason);
    auto const bytes = c.body.bytes({this->adapter().entityId(), c.attrId, 1, 0, 0, 0});
    this->p.b->bytesIs(bytes.data(), bytes.size());
    EXPECT_EQ(this->p.b->stats().rejectedFor(c.reason), before + 1) << this->p.b->lastReject();
    EXPECT_EQ(C::state(*this->replica), was);
  }
  // The stream stays in step: a well-formed record after them applies.
  this->p.b->bytesIs(good.data(), good.size());
  EXPECT_NE(C::state(*this->replica), was);
}

}  // namespace
