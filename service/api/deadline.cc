#include "service/api/deadline.h"

#include <algorithm>

#include "service/util/fiber/fiber.h"

namespace fennick::api {
namespace {

// Per fiber where jobs run as fibers of one thread, else per thread.
fiber::Local<std::optional<std::chrono::steady_clock::time_point>> current_deadline;

}  // namespace

DeadlineScope::DeadlineScope(std::chrono::steady_clock::time_point end)
    : previous_(current_deadline.Get()) {
  current_deadline.Get() = previous_ ? std::min(*previous_, end) : end;
}

DeadlineScope::~DeadlineScope() { current_deadline.Get() = previous_; }

std::optional<std::chrono::steady_clock::time_point> CurrentDeadline() {
  return current_deadline.Get();
}

}  // namespace fennick::api
