// The simulator's jobs: activatable, activated until their deadline, or failed
// without retries (an incident). Activation can wait for jobs (long polling).
// Jobs can become ready over time (an arrival rate), and while a job stream of
// a type is open, every job of that type that becomes ready from then on is
// pushed to a stream instead of waiting for an activation call, as the engine
// does; jobs ready before the stream opened are left to activation calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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

// An activated job and when it became ready (ms since the epoch).
struct Handed {
  gateway_protocol::ActivatedJob job;
  std::int64_t ready_at_ms = 0;
};

// The tenant of jobs and requests that name none.
inline constexpr const char* kDefaultTenant = "<default>";

struct Counters {
  std::int64_t activated = 0;  // jobs handed out, counting re-activations
  std::int64_t streamed = 0;   // of those, pushed over a stream
  std::int64_t failed = 0;     // accepted fail commands
  std::int64_t incidents = 0;  // jobs failed with no retries left
};

// Who asks for jobs: the type, the worker name recorded on them, the job
// timeout, and the tenants (checked only with multi-tenancy on; empty means the
// default tenant).
struct Claim {
  std::string type;
  std::string worker;
  std::chrono::milliseconds timeout{0};
  std::vector<std::string> tenants;
};

class JobStore {
 public:
  // With `multi_tenancy`, a job is handed only to a request naming its tenant.
  explicit JobStore(std::vector<gateway_protocol::ActivatedJob> jobs, bool multi_tenancy = false);

  // When arrivals begin.
  enum class ArrivalsFrom { kNow, kFirstStream, kFirstCall };
  // Makes the jobs become ready one after the other at `per_second`, from now,
  // from the first stream's opening, or from the first activation call or
  // stream, whichever comes first. Call before serving.
  void ScheduleArrivals(double per_second, ArrivalsFrom from);

  // Activates up to `max` jobs for `claim`. When none is ready it waits until
  // one is, `hold_until` passes, `cancelled()` turns true or the store is shut
  // down; then it may return nothing.
  std::vector<Handed> Activate(const Claim& claim, int max, Clock::time_point hold_until,
                               const std::function<bool()>& cancelled);

  // A stream of `type` opens or closes. While at least one is open, jobs of the
  // type that become ready are kept for NextPushed.
  void OpenStream(const std::string& type);
  void CloseStream(const std::string& type);
  // Waits for the next job to push for `claim` and activates it; nothing once
  // `cancelled()` turns true or the store is shut down.
  std::optional<Handed> NextPushed(const Claim& claim, const std::function<bool()>& cancelled);
  // A pushed job that could not be written to its stream is activatable again.
  void Yield(std::int64_t key);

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
  // True when `entry` is ready now for `claim`, on the side `for_streams` says:
  // a job that became ready while a stream of its type has been open (since
  // `streams_since`) is for streams, any other for activation calls; mu_ held.
  bool takes(const Entry& entry, const Claim& claim, Clock::time_point now,
             std::optional<Clock::time_point> streams_since, bool for_streams) const;
  // Since when streams of `type` have been open without a break; mu_ held.
  std::optional<Clock::time_point> streamsSince(const std::string& type) const;
  Handed activate(Entry& entry, const Claim& claim, Clock::time_point now);
  // The next time a job of `claim` becomes ready on the side `for_streams`
  // says; mu_ held.
  Clock::time_point nextReady(const Claim& claim, bool for_streams) const;

  const bool multi_tenancy_;
  const Clock::time_point started_ = Clock::now();
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool shutdown_ = false;
  std::map<std::int64_t, Entry> jobs_;  // in key order: activation order
  Counters counters_;
  // Per type: the open streams and since when at least one has been open.
  struct Streams {
    int open = 0;
    Clock::time_point since;
  };
  std::map<std::string, Streams> streams_;
  // Makes the jobs become ready from `now` on at `per_second`; mu_ held.
  void scheduleArrivals(double per_second, Clock::time_point now);
  // Arrivals waiting for their start: their rate, and whether an activation
  // call starts them too.
  std::optional<double> pending_rate_;
  bool pending_on_call_ = false;
};

}  // namespace fennick::gateway_sim
