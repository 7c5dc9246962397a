// Requests per second of the flow task handler's two platform calls (look up a
// task by job key, then save it) from 4 threads against a local HTTP server,
// with the client's keep-alive connection reuse switched on and off.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "service/api/platform_client.h"
#include "service/config/config.h"
#include "service/init/redisdb/redisdb.h"
#include "service/util/json/json.h"
#include "tests/support/redis/redis_server.h"

namespace fennick::api {

struct Platform {
  std::unique_ptr<testsupport::RedisServer> redis_server;
  redisdb::RedisDB redis;
  httplib::Server http;
  std::thread http_thread;
  int port = 0;
  std::shared_ptr<Client> clients[2];  // [0] new connection per request, [1] reused
  bool ready = false;
};

Platform& SharedPlatform() {
  static Platform* platform = [] {
    auto* p = new Platform();
    p->redis_server = testsupport::RedisServer::Start();
    if (p->redis_server == nullptr) return p;
    const auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count() +
                         3600;
    p->redis_server->Cli({"HSET", "authToken", "bench",
                          R"({"tokenType":"Bearer","accessToken":"t","expiresAt":)" +
                              std::to_string(expires) + "}"});
    config::Redis cfg;
    cfg.Addrs = {p->redis_server->address()};
    p->redis = redisdb::NewRedisDB(cfg);
    if (p->redis.error) return p;

    p->http.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("flow task not found", "text/plain");
    });
    p->http.Post(".*", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "application/json");
    });
    p->http.set_keep_alive_max_count(1000000);
    // The server writes head and body separately; without TCP_NODELAY a reused
    // connection would wait for the client's delayed ACK on every reply.
    p->http.set_tcp_nodelay(true);
    p->port = p->http.bind_to_any_port("127.0.0.1");
    if (p->port <= 0) return p;
    p->http_thread = std::thread([p] { p->http.listen_after_bind(); });
    for (int i = 0; i < 500 && !p->http.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Config api_cfg;
    api_cfg.Host = "127.0.0.1:" + std::to_string(p->port);
    p->clients[0] = NewClient(p->redis.client, api_cfg, {.reuse_connections = false});
    p->clients[1] = NewClient(p->redis.client, api_cfg, {.reuse_connections = true});
    p->ready = true;
    return p;
  }();
  return *platform;
}

namespace {

void BM_FindAndSaveFlowTask(benchmark::State& state) {
  Platform& platform = SharedPlatform();
  if (!platform.ready) {
    state.SkipWithError("redis-server or the HTTP server could not be started");
    return;
  }
  Client& client = *platform.clients[state.range(0)];
  const json::Value record = {{"type", "fillin"}, {"status", "pending"}, {"jobKey", 1}};
  std::int64_t key = state.thread_index() * 1'000'000'000LL;
  for (auto _ : state) {
    const std::string id = std::to_string(++key);
    Headers find_headers = {{"x-request-project", "bench"}};
    json::Value existing = json::Value::object();
    auto found = client.FindFlowTaskById(find_headers, id, &existing);
    if (found.status_code != 404) {
      state.SkipWithError(("lookup did not answer 404: " + std::to_string(found.status_code) + " " +
                           (found.error ? found.error->Message() : std::string()))
                              .c_str());
      break;
    }
    Headers save_headers = {{"x-request-project", "bench"}};
    if (!client.SaveFlowTask(save_headers, record, &existing)) {
      state.SkipWithError("save failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) == 1 ? "reused connections" : "new connection per request");
}

BENCHMARK(BM_FindAndSaveFlowTask)
    ->ArgName("reuse")
    ->Arg(0)
    ->Arg(1)
    ->Threads(4)
    ->UseRealTime()
    ->MinTime(2.0);

// CPU per save (POST) on one thread over a reused connection: the process's
// CPU time (client and in-process server) per iteration, and the client
// thread's own in the counter client_cpu_us. A save is put on the wire at most
// once per exchange; this shows what that guard costs.
void BM_SaveFlowTaskCpu(benchmark::State& state) {
  Platform& platform = SharedPlatform();
  if (!platform.ready) {
    state.SkipWithError("redis-server or the HTTP server could not be started");
    return;
  }
  Client& client = *platform.clients[1];
  const json::Value record = {{"type", "fillin"}, {"status", "pending"}, {"jobKey", 1}};
  const auto thread_cpu = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
  };
  const double start = thread_cpu();
  for (auto _ : state) {
    Headers headers = {{"x-request-project", "bench"}};
    json::Value result;
    if (!client.SaveFlowTask(headers, record, &result)) {
      state.SkipWithError("save failed");
      break;
    }
  }
  state.counters["client_cpu_us"] =
      benchmark::Counter(thread_cpu() - start, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_SaveFlowTaskCpu)->Iterations(3000)->Repetitions(3)->MeasureProcessCPUTime();

}  // namespace
}  // namespace fennick::api

int main(int argc, char** argv) {
  // The Redis server dies with the thread that starts it: start it on the main
  // thread, not on a benchmark thread.
  fennick::api::SharedPlatform();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
