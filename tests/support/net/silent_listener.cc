/*
 * Start listens on a port the kernel chose, then connects a socket of its own to it and never
 * accepts that connection, which therefore stays in the queue. Both descriptors live as long as
 * the object.
 */
#include "tests/support/net/silent_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "tests/support/net/free_port.h"

namespace fennick::testsupport {

std::unique_ptr<SilentListener> SilentListener::Start() {
  std::unique_ptr<SilentListener> silent(new SilentListener());
  // Backlog 0: the queue holds one connection, which `filler_` takes.
  silent->listener_ = ListenOnLoopback(0, &silent->port_);
  if (silent->listener_ < 0) return nullptr;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(silent->port_));
  silent->filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes this connect without an accept, so once it returns the queue's place is
  // taken.
  if (silent->filler_ < 0 ||
      ::connect(silent->filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // The object already owns both descriptors; its destructor closes those that were opened.
    return nullptr;
  }
  return silent;
}

SilentListener::~SilentListener() {
  if (filler_ >= 0) ::close(filler_);
  if (listener_ >= 0) ::close(listener_);
}

std::string SilentListener::host() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace fennick::testsupport
