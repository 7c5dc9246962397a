/*
 * Measures, decodes, writes and repairs UTF-8. ValidLength holds the rules for what is
 * well-formed; DecodeRune and Sanitize both ask it first and step over a single byte when it
 * answers 0, so malformed input still moves them forward. AppendRune works the other way and does
 * not validate its code point.
 */
#include "service/util/utf8/utf8.h"

#include <algorithm>

namespace fennick::utf8 {

// `i` must be less than s.size(): the lead byte is read before any length check.
std::size_t ValidLength(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  const std::size_t left = s.size() - i;
  const auto continuation = [&](std::size_t k) { return (byte(k) & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && continuation(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    // The second byte's range rules out overlong forms (E0) and surrogates (ED).
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return byte(1) >= lo && byte(1) <= hi && continuation(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    // Overlong forms (F0) and code points above U+10FFFF (F4).
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return byte(1) >= lo && byte(1) <= hi && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

std::pair<char32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  const std::size_t n = ValidLength(s, i);
  if (n == 0) return {kInvalid, 1};
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Indexed by sequence length; entry 0 is a filler, since length 0 has already returned. For E2
  // 82 AC the mask leaves 2, and the loop makes it 0x82, then 0x20AC.
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = b0 & kLeadMask[n];
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, n};
}

void AppendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string Sanitize(std::string_view text, std::size_t max_bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string out;
  out.reserve(std::min(text.size(), max_bytes));
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = ValidLength(text, i);
    const std::string_view piece = n > 0 ? text.substr(i, n) : kReplacement;
    // Leaves `i` short of the end, which is how the code below knows the text was cut.
    if (out.size() + piece.size() > max_bytes) break;
    out.append(piece);
    i += n > 0 ? n : 1;
  }
  if (i == text.size()) return out;

  // Cut: drop whole trailing sequences until the mark fits.
  while (!out.empty() && out.size() + kCutMark.size() > max_bytes) {
    // `out` holds only whole sequences, so stepping back over continuation bytes stops at a lead
    // byte. With max_bytes 5, "abcdefg" is first kept as "abcde", then shrinks to "ab" and becomes
    // "ab...".
    std::size_t start = out.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(out[start]) & 0xC0) == 0x80) --start;
    out.resize(start);
  }
  // A limit below three bytes has no room for the mark, so the result is empty.
  if (out.size() + kCutMark.size() <= max_bytes) out.append(kCutMark);
  return out;
}

}  // namespace fennick::utf8
