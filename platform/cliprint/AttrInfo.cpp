/*
 * Stores one value in a single word with a tag for its form, and gives it back in two ways. The
 * setters write value, valueForm and hasValue together; getArg() then returns the raw word or the
 * formatter's address, depending on the output format, while held() unpacks the word by its tag
 * into a typed HeldValue. Both raise through assertFailed() while hasValue is false.
 */
#include "cliprint/AttrInfo.h"

#include <bit>
#include <string>

#include "Dovra/Assert.h"
#include "cliprint/Printer.h"

namespace cliprint {

namespace {

// Where the value parts' checks are reported.
constexpr char const* kHeader = "/usr/include/Cli/CliPrint";
constexpr AssertRecord kGetArg32NoValue{"hasValue", kHeader, 257, "uintptr_t cliprint::Attr32Info::getArg()"};
constexpr AssertRecord kGetArg32Format{"0", kHeader, 262, "uintptr_t cliprint::Attr32Info::getArg()"};
constexpr AssertRecord kGetArg64NoValue{"hasValue", kHeader, 291, "uint64_t cliprint::Attr64Info::getArg()"};
constexpr AssertRecord kGetArg64Format{"0", kHeader, 296, "uint64_t cliprint::Attr64Info::getArg()"};

}  // namespace

void assertFailed(AssertRecord const& record) {
  std::string const text = std::string(record.file) + ":" + std::to_string(record.line) + ": " + record.function +
                           ": Assertion `" + record.expression + "' failed.";
  throw Dovra::AssertException(text, record.file, record.function, record.line);
}

// A null name becomes "", but other names are kept as pointers, so their text must outlive the
// formatter. The handle is read once here, so a later change in the printer is not seen.
AttrInfo::AttrInfo(Printer const& printer, char const* attrName, uint32_t attrKind)
    : name(attrName ? attrName : ""), kind(attrKind), printerHandle(printer.handle()) {}

// The printer argument of a value part: its value in text output, its own
// address in JSON output.
template <typename Part>
auto argOf(Part const& part, AssertRecord const& noValue, AssertRecord const& badFormat) {
  using Word = decltype(part.value);
  // Tested before the format, so a part with neither a value nor a known format reports the
  // missing value.
  if (!part.hasValue) assertFailed(noValue);
  switch (part.format()) {
    case formatText:
      return part.value;
    case formatJson:
      // The caller receives a pointer to the part itself, so the part must stay alive and in place
      // until that pointer has been used.
      return Word(reinterpret_cast<uintptr_t>(&part));
    default:
      assertFailed(badFormat);
  }
}

uintptr_t Attr32Info::getArg() const { return argOf(*this, kGetArg32NoValue, kGetArg32Format); }

HeldValue Attr32Info::held() const {
  // Shares the record of getArg(), so a failure here is reported under that function's name.
  if (!hasValue) assertFailed(kGetArg32NoValue);
  HeldValue v;
  v.form = valueForm;
  if (valueForm == ValueForm::integer) v.integer = static_cast<long long>(static_cast<intptr_t>(value));
  if (valueForm == ValueForm::unsigned32) {
    // Folded into integer, so readers of HeldValue need no unsigned case; 4294967295 comes back as
    // itself, not as -1.
    v.form = ValueForm::integer;
    v.integer = static_cast<long long>(static_cast<uint32_t>(value));
  }
  if (valueForm == ValueForm::text) v.text = reinterpret_cast<char const*>(value);
  return v;
}

void Attr32Info::integerIs(long long v) {
  value = static_cast<uintptr_t>(static_cast<intptr_t>(v));
  valueForm = ValueForm::integer;
  hasValue = true;
}

void Attr32Info::unsignedIs(uint32_t v) {
  value = static_cast<uintptr_t>(v);
  valueForm = ValueForm::unsigned32;
  hasValue = true;
}

void Attr32Info::textIs(char const* text) {
  // Only the pointer is stored, so the text must live until the value has been read.
  value = reinterpret_cast<uintptr_t>(text);
  valueForm = ValueForm::text;
  hasValue = true;
}

uint64_t Attr64Info::getArg() const { return argOf(*this, kGetArg64NoValue, kGetArg64Format); }

HeldValue Attr64Info::held() const {
  if (!hasValue) assertFailed(kGetArg64NoValue);
  HeldValue v;
  v.form = valueForm;
  if (valueForm == ValueForm::number) v.number = std::bit_cast<double>(value);
  if (valueForm == ValueForm::text) v.text = reinterpret_cast<char const*>(static_cast<uintptr_t>(value));
  return v;
}

void Attr64Info::numberIs(double v) {
  // Keeps the bits of the double; a numeric conversion would turn 2.5 into 2.
  value = std::bit_cast<uint64_t>(v);
  valueForm = ValueForm::number;
  hasValue = true;
}

void Attr64Info::textIs(char const* text) {
  value = reinterpret_cast<uintptr_t>(text);
  valueForm = ValueForm::text;
  hasValue = true;
}

}  // namespace cliprint
