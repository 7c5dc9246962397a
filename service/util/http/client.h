// An HTTP/1.1 client for code written as blocking steps: from a fiber its waits
// hand the thread to the loop's other fibers; elsewhere the exchange runs as a
// fiber of a loop of the calling thread. Connections are kept per (scheme, host,
// port) and loop, and reused only when, at reuse, they are open and hold no byte
// nobody asked for; https goes over OpenSSL with the peer's certificate and host
// name checked. Safe for concurrent use: each exchange takes a connection of its
// own.
//
// Where a proxy environment variable (http_proxy, https_proxy, all_proxy, not
// excluded by no_proxy) applies to a URL, the exchange goes through libcurl,
// which honours those variables, with the same limits.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/util/http/connection.h"
#include "service/util/http/reply_parser.h"

namespace fennick::http {

struct ClientOptions {
  // False: every exchange opens its own connection and closes it after.
  bool reuse_connections = true;
  // "host:port:other-host:other-port" entries send the connections for one
  // endpoint to another address while the request keeps its host. An empty
  // host or port matches any; an empty other-host or other-port keeps it.
  std::vector<std::string> connect_to{};
  std::int64_t max_reply_body = 0;
  // Zero or less: only the exchange's own end limits connecting.
  std::chrono::milliseconds connect_time_limit{0};
  // Sent as User-Agent unless the request has its own; empty: none.
  std::string user_agent{};
  // PEM file of the certificates trusted for https; empty: the system's store.
  std::string ca_file{};
};

struct Request {
  std::string_view method;
  std::string_view url;
  const std::vector<std::string>* header_lines = nullptr;  // see request_writer.h
  std::string_view body{};
  bool has_body = false;                             // sends Content-Length
  Clock::time_point end = Clock::time_point::max();  // of the whole exchange
};

struct Failure {
  enum Kind {
    kTimeout,       // the exchange's end came first
    kTooLarge,      // the reply body passes the limit
    kNotSentAgain,  // a reused connection closed with no reply to a POST or PATCH
    kFailed,        // anything else: no connection, broken reply, TLS refusal
  } kind;
  std::string reason;
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The reply, whatever its status; redirects are not followed. A GET, HEAD,
  // PUT or DELETE whose reused connection closed before any reply byte is sent
  // once more on a fresh connection; a POST or PATCH is not (Failure
  // kNotSentAgain): the server may have acted on it already.
  std::expected<Reply, Failure> Exchange(const Request& request);

 private:
  // Exchange from a fiber.
  std::expected<Reply, Failure> exchange(const Request& request);
  struct Route {
    std::string host;
    int port;
  };
  Route RouteFor(const std::string& host, int port) const;
  std::expected<SSL_CTX*, Failure> TlsContext();
  std::unique_ptr<Connection> TakeIdle(const std::string& key);
  void PutIdle(const std::string& key, std::unique_ptr<Connection> connection);

  const ClientOptions options_;
  std::mutex mutex_;
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;  // guarded by mutex_
  SSL_CTX* tls_ = nullptr;                                                // guarded by mutex_
  std::vector<void*> curl_idle_;  // libcurl handles of the proxy path; guarded by mutex_
};

}  // namespace fennick::http
