// The records of the IGMP tables: their byte layout (the slot format other
// processes read), defaults, derived attributes, equality with NaN times,
// exact text forms that read back, and parse errors that name the field.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "Qel/Exception.h"
#include "Qel/Text.h"
#include "Quipu/Operations.h"
#include "StatusValues.h"
#include "support/Errors.h"

namespace {

using namespace Igmp::Quipu;
using namespace StatusValues;
using Gmp::Igmp::IgmpFilterMode;
using Gmp::Igmp::IgmpVersion;
using Qel::String;

// Reads through the library's general entry point, whereas parseAs below calls the parsing
// constructor itself.
template <typename T>
T readBack(std::string const& t) {
  return Qel::valueFromStrep<T>(String(t));
}

// The bytes of a value at an offset, as a T.
template <typename T, typename V>
T at(V const& value, size_t offset) {
  // Copies the bytes instead of casting a pointer, because a field may lie at an offset that does
  // not suit its type, such as a double at 20. The caller must keep offset plus sizeof(T) within
  // sizeof(V), and T needs a default constructor.
  unsigned char bytes[sizeof(V)];
  std::memcpy(bytes, &value, sizeof(V));
  T out;
  std::memcpy(&out, bytes + offset, sizeof(T));
  return out;
}

TEST(StatusRecordsTest, FieldsLieAtTheirSlotOffsets) {
  // Read back from the raw bytes, as another process reads a slot.
  GroupRecord const g = sampleGroup();
  // The key takes 12 bytes, 4 for the group and 8 for the interface, and the two 32-bit
  // enumerations follow at 12 and 16. The first time then lies at 20 with no padding; the usual
  // 8-byte alignment of a double would move it to 24 and break every reader of the slot.
  EXPECT_EQ(at<GroupIntfKey>(g, 0), g.key());
  EXPECT_EQ(at<uint32_t>(g, 12), 0u);  // exclude
  EXPECT_EQ(at<uint32_t>(g, 16), 2u);
  EXPECT_EQ(at<double>(g, 20), 100.25);
  EXPECT_EQ(at<double>(g, 28), 360.5);
  EXPECT_EQ(at<IpAddr>(g, 36), ip("10.0.0.7"));

  SourceRecord const s(sk("10.1.1.1", "239.1.1.1", "Ethernet1"), 5.5, 9.75);
  // With a source address in front the key is 16 bytes long, so both times follow at multiples of
  // 8.
  EXPECT_EQ(at<SrcGrpIntfKey>(s, 0), s.key());
  EXPECT_EQ(at<double>(s, 16), 5.5);
  EXPECT_EQ(at<double>(s, 24), 9.75);

  QuerierStatisticsRecord const q = sampleQuerier();
  EXPECT_EQ(at<IntfId>(q, 0), intf("Vlan10"));
  EXPECT_EQ(at<uint32_t>(q, 8), 2u);
  EXPECT_EQ(at<uint32_t>(q, 12), 3u);
  EXPECT_EQ(at<double>(q, 16), 1.5);
  // The value needs more than 32 bits, so a counter cut to its low word would read 2 here.
  EXPECT_EQ(at<uint64_t>(q, 24), 0x100000002ull);
  EXPECT_EQ(at<uint64_t>(q, 32), 7u);
  EXPECT_EQ(at<IpAddr>(q, 40), ip("10.0.0.1"));
  EXPECT_EQ(at<uint32_t>(q, 44), 2u);
  EXPECT_EQ(at<double>(q, 48), 125.0);
  EXPECT_EQ(at<double>(q, 56), 10.0);
  EXPECT_EQ(at<double>(q, 64), 31.25);
  EXPECT_EQ(at<double>(q, 72), 1000.5);
  EXPECT_EQ(at<double>(q, 80), kInf);

  IgmpPacketStatisticsRecord const p = samplePackets();
  EXPECT_EQ(at<IntfId>(p, 0), intf("Ethernet2"));
  // The sample numbers its counters 1 to 15 in field order, so two swapped fields would show. The
  // last one, i = 14, lies at 8 + 56 = 64 and holds 15.
  for (uint32_t i = 0; i < 15; ++i) EXPECT_EQ(at<uint32_t>(p, 8 + 4 * i), i + 1) << "counter " << i;
}

// What the table templates ask of a record: its key in place as its first
// bytes (they hash and compare it there), a record made from a key alone, and
// the type name the slot header records.
template <typename Record, typename Key>
void expectTableValue(Record const& record, char const* name) {
  using Ops = Quipu::Ops<Key, Record>;
  // Compares addresses, not values: the key must be the record's own first member and not a copy.
  EXPECT_EQ(static_cast<void const*>(&Ops::keyOf(record)), static_cast<void const*>(&record)) << name;
  EXPECT_EQ(Ops::hash(record.key()), record.key().hash()) << name;
  // A record built from a key has to give the same key back.
  EXPECT_EQ(Record(record.key()).key(), record.key()) << name;
  EXPECT_EQ(Quipu::valueTypeName<Record>(), name);
}

TEST(StatusRecordsTest, RecordsAreTableValues) {
  expectTableValue<GroupRecord, GroupIntfKey>(sampleGroup(), "Igmp::Quipu::GroupRecord");
  // The empty braces stand for a default interface, so this key is real through its two addresses
  // alone.
  expectTableValue<SourceRecord, SrcGrpIntfKey>(SourceRecord(SrcGrpIntfKey(ip("1.1.1.1"), ip("239.0.0.1"), {})),
                                                "Igmp::Quipu::SourceRecord");
  expectTableValue<QuerierStatisticsRecord, IntfId>(sampleQuerier(), "Igmp::Quipu::QuerierStatisticsRecord");
  expectTableValue<IgmpPacketStatisticsRecord, IntfId>(samplePackets(), "Igmp::Quipu::IgmpPacketStatisticsRecord");
  // A record made from a key alone has the defaults after it.
  GroupRecord const fromKey(sampleGroup().key());
  // Naming include mode and version 3 outright shows that the key constructor fills in the
  // defaults and not zeros.
  EXPECT_EQ(fromKey, GroupRecord(sampleGroup().key(), Gmp::Igmp::filterModeInclude, Gmp::Igmp::igmpVersion3));
}

TEST(StatusRecordsTest, DefaultsStandForAMissingEntry) {
  // The not operator is how callers recognise the answer for an absent entry, so it must hold for
  // the default record and fail as soon as any field differs.
  GroupRecord const g;
  EXPECT_TRUE(!g);
  EXPECT_TRUE(!g.key());
  EXPECT_EQ(g.filterMode(), Gmp::Igmp::filterModeInclude);
  EXPECT_EQ(g.compatibilityMode(), Gmp::Igmp::igmpVersion3);
  EXPECT_EQ(g.creationTime(), 0.0);
  EXPECT_EQ(g.expiryTime(), 0.0);
  EXPECT_TRUE(g.lastReporter().isZero());
  // A record built from the default key alone is the default record.
  EXPECT_EQ(GroupRecord(GroupIntfKey()), g);
  // Every field zero is not the default: filter mode and version differ.
  GroupRecord const zeros(GroupIntfKey(), IgmpFilterMode(0), IgmpVersion(0));
  // The default key is not enough to make a record count as absent; the other fields are looked at
  // too.
  EXPECT_FALSE(!zeros);
  EXPECT_NE(zeros, g);

  EXPECT_TRUE(!SourceRecord());
  EXPECT_TRUE(!QuerierStatisticsRecord());
  EXPECT_TRUE(!IgmpPacketStatisticsRecord());
  EXPECT_EQ(QuerierStatisticsRecord().key(), IntfId(String("")));
  EXPECT_EQ(QuerierStatisticsRecord(IntfId()), QuerierStatisticsRecord());
  EXPECT_EQ(IgmpPacketStatisticsRecord(IntfId()), IgmpPacketStatisticsRecord());
  // The key alone leaves every other field at its default: the same text as
  // the default record's but for the key.
  auto keyed = [](std::string t, std::string const& name) { return t.replace(t.find("'key': ''"), 9, name); };
  QuerierStatisticsRecord const fresh(intf("Ethernet1"));
  EXPECT_FALSE(!fresh);
  // The lambda swaps the nine characters of the empty key in the default text for the given key.
  // Equal texts then mean that every other printed field has its default, without listing the
  // fields here.
  EXPECT_EQ(text(fresh), keyed(text(QuerierStatisticsRecord()), "'key': 'Ethernet1'"));
  IgmpPacketStatisticsRecord const counters(intf("Ethernet1"));
  EXPECT_FALSE(!counters);
  EXPECT_EQ(text(counters), keyed(text(IgmpPacketStatisticsRecord()), "'key': 'Ethernet1'"));
}

TEST(StatusRecordsTest, DerivedAttributesAreComputedOnRead) {
  QuerierStatisticsRecord q(intf("Ethernet1"));
  q.robustnessIs(2);
  q.queryIntervalIs(125.0);
  q.queryResponseIntervalIs(10.0);
  // Robustness times query interval plus response interval: 2 * 125 + 10 = 260. The other-querier
  // interval adds only half the response interval: 2 * 125 + 5 = 255.
  EXPECT_EQ(q.groupMembershipInterval(), 260.0);
  EXPECT_EQ(q.olderHostPresentInterval(), 260.0);
  EXPECT_EQ(q.otherQuerierPresentInterval(), 255.0);
  // The robustness is converted exactly, even at its largest value.
  q.robustnessIs(0xffffffffu);
  // An interval of 1 and a response of 0 leave the converted robustness as the whole result.
  // Single precision would round it to 4294967296, and a signed conversion would make it -1.
  q.queryIntervalIs(1.0);
  q.queryResponseIntervalIs(0.0);
  EXPECT_EQ(q.groupMembershipInterval(), 4294967295.0);
  // Not stored: the text form and equality ignore them.
  EXPECT_EQ(text(q).find("Interval': 4294967295"), std::string::npos);

  IgmpPacketStatisticsRecord p(intf("Ethernet1"));
  p.v1QueriesSentIs(0xffffffffu);
  p.v2QueriesSentIs(1);
  p.v3QueriesSentIs(0);
  // The sum 4294967295 + 1 + 0 is 2^32, which is 0 in 32 bits; with 5 added in the third counter
  // it becomes 5.
  EXPECT_EQ(p.totalGeneralQueriesSent(), 0u);  // wraps like the counters
  p.v3QueriesSentIs(5);
  EXPECT_EQ(p.totalGeneralQueriesSent(), 5u);
}

TEST(StatusRecordsTest, EqualityComparesEveryStoredFieldAndNaNIsNeverEqual) {
  GroupRecord const g = sampleGroup();
  GroupIntfKey const k = g.key();
  // Each entry differs from the sample in exactly one field, in field order, so a comparison that
  // skipped a field would let its entry pass as equal.
  std::vector<GroupRecord> const changed = {
      GroupRecord(GroupIntfKey(k.grp(), intf("Ethernet5")), g.filterMode(), g.compatibilityMode(), g.creationTime(),
                  g.expiryTime(), g.lastReporter()),
      GroupRecord(k, Gmp::Igmp::filterModeInclude, g.compatibilityMode(), g.creationTime(), g.expiryTime(),
                  g.lastReporter()),
      GroupRecord(k, g.filterMode(), Gmp::Igmp::igmpVersion3, g.creationTime(), g.expiryTime(), g.lastReporter()),
      GroupRecord(k, g.filterMode(), g.compatibilityMode(), 0.0, g.expiryTime(), g.lastReporter()),
      GroupRecord(k, g.filterMode(), g.compatibilityMode(), g.creationTime(), kInf, g.lastReporter()),
      GroupRecord(k, g.filterMode(), g.compatibilityMode(), g.creationTime(), g.expiryTime(), ip("10.0.0.8")),
  };
  for (GroupRecord const& other : changed) {
    // Both operators are asked, so that they cannot disagree.
    EXPECT_TRUE(other != g) << text(other);
    EXPECT_FALSE(other == g) << text(other);
  }
  EXPECT_EQ(sampleGroup(), g);

  GroupRecord const nan(k, g.filterMode(), g.compatibilityMode(), kNaN, g.expiryTime(), g.lastReporter());
  // Comparing the record with itself rules out a shortcut by address or by raw bytes, either of
  // which would call it equal.
  EXPECT_FALSE(nan == nan);
  EXPECT_TRUE(nan != nan);
  SourceRecord const s1(SrcGrpIntfKey(), 0.0, kNaN), s2(SrcGrpIntfKey(), 0.0, kNaN);
  EXPECT_FALSE(s1 == s2);
  EXPECT_FALSE(s1 == s1);
  EXPECT_FALSE(!s1);  // nor is it the default record

  // Each stored field of the statistics records takes part.
  QuerierStatisticsRecord const q = sampleQuerier();
  EXPECT_EQ(sampleQuerier(), q);
  // The key has its own check because the loop below starts from a copy of q and changes only the
  // fields behind the key.
  EXPECT_NE(QuerierStatisticsRecord(intf("Vlan11")), QuerierStatisticsRecord(intf("Vlan10")));
  // One pass for each field after the key, always from a fresh copy so that a single field
  // differs. A pass without a matching case would leave the copy equal to q and fail, so the bound
  // and the cases must grow together.
  for (int field = 1; field <= 12; ++field) {
    QuerierStatisticsRecord other = q;
    switch (field) {
      case 1: other.stateIs(Gmp::Igmp::QuerierStatus::querierStateQuerier); break;
      case 2: other.querierVersionIs(Gmp::Igmp::igmpVersion2); break;
      case 3: other.creationTimeIs(2.5); break;
      // The sample holds 0x100000002, so the low words are both 2 and a comparison cut to 32 bits
      // would miss the change.
      case 4: other.joinsIs(0x200000002ull); break;  // differs in the high word only
      case 5: other.groupsIs(8); break;
      case 6: other.electedQuerierAddrIs(ip("10.0.0.2")); break;
      case 7: other.robustnessIs(3); break;
      case 8: other.queryIntervalIs(60.0); break;
      case 9: other.queryResponseIntervalIs(5.0); break;
      case 10: other.startupQueryIntervalIs(kNaN); break;
      case 11: other.generalQueryExpiryTimeIs(0.0); break;
      // The sample holds plus infinity, so here the sign alone makes the difference.
      case 12: other.otherQuerierExpiryTimeIs(-kInf); break;
    }
    EXPECT_NE(other, q) << "field " << field;
  }
  IgmpPacketStatisticsRecord const p = samplePackets();
  EXPECT_EQ(samplePackets(), p);
  IgmpPacketStatisticsRecord other = p;
  // The last counter and then the first are changed, the two ends of the run.
  other.mcastBoundaryPktReceivedIs(0);
  EXPECT_NE(other, p);
  // Restored from p first, so that the next change stands alone.
  other = p;
  other.v1QueriesSentIs(0);
  EXPECT_NE(other, p);
}

TEST(StatusRecordsTest, TextFormsAreExactAndReadBack) {
  EXPECT_EQ(text(sampleGroup()),
            "Value('Igmp::Quipu::GroupRecord', ** {'key': Value('Igmp::Quipu::GroupIntfKey', ** {'grp': '239.1.2.3', "
            "'intfId': 'Ethernet4'}), 'filterMode': 'filterModeExclude', 'compatibilityMode': 'igmpVersion2', "
            "'creationTime': 100.25, 'expiryTime': 360.5, 'lastReporter': '10.0.0.7'})");
  SourceRecord const s = sampleSource();
  EXPECT_EQ(text(s),
            "Value('Igmp::Quipu::SourceRecord', ** {'key': Value('Igmp::Quipu::SrcGrpIntfKey', ** {'src': '10.1.1.1', "
            "'grp': '239.1.1.1', 'intfId': 'Ethernet1'}), 'creationTime': 12.5, 'expiryTime': inf})");
  // Whole doubles print without a decimal point (125, 10), infinity prints as inf, and the joins
  // print in full as 2^32 + 2 = 4294967298.
  EXPECT_EQ(text(sampleQuerier()),
            "Value('Igmp::Quipu::QuerierStatisticsRecord', ** {'key': 'Vlan10', 'state': 'querierStateNonQuerier', "
            "'querierVersion': 'igmpVersion3', 'creationTime': 1.5, 'joins': 4294967298, 'groups': 7, "
            "'electedQuerierAddr': '10.0.0.1', 'robustness': 2, 'queryInterval': 125, 'queryResponseInterval': 10, "
            "'startupQueryInterval': 31.25, 'generalQueryExpiryTime': 1000.5, 'otherQuerierExpiryTime': inf})");
  EXPECT_EQ(text(samplePackets()),
            "Value('Igmp::Quipu::IgmpPacketStatisticsRecord', ** {'key': 'Ethernet2', 'v1QueriesSent': 1, "
            "'v2QueriesSent': 2, 'v3QueriesSent': 3, 'v3GSQueriesSent': 4, 'v3GSSQueriesSent': 5, "
            "'v1QueriesReceived': 6, 'v2QueriesReceived': 7, 'v3QueriesReceived': 8, 'v1ReportReceived': 9, "
            "'v2ReportReceived': 10, 'v2LeaveReceived': 11, 'v3ReportReceived': 12, 'errorPacketReceived': 13, "
            "'otherPacketReceived': 14, 'mcastBoundaryPktReceived': 15})");

  // Every text reads back to an equal record, defaults and extremes included.
  EXPECT_EQ(readBack<GroupRecord>(text(sampleGroup())), sampleGroup());
  EXPECT_EQ(readBack<GroupRecord>(text(GroupRecord())), GroupRecord());
  // Minus zero equals zero, so the comparison holds whichever sign is read back; 1e300 tests a
  // large exponent.
  GroupRecord const odd(GroupIntfKey(), IgmpFilterMode(7), IgmpVersion(9), -0.0, 1e300, ip("255.255.255.255"));
  EXPECT_EQ(readBack<GroupRecord>(text(odd)), odd);  // numbers without an enumerator stay numbers
  EXPECT_EQ(readBack<SourceRecord>(text(s)), s);
  EXPECT_EQ(readBack<QuerierStatisticsRecord>(text(sampleQuerier())), sampleQuerier());
  QuerierStatisticsRecord big(intf("Ethernet1/2/3.4"));
  // The largest 64-bit value cannot be held exactly by a double, so a reader that went through one
  // would return another number.
  big.joinsIs(std::numeric_limits<uint64_t>::max());
  // 0.1 has no exact binary form: the text must carry enough digits to lead back to the very same
  // double.
  big.creationTimeIs(0.1);
  EXPECT_EQ(readBack<QuerierStatisticsRecord>(text(big)), big);
  EXPECT_EQ(readBack<IgmpPacketStatisticsRecord>(text(samplePackets())), samplePackets());
  EXPECT_EQ(readBack<IgmpPacketStatisticsRecord>(text(IgmpPacketStatisticsRecord())), IgmpPacketStatisticsRecord());

  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), text(s));
}

// Every instantiation has the same function type, which lets one table of cases mix the four
// record types. The value is discarded, as only the exception matters.
template <typename T>
void parseAs(std::string const& input) {
  String const t(input);
  String::IteratorConst it = t.begin();
  T const value(it, t.end());
  (void)value;
}

TEST(StatusRecordsTest, ParseErrorsNameTheField) {
  struct Case {
    std::string input;
    void (*parse)(std::string const&);
    std::string startsWith;  // of the error text
  };
  // Replaces the first match only, so the searched text must be specific enough to hit the
  // intended field. If it is not found, the expectation fails and replace then throws
  // out_of_range.
  auto replaced = [](std::string t, std::string const& from, std::string const& to) {
    size_t const at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  auto* const group = &parseAs<GroupRecord>;
  auto* const source = &parseAs<SourceRecord>;
  auto* const querier = &parseAs<QuerierStatisticsRecord>;
  auto* const packets = &parseAs<IgmpPacketStatisticsRecord>;
  std::string const g = text(sampleGroup());
  std::string const q = text(sampleQuerier());
  std::string const p = text(samplePackets());
  // The default record prints its expiry time as 0, which the case that puts 'never' there relies
  // on.
  std::string const src = text(SourceRecord());
  // A record puts the field's name in front of the error from below, so a bad group inside the key
  // reads "key: grp: ". Wrong fixed text between fields is reported as what was expected instead.
  // Numbers are checked against their type: joins refuse -1, and robustness refuses 4294967296,
  // one more than 32 bits can hold.
  Case const cases[] = {
      // The filter mode is no enumerator; the broken field after it is never reached.
      {replaced(replaced(g, "'filterModeExclude'", "'sometimes'"), "'10.0.0.7'", "'x'"), group, "filterMode: "},
      {replaced(g, "'grp': '239.1.2.3'", "'grp': 'nonsense'"), group, "key: grp: "},
      {replaced(g, "'igmpVersion2'", "'igmpVersion9'"), group, "compatibilityMode: "},
      {replaced(g, "100.25", "soon"), group, "creationTime: "},
      {replaced(g, "'10.0.0.7'", "'10.0.0.7.1'"), group, "lastReporter: "},
      {replaced(g, ", 'expiryTime'", ", 'expiry'"), group, "expected ', 'expiryTime': '"},
      {replaced(g, "GroupRecord", "SourceRecord"), group, "expected 'Value('Igmp::Quipu::GroupRecord"},
      {g.substr(0, g.size() - 1), group, "expected '})'"},
      {replaced(src, "SrcGrpIntfKey", "GroupIntfKey"), source, "key: expected 'Value('Igmp::Quipu::SrcGrpIntfKey"},
      {replaced(src, "'expiryTime': 0", "'expiryTime': 'never'"), source, "expiryTime: "},
      {replaced(q, "'querierStateNonQuerier'", "'lonely'"), querier, "state: "},
      {replaced(q, "4294967298", "-1"), querier, "joins: "},
      {replaced(q, "'robustness': 2", "'robustness': 4294967296"), querier, "robustness: "},
      {replaced(q, "'key': 'Vlan10'", "'key': 'Vlan'"), querier, "key: "},
      {replaced(p, "'v2LeaveReceived': 11", "'v2LeaveReceived': eleven"), packets, "v2LeaveReceived: "},
  };
  for (auto const& c : cases) {
    std::string const e = errorText<Qel::RangeException>([&] { c.parse(c.input); });
    // Only the start of the message is compared, so the wording after the field name stays free; a
    // shorter message would fail too.
    EXPECT_EQ(e.substr(0, c.startsWith.size()), c.startsWith) << c.input << "\n -> " << e;
  }
}

}  // namespace
