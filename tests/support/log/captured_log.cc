/*
 * Stores logger lines in memory under mu_, or refuses them while a failure is set. Readers get
 * copies, so they can work on them while logging goes on.
 */
#include "tests/support/log/captured_log.h"

#include <thread>

#include "service/util/json/json.h"

namespace fennick::testsupport {

std::optional<std::string> CapturedLog::Write(std::string_view line) {
  // A true result means another write is still inside. This is tested before taking mu_, which
  // would otherwise make the writes queue and hide the overlap.
  if (writing_.exchange(true)) overlaps_.fetch_add(1);
  // Widens the window in which a second, overlapping write would be seen.
  std::this_thread::yield();
  std::optional<std::string> result;
  {
    std::lock_guard lock(mu_);
    if (failure_) {
      result = failure_;
    } else {
      lines_.emplace_back(line);
    }
  }
  writing_.store(false);
  return result;
}

std::vector<std::string> CapturedLog::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string CapturedLog::text() const {
  std::lock_guard lock(mu_);
  std::string all;
  for (const auto& line : lines_) all += line;
  return all;
}

std::vector<std::string> CapturedLog::Messages(const std::string& level) const {
  std::vector<std::string> out;
  for (const auto& line : lines()) {
    // Lines that are not JSON objects are skipped; a matching line without "msg" adds an empty
    // string.
    auto parsed = json::Unmarshal(line);
    if (parsed && parsed->is_object() && parsed->value("level", "") == level) {
      out.push_back(parsed->value("msg", ""));
    }
  }
  return out;
}

void CapturedLog::FailWrites(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  failure_ = std::move(error);
}

}  // namespace fennick::testsupport
