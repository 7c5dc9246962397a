#include "service/util/http/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "service/util/strfmt/strfmt.h"

namespace fennick::http {
namespace {

using std::chrono::microseconds;

constexpr std::size_t kReadBufferBytes = 16 * 1024;
// A wait may end this much after the exchange's end: sparing a setsockopt per
// exchange is worth more than ending a slow exchange a few milliseconds sooner.
constexpr microseconds kLimitSlack{20000};

std::string ErrnoText(int error) { return std::strerror(error); }

std::string TlsErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "TLS failure";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

bool IsIpLiteral(const std::string& host) {
  in6_addr any;
  return inet_pton(AF_INET, host.c_str(), &any) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &any) == 1;
}

int RemainingMillis(Clock::time_point end) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Connects a non-blocking socket to one address by `end`; returns the socket or
// -1 with *failure set. In a fiber the socket stays non-blocking and *watch
// holds its registration with the fiber's loop; elsewhere it blocks again.
int ConnectOne(const addrinfo& address, Clock::time_point end, Io* failure,
               std::unique_ptr<fiber::Watch>* watch) {
  const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          address.ai_protocol);
  if (fd < 0) {
    *failure = {Io::kError, 0, ErrnoText(errno)};
    return -1;
  }
  const bool in_fiber = fiber::Current() != nullptr;
  const auto fail = [fd, failure, watch](Io io) {
    *failure = std::move(io);
    watch->reset();
    ::close(fd);
    return -1;
  };
  const bool pending = ::connect(fd, address.ai_addr, address.ai_addrlen) != 0;
  if (pending && errno != EINPROGRESS) return fail({Io::kError, 0, ErrnoText(errno)});
  if (in_fiber) {
    *watch = fiber::Watch::Make(fd);
    if (*watch == nullptr) return fail({Io::kError, 0, ErrnoText(errno)});
  }
  if (pending) {
    int ready;
    if (in_fiber) {
      ready = (*watch)->Wait(fiber::Interest::kWrite, end) ? 1 : 0;
    } else {
      pollfd wait{fd, POLLOUT, 0};
      do {
        ready = ::poll(&wait, 1, RemainingMillis(end));
      } while (ready < 0 && errno == EINTR);
    }
    if (ready == 0) return fail({Io::kTimeout, 0, "connect timed out"});
    int error = 0;
    socklen_t length = sizeof error;
    if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      return fail({Io::kError, 0, ErrnoText(ready < 0 ? errno : error)});
    }
  }
  if (!in_fiber) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

using Addresses = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// A name lookup that a waiting exchange may leave behind: the thread that runs
// it frees it when it ends.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  int rc = 0;
  addrinfo* result = nullptr;
  // For a fiber: made readable when the lookup is done, so that the fiber's
  // loop serves the other fibers meanwhile.
  int done_fd = -1;
  ~Lookup() {
    if (result != nullptr) ::freeaddrinfo(result);
    if (done_fd >= 0) ::close(done_fd);
  }
};

// The addresses of `host` by `end`. An address literal is read at once; a name
// is looked up on a thread of its own, so that a resolver that does not answer
// holds the exchange no longer than its connect limit (as libcurl's threaded
// resolver did).
Addresses Resolve(const std::string& host, int port, Clock::time_point end, Io* failure) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  const std::string service = std::to_string(port);
  addrinfo* found = nullptr;
  int rc;
  if (IsIpLiteral(host)) {
    hints.ai_flags |= AI_NUMERICHOST;
    rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  } else {
    auto lookup = std::make_shared<Lookup>();
    std::unique_ptr<fiber::Watch> watch;
    if (fiber::Current() != nullptr) {
      lookup->done_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (lookup->done_fd >= 0) watch = fiber::Watch::Make(lookup->done_fd);
    }
    std::thread([lookup, host, service, hints] {
      addrinfo* result = nullptr;
      const int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
      std::lock_guard lock(lookup->mutex);
      lookup->rc = code;
      lookup->result = result;
      lookup->done = true;
      lookup->done_signal.notify_all();
      if (lookup->done_fd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(lookup->done_fd, &one, sizeof one);
      }
    }).detach();
    if (watch != nullptr && !watch->Wait(fiber::Interest::kRead, end)) {
      *failure = {Io::kTimeout, 0, "resolving host " + host + " timed out"};
      return {nullptr, ::freeaddrinfo};
    }
    std::unique_lock lock(lookup->mutex);
    const auto finished = [&lookup] { return lookup->done; };
    if (end == Clock::time_point::max()) {
      lookup->done_signal.wait(lock, finished);
    } else if (!lookup->done_signal.wait_until(lock, end, finished)) {
      *failure = {Io::kTimeout, 0, "resolving host " + host + " timed out"};
      return {nullptr, ::freeaddrinfo};
    }
    rc = lookup->rc;
    found = std::exchange(lookup->result, nullptr);
  }
  if (rc != 0) {
    *failure = {Io::kError, 0,
                strfmt::Format("cannot resolve host %s: %s", host, gai_strerror(rc))};
    return {nullptr, ::freeaddrinfo};
  }
  return {found, ::freeaddrinfo};
}

}  // namespace

std::unique_ptr<Connection> Connection::Open(const std::string& host, int port, SSL_CTX* tls,
                                             const std::string& verify_host,
                                             Clock::time_point connect_end, Clock::time_point end,
                                             Io* failure) {
  auto addresses = Resolve(host, port, connect_end, failure);
  if (addresses == nullptr) return nullptr;
  int fd = -1;
  std::unique_ptr<fiber::Watch> watch;
  Io last{Io::kError, 0, "no address"};
  for (const addrinfo* a = addresses.get(); a != nullptr && fd < 0; a = a->ai_next) {
    fd = ConnectOne(*a, connect_end, &last, &watch);
    if (last.kind == Io::kTimeout) break;
  }
  if (fd < 0) {
    *failure = last;
    if (last.kind == Io::kError) {
      failure->reason = strfmt::Format("cannot connect to %s port %d: %s", host, port, last.reason);
    }
    return nullptr;
  }
  std::unique_ptr<Connection> connection(new Connection());
  connection->fd_ = fd;
  if (watch != nullptr) connection->loop_id_ = watch->loop_id();
  connection->read_buffer_.resize(kReadBufferBytes);
  if (tls == nullptr && watch != nullptr && fiber::Current()->has_ring()) {
    // Connected: the ring's operations report from here on, and the epoll
    // registration would only report the same data a second time.
    connection->ring_loop_ = fiber::Current();
    return connection;
  }
  connection->watch_ = std::move(watch);
  if (tls == nullptr) return connection;

  SSL* ssl = SSL_new(tls);
  connection->ssl_ = ssl;
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
    *failure = {Io::kError, 0, TlsErrorText()};
    return nullptr;
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  if (IsIpLiteral(verify_host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), verify_host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, verify_host.c_str());
    SSL_set1_host(ssl, verify_host.c_str());
  }
  if (connection->watch_ == nullptr &&
      (!connection->LimitWait(SO_RCVTIMEO, end) || !connection->LimitWait(SO_SNDTIMEO, end))) {
    *failure = {Io::kTimeout, 0, "TLS handshake timed out"};
    return nullptr;
  }
  ERR_clear_error();
  const bool connected =
      connection->watch_ != nullptr ? connection->ConnectTls(end) : SSL_connect(ssl) == 1;
  if (!connected) {
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
      *failure = {Io::kError, 0,
                  strfmt::Format("TLS certificate of %s refused: %s", verify_host,
                                 X509_verify_cert_error_string(verified))};
    } else if (Clock::now() >= end) {
      *failure = {Io::kTimeout, 0, "TLS handshake timed out"};
    } else {
      *failure = {Io::kError, 0, "TLS handshake failed: " + TlsErrorText()};
    }
    return nullptr;
  }
  return connection;
}

Connection::~Connection() {
  watch_.reset();  // before the socket closes
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::AwaitTls(int want, Clock::time_point end) {
  const auto interest =
      want == SSL_ERROR_WANT_WRITE ? fiber::Interest::kWrite : fiber::Interest::kRead;
  watch_->Drained(interest);
  return watch_->Wait(interest, end);
}

bool Connection::ConnectTls(Clock::time_point end) {
  while (true) {
    ERR_clear_error();
    const int rc = SSL_connect(ssl_);
    if (rc == 1) return true;
    const int error = SSL_get_error(ssl_, rc);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
    if (!AwaitTls(error, end)) return false;
  }
}

bool Connection::LimitWait(int option, Clock::time_point end) {
  const auto left = std::chrono::duration_cast<microseconds>(end - Clock::now());
  if (left.count() <= 0) return false;
  microseconds& current = option == SO_RCVTIMEO ? receive_limit_ : send_limit_;
  if (current.count() != 0 && current <= left + kLimitSlack) return true;
  timeval value{};
  value.tv_sec = static_cast<time_t>(left.count() / 1000000);
  value.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
  if (::setsockopt(fd_, SOL_SOCKET, option, &value, sizeof value) != 0) return false;
  current = left;
  return true;
}

Io Connection::Send(std::string_view head, std::string_view body, Clock::time_point end) {
  // Every exchange starts here, so this one check covers its reads too.
  if (loop_id_ != 0 && loop_id_ != fiber::CurrentLoopId()) {
    return {Io::kError, 0, "connection used outside the loop that opened it"};
  }
  if (ring_loop_ != nullptr) {
    unsent_ = {head, body};
    return {Io::kOk, head.size() + body.size()};
  }
  if (ssl_ != nullptr) {
    // One TLS write for the whole request: the body is copied behind the head.
    std::string& whole = head_buffer_;
    if (head.data() != whole.data()) whole.assign(head);
    whole.append(body);
    std::size_t sent = 0;
    while (sent < whole.size()) {
      if (watch_ == nullptr && !LimitWait(SO_SNDTIMEO, end)) return {Io::kTimeout};
      // The error queue is the thread's, shared by its fibers: a stale entry
      // would make SSL_get_error report a failure for a mere wait.
      ERR_clear_error();
      const int n =
          SSL_write(ssl_, whole.data() + sent,
                    static_cast<int>(std::min<std::size_t>(whole.size() - sent, 1 << 30)));
      if (n <= 0) {
        const int error = SSL_get_error(ssl_, n);
        if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
          if (watch_ != nullptr ? !AwaitTls(error, end) : Clock::now() >= end) {
            return {Io::kTimeout};
          }
          continue;
        }
        return {Io::kError, 0, "TLS write failed: " + TlsErrorText()};
      }
      sent += static_cast<std::size_t>(n);
    }
    return {Io::kOk, sent};
  }
  Outgoing rest{head, body};
  while (!rest.empty()) {
    if (watch_ == nullptr && !LimitWait(SO_SNDTIMEO, end)) return {Io::kTimeout};
    iovec parts[2];
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = rest.Fill(parts);
    const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (watch_ != nullptr) {
          watch_->Drained(fiber::Interest::kWrite);
          if (!watch_->Wait(fiber::Interest::kWrite, end)) return {Io::kTimeout};
        } else if (Clock::now() >= end) {
          return {Io::kTimeout};
        }
        continue;
      }
      if (errno == EPIPE || errno == ECONNRESET) return {Io::kClosed};
      return {Io::kError, 0, ErrnoText(errno)};
    }
    rest.Consume(static_cast<std::size_t>(n));
  }
  return {Io::kOk, head.size() + body.size()};
}

std::size_t Connection::Outgoing::Fill(iovec (&parts)[2]) const {
  std::size_t count = 0;
  if (!head.empty()) parts[count++] = {const_cast<char*>(head.data()), head.size()};
  if (!body.empty()) parts[count++] = {const_cast<char*>(body.data()), body.size()};
  return count;
}

void Connection::Outgoing::Consume(std::size_t taken) {
  const std::size_t from_head = std::min(taken, head.size());
  head.remove_prefix(from_head);
  body.remove_prefix(std::min(taken - from_head, body.size()));
}

void Connection::QueueUnsent() {
  unsent_message_ = {};
  unsent_message_.msg_iov = unsent_parts_;
  unsent_message_.msg_iovlen = unsent_.Fill(unsent_parts_);
  ring_loop_->QueueSend(&send_op_, fd_, &unsent_message_);
}

Io Connection::ReceiveByRing(Clock::time_point end) {
  fiber::Loop& loop = *ring_loop_;
  if (!unsent_.empty()) QueueUnsent();
  // Queued behind the send, the read starts as soon as the send has: when the
  // reply comes, the loop's wait ends with it already read.
  loop.QueueReceive(&receive_op_, fd_, read_buffer_.data(), read_buffer_.size());
  while (!unsent_.empty()) {
    if (!loop.Await(&send_op_, end)) {
      loop.Cancel(&receive_op_);
      unsent_ = {};
      return {Io::kTimeout};
    }
    const int n = send_op_.result();
    if (n <= 0) {
      loop.Cancel(&receive_op_);
      unsent_ = {};
      if (n == 0 || n == -EPIPE || n == -ECONNRESET) return {Io::kClosed};
      return {Io::kError, 0, ErrnoText(-n)};
    }
    unsent_.Consume(static_cast<std::size_t>(n));
    // A short send (the socket's buffer was full): the rest goes next, while
    // the read stays queued.
    if (!unsent_.empty()) QueueUnsent();
  }
  while (true) {
    if (!loop.Await(&receive_op_, end)) return {Io::kTimeout};
    const int n = receive_op_.result();
    if (n > 0) {
      received_ = static_cast<std::size_t>(n);
      return {Io::kOk, received_};
    }
    if (n == 0 || n == -ECONNRESET) return {Io::kClosed};
    if (n != -EINTR && n != -EAGAIN) return {Io::kError, 0, ErrnoText(-n)};
    loop.QueueReceive(&receive_op_, fd_, read_buffer_.data(), read_buffer_.size());
  }
}

Io Connection::Receive(Clock::time_point end) {
  received_ = 0;
  if (ring_loop_ != nullptr) return ReceiveByRing(end);
  while (true) {
    if (watch_ == nullptr && !LimitWait(SO_RCVTIMEO, end)) return {Io::kTimeout};
    if (ssl_ != nullptr) {
      ERR_clear_error();
      const int n = SSL_read(ssl_, read_buffer_.data(), static_cast<int>(read_buffer_.size()));
      if (n > 0) {
        received_ = static_cast<std::size_t>(n);
        return {Io::kOk, received_};
      }
      const int error = SSL_get_error(ssl_, n);
      if (error == SSL_ERROR_ZERO_RETURN) return {Io::kClosed};
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (watch_ != nullptr) {
          if (!AwaitTls(error, end)) return {Io::kTimeout};
          continue;
        }
        if (Clock::now() >= end) return {Io::kTimeout};
        receive_limit_ = microseconds(0);
        continue;
      }
      if (error == SSL_ERROR_SYSCALL) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          if (watch_ != nullptr) {
            if (errno != EINTR && !AwaitTls(SSL_ERROR_WANT_READ, end)) return {Io::kTimeout};
            continue;
          }
          if (Clock::now() >= end) return {Io::kTimeout};
          receive_limit_ = microseconds(0);
          continue;
        }
        // An end without close_notify, or a reset: the peer is gone.
        return {Io::kClosed};
      }
      return {Io::kError, 0, "TLS read failed: " + TlsErrorText()};
    }
    // A fiber reads only once the loop has reported the socket readable; the
    // read right after a request would find nothing and cost a system call.
    if (watch_ != nullptr && !watch_->Wait(fiber::Interest::kRead, end)) return {Io::kTimeout};
    const ssize_t n = ::recv(fd_, read_buffer_.data(), read_buffer_.size(), 0);
    if (n > 0) {
      received_ = static_cast<std::size_t>(n);
      // A read that did not fill the buffer took all there was: what arrives
      // later is reported anew.
      if (watch_ != nullptr && received_ < read_buffer_.size()) {
        watch_->Drained(fiber::Interest::kRead);
      }
      return {Io::kOk, received_};
    }
    if (n == 0) return {Io::kClosed};
    if (errno == EINTR) continue;
    if (watch_ != nullptr && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      watch_->Drained(fiber::Interest::kRead);
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The socket limit ended this wait; another follows while time is left,
      // with the limit set to what is left.
      if (Clock::now() >= end) return {Io::kTimeout};
      receive_limit_ = microseconds(0);
      continue;
    }
    if (errno == ECONNRESET) return {Io::kClosed};
    return {Io::kError, 0, ErrnoText(errno)};
  }
}

bool Connection::LooksClosed() const {
  char byte;
  const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  return true;  // ended (0), or bytes nobody asked for
}

}  // namespace fennick::http
