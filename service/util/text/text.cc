/*
 * ASCII-only case folding, case-blind comparison and trimming; the string overloads apply the
 * header's per-character folds, so lengths stay the same.
 */
#include "service/util/text/text.h"

namespace fennick::text {

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToLower(c);
  return out;
}

std::string ToUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToUpper(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view text, std::string_view space) {
  const auto first = text.find_first_not_of(space);
  // Empty or all-`space` text ends here, keeping npos out of the subtraction below. "  a b " gives
  // first 2, last 4, length 3.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

}  // namespace fennick::text
