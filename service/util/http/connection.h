// One TCP connection (TLS over it for https) that carries HTTP exchanges one
// after another.
//
// Opened on a plain thread it blocks: waits are bounded by socket time limits
// (SO_RCVTIMEO, SO_SNDTIMEO) rather than a poll before each read, so a read
// costs one system call; a limit is only changed when an exchange needs a
// shorter one than the connection has.
//
// Opened in a fiber its socket does not block: a wait hands the thread to the
// loop's other fibers until the loop reports the socket ready, and a read is
// made only once it is, so a read still costs one system call. Where the loop
// has the kernel's rings, a plain (not TLS) connection's sends and reads are
// the ring's operations instead: a request's send and the first read of its
// reply are queued together and handed to the kernel with the loop's next wait,
// so they cost no system call of their own. Such a connection is only used by
// fibers of the loop that opened it.
#pragma once

#include <openssl/ssl.h>
#include <sys/uio.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "service/util/fiber/fiber.h"

namespace fennick::http {

using Clock = std::chrono::steady_clock;

// How an input or output step ended.
struct Io {
  enum Kind { kOk, kClosed, kTimeout, kError };
  Io() = default;
  Io(Kind k, std::size_t n = 0, std::string why = {}) : kind(k), bytes(n), reason(std::move(why)) {}
  Kind kind = kOk;
  std::size_t bytes = 0;
  std::string reason;  // for kError
};

class Connection {
 public:
  // Connects to `host`:`port` by the end `connect_end` (a non-blocking connect
  // and a poll), then for TLS (tls != null) makes the handshake by `end`,
  // checking the peer's certificate against `verify_host` and sending it as the
  // server name. Null with the reason in *failure (kTimeout or kError).
  static std::unique_ptr<Connection> Open(const std::string& host, int port, SSL_CTX* tls,
                                          const std::string& verify_host,
                                          Clock::time_point connect_end, Clock::time_point end,
                                          Io* failure);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends `head` and then `body` in one write where the kernel takes it all.
  // Through a ring the send is only queued, and made with the next Receive,
  // which reports its failure (a closed connection: kClosed); `head` and `body`
  // must stay until then.
  Io Send(std::string_view head, std::string_view body, Clock::time_point end);
  // Reads what is there (waiting by `end` for at least one byte) into the
  // connection's read buffer; kClosed when the peer ended the connection.
  Io Receive(Clock::time_point end);
  std::string_view received() const { return {read_buffer_.data(), received_}; }

  // True when an idle connection is of no more use: the peer closed it, reset
  // it, or sent something unasked. One non-blocking peek.
  bool LooksClosed() const;

  // Reused between exchanges so that a kept connection allocates nothing.
  std::string& head_buffer() { return head_buffer_; }
  Clock::time_point idle_since{};

 private:
  Connection() = default;
  // Sets the socket limit `option` to the time left before `end` when the
  // current one would let a wait run past it. False when no time is left.
  bool LimitWait(int option, Clock::time_point end);

  // Waits for the TLS library's want (SSL_ERROR_WANT_READ or _WRITE) by `end`;
  // false when the end came first. Fiber connections only.
  bool AwaitTls(int want, Clock::time_point end);
  // Handshake of a fiber connection: SSL_connect repeated after each wait.
  bool ConnectTls(Clock::time_point end);
  // Receive through the loop's ring: the queued send first, when there is one.
  Io ReceiveByRing(Clock::time_point end);
  // Queues the part of the request the kernel has not taken yet.
  void QueueUnsent();

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  // Set when the connection was opened in a fiber: the socket's registration
  // with that fiber's loop.
  std::unique_ptr<fiber::Watch> watch_;
  // The loop that opened the connection (0: none).
  std::uint64_t loop_id_ = 0;
  // Set when the connection's sends and reads go through that loop's ring.
  fiber::Loop* ring_loop_ = nullptr;
  fiber::Operation send_op_;
  fiber::Operation receive_op_;
  // What is left to send of a request's head and body.
  struct Outgoing {
    std::string_view head;
    std::string_view body;
    bool empty() const { return head.empty() && body.empty(); }
    // Points `parts` at what is left; returns how many it used.
    std::size_t Fill(iovec (&parts)[2]) const;
    // Drops the first `taken` bytes, which the kernel took.
    void Consume(std::size_t taken);
  };
  // The request a ring send is making.
  Outgoing unsent_;
  iovec unsent_parts_[2] = {};
  msghdr unsent_message_ = {};
  std::string head_buffer_;
  std::string read_buffer_;
  std::size_t received_ = 0;
  // The socket limits in force; zero: none (wait without end).
  std::chrono::microseconds receive_limit_{0};
  std::chrono::microseconds send_limit_{0};
};

}  // namespace fennick::http
