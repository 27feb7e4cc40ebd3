// Numbers at the edges of their fields' ranges, published by igmp-publish
// and shown by igmp-show in text and JSON (parsed back): 32-bit counts print
// as the unsigned numbers they are, seconds too long for a 32-bit count keep
// their columns, infinities and NaNs print as words in text and as null in
// JSON, and the interface's timers follow their own rules (a timer of 0 or
// +infinity is not shown).
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ToolProcess.h"

namespace ToolsTest {
namespace {

using Json = nlohmann::json;

constexpr double kLargest = std::numeric_limits<double>::max();
// 2^32 + 5 seconds, and 100000 days: past a 32-bit count, past the days a
// time column holds.
constexpr double kPast32 = 4294967296.0 + 5;
constexpr double kDays100k = 100000 * 86400.0;

// One value of the interface command: the field set (in the querier
// configuration or the querier record), the line it prints (nullopt: no
// line) and its JSON member (nullopt: absent).
struct InterfaceCase {
  char const* where;  // "config" or "record"
  char const* field;
  Json value;
  char const* key;  // the JSON member
  std::optional<std::string> line;
  std::optional<Json> json;
};

std::vector<InterfaceCase> interfaceCases() {
  Json const null;
  char const* const qi = "  IGMP query interval: ";
  char const* const mrt = "  IGMP max query response time: ";
  char const* const lmqi = "  Last member query response interval: ";
  char const* const sqi = "  Startup query interval: ";
  char const* const gq = "  General query timer expiry: ";
  char const* const oq = "  Other querier present timer expiry: ";
  auto s = [](char const* a, std::string const& b) { return std::string(a) + b; };
  return {
      {"config", "queryInterval", 0, "igmpQueryInterval", s(qi, "0 seconds"), 0},
      {"config", "queryInterval", 4294967295.0, "igmpQueryInterval", s(qi, "4294967295 seconds"), 4294967295u},
      {"config", "queryInterval", kLargest, "igmpQueryInterval", s(qi, "4294967295 seconds"), 4294967295u},
      {"config", "queryInterval", "inf", "igmpQueryInterval", s(qi, "4294967295 seconds"), 4294967295u},
      {"config", "queryInterval", "nan", "igmpQueryInterval", s(qi, "0 seconds"), 0},
      {"config", "maxResponseTime", 0, "maxQueryResponse", s(mrt, "0 deciseconds"), 0},
      {"config", "maxResponseTime", kLargest, "maxQueryResponse", s(mrt, "inf deciseconds"), null},
      {"config", "maxResponseTime", "inf", "maxQueryResponse", s(mrt, "inf deciseconds"), null},
      {"config", "maxResponseTime", "nan", "maxQueryResponse", s(mrt, "nan deciseconds"), null},
      {"config", "lastMemberQueryInterval", 0, "lastMemberQueryResponseInterval", s(lmqi, "0 deciseconds"), 0},
      {"config", "lastMemberQueryInterval", kLargest, "lastMemberQueryResponseInterval", s(lmqi, "inf deciseconds"),
       kLargest},
      {"config", "lastMemberQueryInterval", "inf", "lastMemberQueryResponseInterval", s(lmqi, "inf deciseconds"),
       null},
      {"config", "lastMemberQueryInterval", "nan", "lastMemberQueryResponseInterval", s(lmqi, "nan deciseconds"),
       null},
      {"config", "lastMemberQueryCount", 0, "lastMemberQueryResponseCount", "  Last member query response count: 0",
       0},
      {"config", "lastMemberQueryCount", 4294967295u, "lastMemberQueryResponseCount",
       "  Last member query response count: 4294967295", 4294967295u},
      {"config", "startupQueryCount", 0, "startupQueryCount", "  Startup query count: 0", 0},
      {"config", "startupQueryCount", 3000000000u, "startupQueryCount", "  Startup query count: 3000000000",
       3000000000u},
      {"config", "startupQueryCount", 4294967295u, "startupQueryCount", "  Startup query count: 4294967295",
       4294967295u},
      {"record", "robustness", 0, "robustness", "  Robustness: 0", 0},
      {"record", "robustness", 4294967295u, "robustness", "  Robustness: 4294967295", 4294967295u},
      {"record", "startupQueryInterval", 0, "startupQueryInterval", s(sqi, "0 deciseconds"), 0},
      {"record", "startupQueryInterval", kLargest, "startupQueryInterval", s(sqi, "inf deciseconds"), kLargest},
      {"record", "startupQueryInterval", "inf", "startupQueryInterval", s(sqi, "inf deciseconds"), null},
      {"record", "startupQueryInterval", "nan", "startupQueryInterval", s(sqi, "nan deciseconds"), null},
      {"record", "generalQueryExpiryTime", 0, "generalQueryExpiryTime", std::nullopt, std::nullopt},
      {"record", "generalQueryExpiryTime", kNow + kPast32, "generalQueryExpiryTime", s(gq, "49710d6h"),
       kNow + kPast32},
      {"record", "generalQueryExpiryTime", kNow + kDays100k, "generalQueryExpiryTime", s(gq, ">99999d"),
       kNow + kDays100k},
      {"record", "generalQueryExpiryTime", kLargest, "generalQueryExpiryTime", s(gq, ">99999d"), kLargest},
      {"record", "generalQueryExpiryTime", -kLargest, "generalQueryExpiryTime", s(gq, "0:00:00"), -kLargest},
      {"record", "generalQueryExpiryTime", "inf", "generalQueryExpiryTime", std::nullopt, std::nullopt},
      {"record", "generalQueryExpiryTime", "-inf", "generalQueryExpiryTime", s(gq, "0:00:00"), null},
      {"record", "generalQueryExpiryTime", "nan", "generalQueryExpiryTime", s(gq, "0:00:00"), null},
      {"record", "otherQuerierExpiryTime", 0, "otherQuerierExpiryTime", std::nullopt, std::nullopt},
      {"record", "otherQuerierExpiryTime", kLargest, "otherQuerierExpiryTime", s(oq, ">99999d"), kLargest},
      {"record", "otherQuerierExpiryTime", "inf", "otherQuerierExpiryTime", std::nullopt, std::nullopt},
      {"record", "otherQuerierExpiryTime", "nan", "otherQuerierExpiryTime", s(oq, "0:00:00"), null},
  };
}

// One group of the groups command (filter mode exclude, so that its expiry
// shows): its creation and expiry times, the Uptime and Expires columns and
// the JSON "uptime" and "expires" (wall-clock seconds).
struct GroupCase {
  Json creation;
  Json expiry;
  char const* uptime;
  char const* expires;
  Json uptimeJson;
  Json expiresJson;
};

std::vector<GroupCase> groupCases() {
  Json const null;
  double const wall = kUtcNow - kNow;  // wall(t) = t + wall on the pinned clocks
  return {
      {kNow, kNow + 260, "0:00:00", "0:04:20", kUtcNow, kUtcNow + 260},
      {0, 0, "0:16:40", "0:00:00", wall, wall},
      {kNow - kPast32, kNow + kPast32, "49710d6h", "49710d6h", kUtcNow - kPast32, kUtcNow + kPast32},
      {kNow - kDays100k, kNow + kDays100k, ">99999d", ">99999d", kUtcNow - kDays100k, kUtcNow + kDays100k},
      {-kLargest, kLargest, ">99999d", ">99999d", -kLargest, kLargest},
      {kLargest, -kLargest, "0:00:00", "0:00:00", kLargest, -kLargest},
      {"-inf", "inf", ">99999d", "never", null, 0},
      {"inf", "-inf", "0:00:00", "0:00:00", null, null},
      {"nan", "nan", "0:00:00", "0:00:00", null, null},
  };
}

std::string intfName(size_t i) { return "Ethernet" + std::to_string(i + 1); }
std::string groupAddress(size_t i) { return "239.0.0." + std::to_string(i + 1); }

// Every case on an interface (or a group) of its own.
Json scenario(std::vector<InterfaceCase> const& intfs, std::vector<GroupCase> const& groups) {
  Json doc;
  for (size_t i = 0; i < intfs.size(); ++i) {
    std::string const name = intfName(i);
    doc["intfStatusTable"].push_back(name);
    doc["igmpIntfStatus"][name] = {{"enabled", true}};
    Json config = Json::object();
    Json record = {{"state", "querierStateQuerier"}, {"electedQuerierAddr", "10.0.0.1"}, {"robustness", 2}};
    (std::string(intfs[i].where) == "config" ? config : record)[intfs[i].field] = intfs[i].value;
    doc["intfConfig"][name] = {{"gmpQuerierConfig", config}};
    doc["querierRecord"][name] = record;
  }
  for (size_t i = 0; i < groups.size(); ++i) {
    doc["membership"].push_back({{"grp", groupAddress(i)}, {"intf", "Ethernet1"}});
    doc["groupRecord"].push_back({{"grp", groupAddress(i)},
                                  {"intf", "Ethernet1"},
                                  {"filterMode", "exclude"},
                                  {"creationTime", groups[i].creation},
                                  {"expiryTime", groups[i].expiry},
                                  {"lastReporter", "10.0.0.2"}});
  }
  return doc;
}

// The lines of one interface's block in the interface command's text.
std::vector<std::string> block(std::string const& text, std::string const& intf) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != ' ') inside = line == intf + " is up";
    if (inside) lines.push_back(line);
  }
  return lines;
}

TEST_F(Programs, NumbersAtTheirLimitsShowInTextAndJson) {
  std::vector<InterfaceCase> const intfs = interfaceCases();
  std::vector<GroupCase> const groups = groupCases();
  std::string const file = scenarioFile(scenario(intfs, groups).dump().c_str(), "limits.json");
  auto const pub = publisher({"--static", "--scenario", file});

  Ran const text = show({"interface"});
  ASSERT_EQ(text.code, 0) << text.err;
  Ran const json = show({"--json", "interface"});
  ASSERT_EQ(json.code, 0) << json.err;
  Json const doc = Json::parse(json.out);
  for (size_t i = 0; i < intfs.size(); ++i) {
    InterfaceCase const& c = intfs[i];
    std::string const name = intfName(i);
    SCOPED_TRACE(name + ": " + c.where + " " + c.field + " " + c.value.dump());
    std::vector<std::string> const lines = block(text.out, name);
    ASSERT_FALSE(lines.empty()) << text.out;
    if (c.line) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), *c.line), lines.end()) << text.out;
    } else {
      // No timer line of this field.
      for (std::string const& line : lines) {
        EXPECT_EQ(line.find(std::string(c.field) == "generalQueryExpiryTime" ? "General query" : "Other querier"),
                  std::string::npos)
            << line;
      }
    }
    Json const& entry = doc["IgmpInterfaces"][name];
    if (c.json) {
      ASSERT_TRUE(entry.contains(c.key)) << entry.dump();
      EXPECT_EQ(entry[c.key], *c.json) << entry.dump();
    } else {
      EXPECT_FALSE(entry.contains(c.key)) << entry.dump();
    }
    // The counts never show a sign.
    for (std::string const& line : lines) EXPECT_EQ(line.find(": -"), std::string::npos) << line;
  }

  Ran const table = show({"groups"});
  ASSERT_EQ(table.code, 0) << table.err;
  Ran const list = show({"--json", "groups"});
  ASSERT_EQ(list.code, 0) << list.err;
  Json const groupList = Json::parse(list.out)["groupList"];
  for (size_t i = 0; i < groups.size(); ++i) {
    GroupCase const& c = groups[i];
    SCOPED_TRACE(groupAddress(i) + ": created " + c.creation.dump() + ", expiring " + c.expiry.dump());
    // Every column where the header puts it.
    char row[128];
    std::snprintf(row, sizeof row, "%-17s%-25s%-10s%-10s%-20s\n", groupAddress(i).c_str(), "Ethernet1", c.uptime,
                  c.expires, "10.0.0.2");
    EXPECT_NE(table.out.find(row), std::string::npos) << table.out;
    Json entry;
    for (Json const& g : groupList) {
      if (g["groupAddress"] == groupAddress(i)) entry = g;
    }
    ASSERT_TRUE(entry.is_object()) << list.out;
    EXPECT_EQ(entry["uptime"], c.uptimeJson) << entry.dump();
    EXPECT_EQ(entry["expires"], c.expiresJson) << entry.dump();
  }
  pub->signal(SIGTERM);
  EXPECT_EQ(pub->wait(10), 0) << pub->err();
}

}  // namespace
}  // namespace ToolsTest
