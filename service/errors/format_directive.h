// The directives of a printf-style format ("%-5.2d", "%%", "%v"), read one at a
// time. This is the one reader of formats: the formatter (service/util/strfmt)
// reads them with it while it prints, and the checks of literal formats
// (WrapFormat here, strfmt::FormatString) read them with it when the program is
// compiled, so a check accepts exactly what the formatter will then print.
//
// A check reports a bad format by calling a function that is declared and never
// defined from its consteval constructor: the constant evaluation then fails,
// and the compiler's message names that function (e.g. FormatVerbDoesNotFit...).
#pragma once

#include <cstddef>
#include <string_view>

namespace fennick::errors {

// One directive: the text from a "%" up to and including its verb.
struct FormatDirective {
  bool plus = false;   // "+"
  bool minus = false;  // "-"
  bool zero = false;   // "0"
  bool space = false;  // " "
  bool sharp = false;  // "#"
  int width = -1;      // -1: none
  int precision = -1;  // -1: none; a "." without digits is 0
  // The verb: one ASCII character, or all bytes of one non-ASCII code point;
  // empty when the format ends before a verb.
  std::string_view verb;
  // Where the text after the directive starts.
  std::size_t end = 0;

  // Whether the directive has neither flags nor width nor precision.
  constexpr bool plain() const {
    return !plus && !minus && !zero && !space && !sharp && width < 0 && precision < 0;
  }
  // Whether the directive stands for an argument ("%%" prints a percent sign and
  // takes none; a format that ends before the verb takes none either).
  constexpr bool takesArgument() const { return !verb.empty() && verb != "%"; }
};

namespace format_detail {

// Reads a decimal number at format[i]; -1 when there is none. Values beyond a
// million stop growing (no width or precision is anywhere near that).
constexpr int readNumber(std::string_view format, std::size_t& i) {
  if (i >= format.size() || format[i] < '0' || format[i] > '9') return -1;
  int n = 0;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    if (n < 1000000) n = n * 10 + (format[i] - '0');
    ++i;
  }
  return n;
}

}  // namespace format_detail

// Reads the directive whose "%" is at format[at].
constexpr FormatDirective ReadFormatDirective(std::string_view format, std::size_t at) {
  FormatDirective d;
  std::size_t i = at + 1;
  for (; i < format.size(); ++i) {
    const char c = format[i];
    if (c == '+') {
      d.plus = true;
    } else if (c == '-') {
      d.minus = true;
    } else if (c == '0') {
      d.zero = true;
    } else if (c == ' ') {
      d.space = true;
    } else if (c == '#') {
      d.sharp = true;
    } else {
      break;
    }
  }
  d.width = format_detail::readNumber(format, i);
  if (i < format.size() && format[i] == '.') {
    ++i;
    d.precision = format_detail::readNumber(format, i);
    if (d.precision < 0) d.precision = 0;
  }
  if (i >= format.size()) {
    d.end = i;
    return d;
  }
  // The verb is one code point; a non-ASCII one is taken whole.
  std::size_t n = 1;
  if (static_cast<unsigned char>(format[i]) >= 0x80) {
    while (i + n < format.size() && (static_cast<unsigned char>(format[i + n]) & 0xC0) == 0x80) {
      ++n;
    }
  }
  d.verb = format.substr(i, n);
  d.end = i + n;
  return d;
}

}  // namespace fennick::errors
