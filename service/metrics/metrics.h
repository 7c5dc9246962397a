// The service's measurements: the calls that the job worker, the flow pipeline
// and the platform API client make as jobs pass through them. They go to one
// process-wide recorder that exists only while the metrics listener runs
// (server.h). Without it every call here is a single atomic load and a branch:
// no clock is read, nothing is counted. Safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fennick::metrics {

class Recorder;

namespace detail {
// The running recorder, or null while metrics are off. A recorder that was
// running is never freed, so a pointer read here stays valid.
extern std::atomic<Recorder*> active;
inline Recorder* Active() { return active.load(std::memory_order_acquire); }
}  // namespace detail

// How one job's handling ended.
enum class Outcome {
  kSaved,     // a task was saved
  kExists,    // the task existed already; nothing was saved
  kFailed,    // the job was failed (see JobFailed)
  kLeftAlone  // past its deadline: left to the engine
};

// Where the platform's access token of a request came from.
enum class TokenSource { kCache, kRedis, kError };

// Reads the clock only while metrics are on.
class Stopwatch {
 public:
  Stopwatch()
      : start_(detail::Active() != nullptr ? std::chrono::steady_clock::now()
                                           : std::chrono::steady_clock::time_point{}) {}
  // The time since construction; zero when the clock was not read.
  std::chrono::steady_clock::duration Elapsed() const;

 private:
  std::chrono::steady_clock::time_point start_;
};

namespace detail {
void ActivationDone(Recorder& recorder, bool started, int status_code, int jobs);
void JobsStreamed(Recorder& recorder, int jobs);
void StreamEnded(Recorder& recorder, bool ok);
void JobsQueued(Recorder& recorder, std::size_t queued);
void JobsInHand(Recorder& recorder, int in_hand);
void PollerStarted(Recorder& recorder, std::chrono::milliseconds long_poll);
void PollerEnded(Recorder& recorder);
void JobFinished(Recorder& recorder, Outcome outcome, std::int64_t received_at_ms);
void JobFailed(Recorder& recorder, std::string_view message, std::int64_t received_at_ms,
               bool fail_job_sent);
void TokenLookup(Recorder& recorder, TokenSource source);
void PlatformRequest(Recorder& recorder, std::string_view method, long status,
                     const Stopwatch& watch);
}  // namespace detail

// One ActivateJobs call has ended. `started` false: the call could not be made;
// otherwise `status_code` is its gRPC status code and `jobs` the jobs it
// delivered. Counts the call by result and the jobs as activated, and feeds the
// readiness rule (an answered call, or one more failure in a row).
inline void ActivationDone(bool started, int status_code, int jobs) {
  if (Recorder* r = detail::Active()) detail::ActivationDone(*r, started, status_code, jobs);
}

// `jobs` jobs arrived over the job stream.
inline void JobsStreamed(int jobs) {
  if (Recorder* r = detail::Active()) detail::JobsStreamed(*r, jobs);
}
// A job stream ended: normally (`ok`: by the gateway or at the end of its
// lifetime), or with an error.
inline void StreamEnded(bool ok) {
  if (Recorder* r = detail::Active()) detail::StreamEnded(*r, ok);
}

// The job worker's activated jobs waiting for a handler thread.
inline void JobsQueued(std::size_t queued) {
  if (Recorder* r = detail::Active()) detail::JobsQueued(*r, queued);
}
// The job worker's jobs given to a handler thread and not finished.
inline void JobsInHand(int in_hand) {
  if (Recorder* r = detail::Active()) detail::JobsInHand(*r, in_hand);
}

// Marks a job worker's poller as running for its lifetime; `long_poll` is the
// time the gateway may hold one activation call.
class PollerScope {
 public:
  explicit PollerScope(std::chrono::milliseconds long_poll) : recorder_(detail::Active()) {
    if (recorder_ != nullptr) detail::PollerStarted(*recorder_, long_poll);
  }
  ~PollerScope() {
    if (recorder_ != nullptr) detail::PollerEnded(*recorder_);
  }
  PollerScope(const PollerScope&) = delete;
  PollerScope& operator=(const PollerScope&) = delete;

 private:
  Recorder* const recorder_;
};

// A job's handling ended with `outcome` (not kFailed); `received_at_ms` is when
// the worker received it (ms since the epoch, 0: unknown, no duration).
inline void JobFinished(Outcome outcome, std::int64_t received_at_ms) {
  if (Recorder* r = detail::Active()) detail::JobFinished(*r, outcome, received_at_ms);
}

// A job was failed with the pipeline's error `message` (its leading step
// message names the step that failed); `fail_job_sent` tells whether the
// gateway accepted the FailJob command.
inline void JobFailed(std::string_view message, std::int64_t received_at_ms, bool fail_job_sent) {
  if (Recorder* r = detail::Active()) {
    detail::JobFailed(*r, message, received_at_ms, fail_job_sent);
  }
}

inline void TokenLookup(TokenSource source) {
  if (Recorder* r = detail::Active()) detail::TokenLookup(*r, source);
}

// One platform exchange started when `watch` was made has ended with HTTP
// `status`, or 0 when no response arrived.
inline void PlatformRequest(std::string_view method, long status, const Stopwatch& watch) {
  if (Recorder* r = detail::Active()) detail::PlatformRequest(*r, method, status, watch);
}

}  // namespace fennick::metrics
