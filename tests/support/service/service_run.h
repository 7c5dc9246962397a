// Runs the real fennick binary against a real redis-server (holding the
// "authToken" hash), the gateway simulator and the platform stub, all on free
// loopback ports, and reads back what the simulator and the stub recorded. The
// one fixture of every test that starts the whole service (the end-to-end tests
// and the process tests of the command line, signals and systemd).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/util/json/value.h"
#include "tests/support/gateway/gateway_sim.h"
#include "tests/support/platform/platform_stub.h"
#include "tests/support/process/process.h"
#include "tests/support/redis/redis_server.h"

namespace fennick::testsupport {

inline constexpr char kProject[] = "p1";
inline constexpr char kAccessToken[] = "e2e-access-token-7f3a";
inline constexpr char kRedisPassword[] = "e2e-redis-password-91c2";
inline constexpr char kJobType[] = "userFillin";

struct ServiceOptions {
  json::Value jobs = json::Value::array();   // the simulator's jobs
  std::vector<std::string> sim_args{};       // further simulator flags
  json::Value seed = json::Value::object();  // the platform stub's records
  std::vector<json::Value> faults{};         // platform faults from the start
  // Platform faults set through the stub's control endpoint before the service
  // starts: for bodies too large for a command line.
  std::vector<json::Value> control_faults{};
  std::string log_format = "text";
  int log_level = 5;
  std::string log_output = "file";  // "file", "stdout" or "stderr"
  int api_timeout_seconds = 5;
  bool print_config = false;
  // Life of the stored token; at most 5 s makes the service read Redis on every call.
  std::chrono::seconds token_lifetime{3600};
  // Further fields of the "authToken" hash, stored as given.
  std::map<std::string, std::string> stored_tokens{};
  std::map<std::string, std::string> env{};  // further environment of the service
  // fennick processes started on the same servers, each with its own log file.
  int instances = 1;
  // "metrics.address" of the service; empty: no metrics section (off).
  std::string metrics_address{};
  std::int64_t zeebe_max_message_size = 0;  // zeebe.maxMessageSize; 0: the key is left out
  // Further keys of the "zeebe" section, e.g. {"dependencyRetryBackOff", 2500}.
  json::Value zeebe_settings = json::Value::object();
  // The service's standard output is a pipe nobody reads (see log_output "stdout").
  bool stdout_reader_closed = false;
  // The configuration names a Redis port nothing listens on (the server still
  // runs, holding the tokens).
  bool redis_refused = false;
  // Top-level sections of the configuration that replace the fixture's own
  // (e.g. {"log", {{"level", 4}, {"output", "stderr"}}}); a null member leaves
  // that section out, so the service's defaults apply. Every process gets them
  // as given.
  json::Value config_sections = json::Value::object();
  // The service's command line after the program name, made from the path of
  // its configuration file; empty: --conf <file>.
  std::function<std::vector<std::string>(const std::string& config_path)> command_line{};
  // Names a variable set to each process's own pid (e.g. WATCHDOG_PID).
  std::string pid_env{};
};

class ServiceRun {
 public:
  // Starts the three servers and the service. Fails the calling test (and
  // returns null) when something cannot be started.
  static std::unique_ptr<ServiceRun> Start(ServiceOptions options);

  // Stops the processes and removes the run's directory (kept when the test
  // has failed, for a look at the configuration and the logs).
  ~ServiceRun();
  ServiceRun(const ServiceRun&) = delete;
  ServiceRun& operator=(const ServiceRun&) = delete;

  RedisServer& redis() { return *redis_; }
  GatewaySim& sim() { return *sim_; }
  PlatformStub& platform() { return *platform_; }
  // The first fennick process, or the one of `instance` (from 0).
  Process& service(int instance = 0) { return *services_[instance]; }
  int instances() const { return static_cast<int>(services_.size()); }
  // The log file the configuration names (empty when its log section names none).
  const std::string& log_path() const { return log_paths_.front(); }
  // The log of the first process, or of `instance`.
  std::string Log(int instance = 0) const;
  // The peak resident set of a running process (VmHWM) in KiB, or -1.
  long PeakResidentKiB(int instance = 0) const;

  // The simulator's FailJob records.
  std::vector<json::Value> FailJobs() const { return sim_->Records("FailJob"); }
  // The platform's saves (POST flow/flowTask).
  std::vector<json::Value> Saves() const;
  // Waits until the simulator recorded `fails` FailJob commands and the platform
  // `saves` saves; true when both were reached within `timeout`.
  bool WaitFor(std::size_t fails, std::size_t saves, std::chrono::milliseconds timeout) const;

  // SIGTERM to every process, then the first one's exit code (-1 when a process
  // did not exit normally or in time).
  int Terminate(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The exit code of the first process once it ends by itself (-1 as for Terminate).
  int WaitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  ServiceRun() = default;

  std::unique_ptr<RedisServer> redis_;
  std::unique_ptr<GatewaySim> sim_;
  std::unique_ptr<PlatformStub> platform_;
  std::vector<std::unique_ptr<Process>> services_;
  std::string dir_;
  std::vector<std::string> log_paths_;
};

// A job of the configured type with the given key, headers and variables.
json::Value MakeJob(std::int64_t key, const json::Value& custom_headers,
                    const json::Value& variables, const std::string& bpmn_process_id = "proc");

// The stored token of `project` as the "authToken" hash holds it, expiring
// `lifetime` from now.
std::string TokenJson(const std::string& access_token,
                      std::chrono::seconds lifetime = std::chrono::seconds(3600));

}  // namespace fennick::testsupport
