// Damaged shared memory met by the show commands: tables written by a real
// writer, read through reader-mode tables of a second set of entities
// under the same names, with a slot of the file damaged on the way. The walk
// ends (or the lookup gives the default record), what was read is printed,
// the output says it is partial and render raises; the reader tables stay
// attached and no corruption marker is left for the writer.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "Quipu/QuipuWriter.h"
#include "Quipu/RootPath.h"
#include "Quipu/SlotTable.h"
#include "ShowFixture.h"
#include "support/TempDir.h"

namespace ShowTest {
namespace {

using Quipu::QuipuType;

constexpr unsigned kSize = 1u << 12;

// The entities of one side, parented under a root named "igmp", so that the
// writer's and the reader's tables have the same paths.
struct Side {
  Qel::Ptr<Root> root{new Root("igmp")};
  World w;
  explicit Side(QuipuType mode) {
    w.gmp->parentIs(root.ptr());
    w.igmp->parentIs(root.ptr());
    w.gmp->membership.init(mode, false, kSize);
    w.gmp->intfStatus.init(mode, false, kSize);
    w.igmp->groupRecord.init(mode, false, kSize);
    w.igmp->sourceRecord.init(mode, false, kSize);
  }
  ~Side() {
    if (w.gmp->membership.mode() == QuipuType::writer) {
      w.gmp->membership.cleanupAndDetach();
      w.gmp->intfStatus.cleanupAndDetach();
      w.igmp->groupRecord.cleanupAndDetach();
      w.igmp->sourceRecord.cleanupAndDetach();
    }
    w.gmp->parentIs(nullptr);
    w.igmp->parentIs(nullptr);
  }
};

// Flips a bit of the hash stored with `key`'s slot in the writer's slot
// file: readers meeting that slot find it damaged.
template <typename Table>
void damage(Table& writerTable, typename Table::KeyType const& key) {
  using Writer = typename Table::SharedWriter;
  using Slots = Quipu::SlotTable<typename Table::ValueType>;
  auto* const writer = dynamic_cast<Writer*>(writerTable.impl());
  ASSERT_TRUE(writer);
  uint32_t const hash = Table::OpsType::hash(key);
  Quipu::SlotLink* prev = nullptr;
  Quipu::SlotLink* curr = nullptr;
  ASSERT_TRUE(writer->hashMap().find(key, writer->hashMap().bucketOf(hash), &prev, &curr, hash));
  uint32_t const s = prev->ref;
  uint32_t const rhash = writer->slotTable().slots()[s]->rhash ^ 0x10u;
  int const fd = ::open((writerTable.rootPath() + "/slots").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, &rhash, sizeof rhash, off_t(Slots::headerSize + uint64_t(s) * Slots::slotSize + 12)),
            ssize_t(sizeof rhash));
  ::close(fd);
}

struct Corruption : SharedTablesFixture {

  static std::string group(int i) { return "239.0.0." + std::to_string(i); }
  static void publish(World& w) {
    for (int i = 1; i <= 6; ++i) {
      w.member("", group(i).c_str(), "Ethernet1", GmpQ::filterModeExclude);
      w.group(group(i).c_str(), "Ethernet1", Gmp::Igmp::filterModeInclude, kNow, 0, "10.0.0.2");
    }
  }
  // The groups of the membership table in the order a reader walks it.
  static std::vector<std::string> walkOrder(GmpQ::MembershipTable const& t) {
    std::vector<std::string> out;
    GmpQ::MembershipValue v;
    Quipu::IterHint hint;
    for (bool more = t.impl()->first(v, hint); more; more = t.impl()->next(v.key(), v, hint)) {
      out.push_back(v.key().grp().stringValue());
    }
    return out;
  }
  static std::vector<std::string> listed(Rendered const& r) {
    std::vector<std::string> out;
    Json const json = r.json();
    for (auto const& g : json["groupList"]) out.push_back(g["groupAddress"].get<std::string>());
    return out;
  }
  bool markerLeft() const {
    for (char const* table : {"gmpStatus/membership", "quipuStatus/groupRecord"}) {
      if (::access((dir.path() + "/igmp/" + table + "/corruption-detected").c_str(), F_OK) == 0) return true;
    }
    return false;
  }
};

TEST_F(Corruption, AWalkEndsAtTheDamageAndTheOutputSaysSo) {
  struct Case {
    char const* what;
    int at;  // the damaged membership entry, in walk order from 0
  };
  for (Case const& c : {Case{"at the first entry", 0}, Case{"at the fourth entry", 3}}) {
    SCOPED_TRACE(c.what);
    Side writer(QuipuType::writer);
    publish(writer.w);
    Side reader(QuipuType::reader);
    ASSERT_EQ(reader.w.gmp->membership.mountStatus(), 1u);
    std::vector<std::string> const order = walkOrder(reader.w.gmp->membership);
    ASSERT_EQ(order.size(), 6u);
    damage(writer.w.gmp->membership, GmpQ::RouteIntfKey(IpGenAddr(), gen(order[size_t(c.at)].c_str()), intf("Ethernet1")));

    std::vector<std::string> before(order.begin(), order.begin() + c.at);
    std::sort(before.begin(), before.end());
    auto groups = reader.w.groupsShow();
    Rendered const json =
        capture([&](uint32_t fd) { groups->render(fd, cliprint::formatJson, false, IntfId(), IpAddr()); });
    EXPECT_EQ(listed(json), before);
    EXPECT_EQ(json.json()["partial"], true);
    std::string const reason = json.json()["partialReason"];
    EXPECT_EQ(reason.rfind("table igmp/gmpStatus/membership is damaged: Dovra::CorruptionDetectedException(", 0), 0u)
        << reason;
    EXPECT_EQ(json.raised, "IgmpCapiModel::PartialOutputException(\"" + reason + "\")");

    Rendered const text =
        capture([&](uint32_t fd) { groups->render(fd, cliprint::formatText, false, IntfId(), IpAddr()); });
    EXPECT_EQ(text.text.substr(text.text.find("% Output")), "% Output is partial: " + reason + "\n");
    EXPECT_EQ(std::count(text.text.begin(), text.text.end(), '\n'), 4 + c.at + 1) << text.text;

    auto membership = reader.w.membershipShow();
    Rendered const members =
        capture([&](uint32_t fd) { membership->render(fd, cliprint::formatJson, IntfId(), IpGenAddr()); });
    EXPECT_EQ(members.json()["members"].size(), c.at == 0 ? 0u : 1u);
    EXPECT_EQ(members.json()["partialReason"], reason);

    // The show told nobody: the table is still attached, no marker waits for
    // the writer.
    EXPECT_EQ(reader.w.gmp->membership.mountStatus(), 1u);
    EXPECT_FALSE(markerLeft());
  }
}

TEST_F(Corruption, ADamagedLookupSkipsItsEntry) {
  Side writer(QuipuType::writer);
  publish(writer.w);
  Side reader(QuipuType::reader);
  damage(writer.w.igmp->groupRecord, IgmpQuipu::GroupIntfKey(ip("239.0.0.5"), intf("Ethernet1")));
  auto groups = reader.w.groupsShow();
  Rendered const json =
      capture([&](uint32_t fd) { groups->render(fd, cliprint::formatJson, false, IntfId(), IpAddr()); });
  std::vector<std::string> const shown = listed(json);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "239.0.0.5"), 0);
  EXPECT_FALSE(shown.empty()) << "the other groups are still read";
  std::string const reason = json.json()["partialReason"];
  EXPECT_EQ(reason.rfind("table igmp/quipuStatus/groupRecord is damaged: ", 0), 0u) << reason;
  EXPECT_NE(json.raised, "");
  EXPECT_EQ(reader.w.igmp->groupRecord.mountStatus(), 1u);
  EXPECT_FALSE(markerLeft());
}

}  // namespace
}  // namespace ShowTest
