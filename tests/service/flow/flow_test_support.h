// Shared pieces of the flow package's tests.
#pragma once

#include <gmock/gmock.h>

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include "service/util/json/json.h"

namespace fennick::flow::testing_support {

// The project of the tests' variables ("#project").
inline constexpr std::string_view kProjectP1 = "p1";

// Matches a query document by its codec text.
MATCHER_P(EncodesAs, text, "") {
  auto encoded = json::Marshal(arg);
  if (!encoded) return false;
  *result_listener << "encodes as " << *encoded;
  return *encoded == text;
}

// The host's local wall-clock time, laid out independently of the code under test.
// Read from the same clock as the code's (time() reads a coarser one, which can
// still show the last second for a few milliseconds after it has passed).
inline std::string hostLocalNow() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return buffer;
}

}  // namespace fennick::flow::testing_support
