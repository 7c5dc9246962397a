// The stub's HTTP/1.1 server: one thread whose fibers serve the connections,
// one fiber per connection, reading a request, handing it to the handler and
// writing its reply as one send. A handler may wait (SleepUntil) while the
// server serves the other connections, so held replies cost no thread each.
//
// Requests carry a Content-Length body or none; chunked request bodies are
// refused (501). "Expect: 100-continue" is answered. A connection stays open
// until the client closes it, asks for "Connection: close" (or speaks
// HTTP/1.0 without keep-alive), or sends nothing for five seconds.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/util/fiber/fiber.h"

namespace fennick::platform_stub {

struct Request {
  std::string method;
  std::string target;  // as sent: path and query, still encoded
  std::string path;    // the target's path, percent-decoded
  std::string query;   // the target's query, still encoded
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;
  int remote_port = 0;

  // The first header of that name (any case); empty when there is none.
  std::string Header(std::string_view name) const;
  // The first query parameter of that name, decoded ("+" is a space).
  std::optional<std::string> Param(std::string_view name) const;
};

struct Response {
  int status = 0;  // 0 once handled: 404
  std::string body;
  std::string content_type;
  // Nothing is written: the connection is shut down instead.
  bool close_without_reply = false;
};

class HttpServer {
 public:
  using Handler = std::function<void(const Request&, Response&)>;

  explicit HttpServer(Handler handler) : handler_(std::move(handler)) {}
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on 127.0.0.1:`port` (0: a free port); returns the port or -1.
  int Bind(int port);
  // Serves on the calling thread until Stop; false when not bound.
  bool Serve();
  // From any thread: the connections are shut down and Serve returns once
  // every fiber has ended.
  void Stop();
  // From a handler: waits until `when` while the other connections are served;
  // false when the server is stopping.
  bool SleepUntil(fiber::Clock::time_point when);

 private:
  void acceptConnections();
  void serveConnection(int fd, int port);
  void beginStop();

  Handler handler_;
  int listener_ = -1;
  std::mutex mutex_;  // guards loop_ and stop_requested_ between Stop and Serve
  fiber::Loop* loop_ = nullptr;
  bool stop_requested_ = false;
  std::atomic<bool> stopping_{false};
  fiber::Signal stopped_;  // wakes handlers that sleep outside connections
  // Open connection sockets and the wake descriptor (eventfd) that ends their
  // handler's sleeps when the server stops; on the loop's thread only.
  std::map<int, int> connections_;
  // The running connection's wake descriptor, registered with the loop.
  fiber::Local<fiber::Watch*> wake_;
};

}  // namespace fennick::platform_stub
