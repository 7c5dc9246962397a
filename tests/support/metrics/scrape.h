// Reading the service's metrics endpoint from a test: one plain HTTP GET on a
// loopback port, and the samples of a Prometheus text exposition.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace fennick::testsupport {

struct HttpAnswer {
  int status = 0;  // 0: no answer (refused, timed out)
  std::string content_type;
  std::string body;
};

// GET `path` from 127.0.0.1:`port` with a 5 s limit.
HttpAnswer HttpGet(int port, const std::string& path);

// Asks `path` every 50 ms until an answer satisfies `done` or `timeout` passes
// (0: once); the last answer.
HttpAnswer AwaitAnswer(int port, const std::string& path,
                       const std::function<bool(const HttpAnswer&)>& done,
                       std::chrono::milliseconds timeout);

// AwaitAnswer until `path` answers `status`.
HttpAnswer AwaitStatus(int port, const std::string& path, int status,
                       std::chrono::milliseconds timeout);

// The value of the sample line whose series is exactly `series` (a name, or a
// name with its labels as exposed: `name{a="x",b="y"}`); none when absent.
std::optional<double> Sample(std::string_view text, std::string_view series);
// The sum of the samples of metric `name` whose labels contain `labels` (e.g.
// `outcome="failed"`; empty: all of them).
double SumSamples(std::string_view text, std::string_view name, std::string_view labels = "");

}  // namespace fennick::testsupport
