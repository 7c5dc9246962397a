// Helpers shared by the fuzz targets: cutting one input into parts and
// reporting a broken promise as a crash, so that libFuzzer keeps the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace fennick::fuzz {

// Parts of one input are separated by a line that holds "@@" alone, so that seed
// files stay readable (custom headers, then variables, then the platform's
// answers, each on its own lines).
inline constexpr std::string_view kPartSeparator = "\n@@\n";

// The first `count` parts of the input. Missing parts are empty; the last part
// keeps any further separators.
std::vector<std::string_view> SplitInput(const std::uint8_t* data, std::size_t size,
                                         std::size_t count);

// Writes "fuzz check failed: <what>" and `detail` on standard error and aborts.
[[noreturn]] void Fail(std::string_view what, std::string_view detail = {});

// Fails unless `condition` holds.
inline void Check(bool condition, std::string_view what, std::string_view detail = {}) {
  if (!condition) Fail(what, detail);
}

// Whether `text` begins with one of `prefixes`.
bool HasAnyPrefix(std::string_view text, std::initializer_list<std::string_view> prefixes);

}  // namespace fennick::fuzz
