/*
 * Serves a cluster by handing single commands and whole pipelines to a shared ShardsPool, which
 * does the routing. A pipeline only collects commands in Do, so nothing is routed or sent before
 * Exec.
 */
#include "service/init/redisdb/redis_cluster.h"

namespace fennick::redisdb {
namespace {

class ClusterPipeline : public Pipeline {
 public:
  ClusterPipeline(std::shared_ptr<ShardsPool> shards, bool transaction)
      : shards_(std::move(shards)), transaction_(transaction) {}

  void Do(std::vector<std::string> args) override { queued_.push_back(std::move(args)); }

  errors::Result<std::vector<Reply>> Exec() override {
    std::vector<Command> commands;
    // The queue is taken over before anything is sent, so commands from a failed Exec are not sent
    // again by the next one.
    commands.swap(queued_);
    if (commands.empty()) return std::vector<Reply>{};
    return transaction_ ? shards_->RunTransaction(commands) : shards_->RunPipeline(commands);
  }

 private:
  std::shared_ptr<ShardsPool> shards_;
  bool transaction_;
  std::vector<Command> queued_;
};

}  // namespace

RedisClusterClient::RedisClusterClient(std::shared_ptr<ShardsPool> shards)
    : shards_(std::move(shards)) {}

std::unique_ptr<Pipeline> RedisClusterClient::TxPipeline() {
  // The pipeline shares ownership of the ShardsPool, so it may outlive the client that made it.
  return std::make_unique<ClusterPipeline>(shards_, true);
}

std::unique_ptr<Pipeline> RedisClusterClient::Pipeline() {
  return std::make_unique<ClusterPipeline>(shards_, false);
}

errors::Status RedisClusterClient::Close() { return shards_->Close(); }

errors::Result<Reply> RedisClusterClient::Run(Command command) { return shards_->Run(command); }

}  // namespace fennick::redisdb
