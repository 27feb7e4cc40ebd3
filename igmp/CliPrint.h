// The general attribute formatters of the command-line printer: integers,
// texts, booleans and doubles (the IGMP ones are in igmp/IgmpCliPrint.h).
//
// A render makes each formatter on its stack for one started printer, with
// the value's JSON name, and reuses it for every row: a setter replaces the
// value, and the printer takes the formatter itself as an argument:
//
//     cliprint::StringAttrInfo group(printer, "groupAddress");
//     group.setValue(Qel::String(addr.stringValue()));
//     printer.addAttributes("%-17s", 1, group);
//
// What each setter stores, by output format (text 1, JSON 2):
//
//   IntAttrInfo::setValue(int v)       v                       v
//   IntAttrInfo::setValue(unsigned v)  v, not negative         v, not negative
//   StringAttrInfo::setValue(text)     the text                the text
//   BoolAttrInfo::setValue(bool b)     "True" / "False"        b (0 or 1)
//   DoubleAttrInfo::setValue(double)   the double              the double
//   DoubleAttrInfo::setValue(float)    the float widened       the float widened
//
// The boolean setter refuses any other format (the printer not started) by
// raising its assertion record. Text: setValue(char const*) keeps the
// caller's pointer, so the text must live until the printer has used the
// formatter (renders pass constant texts); the other text setters copy: up
// to 99 characters into the formatter's own buffer, without allocation,
// longer texts to a heap copy that the formatter frees at the next text
// setter or when it is destroyed. A text formatter therefore cannot be
// copied.
//
// Thread safety: a formatter belongs to the render that made it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Qel/String.h"
#include "cliprint/AttrInfo.h"
#include "cliprint/Printer.h"

namespace cliprint {

class IntAttrInfo : public Attr32Info {
 public:
  IntAttrInfo(Printer const& printer, char const* name) : Attr32Info(printer, name, kindInt) {}
  IntAttrInfo(Printer const& printer, char const* name, int v) : IntAttrInfo(printer, name) {
    IntAttrInfo::setValue(v);
  }

  virtual void setValue(int v);
  // An unsigned 32-bit value (a count): printed and given as the number it
  // is, never as a negative one.
  virtual void setValue(unsigned int v);
};

class StringAttrInfo : public Attr32Info {
 public:
  // Texts of up to this many characters stay inside the formatter.
  static constexpr size_t bufferSize = 100;

  StringAttrInfo(Printer const& printer, char const* name) : Attr32Info(printer, name, kindString) {}
  StringAttrInfo(Printer const& printer, char const* name, char const* s) : StringAttrInfo(printer, name) {
    StringAttrInfo::setValue(s);
  }
  ~StringAttrInfo();
  StringAttrInfo(StringAttrInfo const&) = delete;
  StringAttrInfo& operator=(StringAttrInfo const&) = delete;

  // Keeps `s` itself (no copy).
  virtual void setValue(char const* s);
  // Copies `s` (setValue(s, strlen(s))).
  virtual void setValue(char* s);
  // Copies the n characters of `s`.
  virtual void setValue(char* s, unsigned int n);
  // Copies the string's text.
  virtual void setValue(Qel::String s);

  char buffer[bufferSize] = {};
  // `value` points to a heap copy that the formatter owns.
  bool heapCopy = false;

 private:
  void releaseHeapCopy();
  void copy(char const* s, size_t n);
};

class BoolAttrInfo : public Attr32Info {
 public:
  BoolAttrInfo(Printer const& printer, char const* name) : Attr32Info(printer, name, kindBool) {}

  virtual void setValue(bool b);

 protected:
  // Text output: the pointer to `yes` or `no`; JSON output: b.
  void store(bool b, char const* yes, char const* no, AssertRecord const& refusal);
};

class DoubleAttrInfo : public Attr64Info {
 public:
  DoubleAttrInfo(Printer const& printer, char const* name) : Attr64Info(printer, name, kindDouble) {}

  virtual void setValue(double v);
  virtual void setValue(float v);
};

}  // namespace cliprint
