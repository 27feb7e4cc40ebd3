// cliprint::Printer: the command-line printer through which the show
// commands write their output, as a text table or as one JSON document, to a
// file descriptor.
//
//     cliprint::PrinterConfig config;
//     cliprint::initPrinterConfig(config, fd, fmt);   // fmt 1 text, 2 JSON
//     cliprint::Printer printer(config);
//     printer.start();
//     cliprint::StringAttrInfo group(printer, "groupAddress");   // igmp/CliPrint.h
//     printer.startList("groupList");
//     printer.startListEntry();
//     group.setValue("224.1.1.1");
//     printer.addAttributes("%-17s\n", 1, group);
//     printer.endListEntry();
//     printer.endList();
//     printer.end();
//
// Text output: addAttributes and addFrills print their format with their
// arguments, printf style; addAttributesJson and the structure operations
// print nothing. Every visible character comes from the format strings.
//
// JSON output: the document is one object. addFrills prints nothing;
// addAttributes and addAttributesJson add each formatter: a named one as a
// member of the current object ("name": value), an unnamed one directly
// inside a list as a plain element, a named one directly inside a list as an
// element object holding that member; an unnamed one inside an object has no
// place in the document and is left out. startList gives "name": [ ... ]
// whose entries (startListEntry) are objects; startDict gives "name": { ... }
// whose members (startDictEntry) are keyed by the text of the key formatter
// and are objects; startSubmodel gives "name": { ... }. Values by kind:
// 0 an integer, 1 a string (escaped; invalid UTF-8 becomes U+FFFD), 2 true
// or false, 6 a number in the shortest form that reads back to the same
// double, and null for a NaN or an infinity, which JSON cannot hold. The
// document is indented by two blanks a level and ends with a line end.
//
// Arguments are taken type-safely: the formatters themselves (addAttributes,
// addAttributesJson) or formatters, texts, integers and doubles (addFrills).
// Each conversion of a format (%s, %d, %i, %u, %x, %X, %o, %c, %f, %e, %g,
// %a and their capitals, with flags, width and precision; %% for a percent
// sign) must meet an argument of its own type: %s a text, the integer
// conversions an integer, the floating ones a double; a formatter gives what
// it holds (igmp/CliPrint.h). A mismatch, a missing or surplus argument, a
// count that differs from the arguments given, a conversion not listed, a
// formatter without a value or made for another printer, or a structure
// operation out of place (an end without its start, an entry outside its
// list or dictionary, end() with anything open) raises PrinterException
// (or the formatter's own "hasValue" record) before the operation prints
// anything.
//
// Output is buffered and written to the descriptor in large pieces, when
// enough has gathered, at end() and when the printer is destroyed; a failed
// write raises PrinterException. A printer destroyed without end(), as after
// control-C, writes what it had gathered and leaves the JSON document open.
//
// Control-C: from start() until end() or destruction the printer catches
// SIGINT (unless the process ignores it); the next printer operation after
// the signal raises sigintException ("interrupted by control-c"). The
// previous disposition is restored when the last started printer ends. A
// SigintCatch holds the same catch for work done before a printer starts
// (a render reading its tables), which polls it with throwIfInterrupted().
//
// Output cut short (control-C, data that could not be read): endPartial()
// ends the document in place of end(): it closes whatever is open, so the
// JSON document stays valid, marks it partial and says why, and writes it
// out; nothing in it can be interrupted.
//
// Thread safety: a printer belongs to the thread of its render; the SIGINT
// catch is shared by every printer of the process.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "cliprint/AttrInfo.h"

namespace cliprint {

struct PrinterConfig {
  int fd = -1;
  uint32_t format = 0;
};

// Misuse of the printer, and output that could not be written.
class PrinterException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ~PrinterException() override;
};

// An output format other than 1 (text) or 2 (JSON), or a descriptor that is
// no descriptor.
class InvalidFormatException : public PrinterException {
 public:
  using PrinterException::PrinterException;
  ~InvalidFormatException() override;
};

// Raised out of a printer operation when the user pressed control-C.
class sigintException : public std::exception {
 public:
  ~sigintException() override;
  char const* what() const noexcept override;
};

// Fills `config` for output to `fd` in output format `fmt`; refuses (with
// InvalidFormatException, leaving `config` unchanged) a format other than 1
// or 2 and a descriptor above INT_MAX.
void initPrinterConfig(PrinterConfig& config, uint32_t fd, uint32_t fmt);

// One argument of a printer operation: a formatter, or a plain text,
// integer or double.
class Arg {
 public:
  Arg(char const* text) : form_(ValueForm::text), text_(text) {}  // NOLINT: arguments convert implicitly
  template <typename T>
    requires std::is_integral_v<T>
  Arg(T v) : form_(ValueForm::integer), integer_(static_cast<long long>(v)) {}  // NOLINT
  template <typename T>
    requires std::is_floating_point_v<T>
  Arg(T v) : form_(ValueForm::number), number_(static_cast<double>(v)) {}  // NOLINT
  Arg(Attr32Info const& f) : f32_(&f) {}  // NOLINT
  Arg(Attr64Info const& f) : f64_(&f) {}  // NOLINT

  AttrInfo const* formatter() const {
    return f32_ ? static_cast<AttrInfo const*>(f32_) : static_cast<AttrInfo const*>(f64_);
  }
  // The value: a plain one as given, a formatter's as it holds it (raising
  // its "hasValue" record without one).
  HeldValue held() const;

 private:
  ValueForm form_ = ValueForm::none;
  char const* text_ = nullptr;
  long long integer_ = 0;
  double number_ = 0.0;
  Attr32Info const* f32_ = nullptr;
  Attr64Info const* f64_ = nullptr;
};

class Printer {
 public:
  explicit Printer(PrinterConfig const& config);
  ~Printer();
  Printer(Printer const&) = delete;
  Printer& operator=(Printer const&) = delete;

  // The handle formatters copy: the output format once started, else 0.
  uint32_t handle() const { return handle_; }
  uint32_t outputFormat() const { return format_; }

  void start();
  void end();
  // Ends output cut short (see the top): text output gets `textLine` (on a
  // line of its own); the JSON document is closed, level by level, and its
  // root gets "partial": true and "partialReason": `reason`.
  void endPartial(char const* textLine, char const* reason);

  template <typename... F>
  void addAttributes(char const* format, unsigned count, F const&... formatters) {
    std::array<Arg, sizeof...(F)> const args{Arg(formatters)...};
    addAttributesArgs(format, count, args);
  }
  template <typename... F>
  void addAttributesJson(unsigned count, F const&... formatters) {
    std::array<Arg, sizeof...(F)> const args{Arg(formatters)...};
    addAttributesJsonArgs(count, args);
  }
  template <typename... A>
  void addFrills(char const* format, A const&... values) {
    std::array<Arg, sizeof...(A)> const args{Arg(values)...};
    addFrillsArgs(format, args);
  }

  void startList(char const* name);
  void startListEntry();
  void endListEntry();
  void endList();
  void startDict(char const* name);
  void startDictEntry(Attr32Info const& key);
  void endDictEntry();
  void endDict();
  void startSubmodel(char const* name);
  void endSubmodel();

  // Untemplated forms of the three above.
  void addAttributesArgs(char const* format, unsigned count, std::span<Arg const> args);
  void addAttributesJsonArgs(unsigned count, std::span<Arg const> args);
  void addFrillsArgs(char const* format, std::span<Arg const> args);

 private:
  enum class Frame : uint8_t { root, list, listEntry, dict, dictEntry, submodel };
  struct Open {
    Frame frame;
    uint32_t members;
  };

  // Raises sigintException when control-C came since the last operation,
  // PrinterException when the printer is not between start() and end().
  void operation(char const* what);
  Open& top(char const* what, std::initializer_list<Frame> allowed);
  void openContainer(char const* what, char const* name, Frame frame, std::initializer_list<Frame> allowed);
  void closeContainer(char const* what, Frame frame);
  // Closes the innermost open container, whatever it is.
  void closeTop();
  void memberSeparator(Open& container);
  void indent(size_t depth);
  void addToDocument(std::span<Arg const> args);
  void appendText(char const* format, std::span<Arg const> args);
  void checkFormatters(unsigned count, std::span<Arg const> args) const;
  void jsonValue(AttrInfo const& formatter, HeldValue const& v);
  void flushIfLarge();
  void flush();
  void releaseSigint();

  uint32_t handle_ = 0;  // first member: copied by the formatters
  uint32_t format_;
  int fd_;
  bool started_ = false;
  bool ended_ = false;
  bool holdsSigint_ = false;
  bool lineOpen_ = false;  // text output: the last character written was no line end
  std::vector<Open> open_;
  std::string out_;
  std::string scratch_;
};

// Holds the printers' SIGINT catch (see the top) while it lives.
class SigintCatch {
 public:
  SigintCatch();
  ~SigintCatch();
  SigintCatch(SigintCatch const&) = delete;
  SigintCatch& operator=(SigintCatch const&) = delete;
};

// Raises sigintException when control-C came since the last check (of a
// printer operation or of this call) while a catch was held.
void throwIfInterrupted();

// Formats `format` with `args` as text output does (see the top), appending
// to `out`; raises PrinterException, leaving `out` unchanged, on a format
// and arguments that do not meet.
void formatArgs(std::string& out, char const* format, std::span<Arg const> args);

namespace testing {
// Makes the printer operation that comes `operations` checked operations
// from now (1: the next one) raise sigintException, as if the user had
// pressed control-C; 0 switches it off.
void interruptAfter(unsigned operations);
}  // namespace testing

}  // namespace cliprint
