// Reading a scenario file: the document is parsed with every member given
// once, then every member is checked where it stands, and the first fault
// ends the reading with its place ("groupRecord[2].grp") and what is wrong.
// Nothing is published from here.
#include "Scenario.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>

#include "Cli.h"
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

// Stands for "inf" in a scenario's times and lengths of time, and for the one built-in source that
// does not expire.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The name and value of each enumerator a member accepts.
template <typename E>
using Names = std::initializer_list<std::pair<char const*, E>>;

// The library's own tag ("[json.exception.parse_error.101] ") says nothing
// to a user.
std::string withoutTag(std::string what) {
  if (auto const at = what.find("] "); !what.empty() && what.front() == '[' && at != std::string::npos) {
    what.erase(0, at + 2);
  }
  return what;
}

// Builds the document as the JSON library's own parser does, and refuses
// what that parser lets pass or cannot place: a member given twice in one
// object (the library keeps the last one silently) and a number beyond the
// range of a double, both named by their place in the document.
class DocumentReader : public nlohmann::json_sax<Json> {
 public:
  // `origin` is the name that opens each fault message: the path when the text came from a file.
  explicit DocumentReader(std::string const& origin) : origin_(origin) {}

  // Moves the finished document out, so call it once, after sax_parse has returned true; the
  // reader keeps no usable document afterwards.
  Json take() { return std::move(root_); }

  // The scalar callbacks wrap their value in a Json and store it through put(). They return true
  // because a false would stop the parser without a message.
  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  // Signed, unsigned and floating numbers stay separate kinds in the tree. Reader::count depends
  // on that: it accepts the unsigned kind alone, so -1 and 2.0 are told apart from 2 without
  // looking at the text again.
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, string_t const&) override { return put(v); }
  bool string(string_t& v) override { return put(v); }
  // JSON text has no binary values; the override is here because the interface's method is pure
  // virtual.
  bool binary(binary_t& v) override { return put(Json::binary(v)); }

  bool start_object(std::size_t) override { return open(Json::object(), false); }
  // The parser calls this before the member's value, with the owning object on top of open_. The
  // name is remembered in o.key because place() and nextPath() need it once the value arrives. A
  // second "Ethernet1" inside "intfConfig" fails as "intfConfig.Ethernet1: is given twice".
  bool key(string_t& name) override {
    Open& o = open_.back();
    if (!o.keys.insert(name).second) fail(memberPath(o, name), "is given twice");
    o.key = name;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array(), true); }
  bool end_array() override { return close(); }

  // Both ways out throw, so the parser never gets a result to act on. A number too large is
  // reported by its place, which open_ still knows; other faults keep the library's own
  // description, which carries the position in the text.
  bool parse_error(std::size_t, std::string const& token, nlohmann::detail::exception const& e) override {
    // 406: a number the parser read whole but no double holds.
    if (e.id == 406) fail(nextPath(), token + " is beyond the range of a number");
    throw ScenarioError(origin_ + ": not valid JSON: " + withoutTag(e.what()));
  }

 private:
  // One container whose end has not been read yet; open_ holds them from the outermost to the
  // innermost.
  struct Open {
    // Points into the tree under root_. It stays valid because a container gains no element while
    // one of its children is still open, so an array cannot move its elements away from under a
    // pointer to its last one.
    Json* value;
    bool array;
    // Place of the container itself, empty for the document's outermost one; the places of its
    // members are built from it.
    std::string path;
    std::set<std::string> keys;  // an object's members so far
    std::string key;             // an object's member being read
    size_t index = 0;            // an array's elements so far
  };

  [[noreturn]] void fail(std::string const& where, std::string const& what) const {
    throw ScenarioError(origin_ + ": " + where + ": " + what);
  }
  // The outermost container has an empty path, so its members are named without a leading dot:
  // "groupRecord", then "groupRecord[2].grp" further in.
  static std::string memberPath(Open const& o, std::string const& name) {
    return o.path.empty() ? name : o.path + "." + name;
  }
  // The place of the value read next.
  std::string nextPath() const {
    // With nothing open, the value is the document itself. In an array the index equals the number
    // of elements stored so far, so while the third one is being read the place ends in "[2]".
    if (open_.empty()) return "the document";
    Open const& o = open_.back();
    return o.array ? o.path + "[" + std::to_string(o.index) + "]" : memberPath(o, o.key);
  }
  // Stores `v` where the next value goes; the stored value.
  Json* place(Json&& v) {
    // The first value becomes the root; later ones go into the innermost open container. The
    // pointer returned is what open() keeps for filling a nested container.
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Open& o = open_.back();
    if (o.array) {
      // Counts the element as stored, so from here on nextPath() names the following one.
      ++o.index;
      o.value->push_back(std::move(v));
      return &o.value->back();
    }
    // Indexing creates the member. key() has already refused a repeated name, so this never
    // overwrites an earlier value.
    Json& slot = (*o.value)[o.key];
    slot = std::move(v);
    return &slot;
  }
  // Stores a scalar. Nothing is pushed on open_, as a scalar has no members to come.
  bool put(Json&& v) {
    (void)place(std::move(v));
    return true;
  }
  bool open(Json&& container, bool array) {
    // The path has to be taken before place(), which advances the parent array's index: for the
    // third element it is "[2]" here and would be "[3]" one line later.
    std::string path = open_.empty() ? std::string() : nextPath();
    Json* const at = place(std::move(container));
    // Pushed only after place(), because place() must still see the parent on top of the stack.
    open_.push_back(Open{at, array, std::move(path), {}, {}, 0});
    return true;
  }
  bool close() {
    // The container already sits in the tree, since place() put it there empty and it was filled
    // in place. Only its bookkeeping goes, and the parent is on top again.
    open_.pop_back();
    return true;
  }

  std::string origin_;
  Json root_;
  std::vector<Open> open_;
};

// Turns JSON values into the program's types. The checking methods take a value together with its
// place in the document and either return the converted value or throw through fail(), so a caller
// never has to test a result. The object holds nothing but the origin and can be shared by const
// reference.
class Reader {
 public:
  explicit Reader(std::string origin) : origin_(std::move(origin)) {}

  [[noreturn]] void fail(std::string const& where, std::string const& what) const {
    throw ScenarioError(origin_ + ": " + where + ": " + what);
  }

  // A value's JSON text for a message. Text longer than 60 bytes is cut to 57 and given three
  // dots, so a large object in the wrong place cannot flood the message.
  static std::string shown(Json const& v) {
    std::string text = v.dump();
    return text.size() > 60 ? text.substr(0, 57) + "..." : text;
  }

  // An object whose members are all among `known`.
  void object(Json const& v, std::string const& where, std::initializer_list<char const*> known) const {
    if (!v.is_object()) fail(where, "must be an object, not " + shown(v));
    // Unknown members are refused rather than skipped; otherwise a misspelled optional member
    // would silently leave its default in force.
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
    // Points into the document, so the result is good only while the document lives. A member
    // written as null is present and gives a non-null pointer; the type check that follows then
    // refuses it.
    auto const it = object.find(name);
    return it == object.end() ? nullptr : &*it;
  }
  Json const& required(Json const& object, std::string const& where, char const* name) const {
    Json const* const v = member(object, name);
    // fail() throws, so the dereference below is reached only with a member found.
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
    if (!addr) fail(where, shown(v) + " is not a dotted-quad address");
    return *addr;
  }
  // A group: a multicast address.
  Velto::IpAddr group(Json const& v, std::string const& where) const {
    Velto::IpAddr const addr = address(v, where);
    // Separates groups from hosts: group() and host() split the addresses between them, so
    // swapping "src" and "grp" in a record is reported instead of stored.
    if (!addr.isMulticast()) {
      fail(where, shown(v) + " is not a multicast group address (" + std::string(kGroupRange) + ")");
    }
    return addr;
  }
  // A host's address (a source, a reporter, a querier, an interface):
  // anything but a multicast group.
  Velto::IpAddr host(Json const& v, std::string const& where) const {
    Velto::IpAddr const addr = address(v, where);
    if (addr.isMulticast()) fail(where, shown(v) + " is a multicast group address, not a host's");
    return addr;
  }
  Velto::IntfId intf(std::string const& name, std::string const& where) const {
    auto const id = interfaceNamed(name);
    if (!id) fail(where, notAnInterfaceName(name));
    return *id;
  }
  // Checks that the value is a string before its text is looked up as an interface name. The
  // overload above serves names that are object keys and so are strings already.
  Velto::IntfId intf(Json const& v, std::string const& where) const { return intf(text(v, where), where); }
  L3::VrfName vrf(std::string const& name, std::string const& where) const {
    bool control = false;
    // The cast matters: where char is signed, bytes of 0x80 and up are negative and would count as
    // below 0x20, so names with non-ASCII UTF-8 letters would be refused. 0x7f is the DEL
    // character.
    for (char c : name) control = control || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    if (name.empty() || name.size() > L3::VrfName::maxLength || control) {
      // Dumping the name as JSON quotes it and escapes its control characters, so the refused
      // bytes do not reach the terminal raw.
      fail(where, Json(name).dump() + " is not a VRF name (1 to " + std::to_string(L3::VrfName::maxLength) +
                      " bytes, no control characters)");
    }
    return L3::VrfName(Qel::String(name));
  }
  bool boolean(Json const& v, std::string const& where) const {
    if (!v.is_boolean()) fail(where, "must be true or false, not " + shown(v));
    return v.get<bool>();
  }
  // The doubles that a number cannot write, by name: "inf", "nan", and
  // "-inf" when `negative` allows it.
  static bool special(Json const& v, double& out, bool negative) {
    // False means "not one of the names" and leaves `out` as it was; the caller then applies its
    // own number check. A "-inf" that is not allowed goes the same way and is refused there as not
    // being a number.
    if (!v.is_string()) return false;
    std::string const& t = v.get_ref<std::string const&>();
    if (t == "inf") {
      out = kInf;
    } else if (t == "nan") {
      out = std::numeric_limits<double>::quiet_NaN();
    } else if (t == "-inf" && negative) {
      out = -kInf;
    } else {
      return false;
    }
    return true;
  }
  // An instant of the monotonic clock: a number of seconds, or "inf",
  // "-inf" or "nan".
  double time(Json const& v, std::string const& where) const {
    double named = 0;
    // Names are tried first, since the number check below would refuse a string. Negative numbers
    // pass here, unlike in seconds(), because an instant may lie before the clock's zero.
    if (special(v, named, true)) return named;
    if (!v.is_number()) fail(where, "must be seconds or \"inf\", \"-inf\" or \"nan\", not " + shown(v));
    return v.get<double>();
  }
  // A length of time: a number of seconds of 0 or more, or "inf" or "nan".
  double seconds(Json const& v, std::string const& where) const {
    double named = 0;
    if (special(v, named, false)) return named;
    // The type is tested first: asking a non-number for a double makes the library throw its own
    // exception, which would carry no place in the document.
    if (!v.is_number() || v.get<double>() < 0) {
      fail(where, "must be seconds (0 or more), \"inf\" or \"nan\", not " + shown(v));
    }
    return v.get<double>();
  }
  uint64_t count(Json const& v, std::string const& where, uint64_t max) const {
    // The kind check does part of the range check: the parser stores negative numbers as signed,
    // and fractions, exponents and integers beyond 64 bits as floating. With `max` at UINT64_MAX
    // it is therefore the kind check that refuses 18446744073709551616.
    if (!v.is_number_unsigned() || v.get<uint64_t>() > max) {
      fail(where, "must be a whole number from 0 to " + std::to_string(max) + ", not " + shown(v));
    }
    return v.get<uint64_t>();
  }
  // One of `names`; with `anyNumber` also any whole number of 32 bits, for
  // the fields of a record, which hold what their writer put there, named
  // or not.
  template <typename E>
  E enumerator(Json const& v, std::string const& where, Names<E> names, bool anyNumber = false) const {
    // A number is cast as it stands, even when no name matches it, so a record can hold a value
    // outside the enumeration. Without `anyNumber` a number finds no matching name and ends in the
    // fault below.
    if (anyNumber && v.is_number_unsigned() && v.get<uint64_t>() <= UINT32_MAX) return E(v.get<uint32_t>());
    std::vector<std::string> options;
    for (auto const& [name, value] : names) {
      // The names passed over are collected on the way, so the list is complete exactly when no
      // name matched and the message needs it.
      if (v.is_string() && v.get<std::string>() == name) return value;
      options.push_back("\"" + std::string(name) + "\"");
    }
    if (anyNumber) options.push_back("a whole number from 0 to " + std::to_string(UINT32_MAX));
    std::string accepted;
    for (size_t i = 0; i < options.size(); ++i) {
      // Puts " or " before the last option and ", " before those between: two options read "a" or
      // "b", three read "a", "b" or "c".
      accepted += (i == 0 ? "" : i + 1 == options.size() ? " or " : ", ") + options[i];
    }
    // fail() does not return, which is why the function can end here without a value.
    fail(where, std::string("must be ") + (options.size() > 1 ? "one of " : "") + accepted + ", not " + shown(v));
  }
  // An IGMP version of the configuration: 1, 2 or 3, by number or name.
  Gmp::Igmp::IgmpVersion configVersion(Json const& v, std::string const& where) const {
    // Stricter than recordVersion: configuration must name a real version, so 0 and 4 are refused.
    // Other numbers get their own message on the next check, and anything else goes on to be
    // matched by name.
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
  // An IGMP version of a record: any of its values, named or not.
  Gmp::Igmp::IgmpVersion recordVersion(Json const& v, std::string const& where) const {
    // The final `true` lets any 32-bit number through, so a record with version 7 can be published
    // as such.
    return enumerator<Gmp::Igmp::IgmpVersion>(v, where,
                                              {{"igmpVersionUnknown", Gmp::Igmp::igmpVersionUnknown},
                                               {"igmpVersion1", Gmp::Igmp::igmpVersion1},
                                               {"igmpVersion2", Gmp::Igmp::igmpVersion2},
                                               {"igmpVersion3", Gmp::Igmp::igmpVersion3}},
                                              true);
  }
  // A filter mode of a record, of the IGMP or the group-management
  // enumeration (both 1 include, 0 exclude).
  template <typename E>
  E filterMode(Json const& v, std::string const& where) const {
    // Each mode has a short and a long spelling. The enumerators are looked up in E itself, so one
    // body serves both enumerations.
    return enumerator<E>(v, where,
                         {{"include", E::filterModeInclude},
                          {"exclude", E::filterModeExclude},
                          {"filterModeInclude", E::filterModeInclude},
                          {"filterModeExclude", E::filterModeExclude}},
                         true);
  }

  // Calls f(element, "name[i]") for each element of the list `name`.
  template <typename F>
  void eachOf(Json const& doc, char const* name, F&& f) const {
    // An absent list is not a fault: f is simply not called and the scenario's list stays empty,
    // as with "[]".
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
    // The library keeps an object's members sorted by name, so f sees them in that order and not
    // in the file's: "Ethernet10" comes before "Ethernet2". The order of the resulting records,
    // and which of several faults is reported, follow from it.
    for (auto const& [key, value] : object->items()) f(key, value, std::string(name) + "." + key);
  }

 private:
  std::string origin_;
};

// The places of a list's records by key, to refuse a key given twice:
// "<where>: same <what> as <first place>".
template <typename Key>
class KeysSeen {
 public:
  KeysSeen(Reader const& r, char const* what) : r_(r), what_(what) {}
  void add(Key const& key, std::string const& where) {
    // emplace leaves an existing entry alone and returns it, so it->second is where the key first
    // stood: "groupRecord[3]: same grp and intf as groupRecord[0]".
    auto const [it, added] = first_.emplace(key, where);
    if (!added) r_.fail(where, std::string("same ") + what_ + " as " + it->second);
  }

 private:
  // Held by reference, so the Reader has to outlive this object; in read() it is the caller's.
  Reader const& r_;
  char const* what_;
  std::map<Key, std::string> first_;
};

// The querier record's fields by their names in the record.
using QuerierField = std::function<void(Reader const&, QuerierStatisticsRecord&, Json const&, std::string const&)>;
// One table serves both for finding a field's setter and for deciding which members are known, so
// a new field needs a single new row. Each row checks the value through the Reader before it calls
// the record's setter.
std::vector<std::pair<char const*, QuerierField>> const& querierFields() {
  using Q = QuerierStatisticsRecord;
  using State = Q::QuerierState;
  // Built on the first call and kept for the life of the program; the reference returned stays
  // valid.
  static std::vector<std::pair<char const*, QuerierField>> const fields = {
      {"state",
       [](Reader const& r, Q& q, Json const& v, std::string const& w) {
         q.stateIs(r.enumerator<State>(v, w,
                                       {{"querierStateInitial", Gmp::Igmp::QuerierStatus::querierStateInitial},
                                        {"querierStateQuerier", Gmp::Igmp::QuerierStatus::querierStateQuerier},
                                        {"querierStateNonQuerier",
                                         Gmp::Igmp::QuerierStatus::querierStateNonQuerier}},
                                       true));
       }},
      {"querierVersion",
       [](Reader const& r, Q& q, Json const& v, std::string const& w) { q.querierVersionIs(r.recordVersion(v, w)); }},
      {"creationTime", [](Reader const& r, Q& q, Json const& v, std::string const& w) { q.creationTimeIs(r.time(v, w)); }},
      {"joins", [](Reader const& r, Q& q, Json const& v, std::string const& w) { q.joinsIs(r.count(v, w, UINT64_MAX)); }},
      {"groups",
       [](Reader const& r, Q& q, Json const& v, std::string const& w) { q.groupsIs(r.count(v, w, UINT64_MAX)); }},
      {"electedQuerierAddr",
       [](Reader const& r, Q& q, Json const& v, std::string const& w) { q.electedQuerierAddrIs(r.host(v, w)); }},
      {"robustness",
       [](Reader const& r, Q& q, Json const& v, std::string const& w) {
         // count() has already limited the value to UINT32_MAX, so the narrowing loses nothing.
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

// Fills the Scenario section by section. Sections are optional, so "{}" gives an empty scenario.
// They are checked on their own and not against each other: a groupRecord may name an interface
// that intfStatusTable lacks. The first fault throws, and the partly filled Scenario is dropped
// with it.
Scenario read(Reader const& r, Json const& doc) {
  Scenario s;
  r.object(doc, "the document",
           {"membership", "groupRecord", "sourceRecord", "intfStatusTable", "igmpIntfStatus", "intfConfig",
            "querierRecord", "ipStatus", "mfibVrfConfig"});

  KeysSeen<GmpQ::RouteIntfKey> memberships(r, "src, grp and intf");
  r.eachOf(doc, "membership", [&](Json const& m, std::string const& w) {
    r.object(m, w, {"src", "grp", "intf", "filterMode"});
    Json const* const src = Reader::member(m, "src");
    // Without "src" the key gets a default-constructed address, the same form addGeneratedGroups
    // uses for a membership that names no source.
    Velto::IpGenAddr const source = src ? Velto::IpGenAddr(r.host(*src, w + ".src")) : Velto::IpGenAddr();
    Velto::IpGenAddr const group(r.group(r.required(m, w, "grp"), w + ".grp"));
    Velto::IntfId const intf = r.intf(r.required(m, w, "intf"), w + ".intf");
    Json const* const mode = Reader::member(m, "filterMode");
    GmpQ::RouteIntfKey const key(source, group, intf);
    // Compared as a finished key, so two spellings that parse to the same address and interface
    // would still count as the same record.
    memberships.add(key, w);
    s.membership.emplace_back(key, mode ? r.filterMode<GmpQ::FilterMode>(*mode, w + ".filterMode") : GmpQ::filterModeExclude);
  });

  KeysSeen<GroupIntfKey> groups(r, "grp and intf");
  r.eachOf(doc, "groupRecord", [&](Json const& g, std::string const& w) {
    r.object(g, w, {"grp", "intf", "filterMode", "compatibilityMode", "creationTime", "expiryTime", "lastReporter"});
    GroupIntfKey const key(r.group(r.required(g, w, "grp"), w + ".grp"),
                           r.intf(r.required(g, w, "intf"), w + ".intf"));
    groups.add(key, w);
    // A record built from the key alone supplies the value of each absent field, so the defaults
    // stay defined in GroupRecord and are not repeated here.
    GroupRecord const defaults(key);
    // Reads one optional field and adds its name to the place. The reader and the fallback must
    // yield compatible types, since both are arms of one conditional expression.
    auto field = [&](char const* name, auto read, auto fallback) {
      Json const* const v = Reader::member(g, name);
      return v ? read(*v, w + "." + name) : fallback;
    };
    s.groupRecord.emplace_back(
        key,
        field("filterMode", [&](Json const& v, std::string const& at) { return r.filterMode<Gmp::Igmp::IgmpFilterMode>(v, at); },
              defaults.filterMode()),
        field("compatibilityMode", [&](Json const& v, std::string const& at) { return r.recordVersion(v, at); },
              defaults.compatibilityMode()),
        field("creationTime", [&](Json const& v, std::string const& at) { return r.time(v, at); },
              defaults.creationTime()),
        field("expiryTime", [&](Json const& v, std::string const& at) { return r.time(v, at); },
              defaults.expiryTime()),
        field("lastReporter", [&](Json const& v, std::string const& at) { return r.host(v, at); },
              defaults.lastReporter()));
  });

  KeysSeen<SrcGrpIntfKey> sources(r, "src, grp and intf");
  r.eachOf(doc, "sourceRecord", [&](Json const& v, std::string const& w) {
    r.object(v, w, {"src", "grp", "intf", "creationTime", "expiryTime"});
    SrcGrpIntfKey const key(r.host(r.required(v, w, "src"), w + ".src"),
                            r.group(r.required(v, w, "grp"), w + ".grp"),
                            r.intf(r.required(v, w, "intf"), w + ".intf"));
    sources.add(key, w);
    Json const* const created = Reader::member(v, "creationTime");
    Json const* const expiry = Reader::member(v, "expiryTime");
    // Absent times become 0.0.
    s.sourceRecord.emplace_back(key, created ? r.time(*created, w + ".creationTime") : 0.0,
                                expiry ? r.time(*expiry, w + ".expiryTime") : 0.0);
  });

  KeysSeen<Velto::IntfId> intfs(r, "interface");
  r.eachOf(doc, "intfStatusTable", [&](Json const& v, std::string const& w) {
    Velto::IntfId const id = r.intf(v, w);
    intfs.add(id, w);
    s.intfStatusTable.push_back(id);
  });

  r.eachIn(doc, "igmpIntfStatus", [&](std::string const& name, Json const& v, std::string const& w) {
    r.object(v, w, {"enabled"});
    Json const* const enabled = Reader::member(v, "enabled");
    // No KeysSeen is needed for sections keyed by name, as DocumentReader has refused a repeated
    // member by now. An entry without "enabled" counts as disabled.
    s.igmpIntfStatus.emplace_back(r.intf(name, w), enabled ? r.boolean(*enabled, w + ".enabled") : false);
  });

  r.eachIn(doc, "intfConfig", [&](std::string const& name, Json const& v, std::string const& w) {
    r.object(v, w, {"routerAlertConfigOption", "gmpQuerierConfig"});
    // Both settings start out unset, so an option left out of the file remains distinguishable
    // from one that was given.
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
      // Members left out keep the defaults of QuerierSettings. An empty "gmpQuerierConfig" object
      // therefore still sets the optional, which is not the same as leaving the member out.
      Scenario::QuerierSettings qs;
      if (Json const* f = Reader::member(*q, "version")) qs.version = r.configVersion(*f, at + ".version");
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
    // Checked by hand because object() wants a fixed list of names, while the names known here
    // come from querierFields().
    if (!v.is_object()) r.fail(w, "must be an object, not " + Reader::shown(v));
    QuerierStatisticsRecord q(r.intf(name, w));
    for (auto const& [key, value] : v.items()) {
      bool found = false;
      // A member is known when some row of the table carries its name. The scan is linear, which
      // is cheap for a table this short.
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
    // An entry may leave out both members: the address is then a default-constructed one and the
    // VRF is "default", which passes through the same check as a name from the file.
    s.ipStatus.push_back({r.intf(name, w), addr ? r.host(*addr, w + ".addr") : Velto::IpAddr(),
                          r.vrf(vrf ? r.text(*vrf, w + ".vrf") : "default", w + ".vrf")});
  });

  r.eachIn(doc, "mfibVrfConfig", [&](std::string const& name, Json const& v, std::string const& w) {
    // Here the member's name is the VRF and its value is a bare true or false, not an object.
    s.mfibVrfConfig.emplace_back(r.vrf(name, w), r.boolean(v, w));
  });
  return s;
}

template <typename T>
void addOnce(std::vector<T>& list, T const& item) {
  // A linear search that keeps the order of first appearance. The cost is records times distinct
  // interfaces, so long record lists are fine as long as they name few interfaces.
  for (T const& known : list) {
    if (known == item) return;
  }
  list.push_back(item);
}

}  // namespace

// The order of the result matters to callers: the publisher's change rounds use the first
// interface for the group that joins and leaves, and addGeneratedGroups deals its groups out in
// this order. Interfaces of the status table come first, then those the later lists add.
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
  // Parsing and checking are two passes: DocumentReader builds the whole tree, then read()
  // interprets it. A syntax fault near the end is thus reported before a wrong value near the
  // start.
  DocumentReader document(origin);
  // Every fault is raised from the reader; a parse it let end early would be
  // one of them.
  if (!Json::sax_parse(text, &document)) throw ScenarioError(origin + ": not valid JSON");
  return read(Reader(origin), document.take());
}

Scenario scenarioFromFile(std::string const& path) {
  int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ScenarioError(path + ": cannot be read: " + std::strerror(errno));
  struct stat st {};
  // Opening a directory for reading succeeds, so it is caught here to give a clear message. Should
  // fstat itself fail, the read below decides.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw ScenarioError(path + ": is a directory, not a scenario file");
  }
  std::string text;
  char chunk[65536];
  // Reads until the end instead of trusting a file size, so a pipe works as well. An empty file
  // gives an empty text, which the parser then refuses as not valid JSON.
  for (;;) {
    ssize_t const n = ::read(fd, chunk, sizeof chunk);
    // A signal arriving during the read is no fault; the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close() may change errno before the message is made.
      int const error = errno;
      ::close(fd);
      throw ScenarioError(path + ": cannot be read: " + std::strerror(error));
    }
    if (n == 0) break;
    text.append(chunk, size_t(n));
  }
  ::close(fd);
  return scenarioFromText(text, path);
}

// A fixed sample whose times are all relative to `now`, so it looks equally fresh whenever it is
// published.
Scenario builtinScenario(double now) {
  // These helpers dereference the parse result unchecked, so they are only for literals known to
  // be valid.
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
  // Differs from Ethernet1 on purpose in version, interval and count, so the sample shows values
  // that are set next to ones left at their defaults.
  Scenario::QuerierSettings e2;
  e2.version = Gmp::Igmp::igmpVersion2;
  e2.queryInterval = 60;
  e2.lastMemberQueryCount = 3;
  s.intfConfig = {{id("Ethernet1"), std::nullopt, e1},
                  {id("Ethernet2"), Routing::Igmp::routerAlertMandatory, e2},
                  {id("Vlan10"), std::nullopt, Scenario::QuerierSettings{}}};

  // A querier of robustness 2 and a 10 s response interval; the querier
  // itself runs the general-query timer (due in `timer` seconds), an
  // interface that hears another querier the other-querier timer (which its
  // last query set to the other-querier present interval).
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
    // A quarter of the query interval: 31.25 s for 125 and 15 s for 60.
    q.startupQueryIntervalIs(queryInterval / 4);
    if (elected) {
      q.generalQueryExpiryTimeIs(now + timer);
    } else {
      // The present interval is asked of q itself, so this has to stay below the setters above.
      // `timer` plays no part in this branch, which is why Ethernet2 passes 0.
      q.otherQuerierExpiryTimeIs(now + q.otherQuerierPresentInterval());
    }
    s.querierRecord.push_back(q);
  };
  // The group counts 2, 1 and 1 match the group() calls further down; change them together.
  // Ethernet1 and Vlan10 name their own address as the elected querier, Ethernet2 a neighbour's.
  querier("Ethernet1", true, Gmp::Igmp::igmpVersion3, 3600, 2, "10.0.1.1", 125, 45);
  querier("Ethernet2", false, Gmp::Igmp::igmpVersion2, 1800, 1, "10.0.2.254", 60, 0);
  querier("Vlan10", true, Gmp::Igmp::igmpVersion3, 600, 1, "10.10.0.1", 125, 80);

  // `age` is a length of time taken off `now`, but `expiry` is an instant stored as given, so
  // callers add `now` themselves or pass 0 for a timer that is not set.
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
  // An include-mode group with its own expiry at 0: the timers are on its two sources instead. The
  // publisher's change rounds refresh only expiries that are finite and above 0, so they leave
  // this record alone.
  group("232.1.1.1", "Ethernet1", filterModeInclude, Gmp::Igmp::igmpVersion3, 60, 0, "10.0.1.11");
  member("10.1.1.1", "232.1.1.1", "Ethernet1", GmpQ::filterModeInclude);
  member("10.1.1.2", "232.1.1.1", "Ethernet1", GmpQ::filterModeInclude);
  // Age and remaining time add up to 260 s for both sources, 60 + 200 and 45 + 215, as if neither
  // had been refreshed since it was created.
  source("10.1.1.1", "232.1.1.1", "Ethernet1", 60, now + 200);
  source("10.1.1.2", "232.1.1.1", "Ethernet1", 45, now + 215);
  group("239.2.2.2", "Ethernet2", filterModeExclude, Gmp::Igmp::igmpVersion2, 300, now + 100, "10.0.2.20");
  member("", "239.2.2.2", "Ethernet2", GmpQ::filterModeExclude);
  group("239.1.1.1", "Vlan10", filterModeExclude, Gmp::Igmp::igmpVersion3, 30, now + 230, "10.10.0.5");
  member("", "239.1.1.1", "Vlan10", GmpQ::filterModeExclude);
  member("10.9.9.9", "239.1.1.1", "Vlan10", GmpQ::filterModeExclude);
  // An infinite expiry, so the sample also holds a source record whose time never runs out.
  source("10.9.9.9", "239.1.1.1", "Vlan10", 30, kInf);
  return s;
}

void addGeneratedGroups(Scenario& scenario, uint32_t count, double now) {
  std::vector<Velto::IntfId> intfs = scenario.interfaces();
  // The interface is chosen by a remainder below, so the list must not be empty; a scenario
  // without interfaces gets Ethernet1.
  if (intfs.empty()) intfs.push_back(*Velto::IntfId::parse("Ethernet1"));
  // A group the scenario holds already keeps its record: the next address
  // is taken instead.
  std::set<GroupIntfKey> taken;
  for (GroupRecord const& g : scenario.groupRecord) taken.insert(g.key());
  // Makes room once, so that up to millions of additions do not copy the lists again and again as
  // they grow.
  scenario.groupRecord.reserve(scenario.groupRecord.size() + count);
  scenario.membership.reserve(scenario.membership.size() + count);
  for (uint32_t i = 0, next = 0; i < count; ++next) {
    // 225.0.0.1 onwards: apart from the built-in groups.
    Velto::IpAddr const grp = Velto::IpAddr::fromHostOrder(0xe1000001u + next);
    Velto::IntfId const intf = intfs[next % intfs.size()];
    if (taken.count(GroupIntfKey(grp, intf))) continue;
    Velto::IpAddr const reporter = Velto::IpAddr::fromHostOrder(0x0a000002u + i % 250);
    // Ages run from 0 to 599 s and then start over, so the 601st group is as new as the first,
    // while all of them expire 260 s from `now`.
    scenario.groupRecord.emplace_back(GroupIntfKey(grp, intf), Gmp::Igmp::filterModeExclude, Gmp::Igmp::igmpVersion3,
                                      now - double(i % 600), now + 260, reporter);
    // Each generated record gets its membership without a source, so the two tables describe the
    // same groups.
    scenario.membership.emplace_back(GmpQ::RouteIntfKey(Velto::IpGenAddr(), Velto::IpGenAddr(grp), intf),
                                     GmpQ::filterModeExclude);
    ++i;
  }
}

}  // namespace Tools
