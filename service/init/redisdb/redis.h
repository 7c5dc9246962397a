// The Client of a single Redis server: every command goes through one pool of
// connections to that server.
#pragma once

#include <memory>

#include "service/init/redisdb/commands.h"
#include "service/init/redisdb/connection_pool.h"

namespace fennick::redisdb {

class RedisClient : public Commands {
 public:
  explicit RedisClient(std::shared_ptr<ConnectionPool> pool);

  // Pipelines keep the pool alive; after Close their Exec fails with
  // ErrClientClosed().
  std::unique_ptr<redisdb::Pipeline> TxPipeline() override;
  std::unique_ptr<redisdb::Pipeline> Pipeline() override;
  errors::Status Close() override;

 protected:
  errors::Result<Reply> Run(Command command) override;

 private:
  std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace fennick::redisdb
