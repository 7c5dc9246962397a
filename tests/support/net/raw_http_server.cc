/*
 * A background thread accepts connections and serves them in turn: it gathers bytes until a whole
 * request is there, records it under the mutex, calls the handler and writes the raw reply. Waits
 * for input are short polls, so the thread soon sees the stop flag that the destructor sets before
 * joining it.
 */
#include "tests/support/net/raw_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <cstdlib>
#include <thread>

#include "tests/support/net/free_port.h"

namespace fennick::testsupport {
namespace {

// The wait for the next byte or connection; short so that stopping is quick.
constexpr int kPollMillis = 50;
// Every connection and request ends within these bounds, whatever the client does.
constexpr int kMaxIdlePolls = 200;  // 10 s without a byte
constexpr std::size_t kMaxRequestBytes = 64 << 20;

// The Content-Length of a request head; 0 when it has none.
std::size_t ContentLength(const std::string& head) {
  // The search begins at the first line break, so the request line is never taken for a header.
  // strtoull skips the blanks after the colon.
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    constexpr char kName[] = "content-length:";
    if (strncasecmp(head.c_str() + at, kName, sizeof kName - 1) == 0) {
      return std::strtoull(head.c_str() + at + sizeof kName - 1, nullptr, 10);
    }
  }
  return 0;
}

bool SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that has
    // gone away into a false result instead of a SIGPIPE that could end the test process.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::unique_ptr<RawHttpServer> RawHttpServer::Start(Handler handler, RawServerOptions options) {
  std::unique_ptr<RawHttpServer> server(new RawHttpServer());
  server->handler_ = std::move(handler);
  server->options_ = options;
  server->listener_ = ListenOnLoopback(16, &server->port_);
  if (server->listener_ < 0) return nullptr;
  // Started last, because the thread reads the handler, options and listener without a lock.
  server->thread_ = std::thread([s = server.get()] { s->Serve(); });
  return server;
}

RawHttpServer::~RawHttpServer() {
  stopping_ = true;
  // Joined before the listener is closed, as the thread still polls that descriptor.
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

std::string RawHttpServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<RawRequest> RawHttpServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

RawReply RawHttpServer::Ok(const std::string& body) {
  return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
}

void RawHttpServer::Serve() {
  // Connections are served one after another: a client that keeps one open
  // holds the next until it closes it or goes idle.
  while (!stopping_) {
    pollfd wait{listener_, POLLIN, 0};
    if (::poll(&wait, 1, kPollMillis) != 1) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ServeConnection(fd, ++connections_);
    ::close(fd);
  }
}

void RawHttpServer::ServeConnection(int fd, int number) {
  std::string pending;
  char buffer[16384];
  int idle = 0;
  while (!stopping_ && idle < kMaxIdlePolls) {
    const auto head_end = pending.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      // With the blank line found at 60 and "Content-Length: 5", total is 60 + 4 + 5 = 69, and
      // reading goes on until pending holds 69 bytes.
      const std::size_t total =
          head_end + 4 +
          (options_.answer_at_head ? 0 : ContentLength(pending.substr(0, head_end + 2)));
      if (pending.size() >= total) {
        RawRequest request{pending.substr(0, total), number};
        // Bytes beyond this request stay in pending, so a pipelined second request is answered on
        // the next pass without another read.
        pending.erase(0, total);
        int index;
        {
          // The lock ends before the handler runs, so a handler may call Requests() without a
          // deadlock.
          std::lock_guard lock(mutex_);
          index = static_cast<int>(requests_.size());
          requests_.push_back(request);
        }
        const RawReply reply = handler_(request, index);
        if (!SendAll(fd, reply.bytes)) return;
        if (!reply.late_bytes.empty()) {
          std::this_thread::sleep_for(reply.late_after);
          if (!SendAll(fd, reply.late_bytes)) return;
        }
        if (reply.close_after) return;
        idle = 0;
        continue;
      }
    }
    if (pending.size() > kMaxRequestBytes) return;
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, kPollMillis) != 1) {
      ++idle;
      continue;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    pending.append(buffer, static_cast<std::size_t>(n));
    idle = 0;
  }
}

}  // namespace fennick::testsupport
