#include "service/util/http/client.h"

#include <openssl/err.h>

#include <algorithm>

#include "service/util/fiber/fiber.h"
#include "service/util/http/curl_exchange.h"
#include "service/util/http/proxy.h"
#include "service/util/http/request_writer.h"
#include "service/util/http/url.h"
#include "service/util/strfmt/strfmt.h"

namespace fennick::http {
namespace {

// Idle connections kept per endpoint and loop: as many as the jobs handled at
// once may use (zeebe.concurrency, up to zeebe.maxJobsActive), so that a full
// loop does not close and open connections on every exchange.
constexpr std::size_t kMaxIdlePerEndpoint = 1000;

bool Resends(std::string_view method) { return method != "POST" && method != "PATCH"; }

std::unexpected<Failure> Fail(Failure::Kind kind, std::string reason) {
  return std::unexpected(Failure{kind, std::move(reason)});
}

// The parts of a connect_to entry "host:port:other-host:other-port"; an IPv6
// literal is written in brackets.
bool SplitEntry(std::string_view entry, std::string_view parts[4]) {
  for (int i = 0; i < 4; ++i) {
    std::size_t end;
    if (entry.starts_with('[')) {
      end = entry.find(']');
      if (end == std::string_view::npos) return false;
      parts[i] = entry.substr(1, end - 1);
      ++end;
    } else {
      end = entry.find(':');
      parts[i] = entry.substr(0, end);
    }
    if (i < 3) {
      if (end == std::string_view::npos || end >= entry.size() || entry[end] != ':') return false;
      entry.remove_prefix(end + 1);
    }
  }
  return true;
}

}  // namespace

Client::Client(ClientOptions options) : options_(std::move(options)) {}

Client::~Client() {
  if (tls_ != nullptr) SSL_CTX_free(tls_);
  for (void* handle : curl_idle_) FreeCurlHandle(handle);
}

Client::Route Client::RouteFor(const std::string& host, int port) const {
  const std::string port_text = std::to_string(port);
  for (const auto& entry : options_.connect_to) {
    std::string_view parts[4];
    if (!SplitEntry(entry, parts)) continue;
    if (!parts[0].empty() && parts[0] != host) continue;
    if (!parts[1].empty() && parts[1] != port_text) continue;
    Route route{parts[2].empty() ? host : std::string(parts[2]), port};
    if (!parts[3].empty()) route.port = std::atoi(std::string(parts[3]).c_str());
    return route;
  }
  return {host, port};
}

std::expected<SSL_CTX*, Failure> Client::TlsContext() {
  std::lock_guard lock(mutex_);
  if (tls_ != nullptr) return tls_;
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) return Fail(Failure::kFailed, "cannot set up TLS");
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_mode(context, SSL_MODE_AUTO_RETRY);
  const int loaded = options_.ca_file.empty() ? SSL_CTX_set_default_verify_paths(context)
                                              : SSL_CTX_load_verify_locations(
                                                    context, options_.ca_file.c_str(), nullptr);
  if (loaded != 1) {
    SSL_CTX_free(context);
    ERR_clear_error();
    return Fail(Failure::kFailed,
                strfmt::Format("cannot load trusted certificates %q", options_.ca_file));
  }
  tls_ = context;
  return tls_;
}

std::unique_ptr<Connection> Client::TakeIdle(const std::string& key) {
  while (true) {
    std::unique_ptr<Connection> connection;
    {
      std::lock_guard lock(mutex_);
      auto found = idle_.find(key);
      if (found == idle_.end() || found->second.empty()) return nullptr;
      connection = std::move(found->second.back());
      found->second.pop_back();
    }
    // Checked at every reuse: a server may close a kept connection right after
    // a reply that let it be kept, or send bytes after it (a second reply, a
    // body after a 204). Found before anything is sent, such a connection is
    // no send: the request goes on a fresh one.
    if (connection->Reusable()) return connection;
  }
}

void Client::PutIdle(const std::string& key, std::unique_ptr<Connection> connection) {
  connection->idle_since = Clock::now();
  std::lock_guard lock(mutex_);
  auto& list = idle_[key];
  if (list.size() < kMaxIdlePerEndpoint) list.push_back(std::move(connection));
}

std::expected<Reply, Failure> Client::Exchange(const Request& request) {
  if (fiber::Current() != nullptr) return exchange(request);
  // Outside fibers (the OAuth token request on the gateway client's threads,
  // handlers on threads of their own) the exchange runs as the one fiber of a
  // loop of the calling thread, so that there is one way of waiting.
  thread_local fiber::Loop loop(fiber::Backend::kEpoll);
  std::expected<Reply, Failure> result = Fail(Failure::kFailed, "exchange did not run");
  loop.Spawn([&] { result = exchange(request); });
  while (loop.size() > 0) loop.Turn();
  return result;
}

std::expected<Reply, Failure> Client::exchange(const Request& request) {
  auto target = ParseUrl(request.url);
  if (!target) return Fail(Failure::kFailed, target.error().Message());
  if (Clock::now() >= request.end) return Fail(Failure::kTimeout, "timed out");

  if (ProxyApplies(target->scheme, target->host)) {
    void* handle = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (!curl_idle_.empty()) {
        handle = curl_idle_.back();
        curl_idle_.pop_back();
      }
    }
    if (handle == nullptr) handle = NewCurlHandle();
    if (handle == nullptr) return Fail(Failure::kFailed, "curl: cannot create a handle");
    // libcurl blocks; in a fiber it runs on a thread of its own meanwhile.
    std::expected<Reply, Failure> reply;
    fiber::Offload([&] { reply = CurlExchange(handle, options_, request); });
    std::lock_guard lock(mutex_);
    if (options_.reuse_connections && curl_idle_.size() < kMaxIdlePerEndpoint) {
      curl_idle_.push_back(handle);
    } else {
      FreeCurlHandle(handle);
    }
    return reply;
  }

  SSL_CTX* tls = nullptr;
  if (target->scheme == "https") {
    auto context = TlsContext();
    if (!context) return std::unexpected(context.error());
    tls = *context;
  }
  // A fiber's connections are registered with its loop and kept apart.
  std::string key = target->scheme + "://" + target->authority;
  key += '#';
  key += std::to_string(fiber::CurrentLoopId());
  const std::string_view body = request.has_body ? request.body : std::string_view();
  ReplyParser parser;
  Reply reply;
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Connection> connection;
    if (options_.reuse_connections && attempt == 0) connection = TakeIdle(key);
    const bool reused = connection != nullptr;
    if (!reused) {
      const Route route = RouteFor(target->host, target->port);
      Clock::time_point connect_end = request.end;
      if (options_.connect_time_limit.count() > 0) {
        connect_end = std::min(connect_end, Clock::now() + options_.connect_time_limit);
      }
      Io failure;
      connection =
          Connection::Open(route.host, route.port, tls, target->host, connect_end, &failure);
      if (connection == nullptr) {
        return Fail(failure.kind == Io::kTimeout ? Failure::kTimeout : Failure::kFailed,
                    failure.reason);
      }
    }
    std::string& head = connection->head_buffer();
    WriteRequestHead({.method = request.method,
                      .target = &*target,
                      .lines = request.header_lines,
                      .user_agent = options_.user_agent,
                      .body_size = request.has_body ? static_cast<long long>(body.size()) : -1},
                     &head);
    parser.Start(&reply, options_.max_reply_body, request.method == "HEAD");
    Io io = connection->Send(head, body, request.end);
    ReplyParser::Outcome outcome = ReplyParser::Outcome::kMore;
    std::size_t leftover = 0;
    while (io.kind == Io::kOk && outcome == ReplyParser::Outcome::kMore) {
      io = connection->Receive(request.end);
      if (io.kind == Io::kOk) {
        std::size_t used = 0;
        outcome = parser.Feed(connection->received(), &used);
        leftover = io.bytes - used;
      } else if (io.kind == Io::kClosed) {
        outcome = parser.Close();
      }
    }
    // A send that found the connection closed: no reply either.
    if (io.kind == Io::kClosed && outcome == ReplyParser::Outcome::kMore) outcome = parser.Close();
    // A request cut short by the peer's reply (an early 401 or 413 to a large
    // body) leaves its rest unsent: that connection carries nothing more.
    const bool whole_request = !connection->cut_short();
    if (io.kind == Io::kTimeout) return Fail(Failure::kTimeout, "timed out");
    if (io.kind == Io::kError) return Fail(Failure::kFailed, io.reason);
    if (outcome == ReplyParser::Outcome::kTooLarge) {
      return Fail(Failure::kTooLarge,
                  strfmt::Format("reply body exceeds %d bytes", options_.max_reply_body));
    }
    if (outcome == ReplyParser::Outcome::kInvalid) {
      if (!parser.started() && reused) {
        // The connection was closed while idle, before the request reached
        // the server or before it answered.
        if (Resends(request.method)) continue;
        return Fail(Failure::kNotSentAgain,
                    "connection closed before any reply; the request is not sent again");
      }
      return Fail(Failure::kFailed, parser.error());
    }
    // Bytes after the reply's end were sent unasked: the next reply read there
    // would not be the next request's.
    if (options_.reuse_connections && parser.keep_alive() && leftover == 0 && whole_request) {
      PutIdle(key, std::move(connection));
    }
    return reply;
  }
}

}  // namespace fennick::http
