/*
 * Builds a working client in steps: SettingsFor fills in defaults, Connect parses the addresses
 * and puts a facade over the pools, and a PING proves that the server answers. Failures come back
 * inside the RedisDB, with a null client and a clean-up function that can be called in either
 * case. The clean-up shares ownership of the facade, so the facade lives until both holders let
 * go.
 */
#include "service/init/redisdb/redisdb.h"

#include <thread>

#include "service/init/redisdb/redis.h"
#include "service/init/redisdb/redis_cluster.h"
#include "service/logger/logger.h"
#include "service/util/text/text.h"

namespace fennick::redisdb {
namespace {

int processors() {
  const unsigned n = std::thread::hardware_concurrency();
  // The standard lets hardware_concurrency answer 0 when the count is unknown; 1 keeps the default
  // pool size above zero.
  return n == 0 ? 1 : static_cast<int>(n);
}

bool isCluster(const std::string& type) { return text::EqualFold(type, "CLUSTER"); }

RedisDB failed(errors::Error error) {
  return RedisDB{nullptr, [] {}, std::move(error)};
}

std::function<void()> closer(std::shared_ptr<Commands> client) {
  return [client = std::move(client)] {
    if (auto closed = client->Close(); !closed) {
      logger::Errorf("redis close error: %s", closed.error().Message());
    }
  };
}

}  // namespace

errors::Result<Settings> SettingsFor(const config::Redis& cfg) {
  Settings settings;
  settings.cluster = isCluster(cfg.Type);
  if (cfg.Addrs.empty()) {
    return errors::Fail(errors::New("redis: no address configured (Redis.Addrs is empty)"));
  }
  if (settings.cluster) {
    settings.addrs = cfg.Addrs;
  } else {
    settings.addrs = {cfg.Addrs.front()};
  }
  settings.password = cfg.Password;
  if (cfg.PoolSize > 0) {
    // Capped at 1048576 before narrowing, so a huge 64-bit value cannot turn into a negative int.
    settings.pool_size = static_cast<int>(std::min<std::int64_t>(cfg.PoolSize, 1 << 20));
  } else {
    // On 8 processors this gives 80 connections for a single node and 40 for each cluster node.
    settings.pool_size = (settings.cluster ? 5 : 10) * processors();
  }
  return settings;
}

RedisDB Connect(const Settings& settings) {
  // Settings can also be filled in without SettingsFor, and front below needs at least one
  // address.
  if (settings.addrs.empty()) {
    return failed(errors::New("redis: no address configured (Redis.Addrs is empty)"));
  }
  ConnectionOptions connection{settings.password, settings.dial_timeout, settings.read_timeout,
                               settings.write_timeout};
  // Waiting for a free connection ends a little after a read would have.
  const auto pool_wait = settings.read_timeout + std::chrono::seconds(1);
  std::shared_ptr<Commands> client;
  if (settings.cluster) {
    ClusterOptions options;
    for (const std::string& address : settings.addrs) {
      auto endpoint = ParseAddress(address);
      // One malformed address fails the whole call, even when the other seeds are valid.
      if (!endpoint) return failed(std::move(endpoint.error()));
      options.seeds.push_back(*endpoint);
    }
    options.connection = connection;
    options.pool_size = settings.pool_size;
    options.pool_wait = pool_wait;
    client = std::make_shared<RedisClusterClient>(std::make_shared<ShardsPool>(options));
  } else {
    auto endpoint = ParseAddress(settings.addrs.front());
    if (!endpoint) return failed(std::move(endpoint.error()));
    client = std::make_shared<RedisClient>(
        std::make_shared<ConnectionPool>(*endpoint, connection, settings.pool_size, pool_wait));
  }
  // The clean-up takes its own copy of the pointer before the PING, so a failed PING still leaves
  // a way to close whatever was opened.
  RedisDB db{nullptr, closer(client), std::nullopt};
  if (auto pong = client->Ping(); !pong) {
    db.error = std::move(pong.error());
    return db;
  }
  db.client = std::move(client);
  return db;
}

RedisDB NewRedisDB(const config::Redis& cfg) {
  auto settings = SettingsFor(cfg);
  if (!settings) return failed(std::move(settings.error()));
  return Connect(*settings);
}

}  // namespace fennick::redisdb
