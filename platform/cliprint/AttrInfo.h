// cliprint::AttrInfo and its two value parts, Attr32Info and Attr64Info: what
// every attribute formatter (igmp/CliPrint.h, igmp/IgmpCliPrint.h) shares
// with the command-line printer (cliprint/Printer.h).
//
// A formatter carries one printed value from a render to one printer: its
// JSON name, its kind (0 integer, 1 text, 2 boolean, 6 double), whether it
// holds a value, and the value. The formatter's setters fill the value in the
// form the printer's output format wants; format() answers that format from
// the handle the formatter copied from its printer when it was made: 1 text,
// 2 JSON, and 0 when the printer had not been started, which every setter
// that depends on the format refuses.
//
// Field order is that of the printer's interface:
//     AttrInfo     isKey, name, kind, hasValue, valueForm, printerHandle
//     Attr32Info   + value (uintptr_t: an integer, 0/1, or a text pointer)
//     Attr64Info   + value (64 bits: a double's bits, or a text pointer)
// valueForm sits in the padding after hasValue. Every setter records in it
// what `value` holds, so the printer reads an integer, a text or a double as
// what it is and never reinterprets a word by what a format string expects.
//
// Checks are always on: a violated one raises Dovra::AssertException carrying
// the assertion record (expression, file, line, function) of the check.
//
// Thread safety: a formatter belongs to the render that made it.
#pragma once

#include <cstdint>

namespace cliprint {

class Printer;

inline constexpr uint32_t formatText = 1;
inline constexpr uint32_t formatJson = 2;

enum Kind : uint32_t {
  kindInt = 0,
  kindString = 1,
  kindBool = 2,
  kindDouble = 6,
};

// What a formatter's value holds.
enum class ValueForm : uint8_t {
  none = 0,
  integer = 1,     // Attr32Info: a signed integer (or 0/1)
  text = 2,        // a pointer to zero-ended text
  number = 3,      // Attr64Info: the bits of a double
  unsigned32 = 4,  // Attr32Info: an unsigned 32-bit integer, read as an integer
};

// One failed check: the expression, and the source position and function
// text under which it is reported.
struct AssertRecord {
  char const* expression;
  char const* file;
  int line;
  char const* function;
};

// Raises Dovra::AssertException whose text is
// "<file>:<line>: <function>: Assertion `<expression>' failed.".
[[noreturn]] void assertFailed(AssertRecord const& record);

// A value as the printer reads it from a formatter.
struct HeldValue {
  ValueForm form = ValueForm::none;
  long long integer = 0;
  char const* text = nullptr;
  double number = 0.0;
};

class AttrInfo {
 public:
  // A formatter of `kind` named `name` ("" for list elements and dictionary
  // keys) for `printer`, holding no value.
  AttrInfo(Printer const& printer, char const* name, uint32_t kind);

  // The active output format of the formatter's printer: 1 text, 2 JSON.
  uint32_t format() const { return printerHandle; }

  bool isKey = false;
  char const* name;
  uint32_t kind;
  bool hasValue = false;
  ValueForm valueForm = ValueForm::none;
  uint32_t printerHandle;
};

class Attr32Info : public AttrInfo {
 public:
  using AttrInfo::AttrInfo;

  // Text output: the value; JSON output: the formatter's address. Raises
  // the "hasValue" record without a value and the "0" record for any other
  // format.
  uintptr_t getArg() const;
  // The value as held; raises the "hasValue" record without one. An
  // unsigned 32-bit value is read as the integer it is (never negative).
  HeldValue held() const;

  uintptr_t value = 0;

 protected:
  void integerIs(long long v);
  void unsignedIs(uint32_t v);
  void textIs(char const* text);
};

class Attr64Info : public AttrInfo {
 public:
  using AttrInfo::AttrInfo;

  // As Attr32Info::getArg, for the 64-bit value.
  uint64_t getArg() const;
  HeldValue held() const;

  uint64_t value = 0;

 protected:
  void numberIs(double v);
  void textIs(char const* text);
};

}  // namespace cliprint
