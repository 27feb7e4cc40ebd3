// What the three show commands share (internal to the unit): the guarded
// reads of shared tables, the clock conversion, the trace sites and the
// render frame. See igmp/IgmpCapiModelShow.h for the behaviour they give.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "Dovra/Exception.h"
#include "Qel/Time.h"
#include "Qel/Trace.h"
#include "Quipu/IterHint.h"
#include "cliprint/Printer.h"
#include "igmp/CliPrint.h"
#include "igmp/IgmpCapiModelShow.h"
#include "igmp/IgmpCapiModelShowGathered.h"

namespace IgmpCapiModel::frame {

// One trace record at level 8 of the show models' handle: `text` at the
// operation's line in the unit.
struct TraceSite {
  int line;
  char const* operation;
};
void trace(TraceSite const& site, char const* text);

inline constexpr double largestFinite = std::numeric_limits<double>::max();

// An instant of the monotonic clock (Qel::now) as wall-clock seconds
// (Qel::utcNow): both clocks read anew, the wall clock first.
inline double wall(double monotonic) {
  double const utc = Qel::utcNow();
  return (utc + monotonic) - Qel::now();
}

// An expiry as the output tree holds it: 0.0 for one that never comes
// (+infinity), else wall-clock seconds.
inline double wallExpiry(double monotonic) { return monotonic > largestFinite ? 0.0 : wall(monotonic); }

// Sets a text formatter to a copy of `text` (no allocation up to 99
// characters).
inline void textOf(cliprint::StringAttrInfo& formatter, std::string text) {
  formatter.setValue(text.data(), unsigned(text.size()));
}

// The interface id of the empty name: no interface filter.
Velto::IntfId const& anyInterface();

// Walks `table` through its current implementation from the first entry,
// calling each(value) for every entry; control-C ends the walk with
// cliprint::sigintException while a catch is held (a render). Damaged
// shared memory ends the walk and is noted in `unread`; the table is not
// told.
template <typename Table, typename Each>
void walk(Table const& table, Unread& unread, Each&& each) {
  using Value = typename Table::ValueType;
  using Key = typename Table::KeyType;
  Value value = table.ops().defaultValue();
  Quipu::IterHint hint;
  bool more;
  try {
    more = table.impl()->first(value, hint);
  } catch (Dovra::CorruptionDetectedException const& e) {
    unread.tableDamaged(table.path(), e.msg());
    return;
  }
  while (more) {
    cliprint::throwIfInterrupted();
    each(static_cast<Value const&>(value));
    Key const key = value.key();
    try {
      more = table.impl()->next(key, value, hint);
    } catch (Dovra::CorruptionDetectedException const& e) {
      unread.tableDamaged(table.path(), e.msg());
      return;
    }
  }
}

// The entry of `key`, or the table's default record when it is absent or
// the read meets damaged shared memory (noted in `unread`, the table not
// told).
template <typename Table>
typename Table::ValueType lookup(Table const& table, typename Table::KeyType const& key, Unread& unread) {
  bool found = false;
  try {
    return *table.impl()->lookup(key, found, nullptr);
  } catch (Dovra::CorruptionDetectedException const& e) {
    unread.tableDamaged(table.path(), e.msg());
    return table.ops().defaultValue();
  }
}

// The render frame: traces the render, runs `setup` under a control-C
// catch, makes and starts the printer for `fd` and `fmt`, runs `print` and
// ends the output: whole, or partial (control-C, or `unread` not empty
// after setup) with PartialOutputException raised after it.
template <typename Setup, typename Print>
void render(TraceSite const& site, char const* signature, uint32_t fd, uint32_t fmt, Unread const& unread,
            Setup&& setup, Print&& print);

// The untemplated part of render.
class Frame {
 public:
  Frame(TraceSite const& site, char const* signature);
  // After setup: the printer, started (refuses a bad fmt or fd).
  cliprint::Printer& start(uint32_t fd, uint32_t fmt);
  void interrupted(char const* what) { interrupted_ = what; }
  bool wasInterrupted() const { return !interrupted_.empty(); }
  // Ends the output and raises PartialOutputException when it is partial.
  void finish(Unread const& unread);

 private:
  cliprint::SigintCatch sigint_;
  cliprint::PrinterConfig config_;
  std::unique_ptr<cliprint::Printer> printer_;
  std::string interrupted_;
};

template <typename Setup, typename Print>
void render(TraceSite const& site, char const* signature, uint32_t fd, uint32_t fmt, Unread const& unread,
            Setup&& setup, Print&& print) {
  Frame frame(site, signature);
  try {
    setup();
  } catch (cliprint::sigintException const& e) {
    frame.interrupted(e.what());
  }
  cliprint::Printer& printer = frame.start(fd, fmt);
  if (!frame.wasInterrupted()) {
    try {
      print(printer);
    } catch (cliprint::sigintException const& e) {
      frame.interrupted(e.what());
    }
  }
  frame.finish(unread);
}

}  // namespace IgmpCapiModel::frame
