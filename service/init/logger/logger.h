// Applies the "log" section of the configuration to the process-wide logger.
#pragma once

#include <functional>

#include "service/config/config.h"
#include "service/errors/errors.h"

namespace fennick::initlogger {

// Sets the level (unchanged, as an unsigned 32-bit number), the form (exactly
// "json" for JSON lines) and the output: "stdout", "stderr", or "file" with a
// non-empty OutputFile, which makes the file's directory chain (0777, failures
// ignored) and opens the file for appending (created 0666, never truncated).
// Any other Output leaves the output as it is; the hook settings are ignored.
// Returns the clean-up that closes the file (a no-op when none was opened). If
// the file cannot be opened, returns the open error: level and form are then
// already applied and the output is unchanged.
errors::Result<std::function<void()>> NewLogger(const config::Log& cfg);

}  // namespace fennick::initlogger
