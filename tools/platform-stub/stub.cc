#include "tools/platform-stub/stub.h"

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "service/util/text/text.h"

namespace fennick::platform_stub {
namespace {

constexpr char kJsonType[] = "application/json";

std::string withoutLeadingSlash(const std::string& path) {
  return !path.empty() && path.front() == '/' ? path.substr(1) : path;
}

void replyJson(Response& response, int status, const Json& body) {
  response.status = status;
  response.body = body.dump();
  response.content_type = kJsonType;
}

void replyMessage(Response& response, int status, const std::string& message) {
  replyJson(response, status, Json{{"code", status}, {"message", message}});
}

// Reads a JSON document without building it, keeping the "id" member of its
// top-level object.
class IdReader : public nlohmann::json_sax<Json> {
 public:
  std::optional<std::string> id;
  bool top_level_object = false;

  bool null() override { return value(std::nullopt); }
  bool boolean(bool) override { return value(std::nullopt); }
  bool number_integer(number_integer_t n) override { return value(std::to_string(n)); }
  bool number_unsigned(number_unsigned_t n) override { return value(std::to_string(n)); }
  bool number_float(number_float_t, const string_t&) override { return value(std::nullopt); }
  bool string(string_t& text) override { return value(text); }
  bool binary(binary_t&) override { return value(std::nullopt); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_level_object = true;
    return open();
  }
  bool key(string_t& name) override {
    id_is_next_ = depth_ == 1 && name == "id";
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A scalar, or (as nullopt) one that is no id: the last "id" member counts,
  // as it would in the parsed document.
  bool value(std::optional<std::string> text) {
    if (id_is_next_) id = std::move(text);
    id_is_next_ = false;
    return true;
  }
  bool open() {
    if (id_is_next_) id.reset();  // an object or array is no id
    id_is_next_ = false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  bool id_is_next_ = false;
};

// The id of a task record: its top-level "id", a text or an integer; nullopt
// when the text is not JSON, not an object, or has no such id.
std::optional<std::string> topLevelId(const std::string& text) {
  IdReader reader;
  if (!Json::sax_parse(text, &reader) || !reader.top_level_object) return std::nullopt;
  return reader.id;
}

bool isControl(const std::string& path) { return path.starts_with("/_control/"); }

std::int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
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
  out = std::move(stub);
  return std::nullopt;
}

Stub::Stub()
    : server_([this](const Request& request, Response& response) { handle(request, response); }) {}

int Stub::Bind(int port) { return server_.Bind(port); }

bool Stub::Serve() { return server_.Serve(); }

void Stub::Stop() { server_.Stop(); }

void Stub::handle(const Request& request, Response& response) {
  Exchange exchange;
  exchange.received_at_us = nowMicros();
  exchange.received_at = std::chrono::steady_clock::now();
  // Control requests are never faulted or authorised.
  if (isControl(request.path)) {
    route(request, response);
  } else if (applyFault(request, response, exchange)) {
    // The fault answered.
  } else if (!authorised(request)) {
    replyMessage(response, 401, "令牌失效");
  } else {
    route(request, response);
  }
  if (response.status == 0) response.status = 404;
  // The line is made before the latency's wait, so that the wait hides that
  // work too; its "atUs" is stamped after. The request is in the log by the
  // time the client has its reply (or sees a withheld reply's connection
  // close), and lines keep the order of the replies.
  std::optional<Json> line = logLine(request, response, exchange);
  server_.SleepUntil(exchange.reply_due);
  if (line) writeLine(*line);
  if (exchange.reply_delay_ms > 0) {
    server_.SleepUntil(std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(exchange.reply_delay_ms));
  }
  response.close_without_reply = exchange.withhold_reply;
}

void Stub::route(const Request& request, Response& response) {
  const std::string& path = request.path;
  const std::string& method = request.method;
  // The id after a path prefix; empty when the path is not prefix + id.
  const auto idAfter = [&path](std::string_view prefix) {
    return path.size() > prefix.size() && path.starts_with(prefix) ? path.substr(prefix.size())
                                                                   : std::string();
  };
  if (method == "GET") {
    if (auto id = idAfter("/flow/flowTask/"); !id.empty()) return getFlowTask(id, response);
    static constexpr std::pair<std::string_view, const char*> kRecords[] = {
        {"/core/user/", "users"},
        {"/core/node/_id/", "nodes"},
        {"/core/model/", "models"},
        {"/core/department/", "departments"},
    };
    for (const auto& [prefix, collection] : kRecords) {
      if (auto id = idAfter(prefix); !id.empty()) return getRecord(collection, id, response);
    }
    if (path == "/core/systemVariable") return findSystemVariables(request, response);
    if (path == "/_control/tasks") {
      std::lock_guard lock(mutex_);
      Json tasks = Json::object();
      for (const auto& [id, text] : tasks_) tasks[id] = Json::parse(text);
      return replyJson(response, 200,
                       Json{{"tasks", std::move(tasks)}, {"duplicates", Json(duplicates_)}});
    }
    // Counts only, for pollers that must not copy every stored task each time.
    if (path == "/_control/stats") {
      std::lock_guard lock(mutex_);
      return replyJson(response, 200,
                       Json{{"tasks", tasks_.size()}, {"duplicates", duplicates_.size()}});
    }
    if (path == "/_control/saves") {
      std::lock_guard lock(mutex_);
      return replyJson(response, 200, Json{{"savedAtUs", Json(saved_at_us_)}});
    }
  } else if (method == "POST") {
    if (path == "/flow/flowTask") return saveFlowTask(request, response);
    if (path == "/_control/fault") {
      std::string error;
      auto fault = ParseFault(Json::parse(request.body, nullptr, false), error);
      if (!fault) return replyMessage(response, 400, error);
      std::lock_guard lock(mutex_);
      faults_.push_back(std::move(*fault));
      return replyJson(response, 200, Json::object());
    }
  } else if (method == "PUT") {
    if (auto id = idAfter("/_control/tasks/"); !id.empty()) {
      Json task = Json::parse(request.body, nullptr, false);
      if (task.is_discarded()) return replyMessage(response, 400, "body is not JSON");
      std::lock_guard lock(mutex_);
      tasks_[id] = task.dump();
      return replyJson(response, 200, Json::object());
    }
  } else if (method == "DELETE") {
    if (path == "/_control/fault") {
      std::lock_guard lock(mutex_);
      faults_.clear();
      return replyJson(response, 200, Json::object());
    }
  }
}

bool Stub::authorised(const Request& request) const {
  if (tokens_.empty()) return true;
  const std::string value = request.Header("Authorization");
  for (const std::string& token : tokens_) {
    if (value == token) return true;
  }
  return false;
}

bool Stub::applyFault(const Request& request, Response& response, Exchange& exchange) {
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
  if (fault.delay_ms > 0) {
    server_.SleepUntil(std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(fault.delay_ms));
  }
  exchange.withhold_reply = fault.close_after_store;
  exchange.reply_delay_ms = fault.reply_delay_ms;
  if (fault.latency_ms > 0) {
    exchange.reply_due = exchange.received_at + std::chrono::milliseconds(fault.latency_ms);
  }
  if (fault.status == 0) return false;
  if (fault.body.empty()) {
    replyMessage(response, fault.status, "injected fault");
  } else {
    response.status = fault.status;
    response.body = fault.body;
    response.content_type = "text/plain";
  }
  return true;
}

std::optional<Json> Stub::logLine(const Request& request, const Response& response,
                                  const Exchange& exchange) const {
  if (!logging_ || isControl(request.path)) return std::nullopt;
  Json headers = Json::object();
  for (const auto& [name, value] : request.headers) {
    // The token is a credential: the log keeps its scheme word only.
    if (text::EqualFold(name, "Authorization")) {
      const auto blank = value.find(' ');
      headers[name] =
          blank == std::string::npos ? "[redacted]" : value.substr(0, blank) + " [redacted]";
      continue;
    }
    headers[name] = value;
  }
  // The query as sent (still encoded), so that tests see exactly what went out.
  Json line{{"method", request.method}, {"path", request.path}, {"query", request.query},
            {"headers", headers},       {"body", request.body}, {"status", response.status}};
  // When the request had been read and its handling began: from the last
  // reply's "atUs" to this, the client's own time between two requests.
  line["receivedAtUs"] = exchange.received_at_us;
  // The client's port: the requests of one connection share it.
  line["port"] = request.remote_port;
  if (exchange.withhold_reply) line["closedWithoutReply"] = true;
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

void Stub::getFlowTask(const std::string& id, Response& response) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return replyMessage(response, 404, "资源不存在");
  response.status = 200;
  response.body = it->second;
  response.content_type = kJsonType;
}

void Stub::saveFlowTask(const Request& request, Response& response) {
  // Checked and its id read without building the document: a benchmark saves
  // thousands of large records, and the stub's one thread answers every other
  // request meanwhile.
  auto id = topLevelId(request.body);
  if (!id) return replyMessage(response, 400, "请求发生错误");
  {
    std::lock_guard lock(mutex_);
    // The first record stays: a second save of the same job is what the tests
    // look for, so it is counted rather than stored.
    if (tasks_.try_emplace(*id, request.body).second) {
      saved_at_us_[*id] = nowMicros();
    } else {
      ++duplicates_[*id];
    }
  }
  response.status = 200;
  response.body = request.body;
  response.content_type = kJsonType;
}

void Stub::getRecord(const std::string& collection, const std::string& id, Response& response) {
  std::lock_guard lock(mutex_);
  if (!seed_.contains(collection) || !seed_[collection].contains(id)) {
    return replyMessage(response, 404, "资源不存在");
  }
  replyJson(response, 200, seed_[collection][id]);
}

void Stub::findSystemVariables(const Request& request, Response& response) {
  std::optional<std::string> uid;
  if (auto text = request.Param("query")) {
    Json query = Json::parse(*text, nullptr, false);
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
