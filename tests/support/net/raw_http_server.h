// A loopback HTTP/1.1 server that works on bytes: it records every request
// exactly as it came off the socket (head and Content-Length body) and answers
// each with the raw bytes a test chooses, so tests see the client's wire format
// and can send replies no ordinary server library would (interim 1xx answers,
// trailers, a reply cut off, a connection closed without any reply).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fennick::testsupport {

struct RawRequest {
  std::string bytes;   // head and body, as received
  int connection = 0;  // 1 for the first accepted connection, 2 for the next, ...
};

struct RawReply {
  std::string bytes;         // written as they are; empty: nothing is written
  bool close_after = false;  // close the connection once written
  // Written `late_after` after `bytes` (a body sent apart from its head, a
  // second reply nobody asked for), before the next request is read.
  std::string late_bytes{};
  std::chrono::milliseconds late_after{0};
};

struct RawServerOptions {
  // Answers as soon as a request's head has come, without reading its body
  // (RawRequest::bytes holds the head only): a server refusing a large upload.
  // A connection closed then with the body unread is reset by the kernel.
  bool answer_at_head = false;
};

class RawHttpServer {
 public:
  // Answers the nth request (0-based, over all connections).
  using Handler = std::function<RawReply(const RawRequest& request, int index)>;

  // Listens on 127.0.0.1 and a free port; null when it could not.
  static std::unique_ptr<RawHttpServer> Start(Handler handler, RawServerOptions options = {});
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int port() const { return port_; }
  std::string host() const;  // "127.0.0.1:<port>"
  std::vector<RawRequest> Requests() const;
  int Connections() const { return connections_; }

  // An empty 200 reply with a Content-Length, kept alive.
  static RawReply Ok(const std::string& body = "");

 private:
  RawHttpServer() = default;
  void Serve();
  void ServeConnection(int fd, int number);

  int listener_ = -1;
  int port_ = 0;
  Handler handler_;
  RawServerOptions options_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<RawRequest> requests_;  // guarded by mutex_
};

}  // namespace fennick::testsupport
