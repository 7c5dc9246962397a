// Helpers shared by the Redis client tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "service/init/redisdb/redisdb.h"

namespace fennick::redisdb {

// Settings for `addrs` with test-sized pools and time-outs.
inline Settings TestSettings(std::vector<std::string> addrs, bool cluster,
                             std::string password = "", int pool_size = 4) {
  Settings settings;
  settings.cluster = cluster;
  settings.addrs = std::move(addrs);
  settings.password = std::move(password);
  settings.pool_size = pool_size;
  settings.dial_timeout = std::chrono::seconds(2);
  settings.read_timeout = std::chrono::seconds(2);
  settings.write_timeout = std::chrono::seconds(2);
  return settings;
}

// Connects, failing the test when the client cannot be made. The returned
// object closes the client when destroyed.
struct Connected {
  RedisDB db;
  ~Connected() {
    if (db.cleanup && db.client) db.cleanup();
  }
  Client* operator->() const { return db.client.get(); }
  Client& operator*() const { return *db.client; }
};

inline std::unique_ptr<Connected> MustConnect(const Settings& settings) {
  auto connected = std::make_unique<Connected>();
  connected->db = Connect(settings);
  if (connected->db.error) {
    ADD_FAILURE() << "Connect: " << connected->db.error->Message();
    return nullptr;
  }
  return connected;
}

}  // namespace fennick::redisdb
