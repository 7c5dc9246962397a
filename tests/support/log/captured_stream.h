// What a piece of code writes on the process's standard output or standard
// error, for tests of output that bypasses the logger's Output (the logger's own
// failure reports, printed configuration).
#pragma once

#include <functional>
#include <string>

namespace fennick::testsupport {

// Runs `body` with file descriptor `fd` (STDOUT_FILENO or STDERR_FILENO)
// redirected to a temporary file; returns what was written there. The C streams
// are flushed before and after, so buffered output lands on the right side.
std::string CaptureStream(int fd, const std::function<void()>& body);
std::string CaptureStdout(const std::function<void()>& body);
std::string CaptureStderr(const std::function<void()>& body);

}  // namespace fennick::testsupport
