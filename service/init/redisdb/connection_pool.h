// A bounded pool of connections to one server, shared by all threads. New
// connections are dialled (and authenticated) on demand up to the pool size;
// broken or stale connections are dropped and replaced by fresh ones.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "service/errors/errors.h"
#include "service/init/redisdb/connection.h"

namespace fennick::redisdb {

class ConnectionPool {
 public:
  // `size` connections at most (at least 1). A caller waits up to
  // `wait_timeout` for a connection when all are in use.
  ConnectionPool(Endpoint endpoint, ConnectionOptions options, int size,
                 std::chrono::milliseconds wait_timeout);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A connection lent to one caller; returned to the pool when destroyed, or
  // closed instead when it broke.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : pool_(other.pool_), connection_(std::move(other.connection_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_.get(); }

   private:
    friend class ConnectionPool;
    Lease(ConnectionPool* pool, std::unique_ptr<Connection> connection)
        : pool_(pool), connection_(std::move(connection)) {}
    ConnectionPool* pool_;
    std::unique_ptr<Connection> connection_;
  };

  // An idle connection, a new one, or (when the pool is full) the next one
  // returned. Errors: ErrClientClosed() after Close, the dial or AUTH error, or
  // "redis: connection pool timeout". A failed Acquire never sent a command.
  errors::Result<Lease> Acquire();

  // Acquires a connection and runs `commands` on it (see Connection::Exchange).
  errors::Result<std::vector<Reply>> Exchange(std::span<const Command> commands);
  errors::Result<Reply> Do(const Command& command);

  // Closes the idle connections; the ones in use are closed when returned.
  // Every later Acquire fails with ErrClientClosed(). Closing twice is an error.
  errors::Status Close();

  const Endpoint& endpoint() const { return endpoint_; }
  // Connections open now (idle and lent).
  int open() const;

 private:
  void release(std::unique_ptr<Connection> connection);

  const Endpoint endpoint_;
  const ConnectionOptions options_;
  const int size_;
  const std::chrono::milliseconds wait_timeout_;

  mutable std::mutex mu_;
  std::condition_variable returned_;
  std::deque<std::unique_ptr<Connection>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

}  // namespace fennick::redisdb
