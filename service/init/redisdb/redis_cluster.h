// The Client of a Redis cluster: each command goes to the master that serves
// its key's slot (see ShardsPool for the routing rules).
#pragma once

#include <memory>

#include "service/init/redisdb/commands.h"
#include "service/init/redisdb/shards_pool.h"

namespace fennick::redisdb {

class RedisClusterClient : public Commands {
 public:
  explicit RedisClusterClient(std::shared_ptr<ShardsPool> shards);

  // A MULTI/EXEC pipeline whose commands must all use one slot.
  std::unique_ptr<redisdb::Pipeline> TxPipeline() override;
  // A pipeline sent as one exchange per master.
  std::unique_ptr<redisdb::Pipeline> Pipeline() override;
  errors::Status Close() override;

  ShardsPool& shards() { return *shards_; }

 protected:
  errors::Result<Reply> Run(Command command) override;

 private:
  std::shared_ptr<ShardsPool> shards_;
};

}  // namespace fennick::redisdb
