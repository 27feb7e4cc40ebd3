/*
 * Turns the IGMP status keys and records into text and back, and compares the records field by
 * field. For writing, each valueToStrep converts its fields with the strep overloads and valueText
 * joins them under the type name; for reading, FieldReader walks the same layout and fills the
 * members in the same order. The two keys spell out that layout by hand. A record's key is a
 * complete text form of its own, nested inside the record's text. Since nothing is looked up by
 * name, a new field must take the same place in reader and writer, and must join the comparison
 * too.
 */
#include "igmp/IgmpStatus.h"

#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>

#include "Qel/Text.h"
#include "igmp/runtime/Deserialize.h"
#include "igmp/runtime/Runtime.h"

namespace Igmp::Quipu {

namespace {

// The text of one field of a record, by the field's type.
Qel::String strep(GroupIntfKey const& key) { return valueToStrep(key); }
Qel::String strep(SrcGrpIntfKey const& key) { return valueToStrep(key); }
Qel::String strep(Velto::IntfId const& id) { return Velto::valueToStrep(id); }
Qel::String strep(Velto::IpAddr const& addr) { return Velto::valueToStrep(addr); }
// The enums have overloads of their own so that they print through their own valueToStrep and not
// as plain numbers.
Qel::String strep(Gmp::Igmp::IgmpFilterMode mode) { return Gmp::Igmp::valueToStrep(mode); }
Qel::String strep(Gmp::Igmp::IgmpVersion version) { return Gmp::Igmp::valueToStrep(version); }
Qel::String strep(Gmp::Igmp::QuerierStatus::QuerierState state) { return Gmp::Igmp::valueToStrep(state); }
Qel::String strep(double value) { return Qel::valueToStrep(value); }
Qel::String strep(uint32_t value) { return Qel::valueToStrep(static_cast<unsigned int>(value)); }
// Where uint64_t is unsigned long, it is a different type from unsigned long long even at the same
// width, so the cast settles which Qel overload is called.
Qel::String strep(uint64_t value) { return Qel::valueToStrep(static_cast<unsigned long long>(value)); }

// "Value('<type>', ** {'<field>': <text>, ...})", fields in the order given.
Qel::String valueText(char const* typeName, std::initializer_list<std::pair<char const*, Qel::String>> fields) {
  std::string out = std::string("Value('") + typeName + "', ** {";
  // The separator is empty for the first field and ", " afterwards. Type T with fields a = 1 and b
  // = 2 gives Value('T', ** {'a': 1, 'b': 2}), and an empty list gives Value('T', ** {}).
  char const* separator = "";
  for (auto const& [name, text] : fields) {
    // The field's text goes in as it is, with no quoting or escaping, so quotes around an address
    // or nested key must already be part of it.
    out.append(separator).append("'").append(name).append("': ").append(text.view());
    separator = ", ";
  }
  out += "})";
  return Qel::String(out);
}

// Reads the text form of a record field by field: the opening literal of
// its type, each field's literal and value in field order, the closing
// "})".
class FieldReader {
 public:
  // Creating the reader already consumes the opening literal, so the caller's iterator moves
  // before the first field call. The type name must be the one passed to valueText for the same
  // record.
  FieldReader(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end, char const* typeName)
      : it_(it), end_(end) {
    // The temporary string lives until the end of the full expression, so the pointer from c_str()
    // stays valid throughout the call.
    Qel::needString(it_, end_, (std::string("Value('") + typeName + "', ** {").c_str());
  }

  // The next field, read by its type's attribute reader under its name.
  template <typename T>
  T field(char const* name) {
    // The first call, for "key", expects 'key': and a space; a second call, for "creationTime",
    // expects a comma and a space before the quoted name. This mirrors the separator in valueText,
    // so fields must be requested in written order, with none left out.
    Qel::needString(it_, end_, (std::string(first_ ? "'" : ", '") + name + "': ").c_str());
    first_ = false;
    return Qel::deserializeAttr<T>(it_, end_, name);
  }
  // Call this once after the last field. Without it the closing "})" would go unchecked and the
  // iterator would stop in front of it, which would upset whatever is parsed next, such as the
  // rest of an enclosing record.
  void done() { Qel::needString(it_, end_, "})"); }

 private:
  // Both members are references: progress shows directly in the caller's iterator, and the
  // iterators must outlive the reader. The parsing constructors meet this by keeping the reader as
  // a local.
  Qel::String::IteratorConst& it_;
  Qel::String::IteratorConst const& end_;
  bool first_ = true;
};

}  // namespace

// ---- GroupIntfKey ----

GroupIntfKey::GroupIntfKey(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end) {
  // The first field's literal has no leading comma and the later one does, as FieldReader arranges
  // for the records. The texts must stay equal to the format string in valueToStrep below.
  Qel::needString(it, end, "Value('Igmp::Quipu::GroupIntfKey', ** {");
  Qel::needString(it, end, "'grp': ");
  grp_ = Qel::deserializeAttr<Velto::IpAddr>(it, end, "grp");
  Qel::needString(it, end, ", 'intfId': ");
  intfId_ = Qel::deserializeAttr<Velto::IntfId>(it, end, "intfId");
  Qel::needString(it, end, "})");
}

Qel::String valueToStrep(GroupIntfKey const& key) {
  // The locals keep the texts alive while format reads them through raw pointers.
  Qel::String const grp = Velto::valueToStrep(key.grp());
  Qel::String const intfId = Velto::valueToStrep(key.intfId());
  return Qel::format("Value('Igmp::Quipu::GroupIntfKey', ** {'grp': %s, 'intfId': %s})", grp.charPtr(),
                     intfId.charPtr());
}

// The trailing pointer is a tag that selects the overload by result type; its value is not used,
// so null will do.
GroupIntfKey sequenceToValue(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end, GroupIntfKey*) {
  return GroupIntfKey(it, end);
}

std::ostream& operator<<(std::ostream& os, GroupIntfKey const& key) { return os << valueToStrep(key); }

// The short form drops the type and field names, so the parsing constructor cannot read it back.
// The key pointer must not be null.
std::ostream& operator<<(std::ostream& os, GroupIntfKey const* key) {
  return os << "(" << key->grp() << ", " << key->intfId() << ")";
}

// ---- SrcGrpIntfKey ----

SrcGrpIntfKey::SrcGrpIntfKey(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end) {
  // Source comes first, then group, then interface. Source and group are both addresses, so the
  // literals between them are what keeps the two from being mistaken for each other.
  Qel::needString(it, end, "Value('Igmp::Quipu::SrcGrpIntfKey', ** {");
  Qel::needString(it, end, "'src': ");
  src_ = Qel::deserializeAttr<Velto::IpAddr>(it, end, "src");
  Qel::needString(it, end, ", 'grp': ");
  grp_ = Qel::deserializeAttr<Velto::IpAddr>(it, end, "grp");
  Qel::needString(it, end, ", 'intfId': ");
  intfId_ = Qel::deserializeAttr<Velto::IntfId>(it, end, "intfId");
  Qel::needString(it, end, "})");
}

// The field order here is the one the constructor above demands; reordering the format string
// alone would make the output unreadable to it.
Qel::String valueToStrep(SrcGrpIntfKey const& key) {
  Qel::String const src = Velto::valueToStrep(key.src());
  Qel::String const grp = Velto::valueToStrep(key.grp());
  Qel::String const intfId = Velto::valueToStrep(key.intfId());
  return Qel::format("Value('Igmp::Quipu::SrcGrpIntfKey', ** {'src': %s, 'grp': %s, 'intfId': %s})", src.charPtr(),
                     grp.charPtr(), intfId.charPtr());
}

SrcGrpIntfKey sequenceToValue(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end,
                              SrcGrpIntfKey*) {
  return SrcGrpIntfKey(it, end);
}

std::ostream& operator<<(std::ostream& os, SrcGrpIntfKey const& key) { return os << valueToStrep(key); }

// Like the short form of GroupIntfKey, but with the source in front; it is meant for reading only
// and needs a non-null pointer.
std::ostream& operator<<(std::ostream& os, SrcGrpIntfKey const* key) {
  return os << "(" << key->src() << ", " << key->grp() << ", " << key->intfId() << ")";
}

// ---- GroupRecord ----

GroupRecord::GroupRecord(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end) {
  // The reader is bound to the caller's iterator, so after done() that iterator stands just past
  // this record. If a field raises, the constructor is left by the exception and no half-filled
  // record exists.
  FieldReader in(it, end, "Igmp::Quipu::GroupRecord");
  key_ = in.field<GroupIntfKey>("key");
  filterMode_ = in.field<Gmp::Igmp::IgmpFilterMode>("filterMode");
  compatibilityMode_ = in.field<Gmp::Igmp::IgmpVersion>("compatibilityMode");
  creationTime_ = in.field<double>("creationTime");
  expiryTime_ = in.field<double>("expiryTime");
  lastReporter_ = in.field<Velto::IpAddr>("lastReporter");
  in.done();
}

// Times are compared exactly, with no tolerance, so two records that differ only by a tiny
// fraction in expiryTime are unequal.
bool GroupRecord::operator==(GroupRecord const& other) const {
  return key_ == other.key_ && filterMode_ == other.filterMode_ && compatibilityMode_ == other.compatibilityMode_ &&
         creationTime_ == other.creationTime_ && expiryTime_ == other.expiryTime_ &&
         lastReporter_ == other.lastReporter_;
}

// The list is evaluated and written left to right, in the order in which the constructor reads.
// The key entry puts a whole Value('Igmp::Quipu::GroupIntfKey', ...) text inside this one.
Qel::String valueToStrep(GroupRecord const& r) {
  return valueText("Igmp::Quipu::GroupRecord", {{"key", strep(r.key())},
                                                {"filterMode", strep(r.filterMode())},
                                                {"compatibilityMode", strep(r.compatibilityMode())},
                                                {"creationTime", strep(r.creationTime())},
                                                {"expiryTime", strep(r.expiryTime())},
                                                {"lastReporter", strep(r.lastReporter())}});
}

// ---- SourceRecord ----

SourceRecord::SourceRecord(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end) {
  // The key here is the three-part SrcGrpIntfKey, so its own "})" is consumed while the first
  // field is read, and done() takes the record's.
  FieldReader in(it, end, "Igmp::Quipu::SourceRecord");
  key_ = in.field<SrcGrpIntfKey>("key");
  creationTime_ = in.field<double>("creationTime");
  expiryTime_ = in.field<double>("expiryTime");
  in.done();
}

bool SourceRecord::operator==(SourceRecord const& other) const {
  return key_ == other.key_ && creationTime_ == other.creationTime_ && expiryTime_ == other.expiryTime_;
}

Qel::String valueToStrep(SourceRecord const& r) {
  return valueText("Igmp::Quipu::SourceRecord", {{"key", strep(r.key())},
                                                 {"creationTime", strep(r.creationTime())},
                                                 {"expiryTime", strep(r.expiryTime())}});
}

// ---- QuerierStatisticsRecord ----

QuerierStatisticsRecord::QuerierStatisticsRecord(Qel::String::IteratorConst& it,
                                                 Qel::String::IteratorConst const& end) {
  // These thirteen reads must keep the order of the list in valueToStrep. Many neighbours share a
  // type, so only the name literals would reveal a swap, by raising.
  FieldReader in(it, end, "Igmp::Quipu::QuerierStatisticsRecord");
  key_ = in.field<Velto::IntfId>("key");
  state_ = in.field<QuerierState>("state");
  querierVersion_ = in.field<Gmp::Igmp::IgmpVersion>("querierVersion");
  creationTime_ = in.field<double>("creationTime");
  // The two totals are read as 64-bit numbers, unlike the packet counters further down, which are
  // read as unsigned int.
  joins_ = in.field<uint64_t>("joins");
  groups_ = in.field<uint64_t>("groups");
  electedQuerierAddr_ = in.field<Velto::IpAddr>("electedQuerierAddr");
  // This is read as a plain unsigned int and not as the configuration's Robustness type, so no 1
  // to 65535 range check happens here.
  robustness_ = in.field<unsigned int>("robustness");
  queryInterval_ = in.field<double>("queryInterval");
  queryResponseInterval_ = in.field<double>("queryResponseInterval");
  startupQueryInterval_ = in.field<double>("startupQueryInterval");
  generalQueryExpiryTime_ = in.field<double>("generalQueryExpiryTime");
  otherQuerierExpiryTime_ = in.field<double>("otherQuerierExpiryTime");
  in.done();
}

// All thirteen fields take part, including the expiry times, so two snapshots of one interface
// differ as soon as a single timer or counter has moved.
bool QuerierStatisticsRecord::operator==(QuerierStatisticsRecord const& o) const {
  return key_ == o.key_ && state_ == o.state_ && querierVersion_ == o.querierVersion_ &&
         creationTime_ == o.creationTime_ && joins_ == o.joins_ && groups_ == o.groups_ &&
         electedQuerierAddr_ == o.electedQuerierAddr_ && robustness_ == o.robustness_ &&
         queryInterval_ == o.queryInterval_ && queryResponseInterval_ == o.queryResponseInterval_ &&
         startupQueryInterval_ == o.startupQueryInterval_ && generalQueryExpiryTime_ == o.generalQueryExpiryTime_ &&
         otherQuerierExpiryTime_ == o.otherQuerierExpiryTime_;
}

Qel::String valueToStrep(QuerierStatisticsRecord const& r) {
  return valueText("Igmp::Quipu::QuerierStatisticsRecord",
                   {{"key", strep(r.key())},
                    {"state", strep(r.state())},
                    {"querierVersion", strep(r.querierVersion())},
                    {"creationTime", strep(r.creationTime())},
                    {"joins", strep(r.joins())},
                    {"groups", strep(r.groups())},
                    {"electedQuerierAddr", strep(r.electedQuerierAddr())},
                    {"robustness", strep(r.robustness())},
                    {"queryInterval", strep(r.queryInterval())},
                    {"queryResponseInterval", strep(r.queryResponseInterval())},
                    {"startupQueryInterval", strep(r.startupQueryInterval())},
                    {"generalQueryExpiryTime", strep(r.generalQueryExpiryTime())},
                    {"otherQuerierExpiryTime", strep(r.otherQuerierExpiryTime())}});
}

// ---- IgmpPacketStatisticsRecord ----

// The fifteen counters in field order, as (name, member) pairs.
#define IGMP_PACKET_COUNTERS(X)                                                                        \
  X(v1QueriesSent) X(v2QueriesSent) X(v3QueriesSent) X(v3GSQueriesSent) X(v3GSSQueriesSent)           \
  X(v1QueriesReceived) X(v2QueriesReceived) X(v3QueriesReceived) X(v1ReportReceived) X(v2ReportReceived) \
  X(v2LeaveReceived) X(v3ReportReceived) X(errorPacketReceived) X(otherPacketReceived)                 \
  X(mcastBoundaryPktReceived)

IgmpPacketStatisticsRecord::IgmpPacketStatisticsRecord(Qel::String::IteratorConst& it,
                                                       Qel::String::IteratorConst const& end) {
  FieldReader in(it, end, "Igmp::Quipu::IgmpPacketStatisticsRecord");
  key_ = in.field<Velto::IntfId>("key");
// For v1QueriesSent this expands to v1QueriesSent_ = in.field<unsigned int>("v1QueriesSent"); and
// the semicolon belongs to the macro because the counter list puts nothing between its entries.
// The member name and the text name come from one token, so they cannot drift apart.
#define READ(name) name##_ = in.field<unsigned int>(#name);
  IGMP_PACKET_COUNTERS(READ)
#undef READ
  in.done();
}

bool IgmpPacketStatisticsRecord::operator==(IgmpPacketStatisticsRecord const& o) const {
// Each expansion starts with &&, so the chain hangs on the key comparison in front of it. No
// parentheses are needed, because == binds tighter than &&.
#define SAME(name) &&name##_ == o.name##_
  return key_ == o.key_ IGMP_PACKET_COUNTERS(SAME);
#undef SAME
}

Qel::String valueToStrep(IgmpPacketStatisticsRecord const& r) {
// The leading comma joins each pair to the one before it, which works only because the key entry
// always comes first. Reader, comparison and writer share one counter list, so a counter added
// there reaches all three in the same position.
#define TEXT(name) , {#name, strep(r.name())}
  return valueText("Igmp::Quipu::IgmpPacketStatisticsRecord", {{"key", strep(r.key())} IGMP_PACKET_COUNTERS(TEXT)});
#undef TEXT
}

#undef IGMP_PACKET_COUNTERS

// ---- parsers and stream output of the records ----

GroupRecord sequenceToValue(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end, GroupRecord*) {
  // As with the keys, the unnamed pointer parameter only tells these overloads apart, since
  // functions cannot be overloaded on their return type.
  return GroupRecord(it, end);
}
SourceRecord sequenceToValue(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end, SourceRecord*) {
  return SourceRecord(it, end);
}
QuerierStatisticsRecord sequenceToValue(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end,
                                        QuerierStatisticsRecord*) {
  return QuerierStatisticsRecord(it, end);
}
IgmpPacketStatisticsRecord sequenceToValue(Qel::String::IteratorConst& it, Qel::String::IteratorConst const& end,
                                           IgmpPacketStatisticsRecord*) {
  return IgmpPacketStatisticsRecord(it, end);
}

// Records stream in their full text form, the one their constructors parse; unlike the keys, they
// have no short pointer form here.
std::ostream& operator<<(std::ostream& os, GroupRecord const& record) { return os << valueToStrep(record); }
std::ostream& operator<<(std::ostream& os, SourceRecord const& record) { return os << valueToStrep(record); }
std::ostream& operator<<(std::ostream& os, QuerierStatisticsRecord const& record) {
  return os << valueToStrep(record);
}
std::ostream& operator<<(std::ostream& os, IgmpPacketStatisticsRecord const& record) {
  return os << valueToStrep(record);
}

}  // namespace Igmp::Quipu
