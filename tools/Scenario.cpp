// Reading a scenario file: every member is checked where it stands, and the
// first fault ends the reading with its place ("groupRecord[2].grp") and
// what is wrong. Nothing is published from here.
#include "Scenario.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>

#include "Velto/IpGenAddr.h"

namespace Tools {

namespace {

using Json = nlohmann::json;
using Igmp::Quipu::GroupIntfKey;
using Igmp::Quipu::GroupRecord;
using Igmp::Quipu::QuerierStatisticsRecord;
using Igmp::Quipu::SourceRecord;
using Igmp::Quipu::SrcGrpIntfKey;
namespace GmpQ = Routing::Gmp::Quipu;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The name and value of each enumerator a member accepts.
template <typename E>
using Names = std::initializer_list<std::pair<char const*, E>>;

class Reader {
 public:
  explicit Reader(std::string origin) : origin_(std::move(origin)) {}

  [[noreturn]] void fail(std::string const& where, std::string const& what) const {
    throw ScenarioError(origin_ + ": " + where + ": " + what);
  }

  static std::string shown(Json const& v) {
    std::string text = v.dump();
    return text.size() > 60 ? text.substr(0, 57) + "..." : text;
  }

  // An object whose members are all among `known`.
  void object(Json const& v, std::string const& where, std::initializer_list<char const*> known) const {
    if (!v.is_object()) fail(where, "must be an object, not " + shown(v));
    for (auto const& [key, value] : v.items()) {
      bool found = false;
      for (char const* k : known) found = found || key == k;
      if (!found) fail(where + "." + key, "unknown member");
    }
  }
  void array(Json const& v, std::string const& where) const {
    if (!v.is_array()) fail(where, "must be a list, not " + shown(v));
  }
  // The member, or null when absent.
  static Json const* member(Json const& object, char const* name) {
    auto const it = object.find(name);
    return it == object.end() ? nullptr : &*it;
  }
  Json const& required(Json const& object, std::string const& where, char const* name) const {
    Json const* const v = member(object, name);
    if (!v) fail(where + "." + name, "is missing");
    return *v;
  }

  std::string text(Json const& v, std::string const& where) const {
    if (!v.is_string()) fail(where, "must be a string, not " + shown(v));
    return v.get<std::string>();
  }
  Velto::IpAddr address(Json const& v, std::string const& where) const {
    std::string const t = text(v, where);
    auto const addr = Velto::IpAddr::parse(t);
    if (!addr || t.find('\'') != std::string::npos) fail(where, shown(v) + " is not a dotted-quad address");
    return *addr;
  }
  Velto::IntfId intf(std::string const& name, std::string const& where) const {
    auto const id = Velto::IntfId::parse(name);
    if (!id || name.empty() || name.find('\'') != std::string::npos) {
      fail(where, "\"" + name + "\" is not an interface name");
    }
    return *id;
  }
  Velto::IntfId intf(Json const& v, std::string const& where) const { return intf(text(v, where), where); }
  L3::VrfName vrf(std::string const& name, std::string const& where) const {
    if (name.empty() || name.size() > L3::VrfName::maxLength) {
      fail(where, "\"" + name + "\" is not a VRF name (1 to " + std::to_string(L3::VrfName::maxLength) + " bytes)");
    }
    return L3::VrfName(Qel::String(name));
  }
  bool boolean(Json const& v, std::string const& where) const {
    if (!v.is_boolean()) fail(where, "must be true or false, not " + shown(v));
    return v.get<bool>();
  }
  // An instant of the monotonic clock: a number of seconds, or "inf".
  double time(Json const& v, std::string const& where) const {
    if (v.is_string() && v.get<std::string>() == "inf") return kInf;
    if (!v.is_number()) fail(where, "must be seconds or \"inf\", not " + shown(v));
    return v.get<double>();
  }
  // A length of time in seconds.
  double seconds(Json const& v, std::string const& where) const {
    if (!v.is_number() || v.get<double>() < 0) fail(where, "must be seconds (0 or more), not " + shown(v));
    return v.get<double>();
  }
  uint64_t count(Json const& v, std::string const& where, uint64_t max) const {
    if (!v.is_number_unsigned() || v.get<uint64_t>() > max) {
      fail(where, "must be a whole number from 0 to " + std::to_string(max) + ", not " + shown(v));
    }
    return v.get<uint64_t>();
  }
  template <typename E>
  E enumerator(Json const& v, std::string const& where, Names<E> names) const {
    std::string accepted;
    for (auto const& [name, value] : names) {
      if (v.is_string() && v.get<std::string>() == name) return value;
      accepted += std::string(accepted.empty() ? "" : ", ") + "\"" + name + "\"";
    }
    fail(where, "must be one of " + accepted + ", not " + shown(v));
  }
  Gmp::Igmp::IgmpVersion version(Json const& v, std::string const& where) const {
    if (v.is_number_unsigned() && v.get<uint64_t>() >= 1 && v.get<uint64_t>() <= 3) {
      return Gmp::Igmp::IgmpVersion(v.get<uint32_t>());
    }
    if (v.is_number()) fail(where, "must be 1, 2 or 3, not " + shown(v));
    return enumerator<Gmp::Igmp::IgmpVersion>(
        v, where,
        {{"igmpVersion1", Gmp::Igmp::igmpVersion1},
         {"igmpVersion2", Gmp::Igmp::igmpVersion2},
         {"igmpVersion3", Gmp::Igmp::igmpVersion3}});
  }
  Gmp::Igmp::IgmpFilterMode igmpFilterMode(Json const& v, std::string const& where) const {
    return enumerator<Gmp::Igmp::IgmpFilterMode>(v, where,
                                                 {{"include", Gmp::Igmp::filterModeInclude},
                                                  {"exclude", Gmp::Igmp::filterModeExclude},
                                                  {"filterModeInclude", Gmp::Igmp::filterModeInclude},
                                                  {"filterModeExclude", Gmp::Igmp::filterModeExclude}});
  }
  GmpQ::FilterMode gmpFilterMode(Json const& v, std::string const& where) const {
    return enumerator<GmpQ::FilterMode>(v, where,
                                        {{"include", GmpQ::filterModeInclude},
                                         {"exclude", GmpQ::filterModeExclude},
                                         {"filterModeInclude", GmpQ::filterModeInclude},
                                         {"filterModeExclude", GmpQ::filterModeExclude}});
  }

  // Calls f(element, "name[i]") for each element of the list `name`.
  template <typename F>
  void eachOf(Json const& doc, char const* name, F&& f) const {
    Json const* const list = member(doc, name);
    if (!list) return;
    array(*list, name);
    for (size_t i = 0; i < list->size(); ++i) f((*list)[i], std::string(name) + "[" + std::to_string(i) + "]");
  }
  // Calls f(key, value, "name.key") for each member of the object `name`.
  template <typename F>
  void eachIn(Json const& doc, char const* name, F&& f) const {
    Json const* const object = member(doc, name);
    if (!object) return;
    if (!object->is_object()) fail(name, "must be an object, not " + shown(*object));
    for (auto const& [key, value] : object->items()) f(key, value, std::string(name) + "." + key);
  }

 private:
  std::string origin_;
};

// The querier record's fields by their names in the record.
using QuerierField = std::function<void(Reader const&, QuerierStatisticsRecord&, Json const&, std::string const&)>;
std::vector<std::pair<char const*, QuerierField>> const& querierFields() {
  using Q = QuerierStatisticsRecord;
  using State = Q::QuerierState;
  static std::vector<std::pair<char const*, QuerierField>> const fields = {
      {"state",
       [](Reader const& r, Q& q, Json const& v, std::string const& w) {
         q.stateIs(r.enumerator<State>(v, w,
                                       {{"querierStateInitial", Gmp::Igmp::QuerierStatus::querierStateInitial},
                                        {"querierStateQuerier", Gmp::Igmp::QuerierStatus::querierStateQuerier},
                                        {"querierStateNonQuerier",
                                         Gmp::Igmp::QuerierStatus::querierStateNonQuerier}}));
       }},
      {"querierVersion",
       [](Reader const& r, Q& q, Json const& v, std::string const& w) { q.querierVersionIs(r.version(v, w)); }},
      {"creationTime", [](Reader const& r, Q& q, Json const& v, std::string const& w) { q.creationTimeIs(r.time(v, w)); }},
      {"joins", [](Reader const& r, Q& q, Json const& v, std::string const& w) { q.joinsIs(r.count(v, w, UINT64_MAX)); }},
      {"groups",
       [](Reader const& r, Q& q, Json const& v, std::string const& w) { q.groupsIs(r.count(v, w, UINT64_MAX)); }},
      {"electedQuerierAddr",
       [](Reader const& r, Q& q, Json const& v, std::string const& w) { q.electedQuerierAddrIs(r.address(v, w)); }},
      {"robustness",
       [](Reader const& r, Q& q, Json const& v, std::string const& w) {
         q.robustnessIs(uint32_t(r.count(v, w, UINT32_MAX)));
       }},
      {"queryInterval",
       [](Reader const& r, Q& q, Json const& v, std::string const& w) { q.queryIntervalIs(r.seconds(v, w)); }},
      {"queryResponseInterval",
       [](Reader const& r, Q& q, Json const& v, std::string const& w) { q.queryResponseIntervalIs(r.seconds(v, w)); }},
      {"startupQueryInterval",
       [](Reader const& r, Q& q, Json const& v, std::string const& w) { q.startupQueryIntervalIs(r.seconds(v, w)); }},
      {"generalQueryExpiryTime",
       [](Reader const& r, Q& q, Json const& v, std::string const& w) { q.generalQueryExpiryTimeIs(r.time(v, w)); }},
      {"otherQuerierExpiryTime",
       [](Reader const& r, Q& q, Json const& v, std::string const& w) { q.otherQuerierExpiryTimeIs(r.time(v, w)); }},
  };
  return fields;
}

Scenario read(Reader const& r, Json const& doc) {
  Scenario s;
  r.object(doc, "the document",
           {"membership", "groupRecord", "sourceRecord", "intfStatusTable", "igmpIntfStatus", "intfConfig",
            "querierRecord", "ipStatus", "mfibVrfConfig"});

  r.eachOf(doc, "membership", [&](Json const& m, std::string const& w) {
    r.object(m, w, {"src", "grp", "intf", "filterMode"});
    Json const* const src = Reader::member(m, "src");
    Velto::IpGenAddr const source = src ? Velto::IpGenAddr(r.address(*src, w + ".src")) : Velto::IpGenAddr();
    Velto::IpGenAddr const group(r.address(r.required(m, w, "grp"), w + ".grp"));
    Velto::IntfId const intf = r.intf(r.required(m, w, "intf"), w + ".intf");
    Json const* const mode = Reader::member(m, "filterMode");
    s.membership.emplace_back(GmpQ::RouteIntfKey(source, group, intf),
                              mode ? r.gmpFilterMode(*mode, w + ".filterMode") : GmpQ::filterModeExclude);
  });

  r.eachOf(doc, "groupRecord", [&](Json const& g, std::string const& w) {
    r.object(g, w, {"grp", "intf", "filterMode", "compatibilityMode", "creationTime", "expiryTime", "lastReporter"});
    GroupIntfKey const key(r.address(r.required(g, w, "grp"), w + ".grp"),
                           r.intf(r.required(g, w, "intf"), w + ".intf"));
    GroupRecord const defaults(key);
    auto field = [&](char const* name, auto read, auto fallback) {
      Json const* const v = Reader::member(g, name);
      return v ? read(*v, w + "." + name) : fallback;
    };
    s.groupRecord.emplace_back(
        key,
        field("filterMode", [&](Json const& v, std::string const& at) { return r.igmpFilterMode(v, at); },
              defaults.filterMode()),
        field("compatibilityMode", [&](Json const& v, std::string const& at) { return r.version(v, at); },
              defaults.compatibilityMode()),
        field("creationTime", [&](Json const& v, std::string const& at) { return r.time(v, at); },
              defaults.creationTime()),
        field("expiryTime", [&](Json const& v, std::string const& at) { return r.time(v, at); },
              defaults.expiryTime()),
        field("lastReporter", [&](Json const& v, std::string const& at) { return r.address(v, at); },
              defaults.lastReporter()));
  });

  r.eachOf(doc, "sourceRecord", [&](Json const& v, std::string const& w) {
    r.object(v, w, {"src", "grp", "intf", "creationTime", "expiryTime"});
    SrcGrpIntfKey const key(r.address(r.required(v, w, "src"), w + ".src"),
                            r.address(r.required(v, w, "grp"), w + ".grp"),
                            r.intf(r.required(v, w, "intf"), w + ".intf"));
    Json const* const created = Reader::member(v, "creationTime");
    Json const* const expiry = Reader::member(v, "expiryTime");
    s.sourceRecord.emplace_back(key, created ? r.time(*created, w + ".creationTime") : 0.0,
                                expiry ? r.time(*expiry, w + ".expiryTime") : 0.0);
  });

  r.eachOf(doc, "intfStatusTable",
           [&](Json const& v, std::string const& w) { s.intfStatusTable.push_back(r.intf(v, w)); });

  r.eachIn(doc, "igmpIntfStatus", [&](std::string const& name, Json const& v, std::string const& w) {
    r.object(v, w, {"enabled"});
    Json const* const enabled = Reader::member(v, "enabled");
    s.igmpIntfStatus.emplace_back(r.intf(name, w), enabled ? r.boolean(*enabled, w + ".enabled") : false);
  });

  r.eachIn(doc, "intfConfig", [&](std::string const& name, Json const& v, std::string const& w) {
    r.object(v, w, {"routerAlertConfigOption", "gmpQuerierConfig"});
    Scenario::IntfSettings settings{r.intf(name, w), std::nullopt, std::nullopt};
    if (Json const* const ra = Reader::member(v, "routerAlertConfigOption")) {
      settings.routerAlertConfigOption = r.enumerator<Routing::Igmp::RouterAlertConfigOption>(
          *ra, w + ".routerAlertConfigOption",
          {{"routerAlertMandatory", Routing::Igmp::routerAlertMandatory},
           {"routerAlertOptional", Routing::Igmp::routerAlertOptional},
           {"routerAlertOptionalConnected", Routing::Igmp::routerAlertOptionalConnected}});
    }
    if (Json const* const q = Reader::member(v, "gmpQuerierConfig")) {
      std::string const at = w + ".gmpQuerierConfig";
      r.object(*q, at,
               {"version", "queryInterval", "maxResponseTime", "lastMemberQueryCount", "lastMemberQueryInterval",
                "startupQueryCount"});
      Scenario::QuerierSettings qs;
      if (Json const* f = Reader::member(*q, "version")) qs.version = r.version(*f, at + ".version");
      if (Json const* f = Reader::member(*q, "queryInterval")) qs.queryInterval = r.seconds(*f, at + ".queryInterval");
      if (Json const* f = Reader::member(*q, "maxResponseTime")) {
        qs.maxResponseTime = r.seconds(*f, at + ".maxResponseTime");
      }
      if (Json const* f = Reader::member(*q, "lastMemberQueryCount")) {
        qs.lastMemberQueryCount = uint32_t(r.count(*f, at + ".lastMemberQueryCount", UINT32_MAX));
      }
      if (Json const* f = Reader::member(*q, "lastMemberQueryInterval")) {
        qs.lastMemberQueryInterval = r.seconds(*f, at + ".lastMemberQueryInterval");
      }
      if (Json const* f = Reader::member(*q, "startupQueryCount")) {
        qs.startupQueryCount = uint32_t(r.count(*f, at + ".startupQueryCount", UINT32_MAX));
      }
      settings.gmpQuerierConfig = qs;
    }
    s.intfConfig.push_back(settings);
  });

  r.eachIn(doc, "querierRecord", [&](std::string const& name, Json const& v, std::string const& w) {
    if (!v.is_object()) r.fail(w, "must be an object, not " + Reader::shown(v));
    QuerierStatisticsRecord q(r.intf(name, w));
    for (auto const& [key, value] : v.items()) {
      bool found = false;
      for (auto const& [field, set] : querierFields()) {
        if (key != field) continue;
        set(r, q, value, w + "." + key);
        found = true;
      }
      if (!found) r.fail(w + "." + key, "unknown member");
    }
    s.querierRecord.push_back(q);
  });

  r.eachIn(doc, "ipStatus", [&](std::string const& name, Json const& v, std::string const& w) {
    r.object(v, w, {"addr", "vrf"});
    Json const* const addr = Reader::member(v, "addr");
    Json const* const vrf = Reader::member(v, "vrf");
    s.ipStatus.push_back({r.intf(name, w), addr ? r.address(*addr, w + ".addr") : Velto::IpAddr(),
                          r.vrf(vrf ? r.text(*vrf, w + ".vrf") : "default", w + ".vrf")});
  });

  r.eachIn(doc, "mfibVrfConfig", [&](std::string const& name, Json const& v, std::string const& w) {
    s.mfibVrfConfig.emplace_back(r.vrf(name, w), r.boolean(v, w));
  });
  return s;
}

template <typename T>
void addOnce(std::vector<T>& list, T const& item) {
  for (T const& known : list) {
    if (known == item) return;
  }
  list.push_back(item);
}

}  // namespace

std::vector<Velto::IntfId> Scenario::interfaces() const {
  std::vector<Velto::IntfId> ids;
  for (auto const& id : intfStatusTable) addOnce(ids, id);
  for (auto const& [id, enabled] : igmpIntfStatus) addOnce(ids, id);
  for (auto const& c : intfConfig) addOnce(ids, c.intf);
  for (auto const& q : querierRecord) addOnce(ids, q.key());
  for (auto const& i : ipStatus) addOnce(ids, i.intf);
  for (auto const& g : groupRecord) addOnce(ids, g.key().intfId());
  for (auto const& m : membership) addOnce(ids, m.key().intfId());
  return ids;
}

Scenario scenarioFromText(std::string const& text, std::string const& origin) {
  Reader const r(origin);
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (Json::parse_error const& e) {
    std::string what = e.what();
    // The library's own tag ("[json.exception.parse_error.101] ") says nothing to a user.
    if (auto const at = what.find("] "); what.front() == '[' && at != std::string::npos) what.erase(0, at + 2);
    throw ScenarioError(origin + ": not valid JSON: " + what);
  }
  return read(r, doc);
}

Scenario scenarioFromFile(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ScenarioError(path + ": cannot be read: " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw ScenarioError(path + ": cannot be read: " + std::strerror(errno));
  return scenarioFromText(text.str(), path);
}

Scenario builtinScenario(double now) {
  auto ip = [](char const* t) { return *Velto::IpAddr::parse(t); };
  auto id = [](char const* t) { return *Velto::IntfId::parse(t); };
  auto gen = [&](char const* t) { return Velto::IpGenAddr(ip(t)); };
  using Gmp::Igmp::filterModeExclude;
  using Gmp::Igmp::filterModeInclude;
  Scenario s;
  char const* const names[] = {"Ethernet1", "Ethernet2", "Vlan10"};
  for (char const* n : names) {
    s.intfStatusTable.push_back(id(n));
    s.igmpIntfStatus.emplace_back(id(n), true);
  }
  s.ipStatus = {{id("Ethernet1"), ip("10.0.1.1"), L3::VrfName("default")},
                {id("Ethernet2"), ip("10.0.2.1"), L3::VrfName("default")},
                {id("Vlan10"), ip("10.10.0.1"), L3::VrfName("red")}};
  s.mfibVrfConfig = {{L3::VrfName("default"), true}, {L3::VrfName("red"), false}};

  Scenario::QuerierSettings e1;
  e1.version = Gmp::Igmp::igmpVersion3;
  Scenario::QuerierSettings e2;
  e2.version = Gmp::Igmp::igmpVersion2;
  e2.queryInterval = 60;
  e2.lastMemberQueryCount = 3;
  s.intfConfig = {{id("Ethernet1"), std::nullopt, e1},
                  {id("Ethernet2"), Routing::Igmp::routerAlertMandatory, e2},
                  {id("Vlan10"), std::nullopt, Scenario::QuerierSettings{}}};

  // A querier of robustness 2 and a 10 s response interval; the querier
  // itself runs the general-query timer, another one the other-querier timer.
  auto querier = [&](char const* intf, bool elected, Gmp::Igmp::IgmpVersion v, double age, uint64_t groups,
                     char const* addr, double queryInterval, double timer) {
    QuerierStatisticsRecord q(id(intf));
    q.stateIs(elected ? Gmp::Igmp::QuerierStatus::querierStateQuerier
                      : Gmp::Igmp::QuerierStatus::querierStateNonQuerier);
    q.querierVersionIs(v);
    q.creationTimeIs(now - age);
    q.joinsIs(groups + 1);
    q.groupsIs(groups);
    q.electedQuerierAddrIs(ip(addr));
    q.robustnessIs(2);
    q.queryIntervalIs(queryInterval);
    q.queryResponseIntervalIs(10);
    q.startupQueryIntervalIs(queryInterval / 4);
    if (elected) {
      q.generalQueryExpiryTimeIs(now + timer);
    } else {
      q.otherQuerierExpiryTimeIs(now + timer);
    }
    s.querierRecord.push_back(q);
  };
  querier("Ethernet1", true, Gmp::Igmp::igmpVersion3, 3600, 2, "10.0.1.1", 125, 45);
  querier("Ethernet2", false, Gmp::Igmp::igmpVersion2, 1800, 1, "10.0.2.254", 60, 255);
  querier("Vlan10", true, Gmp::Igmp::igmpVersion3, 600, 1, "10.10.0.1", 125, 80);

  auto group = [&](char const* grp, char const* intf, Gmp::Igmp::IgmpFilterMode mode, Gmp::Igmp::IgmpVersion v,
                   double age, double expiry, char const* reporter) {
    s.groupRecord.emplace_back(GroupIntfKey(ip(grp), id(intf)), mode, v, now - age, expiry, ip(reporter));
  };
  auto member = [&](char const* src, char const* grp, char const* intf, GmpQ::FilterMode mode) {
    s.membership.emplace_back(GmpQ::RouteIntfKey(*src ? gen(src) : Velto::IpGenAddr(), gen(grp), id(intf)), mode);
  };
  auto source = [&](char const* src, char const* grp, char const* intf, double age, double expiry) {
    s.sourceRecord.emplace_back(SrcGrpIntfKey(ip(src), ip(grp), id(intf)), now - age, expiry);
  };
  group("239.1.1.1", "Ethernet1", filterModeExclude, Gmp::Igmp::igmpVersion3, 120, now + 140, "10.0.1.10");
  member("", "239.1.1.1", "Ethernet1", GmpQ::filterModeExclude);
  group("232.1.1.1", "Ethernet1", filterModeInclude, Gmp::Igmp::igmpVersion3, 60, 0, "10.0.1.11");
  member("10.1.1.1", "232.1.1.1", "Ethernet1", GmpQ::filterModeInclude);
  member("10.1.1.2", "232.1.1.1", "Ethernet1", GmpQ::filterModeInclude);
  source("10.1.1.1", "232.1.1.1", "Ethernet1", 60, now + 200);
  source("10.1.1.2", "232.1.1.1", "Ethernet1", 45, now + 215);
  group("239.2.2.2", "Ethernet2", filterModeExclude, Gmp::Igmp::igmpVersion2, 300, now + 100, "10.0.2.20");
  member("", "239.2.2.2", "Ethernet2", GmpQ::filterModeExclude);
  group("239.1.1.1", "Vlan10", filterModeExclude, Gmp::Igmp::igmpVersion3, 30, now + 230, "10.10.0.5");
  member("", "239.1.1.1", "Vlan10", GmpQ::filterModeExclude);
  member("10.9.9.9", "239.1.1.1", "Vlan10", GmpQ::filterModeExclude);
  source("10.9.9.9", "239.1.1.1", "Vlan10", 30, kInf);
  return s;
}

void addGeneratedGroups(Scenario& scenario, uint32_t count, double now) {
  std::vector<Velto::IntfId> intfs = scenario.interfaces();
  if (intfs.empty()) intfs.push_back(*Velto::IntfId::parse("Ethernet1"));
  scenario.groupRecord.reserve(scenario.groupRecord.size() + count);
  scenario.membership.reserve(scenario.membership.size() + count);
  for (uint32_t i = 0; i < count; ++i) {
    // 225.0.0.1 onwards: apart from the built-in groups.
    Velto::IpAddr const grp = Velto::IpAddr::fromHostOrder(0xe1000001u + i);
    Velto::IntfId const intf = intfs[i % intfs.size()];
    Velto::IpAddr const reporter = Velto::IpAddr::fromHostOrder(0x0a000002u + i % 250);
    scenario.groupRecord.emplace_back(GroupIntfKey(grp, intf), Gmp::Igmp::filterModeExclude, Gmp::Igmp::igmpVersion3,
                                      now - double(i % 600), now + 260, reporter);
    scenario.membership.emplace_back(GmpQ::RouteIntfKey(Velto::IpGenAddr(), Velto::IpGenAddr(grp), intf),
                                     GmpQ::filterModeExclude);
  }
}

}  // namespace Tools
