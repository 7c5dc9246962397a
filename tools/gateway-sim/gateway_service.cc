/*
 * Turns gRPC calls into claims and commands on the JobStore, and writes what was asked and how it
 * ended to the Recorder. The handlers judge the token first, then let an injected fault pre-empt
 * the real work, and go to the store last, so a refused call leaves the jobs untouched.
 * ActivateJobs and StreamActivatedJobs block their thread inside the store, which asks them
 * through a callback whether to give up. EndStreams reaches running stream handlers through two
 * atomics alone. Faults are held by reference and used by concurrent calls, so their remaining
 * uses are counted atomically.
 */
#include "tools/gateway-sim/gateway_service.h"

#include <algorithm>
#include <array>
#include <thread>
#include <utility>

namespace fennick::gateway_sim {
namespace {

constexpr std::chrono::milliseconds kDefaultLongPoll{10000};
constexpr std::chrono::milliseconds kDefaultJobTimeout{300000};

// Read in both directions, by ParseStatusCode and StatusCodeName. The size must match the number
// of entries: a larger one would leave entries with a null name, which ParseStatusCode would then
// compare with a string.
constexpr std::array<std::pair<grpc::StatusCode, const char*>, 17> kCodeNames = {{
    {grpc::StatusCode::OK, "OK"},
    {grpc::StatusCode::CANCELLED, "CANCELLED"},
    {grpc::StatusCode::UNKNOWN, "UNKNOWN"},
    {grpc::StatusCode::INVALID_ARGUMENT, "INVALID_ARGUMENT"},
    {grpc::StatusCode::DEADLINE_EXCEEDED, "DEADLINE_EXCEEDED"},
    {grpc::StatusCode::NOT_FOUND, "NOT_FOUND"},
    {grpc::StatusCode::ALREADY_EXISTS, "ALREADY_EXISTS"},
    {grpc::StatusCode::PERMISSION_DENIED, "PERMISSION_DENIED"},
    {grpc::StatusCode::RESOURCE_EXHAUSTED, "RESOURCE_EXHAUSTED"},
    {grpc::StatusCode::FAILED_PRECONDITION, "FAILED_PRECONDITION"},
    {grpc::StatusCode::ABORTED, "ABORTED"},
    {grpc::StatusCode::OUT_OF_RANGE, "OUT_OF_RANGE"},
    {grpc::StatusCode::UNIMPLEMENTED, "UNIMPLEMENTED"},
    {grpc::StatusCode::INTERNAL, "INTERNAL"},
    {grpc::StatusCode::UNAVAILABLE, "UNAVAILABLE"},
    {grpc::StatusCode::DATA_LOSS, "DATA_LOSS"},
    {grpc::StatusCode::UNAUTHENTICATED, "UNAUTHENTICATED"},
}};

// Takes one use of the fault; true when this call must fail with it.
bool takeFault(Fault& fault) {
  if (fault.code == grpc::StatusCode::OK) return false;
  int remaining = fault.remaining.load();
  while (true) {
    // A negative count is never decremented, so the fault stays on for good.
    if (remaining < 0) return true;
    if (remaining == 0) return false;
    // When another call changed the count first, the exchange reloads remaining and the loop tests
    // it again. With 2 uses left and three calls at once, two return true and the third finds 0
    // and returns false.
    if (fault.remaining.compare_exchange_weak(remaining, remaining - 1)) return true;
  }
}

// A missing key gives the same empty string as a key sent with an empty value. The result is built
// from data and size because a metadata value need not be null-terminated.
std::string metadataValue(const grpc::ServerContext& context, const char* key) {
  const auto& metadata = context.client_metadata();
  auto it = metadata.find(key);
  if (it == metadata.end()) return "";
  return std::string(it->second.data(), it->second.size());
}

Json deadlineMs(const grpc::ServerContext& context) {
  const auto deadline = context.deadline();
  // gRPC reports a call without a deadline as the largest time point. It is recorded as null
  // rather than as a huge number of milliseconds; a deadline already past gives a negative one.
  if (deadline == std::chrono::system_clock::time_point::max()) return nullptr;
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                               std::chrono::system_clock::now())
      .count();
}

}  // namespace

// Matches the whole text and is case-sensitive: "UNAVAILABLE" and "14" both give UNAVAILABLE,
// while "unavailable" and "014" give nullopt.
std::optional<grpc::StatusCode> ParseStatusCode(const std::string& text) {
  for (const auto& [code, name] : kCodeNames) {
    if (text == name || text == std::to_string(static_cast<int>(code))) return code;
  }
  return std::nullopt;
}

// A code outside the table comes back as its decimal number, which ParseStatusCode does not accept
// in return.
std::string StatusCodeName(grpc::StatusCode code) {
  for (const auto& [value, name] : kCodeNames) {
    if (value == code) return name;
  }
  return std::to_string(static_cast<int>(code));
}

// With no token configured, a header that was sent is reported as "unchecked" and its absence as
// "none". Callers must therefore test that accept_token is set before they refuse whatever is not
// "accepted". The header is compared as a whole, including the case of "Bearer" and its single
// space.
std::string GatewayService::checkAuthorization(const grpc::ServerContext& context) const {
  const std::string authorization = metadataValue(context, "authorization");
  if (options_.accept_token.empty()) return authorization.empty() ? "none" : "unchecked";
  if (authorization.empty()) return "none";
  return authorization == "Bearer " + options_.accept_token ? "accepted" : "rejected";
}

grpc::Status GatewayService::ActivateJobs(
    grpc::ServerContext* context, const gateway_protocol::ActivateJobsRequest* request,
    grpc::ServerWriter<gateway_protocol::ActivateJobsResponse>* writer) {
  // The incremented value numbers this call and links its ActivateJobs line to its ActivateJobsEnd
  // line, since lines of concurrent calls can interleave. The first line is written before any
  // check, so refused calls are recorded too.
  const long long call = ++activate_requests_;
  const std::string auth = checkAuthorization(*context);
  recorder_.Write({
      {"event", "ActivateJobs"},
      {"call", call},
      {"type", request->type()},
      {"worker", request->worker()},
      {"timeout", request->timeout()},
      {"maxJobsToActivate", request->maxjobstoactivate()},
      {"requestTimeout", request->requesttimeout()},
      {"fetchVariable", Json(std::vector<std::string>(request->fetchvariable().begin(),
                                                      request->fetchvariable().end()))},
      {"tenantIds",
       Json(std::vector<std::string>(request->tenantids().begin(), request->tenantids().end()))},
      {"deadlineMs", deadlineMs(*context)},
      {"auth", auth},
      {"userAgent", metadataValue(*context, "user-agent")},
  });

  std::vector<std::int64_t> keys;
  std::vector<std::int64_t> ready_at;  // when each of `keys` became ready
  // Every return below goes through finish, so each call gets its end line. It captures keys and
  // ready_at by reference and so reports what they hold at the time of the return.
  auto finish = [&](grpc::Status status) {
    recorder_.Write({{"event", "ActivateJobsEnd"},
                     {"call", call},
                     {"jobs", keys},
                     {"readyAtMs", ready_at},
                     {"status", StatusCodeName(status.error_code())}});
    return status;
  };

  if (!options_.accept_token.empty() && auth != "accepted") {
    return finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid or missing token"));
  }
  // Comes after the token check, so an unauthenticated call does not use up a fault, and before
  // the request checks, so an invalid request does.
  if (takeFault(activate_fault_)) {
    return finish(
        grpc::Status(activate_fault_.code, "injected " + StatusCodeName(activate_fault_.code)));
  }
  if (request->maxjobstoactivate() <= 0) {
    return finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                               "Expected to activate jobs with maxJobsToActivate greater than 0"));
  }
  if (request->type().empty()) {
    return finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                               "Expected to activate jobs of a non-empty type"));
  }

  std::chrono::milliseconds hold(request->requesttimeout());
  // Zero asks for the default hold and a negative value for no waiting at all. The cap applies to
  // the default as well: with a request of 0 and max_long_poll at 2000 ms, the hold is 2000 ms.
  if (hold.count() == 0) hold = kDefaultLongPoll;
  if (hold.count() < 0) hold = std::chrono::milliseconds::zero();
  if (options_.max_long_poll) hold = std::min(hold, *options_.max_long_poll);
  // The client's own deadline can shorten the hold further, so the store does not wait beyond the
  // point where the client has given up.
  auto hold_until = std::min(Clock::now() + hold, context->deadline());
  std::chrono::milliseconds timeout =
      request->timeout() > 0 ? std::chrono::milliseconds(request->timeout()) : kDefaultJobTimeout;
  if (options_.max_job_timeout) timeout = std::min(timeout, *options_.max_job_timeout);

  const Claim claim{
      request->type(), request->worker(), timeout,
      std::vector<std::string>(request->tenantids().begin(), request->tenantids().end())};
  auto jobs = store_.Activate(claim, request->maxjobstoactivate(), hold_until,
                              [context] { return context->IsCancelled(); });
  // Without a batch size, all jobs form one batch. That batch is 0 when there are no jobs, but
  // then the loop is not entered and the call ends OK without a message. Five jobs with a batch
  // size of 2 go out as 2, 2 and 1.
  const std::size_t batch = options_.batch_size > 0 ? options_.batch_size : jobs.size();
  for (std::size_t first = 0; first < jobs.size(); first += batch) {
    gateway_protocol::ActivateJobsResponse response;
    const std::size_t last = std::min(jobs.size(), first + batch);
    for (std::size_t i = first; i < last; ++i) *response.add_jobs() = jobs[i].job;
    if (!writer->Write(response)) {
      return finish(grpc::Status(grpc::StatusCode::CANCELLED, "client went away"));
    }
    // Keys are added after the write succeeded, so the end line does not list the batch whose
    // write failed.
    for (std::size_t i = first; i < last; ++i) {
      keys.push_back(jobs[i].job.key());
      ready_at.push_back(jobs[i].ready_at_ms);
    }
  }
  return finish(grpc::Status::OK);
}

grpc::Status GatewayService::StreamActivatedJobs(
    grpc::ServerContext* context, const gateway_protocol::StreamActivatedJobsRequest* request,
    grpc::ServerWriter<gateway_protocol::ActivatedJob>* writer) {
  const long long call = ++stream_requests_;
  // Read before the stream is opened in the store. An EndStreams that arrives between here and the
  // loop is then still noticed, and the first NextPushed returns nothing.
  const long long generation = stream_generation_.load();
  const std::string auth = checkAuthorization(*context);
  const std::vector<std::string> tenants(request->tenantids().begin(), request->tenantids().end());
  recorder_.Write({
      {"event", "StreamActivatedJobs"},
      {"call", call},
      {"type", request->type()},
      {"worker", request->worker()},
      {"timeout", request->timeout()},
      {"fetchVariable", Json(std::vector<std::string>(request->fetchvariable().begin(),
                                                      request->fetchvariable().end()))},
      {"tenantIds", Json(tenants)},
      {"deadlineMs", deadlineMs(*context)},
      {"auth", auth},
  });
  long long pushed = 0;
  auto finish = [&](grpc::Status status) {
    recorder_.Write({{"event", "StreamActivatedJobsEnd"},
                     {"call", call},
                     {"jobs", pushed},
                     {"status", StatusCodeName(status.error_code())}});
    return status;
  };

  if (!options_.accept_token.empty() && auth != "accepted") {
    return finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid or missing token"));
  }
  if (takeFault(stream_fault_)) {
    return finish(
        grpc::Status(stream_fault_.code, "injected " + StatusCodeName(stream_fault_.code)));
  }
  if (request->type().empty()) {
    return finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                               "Expected to stream jobs of a non-empty type"));
  }
  std::chrono::milliseconds timeout =
      request->timeout() > 0 ? std::chrono::milliseconds(request->timeout()) : kDefaultJobTimeout;
  if (options_.max_job_timeout) timeout = std::min(timeout, *options_.max_job_timeout);
  const Claim claim{request->type(), request->worker(), timeout, tenants};

  // From here on, jobs of this type that become ready go to streams instead of ActivateJobs. The
  // loop is left by break, not return, so that CloseStream below runs and ends this.
  store_.OpenStream(claim.type);
  const auto ended = [&] {
    return context->IsCancelled() || stream_generation_.load() != generation;
  };
  grpc::Status status = grpc::Status::OK;
  while (true) {
    auto handed = store_.NextPushed(claim, ended);
    if (!handed) break;
    // Blocks while the worker's flow-control window is full.
    if (!writer->Write(handed->job)) {
      // NextPushed has already marked the job activated. Giving it back makes it available at
      // once, where it would otherwise stay taken until its timeout ran out.
      store_.Yield(handed->job.key());
      status = grpc::Status(grpc::StatusCode::CANCELLED, "client went away");
      break;
    }
    ++pushed;
    recorder_.Write({{"event", "StreamJob"},
                     {"call", call},
                     {"key", handed->job.key()},
                     {"readyAtMs", handed->ready_at_ms}});
  }
  store_.CloseStream(claim.type);
  // A failed write keeps the status it set. Otherwise a client cancel takes precedence over
  // EndStreams, and a loop that ended because the store shut down leaves the status OK.
  if (status.ok() && context->IsCancelled()) {
    status = grpc::Status(grpc::StatusCode::CANCELLED, "the client cancelled the stream");
  } else if (status.ok() && stream_generation_.load() != generation) {
    const auto code = static_cast<grpc::StatusCode>(stream_end_code_.load());
    if (code != grpc::StatusCode::OK) status = grpc::Status(code, "stream ended by the gateway");
  }
  return finish(status);
}

void GatewayService::EndStreams(grpc::StatusCode code) {
  // The code is stored before the generation is raised, so a handler that sees the new generation
  // cannot read the code from before this call. Nothing wakes the store here: a waiting stream
  // notices at its next poll, within about 50 ms, and one blocked in Write after that returns.
  stream_end_code_.store(static_cast<int>(code));
  stream_generation_.fetch_add(1);
}

grpc::Status GatewayService::FailJob(grpc::ServerContext* context,
                                     const gateway_protocol::FailJobRequest* request,
                                     gateway_protocol::FailJobResponse* response) {
  ++fail_commands_;
  const std::string auth = checkAuthorization(*context);
  // Built on entry, so deadlineMs shows the time the client allowed at the start, but written once
  // at the end, when the status is known.
  Json line = {
      {"event", "FailJob"},
      {"jobKey", request->jobkey()},
      {"retries", request->retries()},
      {"errorMessage", request->errormessage()},
      {"retryBackOff", request->retrybackoff()},
      {"variables", request->variables()},
      {"deadlineMs", deadlineMs(*context)},
      {"auth", auth},
  };
  grpc::Status status;
  const auto answer_at = Clock::now() + options_.fail_job_delay;
  // Sleeps in steps of 20 ms to notice a cancelled call during a long delay. With a delay of zero
  // the loop body does not run.
  while (Clock::now() < answer_at && !context->IsCancelled()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The order decides what a call uses up: a cancelled or unauthenticated one neither takes a use
  // of the fault nor changes the job.
  if (context->IsCancelled()) {
    status = grpc::Status(grpc::StatusCode::CANCELLED, "the client gave up");
  } else if (!options_.accept_token.empty() && auth != "accepted") {
    status = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid or missing token");
  } else if (takeFault(fail_fault_)) {
    status = grpc::Status(fail_fault_.code, "injected " + StatusCodeName(fail_fault_.code));
  } else {
    auto result = store_.Fail(request->jobkey(), request->retries(),
                              std::chrono::milliseconds(request->retrybackoff()));
    if (!result.ok) {
      status = grpc::Status(static_cast<grpc::StatusCode>(result.code), result.message);
    }
    // Present only on lines of calls that reached the store, including those the store rejected.
    line["incident"] = result.incident;
  }
  line["status"] = StatusCodeName(status.error_code());
  recorder_.Write(std::move(line));
  return status;
}

}  // namespace fennick::gateway_sim
