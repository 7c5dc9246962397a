// What a constructor of a long-lived client gives: the client, the function that
// closes it, and the error that stopped its making. Errors are values, so the
// three travel together instead of an exception.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "service/errors/errors.h"

namespace fennick::errors {

template <typename Client>
struct Opened {
  std::shared_ptr<Client> client;  // null when `error` is set
  // Closes the client. Beside an error it closes what was made before the
  // failure or is empty (each constructor says which); callers need not call it
  // then.
  std::function<void()> cleanup;
  std::optional<Error> error;
};

}  // namespace fennick::errors
