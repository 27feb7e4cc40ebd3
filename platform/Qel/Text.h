// Text forms of the object runtime: formatting, the parsing helpers every
// text constructor uses, and the text forms of the built-in types.
//
// The text forms read like literals: numbers in decimal (doubles in the
// shortest form that reads back to the same value, "nan", "inf", "-inf"),
// booleans True and False, strings in single quotes with \\, \' and \xNN
// escapes. Composite values build on them, for example
//     Value('Routing::Igmp::SourceGroup', ** {'sourceAddr': '10.1.1.1', ...})
//
// Parsing reads from a begin iterator (advanced past what was read) to an
// end iterator. Every parse failure raises Qel::RangeException; a text
// constructor reading one attribute goes through deserializeAttr, which
// raises such a failure again naming the attribute ("val: ...").
#pragma once

#include <cstdint>
#include <string_view>

#include "Qel/Exception.h"
#include "Qel/String.h"

namespace Qel {

using StrIter = String::IteratorConst;

// printf-style formatting into a new string.
String format(char const* fmt, ...) __attribute__((format(printf, 1, 2)));

// Skips blanks (spaces, tabs, line ends).
void skipBlanks(StrIter& it, StrIter const& end);
// Requires `text` next, exactly; advances past it or raises a range error.
void needString(StrIter& it, StrIter const& end, char const* text);
// Consumes `text` when it comes next; tells whether it did.
bool takeString(StrIter& it, StrIter const& end, char const* text);
// Requires that nothing but blanks follows.
void strepToValueEnd(StrIter& it, StrIter const& end);
// The characters of a value token: a single-quoted literal (returned without
// its quotes, escapes resolved) or, unquoted, the longest run of characters
// accepted by `allowed`; raises a range error when there is none.
std::string takeToken(StrIter& it, StrIter const& end, bool (*allowed)(char));

String valueToStrep(unsigned long long value);
String valueToStrep(long long value);
String valueToStrep(double value);
String valueToStrep(bool value);
String valueToStrep(String const& value);

// Parsers of the built-in types (the pointer only selects the type).
bool sequenceToValue(StrIter& it, StrIter const& end, bool*);
unsigned char sequenceToValue(StrIter& it, StrIter const& end, unsigned char*);
unsigned short sequenceToValue(StrIter& it, StrIter const& end, unsigned short*);
unsigned int sequenceToValue(StrIter& it, StrIter const& end, unsigned int*);
uint64_t sequenceToValue(StrIter& it, StrIter const& end, uint64_t*);
int sequenceToValue(StrIter& it, StrIter const& end, int*);
float sequenceToValue(StrIter& it, StrIter const& end, float*);
double sequenceToValue(StrIter& it, StrIter const& end, double*);
String sequenceToValue(StrIter& it, StrIter const& end, String*);

// Reads one value of T with its parser (sequenceToValue, found by argument
// lookup for types of other libraries); a range error is raised again naming
// the attribute.
template <typename T>
T deserializeAttr(StrIter& it, StrIter const& end, char const* attrName) {
  try {
    return sequenceToValue(it, end, static_cast<T*>(nullptr));
  } catch (RangeException const& e) {
    rethrowFromDeserializeAttr(e, attrName);
  }
}

// Parses a whole text with T's parser (then strepToValueEnd).
template <typename T>
T valueFromStrep(String const& text) {
  StrIter it = text.begin();
  T value = sequenceToValue(it, text.end(), static_cast<T*>(nullptr));
  strepToValueEnd(it, text.end());
  return value;
}

}  // namespace Qel
