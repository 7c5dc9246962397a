// A plain backtracking matcher for member-name patterns, kept as the reference
// that the path query's matcher is checked against: it tries every position
// after the last "*" again on each mismatch (pattern length x name length), and
// defines the matching rule the faster matcher keeps. In `pattern` every "*" and
// "?" is a wildcard and every other byte stands for itself.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fennick::testsupport {

// Length of the UTF-8 sequence that starts with `lead` (1 for stray bytes).
inline std::size_t ReferenceSequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

inline bool ReferenceGlobMatch(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0;
  std::optional<std::size_t> star_p;
  std::size_t star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size()) {
      if (pattern[p] == '*') {
        star_p = p++;
        star_n = n;
        continue;
      }
      if (pattern[p] == '?') {
        n = std::min(name.size(), n + ReferenceSequenceLength(static_cast<unsigned char>(name[n])));
        ++p;
        continue;
      }
      if (pattern[p] == name[n]) {
        ++p;
        ++n;
        continue;
      }
    }
    if (!star_p) return false;
    p = *star_p + 1;
    star_n = std::min(name.size(),
                      star_n + ReferenceSequenceLength(static_cast<unsigned char>(name[star_n])));
    n = star_n;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Whether the path query matches `pattern` at all: a run of pattern characters
// holding "?" that follows a "*" may be at most 64 characters long.
inline bool WithinGlobSearchLimit(std::string_view pattern) {
  std::size_t first_star = pattern.find('*');
  if (first_star == std::string_view::npos) return true;
  std::size_t start = first_star;
  while (start < pattern.size()) {
    std::size_t end = pattern.find('*', start + 1);
    if (end == std::string_view::npos) end = pattern.size();
    std::string_view run = pattern.substr(start + 1, end - start - 1);
    if (run.find('?') != std::string_view::npos && run.size() > 64) return false;
    start = end;
  }
  return true;
}

// The path element that names `pattern`: "." and "\" escaped, wildcards kept.
inline std::string GlobPathElement(std::string_view pattern) {
  std::string path;
  for (char c : pattern) {
    if (c == '.' || c == '\\') path.push_back('\\');
    path.push_back(c);
  }
  return path;
}

}  // namespace fennick::testsupport
