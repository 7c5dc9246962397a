// Small ASCII text helpers shared by the protocol code (HTTP header names,
// configuration keys, option values). They never look at bytes above 0x7F, so
// UTF-8 text passes through them unchanged.
#pragma once

#include <string>
#include <string_view>

namespace fennick::text {

// The characters Trim removes unless told others: space, tab, line feed, vertical tab, form
// feed and carriage return.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

constexpr char ToLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ToUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// `text` with ASCII letters folded to lower (upper) case.
std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);

// True when `a` and `b` are equal once ASCII letters are folded to one case.
bool EqualFold(std::string_view a, std::string_view b);

// `text` without leading and trailing characters of `space`.
std::string_view Trim(std::string_view text, std::string_view space = kAsciiSpace);

}  // namespace fennick::text
