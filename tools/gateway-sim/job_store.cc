/*
 * Keeps the simulated jobs in memory and decides when, and to which kind of caller, each is handed
 * out. A job is not removed when handed out: its available_at moves to the end of the claim's
 * timeout, after which it can be taken again, unless Fail turns it into an incident. While a
 * stream is open for a type, jobs that became ready since then belong to streams and older ones to
 * Activate. One mutex guards all of this, and waiting callers sleep on changed_ with a short upper
 * bound, because cancellation does not signal it.
 */
#include "tools/gateway-sim/job_store.h"

#include <grpcpp/support/status_code_enum.h>

#include <algorithm>

namespace fennick::gateway_sim {
namespace {

// A JSON member that may be given as an object or as the JSON text of one.
bool jsonText(const Json& job, const char* name, std::string& out, std::string& error) {
  // An absent or null member becomes "{}". An object is serialized, while a string is passed on as
  // it stands, without checking that it holds valid JSON.
  auto it = job.find(name);
  if (it == job.end() || it->is_null()) {
    out = "{}";
  } else if (it->is_string()) {
    out = it->get<std::string>();
  } else if (it->is_object()) {
    out = it->dump();
  } else {
    error = std::string(name) + " must be an object or a JSON text";
    return false;
  }
  return true;
}

template <typename T>
bool member(const Json& job, const char* name, T& out, std::string& error) {
  auto it = job.find(name);
  // An absent or null member is no error and leaves out untouched, so the caller's initial value
  // serves as the default.
  if (it == job.end() || it->is_null()) return true;
  try {
    out = it->get<T>();
  } catch (const Json::exception&) {
    error = std::string(name) + " has the wrong type";
    return false;
  }
  return true;
}

// The defaults are the initial values below: a job given as {"type":"a"} gets default_key, 3
// retries and "{}" for headers and variables. The checks stop at the first bad member, and job is
// filled in only after all of them passed.
bool parseJob(const Json& value, std::int64_t default_key, gateway_protocol::ActivatedJob& job,
              std::string& error) {
  if (!value.is_object()) {
    error = "a job must be an object";
    return false;
  }
  std::int64_t key = default_key, process_instance_key = 0, process_definition_key = 0,
               element_instance_key = 0;
  std::int32_t version = 0, retries = 3;
  std::string type, bpmn_process_id, element_id, tenant_id, headers, variables;
  if (!member(value, "key", key, error) || !member(value, "type", type, error) ||
      !member(value, "processInstanceKey", process_instance_key, error) ||
      !member(value, "bpmnProcessId", bpmn_process_id, error) ||
      !member(value, "processDefinitionVersion", version, error) ||
      !member(value, "processDefinitionKey", process_definition_key, error) ||
      !member(value, "elementId", element_id, error) ||
      !member(value, "elementInstanceKey", element_instance_key, error) ||
      !member(value, "retries", retries, error) || !member(value, "tenantId", tenant_id, error) ||
      !jsonText(value, "customHeaders", headers, error) ||
      !jsonText(value, "variables", variables, error)) {
    return false;
  }
  job.set_key(key);
  job.set_type(type);
  job.set_processinstancekey(process_instance_key);
  job.set_bpmnprocessid(bpmn_process_id);
  job.set_processdefinitionversion(version);
  job.set_processdefinitionkey(process_definition_key);
  job.set_elementid(element_id);
  job.set_elementinstancekey(element_instance_key);
  job.set_customheaders(headers);
  job.set_retries(retries);
  job.set_variables(variables);
  job.set_tenantid(tenant_id);
  return true;
}

std::int64_t millisSinceEpoch(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// Accepts an array of jobs, a single job, or an object whose "jobs" member is either of these.
// Results are appended, so on failure jobs still holds those parsed before the bad one. An empty
// array succeeds and adds nothing.
bool ParseJobs(const Json& document, std::vector<gateway_protocol::ActivatedJob>& jobs,
               std::string& error) {
  const Json* list = &document;
  if (document.is_object() && document.contains("jobs")) list = &document["jobs"];
  if (list->is_object()) {
    // A single job.
    gateway_protocol::ActivatedJob job;
    if (!parseJob(*list, kFirstKey, job, error)) return false;
    jobs.push_back(std::move(job));
    return true;
  }
  if (!list->is_array()) {
    error = "expected an array of jobs";
    return false;
  }
  std::int64_t index = 0;
  for (const Json& value : *list) {
    gateway_protocol::ActivatedJob job;
    // The default key follows the position, not the number of keys missing: the third job without
    // a key gets kFirstKey + 2 even if the first two brought their own.
    if (!parseJob(value, kFirstKey + index, job, error)) {
      error = "job " + std::to_string(index) + ": " + error;
      return false;
    }
    jobs.push_back(std::move(job));
    ++index;
  }
  return true;
}

std::vector<gateway_protocol::ActivatedJob> GenerateJobs(const gateway_protocol::ActivatedJob& tmpl,
                                                         int count) {
  std::vector<gateway_protocol::ActivatedJob> jobs;
  // Key 0 counts as not given. A template with key 100 and a count of 3 gives 100, 101 and 102; a
  // count of zero or less gives no jobs.
  const std::int64_t first = tmpl.key() != 0 ? tmpl.key() : kFirstKey;
  for (int i = 0; i < count; ++i) {
    auto job = tmpl;
    job.set_key(first + i);
    jobs.push_back(std::move(job));
  }
  return jobs;
}

JobStore::JobStore(std::vector<gateway_protocol::ActivatedJob> jobs, bool multi_tenancy)
    : multi_tenancy_(multi_tenancy) {
  for (auto& job : jobs) {
    const auto key = job.key();
    // A later job with the same key replaces the earlier one. The epoch as available_at makes a
    // job ready at once unless ScheduleArrivals moves it.
    jobs_[key] = Entry{std::move(job), State::kActivatable, Clock::time_point{}};
  }
}

void JobStore::ScheduleArrivals(double per_second, ArrivalsFrom from) {
  std::lock_guard lock(mu_);
  if (from == ArrivalsFrom::kNow) return scheduleArrivals(per_second, Clock::now());
  // Not ready before the arrivals begin.
  for (auto& [key, entry] : jobs_) entry.available_at = Clock::time_point::max();
  pending_rate_ = per_second;
  pending_on_call_ = from == ArrivalsFrom::kFirstCall;
}

// The caller must hold mu_, and per_second must be positive because it is a divisor. At 4 per
// second the jobs become ready 0, 250, 500 ms and so on after now.
void JobStore::scheduleArrivals(double per_second, Clock::time_point now) {
  std::int64_t index = 0;
  for (auto& [key, entry] : jobs_) {
    entry.available_at =
        now + std::chrono::duration_cast<Clock::duration>(
                  std::chrono::duration<double>(static_cast<double>(index++) / per_second));
  }
  // Clearing the rate makes the start happen once; a later call or stream would otherwise move
  // every job again.
  pending_rate_.reset();
}

bool JobStore::takes(const Entry& entry, const Claim& claim, Clock::time_point now,
                     std::optional<Clock::time_point> streams_since, bool for_streams) const {
  // The cheap tests first: most entries are activated (ready only later) or
  // of the other side, and the store is scanned for every call.
  if (entry.state == State::kIncident || now < entry.available_at) return false;
  // True for a job on the other side. With a stream open since second 10, a job ready at second 8
  // is left to Activate and one ready at second 12 to streams. Without an open stream, all jobs
  // are on Activate's side.
  if ((streams_since && entry.available_at >= *streams_since) != for_streams) return false;
  if (entry.job.type() != claim.type) return false;
  if (multi_tenancy_) {
    const std::string tenant = entry.job.tenantid().empty() ? kDefaultTenant : entry.job.tenantid();
    // A claim that names no tenants gets jobs of the default tenant only, and a job without a
    // tenant counts as belonging to it.
    const bool named = claim.tenants.empty() ? tenant == kDefaultTenant
                                             : std::find(claim.tenants.begin(), claim.tenants.end(),
                                                         tenant) != claim.tenants.end();
    if (!named) return false;
  }
  return true;
}

std::optional<Clock::time_point> JobStore::streamsSince(const std::string& type) const {
  auto it = streams_.find(type);
  if (it == streams_.end()) return std::nullopt;
  return it->second.since;
}

// Expects mu_ to be held and an entry that takes has accepted. The ready time must be read before
// available_at is overwritten with the new deadline. It is raised to started_ because a job never
// scheduled still carries the epoch.
Handed JobStore::activate(Entry& entry, const Claim& claim, Clock::time_point now) {
  const Clock::time_point ready_at = std::max(entry.available_at, started_);
  entry.state = State::kActivated;
  entry.available_at = now + claim.timeout;
  entry.job.set_worker(claim.worker);
  entry.job.set_deadline(millisSinceEpoch(entry.available_at));
  ++counters_.activated;
  return {entry.job, millisSinceEpoch(ready_at)};
}

// Gives the largest time point when no job qualifies, so callers combine it with a nearer limit.
// Activated entries count too, through the end of their timeout.
Clock::time_point JobStore::nextReady(const Claim& claim, bool for_streams) const {
  // A job counts for the side it will be on once it is ready.
  const auto since = streamsSince(claim.type);
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [key, entry] : jobs_) {
    if (entry.state == State::kIncident || entry.available_at >= next) continue;
    if ((since && entry.available_at >= *since) != for_streams) continue;
    if (entry.job.type() == claim.type) next = entry.available_at;
  }
  return next;
}

std::vector<Handed> JobStore::Activate(const Claim& claim, int max, Clock::time_point hold_until,
                                       const std::function<bool()>& cancelled) {
  std::vector<Handed> activated;
  std::unique_lock lock(mu_);
  // Runs before the first scan, so the job that arrives at offset 0 can be returned by this very
  // call.
  if (pending_rate_ && pending_on_call_) scheduleArrivals(*pending_rate_, Clock::now());
  while (true) {
    const auto now = Clock::now();
    const auto since = streamsSince(claim.type);
    for (auto& [key, entry] : jobs_) {
      if (static_cast<int>(activated.size()) >= max) break;
      if (takes(entry, claim, now, since, false)) activated.push_back(activate(entry, claim, now));
    }
    // Tested after the scan, so even a call with no hold left gets the jobs that are ready. The
    // call returns with whatever it found and does not wait to fill max.
    if (!activated.empty() || shutdown_ || now >= hold_until || cancelled()) return activated;
    // Wake for a job that becomes ready for activation calls, the end of the
    // hold, and now and then to notice a cancelled call.
    auto wake =
        std::min({nextReady(claim, false), hold_until, now + std::chrono::milliseconds(50)});
    changed_.wait_until(lock, wake);
  }
}

void JobStore::OpenStream(const std::string& type) {
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    Streams& streams = streams_[type];
    // Only the first stream of a type sets since; moving it for later ones would hand waiting
    // stream jobs back to Activate. Arrivals start from the same now, so the first job's time
    // equals since and falls on the stream side.
    if (streams.open++ == 0) streams.since = now;
    if (pending_rate_) scheduleArrivals(*pending_rate_, now);
  }
  changed_.notify_all();
}

void JobStore::CloseStream(const std::string& type) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(type);
  // Erasing the entry with the last stream returns all jobs of the type to Activate. A stream
  // opened later starts with a new since.
  if (it != streams_.end() && --it->second.open == 0) streams_.erase(it);
}

std::optional<Handed> JobStore::NextPushed(const Claim& claim,
                                           const std::function<bool()>& cancelled) {
  std::unique_lock lock(mu_);
  // Unlike Activate, this tests before it scans, so after a shutdown or cancel no further job is
  // taken. The callback runs with mu_ held and must not call back into the store.
  while (!shutdown_ && !cancelled()) {
    const auto now = Clock::now();
    const auto since = streamsSince(claim.type);
    for (auto& [key, entry] : jobs_) {
      if (takes(entry, claim, now, since, true)) {
        // activate counts the job as well, so activated includes the streamed ones.
        ++counters_.streamed;
        return activate(entry, claim, now);
      }
    }
    changed_.wait_until(lock,
                        std::min(nextReady(claim, true), now + std::chrono::milliseconds(50)));
  }
  return std::nullopt;
}

void JobStore::Yield(std::int64_t key) {
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(key);
    if (it == jobs_.end() || it->second.state != State::kActivated) return;
    it->second.state = State::kActivatable;
    // The current time is not before since, so the job goes to another open stream of its type if
    // there is one, and otherwise to Activate. The counters keep the failed handover.
    it->second.available_at = Clock::now();
  }
  changed_.notify_all();
}

FailResult JobStore::Fail(std::int64_t key, std::int32_t retries,
                          std::chrono::milliseconds retry_back_off) {
  FailResult result;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(key);
    if (it == jobs_.end()) {
      result.code = grpc::StatusCode::NOT_FOUND;
      result.message =
          "Command 'FAIL' rejected with code 'NOT_FOUND': Expected to fail job with key '" +
          std::to_string(key) + "', but no such job was found";
      return result;
    }
    Entry& entry = it->second;
    // This is the one state in which a known job is refused; a job need not be activated to be
    // failed. FailJob passes the code on as the gRPC status, while INVALID_STATE appears in the
    // text alone.
    if (entry.state == State::kIncident) {
      result.code = grpc::StatusCode::FAILED_PRECONDITION;
      result.message =
          "Command 'FAIL' rejected with code 'INVALID_STATE': Expected to fail job with key '" +
          std::to_string(key) + "', but it is in state 'FAILED'";
      return result;
    }
    entry.job.set_retries(retries);
    ++counters_.failed;
    result.ok = true;
    // An incident is skipped by takes, nextReady and Yield, so the job is not handed out again.
    // With retries left, a back-off of 5000 ms makes it ready 5 seconds from now, whatever
    // remained of its timeout.
    if (retries <= 0) {
      entry.state = State::kIncident;
      ++counters_.incidents;
      result.incident = true;
    } else {
      entry.state = State::kActivatable;
      entry.available_at = Clock::now() + retry_back_off;
    }
  }
  // Waiting callers chose their wake-up time from the old available_at and must look again. The
  // rejections above return without this because they changed nothing.
  changed_.notify_all();
  return result;
}

void JobStore::Shutdown() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that a caller cannot test the flag, miss the notification and then go
    // to sleep. Waiting Activate calls make one last scan, while NextPushed returns nothing.
    shutdown_ = true;
  }
  changed_.notify_all();
}

Counters JobStore::counters() const {
  // Copying under the lock gives counts that belong together, not a state halfway through a Fail.
  std::lock_guard lock(mu_);
  return counters_;
}

}  // namespace fennick::gateway_sim
