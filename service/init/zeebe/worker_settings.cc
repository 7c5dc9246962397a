/*
 * Turns the zeebe configuration section into worker settings and computes the waits derived from
 * them. ResolveWorkerSettings checks the numeric keys against a table of bounds, then the worker
 * name and tenant ids, and only then copies values over the defaults, so a failure never yields
 * partly filled settings. ActivationBackOff works on the resolved settings, while
 * DependencyRetryBackOff reads the configuration record directly.
 */
#include "service/init/zeebe/worker_settings.h"

#include <algorithm>

#include "service/util/strfmt/errorf.h"

namespace fennick::zeebe {
namespace {

// One numeric key: its name as the operator writes it, its value, the default
// that 0 stands for (as text, for the message), its upper bound and, when the
// bound is another key's value, that key's name.
struct Bounded {
  const char* key;
  std::int64_t value;
  std::int64_t default_value;
  std::int64_t max;
  const char* max_key = nullptr;
};

// Zero passes as the request for the default, so a valid value lies between 0 and max inclusive.
// `max_key` changes only the message: it tells the operator which other key set the limit.
errors::Status check(const Bounded& b) {
  if (b.value >= 0 && b.value <= b.max) return errors::Ok();
  if (b.max_key != nullptr) {
    return errors::Fail(errors::Errorf("%s must be 0 (default %d) or 1 to %d (%s), not %d", b.key,
                                       b.default_value, b.max, b.max_key, b.value));
  }
  return errors::Fail(errors::Errorf("%s must be 0 (default %d) or 1 to %d, not %d", b.key,
                                     b.default_value, b.max, b.value));
}

}  // namespace

errors::Result<JobWorkerSettings> ResolveWorkerSettings(const config::Zeebe& cfg) {
  JobWorkerSettings settings;
  // The bound of zeebe.concurrency; reached only after zeebe.maxJobsActive, checked
  // first, was found in range.
  const std::int64_t max_jobs_active =
      cfg.MaxJobsActive > 0 ? cfg.MaxJobsActive : settings.max_jobs_active;
  // With maxJobsActive 8, a concurrency of 8 passes and 9 is refused with zeebe.maxJobsActive
  // named as the source of the limit.
  const Bounded checks[] = {
      {"zeebe.maxJobsActive", cfg.MaxJobsActive, settings.max_jobs_active, kMaxJobsActive},
      {"zeebe.concurrency", cfg.Concurrency, settings.concurrency, max_jobs_active,
       "zeebe.maxJobsActive"},
      {"zeebe.jobTimeout", cfg.JobTimeout, settings.timeout.count(), kMaxWorkerDurationMs},
      {"zeebe.pollInterval", cfg.PollInterval, settings.poll_interval.count(),
       kMaxWorkerDurationMs},
      {"zeebe.requestTimeout", cfg.RequestTimeout, settings.request_timeout.count(),
       kMaxWorkerDurationMs},
      {"zeebe.activationBackOffMax", cfg.ActivationBackOffMax, 0, kMaxWorkerDurationMs},
      {"zeebe.dependencyRetryBackOff", cfg.DependencyRetryBackOff, 0, kMaxWorkerDurationMs},
      {"zeebe.streamTimeout", cfg.StreamTimeout, 0, kMaxWorkerDurationMs},
  };
  // The first bad key in table order ends the check, so an operator sees one error at a time.
  for (const Bounded& b : checks) {
    if (auto valid = check(b); !valid) return errors::Fail(valid.error());
  }
  if (cfg.WorkerName.size() > kMaxWorkerNameBytes) {
    return errors::Fail(errors::Errorf("zeebe.workerName must be at most %d bytes, not %d",
                                       kMaxWorkerNameBytes, cfg.WorkerName.size()));
  }
  // The index in the message counts from zero: for the ids a, empty, b it reports
  // zeebe.tenantIds[1]. An empty list is accepted.
  for (std::size_t i = 0; i < cfg.TenantIds.size(); ++i) {
    // An empty id is a typing slip (a doubled or trailing comma), never a tenant.
    if (cfg.TenantIds[i].empty()) {
      return errors::Fail(errors::Errorf("zeebe.tenantIds[%d] is empty", i));
    }
  }

  using std::chrono::milliseconds;
  // Zero or empty leaves the default in place. The narrowing to int cannot overflow, because the
  // checks above limit both counts to kMaxJobsActive.
  if (!cfg.WorkerName.empty()) settings.name = cfg.WorkerName;
  if (cfg.MaxJobsActive > 0) settings.max_jobs_active = static_cast<int>(cfg.MaxJobsActive);
  if (cfg.Concurrency > 0) settings.concurrency = static_cast<int>(cfg.Concurrency);
  if (cfg.JobTimeout > 0) settings.timeout = milliseconds(cfg.JobTimeout);
  if (cfg.PollInterval > 0) settings.poll_interval = milliseconds(cfg.PollInterval);
  if (cfg.RequestTimeout > 0) settings.request_timeout = milliseconds(cfg.RequestTimeout);
  // These durations are copied even when 0, since 0 is their default and has its own meaning.
  settings.activation_back_off_max = milliseconds(cfg.ActivationBackOffMax);
  settings.stream_enabled = cfg.StreamEnabled;
  settings.stream_timeout = milliseconds(cfg.StreamTimeout);
  settings.tenant_ids = cfg.TenantIds;
  return settings;
}

// Clamps by itself, so the result stays between zero and one day even for a value that was not
// checked.
std::chrono::milliseconds DependencyRetryBackOff(const config::Zeebe& cfg) {
  if (cfg.DependencyRetryBackOff <= 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(std::min(cfg.DependencyRetryBackOff, kMaxWorkerDurationMs));
}

// With a poll interval of 100 ms and a cap of 1000 ms, failures 1 to 5 give 100, 200, 400, 800 and
// 1000 ms; the fifth would be 1600 without the cap. A cap that does not exceed the poll interval
// gives no extra wait.
std::chrono::milliseconds ActivationBackOff(const JobWorkerSettings& settings, int failures) {
  const auto cap = settings.activation_back_off_max;
  if (failures <= 0 || cap <= settings.poll_interval) return std::chrono::milliseconds(0);
  auto wait = settings.poll_interval;
  // Stopping once the cap is reached keeps a long run of failures from overflowing the duration.
  for (int i = 1; i < failures && wait < cap; ++i) wait *= 2;
  return std::min(wait, cap);
}

}  // namespace fennick::zeebe
