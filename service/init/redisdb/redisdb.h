// Making the service's Redis client from its configuration record.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/config/config.h"
#include "service/errors/errors.h"
#include "service/errors/opened.h"
#include "service/init/redisdb/client.h"

namespace fennick::redisdb {

// What the client is made with for one configuration record.
struct Settings {
  bool cluster = false;
  std::vector<std::string> addrs;  // a single node: only the first configured address
  std::string password;
  int pool_size = 0;  // per node, never 0
  std::chrono::milliseconds dial_timeout{10000};
  std::chrono::milliseconds read_timeout{10000};
  std::chrono::milliseconds write_timeout{10000};
};

// The settings for `cfg`: `Type` "cluster" in any letter case selects a
// cluster with every address as a seed, anything else a single node at the
// first address. `PoolSize` 0 (or less) becomes 10 connections per processor
// for a single node, 5 per processor for each cluster node. An empty `Addrs`
// is an error: there is nothing to connect to.
errors::Result<Settings> SettingsFor(const config::Redis& cfg);

// The client, its clean-up and the error that stopped its making. The clean-up
// closes every connection (a close failure is logged as "redis close error: %s");
// it is set beside an error too.
using RedisDB = errors::Opened<Client>;

// Makes the client for `settings` and proves it with PING. On failure (an
// invalid address, no server, a refused password, a cluster whose seeds do not
// answer) the PING's error is returned unchanged, e.g. the server's
// "NOAUTH Authentication required.", without a client.
RedisDB Connect(const Settings& settings);

// SettingsFor then Connect.
RedisDB NewRedisDB(const config::Redis& cfg);

}  // namespace fennick::redisdb
