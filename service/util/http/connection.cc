#include "service/util/http/connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "service/util/http/connection_modes.h"
#include "service/util/strfmt/strfmt.h"

namespace fennick::http {
namespace {

// Connects a non-blocking socket to one address by `end`; returns the socket,
// registered with the fiber's loop in *watch, or -1 with *failure set.
int ConnectOne(const addrinfo& address, Clock::time_point end, Io* failure,
               std::unique_ptr<fiber::Watch>* watch) {
  const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          address.ai_protocol);
  if (fd < 0) {
    *failure = {Io::kError, 0, detail::ErrnoText(errno)};
    return -1;
  }
  const auto fail = [fd, failure, watch](Io io) {
    *failure = std::move(io);
    watch->reset();
    ::close(fd);
    return -1;
  };
  const bool pending = ::connect(fd, address.ai_addr, address.ai_addrlen) != 0;
  if (pending && errno != EINPROGRESS) return fail({Io::kError, 0, detail::ErrnoText(errno)});
  *watch = fiber::Watch::Make(fd);
  if (*watch == nullptr) return fail({Io::kError, 0, detail::ErrnoText(errno)});
  if (pending) {
    if (!(*watch)->Wait(fiber::Interest::kWrite, end)) {
      return fail({Io::kTimeout, 0, "connect timed out"});
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      return fail({Io::kError, 0, detail::ErrnoText(error != 0 ? error : errno)});
    }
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
  int rc = 0;
  addrinfo* result = nullptr;
  int done_fd = -1;  // made readable when the lookup is done
  ~Lookup() {
    if (result != nullptr) ::freeaddrinfo(result);
    if (done_fd >= 0) ::close(done_fd);
  }
};

// The addresses of `host` by `end`. An address literal is read at once; a name
// is looked up on a thread of its own while the loop serves the other fibers,
// so that a resolver that does not answer holds the exchange no longer than its
// connect limit.
Addresses Resolve(const std::string& host, int port, Clock::time_point end, Io* failure) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  const std::string service = std::to_string(port);
  addrinfo* found = nullptr;
  int rc;
  if (detail::IsIpLiteral(host)) {
    hints.ai_flags |= AI_NUMERICHOST;
    rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  } else {
    auto lookup = std::make_shared<Lookup>();
    lookup->done_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::unique_ptr<fiber::Watch> watch;
    if (lookup->done_fd >= 0) watch = fiber::Watch::Make(lookup->done_fd);
    if (watch == nullptr) {
      *failure = {Io::kError, 0, "cannot resolve host " + host + ": " + detail::ErrnoText(errno)};
      return {nullptr, ::freeaddrinfo};
    }
    std::thread([lookup, host, service, hints] {
      addrinfo* result = nullptr;
      const int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
      std::lock_guard lock(lookup->mutex);
      lookup->rc = code;
      lookup->result = result;
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(lookup->done_fd, &one, sizeof one);
    }).detach();
    if (!watch->Wait(fiber::Interest::kRead, end)) {
      *failure = {Io::kTimeout, 0, "resolving host " + host + " timed out"};
      return {nullptr, ::freeaddrinfo};
    }
    std::lock_guard lock(lookup->mutex);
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

namespace detail {

std::string ErrnoText(int error) { return std::strerror(error); }

bool IsIpLiteral(const std::string& host) {
  in6_addr any;
  return inet_pton(AF_INET, host.c_str(), &any) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &any) == 1;
}

int PeekSocket(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return 1;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  return -1;
}

SendWait AwaitRoomOrReply(fiber::Watch& watch, int fd, Clock::time_point end) {
  watch.Drained(fiber::Interest::kWrite);
  if (!watch.Wait(fiber::Interest::kReadOrWrite, end)) return SendWait::kTimeout;
  if (watch.ready(fiber::Interest::kRead)) {
    if (PeekSocket(fd) != 0) return SendWait::kPeerSpoke;
    // A readiness left from the last reply's reads; nothing came.
    watch.Drained(fiber::Interest::kRead);
  }
  return SendWait::kRoom;
}

std::size_t Outgoing::Fill(iovec (&parts)[2]) const {
  std::size_t count = 0;
  if (!head.empty()) parts[count++] = {const_cast<char*>(head.data()), head.size()};
  if (!body.empty()) parts[count++] = {const_cast<char*>(body.data()), body.size()};
  return count;
}

void Outgoing::Consume(std::size_t taken) {
  const std::size_t from_head = std::min(taken, head.size());
  head.remove_prefix(from_head);
  body.remove_prefix(std::min(taken - from_head, body.size()));
}

}  // namespace detail

std::unique_ptr<Connection> Connection::Open(const std::string& host, int port, SSL_CTX* tls,
                                             const std::string& verify_host,
                                             Clock::time_point connect_end, Io* failure) {
  fiber::Loop* loop = fiber::Current();
  if (loop == nullptr) {
    *failure = {Io::kError, 0, "connections are opened from fibers only"};
    return nullptr;
  }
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
  if (tls != nullptr) {
    // The handshake is part of connecting: a peer that takes the connection and
    // never answers it holds the exchange no longer than the connect limit.
    return detail::TlsConnection(fd, std::move(watch), tls, verify_host, connect_end, failure);
  }
  if (loop->has_ring()) {
    // Connected: the ring's operations report from here on, and the epoll
    // registration would only report the same data a second time.
    watch.reset();
    return detail::RingConnection(fd, loop);
  }
  return detail::EpollConnection(fd, std::move(watch));
}

Connection::Connection(int fd, std::uint64_t loop_id)
    : fd_(fd), loop_id_(loop_id), read_buffer_(new char[kReadBufferBytes]) {}

Connection::~Connection() { ::close(fd_); }

int Connection::Peek() const { return detail::PeekSocket(fd_); }

}  // namespace fennick::http
