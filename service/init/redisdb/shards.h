// The slot map of a Redis cluster: which master serves each of the 16384 hash
// slots, as CLUSTER SLOTS reports it, and the slot each command goes to.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/errors.h"
#include "service/init/redisdb/client.h"
#include "service/init/redisdb/connection.h"

namespace fennick::redisdb {

struct SlotRange {
  int first = 0;
  int last = 0;
  std::string address;  // the master's "host:port"
};

// Reads a CLUSTER SLOTS reply. A node that does not know its own host reports
// it empty or as "?"; `fallback_host` (the host the reply came from) stands in.
errors::Result<std::vector<SlotRange>> ParseClusterSlots(const Reply& reply,
                                                         std::string_view fallback_host);

// The slot of the command's key, or nothing for a command without one. The key
// is the first argument, except for scripts and functions (EVAL, EVALSHA,
// FCALL and their read-only forms), whose first key follows the key count.
std::optional<int> CommandSlot(const Command& command);

// Slot to master address; safe for concurrent use.
class SlotMap {
 public:
  SlotMap();
  std::optional<std::string> NodeOf(int slot) const;
  // Moves one slot (after a MOVED redirect).
  void Assign(int slot, const std::string& address);
  // Replaces the whole map; slots outside the ranges have no node.
  void Replace(const std::vector<SlotRange>& ranges);
  // Every master that serves at least one slot, in slot order.
  std::vector<std::string> Nodes() const;
  bool empty() const;

 private:
  int indexOf(const std::string& address);

  static constexpr std::uint16_t kNone = 0xffff;
  mutable std::shared_mutex mu_;
  std::vector<std::uint16_t> owner_;  // per slot: index into addresses_, or kNone
  std::vector<std::string> addresses_;
};

}  // namespace fennick::redisdb
