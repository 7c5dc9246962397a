// An end time for platform exchanges, kept per thread, or per fiber for jobs
// that run as fibers. The flow pipeline opens one scope per job; every exchange
// the API client makes for that job while the scope lives is limited to the time
// left before the end, so a job never waits on the platform past its own
// deadline.
#pragma once

#include <chrono>
#include <optional>

namespace fennick::api {

class DeadlineScope {
 public:
  // Limits the exchanges of the calling thread (or fiber) to `end`. A scope opened inside
  // another one never extends it: the earlier end holds. The previous end comes
  // back when the scope is destroyed, so scopes must end in reverse order on the
  // thread (or fiber) that opened them.
  explicit DeadlineScope(std::chrono::steady_clock::time_point end);
  ~DeadlineScope();
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> previous_;
};

// The end set by the innermost scope of the calling thread or fiber; empty outside
// any scope.
std::optional<std::chrono::steady_clock::time_point> CurrentDeadline();

}  // namespace fennick::api
