#include "tools/platform-stub/stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string_view>
#include <thread>
#include <utility>

namespace fennick::platform_stub {
namespace {

constexpr char kJsonType[] = "application/json";

// Headers that httplib adds to a request itself; they were not sent.
bool isConnectionInfo(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

std::string withoutLeadingSlash(const std::string& path) {
  return !path.empty() && path.front() == '/' ? path.substr(1) : path;
}

void replyJson(httplib::Response& response, int status, const Json& body) {
  response.status = status;
  response.set_content(body.dump(), kJsonType);
}

void replyMessage(httplib::Response& response, int status, const std::string& message) {
  replyJson(response, status, Json{{"code", status}, {"message", message}});
}

// The key under which a record is stored: a text id as it is, a number as its
// decimal text.
std::optional<std::string> idText(const Json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_integer()) return id.dump();
  return std::nullopt;
}

bool isControl(const std::string& path) { return path.starts_with("/_control/"); }

// Set while this server thread handles a request whose reply is to be withheld
// (a connection is served by one thread from request to reply).
thread_local bool withhold_reply = false;
// How long the reply of the request this thread handles is held back after the
// request was handled.
thread_local std::int64_t reply_delay_ms = 0;
// When this thread began to handle its request (microseconds since the epoch).
thread_local std::int64_t received_at_us = 0;
// The same moment on the steady clock, that a latency counts from.
thread_local std::chrono::steady_clock::time_point received_at{};
// When the reply of the request this thread handles may leave at the earliest
// (a fault's latency); the epoch: at once.
thread_local std::chrono::steady_clock::time_point reply_due{};

std::int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The port of a socket's own or peer address; 0 when it is no IP socket.
int socketPort(int fd, bool peer) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (got != 0) return 0;
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return 0;
}

// Standard base64 (with or without padding); nullopt for any other character.
std::optional<std::string> decodeBase64(const std::string& text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const auto value = kAlphabet.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

bool equalIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<Fault> ParseFault(const Json& document, std::string& error) {
  if (!document.is_object()) {
    error = "a fault is a JSON object";
    return std::nullopt;
  }
  Fault fault;
  try {
    fault.path = withoutLeadingSlash(document.value("path", std::string()));
    fault.method = document.value("method", std::string());
    fault.status = document.value("status", 0);
    fault.delay_ms = document.value("delayMs", std::int64_t{0});
    fault.count = document.value("count", std::int64_t{0});
    fault.body = document.value("body", std::string());
    fault.reply_delay_ms = document.value("replyDelayMs", std::int64_t{0});
    fault.latency_ms = document.value("latencyMs", std::int64_t{0});
    fault.close_after_store = document.value("closeAfterStore", false);
    // Raw bytes that JSON text cannot carry, e.g. a body that is not UTF-8.
    if (document.contains("bodyBase64")) {
      auto body = decodeBase64(document["bodyBase64"].get<std::string>());
      if (!body) {
        error = "fault bodyBase64 is not base64";
        return std::nullopt;
      }
      fault.body = std::move(*body);
    }
  } catch (const Json::exception& e) {
    error = std::string("malformed fault: ") + e.what();
    return std::nullopt;
  }
  if (fault.status != 0 && (fault.status < 100 || fault.status > 599)) {
    error = "fault status must be 0 or 100 to 599";
    return std::nullopt;
  }
  if (fault.delay_ms < 0 || fault.reply_delay_ms < 0 || fault.latency_ms < 0 || fault.count < 0) {
    error = "fault delayMs, replyDelayMs, latencyMs and count must not be negative";
    return std::nullopt;
  }
  if (fault.close_after_store && fault.status != 0) {
    error = "a fault with closeAfterStore sends no status";
    return std::nullopt;
  }
  if (fault.status == 0 && fault.delay_ms == 0 && fault.reply_delay_ms == 0 &&
      fault.latency_ms == 0 && !fault.close_after_store) {
    error = "a fault needs a status, a delay or closeAfterStore";
    return std::nullopt;
  }
  return fault;
}

std::optional<std::string> Stub::Create(Options options, std::unique_ptr<Stub>& out) {
  std::unique_ptr<Stub> stub(new Stub());
  if (!options.seed.is_object()) return "the seed must be a JSON object";
  for (const char* collection : {"flowTasks", "users", "nodes", "models", "departments"}) {
    if (options.seed.contains(collection) && !options.seed[collection].is_object()) {
      return std::string("seed member \"") + collection + "\" must be an object of records";
    }
  }
  if (options.seed.contains("systemVariables") && !options.seed["systemVariables"].is_array()) {
    return std::string("seed member \"systemVariables\" must be an array");
  }
  if (options.seed.contains("tokens")) {
    const Json& tokens = options.seed["tokens"];
    if (!tokens.is_array()) return std::string("seed member \"tokens\" must be an array");
    for (const Json& token : tokens) {
      if (!token.is_string()) return std::string("seed tokens must be texts");
      options.tokens.push_back(token.get<std::string>());
    }
  }
  if (options.seed.contains("flowTasks")) {
    for (const auto& [id, task] : options.seed["flowTasks"].items()) stub->tasks_[id] = task.dump();
  }
  if (!options.log_path.empty()) {
    stub->log_.open(options.log_path, std::ios::out | std::ios::app);
    if (!stub->log_) return "cannot open request log " + options.log_path;
    stub->logging_ = true;
  }
  stub->tokens_ = std::move(options.tokens);
  stub->seed_ = std::move(options.seed);
  stub->faults_ = std::move(options.faults);
  stub->installRoutes();
  out = std::move(stub);
  return std::nullopt;
}

int Stub::Bind(int port) {
  if (port == 0) return server_.bind_to_any_port("127.0.0.1");
  return server_.bind_to_port("127.0.0.1", port) ? port : -1;
}

bool Stub::Serve() { return server_.listen_after_bind(); }

void Stub::Stop() { server_.stop(); }

void Stub::installRoutes() {
  // Replies go out as head and body in two writes; without TCP_NODELAY the body
  // waits for the client's delayed ACK (tens of milliseconds per request).
  server_.set_tcp_nodelay(true);
  // Keep a client's connection for as long as it sends requests: the library's
  // default of five requests per connection would make the client under test
  // reconnect every few requests and measure our stub rather than itself.
  server_.set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
  // A kept-alive connection holds one server thread while it stays open. Several
  // service processes keep more connections than the library's default pool of
  // eight threads, and the control endpoints must still be answered then.
  server_.new_task_queue = [] { return new httplib::ThreadPool(256); };
  server_.set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        received_at_us = nowMicros();
        received_at = std::chrono::steady_clock::now();
        withhold_reply = false;
        reply_delay_ms = 0;
        reply_due = {};
        if (isControl(request.path)) return httplib::Server::HandlerResponse::Unhandled;
        if (applyFault(request, response)) return httplib::Server::HandlerResponse::Handled;
        if (!authorised(request)) {
          replyMessage(response, 401, "令牌失效");
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      });
  // Runs after the request was handled and before the reply is written: the
  // request is in the log by the time the client has its reply (or sees a
  // withheld reply's connection close), and lines keep the order of the replies.
  server_.set_post_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        // The line is made before the latency's wait, so that the wait hides
        // that work too; its "atUs" is stamped after.
        std::optional<Json> line = logLine(request, response);
        std::this_thread::sleep_until(reply_due);
        if (line) writeLine(*line);
        if (reply_delay_ms > 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(reply_delay_ms));
        }
        if (withhold_reply) closeWithoutReply(request);
      });

  server_.Get(R"(/flow/flowTask/(.+))",
              [this](const auto& request, auto& response) { getFlowTask(request, response); });
  server_.Post("/flow/flowTask",
               [this](const auto& request, auto& response) { saveFlowTask(request, response); });
  const std::pair<const char*, const char*> records[] = {
      {R"(/core/user/(.+))", "users"},
      {R"(/core/node/_id/(.+))", "nodes"},
      {R"(/core/model/(.+))", "models"},
      {R"(/core/department/(.+))", "departments"},
  };
  for (const auto& [pattern, collection] : records) {
    std::string name = collection;
    server_.Get(pattern, [this, name](const auto& request, auto& response) {
      getRecord(name, request, response);
    });
  }
  server_.Get("/core/systemVariable", [this](const auto& request, auto& response) {
    findSystemVariables(request, response);
  });

  server_.Get("/_control/tasks", [this](const auto&, auto& response) {
    std::lock_guard lock(mutex_);
    Json tasks = Json::object();
    for (const auto& [id, text] : tasks_) tasks[id] = Json::parse(text);
    replyJson(response, 200, Json{{"tasks", std::move(tasks)}, {"duplicates", Json(duplicates_)}});
  });
  // Counts only, for pollers that must not copy every stored task each time.
  server_.Get("/_control/stats", [this](const auto&, auto& response) {
    std::lock_guard lock(mutex_);
    replyJson(response, 200, Json{{"tasks", tasks_.size()}, {"duplicates", duplicates_.size()}});
  });
  server_.Get("/_control/saves", [this](const auto&, auto& response) {
    std::lock_guard lock(mutex_);
    replyJson(response, 200, Json{{"savedAtUs", Json(saved_at_us_)}});
  });
  server_.Put(R"(/_control/tasks/(.+))", [this](const auto& request, auto& response) {
    Json task = Json::parse(request.body, nullptr, false);
    if (task.is_discarded()) return replyMessage(response, 400, "body is not JSON");
    std::lock_guard lock(mutex_);
    tasks_[request.matches[1].str()] = task.dump();
    replyJson(response, 200, Json::object());
  });
  server_.Post("/_control/fault", [this](const auto& request, auto& response) {
    std::string error;
    auto fault = ParseFault(Json::parse(request.body, nullptr, false), error);
    if (!fault) return replyMessage(response, 400, error);
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(*fault));
    replyJson(response, 200, Json::object());
  });
  server_.Delete("/_control/fault", [this](const auto&, auto& response) {
    std::lock_guard lock(mutex_);
    faults_.clear();
    replyJson(response, 200, Json::object());
  });
}

bool Stub::authorised(const httplib::Request& request) const {
  if (tokens_.empty()) return true;
  const std::string value = request.get_header_value("Authorization");
  for (const std::string& token : tokens_) {
    if (value == token) return true;
  }
  return false;
}

bool Stub::applyFault(const httplib::Request& request, httplib::Response& response) {
  Fault fault;
  {
    std::lock_guard lock(mutex_);
    const std::string path = withoutLeadingSlash(request.path);
    auto it = faults_.begin();
    while (it != faults_.end() &&
           (!path.starts_with(it->path) || (!it->method.empty() && it->method != request.method))) {
      ++it;
    }
    if (it == faults_.end()) return false;
    fault = *it;
    if (it->count > 0 && --it->count == 0) faults_.erase(it);
  }
  if (fault.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault.delay_ms));
  if (fault.close_after_store) withhold_reply = true;
  reply_delay_ms = fault.reply_delay_ms;
  if (fault.latency_ms > 0) {
    reply_due = received_at + std::chrono::milliseconds(fault.latency_ms);
  }
  if (fault.status == 0) return false;
  response.status = fault.status;
  if (fault.body.empty()) {
    replyMessage(response, fault.status, "injected fault");
  } else {
    response.set_content(fault.body, "text/plain");
  }
  return true;
}

void Stub::closeWithoutReply(const httplib::Request& request) {
  // The server library does not hand out the connection's socket: find it among
  // the process's descriptors by its two ports, and shut it down. The library
  // still owns (and later closes) the descriptor; its reply fails to go out.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    if (socketPort(fd, false) == request.local_port &&
        socketPort(fd, true) == request.remote_port) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

std::optional<Json> Stub::logLine(const httplib::Request& request,
                                  const httplib::Response& response) const {
  if (!logging_ || isControl(request.path)) return std::nullopt;
  Json headers = Json::object();
  for (const auto& [name, value] : request.headers) {
    if (isConnectionInfo(name)) continue;
    // The token is a credential: the log keeps its scheme word only.
    if (equalIgnoringCase(name, "Authorization")) {
      const auto blank = value.find(' ');
      headers[name] =
          blank == std::string::npos ? "[redacted]" : value.substr(0, blank) + " [redacted]";
      continue;
    }
    headers[name] = value;
  }
  // The query as sent (still encoded), so that tests see exactly what went out.
  const auto mark = request.target.find('?');
  const std::string query = mark == std::string::npos ? "" : request.target.substr(mark + 1);
  Json line{{"method", request.method}, {"path", request.path}, {"query", query},
            {"headers", headers},       {"body", request.body}, {"status", response.status}};
  // When the request had been read and its handling began: from the last
  // reply's "atUs" to this, the client's own time between two requests.
  line["receivedAtUs"] = received_at_us;
  // The client's port: the requests of one connection share it.
  line["port"] = request.remote_port;
  if (withhold_reply) line["closedWithoutReply"] = true;
  return line;
}

void Stub::writeLine(Json& line) {
  // When the reply was about to go (microseconds since the epoch): measurements
  // of the time between one job's requests read it.
  line["atUs"] = nowMicros();
  const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::lock_guard lock(mutex_);
  log_ << text << '\n';
  log_.flush();
}

void Stub::getFlowTask(const httplib::Request& request, httplib::Response& response) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(request.matches[1].str());
  if (it == tasks_.end()) return replyMessage(response, 404, "资源不存在");
  response.status = 200;
  response.set_content(it->second, kJsonType);
}

void Stub::saveFlowTask(const httplib::Request& request, httplib::Response& response) {
  Json task = Json::parse(request.body, nullptr, false);
  if (!task.is_object()) return replyMessage(response, 400, "请求发生错误");
  auto id = task.contains("id") ? idText(task["id"]) : std::nullopt;
  if (!id) return replyMessage(response, 400, "请求发生错误");
  std::string text = task.dump();
  {
    std::lock_guard lock(mutex_);
    // The first record stays: a second save of the same job is what the tests
    // look for, so it is counted rather than stored.
    if (tasks_.try_emplace(*id, text).second) {
      saved_at_us_[*id] = nowMicros();
    } else {
      ++duplicates_[*id];
    }
  }
  response.status = 200;
  response.set_content(std::move(text), kJsonType);
}

void Stub::getRecord(const std::string& collection, const httplib::Request& request,
                     httplib::Response& response) {
  std::lock_guard lock(mutex_);
  const std::string id = request.matches[1].str();
  if (!seed_.contains(collection) || !seed_[collection].contains(id)) {
    return replyMessage(response, 404, "资源不存在");
  }
  replyJson(response, 200, seed_[collection][id]);
}

void Stub::findSystemVariables(const httplib::Request& request, httplib::Response& response) {
  std::optional<std::string> uid;
  if (request.has_param("query")) {
    Json query = Json::parse(request.get_param_value("query"), nullptr, false);
    if (!query.is_object()) return replyMessage(response, 400, "请求发生错误");
    if (query.contains("filter") && query["filter"].is_object() &&
        query["filter"].contains("uid")) {
      const Json& wanted = query["filter"]["uid"];
      if (!wanted.is_string()) return replyMessage(response, 400, "请求发生错误");
      uid = wanted.get<std::string>();
    }
  }
  std::lock_guard lock(mutex_);
  Json found = Json::array();
  if (seed_.contains("systemVariables")) {
    for (const Json& variable : seed_["systemVariables"]) {
      if (!uid || (variable.is_object() && variable.value("uid", Json()) == *uid)) {
        found.push_back(variable);
      }
    }
  }
  replyJson(response, 200, found);
}

}  // namespace fennick::platform_stub
