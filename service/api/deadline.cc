#include "service/api/deadline.h"

#include <algorithm>

namespace fennick::api {
namespace {

thread_local std::optional<std::chrono::steady_clock::time_point> current_deadline;

}  // namespace

DeadlineScope::DeadlineScope(std::chrono::steady_clock::time_point end)
    : previous_(current_deadline) {
  current_deadline = previous_ ? std::min(*previous_, end) : end;
}

DeadlineScope::~DeadlineScope() { current_deadline = previous_; }

std::optional<std::chrono::steady_clock::time_point> CurrentDeadline() { return current_deadline; }

}  // namespace fennick::api
