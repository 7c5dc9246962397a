/*
 * Writes the config.yaml a process test starts the service with, pointing it at a Redis server and
 * a gateway simulator shared by the whole test process. The first call starts both servers and
 * later calls reuse them, so a start that failed is remembered and not tried again.
 */
#include "tests/cmd/fennick/service_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "tests/support/gateway/gateway_sim.h"
#include "tests/support/redis/redis_server.h"

namespace fennick::testsupport {
namespace {

struct Servers {
  std::unique_ptr<RedisServer> redis = RedisServer::Start();
  std::unique_ptr<GatewaySim> gateway = GatewaySim::Start();
};

const Servers& servers() {
  static const Servers started;  // stopped when the test process exits
  return started;
}

}  // namespace

std::string WriteServiceConfig(const std::string& dir, const std::string& extra,
                               const std::string& redis_address) {
  const Servers& s = servers();
  // Both servers must be up even when `redis_address` replaces the shared Redis. Returning here
  // leaves no file behind.
  if (!s.redis || !s.gateway) {
    ADD_FAILURE() << "the Redis server or the gateway simulator could not be started";
    return {};
  }
  const std::string path = dir + "/config.yaml";
  // The stream is a temporary, so the file is flushed and closed before the path is returned.
  std::ofstream(path) << "runmode: test\n"
                         "flowtypename: fennick-user-fillin\n"
                         "zeebe:\n"
                         "  gatewayaddress: "
                      << s.gateway->address()
                      << "\n"
                         "  useplaintextconnection: true\n"
                         "redis:\n"
                         "  addrs: "
                      << (redis_address.empty() ? s.redis->address() : redis_address)
                      << "\n"
                         "api:\n"
                         "  schema: http\n"
                         "  host: 127.0.0.1:9\n"
                      << extra;
  return path;
}

}  // namespace fennick::testsupport
