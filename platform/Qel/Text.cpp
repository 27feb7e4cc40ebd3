/*
 * Writes the built-in types as literal-like text and reads them back through overloads chosen by a
 * typed pointer. Readers share one cursor, which they move past what they consume, so composite
 * parsers can chain them with takeString and needString. The unsigned and S32 readers go through
 * parseUnsigned, and the float reader goes through the double reader. A reader stops at the end of
 * its own value without judging what follows; strepToValueEnd makes that check once a whole text
 * should be used up.
 */
#include "Qel/Text.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace Qel {

namespace {

// Takes its start iterator by value, so quoting the input in a message leaves the caller's
// position alone. At most 20 characters are shown, then "..." if more remain.
std::string shown(StrIter it, StrIter const& end) {
  std::string out;
  for (int n = 0; it < end && n < 20; ++it, ++n) out += *it;
  if (it < end) out += "...";
  return out.empty() ? "end of text" : "'" + out + "'";
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// The '+' is needed for exponents, since valueToStrep writes 1e20 as "1e+20". A leading '+' is
// collected too, but std::from_chars then refuses it.
bool isNumberChar(char c) { return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// Reads decimal digits into 64 bits whatever U is, so one overflow test against max serves every
// width. Both failures leave the cursor at the first character after the blanks.
template <typename U>
U parseUnsigned(StrIter& it, StrIter const& end, U max, char const* what) {
  skipBlanks(it, end);
  StrIter const start = it;
  uint64_t value = 0;
  while (it < end && isDigit(*it)) {
    uint64_t const digit = uint64_t(*it - '0');
    // Tests before multiplying, so the sum can't wrap even for U64. With max 255 and value 25,
    // digit 5 gives (255-5)/10 = 25 and passes, while digit 6 gives 249/10 = 24 and is refused.
    if (value > (uint64_t(max) - digit) / 10) {
      it = start;
      throwRangeException(std::string(what) + " value out of range: " + shown(start, end));
    }
    value = value * 10 + digit;
    ++it;
  }
  if (it == start) throwRangeException(std::string("expected ") + what + " but found " + shown(start, end));
  return U(value);
}

}  // namespace

String format(char const* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  // The measuring pass uses up its va_list, so it runs on a copy and args stays fresh for the
  // second pass.
  va_copy(copy, args);
  int const n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n < 0) {
    va_end(args);
    return String();
  }
  // vsnprintf counts without the terminating null but writes one, hence the extra byte, which the
  // returned String leaves out.
  std::vector<char> buffer(size_t(n) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), fmt, args);
  va_end(args);
  return String(buffer.data(), size_t(n));
}

void skipBlanks(StrIter& it, StrIter const& end) {
  while (it < end && isBlank(*it)) ++it;
}

// Does not skip blanks, and leaves the cursor unmoved on a mismatch, so callers can try several
// texts in turn.
bool takeString(StrIter& it, StrIter const& end, char const* text) {
  std::string_view const want(text);
  // Must come before the view is built, or the comparison could read past the end.
  if (size_t(end - it) < want.size()) return false;
  if (std::string_view(it.ptr(), want.size()) != want) return false;
  it += ptrdiff_t(want.size());
  return true;
}

void needString(StrIter& it, StrIter const& end, char const* text) {
  if (!takeString(it, end, text)) {
    throwRangeException(std::string("expected '") + text + "' but found " + shown(it, end));
  }
}

void strepToValueEnd(StrIter& it, StrIter const& end) {
  skipBlanks(it, end);
  if (it < end) throwRangeException("unexpected text after the value: " + shown(it, end));
}

std::string takeToken(StrIter& it, StrIter const& end, bool (*allowed)(char)) {
  skipBlanks(it, end);
  StrIter const start = it;
  // Quoted text bypasses `allowed` and may be empty: '' returns an empty string, whereas an empty
  // unquoted run raises.
  if (it < end && *it == '\'') return sequenceToValue(it, end, static_cast<String*>(nullptr)).stringValue();
  std::string out;
  while (it < end && allowed(*it)) out += *it++;
  if (out.empty()) throwRangeException("expected a value but found " + shown(start, end));
  return out;
}

String valueToStrep(unsigned long long value) { return String(std::to_string(value)); }

String valueToStrep(long long value) { return String(std::to_string(value)); }

String valueToStrep(double value) {
  // Handled before to_chars so that the spelling matches what the double parser looks for; the
  // sign of a NaN is dropped.
  if (std::isnan(value)) return String("nan");
  if (std::isinf(value)) return String(value < 0 ? "-inf" : "inf");
  // The shortest form of a double needs at most 24 characters, as in -1.7976931348623157e+308, so
  // to_chars can't run out of room and its error code needs no test.
  char buffer[64];
  auto const result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return String(buffer, size_t(result.ptr - buffer));
}

String valueToStrep(bool value) { return String(value ? "True" : "False"); }

String valueToStrep(String const& value) {
  std::string out = "'";
  for (char c : value.view()) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and give a
    // bad index into hex.
    auto const u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7f) {
      static char const hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  out += '\'';
  return String(out);
}

// Accepts more spellings than valueToStrep writes. It matches prefixes only: "Truex" yields true
// and leaves "x" for the caller to reject.
bool sequenceToValue(StrIter& it, StrIter const& end, bool*) {
  skipBlanks(it, end);
  for (char const* t : {"True", "true", "1"}) {
    if (takeString(it, end, t)) return true;
  }
  for (char const* f : {"False", "false", "0"}) {
    if (takeString(it, end, f)) return false;
  }
  throwRangeException("expected a boolean but found " + shown(it, end));
}

unsigned char sequenceToValue(StrIter& it, StrIter const& end, unsigned char*) {
  return parseUnsigned<unsigned char>(it, end, std::numeric_limits<unsigned char>::max(), "U8");
}

unsigned short sequenceToValue(StrIter& it, StrIter const& end, unsigned short*) {
  return parseUnsigned<unsigned short>(it, end, std::numeric_limits<unsigned short>::max(), "U16");
}

unsigned int sequenceToValue(StrIter& it, StrIter const& end, unsigned int*) {
  return parseUnsigned<unsigned int>(it, end, std::numeric_limits<unsigned int>::max(), "U32");
}

uint64_t sequenceToValue(StrIter& it, StrIter const& end, uint64_t*) {
  return parseUnsigned<uint64_t>(it, end, std::numeric_limits<uint64_t>::max(), "U64");
}

int sequenceToValue(StrIter& it, StrIter const& end, int*) {
  skipBlanks(it, end);
  bool const negative = it < end && *it == '-';
  if (negative) ++it;
  // The negative range reaches one further: 2147483648 is allowed after a minus sign but
  // 2147483647 is the limit without one.
  uint64_t const limit = negative ? uint64_t(std::numeric_limits<int>::max()) + 1 : std::numeric_limits<int>::max();
  uint64_t const magnitude = parseUnsigned<uint64_t>(it, end, limit, "S32");
  // Negating in 64 bits keeps -2147483648 from overflowing, as its magnitude does not fit an int.
  return negative ? int(-int64_t(magnitude)) : int(magnitude);
}

double sequenceToValue(StrIter& it, StrIter const& end, double*) {
  skipBlanks(it, end);
  // These words come first because their letters are not number characters, so the token loop
  // below would collect nothing for them.
  for (auto const& [text, value] : {std::pair<char const*, double>{"nan", std::numeric_limits<double>::quiet_NaN()},
                                    {"-inf", -std::numeric_limits<double>::infinity()},
                                    {"inf", std::numeric_limits<double>::infinity()}}) {
    if (takeString(it, end, text)) return value;
  }
  StrIter const start = it;
  std::string token;
  while (it < end && isNumberChar(*it)) token += *it++;
  double value = 0;
  auto const result = std::from_chars(token.data(), token.data() + token.size(), value);
  // The whole token must convert: "1-2" is collected as one token, but from_chars stops at the
  // second sign, so it is refused. "1e999" is refused through the error code.
  if (token.empty() || result.ec != std::errc() || result.ptr != token.data() + token.size()) {
    it = start;
    throwRangeException("expected a number but found " + shown(start, end));
  }
  return value;
}

float sequenceToValue(StrIter& it, StrIter const& end, float*) {
  StrIter const start = it;
  double const value = sequenceToValue(it, end, static_cast<double*>(nullptr));
  // Converting a finite double beyond the float range is undefined, so 1e39 raises here.
  // Infinities and NaN convert as they are and pass.
  if (std::isfinite(value) && std::fabs(value) > double(std::numeric_limits<float>::max())) {
    it = start;
    throwRangeException("value " + shown(start, end) + " is out of range for float");
  }
  return float(value);
}

String sequenceToValue(StrIter& it, StrIter const& end, String*) {
  skipBlanks(it, end);
  StrIter const start = it;
  if (!(it < end) || *it != '\'') throwRangeException("expected a quoted string but found " + shown(it, end));
  ++it;
  std::string out;
  while (it < end && *it != '\'') {
    char c = *it++;
    if (c == '\\') {
      // A backslash as the last character leaves the loop at the end of the text, so it is
      // reported below as an unterminated string.
      if (!(it < end)) break;
      c = *it++;
      if (c == 'x') {
        auto hexValue = [](char h) -> int {
          if (h >= '0' && h <= '9') return h - '0';
          if (h >= 'a' && h <= 'f') return h - 'a' + 10;
          if (h >= 'A' && h <= 'F') return h - 'A' + 10;
          return -1;
        };
        int const hi = it < end ? hexValue(*it) : -1;
        int const lo = it + 1 < end ? hexValue(it[1]) : -1;
        if (hi < 0 || lo < 0) throwRangeException("bad \\x escape in " + shown(start, end));
        it += 2;
        c = char(hi * 16 + lo);
      } else if (c == 'n') {
        c = '\n';
      } else if (c == 't') {
        c = '\t';
      }
    }
    out += c;
  }
  // The loop ends either on the closing quote or at the end of the text; only the first is a
  // complete literal.
  if (!(it < end)) throwRangeException("unterminated string " + shown(start, end));
  ++it;
  return String(out);
}

}  // namespace Qel
