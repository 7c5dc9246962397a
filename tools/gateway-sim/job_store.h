// The simulator's jobs: activatable, activated until their deadline, or failed
// without retries (an incident). Activation can wait for jobs (long polling).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway.pb.h"

namespace fennick::gateway_sim {

using Json = nlohmann::json;
using Clock = std::chrono::system_clock;

// Keys given to jobs that do not name one, in the style of engine keys.
inline constexpr std::int64_t kFirstKey = 2251799813685249;

// Reads jobs from a JSON array (or an object with a "jobs" array). Members use
// the protocol's names; "customHeaders" and "variables" may be objects or JSON
// texts; "retries" defaults to 3; a missing "key" gets kFirstKey + index.
// Returns false and sets `error` on malformed input.
bool ParseJobs(const Json& document, std::vector<gateway_protocol::ActivatedJob>& jobs,
               std::string& error);
// `count` copies of `tmpl` with consecutive keys from its key (or kFirstKey).
std::vector<gateway_protocol::ActivatedJob> GenerateJobs(const gateway_protocol::ActivatedJob& tmpl,
                                                         int count);

struct FailResult {
  bool ok = false;
  int code = 0;  // a grpc::StatusCode when not ok
  std::string message;
  bool incident = false;
};

struct Counters {
  std::int64_t activated = 0;  // jobs handed out, counting re-activations
  std::int64_t failed = 0;     // accepted fail commands
  std::int64_t incidents = 0;  // jobs failed with no retries left
};

class JobStore {
 public:
  explicit JobStore(std::vector<gateway_protocol::ActivatedJob> jobs);

  // Activates up to `max` jobs of `type` for `worker` with `timeout`. When none
  // is ready it waits until one is, `hold_until` passes, `cancelled()` turns
  // true or the store is shut down; then it may return nothing.
  std::vector<gateway_protocol::ActivatedJob> Activate(const std::string& type,
                                                       const std::string& worker,
                                                       std::chrono::milliseconds timeout, int max,
                                                       Clock::time_point hold_until,
                                                       const std::function<bool()>& cancelled);

  // Fails a job: with retries left it becomes activatable again after
  // `retry_back_off`; with none it raises an incident and is never handed out again.
  FailResult Fail(std::int64_t key, std::int32_t retries, std::chrono::milliseconds retry_back_off);

  // Wakes every waiting activation; later ones do not wait.
  void Shutdown();
  Counters counters() const;

 private:
  enum class State { kActivatable, kActivated, kIncident };
  struct Entry {
    gateway_protocol::ActivatedJob job;
    State state = State::kActivatable;
    Clock::time_point available_at{};  // activatable from then on (timeout or back-off)
  };
  bool ready(const Entry& entry, const std::string& type, Clock::time_point now) const;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool shutdown_ = false;
  std::map<std::int64_t, Entry> jobs_;  // in key order: activation order
  Counters counters_;
};

}  // namespace fennick::gateway_sim
