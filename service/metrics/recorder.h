// The recorder behind the calls of metrics.h: every metric series the service
// exports, made once with fixed label values so that recording is a lookup in
// an array, plus the state the health and readiness answers are made from.
// Safe for concurrent use.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "service/metrics/metrics.h"

namespace fennick::metrics {

// The pipeline step a failure message names ("headers", "config", "variables",
// "project", "lookup", "convert", "record", "save"), or "other".
std::string_view StepOf(std::string_view message);

// The answer of /readyz: ready, or the one-line reason why not.
struct Readiness {
  bool ready = false;
  std::string reason;
};

// Consecutive failed activation calls at which the gateway counts as gone. The
// poller calls again within a poll interval (100 ms) of a failure, so a lost
// gateway is seen within about a second, while one refused call is not enough.
inline constexpr int kFailedActivationsNotReady = 3;
// An answered activation call must be at most this many long-poll times
// (plus kAnswerSlack) old: an idle gateway answers at least once per long poll.
inline constexpr int kLongPollsWithoutAnswer = 3;
inline constexpr std::chrono::seconds kAnswerSlack{5};

class Recorder {
 public:
  explicit Recorder(std::string_view version);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  const std::shared_ptr<prometheus::Registry>& registry() const { return registry_; }

  // True while a job worker's poller runs.
  bool Live() const { return pollers_.load() > 0; }
  // Ready when a poller runs, Redis answered its last PING, and the gateway
  // answered an activation call (jobs, none, or backpressure) within
  // kLongPollsWithoutAnswer long polls plus kAnswerSlack, with fewer than
  // kFailedActivationsNotReady calls failing since.
  Readiness Ready(std::chrono::steady_clock::time_point now) const;
  // The result of the latest Redis PING: none when it answered, else its error.
  void RedisChecked(std::optional<std::string> error);

  void ActivationDone(bool started, int status_code, int jobs);
  void JobsStreamed(int jobs);
  void StreamEnded(bool ok);
  void JobsQueued(std::size_t queued);
  void JobsInHand(int in_hand);
  void PollerStarted(std::chrono::milliseconds long_poll);
  void PollerEnded();
  void JobFinished(Outcome outcome, std::int64_t received_at_ms);
  void JobFailed(std::string_view message, std::int64_t received_at_ms, bool fail_job_sent);
  void TokenLookup(TokenSource source);
  void PlatformRequest(std::string_view method, long status,
                       std::chrono::steady_clock::duration elapsed);

 private:
  static constexpr std::size_t kOutcomes = 4;
  static constexpr std::size_t kSteps = 9;
  static constexpr std::size_t kMethods = 6;
  static constexpr std::size_t kStatusClasses = 5;

  void observeJob(Outcome outcome, std::int64_t received_at_ms);

  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Counter* jobs_activated_;  // polled
  prometheus::Counter* jobs_streamed_;
  std::array<prometheus::Counter*, 2> streams_;  // ended, failed
  std::array<prometheus::Counter*, 4> activations_;
  prometheus::Gauge* jobs_queued_;
  prometheus::Gauge* jobs_in_hand_;
  std::array<prometheus::Counter*, kOutcomes> finished_;  // kFailed's slot unused
  std::array<prometheus::Counter*, kSteps> failed_;
  std::array<prometheus::Histogram*, kOutcomes> job_seconds_;
  std::array<prometheus::Counter*, 2> fail_jobs_;
  std::array<prometheus::Counter*, 3> token_lookups_;
  std::array<std::array<prometheus::Counter*, kStatusClasses>, kMethods> requests_;
  std::array<prometheus::Histogram*, kMethods> request_seconds_;

  std::atomic<int> pollers_{0};
  std::atomic<std::int64_t> long_poll_ms_{0};
  // steady_clock nanoseconds of the last answered activation call; 0: none yet.
  std::atomic<std::int64_t> last_answer_ns_{0};
  std::atomic<int> failed_in_a_row_{0};

  mutable std::mutex redis_mu_;
  bool redis_checked_ = false;        // guarded by redis_mu_
  std::optional<std::string> redis_;  // the last PING's error; guarded by redis_mu_
};

// Makes `recorder` the running one, so that the calls of metrics.h record into
// it. It is kept until the process ends, also after Uninstall.
Recorder& Install(std::unique_ptr<Recorder> recorder);
// Turns recording off (metrics.h's calls go back to doing nothing).
void Uninstall();

}  // namespace fennick::metrics
