// One HTTP exchange over libcurl. Easy handles are kept in a small pool so that
// keep-alive connections survive between requests; a handle serves one exchange
// at a time. Safe for concurrent use.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/api/client.h"
#include "service/errors/errors.h"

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

class Transport {
 public:
  // `reuse_connections` false gives every exchange a fresh handle, so every
  // request opens its own connection. `connect_to` entries
  // ("host:port:other-host:other-port") send the connections for one endpoint to
  // another address while the request keeps its host.
  explicit Transport(bool reuse_connections, std::vector<std::string> connect_to = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The response as received, whatever its status; an error when no complete
  // response arrived (no connection, time limit, unreadable reply). Redirects are
  // not followed.
  errors::Result<Response> Exchange(const HttpRequest& request);

 private:
  void* Acquire();
  void Release(void* handle);

  const bool reuse_connections_;
  void* connect_to_ = nullptr;  // curl_slist
  std::mutex mutex_;
  std::vector<void*> idle_;  // guarded by mutex_
};

}  // namespace fennick::api
