/*
 * Sets up a whole service run for a test: Redis holding the access tokens, a platform stub, a
 * gateway simulator and one or more service processes configured to use them. Start brings the
 * helpers up first because their addresses go into the configuration file written for each
 * process. services_ and log_paths_ are filled together and share an index, the instance number
 * that the accessors take. Tests then poll for results through WaitFor and end the processes
 * through Terminate or the destructor.
 */
#include "tests/support/service/service_run.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "service/util/json/json.h"
#include "tests/support/net/free_port.h"

namespace fennick::testsupport {

// The expiry is a Unix time in seconds: now at 1000 with a lifetime of 60 gives 1060. A negative
// lifetime yields a token that has already expired.
std::string TokenJson(const std::string& access_token, std::chrono::seconds lifetime) {
  const auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() +
                       lifetime.count();
  return *json::Marshal(json::Value{{"tokenType", "Bearer"},
                                    {"expiresAt", static_cast<std::int64_t>(expires)},
                                    {"accessToken", access_token}});
}

// The instance keys are derived from the job key, so a test can predict them: key 5 gives process
// instance 1005 and element instance 2005.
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
  run->dir_ = MakeTempDir("fennick-service");

  run->redis_ = RedisServer::Start({.password = kRedisPassword});
  if (!run->redis_) {
    // ADD_FAILURE marks the test as failed before the return destroys `run`, so the destructor
    // keeps the directory for inspection. The later failure exits work the same way.
    ADD_FAILURE() << "redis-server did not start";
    return nullptr;
  }
  run->redis_->Cli(
      {"HSET", "authToken", kProject, TokenJson(kAccessToken, options.token_lifetime)});
  // Written after the default token, so an entry for the same project field replaces it.
  for (const auto& [field, value] : options.stored_tokens) {
    run->redis_->Cli({"HSET", "authToken", field, value});
  }

  PlatformStub::Options platform;
  platform.seed = options.seed;
  // Must match the token stored in Redis above, here with its "Bearer " prefix.
  platform.tokens = {std::string("Bearer ") + kAccessToken};
  platform.faults = options.faults;
  run->platform_ = PlatformStub::Start(platform);
  if (!run->platform_) {
    ADD_FAILURE() << "platform stub did not start";
    return nullptr;
  }
  // Set before any service process exists, so the faults are in place for its first request.
  for (const json::Value& fault : options.control_faults) {
    if (auto set = run->platform_->SetFault(fault); !set) {
      ADD_FAILURE() << "platform fault not set: " << set.error().Message();
      return nullptr;
    }
  }

  GatewaySim::Options sim;
  sim.jobs_json = *json::Marshal(options.jobs);
  sim.extra_args = options.sim_args;
  run->sim_ = GatewaySim::Start(sim);
  if (!run->sim_) {
    ADD_FAILURE() << "gateway simulator did not start";
    return nullptr;
  }

  json::Value zeebe = {{"gatewayAddress", run->sim_->address()}, {"usePlaintextConnection", true}};
  if (options.zeebe_max_message_size != 0) {
    zeebe["maxMessageSize"] = options.zeebe_max_message_size;
  }
  // Applied last, so a test can override the address, the plaintext flag and the message size.
  for (const auto& [key, value] : options.zeebe_settings.items()) zeebe[key] = value;
  // For a refused connection the services get a port on which nothing is started here, while the
  // real server keeps running for the fixture's own use.
  const std::string redis_address = options.redis_refused
                                        ? "127.0.0.1:" + std::to_string(FreeLoopbackPort())
                                        : run->redis_->address();
  // At least one process starts even when 0 is asked for. The first has no suffix and the second
  // gets "-2", so the configuration and default log files of the instances do not collide.
  for (int instance = 0; instance < std::max(1, options.instances); ++instance) {
    const std::string suffix = instance == 0 ? "" : "-" + std::to_string(instance + 1);
    const std::string log_path = run->dir_ + "/log/fennick" + suffix + ".log";
    json::Value config = {
        {"runMode", "test"},
        {"printConfig", options.print_config},
        {"flowTypeName", kJobType},
        {"log",
         {{"level", options.log_level},
          {"format", options.log_format},
          {"output", options.log_output},
          {"outputFile", log_path}}},
        {"zeebe", zeebe},
        {"redis", {{"addrs", json::Value::array({redis_address})}, {"password", kRedisPassword}}},
        {"api",
         {{"schema", "http"},
          {"host", run->platform_->host()},
          {"timeout", options.api_timeout_seconds}}}};
    // Metrics listen on one address, so only the first process gets them.
    if (instance == 0 && !options.metrics_address.empty()) {
      config["metrics"] = {{"address", options.metrics_address}};
    }
    // A given section replaces the whole default section and is not merged into it; null removes
    // the section. A "log" section with just a level therefore loses the default output file.
    for (const auto& [section, value] : options.config_sections.items()) {
      if (value.is_null()) {
        config.erase(section);
      } else {
        config[section] = value;
      }
    }
    const std::string config_path = run->dir_ + "/config" + suffix + ".json";
    // The temporary stream is closed at the end of this statement, so the file is written out
    // before the process that reads it starts.
    std::ofstream(config_path) << *json::Marshal(config);

    Process::Options process;
    process.args = options.command_line ? options.command_line(config_path)
                                        : std::vector<std::string>{"--conf", config_path};
    process.env = options.env;
    process.stdout_reader_closed = options.stdout_reader_closed;
    process.pid_env = options.pid_env;
    // The simulator speaks plaintext; make sure no ZEEBE_* of the caller's
    // environment changes where the service connects.
    process.unset_env = {"ZEEBE_ADDRESS",   "ZEEBE_HOST",
                         "ZEEBE_PORT",      "ZEEBE_INSECURE_CONNECTION",
                         "ZEEBE_CLIENT_ID", "ZEEBE_CLIENT_SECRET"};
    auto service = Process::Start(FennickBinary(), process);
    if (!service) {
      ADD_FAILURE() << "fennick did not start";
      return nullptr;
    }
    run->services_.push_back(std::move(service));
    // Read back from the final configuration, since a test may have replaced or removed the log
    // section. An empty path is stored too, which keeps log_paths_ in step with services_.
    std::string log_file;
    if (auto log = config.find("log"); log != config.end() && log->is_object()) {
      auto file = log->find("outputFile");
      if (file != log->end() && file->is_string()) log_file = file->get<std::string>();
    }
    run->log_paths_.push_back(log_file);
  }
  return run;
}

// The processes go first, so none of them still writes into the directory when it is removed.
ServiceRun::~ServiceRun() {
  services_.clear();
  if (dir_.empty()) return;
  if (::testing::Test::HasFailure()) {
    std::cerr << "service run files kept in " << dir_ << "\n";
  } else {
    std::filesystem::remove_all(dir_);
  }
}

std::string ServiceRun::Log(int instance) const {
  const std::string& path = log_paths_[instance];
  return path.empty() ? "" : ReadFile(path);
}

// The kernel reports the peak in kB, as in "VmHWM:   5120 kB"; stol skips the leading blanks and
// stops at the unit, giving 5120. Returns -1 when there is no such line, for instance after the
// process has ended.
long ServiceRun::PeakResidentKiB(int instance) const {
  std::istringstream status(
      ReadFile("/proc/" + std::to_string(services_[instance]->pid()) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

std::vector<json::Value> ServiceRun::Saves() const {
  return platform_->Requests("POST", "/flow/flowTask");
}

// Both counts are minimums over the whole run, so extra requests also satisfy them. The check
// comes before the deadline test, so a zero timeout still looks once.
bool ServiceRun::WaitFor(std::size_t fails, std::size_t saves,
                         std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (FailJobs().size() >= fails && Saves().size() >= saves) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Looks at the first instance alone. -1 stands for both a process still running and one ended by a
// signal.
int ServiceRun::WaitForExit(std::chrono::milliseconds timeout) {
  auto status = services_.front()->Wait(timeout);
  if (!status) return -1;
  return ExitCode(*status);
}

// All processes are signalled before the first wait, so they shut down side by side; the timeout
// applies to each wait separately. The result is the first instance's exit code unless some
// instance did not exit normally in time: codes 0 and 3 give 0, while 0 and -1 give -1.
int ServiceRun::Terminate(std::chrono::milliseconds timeout) {
  for (auto& service : services_) service->Signal(SIGTERM);
  int first = -1;
  for (std::size_t i = 0; i < services_.size(); ++i) {
    auto status = services_[i]->Wait(timeout);
    const int code = status ? ExitCode(*status) : -1;
    if (i == 0) first = code;
    if (code == -1) first = -1;
  }
  return first;
}

}  // namespace fennick::testsupport
