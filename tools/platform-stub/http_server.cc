/*
 * Serves HTTP/1.x on the loopback address with one fiber per connection, driven by a loop that
 * lives inside Serve. Bind opens the listener and has to come before Serve. The accepting fiber
 * spawns a fiber for each connection, which reads a request, lets handler_ fill in the response
 * and sends it, and repeats this while the connection is kept. Stop only sets flags and wakes the
 * loop; Serve then shuts the sockets, so that waiting fibers return, and ends once the last fiber
 * has.
 */
#include "tools/platform-stub/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <memory>

#include "service/util/text/text.h"

namespace fennick::platform_stub {
namespace {

using fiber::Clock;

// A request head larger than this is refused (431).
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// A request body larger than this is refused (413).
constexpr std::size_t kMaxBodyBytes = 512 * 1024 * 1024;
// How long a kept connection may stay silent, and how long one read or send may
// wait, before the connection is closed.
constexpr auto kIdleLimit = std::chrono::seconds(5);
constexpr std::size_t kReadBytes = 64 * 1024;

// An unlisted status gets a neutral phrase, which keeps the status line well formed; clients go by
// the number.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; a "%" without two hex digits stays as it is.
std::string decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie inside the text: in "a%4" the sign is at index 1 of 3 characters, 1 + 2
    // is not below 3, and it is copied as it is. "%41" gives 4 * 16 + 1 = 65, the letter A.
    if (c == '%' && i + 2 < text.size()) {
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

// Reads a request head (without its blank line); false when malformed.
bool parseHead(std::string_view head, Request& request, std::string& version) {
  const auto line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  // The method ends at the first space and the version starts after the last, so spaces inside the
  // target are kept. "GET /" has a single space, which makes both positions equal, and is refused.
  const auto first = line.find(' ');
  const auto last = line.rfind(' ');
  if (first == std::string_view::npos || last == first) return false;
  request.method = std::string(line.substr(0, first));
  request.target = std::string(line.substr(first + 1, last - first - 1));
  version = std::string(line.substr(last + 1));
  if (request.method.empty() || request.target.empty() || request.target.front() != '/' ||
      !version.starts_with("HTTP/1.")) {
    return false;
  }
  const auto mark = request.target.find('?');
  // The path is decoded here but the query stays raw: Param splits it first and decodes the pieces
  // afterwards, so an encoded "&" (%26) remains part of its value.
  request.path = decode(std::string_view(request.target).substr(0, mark), false);
  if (mark != std::string::npos) request.query = request.target.substr(mark + 1);
  std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    const auto colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    request.headers.emplace_back(std::string(field.substr(0, colon)),
                                 std::string(text::Trim(field.substr(colon + 1), " \t")));
  }
  return true;
}

// What a socket read or send came to.
enum class Io { kOk, kClosed, kTimeout };

// Appends what the socket has to `in`, waiting for it until `end`.
Io readSome(int fd, fiber::Watch& watch, std::string& in, Clock::time_point end) {
  char buffer[kReadBytes];
  while (true) {
    // The read is tried before any waiting, so data already there is returned even when `end` has
    // passed. kTimeout takes an empty socket and a wait that ran out.
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      in.append(buffer, static_cast<std::size_t>(n));
      return Io::kOk;
    }
    if (n == 0) return Io::kClosed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::kClosed;
    watch.Drained(fiber::Interest::kRead);
    if (!watch.Wait(fiber::Interest::kRead, end)) return Io::kTimeout;
  }
}

Io sendAll(int fd, fiber::Watch& watch, std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL a peer that has gone would raise SIGPIPE and end the process; with it,
    // send fails and the result is kClosed. After a partial send the loop goes on with the rest.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      watch.Drained(fiber::Interest::kWrite);
      // The limit starts anew for each wait, so a large reply may take longer in total while the
      // client keeps reading.
      if (!watch.Wait(fiber::Interest::kWrite, Clock::now() + kIdleLimit)) return Io::kTimeout;
      continue;
    }
    return Io::kClosed;
  }
  return Io::kOk;
}

std::string replyBytes(const Request& request, const Response& response, bool close) {
  std::string out = "HTTP/1.1 ";
  out += std::to_string(response.status);
  out += ' ';
  out += reasonPhrase(response.status);
  out += "\r\n";
  if (!response.content_type.empty()) {
    out += "Content-Type: ";
    out += response.content_type;
    out += "\r\n";
  }
  out += "Content-Length: ";
  out += std::to_string(response.body.size());
  out += "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  // A HEAD reply announces the body's length but leaves the body out; the client would take those
  // bytes for the start of the next reply.
  if (request.method != "HEAD") out += response.body;
  return out;
}

// Answers a request that could not be read, and ends the connection: the
// write side first, then what the client still sends is read and dropped for a
// moment, so that the kernel does not reset the connection (and discard the
// answer) for unread bytes.
void refuse(int fd, fiber::Watch& watch, int status) {
  Request none;
  Response response;
  response.status = status;
  if (sendAll(fd, watch, replyBytes(none, response, true)) != Io::kOk) return;
  ::shutdown(fd, SHUT_WR);
  const auto end = Clock::now() + std::chrono::seconds(1);
  std::string dropped;
  while (readSome(fd, watch, dropped, end) == Io::kOk) dropped.clear();
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::EqualFold(key, name)) return value;
  }
  return {};
}

// The first match wins. For "a=1&b&a=2", "a" gives "1", "b" gives an empty string and "c" gives
// nothing.
std::optional<std::string> Request::Param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? "" : rest.substr(amp + 1);
    const auto equals = pair.find('=');
    const std::string key = decode(pair.substr(0, equals), true);
    if (key != name) continue;
    return equals == std::string_view::npos ? std::string() : decode(pair.substr(equals + 1), true);
  }
  return std::nullopt;
}

HttpServer::~HttpServer() {
  if (listener_ >= 0) ::close(listener_);
}

int HttpServer::Bind(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Lets a restarted server take the same port while connections of the previous run are still in
  // TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // A backlog as deep as the system allows: a client opening dozens of
  // connections at once must not see its handshakes dropped and repeated a
  // second later.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  listener_ = fd;
  return ntohs(address.sin_port);
}

bool HttpServer::Serve() {
  if (listener_ < 0) return false;
  fiber::Loop loop;
  {
    // A Stop that came first ends the call here. Otherwise loop_ is published under the same lock,
    // so a later Stop finds it and can wake it.
    std::lock_guard lock(mutex_);
    if (stop_requested_) return true;
    loop_ = &loop;
  }
  loop.Spawn([this] { acceptConnections(); });
  bool stop_begun = false;
  while (loop.size() > 0) {
    loop.Turn();
    // Checked between turns, so beginStop walks connections_ while no fiber is in the middle of
    // changing it. The loop then keeps turning until the woken fibers have closed their
    // descriptors and ended.
    if (stopping_.load() && !stop_begun) {
      stop_begun = true;
      beginStop();
    }
  }
  // loop_ is cleared under the lock before `loop` is destroyed; otherwise a late Stop would wake a
  // loop that is gone.
  std::lock_guard lock(mutex_);
  loop_ = nullptr;
  return true;
}

void HttpServer::Stop() {
  std::lock_guard lock(mutex_);
  stop_requested_ = true;
  stopping_.store(true);
  if (loop_ != nullptr) loop_->Wake();
}

void HttpServer::beginStop() {
  // Every waiting fiber wakes: readers and senders see their socket shut, the
  // acceptor its listener, sleeping handlers the signal.
  ::shutdown(listener_, SHUT_RDWR);
  // Adding to the eventfd makes it readable, which ends a handler's SleepUntil. Shutting the
  // socket alone would not, as that wait is not on the socket.
  const std::uint64_t one = 1;
  for (const auto& [fd, wake_fd] : connections_) {
    ::shutdown(fd, SHUT_RDWR);
    [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
  }
  stopped_.Set();
}

// True when the time has come, also for a time already past; false when the server is stopping, so
// a handler can give up early.
bool HttpServer::SleepUntil(Clock::time_point when) {
  if (stopping_.load()) return false;
  if (when <= Clock::now()) return true;
  // A connection's handler waits on the connection's own wake descriptor,
  // made once per connection: no descriptor is made and dropped per wait.
  fiber::Watch* wake = wake_.Get();
  if (wake == nullptr) return !stopped_.Wait(when);
  // A readable wake descriptor means a stop. stopping_ is read again for a stop requested just as
  // the time ran out, before beginStop wrote to the descriptor.
  return !wake->Wait(fiber::Interest::kRead, when) && !stopping_.load();
}

void HttpServer::acceptConnections() {
  auto watch = fiber::Watch::Make(listener_);
  if (watch == nullptr) return;
  while (!stopping_.load()) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const int port = peer.sin_family == AF_INET ? ntohs(peer.sin_port) : 0;
      const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (wake_fd < 0) {
        ::close(fd);
        continue;
      }
      // Entered before the fiber is spawned, since serveConnection looks up its wake descriptor
      // with at(), which throws when the entry is missing.
      connections_.emplace(fd, wake_fd);
      fiber::Current()->Spawn([this, fd, port] { serveConnection(fd, port); });
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // Out of descriptors or memory for now: try again shortly.
      if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM) return;
      watch->Wait(fiber::Interest::kRead, Clock::now() + std::chrono::milliseconds(50));
      continue;
    }
    watch->Drained(fiber::Interest::kRead);
    // Woken now and then to see a stop that came without a report.
    watch->Wait(fiber::Interest::kRead, Clock::now() + std::chrono::milliseconds(200));
  }
}

void HttpServer::serveConnection(int fd, int port) {
  const int wake_fd = connections_.at(fd);
  {
    auto watch = fiber::Watch::Make(fd);
    auto wake = fiber::Watch::Make(wake_fd);
    wake_.Get() = wake.get();
    // Kept across requests: bytes read beyond one request are the start of the next, so pipelined
    // requests are answered in order.
    std::string in;
    while (watch != nullptr && wake != nullptr && !stopping_.load()) {
      // The head, up to its blank line.
      std::size_t head_end;
      Clock::time_point end = Clock::now() + kIdleLimit;
      Io io = Io::kOk;
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        if (in.size() > kMaxHeadBytes) {
          refuse(fd, *watch, 431);
          io = Io::kClosed;
          break;
        }
        io = readSome(fd, *watch, in, end);
        if (io != Io::kOk) break;
        // Each read renews the limit, so it bounds the silence between reads and not the time the
        // whole head takes.
        end = Clock::now() + kIdleLimit;
      }
      if (io != Io::kOk) break;
      Request request;
      request.remote_port = port;
      std::string version;
      if (!parseHead(std::string_view(in).substr(0, head_end), request, version)) {
        refuse(fd, *watch, 400);
        break;
      }
      // Bodies are delimited by Content-Length alone. A chunked one is refused and the connection
      // ended, because its bytes would be taken for the next request.
      const std::string encoding = request.Header("Transfer-Encoding");
      if (!encoding.empty() && !text::EqualFold(encoding, "identity")) {
        refuse(fd, *watch, 501);
        break;
      }
      std::size_t length = 0;
      const std::string length_text = request.Header("Content-Length");
      if (!length_text.empty()) {
        const auto [rest, error] =
            std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
        // The whole text has to be a number: "12abc" leaves a rest, "-1" and a value too large for
        // size_t set the error, and each gets 400. Without the header the length stays 0.
        if (error != std::errc() || rest != length_text.data() + length_text.size()) {
          refuse(fd, *watch, 400);
          break;
        }
        if (length > kMaxBodyBytes) {
          refuse(fd, *watch, 413);
          break;
        }
      }
      const std::size_t body_start = head_end + 4;
      // A client that sent this header may hold its body back until told to go on, so nothing is
      // sent when the body is already here. The subtraction cannot wrap, as the blank line just
      // found ends at body_start.
      if (in.size() - body_start < length &&
          text::EqualFold(request.Header("Expect"), "100-continue")) {
        if (sendAll(fd, *watch, "HTTP/1.1 100 Continue\r\n\r\n") != Io::kOk) break;
      }
      while (in.size() - body_start < length) {
        io = readSome(fd, *watch, in, Clock::now() + kIdleLimit);
        if (io != Io::kOk) break;
      }
      if (io != Io::kOk) break;
      request.body = in.substr(body_start, length);
      // With the blank line found at 100 and a length of 10, body_start is 104 and 114 bytes go;
      // what follows stays for the next round.
      in.erase(0, body_start + length);

      Response response;
      handler_(request, response);
      if (response.close_without_reply) break;
      if (response.status == 0) response.status = 404;
      const std::string connection = request.Header("Connection");
      // HTTP/1.1 connections stay open unless the client says close; HTTP/1.0 ones end unless it
      // says keep-alive.
      const bool close = text::EqualFold(connection, "close") ||
                         (version == "HTTP/1.0" && !text::EqualFold(connection, "keep-alive"));
      if (sendAll(fd, *watch, replyBytes(request, response, close)) != Io::kOk || close) break;
    }
  }
  // The watches have ended; the descriptors go.
  wake_.Get() = nullptr;
  // Erased before the descriptors are closed: a closed number may come back from accept4, and with
  // the old entry still there emplace would do nothing and leave the new connection with a stale
  // wake descriptor.
  connections_.erase(fd);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  ::close(wake_fd);
}

}  // namespace fennick::platform_stub
