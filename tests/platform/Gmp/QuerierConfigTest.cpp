// The querier configuration of an interface on the attribute log and
// through its reflective hooks: its six settings replicate both ways
// without echo, each as one message of its own value form; changes made
// while the output is full go later with the values of that time; hostile
// messages are refused and change nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Gmp/QuerierConfig.h"
#include "Qel/GenericIfImpl.h"
#include "support/AttrLogEnds.h"

namespace {

using Gmp::Igmp::QuerierConfig;
using Qel::Ptr;
using TestSupport::AttrLogEnds;
namespace Log = Qel::NboAttrLog;

// Renders the name and all six settings as one string, so a single comparison covers the whole
// object and a failure prints both sides. Doubles use the stream's default six significant digits,
// so test values must differ within those.
std::string settings(QuerierConfig const& q) {
  std::ostringstream os;
  os << q.name() << " v" << q.version() << " " << q.queryInterval() << "/" << q.maxQueryResponseTime() << "/"
     << q.lastMemberQueryCount() << "/" << q.lastMemberQueryInterval() << "/" << q.startupQueryCount();
  return os.str();
}

// One row drives the same checks for each setting: change makes the edit, and the two sizes are
// the header fields expected in its message. The enumeration and the seconds have variableSize 1
// and fixedSize 0; the counts have 0 and 4.
struct Setting {
  char const* what;
  Qel::AttributeId attrId;
  std::function<void(QuerierConfig&, uint32_t)> change;  // to a value that differs by n
  uint8_t variableSize;
  uint32_t fixedSize;
};

// Consecutive values of n must give different values, since setting an equal value would send
// nothing to count. The version alternates with parity (odd gives version 2, even version 1) and
// the others grow with n, so n = 3 makes queryInterval 33.5 and lastMemberQueryCount 43.
std::vector<Setting> const kSettings = {
    {"version", QuerierConfig::versionAttrId,
     [](QuerierConfig& q, uint32_t n) { q.versionIs(n % 2 ? Gmp::Igmp::igmpVersion2 : Gmp::Igmp::igmpVersion1); }, 1,
     0},
    {"queryInterval", QuerierConfig::queryIntervalAttrId, [](QuerierConfig& q, uint32_t n) { q.queryIntervalIs(30.5 + n); },
     1, 0},
    {"maxQueryResponseTime", QuerierConfig::maxQueryResponseTimeAttrId,
     [](QuerierConfig& q, uint32_t n) { q.maxQueryResponseTimeIs(0.25 * n); }, 1, 0},
    {"lastMemberQueryCount", QuerierConfig::lastMemberQueryCountAttrId,
     [](QuerierConfig& q, uint32_t n) { q.lastMemberQueryCountIs(40 + n); }, 0, 4},
    {"lastMemberQueryInterval", QuerierConfig::lastMemberQueryIntervalAttrId,
     [](QuerierConfig& q, uint32_t n) { q.lastMemberQueryIntervalIs(1.5 + n); }, 1, 0},
    {"startupQueryCount", QuerierConfig::startupQueryCountAttrId,
     [](QuerierConfig& q, uint32_t n) { q.startupQueryCountIs(7 + n); }, 0, 4},
};

TEST(QuerierConfigTest, SettingsReplicateBothWaysWithoutEcho) {
  for (bool flowOutMode : {false, true}) {
    SCOPED_TRACE(flowOutMode ? "flow-out mode" : "immediate mode");
    AttrLogEnds p(flowOutMode);
    Ptr<QuerierConfig> const q(new QuerierConfig(Qel::Name("querier")));
    // The changes come before the object is streamed, so no later update message can be what
    // carries them.
    for (Setting const& s : kSettings) s.change(*q, 1);  // all differ from the defaults
    QuerierConfig* const replica = p.stream(q);
    ASSERT_NE(replica, nullptr);
    EXPECT_EQ(settings(*replica), settings(*q)) << "the first walk carries every setting";
    // Starts at 2 because 1 was used above. The origin takes the even numbers and the replica the
    // odd ones, so the version goes from 2 to 1 and back to 2, a real change each time.
    uint32_t n = 2;
    for (Setting const& s : kSettings) {
      SCOPED_TRACE(s.what);
      // Each end counts the frames it applied, so what came from a is read at b, and the other way
      // round.
      uint64_t const fromA = p.b->stats().framesApplied, fromB = p.a->stats().framesApplied;
      s.change(*q, n++);
      p.pump->run();
      EXPECT_EQ(settings(*replica), settings(*q));
      EXPECT_EQ(p.b->stats().framesApplied, fromA + 1) << "one message";
      // The pump has already run, so an echo from b would have been applied at a by now and raised
      // this count.
      EXPECT_EQ(p.a->stats().framesApplied, fromB) << "not echoed";
      s.change(*replica, n++);
      p.pump->run();
      EXPECT_EQ(settings(*q), settings(*replica)) << "the replica's change reached the origin";
      EXPECT_EQ(p.a->stats().framesApplied, fromB + 1);
      EXPECT_EQ(p.b->stats().framesApplied, fromA + 1) << "not echoed";
    }
    // A refused frame is not an applied one, so the counts above would miss an echo that was sent
    // and rejected; this check closes that gap.
    EXPECT_EQ(p.a->stats().rejected() + p.b->stats().rejected(), 0u) << p.a->lastReject() << p.b->lastReject();
  }
}

TEST(QuerierConfigTest, EachSettingIsOneMessageOfItsValueForm) {
  AttrLogEnds p;
  Ptr<QuerierConfig> const q(new QuerierConfig(Qel::Name("querier")));
  ASSERT_NE(p.stream(q), nullptr);
  for (Setting const& s : kSettings) {
    SCOPED_TRACE(s.what);
    // Marks the end of what streaming has already written, so that only bytes from the change
    // itself are parsed.
    size_t const from = p.a->out()->committedBytes();
    s.change(*q, 3);
    // The pump is not run after the change, so the message is still waiting in the output and can
    // be read there.
    auto const messages = TestSupport::waitingMessages(*p.a->out(), from);
    ASSERT_EQ(messages.size(), 1u);
    Log::MsgHeader const& h = messages[0].header;
    EXPECT_EQ(h, (Log::MsgHeader{p.adapter->entityId(), s.attrId, s.variableSize, s.fixedSize, 0, 0}));
    // An enumeration and a count are 4 bytes, seconds 8.
    EXPECT_EQ(messages[0].body.size(), s.variableSize && s.attrId != QuerierConfig::versionAttrId ? 8u : 4u);
  }
}

TEST(QuerierConfigTest, ChangesMadeWhileTheOutputIsFullGoLaterWithTheirValuesOfThen) {
  for (bool flowOutMode : {false, true}) {
    SCOPED_TRACE(flowOutMode ? "flow-out mode" : "immediate mode");
    AttrLogEnds p(flowOutMode);
    Ptr<QuerierConfig> const q(new QuerierConfig(Qel::Name("querier")));
    QuerierConfig* const replica = p.stream(q);
    ASSERT_NE(replica, nullptr);
    // Forces the output to report too little room without having to fill it.
    p.a->out()->sufficientBufferIs(false);
    size_t const from = p.a->out()->committedBytes();
    // Ten changes on two settings, ending at 50.0 and 5. What is owed is the setting and not each
    // change, so the earlier values are never sent.
    for (uint32_t n = 1; n <= 5; ++n) {
      q->queryIntervalIs(10.0 * n);
      q->startupQueryCountIs(n);
    }
    EXPECT_EQ(p.a->out()->committedBytes(), from) << "nothing written while the output is full";
    // The empty optional takes the forced answer away again, so writing can resume.
    p.a->out()->sufficientBufferIs(std::nullopt);
    // Loops until runFlowOuts returns false, so that the messages are counted after all owed
    // output is written and not part of the way through.
    while (p.a->runFlowOuts(100)) {
    }
    // Read before the pump runs, while the messages are still in the output.
    auto const messages = TestSupport::waitingMessages(*p.a->out(), from);
    EXPECT_EQ(messages.size(), 2u) << "each owed setting once";
    p.pump->run();
    EXPECT_EQ(replica->queryInterval(), 50.0);
    EXPECT_EQ(replica->startupQueryCount(), 5u);
    EXPECT_EQ(settings(*replica), settings(*q));
  }
}

TEST(QuerierConfigTest, HostileSettingsAreRefusedAndChangeNothing) {
  using Reject = Log::Demuxer::Reject;
  struct Case {
    char const* what;
    Qel::AttributeId attrId;
    uint8_t variableSize;
    uint32_t fixedSize;
    TestSupport::PeerFrame body;
    Reject reason;
  };
  // Each row is wrong in one respect. The version has the right four bytes but a value outside the
  // enumeration; the count's header and body agree on two bytes, but the type needs four; the
  // seconds bring four bytes where a double needs eight.
  std::vector<Case> const cases = {
      {"a version that is no enumerator", QuerierConfig::versionAttrId, 1, 0, TestSupport::PeerFrame().u32(9),
       Reject::badValue},
      {"a count of two bytes", QuerierConfig::lastMemberQueryCountAttrId, 0, 2, TestSupport::PeerFrame().u8(0).u8(3),
       Reject::badValue},
      {"seconds cut short", QuerierConfig::queryIntervalAttrId, 1, 0, TestSupport::PeerFrame().u32(1),
       Reject::badValue},
      {"an attribute the type does not have", 264, 0, 4, TestSupport::PeerFrame().u32(1), Reject::unknownAttribute},
      {"a removal form of a setting", -QuerierConfig::startupQueryCountAttrId, 0, 0, TestSupport::PeerFrame(),
       Reject::unknownAttribute},
  };
  AttrLogEnds p;
  Ptr<QuerierConfig> const q(new QuerierConfig(Qel::Name("querier")));
  QuerierConfig* const replica = p.stream(q);
  ASSERT_NE(replica, nullptr);
  std::string const was = settings(*replica);
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    // Counted per reason, so a frame refused on other grounds fails its case.
    uint64_t const before = p.b->stats().rejectedFor(c.reason);
    auto const bytes = c.body.bytes({p.adapter->entityId(), c.attrId, c.variableSize, c.fixedSize, 0, 0});
    // The bytes go straight into the receiving end, because the origin's typed setters could not
    // produce such frames.
    p.b->bytesIs(bytes.data(), bytes.size());
    EXPECT_EQ(p.b->stats().rejectedFor(c.reason), before + 1) << p.b->lastReject();
    EXPECT_EQ(settings(*replica), was);
  }
}

// Keeps the attribute ids in the order they are reported, so that both the order and any
// duplicates can be checked.
struct Heard : Qel::GenericIf::NotifieeConst {
  void onRawAttribute(uint32_t attrId) override { ids.push_back(attrId); }
  std::vector<uint32_t> ids;
};

TEST(QuerierConfigTest, ReflectiveHooksMakeReadWriteAndObserve) {
  Qel::QelType const& type = QuerierConfig::_qelType;
  // The hooks are called through pointers below, so a null one has to end the test here.
  ASSERT_TRUE(type.genericIfFromCtorArgs && type.genericIfAttributeOp && type.genericIfNotifiee);
  Qel::GenericIf::Args args;
  args.push_back(Qel::genericIfOf(Qel::Name("made")));
  Ptr<Qel::GenericIf const> const made = type.genericIfFromCtorArgs(&type, args, true);
  // A void pointer has to be cast back to the type it was made from, here Qel::Entity, before the
  // cast down to the derived type.
  auto* const q = static_cast<QuerierConfig*>(static_cast<Qel::Entity*>(made->voidPtrIs(&type)));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->name(), Qel::Name("made"));
  EXPECT_TRUE(made->flag());

  Heard heard;
  // The notifiee reports to heard, which is declared first and therefore outlives it.
  Ptr<Qel::PtrInterface::NotifieeConst> const n = type.genericIfNotifiee(&heard);
  n->notifierIs(Ptr<Qel::PtrInterface const>(q));
  n->isRegisteredNotifieeIs(true);
  // attributeOp takes the value as an untyped pointer, so each variable must have exactly the type
  // of its setting.
  double const seconds = 45.5;
  uint32_t const count = 9;
  Gmp::Igmp::IgmpVersion const version = Gmp::Igmp::igmpVersion2;
  (void)made->attributeOp("queryInterval", Qel::GenericIf::opWrite, nullptr, const_cast<double*>(&seconds));
  (void)made->attributeOp("startupQueryCount", Qel::GenericIf::opWrite, nullptr, const_cast<uint32_t*>(&count));
  (void)made->attributeOp("version", Qel::GenericIf::opWrite, nullptr,
                          const_cast<Gmp::Igmp::IgmpVersion*>(&version));
  EXPECT_EQ(q->queryInterval(), 45.5);
  EXPECT_EQ(q->startupQueryCount(), 9u);
  EXPECT_EQ(q->version(), Gmp::Igmp::igmpVersion2);
  // One id for each write, in the order of the writes: queryInterval, startupQueryCount, version.
  EXPECT_EQ(heard.ids, (std::vector<uint32_t>{259, 263, 258}));
  EXPECT_EQ(Qel::genericValue<double>(*made->attributeOp("queryInterval", Qel::GenericIf::opRead)), 45.5);
  // This setting and lastMemberQueryCount were not written, so the reads return their defaults.
  EXPECT_EQ(Qel::genericValue<double>(*made->attributeOp("maxQueryResponseTime", Qel::GenericIf::opRead)), 10.0);
  EXPECT_EQ(Qel::genericValue<unsigned int>(*made->attributeOp("lastMemberQueryCount", Qel::GenericIf::opRead)), 2u);
  EXPECT_EQ(made->attributeOp("version", Qel::GenericIf::opRead)->strRep(), Qel::String("'igmpVersion2'"));
  EXPECT_THROW(made->attributeOp("queryInterval", Qel::GenericIf::opDelete), Qel::OpNotSupportedException);
  EXPECT_THROW(made->attributeOp("queryInterval", Qel::GenericIf::opWrite), Qel::TypeException) << "no value";
  EXPECT_EQ(Qel::genericValue<Qel::Name>(*made->attributeOp("name", Qel::GenericIf::opRead)), Qel::Name("made"));
  // Unregistered while the object and the listener are both still alive.
  n->isRegisteredNotifieeIs(false);
}

}  // namespace
