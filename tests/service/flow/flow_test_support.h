// Shared pieces of the flow package's tests.
#pragma once

#include <gmock/gmock.h>

#include <ctime>
#include <string>

#include "service/api/client.h"
#include "service/util/json/json.h"

namespace fennick::flow::testing_support {

inline const api::Headers kProjectP1{{"x-request-project", "p1"}};

// Matches a query document by its codec text.
MATCHER_P(EncodesAs, text, "") {
  auto encoded = json::Marshal(arg);
  if (!encoded) return false;
  *result_listener << "encodes as " << *encoded;
  return *encoded == text;
}

// The host's local wall-clock time, laid out independently of the code under test.
inline std::string hostLocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return buffer;
}

}  // namespace fennick::flow::testing_support
