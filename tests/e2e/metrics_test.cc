// The metrics listener of the real service: what /metrics counts agrees with
// what the platform stub stored and the gateway simulator recorded, and
// /readyz follows the gateway going away and coming back.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "service/util/json/json.h"
#include "tests/support/metrics/scrape.h"
#include "tests/support/net/free_port.h"
#include "tests/support/service/service_run.h"

namespace fennick::testsupport {
namespace {

using json::Value;
using namespace std::chrono_literals;

constexpr int kSaving = 4;
constexpr int kFailing = 3;

// The gateway answers an empty activation after half a second, so a stopped
// and restarted gateway is noticed quickly.
const std::vector<std::string> kSimArgs = {"--max-long-poll-ms", "500"};

Value jobs() {
  Value list = Value::array();
  const Value config = Value{{"title", "Fill ${name}"}};
  for (int i = 0; i < kSaving; ++i) {
    list.push_back(MakeJob(100 + i, Value{{"config", *json::Marshal(config)}},
                           Value{{"#project", kProject}, {"name", "Alice"}}));
  }
  // No "config" header: failed at the first step, once (one retry left).
  for (int i = 0; i < kFailing; ++i) {
    Value job = MakeJob(200 + i, Value::object(), Value{{"#project", kProject}});
    job["retries"] = 1;
    list.push_back(job);
  }
  return list;
}

// The scrape once the service has counted every saved and failed job (the
// count follows the platform's answer and the FailJob reply by a moment).
std::string settledScrape(int port, double saved, double failed) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  std::string text;
  while (std::chrono::steady_clock::now() < end) {
    text = HttpGet(port, "/metrics").body;
    if (Sample(text, R"(fennick_jobs_finished_total{outcome="saved"})") == saved &&
        SumSamples(text, "fennick_jobs_finished_total", R"(outcome="failed")") == failed) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  return text;
}

void printLines(const std::string& text, const std::string& prefix) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(prefix)) std::cout << "[scrape] " << line << "\n";
  }
}

TEST(Metrics, CountsAgreeWithThePlatformAndTheGatewayAndReadinessFollowsTheGateway) {
  const int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  ServiceOptions options;
  options.jobs = jobs();
  options.sim_args = kSimArgs;
  options.metrics_address = "127.0.0.1:" + std::to_string(port);
  auto run = ServiceRun::Start(options);
  ASSERT_NE(run, nullptr);

  ASSERT_TRUE(run->WaitFor(kFailing, kSaving, 30s)) << run->Log();
  const std::string text = settledScrape(port, kSaving, kFailing);
  auto tasks = run->platform().Tasks();
  ASSERT_TRUE(tasks.has_value());
  const auto fails = run->FailJobs();

  EXPECT_EQ(Sample(text, R"(fennick_jobs_finished_total{outcome="saved"})"),
            static_cast<double>(tasks->size()))
      << text;
  EXPECT_EQ(SumSamples(text, "fennick_jobs_finished_total", R"(outcome="failed")"),
            static_cast<double>(fails.size()))
      << text;
  EXPECT_EQ(Sample(text, R"(fennick_jobs_finished_total{outcome="failed",step="config"})"),
            kFailing);
  EXPECT_EQ(Sample(text, R"(fennick_fail_job_requests_total{result="ok"})"),
            static_cast<double>(fails.size()));
  EXPECT_EQ(Sample(text, R"(fennick_jobs_activated_total{source="poll"})"), kSaving + kFailing);
  EXPECT_EQ(Sample(text, R"(fennick_job_duration_seconds_count{outcome="saved"})"), kSaving);
  // One lookup (GET) and one save (POST) per saved job, each with a token.
  EXPECT_EQ(SumSamples(text, "fennick_platform_requests_total", R"(method="GET")"), kSaving);
  EXPECT_EQ(Sample(text, R"(fennick_platform_requests_total{method="POST",status_class="2xx"})"),
            static_cast<double>(run->Saves().size()));
  EXPECT_EQ(SumSamples(text, "fennick_token_lookups_total"), 2 * kSaving);
  EXPECT_GE(Sample(text, R"(fennick_token_lookups_total{result="redis"})"), 1);
  EXPECT_EQ(Sample(text, R"(fennick_build_info{version="v3.0.1"})"), 1);
  EXPECT_GT(Sample(text, "fennick_process_resident_memory_bytes").value_or(0), 1e6);
  for (const char* prefix : {"fennick_jobs_", "fennick_activations_total",
                             "fennick_platform_requests_total{", "fennick_token_lookups_total",
                             "fennick_fail_job", "fennick_build_info", "fennick_process"}) {
    printLines(text, prefix);
  }

  EXPECT_EQ(HttpGet(port, "/healthz").status, 200);
  auto ready = AwaitStatus(port, "/readyz", 200, 20s);
  ASSERT_EQ(ready.status, 200) << ready.body;

  // The gateway goes away: not ready, still alive.
  ASSERT_TRUE(run->sim().Stop());
  ready = AwaitStatus(port, "/readyz", 503, 15s);
  std::cout << "[readyz] gateway stopped: " << ready.status << " " << ready.body;
  EXPECT_EQ(ready.status, 503);
  EXPECT_TRUE(ready.body.starts_with("gateway: ")) << ready.body;
  EXPECT_EQ(HttpGet(port, "/healthz").status, 200);
  EXPECT_GE(Sample(HttpGet(port, "/metrics").body, R"(fennick_activations_total{result="error"})"),
            3);

  // And comes back.
  GatewaySim::Options sim;
  sim.extra_args = kSimArgs;
  ASSERT_TRUE(run->sim().Restart(sim));
  ready = AwaitStatus(port, "/readyz", 200, 60s);
  std::cout << "[readyz] gateway restarted: " << ready.status << " " << ready.body;
  EXPECT_EQ(ready.status, 200) << ready.body;

  EXPECT_EQ(run->Terminate(), 0);
  EXPECT_EQ(HttpGet(port, "/healthz").status, 0) << "the listener ends with the service";
}

// The inodes of the TCP sockets in the listening state (IPv4 and IPv6).
std::set<std::string> listeningSockets() {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(ReadFile(table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A") inodes.insert(inode);
    }
  }
  return inodes;
}

// How many of `pid`'s open files are TCP sockets that listen.
int listeningSocketsOf(pid_t pid) {
  const std::set<std::string> listening = listeningSockets();
  int count = 0;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    // "socket:[12345]"
    if (!error && target.starts_with("socket:[") &&
        listening.contains(target.substr(8, target.size() - 9))) {
      ++count;
    }
  }
  return count;
}

// Without the setting the service listens on nothing; with it, on one port.
TEST(Metrics, NoListenerUnlessAnAddressIsSet) {
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "metrics on" : "metrics off");
    ServiceOptions options;
    options.jobs = jobs();
    options.sim_args = kSimArgs;
    if (on) options.metrics_address = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
    auto run = ServiceRun::Start(options);
    ASSERT_NE(run, nullptr);
    ASSERT_TRUE(run->WaitFor(kFailing, kSaving, 30s)) << run->Log();
    EXPECT_EQ(listeningSocketsOf(run->service().pid()), on ? 1 : 0);
    EXPECT_EQ(run->Terminate(), 0);
  }
}

}  // namespace
}  // namespace fennick::testsupport
