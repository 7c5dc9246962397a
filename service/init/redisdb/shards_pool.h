// Routing of commands in a Redis cluster: one connection pool per master, the
// slot map learnt from CLUSTER SLOTS (first from the seed nodes), and the
// handling of MOVED and ASK redirections. Safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/errors/errors.h"
#include "service/init/redisdb/connection_pool.h"
#include "service/init/redisdb/shards.h"

namespace fennick::redisdb {

struct ClusterOptions {
  std::vector<Endpoint> seeds;
  ConnectionOptions connection;
  int pool_size = 1;  // per master
  std::chrono::milliseconds pool_wait{11000};
  // Redirections followed for one command before its last MOVED/ASK error is
  // returned.
  int max_redirects = 3;
};

class ShardsPool {
 public:
  explicit ShardsPool(ClusterOptions options);

  // Sends one command to the master of its key's slot (any master for a
  // command without a key), following MOVED (the slot map is updated and
  // refreshed) and ASK (ASKING, then the command, on the named node). A command
  // that could not be handed to its node (dial failure) is retried after a
  // refresh when the slot now has another owner; a command already sent is
  // never sent twice on a transport failure.
  errors::Result<Reply> Run(const Command& command);

  // Sends the commands grouped by master, one exchange per master; commands
  // answered with a redirection are then sent again one by one. One reply per
  // command, in order, or the first transport failure.
  errors::Result<std::vector<Reply>> RunPipeline(const std::vector<Command>& commands);

  // Runs the commands as one MULTI ... EXEC on the master of their slot. Keys
  // in more than one slot are refused before anything is sent, since a cluster
  // cannot run such a transaction on one node.
  errors::Result<std::vector<Reply>> RunTransaction(const std::vector<Command>& commands);

  // Reloads the slot map from the masters known so far, then the seeds.
  errors::Status Refresh();

  // Closes the connections to every node. Later calls fail with
  // ErrClientClosed(); closing twice is an error.
  errors::Status Close();

  // The master that serves `slot` in the current map, if known.
  std::optional<std::string> NodeOf(int slot) const { return slots_.NodeOf(slot); }

 private:
  bool isClosed() const;
  errors::Result<std::shared_ptr<ConnectionPool>> poolFor(const std::string& address);
  errors::Result<std::string> nodeFor(std::optional<int> slot);
  // Refreshes unless another thread already did since `seen_epoch` was read.
  // `failed` (a node that just failed) is asked last.
  errors::Status refresh(std::uint64_t seen_epoch, const std::string& failed = "");
  std::string resolve(const std::string& redirect_address, const std::string& from) const;
  errors::Result<std::vector<Reply>> exchangeOn(const std::string& address,
                                                const std::vector<Command>& commands, bool* sent);

  const ClusterOptions options_;
  SlotMap slots_;
  std::atomic<std::uint64_t> epoch_{0};
  std::mutex refresh_mu_;

  mutable std::mutex pools_mu_;
  std::map<std::string, std::shared_ptr<ConnectionPool>> pools_;
  bool closed_ = false;
};

}  // namespace fennick::redisdb
