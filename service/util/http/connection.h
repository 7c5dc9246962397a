// One TCP connection (TLS over it for https) that carries HTTP exchanges one
// after another, from fibers of the loop that opened it.
//
// Its socket never blocks: a wait hands the thread to the loop's other fibers.
// How it moves bytes is chosen once, when it opens, by what the loop offers:
// - plain on the ring: a request's send and the first read of its reply are the
//   ring's operations, queued together and handed to the kernel with the loop's
//   next wait, so they cost no system call of their own;
// - plain on epoll: a send, and a read once the loop reports the socket ready;
// - TLS: OpenSSL's reads and writes, waiting through epoll.
//
// Every mode stops sending when the peer answers (or goes) before the whole
// request is out: a server may refuse a large body early (401, 413) and close,
// and its reply is then read and used as it is.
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
  // From a fiber: connects to `host`:`port` and, for TLS (tls != null), makes
  // the handshake, both by `connect_end`, checking the peer's certificate
  // against `verify_host` and sending it as the server name. Null with the
  // reason in *failure (kTimeout or kError), also outside fibers.
  static std::unique_ptr<Connection> Open(const std::string& host, int port, SSL_CTX* tls,
                                          const std::string& verify_host,
                                          Clock::time_point connect_end, Io* failure);
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends `head` and then `body`; both must stay until the reply has been read.
  // A mode may only queue them here and send with the next Receive, which then
  // reports the send's failure. When the peer sends something or ends the
  // connection before all is sent, the rest is left unsent, cut_short() turns
  // true and the result is kOk: the reply, if one came, is there to Receive.
  virtual Io Send(std::string_view head, std::string_view body, Clock::time_point end) = 0;
  // Reads what is there (waiting by `end` for at least one byte) into the
  // connection's read buffer; kClosed when the peer ended the connection.
  virtual Io Receive(Clock::time_point end) = 0;
  std::string_view received() const { return {read_buffer_.get(), received_}; }
  // The last request was not sent whole: the connection can carry no other.
  bool cut_short() const { return cut_short_; }

  // Whether an idle connection can carry another exchange: still open, with no
  // byte waiting that nobody asked for (a late or second reply, whose bytes
  // would be read as the next request's reply). Costs one system call.
  virtual bool Reusable() = 0;

  // Reused between exchanges so that a kept connection allocates nothing.
  std::string& head_buffer() { return head_buffer_; }
  Clock::time_point idle_since{};

 protected:
  Connection(int fd, std::uint64_t loop_id);
  // The check Send makes before anything else: false from a fiber of another
  // loop (or none), whose waits this connection's cannot serve.
  bool OnItsLoop() const { return loop_id_ == fiber::CurrentLoopId(); }
  // recv with MSG_PEEK | MSG_DONTWAIT: 1 when bytes wait, 0 when none, -1 when
  // the peer ended or broke the connection.
  int Peek() const;

  static constexpr std::size_t kReadBufferBytes = 16 * 1024;

  const int fd_;
  const std::uint64_t loop_id_;
  std::unique_ptr<char[]> read_buffer_;
  std::size_t received_ = 0;
  bool cut_short_ = false;
  std::string head_buffer_;
};

}  // namespace fennick::http
