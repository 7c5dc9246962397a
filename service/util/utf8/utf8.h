// UTF-8 sequences: how long a well-formed one is, its code point, and writing
// one. Well-formed means the shortest form of a code point up to U+10FFFF that
// is not a surrogate.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace fennick::utf8 {

// Returned by DecodeRune for bytes that do not start a well-formed sequence.
inline constexpr char32_t kInvalid = 0xFFFFFFFF;

// The length (1 to 4) of the well-formed sequence starting at s[i], or 0 when
// the bytes there are not one (a stray continuation byte, an overlong form, a
// surrogate, a code point above U+10FFFF or a sequence cut by the end of s).
std::size_t ValidLength(std::string_view s, std::size_t i);

// The code point of the sequence at s[i] and its length, or (kInvalid, 1).
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i);

// Appends code point `c` (at most U+10FFFF) as UTF-8.
void AppendRune(std::string& out, char32_t c);

// Marks a text that Sanitize had to cut.
inline constexpr std::string_view kCutMark = "...";

// `text` made safe to send and log: every byte that does not belong to a
// well-formed sequence is replaced by U+FFFD, and a result longer than
// `max_bytes` is cut at a sequence boundary and ends with kCutMark, the whole
// staying within `max_bytes`. Reads at most about `max_bytes` bytes of `text`,
// so a huge text costs no more than a short one.
std::string Sanitize(std::string_view text, std::size_t max_bytes);

}  // namespace fennick::utf8
