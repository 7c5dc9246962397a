// A plain connection whose sends and reads are operations of its loop's ring.
#include <sys/socket.h>

#include <cerrno>

#include "service/util/http/connection_modes.h"

namespace fennick::http::detail {
namespace {

class Ring final : public Connection {
 public:
  Ring(int fd, fiber::Loop* loop) : Connection(fd, loop->id()), loop_(*loop) {}

  ~Ring() override {
    if (send_.abandoned() || receive_.abandoned()) {
      // A ring that failed may still hand these to the kernel: they stay.
      [[maybe_unused]] char* read = read_buffer_.release();
      [[maybe_unused]] auto* message = kernel_.release();
      [[maybe_unused]] auto* head = new std::string(std::move(head_buffer_));
    }
  }

  Io Send(std::string_view head, std::string_view body, Clock::time_point) override {
    if (!OnItsLoop()) return {Io::kError, 0, "connection used outside the loop that opened it"};
    cut_short_ = false;
    unsent_ = {head, body};
    return {Io::kOk, head.size() + body.size()};
  }

  Io Receive(Clock::time_point end) override {
    received_ = 0;
    // Queued behind the send, the read starts as soon as the send has: when the
    // reply comes, the loop's wait ends with it already read.
    if (!unsent_.empty()) queueUnsent();
    loop_.QueueReceive(&receive_, fd_, read_buffer_.get(), kReadBufferBytes);
    while (!unsent_.empty()) {
      if (send_.pending()) {
        if (!loop_.AwaitEither(&send_, &receive_, end)) {
          loop_.Cancel(&send_);
          loop_.Cancel(&receive_);
          unsent_ = {};
          return {Io::kTimeout};
        }
        if (send_.pending()) {
          // The read ended first: the peer answered, or went, before taking
          // the whole request. (Both may have ended by the same wait; then the
          // send's result counts first.)
          loop_.Cancel(&send_);
          unsent_ = {};
          cut_short_ = true;
          break;
        }
      }
      const int n = send_.result();
      if (n <= 0) {
        // A send the peer refused (closed, reset): what it answered before, if
        // anything, is still to be read.
        unsent_ = {};
        cut_short_ = true;
        if (n != 0 && n != -EPIPE && n != -ECONNRESET) {
          loop_.Cancel(&receive_);
          return {Io::kError, 0, ErrnoText(-n)};
        }
        break;
      }
      unsent_.Consume(static_cast<std::size_t>(n));
      // A short send (the socket's buffer was full): the rest goes next, while
      // the read stays queued.
      if (!unsent_.empty()) queueUnsent();
    }
    while (true) {
      if (!loop_.Await(&receive_, end)) return {Io::kTimeout};
      const int n = receive_.result();
      if (n > 0) {
        received_ = static_cast<std::size_t>(n);
        return {Io::kOk, received_};
      }
      if (n == 0 || n == -ECONNRESET) return {Io::kClosed};
      if (n != -EINTR && n != -EAGAIN) return {Io::kError, 0, ErrnoText(-n)};
      loop_.QueueReceive(&receive_, fd_, read_buffer_.get(), kReadBufferBytes);
    }
  }

  bool Reusable() override { return Peek() == 0; }

 private:
  // Queues the part of the request the kernel has not taken yet.
  void queueUnsent() {
    kernel_->message = {};
    kernel_->message.msg_iov = kernel_->parts;
    kernel_->message.msg_iovlen = unsent_.Fill(kernel_->parts);
    loop_.QueueSend(&send_, fd_, &kernel_->message);
  }

  fiber::Loop& loop_;
  Outgoing unsent_;
  // What a send operation points to, apart from the request itself.
  struct Message {
    iovec parts[2] = {};
    msghdr message = {};
  };
  std::unique_ptr<Message> kernel_ = std::make_unique<Message>();
  // Declared after every buffer they point to: they end before those go.
  fiber::Operation send_;
  fiber::Operation receive_;
};

}  // namespace

std::unique_ptr<Connection> RingConnection(int fd, fiber::Loop* loop) {
  return std::make_unique<Ring>(fd, loop);
}

}  // namespace fennick::http::detail
