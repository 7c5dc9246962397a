/*
 * Fetches pages from a local HTTP port, once or repeatedly until a condition holds, and reads
 * sample values out of metrics text. Sample and SumSamples both walk the text through
 * forEachSample and differ in how they match a series.
 */
#include "tests/support/metrics/scrape.h"

#include <httplib.h>

#include <cstdlib>
#include <thread>

namespace fennick::testsupport {
namespace {

// Calls `visit(series, value)` for every sample line of `text`.
template <typename F>
void forEachSample(std::string_view text, F&& visit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    // Split at the last blank, since label values may hold blanks: a{p="x y"} 3 gives the series
    // a{p="x y"} and the value 3.
    const std::size_t blank = line.rfind(' ');
    if (blank == std::string_view::npos) continue;
    // strtod needs a terminated string, which a view does not provide.
    const std::string value(line.substr(blank + 1));
    visit(line.substr(0, blank), std::strtod(value.c_str(), nullptr));
  }
}

}  // namespace

HttpAnswer HttpGet(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  auto result = client.Get(path);
  if (!result) return {};
  return {result->status, result->get_header_value("Content-Type"), result->body};
}

HttpAnswer AwaitAnswer(int port, const std::string& path,
                       const std::function<bool(const HttpAnswer&)>& done,
                       std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    HttpAnswer answer = HttpGet(port, path);
    // At least one request is made, and the last answer is returned even if `done` never held, so
    // callers must check it.
    if (done(answer) || std::chrono::steady_clock::now() >= end) return answer;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

HttpAnswer AwaitStatus(int port, const std::string& path, int status,
                       std::chrono::milliseconds timeout) {
  return AwaitAnswer(
      port, path, [status](const HttpAnswer& answer) { return answer.status == status; }, timeout);
}

std::optional<double> Sample(std::string_view text, std::string_view series) {
  std::optional<double> found;
  forEachSample(text, [&](std::string_view name, double value) {
    // Needs the exact series text, labels included; the last of several equal series wins.
    if (name == series) found = value;
  });
  return found;
}

double SumSamples(std::string_view text, std::string_view name, std::string_view labels) {
  double sum = 0;
  forEachSample(text, [&](std::string_view series, double value) {
    const std::string_view base = series.substr(0, series.find('{'));
    // `labels` is matched as plain text, and an empty one matches every series of the name. With
    // a{c="1"} 2 and a{c="2"} 3, empty labels give 5 and c="1" gives 2.
    if (base == name && series.find(labels) != std::string_view::npos) sum += value;
  });
  return sum;
}

}  // namespace fennick::testsupport
