// A loopback port that takes no new connections: a listener whose accept queue
// is already full, so the kernel drops further connection attempts and a client
// waits in connect until its own time limit ends the attempt.
#pragma once

#include <memory>
#include <string>

namespace fennick::testsupport {

class SilentListener {
 public:
  // Null when the listener could not be set up.
  static std::unique_ptr<SilentListener> Start();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  // "127.0.0.1:<port>"
  std::string host() const;

 private:
  SilentListener() = default;
  int listener_ = -1;
  int filler_ = -1;  // the one connection that fills the queue, never accepted
  int port_ = 0;
};

}  // namespace fennick::testsupport
