// A stand-in for the platform's back-end services, for tests, the local sandbox
// and benchmarks. One HTTP server on a loopback port answers the paths the
// service calls: flow tasks (stored in memory), users, assets, models,
// departments and system variables (from a seed document). It checks the
// "Authorization" header, can be told to answer a path prefix with a chosen
// status or after a delay, to handle a request first and answer it late (a
// platform that decided, then is slow to say so), to answer a set time after
// the request came (a platform with that latency), or to handle a request (a
// save is stored) and then close the connection without any reply, and records
// every request but those to the control endpoints as one JSON line: {"method", "path", "query"
// (the raw query, still encoded), "headers" (the token replaced by "[redacted]"), "body", "status",
// "atUs" and "receivedAtUs": when the reply was about to go and when the request's handling began,
// in microseconds since the epoch, and "port": the client's port}, plus "closedWithoutReply": true
// when the reply was withheld.
//
// Control endpoints (never faulted, never authorised):
//   GET  /_control/tasks       {"tasks": {id: record}, "duplicates": {id: n}}
//   GET  /_control/saves       {"savedAtUs": {id: microseconds since the epoch}}
//   PUT  /_control/tasks/{id}  stores a record as an existing task
//   POST /_control/fault       {"path", "method", "status", "delayMs", "count", "body",
//                               "replyDelayMs", "latencyMs", "closeAfterStore"}
//   DELETE /_control/fault     removes every fault
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/platform-stub/http_server.h"

namespace fennick::platform_stub {

// The stub keeps the records exactly as received (nlohmann keeps integers as
// integers, so 16-digit job keys can be checked without rounding).
using Json = nlohmann::json;

// A fault for the requests whose path (without its leading "/") starts with
// `path`. `status` 0 lets the request through after the delay; `count` 0 means
// every matching request, otherwise that many before the fault is dropped.
// `close_after_store` lets the request through (a save is stored) and then
// closes the connection before any byte of the reply: the client cannot tell
// whether its request was acted on.
struct Fault {
  std::string path;    // prefix of the request path, without the leading "/"
  std::string method;  // "GET", "POST", ...; empty: any method
  int status = 0;
  std::int64_t delay_ms = 0;
  std::int64_t count = 0;
  std::string body;  // "body", or the bytes of "bodyBase64" when given
  // The request is handled at once and its reply held back this long.
  std::int64_t reply_delay_ms = 0;
  // The reply leaves this long after the request was read, the stub's own
  // handling included: a platform that answers in exactly that time, whatever
  // the stub itself spends on the request (as long as that is less).
  std::int64_t latency_ms = 0;
  bool close_after_store = false;
};

// Reads a fault from its JSON form; nullopt with `error` set when malformed.
std::optional<Fault> ParseFault(const Json& document, std::string& error);

struct Options {
  // Accepted "Authorization" values ("Bearer abc"). Empty: no check.
  std::vector<std::string> tokens;
  // Seed document: {"flowTasks": {id: record}, "users": {id: record},
  // "nodes": {...}, "models": {...}, "departments": {...},
  // "systemVariables": [{"uid", "type", "value"}], "tokens": [...]}.
  Json seed = Json::object();
  // File that receives one JSON line per request; empty: no log.
  std::string log_path;
  std::vector<Fault> faults;
};

class Stub {
 public:
  // Fails (returns an error text) when the seed is malformed or the log file
  // cannot be opened.
  static std::optional<std::string> Create(Options options, std::unique_ptr<Stub>& out);

  // Binds 127.0.0.1:`port` (0: a free port); returns the port or -1.
  int Bind(int port);
  // Serves until Stop is called.
  bool Serve();
  void Stop();

 private:
  // What the handling of one request has decided about its reply.
  struct Exchange {
    std::int64_t received_at_us = 0;  // when its handling began, since the epoch
    std::chrono::steady_clock::time_point received_at{};  // the same, that a latency counts from
    std::chrono::steady_clock::time_point reply_due{};    // the earliest the reply may go
    std::int64_t reply_delay_ms = 0;  // the reply is held this long after handling
    bool withhold_reply = false;      // the connection closes without a reply
  };

  Stub();
  void handle(const Request& request, Response& response);
  void route(const Request& request, Response& response);
  bool authorised(const Request& request) const;
  // Applies the first matching fault; true when it answered the request.
  bool applyFault(const Request& request, Response& response, Exchange& exchange);
  // The request's log line without its "atUs"; nullopt when there is no log.
  std::optional<Json> logLine(const Request& request, const Response& response,
                              const Exchange& exchange) const;
  // Stamps "atUs" on `line` and appends it to the log.
  void writeLine(Json& line);

  void getFlowTask(const std::string& id, Response& response);
  void saveFlowTask(const Request& request, Response& response);
  void getRecord(const std::string& collection, const std::string& id, Response& response);
  void findSystemVariables(const Request& request, Response& response);

  HttpServer server_;
  std::vector<std::string> tokens_;

  std::mutex mutex_;  // guards everything below
  Json seed_;
  // Each task as its JSON text (a saved one as it was sent, a seeded or put one
  // as the stub writes it): a parsed record takes many times the memory of its
  // text, and a benchmark stores thousands. A save is answered with the same
  // text.
  std::map<std::string, std::string> tasks_;
  // When each task was first stored (microseconds since the epoch), for
  // measurements of the time from a job becoming ready to its task saved.
  std::map<std::string, std::int64_t> saved_at_us_;
  std::map<std::string, std::int64_t> duplicates_;
  std::vector<Fault> faults_;
  std::ofstream log_;
  bool logging_ = false;  // set once, before serving: the log is open
};

}  // namespace fennick::platform_stub
