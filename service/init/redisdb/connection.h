// One socket to one Redis server: dialled with a time-out, authenticated, with
// read and write time-outs on every exchange. Not shared between threads: the
// pool hands each connection to one caller at a time.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "service/errors/errors.h"
#include "service/init/redisdb/client.h"

struct redisContext;

namespace fennick::redisdb {

// Where a server listens.
struct Endpoint {
  std::string host;
  int port = 0;
  // "host:port"
  std::string Address() const;
};

// Parses "host:port" ("[v6]:port" for IPv6). The empty text is the local
// server 127.0.0.1:6379; an empty host is 127.0.0.1. A missing or invalid port
// is an error.
errors::Result<Endpoint> ParseAddress(std::string_view address);

struct ConnectionOptions {
  std::string password;  // sent with AUTH on every new connection when not empty
  std::chrono::milliseconds dial_timeout{10000};
  std::chrono::milliseconds read_timeout{10000};
  std::chrono::milliseconds write_timeout{10000};
};

using Command = std::vector<std::string>;

class Connection {
 public:
  // Connects and authenticates. Errors: the dial failure ("dial tcp <addr>:
  // <reason>") or the server's answer to AUTH, unchanged.
  static errors::Result<std::unique_ptr<Connection>> Dial(const Endpoint& endpoint,
                                                          const ConnectionOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends every command in one write and reads one reply for each, in order.
  // Server error replies are replies of type kError; a transport failure
  // (time-out, reset, closed by the server) is the returned error and leaves
  // the connection broken.
  errors::Result<std::vector<Reply>> Exchange(std::span<const Command> commands);
  errors::Result<Reply> Do(const Command& command);

  // True after a transport failure: the connection must not be reused.
  bool broken() const { return broken_; }
  // True when a connection that sat idle can no longer be used: the server
  // closed it, or it holds data nobody asked for.
  bool Stale() const;
  const std::string& address() const { return address_; }

 private:
  Connection(redisContext* context, std::string address);
  errors::Error transportError(std::string_view operation);

  redisContext* context_;
  std::string address_;
  bool broken_ = false;
};

}  // namespace fennick::redisdb
