/*
 * Turns printer calls into printf-style text or one indented JSON document, gathered in a string
 * and written to a file descriptor. Structure calls push and pop a stack of open containers, whose
 * member counts decide the commas and line ends; value calls go through the format parser for text
 * or through the JSON writers, as the format fixed at construction says. Between start() and
 * end(), operations check state and pending interrupts first, then their input, so a refused call
 * leaves no trace in the buffer. The buffer and stack belong to one printer, while the SIGINT
 * state is shared by the process and counted by holder.
 */
#include "cliprint/Printer.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

namespace cliprint {

// Under the Itanium C++ ABI a class's first non-inline virtual function decides where its virtual
// table is emitted, so these definitions put the tables and type information into this translation
// unit.
PrinterException::~PrinterException() = default;
InvalidFormatException::~InvalidFormatException() = default;
sigintException::~sigintException() = default;
char const* sigintException::what() const noexcept { return "interrupted by control-c"; }

namespace {

// Output gathered past this size is written at the end of the operation.
constexpr size_t kFlushSize = 64 * 1024;
// Widths and precisions of conversions have at most this many digits.
constexpr int kMaxSpecDigits = 4;

bool validFormat(uint32_t fmt) { return fmt == formatText || fmt == formatJson; }

std::string formatRefusal(uint32_t fmt) {
  return "output format " + std::to_string(fmt) + " is not supported: use 1 (text) or 2 (JSON)";
}

// ---- SIGINT: one catch for every started printer of the process ----

std::atomic<bool> gInterrupted{false};
// Zero means off; a value n makes the n-th checked operation from now report an interrupt.
std::atomic<unsigned> gInterruptCountdown{0};
std::mutex gSigintMutex;
// The holder count, the caught flag and the saved disposition change only under gSigintMutex. The
// saved disposition has meaning only while gSigintCaught is true.
unsigned gSigintHolders = 0;
bool gSigintCaught = false;
struct sigaction gPreviousSigint;

// A signal handler may do very little, so this only sets a flag; the exception is raised later,
// from ordinary code that polls it.
void onSigint(int) { gInterrupted.store(true, std::memory_order_relaxed); }

void holdSigint() {
  std::lock_guard<std::mutex> lock(gSigintMutex);
  // Only the first holder installs the handler. Saving the disposition again for a second one
  // would record onSigint itself as the previous handler.
  if (gSigintHolders++ > 0) return;
  // Drops a control-C left over from an earlier hold, which would otherwise interrupt the first
  // operation of this one.
  gInterrupted.store(false, std::memory_order_relaxed);
  struct sigaction current {};
  ::sigaction(SIGINT, nullptr, &current);
  // A process that ignores control-C keeps ignoring it.
  gSigintCaught = (current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_IGN;
  // The false flag also tells releaseSigintHold() that there is nothing to restore.
  if (!gSigintCaught) return;
  struct sigaction mine {};
  mine.sa_handler = &onSigint;
  sigemptyset(&mine.sa_mask);
  // Restartable system calls resume after the signal instead of failing with EINTR, so control-C
  // takes effect at the next poll and not inside a blocked call.
  mine.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &mine, &gPreviousSigint);
}

void releaseSigintHold() {
  std::lock_guard<std::mutex> lock(gSigintMutex);
  // Needs a matching holdSigint() before it: the count is unsigned and would wrap below zero.
  if (--gSigintHolders > 0) return;
  if (gSigintCaught) ::sigaction(SIGINT, &gPreviousSigint, nullptr);
  gSigintCaught = false;
}

// Control-C since the last check.
bool sigintPending() {
  // A plain load first: the common case costs no locked instruction.
  return gInterrupted.load(std::memory_order_relaxed) && gInterrupted.exchange(false, std::memory_order_relaxed);
}

// Control-C since the last check, or the test countdown running out.
bool interruptPending() {
  // A real control-C is reported first and does not use up a step of the countdown.
  if (sigintPending()) return true;
  unsigned left = gInterruptCountdown.load(std::memory_order_relaxed);
  while (left > 0) {
    // A failed exchange reloads `left`, and the weak form may fail for no reason, hence the loop.
    // With a countdown of 3 the calls take it to 2, 1 and 0, and the third returns true.
    if (gInterruptCountdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return left == 1;
  }
  return false;
}

// ---- text output ----

char const* formName(ValueForm form) {
  switch (form) {
    case ValueForm::integer:
      return "an integer";
    case ValueForm::text:
      return "a text";
    case ValueForm::number:
      return "a double";
    default:
      return "nothing";
  }
}

[[noreturn]] void formatError(char const* format, std::string const& what) {
  std::string shown;
  // Line ends are shown as a backslash and an n, which keeps them from breaking the message in
  // two.
  for (char const* p = format; *p; ++p) shown += *p == '\n' ? std::string("\\n") : std::string(1, *p);
  throw PrinterException("format \"" + shown + "\": " + what);
}

// One conversion as printf reads it: '%', flags, width, precision, the
// length modifier that fits the argument's C type, the conversion letter.
class Spec {
 public:
  Spec() { text_[0] = '%'; }
  void add(char c) {
    // One byte is kept for the terminating null, so at most 23 characters fit, the percent sign
    // included. A long row of repeated flags is what can reach this limit.
    if (length_ + 1 >= sizeof text_) throw PrinterException("conversion too long");
    text_[length_++] = c;
    text_[length_] = '\0';
  }
  void add(char const* s) {
    while (*s) add(*s++);
  }
  char const* text() const { return text_; }

 private:
  char text_[24] = {};
  // Starts at 1 because the constructor has already placed the percent sign; the zeroed array
  // keeps the text terminated from the beginning.
  size_t length_ = 1;
};

// T must be the type that the finished conversion expects, since snprintf cannot check it;
// formatInto() casts each value to match the letter and length modifier it added.
template <typename T>
void appendConversion(std::string& out, Spec const& spec, T value) {
  char buffer[128];
  int const n = std::snprintf(buffer, sizeof buffer, spec.text(), value);
  if (n < 0) throw PrinterException(std::string("conversion ") + spec.text() + " failed");
  // snprintf returns the full length even when it had to cut, so a result of up to 127 characters
  // is complete in the buffer.
  if (size_t(n) < sizeof buffer) {
    out.append(buffer, size_t(n));
    return;
  }
  size_t const at = out.size();
  // The second pass writes straight into the string and needs room for the null. For n = 200 the
  // string grows by 201 bytes and is then trimmed by one.
  out.resize(at + size_t(n) + 1);
  std::snprintf(out.data() + at, size_t(n) + 1, spec.text(), value);
  out.resize(at + size_t(n));
}

// Copies the digits at p into `spec`, the conversion being parsed; returns
// their value, or -1 when there are none.
int appendDigits(char const* format, char const*& p, Spec& spec, char const* what) {
  int digits = 0;
  int value = 0;
  while (*p >= '0' && *p <= '9') {
    // Refusing a fifth digit keeps the value at 9999 or less, so it cannot overflow and a width
    // cannot ask for huge output. For "17s" the result is 17 and p stops at the s.
    if (++digits > kMaxSpecDigits) formatError(format, std::string(what) + " too large");
    value = value * 10 + (*p - '0');
    spec.add(*p++);
  }
  return digits == 0 ? -1 : value;
}

// What printf makes of %s, %-Ns and %Ns, without printf: the text, with
// blanks after it (left-aligned) or before it up to `width` bytes.
void appendPadded(std::string& out, char const* text, bool leftAligned, int width) {
  size_t const n = std::strlen(text);
  // Width 6 with "abc" gives 3 blanks. A width of -1 (none given) or one shorter than the text
  // gives no padding, and the text is never cut.
  size_t const pad = width > 0 && size_t(width) > n ? size_t(width) - n : 0;
  if (pad > 0 && !leftAligned) out.append(pad, ' ');
  out.append(text, n);
  if (pad > 0 && leftAligned) out.append(pad, ' ');
}

// What printf makes of %d.
void appendDecimal(std::string& out, long long v) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char buffer[24];
  auto const r = std::to_chars(buffer, buffer + sizeof buffer, v);
  out.append(buffer, r.ptr);
}

// Appends as it parses, so an error found late leaves earlier pieces in `out`; formatArgs()
// removes them.
void formatInto(std::string& out, char const* format, std::span<Arg const> args) {
  if (!format) throw PrinterException("null format");
  size_t next = 0;
  char const* p = format;
  while (*p) {
    if (*p != '%') {
      char const* const run = p;
      while (*p && *p != '%') ++p;
      out.append(run, size_t(p - run));
      continue;
    }
    ++p;
    if (*p == '%') {
      out += '%';
      ++p;
      continue;
    }
    Spec spec;
    bool leftAligned = false, otherFlags = false;
    // Flags may come in any order and repeat. A leading zero is taken here as a flag, so "%08x"
    // has the flag 0 and the width 8.
    for (;; ++p) {
      if (*p == '-') {
        leftAligned = true;
      } else if (*p == '+' || *p == ' ' || *p == '#' || *p == '0') {
        otherFlags = true;
      } else {
        break;
      }
      spec.add(*p);
    }
    // Only digits count as a width: a star is not read as one and ends up refused as an
    // unsupported conversion.
    int const width = appendDigits(format, p, spec, "width");
    bool const precise = *p == '.';
    if (precise) {
      spec.add(*p++);
      // The value is not needed, as the digits are already in `spec`. A point without digits is
      // kept too, and printf reads it as precision zero.
      appendDigits(format, p, spec, "precision");
    }
    // Length modifiers say nothing here: each argument carries its own type.
    while (*p == 'h' || *p == 'l' || *p == 'L' || *p == 'q' || *p == 'j' || *p == 'z' || *p == 't') ++p;
    char const conversion = *p;
    // Must come before p moves on, or the next loop test would read past the terminating null.
    if (!conversion) formatError(format, "ends inside a conversion");
    ++p;
    if (next >= args.size()) {
      formatError(format, "more conversions than the " + std::to_string(args.size()) + " argument(s) given");
    }
    size_t const index = next++;
    // Reading a formatter without a value raises its own error here, before this conversion adds
    // anything.
    HeldValue const v = args[index].held();
    auto need = [&](ValueForm form) {
      if (v.form != form) {
        formatError(format, std::string("%") + conversion + " needs " + formName(form) + ", argument " +
                                std::to_string(index + 1) + " is " + formName(v.form));
      }
    };
    switch (conversion) {
      case 'd':
      case 'i':
        need(ValueForm::integer);
        // A bare %d skips snprintf; a flag, width or precision needs printf's full rules.
        if (!leftAligned && !otherFlags && width < 0 && !precise) {
          appendDecimal(out, v.integer);
          break;
        }
        // The held integer is a long long whatever type the caller passed, so the modifier written
        // in the format was skipped and this one takes its place.
        spec.add("ll");
        spec.add(conversion);
        appendConversion(out, spec, v.integer);
        break;
      case 'u':
      case 'o':
      case 'x':
      case 'X':
        need(ValueForm::integer);
        spec.add("ll");
        spec.add(conversion);
        // The value was sign-extended to long long earlier, so an int of -1 under %x prints
        // sixteen f digits where long long has 64 bits.
        appendConversion(out, spec, static_cast<unsigned long long>(v.integer));
        break;
      case 'c':
        need(ValueForm::integer);
        spec.add('c');
        appendConversion(out, spec, static_cast<int>(v.integer));
        break;
      case 's':
        need(ValueForm::text);
        if (!v.text) formatError(format, "argument " + std::to_string(index + 1) + " is a null text");
        // A precision has to go through printf because it cuts the text: "%.3s" of "abcdef" gives
        // "abc".
        if (!otherFlags && !precise) {
          appendPadded(out, v.text, leftAligned, width);
          break;
        }
        spec.add('s');
        appendConversion(out, spec, v.text);
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        need(ValueForm::number);
        spec.add(conversion);
        appendConversion(out, spec, v.number);
        break;
      // Letters such as n and p land here, so %n never reaches snprintf and no pointer is printed.
      default:
        formatError(format, std::string("conversion %") + conversion + " is not supported");
    }
  }
  // Too few arguments were caught in the loop; this catches the surplus, after the whole text has
  // been appended.
  if (next != args.size()) {
    formatError(format, std::to_string(next) + " conversion(s) for " + std::to_string(args.size()) + " argument(s)");
  }
}

// ---- JSON output ----

// Length of the valid UTF-8 sequence starting at s[i] (not ASCII), or 0.
size_t utf8Length(std::string_view s, size_t i) {
  // Reading past the end gives 0, which lies outside the continuation ranges below, so a sequence
  // cut off by the end of the text fails without a separate length check.
  auto byte = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned const lead = byte(0);
  size_t length;
  unsigned low = 0x80, high = 0xbf;  // range of the second byte
  // Leads c0 and c1 are left out because they could only encode ASCII in overlong form. For e2 82
  // ac the lead gives length 3, both following bytes are in range, and 3 is returned.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    // A smaller second byte would be an overlong form of a character that fits in two bytes; f0
    // below has the same rule for three.
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;  // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (byte(k) < 0x80 || byte(k) > 0xbf) return 0;
  }
  return length;
}

// Which bytes stand for themselves inside a JSON string: printable ASCII
// but the quote and the backslash.
struct PlainJsonBytes {
  bool plain[256] = {};
  constexpr PlainJsonBytes() {
    // Bytes not set here stay false: control characters, the quote, the backslash and everything
    // from 0x80 up. 0x7f counts as plain, since JSON does not require it to be escaped.
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
};
constexpr PlainJsonBytes kPlainJson;

bool plainJsonByte(unsigned char c) { return kPlainJson.plain[c]; }

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // A run of bytes that stand for themselves goes in one piece.
    size_t run = i;
    while (run < s.size() && plainJsonByte(static_cast<unsigned char>(s[run]))) ++run;
    // Going back to the loop head also handles a run that reaches the end of the text, where s[i]
    // must not be read.
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char const c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t const n = utf8Length(s, i);
      if (n == 0) {
        // Only one byte is consumed, so scanning resumes at the next. A text ending in the cut
        // sequence e2 82 yields two replacement characters.
        out += "\xef\xbf\xbd";  // U+FFFD for a byte that begins no valid sequence
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out += char(c);
        }
    }
    ++i;
  }
  out += '"';
}

void appendJsonInteger(std::string& out, long long v) {
  char buffer[32];
  auto const r = std::to_chars(buffer, buffer + sizeof buffer, v);
  out.append(buffer, r.ptr);
}

// The shortest text that reads back to the same double: plain decimals for
// everyday magnitudes, exponent form for very large and very small ones.
void appendJsonNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  double const a = std::fabs(v);
  // Fixed form outside this range could need hundreds of digits and overflow the buffer. 0.1 gives
  // "0.1", 2.0 gives "2" without a point, and 1e20 gives "1e+20".
  auto const form = (a == 0.0 || (a >= 1e-5 && a < 1e16)) ? std::chars_format::fixed : std::chars_format::general;
  char buffer[64];
  auto const r = std::to_chars(buffer, buffer + sizeof buffer, v, form);
  out.append(buffer, r.ptr);
}

// An unknown kind matches no form, so addToDocument() refuses it before jsonValue() has to choose
// a writer.
bool kindHolds(uint32_t kind, ValueForm form) {
  switch (kind) {
    case kindInt:
    case kindBool:
      return form == ValueForm::integer;
    case kindString:
      return form == ValueForm::text;
    case kindDouble:
      return form == ValueForm::number;
    default:
      return false;
  }
}

char const* frameName(uint8_t frame) {
  // Indexed by the value of Printer::Frame, so the order here must follow that enumeration.
  static char const* const names[] = {"the document", "a list",       "a list entry",
                                      "a dictionary", "a dictionary entry", "a submodel"};
  return names[frame];
}

}  // namespace

void initPrinterConfig(PrinterConfig& config, uint32_t fd, uint32_t fmt) {
  if (!validFormat(fmt)) throw InvalidFormatException(formatRefusal(fmt));
  // Checked while still unsigned, because converting a larger value to int could give a negative
  // descriptor. Both checks precede the assignments, so a refusal changes nothing.
  if (fd > uint32_t(INT_MAX)) throw InvalidFormatException("output descriptor " + std::to_string(fd) + " is not valid");
  config.fd = int(fd);
  config.format = fmt;
}

HeldValue Arg::held() const {
  // The formatter is read at the time of the call, through a pointer, so it must outlive the Arg.
  if (f32_) return f32_->held();
  if (f64_) return f64_->held();
  HeldValue v;
  v.form = form_;
  v.text = text_;
  v.integer = integer_;
  v.number = number_;
  return v;
}

void formatArgs(std::string& out, char const* format, std::span<Arg const> args) {
  size_t const mark = out.size();
  try {
    formatInto(out, format, args);
  } catch (...) {
    // Cuts off what formatInto() had appended, whichever exception ended it, and keeps the text
    // that was there before.
    out.resize(mark);
    throw;
  }
}

// Shares its count with the printers: one started while this lives is not the first holder, so a
// control-C from before its start() still interrupts it.
SigintCatch::SigintCatch() { holdSigint(); }
SigintCatch::~SigintCatch() { releaseSigintHold(); }

void throwIfInterrupted() {
  // The check clears the flag, so one control-C raises once. The test countdown is not touched
  // here.
  if (sigintPending()) throw sigintException();
}

namespace testing {
void interruptAfter(unsigned operations) { gInterruptCountdown.store(operations, std::memory_order_relaxed); }
}  // namespace testing

// ---- the printer ----

Printer::Printer(PrinterConfig const& config) : format_(config.format), fd_(config.fd) {
  // Checked again because a PrinterConfig can be filled by hand, and its default values,
  // descriptor -1 and format 0, are both refused.
  if (!validFormat(format_)) throw InvalidFormatException(formatRefusal(format_));
  if (fd_ < 0) throw InvalidFormatException("output descriptor " + std::to_string(fd_) + " is not valid");
}

Printer::~Printer() {
  // Restored before the last write, so control-C during a blocked write no longer goes only to
  // this printer's flag. It does nothing after end() or without start().
  releaseSigint();
  try {
    // An exception leaving a destructor would end the process, so a failed write is dropped.
    flush();
  } catch (...) {
    // Nothing can be reported from here; end() reports failed writes.
  }
}

void Printer::start() {
  if (started_) throw PrinterException("cliprint::Printer::start() called twice");
  started_ = true;
  // Until here the handle is 0, which is how checkFormatters() recognizes a formatter created too
  // early.
  handle_ = format_;
  holdSigint();
  holdsSigint_ = true;
  // The root stays on the stack until the document ends, so open_.back() is valid in operations
  // that pass the state check.
  open_.push_back({Frame::root, 0});
  if (format_ == formatJson) out_ += '{';
}

void Printer::end() {
  if (!started_ || ended_) throw PrinterException("cliprint::Printer::end() outside start() and end()");
  if (open_.size() != 1) {
    throw PrinterException(std::string("cliprint::Printer::end() with ") + frameName(uint8_t(open_.back().frame)) +
                           " still open");
  }
  // With Frame::root the interrupt check is skipped, so a late control-C does not stop a complete
  // document from ending.
  closeContainer("end", Frame::root);
  if (format_ == formatJson) out_ += '\n';
  // Set before the write, so a failure there still leaves the printer ended and SIGINT released.
  ended_ = true;
  releaseSigint();
  flush();
}

void Printer::endPartial(char const* textLine, char const* reason) {
  if (!started_ || ended_) throw PrinterException("cliprint::Printer::endPartial() outside start() and end()");
  while (open_.size() > 1) closeTop();
  if (format_ == formatJson) {
    Open& root = open_.back();
    // The root is still on the stack, so both members are indented one level and get a comma only
    // where a member precedes them.
    memberSeparator(root);
    out_ += "\"partial\": true";
    memberSeparator(root);
    out_ += "\"partialReason\": ";
    appendJsonString(out_, reason ? reason : "");
    closeTop();
    out_ += '\n';
  } else {
    open_.clear();
    // Ends a half-written line so that `textLine` starts on its own; no line end is added after
    // `textLine`.
    if (lineOpen_) out_ += '\n';
    if (textLine) out_ += textLine;
    lineOpen_ = false;
  }
  ended_ = true;
  releaseSigint();
  flush();
}

void Printer::releaseSigint() {
  // Makes the release happen once per start(), though end() and the destructor both ask for it.
  if (!holdsSigint_) return;
  holdsSigint_ = false;
  releaseSigintHold();
}

void Printer::operation(char const* what) {
  if (!started_ || ended_) {
    throw PrinterException(std::string("cliprint::Printer::") + what + "() outside start() and end()");
  }
  // Comes after the state check, so a misplaced call does not use up a pending control-C.
  if (interruptPending()) throw sigintException();
}

Printer::Open& Printer::top(char const* what, std::initializer_list<Frame> allowed) {
  // The reference points into open_ and becomes invalid at the next push_back, so callers finish
  // with it before pushing.
  Open& t = open_.back();
  for (Frame f : allowed) {
    if (t.frame == f) return t;
  }
  throw PrinterException(std::string("cliprint::Printer::") + what + "() inside " + frameName(uint8_t(t.frame)));
}

void Printer::indent(size_t depth) { out_.append(2 * depth, ' '); }

void Printer::memberSeparator(Open& container) {
  // `container` must be the innermost one, as the indentation comes from the stack depth. In the
  // root the first member gives a line end and two blanks, the second a comma before them.
  if (container.members++ > 0) out_ += ',';
  out_ += '\n';
  indent(open_.size());
}

void Printer::openContainer(char const* what, char const* name, Frame frame, std::initializer_list<Frame> allowed) {
  operation(what);
  Open& parent = top(what, allowed);
  if (format_ == formatJson) {
    // Must run before the push below: it counts the new container as a member of its parent and
    // indents by the parent's depth.
    memberSeparator(parent);
    if (name) {
      appendJsonString(out_, name);
      out_ += ": ";
    }
    out_ += frame == Frame::list ? '[' : '{';
  }
  // Text output keeps the stack too, so wrong nesting is refused in both formats.
  open_.push_back({frame, 0});
}

void Printer::closeContainer(char const* what, Frame frame) {
  // operation() is skipped for the root because end() has already checked the state.
  if (frame != Frame::root) operation(what);
  top(what, {frame});
  closeTop();
  flushIfLarge();
}

void Printer::closeTop() {
  // Copied because the pop destroys the entry, and popping first makes the closing bracket line up
  // with the line that opened the container.
  Open const closed = open_.back();
  open_.pop_back();
  if (format_ == formatJson) {
    // An empty container closes on the same line, as [] or {}.
    if (closed.members > 0) {
      out_ += '\n';
      indent(open_.size());
    }
    out_ += closed.frame == Frame::list ? ']' : '}';
  }
}

void Printer::startList(char const* name) {
  // A null name becomes an empty key, because openContainer() takes null to mean an element
  // without a key, which only a list allows.
  openContainer("startList", name ? name : "", Frame::list,
                {Frame::root, Frame::listEntry, Frame::dictEntry, Frame::submodel});
}
void Printer::startListEntry() { openContainer("startListEntry", nullptr, Frame::listEntry, {Frame::list}); }
void Printer::endListEntry() { closeContainer("endListEntry", Frame::listEntry); }
void Printer::endList() { closeContainer("endList", Frame::list); }
void Printer::startDict(char const* name) {
  openContainer("startDict", name ? name : "", Frame::dict,
                {Frame::root, Frame::listEntry, Frame::dictEntry, Frame::submodel});
}
void Printer::endDictEntry() { closeContainer("endDictEntry", Frame::dictEntry); }
void Printer::endDict() { closeContainer("endDict", Frame::dict); }
void Printer::startSubmodel(char const* name) {
  openContainer("startSubmodel", name ? name : "", Frame::submodel,
                {Frame::root, Frame::listEntry, Frame::dictEntry, Frame::submodel});
}
void Printer::endSubmodel() { closeContainer("endSubmodel", Frame::submodel); }

void Printer::startDictEntry(Attr32Info const& key) {
  // Text output never looks at the key, so a wrong key is refused only in JSON.
  if (format_ != formatJson) {
    openContainer("startDictEntry", nullptr, Frame::dictEntry, {Frame::dict});
    return;
  }
  operation("startDictEntry");
  top("startDictEntry", {Frame::dict});
  if (key.printerHandle != handle_) throw PrinterException("dictionary key formatter made for another printer");
  HeldValue const v = key.held();
  // The key is built apart from the document, so a refused one leaves no separator behind. An
  // integer 7 becomes the key "7", as JSON keys are strings.
  std::string text;
  switch (v.form) {
    case ValueForm::text:
      if (!v.text) throw PrinterException("dictionary key formatter holds a null text");
      text = v.text;
      break;
    case ValueForm::integer:
      appendJsonInteger(text, v.integer);
      break;
    default:
      throw PrinterException("dictionary key formatter holds no text");
  }
  Open& dict = open_.back();
  memberSeparator(dict);
  appendJsonString(out_, text);
  out_ += ": {";
  open_.push_back({Frame::dictEntry, 0});
}

void Printer::checkFormatters(unsigned count, std::span<Arg const> args) const {
  if (count != args.size()) {
    throw PrinterException("count " + std::to_string(count) + " given with " + std::to_string(args.size()) +
                           " formatter(s)");
  }
  for (Arg const& a : args) {
    AttrInfo const* const f = a.formatter();
    // A plain text or number has neither formatter pointer set and gives null here.
    if (!f) throw PrinterException("attributes must be formatters");
    // The handle is the output format, so this refuses a formatter holding 0 from before start()
    // or the handle of the other format.
    if (f->printerHandle != handle_) {
      throw PrinterException(std::string("formatter '") + f->name + "' was made for another printer or before start()");
    }
  }
}

void Printer::addAttributesArgs(char const* format, unsigned count, std::span<Arg const> args) {
  operation("addAttributes");
  checkFormatters(count, args);
  if (format_ == formatJson) {
    addToDocument(args);
  } else {
    appendText(format, args);
  }
  flushIfLarge();
}

void Printer::addAttributesJsonArgs(unsigned count, std::span<Arg const> args) {
  operation("addAttributesJson");
  // Runs for text output as well, where nothing is printed, so mistakes show up in both formats.
  checkFormatters(count, args);
  if (format_ == formatJson) addToDocument(args);
  flushIfLarge();
}

void Printer::addFrillsArgs(char const* format, std::span<Arg const> args) {
  operation("addFrills");
  // In JSON mode neither the format nor its arguments are examined.
  if (format_ == formatText) appendText(format, args);
  flushIfLarge();
}

void Printer::appendText(char const* format, std::span<Arg const> args) {
  size_t const mark = out_.size();
  formatArgs(out_, format, args);
  // An empty result leaves the line state as it was; after a flush the buffer may be empty, and
  // back() would then be undefined.
  if (out_.size() > mark) lineOpen_ = out_.back() != '\n';
}

void Printer::addToDocument(std::span<Arg const> args) {
  // Every value is read and checked before anything is written (reading a
  // value again is cheaper than keeping it).
  for (Arg const& a : args) {
    AttrInfo const& f = *a.formatter();
    HeldValue const v = a.held();
    // A single bad formatter refuses the whole call, so the document never holds part of an
    // attribute group.
    if (!kindHolds(f.kind, v.form) || (v.form == ValueForm::text && !v.text)) {
      throw PrinterException(std::string("formatter '") + f.name + "' of kind " + std::to_string(f.kind) +
                             " holds " + formName(v.form));
    }
  }
  for (size_t i = 0; i < args.size(); ++i) {
    AttrInfo const& f = *args[i].formatter();
    HeldValue const value = args[i].held();
    Open& container = open_.back();
    bool const named = f.name && *f.name;
    if (container.frame == Frame::list) {
      memberSeparator(container);
      if (named) {
        out_ += "{\n";
        // The wrapping object is not pushed on the stack, so the extra level is added by hand. In
        // a list directly under the root its braces get 4 blanks and the member 6.
        indent(open_.size() + 1);
        appendJsonString(out_, f.name);
        out_ += ": ";
        jsonValue(f, value);
        out_ += '\n';
        indent(open_.size());
        out_ += '}';
      } else {
        jsonValue(f, value);
      }
    } else if (named) {
      memberSeparator(container);
      appendJsonString(out_, f.name);
      out_ += ": ";
      jsonValue(f, value);
    }
  }
}

void Printer::jsonValue(AttrInfo const& formatter, HeldValue const& v) {
  switch (formatter.kind) {
    case kindInt:
      appendJsonInteger(out_, v.integer);
      break;
    case kindBool:
      out_ += v.integer ? "true" : "false";
      break;
    case kindString:
      appendJsonString(out_, v.text);
      break;
    // Relies on addToDocument() having checked the kind, so only a double gets here.
    default:
      appendJsonNumber(out_, v.number);
  }
}

void Printer::flushIfLarge() {
  // Tested after an operation has finished, so the buffer can grow past the limit, and the pieces
  // written do not split one operation's output at exactly that size.
  if (out_.size() >= kFlushSize) flush();
}

void Printer::flush() {
  size_t done = 0;
  while (done < out_.size()) {
    // A write may take only part of the data: with 100 bytes waiting and 60 accepted, the next
    // round offers the last 40.
    ssize_t const n = ::write(fd_, out_.data() + done, out_.size() - done);
    if (n < 0) {
      // Interrupted before writing a byte, so the same piece is offered again.
      if (errno == EINTR) continue;
      // Saved at once, because later calls may change errno.
      int const error = errno;
      // The rest is given up, so the destructor does not try the same data again after the
      // failure.
      out_.clear();
      throw PrinterException("cliprint::Printer: writing to descriptor " + std::to_string(fd_) +
                             " failed: " + std::strerror(error));
    }
    done += size_t(n);
  }
  out_.clear();
}

}  // namespace cliprint
