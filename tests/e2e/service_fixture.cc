/*
 * Starts the service as a real process for an end-to-end test, against a Redis server, a platform
 * stub and a gateway simulator begun just for it. Start brings the three helpers up first, because
 * their addresses go into the configuration file that the process reads, and it fills them with
 * tokens, faults and jobs before the service can ask for anything. The tests then poll what the
 * platform and the gateway recorded, and end the process through Terminate or WaitForExit. A
 * helper that fails to start is reported as a test failure and yields null, so callers check the
 * pointer before using it.
 */
#include "tests/e2e/service_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "service/util/json/json.h"
#include "tests/support/net/free_port.h"

namespace fennick::e2e {
namespace {}  // namespace

// The expiry is an absolute time in Unix seconds: a lifetime of 3600 at 1700000000 gives
// 1700003600. A negative lifetime makes a token that has already expired.
std::string TokenJson(const std::string& access_token, std::chrono::seconds lifetime) {
  const auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() +
                       lifetime.count();
  return *json::Marshal(json::Value{{"tokenType", "Bearer"},
                                    {"expiresAt", static_cast<std::int64_t>(expires)},
                                    {"accessToken", access_token}});
}

// The instance keys are derived from the job key, so different jobs get different ones: key 301
// gives process instance 1301 and element instance 2301. Each job starts with three retries unless
// the caller changes the returned value.
json::Value MakeJob(std::int64_t key, const json::Value& custom_headers,
                    const json::Value& variables, const std::string& bpmn_process_id) {
  return json::Value{{"key", key},
                     {"type", kJobType},
                     {"processInstanceKey", key + 1000},
                     {"bpmnProcessId", bpmn_process_id},
                     {"processDefinitionVersion", 1},
                     {"processDefinitionKey", 77},
                     {"elementId", "fillin_1"},
                     {"elementInstanceKey", key + 2000},
                     {"retries", 3},
                     {"customHeaders", custom_headers},
                     {"variables", variables}};
}

std::unique_ptr<ServiceRun> ServiceRun::Start(ServiceOptions options) {
  auto run = std::unique_ptr<ServiceRun>(new ServiceRun());
  run->dir_ = testsupport::MakeTempDir("fennick-e2e");

  run->redis_ = testsupport::RedisServer::Start({.password = kRedisPassword});
  if (!run->redis_) {
    ADD_FAILURE() << "redis-server did not start";
    return nullptr;
  }
  run->redis_->Cli(
      {"HSET", "authToken", kProject, TokenJson(kAccessToken, options.token_lifetime)});
  // Written after the default token, so an entry for kProject replaces it: HSET overwrites a field
  // that exists.
  for (const auto& [field, value] : options.stored_tokens) {
    run->redis_->Cli({"HSET", "authToken", field, value});
  }

  testsupport::PlatformStub::Options platform;
  platform.seed = options.seed;
  // Must be the token stored in Redis above, here with its scheme in front.
  platform.tokens = {std::string("Bearer ") + kAccessToken};
  platform.faults = options.faults;
  run->platform_ = testsupport::PlatformStub::Start(platform);
  if (!run->platform_) {
    ADD_FAILURE() << "platform stub did not start";
    return nullptr;
  }
  // Unlike options.faults, these are set on the running stub. One that is refused ends the start,
  // so no test runs without the fault it relies on.
  for (const json::Value& fault : options.control_faults) {
    if (auto set = run->platform_->SetFault(fault); !set) {
      ADD_FAILURE() << "platform fault not set: " << set.error().Message();
      return nullptr;
    }
  }

  testsupport::GatewaySim::Options sim;
  sim.jobs_json = *json::Marshal(options.jobs);
  sim.extra_args = options.sim_args;
  run->sim_ = testsupport::GatewaySim::Start(sim);
  if (!run->sim_) {
    ADD_FAILURE() << "gateway simulator did not start";
    return nullptr;
  }

  run->log_path_ = run->dir_ + "/log/fennick.log";
  json::Value zeebe = {{"gatewayAddress", run->sim_->address()}, {"usePlaintextConnection", true}};
  // Zero leaves the key out of the file altogether, rather than writing a limit of 0.
  if (options.zeebe_max_message_size != 0) {
    zeebe["maxMessageSize"] = options.zeebe_max_message_size;
  }
  // For a refused connection the service is given another loopback port, while the real server
  // stays up with its tokens.
  const std::string redis_address =
      options.redis_refused ? "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort())
                            : run->redis_->address();
  const json::Value config = {
      {"runMode", "test"},
      {"printConfig", options.print_config},
      {"flowTypeName", kJobType},
      {"log",
       {{"level", options.log_level},
        {"format", options.log_format},
        {"output", options.log_output},
        {"outputFile", run->log_path_}}},
      {"zeebe", zeebe},
      {"redis", {{"addrs", json::Value::array({redis_address})}, {"password", kRedisPassword}}},
      {"api",
       {{"schema", "http"},
        {"host", run->platform_->host()},
        {"timeout", options.api_timeout_seconds}}}};
  const std::string config_path = run->dir_ + "/config.json";
  // The temporary stream closes at the end of this statement, so the whole file is on disk before
  // the process starts.
  std::ofstream(config_path) << *json::Marshal(config);

  testsupport::Process::Options process;
  process.args = {"--conf", config_path};
  process.env = options.env;
  process.stdout_reader_closed = options.stdout_reader_closed;
  // The simulator speaks plaintext; make sure no ZEEBE_* of the caller's
  // environment changes where the service connects.
  process.unset_env = {"ZEEBE_ADDRESS",   "ZEEBE_HOST",
                       "ZEEBE_PORT",      "ZEEBE_INSECURE_CONNECTION",
                       "ZEEBE_CLIENT_ID", "ZEEBE_CLIENT_SECRET"};
  run->service_ = testsupport::Process::Start(testsupport::FennickBinary(), process);
  if (!run->service_) {
    ADD_FAILURE() << "fennick did not start";
    return nullptr;
  }
  return run;
}

std::string ServiceRun::Log() const { return testsupport::ReadFile(log_path_); }

std::vector<json::Value> ServiceRun::Saves() const {
  return platform_->Requests("POST", "/flow/flowTask");
}

// The counts are minimums taken since the start, so a test that needs exact numbers compares them
// afterwards. The condition is checked before the deadline, so even a zero timeout looks once.
bool ServiceRun::WaitFor(std::size_t fails, std::size_t saves,
                         std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (FailJobs().size() >= fails && Saves().size() >= saves) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Sends no signal: it is for a service expected to end by itself. -1 means it was still running at
// the timeout.
int ServiceRun::WaitForExit(std::chrono::milliseconds timeout) {
  auto status = service_->Wait(timeout);
  if (!status) return -1;
  return testsupport::ExitCode(*status);
}

// The kernel's high-water mark, read while the process runs, since an exited one no longer has the
// line. From "VmHWM:   20480 kB" the first six characters are dropped, and stol skips the blanks
// and stops at the unit, giving 20480. Without the line the result is -1.
long ServiceRun::PeakResidentKiB() const {
  std::istringstream status(
      testsupport::ReadFile("/proc/" + std::to_string(service_->pid()) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

int ServiceRun::Terminate(std::chrono::milliseconds timeout) {
  service_->Signal(SIGTERM);
  auto status = service_->Wait(timeout);
  if (!status) return -1;
  return testsupport::ExitCode(*status);
}

}  // namespace fennick::e2e
