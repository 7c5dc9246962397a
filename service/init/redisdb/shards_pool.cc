/*
 * Each command is mapped to a slot, the slot to a master's address, and the address to a
 * connection pool made on first use. Replies are then searched for redirections, which correct the
 * slot map and choose the next address. Callers read epoch_ before an exchange and hand it to
 * refresh, so threads that fail together reload the map once. refresh takes pools_mu_ while
 * holding refresh_mu_, so the two must not be locked in the reverse order.
 */
#include "service/init/redisdb/shards_pool.h"

#include <algorithm>

#include "service/init/redisdb/commands.h"
#include "service/init/redisdb/reply.h"
#include "service/util/strfmt/errorf.h"

namespace fennick::redisdb {

ShardsPool::ShardsPool(ClusterOptions options) : options_(std::move(options)) {}

// The closed check and the insertion share one lock, so no pool can be added after Close has taken
// the map. The shared pointer keeps a pool alive for a caller still using it when Close drops the
// map.
errors::Result<std::shared_ptr<ConnectionPool>> ShardsPool::poolFor(const std::string& address) {
  std::lock_guard lock(pools_mu_);
  if (closed_) return errors::Fail(ErrClientClosed());
  auto it = pools_.find(address);
  if (it != pools_.end()) return it->second;
  auto endpoint = ParseAddress(address);
  if (!endpoint) return errors::Fail(std::move(endpoint.error()));
  auto pool = std::make_shared<ConnectionPool>(*endpoint, options_.connection, options_.pool_size,
                                               options_.pool_wait);
  pools_.emplace(address, pool);
  return pool;
}

bool ShardsPool::isClosed() const {
  std::lock_guard lock(pools_mu_);
  return closed_;
}

errors::Status ShardsPool::Refresh() { return refresh(epoch_.load()); }

errors::Status ShardsPool::refresh(std::uint64_t seen_epoch, const std::string& failed) {
  std::lock_guard lock(refresh_mu_);
  // If two threads both saw epoch 4, the first to get the lock reloads the map and makes it 5; the
  // second then finds 5 and returns without asking a node. A failed reload leaves the epoch as it
  // was, so the next waiter tries again.
  if (epoch_.load() != seen_epoch) return errors::Ok();
  std::vector<std::string> candidates = slots_.Nodes();
  // On first use the map is empty and the seeds are the only candidates. Later they are added only
  // if not already listed as masters.
  for (const Endpoint& seed : options_.seeds) {
    std::string address = seed.Address();
    if (std::find(candidates.begin(), candidates.end(), address) == candidates.end()) {
      candidates.push_back(std::move(address));
    }
  }
  // A node that just failed would most likely fail again, perhaps only after a
  // time-out: ask everyone else first.
  std::stable_partition(candidates.begin(), candidates.end(),
                        [&](const std::string& address) { return address != failed; });
  errors::Error last_error = errors::New("redis: cluster has no nodes");
  for (const std::string& address : candidates) {
    auto pool = poolFor(address);
    if (!pool) return errors::Fail(std::move(pool.error()));
    auto reply = (*pool)->Do({"CLUSTER", "SLOTS"});
    if (!reply) {
      last_error = std::move(reply.error());
      continue;
    }
    auto ranges = ParseClusterSlots(*reply, (*pool)->endpoint().host);
    if (!ranges) {
      last_error = std::move(ranges.error());
      continue;
    }
    // Installing an empty list would wipe a map that may still be useful, so the next candidate is
    // asked.
    if (ranges->empty()) {
      last_error = errors::Errorf("redis: cluster node %s serves no slots", address);
      continue;
    }
    slots_.Replace(*ranges);
    // The epoch moves only after the new map is in place, so a thread that sees the new number
    // also finds the new owners.
    epoch_.fetch_add(1);
    return errors::Ok();
  }
  return errors::Fail(std::move(last_error));
}

errors::Result<std::string> ShardsPool::nodeFor(std::optional<int> slot) {
  if (slots_.empty()) {
    if (auto refreshed = refresh(epoch_.load()); !refreshed) {
      return errors::Fail(std::move(refreshed.error()));
    }
  }
  if (!slot) {
    auto nodes = slots_.Nodes();
    if (nodes.empty()) return errors::Fail(errors::New("redis: cluster has no nodes"));
    // A command without a key goes to the owner of the lowest assigned slot.
    return nodes.front();
  }
  auto node = slots_.NodeOf(*slot);
  if (!node) return errors::Fail(errors::Errorf("redis: no cluster node serves slot %d", *slot));
  return *node;
}

std::string ShardsPool::resolve(const std::string& redirect_address,
                                const std::string& from) const {
  // A node that does not announce its host redirects to ":port", meaning the
  // host that sent the redirection.
  if (!redirect_address.starts_with(':')) return redirect_address;
  // A redirection to ":7001" sent by "node-a:7000" becomes "node-a:7001".
  auto endpoint = ParseAddress(from);
  return (endpoint ? endpoint->host : std::string("127.0.0.1")) + redirect_address;
}

errors::Result<std::vector<Reply>> ShardsPool::exchangeOn(const std::string& address,
                                                          const std::vector<Command>& commands,
                                                          bool* sent) {
  *sent = false;
  auto pool = poolFor(address);
  if (!pool) return errors::Fail(std::move(pool.error()));
  // The lease lasts for the whole exchange, so all the commands travel on one connection. ASKING
  // and MULTI need this, because their effect is tied to the connection. Up to here a failure
  // means that nothing was sent; from Exchange on, the node may have run the commands, so `sent`
  // is set before it.
  auto lease = (*pool)->Acquire();
  if (!lease) return errors::Fail(std::move(lease.error()));
  *sent = true;
  return (*lease)->Exchange(commands);
}

errors::Result<Reply> ShardsPool::Run(const Command& command) {
  const std::optional<int> slot = CommandSlot(command);
  auto node = nodeFor(slot);
  if (!node) return errors::Fail(std::move(node.error()));
  std::string address = std::move(*node);
  bool asking = false;
  Reply last;
  // With max_redirects at 3 there are at most four exchanges, attempts 0 to 3. When the last one
  // is redirected too, that redirection is returned as an ordinary reply.
  for (int attempt = 0; attempt <= options_.max_redirects; ++attempt) {
    const std::uint64_t epoch = epoch_.load();
    std::vector<Command> commands;
    if (asking) commands.push_back({"ASKING"});
    commands.push_back(command);
    bool sent = false;
    auto replies = exchangeOn(address, commands, &sent);
    if (!replies) {
      if (isClosed()) return errors::Fail(std::move(replies.error()));
      // The node failed: learn the cluster's view again. Only a command that
      // never reached the node may go to the slot's new owner.
      (void)refresh(epoch, address);
      // The attempt limit matters here: continuing on the final pass would leave the loop and
      // return `last`, an unset or older reply, in place of the error.
      if (!sent && slot && attempt < options_.max_redirects) {
        auto owner = slots_.NodeOf(*slot);
        if (owner && *owner != address) {
          address = *owner;
          asking = false;
          continue;
        }
      }
      return errors::Fail(std::move(replies.error()));
    }
    // With ASKING in front there are two replies, and the command's own is the last.
    last = std::move(replies->back());
    auto redirect = ParseRedirect(last);
    if (!redirect) return last;
    const std::string target = resolve(redirect->address, address);
    if (redirect->kind == Redirect::Kind::kMoved) {
      // The slot is corrected before the refresh, whose result is ignored, so this move is kept
      // even if no node can supply a new map.
      slots_.Assign(redirect->slot, target);
      (void)refresh(epoch);
      asking = false;
    } else {
      // ASK concerns only this command while the slot is being migrated, so the slot map is left
      // alone.
      asking = true;
    }
    address = target;
  }
  return last;
}

errors::Result<std::vector<Reply>> ShardsPool::RunPipeline(const std::vector<Command>& commands) {
  std::vector<Reply> replies(commands.size());
  // Groups hold positions in `commands`. If commands 0 and 2 belong to one node and 1 to another,
  // the groups are {0, 2} and {1}, and the first node's second answer goes to replies[2].
  std::map<std::string, std::vector<size_t>> groups;
  for (size_t i = 0; i < commands.size(); ++i) {
    auto node = nodeFor(CommandSlot(commands[i]));
    if (!node) return errors::Fail(std::move(node.error()));
    groups[*node].push_back(i);
  }
  std::vector<size_t> redirected;
  for (const auto& [address, indexes] : groups) {
    const std::uint64_t epoch = epoch_.load();
    std::vector<Command> group;
    group.reserve(indexes.size());
    for (size_t i : indexes) group.push_back(commands[i]);
    bool sent = false;
    auto answered = exchangeOn(address, group, &sent);
    if (!answered) {
      (void)refresh(epoch, address);
      // Groups are sent one after another, so those before this one have already run, though their
      // replies are dropped.
      return errors::Fail(std::move(answered.error()));
    }
    for (size_t k = 0; k < indexes.size(); ++k) {
      // Only redirections are set aside; other server errors stay in the result as replies.
      if (ParseRedirect((*answered)[k])) {
        redirected.push_back(indexes[k]);
      } else {
        replies[indexes[k]] = std::move((*answered)[k]);
      }
    }
  }
  // A redirected command was not run; Run sends it where it now belongs.
  for (size_t i : redirected) {
    auto reply = Run(commands[i]);
    if (!reply) return errors::Fail(std::move(reply.error()));
    replies[i] = std::move(*reply);
  }
  return replies;
}

errors::Result<std::vector<Reply>> ShardsPool::RunTransaction(
    const std::vector<Command>& commands) {
  std::optional<int> slot;
  for (const Command& command : commands) {
    auto s = CommandSlot(command);
    // Commands without a key can run on any node, so they do not constrain the slot.
    if (!s) continue;
    if (slot && *slot != *s) {
      return errors::Fail(errors::New("redis: transaction keys hash to different cluster slots"));
    }
    slot = s;
  }
  auto node = nodeFor(slot);
  if (!node) return errors::Fail(std::move(node.error()));
  std::string address = std::move(*node);
  const std::vector<Command> wrapped = InTransaction(commands);
  for (int attempt = 0;; ++attempt) {
    const std::uint64_t epoch = epoch_.load();
    bool sent = false;
    auto exchanged = exchangeOn(address, wrapped, &sent);
    if (!exchanged) {
      (void)refresh(epoch, address);
      // A failed exchange is not repeated, since EXEC may already have run on the node.
      return errors::Fail(std::move(exchanged.error()));
    }
    // A MOVED while queuing aborts the transaction, so nothing ran: it can be
    // sent again to the slot's new master.
    std::optional<Redirect> moved;
    // The bounds skip MULTI's and EXEC's replies. An ASK is not followed here; ReadTransaction
    // reports it as the queuing error.
    for (size_t i = 1; i + 1 < exchanged->size(); ++i) {
      auto redirect = ParseRedirect((*exchanged)[i]);
      if (redirect && redirect->kind == Redirect::Kind::kMoved) {
        moved = std::move(redirect);
        break;
      }
    }
    // Once the redirections are used up, the last MOVED error comes back through ReadTransaction.
    if (!moved || attempt >= options_.max_redirects) return ReadTransaction(*exchanged);
    const std::string target = resolve(moved->address, address);
    slots_.Assign(moved->slot, target);
    (void)refresh(epoch);
    address = target;
  }
}

errors::Status ShardsPool::Close() {
  std::map<std::string, std::shared_ptr<ConnectionPool>> pools;
  {
    std::lock_guard lock(pools_mu_);
    if (closed_) return errors::Fail(ErrClientClosed());
    closed_ = true;
    // The pools are taken out under the lock but closed after it is released, so other threads can
    // see the closed state without waiting for the connections.
    pools.swap(pools_);
  }
  errors::Status result = errors::Ok();
  for (auto& [address, pool] : pools) {
    auto closed = pool->Close();
    // A failure does not stop the loop: the remaining pools are still closed, and the first error
    // is the one returned.
    if (!closed && result) result = std::move(closed);
  }
  return result;
}

}  // namespace fennick::redisdb
