// What the job worker asks the gateway for and how it paces itself, made from
// the "zeebe" section of the configuration.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "service/config/config.h"
#include "service/errors/errors.h"

namespace fennick::zeebe {

// What the gateway sees of a worker and how many jobs it holds and handles.
struct JobWorkerSettings {
  std::string name = "default";
  std::chrono::milliseconds timeout{300000};  // the job timeout asked for
  int max_jobs_active = 32;
  int concurrency = 4;  // jobs handled at once
  // The jobs run as fibers of one thread instead of on `concurrency` threads.
  // Only for a handler that waits through fibers (fiber::Watch, fiber::Offload):
  // one that blocks its thread otherwise holds every other job with it.
  bool fibers = false;
  std::chrono::milliseconds poll_interval{100};
  // Jobs are requested again once the remaining ones are at most
  // round(max_jobs_active * poll_threshold).
  double poll_threshold = 0.3;
  std::chrono::milliseconds request_timeout{10000};  // long polling on the gateway
  // After consecutive failed activation calls the next one waits the poll
  // interval, then twice that, four times, ... up to this; zero: every call
  // waits one poll interval.
  std::chrono::milliseconds activation_back_off_max{0};
  // Besides polling, a stream on which the gateway pushes jobs as they become
  // ready; it is opened again `stream_timeout` after it opened (zero: kept open
  // until it ends or fails).
  bool stream_enabled = false;
  std::chrono::milliseconds stream_timeout{0};
  // Sent as tenantIds in every activation and stream request; empty: not sent.
  std::vector<std::string> tenant_ids;
};

// Upper bounds of the worker settings in the configuration. Beyond them a value
// is a typing error rather than a wish: more held jobs than one process serves
// well, or waits longer than anyone would mean. zeebe.concurrency has no bound
// of its own: the jobs run as fibers of one thread, so handling many at once
// costs little, but more handlers than jobs held (zeebe.maxJobsActive) would
// never all have work.
inline constexpr std::int64_t kMaxJobsActive = 1000;
inline constexpr std::int64_t kMaxWorkerDurationMs = 24LL * 3600 * 1000;  // one day
inline constexpr std::size_t kMaxWorkerNameBytes = 255;

// The worker settings of `cfg`: every field left empty or 0 keeps the default of
// JobWorkerSettings. Fails with a text naming the configuration key (e.g.
// "zeebe.concurrency must be 0 (default 4) or 1 to 32 (zeebe.maxJobsActive), not
// 33") when a value is negative or above its bound, which for zeebe.concurrency
// is the resolved zeebe.maxJobsActive; zeebe.dependencyRetryBackOff, which the job
// handlers use, is checked here too so that all of the section is checked in
// one place.
errors::Result<JobWorkerSettings> ResolveWorkerSettings(const config::Zeebe& cfg);

// How long the activation after `failures` consecutive failed ones waits beyond
// the poll tick: nothing while the back-off is off or nothing failed, else the
// poll interval doubled for every failure after the first, at most
// activation_back_off_max.
std::chrono::milliseconds ActivationBackOff(const JobWorkerSettings& settings, int failures);

// zeebe.dependencyRetryBackOff as a duration (zero when off); call after
// ResolveWorkerSettings accepted `cfg`.
std::chrono::milliseconds DependencyRetryBackOff(const config::Zeebe& cfg);

}  // namespace fennick::zeebe
