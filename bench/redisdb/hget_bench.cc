// HGET of a token through the client against a local redis-server, the call the
// API client makes for every job. Run with 1 and 4 threads sharing one client.
// FENNICK_REDIS_ADDR ("127.0.0.1:port") points it at a running server, so that
// redis-benchmark can be measured on the same one; otherwise it starts its own.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "service/init/redisdb/redisdb.h"
#include "tests/support/redis/redis_server.h"

namespace fennick::redisdb {
namespace {

struct Environment {
  std::unique_ptr<testsupport::RedisServer> server;
  RedisDB db;
};

Environment* environment = nullptr;

void HGetToken(benchmark::State& state) {
  Client& client = *environment->db.client;
  for (auto _ : state) {
    auto token = client.HGet("authToken", "p1");
    if (!token) {
      state.SkipWithError(token.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(token);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(HGetToken)->Threads(1)->Threads(4)->UseRealTime();

void HGetMissingField(benchmark::State& state) {
  Client& client = *environment->db.client;
  for (auto _ : state) {
    auto token = client.HGet("authToken", "no-such-project");
    benchmark::DoNotOptimize(token);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(HGetMissingField)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace fennick::redisdb

int main(int argc, char** argv) {
  using namespace fennick;
  benchmark::Initialize(&argc, argv);
  redisdb::Environment env;
  config::Redis cfg;
  if (const char* address = std::getenv("FENNICK_REDIS_ADDR")) {
    cfg.Addrs = {address};
  } else {
    env.server = testsupport::RedisServer::Start();
    if (!env.server) return 1;
    cfg.Addrs = {env.server->address()};
  }
  env.db = redisdb::NewRedisDB(cfg);
  if (env.db.error) {
    std::fprintf(stderr, "NewRedisDB: %s\n", env.db.error->Message().c_str());
    return 1;
  }
  if (!env.db.client->HSet("authToken", {{"p1", R"({"token":"0123456789abcdef","expire":1})"}})) {
    return 1;
  }
  redisdb::environment = &env;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  env.db.cleanup();
  return 0;
}
