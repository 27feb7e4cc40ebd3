// The keys and records in the tables they are made for: each of the four
// IGMP tables published by a real writer in shared memory takes its records,
// finds each under its key, walks them once each in chain order (reversed
// hash, then key order) and records the record's type name in its slot file.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Dovra/Util.h"
#include "Quipu/RootPath.h"
#include "StatusValues.h"
#include "support/WrittenTable.h"

namespace {

using namespace StatusValues;

template <typename Key, typename Record>
void publishAndReadBack(char const* table, std::vector<Record> const& records) {
  SCOPED_TRACE(table);
  TestSupport::WrittenTable<Key, Record> t(std::string("igmp/status/") + table);
  for (Record const& r : records) t.writer().write(r, true);
  ASSERT_EQ(t.writer().members(), records.size());
  for (Record const& r : records) {
    Record const* const found = t.find(r.key());
    ASSERT_NE(found, nullptr) << r;
    EXPECT_EQ(*found, r);
  }
  EXPECT_EQ(t.find(Key()), nullptr);  // the default key marks a missing entry

  std::vector<Record> const walked = t.walk();
  ASSERT_EQ(walked.size(), records.size());
  EXPECT_TRUE(std::is_sorted(walked.begin(), walked.end(), [](Record const& a, Record const& b) {
    uint32_t const ra = Dovra::Util::reverse(a.key().hash()), rb = Dovra::Util::reverse(b.key().hash());
    return ra != rb ? ra < rb : a.key() < b.key();
  }));
  for (size_t i = 1; i < walked.size(); ++i) EXPECT_NE(walked[i - 1].key(), walked[i].key());

  // The slot file names the record type, as every process opening it checks.
  std::ifstream slots(Quipu::RootPath::baseDirectory() + "/igmp/status/" + table + "/slots", std::ios::binary);
  std::string const bytes((std::istreambuf_iterator<char>(slots)), std::istreambuf_iterator<char>());
  EXPECT_NE(bytes.find(Record::valueTypeName()), std::string::npos);
}

std::string group(int i) { return "239.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }
char const* interface(int i) { return i % 3 == 0 ? "Ethernet1" : i % 3 == 1 ? "Ethernet2/1" : "Vlan100"; }

TEST(StatusTablesTest, EachRecordFillsItsTable) {
  std::vector<GroupRecord> groups = {sampleGroup()};
  std::vector<SourceRecord> sources = {sampleSource()};
  std::vector<QuerierStatisticsRecord> queriers = {sampleQuerier()};
  std::vector<IgmpPacketStatisticsRecord> packets = {samplePackets()};
  for (int i = 0; i < 300; ++i) {
    groups.emplace_back(gk(group(i).c_str(), interface(i)), Gmp::Igmp::filterModeInclude, Gmp::Igmp::igmpVersion3,
                        i * 1.5, kInf, ip("10.0.0.9"));
    // A source equal to its group hashes like its interface: many keys share
    // a hash and are told apart by key order alone.
    sources.emplace_back(sk(group(i).c_str(), group(i).c_str(), "Ethernet1"), 1.0, 2.0);
    sources.emplace_back(sk("10.0.0.1", group(i).c_str(), interface(i)), 1.0, 2.0);
  }
  for (char const* name : {"Ethernet3", "Ethernet4/1", "Vlan1", "Port-Channel5.100"}) {
    QuerierStatisticsRecord q(intf(name));
    q.joinsIs(5);
    queriers.push_back(q);
    IgmpPacketStatisticsRecord p(intf(name));
    p.v2LeaveReceivedIs(3);
    packets.push_back(p);
  }
  publishAndReadBack<GroupIntfKey>("groupRecord", groups);
  publishAndReadBack<SrcGrpIntfKey>("sourceRecord", sources);
  publishAndReadBack<IntfId>("querierStatisticsRecord", queriers);
  publishAndReadBack<IntfId>("packetStatisticsRecord", packets);
}

}  // namespace
