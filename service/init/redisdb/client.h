// The service's Redis interface over a single node or a cluster. Shared by all
// threads; every operation is safe to call concurrently. Keys and values are
// binary-safe: they are sent as separate arguments, never formatted into a
// command text. A key or field that does not exist is the nil error
// (errors::RedisNil(), text "redis: nil", IsRedisNil() true).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/errors/errors.h"

namespace fennick::redisdb {

// One reply of a pipelined command.
struct Reply {
  enum class Type { kNil, kStatus, kString, kInteger, kArray, kError };
  Type type = Type::kNil;
  std::string text;  // status, string or error text
  std::int64_t integer = 0;
  std::vector<Reply> elements;
};

using FieldValues = std::vector<std::pair<std::string, std::string>>;

// Commands queued and sent together. Exec returns one reply per queued command in
// order (server errors and nils are replies), or the error that stopped the
// exchange; it empties the queue. A transaction pipeline (TxPipeline) runs its
// commands as one MULTI/EXEC: a command the server refuses while queuing aborts
// it, and Exec returns that command's error. In a cluster, a transaction's keys
// must share one hash slot.
class Pipeline {
 public:
  virtual ~Pipeline() = default;
  // Queues a command given as its arguments, e.g. {"HGET", "k", "f"}.
  virtual void Do(std::vector<std::string> args) = 0;
  virtual errors::Result<std::vector<Reply>> Exec() = 0;
};

// Implementations: RedisClient (redis.h), RedisClusterClient (redis_cluster.h);
// made by NewRedisDB (redisdb.h). After Close every call fails with
// "redis: client is closed".
class Client {
 public:
  virtual ~Client() = default;
  virtual errors::Result<std::string> Get(std::string_view key) = 0;
  virtual errors::Result<std::string> HGet(std::string_view key, std::string_view field) = 0;
  virtual errors::Result<std::vector<std::optional<std::string>>> HMGet(
      std::string_view key, const std::vector<std::string>& fields) = 0;
  virtual errors::Result<std::int64_t> Del(const std::vector<std::string>& keys) = 0;
  virtual errors::Result<std::int64_t> HDel(std::string_view key,
                                            const std::vector<std::string>& fields) = 0;
  // expiration 0: no expiry.
  virtual errors::Result<std::string> Set(std::string_view key, std::string_view value,
                                          std::chrono::milliseconds expiration) = 0;
  virtual errors::Result<std::int64_t> HSet(std::string_view key, const FieldValues& values) = 0;
  virtual errors::Result<bool> HMSet(std::string_view key, const FieldValues& values) = 0;
  virtual errors::Result<bool> HSetNX(std::string_view key, std::string_view field,
                                      std::string_view value) = 0;
  virtual errors::Result<bool> SetNX(std::string_view key, std::string_view value,
                                     std::chrono::milliseconds expiration) = 0;
  virtual errors::Result<std::map<std::string, std::string>> HGetAll(std::string_view key) = 0;
  virtual errors::Result<std::int64_t> Exists(const std::vector<std::string>& keys) = 0;
  virtual std::unique_ptr<redisdb::Pipeline> TxPipeline() = 0;
  virtual std::unique_ptr<redisdb::Pipeline> Pipeline() = 0;
};

}  // namespace fennick::redisdb
