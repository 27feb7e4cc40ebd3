/*
 * Turns row notifications, table mount state and the stream's state into single lines on stdout.
 * Row callbacks go through change() to event() at once. Mounts and the stream are polled instead:
 * each call of mounts() or stream() compares the present state with the one last told, so a change
 * shows only when the caller calls again.
 */
#include "Watch.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

namespace Tools {

namespace {

namespace IQ = Igmp::Quipu;
namespace GQ = Routing::Gmp::Quipu;

std::string hex(uint32_t word) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", word);
  return text;
}

template <typename... T>
std::string text(T const&... parts) {
  std::ostringstream os;
  ((os << (os.tellp() > 0 ? " " : "") << parts.stringValue().c_str()), ...);
  return os.str();
}

}  // namespace

Watch::Watch(IgmpTables& tables, bool json, double steady)
    : tables_(tables), json_(json), steady_(steady), gmp_(*this) {
  notifierIs(tables.igmp);
  isRegisteredNotifieeIs(true);
  gmp_.notifierIs(tables.gmp);
  gmp_.isRegisteredNotifieeIs(true);
  // Takes the present mounts as already told, so that tables attached at the start print nothing.
  mounts(false);
}

Watch::~Watch() = default;

void Watch::event(std::string const& table, std::string const& what, std::string const& value, char const* detail) {
  if (json_) {
    nlohmann::ordered_json line{{"table", table}, {"event", what}};
    if (!value.empty()) line[detail] = value;
    std::printf("%s\n", line.dump().c_str());
  } else {
    std::printf("%s %s%s%s\n", table.c_str(), what.c_str(), value.empty() ? "" : " ", value.c_str());
  }
  // Without the flush, output to a pipe or file would sit in the stdio buffer instead of appearing
  // per event.
  std::fflush(stdout);
}

template <typename Table, typename Key>
void Watch::change(char const* table, Table const& t, Key const& key, std::string const& keyText) {
  // The callback carries only a key, so a lookup now decides the word: a row no longer found was
  // removed, and a new row also reads as "changed".
  bool found = false;
  (void)t.safeLookup(key, found, nullptr);
  event(table, found ? "changed" : "removed", keyText);
}

void Watch::onGroupRecord(IQ::GroupIntfKey const& k) {
  change("groupRecord", tables_.igmp->groupRecord, k, text(k.grp(), k.intfId()));
}
void Watch::onSourceRecord(IQ::SrcGrpIntfKey const& k) {
  change("sourceRecord", tables_.igmp->sourceRecord, k, text(k.src(), k.grp(), k.intfId()));
}
void Watch::onQuerierStatisticsRecord(Velto::IntfId k) {
  change("querierStatisticsRecord", tables_.igmp->querierStatisticsRecord, k, text(k));
}
void Watch::onPacketStatisticsRecord(Velto::IntfId k) {
  change("packetStatisticsRecord", tables_.igmp->packetStatisticsRecord, k, text(k));
}
void Watch::Gmp::onMembership(GQ::RouteIntfKey const& k) {
  watch.change("membership", watch.tables_.gmp->membership, k, text(k.src(), k.grp(), k.intfId()));
}
void Watch::Gmp::onIntfStatus(Velto::IntfId k) {
  watch.change("intfStatus", watch.tables_.gmp->intfStatus, k, text(k));
}

void Watch::mounts() { mounts(true); }

void Watch::mounts(bool tell) {
  auto const now = std::chrono::steady_clock::now();
  tables_.each([&](char const* name, auto const& table) {
    SharedMem::FenixId const id = table.mountStatus() == 2 ? table.fenixId() : 0;
    Mount& m = mounts_[name];
    if (id != m.seen) {
      m.seen = id;
      m.since = now;
    }
    // With steady 2, an id that drops to 0 at second 10 and returns at 11 equals told again and
    // prints nothing; still 0 at 12, it prints "detached". Each new id restarts the wait.
    if (!tell) {
      m.told = id;
    } else if (m.told != m.seen && now - m.since >= steady_) {
      m.told = m.seen;
      event(name, id ? "attached" : "detached", id ? hex(id) : std::string(), "writer");
    }
  });
}

// An open stream that is not yet synced is neither whole nor gone, so it leaves connected_ as it
// was.
void Watch::stream(StreamClient const* stream) {
  bool const whole = stream && !stream->closed() && stream->synced();
  bool const gone = !stream || stream->closed();
  if (connected_ && gone) {
    connected_ = false;
    event("stream", "closed");
  } else if (!connected_ && whole) {
    connected_ = true;
    event("stream", "connected");
  }
}

}  // namespace Tools
