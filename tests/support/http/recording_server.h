// An HTTP server inside the test process (cpp-httplib) on a free loopback port.
// It records every request exactly as it arrived and answers each with the
// reply the test chooses, optionally after a delay.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}  // namespace httplib

namespace fennick::testsupport {

struct RecordedRequest {
  std::string method;
  std::string raw_path;                             // as sent, still percent-encoded
  std::string raw_query;                            // after "?", as sent; empty when none
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;
  int remote_port = 0;  // the client's port: equal ports mean one connection

  // The first value of a header, found without regard to case; `absent` when
  // there is none.
  std::string Header(const std::string& name, const std::string& absent = "<absent>") const;
  bool HasHeader(const std::string& name) const;
};

struct CannedReply {
  int status = 200;
  std::string content_type = "application/json";  // empty: no Content-Type header
  std::string body = "{}";
  std::chrono::milliseconds delay{0};  // waited before answering
  // Sent in chunks (Transfer-Encoding: chunked) without a Content-Length, so the
  // client learns the body's size only as it arrives.
  bool chunked = false;
};

class RecordingServer {
 public:
  using Handler = std::function<CannedReply(const RecordedRequest&)>;

  // Listens on 127.0.0.1 and a free port; null when no port could be bound.
  static std::unique_ptr<RecordingServer> Start();
  ~RecordingServer();
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string host() const;

  // Every later request gets `reply` / the handler's reply.
  void Reply(CannedReply reply);
  void Handle(Handler handler);

  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();

 private:
  RecordingServer();
  void Answer(RecordedRequest request, void* response);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  Handler handler_;                        // guarded by mutex_
  std::vector<RecordedRequest> requests_;  // guarded by mutex_
};

}  // namespace fennick::testsupport
