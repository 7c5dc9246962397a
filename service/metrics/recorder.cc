/*
 * Counts and times the events that the calls of metrics.h report, and judges from some of them
 * whether the worker is ready. A call passes the active recorder to a function in detail, which
 * forwards to the Recorder method of the same name; that method picks an array slot and updates a
 * series registered by the constructor. The state behind Ready lies beside the series, in atomics
 * and, for Redis, under a mutex. Nothing is recorded until Install publishes a recorder.
 */
#include "service/metrics/recorder.h"

#include <prometheus/family.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "service/util/strfmt/strfmt.h"

namespace fennick::metrics {

std::atomic<Recorder*> detail::active{nullptr};

namespace {

using prometheus::Histogram;

// Job durations run from milliseconds (a lookup that finds the task) to the
// platform's time limit and beyond.
const Histogram::BucketBoundaries kJobBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                 1,     2.5,  5,     10,   30,  60};
const Histogram::BucketBoundaries kRequestBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                     0.25,  0.5,    1,     2.5,  5,     10};

// The order of these names is fixed by the code that indexes with them: Outcome and TokenSource by
// enum value, the activation names by the local enum in ActivationDone, the status classes by
// statusClassIndex. A new enum value needs its name at the same position and a larger array in
// Recorder.
constexpr std::string_view kOutcomeNames[] = {"saved", "exists", "failed", "left_alone"};
constexpr std::string_view kActivationNames[] = {"jobs", "empty", "backpressure", "error"};
constexpr std::string_view kTokenNames[] = {"cache", "redis", "error"};
constexpr std::string_view kMethodNames[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "OTHER"};
constexpr std::string_view kStatusClassNames[] = {"2xx", "3xx", "4xx", "5xx", "error"};

// The steps of the flow pipeline, by the message each wraps its failure in.
struct StepMessage {
  std::string_view prefix;
  std::string_view step;
};
// Each prefix has to match the pipeline's message byte for byte; a reworded message is counted as
// "other". No prefix begins another one, so their order does not matter.
constexpr StepMessage kStepMessages[] = {
    {"获取header错误", "headers"},  {"未找到配置字段", "config"},
    {"转换配置信息错误", "config"}, {"获取变量错误", "variables"},
    {"未找到项目ID", "project"},    {"根据jobKey查询任务错误", "lookup"},
    {"变量替换错误", "convert"},    {"handler错误", "record"},
    {"保存任务错误", "save"},
};
// Every step in kStepMessages must be listed here: for an unknown name stepIndex gives 9, one past
// the last slot of failed_. "other" stays last because StepOf falls back to the last entry.
constexpr std::string_view kStepNames[] = {"headers", "config", "variables", "project", "lookup",
                                           "convert", "record", "save",      "other"};

constexpr int kResourceExhausted = 8;  // gRPC status code of a busy gateway

std::size_t stepIndex(std::string_view step) {
  return static_cast<std::size_t>(std::find(std::begin(kStepNames), std::end(kStepNames), step) -
                                  std::begin(kStepNames));
}

std::size_t methodIndex(std::string_view method) {
  // The search stops before "OTHER", so a method that is not found gets index 5, which is that
  // entry. Case counts: "get" is "OTHER".
  auto found = std::find(std::begin(kMethodNames), std::end(kMethodNames) - 1, method);
  return static_cast<std::size_t>(found - std::begin(kMethodNames));
}

// 204 gives 204 / 100 - 2 = 0 ("2xx") and 503 gives 3 ("5xx"). Anything outside 200 to 599,
// including 0 for no response, is "error".
std::size_t statusClassIndex(long status) {
  if (status >= 200 && status < 600) return static_cast<std::size_t>(status / 100 - 2);
  return 4;
}

std::int64_t nowNanos(std::chrono::steady_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
}

// One line, whatever the error text holds.
std::string oneLine(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return text;
}

template <typename Builder>
auto& family(Builder builder, const std::string& name, const std::string& help,
             prometheus::Registry& registry) {
  return builder.Name(name).Help(help).Register(registry);
}

}  // namespace

std::string_view StepOf(std::string_view message) {
  // Only the start of the message is compared, so a cause quoted further on does not change the
  // step.
  for (const auto& [prefix, step] : kStepMessages) {
    if (message.starts_with(prefix)) return step;
  }
  return kStepNames[std::size(kStepNames) - 1];
}

// Adds every series up front, so each is exported with 0 before its first event. The registry owns
// the metrics and the members are plain pointers into it; they stay valid because registry_ lives
// as long as the recorder and no series is removed.
Recorder::Recorder(std::string_view version) : registry_(std::make_shared<prometheus::Registry>()) {
  auto& registry = *registry_;
  family(prometheus::BuildGauge(), "fennick_build_info",
         "Always 1; the label names the running version.", registry)
      .Add({{"version", std::string(version)}})
      .Set(1);

  auto& activated = family(prometheus::BuildCounter(), "fennick_jobs_activated_total",
                           "Jobs the gateway handed to this worker, by how they came.", registry);
  jobs_activated_ = &activated.Add({{"source", "poll"}});
  jobs_streamed_ = &activated.Add({{"source", "stream"}});
  auto& streams = family(prometheus::BuildCounter(), "fennick_job_streams_total",
                         "Job streams that ended, by how.", registry);
  // Slot 0 is the good result and slot 1 the error, as StreamEnded picks them; fail_jobs_ follows
  // the same rule.
  streams_ = {&streams.Add({{"result", "ended"}}), &streams.Add({{"result", "error"}})};
  auto& activations = family(prometheus::BuildCounter(), "fennick_activations_total",
                             "ActivateJobs calls by result.", registry);
  for (std::size_t i = 0; i < activations_.size(); ++i) {
    activations_[i] = &activations.Add({{"result", std::string(kActivationNames[i])}});
  }
  jobs_queued_ = &family(prometheus::BuildGauge(), "fennick_jobs_queued",
                         "Activated jobs waiting for a handler thread.", registry)
                      .Add({});
  jobs_in_hand_ = &family(prometheus::BuildGauge(), "fennick_jobs_in_hand",
                          "Jobs given to a handler thread and not finished.", registry)
                       .Add({});

  auto& finished =
      family(prometheus::BuildCounter(), "fennick_jobs_finished_total",
             "Jobs handled, by outcome; failed jobs by the step that failed.", registry);
  for (std::size_t i = 0; i < kOutcomes; ++i) {
    // Failed jobs get one series per step below instead of a plain one, so the failed total is the
    // sum over the steps.
    if (i == static_cast<std::size_t>(Outcome::kFailed)) continue;
    finished_[i] = &finished.Add({{"outcome", std::string(kOutcomeNames[i])}});
  }
  // JobFinished has to turn kFailed away before it indexes, or it would use this null pointer.
  finished_[static_cast<std::size_t>(Outcome::kFailed)] = nullptr;
  for (std::size_t i = 0; i < kSteps; ++i) {
    failed_[i] = &finished.Add({{"outcome", "failed"}, {"step", std::string(kStepNames[i])}});
  }
  auto& job_seconds = family(prometheus::BuildHistogram(), "fennick_job_duration_seconds",
                             "Time from a job's activation to its outcome, by outcome.", registry);
  // Unlike the counters, the durations include "failed" as one series without a step.
  for (std::size_t i = 0; i < kOutcomes; ++i) {
    job_seconds_[i] = &job_seconds.Add({{"outcome", std::string(kOutcomeNames[i])}}, kJobBuckets);
  }

  auto& fail_jobs = family(prometheus::BuildCounter(), "fennick_fail_job_requests_total",
                           "FailJob commands sent, by result.", registry);
  fail_jobs_ = {&fail_jobs.Add({{"result", "ok"}}), &fail_jobs.Add({{"result", "error"}})};
  auto& tokens = family(prometheus::BuildCounter(), "fennick_token_lookups_total",
                        "Project token lookups, by where the token came from.", registry);
  for (std::size_t i = 0; i < token_lookups_.size(); ++i) {
    token_lookups_[i] = &tokens.Add({{"result", std::string(kTokenNames[i])}});
  }

  auto& requests = family(prometheus::BuildCounter(), "fennick_platform_requests_total",
                          "Platform API requests, by method and status class.", registry);
  auto& request_seconds =
      family(prometheus::BuildHistogram(), "fennick_platform_request_duration_seconds",
             "Platform API request time, by method.", registry);
  // Makes 6 * 5 = 30 counters but only 6 histograms, as durations are not split by status class.
  for (std::size_t m = 0; m < kMethods; ++m) {
    const std::string method(kMethodNames[m]);
    for (std::size_t c = 0; c < kStatusClasses; ++c) {
      requests_[m][c] =
          &requests.Add({{"method", method}, {"status_class", std::string(kStatusClassNames[c])}});
    }
    request_seconds_[m] = &request_seconds.Add({{"method", method}}, kRequestBuckets);
  }
}

void Recorder::ActivationDone(bool started, int status_code, int jobs) {
  // Same order as kActivationNames, which labelled the slots of activations_.
  enum { kJobs, kEmpty, kBackpressure, kError };
  int result = kError;
  if (started && jobs > 0) {
    result = kJobs;  // jobs delivered count as an answer even if the stream broke later
  } else if (started && status_code == 0) {
    result = kEmpty;
  } else if (started && status_code == kResourceExhausted) {
    // A busy gateway is still a reachable one, so this counts as an answer below and ends a run of
    // failures.
    result = kBackpressure;
  }
  activations_[result]->Increment();
  if (jobs > 0) jobs_activated_->Increment(jobs);
  // Two errors followed by an empty answer leave the count at 0, so only an unbroken run reaches
  // kFailedActivationsNotReady.
  if (result == kError) {
    failed_in_a_row_.fetch_add(1);
  } else {
    failed_in_a_row_.store(0);
    last_answer_ns_.store(nowNanos(std::chrono::steady_clock::now()));
  }
}

void Recorder::JobsStreamed(int jobs) { jobs_streamed_->Increment(jobs); }

void Recorder::StreamEnded(bool ok) { streams_[ok ? 0 : 1]->Increment(); }

// Both gauges are set to the caller's current total, not moved by a difference, so each call
// replaces whatever was there.
void Recorder::JobsQueued(std::size_t queued) { jobs_queued_->Set(static_cast<double>(queued)); }

void Recorder::JobsInHand(int in_hand) { jobs_in_hand_->Set(in_hand); }

void Recorder::PollerStarted(std::chrono::milliseconds long_poll) {
  // Stored before the poller is counted, so that Ready, which checks for a poller first, finds the
  // long-poll time in place. With several pollers the last one started sets it.
  long_poll_ms_.store(long_poll.count());
  pollers_.fetch_add(1);
}

void Recorder::PollerEnded() { pollers_.fetch_sub(1); }

void Recorder::observeJob(Outcome outcome, std::int64_t received_at_ms) {
  // Without a receive time the job is counted but not timed, so the histogram's count can be below
  // that of the finished jobs.
  if (received_at_ms <= 0) return;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // The receive time is wall-clock time, and that clock can be set back; the max turns a negative
  // span into 0. A job received 250 ms ago is observed as 0.25.
  const double seconds = static_cast<double>(std::max<std::int64_t>(0, now - received_at_ms)) / 1e3;
  job_seconds_[static_cast<std::size_t>(outcome)]->Observe(seconds);
}

void Recorder::JobFinished(Outcome outcome, std::int64_t received_at_ms) {
  if (outcome == Outcome::kFailed) return;  // JobFailed names the step
  finished_[static_cast<std::size_t>(outcome)]->Increment();
  observeJob(outcome, received_at_ms);
}

// The job counts as failed whether or not the gateway took the command; `fail_job_sent` only
// chooses the series of the FailJob result.
void Recorder::JobFailed(std::string_view message, std::int64_t received_at_ms,
                         bool fail_job_sent) {
  failed_[stepIndex(StepOf(message))]->Increment();
  fail_jobs_[fail_job_sent ? 0 : 1]->Increment();
  observeJob(Outcome::kFailed, received_at_ms);
}

void Recorder::TokenLookup(TokenSource source) {
  token_lookups_[static_cast<std::size_t>(source)]->Increment();
}

void Recorder::PlatformRequest(std::string_view method, long status,
                               std::chrono::steady_clock::duration elapsed) {
  const std::size_t m = methodIndex(method);
  requests_[m][statusClassIndex(status)]->Increment();
  // Zero means that the stopwatch never read the clock; observing it would add a false sample to
  // the fastest bucket.
  if (elapsed.count() > 0) {
    request_seconds_[m]->Observe(std::chrono::duration<double>(elapsed).count());
  }
}

void Recorder::RedisChecked(std::optional<std::string> error) {
  std::lock_guard lock(redis_mu_);
  // Tells "never checked" from "answered", since redis_ is empty in both cases.
  redis_checked_ = true;
  redis_ = std::move(error);
}

// The first check that fails gives the reason: poller, Redis, run of failures, then age of the
// last answer. One or two failed calls do not matter while the last answer is recent enough.
Readiness Recorder::Ready(std::chrono::steady_clock::time_point now) const {
  if (!Live()) return {false, "worker: the job poller is not running"};
  {
    std::lock_guard lock(redis_mu_);
    if (!redis_checked_) return {false, "redis: not checked yet"};
    if (redis_) return {false, "redis: PING failed: " + oneLine(*redis_)};
  }
  // Loaded once, so the number in the reason is the number that was tested.
  if (const int failed = failed_in_a_row_.load(); failed >= kFailedActivationsNotReady) {
    return {false, strfmt::Format("gateway: the last %d activation calls failed", failed)};
  }
  const std::int64_t last = last_answer_ns_.load();
  if (last == 0) return {false, "gateway: no activation call answered yet"};
  // A long poll of 10 s gives 3 * 10 + 5 = 35 s; an answer exactly that old still passes.
  const auto window =
      kLongPollsWithoutAnswer * std::chrono::milliseconds(long_poll_ms_.load()) + kAnswerSlack;
  // Negative when an answer arrives after the caller took `now`; that is below the window and so
  // counts as recent.
  const auto since = std::chrono::nanoseconds(nowNanos(now) - last);
  if (since > window) {
    return {false, strfmt::Format("gateway: no activation call answered for %d s",
                                  std::chrono::duration_cast<std::chrono::seconds>(since).count())};
  }
  return {true, "ready"};
}

// `recorder` must not be null, since a reference to it is returned. Install it before the job
// worker's poller starts: PollerScope takes the active recorder once, when it is made, so a later
// recorder does not count that poller as running.
Recorder& Install(std::unique_ptr<Recorder> recorder) {
  static std::mutex mu;
  static std::vector<std::unique_ptr<Recorder>> kept;
  std::lock_guard lock(mu);
  kept.push_back(std::move(recorder));
  // The release store pairs with the acquire load in Active, so a thread that sees the pointer
  // also sees the finished recorder. Growth of `kept` moves the unique_ptrs but not the recorders,
  // so earlier pointers stay valid.
  detail::active.store(kept.back().get(), std::memory_order_release);
  return *kept.back();
}

// Calls that already loaded the pointer finish on the old recorder, which is still kept.
void Uninstall() { detail::active.store(nullptr, std::memory_order_release); }

std::chrono::steady_clock::duration Stopwatch::Elapsed() const {
  // Stays zero even if metrics were turned on since construction; subtracting would give the time
  // since the clock's epoch.
  if (start_ == std::chrono::steady_clock::time_point{}) return {};
  return std::chrono::steady_clock::now() - start_;
}

namespace detail {
// metrics.h only declares Recorder, so its inline calls cannot reach the methods; these functions
// do it where the class is complete, and callers need no prometheus headers.
void ActivationDone(Recorder& r, bool started, int status_code, int jobs) {
  r.ActivationDone(started, status_code, jobs);
}
void JobsStreamed(Recorder& r, int jobs) { r.JobsStreamed(jobs); }
void StreamEnded(Recorder& r, bool ok) { r.StreamEnded(ok); }
void JobsQueued(Recorder& r, std::size_t queued) { r.JobsQueued(queued); }
void JobsInHand(Recorder& r, int in_hand) { r.JobsInHand(in_hand); }
void PollerStarted(Recorder& r, std::chrono::milliseconds long_poll) { r.PollerStarted(long_poll); }
// Gets the recorder that PollerScope stored, not the active one, so start and end balance even
// when Uninstall runs between them.
void PollerEnded(Recorder& r) { r.PollerEnded(); }
void JobFinished(Recorder& r, Outcome outcome, std::int64_t received_at_ms) {
  r.JobFinished(outcome, received_at_ms);
}
void JobFailed(Recorder& r, std::string_view message, std::int64_t received_at_ms,
               bool fail_job_sent) {
  r.JobFailed(message, received_at_ms, fail_job_sent);
}
void TokenLookup(Recorder& r, TokenSource source) { r.TokenLookup(source); }
void PlatformRequest(Recorder& r, std::string_view method, long status, const Stopwatch& watch) {
  // A request that began before metrics were turned on has no start time and
  // is counted without a duration.
  r.PlatformRequest(method, status, watch.Elapsed());
}
}  // namespace detail

}  // namespace fennick::metrics
