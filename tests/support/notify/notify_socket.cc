/*
 * Open makes a temporary directory and binds a datagram socket in it; the destructor removes both.
 * Receive takes one datagram, adds the sender's pid and the time of arrival, and appends it to the
 * history. WaitFor calls Receive until a message has the wanted line, so messages it passes over
 * are still in the history.
 */
#include "tests/support/notify/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "tests/support/process/process.h"

namespace fennick::testsupport {

bool NotifyMessage::Has(std::string_view line) const {
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    // Without a further newline `end` is npos and substr takes all the rest, so an unterminated
    // last line counts too: "A=1\nREADY=1" is compared as "A=1", then "READY=1".
    if (rest.substr(0, end) == line) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

std::unique_ptr<NotifySocket> NotifySocket::Open() {
  std::unique_ptr<NotifySocket> socket(new NotifySocket());
  socket->dir_ = MakeTempDir("fennick-notify");
  if (socket->dir_.empty()) {
    std::cerr << "notify socket: no temporary directory: " << std::strerror(errno) << "\n";
    return nullptr;
  }
  socket->path_ = socket->dir_ + "/notify";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A length equal to the size of sun_path is refused as well, since the terminating zero needs a
  // byte.
  if (socket->path_.size() >= sizeof address.sun_path) {
    std::cerr << "notify socket: path too long: " << socket->path_ << "\n";
    return nullptr;
  }
  std::memcpy(address.sun_path, socket->path_.c_str(), socket->path_.size() + 1);
  socket->fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  // SO_PASSCRED is set before bind, so no datagram can arrive before the kernel is told to attach
  // credentials.
  if (socket->fd_ < 0 || ::setsockopt(socket->fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      ::bind(socket->fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::cerr << "notify socket: " << std::strerror(errno) << "\n";
    return nullptr;
  }
  return socket;
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::optional<NotifyMessage> NotifySocket::Receive(std::chrono::milliseconds timeout) {
  pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  char text[4096];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  iovec io{.iov_base = text, .iov_len = sizeof text};
  msghdr header{};
  header.msg_iov = &io;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  // MSG_DONTWAIT keeps the call from blocking beyond the poll's time limit.
  const ssize_t size = ::recvmsg(fd_, &header, MSG_DONTWAIT);
  if (size < 0) return std::nullopt;
  NotifyMessage message{.text = std::string(text, static_cast<std::size_t>(size)),
                        .received = std::chrono::steady_clock::now()};
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
      ucred credentials;
      // Copied out rather than read through a cast pointer, because CMSG_DATA need not be aligned
      // for ucred. Without such a control message the sender stays -1.
      std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
      message.sender = credentials.pid;
    }
  }
  received_.push_back(message);
  return message;
}

std::optional<NotifyMessage> NotifySocket::WaitFor(std::string_view line,
                                                   std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // The time left is cut to whole milliseconds, so less than 1 ms counts as expired.
    if (left.count() <= 0) return std::nullopt;
    auto message = Receive(left);
    // Receive can also come back early with nothing, as when a signal interrupts poll; the loop
    // then works out the time left again.
    if (!message) continue;
    if (message->Has(line)) return message;
  }
}

}  // namespace fennick::testsupport
