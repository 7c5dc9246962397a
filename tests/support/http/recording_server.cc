/*
 * Runs an httplib server on its own thread and sends the routed methods through one callback,
 * which copies the request into a RecordedRequest and passes it to Answer. Answer stores it, asks
 * the current handler for a reply, waits out the delay and fills in the response. Test threads and
 * server threads share handler_ and requests_ under mutex_.
 */
#include "tests/support/http/recording_server.h"

#include <httplib.h>
#include <strings.h>

#include <algorithm>
#include <memory>

namespace fennick::testsupport {
namespace {

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

}  // namespace

std::string RecordedRequest::Header(const std::string& name, const std::string& absent) const {
  // The map orders names with regard to case, so a lookup that ignores case has to scan.
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return value;
  }
  return absent;
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  for (const auto& entry : headers) {
    if (SameName(entry.first, name)) return true;
  }
  return false;
}

RecordingServer::RecordingServer() : server_(std::make_unique<httplib::Server>()) {
  // Until the test chooses a reply, requests get the CannedReply defaults.
  handler_ = [](const RecordedRequest&) { return CannedReply{}; };
}

std::unique_ptr<RecordingServer> RecordingServer::Start() {
  std::unique_ptr<RecordingServer> server(new RecordingServer());
  httplib::Server& http = *server->server_;
  RecordingServer* self = server.get();
  auto record = [self](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest request;
    request.method = req.method;
    // Split at the first "?": "/a%20b?x=1?y" gives the path "/a%20b" and the query "x=1?y".
    // Without one, substr(0, npos) takes the whole target.
    const auto mark = req.target.find('?');
    request.raw_path = req.target.substr(0, mark);
    if (mark != std::string::npos) request.raw_query = req.target.substr(mark + 1);
    request.headers.insert(req.headers.begin(), req.headers.end());
    request.body = req.body;
    request.remote_port = req.remote_port;
    self->Answer(std::move(request), &res);
  };
  http.Get(".*", record);
  http.Post(".*", record);
  http.Put(".*", record);
  http.Patch(".*", record);
  http.Delete(".*", record);
  // A high limit keeps the server from closing a reused connection after a few requests, which
  // would change remote_port.
  http.set_keep_alive_max_count(100000);
  // Answers go out at once; the client reuses its connections.
  http.set_tcp_nodelay(true);
  server->port_ = http.bind_to_any_port("127.0.0.1");
  if (server->port_ <= 0) return nullptr;
  server->thread_ = std::thread([&http] { http.listen_after_bind(); });
  // Waits up to 5 s (500 x 10 ms) for the accept loop to run.
  for (int i = 0; i < 500 && !http.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return server;
}

RecordingServer::~RecordingServer() {
  // Set before the join, so an Answer waiting out a long delay gives up within about 5 ms instead
  // of holding up the shutdown.
  stopping_ = true;
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string RecordingServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

void RecordingServer::Reply(CannedReply reply) {
  Handle([reply](const RecordedRequest&) { return reply; });
}

void RecordingServer::Handle(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> RecordingServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void RecordingServer::ClearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void RecordingServer::Answer(RecordedRequest request, void* response) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    // The handler is copied under the lock and called outside it, so it may itself call Requests
    // or Handle without deadlock. Calls can overlap, so a handler with its own state must guard
    // it.
    handler = handler_;
  }
  CannedReply reply = handler(request);
  // Wait in small steps so that stopping the server is not held up.
  const auto until = std::chrono::steady_clock::now() + reply.delay;
  while (!stopping_ && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto& res = *static_cast<httplib::Response*>(response);
  res.status = reply.status;
  if (reply.chunked) {
    // httplib calls the provider after Answer has returned, so the body is kept alive by shared
    // ownership. A body of 150000 bytes goes out as 65536, 65536 and 18928.
    auto body = std::make_shared<const std::string>(std::move(reply.body));
    const char* type = reply.content_type.empty() ? "text/plain" : reply.content_type.c_str();
    res.set_chunked_content_provider(type, [body](std::size_t offset, httplib::DataSink& sink) {
      constexpr std::size_t kChunk = 64 * 1024;
      if (offset < body->size()) {
        return sink.write(body->data() + offset, std::min(kChunk, body->size() - offset));
      }
      sink.done();
      return true;
    });
  } else if (reply.content_type.empty()) {
    // Assigned directly because set_content would add a Content-Type header.
    res.body = reply.body;
  } else {
    res.set_content(reply.body, reply.content_type.c_str());
  }
}

}  // namespace fennick::testsupport
