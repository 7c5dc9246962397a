// One HTTP exchange with the platform over the service's HTTP client, which
// keeps connections alive between requests. Safe for concurrent use.
//
// Limits that hold for every exchange, whatever the platform sends: the reply
// body may not pass a size limit, connecting may not take longer than a connect
// limit, the exchange ends at the calling thread's DeadlineScope (if any), and a
// POST or PATCH is put on the wire at most once per exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/api/client.h"
#include "service/errors/errors.h"
#include "service/util/http/client.h"

namespace fennick::api {

struct HttpRequest {
  std::string_view method;  // "GET", "POST", "PUT", "PATCH" or "DELETE"
  std::string url;
  // Complete header lines ("Name: value"; "Name;" sends an empty value; "Name:"
  // suppresses a header the transport would add). Checked by the caller.
  std::vector<std::string> header_lines;
  const std::string* body = nullptr;     // null: no body (POST, PUT, PATCH send an empty one)
  std::chrono::milliseconds timeout{0};  // whole exchange; zero or less: no limit
};

// The largest reply body accepted (32 MiB); a longer reply ends the exchange
// with an error, so memory never grows with what the platform sends.
inline constexpr std::int64_t kMaxReplyBodyBytes = std::int64_t{32} << 20;
// The longest time spent connecting; never more than the exchange's own limit.
inline constexpr std::chrono::milliseconds kConnectTimeLimit{10000};

struct TransportOptions {
  // False gives every exchange a fresh connection.
  bool reuse_connections = true;
  // "host:port:other-host:other-port" entries send the connections for one
  // endpoint to another address while the request keeps its host.
  std::vector<std::string> connect_to{};
  // Tests lower these to reach them cheaply.
  std::int64_t max_reply_body = kMaxReplyBodyBytes;
  std::chrono::milliseconds connect_time_limit = kConnectTimeLimit;
  // PEM file of the certificates trusted for https; empty: the system's store.
  std::string ca_file{};
};

class Transport {
 public:
  explicit Transport(TransportOptions options);
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The response as received, whatever its status; an error when no complete
  // response arrived (no connection, time limit, job deadline, unreadable or
  // oversized reply). Redirects are not followed. With no time left before the
  // thread's deadline nothing is sent. A POST or PATCH whose reused connection
  // closed before any reply byte fails instead of being sent again: the platform
  // may have acted on it already.
  errors::Result<Response> Exchange(const HttpRequest& request);

 private:
  const std::int64_t max_reply_body_;
  http::Client client_;
};

}  // namespace fennick::api
