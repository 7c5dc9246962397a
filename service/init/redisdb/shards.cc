/*
 * A CLUSTER SLOTS reply is checked and flattened into ranges, which SlotMap::Replace spreads over
 * a table with one entry per slot. CommandSlot picks the slot for a command and NodeOf turns that
 * slot into an address. The table stores small indexes into a shared address list, so both are
 * guarded by one mutex and must change together: readers share the lock, writers hold it alone.
 */
#include "service/init/redisdb/shards.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "service/init/redisdb/crc16.h"
#include "service/util/text/text.h"

namespace fennick::redisdb {
namespace {

// Command names are case-insensitive in Redis, hence the upper-casing before the comparison.
bool isScriptCall(std::string_view name) {
  const std::string n = text::ToUpper(name);
  return n == "EVAL" || n == "EVALSHA" || n == "EVAL_RO" || n == "EVALSHA_RO" || n == "FCALL" ||
         n == "FCALL_RO";
}

}  // namespace

// One malformed entry rejects the whole reply, so a partial map is never returned. An empty array
// is valid and gives no ranges. Elements after the master, which describe replicas, are ignored.
errors::Result<std::vector<SlotRange>> ParseClusterSlots(const Reply& reply,
                                                         std::string_view fallback_host) {
  if (reply.type == Reply::Type::kError) return errors::Fail(errors::New(reply.text));
  auto bad = [] { return errors::Fail(errors::New("redis: malformed CLUSTER SLOTS reply")); };
  if (reply.type != Reply::Type::kArray) return bad();
  std::vector<SlotRange> ranges;
  for (const Reply& entry : reply.elements) {
    if (entry.type != Reply::Type::kArray || entry.elements.size() < 3) return bad();
    const Reply& first = entry.elements[0];
    const Reply& last = entry.elements[1];
    const Reply& master = entry.elements[2];
    if (first.type != Reply::Type::kInteger || last.type != Reply::Type::kInteger ||
        master.type != Reply::Type::kArray || master.elements.size() < 2 ||
        master.elements[1].type != Reply::Type::kInteger) {
      return bad();
    }
    // Replace writes these ranges into its table without checking bounds, so it relies on this
    // test.
    if (first.integer < 0 || last.integer >= kClusterSlots || first.integer > last.integer) {
      return bad();
    }
    std::string host = master.elements[0].text;
    if (host.empty() || host == "?") host = std::string(fallback_host);
    Endpoint endpoint{host, static_cast<int>(master.elements[1].integer)};
    ranges.push_back(SlotRange{static_cast<int>(first.integer), static_cast<int>(last.integer),
                               endpoint.Address()});
  }
  return ranges;
}

std::optional<int> CommandSlot(const Command& command) {
  if (command.size() < 2) return std::nullopt;
  if (isScriptCall(command[0])) {
    // In EVAL script 2 k1 k2, the count is at index 2 and the first key, k1, at index 3. A count
    // of 0 means there is no key to route by.
    if (command.size() < 4) return std::nullopt;
    int count = 0;
    auto [end, ec] =
        std::from_chars(command[2].data(), command[2].data() + command[2].size(), count);
    if (ec != std::errc() || count <= 0) return std::nullopt;
    return KeySlot(command[3]);
  }
  return KeySlot(command[1]);
}

SlotMap::SlotMap() : owner_(kClusterSlots, kNone) {}

std::optional<std::string> SlotMap::NodeOf(int slot) const {
  if (slot < 0 || slot >= kClusterSlots) return std::nullopt;
  std::shared_lock lock(mu_);
  const std::uint16_t index = owner_[slot];
  if (index == kNone) return std::nullopt;
  return addresses_[index];
}

// The caller must hold the lock exclusively, since this may append. Appending leaves the indexes
// already stored in owner_ valid.
int SlotMap::indexOf(const std::string& address) {
  auto it = std::find(addresses_.begin(), addresses_.end(), address);
  if (it != addresses_.end()) return static_cast<int>(it - addresses_.begin());
  addresses_.push_back(address);
  return static_cast<int>(addresses_.size() - 1);
}

void SlotMap::Assign(int slot, const std::string& address) {
  if (slot < 0 || slot >= kClusterSlots) return;
  std::unique_lock lock(mu_);
  owner_[slot] = static_cast<std::uint16_t>(indexOf(address));
}

void SlotMap::Replace(const std::vector<SlotRange>& ranges) {
  std::unique_lock lock(mu_);
  // Clearing the addresses invalidates each stored index, so the owners are reset under the same
  // lock.
  addresses_.clear();
  std::fill(owner_.begin(), owner_.end(), kNone);
  for (const SlotRange& range : ranges) {
    const auto index = static_cast<std::uint16_t>(indexOf(range.address));
    // `last` is inclusive, hence the + 1: the range 0 to 5460 fills 5461 slots. Where ranges
    // overlap, the later one wins.
    std::fill(owner_.begin() + range.first, owner_.begin() + range.last + 1, index);
  }
}

std::vector<std::string> SlotMap::Nodes() const {
  std::shared_lock lock(mu_);
  std::vector<bool> seen(addresses_.size(), false);
  std::vector<std::string> nodes;
  // Walking the owners instead of the address list leaves out addresses that lost their last slot
  // through Assign.
  for (std::uint16_t index : owner_) {
    if (index == kNone || seen[index]) continue;
    seen[index] = true;
    nodes.push_back(addresses_[index]);
  }
  return nodes;
}

bool SlotMap::empty() const {
  std::shared_lock lock(mu_);
  return std::all_of(owner_.begin(), owner_.end(), [](std::uint16_t i) { return i == kNone; });
}

}  // namespace fennick::redisdb
