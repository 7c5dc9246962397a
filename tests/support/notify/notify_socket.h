// The receiving end of the systemd notification protocol for tests: a datagram
// socket bound to a path in a new temporary directory, to be named by
// NOTIFY_SOCKET in the environment of the code under test. Each datagram is
// kept with the pid of the process that sent it (from the kernel's credentials,
// as systemd reads them).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fennick::testsupport {

struct NotifyMessage {
  std::string text;   // newline-separated assignments, e.g. "READY=1"
  pid_t sender = -1;  // the sending process
  std::chrono::steady_clock::time_point received;

  // True when one of the message's lines is exactly `line`.
  bool Has(std::string_view line) const;
};

class NotifySocket {
 public:
  // Binds a new socket. Returns null (with the reason on standard error) when
  // it cannot.
  static std::unique_ptr<NotifySocket> Open();
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The socket's path: the value for NOTIFY_SOCKET.
  const std::string& path() const { return path_; }

  // Waits at most `timeout` for the next datagram.
  std::optional<NotifyMessage> Receive(std::chrono::milliseconds timeout);
  // Receives until a message holding the line `line` arrives (returned) or
  // `timeout` passes (nothing). Every message received is kept in received().
  std::optional<NotifyMessage> WaitFor(std::string_view line, std::chrono::milliseconds timeout);
  // Every message received so far, oldest first.
  const std::vector<NotifyMessage>& received() const { return received_; }

 private:
  NotifySocket() = default;

  int fd_ = -1;
  std::string dir_;
  std::string path_;
  std::vector<NotifyMessage> received_;
};

}  // namespace fennick::testsupport
