// A plain connection that waits through its loop's epoll descriptor.
#include <sys/socket.h>

#include <cerrno>

#include "service/util/http/connection_modes.h"

namespace fennick::http::detail {
namespace {

class Epoll final : public Connection {
 public:
  Epoll(int fd, std::unique_ptr<fiber::Watch> watch)
      : Connection(fd, watch->loop_id()), watch_(std::move(watch)) {}

  Io Send(std::string_view head, std::string_view body, Clock::time_point end) override {
    if (!OnItsLoop()) return {Io::kError, 0, "connection used outside the loop that opened it"};
    cut_short_ = false;
    Outgoing rest{head, body};
    while (!rest.empty()) {
      iovec parts[2];
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = rest.Fill(parts);
      const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
      if (n >= 0) {
        rest.Consume(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EPIPE || errno == ECONNRESET) {
        // What the peer answered before it went, if anything, is still to be read.
        cut_short_ = true;
        return {Io::kOk};
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) return {Io::kError, 0, ErrnoText(errno)};
      // The peer is not reading: it may be answering instead.
      const SendWait wait = AwaitRoomOrReply(*watch_, fd_, end);
      if (wait == SendWait::kTimeout) return {Io::kTimeout};
      if (wait == SendWait::kPeerSpoke) {
        cut_short_ = true;
        return {Io::kOk};
      }
    }
    return {Io::kOk, head.size() + body.size()};
  }

  Io Receive(Clock::time_point end) override {
    received_ = 0;
    while (true) {
      // A fiber reads only once the loop has reported the socket readable; the
      // read right after a request would find nothing and cost a system call.
      if (!watch_->Wait(fiber::Interest::kRead, end)) return {Io::kTimeout};
      const ssize_t n = ::recv(fd_, read_buffer_.get(), kReadBufferBytes, 0);
      if (n > 0) {
        received_ = static_cast<std::size_t>(n);
        // A read that did not fill the buffer took all there was: what arrives
        // later is reported anew.
        if (received_ < kReadBufferBytes) watch_->Drained(fiber::Interest::kRead);
        return {Io::kOk, received_};
      }
      if (n == 0) return {Io::kClosed};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        watch_->Drained(fiber::Interest::kRead);
        continue;
      }
      if (errno == ECONNRESET) return {Io::kClosed};
      return {Io::kError, 0, ErrnoText(errno)};
    }
  }

  bool Reusable() override { return Peek() == 0; }

 private:
  std::unique_ptr<fiber::Watch> watch_;  // before the socket closes
};

}  // namespace

std::unique_ptr<Connection> EpollConnection(int fd, std::unique_ptr<fiber::Watch> watch) {
  return std::make_unique<Epoll>(fd, std::move(watch));
}

}  // namespace fennick::http::detail
