/*
 * Cuts the fuzz input into views without copying, so the parts are valid only as long as the input
 * bytes.
 */
#include "fuzz/support/input.h"

#include <cstdio>
#include <cstdlib>

namespace fennick::fuzz {

std::vector<std::string_view> SplitInput(const std::uint8_t* data, std::size_t size,
                                         std::size_t count) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  parts.reserve(count);
  // Stops one part short so the last keeps the rest: with count 3, "a\n@@\nb\n@@\nc\n@@\nd" gives
  // "a", "b" and "c\n@@\nd".
  while (parts.size() + 1 < count) {
    const auto at = rest.find(kPartSeparator);
    if (at == std::string_view::npos) break;
    parts.push_back(rest.substr(0, at));
    rest.remove_prefix(at + kPartSeparator.size());
  }
  parts.push_back(rest);
  parts.resize(count);
  return parts;
}

void Fail(std::string_view what, std::string_view detail) {
  // The explicit length is needed because a string_view may lack a terminating NUL.
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

bool HasAnyPrefix(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace fennick::fuzz
