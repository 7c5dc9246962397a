/*
 * Serves a single server by passing commands and pipelines to one shared ConnectionPool. A
 * pipeline only queues in Do; Exec sends the whole batch over one leased connection, which keeps
 * MULTI, the commands and EXEC on the same socket.
 */
#include "service/init/redisdb/redis.h"

#include "service/init/redisdb/reply.h"

namespace fennick::redisdb {
namespace {

class NodePipeline : public Pipeline {
 public:
  NodePipeline(std::shared_ptr<ConnectionPool> pool, bool transaction)
      : pool_(std::move(pool)), transaction_(transaction) {}

  void Do(std::vector<std::string> args) override { queued_.push_back(std::move(args)); }

  errors::Result<std::vector<Reply>> Exec() override {
    std::vector<Command> commands;
    // Emptying the queue first means that a failed Exec keeps nothing, and the pipeline can be
    // filled again.
    commands.swap(queued_);
    if (commands.empty()) return std::vector<Reply>{};
    if (!transaction_) return pool_->Exchange(commands);
    auto exchanged = pool_->Exchange(InTransaction(commands));
    if (!exchanged) return errors::Fail(std::move(exchanged.error()));
    // Two queued commands went out as four, so the raw replies also include those to MULTI and
    // EXEC.
    return ReadTransaction(*exchanged);
  }

 private:
  std::shared_ptr<ConnectionPool> pool_;
  bool transaction_;
  std::vector<Command> queued_;
};

}  // namespace

RedisClient::RedisClient(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}

std::unique_ptr<Pipeline> RedisClient::TxPipeline() {
  return std::make_unique<NodePipeline>(pool_, true);
}

std::unique_ptr<Pipeline> RedisClient::Pipeline() {
  return std::make_unique<NodePipeline>(pool_, false);
}

errors::Status RedisClient::Close() { return pool_->Close(); }

errors::Result<Reply> RedisClient::Run(Command command) { return pool_->Do(command); }

}  // namespace fennick::redisdb
