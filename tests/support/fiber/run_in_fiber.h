// Runs a test's blocking code as a fiber, to check it in both the ways it is
// used: on a plain thread and inside a fiber loop.
#pragma once

#include <optional>
#include <utility>

#include "service/util/fiber/fiber.h"

namespace fennick::testsupport {

// Runs `work` as a fiber of `loop` (with any other fibers spawned on it) until
// they have all ended, and returns what `work` returned.
template <typename F>
auto RunInFiber(fiber::Loop& loop, F&& work) -> decltype(work()) {
  std::optional<decltype(work())> result;
  loop.Spawn([&] { result.emplace(work()); });
  while (loop.size() > 0) loop.Turn();
  return std::move(*result);
}

}  // namespace fennick::testsupport
