/*
 * Lends each connection to one caller at a time and takes it back when the Lease is destroyed. mu_
 * guards idle_, open_ and closed_; open_ counts idle and lent connections plus those being
 * dialled, and stays within size_. Sockets are dialled and closed with the mutex released, so a
 * slow server does not hold up other callers. Returned connections and failed dials signal
 * returned_, which wakes a waiter in Acquire.
 */
#include "service/init/redisdb/connection_pool.h"

#include <algorithm>

#include "service/init/redisdb/reply.h"

namespace fennick::redisdb {

ConnectionPool::ConnectionPool(Endpoint endpoint, ConnectionOptions options, int size,
                               std::chrono::milliseconds wait_timeout)
    : endpoint_(std::move(endpoint)),
      options_(std::move(options)),
      size_(std::max(size, 1)),
      wait_timeout_(wait_timeout) {}

ConnectionPool::~ConnectionPool() = default;

ConnectionPool::Lease::~Lease() {
  // A moved-from Lease holds null and returns nothing. The pool pointer is raw, so the pool must
  // outlive its leases.
  if (connection_) pool_->release(std::move(connection_));
}

errors::Result<ConnectionPool::Lease> ConnectionPool::Acquire() {
  std::unique_lock lock(mu_);
  // Fixed once, so wake-ups that bring no connection do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait_timeout_;
  while (true) {
    if (closed_) return errors::Fail(ErrClientClosed());
    while (!idle_.empty()) {
      // Most recently returned first: it is the least likely to have gone stale.
      std::unique_ptr<Connection> connection = std::move(idle_.back());
      idle_.pop_back();
      if (!connection->Stale()) return Lease(this, std::move(connection));
      --open_;
      lock.unlock();
      connection.reset();
      lock.lock();
      // Close may have run while the mutex was released, so the flag is read again.
      if (closed_) return errors::Fail(ErrClientClosed());
    }
    if (open_ < size_) break;
    // A connection may come back just as the wait times out, so the call fails only if there is
    // still nothing to take.
    if (returned_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= size_) {
      return errors::Fail(errors::New("redis: connection pool timeout"));
    }
  }
  // The place is reserved before unlocking; otherwise, with size_ 5 and open_ 4, two callers could
  // both dial and reach 6.
  ++open_;
  lock.unlock();
  auto dialled = Connection::Dial(endpoint_, options_);
  if (!dialled) {
    lock.lock();
    --open_;
    returned_.notify_one();
    return errors::Fail(std::move(dialled.error()));
  }
  return Lease(this, std::move(*dialled));
}

void ConnectionPool::release(std::unique_ptr<Connection> connection) {
  std::unique_lock lock(mu_);
  if (closed_ || connection->broken()) {
    --open_;
    lock.unlock();
    connection.reset();
    returned_.notify_one();
    return;
  }
  idle_.push_back(std::move(connection));
  lock.unlock();
  returned_.notify_one();
}

errors::Result<std::vector<Reply>> ConnectionPool::Exchange(std::span<const Command> commands) {
  auto lease = Acquire();
  if (!lease) return errors::Fail(std::move(lease.error()));
  return (*lease)->Exchange(commands);
}

errors::Result<Reply> ConnectionPool::Do(const Command& command) {
  auto lease = Acquire();
  if (!lease) return errors::Fail(std::move(lease.error()));
  return (*lease)->Do(command);
}

errors::Status ConnectionPool::Close() {
  std::deque<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return errors::Fail(ErrClientClosed());
    closed_ = true;
    idle.swap(idle_);
    // With 5 open and 3 idle, open_ drops to 2, and release counts down the lent ones later. The
    // swapped-out connections are destroyed when the function returns, after the mutex is
    // released.
    open_ -= static_cast<int>(idle.size());
  }
  returned_.notify_all();
  return errors::Ok();
}

int ConnectionPool::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

}  // namespace fennick::redisdb
