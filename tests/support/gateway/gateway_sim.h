// The gateway simulator (tools/gateway-sim) as a test fixture: starts the
// binary on a free loopback port with a jobs file, waits until it listens,
// reads the JSON lines it records for every call, and stops it.
//
// The process is started with fork/exec and dies with the thread that started
// it, so a crashed test leaves no simulator behind. Its directory (jobs file,
// record, port file, output) is removed when the object is destroyed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/errors/errors.h"
#include "service/util/json/value.h"

namespace fennick::testsupport {

class GatewaySim {
 public:
  struct Options {
    // The jobs as JSON (an array of jobs, see --jobs); empty: no jobs.
    std::string jobs_json;
    // Further flags, e.g. {"--max-long-poll-ms", "300"} or
    // {"--activate-error", "RESOURCE_EXHAUSTED"}.
    std::vector<std::string> extra_args;
  };

  // Starts the simulator and waits (at most 10 s) until it listens. Returns null
  // when it could not be started; the reason is written to standard error.
  static std::unique_ptr<GatewaySim> Start(Options options);
  static std::unique_ptr<GatewaySim> Start() { return Start(Options()); }

  // The path of the simulator binary: $FENNICK_BUILD_DIR/tools/gateway-sim/gateway-sim.
  static std::string BinaryPath();

  ~GatewaySim();
  GatewaySim(const GatewaySim&) = delete;
  GatewaySim& operator=(const GatewaySim&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string address() const;
  const std::string& dir() const { return dir_; }
  bool running() const { return pid_ > 0; }

  // Every line recorded so far, parsed, in order. Integers stay exact.
  std::vector<json::Value> Records() const;
  // Only the records whose "event" is `event` ("ActivateJobs", "ActivateJobsEnd",
  // "StreamActivatedJobs", "StreamJob", "StreamActivatedJobsEnd", "FailJob",
  // "Summary").
  std::vector<json::Value> Records(const std::string& event) const;
  // Polls the records until `done` holds or `timeout` passes; returns the last
  // records seen and whether `done` held.
  bool WaitForRecords(const std::function<bool(const std::vector<json::Value>&)>& done,
                      std::chrono::milliseconds timeout,
                      std::vector<json::Value>* seen = nullptr) const;

  // Ends the job streams open now: normally, or `with_error` (UNAVAILABLE).
  void EndStreams(bool with_error);
  // Stops the simulator (SIGTERM, SIGKILL after 5 s) and waits for it.
  errors::Status Stop();
  // Starts the simulator again on the same port and directory with `options`
  // (jobs and flags of the new life; the simulator keeps no job state of its
  // own), stopping it first if it runs. New records are appended to the same
  // record, after the "Summary" line of the previous life.
  errors::Status Restart(Options options);
  // What the simulator wrote on standard output (its listening and summary lines).
  std::string Output() const;

 private:
  GatewaySim() = default;
  // Starts the binary on `port_` (0: a free one) and waits until it listens;
  // returns an error text, empty on success.
  std::string launch(const Options& options);

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace fennick::testsupport
