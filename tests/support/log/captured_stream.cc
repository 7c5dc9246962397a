/*
 * Captures output by pointing the descriptor itself at an unlinked temporary file while the body
 * runs. The redirection is process-wide, so output from other threads is captured too.
 */
#include "tests/support/log/captured_stream.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

namespace fennick::testsupport {

std::string CaptureStream(int fd, const std::function<void()>& body) {
  std::fflush(nullptr);
  char path[] = "/tmp/fennick-capture-XXXXXX";
  const int file = ::mkstemp(path);
  if (file < 0) {
    // The body still runs, so its side effects are not lost.
    body();
    return "(mkstemp failed: the output was not captured)";
  }
  ::unlink(path);
  const int saved = ::dup(fd);
  ::dup2(file, fd);
  body();
  std::fflush(nullptr);
  ::dup2(saved, fd);
  ::close(saved);
  // The duplicated descriptors share one file offset, which the writes moved forward, so rewind
  // before reading.
  std::string out;
  ::lseek(file, 0, SEEK_SET);
  char buffer[4096];
  for (ssize_t n; (n = ::read(file, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(file);
  return out;
}

std::string CaptureStdout(const std::function<void()>& body) {
  return CaptureStream(STDOUT_FILENO, body);
}

std::string CaptureStderr(const std::function<void()>& body) {
  return CaptureStream(STDERR_FILENO, body);
}

}  // namespace fennick::testsupport
