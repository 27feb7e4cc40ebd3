// The membership show command: golden text and JSON (include and exclude
// sources, a filter mode neither 1 nor 0, the group itself as a source,
// interface names that fill or overflow their column), the filters and
// empty tables.
#include "ShowFixture.h"

namespace ShowTest {
namespace {

// At 25 characters this name is exactly as wide as the Interface column, whose heading plus dashes
// is 9 + 16 = 25, so the group address must follow it with no blank between.
constexpr char const* kFull = "Ethernet16777215/1021/253";              // 25 characters
// Ten characters more than the column holds. The expected row prints the name whole and shifts the
// later columns right by ten instead of cutting it.
constexpr char const* kLong = "Port-Channel16777215/1021/253.16381";    // 35 characters

struct Membership : ShowFixture {
  World w;

  void SetUp() override {
    ShowFixture::SetUp();
    w.member("10.1.1.3", "224.1.1.1", "Ethernet1", GmpQ::filterModeInclude);
    w.member("10.1.1.1", "224.1.1.1", "Ethernet1", GmpQ::filterModeInclude);
    w.member("10.2.2.2", "224.1.1.1", "Ethernet1", GmpQ::filterModeExclude);
    w.member("", "239.1.1.1", "Ethernet1", GmpQ::filterModeExclude);
    w.member("10.1.1.1", "224.1.1.1", "Ethernet2", GmpQ::filterModeInclude);
    // Mode 7 is outside the two named modes, and the golden text puts its source in the exclude
    // column: whatever is not include counts as exclude.
    w.member("10.7.7.7", "239.5.5.5", "Ethernet2", GmpQ::FilterMode(7));
    w.member("10.9.9.9", "224.1.1.1", kFull, GmpQ::filterModeExclude);
    w.member("10.9.9.8", "224.1.1.1", kLong, GmpQ::filterModeInclude);
  }

  // The default interface and group select no filter. Each call builds a new show model, and
  // capture turns an exception into Rendered::raised, so a test has to check that field to notice
  // one.
  Rendered render(uint32_t fmt, IntfId intfId = IntfId(), IpGenAddr grp = IpGenAddr()) {
    auto show = w.membershipShow();
    return capture([&](uint32_t fd) { show->render(fd, fmt, intfId, grp); });
  }
};

std::string const kHeader = "Interface----------------Group Address----IncludeSrc----------ExcludeSrc----------\n";

// One row stands for one source. kHeader has to be defined above this line, because both strings
// are built at start-up in the order they appear in the file.
std::string const kText = kHeader + golden(R"(
Ethernet1                224.1.1.1        10.1.1.1                                |
Ethernet1                224.1.1.1        10.1.1.3                                |
Ethernet1                224.1.1.1                            10.2.2.2            |
Ethernet1                239.1.1.1                            0.0.0.0             |
Ethernet2                224.1.1.1        10.1.1.1                                |
Ethernet2                239.5.5.5                            10.7.7.7            |
Ethernet16777215/1021/253224.1.1.1                            10.9.9.9            |
Port-Channel16777215/1021/253.16381224.1.1.1        10.9.9.8                                |
)");

// JSON gathers the sources by interface and group: the first three text rows become one object
// with two includes and one exclude. A side without sources is an empty list, not a missing
// member.
char const* const kJson = R"({"members": {
  "Ethernet1": {"groupList": [
    {"interfaceName": "Ethernet1", "groupAddress": "224.1.1.1", "includeSrcs": ["10.1.1.1", "10.1.1.3"],
     "excludeSrcs": ["10.2.2.2"]},
    {"interfaceName": "Ethernet1", "groupAddress": "239.1.1.1", "includeSrcs": [], "excludeSrcs": ["0.0.0.0"]}]},
  "Ethernet2": {"groupList": [
    {"interfaceName": "Ethernet2", "groupAddress": "224.1.1.1", "includeSrcs": ["10.1.1.1"], "excludeSrcs": []},
    {"interfaceName": "Ethernet2", "groupAddress": "239.5.5.5", "includeSrcs": [], "excludeSrcs": ["10.7.7.7"]}]},
  "Ethernet16777215/1021/253": {"groupList": [
    {"interfaceName": "Ethernet16777215/1021/253", "groupAddress": "224.1.1.1", "includeSrcs": [],
     "excludeSrcs": ["10.9.9.9"]}]},
  "Port-Channel16777215/1021/253.16381": {"groupList": [
    {"interfaceName": "Port-Channel16777215/1021/253.16381", "groupAddress": "224.1.1.1",
     "includeSrcs": ["10.9.9.8"], "excludeSrcs": []}]}
}})";

TEST_F(Membership, EveryEntryInTextAndJson) {
  Rendered const text = render(cliprint::formatText);
  EXPECT_EQ(text.raised, "");
  EXPECT_EQ(text.text, kText);
  // Parsing makes white space irrelevant, but Json keeps member order, so swapped interfaces or
  // fields would still fail here.
  EXPECT_EQ(render(cliprint::formatJson).json(), Json::parse(kJson));
}

TEST_F(Membership, FiltersByInterfaceAndGroup) {
  struct Case {
    char const* intfName;
    char const* grp;
    std::vector<int> rows;  // lines of kText after the header, from 0
  };
  std::vector<Case> const cases = {
      {"", "0.0.0.0", {0, 1, 2, 3, 4, 5, 6, 7}},
      {"", "224.1.1.1", {0, 1, 2, 4, 6, 7}},
      {"Ethernet2", "0.0.0.0", {4, 5}},
      {"Ethernet1", "239.1.1.1", {3}},
      {"Ethernet2", "239.1.1.1", {}},
      {"Vlan99", "0.0.0.0", {}},
  };
  std::vector<std::string> lines;
  // Cuts kText into rows that keep their newline. The last row must end in one too: otherwise find
  // gives npos, npos + 1 wraps to 0, and the loop would start again at the header without end.
  for (size_t at = kHeader.size(); at < kText.size();) {
    size_t const end = kText.find('\n', at) + 1;
    lines.push_back(kText.substr(at, end - at));
    at = end;
  }
  for (Case const& c : cases) {
    std::string expected = kHeader;
    for (int row : c.rows) expected += lines[size_t(row)];
    EXPECT_EQ(render(cliprint::formatText, intf(c.intfName), gen(c.grp)).text, expected)
        << c.intfName << " " << c.grp;
    Json const json = render(cliprint::formatJson, intf(c.intfName), gen(c.grp)).json();
    // The JSON check only compares emptiness; the text comparison above is what pins which rows
    // survive a filter.
    EXPECT_EQ(json["members"].empty(), c.rows.empty()) << c.intfName << " " << c.grp;
  }
}

// Built on ShowFixture, because Membership would fill its tables in SetUp.
TEST_F(ShowFixture, MembershipOfEmptyTables) {
  World empty;
  auto show = empty.membershipShow();
  Rendered const text = capture([&](uint32_t fd) { show->render(fd, cliprint::formatText, IntfId(), IpGenAddr()); });
  EXPECT_EQ(text.text, "Interface----------------Group Address----IncludeSrc----------ExcludeSrc----------\n");
  EXPECT_EQ(capture([&](uint32_t fd) { show->render(fd, cliprint::formatJson, IntfId(), IpGenAddr()); }).json(),
            Json::parse(R"({"members": {}})"));
}

// Each kept entry is traced at level 8 with its mode, key and addresses.
TEST_F(Membership, KeptEntriesAreTraced) {
  Dovra::Platform::CaptureSink records;
  Dovra::Platform::levelMaskIs("IgmpCapiModel", 1u << 8);
  w.membershipShow()->setup(intf("Ethernet2"), gen("239.5.5.5"));
  // The mask is put back to level 0 alone before the first assertion, so a failing ASSERT cannot
  // leave level 8 on for later tests.
  Dovra::Platform::levelMaskIs("IgmpCapiModel", 1u);
  std::vector<std::string> const texts = records.texts(8);
  // One record comes from entering setup and one from the single entry that passes both filters;
  // the seven rejected entries leave no trace.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "void IgmpCapiModel::ShowIpIgmpMembership::setup(Velto::IntfId, const Velto::IpGenAddr&)");
  EXPECT_EQ(texts[1].rfind(texts[0] + " mode 7 key ", 0), 0u) << texts[1];
  EXPECT_NE(texts[1].find(" intfId Ethernet2 g 239.5.5.5 s 10.7.7.7"), std::string::npos) << texts[1];
}

}  // namespace
}  // namespace ShowTest
